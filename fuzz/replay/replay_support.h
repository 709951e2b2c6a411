#pragma once

// What the fuzz targets' replay tests share: reading the kept inputs, naming
// their test cases, and a scratch folder for seeds.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace zk_fuzz_replay {

namespace fs = std::filesystem;

inline std::vector<uint8_t> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every kept input of a folder: each regular file but the folder's
// description, in name order.
inline std::vector<std::string> keptInputs(const fs::path& folder) {
  std::vector<std::string> inputs;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    if (entry.is_regular_file() && entry.path().filename() != "README.md") inputs.push_back(entry.path().string());
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

inline std::string caseName(const testing::TestParamInfo<std::string>& info) {
  std::string name = fs::path(info.param).filename().string();
  for (char& c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
  }
  return name;
}

// A folder of its own under the temporary directory, removed with its
// contents at the end.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "_XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code error;
    fs::remove_all(path_, error);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// For a target whose harness needs nothing before its first input.
inline void nothingToPrepare() {}

}  // namespace zk_fuzz_replay

// One fuzz target's replay: a test case Suite.Case per kept input of folder
// (named after its file), each handing the input's bytes to
// replayOne(data, size), whose outcome is free: getting there cleanly is the
// test. prepare() runs once before the cases. The folder may hold nothing
// yet, so RegressionsSuite.FolderIsFound checks that it is where it is
// looked for: a wrong path would leave the replay silently empty.
#define ZK_FUZZ_REPLAY_SUITE(Suite, Case, RegressionsSuite, folder, prepare, replayOne)               \
  class Suite : public testing::TestWithParam<std::string> {                                          \
   protected:                                                                                         \
    static void SetUpTestSuite() { prepare(); }                                                       \
  };                                                                                                  \
  TEST_P(Suite, Case) {                                                                               \
    const std::vector<uint8_t> bytes = zk_fuzz_replay::readFile(GetParam());                          \
    static_cast<void>(replayOne(bytes.data(), bytes.size()));                                         \
  }                                                                                                   \
  INSTANTIATE_TEST_SUITE_P(Regressions, Suite, testing::ValuesIn(zk_fuzz_replay::keptInputs(folder)), \
                           zk_fuzz_replay::caseName);                                                 \
  GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Suite);                                               \
  TEST(RegressionsSuite, FolderIsFound) {                                                             \
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "README.md")) << folder;                    \
  }
