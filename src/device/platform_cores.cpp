#include "device/platform_cores.h"

#include <algorithm>
#include <vector>

namespace quenlark {

const Platform::CoreInfo* findCoreInfo(const Platform& platform, Platform::Cluster cluster, Platform::Core core) {
  const Platform::ClusterMap& clusters = platform.getClusterInfoMap();
  const auto found = clusters.find(cluster);
  if (found == clusters.end()) return nullptr;
  const Platform::ClusterInfo& info = found->second;
  const Platform::Core key = core == Platform::Core::MultiCore ? Platform::Core::GlobalCore : core;
  const std::vector<Platform::Core> cores = info.getCores();
  if (std::find(cores.begin(), cores.end(), key) == cores.end()) return nullptr;
  return &info.getCoreInfo(core);
}

}  // namespace quenlark
