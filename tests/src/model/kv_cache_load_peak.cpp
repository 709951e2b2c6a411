// How much host memory a KV-cache load from a directory holds at once: one
// cache, not all of them, whatever their number. A program of its own: it
// counts what operator new hands out, process-wide (allocation_peak.h).

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "allocation_peak.h"
#include "llm_fixture.h"

namespace {

using namespace llmtest;

class KvCacheLoadPeak : public LlmFixture {};

// Four caches of 1 KiB, files of a directory: the load moves every one to
// the card and never holds more than one of them on the host.
TEST_F(KvCacheLoadPeak, ADirectoryLoadHoldsOneCacheAtATime) {
  constexpr size_t kCaches = 4;
  constexpr uint64_t kCacheBytes = 0x400;
  const kpx::CoreConfig core = designate(kpx::CoreMode::Single, {c00}).front();
  std::vector<kpx::CacheDesignation> designations;
  for (size_t i = 0; i < kCaches; ++i) {
    kpx::CacheDesignation cache;
    cache.name = "cache" + std::to_string(i);
    cache.size = kCacheBytes;
    cache.type = kpx::CacheType::Batch;
    cache.batches = {{0, {zktest::makeTarget(core, kCache + i * kCacheBytes)}}};
    designations.push_back(cache);
  }
  auto model = createLlm(designations);
  ASSERT_NE(model, nullptr);
  launch(*model);
  const auto& kv = caches(*model);

  const std::string directory = files_.directory() + "/caches";
  ASSERT_TRUE(std::filesystem::create_directory(directory));
  std::vector<std::vector<int8_t>> expected;
  for (size_t i = 0; i < kCaches; ++i) {
    expected.push_back(cacheBytes(kCacheBytes, static_cast<int>(i) + 5));
    std::ofstream(directory + "/cache_" + Peer::cacheEntries(*model)[i].layer_hash + ".bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(expected[i].data()), static_cast<std::streamsize>(kCacheBytes));
  }
  // The card's memory for the caches is there from the first load on, and
  // its journal keeps nothing: what is counted is the load's own.
  ASSERT_EQ(kv.loadCacheMemory(std::vector<std::vector<int8_t>>(kCaches, std::vector<int8_t>(kCacheBytes)), 0),
            StatusCode::OK);
  acc_.card().journal().setRecording(false);

  StatusCode status = StatusCode::InternalError;
  const int64_t held = zktest::allocationPeakOf([&] { status = kv.loadCacheMemory(directory, 0); });
  acc_.card().journal().setRecording(true);
  ASSERT_EQ(status, StatusCode::OK);
  for (size_t i = 0; i < kCaches; ++i) EXPECT_EQ(onCard(i, 0, kCacheBytes), expected[i]) << i;
  EXPECT_GE(held, static_cast<int64_t>(kCacheBytes)) << "the count sees the cache read";
  EXPECT_LT(held, static_cast<int64_t>(2 * kCacheBytes)) << "one cache at a time, not " << kCaches;
}

}  // namespace
