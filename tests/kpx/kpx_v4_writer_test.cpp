/*
 * Checks how version 4 model files are written, by changing a model that was just read and looking
 * at what a save leaves behind. The fixture builds the source bytes and loads them in place; the
 * tests alter some fields, save as 0x40000 and then either load the result again or compare the
 * logged errors. One test stands apart and calls the packing of core flags directly, without a
 * file. A refused save must leave no output, so the disk is looked at as well as the return value.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "kpx/model.h"
#include "kpx/record_io.h"
#include "kpx_v34_files.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

using namespace kpx;
using kpxtest::Bytes;
using spdlog::level::err;

class KpxV4Writer : public ::testing::Test {
 protected:
  std::string write(const Bytes& bytes, const std::string& name = "m.kpx") {
    kpxtest::writeFile(dir.file(name), bytes.data());
    return dir.file(name);
  }
  // Stores the source under its own name: the model is loaded in place, and the saves to m.kpx or
  // out.kpx then go to another file than the one it was read from. The load is checked with
  // EXPECT_TRUE because ASSERT_TRUE returns without a value and does not compile in a function
  // that returns a Model.
  Model loadedCanonical() {
    Model model;
    EXPECT_TRUE(model.load(write(kpxtest::v4File(true), "source.kpx"), true));
    return model;
  }
  kpxtest::TempDir dir;
};

// The own cluster is kCluster1 in every case, yet it sets no bit by itself: the GlobalCore case
// targets kCluster0 alone and expects 0x802, without the 0x1000 that kCluster1 adds as a target.
CoreConfig cluster1Core(uint32_t own, CoreMode mode, std::vector<uint32_t> cores = {}, std::vector<uint32_t> clusters = {}) {
  CoreConfig core;
  core.cluster = kCluster1;
  core.core = own;
  core.coreMode = mode;
  core.targetCores = std::move(cores);
  core.targetClusters = std::move(clusters);
  return core;
}

// The word holds the mode in bits 0-4, the cores from bit 5 and the clusters from bit 11. With all
// four cores and both clusters, 0x19e1 is mode 1 plus 0x1e0 plus 0x1800. Core id n takes bit n +
// 4, so ids 5 and 6 give 0x30 << 5 and id 0 gives nothing.
TEST(KpxCoreFlags, PackingOfModesCoresAndClusters) {
  struct Case {
    const char* what;
    CoreConfig core;
    uint32_t word;
  };
  const Case cases[] = {
      {"own Core0, Single", cluster1Core(kCore0, CoreMode::Single), 0x20},
      {"own GlobalCore sets no core bit", cluster1Core(kGlobalCore, CoreMode::Global, {}, {kCluster0}), 0x802},
      {"all four cores and both clusters", cluster1Core(kCore0, CoreMode::Multi, {kCore1, kCore2, kCore3},
                                                  {kCluster0, kCluster1}),
       0x19e1},
      {"0xfffd and 0xfffe among the targets", cluster1Core(kCore3, CoreMode::Global4, {0xfffd, kGlobalCore}), 3u | 8u << 5},
      {"unset own core and cluster values without a bit", cluster1Core(kCoreError, CoreMode::Error, {0}, {kClusterError, 0}),
       15},
      {"core ids 5 and 6 fill the two upper core bits", cluster1Core(5, CoreMode::Global8, {6}), 4u | 0x30u << 5},
      // Identifiers count modulo 32, as the stored files always have.
      {"core 33 takes the bit of core 1", cluster1Core(33, CoreMode::Single), 0x20},
  };
  for (const Case& c : cases) {
    const std::optional<uint32_t> word = coreFlagsWord(c.core);
    // Must be fatal, since reading an empty optional on the next line is undefined.
    ASSERT_TRUE(word.has_value()) << c.what;
    EXPECT_EQ(*word, c.word) << c.what;
  }
  // A mode beyond its five bits would set core bits.
  zktest::LogCapture log;
  // 32 is 0x20, the bit of core id 1. Packed unchecked, it would read back as mode 0 with one more
  // core.
  EXPECT_FALSE(coreFlagsWord(cluster1Core(kCore0, static_cast<CoreMode>(32))).has_value());
  EXPECT_EQ(log.messages(err), std::vector<std::string>{"Core mode 32 does not fit the core flags"});
}

TEST_F(KpxV4Writer, TypeWordsTakeEachEnumAsItsByte) {
  Model model = loadedCanonical();
  Input& in = model.getInputs()[1];
  // As a byte, -1 is 0xff and gives 0xff << 5 = 0x1fe0. Widened with its sign, it would set every
  // bit from 5 up and spoil the fields above.
  in.ioType = IOType::Error;            // -1 must fill bits 5-12 only
  in.npuDataType = DataType::BInt16;    // bits 15-18, nothing more
  in.userDataTypes = {DataType::Error, DataType::Float16, DataType::BInt16};
  in.asymmetric = false;
  // The one zero is what the reader supplies for this symmetric input, so the comparison at the
  // end holds although no zero point is stored.
  in.zeroPoints = {0};
  in.repositionType = RepositionType::RuntimeSequentialPadding;
  ASSERT_TRUE(model.save(dir.file("m.kpx"), 0x40000));
  Model back;
  ASSERT_TRUE(back.load(dir.file("m.kpx"), true));
  const Input& got = back.getInputs()[1];
  EXPECT_EQ(got.ioType, IOType::Error);
  EXPECT_FALSE(got.asymmetric) << "a sign-extended ioType would set the asymmetric bit";
  EXPECT_EQ(got.npuDataType, DataType::BInt16);
  // Bit 15 (Error) is beyond the fifteen stored type bits.
  EXPECT_EQ(got.userDataTypes, (std::vector<DataType>{DataType::Float16, DataType::BInt16}));
  EXPECT_EQ(got.repositionType, RepositionType::RuntimeSequentialPadding);
  EXPECT_EQ(got.zeroPoints, std::vector<int8_t>{0});
}

// What a version-4 file cannot hold comes back as the reader makes it.
TEST_F(KpxV4Writer, RoundTripKeepsWhatTheFormatHoldsAndNothingElse) {
  Model model = loadedCanonical();
  Bundle& bundle = model.getBundles()[0];
  bundle.getCores()[0].sizePeInput = 64;   // not kept
  bundle.getCores()[0].ddrAddr = 0x1000;   // not kept
  bundle.getInputs()[0].maxBatchDataSize = 3;  // not kept
  bundle.getRmemIds()[0].multiplier = 2.0f;    // not kept
  bundle.getRmemIds()[0].bias = 1.0f;          // not kept
  RmemId error;
  error.type = RmemType::Error;
  // Goes behind the three ids of the source and so lands at index 3. Unlike the changes around it,
  // this one has to survive the save.
  bundle.getRmemIds().push_back(error);
  CacheDesignation& cache = bundle.getCacheDesignations()[0];
  cache.type = CacheType::FixedTailCache;  // not kept
  cache.name = "kv";                       // not kept
  cache.batches.push_back(CacheBatch{});   // not kept
  bundle.setRelocationInfo({RelocationInfo{}});  // not kept
  model.setHeaderWord(5);                        // not kept
  ASSERT_TRUE(model.save(dir.file("m.kpx"), 0x40000));

  Model back;
  ASSERT_TRUE(back.load(dir.file("m.kpx"), true));
  // The expected values come from a fresh load, because the model above still holds the changes.
  // Comparing whole records shows both that the stored fields survive and that the dropped ones
  // return to the reader's own values.
  const Model original = loadedCanonical();
  const Bundle& want = original.getBundles()[0];
  const Bundle& got = back.getBundles()[0];
  EXPECT_EQ(got.getCores(), want.getCores());
  EXPECT_EQ(got.getInputs(), want.getInputs());
  EXPECT_EQ(got.getOutputs(), want.getOutputs());
  EXPECT_EQ(got.getCacheDesignations(), want.getCacheDesignations());
  ASSERT_EQ(got.getRmemIds().size(), 4u);
  EXPECT_EQ(got.getRmemIds()[0], want.getRmemIds()[0]);
  EXPECT_EQ(got.getRmemIds()[3].type, RmemType::Error);
  EXPECT_TRUE(got.getRelocationInfo().empty());
  EXPECT_EQ(back.getHeaderWord(), 0u);
  EXPECT_EQ(got.getSequenceLengths(), want.getSequenceLengths());
}

TEST_F(KpxV4Writer, RecordsTheReaderCouldNotTakeBackStopTheSave) {
  // The errors are the complete list one save logs, in order: first the check that failed, then
  // the line naming the section being written.
  struct Case {
    const char* what;
    std::function<void(Model&)> change;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"channel-wise scales short", [](Model& m) { m.getInputs()[0].scales.pop_back(); },
       {"Supposed to have 3 scales, but 2 scales are found.", "Abort, Inputs caused an error while saving."}},
      {"uniform with two scales", [](Model& m) { m.getInputs()[1].scales.push_back(1.0f); },
       {"Supposed to have uniform scale, but 2 scales are found.", "Abort, Inputs caused an error while saving."}},
      {"uniform scale where no channel is", [](Model& m) { m.getOutputs()[0].scales = {1.0f}; },
       {"Supposed to have 0 scales, but 1 scales are found.", "Abort, Outputs caused an error while saving."}},
      {"asymmetric input short of zero points", [](Model& m) { m.getInputs()[0].zeroPoints.pop_back(); },
       {"Supposed to have 3 zero points, but 2 zero points are found.", "Abort, Inputs caused an error while saving."}},
      {"uniform asymmetric input with two zero points", [](Model& m) { m.getInputs()[1].zeroPoints = {1, 2}; },
       {"Supposed to have uniform scale, but 2 zero points are found.",
        "Abort, Inputs caused an error while saving."}},
      {"output with one scale and no zero points",
       [](Model& m) {
         Output& out = m.getOutputs()[0];
         // The case before this group of output checks shows that one scale is refused while the
         // shape has no channel. With a 1 here the scale is accepted, so the save gets as far as
         // the zero points and finds none.
         out.originalShape[2] = 1;
         out.scales = {1.0f};
       },
       {"Supposed to have uniform scale, but 0 zero points are found.",
        "Abort, Outputs caused an error while saving."}},
      {"channel-wise output short of zero points", [](Model& m) { m.getOutputs()[1].zeroPoints.pop_back(); },
       {"Supposed to have 2 zero points, but 1 zero points are found.",
        "Abort, Outputs caused an error while saving."}},
      {"reference lists of different lengths", [](Model& m) { m.getOutputs()[1].references[0].num.clear(); },
       {"Wrong reposition reference composition", "Abort, Outputs caused an error while saving."}},
      {"core mode beyond its bits", [](Model& m) { m.getCores()[0].coreMode = static_cast<CoreMode>(40); },
       {"Core mode 40 does not fit the core flags", "Abort, Cores caused an error while saving."}},
      {"section file missing",
       [this](Model& m) {
         // A missing section file is reported with the same words as missing bundle metadata; only
         // the second message, Binaries or Bundles, tells them apart.
         m.getSectionBinaries()[0].payloadPath = dir.file("gone.bin");
       },
       {"Metadata payload does not exist : " + dir.file("gone.bin"), "Abort, Binaries caused an error while saving."}},
      {"bundle metadata file missing",
       [this](Model& m) { m.getBundles()[0].getMetadata()[0].payloadPath = dir.file("gone.meta"); },
       {"Metadata payload does not exist : " + dir.file("gone.meta"), "Abort, Bundles caused an error while saving."}},
  };
  for (const Case& c : cases) {
    // Each case starts from a new model, so that one broken record cannot hide the error of the
    // next. The capture opens only after the load and the change, which leaves the messages of the
    // save alone in it.
    Model model = loadedCanonical();
    c.change(model);
    zktest::LogCapture log;
    EXPECT_FALSE(model.save(dir.file("out.kpx"), 0x40000)) << c.what;
    EXPECT_EQ(log.messages(err), c.errors) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.kpx"))) << c.what;
  }
  // A symmetric input's zero points are not written, so their number does
  // not matter.
  Model model = loadedCanonical();
  model.getInputs()[1].asymmetric = false;
  model.getInputs()[1].zeroPoints.clear();
  EXPECT_TRUE(model.save(dir.file("out.kpx"), 0x40000));

  zktest::LogCapture log;
  // Calls the version 4 writer directly, because Model::save also accepts 0x50000 and would not
  // show this refusal. The message prints the version in decimal: 0x50000 is 327680.
  EXPECT_FALSE(saveV4(dir.file("other.kpx"), model, 0x50000));
  EXPECT_EQ(log.messages(err), std::vector<std::string>{"Unexpected format version, 327680"});
  EXPECT_FALSE(std::filesystem::exists(dir.file("other.kpx")));
}

}  // namespace
