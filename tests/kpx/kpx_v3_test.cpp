/*
 * Loads version 3 model files and compares the resulting Model with literal values. The tests
 * build a file image in memory, mostly with kpxtest::v3File, write it to a temporary directory and
 * pass its path to the loader. The flag given to load decides where payloads end up: true leaves
 * them in the source file and records path and offset, false copies them to files under the
 * model's directory. An image that is edited after it was built must be sealed again, because a
 * checksum covers its bytes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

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

class KpxV3 : public ::testing::Test {
 protected:
  // Returns the path to hand to load. Two calls with the default name in one test use the same
  // path, so the second image takes the place of the first.
  std::string write(const Bytes& bytes, const std::string& name = "m.kpx") {
    kpxtest::writeFile(dir.file(name), bytes.data());
    return dir.file(name);
  }
  // The bytes at offset in the file at path.
  static std::vector<uint8_t> bytesAt(const std::string& path, uint64_t offset, uint64_t size) {
    const std::vector<uint8_t> all = kpxtest::readFile(path);
    // A range past the end gives an empty vector, so a wrong offset shows up as a failed
    // comparison with the expected bytes instead of a read out of bounds.
    if (offset + size > all.size()) return {};
    return {all.begin() + static_cast<long>(offset), all.begin() + static_cast<long>(offset + size)};
  }
  // GoogleTest builds a new fixture object for each test, so no test sees the files of another.
  kpxtest::TempDir dir;
};

using kpxtest::axisOf;

// Loads in place and checks the fields one by one. The expected numbers repeat what
// kpxtest::v3File puts in, so a change there needs the same change here.
TEST_F(KpxV3, ReadsEveryRecordAsLaidOut) {
  const Bytes file = kpxtest::v3File();
  const std::string path = write(file);
  Model model;
  // Created before the load, because it can count only what is logged while it exists.
  zktest::LogCapture log;
  ASSERT_TRUE(model.load(path, true));
  EXPECT_EQ(log.count(err), 0u);

  EXPECT_EQ(model.getFormatVersion(), 0x30000u);
  EXPECT_EQ(model.getTargetHardware(), HardwareVersion::BellmirRA);
  EXPECT_EQ(model.getCompilerVersion(), 0x80500u);

  // Model metadata: every flag, the kind, the payload left in the file.
  const std::vector<Metadatum>& meta = model.getMetadata();
  // Size checks use ASSERT where elements are indexed afterwards: going on with a short vector
  // would read past its end.
  ASSERT_EQ(meta.size(), 2u);
  EXPECT_TRUE(meta[0].preprocessing && meta[0].postprocessing && meta[0].hardware && meta[0].llm && meta[0].memory);
  EXPECT_FALSE(meta[0].dummyFill);
  EXPECT_EQ(meta[0].kind, 7);
  EXPECT_EQ(meta[0].size, 3u);
  EXPECT_TRUE(meta[0].inPlace);
  EXPECT_EQ(meta[0].payloadPath, std::filesystem::absolute(path).string());
  // The offset is checked through the bytes found there, not as a number, so the test holds even
  // if records before the payload grow.
  EXPECT_EQ(bytesAt(path, meta[0].offset, 3), kpxtest::kModelMeta);
  // A dummy fill keeps its size and has nothing to point at.
  EXPECT_TRUE(meta[1].dummyFill);
  EXPECT_EQ(meta[1].size, 100u);
  EXPECT_EQ(meta[1].kind, 0);
  EXPECT_EQ(meta[1].payloadPath, "");
  EXPECT_EQ(meta[1].offset, 0u);

  ASSERT_EQ(model.getBundles().size(), 1u);
  const Bundle& bundle = model.getBundles()[0];
  EXPECT_EQ(bundle.getInferenceScenario(), InferenceScenario::LLM);
  ASSERT_EQ(bundle.getMetadata().size(), 1u);
  EXPECT_EQ(bundle.getMetadata()[0].kind, 255);
  EXPECT_EQ(bytesAt(path, bundle.getMetadata()[0].offset, 4), kpxtest::kBundleMeta);

  // Cores: PE sizes from their logarithms, core bits 12 and 14, both
  // cluster bits; mode 3 in a core entry is Error.
  ASSERT_EQ(bundle.getCores().size(), 2u);
  const CoreConfig& core = bundle.getCores()[0];
  EXPECT_EQ(core.cluster, kCluster0);
  EXPECT_EQ(core.core, kCore0);
  EXPECT_EQ(core.coreMode, CoreMode::Multi);
  // The stored exponents are 4 and 0: 2^4 is 16 and 2^0 is 1. A core entry therefore never shows
  // an output size of 0 for exponent 0.
  EXPECT_EQ(core.sizePeInput, 16u);
  EXPECT_EQ(core.sizePeOutput, 1u);
  EXPECT_TRUE(core.flag);
  EXPECT_EQ(core.targetCores, (std::vector<uint32_t>{kCore0, kCore2}));
  EXPECT_EQ(core.targetClusters, (std::vector<uint32_t>{kCluster0, kCluster1}));
  EXPECT_EQ(core.statusRegisterAddr, 0x1000u);
  EXPECT_EQ(core.controlRegisterAddr, 0x2000u);
  EXPECT_EQ(core.ddrAddr, 0x300000000000u);
  EXPECT_EQ(bundle.getCores()[1].coreMode, CoreMode::Error);
  EXPECT_EQ(bundle.getCores()[1].core, kCore1);
  EXPECT_EQ(bundle.getCores()[1].cluster, kCluster1);

  // Inputs: the target keeps mode 3 as Global4 and names its core only
  // through the embedded designation.
  ASSERT_EQ(bundle.getInputs().size(), 2u);
  const Input& in0 = bundle.getInputs()[0];
  EXPECT_EQ(in0.name, "in0");
  ASSERT_EQ(in0.targets.size(), 1u);
  const Target& target = in0.targets[0];
  EXPECT_FALSE(target.hasOwnCore());
  EXPECT_EQ(target.placementId(), 0x10001u);
  EXPECT_EQ(target.coreConfig.coreMode, CoreMode::Global4);
  EXPECT_EQ(target.coreConfig.targetCores, std::vector<uint32_t>{kCore0});
  // Stays 0, unlike the output size of 1 in the core entry above: no size is worked out for a core
  // embedded in a target.
  EXPECT_EQ(target.coreConfig.sizePeInput, 0u);
  EXPECT_TRUE(target.absolute);
  EXPECT_EQ(target.section, 31u);
  EXPECT_EQ(target.address, 0x4000u);
  // Eight different bytes, so that swapped halves or a wrong byte order cannot pass unnoticed.
  EXPECT_EQ(in0.auxiliaryWord, 0x1122334455667788u);
  EXPECT_TRUE(in0.channelWiseScale);
  EXPECT_EQ(in0.repositionType, RepositionType::Efficient);
  EXPECT_EQ(in0.ioType, IOType::Hidden);
  EXPECT_EQ(in0.reshapedShape, (Shape3{1, 2, 3}));
  EXPECT_EQ(in0.originalShape, (Shape3{4, 5, 3}));
  EXPECT_EQ(in0.shape, (Shape3{7, 8, 9}));
  // Channel-wise scaling takes one scale per channel of originalShape, whose last number is 3. The
  // 9 in shape plays no part. The values are exact in binary, so comparing with == is sound.
  EXPECT_EQ(in0.scales, (std::vector<float>{0.5f, 0.25f, 0.125f}));
  // One zero for each scale, so that both vectors have the same length although this version
  // stores no zero points.
  EXPECT_EQ(in0.zeroPoints, (std::vector<int8_t>{0, 0, 0}));
  ASSERT_EQ(in0.references.size(), 1u);
  // The three lists run in parallel and must have equal lengths. The -6 shows that the entries are
  // signed.
  EXPECT_EQ(in0.references[0], (RepositionReference{{1, 2}, {3, 4}, {5, -6}}));
  // Fields the version does not carry.
  EXPECT_EQ(in0.userDataTypes, (std::vector<DataType>{DataType::Float32, DataType::Int8}));
  EXPECT_EQ(in0.npuDataType, DataType::Int8);
  EXPECT_FALSE(in0.asymmetric);
  EXPECT_EQ(in0.maxBatchDataSize, 0u);

  const Input& in1 = bundle.getInputs()[1];
  EXPECT_EQ(in1.name, "");
  EXPECT_TRUE(in1.targets.empty());
  EXPECT_EQ(in1.repositionType, RepositionType::Error);
  EXPECT_TRUE(in1.references.empty());
  EXPECT_EQ(in1.ioType, IOType::Error);
  EXPECT_TRUE(in1.scales.empty()) << "a channel count of 0 carries no scale";
  EXPECT_TRUE(in1.zeroPoints.empty());

  ASSERT_EQ(bundle.getOutputs().size(), 2u);
  const Output& out0 = bundle.getOutputs()[0];
  EXPECT_EQ(out0.name, "out0");
  EXPECT_EQ(out0.ioType, IOType::Cell);
  EXPECT_EQ(out0.repositionType, RepositionType::Default);
  EXPECT_EQ(out0.scales, std::vector<float>{2.0f});
  EXPECT_EQ(out0.zeroPoints, std::vector<int8_t>{0});
  EXPECT_EQ(out0.targets[0].coreConfig.coreMode, CoreMode::Global);
  EXPECT_EQ(out0.targets[0].coreConfig.targetClusters, std::vector<uint32_t>{kCluster0});
  EXPECT_EQ(out0.targets[0].section, 2u);
  EXPECT_FALSE(out0.targets[0].absolute);

  // Sections: the first left in the file where its bytes are, the second
  // without payload.
  ASSERT_EQ(bundle.getSectionBinaries().size(), 2u);
  const SectionBinary& s0 = bundle.getSectionBinaries()[0];
  EXPECT_FALSE(s0.noPayload);
  EXPECT_TRUE(s0.secondFlag);
  EXPECT_EQ(s0.sectionIdentifier, SectionIdentifier::SRAM);
  EXPECT_EQ(s0.attributeByte, 0x5a);
  EXPECT_TRUE(s0.inPlace);
  EXPECT_EQ(s0.payloadSize, 5u);
  EXPECT_EQ(s0.payloadPath, std::filesystem::absolute(path).string());
  EXPECT_EQ(bytesAt(path, s0.payloadOffset, 5), kpxtest::kSection);
  EXPECT_EQ(s0.targets[0].coreConfig.core, kCore1);
  const SectionBinary& s1 = bundle.getSectionBinaries()[1];
  EXPECT_TRUE(s1.noPayload);
  EXPECT_EQ(s1.sectionIdentifier, SectionIdentifier::IMEM_INIT);
  EXPECT_EQ(s1.attributeByte, 255);
  // The size is kept even though no bytes follow, so it must not be taken as proof that a payload
  // exists.
  EXPECT_EQ(s1.payloadSize, 4096u);
  EXPECT_EQ(s1.payloadPath, "");

  // Nothing of the later versions is invented.
  EXPECT_TRUE(bundle.getRmemIds().empty());
  EXPECT_TRUE(bundle.getCacheDesignations().empty());
}

// Entries are made from the nonzero axis lengths of the inputs. Outputs add no entry of their own;
// they join one that an input has made for the same axis.
TEST_F(KpxV3, SequenceLengthsComeFromTheAxisLengths) {
  Model model;
  ASSERT_TRUE(model.load(write(kpxtest::v3File()), true));
  const Bundle& bundle = model.getBundles()[0];
  // Inputs (0, 0, 64) and (128, 0, 0): one entry each, in input order.
  ASSERT_EQ(bundle.getSequenceLengths().size(), 2u);
  // Starts from a default object, so the comparison below also checks that the fields not set here
  // keep their defaults.
  SequenceLength first;
  first.type = SequenceLengthType::Default;
  first.maxSeqLen = 64;
  // The key is the position of the input in the bundle, and the list holds the axes of that input
  // which vary.
  first.inputAxes[0] = {axisOf(Axis::Channel)};
  SequenceLength second;
  second.type = SequenceLengthType::Default;
  second.maxSeqLen = 128;
  second.inputAxes[1] = {axisOf(Axis::Height)};
  // The output (128, 0, 0) belongs to the second entry, yet its index is 0.
  second.outputAxes[0] = {axisOf(Axis::Height)};
  EXPECT_EQ(bundle.getSequenceLengths()[0], first);
  EXPECT_EQ(bundle.getSequenceLengths()[1], second);
  // One slot per axis in the order height, width, channel. It holds an index into the sequence
  // lengths, or -1 where the axis has none: (0, 0, 64) gives (-1, -1, 0).
  EXPECT_EQ(bundle.getInputs()[0].seqLenIndex, (std::array<int32_t, 3>{-1, -1, 0}));
  EXPECT_EQ(bundle.getInputs()[1].seqLenIndex, (std::array<int32_t, 3>{1, -1, -1}));
  EXPECT_EQ(bundle.getOutputs()[0].seqLenIndex, (std::array<int32_t, 3>{0, -1, -1}));
  // The output (0, 16, 0) finds no input with a width length.
  EXPECT_EQ(bundle.getOutputs()[1].seqLenIndex, (std::array<int32_t, 3>{-1, -1, -1}));
}

// Two bundles, so that the bundle number in the file names is tested as well as the running number
// within a bundle.
TEST_F(KpxV3, ExtractingLoadWritesEachPayloadToItsOwnFile) {
  const std::string path = write(kpxtest::v3File(2));
  Model inPlace;
  ASSERT_TRUE(inPlace.load(path, true));
  Model model;
  ASSERT_TRUE(model.load(path, false));
  const std::string out = model.getDirectory();
  // Comparing the whole set also catches surplus files. The dummy fill and the section without
  // payload must not produce one.
  EXPECT_EQ(kpxtest::listDir(out), (std::set<std::string>{"model_meta0.bin", "model0_meta0.bin", "model1_meta0.bin",
                                                          "bundle0_binary0.bin", "bundle1_binary0.bin"}));
  EXPECT_EQ(kpxtest::readFile(out + "/model_meta0.bin"), kpxtest::kModelMeta);
  EXPECT_EQ(kpxtest::readFile(out + "/model1_meta0.bin"), kpxtest::kBundleMeta);
  EXPECT_EQ(kpxtest::readFile(out + "/bundle1_binary0.bin"), kpxtest::kSection);
  EXPECT_EQ(model.getMetadata()[0].payloadPath, out + "/model_meta0.bin");
  // Each payload now begins its own file, so the offset into the source file has to be dropped.
  EXPECT_EQ(model.getMetadata()[0].offset, 0u);
  EXPECT_FALSE(model.getMetadata()[0].inPlace);
  EXPECT_EQ(model.getBundles()[1].getSectionBinaries()[0].payloadPath, out + "/bundle1_binary0.bin");
  EXPECT_EQ(model.getBundles()[1].getSectionBinaries()[0].payloadOffset, 0u);
  // Apart from where the payloads are, both loads agree.
  for (size_t b = 0; b < 2; ++b) {
    const Bundle& x = model.getBundles()[b];
    const Bundle& y = inPlace.getBundles()[b];
    // Metadata and sections are left out of this comparison because their paths, offsets and
    // in-place flags differ by design.
    EXPECT_EQ(x.getCores(), y.getCores());
    EXPECT_EQ(x.getInputs(), y.getInputs());
    EXPECT_EQ(x.getOutputs(), y.getOutputs());
    EXPECT_EQ(x.getSequenceLengths(), y.getSequenceLengths());
  }
}

TEST_F(KpxV3, EmptyRecordsAndTheOtherMarkerByteOrderAreAccepted) {
  Bytes b;
  // The word 0x12345678 stands where boundary() would otherwise put the marker. Both counts are 0,
  // and nothing needs to follow the last one.
  b.headerShort(0x30000, 1, 0).tag("@MMA").word(0).word(0x12345678).tag("@BDY").word(0);
  b.sealChecksum(16);
  Model model;
  ASSERT_TRUE(model.load(write(b), true));
  EXPECT_TRUE(model.getMetadata().empty());
  EXPECT_TRUE(model.getBundles().empty());

  // A bundle of empty records, trailing bytes after it counting only in the
  // checksum.
  Bytes c;
  c.headerShort(0x30000, 1, 0).tag("@MMA").word(0).boundary().tag("@BDY").word(1);
  // 0x7fffffff matches no known scenario and is expected to load as Error, not to fail the load.
  c.tag("@MTA").word(0).word(0x7fffffff).boundary();
  for (const char* tag : {"@CRE", "@IPT", "@OPT", "@BIN"}) c.tag(tag).word(0).boundary();
  // This boundary closes the bundle itself, after those of its records. Sealing comes last so that
  // the extra word is part of the checksum.
  c.boundary().word(0xdeadbeef).sealChecksum(16);
  Model one;
  ASSERT_TRUE(one.load(write(c), true));
  ASSERT_EQ(one.getBundles().size(), 1u);
  EXPECT_EQ(one.getBundles()[0].getInferenceScenario(), InferenceScenario::Error);
  EXPECT_TRUE(one.getBundles()[0].getSequenceLengths().empty());
}

TEST_F(KpxV3, HeaderOfAnotherVersionIsRefusedByTheVersion3Reader) {
  Bytes file = kpxtest::v3File();
  // Sealed again after the edit, so that the version is the only thing left to object to.
  file.setWord(4, 0x40000).sealChecksum(16);
  Model model;
  zktest::LogCapture log;
  // Calls the version 3 reader directly, so its own version check has to answer. 0x40000 is 262144
  // in the message.
  EXPECT_FALSE(loadV3(write(file), model, true));
  EXPECT_EQ(log.messages(err), std::vector<std::string>{"Unexpected format version, 262144"});
}

}  // namespace
