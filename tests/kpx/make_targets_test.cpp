// Placements for every core of a hardware description.

#include "kpx/make_targets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hwdep/hw_dep.h"

namespace {

using quenlark::Platform;
using quenlark::constant::platform::Cluster;
using quenlark::constant::platform::Core;

// (cluster, core) pairs of the placements, in order.
std::vector<std::pair<uint32_t, uint32_t>> cores(const std::vector<kpx::Target>& targets) {
  // The order of the targets is kept, so comparing the result also pins the order of the
  // placements: cluster by cluster, with a group core after the numbered cores of its cluster.
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  for (const auto& t : targets) pairs.emplace_back(t.cluster, t.core);
  return pairs;
}

// Compares whole lists with and without group cores. Two clusters of four cores give 8 placements,
// and the group core 0xfffe of each cluster raises that to 10. With bellmir-rc the flag is set and
// still adds nothing.
TEST(MakeTargets, OnePlacementPerCore) {
  using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
  const struct {
    const char* hw;
    bool groupCores;
    Pairs expected;
  } cases[] = {
      {"tarsa-rb",
       false,
       {{0x10000, 1},
        {0x10000, 2},
        {0x10000, 3},
        {0x10000, 4},
        {0x20000, 1},
        {0x20000, 2},
        {0x20000, 3},
        {0x20000, 4}}},
      {"tarsa-rb",
       true,
       {{0x10000, 1},
        {0x10000, 2},
        {0x10000, 3},
        {0x10000, 4},
        {0x10000, 0xfffe},
        {0x20000, 1},
        {0x20000, 2},
        {0x20000, 3},
        {0x20000, 4},
        {0x20000, 0xfffe}}},
      {"bellmir-ra", false, {{0x10000, 1}}},
      {"bellmir-ra", true, {{0x10000, 1}, {0x10000, 0xfffe}}},
      {"bellmir-rc", true, {{0x10000, 1}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cores(kpx::makeTargets(Platform(c.hw), 0x1234, c.groupCores)), c.expected)
        << c.hw << (c.groupCores ? " with" : " without") << " group cores";
  }
}

// Every field but the core pair and the address is that of a placement
// without a core designation of its own.
TEST(MakeTargets, FieldsOfEachPlacement) {
  // The upper 32 bits are set as well, so an address cut to 32 bits on its way would fail the
  // comparison.
  const uint64_t address = 0xFFFFFFFF00000010ull;
  const auto targets = kpx::makeTargets(Platform("tarsa-rc"), address, true);
  // An empty list would pass the loop below without a single check, so the count is asserted
  // first.
  ASSERT_EQ(targets.size(), 10u);
  for (const auto& t : targets) {
    EXPECT_EQ(t.address, address);
    EXPECT_FALSE(t.absolute);
    EXPECT_EQ(t.auxiliaryMode, 0);
    EXPECT_TRUE(t.auxiliaryList.empty());
    EXPECT_EQ(t.section, 31u);
    EXPECT_EQ(t.coreConfig, kpx::CoreConfig{});
    EXPECT_EQ(t.coreConfig.cluster, 0x7fff0000u);
    EXPECT_EQ(t.coreConfig.core, 0xffffu);
    EXPECT_EQ(t.coreConfig.coreMode, kpx::CoreMode::Error);
    EXPECT_TRUE(t.hasOwnCore());
    // For cluster 0x10000 and group core 0xfffe this is 0x1fffe: the two values share no bits, so
    // the or keeps both readable.
    EXPECT_EQ(t.placementId(), t.cluster | t.core);
  }
}

// The multi-core group counts as a group core; a description without
// clusters gives no placements.
TEST(MakeTargets, GroupCoresAndEmptyDescriptions) {
  Platform p("bellmir-rb");
  // The reference leads into p itself, so the core added through it is seen by the calls below.
  auto& cluster = p.getOrAddClusterInfo(Cluster::Cluster0);
  cluster.setCoreInfo(Core::MultiCore, Platform::CoreInfo(&cluster, Core::MultiCore));
  EXPECT_EQ(cores(kpx::makeTargets(p, 0, false)), (std::vector<std::pair<uint32_t, uint32_t>>{{0x10000, 1}}));
  EXPECT_EQ(cores(kpx::makeTargets(p, 0, true)),
            (std::vector<std::pair<uint32_t, uint32_t>>{{0x10000, 1}, {0x10000, 0xfffd}}));
  p.getClusterInfoMap().clear();
  EXPECT_TRUE(kpx::makeTargets(p, 0, true).empty());
}

}  // namespace
