// Relocatable models are expanded while they are created: every bundle
// serves every copy its core mode calls for, and what the later steps
// describe are the expanded bundles.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../relocation/expansion_test_support.h"
#include "kpx_model_builder.h"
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
  ASSERT_TRUE(model->relocatable);
  ASSERT_EQ(model->targetCoreIds, kFourCores);
  EXPECT_EQ(model->activationManager.getActivationMode(), 0);
  ASSERT_EQ(model->activationManager.getSlotCount(), 1);
  EXPECT_EQ(model->activationManager.getActivationOffset(0, 0, true), 0u);
  EXPECT_EQ(model->activationManager.getActivationOffset(0, 0, false), 0u);

  const auto& bundles = model->kpxModel.getBundles();
  zktest::expectSoundExpansion(source, bundles, {{CoreMode::Single, copyKeys(kFourCores)}}, false);
  // One input page per copy, then one output page per copy.
  const uint64_t x = kExpandedAddressBase;
  EXPECT_EQ(zktest::targetAddresses(bundles[0].getInputs()[0].targets),
            (Addresses{x, x + 0x1000, x + 0x2000, x + 0x3000}));
  EXPECT_EQ(zktest::targetAddresses(bundles[0].getOutputs()[0].targets),
            (Addresses{x + 0x4000, x + 0x5000, x + 0x6000, x + 0x7000}));

  // Everything after expansion describes the expanded bundle.
  ASSERT_EQ(model->npuOpDescs.size(), 1u);
  EXPECT_EQ(&model->npuOpDescs[0].getBundle(), &bundles[0]);
  ASSERT_EQ(model->cacheEntries.size(), 1u);
  EXPECT_EQ(model->cacheEntries[0].batches, bundles[0].getCacheDesignations()[0].batches);
  EXPECT_EQ(model->cacheEntries[0].batches[0].targets.size(), 4u);
}

// With activation offsets in RMEM the copies share the activations, one run
// of the slots the configuration asks for.
TEST_F(ExpansionAtCreation, CopiesWithActivationIdsShareTheSlots) {
  const kpx::Model source = file(true);
  const auto model = create(source, withSlots(singleConfig(kFourCores), 3));
  ASSERT_NE(model, nullptr) << statusCodeToString(status_);
  ASSERT_EQ(model->activationManager.getSlotCount(), 3);
  const auto& bundles = model->kpxModel.getBundles();
  zktest::expectSoundExpansion(source, bundles, {{CoreMode::Single, copyKeys(kFourCores)}}, true);
  EXPECT_EQ(zktest::targetAddresses(bundles[0].getInputs()[0].targets), Addresses(4, kExpandedAddressBase));
  const kpx::RelocationBlock inputs = bundles[0].getRelocationInfo()[0].blocks.at(kExpandedAddressBase);
  EXPECT_EQ(inputs.size, 3 * 0x1000u);
  EXPECT_EQ(model->activationManager.getActivationOffset(0, 2, true), 2 * 0x1000u);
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
