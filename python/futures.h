#pragma once

#include <utility>

#include <pybind11/pybind11.h>

#include "quenlark/future.h"

namespace zkpy {

// What a Python future holds: the native future and the arrays its request
// reads. The request reads them on a pipeline thread after the method that
// made it has returned, and converted copies exist nowhere else, so they
// are held here until the future has answered (get returned, or wait_for
// said the request has finished), and let go with the interpreter lock
// held. The native future goes first, so that a future dropped unanswered
// waits for its request before the arrays go.
template <typename T>
struct PendingFuture {
  PendingFuture() = default;
  PendingFuture(quenlark::Future<T>&& made, pybind11::object arrays)
      : inputs(std::move(arrays)), future(std::move(made)) {}

  pybind11::object inputs;
  quenlark::Future<T> future;
};

}  // namespace zkpy
