// The sorted lookups of a bundle's relocation blocks and sections: the
// block that holds an address (nested, overlapping and shared starts
// included) and the section a range reaches, each the same as a walk over
// every block or section finds, on hand-made bundles and on random ones.

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

#include "graph/bundle_extents.h"
#include "kpx_model_builder.h"

namespace bundle_extents_test {
namespace {

using namespace quenlark;
using Extent = BundleExtents::Extent;

const kpx::CoreConfig kCore = zktest::makeCore(kpx::kCluster0, kpx::kCore0);

// What the lookups stand for: every block walked in file order, the one
// with the highest start that holds the address kept (the first of equal
// starts); every section placement walked, the lowest one the range reaches.
std::optional<Extent> walkBlocks(const kpx::Bundle& bundle, uint64_t address) {
  std::optional<Extent> found;
  for (const kpx::RelocationInfo& relocation : bundle.getRelocationInfo())
    for (const auto& [key, block] : relocation.blocks) {
      if (address < key || address - key >= block.size) continue;
      if (found && key <= found->start) continue;
      found = Extent{key, static_cast<UInt128>(key) + block.size};
    }
  return found;
}

std::optional<Extent> walkSections(const kpx::Bundle& bundle, uint64_t start, UInt128 end) {
  std::optional<Extent> found;
  for (const kpx::SectionBinary& section : bundle.getSectionBinaries()) {
    if (!kpx::isDeviceMemorySection(section.sectionIdentifier) || section.payloadSize == 0) continue;
    for (const kpx::Target& target : section.targets) {
      const UInt128 placedEnd = static_cast<UInt128>(target.address) + section.payloadSize;
      if (target.address >= end || start >= placedEnd) continue;
      if (!found || target.address < found->start) found = Extent{target.address, placedEnd};
    }
  }
  return found;
}

void expectSame(const std::optional<Extent>& found, const std::optional<Extent>& walked) {
  ASSERT_EQ(found.has_value(), walked.has_value());
  if (!found) return;
  EXPECT_EQ(found->start, walked->start);
  EXPECT_TRUE(found->end == walked->end);
}

kpx::Bundle withBlocks(const std::vector<std::vector<kpx::RelocationBlock>>& records) {
  kpx::Bundle bundle = zktest::makeBundle({kCore});
  std::vector<kpx::RelocationInfo> infos;
  for (const auto& blocks : records) infos.push_back(zktest::makeRelocation(blocks));
  bundle.setRelocationInfo(infos);
  return bundle;
}

TEST(BundleExtents, TheBlockThatHoldsAnAddressIsTheOneRelocationMovesItWith) {
  // A large block, a small one nested in it, a block of the same start as
  // the small one in a later record, one that runs past the address space,
  // and an empty one.
  const kpx::Bundle bundle = withBlocks({{{0x1000, 0x10000, 1}, {0x4000, 0x100, 2}, {0x20000, 0x10, 0}},
                                         {{0x4000, 0x2000, 1}, {0xfffffffffffff000, 0x2000, 2}, {0x30000, 0, 1}}});
  const BundleExtents extents(bundle);
  EXPECT_TRUE(extents.relocatable());
  struct Probe {
    uint64_t address;
    std::optional<uint64_t> start;
  };
  const Probe probes[] = {{0xfff, std::nullopt}, {0x1000, 0x1000},  {0x3fff, 0x1000},  {0x4000, 0x4000},
                          {0x40ff, 0x4000},      {0x4100, 0x4000},  {0x5fff, 0x4000},  {0x6000, 0x1000},
                          {0x10fff, 0x1000},     {0x11000, std::nullopt}, {0x2000f, 0x20000}, {0x20010, std::nullopt},
                          {0x30000, std::nullopt}, {0xffffffffffffffff, 0xfffffffffffff000}};
  for (const Probe& probe : probes) {
    SCOPED_TRACE(testing::Message() << std::hex << probe.address);
    const std::optional<Extent> found = extents.blockHolding(probe.address);
    ASSERT_EQ(found.has_value(), probe.start.has_value());
    if (found) {
      EXPECT_EQ(found->start, *probe.start);
    }
    expectSame(found, walkBlocks(bundle, probe.address));
  }
  // The first record's block of a shared start is the one kept.
  EXPECT_TRUE(extents.blockHolding(0x4000)->end == 0x4100);
  EXPECT_FALSE(BundleExtents(zktest::makeBundle({kCore})).relocatable());
}

TEST(BundleExtents, ARangeReachesTheLowestSectionItOverlaps) {
  kpx::Bundle bundle = zktest::makeBundle({kCore});
  bundle.setSectionBinaries(
      {zktest::makeSection(kpx::SectionIdentifier::DDR_IMEM, 0x100,
                           {zktest::makeTarget(kCore, 0x8000), zktest::makeTarget(kCore, 0x2000)}),
       // Written nowhere in device memory, or of no bytes: never reached.
       zktest::makeSection(kpx::SectionIdentifier::IMEM, 0x100, {zktest::makeTarget(kCore, 0x1000)}),
       zktest::makeSection(kpx::SectionIdentifier::DDR, 0, {zktest::makeTarget(kCore, 0x6000)}),
       zktest::makeSection(kpx::SectionIdentifier::DDR_weight, 0x4000, {zktest::makeTarget(kCore, 0x1800)})});
  const BundleExtents extents(bundle);
  struct Probe {
    uint64_t start, end;
    std::optional<uint64_t> section;
  };
  const Probe probes[] = {{0x0, 0x1800, std::nullopt}, {0x0, 0x1801, 0x1800}, {0x1000, 0x1100, std::nullopt},
                          {0x2050, 0x2060, 0x1800},     {0x5800, 0x8000, std::nullopt}, {0x5800, 0x8001, 0x8000},
                          {0x80ff, 0x9000, 0x8000},     {0x8100, 0x9000, std::nullopt}, {0x5000, 0x5001, 0x1800},
                          {0x6000, 0x6001, std::nullopt}};
  for (const Probe& probe : probes) {
    SCOPED_TRACE(testing::Message() << std::hex << probe.start << "-" << probe.end);
    const std::optional<Extent> found = extents.sectionReached(probe.start, probe.end);
    ASSERT_EQ(found.has_value(), probe.section.has_value());
    if (found) {
      EXPECT_EQ(found->start, *probe.section);
    }
    expectSame(found, walkSections(bundle, probe.start, probe.end));
  }
}

// Random blocks and sections crowded into a small range, so that they nest,
// overlap and share starts: every lookup agrees with the walk.
TEST(BundleExtents, RandomBundlesAgreeWithTheWalk) {
  std::mt19937_64 random(20261215);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::vector<kpx::RelocationBlock>> records(1 + random() % 3);
    for (auto& blocks : records)
      for (int b = 0; b < 12; ++b)
        blocks.push_back({(random() % 64) * 16, (random() % 24) * 16, static_cast<uint8_t>(random() % 3)});
    kpx::Bundle bundle = withBlocks(records);
    std::vector<kpx::SectionBinary> sections;
    for (int s = 0; s < 6; ++s) {
      std::vector<kpx::Target> targets;
      for (int t = 0; t < 3; ++t) targets.push_back(zktest::makeTarget(kCore, (random() % 64) * 16));
      sections.push_back(zktest::makeSection(kpx::SectionIdentifier::DDR_Etc, (random() % 8) * 16, targets));
    }
    bundle.setSectionBinaries(sections);
    const BundleExtents extents(bundle);
    for (uint64_t address = 0; address < 1100; address += 8) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", address " << address);
      expectSame(extents.blockHolding(address), walkBlocks(bundle, address));
      const uint64_t end = address + random() % 200;
      expectSame(extents.sectionReached(address, end), walkSections(bundle, address, end));
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace bundle_extents_test
