#include <cstdint>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "dense_buffer.h"
#include "errors.h"
#include "pinned_objects.h"
#include "quenlark/accelerator.h"
#include "quenlark/pinned_memory.h"
#include "registration.h"

namespace py = pybind11;
using quenlark::Accelerator;
using quenlark::PinnedMemory;
using quenlark::StatusCode;

// Card memory mapped into the process, allocated on an accelerator and
// viewed from Python through the buffer protocol. Everything runs with the
// interpreter lock held; the native handle takes its own mutex per read.

namespace zkpy {

namespace {

template <typename T>
DenseBuffer describe(PinnedObject<T>& pinned) {
  // The owner is taken before availability is asked: while the export
  // holds it, the accelerator cannot unmap the memory under the view.
  py::object owner = pinned.accelerator ? pinned.accelerator() : py::none();
  if (owner.is_none() || !pinned.memory.isAvailable()) throw ZkRuntimeError(StatusCode::PinnedMemory_NotAvailable);
  DenseBuffer buffer = denseBufferOf(pinned.memory.data(), pinned.memory.shape());
  buffer.keepAlive = std::move(owner);
  return buffer;
}

template <typename T>
void registerPinned(py::module_& m, const char* name) {
  py::class_<PinnedObject<T>> cls(m, name, py::buffer_protocol());
  exportDenseBuffer<PinnedObject<T>, &describe<T>>(cls);
  cls.def("shape", [](const PinnedObject<T>& self) { return self.memory.shape(); })
      .def("size", [](const PinnedObject<T>& self) { return self.memory.size(); })
      .def("is_available", [](const PinnedObject<T>& self) { return self.memory.isAvailable(); });
}

template <typename T>
py::object allocated(Accelerator& acc, const std::vector<int64_t>& shape) {
  StatusCode status = StatusCode::OK;
  PinnedMemory<T> memory = acc.allocatePinnedMemory<T>(shape, status);
  throwIfFailed(status);
  // The accelerator's Python object is the one already registered for it.
  py::object owner = py::cast(&acc, py::return_value_policy::reference);
  return py::cast(PinnedObject<T>{std::move(memory), py::weakref(owner)});
}

}  // namespace

py::object allocatePinnedMemory(Accelerator& acc, const std::vector<int64_t>& shape, const py::dtype& dtype) {
  // numpy hands out one descriptor object per built-in type in native byte
  // order; a byte-swapped or otherwise made descriptor is not it.
  if (dtype.is(py::dtype(py::detail::npy_api::NPY_FLOAT_))) return allocated<float>(acc, shape);
  if (dtype.is(py::dtype(py::detail::npy_api::NPY_UBYTE_))) return allocated<uint8_t>(acc, shape);
  throw ZkRuntimeError(StatusCode::Model_DtypeMismatched);
}

void registerPinnedMemory(py::module_& m) {
  registerPinned<float>(m, "PinnedMemoryFloat");
  registerPinned<uint8_t>(m, "PinnedMemoryUint8");
}

}  // namespace zkpy
