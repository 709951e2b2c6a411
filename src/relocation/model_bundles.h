#pragma once

// Hands a model its relocated bundles without leaving the NPU operation
// descriptors pointing at the replaced ones, or leaves model and
// descriptors alone and keeps the relocated bundles apart (a launch's own
// copy of them).

#include <optional>
#include <span>
#include <vector>

#include "graph/npu_op_desc.h"
#include "kpx/model.h"
#include "relocation/relocation_records.h"

namespace quenlark {

// A model's bundles as one placement moves them, the model itself left as
// it was.
struct RelocatedModel {
  std::vector<kpx::Bundle> bundles;
  // What descriptor i designates as KV caches in bundle i.
  std::vector<std::vector<kpx::CacheDesignation>> cacheDesignations;
  // The patch records of the moved programs; empty for a fixed-address
  // model, which has none.
  RelocationRecords records;
};

// Pairs the descriptors (descriptor i with bundle i) with the bundles of
// `moved`, every descriptor left as it is, and fills moved's cache
// designations. False (logged) when there are fewer moved bundles than
// descriptors or than the model's bundles, or when a descriptor refuses its
// bundle.
bool designateMovedCaches(const kpx::Model& model, std::span<const NPUOpDesc> descs, RelocatedModel& moved);

// Makes bundles the model's bundles and points descriptor i at bundle i.
// When a descriptor refuses its new bundle, the model gets its old bundles
// back, every descriptor points at its old bundle again, and the answer is
// false (logged).
bool replaceModelBundles(kpx::Model& model, std::span<NPUOpDesc> descs, std::vector<kpx::Bundle> bundles);

}  // namespace quenlark
