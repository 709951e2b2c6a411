#pragma once

// The check of one model variant's layer graph against the way its layers
// are run: by tensor name, each NPU layer on the bundle it names.

#include <cstddef>
#include <vector>

#include "graph/model_desc.h"
#include "graph/npu_op_desc.h"
#include "quenlark/status_code.h"

namespace quenlark {

// Model_BrokenKPX, logged, when running the variant's layers in order would
// take a tensor no model input or earlier layer provides (or one an earlier
// layer let go), run an NPU layer on a bundle the model does not have, with
// no input, or with other tensor counts than its bundle has, find no NPU
// layer at all, or end without one of the model's outputs. A host layer
// provides its result under its layer name.
StatusCode checkVariantGraph(const ModelDesc& desc, const std::vector<NPUOpDesc>& npuOpDescs, size_t variant);

}  // namespace quenlark
