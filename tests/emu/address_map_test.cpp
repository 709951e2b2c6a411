#include "emu/address_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "described_regions.h"
#include "emu/card_model.h"
#include "emu/write_scope.h"
#include "hwdep/hw_dep.h"

namespace {

using emu::RegionKind;
using quenlark::CoreId;

const emu::MemoryRegion* regionAt(const emu::AddressMap& map, uint64_t address) {
  for (const auto& r : map.regions)
    if (address >= r.base && address - r.base < r.size) return &r;
  return nullptr;
}

TEST(AddressMapTest, EveryCarriedHardwareGivesADisjointUsableMap) {
  for (const std::string& name : quenlark::Platform::getAvailableHardwareNames()) {
    SCOPED_TRACE(name);
    const emu::AddressMap map = emu::addressMapFor(name);
    EXPECT_EQ(map.hardwareName, name);
    ASSERT_FALSE(map.regions.empty());
    auto sorted = map.regions;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.base < b.base; });
    for (size_t i = 1; i < sorted.size(); ++i) {
      EXPECT_LE(sorted[i - 1].base + sorted[i - 1].size, sorted[i].base)
          << sorted[i - 1].name << " / " << sorted[i].name;
    }
    EXPECT_TRUE(std::any_of(map.regions.begin(), map.regions.end(),
                            [](const auto& r) { return r.kind == RegionKind::Ddr; }));
    // Every core can be started and watched through registers in the register file.
    ASSERT_FALSE(map.cores.empty());
    for (const auto& core : map.cores) {
      const auto* status = regionAt(map, core.status);
      ASSERT_NE(status, nullptr);
      EXPECT_EQ(status->kind, RegionKind::Registers);
      EXPECT_EQ(core.control, core.status + 8);
    }
    // The card takes every region of the map.
    emu::CardModel card(map);
    for (const auto& r : map.regions) EXPECT_TRUE(card.memory().covers(r.base, r.size)) << r.name;
  }
}

TEST(AddressMapTest, RegionsSitWhereTheDescriptionPutsThem) {
  const struct {
    const char* hardware;
    uint64_t address;
    RegionKind kind;
  } cases[] = {
      {"tarsa-rb", 0x100800000, RegionKind::OnChip},  // cluster0 core0 IMEM
      {"tarsa-rb", 0x112800000, RegionKind::OnChip},  // cluster1 core2 IMEM
      {"tarsa-rb", 0x119800000, RegionKind::OnChip},  // cluster1 core2 SRAM
      {"tarsa-rb", 0x108800000, RegionKind::OnChip},  // cluster0 global IMEM
      {"tarsa-rb", 0xB00000000, RegionKind::Ddr},     // cluster1 core2 DDR
      {"tarsa-rb", 0x1030206C, RegionKind::Registers},
      {"tarsa-rc", 0x10F000000, RegionKind::OnChip},  // L3SRAM
      {"bellmir-ra", 0x108000000, RegionKind::OnChip},
      {"bellmir-rb", 0x100A00000, RegionKind::OnChip},
      {"bellmir-rb", 0x800000000, RegionKind::Ddr},
      {"bellmir-rb-usb", 0x108C00000, RegionKind::OnChip},  // GLOBALRMEM
  };
  for (const auto& c : cases) {
    const auto map = emu::addressMapFor(c.hardware);
    const auto* r = regionAt(map, c.address);
    ASSERT_NE(r, nullptr) << c.hardware << " 0x" << std::hex << c.address;
    EXPECT_EQ(r->kind, c.kind) << r->name;
  }
  // Nothing is placed for regions the description marks as absent.
  EXPECT_EQ(regionAt(emu::addressMapFor("bellmir-rb-usb"), 0xFFFFFFFFFFFFFFFF), nullptr);
}

// Each on-chip region runs from its start to the next address the
// description gives, owned by every core whose record names the start, as
// the description's address tables place them; the last device memory is
// as large as the card carries.
TEST(AddressMapTest, RegionsRunToTheNextStartTheDescriptionGives) {
  const auto onChip = [](const emu::AddressMap& map) {
    std::vector<const emu::MemoryRegion*> regions;
    for (const auto& r : map.regions)
      if (r.kind == RegionKind::OnChip) regions.push_back(&r);
    return regions;
  };
  for (const zktest::DescribedCount& count : zktest::describedRegionCounts())
    EXPECT_EQ(onChip(emu::addressMapFor(count.hardware)).size(), count.regions) << count.hardware;
  for (const zktest::DescribedRegion& described : zktest::describedRegions()) {
    SCOPED_TRACE(::testing::Message() << described.hardware << ", " << described.what);
    const emu::AddressMap map = emu::addressMapFor(described.hardware);
    const auto* r = regionAt(map, described.base);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->kind, RegionKind::OnChip);
    EXPECT_EQ(r->base, described.base);
    EXPECT_EQ(r->size, described.end - described.base);
    std::vector<CoreId> owners = r->owners;
    std::sort(owners.begin(), owners.end());
    EXPECT_EQ(owners, described.cores);
  }
  const struct {
    const char* hardware;
    uint64_t base;
    uint64_t size;
  } ddr[] = {
      {"tarsa-rb", 0x800000000, 0x80000000},  // up to core 1's
      {"tarsa-rb", 0xB80000000, 0x80000000},  // the last: the card's own
      {"bellmir-ra", 0x800000000, 0x80000000},
  };
  for (const auto& d : ddr) {
    const emu::AddressMap map = emu::addressMapFor(d.hardware);
    const auto* r = regionAt(map, d.base);
    ASSERT_NE(r, nullptr) << d.hardware;
    EXPECT_EQ(r->kind, RegionKind::Ddr);
    EXPECT_EQ(r->base, d.base);
    EXPECT_EQ(r->size, d.size) << d.hardware;
  }
}

TEST(AddressMapTest, CoresAreThoseOfTheDescription) {
  const auto tarsa = emu::addressMapFor("tarsa-rb");
  EXPECT_EQ(tarsa.cores.size(), 10u);
  const auto has = [](const emu::AddressMap& map, CoreId core, uint64_t status) {
    return std::any_of(map.cores.begin(), map.cores.end(),
                       [&](const auto& c) { return c.core == core && c.status == status; });
  };
  EXPECT_TRUE(has(tarsa, {quenlark::Cluster::Cluster1, quenlark::Core::Core2}, 0x10301200));
  EXPECT_TRUE(has(tarsa, {quenlark::Cluster::Cluster0, quenlark::Core::GlobalCore}, 0x10300800));
  const auto bellmir = emu::addressMapFor("bellmir-rb");
  ASSERT_EQ(bellmir.cores.size(), 1u);
  EXPECT_TRUE(has(bellmir, {quenlark::Cluster::Cluster0, quenlark::Core::Core0}, 0x10300000));
  EXPECT_THROW(emu::addressMapFor("no-such-card"), std::invalid_argument);
}

// A memory several cores' records give belongs to each of them: the
// cluster's global instruction memory to all its cores, a memory the global
// core shares to it and the first core.
TEST(AddressMapTest, SharedRegionsNameEveryOwner) {
  using quenlark::Cluster;
  using quenlark::Core;
  const CoreId c00{Cluster::Cluster0, Core::Core0}, c01{Cluster::Cluster0, Core::Core1};
  const CoreId c02{Cluster::Cluster0, Core::Core2}, c03{Cluster::Cluster0, Core::Core3};
  const CoreId c0g{Cluster::Cluster0, Core::GlobalCore};
  const struct {
    uint64_t address;
    std::vector<CoreId> owners;
  } cases[] = {
      {0x108800000, {c00, c01, c02, c03, c0g}},
      {0x100900000, {c00, c0g}},
      {0x101800000, {c01}},
  };
  const auto map = emu::addressMapFor("tarsa-rb");
  for (const auto& c : cases) {
    const auto* r = regionAt(map, c.address);
    ASSERT_NE(r, nullptr);
    std::vector<CoreId> owners = r->owners;
    std::sort(owners.begin(), owners.end());
    EXPECT_EQ(owners, c.owners) << r->name;
    EXPECT_EQ(r->owners.front(), r->core) << r->name;
  }
}

// The writes of a stretch of the journal that strayed from the blocks
// allocated in it (while live) and the on-chip memory of the cores.
TEST(AddressMapTest, WritesOutsideTheBlocksAndCoresAreNamed) {
  using emu::EventKind;
  const auto map = emu::addressMapFor("tarsa-rb");
  const CoreId c00{quenlark::Cluster::Cluster0, quenlark::Core::Core0};
  const auto event = [](uint64_t seq, EventKind kind, uint64_t address, uint64_t size) {
    emu::Event e;
    e.seq = seq;
    e.kind = kind;
    e.address = address;
    e.size = size;
    return e;
  };
  const std::vector<emu::Event> events = {
      event(1, EventKind::Write, 0x800000000, 0x10),        // before its block: strays
      event(2, EventKind::BlockAllocate, 0x800000000, 0x2000),
      event(3, EventKind::Write, 0x800001000, 0x1000),      // inside
      event(4, EventKind::Write, 0x800001000, 0x1001),      // one byte past it
      event(5, EventKind::Write, 0x100840000, 0x100),       // core 0's IMEM
      event(6, EventKind::Write, 0x1008fff00, 0x200),       // IMEM on into its CLMEM
      event(7, EventKind::Write, 0x101840000, 0x100),       // core 1's IMEM
      event(8, EventKind::Read, 0x101840000, 0x100),        // reads are no writes
      event(9, EventKind::BlockFree, 0x800000000, 0x2000),
      event(10, EventKind::Write, 0x800001000, 0x10),       // after it went
  };
  const std::vector<std::string> stray = emu::writesOutside(map, events, {c00});
  ASSERT_EQ(stray.size(), 4u) << ::testing::PrintToString(stray);
  const char* const expected[] = {"#1 ", "#4 ", "#7 ", "#10 "};
  for (size_t i = 0; i < stray.size(); ++i) EXPECT_EQ(stray[i].rfind(expected[i], 0), 0u) << stray[i];
  EXPECT_TRUE(emu::writesOutside(map, events, {c00, {quenlark::Cluster::Cluster0, quenlark::Core::Core1}}).size() == 3);
}

}  // namespace
