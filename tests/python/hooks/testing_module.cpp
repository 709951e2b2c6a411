// A test-only build of the module: the shipped module, plus a submodule
// `_testing` that reaches the binding's own helpers with values a test
// chooses.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "buffer_registry.h"
#include "errors.h"
#include "interpreter_version.h"
#include "module_body.h"
#include "module_import.h"
#include "quenlark/status_code.h"
#include "quenlark/type.h"

namespace py = pybind11;

namespace {

// Host memory handed to Python as a Buffer, the way a model's buffer pool
// hands out its buffers; forgotten again when the object goes.
class HostMemory {
 public:
  explicit HostMemory(uint64_t bytes) : bytes_(bytes) { zkpy::rememberBufferMemory(bytes_.data(), bytes_.size()); }
  ~HostMemory() { zkpy::forgetBufferMemory(bytes_.data()); }
  HostMemory(const HostMemory&) = delete;
  HostMemory& operator=(const HostMemory&) = delete;

  quenlark::Buffer buffer() { return {bytes_.data(), bytes_.size()}; }
  py::bytes contents() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }

 private:
  std::vector<int8_t> bytes_;
};

void defineTesting(py::module_ t) {
  t.def("interpreter_version_mismatch", [](const std::string& interpreter, const std::string& compiledFor) {
    return zkpy::interpreterVersionMismatch(interpreter, compiledFor);
  });
  t.def("error_message", [](uint32_t code, const std::string& version) {
    return zkpy::zkRuntimeErrorMessage(static_cast<quenlark::StatusCode>(code), version);
  });
  t.def("raise_status", [](uint32_t code) { zkpy::throwIfFailed(static_cast<quenlark::StatusCode>(code)); });
  t.def("raise_runtime_error", [](const std::string& text) { throw std::runtime_error(text); });
  py::class_<HostMemory>(t, "HostMemory")
      .def(py::init<uint64_t>())
      .def("buffer", &HostMemory::buffer)
      .def("contents", &HostMemory::contents);
}

void defineModuleWithHooks(py::module_& m) {
  zkpy::defineModule(m);
  defineTesting(m.def_submodule("_testing"));
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_zkruntime() { return zkpy::importModule(defineModuleWithHooks); }
