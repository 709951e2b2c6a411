// Replays the inputs kept for the model-run fuzz target, and its seeds,
// through the target's own harness: each goes the whole way onto an
// emulated card, which must see nothing outside the model's memory.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "model_run_harness.h"
#include "model_run_seeds.h"
#include "replay_support.h"

namespace {

using namespace zk_fuzz_replay;

const fs::path kRegressions = fs::path(ZK_FUZZ_REGRESSIONS_DIR) / "model_run";

ZK_FUZZ_REPLAY_SUITE(ModelRunFuzzReplay, RunsWithoutHarm, ModelRunFuzzRegressions, kRegressions,
                     model_run::prepareLogging, model_run::runOneInput)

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
    EXPECT_EQ(outcome.inferred, quenlark::StatusCode::OK) << outcome.describe();
    if (outcome.largestTried) {
      EXPECT_EQ(outcome.largestInferred, quenlark::StatusCode::OK) << outcome.describe();
    }
    EXPECT_FALSE(outcome.harmed()) << outcome.describe();
    EXPECT_FALSE(outcome.overspent()) << outcome.describe();
  }
}

}  // namespace
