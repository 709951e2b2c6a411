// The accelerator's pinned memory: buffers of device memory mapped into the
// process, handed to users, released by their last handle or by the
// accelerator's destruction.

#include <memory>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "device/acc_impl.h"
#include "device/pinned_memory_impl.h"

namespace quenlark {

std::shared_ptr<PinnedMemoryImpl> AcceleratorImpl::allocatePinnedMemory(const std::vector<int64_t>& shape,
                                                                        DataType dataType, StatusCode& status) {
  if (!capabilities().pinnedMemory) {
    SPDLOG_ERROR("Failed to allocate pinned memory - not supported device");
    status = StatusCode::Model_IsNotSupportedHardware;
    return PinnedMemoryImpl::unavailable(shape);
  }
  for (const int64_t dimension : shape) {
    if (dimension < 1) {
      SPDLOG_ERROR("Failed to allocate pinned memory - shape must have positive dimensions, got {}", dimension);
      status = StatusCode::Model_ShapeMismatched;
      return PinnedMemoryImpl::unavailable(shape);
    }
  }
  uint64_t bytes = 0;
  if (!PinnedMemoryImpl::byteSizeOf(shape, dataType, bytes)) {
    SPDLOG_ERROR("Failed to allocate pinned memory - the shape's byte count does not fit 64 bits");
    status = StatusCode::Model_ShapeMismatched;
    return PinnedMemoryImpl::unavailable(shape);
  }
  uint64_t address = 0;
  if (const StatusCode allocated = driver_->allocateModelMemory(bytes, &address, 0); allocated != StatusCode::OK) {
    SPDLOG_ERROR("Failed to allocate pinned memory - not enough memory");
    status = allocated;
    return PinnedMemoryImpl::unavailable(shape);
  }
  StatusCode mapped = StatusCode::OK;
  void* host = driver_->getMappedMemory(address, bytes, mapped);
  if (mapped != StatusCode::OK || host == nullptr) {
    SPDLOG_ERROR("Failed to allocate pinned memory - mmap failed");
    // The device logs what it cannot take back; the mapping's failure is
    // the one reported.
    static_cast<void>(driver_->freeModelMemory(address));
    status = mapped != StatusCode::OK ? mapped : StatusCode::Driver_FailedToBuildCmaIoReq;
    return PinnedMemoryImpl::unavailable(shape);
  }
  auto memory = std::make_shared<PinnedMemoryImpl>(this, shape, address, bytes, dataType, host, false);
  {
    LockGuard lock(mutex_);
    pinnedMemory_.emplace(memory.get(), PinnedEntry{memory, false});
  }
  status = StatusCode::OK;
  return memory;
}

void AcceleratorImpl::releasePinnedMemory(PinnedMemoryImpl* memory) {
  {
    LockGuard lock(mutex_);
    const auto it = pinnedMemory_.find(memory);
    // Absent: the accelerator's destruction took it over.
    if (it == pinnedMemory_.end() || it->second.releasing) return;
    it->second.releasing = true;
  }
  // Outside the mutex: the requests that hold the buffer may be calling in
  // here. Once they are gone no request can take it again, and the models
  // drop what they prepared for its address before the memory is freed, so
  // that none refers to the address when it is handed out again.
  memory->invalidate();
  if (const StatusCode freed = freeBufferMemory(memory->deviceAddress()); freed != StatusCode::OK)
    SPDLOG_ERROR("Failed to free pinned memory at 0x{:x}.", memory->deviceAddress());
  LockGuard lock(mutex_);
  pinnedMemory_.erase(memory);
  pinnedGone_.notify_all();
}

size_t AcceleratorImpl::pinnedMemoryCount() {
  LockGuard lock(mutex_);
  return pinnedMemory_.size();
}

void AcceleratorImpl::releaseSurvivingPinnedMemory() ZK_NO_THREAD_SAFETY_ANALYSIS {
  std::vector<std::shared_ptr<PinnedMemoryImpl>> alive;
  {
    LockGuard lock(mutex_);
    // Held here until each is freed. Those whose last handle is going now
    // cannot be held: their release is under way and ends by erasing them.
    for (auto it = pinnedMemory_.begin(); it != pinnedMemory_.end();) {
      std::shared_ptr<PinnedMemoryImpl> memory = it->second.releasing ? nullptr : it->second.memory.lock();
      if (memory) {
        alive.push_back(std::move(memory));
        it = pinnedMemory_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!alive.empty()) {
    SPDLOG_WARN("Accelerator destroyed with {} pinned memory buffer(s) still alive; they are no longer usable.",
                alive.size());
  }
  for (const std::shared_ptr<PinnedMemoryImpl>& memory : alive) {
    memory->invalidate();
    if (const StatusCode freed = freeBufferMemory(memory->deviceAddress()); freed != StatusCode::OK)
      SPDLOG_ERROR("Failed to free pinned memory at 0x{:x}.", memory->deviceAddress());
    // A handle going later has nothing to give back.
    memory->orphan();
  }
  alive.clear();
  mutex_.lock();
  pinnedGone_.wait(mutex_, [this]() ZK_NO_THREAD_SAFETY_ANALYSIS { return pinnedMemory_.empty(); });
  mutex_.unlock();
}

}  // namespace quenlark
