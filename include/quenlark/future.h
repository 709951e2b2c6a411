#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "quenlark/export.h"
#include "quenlark/ndarray.h"
#include "quenlark/status_code.h"

namespace quenlark {

template <typename T>
class FutureImpl;

// The outputs of one asynchronous request, to be collected once. The
// `inferAsync` family of Model returns one: a valid Future when the request
// was accepted, an empty one (with the reason in the call's status) when
// it was not. Movable, not copyable; one handle is not for concurrent use,
// different handles may be used from different threads at once.
//
// Lifetime: a Future keeps what it needs to answer alive, so it may outlive
// its Model. Disposing the model (also by launching it again or destroying
// it) stops its asynchronous pipeline: requests not yet accepted are
// refused, and every request already accepted still leaves the pipeline
// before dispose returns, each within the device time-out of its work; a
// request that had not finished when dispose began then reads
// Model_AsyncPipelineNotAlive. No Future ever waits for a pipeline that is
// gone, and a request never reads its input arrays again once its Future
// has answered (get returned, or waitFor returned true): from then on the
// caller may free them, and not before.
template <typename T>
class ZK_API Future {
 public:
  // An empty handle: get gives Future_NotValid, waitFor false.
  Future();
  // A valid handle over the implementation; an empty one is not valid.
  explicit Future(std::unique_ptr<FutureImpl<T>> impl);
  // Takes the other handle's request; the other becomes empty.
  Future(Future&& other) noexcept;
  // Takes the other handle's request in place of its own, which is let go
  // without waiting for it; the other becomes empty.
  Future& operator=(Future&& other) noexcept;
  Future(const Future&) = delete;
  Future& operator=(const Future&) = delete;
  // A valid handle whose outputs were never collected waits for its request
  // (up to 11 s) and discards the outputs, with a warning.
  ~Future();

  // Whether the request has finished, waiting up to timeout_ms
  // milliseconds for it; it stays collectable. An empty handle answers
  // false at once.
  bool waitFor(int64_t timeout_ms);
  // The request's outputs, one array per model output, waiting for them up
  // to 11 s. Collects once: afterwards the handle is empty, whatever the
  // outcome. On failure `sc` names it and the list is empty:
  // Future_NotValid for an empty handle, the request's own failure,
  // Model_AsyncPipelineNotAlive, or Model_AsyncPipelineTimeout.
  std::vector<NDArray<T>> get(StatusCode& sc);

 private:
  std::unique_ptr<FutureImpl<T>> impl_;
  bool valid_ = false;
};

extern template class Future<float>;
extern template class Future<int8_t>;

}  // namespace quenlark
