#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

namespace zkpy {

// What one of the module's array-like objects hands to the buffer protocol:
// native arrays have no strides, so their memory is always dense and
// row-major in the order of `shape`, and always writable.
struct DenseBuffer {
  void* data = nullptr;
  // A struct-module format of one character: "f", "b" or "B".
  std::string format;
  ssize_t itemSize = 0;
  std::vector<int64_t> shape;
  // What the export holds besides the exporting object while the buffer
  // lives, when the memory belongs to something else; empty otherwise.
  pybind11::object keepAlive;
};

// The description of `count` elements of T at `data`, in `shape`.
template <typename T>
DenseBuffer denseBufferOf(T* data, const std::vector<int64_t>& shape) {
  return {data, pybind11::format_descriptor<T>::format(), static_cast<ssize_t>(sizeof(T)), shape, {}};
}

namespace detail {

// The slot the interpreter calls for a buffer of `exporter`: its native
// object described by `describe`. An exception that `describe` throws
// becomes the Python exception the module's translators make of it, and
// the request fails; nothing is exported.
int getDenseBuffer(PyObject* exporter, Py_buffer* view, int flags, DenseBuffer (*describe)(PyObject*));
void releaseDenseBuffer(PyObject* exporter, Py_buffer* view);

template <typename Native, DenseBuffer (*Describe)(Native&)>
DenseBuffer describeObject(PyObject* exporter) {
  pybind11::detail::make_caster<Native> caster;
  if (!caster.load(exporter, false)) throw pybind11::type_error("not a buffer exporter of this module");
  return Describe(pybind11::detail::cast_op<Native&>(caster));
}

template <typename Native, DenseBuffer (*Describe)(Native&)>
int getBuffer(PyObject* exporter, Py_buffer* view, int flags) {
  return getDenseBuffer(exporter, view, flags, &describeObject<Native, Describe>);
}

}  // namespace detail

// Gives the class, registered with pybind11::buffer_protocol(), the buffer
// protocol over `Describe`. The binding library's own export cannot fail,
// and some of these exports must (memory that is gone, data that is not on
// the host): this one raises instead. An exported buffer holds a reference
// to the exporting object, and to the description's `keepAlive` if it has one.
template <typename Native, DenseBuffer (*Describe)(Native&), typename... Options>
void exportDenseBuffer(pybind11::class_<Native, Options...>& cls) {
  auto* type = reinterpret_cast<PyHeapTypeObject*>(cls.ptr());
  type->as_buffer.bf_getbuffer = &detail::getBuffer<Native, Describe>;
  type->as_buffer.bf_releasebuffer = &detail::releaseDenseBuffer;
}

}  // namespace zkpy
