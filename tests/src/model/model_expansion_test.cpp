// Relocatable models are expanded while they are created: every bundle
// serves every copy its core mode calls for, and what the later steps
// describe are the expanded bundles.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../relocation/expansion_test_support.h"
#include "kpx_model_builder.h"
#include "layer_graph.h"
#include "model/model_impl.h"
#include "model_test_support.h"
#include "relocation/expansion_records.h"

namespace model_expansion_tests {

using namespace quenlark;
using namespace modeltest;
using kpx::CoreMode;
using Addresses = std::vector<uint64_t>;

const std::vector<CoreId> kFourCores = {c00, c01, c02, c03};

class ExpansionAtCreation : public ::testing::Test {
 protected:
  std::unique_ptr<ModelImpl> create(const kpx::Model& model, const ModelConfig& config) {
    return ModelImpl::create(files_.write(model), config, status_);
  }
  // One relocatable bundle compiled for core 0 of cluster 0 of tarsa-rb.
  kpx::Model file(bool activationIds) const {
    return modelFor(kTarsaRB,
                    {zktest::expandableBundle(platform_, designate(CoreMode::Single, {c00}), {}, activationIds)});
  }

  // A multi-core bundle compiled for cluster 0, on the blocks of file(): its
  // inputs and outputs on every numbered core, its binaries on the cluster's
  // global core.
  kpx::Bundle multiBundle() const {
    const kpx::CoreConfig global = zktest::makeCore(kpx::kCluster0, kpx::kGlobalCore, CoreMode::Multi);
    kpx::Bundle bundle = zktest::expandableBundle(platform_, {global});
    std::vector<kpx::CoreConfig> cores = zktest::designationsFor(CoreMode::Multi);
    const auto onEveryCore = [&](auto list) {
      for (auto& io : list) {
        const uint64_t address = io.targets.front().address;
        io.targets.clear();
        for (const kpx::CoreConfig& core : cores) io.targets.push_back(zktest::makeTarget(core, address));
      }
      return list;
    };
    bundle.setInputs(onEveryCore(bundle.getInputs()));
    bundle.setOutputs(onEveryCore(bundle.getOutputs()));
    cores.push_back(global);
    bundle.setCores(cores);
    // One main program per core of the cluster, the global core's included.
    std::vector<kpx::RelocationInfo> infos = bundle.getRelocationInfo();
    infos.insert(infos.begin(), 4, infos.front());
    bundle.setRelocationInfo(infos);
    return bundle;
  }

  const Platform platform_{"tarsa-rb"};
  zktest::ScopedEnv noGlobalCore_{"ZKRUNTIME_DEV_GLOBAL_CORE_SCHEDULING", std::nullopt};
  zktest::ScopedEnv sharing_{"ZKRUNTIME_RELOCATION_NO_SHARING", std::nullopt};
  zktest::ModelFiles files_;
  StatusCode status_ = StatusCode::InternalError;
};

// Without activation offsets in RMEM nothing can point a copy's programs at
// another slot: the model has one slot, at offset 0, and each of its four
// copies finds its activations in memory no other copy uses.
TEST_F(ExpansionAtCreation, CopiesWithoutActivationIdsHaveActivationsOfTheirOwn) {
  const kpx::Model source = file(false);
  const auto model = create(source, singleConfig(kFourCores));
  ASSERT_NE(model, nullptr) << statusCodeToString(status_);
  ASSERT_TRUE(model->description().relocatable());
  ASSERT_EQ(model->description().targetCoreIds(), kFourCores);
  EXPECT_EQ(Peer::activationLayout(*model).getActivationMode(), 0);
  ASSERT_EQ(Peer::activationLayout(*model).getSlotCount(), 1);
  EXPECT_EQ(Peer::activationLayout(*model).getActivationOffset(0, 0, true), 0u);
  EXPECT_EQ(Peer::activationLayout(*model).getActivationOffset(0, 0, false), 0u);

  const auto& bundles = model->description().kpxModel().getBundles();
  zktest::expectSoundExpansion(source, bundles, {{CoreMode::Single, copyKeys(kFourCores)}}, false);
  // One input page per copy, then one output page per copy.
  const uint64_t x = kExpandedAddressBase;
  EXPECT_EQ(zktest::targetAddresses(bundles[0].getInputs()[0].targets),
            (Addresses{x, x + 0x1000, x + 0x2000, x + 0x3000}));
  EXPECT_EQ(zktest::targetAddresses(bundles[0].getOutputs()[0].targets),
            (Addresses{x + 0x4000, x + 0x5000, x + 0x6000, x + 0x7000}));

  // Everything after expansion describes the expanded bundle.
  ASSERT_EQ(model->description().npuOpDescs().size(), 1u);
  EXPECT_EQ(&model->description().npuOpDescs()[0].getBundle(), &bundles[0]);
  ASSERT_EQ(model->description().cacheEntries().size(), 1u);
  EXPECT_EQ(model->description().cacheEntries()[0].batches, bundles[0].getCacheDesignations()[0].batches);
  EXPECT_EQ(model->description().cacheEntries()[0].batches[0].targets.size(), 4u);
}

// With activation offsets in RMEM the copies share the activations, one run
// of the slots the configuration asks for.
TEST_F(ExpansionAtCreation, CopiesWithActivationIdsShareTheSlots) {
  const kpx::Model source = file(true);
  const auto model = create(source, withSlots(singleConfig(kFourCores), 3));
  ASSERT_NE(model, nullptr) << statusCodeToString(status_);
  ASSERT_EQ(Peer::activationLayout(*model).getSlotCount(), 3);
  const auto& bundles = model->description().kpxModel().getBundles();
  zktest::expectSoundExpansion(source, bundles, {{CoreMode::Single, copyKeys(kFourCores)}}, true);
  EXPECT_EQ(zktest::targetAddresses(bundles[0].getInputs()[0].targets), Addresses(4, kExpandedAddressBase));
  const kpx::RelocationBlock inputs = bundles[0].getRelocationInfo()[0].blocks.at(kExpandedAddressBase);
  EXPECT_EQ(inputs.size, 3 * 0x1000u);
  EXPECT_EQ(Peer::activationLayout(*model).getActivationOffset(0, 2, true), 2 * 0x1000u);
}

// With Auto each relocatable bundle takes the mode it is compiled for: a
// single-core bundle copied for every local core next to a multi-core bundle
// copied per cluster. Both place everything in the same blocks, so a private
// block holds ten instances, eight for the cores, then two for the clusters.
TEST_F(ExpansionAtCreation, BundlesOfSeveralModesAreExpandedPerMode) {
  const kpx::Model source =
      modelFor(kTarsaRB, {zktest::expandableBundle(platform_, zktest::designationsFor(CoreMode::Single)), multiBundle()},
               {zktest::npuChain(2).document()});
  const auto model = create(source, ModelConfig{});
  ASSERT_NE(model, nullptr) << statusCodeToString(status_);
  ASSERT_TRUE(model->description().relocatable());
  ASSERT_EQ(model->description().getCoreModes(), (std::vector<InternalCoreMode>{kSingle, kMulti}));
  EXPECT_NE(Peer::activationLayout(*model).getActivationMode(), 0);
  const std::vector<Cluster> clusters = {kC0, kC1};
  const auto& bundles = model->description().kpxModel().getBundles();
  zktest::expectSoundExpansion(
      source, bundles, {{CoreMode::Single, copyKeys(kTarsaLocalCores)}, {CoreMode::Multi, copyKeys(clusters)}}, true);
  ASSERT_EQ(bundles.size(), 2u);
  EXPECT_EQ(bundles[0].getCores().size(), kTarsaLocalCores.size());
  EXPECT_EQ(bundles[1].getCores().size(), 5 * clusters.size());
  Addresses programs;
  for (const kpx::Bundle& bundle : bundles)
    for (const kpx::Target& target : bundle.getSectionBinaries()[0].targets) programs.push_back(target.address);
  ASSERT_EQ(programs.size(), 10u);
  for (size_t i = 1; i < programs.size(); ++i) EXPECT_EQ(programs[i], programs[0] + i * 0x1000) << "copy " << i;
  ASSERT_EQ(model->description().npuOpDescs().size(), 2u);
  EXPECT_EQ(&model->description().npuOpDescs()[1].getBundle(), &bundles[1]);
}

// A bundle that cannot be expanded fails creation with its file unchanged.
TEST_F(ExpansionAtCreation, AFailedExpansionFailsCreation) {
  kpx::Model source = file(true);
  kpx::Bundle bundle = source.getBundles()[0];
  auto sections = bundle.getSectionBinaries();
  sections.push_back(zktest::makeSection(kpx::SectionIdentifier::IMEM_INIT, 0x40, {sections[3].targets[0]}));
  bundle.setSectionBinaries(sections);
  source.setBundles({bundle});
  zktest::LogCapture log;
  EXPECT_EQ(create(source, singleConfig(kFourCores)), nullptr);
  EXPECT_EQ(status_, StatusCode::Model_BrokenKPX);
  EXPECT_TRUE(log.contains(err, "[RELOCATION] KPX expansion failed."));
}

}  // namespace model_expansion_tests
