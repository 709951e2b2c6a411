// Core-mode resolution: the configured mode (or Auto) made concrete per
// bundle and checked against the designations and the hardware.

#include <gtest/gtest.h>

#include "kpx_model_builder.h"
#include "model/description/core_mode_resolution.h"
#include "model/description/model_description.h"
#include "model_test_support.h"

namespace {

using namespace quenlark;
using namespace modeltest;

// One row pairs a piece of hardware and a single bundle's designations with a configuration. Only
// one of the last two fields is read, depending on `status`: refused rows leave `expected` empty
// and accepted rows leave `message` empty. `expected` lists mode, policy, cores, clusters, number
// of cores and activation slots, in that order.
struct ResolveCase {
  const char* name;
  zktest::Hardware hardware;
  CoreList designations;
  ModelConfig config;
  StatusCode status;
  ResolvedBundleConfig expected;  // when status is OK
  std::string message;            // when it is not
};

class ResolveConfigTable : public ::testing::TestWithParam<ResolveCase> {};

// Runs one configuration against a file of one bundle. With a single bundle, a refusal leaves
// nothing resolved before it, which is why the result must be empty here; with more bundles it
// need not be.
TEST_P(ResolveConfigTable, ResolvesOrRefuses) {
  const ResolveCase& c = GetParam();
  const kpx::Model model = zktest::modelFor(c.hardware, {zktest::makeBundle(c.designations)});
  const Platform platform(c.hardware.name);
  zktest::LogCapture log;
  // Starts as a failure so that an accepted row passes only if resolution really writes OK.
  StatusCode status = StatusCode::InternalError;
  const std::vector<ResolvedBundleConfig> resolved = resolveConfig({c.config}, model, platform, status);
  EXPECT_EQ(status, c.status) << statusCodeToString(status);
  if (c.status == StatusCode::OK) {
    EXPECT_EQ(resolved, std::vector<ResolvedBundleConfig>{c.expected});
    // Only error lines are looked at, so an accepted row may still log at lower levels.
    EXPECT_TRUE(log.messages(err).empty());
  } else {
    EXPECT_TRUE(resolved.empty());
    EXPECT_EQ(log.messages(err), std::vector<std::string>{c.message});
  }
}


// Cores come out sorted whatever order was asked for, {c12, c01} giving {c01, c12}, while clusters
// keep the caller's order, {kC1, kC0} staying so. The slots expected are two per core in Single,
// and two per cluster in Multi, Global and Global4; Global8 has 2 in all, even over both clusters.
// Under Auto they follow the candidate cores, not the request: 3 requested cores out of 8 give 16.
// Asking for 9 exceeds the 8 local cores and is refused. A designated core or cluster is still
// refused when the hardware lacks it.
INSTANTIATE_TEST_SUITE_P(
    EveryMode, ResolveConfigTable,
    ::testing::Values(
        ResolveCase{"SingleManual", kTarsaRB, designate(kpx::CoreMode::Single, {c01, c12}),
                    singleConfig({c12, c01}), StatusCode::OK,
                    {kSingle, kManual, {c01, c12}, {}, 2, 4}, ""},
        ResolveCase{"SingleManualCoreTheHardwareLacks", kBellmirRA, designate(kpx::CoreMode::Single, {c01}),
                    singleConfig({c01}), StatusCode::Model_NoTargetCores, {},
                    "Invalid core ID: {Cluster 10000, Core 2} is not available on the bellmir-ra device."},
        ResolveCase{"SingleAutoTakesEveryLocalCore", kTarsaRB, designate(kpx::CoreMode::Single, {c00}),
                    singleAutoConfig(3), StatusCode::OK, {kSingle, kAutoPolicy, kTarsaLocalCores, {}, 3, 16}, ""},
        ResolveCase{"SingleAutoLeavesTheGlobalCoreOut", kBellmirRA, designate(kpx::CoreMode::Single, {c00}),
                    singleAutoConfig(1), StatusCode::OK, {kSingle, kAutoPolicy, {c00}, {}, 1, 2}, ""},
        ResolveCase{"SingleAutoMoreCoresThanTheHardwareHas", kTarsaRB, designate(kpx::CoreMode::Single, {c00}),
                    singleAutoConfig(9), StatusCode::Model_NoTargetCores, {},
                    "Invalid `num_cores` value: 9. tarsa-rb device has 8 local cores."},
        ResolveCase{"MultiKeepsTheClusterOrder", kTarsaRB, designate(kpx::CoreMode::Multi, kTarsaCores),
                    multiConfig({kC1, kC0}), StatusCode::OK, {kMulti, kManual, kTarsaCores, {kC1, kC0}, 10, 4},
                    ""},
        ResolveCase{"MultiOnOneCluster", kBellmirRA, designate(kpx::CoreMode::Multi, {c00, c0g}),
                    multiConfig({kC0}), StatusCode::OK, {kMulti, kManual, {c00, c0g}, {kC0}, 2, 2}, ""},
        ResolveCase{"MultiOnAClusterTheHardwareLacks", kBellmirRA,
                    designate(kpx::CoreMode::Multi, {c00, c0g, c10, c1g}),
                    multiConfig({kC0, kC1}), StatusCode::Model_NoTargetCores, {},
                    "Invalid cluster: Cluster 20000 is not available on the bellmir-ra device."},
        ResolveCase{"Global", kTarsaRB, designate(kpx::CoreMode::Global, kTarsaCluster0), globalConfig({kC0}),
                    StatusCode::OK, {InternalCoreMode::Global, kManual, kTarsaCluster0, {kC0}, 5, 2}, ""},
        ResolveCase{"Global4OnBothClusters", kTarsaRB, designate(kpx::CoreMode::Global4, kTarsaCores),
                    global4Config({kC0, kC1}), StatusCode::OK,
                    {InternalCoreMode::Global4, kManual, kTarsaCores, {kC0, kC1}, 10, 4}, ""},
        ResolveCase{"Global8TakesEveryCore", kTarsaRB, designate(kpx::CoreMode::Global8, kTarsaCores),
                    global8Config(), StatusCode::OK,
                    {InternalCoreMode::Global8, kManual, kTarsaCores, {kC0, kC1}, 10, 2}, ""},
        ResolveCase{"Global8OnOneCluster", kBellmirRA, designate(kpx::CoreMode::Global8, {c00, c0g}),
                    global8Config(), StatusCode::OK,
                    {InternalCoreMode::Global8, kManual, {c00, c0g}, {kC0}, 2, 2}, ""},
        ResolveCase{"ModeTheBundleIsNotCompiledFor", kTarsaRB, designate(kpx::CoreMode::Multi, kTarsaCluster0),
                    global4Config({kC0}), StatusCode::Model_KPXAndModelConfigNotMatch, {},
                    "bundle[0] doesn't support the core mode(3)"},
        ResolveCase{"AutoLeftUnresolved", kTarsaRB, designate(kpx::CoreMode::Single, {c00}), ModelConfig{},
                    StatusCode::Model_KPXAndModelConfigNotMatch, {}, "bundle[0] doesn't support the core mode(14)"}),
    [](const ::testing::TestParamInfo<ResolveCase>& p) { return std::string(p.param.name); });

// Resolution stops at the first bundle that fails and hands back what it
// resolved before.
TEST(ResolveConfig, StopsAtTheFirstFailingBundle) {
  // Both the second and the third bundle are compiled for Multi only and so cannot take the Single
  // configuration. If resolution went on after the first failure, a second error line would show
  // it.
  const kpx::Model model = zktest::modelFor(
      kTarsaRB, {zktest::makeBundle(designate(kpx::CoreMode::Single, {c00})),
                 zktest::makeBundle(designate(kpx::CoreMode::Multi, kTarsaCluster0)),
                 zktest::makeBundle(designate(kpx::CoreMode::Multi, kTarsaCluster0))});
  const ModelConfig config = singleConfig({c00});
  zktest::LogCapture log;
  // Starts as OK so that the failure has to be written by the call.
  StatusCode status = StatusCode::OK;
  const auto resolved = resolveConfig({config, config, config}, model, Platform("tarsa-rb"), status);
  EXPECT_EQ(status, StatusCode::Model_KPXAndModelConfigNotMatch);
  // The list is not empty although the call failed, so a caller has to go by the status and not by
  // whether anything came back.
  EXPECT_EQ(resolved.size(), 1u);
  EXPECT_EQ(log.messages(err), std::vector<std::string>{"bundle[1] doesn't support the core mode(0)"});
}

// The device lists come from the hardware description, sorted.
TEST(ResolveConfig, DeviceLists) {
  const Platform tarsa("tarsa-rb");
  EXPECT_EQ(deviceClusters(tarsa), (std::vector<Cluster>{kC0, kC1}));
  EXPECT_EQ(deviceCores(tarsa), kTarsaCores);
  // This hardware has one core and no global core, so the list must not gain a c0g just because
  // the cluster exists.
  const Platform bellmir("bellmir-rb");
  EXPECT_EQ(deviceCores(bellmir), std::vector<CoreId>{c00});
}

// One row for Auto: the designations decide the mode, and `relocatable` decides whether the cores
// come from the bundle or from the hardware. The slots use -1 as the mark for "not set" because 0
// is a value a caller may choose, and one row checks that it is kept.
struct AutoCase {
  const char* name;
  zktest::Hardware hardware;
  CoreList designations;
  bool relocatable;
  int callerSlots;  // -1: left to the setter
  ResolvedBundleConfig expected;
};

class AutoCoreModeTable : public ::testing::TestWithParam<AutoCase> {};

// Auto becomes the one mode the bundle is compiled for, on its designated
// cores and clusters, or on the whole hardware when it can be relocated.
TEST_P(AutoCoreModeTable, TakesTheBundlesMode) {
  const AutoCase& c = GetParam();
  kpx::Bundle bundle = zktest::makeBundle(c.designations);
  // Relocation data is added for the mode of the first designation only, which suffices because
  // each relocatable row designates a single mode. It must happen before the model is built, since
  // the model receives a copy of the bundle.
  if (c.relocatable)
    zktest::addRelocation(bundle, c.designations.front().coreMode,
                          zktest::mainProgramsFor(c.designations.front().coreMode));
  const kpx::Model model = zktest::modelFor(c.hardware, {bundle});
  const Platform platform(c.hardware.name);
  // The slots are set while the configuration is still in Auto, so the rows with 3 and 0 show that
  // choosing the mode later does not overwrite them.
  std::vector<ModelConfig> configs{c.callerSlots >= 0 ? withSlots(ModelConfig{}, c.callerSlots) : ModelConfig{}};
  // Detection rewrites the configurations in place, and the resolution below depends on that: a
  // configuration still in Auto is refused there. Hence a failure here ends the test.
  ASSERT_EQ(detectSupportedCoreMode(configs, model, platform), StatusCode::OK);
  StatusCode status = StatusCode::InternalError;
  EXPECT_EQ(resolveConfig(configs, model, platform, status), std::vector<ResolvedBundleConfig>{c.expected});
  EXPECT_EQ(status, StatusCode::OK);
}

// Auto as a core mode yields the Manual allocation policy in every row. A fixed bundle keeps its
// own cores: Single on c10 and c01 gives those two, sorted, with 4 slots. A relocatable one
// designated for c00 alone gets all eight local cores and 16 slots. Clusters follow the order of
// designation for a fixed bundle, so Cluster1 before Cluster0 stays that way though the cores are
// sorted; a relocatable bundle designated on Cluster1 only gets both clusters in hardware order.
INSTANTIATE_TEST_SUITE_P(
    EveryMode, AutoCoreModeTable,
    ::testing::Values(AutoCase{"Single",
                               kTarsaRB,
                               designate(kpx::CoreMode::Single, {c10, c01}),
                               false,
                               -1,
                               {kSingle, kManual, {c01, c10}, {}, 2, 4}},
                      AutoCase{"SingleRelocatable",
                               kTarsaRB,
                               designate(kpx::CoreMode::Single, {c00}),
                               true,
                               -1,
                               {kSingle, kManual, kTarsaLocalCores, {}, 8, 16}},
                      AutoCase{"MultiInDesignationOrder",
                               kTarsaRB,
                               joined(designate(kpx::CoreMode::Multi, kTarsaCluster1),
                                      designate(kpx::CoreMode::Multi, kTarsaCluster0)),
                               false,
                               -1,
                               {kMulti, kManual, kTarsaCores, {kC1, kC0}, 10, 4}},
                      AutoCase{"MultiWithTheCallersSlots",
                               kTarsaRB,
                               designate(kpx::CoreMode::Multi, kTarsaCluster0),
                               false,
                               3,
                               {kMulti, kManual, kTarsaCluster0, {kC0}, 5, 3}},
                      AutoCase{"MultiWithNoSlots",
                               kTarsaRB,
                               designate(kpx::CoreMode::Multi, kTarsaCluster0),
                               false,
                               0,
                               {kMulti, kManual, kTarsaCluster0, {kC0}, 5, 0}},
                      AutoCase{"MultiRelocatable",
                               kTarsaRB,
                               designate(kpx::CoreMode::Multi, kTarsaCluster1),
                               true,
                               -1,
                               {kMulti, kManual, kTarsaCores, {kC0, kC1}, 10, 4}},
                      AutoCase{"Global",
                               kTarsaRB,
                               designate(kpx::CoreMode::Global, kTarsaCores),
                               false,
                               -1,
                               {InternalCoreMode::Global, kManual, kTarsaCores, {kC0, kC1}, 10, 4}},
                      AutoCase{"Global4",
                               kTarsaRB,
                               designate(kpx::CoreMode::Global4, kTarsaCluster0),
                               false,
                               -1,
                               {InternalCoreMode::Global4, kManual, kTarsaCluster0, {kC0}, 5, 2}},
                      AutoCase{"Global8",
                               kTarsaRB,
                               designate(kpx::CoreMode::Global8, kTarsaCores),
                               false,
                               -1,
                               {InternalCoreMode::Global8, kManual, kTarsaCores, {kC0, kC1}, 10, 2}}),
    [](const ::testing::TestParamInfo<AutoCase>& p) { return std::string(p.param.name); });

// Bundles that give Auto no one mode to take.
TEST(AutoCoreMode, RefusesBundlesWithoutOneMode) {
  const Platform platform("tarsa-rb");
  // Puts the bundle under test second, behind one that Auto can resolve, so that detection has to
  // look past the first bundle and the message has to name bundle 1. The whole list of errors is
  // compared, so one refusal must log exactly one line.
  const auto refuse = [&platform](const CoreList& second, const std::string& message) {
    const kpx::Model model = zktest::modelFor(
        kTarsaRB, {zktest::makeBundle(designate(kpx::CoreMode::Single, {c00})), zktest::makeBundle(second)});
    // Default configurations are in Auto; there is one for each bundle of the file.
    std::vector<ModelConfig> configs(2);
    zktest::LogCapture log;
    EXPECT_EQ(detectSupportedCoreMode(configs, model, platform), StatusCode::Model_KPXAndModelConfigNotMatch);
    EXPECT_EQ(log.messages(err), std::vector<std::string>{message});
  };
  // The text speaks of more than one mode, yet it is also the line expected for a bundle with
  // none: anything but exactly one mode ends here.
  const std::string severalModes =
      "`CoreMode::Auto` can be used only when each bundle of the KPX has exactly one core mode, but bundle 1 has "
      "more than one. Please set the core mode explicitly.";
  refuse(joined(designate(kpx::CoreMode::Single, {c00}), designate(kpx::CoreMode::Multi, kTarsaCluster0)),
         severalModes);
  // A bundle without designations has no mode to take either.
  refuse({}, severalModes);
  // This bundle has exactly one mode, so it passes the count, but the mode itself is invalid and
  // gets a line of its own.
  refuse(designate(kpx::CoreMode::Error, {c00}), "The KPX contains an invalid CoreMode");
}

// A setter that refuses its list leaves that bundle in Auto, which
// resolution then refuses.
TEST(AutoCoreMode, SingleOnGlobalCoresOnlyStaysAuto) {
  // c0g is a global core, which Single does not run on, so once it is left out the list of cores
  // handed to the setter is empty.
  const kpx::Model model =
      zktest::modelFor(kBellmirRA, {zktest::makeBundle(designate(kpx::CoreMode::Single, {c0g}))});
  const Platform platform("bellmir-ra");
  std::vector<ModelConfig> configs(1);
  zktest::LogCapture log;
  // Detection reports OK even though the setter refused, so its status alone does not prove that
  // each configuration has left Auto.
  EXPECT_EQ(detectSupportedCoreMode(configs, model, platform), StatusCode::OK);
  EXPECT_EQ(configs[0].getCoreMode(), CoreMode::Auto);
  EXPECT_TRUE(log.contains(err, "Invalid core IDs: `core_ids` must not be empty."));
  // Reset to OK so that the refusal seen below can only come from resolution.
  StatusCode status = StatusCode::OK;
  EXPECT_TRUE(resolveConfig(configs, model, platform, status).empty());
  EXPECT_EQ(status, StatusCode::Model_KPXAndModelConfigNotMatch);
}

// Each bundle takes its own mode.
TEST(AutoCoreMode, PerBundle) {
  const kpx::Model model = zktest::modelFor(
      kTarsaRB, {zktest::makeBundle(designate(kpx::CoreMode::Single, {c00})),
                 zktest::makeBundle(designate(kpx::CoreMode::Global4, kTarsaCluster1))});
  // Configurations pair with bundles by position, so there must be as many of them as bundles.
  std::vector<ModelConfig> configs(2);
  ASSERT_EQ(detectSupportedCoreMode(configs, model, Platform("tarsa-rb")), StatusCode::OK);
  EXPECT_EQ(configs[0].getCoreMode(), CoreMode::Single);
  EXPECT_EQ(configs[0].getCoreIds(), std::vector<CoreId>{c00});
  EXPECT_EQ(configs[1].getCoreMode(), CoreMode::Global4);
  // The bundle has no relocation data, so the configuration gets only the cluster it designates
  // and not both of the hardware's.
  EXPECT_EQ(configs[1].getClusters(), std::vector<Cluster>{kC1});
}

// The target cores: every configured core, except that a fixed-address
// bundle under the Auto policy keeps only the cores it designates for
// Single.
TEST(CollectTargetCoreIds, ByPolicyAndRelocatability) {
  const std::vector<kpx::Bundle> bundles{zktest::makeBundle(designate(kpx::CoreMode::Single, {c11, c02})),
                                         zktest::makeBundle(designate(kpx::CoreMode::Multi, {c00}))};
  // Lists all eight local cores as candidates while asking for one. The bundle's two Single cores
  // can therefore be told apart from both the candidate list and the requested number.
  const ResolvedBundleConfig automatic{kSingle, kAutoPolicy, kTarsaLocalCores, {}, 1, 16};
  // c13 appears twice and out of order, so the results below also show that duplicates are dropped
  // and the cores sorted. Its bundle designates only c00, yet c13 is kept, because a Manual list
  // is not cut down to the designations.
  const ResolvedBundleConfig manual{kMulti, kManual, {c13, c00, c13}, {kC0, kC1}, 2, 4};

  // For a fixed-address model, the eight candidates shrink to the designated c11 and c02, returned
  // in ascending order.
  EXPECT_EQ(collectTargetCoreIds(bundles, {automatic}, false), (std::vector<CoreId>{c02, c11}));
  // A relocatable model can run on any of the candidates, so the designations no longer limit the
  // list.
  EXPECT_EQ(collectTargetCoreIds(bundles, {automatic}, true), kTarsaLocalCores);
  // The result is the union over the bundles: c02 and c11 from the first, c00 and c13 from the
  // second.
  EXPECT_EQ(collectTargetCoreIds(bundles, {automatic, manual}, false),
            (std::vector<CoreId>{c00, c02, c11, c13}));
  // Only bundles with a configuration count, and the other way round.
  EXPECT_EQ(collectTargetCoreIds({bundles[0]}, {manual, automatic}, false), (std::vector<CoreId>{c00, c13}));
  EXPECT_TRUE(collectTargetCoreIds(bundles, {}, false).empty());
}

// The distinct core modes of the bundles, ascending.
TEST(CoreModes, DistinctAndAscending) {
  // The path is never opened here: the description is only constructed, and without resolved
  // configurations it reports no modes.
  ModelDescription model("unused.kpx", ModelConfig{});
  EXPECT_TRUE(model.getCoreModes().empty());
  // Writes the resolved configurations straight into the description, which spares the test from
  // loading a file. Single is given twice and after Global4, so the result shows both that repeats
  // collapse and that the order is by mode and not by bundle.
  Peer::resolvedConfigs(model) = {{InternalCoreMode::Global4, kManual, {}, {}, 0, 0},
                                  {kSingle, kManual, {}, {}, 0, 0},
                                  {kSingle, kManual, {}, {}, 0, 0}};
  EXPECT_EQ(model.getCoreModes(), (std::vector<InternalCoreMode>{kSingle, InternalCoreMode::Global4}));
}

}  // namespace
