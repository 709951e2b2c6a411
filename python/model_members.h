#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "quenlark/model.h"

// The members of the Python class Model, in groups that several files
// define; registerModel puts them in their order.
namespace zkpy {

// What a Python Model holds. Its end, like dispose, ends the buffers its
// pool handed to Python.
struct ModelEnd {
  void operator()(quenlark::Model* model) const;
};
using ModelHolder = std::unique_ptr<quenlark::Model, ModelEnd>;
using ModelClass = pybind11::class_<quenlark::Model, ModelHolder>;

// Both constructors, launch and dispose.
void defineModelLifecycle(ModelClass& model);
// is_target and get_core_mode.
void defineModelCoreQueries(ModelClass& model);
// The read-only property target_cores.
void defineModelTargetCores(ModelClass& model);
// get_num_model_variants and the questions about variant 0: shapes, scales,
// buffer information and data types.
void defineModelVariantQueries(ModelClass& model);
// get_model_variant_handle, registered by defineModelVariantQueries.
void defineModelVariantHandleGetter(ModelClass& model);
// get_identifier, get_model_path, get_device_names and get_cache_infos.
void defineModelDescriptionQueries(ModelClass& model);
// infer, infer_chw, infer_to_float, infer_chw_to_float for float32 and
// int8 inputs, infer_buffer and infer_speedrun.
void defineModelInference(ModelClass& model);
// infer_async, infer_async_chw, infer_async_to_float and
// infer_async_chw_to_float.
void defineModelAsyncInference(ModelClass& model);
// infer and infer_chw for uint8 inputs.
void defineModelUint8Inference(ModelClass& model);
// reposition_inputs (float32), reposition_outputs, reposition_inputs
// (uint8).
void defineModelRepositioning(ModelClass& model);
// acquire_input_buffer, acquire_output_buffer and both forms of
// acquire_input_npu_data and acquire_output_npu_data.
void defineModelAcquisition(ModelClass& model);
// infer_npu_data and infer_npu_data_chw.
void defineModelNPUDataInference(ModelClass& model);
void defineModelReleaseBuffer(ModelClass& model);
// The KV-cache methods: dumps and loads of every cache or of one by name or
// layer hash, the fixed-tail reset and the two tail operations.
void defineModelCaches(ModelClass& model);
// Both forms of infer_pinned_memory, float32 inputs first.
void defineModelPinnedInference(ModelClass& model);

}  // namespace zkpy
