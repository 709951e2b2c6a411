// Replays the inputs kept for the scenario-builder fuzz target, and its
// seeds, through the target's own harness.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gc_scenario_harness.h"
#include "replay_support.h"
#include "test_abi.h"

namespace {

using namespace zk_fuzz_replay;
namespace gcs = quenlark::gc_scenario;

const fs::path kRegressions = fs::path(ZK_FUZZ_REGRESSIONS_DIR) / "gc_scenario";

// nothingToPrepare fills the place where the other replay suites pass their prepareLogging.
ZK_FUZZ_REPLAY_SUITE(GcScenarioFuzzReplay, BuildsWithoutFault, GcScenarioFuzzRegressions, kRegressions,
                     nothingToPrepare, gc_fuzz::buildOneInput)

TEST(GcScenarioFuzzSeeds, EverySeedBuildsBothWays) {
  // A seed that fails somewhere would leave the fuzzer to find the way in.
  const ScratchDir directory("gc_fuzz_seeds");
  const std::vector<std::string> seeds = gc_fuzz::writeSeeds(directory.path().string());
  // Pinned, since the loop below would pass over a missing seed in silence; a change in how many
  // seeds writeSeeds makes must be matched here.
  ASSERT_EQ(seeds.size(), 6u);
  for (const std::string& seed : seeds) {
    SCOPED_TRACE(seed);
    const std::vector<uint8_t> bytes = readFile(seed);
    const gc_fuzz::Outcome outcome = gc_fuzz::buildOneInput(bytes.data(), bytes.size());
    EXPECT_TRUE(outcome.textAccepted);
    EXPECT_TRUE(outcome.builtWithText);
    // Checked apart from the text: the fixed build can succeed where the text is refused, as the
    // bare input in the next test shows.
    EXPECT_TRUE(outcome.builtWithFixed);
  }
}

// Round trip through makeInput and splitInput: flags, text and every list must come back in order,
// the empty last list included.
TEST(GcScenarioFuzzInput, PartsComeBackAsWritten) {
  gcs::HLOp local;
  local.kind = gcs::HLOp::Kind::RunLocal;
  local.payload.resize(24);
  local.imem_dma_size = 65472;
  // Addresses wider than 32 bits: cut to 32, 0x80000000000 (2^43) would come back as 0.
  local.core_imem_addr = {0, 0xFFFFFFFF0, 0x123450, 0x80000000000};
  gcs::HLOp odd = local;
  // 7 and 100 are no multiples of 8 and 64, as local's 24 and 65472 (1023 * 64) are, so rounding
  // either size would show.
  odd.payload.resize(7);
  odd.imem_dma_size = 100;
  gcs::HLOp copy;
  copy.kind = gcs::HLOp::Kind::CopyData;
  copy.src = 0x10;
  copy.dst = 0x7FFFFFFF0;
  copy.size = 0x30;
  gcs::HLOp onCore;
  onCore.kind = gcs::HLOp::Kind::RunLocalOnCore;
  // 65535 is the largest length 16 bits can hold.
  onCore.payload.resize(65535);
  onCore.core = 3;
  gcs::HLOp unknown;
  // An unnamed kind must come back as the same number, neither refused nor mapped to a known one.
  unknown.kind = static_cast<gcs::HLOp::Kind>(0xFFFFFFFF);
  const std::vector<std::vector<gcs::HLOp>> lists = {{local, copy, odd}, {onCore, unknown}, {}};
  const std::vector<uint8_t> input = gc_fuzz::makeInput(0x35, "text", lists);
  const gc_fuzz::Input parts = gc_fuzz::splitInput(input.data(), input.size());
  EXPECT_EQ(parts.flags, 0x35);
  EXPECT_EQ(parts.text, "text");
  ASSERT_EQ(parts.lists.size(), lists.size());
  for (size_t list = 0; list < lists.size(); ++list) {
    ASSERT_EQ(parts.lists[list].size(), lists[list].size()) << list;
    for (size_t i = 0; i < lists[list].size(); ++i) {
      const gcs::HLOp& want = lists[list][i];
      const gcs::HLOp& got = parts.lists[list][i];
      EXPECT_EQ(got.kind, want.kind);
      // Only the payload's length is compared, not its bytes.
      EXPECT_EQ(got.payload.size(), want.payload.size());
      EXPECT_EQ(got.core, want.core);
      EXPECT_EQ(got.src, want.src);
      EXPECT_EQ(got.dst, want.dst);
      EXPECT_EQ(got.size, want.size);
      EXPECT_EQ(got.imem_dma_size, want.imem_dma_size);
      EXPECT_EQ(got.core_imem_addr, want.core_imem_addr);
    }
  }
  // No separator: all text, no ops; an empty input is nothing at all.
  const uint8_t bare[] = {0x10, '{', '}'};
  // The leading 0x10 is no part of the text, which starts at the second byte.
  const gc_fuzz::Input textOnly = gc_fuzz::splitInput(bare, sizeof bare);
  EXPECT_EQ(textOnly.text, "{}");
  // Without a separator there is still one list, an empty one.
  ASSERT_EQ(textOnly.lists.size(), 1u);
  EXPECT_TRUE(textOnly.lists[0].empty());
  const gc_fuzz::Outcome outcome = gc_fuzz::buildOneInput(bare, sizeof bare);
  EXPECT_FALSE(outcome.textAccepted);
  EXPECT_TRUE(outcome.builtWithFixed);
  EXPECT_FALSE(gc_fuzz::buildOneInput(bare, 0).builtWithFixed);
}

}  // namespace
