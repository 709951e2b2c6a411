// What every format version from 3 on does alike, run over one table of
// versions: a broken tag or boundary marker fails the load with its own
// message, and a model saved from a pristine file is that file again.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kpx/model.h"
#include "kpx_v34_files.h"
#include "kpx_v7_files.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

using namespace kpx;
using kpxtest::Bytes;
using spdlog::level::err;

struct FormatVersion {
  const char* name;
  uint32_t version;
  size_t checksumSlot;  // 16 after the short header, 20 after the long one
  Bytes (*file)(bool pristine);
  // Boundaries whose message also shows the word found in their place.
  std::set<std::string> boundariesShowingTheWord;
};

const FormatVersion kVersions[] = {
    // Two bundles: the marks are those of the second, read after a good one.
    {"3", 0x30000, 16, [](bool pristine) { return kpxtest::v3File(2, pristine); }, {}},
    {"4", 0x40000, 16, kpxtest::v4File, {"Section Binary", "Cache Designation"}},
    {"5", 0x50000, 16, kpxtest::v5File, {"Section Binary", "Cache Designation"}},
    {"6", 0x60000, 20, kpxtest::v6File, {"Section Binary", "Cache Designation"}},
    {"7_0", 0x70000, 20, [](bool pristine) { return kpxtest::v7File(0x70000, pristine); },
     {"Section Binary", "Cache Designation"}},
    {"7_1", 0x70001, 20, [](bool pristine) { return kpxtest::v7File(0x70001, pristine); },
     {"Section Binary", "Cache Designation"}},
};

// What a tag is reported as when it is wrong.
const std::map<std::string, std::string> kTagNames = {
    {"@MMA", "KPX Metadata"},     {"@BDY", "KPX Body"},         {"@MTA", "Body Metadata"},
    {"@CRE", "Core Config"},      {"@IPT", "Body Input"},       {"@OPT", "Body Output"},
    {"@SQL", "SequenceLength"},   {"@BIN", "Binary"},           {"@RMI", "RmemId Config"},
    {"@CAD", "Cache Designation"}, {"@GCX", "GC Executor"},     {"@RLC", "Reloc"},
};

// Marks of payload bytes rather than of a tag or marker.
const std::set<std::string> kPayloadMarks = {"executor bytes", "abi bytes"};

class KpxFormat : public ::testing::TestWithParam<FormatVersion> {
 protected:
  std::string write(const Bytes& bytes, const std::string& name = "m.kpx") {
    kpxtest::writeFile(dir.file(name), bytes.data());
    return dir.file(name);
  }
  kpxtest::TempDir dir;
};

// Every tag and marker the byte builder remembered is broken in turn, with
// the checksum made right again so that the broken word is what is found.
TEST_P(KpxFormat, EveryWrongTagAndBrokenMarkerFailsWithItsMessage) {
  const FormatVersion& v = GetParam();
  const Bytes base = v.file(false);
  size_t broken = 0;
  for (const auto& [mark, offset] : base.marks()) {
    if (kPayloadMarks.count(mark)) continue;
    std::string message;
    if (mark.starts_with("@")) {
      ASSERT_TRUE(kTagNames.count(mark)) << "a tag this table does not know: " << mark;
      message = "Wrong " + kTagNames.at(mark) + " Magic (0x58585858).";
    } else {
      const bool word = v.boundariesShowingTheWord.count(mark) != 0;
      message = "Boundary has been compromised (" + mark + (word ? ", 0x58585858" : "") + ").";
    }
    Bytes file = base;
    file.setWord(offset, 0x58585858).sealChecksum(v.checksumSlot);
    const std::string path = write(file);
    for (bool inPlace : {true, false}) {
      Model model;
      zktest::LogCapture log;
      EXPECT_FALSE(model.load(path, inPlace)) << mark << " inPlace " << inPlace;
      EXPECT_EQ(log.messages(err), std::vector<std::string>{message}) << mark << " inPlace " << inPlace;
      EXPECT_TRUE(model.getBundles().empty()) << mark << " inPlace " << inPlace;
    }
    ++broken;
  }
  EXPECT_GE(broken, 18u);
  EXPECT_EQ(kpxtest::listDir(dir.path()), std::set<std::string>{"m.kpx"});
}

// A model saved from what the reader made of a pristine file is that file,
// byte for byte, whichever way the payloads were kept.
TEST_P(KpxFormat, SavingALoadedModelGivesBackTheSameBytes) {
  const FormatVersion& v = GetParam();
  const Bytes pristine = v.file(true);
  const std::string path = write(pristine);
  for (bool inPlace : {true, false}) {
    Model model;
    ASSERT_TRUE(model.load(path, inPlace));
    zktest::LogCapture log;
    ASSERT_TRUE(model.save(dir.file("again.kpx"), v.version));
    EXPECT_EQ(log.count(err), 0u);
    EXPECT_EQ(kpxtest::firstDifference(kpxtest::readFile(dir.file("again.kpx")), pristine.data(), v.checksumSlot),
              -1)
        << "inPlace " << inPlace;
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, KpxFormat, ::testing::ValuesIn(kVersions),
                         [](const ::testing::TestParamInfo<FormatVersion>& p) {
                           return std::string("V") + p.param.name;
                         });

}  // namespace
