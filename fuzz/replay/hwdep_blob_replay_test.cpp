// Replays the inputs kept for the hardware-description fuzz target, and its
// seeds, through the target's own harness. A fault shows as a crash, an
// abort or a sanitizer report naming the test case of the input.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "hwdep/embedded_hw_descriptions.h"
#include "hwdep_blob_harness.h"
#include "replay_support.h"

namespace {

using namespace zk_fuzz_replay;

const fs::path kRegressions = fs::path(ZK_FUZZ_REGRESSIONS_DIR) / "hwdep_blob";

ZK_FUZZ_REPLAY_SUITE(HwdepBlobFuzzReplay, ReadsWithoutFault, HwdepBlobFuzzRegressions, kRegressions,
                     hwdep_fuzz::prepareLogging, hwdep_fuzz::readBlob)

// Every seed is a blob the library reads (a seed it refused would start the
// fuzzer off in the refusal paths only), every format version has one, and
// each cut short anywhere is refused or read without fault.
TEST(HwdepBlobFuzzSeeds, EveryFormatIsSeededAndRead) {
  hwdep_fuzz::prepareLogging();
  const ScratchDir directory("hwdep_fuzz_seeds");
  const std::vector<std::string> seeds = hwdep_fuzz::writeSeeds(directory.path().string());
  ASSERT_EQ(seeds.size(), quenlark::hwdep::getEmbeddedHardwareNames().size() + 3);
  std::vector<uint32_t> versions;
  for (const std::string& seed : seeds) {
    SCOPED_TRACE(seed);
    const std::vector<uint8_t> bytes = readFile(seed);
    ASSERT_GE(bytes.size(), 4u);
    versions.push_back(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24);
    EXPECT_TRUE(hwdep_fuzz::readBlob(bytes.data(), bytes.size()));
    for (size_t cut = 0; cut < bytes.size(); cut += 1 + cut / 8) hwdep_fuzz::readBlob(bytes.data(), cut);
  }
  for (uint32_t version = 1; version <= 5; ++version) {
    EXPECT_NE(std::find(versions.begin(), versions.end(), version), versions.end()) << "version " << version;
  }
}

}  // namespace
