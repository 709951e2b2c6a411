#pragma once

// The core a placement (an input's, an output's or a section's target)
// names: its packed id, or its embedded core designation when the packed
// id is unset.

#include "kpx/records.h"
#include "quenlark/type.h"

namespace quenlark::detail {

inline CoreId placedCore(const kpx::Target& target) {
  return {static_cast<Cluster>(target.placementCluster()), static_cast<Core>(target.placementCore())};
}

}  // namespace quenlark::detail
