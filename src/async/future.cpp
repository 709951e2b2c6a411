#include "async/future.h"

#include <type_traits>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/exception_status.h"

namespace quenlark {

namespace {

template <typename T>
constexpr kestrel::ScalarType elementTypeOf() {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, int8_t>);
  return std::is_same_v<T, float> ? kestrel::kF32 : kestrel::kI8;
}

}  // namespace

// ---- Future<T> (exported) ----

template <typename T>
Future<T>::Future() = default;

template <typename T>
Future<T>::Future(std::unique_ptr<FutureImpl<T>> impl) : impl_(std::move(impl)), valid_(impl_ != nullptr) {}

template <typename T>
Future<T>::Future(Future&& other) noexcept : impl_(std::move(other.impl_)), valid_(other.valid_) {
  other.valid_ = false;
}

template <typename T>
Future<T>& Future<T>::operator=(Future&& other) noexcept {
  if (this != &other) {
    // The request let go here is neither waited for nor warned about: its
    // outputs stay with the pipeline's bookkeeping until that goes.
    impl_ = std::move(other.impl_);
    valid_ = other.valid_;
    other.valid_ = false;
  }
  return *this;
}

template <typename T>
Future<T>::~Future() {
  if (!valid_ || impl_ == nullptr) return;
  SPDLOG_WARN("Future is being destroyed before its output is retrieved.");
  // Waits for the job, so that its entries leave the bookkeeping; the
  // outputs and the status go unread.
  static_cast<void>(impl_->get(kFutureWait));
}

template <typename T>
bool Future<T>::waitFor(int64_t timeout_ms) {
  if (!valid_ || impl_ == nullptr) {
    SPDLOG_WARN("`Future::waitFor` was called with an invalid future.");
    return false;
  }
  return impl_->waitFor(std::chrono::milliseconds(timeout_ms));
}

template <typename T>
std::vector<NDArray<T>> Future<T>::get(StatusCode& sc) {
  if (!valid_ || impl_ == nullptr) {
    SPDLOG_ERROR("`Future::get` was called with an invalid future.");
    sc = StatusCode::Future_NotValid;
    return {};
  }
  // Invalid from here on, whatever the outcome: a job is collected once.
  valid_ = false;
  Result<std::vector<NDArray<T>>> arrays = impl_->get(kFutureWait);
  sc = arrays.status();
  return std::move(arrays).valueOr(std::vector<NDArray<T>>{});
}

// ---- FutureImpl<T> ----

template <typename T>
FutureImpl<T>::FutureImpl(int32_t jobId, std::shared_ptr<AsyncInferJobManager> jobManager)
    : jobId_(jobId), jobManager_(std::move(jobManager)) {}

template <typename T>
bool FutureImpl<T>::waitFor(std::chrono::milliseconds timeout) {
  return jobManager_ != nullptr && jobManager_->waitFor(jobId_, timeout);
}

template <typename T>
Result<std::vector<NDArray<T>>> FutureImpl<T>::get(std::chrono::milliseconds timeout) {
  if (jobManager_ == nullptr) return StatusCode::Future_NotValid;
  // Nothing may leave the exported handle's calls, its destructor among
  // them: what the standard library throws here becomes a status.
  try {
    Result<std::vector<kestrel::Tensor>> tensors = jobManager_->getOutput(jobId_, timeout);
    if (!tensors.ok()) return tensors.status();
    std::vector<NDArray<T>> arrays;
    arrays.reserve(tensors->size());
    for (kestrel::Tensor& tensor : *tensors) arrays.push_back(moveToNDArray<T>(std::move(tensor)));
    return arrays;
  } catch (...) {
    return statusOfCurrentException("the collection of an asynchronous job's outputs");
  }
}

template <typename T>
Future<T> makeFuture(int32_t jobId, std::shared_ptr<AsyncInferJobManager> jobManager) {
  return Future<T>(std::make_unique<FutureImpl<T>>(jobId, std::move(jobManager)));
}

template <typename T>
NDArray<T> moveToNDArray(kestrel::Tensor tensor) {
  if (tensor.dtype() != elementTypeOf<T>()) {
    SPDLOG_ERROR("Can't convert Tensor (dtype: {}) to NDArray.", static_cast<int>(tensor.dtype()));
    return {};
  }
  kestrel::Tensor dense = tensor.contiguous();
  // A view of memory the tensor does not own could not be kept alive by
  // the array: its elements move into storage of their own.
  if (dense.tensorData().storage == nullptr && dense.numel() != 0) dense = dense.clone();
  if (!dense.defined()) return {};  // the tensor library has logged why
  std::shared_ptr<void> owner = dense.tensorData().storage;
  T* data = dense.template data_ptr<T>();
  return NDArray<T>(std::move(owner), data, dense.sizes().vec());
}

template class Future<float>;
template class Future<int8_t>;
template class FutureImpl<float>;
template class FutureImpl<int8_t>;
template Future<float> makeFuture<float>(int32_t, std::shared_ptr<AsyncInferJobManager>);
template Future<int8_t> makeFuture<int8_t>(int32_t, std::shared_ptr<AsyncInferJobManager>);
template NDArray<float> moveToNDArray<float>(kestrel::Tensor);
template NDArray<int8_t> moveToNDArray<int8_t>(kestrel::Tensor);

}  // namespace quenlark
