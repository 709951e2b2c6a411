#include "device/platform_cores.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quenlark {
namespace {

using Cluster = Platform::Cluster;
using Core = Platform::Core;

bool lists(const std::vector<Core>& cores, Core core) { return std::find(cores.begin(), cores.end(), core) != cores.end(); }

// Every carried description answers through findCoreInfo exactly what it
// answers itself, and null where it would throw.
TEST(FindCoreInfo, AnswersWhatTheDescriptionHoldsAndNullForTheRest) {
  for (const std::string& name : Platform::getAvailableHardwareNames()) {
    SCOPED_TRACE(name);
    const Platform platform(name);
    for (const Cluster cluster : platform.getClusters()) {
      const Platform::ClusterInfo& info = platform.getClusterInfo(cluster);
      const std::vector<Core> cores = info.getCores();
      for (const Core core : cores) {
        if (core == Core::MultiCore) continue;
        EXPECT_EQ(findCoreInfo(platform, cluster, core), &info.getCoreInfo(core));
      }
      // The multi-core group is the global core's record, or nothing.
      const Platform::CoreInfo* group = findCoreInfo(platform, cluster, Core::MultiCore);
      if (lists(cores, Core::GlobalCore)) {
        EXPECT_EQ(group, &info.getCoreInfo(Core::GlobalCore));
      } else {
        EXPECT_EQ(group, nullptr);
      }
      EXPECT_EQ(findCoreInfo(platform, cluster, Core::Error), nullptr);
    }
    EXPECT_EQ(findCoreInfo(platform, Cluster::Error, Core::Core0), nullptr);
  }
}

}  // namespace
}  // namespace quenlark
