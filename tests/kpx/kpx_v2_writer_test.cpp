/*
 * Saves hand-made models as format variants 0x20000, 0x20001 and 0x20002 and compares the files
 * with bytes built separately from the same values. makeExample supplies both sides, a Model and
 * the expected bundles, and the larger tests start from it, changing one field when they need a
 * refusal. Further tests load saved files back to see which values survive the packed bit fields.
 * Refusals come by two channels, standard error for record checks and the error log for values
 * that do not fit, and in either case no new file may appear and an old one must stay as it was.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "kpx/kpx_v2.h"
#include "kpx/model.h"
#include "kpx_v2_files.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

using namespace kpx;
namespace v2f = kpxtest::v2;
using spdlog::level::err;

// A model using every field version 2 stores, and the file the layout
// tables say the writer makes of it.
struct Example {
  Model model;
  v2f::Bundle expected;
};

// Writes the three payload files afresh, then fills the model and the expected records side by
// side. The model refers to its payloads by path, so the directory has to exist until the last
// save. A flag changed on one side needs the matching bits changed on the other.
Example makeExample(const kpxtest::TempDir& dir, uint32_t variant) {
  kpxtest::writeFile(dir.file("section.bin"), {0, 0, 0xde, 0xad, 0x01, 0x02, 0});
  kpxtest::writeFile(dir.file("meta_a.bin"), {'a', 'b', 'c'});
  kpxtest::writeFile(dir.file("meta_b.bin"), {'x', 'y', 'z', 'w'});

  Example ex;
  ex.model.setHeader(variant, 0x80401, HardwareVersion::TarsaRB);
  Bundle bundle;

  CoreConfig core;
  core.cluster = kCluster0;
  core.core = kCore1;
  core.statusRegisterAddr = 0x1000;
  core.controlRegisterAddr = 0x2000;
  // Needs more than 32 bits, so an address cut to one word would show in the byte comparison.
  core.ddrAddr = 0x180000000ull;
  core.coreMode = CoreMode::Global;
  core.sizePeInput = 8;
  core.sizePeOutput = 16;
  core.flag = true;
  // Only the first two of these have a bit in the core flags. kGlobalCore and 0xfffd have none and
  // must vanish without disturbing neighbouring bits.
  core.targetCores = {kCore0, kCore2, kGlobalCore, 0xfffd};
  core.targetClusters = {kCluster0, kCluster1};
  bundle.setCores({core});
  // Placement is cluster and core joined: 0x10000 | 2. The flags hold mode 2 in bits 0-1, the PE
  // sizes as powers of two (8 is 3 in bits 2-5, 16 is 4 in bits 6-9) and the flag in bit 10. The
  // core mask 0x7 from bit 12 is kCore0 and kCore2 plus the core's own bit for kCore1, which the
  // writer adds although targetCores lacks it. Both clusters are set from bit 18.
  ex.expected.cores = {{0x10002, 0x1000, 0x2000, 0x180000000ull,
                        2 | 3u << 2 | 4u << 6 | 1u << 10 | 0x7u << 12 | 0x3u << 18}};

  Input input;
  Target inputTarget;
  inputTarget.cluster = kCluster0;
  inputTarget.core = kCore1;
  inputTarget.address = 0x4000;
  inputTarget.auxiliaryMode = 2;
  inputTarget.auxiliaryList = {kCore2, 0xfffd};
  inputTarget.absolute = true;
  input.targets = {inputTarget};
  input.originalShape = {4, 5, 3};
  input.shape = {6, 7, 3};
  // Variants before 0x20002 refuse an input whose reshaped shape differs from the original, so
  // there it repeats 4, 5, 3. The expected record below keeps 8, 9, 3 for all three variants, so
  // those numbers matter only for 0x20002.
  input.reshapedShape = variant == 0x20002 ? Shape3{8, 9, 3} : Shape3{4, 5, 3};
  input.channelWiseScale = true;
  // Channel-wise scaling needs one scale for each channel, and the third number of originalShape,
  // here 3, is the channel count.
  input.scales = {0.5f, 0.25f, 2.0f};
  input.repositionType = RepositionType::Efficient;
  input.references = {{{1, 2}, {3, 4}, {-5, 6}}};
  input.ioType = IOType::Cell;
  bundle.setInputs({input});
  v2f::Io in;
  // Auxiliary mode 2 sits in bits 0-1, the cluster bit for kCluster0 in bit 2 and the absolute
  // flag in bit 10. The core mask from bit 4 is 0x6: kCore2 from the list and the target's own
  // kCore1. The unknown 0xfffd leaves no trace.
  in.targets = {{0x10002, 2 | 1u << 2 | 0x6u << 4 | 1u << 10, 0x4000}};
  in.original = {4, 5, 3};
  in.shape = {6, 7, 3};
  in.reshaped = {8, 9, 3};
  // Bit 0 is channel-wise, the reposition type starts at bit 1 (Efficient is 1) and the ioType at
  // bit 4 (Cell is 1).
  in.flags = 1 | 1u << 1 | 1u << 4;
  in.references = {{{1, 2}, {3, 4}, {-5, 6}}};
  in.scales = {0.5f, 0.25f, 2.0f};
  ex.expected.inputs = {in};

  Output output;
  Target outputTarget;  // as loaded from later versions: own pair unset
  outputTarget.coreConfig.cluster = kCluster1;
  outputTarget.coreConfig.core = kCore0;
  outputTarget.address = 0x8000;
  output.targets = {outputTarget};
  output.originalShape = {2, 2, 2};
  output.shape = {3, 3, 2};
  // Differs from the original shape in every variant and is still accepted: the equality rule that
  // binds inputs before 0x20002 does not apply to outputs.
  output.reshapedShape = {4, 4, 2};
  // Without channelWiseScale exactly one scale is required, even though this output has two
  // channels.
  output.scales = {0.125f};
  output.repositionType = RepositionType::EfficientInterleave;
  output.references = {{{7}, {8}, {9}}, {}};
  output.ioType = IOType::Error;
  bundle.setOutputs({output});
  v2f::Io out;
  // Placement 0x20001 comes from coreConfig, as the target's own cluster and core are unset. The
  // auxiliary mode left at its default fills both low bits (3), kCluster1 gives 2 from bit 2, and
  // the mask holds just the own core, kCore0.
  out.targets = {{0x20001, 3 | 2u << 2 | 1u << 4, 0x8000}};
  out.original = {2, 2, 2};
  out.shape = {3, 3, 2};
  out.reshaped = {4, 4, 2};
  // EfficientInterleave is 2 from bit 1, and IOType::Error fills the whole byte from bit 4 with
  // 0xff.
  out.flags = 2u << 1 | 0xffu << 4;
  out.references = {{{7}, {8}, {9}}, {}};
  out.scales = {0.125f};
  ex.expected.outputs = {out};

  SectionBinary section;
  Target sectionTarget;
  sectionTarget.cluster = kCluster1;
  sectionTarget.core = kCore3;
  sectionTarget.address = 0x100000;
  sectionTarget.auxiliaryMode = 0;
  sectionTarget.auxiliaryList = {kCore0};
  section.targets = {sectionTarget};
  section.secondFlag = true;
  section.sectionIdentifier = SectionIdentifier::DDR_IMEM;
  section.attributeByte = 0x5a;
  section.payloadPath = dir.file("section.bin");
  section.inPlace = true;
  // Offset 2 and size 4 select de ad 01 02 from the seven bytes of section.bin; the zeros around
  // them would reveal a wrong offset or length.
  section.payloadOffset = 2;
  section.payloadSize = 4;
  SectionBinary empty;
  empty.noPayload = true;
  // The size is still stored when there is no payload, so 77 must reach the size word with no
  // bytes following it.
  empty.payloadSize = 77;
  empty.sectionIdentifier = SectionIdentifier::SRAM;
  bundle.setSectionBinaries({section, empty});
  v2f::Section sec;
  sec.targets = {{0x20004, 2u << 2 | 0x9u << 4, 0x100000}};
  // secondFlag is bit 1, the section identifier starts at bit 2 (DDR_IMEM is 16) and the attribute
  // byte at bit 8. In the payload-free record below, bit 0 marks the missing payload and the
  // untouched attribute byte is 0xff.
  sec.flags = 2 | 16u << 2 | 0x5au << 8;
  sec.payload = {0xde, 0xad, 0x01, 0x02};
  v2f::Section noPayload;
  noPayload.flags = 1 | 3u << 2 | 0xffu << 8;
  noPayload.sizeWord = 77;
  ex.expected.sections = {sec, noPayload};

  Metadatum whole;
  whole.payloadPath = dir.file("meta_a.bin");
  whole.size = 1;  // not consulted: the whole file is written
  whole.preprocessing = true;
  whole.llm = true;
  whole.kind = 7;
  whole.payload = {'n', 'o', 't'};  // not consulted either
  Metadatum part;
  part.payloadPath = dir.file("meta_b.bin");
  part.inPlace = true;
  part.offset = 1;
  part.size = 2;
  part.hardware = true;
  part.memory = true;
  part.dummyFill = true;
  bundle.setMetadata({whole, part});
  // The first entry takes all three bytes of its file despite size 1. The second is in place, so
  // offset 1 and size 2 cut "yz" out of "xyzw"; its dummyFill flag (bit 4) does not suppress the
  // payload, and its unset kind is written as 255 from bit 5.
  ex.expected.metadata = {{1 | 1u << 3 | 7u << 5, {'a', 'b', 'c'}},
                          {1u << 2 | 1u << 4 | 255u << 5 | 1u << 13, {'y', 'z'}}};

  // Two bundles make the position of the second depend on the exact length of the first.
  ex.model.setBundles({bundle, bundle});
  return ex;
}

TEST(KpxV2Save, EachVariantWritesTheLayoutByteForByte) {
  kpxtest::TempDir dir;
  for (uint32_t variant : {0x20000u, 0x20001u, 0x20002u}) {
    SCOPED_TRACE(variant);
    Example ex = makeExample(dir, variant);
    zktest::LogCapture log;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(ex.model.save(dir.file("out.kpx"), variant));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(log.count(err), 0u);
    const v2f::File expected = v2f::build(variant, {ex.expected, ex.expected}, 3, 0x80401);
    EXPECT_EQ(kpxtest::readFile(dir.file("out.kpx")), expected.bytes.data());
  }
}

TEST(KpxV2Save, SavedFilesLoadBack) {
  kpxtest::TempDir dir;
  for (uint32_t variant : {0x20000u, 0x20001u, 0x20002u}) {
    SCOPED_TRACE(variant);
    Example ex = makeExample(dir, variant);
    ASSERT_TRUE(ex.model.save(dir.file("out.kpx"), variant));
    Model back;
    ASSERT_TRUE(back.load(dir.file("out.kpx"), true));
    EXPECT_EQ(back.getFormatVersion(), variant);
    EXPECT_EQ(back.getCompilerVersion(), 0x80401u);
    EXPECT_EQ(back.getTargetHardware(), HardwareVersion::TarsaRB);
    ASSERT_EQ(back.getBundles().size(), 2u);
    // The second bundle is the one compared, since it reads correctly only if the first was
    // consumed to its exact end.
    const Bundle& source = ex.model.getBundles()[1];
    const Bundle& bundle = back.getBundles()[1];

    const CoreConfig& core = bundle.getCores().at(0);
    EXPECT_EQ(core.cluster | core.core, 0x10002u);
    EXPECT_EQ(core.ddrAddr, 0x180000000ull);
    EXPECT_EQ(core.coreMode, CoreMode::Global);
    EXPECT_EQ(core.sizePeInput, 8u);
    EXPECT_EQ(core.sizePeOutput, 16u);
    EXPECT_TRUE(core.flag);

    const Input& input = bundle.getInputs().at(0);
    const Input& inputSource = source.getInputs()[0];
    EXPECT_EQ(input.originalShape, inputSource.originalShape);
    EXPECT_EQ(input.shape, inputSource.shape);
    EXPECT_EQ(input.reshapedShape, inputSource.reshapedShape);
    EXPECT_EQ(input.scales, inputSource.scales);
    // Inputs keep their reposition type and references only in 0x20002, whereas outputs keep
    // theirs from 0x20001 on.
    EXPECT_EQ(input.repositionType, variant == 0x20002 ? RepositionType::Efficient : RepositionType::Default);
    EXPECT_EQ(input.references.size(), variant == 0x20002 ? 1u : 0u);
    // Earlier variants give an empty list, which must not be indexed.
    if (variant == 0x20002) {
      EXPECT_EQ(input.references[0], inputSource.references[0]);
    }
    const Target& inputTarget = input.targets.at(0);
    EXPECT_EQ(inputTarget.placementId(), 0x10002u);
    EXPECT_EQ(inputTarget.address, 0x4000u);
    EXPECT_TRUE(inputTarget.absolute);
    EXPECT_EQ(inputTarget.auxiliaryMode, 2);
    // The stored mask 0x6 names kCore1 and kCore2, but the reader leaves out the target's own
    // core, so the list comes back as given apart from 0xfffd.
    EXPECT_EQ(inputTarget.auxiliaryList, std::vector<uint32_t>{kCore2});

    const Output& output = bundle.getOutputs().at(0);
    const Target& outputTarget = output.targets.at(0);
    EXPECT_EQ(outputTarget.placementId(), 0x20001u);
    EXPECT_FALSE(outputTarget.absolute) << "the unset cluster must not spill into the absolute bit";
    EXPECT_TRUE(outputTarget.auxiliaryList.empty());
    EXPECT_EQ(output.repositionType,
              variant == 0x20000 ? RepositionType::Default : RepositionType::EfficientInterleave);
    if (variant != 0x20000) {
      EXPECT_EQ(output.references, source.getOutputs()[0].references);
    }

    ASSERT_EQ(bundle.getSectionBinaries().size(), 2u);
    const SectionBinary& section = bundle.getSectionBinaries()[0];
    EXPECT_EQ(section.payloadSize, 4u);
    const auto file = kpxtest::readFile(dir.file("out.kpx"));
    // After loading in place, payloadOffset counts from the start of out.kpx itself, no longer
    // from the start of section.bin.
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + static_cast<long>(section.payloadOffset),
                                   file.begin() + static_cast<long>(section.payloadOffset + 4)),
              (std::vector<uint8_t>{0xde, 0xad, 0x01, 0x02}));
    EXPECT_TRUE(bundle.getSectionBinaries()[1].noPayload);
    EXPECT_EQ(bundle.getSectionBinaries()[1].payloadSize, 77u);
    EXPECT_EQ(bundle.getSectionBinaries()[1].sectionIdentifier, SectionIdentifier::SRAM);

    ASSERT_EQ(bundle.getMetadata().size(), 2u);
    // The model said 1; the loaded size is that of the whole meta_a.bin.
    EXPECT_EQ(bundle.getMetadata()[0].size, 3u);
    EXPECT_TRUE(bundle.getMetadata()[0].preprocessing);
    EXPECT_EQ(bundle.getMetadata()[1].size, 2u);
    EXPECT_TRUE(bundle.getMetadata()[1].hardware);

    // A model loaded in place saves again with the same payload bytes, and
    // from then on to the same file.
    ASSERT_TRUE(back.save(dir.file("again.kpx"), variant));
    Model third;
    ASSERT_TRUE(third.load(dir.file("again.kpx"), true));
    const SectionBinary& copied = third.getBundles()[1].getSectionBinaries()[0];
    const auto again = kpxtest::readFile(dir.file("again.kpx"));
    EXPECT_EQ(std::vector<uint8_t>(again.begin() + static_cast<long>(copied.payloadOffset),
                                   again.begin() + static_cast<long>(copied.payloadOffset + 4)),
              (std::vector<uint8_t>{0xde, 0xad, 0x01, 0x02}));
    const Metadatum& meta = third.getBundles()[1].getMetadata()[1];
    EXPECT_EQ(std::vector<uint8_t>(again.begin() + static_cast<long>(meta.offset),
                                   again.begin() + static_cast<long>(meta.offset + meta.size)),
              (std::vector<uint8_t>{'y', 'z'}));
    ASSERT_TRUE(third.save(dir.file("third.kpx"), variant));
    EXPECT_EQ(kpxtest::readFile(dir.file("third.kpx")), again);
  }
}

TEST(KpxV2Save, CoreModesAndProcessingElementSizesComeBackAsTheFieldsAllow) {
  struct Case {
    CoreMode mode;
    uint32_t peInput;
    CoreMode modeBack;
    uint32_t peInputBack;
  };
  // A PE size is kept as a four-bit power of two, rounded down: 48 becomes 32, 0xffff becomes
  // 0x8000, and 0 is read back as 1. The mode has two bits, so Global4, Global8 and Error all come
  // back as Error.
  const Case cases[] = {
      {CoreMode::Single, 0, CoreMode::Single, 1},    {CoreMode::Multi, 1, CoreMode::Multi, 1},
      {CoreMode::Global, 48, CoreMode::Global, 32},  {CoreMode::Global4, 2, CoreMode::Error, 2},
      {CoreMode::Global8, 0x8000, CoreMode::Error, 0x8000}, {CoreMode::Error, 0xffff, CoreMode::Error, 0x8000},
  };
  kpxtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.mode));
    Model model;
    model.setHeader(0x20002, 0x80500, HardwareVersion::TarsaRA);
    CoreConfig core;
    core.cluster = kCluster1;
    core.core = kGlobalCore;
    core.coreMode = c.mode;
    core.sizePeInput = c.peInput;
    core.sizePeOutput = 4;
    model.setCores({core});
    ASSERT_TRUE(model.save(dir.file("m.kpx"), 0x20002));
    Model back;
    ASSERT_TRUE(back.load(dir.file("m.kpx"), true));
    const CoreConfig& read = back.getCores().at(0);
    EXPECT_EQ(read.cluster, kCluster1);
    EXPECT_EQ(read.core, kGlobalCore);
    EXPECT_EQ(read.coreMode, c.modeBack);
    EXPECT_EQ(read.sizePeInput, c.peInputBack);
    EXPECT_EQ(read.sizePeOutput, 4u);
  }
}

// The record checks report on standard error and leave no file behind.
TEST(KpxV2Save, RecordChecksArePrintedAndRefuseTheSave) {
  struct Case {
    const char* name;
    uint32_t variant;
    std::function<void(Bundle&, const kpxtest::TempDir&)> change;
    std::string line;
  };
  const auto input = [](Bundle& b) -> Input& { return b.getInputs()[0]; };
  const auto output = [](Bundle& b) -> Output& { return b.getOutputs()[0]; };
  // Each change breaks one rule of a valid example. A reshaped shape of 0, 0, 1 is refused because
  // only all zeros counts as unset. The short payloads ask for bytes past the end: offset 4 plus 4
  // exceeds the 7 of section.bin, and offset 1 plus 4 exceeds the 4 of meta_b.bin; both are
  // reported like a missing file. With its path cleared, the first metadatum still has bytes in
  // memory, yet version 2 refuses it, and the message shows an empty path.
  const Case cases[] = {
      {"reshaped 0", 0x20000, [&](Bundle& b, auto&) { input(b).reshapedShape = {4, 5, 4}; },
       "Reshaped size is not equal to original one. Can't save as version 131072"},
      {"reshaped 1", 0x20001, [&](Bundle& b, auto&) { input(b).reshapedShape = {0, 0, 1}; },
       "Reshaped size is not equal to original one. Can't save as version 131073"},
      {"composition in", 0x20002, [&](Bundle& b, auto&) { input(b).references[0].dst.push_back(1); },
       "Wrong reposition reference composition"},
      {"composition out", 0x20001, [&](Bundle& b, auto&) { output(b).references[1].num = {1}; },
       "Wrong reposition reference composition"},
      {"channel-wise", 0x20002, [&](Bundle& b, auto&) { input(b).scales.pop_back(); },
       "Supposed to have 3 scales, but found 2 scales"},
      {"uniform", 0x20000, [&](Bundle& b, auto&) { output(b).scales = {1.0f, 2.0f}; },
       "Supposed to have uniform scale, but found 2 scales"},
      {"uniform none", 0x20000, [&](Bundle& b, auto&) { output(b).scales.clear(); },
       "Supposed to have uniform scale, but found 0 scales"},
      // Without channels the reader takes no scale at all, so one would
      // misplace everything after it.
      {"no channels", 0x20000, [&](Bundle& b, auto&) { output(b).originalShape[2] = 0; },
       "Supposed to have 0 scales, but found 1 scales"},
      {"binary missing", 0x20002,
       [](Bundle& b, const kpxtest::TempDir& d) { b.getSectionBinaries()[0].payloadPath = d.file("gone.bin"); },
       "Binary Payload Error : PATH/gone.bin does NOT exist!"},
      {"binary short", 0x20002, [](Bundle& b, auto&) { b.getSectionBinaries()[0].payloadOffset = 4; },
       "Binary Payload Error : PATH/section.bin does NOT exist!"},
      {"metadata missing", 0x20001,
       [](Bundle& b, const kpxtest::TempDir& d) { b.getMetadata()[0].payloadPath = d.file("nope.bin"); },
       "Metadata Payload Error : PATH/nope.bin does NOT exist!"},
      {"metadata short", 0x20001, [](Bundle& b, auto&) { b.getMetadata()[1].size = 4; },
       "Metadata Payload Error : PATH/meta_b.bin does NOT exist!"},
      {"metadata in memory", 0x20000, [](Bundle& b, auto&) { b.getMetadata()[0].payloadPath.clear(); },
       "Metadata Payload Error :  does NOT exist!"},
  };
  kpxtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Example ex = makeExample(dir, c.variant);
    // Breaking the second bundle means that a valid one precedes the fault, so a writer that put
    // out bundles as it went would leave a partial file.
    c.change(ex.model.getBundles()[1], dir);
    std::string line = c.line;
    // The temporary directory is known only at run time, so PATH stands for it in the table.
    if (line.find("PATH") != std::string::npos) line.replace(line.find("PATH"), 4, dir.path());
    // A separate name for each case lets the listing after the loop show a leftover from whichever
    // case made it.
    const std::string path = dir.file(std::string(c.name) + ".kpx");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(ex.model.save(path, c.variant));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line + "\n");
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  const std::set<std::string> inputsOnly{"meta_a.bin", "meta_b.bin", "section.bin"};
  EXPECT_EQ(kpxtest::listDir(dir.path()), inputsOnly) << "no partial or temporary file stays behind";
}

// Variant 0x20002 is not tried because it stores the reshaped shape, so zeros would change its
// bytes. In the other two, the first bundle with zeros and the second with 4, 5, 3 must give
// identical records.
TEST(KpxV2Save, AllZeroReshapedShapesNeedNoStoring) {
  kpxtest::TempDir dir;
  for (uint32_t variant : {0x20000u, 0x20001u}) {
    Example ex = makeExample(dir, variant);
    ex.model.getBundles()[0].getInputs()[0].reshapedShape = {0, 0, 0};
    ASSERT_TRUE(ex.model.save(dir.file("m.kpx"), variant));
    const v2f::File expected = v2f::build(variant, {ex.expected, ex.expected}, 3, 0x80401);
    EXPECT_EQ(kpxtest::readFile(dir.file("m.kpx")), expected.bytes.data());
  }
}

TEST(KpxV2Save, ValuesTheFieldsCannotHoldAreRefused) {
  struct Case {
    const char* name;
    std::function<void(Model&)> change;
    std::string message;
  };
  // An empty change marks the version case, which saves as 0x20003 (131075). PE sizes stop below
  // 0x10000, since that would need the power 16 and four bits end at 15. The section size of 2^32
  // is one more than a word holds and is refused even though that section has no payload.
  const Case cases[] = {
      {"version", nullptr, "Unexpected format version, 131075"},
      {"PE input", [](Model& m) { m.getBundles()[0].getCores()[0].sizePeInput = 0x10000; },
       "Processing-element sizes 65536 and 16 do not fit the version 2 core flags"},
      {"PE output", [](Model& m) { m.getBundles()[1].getCores()[0].sizePeOutput = 0x80000000u; },
       "Processing-element sizes 8 and 2147483648 do not fit the version 2 core flags"},
      {"section size", [](Model& m) { m.getBundles()[0].getSectionBinaries()[1].payloadSize = 0x100000000ull; },
       "A section binary of 4294967296 bytes does not fit the 32-bit size word of version 2"},
      {"incomplete", [](Model& m) { m.setHeader(0x20001, kUnset, HardwareVersion::TarsaRA); },
       "Please specify the compiler version!"},
  };
  kpxtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Example ex = makeExample(dir, 0x20001);
    // Calling an empty std::function would throw, so the version case skips it.
    if (c.change) c.change(ex.model);
    const std::string path = dir.file("m.kpx");
    zktest::LogCapture log;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(saveV2(path, ex.model, c.change ? 0x20001 : 0x20003));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(log.messages(err), std::vector<std::string>{c.message});
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST(KpxV2Save, AFailedSaveLeavesTheOldFile) {
  kpxtest::TempDir dir;
  Example ex = makeExample(dir, 0x20002);
  kpxtest::writeFile(dir.file("m.kpx"), {1, 2, 3});
  // Leaves the last bundle's output with no scale where one is required, so the save fails late,
  // when a writer working directly on m.kpx would already have overwritten it.
  ex.model.getBundles()[1].getOutputs()[0].scales.clear();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ex.model.save(dir.file("m.kpx"), 0x20002));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(kpxtest::readFile(dir.file("m.kpx")), (std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace
