/*
 * Checks how one bundle is rewritten for several copies of itself: per core, per cluster, or as a
 * single copy across the card. The fixture builds a source bundle, wraps it in a model, collects
 * that model's blocks and offset groups, and derives one address map per copy from them. Each test
 * hands a rewriter the source bundle together with a context holding those maps, then compares the
 * copies with addresses worked out from the maps or read from the platform. A test that changes
 * sections must lay the model out again before it rewrites. The last tests cover the lookups by
 * address without a fixture.
 */
#include "relocation/bundle_rewriting.h"

#include <gtest/gtest.h>

#include <optional>

#include "expansion_test_support.h"
#include "hwdep/hw_dep.h"
#include "kpx_model_builder.h"
#include "relocation/expansion.h"
#include "relocation/relocation_blocks.h"

namespace bundle_rewriting_tests {

using namespace quenlark;
using namespace zktest;
using kpx::CoreMode;
using kpx::SectionIdentifier;
using Addresses = std::vector<uint64_t>;

// The order matters: copy c of a per-core result is compared with entry c of this list.
const std::vector<CoreId> kCores = {{Cluster::Cluster0, Core::Core0},
                                    {Cluster::Cluster0, Core::Core1},
                                    {Cluster::Cluster0, Core::Core2},
                                    {Cluster::Cluster0, Core::Core3}};
// Cluster 1 comes second, so index 1 of a per-cluster result is the copy that has really moved.
const std::vector<Cluster> kClusters = {Cluster::Cluster0, Cluster::Cluster1};
// The copy list a rewriter does not read.
const std::vector<CoreId> kNoCores;
const std::vector<Cluster> kNoClusters;

// Casts the raw cluster and core numbers of the kpx side straight to the platform's enums, so it
// relies on both using the same numbering.
uint64_t memoryOf(const Platform& platform, uint32_t cluster, uint32_t core, Platform::MemorySection memory) {
  return platform.getClusterInfo(static_cast<Platform::Cluster>(cluster))
      .getCoreInfo(static_cast<Platform::Core>(core))
      .getAddress(memory);
}

// The expansion of one bundle's model for the four cores of cluster 0 and
// for both clusters, with everything the rewriters read kept alive.
class Rewriting : public ::testing::Test {
 protected:
  // Not const, because one test takes a memory away from a core. It must also stay declared before
  // the source bundle, whose initializer reads it and the layout.
  Platform platform{"tarsa-rb"};
  const BundleLayout at{};
  kpx::Bundle source = expandableBundle(platform, designationsFor(CoreMode::Single), at);
  std::vector<OffsetGroup> groups;
  RelocatableBlocks blocks;
  CoreAddressMaps coreMaps, clusterMaps;

  void SetUp() override { prepare(); }

  // Lays the model of the (changed) source bundle out again.
  void prepare() {
    // Groups and blocks are taken first because both sets of maps are computed from them. One slot
    // is requested here and the same 1 is passed to the maps and contexts. Calling value() on a
    // refused layout throws, so a broken setup ends the test before a rewriter runs.
    const kpx::Model model = makeModel({source}, kpx::HardwareVersion::TarsaRB);
    groups = activationsOf(model, 1)->getOffsetGroups();
    blocks = collectRelocationBlocks(model);
    coreMaps = buildCoreAddressMaps(blocks, groups, copyKeys(kCores), true, 1).value();
    clusterMaps = buildCoreAddressMaps(blocks, groups, copyKeys(kClusters), true, 1).value();
  }
  // Built afresh on each call, so a context requested after prepare() or a platform change
  // reflects the new state. The maps and the copy list must match: core maps with the core list,
  // cluster maps with the cluster list.
  ExpansionContext perCore() const { return {blocks, coreMaps, kCores, kNoClusters, groups, platform, true, 1}; }
  ExpansionContext perCluster() const { return {blocks, clusterMaps, kNoCores, kClusters, groups, platform, true, 1}; }
  // Replaces the whole list, so the given binaries are the bundle's only ones and index 0 is the
  // first of them.
  void setSections(std::vector<kpx::SectionBinary> sections) {
    source.setSectionBinaries(std::move(sections));
    prepare();
  }
};

TEST_F(Rewriting, DesignationsAreCopiedDesignationMajor) {
  // Two designations for four copies give eight entries, grouped by designation: designation 1 for
  // copy 2 is at 1 * 4 + 2 = 6.
  kpx::CoreConfig second = makeCore(kpx::kCluster0, kpx::kCore1, CoreMode::Single, 0, 32);
  source.setCores({source.getCores()[0], second});
  const auto rewritten = rewriteSingleCoreBundle(source, perCore());
  ASSERT_TRUE(rewritten);
  const auto& cores = rewritten->getCores();
  ASSERT_EQ(cores.size(), 8u);
  for (size_t d = 0; d < 2; ++d) {
    for (size_t c = 0; c < 4; ++c) {
      // Starting from the source designation and replacing just cluster and core makes the
      // comparison also prove that the remaining fields are carried over.
      kpx::CoreConfig expected = source.getCores()[d];
      expected.cluster = kpx::kCluster0;
      expected.core = static_cast<uint32_t>(kCores[c].core);
      EXPECT_EQ(cores[d * 4 + c], expected) << "designation " << d << ", copy " << c;
    }
  }
}

// On-chip binaries go to the memory of the copy's core; kinds that cannot be
// placed per copy fail the rewrite.
TEST_F(Rewriting, OnChipSectionsByKind) {
  using M = Platform::MemorySection;
  // The memory whose address the copies must get; an empty value means that both rewriters must
  // refuse the kind.
  struct Case {
    SectionIdentifier id;
    std::optional<M> memory;
  };
  const Case cases[] = {{SectionIdentifier::IMEM, M::IMEM},
                        {SectionIdentifier::IMEM_INITSTART, M::IMEM},
                        {SectionIdentifier::IMEM_CACHE_REARRANGE, M::IMEM},
                        {SectionIdentifier::CLMEM, M::CLMEM},
                        {SectionIdentifier::DLMEM, M::DLMEM},
                        {SectionIdentifier::SRAM, M::SRAM},
                        {SectionIdentifier::IMEM_INIT, std::nullopt},
                        {SectionIdentifier::IMEM_CACHE, std::nullopt},
                        {static_cast<SectionIdentifier>(8), std::nullopt},
                        {SectionIdentifier::Error, std::nullopt}};
  const kpx::CoreConfig home = source.getCores()[0];
  for (const Case& c : cases) {
    // The expected addresses below are read from the platform, so 0x1234 must not influence where
    // an on-chip binary ends up.
    setSections({makeSection(c.id, 0x40, {makeTarget(home, 0x1234)})});
    const auto single = rewriteSingleCoreBundle(source, perCore());
    const auto multi = rewriteMultiCoreBundle(source, perCluster());
    ASSERT_EQ(single.has_value(), c.memory.has_value()) << int(c.id);
    ASSERT_EQ(multi.has_value(), c.memory.has_value()) << int(c.id);
    // A refused kind has no result to look into, and dereferencing it below would be undefined.
    if (!c.memory) continue;
    // These locals hide the fixture's methods of the same names for the rest of the loop body, so
    // both rewrites have to come before them.
    Addresses perCore, perCluster;
    for (CoreId id : kCores)
      perCore.push_back(memoryOf(platform, copyKey(id.cluster), static_cast<uint32_t>(id.core), *c.memory));
    // The binary's target is on core 0, and a cluster copy keeps the core number, so core 0 of
    // each cluster is expected.
    for (Cluster cluster : kClusters)
      perCluster.push_back(memoryOf(platform, copyKey(cluster), kpx::kCore0, *c.memory));
    EXPECT_EQ(targetAddresses(single->getSectionBinaries()[0].targets), perCore) << int(c.id);
    EXPECT_EQ(targetAddresses(multi->getSectionBinaries()[0].targets), perCluster) << int(c.id);
  }
}

// A core the hardware gives no such memory, or a cluster it lacks, has no
// place for the binary: the rewrite fails instead of loading it at 0.
TEST_F(Rewriting, AnOnChipBinaryWithoutAPlaceFailsTheRewrite) {
  const kpx::CoreConfig home = source.getCores()[0];
  setSections({makeSection(SectionIdentifier::CLMEM, 0x40, {makeTarget(home, 0x1234)})});
  // The same bundle rewrites while core 2 still has its CLMEM, which ties the failure below to the
  // changed platform.
  ASSERT_TRUE(rewriteSingleCoreBundle(source, perCore()));

  auto& cluster0 = platform.getOrAddClusterInfo(Platform::Cluster::Cluster0);
  // The replacement for core 2 is given an IMEM address and nothing else. That address is read
  // before the swap, while the old entry is still in place. One copy out of four without a CLMEM
  // is enough to fail the whole rewrite.
  Platform::CoreInfo bare(&cluster0, Platform::Core::Core2);
  bare.setAddress(Platform::MemorySection::IMEM,
                  memoryOf(platform, kpx::kCluster0, kpx::kCore2, Platform::MemorySection::IMEM));
  cluster0.setCoreInfo(Platform::Core::Core2, bare);
  EXPECT_FALSE(rewriteSingleCoreBundle(source, perCore()));

  const Platform oneCluster{"bellmir-ra"};
  // The maps still hold an entry for cluster 1, so the missing place comes from the platform and
  // not from a missing map.
  const ExpansionContext context{blocks, clusterMaps, kNoCores, kClusters, groups, oneCluster, true, 1};
  EXPECT_FALSE(rewriteMultiCoreBundle(source, context));
}

// Placements move as far as the block that holds them; one outside every
// block, or a copy without an address map, fails.
TEST_F(Rewriting, TargetsMoveWithTheirBlockPerCopy) {
  const kpx::CoreConfig home = source.getCores()[0];
  // The address lies 0x123 bytes into the scratch block, so each copy must land 0x123 bytes into
  // its own instance of that block.
  const auto moved = rewriteTargetsPerCore({makeTarget(home, at.scratch() + 0x123)}, perCore());
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->size(), 4u);
  for (size_t c = 0; c < 4; ++c) {
    const uint64_t instance = coreMaps.at(copyKey(kCores[c])).at(at.scratch());
    EXPECT_EQ((*moved)[c].address, instance + 0x123);
    EXPECT_EQ((*moved)[c].placementId(), copyKey(kCores[c]));
  }
  // A placement that names its own core pair moves it too.
  kpx::Target own = makeTarget(home, at.input());
  // The target now names a cluster and core besides those in its core configuration; the copy has
  // to change the cluster in both places and leave the core number alone.
  own.cluster = kpx::kCluster0;
  own.core = kpx::kCore0;
  const auto byCluster = rewriteTargetsPerCluster({own}, perCluster());
  ASSERT_TRUE(byCluster);
  EXPECT_EQ((*byCluster)[1].cluster, kpx::kCluster1);
  EXPECT_EQ((*byCluster)[1].coreConfig.cluster, kpx::kCluster1);
  EXPECT_EQ((*byCluster)[1].core, kpx::kCore0);

  // Block ends are exclusive: base plus size is the first address outside the scratch block.
  EXPECT_FALSE(rewriteTargetsPerCore({makeTarget(home, at.scratch() + BundleLayout::kScratchSize)}, perCore()));
  // The address maps could still translate the input's base, but with no block to hold it the
  // placement is refused.
  const RelocatableBlocks none;
  EXPECT_FALSE(rewriteTargetsPerCore({makeTarget(home, at.input())},
                                     {none, coreMaps, kCores, kNoClusters, groups, platform, true, 1}));
  // An empty target list is a success with an empty result, even when there are no blocks.
  EXPECT_EQ(rewriteTargetsPerCore({}, {none, coreMaps, kCores, kNoClusters, groups, platform, true, 1}),
            std::vector<kpx::Target>{});
  // The core maps were built for cluster 0, so this copy has no map, which fails the target list
  // and the whole bundle alike.
  const std::vector<CoreId> stranger = {{Cluster::Cluster1, Core::Core0}};
  EXPECT_FALSE(rewriteTargetsPerCore({makeTarget(home, at.input())},
                                     {blocks, coreMaps, stranger, kNoClusters, groups, platform, true, 1}));
  EXPECT_FALSE(rewriteSingleCoreBundle(source, {blocks, coreMaps, stranger, kNoClusters, groups, platform, true, 1}));
}

TEST_F(Rewriting, InitStartProgramsGoToTheCopysInstructionMemory) {
  const auto multi = rewriteMultiCoreBundle(source, perCluster());
  ASSERT_TRUE(multi);
  // Records are grouped like designations: the main program for clusters 0 and 1, then the
  // init-start program for both. Index 1 * 2 + 1 = 3 is therefore the init-start record of the
  // cluster 1 copy.
  EXPECT_EQ(multi->getRelocationInfo()[3].values,
            Addresses{memoryOf(platform, kpx::kCluster1, kpx::kCore0, Platform::MemorySection::IMEM)});

  // A program on core 2 of cluster 0 goes to core 2 of cluster 1.
  auto infos = source.getRelocationInfo();
  // The record carries an address and no core, so the rewriter has to find the core from the
  // address before it can choose the one in the other cluster.
  infos[1].values = {memoryOf(platform, kpx::kCluster0, kpx::kCore2, Platform::MemorySection::IMEM)};
  source.setRelocationInfo(infos);
  const auto moved = rewriteMultiCoreBundle(source, perCluster());
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->getRelocationInfo()[3].values,
            Addresses{memoryOf(platform, kpx::kCluster1, kpx::kCore2, Platform::MemorySection::IMEM)});

  // An address that is no core's instruction memory.
  infos[1].values = {0x1234};
  source.setRelocationInfo(infos);
  EXPECT_FALSE(rewriteSingleCoreBundle(source, perCore()));
  EXPECT_FALSE(rewriteMultiCoreBundle(source, perCluster()));
}

// A global-8 copy is laid out under key 0 and keeps its cores.
TEST_F(Rewriting, Global8NeedsTheMapUnderKeyZero) {
  const std::vector<Cluster> global8 = {Cluster::Cluster0};
  // Any complete layout will do here, so the first core copy's map is borrowed and filed under key
  // 0.
  const CoreAddressMaps underZero = {{0, coreMaps.begin()->second}};
  const auto rewritten =
      rewriteGlobal8CoreBundle(source, {blocks, underZero, kNoCores, global8, groups, platform, true, 1});
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->getCores(), source.getCores());
  // This section is on-chip, so its targets must come through unchanged instead of being looked up
  // in the map.
  EXPECT_EQ(rewritten->getSectionBinaries()[3].targets, source.getSectionBinaries()[3].targets);
  const auto targets = rewriteTargetsGlobal8(source.getInputs()[0].targets,
                                             {blocks, underZero, kNoCores, global8, groups, platform, true, 1});
  ASSERT_TRUE(targets);
  EXPECT_EQ((*targets)[0].coreConfig, source.getInputs()[0].targets[0].coreConfig);
  // The same layouts filed under core keys do not help: without an entry for key 0 the rewrite
  // fails.
  EXPECT_FALSE(rewriteGlobal8CoreBundle(source, {blocks, coreMaps, kNoCores, global8, groups, platform, true, 1}));
}

TEST(FindCoreByImemAddress, EveryCoreOfTheCardAndNothingElse) {
  const Platform platform{"tarsa-rb"};
  for (uint32_t cluster : {kpx::kCluster0, kpx::kCluster1}) {
    for (uint32_t core : {kpx::kCore0, kpx::kCore1, kpx::kCore2, kpx::kCore3, kpx::kGlobalCore}) {
      const auto found =
          findCoreByImemAddress(memoryOf(platform, cluster, core, Platform::MemorySection::IMEM), platform);
      ASSERT_TRUE(found);
      // An address reveals the cluster and core but not the mode, so the mode is expected to be
      // Error.
      kpx::CoreConfig expected;
      expected.cluster = cluster;
      expected.core = core;
      expected.coreMode = CoreMode::Error;
      EXPECT_EQ(*found, expected);
    }
  }
  // The match is on instruction memory alone: another memory of a real core, or address 0, finds
  // nothing.
  EXPECT_FALSE(
      findCoreByImemAddress(memoryOf(platform, kpx::kCluster0, kpx::kCore0, Platform::MemorySection::DDR), platform));
  EXPECT_FALSE(findCoreByImemAddress(0, platform));
}

TEST(FindRegionContaining, TheBlockThatHoldsTheAddress) {
  // The two blocks cover 0x1000 to 0x10ff and 0x2000 to 0x2fff. The addresses tried are the last
  // byte of one, the first of the other, and the nearest ones outside.
  const RelocatableBlocks blocks = {{0x1000, {0x1000, 0x100, 4, {}}}, {0x2000, {0x2000, 0x1000, 5, {}}}};
  EXPECT_EQ(findRegionContaining(blocks, 0x10ff), (BlockInfo{0x1000, 0x100, 4}));
  EXPECT_EQ(findRegionContaining(blocks, 0x2000), (BlockInfo{0x2000, 0x1000, 5}));
  for (uint64_t outside : {0x0, 0xfff, 0x1100, 0x3000}) EXPECT_FALSE(findRegionContaining(blocks, outside));
  EXPECT_FALSE(findRegionContaining({}, 0x1000));
  // Translation needs an exact entry: 0x11 is not derived from the entry for 0x10.
  EXPECT_EQ(translateAddress({{0x10, 0x20}}, 0x10), 0x20u);
  EXPECT_FALSE(translateAddress({{0x10, 0x20}}, 0x11));
}

}  // namespace bundle_rewriting_tests
