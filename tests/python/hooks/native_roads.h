#pragma once

#include <pybind11/pybind11.h>

namespace hooks {

// `_testing.native`: the same requests as the module's methods, made by
// plain native calls on owned copies of the inputs, whose outputs come back
// as new numpy arrays: what the module's results must equal.
void defineNativeRoads(pybind11::module_ native);

}  // namespace hooks
