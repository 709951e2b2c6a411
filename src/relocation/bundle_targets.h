#pragma once

// The placements of a bundle that lie in device memory and so move with the
// model's memory.

#include <functional>
#include <vector>

#include "kpx/bundle.h"

namespace quenlark {

// Passes every target list of the bundle that names device memory through
// move, in place: inputs, outputs, device-memory sections and cache batches.
// On-chip sections and a cache designation's own targets are left alone.
// Stops with false at the first list move refuses, leaving the bundle partly
// moved.
bool moveDeviceTargets(kpx::Bundle& bundle, const std::function<bool(std::vector<kpx::Target>&)>& move);

}  // namespace quenlark
