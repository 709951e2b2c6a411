/*
 * Copies a launched model's KV-caches between the cores' memory and host buffers or files, resets
 * them, and shortens a cache by running a program on the cores. Public methods open a RequestScope
 * and do their work in a body run through it, which needs the placement's use lock held shared.
 * Bodies call other bodies directly, so that one operation opens one scope. Transfers take the
 * entries from the placement, pick the target of the wanted cache id on a core the placement uses,
 * and hand its address to the accelerator. Tail operations instead post a task with argument
 * words.
 */
#include "model/kv_caches/kv_caches.h"

#include <algorithm>
#include <map>
#include <utility>

#include <spdlog/spdlog.h>

#include "device/platform_cores.h"
#include "device/posted_tasks.h"
#include "device/task.h"
#include "device/task_queue.h"
#include "model/request/request_scope.h"
#include "qcommon/filesystem.h"
#include "qcommon/fs_utils.h"

namespace quenlark {

namespace {

// The cache id indexes the entry's batches. The sign is tested first, because a negative id cast
// to size_t would turn into a huge index. This must pass before placementOf, which indexes without
// a check.
bool cacheIdInRange(const CacheEntry& entry, int32_t cacheId) {
  return cacheId >= 0 && static_cast<size_t>(cacheId) < entry.batches.size();
}

size_t byteSize(const CacheEntry& entry) { return static_cast<size_t>(entry.size); }

// The file of the first entry of a layer hash.
std::string sharedFileName(const CacheEntry& entry) { return "cache_" + entry.layer_hash + ".bin"; }

// One file name per entry: "cache_<layer hash>.bin", and for a later entry
// whose layer hash an earlier one has already, "cache_<layer hash>_<n>.bin"
// with n its occurrence after the first. Shared names would make a dump keep
// only the last of those caches and a load write it into all of them.
std::vector<std::string> cacheFileNames(const std::vector<CacheEntry>& entries) {
  // The result runs parallel to the entries, so callers use one index for both. Layer hashes a, b,
  // a, a give cache_a.bin, cache_b.bin, cache_a_1.bin and cache_a_2.bin.
  std::vector<std::string> names;
  std::map<std::string, int> seen;
  for (const CacheEntry& entry : entries) {
    // A hash not seen before starts at 0 in the map, and the post-increment hands back the count
    // before this entry, so the first occurrence gets 0 and the plain name.
    const int n = seen[entry.layer_hash]++;
    if (n == 0) names.push_back(sharedFileName(entry));
    else names.push_back("cache_" + entry.layer_hash + "_" + std::to_string(n) + ".bin");
  }
  return names;
}

// The size of the caller's buffer of each cache, for transferEachCache.
auto sizesOf(const std::vector<std::vector<int8_t>>& buffers) {
  // The callable refers to the caller's list and indexes it unchecked. The list must outlive it
  // and hold one buffer per cache entry, which both users verify before they call
  // transferEachCache.
  return [&buffers](size_t i) -> Result<uint64_t> { return uint64_t{buffers[i].size()}; };
}

// An empty directory path means the working directory.
std::string joinPath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  // A trailing slash is not doubled: "out" and "out/" both give "out/cache_a.bin".
  if (directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

// The file a load reads for the entry. A directory written with one file
// for all the caches of a layer hash has no "cache_<layer hash>_<n>.bin":
// then the later caches of that hash read the shared file, as the first
// does.
std::string fileToLoad(const std::string& directory, const std::string& name, const CacheEntry& entry) {
  const std::string own = joinPath(directory, name);
  const std::string shared = sharedFileName(entry);
  // The first cache of a hash has no other file to fall back to, so its path is returned without a
  // look at the disk. If that file is missing, the size check in loadFilesLocked reports it.
  if (name == shared || filesystem::exists(own)) return own;
  SPDLOG_INFO("KV-cache `{}`: no {} in {}; loading {}, the file of its layer hash", entry.name, name,
              directory.empty() ? std::string(".") : directory, shared);
  return joinPath(directory, shared);
}

// A tail operation's answer when it changed nothing: the cache's size as
// it was, and why in status.
auto unchanged(int32_t cacheSize, StatusCode& status) {
  // The status is held by reference, so the callable must not outlive the caller's variable. The
  // bodies use it to leave early, and the public tail methods hand it to RequestScope::run so that
  // a bare status code still becomes a cache size.
  return [cacheSize, &status](StatusCode code) {
    status = code;
    return cacheSize;
  };
}

// The prologues of the operations (model/request/request_scope.h), by their
// trace event. No exception leaves one: an allocation sized from the
// model's caches becomes a status.
constexpr const char* kCacheOperation = "a KV-cache operation";
constexpr RequestKind kDump{"dump cache memory", true, kCacheOperation};
constexpr RequestKind kLoad{"load cache memory", true, kCacheOperation};
constexpr RequestKind kReset{"reset fixed tail cache memory", true, kCacheOperation};
// Used by runSupplementaryInfer alone. The tail operations run their program inside their own
// scope and so keep their own event.
constexpr RequestKind kSupplementary{nullptr, true, kCacheOperation};
constexpr RequestKind kMoveTail{"move cache tail", true, kCacheOperation};
constexpr RequestKind kFilterTail{"filter cache tail", true, kCacheOperation};

}  // namespace

// Finds where one cache id of an entry lies on the cores this model was placed on, and gives the
// first such target, or null if the batch has none there. The id must already have passed
// cacheIdInRange. The pointer leads into the entry, so it is good only as long as the entry is.
// Operations on the whole model skip a cache without a target, while single-cache transfers and
// the reset treat it as an error.
const kpx::Target* KvCaches::placementOf(const CacheEntry& entry, int32_t cacheId) const {
  for (const kpx::Target& target : entry.batches[static_cast<size_t>(cacheId)].targets)
    if (placement_.isTarget(placedCore(target), description_)) return &target;
  return nullptr;
}

// Looks a cache up by name or by layer hash. The out pointer is written on success alone and leads
// into the placement's own list, so the caller must finish with it inside the same locked body.
StatusCode KvCaches::findLocked(const std::string& key, bool byLayerHash, const CacheEntry** found) const {
  const std::vector<CacheEntry>& entries = placement_.cacheEntries(description_);
  if (entries.empty()) {
    SPDLOG_ERROR("Model doesn't have KV-cache");
    return StatusCode::Model_NoCache;
  }
  const char* field = byLayerHash ? "layer_hash" : "name";
  const auto matches = [&](const CacheEntry& entry) { return (byLayerHash ? entry.layer_hash : entry.name) == key; };
  const auto first = std::find_if(entries.begin(), entries.end(), matches);
  if (first == entries.end()) {
    SPDLOG_ERROR("Failed to find KV-cache whose {} is `{}`", field, key);
    return StatusCode::Model_CacheNotFound;
  }
  // Searching on from the element after the first match costs nothing in safety, as the first
  // match is not the end. A duplicate is worth a warning rather than a failure: several caches may
  // share a layer hash, and then this lookup reaches just the first of them.
  if (std::find_if(first + 1, entries.end(), matches) != entries.end())
    SPDLOG_WARN("Found more than one KV-cache whose {} is `{}` - the first one will be used", field, key);
  *found = &*first;
  return StatusCode::OK;
}

StatusCode KvCaches::dumpCacheMemory(std::vector<std::vector<int8_t>>& buffers, int32_t cacheId) const {
  RequestScope request(placement_, kDump);
  return request.run(placement_,
                     [&]() ZK_REQUIRES_SHARED(placement_.useMutex()) { return dumpLocked(buffers, cacheId); });
}

// Copies one cache id of the model's caches into the caller's buffers, one buffer per entry in
// entry order. An empty list is sized here; a list with buffers in it must already have the right
// count, and transferEachCache then checks the size of each.
StatusCode KvCaches::dumpLocked(std::vector<std::vector<int8_t>>& buffers, int32_t cacheId) const {
  const std::vector<CacheEntry>& entries = placement_.cacheEntries(description_);
  if (entries.empty()) {
    SPDLOG_ERROR("Model doesn't have KV-cache");
    return StatusCode::Model_NoCache;
  }
  // The buffers start as zeros because a cache without a target on the placement's cores is
  // skipped later, and its buffer then stays as it is here.
  if (buffers.empty()) {
    for (const CacheEntry& entry : entries) buffers.emplace_back(byteSize(entry), int8_t{0});
  } else if (buffers.size() != entries.size()) {
    SPDLOG_ERROR("Failed to dump cache memory - The number of cache is mismatched (expected: {}, actual: {})",
                 entries.size(), buffers.size());
    return StatusCode::Model_NumCacheMismatched;
  }
  AcceleratorImpl* acc = placement_.getAccelerator();
  return transferEachCache(sizesOf(buffers), cacheId, "dump", [&](size_t i, uint64_t address) {
    return acc->dumpFromNPU(buffers[i].data(), address, 0, buffers[i].size());
  });
}

// Shared by the dumps into buffers and by both loads, which differ in where a size comes from and
// in what moves the bytes. It calls sizeOf once per entry, in index order, and starts the
// transfers after the last size has passed; loadFilesLocked relies on that order to have its paths
// ready. A transfer that fails ends the loop, and those before it have already taken effect.
StatusCode KvCaches::transferEachCache(const std::function<Result<uint64_t>(size_t)>& sizeOf, int32_t cacheId,
                                       const char* verb,
                                       const std::function<StatusCode(size_t, uint64_t)>& transfer) const {
  const std::vector<CacheEntry>& entries = placement_.cacheEntries(description_);
  // Every size and the cache id are checked before the first transfer: a
  // load refused for its third buffer must not leave the first two caches
  // overwritten (nor a dump the first two buffers), which a caller that
  // sees the failure cannot tell.
  for (size_t i = 0; i < entries.size(); ++i) {
    const CacheEntry& entry = entries[i];
    const Result<uint64_t> size = sizeOf(i);
    // The callback's own code is passed on unchanged, so a file that cannot be opened is not
    // reported as a wrong size.
    if (!size) return size.status();
    if (*size != byteSize(entry)) {
      SPDLOG_ERROR("Failed to {} cache memory - {}(Index: {}): Wrong buffer size (expected: {}, actual: {})", verb,
                   entry.name, i, entry.size, *size);
      return StatusCode::Model_BufferSizeMismatched;
    }
    // Entries carry batch lists of their own, so the id is tested against each entry rather than
    // once for the model.
    if (!cacheIdInRange(entry, cacheId)) {
      SPDLOG_ERROR("Failed to {} cache memory - `cache_id` ({}) exceeds maximum batch size ({})", verb, cacheId,
                   entry.batches.size());
      return StatusCode::Model_NumCacheMismatched;
    }
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    // A cache with no target on the placement's cores is passed over and does not fail the
    // operation.
    if (const kpx::Target* target = placementOf(entries[i], cacheId)) {
      if (const StatusCode status = transfer(i, target->address); status != StatusCode::OK) return status;
    }
  }
  return StatusCode::OK;
}

// Starts from an empty list, so the buffers are sized by dumpLocked. They may already be there
// when a later check or transfer fails, so the caller has to judge by the status and not by
// whether the list is empty.
std::vector<std::vector<int8_t>> KvCaches::dumpCacheMemory(int32_t cacheId, StatusCode& status) const {
  std::vector<std::vector<int8_t>> buffers;
  status = dumpCacheMemory(buffers, cacheId);
  return buffers;
}

StatusCode KvCaches::dumpCacheMemory(const std::string& directory, int32_t cacheId) const {
  RequestScope request(placement_, kDump);
  return request.run(placement_,
                     [&]() ZK_REQUIRES_SHARED(placement_.useMutex()) { return dumpFilesLocked(directory, cacheId); });
}

// Writes one file per cache, reading a cache from the cores and storing it before the next is
// touched. The host therefore holds a single cache at a time, unlike the dump into buffers.
StatusCode KvCaches::dumpFilesLocked(const std::string& directory, int32_t cacheId) const {
  const std::vector<CacheEntry>& entries = placement_.cacheEntries(description_);
  if (entries.empty()) {
    SPDLOG_ERROR("Model doesn't have KV-cache");
    return StatusCode::Model_NoCache;
  }
  // A directory that is there already is as good as a new one.
  const std::string where = directory.empty() ? std::string(".") : directory;
  // The result is ignored because creation also fails for a directory that exists; the test that
  // follows decides whether there is a directory to write into.
  static_cast<void>(filesystem::create_directory(where));
  if (!filesystem::is_directory(where)) {
    SPDLOG_ERROR("Failed to dump cache memory - cannot create the directory {}", where);
    return StatusCode::Model_FailedToFindDirectory;
  }
  const std::vector<std::string> names = cacheFileNames(entries);
  AcceleratorImpl* acc = placement_.getAccelerator();
  for (size_t i = 0; i < entries.size(); ++i) {
    const CacheEntry& entry = entries[i];
    // Zeros again stand for a cache without a target on these cores: its file is still written, at
    // full size, so that a later load finds a file of the expected length for it.
    std::vector<int8_t> buffer(byteSize(entry), int8_t{0});
    if (!cacheIdInRange(entry, cacheId)) {
      SPDLOG_ERROR("Failed to dump cache memory - `cache_id` ({}) exceeds maximum batch size ({})", cacheId,
                   entry.batches.size());
      return StatusCode::Model_NumCacheMismatched;
    }
    if (const kpx::Target* target = placementOf(entry, cacheId)) {
      if (const StatusCode status = acc->dumpFromNPU(buffer.data(), target->address, 0, buffer.size());
          status != StatusCode::OK)
        return status;
    }
    if (names[i] != sharedFileName(entry))
      SPDLOG_WARN("KV-cache `{}` shares its layer hash {} with an earlier cache; its file is {}", entry.name,
                  entry.layer_hash, names[i]);
    // Written whole under a name of its own first: a reader never finds a
    // cache file cut short, a failed write leaves the earlier file in place,
    // and two dumps into one directory do not write into one file.
    const std::string path = joinPath(directory, names[i]);
    // The partial file lies beside the final one because a rename replaces a file in one step only
    // within one filesystem. The random part keeps two dumps of the same cache apart.
    const std::string partial = path + "." + qcommon::makeRandomName(8) + ".partial";
    if (!qcommon::writeBinaryFile(partial, buffer.data(), buffer.size()) ||
        filesystem::rename(partial, path) != 0) {
      // The partial file may not exist if opening it failed, so the result of the removal does not
      // matter. The error reported is that of the write.
      static_cast<void>(filesystem::remove(partial));
      SPDLOG_ERROR("Failed to dump cache memory - {}: cannot write {}", entry.name, path);
      return StatusCode::Model_FailedToOpenCacheFile;
    }
  }
  return StatusCode::OK;
}

StatusCode KvCaches::loadCacheMemory(const std::vector<std::vector<int8_t>>& buffers, int32_t cacheId) const {
  RequestScope request(placement_, kLoad);
  return request.run(placement_, [&]() ZK_REQUIRES_SHARED(placement_.useMutex()) {
    const std::vector<CacheEntry>& entries = placement_.cacheEntries(description_);
    if (entries.empty()) {
      SPDLOG_ERROR("Model doesn't have KV-cache");
      return StatusCode::Model_NoCache;
    }
    // Unlike a dump, a load cannot size an empty list, so the count has to match exactly. The
    // check must also come before sizesOf, which reads a buffer for each entry.
    if (buffers.size() != entries.size()) {
      SPDLOG_ERROR("Failed to load cache memory - The number of cache is mismatched (expected: {}, actual: {})",
                   entries.size(), buffers.size());
      return StatusCode::Model_NumCacheMismatched;
    }
    AcceleratorImpl* acc = placement_.getAccelerator();
    return transferEachCache(sizesOf(buffers), cacheId, "load", [&](size_t i, uint64_t address) {
      return acc->loadToNPU(buffers[i].data(), address, 0, buffers[i].size());
    });
  });
}

StatusCode KvCaches::loadCacheMemory(const std::string& directory, int32_t cacheId) const {
  RequestScope request(placement_, kLoad);
  return request.run(placement_,
                     [&]() ZK_REQUIRES_SHARED(placement_.useMutex()) { return loadFilesLocked(directory, cacheId); });
}

// Loads the caches from the files a dump leaves in a directory. Names come from the same
// cacheFileNames as in the dump, so both sides agree as long as the entries keep their order, with
// fileToLoad covering directories that hold one file per layer hash.
StatusCode KvCaches::loadFilesLocked(const std::string& directory, int32_t cacheId) const {
  const std::vector<CacheEntry>& entries = placement_.cacheEntries(description_);
  if (entries.empty()) {
    SPDLOG_ERROR("Model doesn't have KV-cache");
    return StatusCode::Model_NoCache;
  }
  if (!filesystem::is_directory(directory.empty() ? std::string(".") : directory)) {
    SPDLOG_ERROR("{} is not directory.", directory);
    return StatusCode::Model_FailedToFindDirectory;
  }
  // Every file is found and checked (a regular file of its cache's size)
  // before the first cache is written, as the byte-vector form checks every
  // vector: a directory missing its third file, or holding one cut short,
  // must not leave the first two caches overwritten, which a caller that
  // sees the failure cannot tell. Only then is each file read and written
  // in turn, so that the host holds one cache at a time: the caches of a
  // language model together run to gigabytes.
  const std::vector<std::string> names = cacheFileNames(entries);
  // Filled by fileSize during the checking pass and read by the transfer callback afterwards. The
  // path is chosen once, so the file that is read is the one whose size was checked, even if
  // another appears in between.
  std::vector<std::string> paths(entries.size());
  const auto fileSize = [&](size_t i) -> Result<uint64_t> {
    const CacheEntry& entry = entries[i];
    paths[i] = fileToLoad(directory, names[i], entry);
    const long size = qcommon::getFileSize(paths[i]);
    // Tested before the cast, since a negative size made unsigned would look like an enormous file
    // and be reported as a mismatch instead of a file that cannot be opened.
    if (size < 0) return StatusCode::Model_FailedToOpenCacheFile;
    if (static_cast<uint64_t>(size) != byteSize(entry)) {
      SPDLOG_ERROR("Failed to load cache memory - {}: Wrong buffer size (expected: {}, actual: {})", entry.name,
                   entry.size, size);
      return StatusCode::Model_BufferSizeMismatched;
    }
    return static_cast<uint64_t>(size);
  };
  AcceleratorImpl* acc = placement_.getAccelerator();
  return transferEachCache(fileSize, cacheId, "load", [&](size_t i, uint64_t address) {
    std::vector<int8_t> bytes;
    // The whole file is in host memory before the card is written, so a failed read leaves this
    // cache as it was. Caches earlier in the order have already been loaded by then.
    if (!qcommon::readBinaryFile(paths[i], bytes)) return StatusCode::Model_FailedToOpenCacheFile;
    // Only a file changed since its check has another size now.
    if (bytes.size() != byteSize(entries[i])) {
      SPDLOG_ERROR("Failed to load cache memory - {}: {} changed while it was loaded (checked: {} bytes, read: {})",
                   entries[i].name, paths[i], entries[i].size, bytes.size());
      return StatusCode::Model_BufferSizeMismatched;
    }
    return acc->loadToNPU(bytes.data(), address, 0, bytes.size());
  });
}

// Dumps one cache that the caller has already looked up, and runs under the lock that protects the
// entry. An empty buffer is sized to the cache; any other size than the cache's is refused, and a
// buffer is not resized to fit.
StatusCode KvCaches::dumpSingleCacheMemory(std::vector<int8_t>& buffer, const CacheEntry& entry,
                                           int32_t cacheId) const {
  if (buffer.empty()) {
    buffer.assign(byteSize(entry), int8_t{0});
  } else if (buffer.size() != byteSize(entry)) {
    SPDLOG_ERROR("Failed to dump cache memory - {}: Wrong buffer size (expected: {}, actual: {})", entry.name,
                 entry.size, buffer.size());
    return StatusCode::Model_BufferSizeMismatched;
  }
  if (!cacheIdInRange(entry, cacheId)) {
    SPDLOG_ERROR("Failed to dump cache memory - `cache_id` ({}) exceeds maximum batch size ({})", cacheId,
                 entry.batches.size());
    return StatusCode::Model_NumCacheMismatched;
  }
  const kpx::Target* target = placementOf(entry, cacheId);
  // Here a missing target is an error, where transferEachCache would skip it: the caller asked for
  // this cache alone, and success would pass the zeros in the buffer off as its contents.
  if (target == nullptr) {
    SPDLOG_ERROR("Failed to dump cache memory - {}: No target core found", entry.name);
    return StatusCode::Model_CacheNotFound;
  }
  return placement_.getAccelerator()->dumpFromNPU(buffer.data(), target->address, 0, byteSize(entry));
}

// The counterpart of dumpSingleCacheMemory, with the size check first and no special case for an
// empty buffer, since there would be nothing to write. All three checks come before the card is
// touched.
StatusCode KvCaches::loadSingleCacheMemory(const std::vector<int8_t>& buffer, const CacheEntry& entry,
                                           int32_t cacheId) const {
  if (buffer.size() != byteSize(entry)) {
    SPDLOG_ERROR("Failed to load cache memory - {}: Wrong buffer size (expected: {}, actual: {})", entry.name,
                 entry.size, buffer.size());
    return StatusCode::Model_BufferSizeMismatched;
  }
  if (!cacheIdInRange(entry, cacheId)) {
    SPDLOG_ERROR("Failed to load cache memory - `cache_id` ({}) exceeds maximum batch size ({})", cacheId,
                 entry.batches.size());
    return StatusCode::Model_NumCacheMismatched;
  }
  const kpx::Target* target = placementOf(entry, cacheId);
  if (target == nullptr) {
    SPDLOG_ERROR("Failed to load cache memory - {}: No target core found", entry.name);
    return StatusCode::Model_CacheNotFound;
  }
  return placement_.getAccelerator()->loadToNPU(buffer.data(), target->address, 0, byteSize(entry));
}

// Lookup and transfer share one body, because the entry found is a pointer into the placement's
// list and must not be used after the lock is let go. The flag chooses between layer hash and name
// for the key.
StatusCode KvCaches::dumpOne(std::vector<int8_t>& buffer, const std::string& key, bool byLayerHash,
                             int32_t cacheId) const {
  RequestScope request(placement_, kDump);
  return request.run(placement_, [&]() ZK_REQUIRES_SHARED(placement_.useMutex()) {
    const CacheEntry* entry = nullptr;
    if (const StatusCode status = findLocked(key, byLayerHash, &entry); status != StatusCode::OK) return status;
    return dumpSingleCacheMemory(buffer, *entry, cacheId);
  });
}

// As in dumpOne, the entry is found and used within one body, so the list it points into cannot be
// exchanged between the two steps by a holder of the exclusive lock.
StatusCode KvCaches::loadOne(const std::vector<int8_t>& buffer, const std::string& key, bool byLayerHash,
                             int32_t cacheId) const {
  RequestScope request(placement_, kLoad);
  return request.run(placement_, [&]() ZK_REQUIRES_SHARED(placement_.useMutex()) {
    const CacheEntry* entry = nullptr;
    if (const StatusCode status = findLocked(key, byLayerHash, &entry); status != StatusCode::OK) return status;
    return loadSingleCacheMemory(buffer, *entry, cacheId);
  });
}

StatusCode KvCaches::dumpCacheMemoryByName(std::vector<int8_t>& buffer, const std::string& name,
                                           int32_t cacheId) const {
  return dumpOne(buffer, name, false, cacheId);
}

StatusCode KvCaches::dumpCacheMemoryByLayerHash(std::vector<int8_t>& buffer, const std::string& layerHash,
                                                int32_t cacheId) const {
  return dumpOne(buffer, layerHash, true, cacheId);
}

// A failed lookup gives an empty vector, but a failure after the buffer was sized gives one of the
// cache's full size. The status alone tells whether the bytes are the cache's.
std::vector<int8_t> KvCaches::dumpCacheMemoryByName(const std::string& name, StatusCode& status,
                                                    int32_t cacheId) const {
  std::vector<int8_t> buffer;
  status = dumpOne(buffer, name, false, cacheId);
  return buffer;
}

std::vector<int8_t> KvCaches::dumpCacheMemoryByLayerHash(const std::string& layerHash, StatusCode& status,
                                                         int32_t cacheId) const {
  std::vector<int8_t> buffer;
  status = dumpOne(buffer, layerHash, true, cacheId);
  return buffer;
}

StatusCode KvCaches::loadCacheMemoryByName(const std::vector<int8_t>& buffer, const std::string& name,
                                           int32_t cacheId) const {
  return loadOne(buffer, name, false, cacheId);
}

StatusCode KvCaches::loadCacheMemoryByLayerHash(const std::vector<int8_t>& buffer, const std::string& layerHash,
                                                int32_t cacheId) const {
  return loadOne(buffer, layerHash, true, cacheId);
}

StatusCode KvCaches::resetFixedTailCacheMemory(int32_t cacheId) const {
  RequestScope request(placement_, kReset);
  return request.run(placement_, [&]() ZK_REQUIRES_SHARED(placement_.useMutex()) { return resetLocked(cacheId); });
}

StatusCode KvCaches::resetLocked(int32_t cacheId) const {
  const std::vector<CacheEntry>& entries = placement_.cacheEntries(description_);
  const auto fixedTail = [](const CacheEntry& entry) { return entry.cache_type == CacheType::FixedTailCache; };
  // This also covers a model without caches, since none_of is true for an empty list.
  if (std::none_of(entries.begin(), entries.end(), fixedTail)) {
    SPDLOG_ERROR("Model doesn't have KV-cache whose type is `CacheType::FixedTailCache`");
    return StatusCode::Model_NoCache;
  }
  for (const CacheEntry& entry : entries) {
    // Caches of other types are passed over before their batches are looked at, so a cache id has
    // to be in range for the fixed-tail caches alone.
    if (!fixedTail(entry)) continue;
    if (!cacheIdInRange(entry, cacheId)) {
      SPDLOG_ERROR("Failed to reset cache memory - `cache_id` ({}) exceeds maximum batch size ({})", cacheId,
                   entry.batches.size());
      return StatusCode::Model_NumCacheMismatched;
    }
    const kpx::Target* target = placementOf(entry, cacheId);
    if (target == nullptr) {
      SPDLOG_ERROR("Failed to reset cache memory - {}: No target core found", entry.name);
      return StatusCode::Model_CacheNotFound;
    }
    if (const StatusCode status = placement_.getAccelerator()->resetNPUMemory(target->address, 0, byteSize(entry));
        status != StatusCode::OK)
      return status;
  }
  return StatusCode::OK;
}

StatusCode KvCaches::runSupplementaryInfer(int32_t npuOpIdx, int32_t supplementaryIdx,
                                           const std::vector<uint32_t>& rmemArgs) const {
  RequestScope request(placement_, kSupplementary);
  return request.run(placement_, [&]() ZK_REQUIRES_SHARED(placement_.useMutex()) {
    return runSupplementaryLocked(npuOpIdx, supplementaryIdx, rmemArgs);
  });
}

// Runs one supplementary program of one bundle and waits for it to end. The caller must already be
// inside a request body; runSupplementaryInfer comes through its own scope, the tail operations
// through theirs. Indices and argument count are checked first, so that a task is posted only for
// a program the launch holds.
StatusCode KvCaches::runSupplementaryLocked(int32_t npuOpIdx, int32_t supplementaryIdx,
                                            const std::vector<uint32_t>& rmemArgs) const {
  const std::vector<SupplementaryPrograms>& sets = placement_.getSupplementaryPrograms();
  // Negative indices widen to values no list reaches.
  const auto bundle = static_cast<uint64_t>(static_cast<int64_t>(npuOpIdx));
  const auto program = static_cast<uint64_t>(static_cast<int64_t>(supplementaryIdx));
  // An index of -1 becomes 2^64 - 1, so the upper bounds refuse negative values too. The bundle is
  // tested first because the second test reads sets[bundle].
  if (bundle >= sets.size() || program >= sets[bundle].programs.size()) {
    SPDLOG_ERROR("Failed to run supplementary infer - invalid `npu_op_idx` ({}) or `supplementary_idx` ({})",
                 npuOpIdx, supplementaryIdx);
    return StatusCode::Model_InvalidSupplementary;
  }
  // The program lists the RMEM types it takes from a request, and the arguments supply one word
  // for each. Only the count is compared, so the caller answers for their order.
  const size_t expected = sets[bundle].programs[program].rmemTypes.size();
  if (rmemArgs.size() != expected) {
    SPDLOG_ERROR("Failed to run supplementary infer - The size of `rmem_args` ({}) does not match the desired size "
                 "({}).",
                 rmemArgs.size(), expected);
    return StatusCode::Model_InvalidSupplementary;
  }

  Task task;
  task.requestId = 0;
  task.bundleIndex = npuOpIdx;
  // First and last bundle are the same, which makes this single task the whole request.
  task.lastBundleIndex = npuOpIdx;
  task.partCount = 1;
  task.coreMode = static_cast<uint8_t>(description_.resolvedConfigs()[bundle].coreMode);
  task.candidateCores = placement_.getBundleTargetCoreIds(npuOpIdx, description_);
  task.supplementary = true;
  task.supplementaryIndex = supplementaryIdx;
  task.rmemArgs = rmemArgs;
  PostedTasks posted;
  TaskQueue<Task>* queue = placement_.getTaskQueue();
  // The null test must come before the queue is dereferenced. A missing queue and a queue that
  // refuses the task give the same answer. The task is moved from here, so the messages below use
  // the arguments and not the task.
  if (queue == nullptr || !posted.post(*queue, std::move(task))) return StatusCode::Model_NotLaunched;
  const StatusCode ran = posted.awaitAll(StatusCode::OK);
  if (ran == StatusCode::InternalError) {
    SPDLOG_ERROR("Failed to run supplementary infer - the program of bundle {} ended without an answer", npuOpIdx);
    return ran;
  }
  // Other failures are folded into Model_NotAlive, so a caller can tell a program that did not run
  // from one that ended without an answer, but does not see the task's own code.
  if (ran != StatusCode::OK) {
    SPDLOG_ERROR("Failed to run supplementary infer - the program of bundle {} did not run", npuOpIdx);
    return StatusCode::Model_NotAlive;
  }
  return StatusCode::OK;
}

// Runs the bundle's cache rearrangement with eight words, in two groups: three describe a tail
// with its mask, five describe a block to move and a range to clear. A caller that needs one group
// passes zeros for the other. It opens no scope, so it must be called from a locked body.
StatusCode KvCaches::rearrangeCacheMemory(int32_t bundle, uint32_t tailStart, uint32_t tailSize, uint32_t tailMask,
                                          uint32_t moveSrc, uint32_t moveDst, uint32_t moveSize,
                                          uint32_t clearStart, uint32_t clearSize) const {
  const std::vector<SupplementaryPrograms>& sets = placement_.getSupplementaryPrograms();
  // Every program the launch keeps among a bundle's supplementary ones is a
  // cache rearrangement, so the first is the one.
  if (bundle < 0 || static_cast<size_t>(bundle) >= sets.size() ||
      sets[static_cast<size_t>(bundle)].programs.empty()) {
    SPDLOG_ERROR("Failed to rearrange cache memory - bundle_{} doesn't support cache rearrangement", bundle);
    return StatusCode::Model_InvalidSupplementary;
  }
  // The words go by position, so their order here has to follow the order of the program's RMEM
  // types. A program that takes another number of words than eight is refused by
  // runSupplementaryLocked.
  return runSupplementaryLocked(
      bundle, 0, {tailStart, tailSize, tailMask, moveSrc, moveDst, moveSize, clearStart, clearSize});
}

// Gives the largest cache size among the first operation's sequence lengths that have a cache, and
// 0 when there is none. With 0, both tail operations refuse a positive cache size as an overflow.
uint32_t KvCaches::maxCacheSize() const {
  uint32_t max = 0;
  if (tables_.operations().empty()) return max;
  for (const kpx::SequenceLength& length : tables_.operations().front().getBundle().getSequenceLengths())
    if (length.cache) max = std::max(max, length.maxCache);
  return max;
}

// Drops the positions between the first numHead and the last numTail of the cache and returns the
// new size. That size can exceed numHead + numTail, because blocks are moved in aligned steps. On
// failure the old size comes back, so the caller can store the result either way but must read the
// status to learn what happened.
int32_t KvCaches::moveCacheTail(int32_t numHead, int32_t numTail, int32_t cacheSize, StatusCode& status) const {
  RequestScope request(placement_, kMoveTail);
  return request.run(
      placement_,
      [&]() ZK_REQUIRES_SHARED(placement_.useMutex()) { return moveTailLocked(numHead, numTail, cacheSize, status); },
      unchanged(cacheSize, status));
}

int32_t KvCaches::moveTailLocked(int32_t numHead, int32_t numTail, int32_t cacheSize, StatusCode& status) const {
  const auto fail = unchanged(cacheSize, status);
  // The rearrangement below runs on bundle 0 alone, so a model of several operations is turned
  // away.
  if (tables_.operations().size() > 1) {
    SPDLOG_ERROR("`moveCacheTail` is not available for a a model with CPU-offload.");
    return fail(StatusCode::Model_InvalidSupplementary);
  }
  if (numHead < 0 || numTail < 0 || cacheSize < 0) {
    SPDLOG_ERROR("Failed to move cache tail - negative arguments (`num_head`: {}, `num_tail`: {}, `cache_size`: {})",
                 numHead, numTail, cacheSize);
    return fail(StatusCode::Model_InvalidSupplementary);
  }
  const uint32_t max = maxCacheSize();
  if (static_cast<uint32_t>(cacheSize) > max) {
    SPDLOG_ERROR("Failed to move cache tail - `cache_size` ({}) exceeds maxinum cache size ({})", cacheSize, max);
    return fail(StatusCode::Model_CacheOverflow);
  }
  // In 64 bits: the two counts may add up past int32.
  const int64_t kept = int64_t{numHead} + numTail;
  if (kept > cacheSize) {
    SPDLOG_ERROR("Failed to move cache tail - `num_head` + `num_tail` > `cache_size` ({} + {} > {})", numHead, numTail,
                 cacheSize);
    return fail(StatusCode::Model_InvalidSupplementary);
  }
  // Nothing lies between head and tail, so no program is run; the helper is used here with OK. A
  // model without operations cannot get past this point: its maximum is 0, so the cache size and
  // both counts are 0 and the front() below is not reached.
  if (kept == cacheSize) return fail(StatusCode::OK);
  const std::vector<BufferDescriptor>& inputs = tables_.operations().front().inputs;
  // The first input's sizePE is the step to which positions are aligned. Zero stands for a model
  // without inputs, and the test that follows keeps the divisions below from dividing by it.
  const int64_t d = inputs.empty() ? 0 : inputs.front().sizePE;
  if (d <= 0) {
    SPDLOG_ERROR("Failed to move cache tail - the model's input has no channel alignment");
    return fail(StatusCode::Model_InvalidSupplementary);
  }
  // Head and old end are rounded up and the start of the tail down, so no kept position is cut
  // off. With d 16, head 20, tail 30 and cache size 100, dst is 32, src is 64 and end is 112.
  const int64_t dst = d * ((numHead + d - 1) / d);
  const int64_t src = d * ((int64_t{cacheSize} - numTail) / d);
  const int64_t end = d * ((cacheSize + d - 1) / d);
  // The dropped range can lie within one aligned step. With d 16, head 20, tail 30 and cache size
  // 55, dst is 32 but src is 16: the move would go upwards over the head's block, and it is
  // refused.
  if (src < dst) {
    SPDLOG_ERROR("Failed to move cache tail - `r_move_dst` ({}) > `r_move_src` ({}).", dst, src);
    return fail(StatusCode::Model_InvalidSupplementary);
  }
  // With cache size 65 in the same example both are 32, so there is no whole step to remove. That
  // counts as success, and the cache keeps its size.
  if (src == dst) return fail(StatusCode::OK);
  const auto u32 = [](int64_t value) { return static_cast<uint32_t>(value); };
  // The first three words after the bundle are zero, as no tail is masked. For size 100 above, 48
  // positions move from 64 to 32 and end at 80, and the 32 positions from 80 up to the old end 112
  // are cleared.
  status = rearrangeCacheMemory(0, 0, 0, 0, u32(src), u32(dst), u32(end - src), u32(dst + end - src), u32(src - dst));
  if (status != StatusCode::OK) return cacheSize;
  // The cache shrinks by the distance moved: 100 + 32 - 64 = 68. The tail that began at 70 now
  // begins at 38, and the 18 positions beyond the 50 asked for are left over from rounding. Since
  // dst is below src, the result is smaller than cacheSize and fits int32.
  return static_cast<int32_t>(cacheSize + dst - src);
}

// Takes one flag per position of the cache's tail, true for a position that stays, and returns the
// cache size less the number of false flags. As with moveCacheTail, a failure gives the old size
// back and the reason in the status.
int32_t KvCaches::filterCacheTail(int32_t cacheSize, int32_t tailSize, const std::vector<bool>& mask,
                                  StatusCode& status) const {
  RequestScope request(placement_, kFilterTail);
  return request.run(
      placement_,
      [&]() ZK_REQUIRES_SHARED(placement_.useMutex()) { return filterTailLocked(cacheSize, tailSize, mask, status); },
      unchanged(cacheSize, status));
}

int32_t KvCaches::filterTailLocked(int32_t cacheSize, int32_t tailSize, const std::vector<bool>& mask,
                                   StatusCode& status) const {
  const auto fail = unchanged(cacheSize, status);
  // Refused for the same reason as in moveTailLocked: the program is run for bundle 0 and no
  // other.
  if (tables_.operations().size() > 1) {
    SPDLOG_ERROR("`filterCacheTail` is not available for a a model with CPU-offload.");
    return fail(StatusCode::Model_InvalidSupplementary);
  }
  if (cacheSize < 0 || tailSize < 0) {
    SPDLOG_ERROR("Failed to filter cache tail - negative arguments (`cache_size`: {}, `tail_size`: {})", cacheSize,
                 tailSize);
    return fail(StatusCode::Model_InvalidSupplementary);
  }
  const uint32_t max = maxCacheSize();
  if (static_cast<uint32_t>(cacheSize) > max) {
    SPDLOG_ERROR("Failed to filter cache tail - `cache_size` ({}) exceeds `max_cache_size` ({}).", cacheSize, max);
    return fail(StatusCode::Model_CacheOverflow);
  }
  // One mask bit per position, in one 32-bit word.
  if (tailSize > std::min(cacheSize, 32)) {
    SPDLOG_ERROR("Failed to filter cache tail - `tail_size` ({}) is larger than 32 or `cache_size` ({}).", tailSize,
                 cacheSize);
    return fail(StatusCode::Model_InvalidSupplementary);
  }
  // The mask has to be exactly as long as the tail. Together with the limit of 32 above, this
  // keeps the shift below within the 32 bits of the word.
  if (mask.size() != static_cast<size_t>(tailSize)) {
    SPDLOG_ERROR("Failed to filter cache tail - `tail_size` ({}) and `mask.size()` ({}) are mismatched.", tailSize,
                 mask.size());
    return fail(StatusCode::Model_InvalidSupplementary);
  }
  // Bit i stands for mask[i], so the first flag lands in the lowest bit. The mask true, false,
  // true, true gives 1 + 4 + 8 = 13 with three positions kept.
  uint32_t bits = 0;
  int32_t kept = 0;
  for (size_t i = 0; i < mask.size(); ++i) {
    if (!mask[i]) continue;
    bits |= uint32_t{1} << i;
    ++kept;
  }
  status = rearrangeCacheMemory(0, static_cast<uint32_t>(tailSize), static_cast<uint32_t>(cacheSize - tailSize), bits,
                                0, 0, 0, 0, 0);
  if (status != StatusCode::OK) return cacheSize;
  // For a cache size of 100, a tail of 4 and three positions kept, the new size is 100 - 4 + 3 =
  // 99. It cannot fall below zero, since the tail is no longer than the cache.
  return cacheSize - tailSize + kept;
}

}  // namespace quenlark
