/*
 * Checks version 5 model files in both directions: what the reader makes of a byte-built file, and
 * what survives a save and a second load. The first test reads a file with repeated keys and
 * surplus bits, while the others start from the canonical form, load it in place and change it.
 * Refused saves are judged by their exact error messages and by the absence of an output file. The
 * last test looks into the saved bytes themselves, for details that a load alone would not reveal.
 */
#include <gtest/gtest.h>

#include <algorithm>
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

class KpxV5 : public ::testing::Test {
 protected:
  std::string write(const Bytes& bytes, const std::string& name = "m.kpx") {
    kpxtest::writeFile(dir.file(name), bytes.data());
    return dir.file(name);
  }
  Model loadedCanonical() {
    Model model;
    EXPECT_TRUE(model.load(write(kpxtest::v5File(true), "source.kpx"), true));
    return model;
  }
  kpxtest::TempDir dir;
};

SequenceLengthAxis axisOf(SequenceLengthAxisType type, Axis axis, float multiplier, float bias) {
  SequenceLengthAxis a;
  a.type = type;
  a.axis = axis;
  a.multiplier = multiplier;
  a.bias = bias;
  return a;
}

TEST_F(KpxV5, ReadsEveryRecordAsLaidOut) {
  Model model;
  zktest::LogCapture log;
  ASSERT_TRUE(model.load(write(kpxtest::v5File()), true));
  EXPECT_EQ(log.count(err), 0u);
  EXPECT_EQ(model.getFormatVersion(), 0x50000u);
  const Bundle& bundle = model.getBundles().at(0);

  const Input& in = bundle.getInputs().at(0);
  EXPECT_EQ(in.seqLenIndex, (std::array<int32_t, 3>{-1, 0, -1}));
  // Version 5 does not store these axis lengths or the maxCache below, so the reader leaves them
  // at zero; the round trip test sets both and expects them to be lost.
  EXPECT_EQ(in.axisSeqLens, (Shape3{0, 0, 0}));
  EXPECT_EQ(in.maxCache, 0u);
  EXPECT_EQ(in.reshapedShape, (Shape3{1, 2, 3}));
  EXPECT_EQ(in.shape, (Shape3{7, 8, 9}));
  EXPECT_EQ(in.zeroPoints, (std::vector<int8_t>{1, -1, 3}));
  EXPECT_EQ(in.userDataTypes, (std::vector<DataType>{DataType::Float32, DataType::Float16, DataType::Uint8}));
  const Output& out = bundle.getOutputs().at(0);
  EXPECT_EQ(out.seqLenIndex, (std::array<int32_t, 3>{0, -1, -1}));
  EXPECT_EQ(out.scales, std::vector<float>{2.0f});

  ASSERT_EQ(bundle.getSequenceLengths().size(), 2u);
  SequenceLength first;
  first.name = "seq";
  // The low byte of the type word is the type and bit 8 the cache flag: 0x303 gives type 3 and a
  // set flag.
  first.type = SequenceLengthType::Batch;  // type word 0x303: bit 9 ignored
  first.cache = true;
  first.maxSeqLen = 128;
  first.maxCache = 2048;
  first.maxCacheWindow = 64;
  first.inputAxes[0] = {axisOf(SequenceLengthAxisType::Cache, Axis::Channel, 1.0f, 2.5f)};
  // Axes are kept by key, and a key with an empty list differs from a missing key. Without this
  // entry the comparison of the whole record would fail.
  first.inputAxes[3] = {};
  first.outputAxes[0] = {axisOf(SequenceLengthAxisType::SequenceLength, Axis::Height, 0.5f, -1.0f)};
  first.rmemsSeqLen = {3, 4};
  EXPECT_EQ(bundle.getSequenceLengths()[0], first);
  SequenceLength second;
  second.type = SequenceLengthType::Error;  // 0x1ff: type 255, cached
  second.cache = true;
  // Here a later entry replaces an earlier one, whereas the repeated hash keys and block starts of
  // version 7 keep their first value.
  second.inputAxes[1] = {};  // the second occurrence of key 1 wins
  EXPECT_EQ(bundle.getSequenceLengths()[1], second);

  // RMEM ids keep multiplier and bias and link to no sequence length.
  ASSERT_EQ(bundle.getRmemIds().size(), 2u);
  EXPECT_EQ(bundle.getRmemIds()[0].type, RmemType::SequenceLength);
  EXPECT_EQ(bundle.getRmemIds()[0].id, 11u);
  // Version 4 loses the multiplier and bias of an id, so these checks cover what version 5 adds to
  // the record.
  EXPECT_EQ(bundle.getRmemIds()[0].multiplier, 1.0f);
  EXPECT_EQ(bundle.getRmemIds()[0].bias, 0.5f);
  EXPECT_EQ(bundle.getRmemIds()[1].type, RmemType::Error);
  EXPECT_EQ(bundle.getRmemIds()[1].multiplier, 2.0f);
  EXPECT_EQ(bundle.getRmemIds()[1].bias, -3.0f);

  ASSERT_EQ(bundle.getCacheDesignations().size(), 1u);
  EXPECT_EQ(bundle.getCacheDesignations()[0].type, CacheType::Default);
  ASSERT_EQ(bundle.getSectionBinaries().size(), 1u);
  EXPECT_EQ(bundle.getSectionBinaries()[0].payloadSize, 5u);
}

// What a version-5 file cannot hold comes back as the reader makes it.
TEST_F(KpxV5, RoundTripKeepsWhatTheFormatHoldsAndNothingElse) {
  Model model = loadedCanonical();
  Bundle& bundle = model.getBundles()[0];
  bundle.getSequenceLengths()[0].maxCacheBatchSize = 16;  // not kept
  bundle.getInputs()[0].axisSeqLens = {1, 2, 3};          // not kept
  bundle.getInputs()[0].maxCache = 5;                     // not kept
  bundle.getOutputs()[0].maxBatchDataSize = 5;            // not kept
  // Adds an axis list under a new key, to show that keys need not be consecutive and that all four
  // fields of an axis are stored.
  bundle.getSequenceLengths()[1].outputAxes[7] = {axisOf(SequenceLengthAxisType::Batch, Axis::Width, 3.0f, 4.0f)};
  bundle.getRmemIds()[0].multiplier = 1.25f;
  ASSERT_TRUE(model.save(dir.file("m.kpx"), 0x50000));
  Model back;
  ASSERT_TRUE(back.load(dir.file("m.kpx"), true));
  const Bundle& got = back.getBundles()[0];
  // Serves as the expected value where a change must be lost. Where a change must survive, as in
  // the second sequence length and the RMEM ids, the comparison below is with the altered bundle
  // instead.
  const Model original = loadedCanonical();
  EXPECT_EQ(got.getInputs(), original.getBundles()[0].getInputs());
  EXPECT_EQ(got.getOutputs(), original.getBundles()[0].getOutputs());
  EXPECT_EQ(got.getSequenceLengths()[0], original.getBundles()[0].getSequenceLengths()[0]);
  EXPECT_EQ(got.getSequenceLengths()[1], bundle.getSequenceLengths()[1]);
  EXPECT_EQ(got.getRmemIds(), bundle.getRmemIds());
}

TEST_F(KpxV5, RecordsTheReaderCouldNotTakeBackStopTheSave) {
  struct Case {
    const char* what;
    std::function<void(Model&)> change;
    std::vector<std::string> errors;
  };
  // The input has three channels, so taking away one scale or zero point leaves 2 where 3 are
  // needed. The output has a single scale and must have a zero point to go with it.
  const Case cases[] = {
      {"scales short", [](Model& m) { m.getInputs()[0].scales.pop_back(); },
       {"Supposed to have 3 scales, but 2 scales are found.", "Abort, Inputs caused an error while saving."}},
      {"zero points short", [](Model& m) { m.getInputs()[0].zeroPoints.pop_back(); },
       {"Supposed to have 3 zero points, but 2 zero points are found.", "Abort, Inputs caused an error while saving."}},
      {"output without zero points", [](Model& m) { m.getOutputs()[0].zeroPoints.clear(); },
       {"Supposed to have uniform scale, but 0 zero points are found.",
        "Abort, Outputs caused an error while saving."}},
  };
  for (const Case& c : cases) {
    Model model = loadedCanonical();
    c.change(model);
    zktest::LogCapture log;
    EXPECT_FALSE(model.save(dir.file("out.kpx"), 0x50000)) << c.what;
    EXPECT_EQ(log.messages(err), c.errors) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.kpx"))) << c.what;
  }
  zktest::LogCapture log;
  // The load runs as an argument, under the same capture, so an error from it would show up in the
  // list too. The writer refuses 0x40000, printed as 262144, although Model::save takes that
  // version.
  EXPECT_FALSE(saveV5(dir.file("out.kpx"), loadedCanonical(), 0x40000));
  EXPECT_EQ(log.messages(err), std::vector<std::string>{"Unexpected format version, 262144"});
}

TEST_F(KpxV5, RmemListsCarryTheirSumAndAxisWordsTheirTwoFields) {
  Model model = loadedCanonical();
  ASSERT_TRUE(model.save(dir.file("m.kpx"), 0x50000));
  const std::vector<uint8_t> bytes = kpxtest::readFile(dir.file("m.kpx"));
  // Count 2, values 3 and 4, sub-checksum 7, right after the output axes.
  const std::vector<uint8_t> rmems = Bytes().word(2).word(3).word(4).word(7).data();
  // Looks for the four words anywhere in the file, because their offset depends on the lengths of
  // the records before them. A load could not show a sub-checksum that writer and reader both got
  // wrong in the same way.
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), rmems.begin(), rmems.end()), bytes.end());
  // An axis of type 255 on axis 15 is the word 0xfff.
  Bundle& bundle = model.getBundles()[0];
  // A default axis has type 255, multiplier 1 and bias 0. Its type needs eight bits and its axis
  // number 15 needs four, so the two fields together fill twelve bits with ones.
  bundle.getSequenceLengths()[1].inputAxes[1] = {SequenceLengthAxis{}};
  ASSERT_TRUE(model.save(dir.file("n.kpx"), 0x50000));
  const std::vector<uint8_t> again = kpxtest::readFile(dir.file("n.kpx"));
  // The pattern ends with the boundary word, so it also proves that the writer closes an axis
  // directly after its bias.
  const std::vector<uint8_t> axis = Bytes().word(0xfff).f32(1.0f).f32(0.0f).boundary().data();
  EXPECT_NE(std::search(again.begin(), again.end(), axis.begin(), axis.end()), again.end());
  Model back;
  ASSERT_TRUE(back.load(dir.file("n.kpx"), true));
  // The double braces make a list of one default axis, not an empty list.
  EXPECT_EQ(back.getBundles()[0].getSequenceLengths()[1].inputAxes.at(1), std::vector<SequenceLengthAxis>{{}});
}

}  // namespace
