/*
 * Builds version-2 files in memory, loads them through Model and compares the resulting fields or
 * error messages with the values the files were built from. A test starts from a bundle
 * description, lets v2f::build turn it into bytes plus a map of named offsets, and passes the
 * bytes to loadBytes, which returns the model together with the errors logged during the load.
 * Damage that a description cannot express is patched into the built bytes at a named offset. Such
 * a patch has to be followed by sealChecksum(16), so that the load reaches the damaged record with
 * a matching checksum.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "kpx/kpx_v2.h"
#include "kpx/model.h"
#include "kpx_v2_files.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

using namespace kpx;
namespace v2f = kpxtest::v2;
using spdlog::level::err;

// The outcome of one load. The model sits behind a pointer so that a test can destroy it early and
// then look at what is left on disk.
struct Loaded {
  bool ok = false;
  std::unique_ptr<Model> model = std::make_unique<Model>();
  std::vector<std::string> errors;
};

// Writes the bytes to m.kpx in the given directory and loads that file. The name is fixed, so a
// second call with the same directory replaces the file that an earlier in-place model points
// into; check one model before loading the next.
Loaded loadBytes(const kpxtest::TempDir& dir, const kpxtest::Bytes& bytes, bool inPlace = true) {
  const std::string path = dir.file("m.kpx");
  kpxtest::writeFile(path, bytes.data());
  Loaded result;
  // The capture starts after the file is written and ends with this function, so the errors come
  // from this one load.
  zktest::LogCapture log;
  result.ok = result.model->load(path, inPlace);
  result.errors = log.messages(err);
  return result;
}

TEST(KpxV2Load, TheThreeVariantsDifferInReshapedShapesAndReferences) {
  kpxtest::TempDir dir;
  struct Case {
    uint32_t variant;
    bool inputReshapedStored;
    bool inputReferences;
    bool outputReferences;
  };
  // The columns follow referencesStored and the reshaped rule in v2f::build: 0x20000 carries
  // neither extra, 0x20001 adds output references, and 0x20002 adds input references and the
  // input's reshaped shape.
  const Case cases[] = {
      {0x20000, false, false, false},
      {0x20001, false, false, true},
      {0x20002, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    // Hardware 3 and compiler 0x80401 differ from the builder's defaults of 1 and 0x80500, so the
    // version checks below depend on the arguments given here.
    const v2f::File file = v2f::build(c.variant, {v2f::smallBundle()}, 3, 0x80401);
    Loaded loaded = loadBytes(dir, file.bytes);
    ASSERT_TRUE(loaded.ok);
    EXPECT_TRUE(loaded.errors.empty());
    const Model& model = *loaded.model;
    EXPECT_EQ(model.getFormatVersion(), c.variant);
    EXPECT_EQ(model.getCompilerVersion(), 0x80401u);
    EXPECT_EQ(model.getTargetHardware(), HardwareVersion::TarsaRB);
    ASSERT_EQ(model.getBundles().size(), 1u);
    const Bundle& bundle = model.getBundles()[0];
    EXPECT_EQ(bundle.getInferenceScenario(), InferenceScenario::Normal);

    ASSERT_EQ(bundle.getCores().size(), 1u);
    const CoreConfig& core = bundle.getCores()[0];
    // The id 0x10002 has 1 in its upper half and 2 in its lower half, while the constants count
    // from zero, hence kCluster0 and kCore1.
    EXPECT_EQ(core.cluster, kCluster0);
    EXPECT_EQ(core.core, kCore1);
    EXPECT_EQ(core.statusRegisterAddr, 0x1000u);
    EXPECT_EQ(core.controlRegisterAddr, 0x2000u);
    EXPECT_EQ(core.ddrAddr, 0x80000000u);
    // The core flags hold the mode in bits 0 and 1, two exponents from bits 2 and 6, and a flag in
    // bit 10. Here mode 2 is Global, exponent 3 gives 1 << 3 = 8 for the input, and exponent 4
    // gives 16 for the output.
    EXPECT_EQ(core.coreMode, CoreMode::Global);
    EXPECT_EQ(core.sizePeInput, 8u);
    EXPECT_EQ(core.sizePeOutput, 16u);
    EXPECT_TRUE(core.flag);
    EXPECT_TRUE(core.targetCores.empty());
    EXPECT_TRUE(core.targetClusters.empty());

    ASSERT_EQ(bundle.getInputs().size(), 1u);
    const Input& input = bundle.getInputs()[0];
    ASSERT_EQ(input.targets.size(), 1u);
    EXPECT_EQ(input.targets[0].address, 0x4000u);
    EXPECT_EQ(input.originalShape, (Shape3{4, 5, 3}));
    EXPECT_EQ(input.shape, (Shape3{6, 7, 3}));
    // Where the file has no reshaped shape for an input, the original shape {4, 5, 3} stands in
    // for it, not the shape {6, 7, 3}. The three shapes differ so that a mix-up shows.
    EXPECT_EQ(input.reshapedShape, c.inputReshapedStored ? (Shape3{8, 9, 3}) : (Shape3{4, 5, 3}));
    EXPECT_TRUE(input.channelWiseScale);
    // The file stores no scale count. Flag bit 0 makes the scales channel-wise, and the last entry
    // of the original shape, 3, then says how many follow; without the bit there is one, as for
    // the output below.
    EXPECT_EQ(input.scales, (std::vector<float>{0.5f, 0.25f, 2.0f}));
    if (c.inputReferences) {
      EXPECT_EQ(input.repositionType, RepositionType::Efficient);
      ASSERT_EQ(input.references.size(), 1u);
      EXPECT_EQ(input.references[0].src, (std::vector<int32_t>{1, 2}));
      EXPECT_EQ(input.references[0].num, (std::vector<int32_t>{3, 4}));
      EXPECT_EQ(input.references[0].dst, (std::vector<int32_t>{-5, 6}));
    } else {
      // The flags say Efficient, but this variant stores no input references.
      EXPECT_EQ(input.repositionType, RepositionType::Default);
      EXPECT_TRUE(input.references.empty());
    }

    ASSERT_EQ(bundle.getOutputs().size(), 1u);
    const Output& output = bundle.getOutputs()[0];
    EXPECT_EQ(output.reshapedShape, (Shape3{4, 4, 2}));
    EXPECT_FALSE(output.channelWiseScale);
    EXPECT_EQ(output.scales, std::vector<float>{0.125f});
    if (c.outputReferences) {
      EXPECT_EQ(output.repositionType, RepositionType::EfficientInterleave);
      ASSERT_EQ(output.references.size(), 2u);
      EXPECT_EQ(output.references[0].dst, std::vector<int32_t>{9});
      // The second reference has three empty lists. It still counts as an entry and must not be
      // dropped.
      EXPECT_TRUE(output.references[1].src.empty());
    } else {
      EXPECT_EQ(output.repositionType, RepositionType::Default);
      EXPECT_TRUE(output.references.empty());
    }

    // What version 2 does not store, the reader supplies.
    for (const auto* io : {&input.ioType, &output.ioType}) EXPECT_EQ(*io, IOType::Normal);
    EXPECT_EQ(input.userDataTypes, (std::vector<DataType>{DataType::Float32, DataType::Int8}));
    EXPECT_EQ(output.userDataTypes, (std::vector<DataType>{DataType::Float32, DataType::Int8}));
    EXPECT_EQ(input.npuDataType, DataType::Int8);
    EXPECT_EQ(output.npuDataType, DataType::Int8);
    EXPECT_FALSE(input.asymmetric);
    // Zero points match the scales in number: three for the channel-wise input and one for the
    // uniform output.
    EXPECT_EQ(input.zeroPoints, (std::vector<int8_t>{0, 0, 0}));
    EXPECT_EQ(output.zeroPoints, std::vector<int8_t>{0});

    ASSERT_EQ(bundle.getSectionBinaries().size(), 1u);
    const SectionBinary& section = bundle.getSectionBinaries()[0];
    EXPECT_FALSE(section.noPayload);
    EXPECT_TRUE(section.secondFlag);
    // The section flags are 2 | 16 << 2 | 0x5a << 8. Bit 0 is clear, so a payload follows; bit 1
    // is the second flag; the value 16 from bit 2 upwards selects DDR_IMEM.
    EXPECT_EQ(section.sectionIdentifier, SectionIdentifier::DDR_IMEM);
    EXPECT_EQ(section.attributeByte, 255) << "the attribute byte is not read back";
    EXPECT_TRUE(section.inPlace);
    EXPECT_EQ(section.payloadSize, 4u);
    // An in-place section refers to its bytes inside the model file, so its offset must equal the
    // position the builder noted just before writing the payload.
    EXPECT_EQ(section.payloadOffset, file.at.at("payload 0/0"));
    EXPECT_EQ(section.payloadPath, std::filesystem::absolute(dir.file("m.kpx")).string());

    EXPECT_TRUE(bundle.getSequenceLengths().empty());
    EXPECT_TRUE(bundle.getRmemIds().empty());
    EXPECT_TRUE(bundle.getCacheDesignations().empty());
    EXPECT_TRUE(bundle.getRelocationInfo().empty());
    EXPECT_TRUE(bundle.getMetadata().empty());
    EXPECT_TRUE(model.getMetadata().empty());
  }
}

TEST(KpxV2Load, CoreFlagsWords) {
  struct Case {
    uint32_t flags;
    CoreMode mode;
    uint32_t peInput;
    uint32_t peOutput;
    bool flag;
  };
  // Both size fields are four-bit exponents: 5 and 3 give 32 and 8, and the largest value, 15,
  // gives 0x8000. Mode 3 becomes CoreMode::Error, but the load still succeeds.
  const Case cases[] = {
      {0x0, CoreMode::Single, 1, 1, false},
      {0x1 | 5u << 2 | 3u << 6, CoreMode::Multi, 32, 8, false},
      {0x2 | 15u << 2 | 15u << 6 | 1u << 10, CoreMode::Global, 0x8000, 0x8000, true},
      {0x3, CoreMode::Error, 1, 1, false},
      // Core and cluster bits are written but not read back.
      {0x1 | 0x3fu << 12 | 0x3u << 18 | 1u << 11, CoreMode::Multi, 1, 1, false},
  };
  kpxtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // The bundle holds nothing but a core. The input, output, section and metadata lists are
    // written with a count of zero, which the reader must accept.
    v2f::Bundle bundle;
    bundle.cores = {{0x20003, 1, 2, 3, c.flags}};
    Loaded loaded = loadBytes(dir, v2f::build(0x20000, {bundle}).bytes);
    ASSERT_TRUE(loaded.ok);
    const CoreConfig& core = loaded.model->getCores().at(0);
    EXPECT_EQ(core.cluster, kCluster1);
    EXPECT_EQ(core.core, kCore2);
    EXPECT_EQ(core.coreMode, c.mode);
    EXPECT_EQ(core.sizePeInput, c.peInput);
    EXPECT_EQ(core.sizePeOutput, c.peOutput);
    EXPECT_EQ(core.flag, c.flag);
    EXPECT_TRUE(core.targetCores.empty());
    EXPECT_TRUE(core.targetClusters.empty());
  }
}

TEST(KpxV2Load, TargetFlagsWordsInBothFieldOrders) {
  struct Case {
    uint32_t id;
    uint32_t flags;
    int32_t mode;
    bool absolute;
    std::vector<uint32_t> auxiliary;
  };
  // Bits 0 and 1 are the mode, bits 4 to 7 stand for cores 1 to 4, bits 8 and 9 for 0xfffd and
  // 0xfffe, and bit 10 for absolute. In the third case the target's own core is 0xfffe, so bit 9
  // adds nothing and bit 4 leaves just core 1.
  const Case cases[] = {
      // Bits 4 to 7 name cores 1 to 4; the target's own core 2 is left out.
      {0x10002, 0x4f0, 0, true, {1, 3, 4}},
      {0x20001, 0x3f1, 1, false, {2, 3, 4, 0xfffd, 0xfffe}},
      {0x1fffe, 0x2 | 1u << 9 | 1u << 4, 2, false, {1}},
      // Cluster bits 2 and 3 and bit 11 are not read back.
      {0x10003, 0x3 | 0xcu | 1u << 11, 3, false, {}},
  };
  kpxtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    v2f::Bundle bundle = v2f::smallBundle();
    // Input targets are stored as id, address, flags and section targets as id, flags, address.
    // Both addresses need more than 32 bits, so a reader that swapped the order or cut the address
    // to one word would fail here.
    bundle.inputs[0].targets = {{c.id, c.flags, 0x1234567890ull}};
    bundle.sections[0].targets = {{c.id, c.flags, 0x0abcdef012ull}};
    Loaded loaded = loadBytes(dir, v2f::build(0x20002, {bundle}).bytes);
    ASSERT_TRUE(loaded.ok);
    const Target& fromInput = loaded.model->getInputs().at(0).targets.at(0);
    const Target& fromSection = loaded.model->getSectionBinaries().at(0).targets.at(0);
    EXPECT_EQ(fromInput.address, 0x1234567890ull);
    EXPECT_EQ(fromSection.address, 0x0abcdef012ull);
    for (const Target* target : {&fromInput, &fromSection}) {
      EXPECT_EQ(target->cluster, c.id & 0x7fff0000);
      EXPECT_EQ(target->core, c.id & 0xffff);
      EXPECT_EQ(target->absolute, c.absolute);
      EXPECT_EQ(target->auxiliaryMode, c.mode);
      EXPECT_EQ(target->auxiliaryList, c.auxiliary);
      EXPECT_EQ(target->coreConfig.cluster, target->cluster);
      EXPECT_EQ(target->coreConfig.core, target->core);
      EXPECT_EQ(target->coreConfig.coreMode, static_cast<CoreMode>(c.mode));
      EXPECT_EQ(target->coreConfig.targetCores, c.auxiliary);
      // A stored target consists of an id, an address and a flags word, so the section number 31
      // is supplied by the reader.
      EXPECT_EQ(target->section, 31u);
      EXPECT_EQ(target->placementId(), c.id);
    }
  }
}

TEST(KpxV2Load, RepositionTypeSevenIsErrorWhereTheVariantCarriesReferences) {
  struct Case {
    uint32_t variant;
    bool onInput;
    RepositionType expected;
  };
  // Type 7 lies outside the range 1 to 3 for which the builder writes a reference block. A reader
  // that expected a block here would take the scale for a reference count. Variants that carry no
  // references on that side report Default whatever the type bits say.
  const Case cases[] = {
      {0x20000, true, RepositionType::Default},  {0x20000, false, RepositionType::Default},
      {0x20001, true, RepositionType::Default},  {0x20001, false, RepositionType::Error},
      {0x20002, true, RepositionType::Error},    {0x20002, false, RepositionType::Error},
  };
  kpxtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.variant << (c.onInput ? " input" : " output"));
    v2f::Bundle bundle = v2f::smallBundle();
    v2f::Io& io = c.onInput ? bundle.inputs[0] : bundle.outputs[0];
    // Bit 0 is kept because it decides how many scales the reader expects, and the bundle's scales
    // are left unchanged.
    io.flags = (io.flags & 1u) | 7u << 1 | 0xabu << 4;  // ioType bits are ignored too
    Loaded loaded = loadBytes(dir, v2f::build(c.variant, {bundle}).bytes);
    ASSERT_TRUE(loaded.ok);
    if (c.onInput) {
      EXPECT_EQ(loaded.model->getInputs().at(0).repositionType, c.expected);
      EXPECT_EQ(loaded.model->getInputs().at(0).ioType, IOType::Normal);
    } else {
      EXPECT_EQ(loaded.model->getOutputs().at(0).repositionType, c.expected);
      EXPECT_EQ(loaded.model->getOutputs().at(0).ioType, IOType::Normal);
    }
  }
}

TEST(KpxV2Load, BrokenTagsAndEndWordsAreNamed) {
  // Two bundles with two entries of each kind, so that the marks of later
  // entries and bundles are tested too.
  v2f::Bundle bundle = v2f::smallBundle();
  bundle.cores.push_back(bundle.cores[0]);
  bundle.inputs.push_back(bundle.inputs[0]);
  bundle.outputs.push_back(bundle.outputs[0]);
  bundle.sections.push_back(bundle.sections[0]);
  bundle.metadata = {{1, {1, 2, 3}}, {2, {}}};
  const std::vector<v2f::Bundle> bundles{bundle, bundle};

  struct Case {
    std::string mark;
    uint32_t word;
    std::string message;
  };
  // The replacement words cover different kinds of damage: a byte-swapped end word, zero, values
  // off by one, and the two end words exchanged, with 0xdeadbeef ending a section and 0x12345678
  // ending a bundle. The body tag is off by one too, and its message prints 0x59444241 in decimal.
  const Case cases[] = {
      {"body tag", 0x59444241, "Wrong KPX Body Magic, 1497645633"},
      {"core end 0/1", 0x78563412, "Organizing core : Boundary has been compromised."},
      {"input end 1/0", 0, "Organizing input : Boundary has been compromised."},
      {"output end 0/1", 0x12345679, "Organizing output : Boundary has been compromised."},
      {"section end 1/1", 0xdeadbeef, "Organizing KPX : Boundary has been compromised."},
      {"meta end 0/0", 0x12345677, "Organizing metadata : Boundary has been compromised."},
      {"bundle end 0", 0x12345678, "Organizing KPX bundle : Boundary has been compromised."},
      {"bundle end 1", 0xdeadbeee, "Organizing KPX bundle : Boundary has been compromised."},
  };
  kpxtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mark);
    for (uint32_t variant : {0x20000u, 0x20002u}) {
      v2f::File file = v2f::build(variant, bundles);
      // The offset is looked up in each build, because 0x20002 stores more words per input and
      // output than 0x20000 and so moves the later marks.
      const size_t at = file.at.at(c.mark);
      for (int i = 0; i < 4; ++i) file.bytes.data()[at + i] = static_cast<uint8_t>(c.word >> (8 * i));
      file.bytes.sealChecksum(16);
      Loaded loaded = loadBytes(dir, file.bytes);
      EXPECT_FALSE(loaded.ok);
      // The whole list is compared, so a second error logged on the way out of the failed load
      // would also fail the test.
      EXPECT_EQ(loaded.errors, std::vector<std::string>{c.message});
      // For "bundle end 1" the first bundle is intact and has already been passed when the error
      // is found, yet it must not appear in the model.
      EXPECT_TRUE(loaded.model->getBundles().empty()) << "a failed load leaves the bundle list as it was";
    }
  }

  // The core tag of the second bundle, read in decimal.
  std::vector<v2f::Bundle> badCoreTag = bundles;
  // The expected tag is 0x45524340. The first bundle keeps it, so the error can come only from the
  // check made for the second.
  badCoreTag[1].coreTag = 0x45524341;
  Loaded loaded = loadBytes(dir, v2f::build(0x20001, badCoreTag).bytes);
  EXPECT_FALSE(loaded.ok);
  EXPECT_EQ(loaded.errors, std::vector<std::string>{"Wrong Core Config Magic!, 1163019073"});

  // The other four tags are not tested.
  v2f::File file = v2f::build(0x20001, bundles);
  std::vector<uint8_t>& data = file.bytes.data();
  // Overwrites the second character wherever a tag occurs, so both bundles are changed, for
  // example from "@IPT" to "@xPT". The length stays the same and the records after the tag remain
  // in place.
  for (const char* tag : {"@IPT", "@OPT", "@BIN", "@MTA"}) {
    for (size_t i = 0; i + 4 <= data.size(); ++i) {
      if (std::memcmp(&data[i], tag, 4) == 0) data[i + 1] = 'x';
    }
  }
  file.bytes.sealChecksum(16);
  loaded = loadBytes(dir, file.bytes);
  EXPECT_TRUE(loaded.ok);
  EXPECT_EQ(loaded.model->getBundles().size(), 2u);
}

TEST(KpxV2Load, WithoutBundlesTheModelIsEmpty) {
  kpxtest::TempDir dir;
  for (bool inPlace : {true, false}) {
    Loaded loaded = loadBytes(dir, v2f::build(0x20002, {}).bytes, inPlace);
    ASSERT_TRUE(loaded.ok);
    EXPECT_TRUE(loaded.model->getBundles().empty());
    EXPECT_TRUE(loaded.model->getMetadata().empty());
  }
}

TEST(KpxV2Load, MetadataInPlaceAndExtractedPerBundle) {
  // Two bundles whose entries have the same indices: their extracted files
  // must not overwrite each other.
  v2f::Bundle first = v2f::smallBundle();
  // Metadata bits 0, 1 and 2 mean preprocessing, postprocessing and hardware. The second entry
  // also sets bits 3 to 7, which must leave llm, memory and dummyFill false and kind at 255.
  first.metadata = {{0x1, {'a', 'b', 'c'}}, {0x6 | 0xf8u, {'d'}}};
  v2f::Bundle second = v2f::smallBundle();
  // A payload of five bytes instead of four lets the check of bundle1_binary0.bin below tell the
  // two bundles' extracted sections apart.
  second.sections[0].payload = {9, 8, 7, 6, 5};
  second.metadata = {{0x4, {'x', 'y'}}, {0x0, {}}};
  const v2f::File file = v2f::build(0x20001, {first, second});
  kpxtest::TempDir dir;

  struct Flags {
    bool pre, post, hardware;
  };
  const Flags flags[2][2] = {{{true, false, false}, {false, true, true}},
                             {{false, false, true}, {false, false, false}}};
  const std::vector<uint8_t> payloads[2][2] = {{{'a', 'b', 'c'}, {'d'}}, {{'x', 'y'}, {}}};

  for (bool inPlace : {true, false}) {
    SCOPED_TRACE(inPlace);
    Loaded loaded = loadBytes(dir, file.bytes, inPlace);
    ASSERT_TRUE(loaded.ok);
    const Model& model = *loaded.model;
    ASSERT_EQ(model.getBundles().size(), 2u);
    for (uint32_t b = 0; b < 2; ++b) {
      const auto& entries = model.getBundles()[b].getMetadata();
      ASSERT_EQ(entries.size(), 2u);
      for (uint32_t i = 0; i < 2; ++i) {
        const Metadatum& entry = entries[i];
        EXPECT_EQ(entry.size, payloads[b][i].size());
        EXPECT_EQ(entry.preprocessing, flags[b][i].pre);
        EXPECT_EQ(entry.postprocessing, flags[b][i].post);
        EXPECT_EQ(entry.hardware, flags[b][i].hardware);
        EXPECT_FALSE(entry.llm);
        EXPECT_FALSE(entry.memory);
        EXPECT_FALSE(entry.dummyFill);
        EXPECT_EQ(entry.kind, 255);
        EXPECT_EQ(entry.inPlace, inPlace);
        std::vector<uint8_t> bytes;
        if (inPlace) {
          EXPECT_EQ(entry.payloadPath, std::filesystem::absolute(dir.file("m.kpx")).string());
          // The empty entry is checked as well: its size is 0, but its offset still points to
          // where its payload would start.
          EXPECT_EQ(entry.offset, file.at.at("meta payload " + std::to_string(b) + "/" + std::to_string(i)));
          bytes.assign(file.bytes.data().begin() + static_cast<long>(entry.offset),
                       file.bytes.data().begin() + static_cast<long>(entry.offset + entry.size));
        } else {
          EXPECT_EQ(entry.payloadPath, model.getDirectory() + "/model" + std::to_string(b) + "_meta" +
                                           std::to_string(i) + ".bin");
          // An extracted file holds one payload and nothing else, so the offset starts from zero
          // again.
          EXPECT_EQ(entry.offset, 0u);
          bytes = kpxtest::readFile(entry.payloadPath);
        }
        EXPECT_EQ(bytes, payloads[b][i]);
      }
    }
    if (!inPlace) {
      // The listing must match exactly. The bundle index in each name keeps equal entry indices
      // apart, and model1_meta1.bin is present although its payload is empty.
      EXPECT_EQ(kpxtest::listDir(model.getDirectory()),
                (std::set<std::string>{"bundle0_binary0.bin", "bundle1_binary0.bin", "model0_meta0.bin",
                                       "model0_meta1.bin", "model1_meta0.bin", "model1_meta1.bin"}));
      EXPECT_EQ(kpxtest::readFile(model.getBundles()[1].getSectionBinaries()[0].payloadPath),
                (std::vector<uint8_t>{9, 8, 7, 6, 5}));
    }
    // The model-level list is a copy of the first bundle's.
    ASSERT_EQ(model.getMetadata().size(), 2u);
    EXPECT_EQ(model.getMetadata()[0].payloadPath, model.getBundles()[0].getMetadata()[0].payloadPath);
    EXPECT_EQ(model.getMetadata()[1].offset, model.getBundles()[0].getMetadata()[1].offset);
    EXPECT_EQ(model.getMetadata()[0].preprocessing, true);
  }
}

// Counts and sizes are taken from the file; each must be refused before it
// drives an allocation or a loop, even where the checksum matches.
TEST(KpxV2Load, CountsThatTheFileCannotHoldAreRefused) {
  // The builder derives its counts from the vectors, so a false count usually needs two steps:
  // change edits the description before the build, and patch overwrites a word in the built bytes.
  // Either may be null.
  struct Case {
    const char* name;
    std::function<void(std::vector<v2f::Bundle>&)> change;
    std::function<void(v2f::File&)> patch;
  };
  const auto setWordAt = [](v2f::File& file, size_t at, uint32_t word) {
    for (int i = 0; i < 4; ++i) file.bytes.data()[at + i] = static_cast<uint8_t>(word >> (8 * i));
  };
  // Several counts are chosen so that a size computed in 32 bits would wrap and look small.
  // 0x40000000 cores of 36 bytes and 0x20000000 references of at least 8 bytes wrap to 0, and
  // 0x15555556 elements at 12 bytes wrap to 8. From the body tag, 4 bytes lead to the bundle count
  // and 12 to the core count, past the bundle count and the core tag.
  const Case cases[] = {
      {"bundle count", nullptr, [&](v2f::File& f) { setWordAt(f, f.at.at("body tag") + 4, 0xffffffff); }},
      {"core count", nullptr, [&](v2f::File& f) { setWordAt(f, f.at.at("body tag") + 12, 0x40000000); }},
      {"channel count",
       [](std::vector<v2f::Bundle>& b) {
         // This count needs no patch, since the builder writes the shape as given. It announces
         // 0xffffffff scales while the file holds one.
         b[0].inputs[0].original = {1, 1, 0xffffffff};
         b[0].inputs[0].flags |= 1u;
       },
       nullptr},
      {"target count",
       [](std::vector<v2f::Bundle>& b) { b[0].inputs[0].targets.clear(); },
       [&](v2f::File& f) {
         // The input's target count is the word after "@IPT" and its count.
         const size_t at = f.at.at("core end 0/0") + 4 + 8;
         // The target list was emptied, so this word was 0. At 16 bytes per target, 0x10000000
         // targets make exactly 2^32 bytes, which is 0 in 32 bits.
         setWordAt(f, at, 0x10000000);
       }},
      {"reference count",
       [](std::vector<v2f::Bundle>& b) { b[0].inputs[0].references.clear(); },
       [&](v2f::File& f) { setWordAt(f, f.at.at("input end 0/0") - 12, 0x20000000); }},
      {"element count",
       [](std::vector<v2f::Bundle>& b) { b[0].inputs[0].references = {{{}, {}, {}}}; },
       [&](v2f::File& f) { setWordAt(f, f.at.at("input end 0/0") - 16, 0x15555556); }},
      {"section payload size", nullptr,
       [&](v2f::File& f) { setWordAt(f, f.at.at("payload 0/0") - 4, 0xfffffff0); }},
      {"metadata size", [](std::vector<v2f::Bundle>& b) { b[0].metadata = {{0, {1}}}; },
       [&](v2f::File& f) { setWordAt(f, f.at.at("meta payload 0/0") - 4, 0x7ffffff0); }},
  };
  kpxtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<v2f::Bundle> bundles{v2f::smallBundle()};
    // With a single scale, the input ends in one scale word and one sum word, 8 bytes before its
    // end mark. The patches at 12 and 16 bytes before "input end" rely on this, and the uniform
    // flag below must agree with it.
    bundles[0].inputs[0].scales = {1.0f};
    bundles[0].inputs[0].flags = 1u << 1;  // uniform, Efficient
    // The order matters: offsets exist only after the build, and the checksum must cover the
    // patched word.
    if (c.change) c.change(bundles);
    v2f::File file = v2f::build(0x20002, bundles);
    if (c.patch) c.patch(file);
    file.bytes.sealChecksum(16);
    for (bool inPlace : {true, false}) {
      const auto before = kpxtest::extractionDirs();
      Loaded loaded = loadBytes(dir, file.bytes, inPlace);
      EXPECT_FALSE(loaded.ok);
      ASSERT_FALSE(loaded.errors.empty());
      EXPECT_NE(loaded.errors.front().find("Failed to read kpx"), std::string::npos) << loaded.errors.front();
      EXPECT_TRUE(loaded.model->getBundles().empty());
      // The model is destroyed before the directories are compared, so the check covers what
      // remains once both the failed load and its model are gone.
      loaded.model.reset();
      EXPECT_EQ(kpxtest::extractionDirs(), before);
    }
  }
}

}  // namespace
