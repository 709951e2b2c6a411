#pragma once

#include <cstdint>
#include <vector>

#include "hwdep/hw_dep.h"
#include "kpx/records.h"

namespace kpx {

// One placement at `address` for every core of the description, clusters and
// cores in ascending order. The multi-core group and the global core of a
// cluster are left out unless includeGroupCores is true. Each placement names
// its core by its own cluster and core; everything else is the default of a
// fresh placement (section unset, auxiliary mode 0, no auxiliary list).
std::vector<Target> makeTargets(const quenlark::Platform& platform, uint64_t address, bool includeGroupCores);

}  // namespace kpx
