#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "quenlark/accelerator.h"
#include "quenlark/log_level.h"
#include "quenlark/summary.h"
#include "quenlark/tracing.h"
#include "quenlark/version.h"
#include "registration.h"

namespace py = pybind11;

// The module-level functions. None of the native calls reports a status, and
// all of them run with the interpreter lock held. Arguments without a name
// are positional only.

namespace zkpy {

void registerVersionSubmodule(py::module_& m) {
  // Entered in the interpreter's table of modules too, so that
  // `import zkruntime.version` finds it.
  py::module_ version = m.def_submodule("version");
  version.attr("__version__") = quenlark::getZkRuntimeVersion();
  version.attr("__git_version__") = quenlark::getZkRuntimeGitVersion();
  version.attr("__vendor__") = quenlark::getZkRuntimeVendor();
  version.attr("__product__") = quenlark::getZkRuntimeProduct();
}

void registerSetLogLevel(py::module_& m) { m.def("set_log_level", &quenlark::setLogLevel); }

void registerTracingFunctions(py::module_& m) {
  // None arrives as a null path: there is no file to open.
  m.def("start_tracing_events", &quenlark::startTracingEvents);
  m.def("stop_tracing_events", &quenlark::stopTracingEvents);
}

void registerGetModelSummary(py::module_& m) { m.def("get_model_summary", &quenlark::getModelSummary); }

void registerDeviceQueries(py::module_& m) {
  m.def("get_available_devices", &quenlark::getAvailableDevices);
  m.def("get_available_device_numbers", py::overload_cast<>(&quenlark::getAvailableDeviceNumbers));
  m.def("get_available_device_numbers", py::overload_cast<const std::string&>(&quenlark::getAvailableDeviceNumbers),
        py::arg("device_name"));
}

}  // namespace zkpy
