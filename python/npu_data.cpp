#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "dense_buffer.h"
#include "errors.h"
#include "model_members.h"
#include "quenlark/accelerator.h"
#include "quenlark/model.h"
#include "quenlark/npu_data.h"
#include "quenlark/type.h"
#include "registration.h"

namespace py = pybind11;
using quenlark::Accelerator;
using quenlark::DataType;
using quenlark::Model;
using quenlark::NPUData;
using quenlark::StatusCode;

// Model inputs and outputs kept on the host or on a card between requests.
// A Python NPUData holds one handle to its datum; handles handed to native
// calls are copies of it, so the datum stays alive through a call even if
// another thread drops the Python object. Only data on the host can be
// viewed; a view keeps the datum, and so its host memory, alive.

namespace zkpy {

namespace {

DenseBuffer describe(NPUData& data) {
  const std::vector<int64_t> shape = data.shape();
  DenseBuffer buffer;
  switch (data.dataType()) {
    case DataType::Float32:
      buffer = denseBufferOf<float>(nullptr, shape);
      break;
    case DataType::Int8:
      buffer = denseBufferOf<int8_t>(nullptr, shape);
      break;
    case DataType::Uint8:
      buffer = denseBufferOf<uint8_t>(nullptr, shape);
      break;
    default:
      throw ZkRuntimeError(StatusCode::Model_DtypeMismatched);
  }
  StatusCode status = StatusCode::OK;
  buffer.data = data.rawData(status);
  throwIfFailed(status);
  return buffer;
}

// With an empty `outputs` the native call makes the outputs and they come
// back as a new list; otherwise it fills the given data.
py::object inferOn(Model& self, std::vector<NPUData> inputs, std::vector<NPUData> outputs, uint32_t cache_size,
                   bool chw) {
  if (outputs.empty()) {
    std::vector<NPUData> made;
    {
      py::gil_scoped_release unlocked;
      StatusCode status = StatusCode::OK;
      made = chw ? self.inferCHW(inputs, status, cache_size) : self.infer(inputs, status, cache_size);
      throwIfFailed(status);
    }
    py::list list(made.size());
    for (size_t i = 0; i < made.size(); ++i) list[i] = py::cast(std::move(made[i]));
    return list;
  }
  py::gil_scoped_release unlocked;
  throwIfFailed(chw ? self.inferCHW(inputs, outputs, cache_size) : self.infer(inputs, outputs, cache_size));
  return py::none();
}

}  // namespace

void registerNPUData(py::module_& m) {
  py::class_<NPUData> cls(m, "NPUData", py::buffer_protocol());
  exportDenseBuffer<NPUData, &describe>(cls);
  cls.def("launch", [](NPUData& self, const Accelerator& acc) { throwIfFailed(self.launch(acc)); })
      .def("cpu",
           [](NPUData& self) {
             StatusCode status = StatusCode::OK;
             {
               py::gil_scoped_release unlocked;
               status = self.cpu();
             }
             throwIfFailed(status);
           })
      .def("copy_from",
           [](NPUData& self, const NPUData& other) {
             StatusCode status = StatusCode::OK;
             {
               py::gil_scoped_release unlocked;
               status = self.copyFrom(other);
             }
             throwIfFailed(status);
           })
      .def("shape", [](const NPUData& self) { return self.shape(); })
      .def("data_type", &NPUData::dataType)
      .def("dev_no", &NPUData::devNo)
      .def("hardware_name", &NPUData::deviceName);
}

void defineModelNPUDataInference(ModelClass& model) {
  model
      .def(
          "infer_npu_data",
          [](Model& self, std::vector<NPUData> inputs, std::vector<NPUData> outputs, uint32_t cache_size) {
            return inferOn(self, std::move(inputs), std::move(outputs), cache_size, false);
          },
          py::arg("inputs"), py::arg("outputs"), py::arg("cache_size") = 0)
      .def(
          "infer_npu_data_chw",
          [](Model& self, std::vector<NPUData> inputs, std::vector<NPUData> outputs, uint32_t cache_size) {
            return inferOn(self, std::move(inputs), std::move(outputs), cache_size, true);
          },
          py::arg("inputs"), py::arg("outputs"), py::arg("cache_size") = 0);
}

}  // namespace zkpy
