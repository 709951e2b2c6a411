#pragma once

// What stands behind an exported Future: the job it collects and the
// bookkeeping it collects from, how a new one is made, and how an output
// tensor becomes an array without a copy (which the model core uses for its
// own outputs as well).

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "async/async_infer_job_manager.h"
#include "base/result.h"
#include "kestrel/tensor.h"
#include "quenlark/future.h"
#include "quenlark/ndarray.h"

namespace quenlark {

// How long a Future's get, and the destructor of a Future never collected,
// wait for the job and again for its outputs.
inline constexpr std::chrono::milliseconds kFutureWait{11000};

// Shares the job manager with its pipeline, so that a Future may outlive
// the pipeline and its model: once the pipeline has stopped, every job of it
// has an answer in the manager.
template <typename T>
class FutureImpl {
 public:
  FutureImpl(int32_t jobId, std::shared_ptr<AsyncInferJobManager> jobManager);

  // Whether the job has finished within the time-out; it stays collectable.
  bool waitFor(std::chrono::milliseconds timeout);
  // Collects the job: one array per output tensor, in order, sharing the
  // tensors' storage; otherwise the job's status (or why it could not be
  // collected).
  Result<std::vector<NDArray<T>>> get(std::chrono::milliseconds timeout);

  int32_t jobId() const { return jobId_; }

 private:
  int32_t jobId_;
  std::shared_ptr<AsyncInferJobManager> jobManager_;
};

// A valid Future of the job.
template <typename T>
Future<T> makeFuture(int32_t jobId, std::shared_ptr<AsyncInferJobManager> jobManager);

// The tensor's elements as an array of its shape, without a copy when the
// tensor is contiguous and owns its storage: the array then shares that
// storage and keeps it alive. Any other tensor is copied into new storage
// first, so the array never depends on memory that the tensor did not own.
// A tensor whose element type is not T's (float32 for float, int8 for
// int8_t) is logged and gives the empty array.
template <typename T>
NDArray<T> moveToNDArray(kestrel::Tensor tensor);

extern template class FutureImpl<float>;
extern template class FutureImpl<int8_t>;
extern template Future<float> makeFuture<float>(int32_t, std::shared_ptr<AsyncInferJobManager>);
extern template Future<int8_t> makeFuture<int8_t>(int32_t, std::shared_ptr<AsyncInferJobManager>);
extern template NDArray<float> moveToNDArray<float>(kestrel::Tensor);
extern template NDArray<int8_t> moveToNDArray<int8_t>(kestrel::Tensor);

}  // namespace quenlark
