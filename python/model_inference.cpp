#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "array_arguments.h"
#include "buffer_registry.h"
#include "errors.h"
#include "inference_calls.h"
#include "model_members.h"
#include "quenlark/model.h"
#include "quenlark/ndarray.h"
#include "quenlark/type.h"

namespace py = pybind11;
using quenlark::BatchParam;
using quenlark::Buffer;
using quenlark::Model;
using quenlark::NDArray;
using quenlark::StatusCode;

// The synchronous inference methods. Every named argument refuses
// conversion, so an overload runs only on arrays of exactly its element
// types and is chosen by them; the arrays reach the native call in place.
// The interpreter lock is released for the views and the native call: the
// card's work takes long, and launch, dispose and the accelerator's end
// wait for running inference calls, which must not wait for the lock.

namespace zkpy {

namespace {

template <typename T>
using Arrays = std::vector<ArrayArgument<T>>;
using Shapes = std::vector<std::vector<int64_t>>;

// `in` and `out` of one element type each, plus a cache size.
template <typename In, typename Out>
void defineFilling(ModelClass& model, const char* name, bool chw) {
  model.def(
      name,
      [chw](Model& self, const Arrays<In>& in, const Arrays<Out>& out, uint32_t cache_size) {
        inferInto<In, Out>(in, out, [&](const std::vector<NDArray<In>>& inputs, std::vector<NDArray<Out>>& outputs) {
          return chw ? self.inferCHW(inputs, outputs, cache_size) : self.infer(inputs, outputs, cache_size);
        });
      },
      py::arg("in").noconvert(), py::arg("out").noconvert(), py::arg("cache_size").noconvert() = 0);
}

// `arr` and a cache size; the outputs come back.
template <typename In, typename Out>
void defineReturning(ModelClass& model, const char* name, bool chw) {
  model.def(
      name,
      [chw](Model& self, const Arrays<In>& arr, uint32_t cache_size) {
        return inferReturning<In, Out>(arr, [&](const std::vector<NDArray<In>>& inputs, StatusCode& status) {
          return chw ? self.inferCHW(inputs, cache_size, status) : self.infer(inputs, cache_size, status);
        });
      },
      py::arg("arr").noconvert(), py::arg("cache_size").noconvert() = 0);
}

// int8 in, float out.
void defineToFloat(ModelClass& model, const char* name, bool chw) {
  model.def(
      name,
      [chw](Model& self, const Arrays<int8_t>& arr, uint32_t cache_size) {
        return inferReturning<int8_t, float>(arr, [&](const std::vector<NDArray<int8_t>>& inputs, StatusCode& status) {
          return chw ? self.inferCHWToFloat(inputs, cache_size, status) : self.inferToFloat(inputs, cache_size, status);
        });
      },
      py::arg("arr").noconvert(), py::arg("cache_size").noconvert() = 0);
}

// One record per batch item, float32 and HWC only.
void defineBatchForms(ModelClass& model) {
  model
      .def(
          "infer",
          [](Model& self, const Arrays<float>& in, const Arrays<float>& out, const std::vector<BatchParam>& param) {
            inferInto<float, float>(in, out,
                                    [&](const std::vector<NDArray<float>>& inputs,
                                        std::vector<NDArray<float>>& outputs) {
                                      return self.infer(inputs, outputs, param);
                                    });
          },
          py::arg("in").noconvert(), py::arg("out").noconvert(), py::arg("param").noconvert())
      .def(
          "infer",
          [](Model& self, const Arrays<float>& arr, const std::vector<BatchParam>& param) {
            return inferReturning<float, float>(arr, [&](const std::vector<NDArray<float>>& inputs,
                                                         StatusCode& status) {
              return self.infer(inputs, param, status);
            });
          },
          py::arg("arr").noconvert(), py::arg("param").noconvert());
}

// A request on buffers holds them in use until the native call returns, so
// that releasing them or disposing of their model waits for it before the
// pool may free them; the native call itself refuses buffers its current
// pool does not hold. With no inputs it is the speed run into the output
// buffers, held alike; infer_speedrun takes no buffer of Python's.
void defineBufferForms(ModelClass& model) {
  model
      .def("infer_buffer",
           [](Model& self, const std::vector<Buffer>& inputs, std::vector<Buffer> outputs, const Shapes& shapes,
              uint32_t cache_size) {
             py::gil_scoped_release unlocked;
             std::vector<Buffer> records = inputs;
             records.insert(records.end(), outputs.begin(), outputs.end());
             const BufferUse use(records);
             throwIfFailed(self.inferBuffer(inputs, outputs, shapes, cache_size));
           })
      .def("infer_buffer",
           [](Model& self, const std::vector<std::vector<Buffer>>& inputs, std::vector<std::vector<Buffer>> outputs,
              const Shapes& shapes, uint32_t cache_size) {
             py::gil_scoped_release unlocked;
             std::vector<Buffer> records;
             for (const std::vector<Buffer>& list : inputs) records.insert(records.end(), list.begin(), list.end());
             for (const std::vector<Buffer>& list : outputs) records.insert(records.end(), list.begin(), list.end());
             const BufferUse use(records);
             throwIfFailed(self.inferBuffer(inputs, outputs, shapes, cache_size));
           })
      .def("infer_speedrun", [](Model& self) {
        py::gil_scoped_release unlocked;
        throwIfFailed(self.inferSpeedrun(0));
      });
}

}  // namespace

void defineModelInference(ModelClass& model) {
  defineFilling<float, float>(model, "infer", false);
  defineFilling<float, float>(model, "infer_chw", true);
  defineReturning<float, float>(model, "infer", false);
  defineReturning<float, float>(model, "infer_chw", true);
  defineBatchForms(model);
  defineFilling<int8_t, int8_t>(model, "infer", false);
  defineFilling<int8_t, int8_t>(model, "infer_chw", true);
  defineReturning<int8_t, int8_t>(model, "infer", false);
  defineReturning<int8_t, int8_t>(model, "infer_chw", true);
  defineToFloat(model, "infer_to_float", false);
  defineToFloat(model, "infer_chw_to_float", true);
  defineBufferForms(model);
}

void defineModelUint8Inference(ModelClass& model) {
  defineFilling<uint8_t, float>(model, "infer", false);
  defineFilling<uint8_t, float>(model, "infer_chw", true);
  defineReturning<uint8_t, float>(model, "infer", false);
  defineReturning<uint8_t, float>(model, "infer_chw", true);
}

}  // namespace zkpy
