#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

#include "dense_buffer.h"
#include "quenlark/ndarray.h"
#include "registration.h"

namespace py = pybind11;
using quenlark::NDArray;

// The host arrays that native calls hand to Python. Each Python object owns
// its array, whose storage it owns or shares, so the memory lives as long as
// the object and every buffer exported from it.

namespace zkpy {

namespace {

template <typename T>
DenseBuffer describe(NDArray<T>& array) {
  // The empty array of a native call that had nothing to give has no shape
  // and no memory: it is exported as what it is, no elements, and never as
  // a scalar at a null address.
  if (array.data() == nullptr && array.size() == 0 && array.shape().empty()) return denseBufferOf<T>(nullptr, {0});
  return denseBufferOf(array.data(), array.shape());
}

template <typename T>
void registerNDArray(py::module_& m, const char* name) {
  py::class_<NDArray<T>> cls(m, name, py::buffer_protocol());
  // Elements by their flat position in storage order; the native subscript
  // does not check, and an IndexError also ends Python's iteration.
  cls.def("__getitem__", [](const NDArray<T>& array, uint64_t index) {
    if (index >= static_cast<uint64_t>(array.size())) {
      throw py::index_error("index " + std::to_string(index) + " is out of range for " +
                            std::to_string(array.size()) + " elements");
    }
    return array[static_cast<int64_t>(index)];
  });
  cls.def("__len__", [](const NDArray<T>& array) { return array.size(); });
  exportDenseBuffer<NDArray<T>, &describe<T>>(cls);
}

}  // namespace

void registerHostArrays(py::module_& m) {
  registerNDArray<float>(m, "NDArrayFloat");
  registerNDArray<int8_t>(m, "NDArrayInt8");
  registerNDArray<uint8_t>(m, "NDArrayUint8");
}

}  // namespace zkpy
