/*
 * Replaces the program's global operator new and delete with forms backed by malloc and free, and
 * measures what a callable allocates through them. Each successful allocation and each release of
 * a non-null block passes through noteBlock, which updates process-wide atomic counters. A
 * measurement resets the counters, switches watching on, runs the callable and reads them back.
 * The counters are shared by all threads, so measurements must not overlap, and what other threads
 * allocate meanwhile is counted too.
 */
#include "allocation_peak.h"

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Blocks of this size and more are counted: what grows with a file or a
// cache, not the small records made on the way.
constexpr size_t kCounted = 256;

std::atomic<int64_t> live{0};
std::atomic<int64_t> peak{0};
// Grows only: a release while watching lowers live but not this sum.
std::atomic<int64_t> handedOut{0};
// Counts allocations of every size while watching, even those below kCounted.
std::atomic<int64_t> blocks{0};
std::atomic<bool> watching{false};

// Takes the size from malloc itself, so a block's release subtracts what its allocation added
// without a size being stored.
void noteBlock(void* block, bool allocated) {
  if (allocated && watching.load(std::memory_order_relaxed)) blocks.fetch_add(1, std::memory_order_relaxed);
  const size_t usable = malloc_usable_size(block);
  if (usable < kCounted) return;
  const int64_t delta = allocated ? static_cast<int64_t>(usable) : -static_cast<int64_t>(usable);
  const int64_t now = live.fetch_add(delta, std::memory_order_relaxed) + delta;
  // live is already updated here, watching or not, so a block allocated before a measurement and
  // released within it still balances.
  if (!watching.load(std::memory_order_relaxed)) return;
  if (allocated) handedOut.fetch_add(delta, std::memory_order_relaxed);
  int64_t highest = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads highest, so the loop ends once this thread's value is stored or
  // another's is at least as high.
  while (now > highest && !peak.compare_exchange_weak(highest, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

// Every form of operator new and delete, so that none of the library's or a
// sanitizer's own pairs a block with another's release.
namespace {

void* allocate(std::size_t size, std::size_t alignment) noexcept {
  // malloc(0) may return null, which would pass for a failed allocation.
  if (size == 0) size = 1;
  void* block = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    block = std::malloc(size);
  } else {
    // Rounds the size up to a multiple of the alignment, as aligned_alloc expects: 100 bytes at
    // alignment 64 become 128.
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
  // Must come before the free, since it reads the block's usable size.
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

zktest::Allocations zktest::allocationsOf(const std::function<void()>& run) {
  const int64_t start = live.load(std::memory_order_relaxed);
  // The peak starts at the current level, so the result is growth alone: from 1000 live bytes to a
  // high of 5000 gives 4000, and a run that only releases gives 0.
  peak.store(start, std::memory_order_relaxed);
  handedOut.store(0, std::memory_order_relaxed);
  blocks.store(0, std::memory_order_relaxed);
  watching.store(true, std::memory_order_relaxed);
  run();
  watching.store(false, std::memory_order_relaxed);
  return {peak.load(std::memory_order_relaxed) - start, handedOut.load(std::memory_order_relaxed),
          blocks.load(std::memory_order_relaxed)};
}

int64_t zktest::allocationPeakOf(const std::function<void()>& run) { return allocationsOf(run).peak; }
