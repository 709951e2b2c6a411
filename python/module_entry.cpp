// The entry point the interpreter calls on `import zkruntime`.
#include "module_body.h"
#include "module_import.h"

extern "C" PYBIND11_EXPORT PyObject* PyInit_zkruntime() { return zkpy::importModule(zkpy::defineModule); }
