/*
 * Checks how a model compiled for one fixed DDR chunk is moved to the address that was granted.
 * The fixture builds a bundle with targets inside, below and past the chunk and passes it through
 * the model writer and reader. The tests then hand it over with a placement, a map from the
 * requested base to the granted base and size. One path rewrites the bundles, one also keeps the
 * moved cache designations, and one turns a placement into a signed 32-bit offset. Source models
 * are compared with copies taken earlier, since a move must leave them unchanged.
 */
#include <gtest/gtest.h>

#include "graph/npu_op_desc.h"
#include "hwdep/hw_dep.h"
#include "kpx_model_builder.h"
#include "log_capture.h"
#include "relocation/fixed_address_relocation.h"
#include "relocation_test_support.h"

namespace {

using namespace quenlark;
using namespace zktest;
using spdlog::level::err;
using Strings = std::vector<std::string>;
using Addresses = std::vector<uint64_t>;
using Section = kpx::SectionIdentifier;

constexpr uint64_t A = 0x40000000;  // the one chunk asked for
// The chunk's range is half open: A + kSpan is the first address outside it, and the second weight
// target sits exactly there to test the upper edge.
constexpr uint64_t kSpan = 0x100000;

class FixedAddress : public ::testing::Test {
 protected:
  const Platform platform{"bellmir-ra"};
  const kpx::CoreConfig core = makeCore(kpx::kCluster0, kpx::kCore0);

  // A bundle compiled for the chunk [A, A + kSpan), with an input below it, a
  // weight copy just past it and an on-chip program at an address inside it.
  kpx::Model model() const {
    kpx::Bundle b = makeBundle({core});
    // One input has a target on each side of the chunk's lower edge, so the move has to be decided
    // for each target and not for the input as a whole.
    b.setInputs({makeInput({4, 4, 16}, {4, 4, 16}, {4, 4, 16},
                           {makeTarget(core, A + 0x1000), makeTarget(core, A - 0x1000)})});
    b.setOutputs({makeOutput({2, 2, 8}, {2, 2, 8}, {2, 2, 8}, {makeTarget(core, A + 0x2000)})});
    b.setSectionBinaries({makeSection(Section::DDR_IMEM, 0x1000, {makeTarget(core, A)}),
                          makeSection(Section::DDR_weight, 0x8000, {makeTarget(core, A + 0x8000),
                                                                    makeTarget(core, A + kSpan)}),
                          makeSection(Section::IMEM, 0x100, {makeTarget(core, A + 0x10)})});
    kpx::CacheDesignation cache;
    cache.name = "kv";
    cache.type = kpx::CacheType::Batch;
    cache.size = 0x800;
    // The designation and its batch 0 hold the same address. A move is expected to change the one
    // in the batch and to keep this one.
    cache.targets = {makeTarget(core, A + 0x4000)};
    cache.batches = {{0, {makeTarget(core, A + 0x4000)}}};
    b.setCacheDesignations({cache});
    // The record covers just 0x1000 bytes, yet the target at A + 0x8000 is expected to move, so
    // this size does not bound what moves.
    b.setRelocationInfo({makeRelocation({{A, 0x1000, 0}})});
    return writeAndRead(makeModel({b}));
  }
  uint64_t ddrOfCore0() const {
    return platform.getClusterInfo(Platform::Cluster::Cluster0)
        .getCoreInfo(Platform::Core::Core0)
        .getAddress(constant::platform::MemorySection::DDR);
  }
};

// Whatever lies in the chunk moves with it; what lies outside it (below, or
// past its end) and the cores' on-chip memories stay.
TEST_F(FixedAddress, AddressesInsideTheChunkMoveWithIt) {
  const kpx::Model source = model();
  for (uint64_t granted : {A + 0x200000000, A - 0x10000000}) {
    SCOPED_TRACE(granted);
    // For the lower grant the subtraction wraps to 2^64 - 0x10000000. Adding d wraps back, so A +
    // 0x1000 + d is 0x30001000 and one formula serves moves in both directions.
    const uint64_t d = granted - A;
    const auto bundles = relocateOldBlocks(source, {{A, {granted, kSpan}}});
    ASSERT_TRUE(bundles);
    ASSERT_EQ(bundles->size(), 1u);
    const kpx::Bundle& moved = (*bundles)[0];
    const kpx::Bundle& before = source.getBundles()[0];
    EXPECT_EQ(addressesOf(moved.getInputs()[0].targets), (Addresses{A + 0x1000 + d, A - 0x1000}));
    EXPECT_EQ(addressesOf(moved.getOutputs()[0].targets), Addresses{A + 0x2000 + d});
    const auto& sections = moved.getSectionBinaries();
    EXPECT_EQ(addressesOf(sections[0].targets), Addresses{granted});
    EXPECT_EQ(addressesOf(sections[1].targets), (Addresses{A + 0x8000 + d, A + kSpan}));
    EXPECT_EQ(addressesOf(sections[2].targets), Addresses{A + 0x10});
    const kpx::CacheDesignation& cache = moved.getCacheDesignations()[0];
    EXPECT_EQ(cache.targets, before.getCacheDesignations()[0].targets);
    EXPECT_EQ(addressesOf(cache.batches[0].targets), Addresses{A + 0x4000 + d});
    EXPECT_EQ(moved.getRelocationInfo(), before.getRelocationInfo());
    EXPECT_EQ(moved.getCores(), before.getCores());
    EXPECT_EQ(moved.getInputs()[0].targets[0].coreConfig, before.getInputs()[0].targets[0].coreConfig);
  }
}

TEST_F(FixedAddress, ExactlyOneChunkIsAccepted) {
  const kpx::Model m = model();
  const kpx::Model before = m;
  const std::vector<NPUOpDesc> descs = describeBundles(m, platform);
  const std::vector<kpx::CacheDesignation> caches = descs[0].cacheDesignations;
  for (const BlockPlacement& placement :
       {BlockPlacement{}, BlockPlacement{{A, {0x80000000, kSpan}}, {A + 0x100000000, {0x180000000, 0x1000}}}}) {
    LogCapture log;
    EXPECT_FALSE(relocateOldBlocks(m, placement));
    EXPECT_FALSE(relocateOldModelCopy(m, descs, placement));
    const std::string count = fmt::format("relocateOldBlocks expects exactly 1 block, got {}", placement.size());
    // The first call logs the count once; the second logs the same count and adds its own line,
    // hence three messages in this order.
    EXPECT_EQ(log.messages(err), (Strings{count, count, "[RELOCATION] KPX relocation failed."}));
    EXPECT_TRUE(sameBundles(m.getBundles(), before.getBundles()));
    // Compares addresses, not contents: a descriptor refers to the bundle stored in m, so m has to
    // outlive descs.
    EXPECT_EQ(&descs[0].getBundle(), &m.getBundles()[0]);
    EXPECT_EQ(descs[0].cacheDesignations, caches);
  }
}

TEST_F(FixedAddress, TheDramBaseOffsetIsTheLow32BitsOfTheChunksDistanceFromTheDdrWindow) {
  const uint64_t ddr = ddrOfCore0();
  // With a window at 0, the fallback for a missing core tested below would give the same offsets
  // as the real base.
  ASSERT_NE(ddr, 0u);
  EXPECT_EQ(dramBaseOffset({{A, {ddr, kSpan}}}, platform), 0);
  EXPECT_EQ(dramBaseOffset({{A, {ddr + 0x1234, kSpan}}}, platform), 0x1234);
  EXPECT_EQ(dramBaseOffset({{A, {ddr + 0x100000005, kSpan}}}, platform), 5);
  // The low 32 bits of the distance are 0xfffffff0, which read as a signed number is -16.
  EXPECT_EQ(dramBaseOffset({{A, {ddr - 0x10, kSpan}}}, platform), -16);
  // Of several chunks the one asked for lowest counts.
  EXPECT_EQ(dramBaseOffset({{A + kSpan, {ddr + 0x100, kSpan}}, {A, {ddr + 8, kSpan}}}, platform), 8);
  EXPECT_EQ(dramBaseOffset({}, platform), 0);
  // A description without the core measures from 0, without changing it.
  Platform without = platform;
  without.getClusterInfoMap().erase(Platform::Cluster::Cluster0);
  EXPECT_EQ(dramBaseOffset({{A, {0x1200000044, kSpan}}}, without), 0x44);
  EXPECT_EQ(platform.getClusterInfo(Platform::Cluster::Cluster0).getCores().size(),
            Platform("bellmir-ra").getClusterInfo(Platform::Cluster::Cluster0).getCores().size());
}

// A launch keeps the moved bundles and what the descriptors designate in
// them as its own; model and descriptors stay as creation made them.
TEST_F(FixedAddress, MovedCopyLeavesTheModelAndItsDescriptors) {
  const kpx::Model m = model();
  const kpx::Model source = m;
  const std::vector<NPUOpDesc> descs = describeBundles(m, platform);
  const std::vector<kpx::CacheDesignation> caches = descs[0].cacheDesignations;
  const BlockPlacement placement = {{A, {ddrOfCore0() + 0x300000, kSpan}}};
  const auto moved = relocateOldModelCopy(m, descs, placement);
  ASSERT_TRUE(moved);
  EXPECT_EQ(dramBaseOffset(placement, platform), 0x300000);
  EXPECT_TRUE(sameBundles(moved->bundles, *relocateOldBlocks(source, placement)));
  ASSERT_EQ(moved->cacheDesignations.size(), 1u);
  EXPECT_EQ(moved->cacheDesignations[0], moved->bundles[0].getCacheDesignations());
  // The batch targets moved with the chunk, so the launch's designations must differ from those
  // the descriptors still hold.
  EXPECT_NE(moved->cacheDesignations[0], caches);
  EXPECT_TRUE(moved->records.programRelocations.empty());
  EXPECT_TRUE(sameBundles(m.getBundles(), source.getBundles()));
  EXPECT_EQ(&descs[0].getBundle(), &m.getBundles()[0]);
  EXPECT_EQ(descs[0].cacheDesignations, caches);
}

}  // namespace
