#include "device/platform_cores.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core_ids.h"
#include "emu/address_map.h"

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

// The on-chip memory the runtime lets a model's cores write is memory the
// emulated card has, at the same start and of the same cores; device memory
// starts where the card's first DDR region does.
TEST(OnChipRegions, LieInTheCardsRegionsOfTheSameCores) {
  for (const std::string& name : Platform::getAvailableHardwareNames()) {
    SCOPED_TRACE(name);
    const Platform platform(name);
    const emu::AddressMap map = emu::addressMapFor(platform);
    const std::vector<OnChipRegion> regions = onChipRegions(platform);
    ASSERT_FALSE(regions.empty());
    for (const OnChipRegion& region : regions) {
      SCOPED_TRACE(::testing::Message() << "0x" << std::hex << region.base);
      const auto card = std::find_if(map.regions.begin(), map.regions.end(), [&](const emu::MemoryRegion& r) {
        return r.kind == emu::RegionKind::OnChip && r.base == region.base;
      });
      ASSERT_NE(card, map.regions.end());
      EXPECT_GT(region.size, 0u);
      EXPECT_LE(region.size, card->size) << card->name;
      // The card names the multi-core group too, which is its global core.
      std::vector<CoreId> owners;
      for (const CoreId& core : card->owners)
        if (static_cast<uint32_t>(core.core) != 0xfffd) owners.push_back(core);
      std::sort(owners.begin(), owners.end());
      EXPECT_EQ(region.cores, owners) << card->name;
    }
    uint64_t lowestDdr = UINT64_MAX;
    for (const emu::MemoryRegion& r : map.regions)
      if (r.kind == emu::RegionKind::Ddr) lowestDdr = std::min(lowestDdr, r.base);
    EXPECT_EQ(deviceMemoryBase(platform), lowestDdr);
  }
}

// Which cores' on-chip memory holds a range, on the tarsa-rb card: each
// core's own memories, adjoining ones as one, the memories a cluster's cores
// share; never another core's, the registers, device memory or the gaps
// between memories.
TEST(OnChipRegions, HoldARangeOnlyForTheCoresThatOwnIt) {
  using devtest::c00;
  using devtest::c01;
  using devtest::c0g;
  using devtest::c10;
  struct Case {
    const char* what;
    std::vector<CoreId> cores;
    uint64_t address;
    uint64_t size;
    bool held;
  };
  const Case cases[] = {
      {"own IMEM", {c00}, 0x100840000, 0x100, true},
      {"IMEM of core 1", {c00}, 0x101840000, 0x100, false},
      {"IMEM of cluster 1 core 0", {c00}, 0x110840000, 0x100, false},
      {"IMEM of core 1, for it", {c01}, 0x101840000, 0x100, true},
      {"either core", {c00, c01}, 0x101840000, 0x100, true},
      {"from IMEM on into CLMEM", {c00}, 0x1008fff00, 0x200, true},
      {"past the end of RMEM", {c00}, 0x100cfff00, 0x200, false},
      {"a gap after RMEM", {c00}, 0x100d00000, 0x10, false},
      {"the cluster's global IMEM", {c01}, 0x108800000, 0x100, true},
      {"another cluster's global IMEM", {c10}, 0x108800000, 0x100, false},
      {"CLMEM the global core shares", {c0g}, 0x100900000, 0x100, true},
      {"a register", {c00}, 0x10300000, 4, false},
      {"device memory", {c00}, 0x800000000, 0x100, false},
      {"past the address space", {c00}, 0xfffffffffffffff0, 0x100, false},
      {"nothing", {c00}, 0x101840000, 0, true},
      {"no core", {}, 0x100840000, 1, false},
  };
  const Platform platform("tarsa-rb");
  const std::vector<OnChipRegion> regions = onChipRegions(platform);
  EXPECT_EQ(deviceMemoryBase(platform), 0x800000000u);
  for (const Case& c : cases) EXPECT_EQ(inOnChipMemoryOf(regions, c.cores, c.address, c.size), c.held) << c.what;
}

}  // namespace
}  // namespace quenlark
