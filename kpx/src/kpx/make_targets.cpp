// Turning a hardware description's core list into model-file placements
// lives with the model records, so that the hardware description does not
// depend on the model library that already depends on it.

#include "kpx/make_targets.h"

namespace kpx {

using quenlark::constant::platform::Core;

std::vector<Target> makeTargets(const quenlark::Platform& platform, uint64_t address, bool includeGroupCores) {
  std::vector<Target> targets;
  for (const auto cluster : platform.getClusters()) {
    const auto& info = platform.getClusterInfo(cluster);
    for (const auto core : info.getCores()) {
      if (!includeGroupCores && (core == Core::MultiCore || core == Core::GlobalCore)) continue;
      Target target;
      target.cluster = static_cast<uint32_t>(cluster);
      target.core = static_cast<uint32_t>(core);
      target.address = address;
      target.absolute = false;
      target.auxiliaryMode = 0;
      target.section = static_cast<uint32_t>(SectionIdentifier::Error);
      targets.push_back(target);
    }
  }
  return targets;
}

}  // namespace kpx
