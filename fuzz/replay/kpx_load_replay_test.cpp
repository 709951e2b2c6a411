// Replays the inputs kept in the regressions folder, and the seeds the
// fuzzer starts from, through the fuzz target's own harness. A fault shows
// as a crash or a sanitizer report naming the test case of the input.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kpx_load_harness.h"
#include "replay_support.h"

namespace {

using namespace zk_fuzz_replay;

const fs::path kRegressions = ZK_FUZZ_REGRESSIONS_DIR;

ZK_FUZZ_REPLAY_SUITE(KpxFuzzReplay, LoadsWithoutFault, KpxFuzzRegressions, kRegressions, kpx_fuzz::prepareLogging,
                     kpx_fuzz::loadOneInput)

class KpxFuzzSeeds : public testing::Test {
 protected:
  void SetUp() override { kpx_fuzz::prepareLogging(); }

  ScratchDir scratch_{"kpx_fuzz_seeds"};
  const fs::path& directory_ = scratch_.path();
};

TEST_F(KpxFuzzSeeds, EveryWritableVersionIsSeededAndLoadsBack) {
  const std::vector<uint32_t> versions = kpx_fuzz::writableVersions();
  ASSERT_FALSE(versions.empty());
  const std::vector<std::string> seeds = kpx_fuzz::writeSeeds(directory_.string());
  // A version whose writer refuses the seed model would go unfuzzed.
  ASSERT_EQ(seeds.size(), versions.size());
  for (size_t i = 0; i < seeds.size(); ++i) {
    SCOPED_TRACE(seeds[i]);
    const std::vector<uint8_t> bytes = readFile(seeds[i]);
    ASSERT_GE(bytes.size(), 8u);
    const uint32_t word = static_cast<uint32_t>(bytes[4]) | static_cast<uint32_t>(bytes[5]) << 8 |
                          static_cast<uint32_t>(bytes[6]) << 16 | static_cast<uint32_t>(bytes[7]) << 24;
    EXPECT_EQ(word, versions[i]);
    EXPECT_TRUE(kpx_fuzz::loadModelBytes(bytes.data(), bytes.size(), true));
    EXPECT_TRUE(kpx_fuzz::loadModelBytes(bytes.data(), bytes.size(), false));
  }
}

TEST_F(KpxFuzzSeeds, SeedsReplaceStaleFiles) {
  const std::vector<std::string> first = kpx_fuzz::writeSeeds(directory_.string());
  ASSERT_FALSE(first.empty());
  { std::ofstream(first.front(), std::ios::binary | std::ios::trunc) << "stale"; }
  const std::vector<std::string> second = kpx_fuzz::writeSeeds(directory_.string());
  EXPECT_EQ(second, first);
  EXPECT_GT(fs::file_size(first.front()), 5u);
}

}  // namespace
