#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>

#include "errors.h"
#include "futures.h"
#include "inference_calls.h"
#include "quenlark/future.h"
#include "quenlark/ndarray.h"
#include "registration.h"

namespace py = pybind11;
using quenlark::NDArray;
using quenlark::StatusCode;

// FutureFloat and FutureInt8: waiting for an asynchronous request and
// collecting its outputs. Both wait without the interpreter lock, except a
// wait_for that does not wait, which answers at once with it held.

namespace zkpy {

namespace {

template <typename T>
void registerFuture(py::module_& m, const char* name) {
  py::class_<PendingFuture<T>>(m, name)
      .def(py::init<>())
      .def("wait_for",
           [](PendingFuture<T>& self, int64_t ms) {
             bool finished = false;
             if (ms > 0) {
               py::gil_scoped_release unlocked;
               finished = self.future.waitFor(ms);
             } else {
               finished = self.future.waitFor(ms);
             }
             if (finished) self.inputs = py::none();
             return finished;
           })
      .def("get", [](PendingFuture<T>& self) {
        StatusCode status = StatusCode::OK;
        std::vector<NDArray<T>> outputs;
        {
          py::gil_scoped_release unlocked;
          outputs = self.future.get(status);
        }
        // Answered, whatever the outcome: the request reads nothing more.
        self.inputs = py::none();
        throwIfFailed(status);
        return arrayList(std::move(outputs));
      });
}

}  // namespace

void registerFutures(py::module_& m) {
  registerFuture<float>(m, "FutureFloat");
  registerFuture<int8_t>(m, "FutureInt8");
}

}  // namespace zkpy
