// Every prefix and every single-byte change of valid version-2 files, with
// the checksum made to match, must load or fail cleanly: no crash, no
// unbounded allocation, and nothing left behind by a failed load.

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "kpx/model.h"
#include "kpx_v2_files.h"
#include "temp_dir.h"

namespace {

using namespace kpx;
namespace v2f = kpxtest::v2;

// The thousands of loads below would flood the output with their messages,
// in the log and, for a broken magic or version, on standard error.
class Quiet {
 public:
  Quiet() : level_(spdlog::default_logger()->level()) {
    spdlog::default_logger()->set_level(spdlog::level::off);
    ::testing::internal::CaptureStderr();
  }
  ~Quiet() {
    ::testing::internal::GetCapturedStderr();
    spdlog::default_logger()->set_level(level_);
  }

 private:
  spdlog::level::level_enum level_;
};

// Files with every kind of record: one per variant, each with two bundles
// holding metadata, payloads and references.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> sampleFiles() {
  v2f::Bundle bundle = v2f::smallBundle();
  bundle.metadata = {{0x5, {'m', 'e', 't', 'a'}}, {0x2, {}}};
  v2f::Section noPayload;
  noPayload.flags = 1;
  noPayload.sizeWord = 9;
  noPayload.targets = {{0x20002, 0x4f0, 0x10}};
  bundle.sections.push_back(noPayload);
  v2f::Bundle second = v2f::smallBundle();
  second.inputs[0].original[2] = 0;  // no scale at all
  second.inputs[0].scales.clear();
  second.outputs[0].flags |= 1;  // channel-wise, two channels
  second.outputs[0].scales = {3.0f, 4.0f};
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> files;
  for (uint32_t variant : {0x20000u, 0x20001u, 0x20002u}) {
    files.emplace_back(variant, v2f::build(variant, {bundle, second}).bytes.data());
  }
  return files;
}

void seal(std::vector<uint8_t>& data) {
  if (data.size() < 20) return;
  for (int i = 16; i < 20; ++i) data[i] = 0;
  uint32_t sum = 0;
  for (uint8_t b : data) sum += b;
  for (int i = 0; i < 4; ++i) data[16 + i] = static_cast<uint8_t>(sum >> (8 * i));
}

// Loads the bytes both in place and extracting; returns how many of the
// two loads succeeded, and fails the test when a failed load left a file
// behind. Extraction directories are compared once per sweep.
int loadBoth(const kpxtest::TempDir& dir, const std::vector<uint8_t>& data, const std::string& what) {
  const std::string path = dir.file("m.kpx");
  kpxtest::writeFile(path, data);
  int loaded = 0;
  for (bool inPlace : {true, false}) {
    Model model;
    if (model.load(path, inPlace)) {
      ++loaded;
    } else {
      EXPECT_TRUE(model.getBundles().empty()) << what;
      EXPECT_TRUE(model.getDirectory().empty()) << what << ": a failed load keeps no extraction directory";
    }
  }
  EXPECT_EQ(kpxtest::listDir(dir.path()), std::set<std::string>{"m.kpx"}) << what;
  return loaded;
}

TEST(KpxV2Sweep, EveryPrefixFailsCleanly) {
  kpxtest::TempDir dir;
  const auto before = kpxtest::extractionDirs();
  Quiet quiet;
  for (const auto& [variant, file] : sampleFiles()) {
    ASSERT_EQ(loadBoth(dir, file, "whole file"), 2) << variant;
    for (size_t length = 0; length < file.size(); ++length) {
      std::vector<uint8_t> prefix(file.begin(), file.begin() + static_cast<long>(length));
      seal(prefix);
      EXPECT_EQ(loadBoth(dir, prefix, "prefix " + std::to_string(length)), 0) << variant << " " << length;
    }
  }
  EXPECT_EQ(kpxtest::extractionDirs(), before);
}

TEST(KpxV2Sweep, EveryChangedByteLoadsOrFailsCleanly) {
  kpxtest::TempDir dir;
  const auto before = kpxtest::extractionDirs();
  Quiet quiet;
  for (const auto& [variant, file] : sampleFiles()) {
    int failures = 0;
    for (size_t at = 0; at < file.size(); ++at) {
      for (uint8_t flip : {uint8_t{0xff}, uint8_t{0x01}}) {
        std::vector<uint8_t> changed = file;
        changed[at] ^= flip;
        const bool inSlot = at >= 16 && at < 20;
        if (!inSlot) seal(changed);
        const int loaded = loadBoth(dir, changed, "byte " + std::to_string(at) + " ^ " + std::to_string(flip));
        // Both loads read the same bytes, so they agree.
        EXPECT_TRUE(loaded == 0 || loaded == 2) << variant << " byte " << at;
        // A changed checksum never passes.
        if (inSlot) {
          EXPECT_EQ(loaded, 0) << at;
        }
        failures += loaded == 0;
      }
    }
    // Much of a file is structure: a sweep in which nearly everything loads
    // would test nothing.
    EXPECT_GT(failures, static_cast<int>(file.size()) / 2);
  }
  EXPECT_EQ(kpxtest::extractionDirs(), before);
}

}  // namespace
