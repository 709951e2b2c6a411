#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "model_members.h"
#include "quenlark/model.h"
#include "quenlark/type.h"
#include "variant_steps.h"

namespace py = pybind11;
using quenlark::BufferInfo;
using quenlark::Model;

// What Python reads of a model's description. Every answer is built anew
// from the native getter's result: records are copies, so changing one
// changes nothing in the model. None of these fails, launched or not.

namespace zkpy {

py::list shapeTuples(const std::vector<std::vector<int64_t>>& shapes) {
  py::list tuples;
  for (const std::vector<int64_t>& shape : shapes) tuples.append(py::tuple(py::cast(shape)));
  return tuples;
}

void defineModelTargetCores(ModelClass& model) {
  model.def_property_readonly("target_cores", &Model::getTargetCores);
}

void defineModelVariantQueries(ModelClass& model) {
  model.def("get_num_model_variants", &Model::getNumModelVariants);
  defineModelVariantHandleGetter(model);
  model.def("get_model_input_shape", [](const Model& self) { return shapeTuples(self.getModelInputShape()); })
      .def("get_model_output_shape", [](const Model& self) { return shapeTuples(self.getModelOutputShape()); })
      .def("get_input_scale", &Model::getInputScale)
      .def("get_output_scale", &Model::getOutputScale)
      .def("get_input_buffer_info",
           [](const Model& self) { return std::vector<BufferInfo>(self.getInputBufferInfo()); })
      .def("get_output_buffer_info",
           [](const Model& self) { return std::vector<BufferInfo>(self.getOutputBufferInfo()); })
      .def("get_model_input_data_type", &Model::getModelInputDataType)
      .def("get_model_output_data_type", &Model::getModelOutputDataType);
}

void defineModelDescriptionQueries(ModelClass& model) {
  // The native identifier is a signed word; Python reads it as the unsigned
  // number it stands for.
  model.def("get_identifier", [](const Model& self) { return static_cast<uint32_t>(self.getIdentifier()); })
      .def("get_model_path", &Model::getModelPath)
      .def("get_device_names", &Model::getDeviceNames)
      .def("get_cache_infos", &Model::getCacheInfos);
}

}  // namespace zkpy
