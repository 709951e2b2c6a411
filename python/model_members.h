#pragma once

#include <pybind11/pybind11.h>

#include "quenlark/model.h"

// The members of the Python class Model, in groups that several files
// define; registerModel puts them in their order.
namespace zkpy {

using ModelClass = pybind11::class_<quenlark::Model>;

// Both constructors, launch and dispose.
void defineModelLifecycle(ModelClass& model);
// is_target and get_core_mode.
void defineModelCoreQueries(ModelClass& model);
// The read-only property target_cores.
void defineModelTargetCores(ModelClass& model);
// get_num_model_variants and the questions about variant 0: shapes, scales,
// buffer information and data types.
void defineModelVariantQueries(ModelClass& model);
// get_identifier, get_model_path, get_device_names and get_cache_infos.
void defineModelDescriptionQueries(ModelClass& model);

}  // namespace zkpy
