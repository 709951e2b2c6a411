#pragma once

// Where a model's section binaries are written, checked before anything is:
// the device memory of the model's own, or the on-chip memory of a core the
// model is placed on. The model file names every address, and the card has
// other models' memory and other cores beside the model's.

#include <cstdint>
#include <functional>
#include <vector>

#include "hwdep/hw_dep.h"
#include "kpx/bundle.h"
#include "quenlark/status_code.h"
#include "quenlark/type.h"

namespace quenlark {

// Whether [address, address + size) of device memory is the model's.
using HoldsDeviceMemory = std::function<bool(uint64_t address, uint64_t size)>;

// Every target of the bundles' sections that has bytes to write (the launch
// writes IMEM CACHE and the device-memory kinds, each run on a core writes
// the others) and is placed on one of `cores` must lie either, at or above
// the description's device memory, in device memory `holds` says is the
// model's, or, below it, in on-chip memory of one of `cores` (the
// description's regions: device/platform_cores.h), whatever the section's
// kind. Model_BrokenKPX, with an error line naming the bundle, the section
// and the address, for the first that does not.
StatusCode checkSectionTargets(const std::vector<kpx::Bundle>& bundles, const Platform& platform,
                               const std::vector<CoreId>& cores, const HoldsDeviceMemory& holds);

}  // namespace quenlark
