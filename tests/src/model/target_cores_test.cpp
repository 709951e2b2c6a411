// Relocatability and the target cores of a model.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "chain_fixture.h"
#include "kpx_model_builder.h"
#include "model/description/core_mode_resolution.h"
#include "model/description/model_description.h"
#include "model/launch/launch_placement.h"
#include "model_test_support.h"

namespace {

using namespace quenlark;
using namespace modeltest;

struct Records {
  kpx::CoreMode mode;
  size_t mainPrograms;
  size_t initStartPrograms = 0;
};

struct RelocationCase {
  const char* name;
  InternalCoreMode resolvedMode;
  std::vector<Records> records;
  bool relocatable;
};

class Relocatability : public ::testing::TestWithParam<RelocationCase> {};

// A bundle is relocatable when it carries exactly the main-program records
// its resolved core mode needs; records of other modes and of init-start
// programs do not count.
TEST_P(Relocatability, CountsTheMainProgramsOfTheResolvedMode) {
  const RelocationCase& c = GetParam();
  kpx::Bundle bundle = zktest::placedBundle(zktest::designate(kpx::CoreMode::Single, {c00}));
  for (const Records& records : c.records)
    zktest::addRelocation(bundle, records.mode, records.mainPrograms, records.initStartPrograms);
  // Through the file, as creation meets the records.
  const kpx::Model model = zktest::writeAndRead(zktest::modelFor(zktest::kTarsaRB, {bundle}));
  const ResolvedBundleConfig resolved{c.resolvedMode, CoreAllocationPolicy::Manual, {}, {}, 0, 0};
  EXPECT_EQ(supportsRelocation(model, {resolved}), c.relocatable);
}

INSTANTIATE_TEST_SUITE_P(
    EveryMode, Relocatability,
    ::testing::Values(
        RelocationCase{"NoRecords", InternalCoreMode::Single, {}, false},
        RelocationCase{"Single", InternalCoreMode::Single, {{kpx::CoreMode::Single, 1}}, true},
        RelocationCase{"SingleWithAnInitStartProgram", InternalCoreMode::Single, {{kpx::CoreMode::Single, 1, 1}},
                       true},
        RelocationCase{"SingleWithOnlyAnInitStartProgram", InternalCoreMode::Single, {{kpx::CoreMode::Single, 0, 1}},
                       false},
        RelocationCase{"SingleWithTwo", InternalCoreMode::Single, {{kpx::CoreMode::Single, 2}}, false},
        RelocationCase{"SingleRecordsOfAnotherModeOnly", InternalCoreMode::Single, {{kpx::CoreMode::Multi, 1}},
                       false},
        RelocationCase{"Multi", InternalCoreMode::Multi, {{kpx::CoreMode::Multi, 5}, {kpx::CoreMode::Global8, 10}},
                       true},
        RelocationCase{"MultiWithFour", InternalCoreMode::Multi, {{kpx::CoreMode::Multi, 4}}, false},
        RelocationCase{"MultiWithSix", InternalCoreMode::Multi, {{kpx::CoreMode::Multi, 6}}, false},
        RelocationCase{"GlobalNever", InternalCoreMode::Global, {{kpx::CoreMode::Global, 1}}, false},
        RelocationCase{"Global4", InternalCoreMode::Global4, {{kpx::CoreMode::Global4, 5}}, true},
        RelocationCase{"Global8", InternalCoreMode::Global8, {{kpx::CoreMode::Global8, 10}}, true},
        RelocationCase{"Global8WithNine", InternalCoreMode::Global8, {{kpx::CoreMode::Global8, 9}}, false}),
    [](const ::testing::TestParamInfo<RelocationCase>& p) { return std::string(p.param.name); });

// Every bundle must pass, with one resolved configuration each.
TEST(RelocatabilityOfModels, EveryBundleWithItsConfiguration) {
  kpx::Bundle relocatable = zktest::placedBundle(zktest::designate(kpx::CoreMode::Single, {c00}));
  zktest::addRelocation(relocatable, kpx::CoreMode::Single, 1);
  const kpx::Bundle fixed = zktest::placedBundle(zktest::designate(kpx::CoreMode::Single, {c00}));
  const ResolvedBundleConfig single{InternalCoreMode::Single, CoreAllocationPolicy::Manual, {}, {}, 0, 0};

  const kpx::Model both = zktest::modelFor(zktest::kTarsaRB, {relocatable, relocatable});
  EXPECT_TRUE(supportsRelocation(both, {single, single}));
  EXPECT_FALSE(supportsRelocation(both, {single}));
  EXPECT_FALSE(supportsRelocation(zktest::modelFor(zktest::kTarsaRB, {relocatable, fixed}), {single, single}));
  // A version-6 file carries no records.
  EXPECT_FALSE(supportsRelocation(
      zktest::writeAndRead(zktest::modelFor(zktest::kTarsaRB, {relocatable}), kpx::kVersion6), {single}));
  EXPECT_TRUE(supportsRelocation(zktest::modelFor(zktest::kTarsaRB, {}), {}));
}

// A model's description with its resolved configurations and target cores
// set by hand, and a placement to build the per-bundle cores in.
class TargetCores : public ::testing::Test {
 protected:
  void resolve(std::vector<ResolvedBundleConfig> configs, std::vector<CoreId> targets) {
    Peer::resolvedConfigs(description_) = std::move(configs);
    Peer::targetCoreIds(description_) = std::move(targets);
    // A description set anew: no launch has chosen among its cores yet.
    Peer::chosenCoreIds(placement_).reset();
  }

  // The accelerator's choice, as a launch records it, and the target cores
  // as the model then answers them.
  bool choose(const std::vector<CoreId>& cores) {
    LockGuard<SharedMutex> use(placement_.useMutex());
    return placement_.setTargetCoreIds(description_, cores);
  }
  std::vector<CoreId> targetCores() {
    SharedLockGuard use(placement_.useMutex());
    return placement_.targetCoreIds(description_);
  }

  static ResolvedBundleConfig config(InternalCoreMode mode, CoreAllocationPolicy policy,
                                     std::vector<Cluster> clusters = {}) {
    return {mode, policy, {}, std::move(clusters), 0, 0};
  }

  StatusCode build() {
    LockGuard<SharedMutex> use(placement_.useMutex());
    return placement_.buildBundleTargetCoreIds(description_);
  }
  const std::vector<CoreId>& bundleCores(int bundle) {
    SharedLockGuard use(placement_.useMutex());
    return placement_.getBundleTargetCoreIds(bundle, description_);
  }

  ModelDescription description_{"unused.kpx", ModelConfig{}};
  LaunchPlacement placement_;
};

// The accelerator's choice replaces the targets as given, under the Auto
// policy only.
TEST_F(TargetCores, SetOnlyUnderTheAutoPolicy) {
  resolve({config(InternalCoreMode::Single, CoreAllocationPolicy::Manual)}, {c00, c01});
  zktest::LogCapture log;
  EXPECT_FALSE(choose({c10}));
  EXPECT_EQ(log.messages(err), std::vector<std::string>{"setTargetCoreIds only allows AutoMode"});
  EXPECT_EQ(targetCores(), (std::vector<CoreId>{c00, c01}));

  resolve({config(InternalCoreMode::Single, CoreAllocationPolicy::Auto)}, {c00, c01});
  EXPECT_TRUE(choose({c12, c01, c12}));
  EXPECT_EQ(targetCores(), (std::vector<CoreId>{c12, c01, c12}));
}

TEST_F(TargetCores, IsTargetComparesClusterAndCore) {
  resolve({}, {c01, c0g});
  EXPECT_TRUE(description_.isTarget(c01));
  EXPECT_TRUE(description_.isTarget(c0g));
  EXPECT_FALSE(description_.isTarget(c11));
  EXPECT_FALSE(description_.isTarget(c00));
}

// Per bundle, the target cores its core mode runs on; before they are
// built, every bundle answers with all target cores.
TEST_F(TargetCores, PerBundleByCoreMode) {
  resolve({config(InternalCoreMode::Single, CoreAllocationPolicy::Manual),
           config(InternalCoreMode::Multi, CoreAllocationPolicy::Manual, {Cluster::Cluster1}),
           config(InternalCoreMode::Global, CoreAllocationPolicy::Manual, {Cluster::Cluster0}),
           config(InternalCoreMode::Global4, CoreAllocationPolicy::Manual, {Cluster::Cluster1, Cluster::Cluster0}),
           config(InternalCoreMode::Global8, CoreAllocationPolicy::Manual)},
          kTarsaCores);
  EXPECT_EQ(bundleCores(3), kTarsaCores);

  ASSERT_EQ(build(), StatusCode::OK);
  EXPECT_EQ(bundleCores(0), kTarsaLocalCores);
  EXPECT_EQ(bundleCores(1), kTarsaCluster1);
  EXPECT_EQ(bundleCores(2), kTarsaCluster0);
  EXPECT_EQ(bundleCores(3), kTarsaCores);
  EXPECT_EQ(bundleCores(4), kTarsaCores);

  // A later build starts afresh.
  Peer::targetCoreIds(description_) = {c13, c0g};
  ASSERT_EQ(build(), StatusCode::OK);
  EXPECT_EQ(bundleCores(0), std::vector<CoreId>{c13});
  EXPECT_EQ(bundleCores(1), std::vector<CoreId>{c13});
  EXPECT_EQ(bundleCores(2), std::vector<CoreId>{c0g});
  EXPECT_EQ(bundleCores(3), (std::vector<CoreId>{c13, c0g}));
}

// A bundle left without a core fails the build at once; the later bundles'
// lists stay empty.
TEST_F(TargetCores, BundleWithoutCores) {
  resolve({config(InternalCoreMode::Single, CoreAllocationPolicy::Auto),
           config(InternalCoreMode::Multi, CoreAllocationPolicy::Auto, {Cluster::Cluster1})},
          {c00});
  ASSERT_TRUE(choose({}));
  zktest::LogCapture log;
  EXPECT_EQ(build(), StatusCode::Model_NoTargetCores);
  EXPECT_EQ(log.messages(err),
            std::vector<std::string>{"No target core is available for bundle 0 with core mode 0x0."});

  resolve({config(InternalCoreMode::Single, CoreAllocationPolicy::Manual),
           config(InternalCoreMode::Global4, CoreAllocationPolicy::Manual, {Cluster::Cluster1}),
           config(InternalCoreMode::Single, CoreAllocationPolicy::Manual)},
          {c00, c0g});
  log.clear();
  EXPECT_EQ(build(), StatusCode::Model_NoTargetCores);
  EXPECT_EQ(log.messages(err),
            std::vector<std::string>{"No target core is available for bundle 1 with core mode 0x3."});
  const std::vector<std::vector<CoreId>>& built = Peer::bundleTargetCoreIds(placement_);
  ASSERT_EQ(built.size(), 3u);
  EXPECT_EQ(built[0], std::vector<CoreId>{c00});
  EXPECT_TRUE(built[2].empty());
}

// A Single bundle compiled for core 0 alone beside a bundle of a cluster
// mode, which brings the cluster's other cores to the model's target cores:
// the Single bundle would run on every local one. The launch refuses it
// with one line naming the bundle, the cores its mode gives it and those
// its file has no program for, before the scheduler meets it, and leaves
// nothing on the card. The same chain compiled for every local core of the
// cluster loads and gives the right values.
TEST(BundlePrograms, ABundleWithoutAProgramForACoreItsModeGivesItIsRefusedAtLaunch) {
  using Mode = kpx::CoreMode;
  struct Case {
    const char* name;
    std::vector<Mode> modes;
    size_t single;
  };
  const Case cases[] = {
      {"Single, the host carries to Multi", {Mode::Single, Mode::Multi}, 0},
      {"Multi, the host carries to Single", {Mode::Multi, Mode::Single}, 1},
      {"Single, the host carries to Global4", {Mode::Single, Mode::Global4}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chaintest::ChainSpec spec{c.name, zktest::kTarsaRB, false, chaintest::Words::Split, c.modes.size()};
    spec.modes = c.modes;
    {
      chaintest::ChainFiles files;
      zktest::EmulatedAccelerator acc(zktest::kTarsaRB.name);
      ModelOnCard model;
      ASSERT_TRUE(model.create(files.write(spec), withSlots(ModelConfig{}, 2)));
      zktest::LogCapture log;
      EXPECT_EQ(model.tryLaunch(acc), StatusCode::Model_BrokenKPX);
      EXPECT_EQ(log.messages(err),
                std::vector<std::string>{fmt::format(
                    "Bundle {} runs in core mode 0 on core(s) 0x10001, 0x10002, 0x10003, 0x10004 (its core mode gives "
                    "it every local target core of the model), but its file has no program for core(s) 0x10002, "
                    "0x10003, 0x10004.",
                    c.single)});
      EXPECT_FALSE(Peer::launched(*model));
      EXPECT_TRUE(acc.acc().modelMemory(model.created()).empty());
      EXPECT_EQ(acc.card().ledger().count(emu::LedgerKind::Block), 0u);
    }
    spec.cores = {c00, c01, c02, c03};
    chaintest::ChainCard card(spec);
    ASSERT_NE(card.model(), nullptr);
    std::vector<float> result;
    ASSERT_EQ(card.infer(chaintest::valuesOf(1), result), StatusCode::OK);
    std::vector<float> expected = chaintest::valuesOf(1);
    for (float& v : expected) v += static_cast<float>(c.modes.size()) * chaintest::kScale;
    EXPECT_EQ(result, expected);
  }
}

}  // namespace
