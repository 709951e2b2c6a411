#pragma once

// Looking a core up in a hardware description without the exception the
// description itself raises for a cluster or core it lacks: a model file can
// name any core, and the runtime reports that as a status.

#include "hwdep/hw_dep.h"

namespace quenlark {

// The description's record of the core (the multi-core group answered with
// the global core's, as the description does), or null when it has no such
// cluster or core.
const Platform::CoreInfo* findCoreInfo(const Platform& platform, Platform::Cluster cluster, Platform::Core core);

}  // namespace quenlark
