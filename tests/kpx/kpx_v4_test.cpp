/*
 * Loads version 4 model files and compares the result with literal values. The images come from
 * kpxtest::v4File, are written to a temporary directory and go through Model::load, in place
 * except in the extraction test. Beyond the records, the tests cover what is derived after
 * reading: sequence lengths, built from the axis lengths of inputs and outputs, which also refer
 * to RMEM ids by position.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "kpx/model.h"
#include "kpx/record_io.h"
#include "kpx_v34_files.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

using namespace kpx;
using kpxtest::Bytes;
using spdlog::level::err;

class KpxV4 : public ::testing::Test {
 protected:
  std::string write(const Bytes& bytes, const std::string& name = "m.kpx") {
    kpxtest::writeFile(dir.file(name), bytes.data());
    return dir.file(name);
  }
  // Belongs to the fixture, which is created anew for each test, so the shared default name m.kpx
  // cannot clash between tests.
  kpxtest::TempDir dir;
};

using kpxtest::axisOf;

// Loads in place. Where whole objects are compared, fields left unset in the expected one must
// have their defaults.
TEST_F(KpxV4, ReadsEveryRecordAsLaidOut) {
  const std::string path = write(kpxtest::v4File());
  Model model;
  zktest::LogCapture log;
  ASSERT_TRUE(model.load(path, true));
  EXPECT_EQ(log.count(err), 0u);
  EXPECT_EQ(model.getFormatVersion(), 0x40000u);
  ASSERT_EQ(model.getMetadata().size(), 2u);
  EXPECT_EQ(model.getMetadata()[0].kind, 7);
  ASSERT_EQ(model.getBundles().size(), 1u);
  const Bundle& bundle = model.getBundles()[0];
  EXPECT_EQ(bundle.getInferenceScenario(), InferenceScenario::LLM);

  // Cores keep identity, mode and lists; nothing else is stored.
  ASSERT_EQ(bundle.getCores().size(), 3u);
  CoreConfig multi;
  multi.cluster = kCluster0;
  multi.core = kCore0;
  multi.coreMode = CoreMode::Multi;
  // The own core is listed among the targets too, as in version 3.
  multi.targetCores = {kCore0, kCore1, kCore2, kCore3};
  multi.targetClusters = {kCluster0, kCluster1};
  EXPECT_EQ(bundle.getCores()[0], multi);
  CoreConfig global;
  // The plain number 0, not kCluster0: a global core has no cluster of its own, and the cluster it
  // works on appears in targetClusters.
  global.cluster = 0;
  global.core = kGlobalCore;
  global.coreMode = CoreMode::Global;
  global.targetClusters = {kCluster0};
  EXPECT_EQ(bundle.getCores()[1], global);
  // Mode 0x1f reads as 15 from four bits; bits 9, 10 and 13-31 are ignored.
  EXPECT_EQ(bundle.getCores()[2].coreMode, CoreMode::Error);
  EXPECT_TRUE(bundle.getCores()[2].targetCores.empty());
  EXPECT_TRUE(bundle.getCores()[2].targetClusters.empty());

  ASSERT_EQ(bundle.getInputs().size(), 2u);
  const Input& in0 = bundle.getInputs()[0];
  EXPECT_EQ(in0.name, "in0");
  ASSERT_EQ(in0.targets.size(), 1u);
  EXPECT_EQ(in0.targets[0].coreConfig.coreMode, CoreMode::Multi);
  EXPECT_EQ(in0.targets[0].coreConfig.targetCores, std::vector<uint32_t>{kCore0});
  EXPECT_TRUE(in0.targets[0].absolute);
  EXPECT_EQ(in0.targets[0].section, 31u);
  EXPECT_FALSE(in0.targets[0].hasOwnCore());
  EXPECT_EQ(in0.auxiliaryWord, 0x1122334455667788u);
  // Type words 0x2025 and 0x0001000b.
  EXPECT_TRUE(in0.channelWiseScale);
  EXPECT_EQ(in0.repositionType, RepositionType::EfficientInterleave);
  EXPECT_EQ(in0.ioType, IOType::Cell);
  EXPECT_TRUE(in0.asymmetric);
  EXPECT_EQ(in0.userDataTypes, (std::vector<DataType>{DataType::Float32, DataType::Float16, DataType::Uint8}));
  EXPECT_EQ(in0.npuDataType, DataType::Int8);
  // Two axes have a length here. The sequence length test relies on this to show that only one of
  // them is used.
  EXPECT_EQ(in0.axisSeqLens, (Shape3{0, 128, 64}));
  EXPECT_EQ(in0.originalShape, (Shape3{4, 5, 3}));
  EXPECT_EQ(in0.maxCache, 2048u);
  EXPECT_EQ(in0.scales, (std::vector<float>{0.5f, 0.25f, 0.125f}));
  // Stored in this version, one per channel like the scales. The -1 shows that they are signed.
  EXPECT_EQ(in0.zeroPoints, (std::vector<int8_t>{1, -1, 3}));
  // One reference whose lists are all empty, which is different from having no reference.
  EXPECT_EQ(in0.references, std::vector<RepositionReference>{RepositionReference{}});
  EXPECT_EQ(in0.maxBatchDataSize, 0u);
  // Uniform and asymmetric: one scale, one zero point.
  const Input& in1 = bundle.getInputs()[1];
  EXPECT_EQ(in1.scales, std::vector<float>{4.0f});
  EXPECT_EQ(in1.zeroPoints, std::vector<int8_t>{5});
  EXPECT_EQ(in1.userDataTypes, std::vector<DataType>{DataType::Int8});

  ASSERT_EQ(bundle.getOutputs().size(), 2u);
  const Output& out0 = bundle.getOutputs()[0];
  EXPECT_EQ(out0.auxiliaryWord, 9u);
  EXPECT_TRUE(out0.scales.empty());
  // Without scales there are no zero points either; the two vectors keep the same length.
  EXPECT_TRUE(out0.zeroPoints.empty());
  EXPECT_EQ(out0.npuDataType, DataType::Error);
  const Output& out1 = bundle.getOutputs()[1];
  EXPECT_EQ(out1.repositionType, RepositionType::EfficientRuntimeInterleave);
  EXPECT_EQ(out1.scales, (std::vector<float>{1.5f, 2.5f}));
  // The two limits of int8_t. Read as unsigned, -128 would turn into 128.
  EXPECT_EQ(out1.zeroPoints, (std::vector<int8_t>{-128, 127}));
  EXPECT_EQ(out1.references,
            (std::vector<RepositionReference>{RepositionReference{{10}, {20}, {30}}, RepositionReference{}}));

  ASSERT_EQ(bundle.getSectionBinaries().size(), 2u);
  EXPECT_EQ(bundle.getSectionBinaries()[0].payloadSize, 5u);
  EXPECT_EQ(bundle.getSectionBinaries()[0].sectionIdentifier, SectionIdentifier::SRAM);
  EXPECT_EQ(bundle.getSectionBinaries()[0].targets[0].coreConfig.targetCores, std::vector<uint32_t>{kCore1});
  EXPECT_TRUE(bundle.getSectionBinaries()[1].noPayload);
  EXPECT_EQ(bundle.getSectionBinaries()[1].payloadSize, 4096u);

  // RMEM ids: the type is the low byte; multiplier and bias are not stored.
  ASSERT_EQ(bundle.getRmemIds().size(), 3u);
  // The order matters beyond this loop: sequence lengths refer to these entries by position, 1 for
  // the sequence length and 2 for the cache size.
  const RmemType types[] = {RmemType::DramBaseOffset, RmemType::SequenceLength, RmemType::CacheSize};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(bundle.getRmemIds()[i].type, types[i]);
    EXPECT_EQ(bundle.getRmemIds()[i].id, 10 + i);
    // Multiplier 1 and bias 0 leave a value unchanged, so the missing fields have no effect.
    EXPECT_EQ(bundle.getRmemIds()[i].multiplier, 1.0f);
    EXPECT_EQ(bundle.getRmemIds()[i].bias, 0.0f);
  }

  // The cache type is not kept; the designation gets one batch of index 0.
  ASSERT_EQ(bundle.getCacheDesignations().size(), 1u);
  const CacheDesignation& cache = bundle.getCacheDesignations()[0];
  EXPECT_EQ(cache.type, CacheType::Default);
  EXPECT_EQ(cache.name, "");
  EXPECT_EQ(cache.size, 0x10000u);
  ASSERT_EQ(cache.targets.size(), 1u);
  EXPECT_EQ(cache.targets[0].coreConfig.core, kCore1);
  EXPECT_EQ(cache.targets[0].address, 0x9000u);
  ASSERT_EQ(cache.batches.size(), 1u);
  EXPECT_EQ(cache.batches[0].index, 0u);
  // The batch repeats the targets of the designation, so code that walks the batches finds the
  // same placements.
  EXPECT_EQ(cache.batches[0].targets, cache.targets);
}

// An input gives at most one entry here, even with two nonzero axis lengths. The maximum cache of
// an input is carried into its entry.
TEST_F(KpxV4, SequenceLengthsComeFromTheAxisLengthsAndTheRmemIds) {
  Model model;
  ASSERT_TRUE(model.load(write(kpxtest::v4File()), true));
  const Bundle& bundle = model.getBundles()[0];
  ASSERT_EQ(bundle.getSequenceLengths().size(), 2u);
  // Input (0, 128, 64) with maximum cache 2048: the width is used, the
  // channel is not.
  SequenceLength first;
  first.type = SequenceLengthType::Default;
  first.cache = true;
  first.maxSeqLen = 128;
  first.maxCache = 2048;
  first.inputAxes[0] = {axisOf(Axis::Width)};
  // Output (0, 16, 0) finds the width of input 0.
  first.outputAxes[1] = {axisOf(Axis::Width)};
  // Holds the position in getRmemIds, not the id, which is 11 for this entry.
  first.rmemsSeqLen = {1};
  first.rmemsCache = {2};
  SequenceLength second;
  second.type = SequenceLengthType::Default;
  second.maxSeqLen = 128;
  second.inputAxes[1] = {axisOf(Axis::Height)};
  second.outputAxes[0] = {axisOf(Axis::Height)};
  second.rmemsSeqLen = {1};
  // Both lists are filled for this entry as well, although it has no cache of its own.
  second.rmemsCache = {2};
  EXPECT_EQ(bundle.getSequenceLengths()[0], first);
  EXPECT_EQ(bundle.getSequenceLengths()[1], second);
  // The channel slot stays -1 in spite of its length of 64, because the width was the axis used.
  EXPECT_EQ(bundle.getInputs()[0].seqLenIndex, (std::array<int32_t, 3>{-1, 0, -1}));
  EXPECT_EQ(bundle.getInputs()[1].seqLenIndex, (std::array<int32_t, 3>{1, -1, -1}));
  // Index 0 whichever entry the output joined.
  EXPECT_EQ(bundle.getOutputs()[0].seqLenIndex, (std::array<int32_t, 3>{0, -1, -1}));
  // Matched by width to entry 0, although the output's length is 16 and the entry's is 128.
  EXPECT_EQ(bundle.getOutputs()[1].seqLenIndex, (std::array<int32_t, 3>{-1, 0, -1}));
}

// A boundary whose message shows the word found shows a zero word as 0x0.
TEST_F(KpxV4, ABrokenMarkerOfZeroShowsAs0x0) {
  Bytes file = kpxtest::v4File();
  // The marker is found by its name, so the test does not depend on a fixed offset. Sealing again
  // keeps the checksum right, which leaves the marker as the only error to report.
  file.setWord(file.at("Section Binary"), 0).sealChecksum(16);
  Model model;
  zktest::LogCapture log;
  EXPECT_FALSE(model.load(write(file), true));
  EXPECT_EQ(log.messages(err), std::vector<std::string>{"Boundary has been compromised (Section Binary, 0x0)."});
}

TEST_F(KpxV4, ExtractingLoadNamesPayloadsLikeVersion3) {
  Model model;
  ASSERT_TRUE(model.load(write(kpxtest::v4File()), false));
  const std::string out = model.getDirectory();
  // The second model metadatum and the second section have no bytes in the file, so no file is
  // expected for them.
  EXPECT_EQ(kpxtest::listDir(out),
            (std::set<std::string>{"model_meta0.bin", "model0_meta0.bin", "bundle0_binary0.bin"}));
  EXPECT_EQ(kpxtest::readFile(out + "/bundle0_binary0.bin"), kpxtest::kSection);
  EXPECT_EQ(model.getBundles()[0].getSectionBinaries()[0].payloadPath, out + "/bundle0_binary0.bin");
}

}  // namespace
