#include "module_import.h"

#include <exception>

#include "interpreter_version.h"

namespace py = pybind11;

namespace zkpy {

PyObject* importModule(void (*define)(py::module_&)) {
  // The interpreter's binary interface changes between minor versions.
  static constexpr const char* kCompiledFor = PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
  if (const auto mismatch = interpreterVersionMismatch(Py_GetVersion(), kCompiledFor)) {
    PyErr_SetString(PyExc_ImportError, mismatch->c_str());
    return nullptr;
  }
  py::detail::get_internals();
  // No docstring, no per-module state, no method table: everything is added
  // by `define`. The definition must outlive the module.
  static PyModuleDef definition{};
  auto m = py::module_::create_extension_module("zkruntime", nullptr, &definition);
  try {
    define(m);
    return m.release().ptr();
  } catch (py::error_already_set& e) {
    py::raise_from(e, PyExc_ImportError, "initialization failed");
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return nullptr;
}

}  // namespace zkpy
