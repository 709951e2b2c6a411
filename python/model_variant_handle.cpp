#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "buffer_registry.h"
#include "errors.h"
#include "model_members.h"
#include "quenlark/model.h"
#include "quenlark/model_variant_handle.h"
#include "quenlark/npu_data.h"
#include "quenlark/type.h"
#include "registration.h"
#include "variant_steps.h"

namespace py = pybind11;
using quenlark::Buffer;
using quenlark::BufferInfo;
using quenlark::DataType;
using quenlark::Model;
using quenlark::ModelVariantHandle;
using quenlark::NPUData;
using quenlark::StatusCode;

// One variant of a model from Python: the questions Model answers for
// variant 0, and the buffer, repositioning and NPU-data steps, for the
// handle's variant.

namespace zkpy {

namespace {

// What a Python ModelVariantHandle holds. It does not keep the Python Model
// alive; it watches it, so that once the model is collected every call but
// get_variant_idx raises ZkRuntimeError (Model_NotAlive) instead of
// answering with the empty results the native handle gives then. The
// native handle itself never reaches a model that is gone, also while a
// repositioning runs without the interpreter lock.
struct VariantHandle {
  std::unique_ptr<ModelVariantHandle> handle;
  // The Python Model, weakly.
  py::weakref model;
  // The native model, only as the key under which the buffer registry
  // keeps the buffers its pool handed out; never followed.
  const void* owner;

  const ModelVariantHandle& alive() const {
    if (model().is_none()) throw ZkRuntimeError(StatusCode::Model_NotAlive);
    return *handle;
  }
};

using HandleClass = py::class_<VariantHandle>;

// What get_model_variant_handle returns: the new handle's Python object.
// The method is Model's, whose class the module registers before the
// handle's, so when pybind11 writes the method's signature it cannot look
// the handle's class up and would print the C++ name; this type carries
// the Python name instead.
struct HandleObject : py::object {
  using py::object::object;
  explicit HandleObject(py::object&& made) : py::object(std::move(made)) {}
};

void defineQueries(HandleClass& handle) {
  handle.def("get_variant_idx", [](const VariantHandle& self) { return self.handle->getVariantIdx(); })
      .def("get_model_input_shape",
           [](const VariantHandle& self) { return shapeTuples(self.alive().getModelInputShape()); })
      .def("get_model_output_shape",
           [](const VariantHandle& self) { return shapeTuples(self.alive().getModelOutputShape()); })
      .def("get_input_buffer_info",
           [](const VariantHandle& self) { return std::vector<BufferInfo>(self.alive().getInputBufferInfo()); })
      .def("get_output_buffer_info",
           [](const VariantHandle& self) { return std::vector<BufferInfo>(self.alive().getOutputBufferInfo()); })
      .def("get_input_scale", [](const VariantHandle& self) { return self.alive().getInputScale(); })
      .def("get_output_scale", [](const VariantHandle& self) { return self.alive().getOutputScale(); })
      .def("get_model_input_data_type",
           [](const VariantHandle& self) { return self.alive().getModelInputDataType(); })
      .def("get_model_output_data_type",
           [](const VariantHandle& self) { return self.alive().getModelOutputDataType(); });
}

void defineAcquisition(HandleClass& handle) {
  handle
      .def("acquire_input_buffer",
           [](const VariantHandle& self, const Seqlens& seqlens) {
             return handedOut(self.owner, self.alive().acquireInputBuffer(seqlens));
           })
      .def("acquire_output_buffer",
           [](const VariantHandle& self, const Seqlens& seqlens) {
             return handedOut(self.owner, self.alive().acquireOutputBuffer(seqlens));
           })
      .def(
          "acquire_input_npu_data",
          [](const VariantHandle& self, const std::vector<int64_t>& shape, int32_t idx, bool upload, DataType dtype) {
            StatusCode status = StatusCode::OK;
            NPUData data = self.alive().acquireInputNPUData(shape, idx, upload, dtype, status);
            return acquired(std::move(data), status);
          },
          py::arg("shape"), py::arg("idx"), py::arg("upload"), py::arg("dtype"))
      .def(
          "acquire_output_npu_data",
          [](const VariantHandle& self, const std::vector<int64_t>& shape, int32_t idx, bool upload, DataType dtype) {
            StatusCode status = StatusCode::OK;
            NPUData data = self.alive().acquireOutputNPUData(shape, idx, upload, dtype, status);
            return acquired(std::move(data), status);
          },
          py::arg("shape"), py::arg("idx"), py::arg("upload"), py::arg("dtype"));
}

void defineReleaseBuffer(HandleClass& handle) {
  // The records are forgotten first, once the calls that use them have
  // ended: once the pool has them back it may hand their memory to another
  // request at once, and its reset frees it.
  handle.def("release_buffer", [](const VariantHandle& self, std::vector<Buffer> buffers) {
    const ModelVariantHandle& native = self.alive();
    forgetBufferMemory(buffers, self.owner);
    throwIfFailed(native.releaseBuffer(buffers));
  });
}

// The liveness test needs the interpreter lock; the conversion itself runs
// without it, on the native handle, which waits out or refuses a model
// that goes meanwhile, and holds its buffers in use until it returns. The
// buffer infos the arrays are checked against are copied first, with the
// interpreter lock still held: the native getter hands out the model's own
// list, which goes with the model, and without the lock another thread may
// let go of the last reference to it at any time.
template <typename T>
void defineRepositionInputs(HandleClass& handle) {
  handle.def(
      "reposition_inputs",
      [](const VariantHandle& self, const Arrays<T>& input, std::vector<Buffer> input_buf, const Seqlens& seqlens) {
        const ModelVariantHandle& native = self.alive();
        const std::vector<BufferInfo> infos = native.getInputBufferInfo();
        py::gil_scoped_release unlocked;
        const std::vector<T*> addresses = addressesOf<T>(input, infos, seqlens);
        const BufferUse use(input_buf);
        throwIfFailed(native.repositionInputs(addresses, input_buf, seqlens));
      },
      py::arg("input").noconvert(), py::arg("input_buf").noconvert(), py::arg("seqlens").noconvert() = Seqlens{});
}

void defineRepositioning(HandleClass& handle) {
  defineRepositionInputs<float>(handle);
  handle.def(
      "reposition_outputs",
      [](const VariantHandle& self, const std::vector<Buffer>& output_buf, const Arrays<float>& output,
         const Seqlens& seqlens) {
        const ModelVariantHandle& native = self.alive();
        const std::vector<BufferInfo> infos = native.getOutputBufferInfo();
        py::gil_scoped_release unlocked;
        std::vector<float*> addresses = addressesOf<float>(output, infos, seqlens);
        const BufferUse use(output_buf);
        throwIfFailed(native.repositionOutputs(output_buf, addresses, seqlens));
      },
      py::arg("output_buf").noconvert(), py::arg("output").noconvert(), py::arg("seqlens").noconvert() = Seqlens{});
  defineRepositionInputs<uint8_t>(handle);
}

}  // namespace

}  // namespace zkpy

namespace pybind11::detail {
template <>
struct handle_type_name<zkpy::HandleObject> {
  static constexpr auto name = const_name("zkruntime.ModelVariantHandle");
};
}  // namespace pybind11::detail

namespace zkpy {

void defineModelVariantHandleGetter(ModelClass& model) {
  model.def("get_model_variant_handle", [](const Model& native, int32_t idx) {
    StatusCode status = StatusCode::OK;
    std::unique_ptr<ModelVariantHandle> handle = native.getModelVariantHandle(idx, status);
    throwIfFailed(status);
    // The Python Model the call came through: the one object pybind11
    // keeps for this native model.
    const py::object self = py::cast(&native, py::return_value_policy::reference);
    return HandleObject(py::cast(VariantHandle{std::move(handle), py::weakref(self), &native}));
  });
}

void registerModelVariantHandle(py::module_& m) {
  HandleClass handle(m, "ModelVariantHandle");
  defineQueries(handle);
  defineAcquisition(handle);
  defineReleaseBuffer(handle);
  defineRepositioning(handle);
}

}  // namespace zkpy
