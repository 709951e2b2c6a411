#include "device/platform_cores.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core_ids.h"
#include "described_regions.h"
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

// The on-chip memories run from each start the description gives to the
// next, as its address tables place them, with every core whose record
// names the start: no extent of the runtime's own choosing.
TEST(OnChipRegions, RunFromEachStartTheDescriptionGivesToTheNext) {
  for (const zktest::DescribedCount& count : zktest::describedRegionCounts())
    EXPECT_EQ(onChipRegions(Platform(count.hardware)).size(), count.regions) << count.hardware;
  for (const zktest::DescribedRegion& described : zktest::describedRegions()) {
    SCOPED_TRACE(::testing::Message() << described.hardware << ", " << described.what);
    const std::vector<OnChipRegion> regions = onChipRegions(Platform(described.hardware));
    const auto region = std::find_if(regions.begin(), regions.end(),
                                     [&](const OnChipRegion& r) { return r.base == described.base; });
    ASSERT_NE(region, regions.end());
    EXPECT_EQ(region->size, described.end - described.base);
    EXPECT_EQ(region->cores, described.cores);
  }
}

// The emulated card reads the description on its own: the on-chip memory
// the runtime lets a model's cores write is exactly the card's, region for
// region, and device memory starts where the card's first DDR region does.
TEST(OnChipRegions, AreTheCardsOnChipRegions) {
  for (const std::string& name : Platform::getAvailableHardwareNames()) {
    SCOPED_TRACE(name);
    const Platform platform(name);
    const emu::AddressMap map = emu::addressMapFor(platform);
    std::vector<OnChipRegion> card;
    uint64_t lowestDdr = UINT64_MAX;
    for (const emu::MemoryRegion& r : map.regions) {
      if (r.kind == emu::RegionKind::Ddr) lowestDdr = std::min(lowestDdr, r.base);
      if (r.kind != emu::RegionKind::OnChip) continue;
      // The card names the multi-core group too, which is its global core.
      std::vector<CoreId> owners;
      for (const CoreId& core : r.owners)
        if (static_cast<uint32_t>(core.core) != 0xfffd) owners.push_back(core);
      std::sort(owners.begin(), owners.end());
      card.push_back({r.base, r.size, owners});
    }
    std::sort(card.begin(), card.end(), [](const OnChipRegion& a, const OnChipRegion& b) { return a.base < b.base; });
    const std::vector<OnChipRegion> regions = onChipRegions(platform);
    ASSERT_EQ(regions.size(), card.size());
    for (size_t i = 0; i < regions.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "0x" << std::hex << card[i].base);
      EXPECT_EQ(regions[i].base, card[i].base);
      EXPECT_EQ(regions[i].size, card[i].size);
      EXPECT_EQ(regions[i].cores, card[i].cores);
    }
    EXPECT_EQ(deviceMemoryBase(platform), lowestDdr);
  }
}

// A memory the description starts with nothing after it has no end to
// take, and is left out rather than given one.
TEST(OnChipRegions, AMemoryNothingFollowsIsLeftOut) {
  Platform platform("bellmir-rb");
  Platform::CoreInfo& core = platform.getClusterInfoMap().at(Cluster::Cluster0).getOrAddCoreInfo(Core::Core0);
  core.setAddress(Platform::MemorySection::DDR, 0xFFFFFFFFFFFFFFFF);
  ASSERT_EQ(deviceMemoryBase(platform), std::nullopt);
  const std::vector<OnChipRegion> regions = onChipRegions(platform);
  ASSERT_FALSE(regions.empty());
  EXPECT_EQ(regions.back().base + regions.back().size, 0x109000000u) << "the SRAM, which nothing follows, is out";
  EXPECT_FALSE(inOnChipMemoryOf(regions, {devtest::c00}, 0x109000000, 1));
}

// Which cores' on-chip memory holds a range, on both chip families: each
// core's own memories, adjoining ones as one, up to where the description
// starts the next; the memories a cluster's cores share, a Global4
// cluster's four SRAMs as one; never another core's, the registers, device
// memory or below the first memory.
TEST(OnChipRegions, HoldARangeOnlyForTheCoresThatOwnIt) {
  using devtest::c00;
  using devtest::c01;
  using devtest::c02;
  using devtest::c03;
  using devtest::c0g;
  using devtest::c10;
  using devtest::c13;
  const std::vector<CoreId> global4{c00, c01, c02, c03, c0g};
  struct Case {
    const char* hardware;
    const char* what;
    std::vector<CoreId> cores;
    uint64_t address;
    uint64_t size;
    bool held;
  };
  const Case cases[] = {
      {"tarsa-rb", "own IMEM", {c00}, 0x100840000, 0x100, true},
      {"tarsa-rb", "IMEM of core 1", {c00}, 0x101840000, 0x100, false},
      {"tarsa-rb", "IMEM of cluster 1 core 0", {c00}, 0x110840000, 0x100, false},
      {"tarsa-rb", "IMEM of core 1, for it", {c01}, 0x101840000, 0x100, true},
      {"tarsa-rb", "either core", {c00, c01}, 0x101840000, 0x100, true},
      {"tarsa-rb", "from IMEM on into CLMEM", {c00}, 0x1008fff00, 0x200, true},
      {"tarsa-rb", "RMEM up to core 1's BUFFER", {c00}, 0x100d00000, 0x300000, true},
      {"tarsa-rb", "past RMEM into core 1's BUFFER", {c00}, 0x100ffff00, 0x200, false},
      {"tarsa-rb", "the cluster's global IMEM", {c01}, 0x108800000, 0x100, true},
      {"tarsa-rb", "another cluster's global IMEM", {c10}, 0x108800000, 0x100, false},
      {"tarsa-rb", "CLMEM the global core shares", {c0g}, 0x100900000, 0x100, true},
      {"tarsa-rb", "to the end of cluster 0's last SRAM", {c03}, 0x10fffff00, 0x100, true},
      {"tarsa-rb", "a byte past it", {c03}, 0x10fffff00, 0x101, false},
      {"tarsa-rb", "to the end of the card's last SRAM", {c13}, 0x7fffff000, 0x1000, true},
      {"tarsa-rb", "a byte past it, into device memory", {c13}, 0x7fffff000, 0x1001, false},
      {"tarsa-rb", "a Global4 cluster's SRAM, 16 MiB and 4 KiB", global4, 0x109000000, 0x1001000, true},
      {"tarsa-rb", "the same for the global core alone", {c0g}, 0x109000000, 0x1001000, false},
      {"tarsa-rb", "a register", {c00}, 0x10300000, 4, false},
      {"tarsa-rb", "below the first memory", {c00}, 0xfffff000, 0x100, false},
      {"tarsa-rb", "device memory", {c00}, 0x800000000, 0x100, false},
      {"tarsa-rb", "past the address space", {c00}, 0xfffffffffffffff0, 0x100, false},
      {"tarsa-rb", "nothing", {c00}, 0x101840000, 0, true},
      {"tarsa-rb", "no core", {}, 0x100840000, 1, false},
      {"tarsa-rc", "RMEM up to LMEM, which the global core shares", {c00}, 0x100c00000, 0x400000, true},
      {"tarsa-rc", "LMEM alone, for the global core", {c0g}, 0x100d00000, 0x300000, true},
      {"tarsa-rc", "RMEM, for the global core", {c0g}, 0x100c00000, 0x100, false},
      {"tarsa-rc", "the L3 SRAM to its end", {c13}, 0x10f000000, 0x1000000, true},
      {"bellmir-ra", "SRAM to the end, up to device memory", {c00}, 0x7fffff000, 0x1000, true},
      {"bellmir-ra", "a byte past it", {c00}, 0x7fffff000, 0x1001, false},
      {"bellmir-ra", "SRAM, 16 MiB and 4 KiB from its start", {c0g}, 0x109000000, 0x1001000, true},
      {"bellmir-ra", "RMEM up to the global IMEM", {c00}, 0x100c00000, 0x7400000, true},
      {"bellmir-rb", "the global IMEM to the SRAM", {c00}, 0x108800000, 0x800000, true},
      {"bellmir-rb", "below the first memory", {c00}, 0xff000000, 0x100, false},
  };
  for (const Case& c : cases) {
    const Platform platform(c.hardware);
    EXPECT_EQ(inOnChipMemoryOf(onChipRegions(platform), c.cores, c.address, c.size), c.held)
        << c.hardware << ", " << c.what;
  }
  EXPECT_EQ(deviceMemoryBase(Platform("tarsa-rb")), 0x800000000u);
}

}  // namespace
}  // namespace quenlark
