/*
 * Implements the public handle to host-mapped buffers as a thin wrapper over a shared
 * PinnedMemoryImpl, which holds the addresses and the availability state. A handle starts either
 * from an accelerator or from memory the caller has already mapped. Its accessors check
 * isAvailable() first, so an unusable buffer reads as a null pointer, an empty shape and size 0.
 */
#include "quenlark/pinned_memory.h"

#include <utility>

#include <spdlog/spdlog.h>

#include "device/acc_impl.h"
#include "device/pinned_memory_impl.h"
#include "quenlark/accelerator.h"

namespace quenlark {

namespace {

template <typename T>
constexpr DataType dataTypeOf() {
  // Only uint8_t and float are instantiated below, so everything that is not float is Uint8.
  return std::is_same_v<T, float> ? DataType::Float32 : DataType::Uint8;
}

}  // namespace

template <typename T>
PinnedMemory<T>::PinnedMemory(std::shared_ptr<PinnedMemoryImpl> impl) : impl_(std::move(impl)) {}

template <typename T>
PinnedMemory<T>::PinnedMemory(const std::vector<int64_t>& shape, uint64_t deviceAddress, T* hostPointer) {
  uint64_t bytes = 0;
  if (!PinnedMemoryImpl::byteSizeOf(shape, dataTypeOf<T>(), bytes)) {
    // A negative dimension would make a size no memory has.
    SPDLOG_ERROR("Pinned memory over the caller's memory needs dimensions of 0 or more whose byte count fits 64 bits.");
    impl_ = PinnedMemoryImpl::unavailable(shape);
    return;
  }
  // The null owner and the external flag keep the destructor from handing the caller's memory to
  // an accelerator. A float shape of {2, 3} arrives here with bytes = 2 * 3 * 4 = 24.
  impl_ = std::make_shared<PinnedMemoryImpl>(nullptr, shape, deviceAddress, bytes, dataTypeOf<T>(), hostPointer, true);
}

template <typename T>
T* PinnedMemory<T>::data() const {
  return isAvailable() ? static_cast<T*>(impl_->hostPointer()) : nullptr;
}

template <typename T>
const std::vector<int64_t>& PinnedMemory<T>::shape() const {
  // One per element type, made on first use.
  static const std::vector<int64_t> kEmptyShape;
  return isAvailable() ? impl_->shape() : kEmptyShape;
}

template <typename T>
uint64_t PinnedMemory<T>::size() const {
  return isAvailable() ? impl_->byteSize() : 0;
}

template <typename T>
bool PinnedMemory<T>::isAvailable() const {
  return impl_ != nullptr && impl_->isAvailable();
}

// The member bodies live in this source file, so another element type needs its own instantiation
// here to link.
template class PinnedMemory<uint8_t>;
template class PinnedMemory<float>;

template <typename T>
PinnedMemory<T> Accelerator::allocatePinnedMemory(const std::vector<int64_t>& shape, StatusCode& sc) {
  if (!impl_) {
    SPDLOG_ERROR("Failed to allocate pinned memory - the accelerator holds no card.");
    sc = StatusCode::Driver_NotInitialized;
    return PinnedMemory<T>(PinnedMemoryImpl::unavailable(shape));
  }
  return impl_->allocatePinnedMemory<T>(shape, sc);
}

template PinnedMemory<uint8_t> Accelerator::allocatePinnedMemory<uint8_t>(const std::vector<int64_t>&, StatusCode&);
template PinnedMemory<float> Accelerator::allocatePinnedMemory<float>(const std::vector<int64_t>&, StatusCode&);

}  // namespace quenlark
