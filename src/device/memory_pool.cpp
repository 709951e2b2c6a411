#include "device/memory_pool.h"

#include <cstdint>
#include <map>
#include <type_traits>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/every_step.h"

namespace quenlark {

MemoryPool::~MemoryPool() { reset(nullptr); }

StatusCode MemoryPool::allocateHostMemory(void** buffer, uint64_t size) {
  HostAllocator* allocator = nullptr;
  {
    LockGuard<Mutex> lock(mutex_);
    if (allocator_ == nullptr) return StatusCode::MemoryPool_AllocatorNotSet;
    // The first of equal keys is the one given back longest ago.
    const auto found = freeBuffers_.find(size);
    if (found != freeBuffers_.end()) {
      int8_t* reused = found->second;
      freeBuffers_.erase(found);
      usedBuffers_.emplace(reused, size);
      *buffer = reused;
      return StatusCode::OK;
    }
    allocator = allocator_;
  }
  // Allocating can take long (a tarsa device registers the buffer for DMA);
  // other threads keep using the pool meanwhile.
  void* fresh = nullptr;
  const StatusCode status = allocator->allocateHostMemory(&fresh, size);
  if (status != StatusCode::OK) return status;
  {
    LockGuard<Mutex> lock(mutex_);
    usedBuffers_.emplace(static_cast<int8_t*>(fresh), size);
  }
  *buffer = fresh;
  return StatusCode::OK;
}

StatusCode MemoryPool::freeHostMemory(void* buffer) {
  LockGuard<Mutex> lock(mutex_);
  const auto found = usedBuffers_.find(static_cast<int8_t*>(buffer));
  if (found == usedBuffers_.end()) {
    SPDLOG_ERROR("`buf` not found");
    return StatusCode::MemoryPool_BufNotFound;
  }
  // multimap::insert places it after the free buffers of the same size.
  freeBuffers_.emplace(found->second, found->first);
  usedBuffers_.erase(found);
  return StatusCode::OK;
}

template <typename B>
StatusCode MemoryPool::freeLists(std::vector<std::vector<B>>& lists) {
  for (const auto& list : lists) {
    for (const B& entry : list) {
      const Buffer& buffer = [&entry]() -> const Buffer& {
        if constexpr (std::is_same_v<B, TrackedBuffer>) return entry.buffer;
        else return entry;
      }();
      if (buffer.data == nullptr) continue;
      // A buffer not held here was logged by the single form and is left
      // alone: the pool never takes it, so it can never hand it out twice.
      static_cast<void>(freeHostMemory(buffer.data));
    }
  }
  lists.clear();
  return StatusCode::OK;
}

StatusCode MemoryPool::freeHostMemory(std::vector<std::vector<Buffer>>& lists) { return freeLists(lists); }

StatusCode MemoryPool::freeHostMemory(std::vector<std::vector<TrackedBuffer>>& lists) { return freeLists(lists); }

void MemoryPool::reset(HostAllocator* allocator) {
  std::multimap<uint64_t, int8_t*> free;
  HostAllocator* previous = nullptr;
  size_t unreleased = 0;
  {
    LockGuard<Mutex> lock(mutex_);
    unreleased = usedBuffers_.size();
    free.swap(freeBuffers_);
    usedBuffers_.clear();
    previous = allocator_;
    allocator_ = allocator;
  }
  // The pool is as the reset leaves it, and every free buffer goes back,
  // before anything is logged: the allocator and a log sink may throw.
  EveryStep steps;
  std::vector<uint64_t> kept;
  if (previous != nullptr) {
    for (const auto& [size, buffer] : free) {
      steps.run([&, size = size, buffer = buffer] {
        if (previous->freeHostMemory(buffer) != StatusCode::OK) kept.push_back(size);
      });
    }
  }
  if (unreleased != 0)
    SPDLOG_ERROR(
        "`MemoryPool::reset` called with {} unreleased buffer(s); memory will be leaked. Call "
        "`Model::releaseBuffer` (or `Model::releaseBuffers`) for every allocated buffer before calling "
        "`Model::dispose`.",
        unreleased);
  for (const uint64_t size : kept) SPDLOG_WARN("MemoryPool::reset could not give back a free buffer of {} bytes.", size);
  steps.rethrowFirst();
}

size_t MemoryPool::bufferCount() const {
  LockGuard<Mutex> lock(mutex_);
  return freeBuffers_.size() + usedBuffers_.size();
}

size_t MemoryPool::freeBufferCount() const {
  LockGuard<Mutex> lock(mutex_);
  return freeBuffers_.size();
}

bool MemoryPool::holds(const void* buffer, uint64_t bytes) const {
  LockGuard<Mutex> lock(mutex_);
  // The key is not const, the lookup does not write through it.
  const auto found = usedBuffers_.find(static_cast<int8_t*>(const_cast<void*>(buffer)));
  return found != usedBuffers_.end() && found->second >= bytes;
}

}  // namespace quenlark
