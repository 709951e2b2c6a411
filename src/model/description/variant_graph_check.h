#pragma once

// The check of one model variant's layer graph against the way its layers
// are run: by tensor name, each NPU layer on the bundle it names.

#include <cstddef>
#include <vector>

#include "graph/model_desc.h"
#include "graph/npu_op_desc.h"
#include "kpx/model.h"
#include "quenlark/status_code.h"

namespace quenlark {

// Model_BrokenKPX, logged, when running the variant's layers in order would
// take a tensor no model input or earlier layer provides (or one an earlier
// layer let go), run an NPU layer on a bundle the model does not have, with
// no input, or with other tensor counts than its bundle has, find no NPU
// layer at all, or end without one of the model's outputs; and, for a
// layer graph (not a variant of one NPU layer), when an NPU layer would
// read on the card (an input its bundle keeps there) a tensor no earlier
// NPU layer wrote there, or the host would take a tensor, as a layer's
// input or a model output, that the NPU layer writing it keeps on the
// card. A host layer provides its result under its layer name.
StatusCode checkVariantGraph(const ModelDesc& desc, const std::vector<NPUOpDesc>& npuOpDescs,
                             const std::vector<kpx::Bundle>& bundles, size_t variant);

}  // namespace quenlark
