// Replays the inputs kept for the model-run fuzz target, and its seeds,
// through the target's own harness: each goes the whole way onto an
// emulated card, which must see nothing outside the model's memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "entangled_files.h"
#include "layer_order_files.h"
#include "model_run_harness.h"
#include "model_run_seeds.h"
#include "replay_support.h"

namespace {

using namespace zk_fuzz_replay;

const fs::path kRegressions = fs::path(ZK_FUZZ_REGRESSIONS_DIR) / "model_run";

// One kept file or seed through the harness, its model written in `directory`.
model_run::RunOutcome runKept(const std::string& input, const ScratchDir& directory) {
  const std::vector<uint8_t> bytes = readFile(input);
  return model_run::runModelBytes(bytes.data(), bytes.size(), (directory.path() / "case.kpx").string());
}

ZK_FUZZ_REPLAY_SUITE(ModelRunFuzzReplay, RunsWithoutHarm, ModelRunFuzzRegressions, kRegressions,
                     model_run::prepareLogging, model_run::runOneInput)

// The harness launches no file that declares more user values than the
// fuzzer's time-out lets it build tables for (kLargestTableElements), and
// a regression held back there would replay its creation alone. Every one
// kept for what its launch or its requests did stays within the bound; the
// one file kept for the size of its tables, which is created and never
// launched, is the only one past it.
TEST(ModelRunFuzzRegressions, EveryRegressionReachesTheLaunchWithinTheHarnessBound) {
  model_run::prepareLogging();
  const std::set<std::string> keptForTheirTables{"oom-362ea9c379c581ed09292c9a2f3d057f960b9cd5"};
  const ScratchDir directory("model_run_bound");
  const std::vector<std::string> inputs = keptInputs(kRegressions);
  ASSERT_FALSE(inputs.empty());
  for (const std::string& input : inputs) {
    const std::string name = fs::path(input).filename().string();
    SCOPED_TRACE(name);
    const model_run::RunOutcome outcome = runKept(input, directory);
    if (outcome.created != quenlark::StatusCode::OK) continue;
    const bool beyond = outcome.tableElements > model_run::kLargestTableElements;
    EXPECT_EQ(beyond, keptForTheirTables.count(name) != 0) << outcome.describe();
    EXPECT_EQ(outcome.launchTried, !beyond) << outcome.describe();
  }
}

// The harness makes no request of more runs of the card than the fuzzer's
// time-out lets it wait for (kLargestRequestRuns), counted as the card
// started them. A recurrent file of one value a step and 16,384 steps,
// kept for its largest request, which took 31 s in the CI's sanitizer
// build, makes its first request, of one step, and not that one (before,
// it made it: 16,384 runs); the recurrent seed still makes its largest, of
// 128.
TEST(ModelRunFuzzRegressions, NoRequestRunsTheCardMoreThanTheHarnessBound) {
  model_run::prepareLogging();
  const std::string longRecurrent = "timeout-dc0510f83674eece6dbb5967841557efdc69dbd0";
  const ScratchDir directory("model_run_runs");
  std::vector<std::string> inputs = keptInputs(kRegressions);
  ASSERT_NE(std::find_if(inputs.begin(), inputs.end(),
                         [&](const std::string& input) { return fs::path(input).filename() == longRecurrent; }),
            inputs.end());
  for (const model_run::SeedFile& seed : model_run::writeSeeds(directory.path().string())) inputs.push_back(seed.path);
  for (const std::string& input : inputs) {
    const std::string name = fs::path(input).filename().string();
    SCOPED_TRACE(name);
    const model_run::RunOutcome outcome = runKept(input, directory);
    EXPECT_LE(outcome.request.cardRuns, model_run::kLargestRequestRuns) << outcome.describe();
    EXPECT_LE(outcome.largest.cardRuns, model_run::kLargestRequestRuns) << outcome.describe();
    if (name == longRecurrent) {
      EXPECT_EQ(outcome.request.status, quenlark::StatusCode::OK) << outcome.describe();
      EXPECT_EQ(outcome.request.cardRuns, 1u) << outcome.describe();
      EXPECT_FALSE(outcome.largest.tried) << outcome.describe();
    }
    if (name == "tarsa-rb-relocatable-recurrent.kpx") {
      EXPECT_EQ(outcome.largest.status, quenlark::StatusCode::OK) << outcome.describe();
      EXPECT_EQ(outcome.largest.cardRuns, 128u) << outcome.describe();
    }
  }
}

// Nor one whose layer graph's walk asks the host for more work than the
// time-out lets it do (kLargestRequestNames): a host layer of 15,000 input
// names named 15,000 times, kept for the request that took 63 s in the
// CI's sanitizer build, is created and launched, and not asked; the same
// layer of 100 names named 30 times is.
TEST(ModelRunFuzzRegressions, NoRequestAsksTheHostMoreWorkThanTheHarnessBound) {
  model_run::prepareLogging();
  const ScratchDir directory("model_run_names");
  const model_run::RunOutcome kept =
      runKept((kRegressions / "timeout-66db940eb9b7f06ab0e0aea65180755843f3c735").string(), directory);
  EXPECT_EQ(kept.created, quenlark::StatusCode::OK) << kept.describe();
  EXPECT_TRUE(kept.launchTried) << kept.describe();
  EXPECT_FALSE(kept.request.tried) << kept.describe();

  const std::string small = (directory.path() / "small.kpx").string();
  ASSERT_TRUE(zktest::saveEntangled(zktest::repeatedHostLayerModel(30, 100), small));
  const model_run::RunOutcome made = runKept(small, directory);
  EXPECT_TRUE(made.request.tried) << made.describe();
  EXPECT_FALSE(made.harmed()) << made.describe();
}

// A seed that stops short of the request (or of the request at its largest
// steps) would leave the fuzzer to find the way there.
TEST(ModelRunFuzzSeeds, EverySeedRunsToTheRequest) {
  model_run::prepareLogging();
  const ScratchDir directory("model_run_seeds");
  const std::vector<model_run::SeedFile> seeds = model_run::writeSeeds(directory.path().string());
  ASSERT_EQ(seeds.size(), 9u);
  for (const model_run::SeedFile& seed : seeds) {
    SCOPED_TRACE(seed.name);
    const std::vector<uint8_t> bytes = readFile(seed.path);
    const model_run::RunOutcome outcome =
        model_run::runModelBytes(bytes.data(), bytes.size(), (directory.path() / "case.kpx").string());
    EXPECT_EQ(outcome.request.status, quenlark::StatusCode::OK) << outcome.describe();
    if (outcome.largest.tried) {
      EXPECT_EQ(outcome.largest.status, quenlark::StatusCode::OK) << outcome.describe();
    }
    EXPECT_FALSE(outcome.harmed()) << outcome.describe();
    EXPECT_FALSE(outcome.overspent()) << outcome.describe();
  }
}

}  // namespace
