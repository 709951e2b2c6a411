/*
 * Saves models as version 3 files and checks what arrives. The packing of the core flags word is
 * tested alone through v3::coreFlagsWord. The other tests fill or load a Model, save it with
 * version 0x30000, and either load the result again and compare, or expect the save to fail with
 * exact messages and leave no file. Fields the format cannot hold must come back as the values the
 * reader fills in, not as what was set before saving.
 */
#include <gtest/gtest.h>
#include <unistd.h>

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

class KpxV3Writer : public ::testing::Test {
 protected:
  std::string write(const Bytes& bytes, const std::string& name = "m.kpx") {
    kpxtest::writeFile(dir.file(name), bytes.data());
    return dir.file(name);
  }
  kpxtest::TempDir dir;
};

// The cluster is fixed to kCluster0, and the fields not named here keep their defaults. Tests that
// need another cluster, sizes or addresses set them afterwards.
CoreConfig coreOf(uint32_t own, CoreMode mode, std::vector<uint32_t> cores = {}, std::vector<uint32_t> clusters = {}) {
  CoreConfig core;
  core.cluster = kCluster0;
  core.core = own;
  core.coreMode = mode;
  core.targetCores = std::move(cores);
  core.targetClusters = std::move(clusters);
  return core;
}

// The expected words show the layout: mode in bits 0-1, exponent of the PE input size in bits 2-5,
// of the output size in bits 6-9, the flag in bit 10, cores in bits 12-17 and clusters in bits
// 18-19.
TEST(KpxV3CoreFlags, PackingOfModesSizesCoresAndClusters) {
  struct Case {
    const char* what;
    CoreConfig core;
    uint32_t word;
  };
  // Mode Single packs as 0 and kCoreError has no bit, so the resulting word shows nothing but the
  // two sizes.
  auto withPe = [](uint32_t in, uint32_t out) {
    CoreConfig c = coreOf(kCoreError, CoreMode::Single);
    c.sizePeInput = in;
    c.sizePeOutput = out;
    return c;
  };
  CoreConfig flagged = coreOf(kCoreError, CoreMode::Single);
  flagged.flag = true;
  // Size 8 is 2^3, giving 3 << 2 = 12, and 32768 is 2^15, the largest exponent four bits can hold.
  // Sizes 0 and 1 both give exponent 0. The own core sets a bit together with the target cores:
  // kCore1 with kCore0 in the list gives 3 << 12. The own cluster sets none; coreOf names
  // kCluster0 in these cases, yet bit 18 appears only when targetClusters lists it.
  const Case cases[] = {
      {"Global8 is written as mode 3", coreOf(kCore0, CoreMode::Global8), 3u | 1u << 12},
      {"Error is written as mode 3", coreOf(kCoreError, CoreMode::Error), 3u},
      {"PE size 8 is 3 in bits 2-5", withPe(8, 0), 3u << 2},
      {"PE size 12 rounds down to 8", withPe(12, 1), 3u << 2},
      {"PE output 32768 is the largest that fits", withPe(0, 32768), 15u << 6},
      {"flag", flagged, 1u << 10},
      {"own core and targets, not GlobalCore", coreOf(kCore1, CoreMode::Multi, {kCore0, kGlobalCore}),
       1u | 3u << 12},
      {"identifiers without a bit", coreOf(0, CoreMode::Single, {0xfffc, kCoreError, 0xfffd, 7, 0}), 0},
      {"core 6 is the last core bit", coreOf(6, CoreMode::Single), 1u << 17},
      {"clusters 0 and 1 only", coreOf(kCoreError, CoreMode::Single, {}, {kCluster1, kClusterError, 0, kCluster0}),
       3u << 18},
  };
  for (const Case& c : cases) {
    const std::optional<uint32_t> word = v3::coreFlagsWord(c.core);
    // Must hold before the word is read below, since reading an empty optional is undefined.
    ASSERT_TRUE(word.has_value()) << c.what;
    EXPECT_EQ(*word, c.word) << c.what;
  }
}

// 65536 is 2^16, and 16 needs five bits. Shifted into place, 16 << 2 would set bit 6, which
// belongs to the output size, and 16 << 6 would set bit 10, the flag.
TEST(KpxV3CoreFlags, SizesWhoseLogarithmSpillsIntoTheNextFieldAreRefused) {
  for (const auto& [in, out] : {std::pair<uint32_t, uint32_t>{65536, 1}, {1, 65536}, {0x80000000u, 0}}) {
    CoreConfig core = coreOf(kCore0, CoreMode::Single);
    core.sizePeInput = in;
    core.sizePeOutput = out;
    // A new capture for each pair, so the expected count of 1 holds per refusal and does not add
    // up.
    zktest::LogCapture log;
    EXPECT_FALSE(v3::coreFlagsWord(core).has_value()) << in << " " << out;
    EXPECT_EQ(log.count(err), 1u);
  }
}

// What a version-3 file cannot hold comes back as the reader makes it.
TEST_F(KpxV3Writer, RoundTripKeepsWhatTheFormatHoldsAndNothingElse) {
  Model model;
  model.setHeader(0x30000, 0x80500, HardwareVersion::TarsaRA);
  model.setHeaderWord(0x1234);                      // not kept
  model.setRepoCommitHashes({{"repo", "abcdef"}});  // not kept
  Metadatum meta;
  // The bytes are held in memory and no size is set. The size of 3 expected after loading comes
  // from the length of this vector.
  meta.payload = {5, 6, 7};
  meta.kind = 3;
  model.setMetadata({meta});

  // The own core is in its own target list on purpose. The writer puts both into the same bits, so
  // a core missing from the list would come back as an additional target and the comparison would
  // fail.
  CoreConfig core = coreOf(kCore1, CoreMode::Global, {kCore1, kCore3}, {kCluster1});
  // Powers of two survive the trip through an exponent unchanged. A size of 12 would come back as
  // 8.
  core.sizePeInput = 1024;
  core.sizePeOutput = 64;
  core.statusRegisterAddr = 0xa;
  core.controlRegisterAddr = 0xb;
  core.ddrAddr = 0xc;
  Target own;  // a placement with its own core
  own.cluster = kCluster1;
  own.core = kCore2;
  own.address = 0x77;
  own.section = 5;
  own.auxiliaryList = {1, 2};  // not kept
  // The embedded core says kCluster0 while the placement says kCluster1, which shows below which
  // of the two is written.
  own.coreConfig = coreOf(kCore2, CoreMode::Single, {kCore2});
  Input input;
  input.name = "x";
  input.targets = {own};
  input.channelWiseScale = true;
  // Two channels, matching the two channel-wise scales; with any other count the save would be
  // refused.
  input.originalShape = {1, 1, 2};
  input.scales = {1.0f, 2.0f};
  input.repositionType = RepositionType::EfficientRuntimeInterleave;
  // The second reference has three empty lists. It must come back as an entry of its own and not
  // be dropped.
  input.references = {{{1}, {2}, {3}}, {}};
  input.ioType = IOType::Normal;
  input.axisSeqLens = {0, 32, 0};
  input.userDataTypes = {DataType::Float16};  // not kept
  input.npuDataType = DataType::BInt16;       // not kept
  input.zeroPoints = {4, 4};                  // not kept
  input.maxBatchDataSize = 9;                 // not kept
  Output output;
  output.name = "y";
  output.originalShape = {1, 1, 1};
  output.scales = {0.5f};
  output.repositionType = RepositionType::RuntimeSequential;
  // A width of 8 against the input's 32: the output is matched by axis, not by length, so it still
  // joins the input's entry.
  output.axisSeqLens = {0, 8, 0};
  output.ioType = IOType::Error;
  kpx::Bundle bundle;
  bundle.setInferenceScenario(InferenceScenario::RNN);
  bundle.setCores({core});
  bundle.setInputs({input});
  bundle.setOutputs({output});
  RmemId rmem;
  rmem.type = RmemType::BatchId;
  bundle.setRmemIds({rmem});              // not kept
  bundle.setCacheDesignations({CacheDesignation{}});  // not kept
  bundle.setRelocationInfo({RelocationInfo{}});       // not kept
  model.setBundles({bundle});

  ASSERT_TRUE(model.save(dir.file("m.kpx"), 0x30000));
  Model back;
  ASSERT_TRUE(back.load(dir.file("m.kpx"), true));
  EXPECT_EQ(back.getHeaderWord(), 0u);
  EXPECT_TRUE(back.getRepoCommitHashes().empty());
  ASSERT_EQ(back.getMetadata().size(), 1u);
  EXPECT_EQ(back.getMetadata()[0].kind, 3);
  EXPECT_EQ(back.getMetadata()[0].size, 3u);
  const Bundle& got = back.getBundles().at(0);
  EXPECT_EQ(got.getInferenceScenario(), InferenceScenario::RNN);
  EXPECT_EQ(got.getCores(), std::vector<CoreConfig>{core});

  // Begins as a copy of what was saved, so every field not changed below is expected to survive as
  // it was.
  Input expected = input;
  // The placement's own core travels as the embedded one.
  expected.targets[0].cluster = kClusterError;
  expected.targets[0].core = kCoreError;
  expected.targets[0].auxiliaryList.clear();
  // The placement's cluster has replaced the kCluster0 of the embedded core.
  expected.targets[0].coreConfig.cluster = kCluster1;
  expected.userDataTypes = {DataType::Float32, DataType::Int8};
  expected.npuDataType = DataType::Int8;
  expected.zeroPoints = {0, 0};
  expected.maxBatchDataSize = 0;
  expected.seqLenIndex = {-1, 0, -1};
  EXPECT_EQ(got.getInputs(), std::vector<Input>{expected});
  Output expectedOut = output;
  expectedOut.userDataTypes = {DataType::Float32, DataType::Int8};
  expectedOut.npuDataType = DataType::Int8;
  expectedOut.zeroPoints = {0};
  expectedOut.seqLenIndex = {-1, 0, -1};
  EXPECT_EQ(got.getOutputs(), std::vector<Output>{expectedOut});
  ASSERT_EQ(got.getSequenceLengths().size(), 1u);
  // One entry serves both, with the length of the input. The output's 8 neither adds an entry nor
  // changes this one.
  EXPECT_EQ(got.getSequenceLengths()[0].maxSeqLen, 32u);
  EXPECT_TRUE(got.getRmemIds().empty());
  EXPECT_TRUE(got.getCacheDesignations().empty());
  EXPECT_TRUE(got.getRelocationInfo().empty());
}

// Loads in place, so the model still needs the file at path when it is saved. Uses EXPECT because
// ASSERT can only be used in functions returning void; a failed load is reported, but the model is
// returned all the same.
Model loadedCanonical(const std::string& path) {
  Model model;
  EXPECT_TRUE(model.load(path, true));
  return model;
}

// Each case spoils one thing in a good model and names the errors expected in order: first the
// cause, then the record group that gave up.
TEST_F(KpxV3Writer, RecordsTheReaderCouldNotTakeBackStopTheSave) {
  const std::string source = write(kpxtest::v3File(), "source.kpx");
  // A sparse file one byte longer than a 32-bit size word can say.
  const std::string huge = dir.file("huge.bin");
  {
    FILE* f = std::fopen(huge.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Sets the length to 4294967297 without writing any data. Cut to 32 bits that number would be
    // 1, so an unchecked size would look harmless in the file.
    ASSERT_EQ(::ftruncate(::fileno(f), 0x100000001LL), 0);
    std::fclose(f);
  }
  struct Case {
    const char* what;
    std::function<void(Model&)> change;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"channel-wise scales short",
       [](Model& m) {
         Input& in = m.getInputs()[0];
         in.originalShape[2] = 4;
       },
       {"Supposed to have 4 scales, but 3 scales are found.", "Abort, Inputs caused an error while saving."}},
      {"uniform with two scales",
       [](Model& m) { m.getOutputs()[0].scales.push_back(1.0f); },
       {"Supposed to have uniform scale, but 2 scales are found.", "Abort, Outputs caused an error while saving."}},
      {"uniform scale where no channel is",
       [](Model& m) { m.getInputs()[1].scales = {1.0f}; },
       {"Supposed to have 0 scales, but 1 scales are found.", "Abort, Inputs caused an error while saving."}},
      {"reference lists of different lengths",
       [](Model& m) { m.getInputs()[0].references[0].dst.pop_back(); },
       {"Wrong reposition reference composition", "Abort, Inputs caused an error while saving."}},
      {"PE size beyond its field",
       [](Model& m) { m.getCores()[0].sizePeInput = 1u << 16; },
       {"Processing-element sizes 65536 and 1 do not fit the version 3 core flags",
        "Abort, Cores caused an error while saving."}},
      {"section file missing",
       [this](Model& m) {
         m.getSectionBinaries()[0].payloadPath = dir.file("gone.bin");
         // The loaded section points into the source file; clearing the flag makes the new path a
         // file of its own.
         m.getSectionBinaries()[0].inPlace = false;
       },
       {"Metadata payload does not exist : " + dir.file("gone.bin"), "Abort, Binaries caused an error while saving."}},
      {"section extent beyond its file",
       [](Model& m) { m.getSectionBinaries()[0].payloadOffset = 1u << 20; },
       {"Metadata payload does not exist : " + std::filesystem::absolute(source).string(),
        "Abort, Binaries caused an error while saving."}},
      {"section longer than a size word",
       [&huge](Model& m) {
         SectionBinary& s = m.getSectionBinaries()[0];
         s.payloadPath = huge;
         s.inPlace = false;
         // For a file of its own, 0 makes the writer take the length from the file, which is how
         // the large number reaches the size check.
         s.payloadSize = 0;  // the whole file
       },
       {"Section binary of 4294967297 bytes does not fit the 32-bit size word of version 3",
        "Abort, Binaries caused an error while saving."}},
      {"model metadata file missing",
       [this](Model& m) { m.getMetadata()[0].payloadPath = dir.file("gone.meta"); },
       {"Metadata payload does not exist : " + dir.file("gone.meta"),
        "Abort, KPX Metadata caused an error while saving."}},
      {"bundle metadata larger than its bytes",
       [](Model& m) {
         Metadatum& meta = m.getBundles()[0].getMetadata()[0];
         meta.payload = {1, 2};
         meta.size = 3;
       },
       {"Metadata payload holds 2 bytes, fewer than its size 3", "Abort, Bundles caused an error while saving."}},
  };
  for (const Case& c : cases) {
    // Loaded anew for each case, so that one change cannot cause the errors of the next.
    Model model = loadedCanonical(source);
    c.change(model);
    // Created after loading and changing the model, so that it holds the messages of the save
    // alone.
    zktest::LogCapture log;
    EXPECT_FALSE(model.save(dir.file("out.kpx"), 0x30000)) << c.what;
    EXPECT_EQ(log.messages(err), c.errors) << c.what;
    // All cases share this output name, so a partial file left by a failed save would be found
    // here.
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.kpx"))) << c.what;
  }
  // The writer called with another version touches nothing.
  zktest::LogCapture log;
  EXPECT_FALSE(saveV3(dir.file("out.kpx"), loadedCanonical(source), 0x40000));
  EXPECT_EQ(log.messages(err), std::vector<std::string>{"Unexpected format version, 262144"});
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.kpx")));
}

// Size 0 has two meanings, chosen by inPlace. All payloads here come from the same seven bytes, so
// the results show which part was taken.
TEST_F(KpxV3Writer, PayloadSizesZeroMeanTheWholeFileOnlyForFilesOfTheirOwn) {
  const std::string payload = dir.file("p.bin");
  kpxtest::writeFile(payload, {1, 2, 3, 4, 5, 6, 7});
  Model model;
  model.setHeader(0x30000, 1, HardwareVersion::TarsaRA);
  Metadatum own;  // a file of its own, size 0: all of it
  own.payloadPath = payload;
  Metadatum inside;  // in place with size 0: nothing
  inside.payloadPath = payload;
  inside.inPlace = true;
  // The offset lies inside the file, so reading on to its end would give the four bytes 4 to 7
  // instead of none.
  inside.offset = 3;
  Metadatum dummy;
  dummy.dummyFill = true;
  dummy.size = 100;
  model.setMetadata({own, inside, dummy});
  SectionBinary section;
  section.payloadPath = payload;
  section.inPlace = true;
  // Skips the bytes 1 and 2 and takes the next three, which are 3, 4 and 5.
  section.payloadOffset = 2;
  section.payloadSize = 3;
  SectionBinary none;
  none.noPayload = true;
  none.payloadSize = 4096;
  kpx::Bundle bundle;
  bundle.setSectionBinaries({section, none});
  model.setBundles({bundle});
  ASSERT_TRUE(model.save(dir.file("m.kpx"), 0x30000));

  Model back;
  // Loaded with extraction, so each payload can be read as a whole file without regard to offsets.
  ASSERT_TRUE(back.load(dir.file("m.kpx"), false));
  const std::vector<Metadatum>& meta = back.getMetadata();
  ASSERT_EQ(meta.size(), 3u);
  EXPECT_EQ(meta[0].size, 7u);
  EXPECT_EQ(kpxtest::readFile(meta[0].payloadPath), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(meta[1].size, 0u);
  EXPECT_TRUE(kpxtest::readFile(meta[1].payloadPath).empty());
  EXPECT_TRUE(meta[2].dummyFill);
  EXPECT_EQ(meta[2].size, 100u);
  const auto& sections = back.getBundles()[0].getSectionBinaries();
  EXPECT_EQ(kpxtest::readFile(sections[0].payloadPath), (std::vector<uint8_t>{3, 4, 5}));
  EXPECT_TRUE(sections[1].noPayload);
  EXPECT_EQ(sections[1].payloadSize, 4096u);
}

}  // namespace
