#pragma once

// A model's bundles as a launch moves them, kept apart from the model (a
// launch's own copy of them): model and NPU operation descriptors stay as
// creation made them, and are read by every launch and request meanwhile.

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

}  // namespace quenlark
