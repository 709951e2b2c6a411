// What creation requires of a file's bundles, and their narrowing to the
// resolved core modes.

#include <gtest/gtest.h>

#include "kpx_model_builder.h"
#include "model/description/kpx_checks.h"
#include "model_test_support.h"

namespace {

using namespace quenlark;
using namespace modeltest;

// These tests build small models in memory and run two functions on them: checkKPX, judged by its
// result and its exact error lines, and filterBundlesByCoreMode, judged by what is left in each
// returned bundle. The checkKPX cases capture the log, because the order of the messages is part
// of what they expect. The filter case takes one bundle that mixes Single and Multi placements,
// passes three copies with two configurations, and compares each result with the source bundle.
const std::string kInvalidFile = "The KPX file is invalid. Please check if it was compiled properly.";

TEST(CheckKPX, NeedsABundle) {
  zktest::LogCapture log;
  EXPECT_FALSE(checkKPX(zktest::modelFor(kTarsaRB, {})));
  // With no bundle to look into, the input, output and section checks add no lines of their own;
  // the general line comes last.
  EXPECT_EQ(log.messages(err), (std::vector<std::string>{"No bundle in the KPX.", kInvalidFile}));
  EXPECT_EQ(log.records().at(0).function, "checkKPX");
}

// Only the first bundle is inspected, for inputs, outputs and sections.
TEST(CheckKPX, InspectsTheFirstBundle) {
  const kpx::Bundle complete = placedBundle(designate(kpx::CoreMode::Single, {c00}));
  // Emptied through a copy, so both bundles share the same cores and differ only in the three
  // lists.
  kpx::Bundle empty = complete;
  empty.setInputs({});
  empty.setOutputs({});
  empty.setSectionBinaries({});

  zktest::LogCapture log;
  EXPECT_TRUE(checkKPX(zktest::modelFor(kTarsaRB, {complete, empty})));
  // Nothing logged so far, so the errors compared below all come from the second call.
  EXPECT_TRUE(log.records().empty());
  EXPECT_FALSE(checkKPX(zktest::modelFor(kTarsaRB, {empty, complete})));
  // One failed check doesn't end the inspection: all three gaps are reported before the closing
  // line.
  EXPECT_EQ(log.messages(err),
            (std::vector<std::string>{"No input data in the KPX.", "No output data in the KPX.",
                                      "No section binaries data in the KPX.", kInvalidFile}));
}

// A bundle placed for Single on Core0 and for Multi on cluster 0, with a
// cache placed for both and relocation records of both modes.
kpx::Bundle twoModeBundle() {
  // Order matters: cores[0] is the Single placement and cores[1] onwards are Multi, which the
  // cache targets below rely on.
  std::vector<kpx::CoreConfig> cores = designate(kpx::CoreMode::Single, {c00});
  for (const kpx::CoreConfig& core : designate(kpx::CoreMode::Multi, kTarsaCluster0)) cores.push_back(core);
  kpx::Bundle bundle = placedBundle(cores, {{{4, 4, 16}, {2, 2, 4}}, {{2, 2, 8}}});
  // A second input placed for Multi only.
  std::vector<kpx::Input> inputs = bundle.getInputs();
  // Left without a Single target, this input must vanish entirely from the Single result.
  std::erase_if(inputs[1].targets,
                [](const kpx::Target& t) { return t.coreConfig.coreMode == kpx::CoreMode::Single; });
  bundle.setInputs(inputs);

  kpx::CacheDesignation cache;
  cache.name = "kv";
  cache.targets = {zktest::makeTarget(cores[0], 0x300000)};
  // Batch 0 has a target in each mode, batch 1 only a Multi one, so Single keeps one batch and
  // Multi keeps both.
  cache.batches = {{0, {zktest::makeTarget(cores[0], 0x300000), zktest::makeTarget(cores[1], 0x300000)}},
                   {1, {zktest::makeTarget(cores[2], 0x310000)}}};
  bundle.setCacheDesignations({cache});
  // Multi records go in first, so the Single one is not at the front and has to be found by its
  // mode.
  zktest::addRelocation(bundle, kpx::CoreMode::Multi, 2);
  zktest::addRelocation(bundle, kpx::CoreMode::Single, 1);
  return bundle;
}

// Also true for an empty list, so a target count needs its own check.
bool allOfMode(const std::vector<kpx::Target>& targets, kpx::CoreMode mode) {
  return std::all_of(targets.begin(), targets.end(),
                     [mode](const kpx::Target& t) { return t.coreConfig.coreMode == mode; });
}

// Each bundle keeps what is placed for its resolved mode, in order; a bundle
// without a configuration is left as it is.
TEST(FilterBundles, KeepsTheResolvedModesPlacements) {
  const kpx::Bundle bundle = twoModeBundle();
  const ResolvedBundleConfig single{InternalCoreMode::Single, CoreAllocationPolicy::Manual, {}, {}, 0, 0};
  const ResolvedBundleConfig multi{InternalCoreMode::Multi, CoreAllocationPolicy::Manual, {}, {}, 0, 0};
  // Configurations pair with bundles by position: the first gets Single, the second Multi, and the
  // third has none.
  const std::vector<kpx::Bundle> filtered = filterBundlesByCoreMode({bundle, bundle, bundle}, {single, multi});
  ASSERT_EQ(filtered.size(), 3u);

  const kpx::Bundle& s = filtered[0];
  EXPECT_EQ(s.getCores(), designate(kpx::CoreMode::Single, {c00}));
  // Two inputs become one, since the second has only Multi targets.
  ASSERT_EQ(s.getInputs().size(), 1u);
  EXPECT_EQ(s.getInputs()[0].targets.size(), 1u);
  EXPECT_TRUE(allOfMode(s.getInputs()[0].targets, kpx::CoreMode::Single));
  ASSERT_EQ(s.getOutputs().size(), 1u);
  EXPECT_TRUE(allOfMode(s.getOutputs()[0].targets, kpx::CoreMode::Single));
  ASSERT_EQ(s.getSectionBinaries().size(), 1u);
  EXPECT_TRUE(allOfMode(s.getSectionBinaries()[0].targets, kpx::CoreMode::Single));
  ASSERT_EQ(s.getCacheDesignations().size(), 1u);
  const kpx::CacheDesignation& cache = s.getCacheDesignations()[0];
  // Its own placement stays; of its batches, only the Single placements.
  EXPECT_EQ(cache.targets, bundle.getCacheDesignations()[0].targets);
  ASSERT_EQ(cache.batches.size(), 1u);
  EXPECT_EQ(cache.batches[0].index, 0u);
  EXPECT_EQ(cache.batches[0].targets.size(), 1u);
  ASSERT_EQ(s.getRelocationInfo().size(), 1u);
  EXPECT_EQ(s.getRelocationInfo()[0].lowNibble, 0u);

  const kpx::Bundle& m = filtered[1];
  EXPECT_EQ(m.getCores(), designate(kpx::CoreMode::Multi, kTarsaCluster0));
  ASSERT_EQ(m.getInputs().size(), 2u);
  // Of the first input's five targets, one is Single and four are Multi, one for each core of the
  // cluster.
  EXPECT_EQ(m.getInputs()[0].targets.size(), 4u);
  // The shape identifies the Multi-only input, still in second place.
  EXPECT_EQ(m.getInputs()[1].originalShape, (kpx::Shape3{2, 2, 4}));
  EXPECT_TRUE(allOfMode(m.getSectionBinaries()[0].targets, kpx::CoreMode::Multi));
  ASSERT_EQ(m.getCacheDesignations()[0].batches.size(), 2u);
  EXPECT_EQ(m.getCacheDesignations()[0].batches[1].index, 1u);
  EXPECT_EQ(m.getRelocationInfo().size(), 2u);

  // Compared with the source bundle, which still holds the placements of both modes.
  EXPECT_EQ(filtered[2].getCores(), bundle.getCores());
  EXPECT_EQ(filtered[2].getInputs(), bundle.getInputs());
  EXPECT_EQ(filtered[2].getCacheDesignations(), bundle.getCacheDesignations());
  EXPECT_EQ(filtered[2].getRelocationInfo(), bundle.getRelocationInfo());
}

}  // namespace
