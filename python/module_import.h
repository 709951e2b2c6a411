#pragma once

#include <pybind11/pybind11.h>

namespace zkpy {

// What `import zkruntime` runs: checks the interpreter's version, creates the
// module object and fills it with `define`. A new reference to the module, or
// null with ImportError set.
PyObject* importModule(void (*define)(pybind11::module_&));

}  // namespace zkpy
