#include <cstdlib>

#include <spdlog/spdlog.h>

#include "reposition/detail/scratch_buffer.h"
#include "reposition/reposition.h"

namespace quenlark {

namespace {

// Heap blocks aligned for the widest vector loads of the kernels.
class AlignedHostAllocator final : public HostAllocator {
 public:
  StatusCode allocateHostMemory(void** buffer, uint64_t size) override {
    void* block = nullptr;
    const int error = posix_memalign(&block, 32, size);
    if (error != 0) {
      SPDLOG_ERROR("'posix_memalign' failed with the code, {}.", error);
      return StatusCode::Driver_FailedToAllocateHostMemory;
    }
    *buffer = block;
    return StatusCode::OK;
  }
  StatusCode freeHostMemory(void* buffer) override {
    std::free(buffer);
    return StatusCode::OK;
  }
};

}  // namespace

MemoryPool& getReposScratchPool() {
  // The allocator is made first, so it outlives the pool, whose destruction
  // at exit gives its free blocks back through it.
  static AlignedHostAllocator allocator;
  static MemoryPool pool(&allocator);
  return pool;
}

namespace detail {

ScratchBuffer::ScratchBuffer(uint64_t bytes) {
  if (bytes == 0) {
    // Nothing to hold; the conversion moves no elements through it.
    alignas(32) static uint8_t nothing[32];
    data_ = nothing;
    return;
  }
  void* buffer = nullptr;
  status_ = getReposScratchPool().allocateHostMemory(&buffer, bytes);
  if (status_ != StatusCode::OK) return;
  data_ = static_cast<uint8_t*>(buffer);
  pooled_ = true;
}

ScratchBuffer::~ScratchBuffer() {
  // Only a buffer the pool never handed out is refused, and the pool logs it.
  if (pooled_) (void)getReposScratchPool().freeHostMemory(data_);
}

}  // namespace detail

}  // namespace quenlark
