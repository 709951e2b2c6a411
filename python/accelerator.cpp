#include <memory>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "buffer_registry.h"
#include "errors.h"
#include "pinned_objects.h"
#include "quenlark/accelerator.h"
#include "registration.h"

namespace py = pybind11;
using quenlark::Accelerator;
using quenlark::StatusCode;

// A Python program's handle to one opened card. Nothing else in the module
// holds on to it: a model launched on it, or memory bound to it, is let go
// by the card when the object goes, and answers with errors from then on.
// Only a buffer exported from its pinned memory keeps it, while the buffer
// lives: the card's memory is unmapped when the accelerator goes.

namespace zkpy {

namespace {

// The accelerator's end disposes the models launched on it, whose pools
// then let go of the buffers they handed to Python: those are forgotten
// first, once the calls that use them have ended.
struct AcceleratorEnd {
  void operator()(Accelerator* acc) const {
    forgetBuffersOn(acc);
    delete acc;
  }
};
using AcceleratorHolder = std::unique_ptr<Accelerator, AcceleratorEnd>;

// The opened card, or the ZkRuntimeError of the status; no half-made
// object is left behind.
AcceleratorHolder opened(std::unique_ptr<Accelerator> acc, StatusCode status) {
  throwIfFailed(status);
  if (acc == nullptr) throw ZkRuntimeError(StatusCode::InternalError);
  return AcceleratorHolder(acc.release());
}

}  // namespace

void registerAccelerator(py::module_& m) {
  py::class_<Accelerator, AcceleratorHolder>(m, "Accelerator")
      .def(py::init([] {
        StatusCode status = StatusCode::OK;
        auto acc = Accelerator::create(status);
        return opened(std::move(acc), status);
      }))
      .def(py::init([](int dev_no) {
        StatusCode status = StatusCode::OK;
        auto acc = Accelerator::create(dev_no, status);
        return opened(std::move(acc), status);
      }))
      .def(py::init([](const std::string& device_name, int dev_no) {
             StatusCode status = StatusCode::OK;
             auto acc = Accelerator::create(device_name, dev_no, status);
             return opened(std::move(acc), status);
           }),
           py::arg("device_name"), py::arg("dev_no") = 0)
      .def("get_device_name", &Accelerator::getDeviceName)
      .def("allocate_pinned_memory", &allocatePinnedMemory, py::arg("shape"), py::arg("dtype"));
}

}  // namespace zkpy
