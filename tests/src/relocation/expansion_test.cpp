/*
 * Checks the expansion of a relocatable model from the bottom up: which blocks copies may share,
 * where the layout puts slots and blocks, what each bundle kind turns into, and the model-level
 * step that replaces the bundles. Sharing decides how many instances a block needs, the instance
 * counts decide the address maps, and the maps decide the addresses in the expanded bundles. The
 * expansion tests build a model, ask the slot manager for offset groups and a slot count, and pass
 * both to the expansion. The group layout and slot count must come from the same manager, or the
 * expected addresses do not hold.
 */
#include "relocation/expansion.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "expansion_test_support.h"
#include "hwdep/hw_dep.h"
#include "kpx_model_builder.h"
#include "log_capture.h"
#include "relocation/relocation.h"
#include "relocation/relocation_blocks.h"
#include "relocation_test_support.h"
#include "scoped_env.h"

namespace expansion_tests {

using namespace quenlark;
using namespace zktest;
using kpx::CoreMode;
using spdlog::level::err;
using Addresses = std::vector<uint64_t>;
using Strings = std::vector<std::string>;

// Start of the new layout; the expected addresses below are written as offsets from it.
constexpr uint64_t X = kExpandedAddressBase;
constexpr CoreId c00{Cluster::Cluster0, Core::Core0}, c01{Cluster::Cluster0, Core::Core1},
    c02{Cluster::Cluster0, Core::Core2}, c03{Cluster::Cluster0, Core::Core3};
// Copy i of a per-core expansion belongs to entry i, and the expected addresses count instances in
// this order.
const std::vector<CoreId> kFourCores = {c00, c01, c02, c03};
const std::vector<Cluster> kBothClusters = {Cluster::Cluster0, Cluster::Cluster1};

// The encoded addresses are absolute and lie inside the block, so each one needs an entry of its
// own in an address map.
RelocatableBlock block(uint64_t base, uint64_t size, uint8_t type, std::set<uint64_t> relocAddresses = {}) {
  return {base, size, type, std::move(relocAddresses)};
}

// Makes a group with a single member. The size is that of one slot and is independent of the
// member's: block A has 0x100 bytes but is given slots of 0x1000.
OffsetGroup group(const RelocatableBlock& member, uint64_t size, uint8_t kind = OffsetGroup::kInputs) {
  OffsetGroup g;
  g.size = size;
  g.bundles = {0};
  g.blocks[member.address] = {member.address, member.size, member.blockType};
  g.kind = kind;
  return g;
}

TEST(IsShareableRegion, ByBlockTypeActivationFlagAndEnvironment) {
  struct Case {
    // No value stands for an unset variable, which is a different case from one set to the empty
    // string.
    std::optional<std::string> noSharing;
    bool allowActivation;
    std::vector<bool> byType;  // types 0 to 6
  };
  // Types 3 and 5 are shareable by default, and types 1 and 2 join them when activations are
  // allowed. Setting the variable to 1 overrides both, while 0 and the empty string behave as if
  // it were unset.
  const Case cases[] = {
      {std::nullopt, false, {false, false, false, true, false, true, false}},
      {std::nullopt, true, {false, true, true, true, false, true, false}},
      {"0", true, {false, true, true, true, false, true, false}},
      {"", true, {false, true, true, true, false, true, false}},
      {"1", true, {false, false, false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    // Lives for one round of the loop, so each case starts with its own setting of the variable.
    ScopedEnv env("ZKRUNTIME_RELOCATION_NO_SHARING", c.noSharing);
    for (uint8_t type = 0; type <= 6; ++type)
      EXPECT_EQ(isShareableRegion(block(0x1000, 0x100, type), c.allowActivation), c.byType[type])
          << "type " << int{type} << ", variable " << c.noSharing.value_or("unset") << ", activations "
          << c.allowActivation;
  }
}

// An input block A (with an encoded address inside), an ordinary block P
// whose size is not whole pages, a type-4 block H lying above where the
// layout gets to, and a weight block W.
class AddressMaps : public ::testing::Test {
 protected:
  // The blocks come before the map and the groups because members are initialized in declaration
  // order and both are built from them.
  const RelocatableBlock A = block(0x1000, 0x100, 1, {0x1010});
  // 0x1800 bytes round up to two pages, so instances of P are 0x2000 apart. Its first encoded
  // address is also its base, so the two share one map entry.
  const RelocatableBlock P = block(0x2000, 0x1800, 0, {0x2000, 0x2100});
  // Far above the end of the layout, which makes it the case of a block that keeps its address.
  const RelocatableBlock H = block(0x900000000, 0x100, 4);
  const RelocatableBlock W = block(0x10000, 0x4000, 5, {0x10010});
  const RelocatableBlocks blocks = {{A.address, A}, {P.address, P}, {H.address, H}, {W.address, W}};
  const std::vector<OffsetGroup> groups = {group(A, 0x1000)};
};

TEST_F(AddressMaps, BaseLayoutPutsTheSlotsFirstThenEveryBlockWithRoomForItsInstances) {
  // The counts say how many instances to leave room for. Three slots of 0x1000 put P at X +
  // 0x3000; two instances of 0x2000 then put W at X + 0x7000. The map itself lists just the first
  // instance of each. A has no count because its room comes from its group's slots.
  const auto map = buildBaseAddressMap(blocks, groups, {{P.address, 2}, {H.address, 3}, {W.address, 1}}, 3);
  ASSERT_TRUE(map);
  // Three slots of the group, then P twice (two pages each), W once; H lies
  // above all that and stays where it is.
  const AddressMap expected = {{0x1000, X},           {0x1010, X + 0x10},    {0x2000, X + 0x3000},
                               {0x2100, X + 0x3100},  {0x10000, X + 0x7000}, {0x10010, X + 0x7010},
                               {H.address, H.address}};
  EXPECT_EQ(*map, expected);

  // An activation block outside every group gets no place; a block without
  // an instance count, or a group naming a block the model lacks, no layout.
  const RelocatableBlock lone = block(0x5000, 0x100, 2);
  RelocatableBlocks withLone = blocks;
  withLone[lone.address] = lone;
  // The layout still succeeds and merely leaves the block out, so a caller has to expect a lookup
  // of such a block to find nothing.
  const auto lonely = buildBaseAddressMap(withLone, groups, {{P.address, 2}, {H.address, 3}, {W.address, 1}}, 3);
  ASSERT_TRUE(lonely);
  EXPECT_FALSE(lonely->contains(lone.address));
  // H has no count here. The next call has all the counts but names a block in its group that is
  // not among the model's.
  EXPECT_FALSE(buildBaseAddressMap(blocks, groups, {{P.address, 2}, {W.address, 1}}, 3));
  EXPECT_FALSE(buildBaseAddressMap(blocks, {group(lone, 0x1000)}, {{P.address, 2}, {H.address, 3}, {W.address, 1}}, 3));
  // A model with no blocks is not an error: it has an empty layout.
  EXPECT_EQ(buildBaseAddressMap({}, {}, {}, 1), AddressMap{});
}

TEST_F(AddressMaps, ALayoutBeyondTheAddressSpaceIsRefused) {
  // The last page of the 64-bit address space. One instance ends exactly at 2^64, so a second one
  // cannot be addressed.
  const RelocatableBlock top = block(0xfffffffffffff000, 0x1000, 4);
  EXPECT_FALSE(buildBaseAddressMap({{top.address, top}}, {}, {{top.address, 2}}, 1));
  // Type 4 is private to each copy even with sharing on, so two copies ask for two instances and
  // run into the same limit.
  EXPECT_FALSE(buildCoreAddressMaps({{top.address, top}}, {}, {1, 2}, true, 1));
  // Here the slots overflow instead: two of 2^63 bytes make 2^64, which would wrap to 0.
  EXPECT_FALSE(
      buildBaseAddressMap(blocks, {group(A, 0x8000000000000000)}, {{P.address, 1}, {H.address, 1}, {W.address, 1}}, 2));
}

TEST_F(AddressMaps, WithSharingCopiesShareActivationsAndWeightsAndOwnTheRest) {
  // Two slots take 0x2000 bytes, and two private instances of P take 0x4000, which puts the single
  // W at X + 0x6000.
  const auto maps = buildCoreAddressMaps(blocks, groups, {0x10001, 0x10002}, true, 2);
  ASSERT_TRUE(maps);
  ASSERT_EQ(maps->size(), 2u);
  const AddressMap& first = maps->at(0x10001);
  const AddressMap& second = maps->at(0x10002);
  // Two slots of the group, then P (two instances of two pages), W (one).
  EXPECT_EQ(first.at(0x1000), X);
  EXPECT_EQ(first.at(0x2000), X + 0x2000);
  EXPECT_EQ(first.at(0x10000), X + 0x6000);
  EXPECT_EQ(first.at(H.address), H.address);
  // Encoded addresses follow their block, so those inside A and W must agree between the copies as
  // well as the bases.
  for (uint64_t shared : {0x1000, 0x1010, 0x10000, 0x10010}) EXPECT_EQ(second.at(shared), first.at(shared));
  // The second copy's P is one instance further on, and the address encoded inside it moves by the
  // same 0x2000.
  EXPECT_EQ(second.at(0x2000), first.at(0x2000) + 0x2000);
  EXPECT_EQ(second.at(0x2100), first.at(0x2100) + 0x2000);
  EXPECT_EQ(second.at(H.address), H.address + 0x1000);  // one page-aligned block size higher
}

TEST_F(AddressMaps, WithoutSharingEachCopyHasARunOfSlotsOfItsOwn) {
  for (int32_t slots : {1, 3}) {
    const auto maps = buildCoreAddressMaps(blocks, groups, {1, 2, 3}, false, slots);
    ASSERT_TRUE(maps);
    // A copy's slots lie next to each other. With three slots a run is 0x3000, so the second
    // copy's input is at X + 0x3000. P starts after three runs at X + 0x9000, and W follows three
    // instances of P at X + 0xf000.
    const uint64_t run = 0x1000 * static_cast<uint64_t>(slots);
    for (uint64_t i = 0; i < 3; ++i) {
      const AddressMap& map = maps->at(static_cast<uint32_t>(i + 1));
      EXPECT_EQ(map.at(0x1000), X + i * run) << slots << " slots";
      EXPECT_EQ(map.at(0x1010), X + i * run + 0x10);
      // Three runs, then P three times.
      EXPECT_EQ(map.at(0x2000), X + 3 * run + i * 0x2000);
      // There is no term in i: turning the flag off separates the activations, while the weights
      // remain shared.
      EXPECT_EQ(map.at(0x10000), X + 3 * run + 3 * 0x2000);
    }
  }
}

TEST_F(AddressMaps, WithTheVariableSetWeightsGetAnInstancePerCopy) {
  ScopedEnv env("ZKRUNTIME_RELOCATION_NO_SHARING", "1");
  const auto maps = buildCoreAddressMaps(blocks, groups, {1, 2}, true, 1);
  ASSERT_TRUE(maps);
  // Two instances of W are now laid out, one block size of 0x4000 apart.
  EXPECT_EQ(maps->at(2).at(0x10000), maps->at(1).at(0x10000) + 0x4000);
  EXPECT_EQ(maps->at(2).at(0x1000), maps->at(1).at(0x1000));  // activations follow the sharing flag
}

TEST_F(AddressMaps, MapsNeedCopiesSlotsAndGroupsWithBlocks) {
  // Without copies there is nothing to lay out, and a slot count below one is refused whether or
  // not activations are shared.
  EXPECT_FALSE(buildCoreAddressMaps(blocks, groups, {}, true, 1));
  EXPECT_FALSE(buildCoreAddressMaps(blocks, groups, {1}, true, 0));
  EXPECT_FALSE(buildCoreAddressMaps(blocks, groups, {1}, false, -1));
  // A default group has no member blocks, and one such group fails the whole layout even beside a
  // valid one.
  OffsetGroup empty;
  EXPECT_FALSE(buildCoreAddressMaps(blocks, {groups[0], empty}, {1}, true, 1));
  // Key 0 is an ordinary key, and a single copy is enough.
  const auto one = buildCoreAddressMaps(blocks, groups, {0}, true, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
}

// One bundle compiled for core 0 of cluster 0, expanded on the card's
// cluster 0.
class SingleCoreExpansion : public ::testing::Test {
 protected:
  const Platform platform{"tarsa-rb"};
  const BundleLayout at{};
  // The copy keys expected for each core mode, in the form the general soundness check takes them.
  const std::map<CoreMode, std::vector<uint32_t>> keys = {{CoreMode::Single, copyKeys(kFourCores)}};

  // The model is written out and read back, so the expansion works on what a loaded file would
  // give it. The flag decides the activation mode: 2 with the ids, 0 without them.
  kpx::Model model(bool activationIds) const {
    return writeAndRead(makeModel({expandableBundle(platform, designationsFor(CoreMode::Single), at, activationIds)},
                                  kpx::HardwareVersion::TarsaRB));
  }
};

// Activation offsets in RMEM: two slots shared by all copies.
TEST_F(SingleCoreExpansion, SharedActivationsPrivateProgramsAndScratch) {
  const kpx::Model source = model(true);
  const auto activations = activationsOf(source, 2);
  ASSERT_EQ(activations->getActivationMode(), 2);
  // The sharing flag is true because the activation mode is 2. The slot count is taken from the
  // manager instead of repeating the number asked for.
  const auto expanded = expandSingleCoreBundles(source, kFourCores, activations->getOffsetGroups(), platform, true,
                                                activations->getSlotCount());
  ASSERT_TRUE(expanded);
  ASSERT_EQ(expanded->size(), 1u);
  // A general check of the result against its source; the exact addresses that follow pin down the
  // layout itself.
  expectSoundExpansion(source, *expanded, keys, true);
  // Two slots of 0x1000 each for inputs and outputs end at X + 0x4000. Four programs of one page
  // end at X + 0x8000, four scratch instances of 0x2000 at X + 0x10000, and the weights take
  // 0x4000 more.
  const kpx::Bundle& bundle = (*expanded)[0];

  // Layout: input slots at X, output slots at X + 0x2000, then the program
  // (four instances), the scratch (four), weights and table (one each).
  const uint64_t input = X, output = X + 0x2000, program = X + 0x4000, scratch = X + 0x8000, weights = X + 0x10000,
                 table = X + 0x14000;
  ASSERT_EQ(bundle.getCores().size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(bundle.getCores()[i].cluster, kpx::kCluster0);
    EXPECT_EQ(bundle.getCores()[i].core, kpx::kCore0 + i);
    EXPECT_EQ(bundle.getCores()[i].coreMode, CoreMode::Single);
  }
  const auto& inputTargets = bundle.getInputs()[0].targets;
  EXPECT_EQ(targetAddresses(inputTargets), Addresses(4, input));
  // The four targets have the same address, so the placement id is what tells the copies apart.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(inputTargets[i].placementId(), copyKey(kFourCores[i]));
  EXPECT_EQ(targetAddresses(bundle.getOutputs()[0].targets), Addresses(4, output));

  const auto& sections = bundle.getSectionBinaries();
  EXPECT_EQ(targetAddresses(sections[0].targets),
            (Addresses{program, program + 0x1000, program + 0x2000, program + 0x3000}));
  EXPECT_EQ(targetAddresses(sections[1].targets), Addresses{weights});  // loaded once
  // The table is shared like the weights but still has one target per copy, each with the same
  // address.
  EXPECT_EQ(targetAddresses(sections[2].targets), Addresses(4, table));
  // These two sections are on-chip, so their addresses come from the platform's cores and not from
  // the layout.
  for (size_t s : {3, 4}) {
    Addresses imem;
    for (CoreId id : kFourCores) imem.push_back(imemOf(platform, copyKey(id.cluster), static_cast<uint32_t>(id.core)));
    EXPECT_EQ(targetAddresses(sections[s].targets), imem) << "section " << s;
  }
  const kpx::CacheDesignation& cache = bundle.getCacheDesignations()[0];
  // The designation's own targets are left alone while those of its batches move. The second batch
  // lies 0x1800 into the scratch block, and scratch instances are 0x2000 apart, hence 0x1800,
  // 0x3800, 0x5800 and 0x7800.
  EXPECT_EQ(cache.targets, source.getBundles()[0].getCacheDesignations()[0].targets);
  EXPECT_EQ(targetAddresses(cache.batches[1].targets),
            (Addresses{scratch + 0x1800, scratch + 0x3800, scratch + 0x5800, scratch + 0x7800}));

  // The main program's record for each copy, then the init-start program's.
  const auto& infos = bundle.getRelocationInfo();
  // Two source records for four copies make eight: 0 to 3 are the main program's and 4 to 7 the
  // init-start program's, each in core order.
  ASSERT_EQ(infos.size(), 8u);
  for (uint64_t i = 0; i < 4; ++i) {
    const kpx::RelocationInfo& main = infos[i];
    // Input and output are recorded with 0x2000 bytes, the whole run of two slots. The private
    // blocks keep their size and differ per copy in their base alone.
    const std::map<uint64_t, kpx::RelocationBlock> blocks = {
        {input, {input, 0x2000, 1}},
        {output, {output, 0x2000, 2}},
        {program + i * 0x1000, {program + i * 0x1000, BundleLayout::kProgramSize, 0}},
        {scratch + i * 0x2000, {scratch + i * 0x2000, BundleLayout::kScratchSize, 4}},
        {weights, {weights, BundleLayout::kWeightsSize, 5}},
        {table, {table, BundleLayout::kTableSize, 3}}};
    EXPECT_EQ(main.blocks, blocks) << "copy " << i;
    // The ids stay as they were in the source; just the addresses they hang on move. Keys in
    // shared blocks are therefore the same for each copy, while those in the program and scratch
    // depend on i.
    const std::map<uint64_t, kpx::RelocAddrSets> addresses = {{input, {{2}, {}, {3}}},
                                                              {output + 0x40, {{4}, {}, {}}},
                                                              {program + i * 0x1000 + 0x80, {{1}, {}, {}}},
                                                              {scratch + i * 0x2000 + 0x20, {{5}, {6}, {}}},
                                                              {weights + 0x10, {{7}, {}, {}}},
                                                              {table + 0x8, {{8}, {}, {}}}};
    EXPECT_EQ(main.relocAddrs, addresses) << "copy " << i;
    // A main program's record points at that copy's own program instance.
    EXPECT_EQ(main.values, Addresses{program + i * 0x1000});
    EXPECT_EQ(programKind(main), kMainProgram);
    const kpx::RelocationInfo& initStart = infos[4 + i];
    EXPECT_EQ(programKind(initStart), 1);
    EXPECT_EQ(initStart.values, Addresses{imemOf(platform, kpx::kCluster0, kpx::kCore0 + static_cast<uint32_t>(i))});
  }
  // What holds no address, such as the RMEM ids and the scales, must come through the expansion
  // unchanged.
  EXPECT_EQ(bundle.getRmemIds(), source.getBundles()[0].getRmemIds());
  EXPECT_EQ(bundle.getInputs()[0].scales, source.getBundles()[0].getInputs()[0].scales);
}

// No activation offsets in RMEM: the slot manager gives one slot, every copy
// finds its activations in memory of its own.
TEST_F(SingleCoreExpansion, WithoutActivationIdsEveryCopyHasItsOwnActivations) {
  const kpx::Model source = model(false);
  // Four slots are asked for, but in mode 0 the manager grants one, and that one sits at offset 0.
  const auto activations = activationsOf(source, 4);
  ASSERT_EQ(activations->getActivationMode(), 0);
  ASSERT_EQ(activations->getSlotCount(), 1);
  EXPECT_EQ(activations->getActivationOffset(0, 0, true), 0u);
  // Passing false for sharing is what gives each copy activations of its own; the single slot then
  // counts once per copy.
  const auto expanded = expandSingleCoreBundles(source, kFourCores, activations->getOffsetGroups(), platform, false,
                                                activations->getSlotCount());
  ASSERT_TRUE(expanded);
  expectSoundExpansion(source, *expanded, keys, false);
  const kpx::Bundle& bundle = (*expanded)[0];
  // Four input slots, one per copy, then four output slots.
  EXPECT_EQ(targetAddresses(bundle.getInputs()[0].targets), (Addresses{X, X + 0x1000, X + 0x2000, X + 0x3000}));
  EXPECT_EQ(targetAddresses(bundle.getOutputs()[0].targets),
            (Addresses{X + 0x4000, X + 0x5000, X + 0x6000, X + 0x7000}));
  // Each main record names its own copy's slot with 0x1000 bytes, not the run of four, so no
  // copy's record covers another copy's activations.
  for (uint64_t i = 0; i < 4; ++i) {
    const auto& blocks = bundle.getRelocationInfo()[i].blocks;
    EXPECT_EQ(blocks.at(X + i * 0x1000), (kpx::RelocationBlock{X + i * 0x1000, 0x1000, 1}));
    EXPECT_EQ(blocks.at(X + 0x4000 + i * 0x1000), (kpx::RelocationBlock{X + 0x4000 + i * 0x1000, 0x1000, 2}));
  }
}

TEST_F(SingleCoreExpansion, WithTheVariableSetWeightsAndTablesArePrivateToo) {
  ScopedEnv env("ZKRUNTIME_RELOCATION_NO_SHARING", "1");
  const kpx::Model source = model(true);
  const auto activations = activationsOf(source, 1);
  // The literal 1 matches the slot count requested from the manager above.
  const auto expanded = expandSingleCoreBundles(source, kFourCores, activations->getOffsetGroups(), platform, true, 1);
  ASSERT_TRUE(expanded);
  expectSoundExpansion(source, *expanded, keys, true);
  const auto& sections = (*expanded)[0].getSectionBinaries();
  const Addresses weights = targetAddresses(sections[1].targets);
  ASSERT_EQ(weights.size(), 4u);
  // The weights now have four targets instead of one, at consecutive instances.
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(weights[i], weights[0] + i * BundleLayout::kWeightsSize);
  const Addresses tables = targetAddresses(sections[2].targets);
  // A set drops duplicates, so a size of four proves that no two copies have the same table.
  EXPECT_EQ(std::set<uint64_t>(tables.begin(), tables.end()).size(), 4u);
}

// Multi-core and global-4 bundles: one copy per cluster, every designation
// and on-chip placement moved into the copy's cluster on its own core.
class ClusterExpansion : public ::testing::TestWithParam<CoreMode> {
 protected:
  const Platform platform{"tarsa-rb"};
};

TEST_P(ClusterExpansion, OneCopyPerClusterOnTheSameNumberedCores) {
  const CoreMode mode = GetParam();
  // The bundle has one designation per core for either mode, which is why the same expectations
  // hold for both parameters.
  const kpx::Model source =
      writeAndRead(makeModel({expandableBundle(platform, designationsFor(mode))}, kpx::HardwareVersion::TarsaRB));
  const auto activations = activationsOf(source, 2);
  const auto expanded = expandMultiCoreBundles(source, kBothClusters, activations->getOffsetGroups(), platform, true,
                                               activations->getSlotCount());
  ASSERT_TRUE(expanded);
  expectSoundExpansion(source, *expanded, {{mode, copyKeys(kBothClusters)}}, true);
  const kpx::Bundle& bundle = (*expanded)[0];

  const auto& cores = bundle.getCores();
  // Four designations for two clusters, grouped by designation: the one for core 3 in cluster 1 is
  // at 3 * 2 + 1 = 7.
  ASSERT_EQ(cores.size(), 8u);
  for (size_t d = 0; d < 4; ++d) {
    for (size_t c = 0; c < 2; ++c) {
      EXPECT_EQ(cores[d * 2 + c].cluster, copyKey(kBothClusters[c]));
      EXPECT_EQ(cores[d * 2 + c].core, kpx::kCore0 + d);
      EXPECT_EQ(cores[d * 2 + c].coreMode, mode);
    }
  }
  const auto& imem = bundle.getSectionBinaries()[3].targets;
  // The on-chip program has four targets in the source, one per core, and each is repeated for
  // both clusters in the same order as the designations.
  ASSERT_EQ(imem.size(), 8u);
  for (size_t t = 0; t < 4; ++t)
    for (size_t c = 0; c < 2; ++c)
      EXPECT_EQ(imem[t * 2 + c].address,
                imemOf(platform, copyKey(kBothClusters[c]), kpx::kCore0 + static_cast<uint32_t>(t)));
  // The init-start program of the cluster-1 copy goes to the same core there.
  EXPECT_EQ(bundle.getRelocationInfo()[3].values, Addresses{imemOf(platform, kpx::kCluster1, kpx::kCore0)});
}

// Both modes go through the same expansion function and must give the same layout of copies.
INSTANTIATE_TEST_SUITE_P(MultiAndGlobal4, ClusterExpansion, ::testing::Values(CoreMode::Multi, CoreMode::Global4));

// A global-8 model is one copy across the card: its designations and
// on-chip placements stay, only what lies in blocks moves, and its
// activations are shared whatever the activation mode.
TEST(Global8Expansion, OneCopyUnderKeyZeroThatKeepsItsCores) {
  const Platform platform{"tarsa-rb"};
  const kpx::Model source = writeAndRead(makeModel(
      {expandableBundle(platform, designationsFor(CoreMode::Global8), {}, false)}, kpx::HardwareVersion::TarsaRB));
  const auto activations = activationsOf(source, 1);
  // Mode 0 would mean private activations for a per-core expansion; here the soundness check below
  // is still told that they are shared.
  ASSERT_EQ(activations->getActivationMode(), 0);
  // Takes neither a list of copies nor a sharing flag, since there is one copy and it is filed
  // under key 0.
  const auto expanded = expandGlobal8CoreBundles(source, activations->getOffsetGroups(), platform, 1);
  ASSERT_TRUE(expanded);
  expectSoundExpansion(source, *expanded, {{CoreMode::Global8, {0}}}, true);
  const kpx::Bundle& bundle = (*expanded)[0];
  const kpx::Bundle& original = source.getBundles()[0];
  EXPECT_EQ(bundle.getCores(), original.getCores());
  for (size_t s : {3, 4}) EXPECT_EQ(bundle.getSectionBinaries()[s].targets, original.getSectionBinaries()[s].targets);
  EXPECT_EQ(targetAddresses(bundle.getInputs()[0].targets), Addresses{X});
  // With a single copy the two source records stay two, and the init-start address stays because
  // it is on-chip.
  EXPECT_EQ(bundle.getRelocationInfo().size(), 2u);
  EXPECT_EQ(bundle.getRelocationInfo()[1].values, original.getRelocationInfo()[1].values);
}

// The model-level step: the mode decides, a failure is logged and leaves the
// model's bundles as loaded, and what it makes can be relocated at launch.
class ModelExpansion : public ::testing::Test {
 protected:
  const Platform platform{"tarsa-rb"};

  kpx::Model twoBundles(bool brokenLast) const {
    // The second bundle gets a base of its own so that its blocks do not coincide with those of
    // the first.
    kpx::Bundle second = expandableBundle(platform, designationsFor(CoreMode::Single), {.base = 0x20000000});
    if (brokenLast) {
      auto sections = second.getSectionBinaries();
      // IMEM_INIT is a kind the rewriters refuse. Putting it in the last bundle leaves a bundle in
      // front that can be expanded, so a partial result would show up.
      sections.push_back(makeSection(kpx::SectionIdentifier::IMEM_INIT, 0x40, {sections[3].targets[0]}));
      second.setSectionBinaries(sections);
    }
    return writeAndRead(makeModel({expandableBundle(platform, designationsFor(CoreMode::Single)), second},
                                  kpx::HardwareVersion::TarsaRB));
  }
  static std::vector<BundleCopyConfig> configs(CoreMode mode, size_t count) {
    // The same configuration is repeated once per bundle, so the count has to match the number of
    // bundles in the model.
    return std::vector<BundleCopyConfig>(count, BundleCopyConfig{mode, kFourCores, {Cluster::Cluster0}});
  }
};

TEST_F(ModelExpansion, ExpandsInPlaceAndTheResultRelocatesAtLaunch) {
  kpx::Model model = twoBundles(false);
  // Copied before the call, because the expansion replaces the model's own bundles and the check
  // needs the originals.
  const kpx::Model loaded = model;
  const auto activations = activationsOf(model, 2);
  ASSERT_TRUE(expandRelocatableModel(model, configs(CoreMode::Single, 2), kFourCores, *activations, platform));
  expectSoundExpansion(loaded, model.getBundles(), {{CoreMode::Single, copyKeys(kFourCores)}}, true);
  EXPECT_EQ(model.getBundles()[1].getCores().size(), 4u);

  // The accelerator places every block of the expanded model somewhere; every
  // placement and record of every copy follows.
  const RelocatableBlocks expandedBlocks = collectRelocationBlocks(model);
  // The blocks have to be collected after the expansion, since the placement is keyed by their new
  // bases. Steps of 0x100000 leave far more room than a block here needs, so the made-up places do
  // not overlap.
  BlockPlacement placement;
  uint64_t next = 0x200000000;
  for (const auto& [base, b] : expandedBlocks) {
    placement[base] = {next, b.size};
    next += 0x100000;
  }
  const auto relocated = relocateBundles(model, placement);
  ASSERT_TRUE(relocated);
  EXPECT_EQ(relocated->programRelocations[0].size(), 4u);  // one program copy per core
  EXPECT_EQ(relocated->initStartRelocations[0].size(), 4u);
}

TEST_F(ModelExpansion, FailuresAreLoggedAndLeaveTheBundlesAsLoaded) {
  struct Case {
    const char* what;
    bool brokenLast;
    std::vector<BundleCopyConfig> configs;
    // Compared as a complete list, so a missing error and an additional one both fail the case.
    Strings messages;
  };
  // An unsupported mode logs its own message before the general one. The other two cases give just
  // the general one: a section that cannot be rewritten, and an empty configuration list for a
  // model with two bundles.
  const Case cases[] = {
      {"global mode",
       false,
       configs(CoreMode::Global, 2),
       {"Detected a core mode 2 that does not support relocation on KPX.", "[RELOCATION] KPX expansion failed."}},
      {"last bundle cannot be rewritten", true, configs(CoreMode::Single, 2), {"[RELOCATION] KPX expansion failed."}},
      {"no configuration", false, {}, {"[RELOCATION] KPX expansion failed."}},
  };
  for (const Case& c : cases) {
    kpx::Model model = twoBundles(c.brokenLast);
    const kpx::Model loaded = model;
    const auto activations = activationsOf(model, 1);
    // Created after the model and its activations are ready and just before the call whose errors
    // are compared.
    LogCapture log;
    EXPECT_FALSE(expandRelocatableModel(model, c.configs, kFourCores, *activations, platform)) << c.what;
    EXPECT_EQ(log.messages(err), c.messages) << c.what;
    // The failed call must leave both bundles as they were, including the first one, which could
    // have been expanded.
    EXPECT_TRUE(sameBundles(model.getBundles(), loaded.getBundles())) << c.what;
  }
}

}  // namespace expansion_tests
