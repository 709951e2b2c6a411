#include "errors.h"

#include <mutex>

#include <pybind11/pybind11.h>

#include "quenlark/version.h"
#include "registration.h"

namespace py = pybind11;

namespace zkpy {

namespace {

constexpr const char* kDocumentationSite = "https://docs.quenlark.com/zkruntime/";

// Development builds carry "v0.0.0" and are documented as the latest release;
// a release's documentation is kept per minor version ("v1.5.0" -> "v1.5").
std::string documentedVersion(const std::string& version) {
  if (version == "v0.0.0") return "latest";
  const auto lastPeriod = version.rfind('.');
  return lastPeriod == std::string::npos ? version : version.substr(0, lastPeriod);
}

}  // namespace

std::string zkRuntimeErrorMessage(quenlark::StatusCode code, const std::string& version) {
  return quenlark::statusCodeToString(code) + " occurred.\nPlease visit " + kDocumentationSite +
         documentedVersion(version) + "/doxygen/html_en/group__CPPAPI.html for more details.";
}

ZkRuntimeError::ZkRuntimeError(quenlark::StatusCode code)
    : message_(zkRuntimeErrorMessage(code, quenlark::getZkRuntimeVersion())) {}

void registerZkRuntimeError(py::module_& m) {
  // Created once per process and never released: the translator refers to it
  // for as long as bound functions can run, which is until the process ends
  // (a static Python object would be released after the interpreter is gone).
  static PyObject* type = nullptr;
  static std::once_flag created;
  {
    // A thread waiting for the flag must not hold the interpreter lock that
    // the creating thread needs.
    py::gil_scoped_release unlocked;
    std::call_once(created, [&m] {
      py::gil_scoped_acquire locked;
      const std::string name = py::str(m.attr("__name__")).cast<std::string>() + ".ZkRuntimeError";
      type = PyErr_NewException(name.c_str(), PyExc_RuntimeError, nullptr);
      if (type == nullptr) throw py::error_already_set();
      py::register_local_exception_translator([](std::exception_ptr pending) {
        if (!pending) return;
        try {
          std::rethrow_exception(pending);
        } catch (const ZkRuntimeError& e) {
          PyErr_SetString(type, e.what());
        }
      });
    });
  }
  m.attr("ZkRuntimeError") = py::handle(type);
}

}  // namespace zkpy
