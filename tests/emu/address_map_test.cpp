#include "emu/address_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "emu/card_model.h"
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

}  // namespace
