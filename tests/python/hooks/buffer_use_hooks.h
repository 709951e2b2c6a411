#pragma once

#include <pybind11/pybind11.h>

namespace hooks {

// What a test needs to see the binding's buffer uses against the giving
// back of their memory: the registry's state of a record's memory, a use
// held from Python, and a gate that stops a native call at a log line of
// its own, in the middle of the call, until the test opens it.
void defineBufferUseHooks(pybind11::module_ t);

}  // namespace hooks
