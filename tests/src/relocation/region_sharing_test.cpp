#include "relocation/region_sharing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "expansion_test_support.h"
#include "hwdep/hw_dep.h"
#include "kpx_model_builder.h"
#include "log_capture.h"
#include "relocation/expansion.h"
#include "relocation/relocation_blocks.h"
#include "relocation_test_support.h"
#include "scoped_env.h"

namespace region_sharing_tests {

using namespace quenlark;
using namespace zktest;
using kpx::CoreMode;
using spdlog::level::err;
using Strings = std::vector<std::string>;

const std::vector<CoreId> kCores = {{Cluster::Cluster0, Core::Core0},
                                    {Cluster::Cluster0, Core::Core1},
                                    {Cluster::Cluster0, Core::Core2},
                                    {Cluster::Cluster0, Core::Core3}};
const std::vector<Cluster> kClusters = {Cluster::Cluster0, Cluster::Cluster1};

// Bundles of the given modes on one layout: they share their program,
// activations, scratch, weights and table, so every block is used by every
// mode.
class MixedModes : public ::testing::Test {
 protected:
  const Platform platform{"tarsa-rb"};

  kpx::Model model(const std::vector<CoreMode>& modes, bool activationIds = true) const {
    std::vector<kpx::Bundle> bundles;
    for (CoreMode mode : modes) bundles.push_back(expandableBundle(platform, designationsFor(mode), {}, activationIds));
    return writeAndRead(makeModel(bundles, kpx::HardwareVersion::TarsaRB));
  }
  std::optional<std::vector<kpx::Bundle>> expand(const kpx::Model& source, int32_t slots = 2) const {
    const auto activations = activationsOf(source, slots);
    return expandBundlesPerCoreMode(source, kCores, kClusters, activations->getOffsetGroups(), platform,
                                    activations->getActivationMode() != 0, activations->getSlotCount());
  }
  uint64_t programOf(const kpx::Bundle& bundle, size_t copy) const {
    return bundle.getSectionBinaries()[0].targets.at(copy).address;
  }
};

// Single on four cores and Multi on two clusters: six instances of each
// private block, the single-core copies first in core order, then the
// clusters; one of each shared block.
TEST_F(MixedModes, SingleAndMultiCopiesEachFindTheirOwnInstance) {
  const kpx::Model source = model({CoreMode::Single, CoreMode::Multi});
  const auto expanded = expand(source);
  ASSERT_TRUE(expanded);
  expectSoundExpansion(source, *expanded,
                       {{CoreMode::Single, copyKeys(kCores)}, {CoreMode::Multi, copyKeys(kClusters)}}, true);
  const kpx::Bundle& single = (*expanded)[0];
  const kpx::Bundle& multi = (*expanded)[1];
  // One offset group of both bundles (they share their activation blocks),
  // two slots, then the program's six instances.
  const uint64_t program = kExpandedAddressBase + 2 * 0x2000;
  for (size_t c = 0; c < 4; ++c) EXPECT_EQ(programOf(single, c), program + c * 0x1000) << "core " << c;
  for (size_t c = 0; c < 2; ++c) EXPECT_EQ(programOf(multi, c), program + (4 + c) * 0x1000) << "cluster " << c;
  EXPECT_EQ(single.getSectionBinaries()[1].targets.size(), 1u);
  EXPECT_EQ(multi.getSectionBinaries()[1].targets[0].address, single.getSectionBinaries()[1].targets[0].address);
  EXPECT_EQ(single.getInputs()[0].targets[3].address, multi.getInputs()[0].targets[1].address);
  EXPECT_EQ(single.getCores().size(), 4u);
  EXPECT_EQ(multi.getCores().size(), 8u);
}

TEST_F(MixedModes, WithTheVariableSetWeightsGetAnInstancePerCopyOfEveryMode) {
  ScopedEnv env("ZKRUNTIME_RELOCATION_NO_SHARING", "1");
  const kpx::Model source = model({CoreMode::Single, CoreMode::Multi});
  const auto expanded = expand(source);
  ASSERT_TRUE(expanded);
  expectSoundExpansion(source, *expanded,
                       {{CoreMode::Single, copyKeys(kCores)}, {CoreMode::Multi, copyKeys(kClusters)}}, true);
  std::set<uint64_t> weights;
  for (const kpx::Bundle& bundle : *expanded)
    for (const kpx::Target& target : bundle.getSectionBinaries()[1].targets) weights.insert(target.address);
  EXPECT_EQ(weights.size(), 6u);
}

// Global-4 and multi-core bundles copy per cluster alike but each has maps
// of its own; a global-8 bundle adds one instance.
TEST_F(MixedModes, EveryModeHasItsOwnMapsAndInstances) {
  const kpx::Model source = model({CoreMode::Multi, CoreMode::Global4, CoreMode::Global8});
  const auto expanded = expand(source);
  ASSERT_TRUE(expanded);
  expectSoundExpansion(
      source, *expanded,
      {{CoreMode::Multi, copyKeys(kClusters)}, {CoreMode::Global4, copyKeys(kClusters)}, {CoreMode::Global8, {0}}},
      true);
  const uint64_t program = kExpandedAddressBase + 2 * 0x2000;
  for (size_t c = 0; c < 2; ++c) {
    EXPECT_EQ(programOf((*expanded)[0], c), program + c * 0x1000);
    EXPECT_EQ(programOf((*expanded)[1], c), program + (2 + c) * 0x1000);
  }
  EXPECT_EQ(programOf((*expanded)[2], 0), program + 4 * 0x1000);
  EXPECT_EQ((*expanded)[2].getCores(), source.getBundles()[2].getCores());
}

// Bundles of two modes on layouts of their own: each private block holds
// the instances of the one mode that uses it, page-aligned; the activation
// blocks of every bundle are laid out once, K slots per offset group, and
// every copy's records span all the slots.
TEST_F(MixedModes, ABlockHoldsInstancesOnlyForTheModesThatUseIt) {
  const BundleLayout ownSingle{.base = 0x10000000, .weights = 0x30000000, .table = 0x38000000};
  const BundleLayout ownGlobal8{.base = 0x20000000, .weights = 0x40000000, .table = 0x48000000};
  const kpx::Model source = writeAndRead(
      makeModel({expandableBundle(platform, designationsFor(CoreMode::Single), ownSingle),
                 expandableBundle(platform, designationsFor(CoreMode::Global8), ownGlobal8)},
                kpx::HardwareVersion::TarsaRB));
  const auto activations = activationsOf(source, 3);
  const auto expanded = expand(source, 3);
  ASSERT_TRUE(expanded);
  expectSoundExpansion(source, *expanded, {{CoreMode::Single, copyKeys(kCores)}, {CoreMode::Global8, {0}}}, true);
  const kpx::Bundle& single = (*expanded)[0];
  const kpx::Bundle& global8 = (*expanded)[1];

  // In base order after the slots of the offset groups: the single-core
  // program (four instances of a page) and scratch (four of two pages), then
  // the global-8 program and scratch once each (the weights and tables lie
  // above them all).
  uint64_t slots = 0;
  for (const OffsetGroup& group : activations->getOffsetGroups()) slots += 3 * group.size;
  const uint64_t program = kExpandedAddressBase + slots;
  const uint64_t scratch = program + 4 * 0x1000;
  const uint64_t afterSingle = scratch + 4 * 0x2000;
  for (size_t c = 0; c < 4; ++c) {
    EXPECT_EQ(programOf(single, c), program + c * 0x1000) << "core " << c;
    EXPECT_EQ(single.getCacheDesignations()[0].batches[1].targets[c].address, scratch + c * 0x2000 + 0x1800);
  }
  ASSERT_EQ(global8.getSectionBinaries()[0].targets.size(), 1u);
  EXPECT_EQ(programOf(global8, 0), afterSingle);
  EXPECT_EQ(global8.getCacheDesignations()[0].batches[1].targets[0].address, afterSingle + 0x1000 + 0x1800);
  EXPECT_EQ(global8.getCores(), source.getBundles()[1].getCores());

  // Each copy's records: one block per offset group, spanning its K slots.
  for (const kpx::Bundle* bundle : {&single, &global8}) {
    for (const kpx::RelocationInfo& info : bundle->getRelocationInfo()) {
      uint64_t activationBytes = 0;
      for (const auto& [base, block] : info.blocks)
        if (isActivationBlock(block.type)) activationBytes += block.size;
      EXPECT_EQ(activationBytes, slots);
    }
  }
}

// A block no bundle places anything in gets one instance, whatever its type.
TEST_F(MixedModes, ABlockWithoutUsersHasOneInstance) {
  const kpx::Model source = model({CoreMode::Single, CoreMode::Multi});
  RelocatableBlocks blocks = collectRelocationBlocks(source);
  const uint64_t unused = 0x70000000;
  blocks[unused] = {unused, 0x1800, 0, {unused + 0x10}};
  const auto groups = activationsOf(source, 1)->getOffsetGroups();
  const auto plan = planRegionSharing(source, blocks, groups, {CoreMode::Single, CoreMode::Multi}, kCores, kClusters,
                                      true, 1);
  ASSERT_TRUE(plan);
  std::set<uint64_t> instances;
  for (const auto& [mode, maps] : plan->addressMaps) {
    for (const auto& [key, map] : maps) {
      instances.insert(map.at(unused));
      EXPECT_EQ(map.at(unused + 0x10), map.at(unused) + 0x10);
    }
  }
  EXPECT_EQ(instances.size(), 1u);
  // Nothing lies above it: it is laid out last, two pages for one instance.
  const AddressMap& any = plan->addressMaps.at(CoreMode::Single).at(copyKey(kCores[0]));
  EXPECT_EQ(*instances.begin(), std::max(unused, any.at(BundleLayout{}.table) + BundleLayout::kTableSize));
}

// A failure anywhere in the mixed rewrite, or a mode that cannot be copied,
// leaves the model's bundles as loaded.
TEST_F(MixedModes, FailuresLeaveTheBundlesAsLoaded) {
  kpx::Bundle broken = expandableBundle(platform, designationsFor(CoreMode::Multi));
  auto sections = broken.getSectionBinaries();
  sections.push_back(makeSection(kpx::SectionIdentifier::IMEM_CACHE, 0x40, {sections[3].targets[0]}));
  broken.setSectionBinaries(sections);
  const kpx::Model lastBroken = writeAndRead(makeModel(
      {expandableBundle(platform, designationsFor(CoreMode::Single)), broken}, kpx::HardwareVersion::TarsaRB));
  struct Case {
    const char* what;
    kpx::Model model;
    std::vector<BundleCopyConfig> configs;
  };
  const Case cases[] = {
      {"last bundle cannot be rewritten", lastBroken,
       {{CoreMode::Single, kCores, {}}, {CoreMode::Multi, {}, kClusters}}},
      {"a global bundle", model({CoreMode::Single, CoreMode::Global}),
       {{CoreMode::Single, kCores, {}}, {CoreMode::Global, {}, kClusters}}},
      {"no cluster for the multi-core bundle", model({CoreMode::Single, CoreMode::Multi}),
       {{CoreMode::Single, kCores, {}}, {CoreMode::Multi, {}, {}}}},
  };
  for (const Case& c : cases) {
    kpx::Model source = c.model;
    const auto activations = activationsOf(source, 2);
    LogCapture log;
    EXPECT_FALSE(expandRelocatableModel(source, c.configs, kCores, *activations, platform)) << c.what;
    EXPECT_EQ(log.messages(err), Strings{"[RELOCATION] KPX expansion failed."}) << c.what;
    EXPECT_TRUE(sameBundles(source.getBundles(), c.model.getBundles())) << c.what;
  }
}

TEST_F(MixedModes, ThePlanNeedsSharedActivationsSlotsAndCopiesForEveryMode) {
  const kpx::Model source = model({CoreMode::Single, CoreMode::Multi});
  const RelocatableBlocks blocks = collectRelocationBlocks(source);
  const auto groups = activationsOf(source, 2)->getOffsetGroups();
  const std::vector<CoreMode> modes = {CoreMode::Single, CoreMode::Multi};
  ASSERT_TRUE(planRegionSharing(source, blocks, groups, modes, kCores, kClusters, true, 2));

  const std::vector<CoreId> twice = {kCores[0], kCores[1], kCores[0]};
  const std::vector<CoreId> withGlobal = {kCores[0], {Cluster::Cluster0, Core::GlobalCore}};
  std::vector<OffsetGroup> emptyGroup = groups;
  emptyGroup.emplace_back();
  struct Case {
    const char* what;
    std::vector<CoreMode> modes;
    std::vector<CoreId> coreIds;
    std::vector<Cluster> clusters;
    std::vector<OffsetGroup> groups;
    bool sharing;
    int32_t slots;
  };
  const Case cases[] = {
      {"no activation sharing", modes, kCores, kClusters, groups, false, 2},
      {"no slot", modes, kCores, kClusters, groups, true, 0},
      {"a group without blocks", modes, kCores, kClusters, emptyGroup, true, 2},
      {"a mode too few", {CoreMode::Single}, kCores, kClusters, groups, true, 2},
      {"a global bundle", {CoreMode::Single, CoreMode::Global}, kCores, kClusters, groups, true, 2},
      {"no core for the single-core bundle", modes, {}, kClusters, groups, true, 2},
      {"no cluster for the multi-core bundle", modes, kCores, {}, groups, true, 2},
      {"a core twice", modes, twice, kClusters, groups, true, 2},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(planRegionSharing(source, blocks, c.groups, c.modes, c.coreIds, c.clusters, c.sharing, c.slots))
        << c.what;
  // The model level leaves the global cores out of the copies.
  ASSERT_TRUE(planRegionSharing(source, blocks, groups, modes, {kCores[0]}, kClusters, true, 2));
  const std::vector<BundleCopyConfig> configs = {{CoreMode::Single, withGlobal, {}},
                                                 {CoreMode::Multi, {}, {Cluster::Cluster1, Cluster::Cluster0}}};
  const auto expanded = expandBundles(source, configs, {}, groups, platform, true, 2);
  ASSERT_TRUE(expanded);
  EXPECT_EQ((*expanded)[0].getCores().size(), 1u);
  EXPECT_EQ((*expanded)[1].getCores()[0].cluster, kpx::kCluster0);
  EXPECT_EQ((*expanded)[1].getCores()[1].cluster, kpx::kCluster1);
}

// Programs that cannot take their slot at run time cannot share the
// activations, and mixed modes lay them out only once.
TEST_F(MixedModes, WithoutActivationIdsTheModelIsNotExpanded) {
  kpx::Model source = model({CoreMode::Single, CoreMode::Multi}, false);
  const kpx::Model loaded = source;
  const auto activations = activationsOf(source, 1);
  const std::vector<BundleCopyConfig> configs = {{CoreMode::Single, kCores, {}}, {CoreMode::Multi, {}, kClusters}};
  LogCapture log;
  EXPECT_FALSE(expandRelocatableModel(source, configs, kCores, *activations, platform));
  EXPECT_EQ(log.messages(err), Strings{"[RELOCATION] KPX expansion failed."});
  EXPECT_TRUE(sameBundles(source.getBundles(), loaded.getBundles()));
}

TEST_F(MixedModes, EveryBundleNeedsDesignationsOfOneMode) {
  kpx::Bundle mixed = expandableBundle(platform, designationsFor(CoreMode::Single));
  mixed.setCores({makeCore(kpx::kCluster0, kpx::kCore0, CoreMode::Single),
                  makeCore(kpx::kCluster0, kpx::kCore1, CoreMode::Multi)});
  kpx::Bundle bare = expandableBundle(platform, designationsFor(CoreMode::Multi));
  bare.setCores({});
  struct Case {
    std::vector<kpx::Bundle> bundles;
    std::string message;
  };
  const Case cases[] = {
      {{mixed}, "Bundle 0 has multiple core modes (0, 1)."},
      {{expandableBundle(platform, designationsFor(CoreMode::Multi)), bare}, "Bundle 1 has no core information."}};
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_FALSE(getBundleCoreModes(makeModel(c.bundles)));
    EXPECT_EQ(log.messages(err), Strings{c.message});
  }
  EXPECT_EQ(getBundleCoreModes(model({CoreMode::Global4, CoreMode::Single})),
            (std::vector<CoreMode>{CoreMode::Global4, CoreMode::Single}));
  EXPECT_EQ(getBundleCoreModes(kpx::Model{}), std::vector<CoreMode>{});
}

}  // namespace region_sharing_tests
