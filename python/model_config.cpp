#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "quenlark/model_config.h"
#include "registration.h"

namespace py = pybind11;
using quenlark::Cluster;
using quenlark::CoreId;
using quenlark::ModelConfig;

namespace zkpy {

// Every method is one native call; refusals come back as the native False
// and the native error log line, never as an exception. Lists are copied in
// and out, so a list read from a configuration is the caller's own.
void registerModelConfig(py::module_& m) {
  // The count-based forms are deprecated natively and still part of the
  // Python interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const auto fromCoreCount = [](int num_cores) { return ModelConfig(num_cores); };
  const auto singleCoreCount = [](ModelConfig& config, int num_cores) { return config.setSingleCoreMode(num_cores); };
  const auto globalCore = [](ModelConfig& config, std::vector<Cluster> clusters) {
    return config.setGlobalCoreMode(std::move(clusters));
  };
#pragma GCC diagnostic pop

  py::class_<ModelConfig>(m, "ModelConfig")
      .def(py::init<>())
      .def(py::init(fromCoreCount))
      .def("set_auto_core_mode", &ModelConfig::setAutoCoreMode)
      .def("set_single_core_mode", singleCoreCount)
      .def("set_single_core_mode", py::overload_cast<std::vector<CoreId>>(&ModelConfig::setSingleCoreMode))
      .def("set_multi_core_mode", &ModelConfig::setMultiCoreMode)
      .def("set_global_core_mode", globalCore)
      .def("set_global4_core_mode", &ModelConfig::setGlobal4CoreMode)
      .def("set_global8_core_mode", &ModelConfig::setGlobal8CoreMode)
      .def("get_core_mode", &ModelConfig::getCoreMode)
      .def("get_core_allocation_policy", &ModelConfig::getCoreAllocationPolicy)
      .def("get_num_cores", &ModelConfig::getNumCores)
      .def("force_single_npu_bundle", &ModelConfig::forceSingleNPUBundle)
      .def("get_forced_npu_bundle_index", &ModelConfig::getForcedNPUBundleIndex)
      .def("set_async_pipeline_enabled", &ModelConfig::setAsyncPipelineEnabled)
      .def("get_async_pipeline_enabled", &ModelConfig::getAsyncPipelineEnabled)
      .def("set_activation_slots", &ModelConfig::setActivationSlots)
      .def("get_activation_slots", &ModelConfig::getActivationSlots)
      .def_property_readonly("core_ids", [](const ModelConfig& config) { return config.getCoreIds(); })
      .def_property_readonly("clusters", [](const ModelConfig& config) { return config.getClusters(); });
}

}  // namespace zkpy
