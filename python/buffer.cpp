#include <cstring>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "buffer_registry.h"
#include "quenlark/type.h"
#include "registration.h"

namespace py = pybind11;
using quenlark::Buffer;

namespace zkpy {

namespace {

// Any array-like object is taken as C-ordered int8 (numpy casts other types
// byte for byte where it can, so uint8 keeps its bytes, and copies strided
// arrays into element order); what cannot be converted is a TypeError.
using Int8Array = py::array_t<int8_t, py::array::c_style | py::array::forcecast>;

// Copies the first `size` bytes of `array` into the buffer's memory. The
// record's size is writable from Python, so it is checked against the memory
// the buffer was handed out with, and against the array, before anything is
// written. It holds the interpreter lock throughout, as the giving back of
// the memory does from its last check until the memory is freed, so it
// needs no use of its own.
void setBuffer(const Buffer& buffer, const Int8Array& array) {
  if (buffer.size == 0) return;
  if (buffer.data == nullptr) throw py::value_error("Buffer has no memory to write to");
  const auto capacity = bufferMemoryBytes(buffer.data);
  if (!capacity) throw py::value_error("Buffer's memory is no longer held: it has been released");
  if (buffer.size > *capacity) {
    throw py::value_error("Buffer size " + std::to_string(buffer.size) + " exceeds its memory of " +
                          std::to_string(*capacity) + " bytes");
  }
  if (static_cast<uint64_t>(array.nbytes()) < buffer.size) {
    throw py::value_error("array holds " + std::to_string(array.nbytes()) + " bytes, fewer than the Buffer's size " +
                          std::to_string(buffer.size));
  }
  std::memcpy(buffer.data, array.data(), buffer.size);
}

}  // namespace

void registerBuffer(py::module_& m) {
  py::class_<Buffer>(m, "Buffer")
      .def(py::init<>())
      .def_readwrite("size", &Buffer::size)
      .def("set_buffer", &setBuffer);
}

}  // namespace zkpy
