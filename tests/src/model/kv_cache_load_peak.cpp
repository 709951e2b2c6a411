// How much host memory a KV-cache load from a directory holds at once: one
// cache, not all of them, whatever their number. A program of its own: it
// counts what operator new hands out, process-wide, which no other test
// should share.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>

#include "llm_fixture.h"

namespace {

// Blocks of this size and more are counted: a cache's bytes, not the names
// and small records a load makes on the way.
constexpr size_t kCounted = 256;

std::atomic<int64_t> live{0};
std::atomic<int64_t> peak{0};
std::atomic<bool> watching{false};

void noteBlock(void* block, bool allocated) {
  const size_t usable = malloc_usable_size(block);
  if (usable < kCounted) return;
  const int64_t delta = allocated ? static_cast<int64_t>(usable) : -static_cast<int64_t>(usable);
  const int64_t now = live.fetch_add(delta, std::memory_order_relaxed) + delta;
  if (!watching.load(std::memory_order_relaxed)) return;
  int64_t highest = peak.load(std::memory_order_relaxed);
  while (now > highest && !peak.compare_exchange_weak(highest, now, std::memory_order_relaxed)) {
  }
}

// The most the counted blocks held, beyond what they held when it began,
// while `run` ran.
template <typename Run>
int64_t peakOf(Run&& run) {
  const int64_t start = live.load(std::memory_order_relaxed);
  peak.store(start, std::memory_order_relaxed);
  watching.store(true, std::memory_order_relaxed);
  run();
  watching.store(false, std::memory_order_relaxed);
  return peak.load(std::memory_order_relaxed) - start;
}

}  // namespace

// Every form of operator new and delete, so that none of the library's or a
// sanitizer's own pairs a block with another's release.
namespace {

void* allocate(std::size_t size, std::size_t alignment) noexcept {
  if (size == 0) size = 1;
  void* block = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    block = std::malloc(size);
  } else {
    block = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  }
  if (block != nullptr) noteBlock(block, true);
  return block;
}

void* allocateOrThrow(std::size_t size, std::size_t alignment) {
  void* block = allocate(size, alignment);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void release(void* block) noexcept {
  if (block == nullptr) return;
  noteBlock(block, false);
  std::free(block);
}

constexpr std::size_t kPlain = alignof(std::max_align_t);

}  // namespace

void* operator new(std::size_t size) { return allocateOrThrow(size, kPlain); }
void* operator new[](std::size_t size) { return allocateOrThrow(size, kPlain); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, kPlain); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, kPlain); }
void* operator new(std::size_t size, std::align_val_t align) {
  return allocateOrThrow(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return allocateOrThrow(size, static_cast<std::size_t>(align));
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(align));
}
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }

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
  const int64_t held = peakOf([&] { status = kv.loadCacheMemory(directory, 0); });
  acc_.card().journal().setRecording(true);
  ASSERT_EQ(status, StatusCode::OK);
  for (size_t i = 0; i < kCaches; ++i) EXPECT_EQ(onCard(i, 0, kCacheBytes), expected[i]) << i;
  EXPECT_GE(held, static_cast<int64_t>(kCacheBytes)) << "the count sees the cache read";
  EXPECT_LT(held, static_cast<int64_t>(2 * kCacheBytes)) << "one cache at a time, not " << kCaches;
}

}  // namespace
