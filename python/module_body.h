#pragma once

#include <pybind11/pybind11.h>

namespace zkpy {

// Registers everything Python programs reach in the module `m`.
void defineModule(pybind11::module_& m);

}  // namespace zkpy
