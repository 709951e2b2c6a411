#pragma once

// Hands a model its relocated bundles without leaving the NPU operation
// descriptors pointing at the replaced ones.

#include <span>
#include <vector>

#include "graph/npu_op_desc.h"
#include "kpx/model.h"

namespace quenlark {

// Makes bundles the model's bundles and points descriptor i at bundle i.
// When a descriptor refuses its new bundle, the model gets its old bundles
// back, every descriptor points at its old bundle again, and the answer is
// false (logged).
bool replaceModelBundles(kpx::Model& model, std::span<NPUOpDesc> descs, std::vector<kpx::Bundle> bundles);

}  // namespace quenlark
