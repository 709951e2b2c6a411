// Whether a fixed-address model file covers the resolved configuration.

#include <gtest/gtest.h>

#include "kpx_model_builder.h"
#include "model/description/core_mode_resolution.h"
#include "model/description/model_strings.h"
#include "model_test_support.h"

namespace {

using namespace quenlark;
using namespace modeltest;

// Builds the file side of a case: one bundle designating `first`, plus a second bundle only when
// `second` has entries. An empty `second` means no second bundle, so this helper cannot make a
// file whose second bundle designates nothing.
kpx::Model fileOf(const CoreList& first, bool cached = false, const CoreList& second = {}) {
  std::vector<kpx::Bundle> bundles{zktest::makeBundle(first)};
  if (!second.empty()) bundles.push_back(zktest::makeBundle(second));
  // The cache mark may sit in any bundle; put it in the last.
  if (cached) bundles.back().setRmemIds({{kpx::RmemType::SequenceLength, 1}, {kpx::RmemType::CacheSize, 2}});
  return zktest::modelFor(kTarsaRB, std::move(bundles));
}

// Builds the configuration side of a case. Clusters stay empty and the activation slots stay at 2,
// so no row varies them. `numCores` is passed apart from the list because under the Auto policy
// the list holds the candidates and the number says how many are wanted, such as 2 out of the
// eight local cores.
ResolvedBundleConfig resolved(InternalCoreMode mode, CoreAllocationPolicy policy, std::vector<CoreId> cores,
                              int32_t numCores) {
  return {mode, policy, std::move(cores), {}, numCores, 2};
}

// One row of the table, filled by position, so a new field belongs at the end or every row shifts.
// `name` becomes the test's suffix and must be unique and made of letters and digits. Matching
// rows leave `message` and `function` empty, since they are then not read.
struct MatchCase {
  const char* name;
  kpx::Model file;
  ResolvedBundleConfig config;
  bool matches;
  std::string message;      // the only error line when it does not match
  bool withTable = false;   // the line ends with the file's core table
  std::string function;     // the function that logs it
};

class ConfigMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(ConfigMatch, DecidesAndExplains) {
  const MatchCase& c = GetParam();
  // The capture must be in place before the call, or the lines that the check logs would be
  // missed.
  zktest::LogCapture log;
  EXPECT_EQ(doesKPXAndModelConfigMatch(c.file, c.config), c.matches);
  // Records are taken at every level, so a matching case also fails on a stray warning or info
  // line, not just on an error.
  const auto records = log.records();
  if (c.matches) {
    EXPECT_TRUE(records.empty());
    return;
  }
  // This has to be an assertion that ends the test: the lines below index the first record, which
  // does not exist when nothing was logged.
  ASSERT_EQ(records.size(), 1u);
  std::string expected = c.message;
  // The table is rendered from the case's own file rather than spelled out in the row, and it is
  // the first bundle's, as that is the one the message quotes.
  if (c.withTable) expected += "\n" + toString(c.file.getBundles().front().getCores());
  EXPECT_EQ(records[0].message, expected);
  EXPECT_EQ(records[0].level, err);
  // The logging function tells apart refusals that come from the core check from those that the
  // matching function reports itself.
  EXPECT_EQ(records[0].function, c.function);
}

// The test only calls the matching function, so a record under this name shows that the refusal
// came from the nested core check. Manual rows refused for their cores or core mode expect it.
const std::string kCoreCheck = "doesSupportedCoresMatchGivenCoreModeAndCores";
const std::string kMatch = "doesKPXAndModelConfigMatch";
// Expected when a cached Single model gets two cores, by list or by an Auto request for 2, and
// when a cached Global4 model spans two clusters. One Global4 cluster of five cores still passes,
// and so does Multi.
const std::string kCacheLine = "Model using cache is allowed to use only one NPU core.";
const std::string kNotCovered =
    "The cores specified in the ModelConfig object include cores that are not covered by the KPX file. Please ensure "
    "all specified cores are included in the KPX file. The KPX file supports the following core mode and cores.";

// Coverage is judged per mode. In Global8MissingACore the file covers c00 and c0g but not c10, so
// one core refuses the whole request. Global needs only some global core designated for Global:
// c1g alone satisfies a request listing Cluster0's cores, while c0g designated for Multi does not
// help. Under Auto the designated Single cores are counted against the requested number: c00 and
// c10 satisfy a request for 2 although the configuration lists eight candidates, and c00 alone
// gives the "(1)" and "(2)" of the refusal.
INSTANTIATE_TEST_SUITE_P(
    EveryPolicy, ConfigMatch,
    ::testing::Values(
        MatchCase{"SingleCovered", fileOf(designate(kpx::CoreMode::Single, {c00, c12})),
                  resolved(kSingle, kManual, {c12}, 1), true, "", false, ""},
        MatchCase{"SingleOnACoreDesignatedForAnotherMode",
                  fileOf(joined(designate(kpx::CoreMode::Single, {c00}),
                                designate(kpx::CoreMode::Multi, {c01}))),
                  resolved(kSingle, kManual, {c00, c01}, 2), false, kNotCovered, true, kCoreCheck},
        MatchCase{"MultiCovered", fileOf(designate(kpx::CoreMode::Multi, kTarsaCluster0)),
                  resolved(InternalCoreMode::Multi, kManual, kTarsaCluster0, 5), true, "", false, ""},
        MatchCase{"Global8MissingACore",
                  fileOf(designate(kpx::CoreMode::Global8, {c00, c01, c02, c03, c0g})),
                  resolved(InternalCoreMode::Global8, kManual, {c00, c0g, c10}, 3), false,
                  kNotCovered, true, kCoreCheck},
        MatchCase{"GlobalOnAGlobalCore", fileOf(designate(kpx::CoreMode::Global, {c1g})),
                  resolved(InternalCoreMode::Global, kManual, kTarsaCluster0, 5), true, "", false, ""},
        MatchCase{"GlobalWithoutAGlobalCore",
                  fileOf(joined(designate(kpx::CoreMode::Global, {c00}),
                                designate(kpx::CoreMode::Multi, {c0g}))),
                  resolved(InternalCoreMode::Global, kManual, kTarsaCluster0, 5), false,
                  "The ModelConfig object specifies global core mode, but no global cores are included in the KPX "
                  "file. The KPX file supports the following core mode and cores.",
                  true, kCoreCheck},
        MatchCase{"UnknownCoreMode", fileOf(designate(kpx::CoreMode::Single, {c00})),
                  resolved(static_cast<InternalCoreMode>(5), kManual, {}, 0), false, "Unexpected core mode, 0x5",
                  false, kCoreCheck},
        MatchCase{"CachedOnOneCore", fileOf(designate(kpx::CoreMode::Single, {c00, c01}), true),
                  resolved(kSingle, kManual, {c00}, 1), true, "", false, ""},
        MatchCase{"CachedOnTwoCores", fileOf(designate(kpx::CoreMode::Single, {c00, c01}), true),
                  resolved(kSingle, kManual, {c00, c01}, 2), false, kCacheLine, false, kMatch},
        MatchCase{"CacheMarkInALaterBundle",
                  fileOf(designate(kpx::CoreMode::Single, {c00, c01}), true,
                         designate(kpx::CoreMode::Single, {c00})),
                  resolved(kSingle, kManual, {c00, c01}, 2), false, kCacheLine, false, kMatch},
        MatchCase{"CachedGlobal4OnOneCluster", fileOf(designate(kpx::CoreMode::Global4, kTarsaCluster0), true),
                  resolved(InternalCoreMode::Global4, kManual, kTarsaCluster0, 5), true, "", false, ""},
        MatchCase{"CachedGlobal4OnTwoClusters", fileOf(designate(kpx::CoreMode::Global4, kTarsaCores), true),
                  resolved(InternalCoreMode::Global4, kManual, kTarsaCores, 10), false, kCacheLine, false, kMatch},
        MatchCase{"CachedMultiOnManyCores", fileOf(designate(kpx::CoreMode::Multi, kTarsaCluster0), true),
                  resolved(InternalCoreMode::Multi, kManual, kTarsaCluster0, 5), true, "", false, ""},
        MatchCase{"AutoEnoughSingleCores", fileOf(designate(kpx::CoreMode::Single, {c00, c10})),
                  resolved(kSingle, kAutoPolicy, kTarsaLocalCores, 2), true, "", false, ""},
        MatchCase{"AutoCachedOnTwoCores", fileOf(designate(kpx::CoreMode::Single, {c00, c10}), true),
                  resolved(kSingle, kAutoPolicy, kTarsaLocalCores, 2), false, kCacheLine, false, kMatch},
        MatchCase{"AutoTooFewSingleCores", fileOf(designate(kpx::CoreMode::Single, {c00})),
                  resolved(kSingle, kAutoPolicy, kTarsaLocalCores, 2), false,
                  "Core allocation policy is set to `Auto`, but the number of supported single-core mode cores (1) "
                  "in the KPX file is less than the requested number of cores (2) for automatic allocation. Adjust "
                  "the configuration accordingly.",
                  false, kMatch},
        MatchCase{"AutoWithoutSingleCores", fileOf(designate(kpx::CoreMode::Multi, kTarsaCluster0)),
                  resolved(kSingle, kAutoPolicy, kTarsaLocalCores, 1), false,
                  "Core allocation policy is set to `Auto`, but no supported single-core mode cores are detected in "
                  "the KPX file. The KPX file supports the following core mode and cores.",
                  true, kMatch},
        MatchCase{"UnknownPolicy", fileOf(designate(kpx::CoreMode::Single, {c00})),
                  resolved(kSingle, static_cast<CoreAllocationPolicy>(7), {c00}, 1), false,
                  "Unexpected core allocation policy: 7", false, kMatch},
        MatchCase{"OnlyTheFirstBundleCounts",
                  fileOf(designate(kpx::CoreMode::Single, {c00, c01}), false,
                         designate(kpx::CoreMode::Single, {c00})),
                  resolved(kSingle, kManual, {c01}, 1), true, "", false, ""}),
    [](const ::testing::TestParamInfo<MatchCase>& p) { return std::string(p.param.name); });

}  // namespace
