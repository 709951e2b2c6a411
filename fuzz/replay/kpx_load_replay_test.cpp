// Replays the inputs kept in the regressions folder, and the seeds the
// fuzzer starts from, through the fuzz target's own harness. A fault shows
// as a crash or a sanitizer report naming the test case of the input.

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kpx_load_harness.h"

namespace {

namespace fs = std::filesystem;

const fs::path kRegressions = ZK_FUZZ_REGRESSIONS_DIR;

std::vector<uint8_t> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every kept input: each regular file but the folder's description.
std::vector<std::string> keptInputs() {
  std::vector<std::string> inputs;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(kRegressions, error)) {
    if (entry.is_regular_file() && entry.path().filename() != "README.md") inputs.push_back(entry.path().string());
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

std::string caseName(const testing::TestParamInfo<std::string>& info) {
  std::string name = fs::path(info.param).filename().string();
  for (char& c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
  }
  return name;
}

class KpxFuzzReplay : public testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() { kpx_fuzz::prepareLogging(); }
};

TEST_P(KpxFuzzReplay, LoadsWithoutFault) {
  const std::vector<uint8_t> bytes = readFile(GetParam());
  // The outcome of the load is free; getting there cleanly is the test.
  kpx_fuzz::loadOneInput(bytes.data(), bytes.size());
}

INSTANTIATE_TEST_SUITE_P(Regressions, KpxFuzzReplay, testing::ValuesIn(keptInputs()), caseName);
// The folder may hold nothing yet.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(KpxFuzzReplay);

TEST(KpxFuzzRegressions, FolderIsFound) {
  // A wrong path would leave the replay above silently empty.
  EXPECT_TRUE(fs::is_regular_file(kRegressions / "README.md")) << kRegressions;
}

class KpxFuzzSeeds : public testing::Test {
 protected:
  void SetUp() override {
    kpx_fuzz::prepareLogging();
    std::string pattern = (fs::temp_directory_path() / "kpx_fuzz_seeds_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override {
    std::error_code error;
    if (!directory_.empty()) fs::remove_all(directory_, error);
  }

  fs::path directory_;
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
