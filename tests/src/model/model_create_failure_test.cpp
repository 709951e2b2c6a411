// Every way creation fails: the status, the lines logged, and no model.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "kpx_model_builder.h"
#include "model/model_impl.h"
#include "model_test_support.h"

namespace {

using namespace quenlark;
using namespace modeltest;

// The plainest bundle of these tests, for Single on c00 alone. Several cases take a copy and spoil
// one thing in it, so the expected failure has a single cause.
kpx::Bundle singleBundle() { return placedBundle(designate(kpx::CoreMode::Single, {c00})); }

kpx::Model singleModel() { return modelFor(kBellmirRA, {singleBundle()}); }

// Bundle 0 compiled for Single, bundle 1 for Multi, on cluster 0 of
// tarsa-rb, each the one layer of a variant: two core modes under Auto.
kpx::Model twoModeModel() {
  // The last argument of npu() is the index of the bundle the layer runs, so it must follow the
  // order of the bundles passed to modelFor: 0 is the Single bundle, 1 the Multi one. Both graphs
  // use the same tensor names, x and y.
  LayerGraph first;
  first.input("x").output("y").npu("net", {"x"}, {"y"}, 0);
  LayerGraph second;
  second.input("x").output("y").npu("net", {"x"}, {"y"}, 1);
  return modelFor(kTarsaRB,
                  {placedBundle(designate(kpx::CoreMode::Single, {c00})),
                   placedBundle(designate(kpx::CoreMode::Multi, zktest::coresOf(kTarsaRB, {Cluster::Cluster0})))},
                  {first.document(), second.document()});
}

// One way to fail. The model is a function, so it is built inside the test that needs it, while
// config is a finished value made when the parameters are listed. The name becomes the test's
// suffix, so it must be unique and made of characters GoogleTest accepts in a name.
struct FailureCase {
  const char* name;
  std::function<kpx::Model()> model;
  ModelConfig config;
  StatusCode status;
  // Lines that must have been logged at error level, in order.
  std::vector<std::string> messages;
};

class CreationFailure : public ::testing::TestWithParam<FailureCase> {
 protected:
  zktest::ScopedEnv noGraphDump_{"ZKRUNTIME_DEV_DUMP_GRAPH", std::nullopt};
  zktest::ModelFiles files_;
};

TEST_P(CreationFailure, GivesItsStatusAndMessages) {
  const FailureCase& c = GetParam();
  // The file is written before the log capture starts, so lines logged while writing it do not mix
  // with those of the creation.
  const std::string path = files_.write(c.model());
  zktest::LogCapture log;
  // Starts as OK, the one value no case expects, so a creation that returned no model without
  // setting a status would fail the check.
  StatusCode status = StatusCode::OK;
  EXPECT_EQ(ModelImpl::create(path, c.config, status), nullptr);
  EXPECT_EQ(status, c.status) << statusCodeToString(status);
  const std::vector<std::string> errors = log.messages(err);
  // The search for each message begins where the last one was found, so other lines may stand
  // between them but the order must hold. With A, X, B logged, the list A, B passes; the list B, A
  // fails, because nothing from B onwards equals A. After a miss the iterator stays at the end and
  // the remaining messages are reported too.
  auto at = errors.begin();
  for (const std::string& message : c.messages) {
    at = std::find(at, errors.end(), message);
    EXPECT_NE(at, errors.end()) << "missing, or out of order: " << message;
  }
  // A refused model must not be announced as constructed either. The path in the text ties the
  // check to this creation.
  EXPECT_FALSE(log.contains(spdlog::level::info, "Model constructed. (" + path + ") "));
}

// Logged by more than one check, after the lines that name the details. The status tells the cases
// apart: Model_BrokenKPX for a file bad from the start, Model_KPXAndModelConfigNotMatch when
// filtering emptied it.
const std::string kBrokenFile = "The KPX file is invalid. Please check if it was compiled properly.";

// Cases that list several messages pin down a sequence: the detailed lines come first, the general
// one last. Each config is chosen to get past the checks that come before the one under test.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, CreationFailure,
    ::testing::Values(
        FailureCase{"UnsupportedHardware",
                    [] { return modelFor({"tarsa-ra", kpx::HardwareVersion::TarsaRA}, {singleBundle()}); },
                    singleConfig({c00}),
                    StatusCode::Model_IsNotSupportedHardware,
                    {"Target device of model is not supported."}},
        FailureCase{"FirstBundleWithoutOutputsAndSections",
                    [] {
                      // Both parts are taken away at once to show that the check does not stop at
                      // the first lack: each gets its own line, outputs before sections, and then
                      // the general line follows.
                      kpx::Bundle bundle = singleBundle();
                      bundle.setOutputs({});
                      bundle.setSectionBinaries({});
                      return modelFor(kBellmirRA, {bundle});
                    },
                    singleConfig({c00}),
                    StatusCode::Model_BrokenKPX,
                    {"No output data in the KPX.", "No section binaries data in the KPX.", kBrokenFile}},
        FailureCase{"InputNotOnEveryDesignatedCore",
                    [] {
                      // Two cores are designated, and the first input then loses its last target.
                      // The config asks for c00 alone and the file is still refused, so the check
                      // looks at the file's own consistency and not at the cores requested.
                      kpx::Bundle bundle = placedBundle(designate(kpx::CoreMode::Single, {c00, c01}));
                      std::vector<kpx::Input> inputs = bundle.getInputs();
                      inputs[0].targets.pop_back();
                      // inputs is a local copy, so the shortened target list reaches the bundle
                      // only through this call.
                      bundle.setInputs(inputs);
                      return modelFor(kTarsaRB, {bundle});
                    },
                    singleConfig({c00}),
                    StatusCode::Model_BrokenKPX,
                    {"The KPX file is invalid. A core mismatch was detected in INPUT designations (core mode 0x0). "
                     "Please check if it was compiled properly."}},
        FailureCase{"AutoOnABundleOfTwoCoreModes",
                    [] {
                      // One bundle designated for Single on c00 and also for Global4 on cluster 0.
                      // The default config leaves the mode at Auto, which cannot choose between
                      // the two.
                      std::vector<kpx::CoreConfig> cores = designate(kpx::CoreMode::Single, {c00});
                      for (const kpx::CoreConfig& core :
                           designate(kpx::CoreMode::Global4, zktest::coresOf(kTarsaRB, {Cluster::Cluster0})))
                        cores.push_back(core);
                      return modelFor(kTarsaRB, {placedBundle(cores)});
                    },
                    ModelConfig{},
                    StatusCode::Model_KPXAndModelConfigNotMatch,
                    {"`CoreMode::Auto` can be used only when each bundle of the KPX has exactly one core mode, but "
                     "bundle 0 has more than one. Please set the core mode explicitly."}},
        FailureCase{"AutoOnSingleGlobalCoresOnly",
                    [] { return modelFor(kBellmirRA, {placedBundle(designate(kpx::CoreMode::Single, {c0g}))}); },
                    ModelConfig{},
                    StatusCode::Model_KPXAndModelConfigNotMatch,
                    {"Invalid core IDs: `core_ids` must not be empty.", "bundle[0] doesn't support the core mode(14)"}},
        FailureCase{"ModeTheBundleIsNotCompiledFor",
                    singleModel,
                    multiConfig({Cluster::Cluster0}),
                    StatusCode::Model_KPXAndModelConfigNotMatch,
                    {"bundle[0] doesn't support the core mode(1)"}},
        FailureCase{"ClusterTheHardwareLacks",
                    [] {
                      // The bundle lists cores of both clusters, so file and config agree. What
                      // fails is the device, and the status is therefore Model_NoTargetCores and
                      // not the mismatch status.
                      const std::vector<CoreId> cores{c00, c0g, c10, c1g};
                      return modelFor(kBellmirRA, {placedBundle(designate(kpx::CoreMode::Multi, cores))});
                    },
                    multiConfig({Cluster::Cluster0, Cluster::Cluster1}),
                    StatusCode::Model_NoTargetCores,
                    {"Invalid cluster: Cluster 20000 is not available on the bellmir-ra device."}},
        FailureCase{"EmptyIoOnAFixedAddressModel",
                    singleModel,
                    withSlots(singleConfig({c00}), 0),
                    StatusCode::Model_NotSupported,
                    {"ModelConfig::setActivationSlots(0) (empty I/O) requires a relocatable (KPXv7+) model."}},
        FailureCase{"CoresTheFileDoesNotCover",
                    [] { return modelFor(kTarsaRB, {singleBundle()}); },
                    singleConfig({c00, c01}),
                    StatusCode::Model_KPXAndModelConfigNotMatch,
                    {"The KPX file does not match the ModelConfig object. Please update the ModelConfig object if "
                     "necessary."}},
        FailureCase{"NothingLeftForTheCoreMode",
                    [] {
                      // Relocatable for Global4 but placed for Single only:
                      // filtering for Global4 leaves no input.
                      std::vector<kpx::CoreConfig> cores = designate(kpx::CoreMode::Single, {c00});
                      // Designating Global4 as well keeps the request from being turned away as a
                      // mode the bundle does not support, so creation gets as far as the
                      // filtering.
                      for (const kpx::CoreConfig& core :
                           designate(kpx::CoreMode::Global4, {c00, c01, c02, c03}))
                        cores.push_back(core);
                      kpx::Bundle bundle = placedBundle(cores);
                      zktest::addRelocation(bundle, kpx::CoreMode::Global4, 5);
                      return modelFor(kTarsaRB, {bundle});
                    },
                    global4Config({Cluster::Cluster0}),
                    StatusCode::Model_KPXAndModelConfigNotMatch,
                    {"No input data in the KPX.", kBrokenFile,
                     "The KPX file became invalid after filtering its bundles based on the core mode specified in "
                     "ModelConfig. Please update the ModelConfig object if necessary."}},
        FailureCase{"ActivationsOutsideTheRelocationBlocks",
                    [] {
                      kpx::Bundle bundle = singleBundle();
                      // The one relocation entry is based at kSectionBase and none is given for
                      // the activations, so the lookup of the input's block at 0x100000 finds
                      // nothing.
                      bundle.setRelocationInfo({zktest::makeRelocation({{zktest::kSectionBase, 0x1000, 0}})});
                      return modelFor(kBellmirRA, {bundle});
                    },
                    singleConfig({c00}),
                    StatusCode::Model_BrokenKPX,
                    {"Unable to find input block 0x100000."}},
        FailureCase{"BundleThatCannotBeDescribed",
                    [] {
                      kpx::Bundle bundle = singleBundle();
                      std::vector<kpx::Input> inputs = bundle.getInputs();
                      // A single scale of zero; the index 0 in the message is its place in this
                      // list.
                      inputs[0].scales = {0.0f};
                      bundle.setInputs(inputs);
                      return modelFor(kBellmirRA, {bundle});
                    },
                    singleConfig({c00}),
                    StatusCode::Model_InvalidScaleValue,
                    {"Scale value 0 at index 0 cannot be used."}},
        FailureCase{"SeveralBundlesWithoutLayerGraph",
                    [] { return modelFor(kBellmirRA, {singleBundle(), singleBundle()}); },
                    singleConfig({c00}),
                    StatusCode::Model_BrokenKPX,
                    {"If metadata is not given, the number of bundle has to be 1, but it is 2"}},
        FailureCase{"AsynchronousPipelineOverTwoCoreModes",
                    twoModeModel,
                    [] {
                      // The core mode stays Auto, which is allowed here because each bundle has
                      // exactly one mode. The bundles resolve to Single and Multi, the 2 core
                      // modes the message counts, and the asynchronous pipeline is then refused.
                      ModelConfig config;
                      config.setAsyncPipelineEnabled(true);
                      return config;
                    }(),
                    StatusCode::NotImplemented,
                    {"Asynchronous inference is not supported for models whose bundles use different core modes (2 "
                     "core modes found). Please disable the asynchronous pipeline by calling "
                     "`ModelConfig::setAsyncPipelineEnabled(false)` before creating the model."}}),
    [](const ::testing::TestParamInfo<FailureCase>& p) { return std::string(p.param.name); });

// For cases the table above cannot express: a path without a usable model, a message that contains
// the file's path, and a check that nothing else was logged.
class CreationFailurePaths : public ::testing::Test {
 protected:
  zktest::ModelFiles files_;
};

// A path without a model file, and a file that is not a model.
TEST_F(CreationFailurePaths, UnreadableFile) {
  const std::string garbage = files_.directory() + "/garbage.kpx";
  // The stream is a temporary, destroyed at the end of this statement, so the text is flushed and
  // the file closed before create() opens it.
  std::ofstream(garbage) << "not a model file";
  for (const std::string& path : {files_.missing(), garbage}) {
    // A new capture for each path, so the message logged for the missing file cannot satisfy the
    // check for the garbage one.
    zktest::LogCapture log;
    StatusCode status = StatusCode::OK;
    EXPECT_EQ(ModelImpl::create(path, singleConfig({c00}), status), nullptr);
    EXPECT_EQ(status, StatusCode::Model_FailedToLoadKPX);
    EXPECT_TRUE(log.contains(err, "Failed to load model."));
  }
}

// A forced bundle index must name one of the file's bundles; the message
// names the file, its bundle count and the last index.
TEST_F(CreationFailurePaths, ForcedBundleOutOfRange) {
  // The layer graph covers both bundles. Without it, two bundles would be a reason for refusal in
  // themselves, as in SeveralBundlesWithoutLayerGraph.
  const std::string path =
      files_.write(modelFor(kBellmirRA, {singleBundle(), singleBundle()}, {zktest::npuChain(2).document()}));
  ModelConfig config = singleConfig({c00});
  // The config accepts the index, as it knows nothing of the file; the range is checked at
  // creation. Two bundles have the indices 0 and 1, so 2 is the first one out of range.
  ASSERT_TRUE(config.forceSingleNPUBundle(2));
  zktest::LogCapture log;
  StatusCode status = StatusCode::OK;
  EXPECT_EQ(ModelImpl::create(path, config, status), nullptr);
  EXPECT_EQ(status, StatusCode::Model_KPXAndModelConfigNotMatch);
  EXPECT_TRUE(log.contains(err, "The forced NPU bundle index (2) in the model configuration is out of range. The KPX "
                                "file \"" + path + "\" contains 2 NPU bundles, with the last index being 1."));
}

// The empty-I/O refusal comes before, and instead of, the file match.
TEST_F(CreationFailurePaths, EmptyIoIsRefusedWithoutMatchingTheFile) {
  const std::string path = files_.write(modelFor(kTarsaRB, {singleBundle()}));
  zktest::LogCapture log;
  StatusCode status = StatusCode::OK;
  // Two things are wrong at once: zero activation slots on a model that is not relocatable, and
  // core c13, which the bundle, designated for c00, does not cover. The status shows which check
  // comes first.
  EXPECT_EQ(ModelImpl::create(path, withSlots(singleConfig({c13}), 0), status), nullptr);
  EXPECT_EQ(status, StatusCode::Model_NotSupported);
  // The whole list of errors is compared, not searched as in CreationFailure, so a further line
  // about the mismatch between file and config would fail the test.
  EXPECT_EQ(log.messages(err),
            std::vector<std::string>{
                "ModelConfig::setActivationSlots(0) (empty I/O) requires a relocatable (KPXv7+) model."});
}

}  // namespace
