// The Python module `zkruntime`. It grows with the native interface; for now
// it carries the logging control and the version texts.
#include <pybind11/pybind11.h>

#include "quenlark/log_level.h"
#include "quenlark/version.h"

namespace py = pybind11;

PYBIND11_MODULE(zkruntime, m) {
  py::enum_<quenlark::LogLevel>(m, "LogLevel")
      .value("Debug", quenlark::LogLevel::Debug)
      .value("Info", quenlark::LogLevel::Info)
      .value("Warn", quenlark::LogLevel::Warn)
      .value("Err", quenlark::LogLevel::Err)
      .value("Fatal", quenlark::LogLevel::Fatal)
      .value("Off", quenlark::LogLevel::Off);
  m.def("set_log_level", &quenlark::setLogLevel, py::arg("level"));

  py::module_ version = m.def_submodule("version");
  version.attr("__version__") = quenlark::getZkRuntimeVersion();
  version.attr("__git_version__") = quenlark::getZkRuntimeGitVersion();
  version.attr("__vendor__") = quenlark::getZkRuntimeVendor();
  version.attr("__product__") = quenlark::getZkRuntimeProduct();
}
