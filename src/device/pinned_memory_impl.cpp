/*
 * Counts a buffer's users and tracks its state under one mutex, so that the buffer is withdrawn
 * only once nobody holds it. tryAcquire and release move it between kIdle and kInUse; invalidate
 * blocks until the count is 0 and then sets kUnavailable, a state no method here leaves. After
 * orphan the destructor finds no owner and hands nothing back.
 */
#include "device/pinned_memory_impl.h"

#include <utility>

#include "device/acc_impl.h"

namespace quenlark {

PinnedMemoryGuard::~PinnedMemoryGuard() {
  if (acquired_) memory_->release();
}

// Emptying the source leaves one guard per acquisition, so the user is counted off once.
PinnedMemoryGuard::PinnedMemoryGuard(PinnedMemoryGuard&& other) noexcept
    : memory_(std::exchange(other.memory_, nullptr)), acquired_(std::exchange(other.acquired_, false)) {}

PinnedMemoryGuard& PinnedMemoryGuard::operator=(PinnedMemoryGuard&& other) noexcept {
  if (this != &other) {
    // The acquisition held so far must end before it is overwritten, or its user would stay
    // counted and invalidate would wait forever.
    if (acquired_) memory_->release();
    memory_ = std::exchange(other.memory_, nullptr);
    acquired_ = std::exchange(other.acquired_, false);
  }
  return *this;
}

PinnedMemoryImpl::PinnedMemoryImpl(AcceleratorImpl* owner, std::vector<int64_t> shape, uint64_t deviceAddress,
                                   uint64_t byteSize, DataType dataType, void* hostPointer, bool external)
    : shape_(std::move(shape)),
      deviceAddress_(deviceAddress),
      byteSize_(byteSize),
      dataType_(dataType),
      hostPointer_(hostPointer),
      owner_(owner),
      state_(kIdle),
      external_(external) {}

std::shared_ptr<PinnedMemoryImpl> PinnedMemoryImpl::unavailable(std::vector<int64_t> shape) {
  auto memory =
      std::make_shared<PinnedMemoryImpl>(nullptr, std::move(shape), 0, 0, DataType::Error, nullptr, false);
  LockGuard lock(memory->mutex_);
  memory->state_ = kUnavailable;
  return memory;
}

PinnedMemoryImpl::~PinnedMemoryImpl() {
  // The accelerator waits for the users and frees the memory; one that is
  // being destroyed has taken the buffer over, and one that has gone left
  // it without an owner.
  AcceleratorImpl* const owner = this->owner();
  // owner() has dropped the mutex by now, so the accelerator can lock it again while it waits for
  // users.
  if (!external_ && owner != nullptr) owner->releasePinnedMemory(this);
}

bool PinnedMemoryImpl::byteSizeOf(const std::vector<int64_t>& shape, DataType dataType, uint64_t& bytes) {
  uint64_t count = 1;
  for (const int64_t dimension : shape) {
    // A 0 dimension is valid and gives 0 bytes, while {2^32, 2^32} reaches 2^64 and fails.
    if (dimension < 0 || __builtin_mul_overflow(count, static_cast<uint64_t>(dimension), &count)) return false;
  }
  uint64_t width = 1;
  if (dataType == DataType::Float32) width = 4;
  if (dataType == DataType::Float16 || dataType == DataType::BInt16) width = 2;
  return !__builtin_mul_overflow(count, width, &bytes);
}

bool PinnedMemoryImpl::tryAcquire() {
  LockGuard lock(mutex_);
  if (state_ == kUnavailable) return false;
  ++users_;
  state_ = kInUse;
  return true;
}

PinnedMemoryGuard PinnedMemoryImpl::acquire() { return PinnedMemoryGuard(this, tryAcquire()); }

void PinnedMemoryImpl::release() {
  LockGuard lock(mutex_);
  // An unmatched release is ignored; decrementing 0 would wrap the unsigned count.
  if (users_ == 0) return;
  if (--users_ != 0) return;
  // An invalidation may be waiting; it ends the buffer itself.
  if (state_ == kInUse) state_ = kIdle;
  released_.notify_all();
}

void PinnedMemoryImpl::invalidate() {
  UniqueLock lock(mutex_);
  // Waiting gives up the mutex, which lets release in. The count is checked with the mutex held
  // again, so no acquisition fits between reaching 0 and the state change.
  released_.wait(lock.native(), [this]() ZK_NO_THREAD_SAFETY_ANALYSIS { return users_ == 0; });
  state_ = kUnavailable;
}

bool PinnedMemoryImpl::isAvailable() const {
  LockGuard lock(mutex_);
  return state_ != kUnavailable;
}

void PinnedMemoryImpl::orphan() {
  LockGuard lock(mutex_);
  owner_ = nullptr;
}

AcceleratorImpl* PinnedMemoryImpl::owner() const {
  LockGuard lock(mutex_);
  return owner_;
}

uint32_t PinnedMemoryImpl::userCount() const {
  LockGuard lock(mutex_);
  return users_;
}

}  // namespace quenlark
