#include "dense_buffer.h"

#include <exception>
#include <memory>
#include <utility>

namespace py = pybind11;

namespace zkpy::detail {

namespace {

// What a Py_buffer points to besides the data, kept until it is released.
struct Exported {
  std::string format;
  std::vector<Py_ssize_t> shape;
  std::vector<Py_ssize_t> strides;
  py::object keepAlive;
};

// The Python exception for the exception being handled, as a bound
// function's call would raise it: the module's own translators first, then
// the binding library's.
void raiseCurrentException() {
  if (py::detail::apply_exception_translators(py::detail::get_local_internals().registered_exception_translators))
    return;
  if (py::detail::apply_exception_translators(py::detail::get_internals().registered_exception_translators)) return;
  PyErr_SetString(PyExc_SystemError, "an exception escaped the buffer export untranslated");
}

// Whether the elements are also laid out in Fortran order: true when at
// most one dimension is longer than one.
bool alsoFortranOrder(const std::vector<Py_ssize_t>& shape) {
  int longer = 0;
  for (const Py_ssize_t dim : shape)
    if (dim > 1) ++longer;
  return longer <= 1;
}

}  // namespace

int getDenseBuffer(PyObject* exporter, Py_buffer* view, int flags, DenseBuffer (*describe)(PyObject*)) {
  if (view == nullptr) {
    PyErr_SetString(PyExc_BufferError, "no buffer to fill");
    return -1;
  }
  view->obj = nullptr;
  auto exported = std::make_unique<Exported>();
  DenseBuffer buffer;
  try {
    buffer = describe(exporter);
  } catch (py::error_already_set& e) {
    e.restore();
    return -1;
  } catch (...) {
    raiseCurrentException();
    return -1;
  }

  // C-contiguous: the last stride is the item size, each earlier one the
  // next stride times the next dimension.
  exported->format = std::move(buffer.format);
  exported->keepAlive = std::move(buffer.keepAlive);
  exported->shape.assign(buffer.shape.begin(), buffer.shape.end());
  exported->strides.assign(buffer.shape.size(), buffer.itemSize);
  Py_ssize_t bytes = buffer.itemSize;
  for (size_t i = buffer.shape.size(); i-- > 0;) {
    exported->strides[i] = bytes;
    bytes *= exported->shape[i];
  }
  if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && !alsoFortranOrder(exported->shape)) {
    PyErr_SetString(PyExc_BufferError, "the array is C-contiguous, not Fortran-contiguous");
    return -1;
  }

  // An array without elements may have no memory; the interpreter wants an
  // address all the same.
  static char noElements = 0;
  if (buffer.data == nullptr && bytes != 0) {
    PyErr_SetString(PyExc_BufferError, "the array has no memory behind its elements");
    return -1;
  }
  view->buf = buffer.data != nullptr ? buffer.data : &noElements;
  view->len = bytes;
  view->readonly = 0;
  view->itemsize = buffer.itemSize;
  view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? exported->format.data() : nullptr;
  // A request without shapes takes the memory as one run of bytes.
  // A scalar (no dimensions) has neither shape nor strides.
  const bool withShape = (flags & PyBUF_ND) == PyBUF_ND;
  const bool scalar = exported->shape.empty();
  view->ndim = withShape ? static_cast<int>(exported->shape.size()) : 1;
  view->shape = withShape && !scalar ? exported->shape.data() : nullptr;
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES && !scalar ? exported->strides.data() : nullptr;
  view->suboffsets = nullptr;
  view->internal = exported.release();
  view->obj = Py_NewRef(exporter);
  return 0;
}

void releaseDenseBuffer(PyObject*, Py_buffer* view) { delete static_cast<Exported*>(view->internal); }

}  // namespace zkpy::detail
