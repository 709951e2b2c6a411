/*
 * Lets Python prepare and read a model's pooled buffers in separate steps around an inference
 * call. Acquiring takes buffers from the model and records their memory under the model's address;
 * the repositioning methods then copy between those buffers and Python arrays, marking the buffers
 * in use meanwhile. Releasing drops the records under the same address before the pool gets the
 * buffers back. Native statuses turn into Python exceptions through throwIfFailed.
 */
#include <cstdint>
#include <optional>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "buffer_registry.h"
#include "errors.h"
#include "model_members.h"
#include "quenlark/model.h"
#include "quenlark/npu_data.h"
#include "quenlark/type.h"
#include "variant_steps.h"

namespace py = pybind11;
using quenlark::Buffer;
using quenlark::BufferInfo;
using quenlark::DataType;
using quenlark::Model;
using quenlark::NDArray;
using quenlark::NPUData;
using quenlark::StatusCode;

// The data path step by step, on model variant 0: buffers in the NPU's
// layout from the model's pool, the conversions into and out of them, and
// NPU data for one input or output. Only the conversions release the
// interpreter lock; each holds its buffers in use until it returns, so that
// no release or dispose frees their memory under it.

namespace zkpy {

// Multiplies the original height, width and channels, then the three seqlens factors of this index
// unless seqlens is empty. There is no result when the index has no entry, the entry is not three
// long, a factor is zero or negative, or the product passes 64 bits. A 224 x 224 x 3 input gives
// 150528; an entry {2, 1, 1} doubles that to 301056.
std::optional<uint64_t> coveredElements(const BufferInfo& info, const Seqlens& seqlens, size_t index) {
  uint64_t elements = 1;
  std::vector<int64_t> factors{info.original_height, info.original_width, info.original_channel};
  if (!seqlens.empty()) {
    if (index >= seqlens.size() || seqlens[index].size() != 3) return std::nullopt;
    factors.insert(factors.end(), seqlens[index].begin(), seqlens[index].end());
  }
  // The sign test must precede the cast: -1 as an unsigned factor is 2^64 - 1, which passes the
  // overflow check while the product is still 1.
  for (const int64_t factor : factors)
    if (factor <= 0 || __builtin_mul_overflow(elements, static_cast<uint64_t>(factor), &elements)) return std::nullopt;
  return elements;
}

py::list handedOut(const void* owner, std::vector<Buffer>&& buffers) {
  py::list list(buffers.size());
  for (size_t i = 0; i < buffers.size(); ++i) {
    // The owner is the key by which release_buffer, dispose and the model's end find the record
    // again. A buffer with null data gets no record but keeps its place in the list, so positions
    // match the native result.
    if (buffers[i].data != nullptr) rememberBufferMemory(buffers[i].data, buffers[i].size, owner);
    list[i] = py::cast(buffers[i]);
  }
  return list;
}

// The status is checked before the data moves on, so a failed acquisition raises and its NPU data
// never reaches Python.
NPUData acquired(NPUData&& data, StatusCode status) {
  throwIfFailed(status);
  return std::move(data);
}

namespace {

template <typename T>
void defineRepositionInputs(ModelClass& model) {
  model.def(
      "reposition_inputs",
      [](const Model& self, const Arrays<T>& input, std::vector<Buffer> input_buf, const Seqlens& seqlens) {
        py::gil_scoped_release unlocked;
        const std::vector<T*> addresses = addressesOf<T>(input, self.getInputBufferInfo(), seqlens);
        // Declared after `unlocked` and so destroyed before it, also when an exception passes
        // through: the hold on the buffers ends before this thread waits for the interpreter lock.
        // In the other order, a release_buffer that keeps the lock while waiting for this call
        // would deadlock with it.
        const BufferUse use(input_buf);
        throwIfFailed(self.repositionInputs(addresses, input_buf, seqlens));
      },
      py::arg("input").noconvert(), py::arg("input_buf").noconvert(), py::arg("seqlens").noconvert() = Seqlens{});
}

}  // namespace

void defineModelRepositioning(ModelClass& model) {
  defineRepositionInputs<float>(model);
  model.def(
      "reposition_outputs",
      [](const Model& self, const std::vector<Buffer>& output_buf, const Arrays<float>& output,
         const Seqlens& seqlens) {
        py::gil_scoped_release unlocked;
        // The native call writes through these addresses into the caller's arrays, so `output`
        // must refuse conversion: a converted copy would be filled and then dropped.
        std::vector<float*> addresses = addressesOf<float>(output, self.getOutputBufferInfo(), seqlens);
        const BufferUse use(output_buf);
        throwIfFailed(self.repositionOutputs(output_buf, addresses, seqlens));
      },
      py::arg("output_buf").noconvert(), py::arg("output").noconvert(), py::arg("seqlens").noconvert() = Seqlens{});
  defineRepositionInputs<uint8_t>(model);
}

// The interpreter lock stays held throughout. No argument of the NPU data methods has a default,
// so the count picks the overload: three without dtype, four with it.
void defineModelAcquisition(ModelClass& model) {
  model
      .def("acquire_input_buffer",
           [](const Model& self, const Seqlens& seqlens) {
             return handedOut(&self, self.acquireInputBuffer(seqlens));
           })
      .def("acquire_output_buffer",
           [](const Model& self, const Seqlens& seqlens) {
             return handedOut(&self, self.acquireOutputBuffer(seqlens));
           })
      .def(
          "acquire_input_npu_data",
          [](Model& self, const std::vector<int64_t>& shape, int32_t idx, bool upload) {
            StatusCode status = StatusCode::OK;
            NPUData data = self.acquireInputNPUData(shape, idx, upload, status);
            return acquired(std::move(data), status);
          },
          py::arg("shape"), py::arg("idx"), py::arg("upload"))
      .def(
          "acquire_input_npu_data",
          [](Model& self, const std::vector<int64_t>& shape, int32_t idx, bool upload, DataType dtype) {
            StatusCode status = StatusCode::OK;
            NPUData data = self.acquireInputNPUData(shape, idx, upload, dtype, status);
            return acquired(std::move(data), status);
          },
          py::arg("shape"), py::arg("idx"), py::arg("upload"), py::arg("dtype"))
      .def(
          "acquire_output_npu_data",
          [](Model& self, const std::vector<int64_t>& shape, int32_t idx, bool upload) {
            StatusCode status = StatusCode::OK;
            NPUData data = self.acquireOutputNPUData(shape, idx, upload, status);
            return acquired(std::move(data), status);
          },
          py::arg("shape"), py::arg("idx"), py::arg("upload"))
      .def(
          "acquire_output_npu_data",
          [](Model& self, const std::vector<int64_t>& shape, int32_t idx, bool upload, DataType dtype) {
            StatusCode status = StatusCode::OK;
            NPUData data = self.acquireOutputNPUData(shape, idx, upload, dtype, status);
            return acquired(std::move(data), status);
          },
          py::arg("shape"), py::arg("idx"), py::arg("upload"), py::arg("dtype"));
}

// Waits for running conversions with the interpreter lock held. When the native release fails, the
// error is raised with the records already gone.
void defineModelReleaseBuffer(ModelClass& model) {
  // The records are forgotten first, once the calls that use them have
  // ended: once the pool has them back it may hand their memory to another
  // request at once, and its reset frees it.
  model.def("release_buffer", [](const Model& self, std::vector<Buffer> buffers) {
    forgetBufferMemory(buffers, &self);
    throwIfFailed(self.releaseBuffer(buffers));
  });
}

}  // namespace zkpy
