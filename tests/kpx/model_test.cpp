/*
 * Checks the Model class apart from real file parsing: header values and verify, hardware support,
 * the accessors that reach into the first bundle, clear, and who deletes an extraction directory.
 * Most tests set a few fields on a fresh model and compare getters or logged errors, with a
 * LogCapture alive around the calls that may log. The directory tests go through loadWith and a
 * small reader, then let models leave their scope, since the deletion is the work of the
 * destructor. Inner blocks therefore carry meaning here and must not be flattened.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "hwdep/embedded_hw_descriptions.h"
#include "hwdep/hw_dep.h"
#include "kpx/model.h"
#include "kpx_bytes.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

using namespace kpx;
using spdlog::level::err;

// The least that verify accepts: a full header and one bundle, which may be empty. Each case below
// spoils a single part of it.
Model completeModel() {
  Model model;
  model.setHeader(0x30000, 0x80500, HardwareVersion::BellmirRB);
  model.getBundles().emplace_back();
  return model;
}

TEST(KpxModel, VerifyNamesTheFirstMissingField) {
  struct Case {
    const char* what;
    // The lambdas capture nothing, which is what lets them convert to a plain function pointer.
    void (*spoil)(Model&);
    const char* message;
  };
  const Case cases[] = {
      {"format", [](Model& m) { m.setHeader(kUnset, 0x80500, HardwareVersion::TarsaRA); },
       "Please specify the format version!"},
      {"hardware", [](Model& m) { m.setHeader(0x30000, 0x80500, HardwareVersion::Error); },
       "Please specify the hardware for which KPX is built!"},
      {"compiler", [](Model& m) { m.setHeader(0x30000, kUnset, HardwareVersion::TarsaRA); },
       "Please specify the compiler version!"},
      {"bundles", [](Model& m) { m.getBundles().clear(); }, "No bundle, no meaning."},
      // All unset at once: the format version is reported first.
      {"everything", [](Model& m) { m = Model(); }, "Please specify the format version!"},
  };
  for (const Case& c : cases) {
    Model model = completeModel();
    c.spoil(model);
    zktest::LogCapture log;
    EXPECT_FALSE(model.verify()) << c.what;
    // Comparing the full list proves that verify stops at the first missing field; the empty model
    // lacks all four and still gives one message.
    EXPECT_EQ(log.messages(err), std::vector<std::string>{c.message}) << c.what;
  }
  zktest::LogCapture log;
  EXPECT_TRUE(completeModel().verify());
  EXPECT_EQ(log.count(err), 0u);
}

TEST(KpxModel, DefaultsAndTheTwoValueHeader) {
  Model model;
  EXPECT_EQ(model.getFormatVersion(), kUnset);
  EXPECT_EQ(model.getCompilerVersion(), kUnset);
  EXPECT_EQ(model.getTargetHardware(), HardwareVersion::Error);
  EXPECT_EQ(model.getHeaderWord(), 0u);
  EXPECT_TRUE(model.getRemoveDirectory());
  EXPECT_TRUE(model.getDirectory().empty());
  EXPECT_EQ(model.getKnownCompilerVersion(), kUnset);

  // The header without a format version stores 0x6fff0000 instead of kUnset. That is why verify
  // gets past the format check below and complains about the bundles.
  model.setHeader(0x80500, HardwareVersion::TarsaRA);
  EXPECT_EQ(model.getFormatVersion(), 0x6fff0000u);
  EXPECT_EQ(model.getCompilerVersion(), 0x80500u);
  zktest::LogCapture log;
  EXPECT_FALSE(model.verify());
  EXPECT_TRUE(log.contains(err, "No bundle, no meaning."));
}

TEST(KpxModel, KnownCompilerVersionsPassUnchangedOthersBecomeUnknown) {
  const uint32_t known[] = {0x10000, 0x20000, 0x70a00, 0x70b00, 0x70c00, 0x80000, 0x80100,
                            0x80200, 0x80201, 0x80300, 0x80400, 0x80401, 0x80500, 0x7fffffff};
  // 0x7fffffff, the value of an unset version, is in the list as well, so a model without a
  // compiler version is not turned into an unknown one.
  for (uint32_t version : known) {
    Model model;
    model.setHeader(version, HardwareVersion::TarsaRA);
    EXPECT_EQ(model.getKnownCompilerVersion(), version) << std::hex << version;
  }
  // 0x80202 lies between the known 0x80201 and 0x80300, so versions are matched one by one and not
  // by range. Everything unmatched becomes 0x7ffffffe, which maps to itself.
  for (uint32_t version : {0x80202u, 0x0u, 0x80600u, 0x7ffffffeu, 0xffffffffu}) {
    Model model;
    model.setHeader(version, HardwareVersion::TarsaRA);
    EXPECT_EQ(model.getKnownCompilerVersion(), 0x7ffffffeu) << std::hex << version;
  }
}

TEST(KpxModel, SupportedHardwareDependsOnTheFormatVersion) {
  struct Case {
    uint32_t format;
    HardwareVersion target;
    int32_t platform;
    bool expected;
  };
  // Formats 0x2xxxx and 0x6fff0000 accept a platform number that differs from the target, even the
  // target Error. For 0x30000 and 0x70001 the number must equal the target's own: 4 for BellmirRB,
  // 6 for TarsaRC.
  const Case cases[] = {
      {0x20001, HardwareVersion::TarsaRA, 4, true},  // version 2: any hardware
      {0x20000, HardwareVersion::Error, 0, true},
      {0x20002, HardwareVersion::BellmirRC, 1, true},
      {0x6fff0000, HardwareVersion::TarsaRA, 5, true},
      {0x30000, HardwareVersion::BellmirRB, 4, true},
      {0x30000, HardwareVersion::BellmirRB, 2, false},
      {0x70001, HardwareVersion::TarsaRC, 6, true},
      {0x70001, HardwareVersion::TarsaRC, 3, false},
  };
  for (const Case& c : cases) {
    Model model;
    model.setHeader(c.format, 0x80500, c.target);
    zktest::LogCapture log;
    EXPECT_EQ(isSupportedHardware(model, c.platform), c.expected) << std::hex << c.format;
    // A plain mismatch is an ordinary answer and logs nothing; an unset format version, checked
    // after the loop, is refused with an error.
    EXPECT_EQ(log.count(err), 0u);
  }
  Model unset;
  zktest::LogCapture log;
  EXPECT_FALSE(isSupportedHardware(unset, 1));
  EXPECT_EQ(log.messages(err), std::vector<std::string>{"KPX contains invalid format version"});
}

TEST(KpxModel, SupportedHardwareAsksThePlatformForItsVersion) {
  const auto names = quenlark::hwdep::getEmbeddedHardwareNames();
  ASSERT_FALSE(names.empty());
  quenlark::Platform platform(names.front());
  // The version is set by hand, so the outcome does not depend on which description happens to
  // come first.
  platform.setHardwareVersion(4);
  Model bellmirRb, tarsaRa, version2;
  bellmirRb.setHeader(0x30000, 0x80500, HardwareVersion::BellmirRB);
  tarsaRa.setHeader(0x30000, 0x80500, HardwareVersion::TarsaRA);
  version2.setHeader(0x20000, 0x80500, HardwareVersion::TarsaRA);
  EXPECT_TRUE(isSupportedHardware(bellmirRb, platform));
  EXPECT_FALSE(isSupportedHardware(tarsaRa, platform));
  EXPECT_TRUE(isSupportedHardware(version2, platform));
}

TEST(KpxModel, FirstBundleShortcuts) {
  Model model;
  EXPECT_THROW(model.getInputs(), std::out_of_range);
  EXPECT_THROW(model.getCores(), std::out_of_range);
  // The cast selects the const overload, which must throw just like the others.
  EXPECT_THROW(static_cast<const Model&>(model).getSectionBinaries(), std::out_of_range);
  EXPECT_TRUE(model.getBundles().empty()) << "a getter must not create a bundle";

  // With no bundle present, a setter creates the first one, unlike the getters above. Its scenario
  // stays Error until someone sets it.
  model.setInputs({Input{}, Input{}});
  ASSERT_EQ(model.getBundles().size(), 1u);
  EXPECT_EQ(model.getBundles()[0].getInferenceScenario(), InferenceScenario::Error);
  EXPECT_EQ(model.getInputs().size(), 2u);

  // Further setters fill the same bundle.
  model.setOutputs({Output{}});
  model.setCores({CoreConfig{}});
  model.setSequenceLengths({SequenceLength{}});
  model.setSectionBinaries({SectionBinary{}, SectionBinary{}});
  model.setRmemIds({RmemId{}});
  model.setCacheDesignations({CacheDesignation{}});
  ASSERT_EQ(model.getBundles().size(), 1u);
  EXPECT_EQ(model.getOutputs().size(), 1u);
  EXPECT_EQ(model.getSectionBinaries().size(), 2u);
  EXPECT_EQ(model.getRmemIds().size(), 1u);
  EXPECT_EQ(model.getCacheDesignations().size(), 1u);
}

TEST(KpxModel, ClearKeepsModelLevelDataButDropsHeaderAndBundles) {
  Model model = completeModel();
  model.setHeaderWord(77);
  // Given in the order b, a; the check at the end finds a first, because the hashes are kept
  // sorted by name.
  model.setRepoCommitHashes({{"b", "2"}, {"a", "1"}});
  model.setMetadata({Metadatum{}});
  // The GC executor is dropped by clear, while the header word, the hashes and the metadata set
  // beside it stay.
  GcExecutor gc;
  gc.is_present = true;
  gc.executorSize = 10;
  model.setGcExecutor(gc);

  EXPECT_TRUE(model.clear());
  EXPECT_EQ(model.getFormatVersion(), kUnset);
  EXPECT_EQ(model.getCompilerVersion(), kUnset);
  EXPECT_EQ(model.getTargetHardware(), HardwareVersion::Error);
  EXPECT_TRUE(model.getBundles().empty());
  EXPECT_FALSE(model.getGcExecutor().is_present);
  EXPECT_EQ(model.getHeaderWord(), 77u);
  EXPECT_EQ(model.getRepoCommitHashes().begin()->first, "a");
  EXPECT_EQ(model.getMetadata().size(), 1u);
}

// A reader that extracts one file into the model's directory and succeeds.
bool extractOneFile(const std::string&, Model& model, bool) {
  // The path argument is ignored, which is why the tests can pass "unused" as a file name.
  const std::string file = model.getDirectory() + "/payload.bin";
  kpxtest::writeFile(file, {1, 2, 3});
  // Reports the file to the model as one that this load wrote.
  model.noteExtractedFile(file);
  return true;
}

TEST(KpxModel, OwnedExtractionDirectoryGoesWithTheModel) {
  std::string directory;
  {
    Model model;
    ASSERT_TRUE(model.loadWith("unused", false, extractOneFile));
    directory = model.getDirectory();
    ASSERT_EQ(directory.rfind("/tmp/kpx_", 0), 0u);
    // The prefix /tmp/kpx_ has 9 characters, which leaves 8 for the part that tells directories
    // apart.
    EXPECT_EQ(directory.size(), 17u);
    EXPECT_TRUE(std::filesystem::exists(directory + "/payload.bin"));
  }
  EXPECT_FALSE(std::filesystem::exists(directory));
}

TEST(KpxModel, GivenDirectoryOutlivesTheModel) {
  kpxtest::TempDir dir;
  {
    Model model(dir.path());
    // Passing a directory to the constructor turns the removal off, so the payload must still be
    // there after the block.
    EXPECT_FALSE(model.getRemoveDirectory());
    ASSERT_TRUE(model.loadWith("unused", false, extractOneFile));
    EXPECT_EQ(model.getDirectory(), dir.path());
  }
  EXPECT_TRUE(std::filesystem::exists(dir.file("payload.bin")));
  // A model whose directory was never set removes nothing.
  { Model untouched; }
  EXPECT_TRUE(std::filesystem::exists(dir.path()));
}

TEST(KpxModel, CopiesNeverDeleteTheSourcesPayloadsMovesHandThemOver) {
  std::string directory;
  {
    Model original;
    ASSERT_TRUE(original.loadWith("unused", false, extractOneFile));
    directory = original.getDirectory();
    { Model copy = original; EXPECT_EQ(copy.getDirectory(), directory); }
    EXPECT_TRUE(std::filesystem::exists(directory + "/payload.bin"));
    {
      // Assignment is tried apart from copy construction, as each could carry the right to delete
      // along by itself.
      Model assigned;
      assigned = original;
    }
    EXPECT_TRUE(std::filesystem::exists(directory + "/payload.bin"));

    Model moved = std::move(original);
    EXPECT_TRUE(moved.getRemoveDirectory());
    { Model gone = std::move(moved); }
    // The source models are still alive at this point, so it was the destructor of the last one
    // moved to that removed the directory.
    EXPECT_FALSE(std::filesystem::exists(directory));
  }
}

}  // namespace
