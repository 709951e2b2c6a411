// The KV caches of a launched language model on the emulated card: every
// dump and load form against the bytes the card holds, the zeroing of the
// fixed-tail caches, the refusals, and the rearrangement runs, whose
// arguments a program on the card reads from RMEM and applies to the cache.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "llm_fixture.h"

namespace {

using namespace launchtest;
using namespace llmtest;

bool loggedError(const zktest::LogCapture& log, const std::string& fragment) {
  for (const std::string& message : log.messages(err))
    if (message.find(fragment) != std::string::npos) return true;
  return false;
}

class KvCacheOps : public LlmFixture {};

// Every form moves every byte of the slot's caches, and only of that slot.
TEST_F(KvCacheOps, DumpResetAndLoadRoundTripInEveryForm) {
  auto model = createLlm();
  ASSERT_NE(model, nullptr);
  launch(*model);
  const auto& kv = caches(*model);
  const std::vector<std::vector<int8_t>> slot0{cacheBytes(kKeySize, 1), cacheBytes(kTailSize, 2)};
  const std::vector<std::vector<int8_t>> slot1{cacheBytes(kKeySize, 3), cacheBytes(kTailSize, 4)};

  ASSERT_EQ(kv.loadCacheMemory(slot0, 0), StatusCode::OK);
  ASSERT_EQ(kv.loadCacheMemory(slot1, 1), StatusCode::OK);
  EXPECT_EQ(onCard(0, 0, kKeySize), slot0[0]);
  EXPECT_EQ(onCard(1, 1, kTailSize), slot1[1]);

  StatusCode status = StatusCode::InternalError;
  EXPECT_EQ(kv.dumpCacheMemory(1, status), slot1);
  EXPECT_EQ(status, StatusCode::OK);
  std::vector<std::vector<int8_t>> sized{std::vector<int8_t>(kKeySize), std::vector<int8_t>(kTailSize)};
  EXPECT_EQ(kv.dumpCacheMemory(sized, 0), StatusCode::OK);
  EXPECT_EQ(sized, slot0);

  // Files: one per cache, named by its layer hash, the raw bytes only.
  const std::string directory = files_.directory() + "/caches";
  ASSERT_EQ(kv.dumpCacheMemory(directory, 0), StatusCode::OK);
  for (size_t i = 0; i < 2; ++i) {
    const CacheEntry& entry = model->description().cacheEntries()[i];
    std::ifstream file(directory + "/cache_" + entry.layer_hash + ".bin", std::ios::binary);
    const std::vector<char> raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(std::vector<int8_t>(raw.begin(), raw.end()), slot0[i]) << entry.name;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory), std::filesystem::directory_iterator()), 2);

  // Reset zeroes the fixed-tail cache of that slot and nothing else.
  ASSERT_EQ(kv.resetFixedTailCacheMemory(0), StatusCode::OK);
  EXPECT_EQ(onCard(1, 0, kTailSize), std::vector<int8_t>(kTailSize, 0));
  EXPECT_EQ(onCard(0, 0, kKeySize), slot0[0]);
  EXPECT_EQ(onCard(1, 1, kTailSize), slot1[1]);

  // The files bring slot 0 back, here into slot 1.
  ASSERT_EQ(kv.loadCacheMemory(directory + "/", 1), StatusCode::OK);
  EXPECT_EQ(kv.dumpCacheMemory(1, status), slot0);

  // One cache by name and by layer hash.
  const std::string hash = model->description().cacheEntries()[1].layer_hash;
  ASSERT_EQ(kv.loadCacheMemoryByName(slot1[0], "key", 0), StatusCode::OK);
  ASSERT_EQ(kv.loadCacheMemoryByLayerHash(slot1[1], hash, 0), StatusCode::OK);
  EXPECT_EQ(kv.dumpCacheMemoryByName("key", status, 0), slot1[0]);
  EXPECT_EQ(status, StatusCode::OK);
  std::vector<int8_t> one;
  EXPECT_EQ(kv.dumpCacheMemoryByLayerHash(one, hash, 0), StatusCode::OK);
  EXPECT_EQ(one, slot1[1]);
  EXPECT_TRUE(acc_.card().faults().empty());
}

// Each refusal with its code and its message, and nothing moved by it.
TEST_F(KvCacheOps, RefusalsGiveTheirCodes) {
  auto model = createLlm();
  ASSERT_NE(model, nullptr);
  const auto& kv = caches(*model);
  std::vector<std::vector<int8_t>> none;
  EXPECT_EQ(kv.dumpCacheMemory(none, 0), StatusCode::Model_NotLaunched);
  StatusCode status = StatusCode::OK;
  EXPECT_EQ(kv.moveCacheTail(20, 10, 100, status), 100);
  EXPECT_EQ(status, StatusCode::Model_NotLaunched);
  launch(*model);

  const std::string directory = files_.directory() + "/dump";
  ASSERT_EQ(kv.dumpCacheMemory(directory, 0), StatusCode::OK);
  const std::string tailFile = directory + "/cache_" + model->description().cacheEntries()[1].layer_hash + ".bin";
  const std::string regularFile = tailFile;
  const std::vector<int8_t> key(kKeySize, 5), tail(kTailSize, 6);
  std::vector<int8_t> empty;
  std::vector<int8_t> wrong(3);

  struct Row {
    const char* what;
    std::function<StatusCode()> call;
    StatusCode code;
    const char* message;  // a part of the error logged; null for none
  };
  const std::vector<Row> rows{
      {"dump into too few vectors", [&] { std::vector<std::vector<int8_t>> b(1, key); return kv.dumpCacheMemory(b, 0); },
       StatusCode::Model_NumCacheMismatched, "The number of cache is mismatched (expected: 2, actual: 1)"},
      {"dump into a vector of the wrong size",
       [&] { std::vector<std::vector<int8_t>> b{key, wrong}; return kv.dumpCacheMemory(b, 0); },
       StatusCode::Model_BufferSizeMismatched, "tail(Index: 1): Wrong buffer size (expected: 64, actual: 3)"},
      {"cache id -1", [&] { std::vector<std::vector<int8_t>> b; return kv.dumpCacheMemory(b, -1); },
       StatusCode::Model_NumCacheMismatched, "`cache_id` (-1) exceeds maximum batch size (2)"},
      {"cache id 2", [&] { return kv.loadCacheMemory({key, tail}, 2); }, StatusCode::Model_NumCacheMismatched,
       "`cache_id` (2) exceeds maximum batch size (2)"},
      {"load from too many vectors", [&] { return kv.loadCacheMemory({key, tail, tail}, 0); },
       StatusCode::Model_NumCacheMismatched, "Failed to load cache memory - The number of cache is mismatched"},
      {"load a single cache from an empty vector", [&] { return kv.loadCacheMemoryByName(empty, "key", 0); },
       StatusCode::Model_BufferSizeMismatched, "key: Wrong buffer size (expected: 256, actual: 0)"},
      {"unknown name", [&] { return kv.dumpCacheMemoryByName(empty, "value", 0); }, StatusCode::Model_CacheNotFound,
       "Failed to find KV-cache whose name is `value`"},
      {"load from a regular file", [&] { return kv.loadCacheMemory(regularFile, 0); },
       StatusCode::Model_FailedToFindDirectory, " is not directory."},
      {"dump where the parent is missing", [&] { return kv.dumpCacheMemory(directory + "/no/such", 0); },
       StatusCode::Model_FailedToFindDirectory, "cannot create the directory"},
      {"reset slot 2", [&] { return kv.resetFixedTailCacheMemory(2); }, StatusCode::Model_NumCacheMismatched,
       "Failed to reset cache memory - `cache_id` (2) exceeds maximum batch size (2)"},
      {"supplementary program 1", [&] { return kv.runSupplementaryInfer(0, 1, {}); },
       StatusCode::Model_InvalidSupplementary, "invalid `npu_op_idx` (0) or `supplementary_idx` (1)"},
      {"bundle -1", [&] { return kv.runSupplementaryInfer(-1, 0, {}); }, StatusCode::Model_InvalidSupplementary,
       "invalid `npu_op_idx` (-1)"},
      {"seven arguments", [&] { return kv.runSupplementaryInfer(0, 0, std::vector<uint32_t>(7)); },
       StatusCode::Model_InvalidSupplementary, "The size of `rmem_args` (7) does not match the desired size (8)."},
      {"cache beyond the largest", [&] { StatusCode s; kv.moveCacheTail(1, 1, kMaxCache + 1, s); return s; },
       StatusCode::Model_CacheOverflow, "exceeds maxinum cache size (200)"},
      {"negative head", [&] { StatusCode s; kv.moveCacheTail(-1, 1, 10, s); return s; },
       StatusCode::Model_InvalidSupplementary, "negative arguments"},
      {"head and tail beyond the cache", [&] { StatusCode s; kv.moveCacheTail(2000000000, 2000000000, 10, s); return s; },
       StatusCode::Model_InvalidSupplementary, "`num_head` + `num_tail` > `cache_size`"},
      {"tail of 33", [&] { StatusCode s; kv.filterCacheTail(100, 33, std::vector<bool>(33), s); return s; },
       StatusCode::Model_InvalidSupplementary, "`tail_size` (33) is larger than 32"},
      {"mask of three for a tail of four", [&] { StatusCode s; kv.filterCacheTail(100, 4, {true, true, true}, s); return s; },
       StatusCode::Model_InvalidSupplementary, "`tail_size` (4) and `mask.size()` (3) are mismatched."},
      {"filter beyond the largest", [&] { StatusCode s; kv.filterCacheTail(kMaxCache + 1, 0, {}, s); return s; },
       StatusCode::Model_CacheOverflow, "exceeds `max_cache_size` (200)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    zktest::LogCapture log;
    EXPECT_EQ(row.call(), row.code);
    if (row.message != nullptr) {
      EXPECT_TRUE(loggedError(log, row.message)) << ::testing::PrintToString(log.messages(err));
    }
  }

  // A missing file refuses the load before any cache moves: slot 1's key
  // (all zero) in the directory does not reach slot 0.
  ASSERT_EQ(kv.loadCacheMemory({key, tail}, 0), StatusCode::OK);
  ASSERT_EQ(kv.dumpCacheMemory(directory, 1), StatusCode::OK);
  std::filesystem::remove(tailFile);
  EXPECT_EQ(kv.loadCacheMemory(directory, 0), StatusCode::Model_FailedToOpenCacheFile);
  EXPECT_EQ(onCard(0, 0, kKeySize), key);
  EXPECT_EQ(onCard(1, 0, kTailSize), tail);
  // A file of the wrong length is refused, as nothing again.
  std::ofstream(tailFile, std::ios::binary).write("abc", 3);
  EXPECT_EQ(kv.loadCacheMemory(directory, 0), StatusCode::Model_BufferSizeMismatched);
  EXPECT_EQ(onCard(0, 0, kKeySize), key);

  // A file that cannot take its name fails the dump and leaves no partial
  // file behind.
  std::filesystem::remove(tailFile);
  std::filesystem::create_directory(tailFile);
  EXPECT_EQ(kv.dumpCacheMemory(directory, 0), StatusCode::Model_FailedToOpenCacheFile);
  for (const auto& file : std::filesystem::directory_iterator(directory))
    EXPECT_EQ(file.path().string().find(".partial"), std::string::npos) << file.path();
  EXPECT_TRUE(acc_.card().faults().empty());
}

// Models without the caches an operation needs.
TEST_F(KvCacheOps, ModelsWithoutCachesAreRefused) {
  kpx::CacheDesignation plain;
  plain.name = "key";
  plain.size = kKeySize;
  plain.type = kpx::CacheType::Batch;
  plain.batches = {{0, {zktest::makeTarget(designate(kpx::CoreMode::Single, {c00}).front(), kCache)}}};
  auto model = createLlm({plain});
  ASSERT_NE(model, nullptr);
  launch(*model);
  zktest::LogCapture log;
  EXPECT_EQ(model->kvCaches().resetFixedTailCacheMemory(0), StatusCode::Model_NoCache);
  EXPECT_TRUE(log.contains(err, "Model doesn't have KV-cache whose type is `CacheType::FixedTailCache`"));
}

// A load refused for a later cache, from byte vectors or from the files of
// a directory, leaves the earlier ones as they were on the card, and a
// refused dump leaves the caller's earlier vectors alone: the caller sees
// only the failure and could not tell what moved. The second cache has one
// slot where the first has two, so a slot can be good for the first cache
// and not for the second.
TEST_F(KvCacheOps, RefusedTransfersOfAllCachesMoveNothing) {
  const kpx::CoreConfig core = designate(kpx::CoreMode::Single, {c00}).front();
  kpx::CacheDesignation key;
  key.name = "key";
  key.size = kKeySize;
  key.type = kpx::CacheType::Batch;
  key.batches = {{0, {zktest::makeTarget(core, kCache)}}, {1, {zktest::makeTarget(core, kCache + 0x100)}}};
  kpx::CacheDesignation tail;
  tail.name = "tail";
  tail.size = kTailSize;
  tail.type = kpx::CacheType::FixedTailCache;
  tail.batches = {{0, {zktest::makeTarget(core, kCache + 0x200)}}};
  auto model = createLlm({key, tail});
  ASSERT_NE(model, nullptr);
  launch(*model);
  const auto& kv = caches(*model);
  const std::vector<int8_t> oldKey = cacheBytes(kKeySize, 21), oldTail = cacheBytes(kTailSize, 22);
  ASSERT_EQ(kv.loadCacheMemory({oldKey, oldTail}, 0), StatusCode::OK);
  ASSERT_EQ(kv.loadCacheMemoryByName(oldKey, "key", 1), StatusCode::OK);
  const std::vector<int8_t> newKey = cacheBytes(kKeySize, 23), newTail = cacheBytes(kTailSize, 24);

  struct Row {
    const char* what;
    std::vector<std::vector<int8_t>> buffers;
    int32_t cacheId;
    StatusCode code;
  };
  const std::vector<Row> rows{
      {"the second buffer one byte short", {newKey, std::vector<int8_t>(kTailSize - 1)}, 0,
       StatusCode::Model_BufferSizeMismatched},
      {"the second buffer empty", {newKey, {}}, 0, StatusCode::Model_BufferSizeMismatched},
      {"a slot only the first cache has", {newKey, newTail}, 1, StatusCode::Model_NumCacheMismatched},
  };
  const auto unchanged = [&] {
    EXPECT_EQ(onCard(0, 0, kKeySize), oldKey);
    EXPECT_EQ(onCard(0, 1, kKeySize), oldKey);
    EXPECT_EQ(onCard(1, 0, kTailSize), oldTail);
  };
  // The same buffers as files of a directory, the second left out when
  // `second` is false.
  int directories = 0;
  const auto directoryOf = [&](const std::vector<std::vector<int8_t>>& buffers, bool second) {
    const std::string directory = files_.directory() + "/refused" + std::to_string(directories++);
    EXPECT_TRUE(std::filesystem::create_directory(directory));
    for (size_t i = 0; i < buffers.size(); ++i) {
      if (i == 1 && !second) continue;
      std::ofstream(directory + "/cache_" + model->description().cacheEntries()[i].layer_hash + ".bin",
                    std::ios::binary)
          .write(reinterpret_cast<const char*>(buffers[i].data()), static_cast<std::streamsize>(buffers[i].size()));
    }
    return directory;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(kv.loadCacheMemory(row.buffers, row.cacheId), row.code);
    unchanged();
    EXPECT_EQ(kv.loadCacheMemory(directoryOf(row.buffers, true), row.cacheId), row.code);
    unchanged();

    std::vector<std::vector<int8_t>> dumped = row.buffers;
    EXPECT_EQ(kv.dumpCacheMemory(dumped, row.cacheId), row.code);
    EXPECT_EQ(dumped, row.buffers);
  }
  EXPECT_EQ(kv.loadCacheMemory(directoryOf({newKey, newTail}, false), 0), StatusCode::Model_FailedToOpenCacheFile);
  unchanged();
  // The same buffers of the right sizes go through, as files too.
  ASSERT_EQ(kv.loadCacheMemory(directoryOf({newKey, newTail}, true), 0), StatusCode::OK);
  EXPECT_EQ(onCard(0, 0, kKeySize), newKey);
  EXPECT_EQ(onCard(1, 0, kTailSize), newTail);
  ASSERT_EQ(kv.loadCacheMemory({oldKey, oldTail}, 0), StatusCode::OK);
  ASSERT_EQ(kv.loadCacheMemory({newKey, newTail}, 0), StatusCode::OK);
  EXPECT_EQ(onCard(0, 0, kKeySize), newKey);
  EXPECT_EQ(onCard(1, 0, kTailSize), newTail);
  EXPECT_TRUE(acc_.card().faults().empty());
}

// Two caches of one layer hash: the second gets a file of its own, and the
// files bring both back.
TEST_F(KvCacheOps, CachesOfOneLayerHashKeepTheirOwnFiles) {
  const kpx::CoreConfig core = designate(kpx::CoreMode::Single, {c00}).front();
  kpx::CacheDesignation first;
  first.name = "cache_0";
  first.size = kKeySize;
  first.type = kpx::CacheType::Batch;
  first.batches = {{0, {zktest::makeTarget(core, kCache)}}};
  kpx::CacheDesignation second = first;
  second.batches = {{0, {zktest::makeTarget(core, kCache + 0x100)}}};
  auto model = createLlm({first, second});
  ASSERT_NE(model, nullptr);
  launch(*model);
  const auto& kv = caches(*model);
  const std::vector<std::vector<int8_t>> contents{cacheBytes(kKeySize, 8), cacheBytes(kKeySize, 9)};
  ASSERT_EQ(kv.loadCacheMemory(contents, 0), StatusCode::OK);

  zktest::LogCapture log;
  std::vector<int8_t> byName;
  EXPECT_EQ(kv.dumpCacheMemoryByName(byName, "cache_0", 0), StatusCode::OK);
  EXPECT_EQ(byName, contents[0]);
  EXPECT_TRUE(log.contains(spdlog::level::warn,
                           "Found more than one KV-cache whose name is `cache_0` - the first one will be used"));

  const std::string directory = files_.directory() + "/shared";
  ASSERT_EQ(kv.dumpCacheMemory(directory, 0), StatusCode::OK);
  const std::string hash = model->description().cacheEntries()[0].layer_hash;
  EXPECT_TRUE(std::filesystem::exists(directory + "/cache_" + hash + ".bin"));
  EXPECT_TRUE(std::filesystem::exists(directory + "/cache_" + hash + "_1.bin"));
  ASSERT_EQ(kv.loadCacheMemory(std::vector<std::vector<int8_t>>(2, std::vector<int8_t>(kKeySize)), 0), StatusCode::OK);
  ASSERT_EQ(kv.loadCacheMemory(directory, 0), StatusCode::OK);
  StatusCode status = StatusCode::InternalError;
  EXPECT_EQ(kv.dumpCacheMemory(0, status), contents);
}

// A directory of either naming loads: the dump's own, where the later
// caches of a layer hash have "cache_<hash>_<n>.bin", and one written with a
// single "cache_<hash>.bin" for all of them, which each of them then reads.
// A "_<n>" file that is there is always the one read, also when it cannot
// be; only a missing one falls back.
TEST_F(KvCacheOps, DirectoriesOfEitherNamingLoad) {
  const kpx::CoreConfig core = designate(kpx::CoreMode::Single, {c00}).front();
  std::vector<kpx::CacheDesignation> designations;
  for (int i = 0; i < 3; ++i) {
    kpx::CacheDesignation shared;
    shared.name = "cache_0";
    shared.size = kKeySize;
    shared.type = kpx::CacheType::Batch;
    shared.batches = {{0, {zktest::makeTarget(core, kCache + 0x100 * static_cast<uint64_t>(i))}}};
    designations.push_back(shared);
  }
  kpx::CacheDesignation other;
  other.name = "other";
  other.size = kTailSize;
  other.type = kpx::CacheType::Batch;
  other.batches = {{0, {zktest::makeTarget(core, kCache + 0x300)}}};
  designations.push_back(other);
  auto model = createLlm(designations);
  ASSERT_NE(model, nullptr);
  launch(*model);
  const auto& kv = caches(*model);
  const std::string hash = model->description().cacheEntries()[0].layer_hash;
  const std::string otherHash = model->description().cacheEntries()[3].layer_hash;
  ASSERT_NE(hash, otherHash);
  const auto file = [&](const std::string& dir, const std::string& name) { return dir + "/cache_" + name + ".bin"; };
  const auto write = [](const std::string& path, const std::vector<int8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  const std::vector<int8_t> a = cacheBytes(kKeySize, 31), b = cacheBytes(kKeySize, 32), c = cacheBytes(kKeySize, 33);
  const std::vector<int8_t> d = cacheBytes(kTailSize, 34);
  const std::vector<int8_t> zeroKey(kKeySize, 0), zeroTail(kTailSize, 0);

  // Written by the dump: each cache its own file, each brought back.
  ASSERT_EQ(kv.loadCacheMemory({a, b, c, d}, 0), StatusCode::OK);
  const std::string dumped = files_.directory() + "/dumped";
  ASSERT_EQ(kv.dumpCacheMemory(dumped, 0), StatusCode::OK);
  for (const std::string& name : {hash, hash + "_1", hash + "_2", otherHash})
    EXPECT_TRUE(std::filesystem::exists(file(dumped, name))) << name;
  ASSERT_EQ(kv.loadCacheMemory({zeroKey, zeroKey, zeroKey, zeroTail}, 0), StatusCode::OK);
  ASSERT_EQ(kv.loadCacheMemory(dumped, 0), StatusCode::OK);
  StatusCode status = StatusCode::InternalError;
  EXPECT_EQ(kv.dumpCacheMemory(0, status), (std::vector<std::vector<int8_t>>{a, b, c, d}));

  struct Row {
    const char* what;
    std::vector<std::pair<std::string, std::vector<int8_t>>> files;  // by the part after "cache_"
    StatusCode code;
    std::vector<std::vector<int8_t>> after;  // the caches afterwards
    size_t fallbacks;                        // the lines that say a shared file is read
  };
  const std::vector<Row> rows{
      {"one file for the layer hash", {{hash, a}, {otherHash, d}}, StatusCode::OK, {a, a, a, d}, 2},
      {"the first later file there, the second not", {{hash, a}, {hash + "_1", b}, {otherHash, d}}, StatusCode::OK,
       {a, b, a, d}, 1},
      {"the second later file there, the first not", {{hash, a}, {hash + "_2", c}, {otherHash, d}}, StatusCode::OK,
       {a, a, c, d}, 1},
      // The first cache of a hash has no other file to read.
      {"no shared file", {{hash + "_1", b}, {hash + "_2", c}, {otherHash, d}}, StatusCode::Model_FailedToOpenCacheFile,
       {zeroKey, zeroKey, zeroKey, zeroTail}, 0},
      // Refused before anything moves: the first cache's good file is not
      // loaded either.
      {"a later file of the wrong size", {{hash, a}, {hash + "_1", d}, {otherHash, d}},
       StatusCode::Model_BufferSizeMismatched, {zeroKey, zeroKey, zeroKey, zeroTail}, 0},
  };
  int count = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string dir = files_.directory() + "/by_hand" + std::to_string(count++);
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    for (const auto& [name, bytes] : row.files) write(file(dir, name), bytes);
    ASSERT_EQ(kv.loadCacheMemory({zeroKey, zeroKey, zeroKey, zeroTail}, 0), StatusCode::OK);
    zktest::LogCapture log;
    EXPECT_EQ(kv.loadCacheMemory(dir, 0), row.code);
    size_t fallbacks = 0;
    for (const std::string& message : log.messages(spdlog::level::info))
      if (message.find("loading cache_" + hash + ".bin, the file of its layer hash") != std::string::npos) ++fallbacks;
    EXPECT_EQ(fallbacks, row.fallbacks) << ::testing::PrintToString(log.messages(spdlog::level::info));
    EXPECT_EQ(kv.dumpCacheMemory(0, status), row.after);
  }

  // A later file that is there but cannot be read fails the load: the
  // shared file does not stand in for it.
  const std::string unreadable = files_.directory() + "/unreadable";
  ASSERT_TRUE(std::filesystem::create_directory(unreadable));
  write(file(unreadable, hash), a);
  ASSERT_TRUE(std::filesystem::create_directory(file(unreadable, hash + "_1")));
  write(file(unreadable, otherHash), d);
  EXPECT_EQ(kv.loadCacheMemory(unreadable, 0), StatusCode::Model_FailedToOpenCacheFile);
  EXPECT_EQ(kv.dumpCacheMemory(0, status), rows.back().after);
  EXPECT_TRUE(acc_.card().faults().empty());
}

// The rearrangement runs reach the card with their arguments in order, and
// a cache moved and filtered step after step matches the host's reference.
TEST_F(KvCacheOps, RearrangementsCarryTheirArgumentsAndMatchTheReference) {
  auto model = createLlm();
  ASSERT_NE(model, nullptr);
  launch(*model);
  attachRearrangement();
  const auto& kv = caches(*model);
  const int32_t d = Peer::indexTables(*model).operation(0).inputs[0].sizePE;
  ASSERT_GT(d, 0);
  const auto up = [d](int32_t v) { return d * ((v + d - 1) / d); };
  const auto down = [d](int32_t v) { return d * (v / d); };

  std::vector<int8_t> reference = cacheBytes(kKeySize, 11);
  ASSERT_EQ(kv.loadCacheMemoryByName(reference, "key", 0), StatusCode::OK);

  // The one rearrangement the arguments are known for in full.
  StatusCode status = StatusCode::InternalError;
  int32_t size = static_cast<int32_t>(kMaxCache);
  const int32_t head = 20, tail = 10;
  const int32_t dst = up(head), src = down(size - tail), end = up(size);
  ASSERT_LT(dst, src);
  int32_t moved = kv.moveCacheTail(head, tail, size, status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(moved, size + dst - src);
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].args, (std::vector<uint32_t>{0, 0, 0, static_cast<uint32_t>(src), static_cast<uint32_t>(dst),
                                                  static_cast<uint32_t>(end - src),
                                                  static_cast<uint32_t>(dst + end - src),
                                                  static_cast<uint32_t>(src - dst)}));
  rearrangeCache(reference, runs_[0].args);
  size = moved;

  // A filter of the last four positions keeps the first, third and fourth.
  const int32_t filtered = kv.filterCacheTail(size, 4, {true, false, true, true}, status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(filtered, size - 1);
  ASSERT_EQ(runs_.size(), 2u);
  EXPECT_EQ(runs_[1].args, (std::vector<uint32_t>{4, static_cast<uint32_t>(size - 4), 13, 0, 0, 0, 0, 0}));
  rearrangeCache(reference, runs_[1].args);
  EXPECT_EQ(kv.dumpCacheMemoryByName("key", status, 0), reference);

  // Nothing to move: no run.
  EXPECT_EQ(kv.moveCacheTail(16, filtered - 16, filtered, status), filtered);
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_EQ(runs_.size(), 2u);
  EXPECT_TRUE(acc_.card().faults().empty());
}

}  // namespace
