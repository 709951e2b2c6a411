#pragma once

// The KV caches of a launched language model: finding one, copying every
// cache or one of them between device memory and byte vectors or a
// directory of files, zeroing the fixed-tail caches, and rearranging a
// cache on the card by running the bundle's cache-rearrangement program.
//
// Contract: any thread, while the model lives. The part keeps no state of
// its own and takes no lock of its own: each operation holds the model's use
// lock shared for its whole run (so dispose waits for it and no launch
// changes the caches under it) and reads the cache list where the launch
// placed it (LaunchPlacement::cacheEntries), the description and the NPU
// operations as requests read them (IndexTables).
// Nothing orders these operations against requests of other threads that
// use the same caches: that is the caller's business. The operations that
// run a supplementary program block the caller until a core has run it.
// No exception leaves an operation: one thrown on the way (an allocation
// sized from the model's caches, a completion that breaks) is logged and
// answered with BadAlloc or InternalError, as the requests do.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "model/description/cache_entry.h"
#include "model/description/index_tables.h"
#include "model/description/model_description.h"
#include "model/launch/launch_placement.h"
#include "quenlark/status_code.h"

namespace quenlark {

class KvCaches {
 public:
  KvCaches(const ModelDescription& description, const IndexTables& tables, LaunchPlacement& placement)
      : description_(description), tables_(tables), placement_(placement) {}
  KvCaches(const KvCaches&) = delete;
  KvCaches& operator=(const KvCaches&) = delete;

  // Every cache of the batch slot cacheId, in the order of the entries. An
  // empty list is filled with one vector per cache.
  StatusCode dumpCacheMemory(std::vector<std::vector<int8_t>>& buffers, int32_t cacheId) const;
  std::vector<std::vector<int8_t>> dumpCacheMemory(int32_t cacheId, StatusCode& status) const;
  StatusCode loadCacheMemory(const std::vector<std::vector<int8_t>>& buffers, int32_t cacheId) const;
  // The same through one file per cache in the directory: "cache_<layer
  // hash>.bin", and for a later cache whose layer hash an earlier one has
  // too, "cache_<layer hash>_<n>.bin" (n from 1), so that a dump keeps every
  // cache. A dump makes the directory (one level) and writes each file whole
  // under a temporary name before it takes its own. A load reads the same
  // names; where a "_<n>" file is missing (a directory written with one
  // file for all the caches of a layer hash) it reads "cache_<layer
  // hash>.bin" for that cache too. Like the byte-vector form, it reads and
  // checks every file before it writes any cache, so a refused load leaves
  // the card as it was.
  StatusCode dumpCacheMemory(const std::string& directory, int32_t cacheId) const;
  StatusCode loadCacheMemory(const std::string& directory, int32_t cacheId) const;

  // One cache, found by name or layer hash. An empty dump buffer is sized to
  // the cache.
  StatusCode dumpCacheMemoryByName(std::vector<int8_t>& buffer, const std::string& name, int32_t cacheId) const;
  StatusCode dumpCacheMemoryByLayerHash(std::vector<int8_t>& buffer, const std::string& layerHash,
                                        int32_t cacheId) const;
  std::vector<int8_t> dumpCacheMemoryByName(const std::string& name, StatusCode& status, int32_t cacheId) const;
  std::vector<int8_t> dumpCacheMemoryByLayerHash(const std::string& layerHash, StatusCode& status,
                                                 int32_t cacheId) const;
  StatusCode loadCacheMemoryByName(const std::vector<int8_t>& buffer, const std::string& name,
                                   int32_t cacheId) const;
  StatusCode loadCacheMemoryByLayerHash(const std::vector<int8_t>& buffer, const std::string& layerHash,
                                        int32_t cacheId) const;

  // Zeroes every fixed-tail cache of the batch slot.
  StatusCode resetFixedTailCacheMemory(int32_t cacheId) const;

  // Runs program supplementaryIdx of bundle npuOpIdx with rmemArgs, one
  // value per RMEM type of the program, and waits for it.
  StatusCode runSupplementaryInfer(int32_t npuOpIdx, int32_t supplementaryIdx,
                                   const std::vector<uint32_t>& rmemArgs) const;

  // Moves the last numTail positions of a cache of cacheSize positions to
  // just behind its first numHead; the cache's new size. On failure the
  // size is cacheSize and status says why.
  int32_t moveCacheTail(int32_t numHead, int32_t numTail, int32_t cacheSize, StatusCode& status) const;
  // Keeps those of the last tailSize positions whose mask entry is set; the
  // cache's new size.
  int32_t filterCacheTail(int32_t cacheSize, int32_t tailSize, const std::vector<bool>& mask,
                          StatusCode& status) const;

 private:
  friend struct ModelCoreTestPeer;

  // Where the batch slot's copy of the cache lives on one of the model's
  // cores; null when it has none there.
  const kpx::Target* placementOf(const CacheEntry& entry, int32_t cacheId) const
      ZK_REQUIRES_SHARED(placement_.useMutex());
  StatusCode dumpSingleCacheMemory(std::vector<int8_t>& buffer, const CacheEntry& entry, int32_t cacheId) const
      ZK_REQUIRES_SHARED(placement_.useMutex());
  StatusCode loadSingleCacheMemory(const std::vector<int8_t>& buffer, const CacheEntry& entry, int32_t cacheId) const
      ZK_REQUIRES_SHARED(placement_.useMutex());
  // The first entry whose layer hash (byLayerHash) or name equals key; a
  // later match is warned about. The entry lives as long as the launch.
  StatusCode findLocked(const std::string& key, bool byLayerHash, const CacheEntry** found) const
      ZK_REQUIRES_SHARED(placement_.useMutex());
  StatusCode dumpLocked(std::vector<std::vector<int8_t>>& buffers, int32_t cacheId) const
      ZK_REQUIRES_SHARED(placement_.useMutex());
  StatusCode dumpFilesLocked(const std::string& directory, int32_t cacheId) const
      ZK_REQUIRES_SHARED(placement_.useMutex());
  StatusCode loadFilesLocked(const std::string& directory, int32_t cacheId) const
      ZK_REQUIRES_SHARED(placement_.useMutex());
  StatusCode resetLocked(int32_t cacheId) const ZK_REQUIRES_SHARED(placement_.useMutex());
  // Checks the size of every cache's buffer (or file), as sizeOf(index)
  // gives it or the reason it cannot, against the cache's and the slot, in
  // the caches' order, and only then moves the caches one after the other
  // with transfer(index, device address); `verb` names the operation in the
  // messages.
  StatusCode transferEachCache(const std::function<Result<uint64_t>(size_t)>& sizeOf, int32_t cacheId,
                               const char* verb, const std::function<StatusCode(size_t, uint64_t)>& transfer) const
      ZK_REQUIRES_SHARED(placement_.useMutex());
  StatusCode dumpOne(std::vector<int8_t>& buffer, const std::string& key, bool byLayerHash, int32_t cacheId) const;
  StatusCode loadOne(const std::vector<int8_t>& buffer, const std::string& key, bool byLayerHash,
                     int32_t cacheId) const;
  StatusCode runSupplementaryLocked(int32_t npuOpIdx, int32_t supplementaryIdx,
                                    const std::vector<uint32_t>& rmemArgs) const
      ZK_REQUIRES_SHARED(placement_.useMutex());
  // Runs the bundle's cache-rearrangement program with the eight values.
  StatusCode rearrangeCacheMemory(int32_t bundle, uint32_t tailStart, uint32_t tailSize, uint32_t tailMask,
                                  uint32_t moveSrc, uint32_t moveDst, uint32_t moveSize, uint32_t clearStart,
                                  uint32_t clearSize) const ZK_REQUIRES_SHARED(placement_.useMutex());
  int32_t moveTailLocked(int32_t numHead, int32_t numTail, int32_t cacheSize, StatusCode& status) const
      ZK_REQUIRES_SHARED(placement_.useMutex());
  int32_t filterTailLocked(int32_t cacheSize, int32_t tailSize, const std::vector<bool>& mask,
                           StatusCode& status) const ZK_REQUIRES_SHARED(placement_.useMutex());
  // The largest cache length bundle 0's sequence lengths allow.
  uint32_t maxCacheSize() const ZK_REQUIRES_SHARED(placement_.useMutex());

  const ModelDescription& description_;
  const IndexTables& tables_;
  LaunchPlacement& placement_;
};

}  // namespace quenlark
