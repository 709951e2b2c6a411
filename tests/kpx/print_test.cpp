/*
 * Pins the text form of a KPX model, from single values up to the whole dump. The first tests
 * cover to_str for each enum, the number formatters and the TableBuilder that collects labelled
 * rows and lines their values up. The later ones build models, send them through operator<< for
 * the brief form or print for either form, and compare the complete text, so a change of one space
 * shows. Unknown values and unreadable payloads are also checked through the log, which needs a
 * LogCapture alive while the text is made. Since the value column depends on the widest label,
 * adding one row can shift a whole expected dump.
 */
#include <gtest/gtest.h>

#include <functional>
#include <iomanip>
#include <locale>
#include <fstream>
#include <iostream>
#include <sstream>

#include "kpx/model.h"
#include "kpx/print.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

using namespace kpx;
using spdlog::level::err;

// One row per enum type. Raw values are held as int64_t so that negative ones and 0x80000000 fit
// the same table.
struct EnumCase {
  const char* enumName;
  std::function<std::string(int64_t)> text;  // the text of a raw value
  std::vector<std::pair<int64_t, const char*>> texts;
  int64_t unknown;          // a value without a text
  // Hexadecimal without a prefix and in the width of the enum, so -2 of IOType appears as fe.
  const char* unknownRaw;   // how the log shows it
};

// Hides the enum type behind a common signature, so that one loop can serve twelve types. The type
// must be named by the caller, as nothing in the argument list allows it to be deduced.
template <typename Enum>
std::function<std::string(int64_t)> textOf() {
  // The cast also admits numbers that no enumerator has, which the unknown cases rely on.
  return [](int64_t raw) { return to_str(static_cast<Enum>(raw)); };
}

TEST(KpxPrint, EveryEnumValueHasItsTextAndOthersAreUnreachable) {
  const EnumCase cases[] = {
      {"CoreMode", textOf<CoreMode>(),
       {{0, "Single"}, {1, "Multi"}, {2, "Global"}, {3, "Global4"}, {4, "Global8"}, {15, "Error"}}, 5, "5"},
      {"DataType", textOf<DataType>(),
       {{0, "Float32"}, {1, "Float16"}, {2, "Int8"}, {3, "Uint8"}, {4, "BInt16"}, {15, "Error"}}, 14, "e"},
      {"SectionIdentifier", textOf<SectionIdentifier>(),
       {{0, "IMEM"}, {1, "CLMEM"}, {2, "DLMEM"}, {3, "SRAM"}, {4, "IMEM INIT"}, {5, "IMEM INITSTART"},
        {6, "IMEM CACHE"}, {7, "IMEM CACHE REARRANGE"}, {15, "DDR"}, {16, "DDR IMEM"}, {17, "DDR CLMEM"},
        {18, "DDR DLMEM"}, {19, "DDR weight"}, {20, "DDR L2SRAM"}, {30, "DDR Etc."}, {31, "Error"}},
       21, "15"},
      {"RepositionType", textOf<RepositionType>(),
       {{0, "Default"}, {1, "Efficient"}, {2, "EfficientInterleave"}, {3, "EfficientRuntimeInterleave"},
        {4, "RuntimeSequential"}, {5, "NPUReposition"}, {6, "RuntimeSequentialPadding"}, {15, "Error"}},
       7, "7"},
      {"HardwareVersion", textOf<HardwareVersion>(),
       {{0, "K302M"}, {1, "tarsa-ra"}, {2, "bellmir-ra"}, {3, "tarsa-rb"}, {4, "bellmir-rb"}, {5, "bellmir-rc"},
        {6, "tarsa-rc"}, {7, "bellmir-rb-usb"}, {0x7ffffffe, "Dummy"}, {0x7fffffff, "Error"}},
       8, "8"},
      {"IOType", textOf<IOType>(),
       {{0, "Normal"}, {1, "Cell"}, {2, "Hidden"}, {3, "TotalHidden"}, {4, "SequentialNormal"}, {5, "InNPU"},
        {-1, "Error"}},
       -2, "fe"},
      {"InferenceScenario", textOf<InferenceScenario>(),
       {{0, "Normal"}, {1, "RNN"}, {2, "LSTM"}, {3, "LLM"}, {4, "CollectiveNormal"}, {5, "BackwardRNN"},
        {6, "BackwardLSTM"}, {0x7fffffff, "Error"}},
       0x80000000, "80000000"},
      {"CacheType", textOf<CacheType>(),
       {{0, "Default"}, {1, "Batch"}, {2, "FixedTailCache"}, {15, "Error"}}, 3, "3"},
      {"RmemType", textOf<RmemType>(),
       {{0, "DramBaseOffset"}, {1, "SequenceLength"}, {2, "CacheSize"}, {3, "CacheTailStart"}, {4, "CacheTailSize"},
        {5, "CacheTailMask"}, {6, "CacheMoveSrc"}, {7, "CacheMoveDst"}, {8, "CacheMoveSize"},
        {9, "CacheClearStart"}, {10, "CacheClearSize"}, {11, "CacheWindowSize"}, {12, "SkipLastLayers"},
        {13, "DramActivationOffset"}, {14, "FramebufferCommandQueueFlag"}, {15, "BatchId"},
        {16, "InputActivationOffset"}, {17, "OutputActivationOffset"}, {18, "BatchLen"}, {19, "BatchSeqLen"},
        {20, "BatchInputOffset"}, {21, "BatchOutputOffset"}, {-1, "Error"}},
       22, "16"},
      {"Axis", textOf<Axis>(), {{0, "Height"}, {1, "Width"}, {2, "Channel"}, {15, "Error"}}, 3, "3"},
      {"SequenceLengthAxisType", textOf<SequenceLengthAxisType>(),
       {{0, "SequenceLength"}, {1, "Cache"}, {2, "WindowCache"}, {3, "Batch"}, {255, "Error"}}, 4, "4"},
      {"SequenceLengthType", textOf<SequenceLengthType>(),
       {{0, "Default"}, {1, "Constant"}, {2, "PatchSize"}, {3, "Batch"}, {255, "Error"}}, 254, "fe"},
  };
  for (const EnumCase& c : cases) {
    // A fresh capture for each enum keeps the counts below from including messages of the one
    // before.
    zktest::LogCapture log;
    for (const auto& [raw, text] : c.texts) EXPECT_EQ(c.text(raw), text) << c.enumName << " " << raw;
    // Checked before the unknown value is tried, because that one is expected to add an error.
    EXPECT_EQ(log.count(err), 0u) << c.enumName;

    EXPECT_EQ(c.text(c.unknown), "Unreachable") << c.enumName;
    const std::string name = c.enumName;
    // The message carries the enum's name twice and the raw value in hexadecimal: 21 of
    // SectionIdentifier is logged as 15 and 22 of RmemType as 16.
    EXPECT_EQ(log.messages(err), std::vector<std::string>{"Unhandled " + name + " value (raw = " + c.unknownRaw +
                                                          "): reached unreachable code path. " + name +
                                                          " enum may be incomplete or corrupted."})
        << c.enumName;
    // The size is asserted before the first record is accessed. It covers records of other levels
    // as well, not just errors.
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].function, "to_str");
  }
}

// Signed values show their two's complement bits in the hexadecimal part and keep their sign in
// the decimal one, so -1 becomes 0xffffffff (-1).
TEST(KpxPrint, ValueFormatters) {
  EXPECT_EQ(toHex(0x70001), "0x70001");
  EXPECT_EQ(toHex(0), "0x0");
  EXPECT_EQ(toHex(0xABCDEF12u), "0xabcdef12");
  EXPECT_EQ(toHexDec(uint64_t{0x1000}), "0x1000 (4096)");
  EXPECT_EQ(toHexDec(uint64_t{0xffffffffffffffff}), "0xffffffffffffffff (18446744073709551615)");
  EXPECT_EQ(toHexDec(int32_t{-1}), "0xffffffff (-1)");
  // Written as a subtraction because 2147483648 does not fit an int, so negating it would not give
  // an int literal.
  EXPECT_EQ(toHexDec(int32_t{-2147483647 - 1}), "0x80000000 (-2147483648)");
  EXPECT_EQ(toHexDec(int32_t{255}), "0xff (255)");
}

// Adds one row for each kind of value and compares the stored label and value, before any
// alignment is applied. The expected list must follow the order of the calls, since rows are
// matched by index.
TEST(KpxPrint, RowValues) {
  TableBuilder table;
  table.addRow("heading");
  table.addRow("text", "Float32");
  table.addRow("u32", uint32_t{4294967295u});
  table.addRow("u64", uint64_t{18446744073709551615u});
  table.addHexRow("hex i32", int32_t{-16});
  table.addHexRow("hex u64", uint64_t{0x2000});
  table.addRow("unsigned triple", uint32_t{1}, uint32_t{224}, uint32_t{4294967295u});
  table.addRow("signed triple", int32_t{-1}, int32_t{0}, int32_t{7});
  table.addRow("no floats", std::vector<float>{});
  table.addRow("two floats", std::vector<float>{0.5f, 0.25f});
  // Floats get six decimals, so 1e-7 shows as 0.000000. Three elements are still listed in full;
  // the ellipsis starts with the fourth.
  table.addRow("three floats", std::vector<float>{1.0f, -2.5f, 1e-7f});
  // The first three elements are listed and the size tells the full count, here 5.
  table.addRow("five ints", std::vector<int32_t>{1, 2, 3, 4, 5});
  // These must come out as numbers; a char-sized integer sent straight to a stream would be
  // written as a character.
  table.addRow("bytes", std::vector<int8_t>{-128, 127});
  // Lists of uint32_t are shown as signed numbers, so 0xffffffff appears as -1, unlike the single
  // uint32_t rows above.
  table.addRow("words", std::vector<uint32_t>{7, 0xffffffffu, 9, 10});
  // The label joins cluster and core, 0x10000 | 1 = 0x10001, while the mode in brackets comes from
  // the embedded core configuration even here.
  Target own;
  own.cluster = kCluster0;
  own.core = kCore0;
  own.address = 0x2000;
  own.absolute = true;
  own.coreConfig.coreMode = CoreMode::Single;
  table.addTargetRow(own);
  // Without a core of its own, the placement names the embedded one.
  Target embedded;
  embedded.address = 0x40;
  // Cluster and core of the target itself stay at their defaults, so the label is built from these
  // two: 0x20000 | 0xfffe = 0x2fffe.
  embedded.coreConfig.cluster = kCluster1;
  embedded.coreConfig.core = kGlobalCore;
  embedded.coreConfig.coreMode = CoreMode::Global;
  table.addTargetRow(embedded);

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"heading", ""},
      {"text", "Float32"},
      {"u32", "4294967295"},
      {"u64", "18446744073709551615"},
      {"hex i32", "0xfffffff0 (-16)"},
      {"hex u64", "0x2000 (8192)"},
      {"unsigned triple", "[1, 224, 4294967295]"},
      {"signed triple", "[-1, 0, 7]"},
      {"no floats", "- (size: 0)"},
      {"two floats", "0.500000, 0.250000 (size: 2)"},
      {"three floats", "1.000000, -2.500000, 0.000000 (size: 3)"},
      {"five ints", "1, 2, 3, ... (size: 5)"},
      {"bytes", "-128, 127 (size: 2)"},
      {"words", "7, -1, 9, ... (size: 4)"},
      {"0x10001 (Single)", "0x2000 (8192) (absolute)"},
      {"0x2fffe (Global)", "0x40 (64)"},
  };
  // Must hold before the loop, which indexes the rows by the size of the expected list.
  ASSERT_EQ(table.rows().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(table.rows()[i].indent, 0);
    EXPECT_EQ(table.rows()[i].label, expected[i].first) << i;
    EXPECT_EQ(table.rows()[i].value, expected[i].second) << i;
  }
}

std::string render(const TableBuilder& table) {
  std::ostringstream out;
  table.write(out);
  return out.str();
}

// Alignment is settled when the table is written, since the widest label is known only after the
// last row. An empty table writes nothing, not even a line break.
TEST(KpxPrint, RenderingLinesValuesUp) {
  {
    TableBuilder empty;
    EXPECT_EQ(render(empty), "");
  }
  {
    // Widest is "nested label" at level 2: 12 + 4 = 16, so values start in
    // column 19 whatever the level and whether or not a row has a label.
    TableBuilder table;
    // The row is 0 + 3 characters wide and its colon makes 4, so 15 spaces follow to reach column
    // 19.
    table.addRow("top", "a");
    table.indent();
    table.addRow("mid");
    table.indent();
    table.addRow("nested label", "b");
    // A row without a label gets no colon and no visible indent, so it reads as a continuation of
    // the value above it.
    table.addRow("", "unlabelled");
    table.unindent();
    table.unindent();
    // Added at level 0, yet its value lands in the same column as the one at level 2.
    table.addRow("", "c");
    EXPECT_EQ(render(table),
              "top:               a\n"
              "  mid:             \n"
              "    nested label:  b\n"
              "                   unlabelled\n"
              "                   c\n");
    EXPECT_EQ(table.level(), 0);
  }
  {
    // The value column stops at 48: a longer label pushes only its own value,
    // by a single space.
    TableBuilder table;
    // 50 characters and the colon already pass the common column, so the value follows after one
    // space.
    const std::string longLabel(50, 'x');
    table.addRow(longLabel, "long");
    table.addRow("short", "s");
    table.indent();
    // Indent, label and colon take 2 + 46 + 1 = 49 characters. In the row for "short" 6 + 43 = 49
    // characters stand before the value, so this value sits one place further right.
    table.addRow(std::string(46, 'y'), "deep");
    EXPECT_EQ(render(table), longLabel + ": long\n" + "short:" + std::string(43, ' ') + "s\n" + "  " +
                                 std::string(46, 'y') + ": deep\n");
  }
}

// The unset compiler version 0x7fffffff is shown byte by byte as 127.255.255.255. With no bundles,
// metadata or hashes the verbose form has nothing to add, so both texts are equal.
TEST(KpxPrint, DefaultModelPrintsItsHeaderOnly) {
  Model model;
  std::ostringstream out;
  out << model;
  EXPECT_EQ(out.str(),
            "KPX Version:       0x7fffffff\n"
            "Compiler Version:  127.255.255.255\n"
            "Target Hardware:   Error\n");
  std::ostringstream verbose;
  model.print(verbose, true);
  EXPECT_EQ(verbose.str(), out.str());
}

TEST(KpxPrint, TheDumpLeavesTheStreamAsItFoundIt) {
  Model model;
  model.setHeader(0x30000, 0x80500, HardwareVersion::BellmirRB);
  // The reference text, written to a stream with default settings.
  std::ostringstream plain;
  plain << model;

  // A width, fill, base and a grouping locale set by the caller change
  // nothing in the dump, and are still set afterwards.
  struct Grouping : std::numpunct<char> {
    // Any number formatted through the stream's own locale would now carry apostrophes and differ
    // from the plain text.
    char do_thousands_sep() const override { return '\''; }
    // The byte 1 means groups of a single digit, so even a two-digit number would be split.
    std::string do_grouping() const override { return "\1"; }
  };
  std::ostringstream dressed;
  // The locale takes ownership of the facet and deletes it with its last user, so there is no
  // delete here.
  dressed.imbue(std::locale(std::locale::classic(), new Grouping));
  // The width applies to the next formatted output only, so it would pad the very first piece of
  // the dump if it got through.
  dressed << std::hex << std::uppercase << std::setfill('*') << std::setw(30);
  model.print(dressed, false);
  EXPECT_EQ(dressed.str(), plain.str());
  // Proves that the dump gives the caller's settings back instead of resetting them to the
  // defaults.
  EXPECT_TRUE(dressed.flags() & std::ios::hex);
  EXPECT_EQ(dressed.fill(), '*');
}

}  // namespace

namespace {

// Register addresses and PE sizes are not touched; a test that needs them sets them on the result.
CoreConfig core(uint32_t cluster, uint32_t coreValue, CoreMode mode) {
  CoreConfig c;
  c.cluster = cluster;
  c.core = coreValue;
  c.coreMode = mode;
  return c;
}

// The core goes into the embedded configuration and the target's own cluster and core stay unset,
// so the dump has to take the label from the embedded pair.
Target target(uint32_t cluster, uint32_t coreValue, CoreMode mode, uint64_t address, bool absolute = false) {
  Target t;
  t.coreConfig = core(cluster, coreValue, mode);
  t.address = address;
  t.absolute = absolute;
  return t;
}

// One bundle with something in every group of the dump.
Model richModel(const std::string& payloadDir) {
  Model model;
  // The compiler version is shown one byte per part: 0x80500 is 00 08 05 00 and comes out as
  // 0.8.5.0.
  model.setHeader(0x70001, 0x80500, HardwareVersion::TarsaRC);
  // Listed with zeta first; the verbose dump shows alpha first.
  model.setRepoCommitHashes({{"zeta", "0123abcd"}, {"alpha", "fedc9876"}});
  // No flag is set, so this entry has no Kind row, while the second one lists its three flags in
  // one row.
  Metadatum plain;
  plain.size = 12;
  Metadatum flagged;
  flagged.size = 300;
  flagged.preprocessing = true;
  flagged.llm = true;
  flagged.dummyFill = true;
  model.setMetadata({plain, flagged});
  GcExecutor gc;
  gc.is_present = true;
  gc.executorSize = 4096;
  gc.abiSize = 64;
  model.setGcExecutor(gc);

  Bundle bundle;
  bundle.setInferenceScenario(InferenceScenario::LLM);
  std::vector<CoreConfig> cores;
  // Six single-mode cores fill one row of five and start a second; the
  // global core comes first in the list but its mode sorts after Single.
  cores.push_back(core(kCluster0, kGlobalCore, CoreMode::Global));
  // The global core was added before these, yet the dump puts the Single row first. Five cores
  // fill a line, so the sixth, 0x20002, moves to an unlabelled line below.
  for (uint32_t c : {kCore0, kCore1, kCore2, kCore3}) cores.push_back(core(kCluster0, c, CoreMode::Single));
  for (uint32_t c : {kCore0, kCore1}) cores.push_back(core(kCluster1, c, CoreMode::Single));
  bundle.setCores(cores);

  Input input;
  input.name = "image";
  input.ioType = IOType::Normal;
  input.userDataTypes = {DataType::Float32, DataType::Float32, DataType::Int8};
  input.npuDataType = DataType::Int8;
  input.originalShape = {224, 224, 3};
  input.reshapedShape = {224, 112, 6};
  input.shape = {224, 112, 8};
  // One entry per dimension; the output further down leaves this at its default and is shown with
  // -1 in all three places.
  input.seqLenIndex = {-1, 0, -1};
  input.maxBatchDataSize = 150528;
  input.channelWiseScale = true;
  input.asymmetric = true;
  // Four scales pass the limit of three and are cut with an ellipsis, while the two zero points
  // are listed in full.
  input.scales = {0.5f, 0.25f, 0.125f, 1.0f};
  input.zeroPoints = {-3, 4};
  input.repositionType = RepositionType::Efficient;
  // Each of the three lists meets a different case: src has several elements, so head 0x10 and
  // tail 0x30 differ; num has one, which serves as both; dst is empty and shows a dash for each.
  RepositionReference reference;
  reference.src = {0x10, 0x20, 0x30};
  reference.num = {-1};
  input.references = {reference};
  // One absolute and one relative address on different clusters; only the first gets the suffix
  // (absolute).
  input.targets = {target(kCluster0, kCore0, CoreMode::Single, 0x2000, true),
                   target(kCluster1, kCore1, CoreMode::Single, 0x3000)};
  bundle.setInputs({input});

  // Name, scales, zero points and targets stay empty, to show what the dump prints for them:
  // dashes, sizes of 0, and a Target heading without rows.
  Output output;
  output.ioType = IOType::Cell;
  output.userDataTypes = {DataType::Float16};
  output.npuDataType = DataType::BInt16;
  output.originalShape = {1, 1, 1000};
  output.reshapedShape = {1, 1, 1000};
  output.shape = {1, 1, 1008};
  output.maxBatchDataSize = 4000;
  // Interleaved repositions carry references that the dump leaves out.
  output.repositionType = RepositionType::EfficientInterleave;
  output.references = {reference};
  bundle.setOutputs({output});

  SequenceLength seqLen;
  seqLen.name = "tokens";
  seqLen.type = SequenceLengthType::Constant;
  seqLen.cache = true;
  seqLen.maxSeqLen = 128;
  seqLen.maxCache = 2048;
  seqLen.maxCacheWindow = 512;
  seqLen.maxCacheBatchSize = 4;
  // Index 1 is filled before index 0, and the dump still shows Input #0 first.
  seqLen.inputAxes[1] = {{SequenceLengthAxisType::Cache, Axis::Width, 2.0f, -1.5f}};
  seqLen.inputAxes[0] = {{SequenceLengthAxisType::SequenceLength, Axis::Height, 1.0f, 0.0f}};
  seqLen.outputAxes[0] = {{SequenceLengthAxisType::Batch, Axis::Channel, 0.5f, 3.0f}};
  // The matching list for the cache stays empty and is printed as a dash with size 0, so the row
  // is not dropped.
  seqLen.rmemsSeqLen = {1, 2};
  // Has no axes at all, so the verbose dump goes from its cache limits straight to the RMEM rows,
  // without Input or Output headings.
  SequenceLength unnamed;
  unnamed.type = SequenceLengthType::Default;
  bundle.setSequenceLengths({seqLen, unnamed});

  bundle.setRmemIds({{RmemType::SequenceLength, 7, 1.0f, 0.0f}, {RmemType::CacheTailMask, 9, 0.25f, -2.0f}});

  CacheDesignation first;
  first.size = 16;
  first.type = CacheType::Batch;
  first.name = "kv";
  // The batch index 3 differs from the batch's position 0, so the dump can be seen to show both:
  // Batch #0 with Index 3.
  first.batches = {{3, {target(kCluster0, kCore2, CoreMode::Multi, 0x8000)}}};
  // Without a name the verbose dump shows a dash, and without batches it ends after the size.
  CacheDesignation second;
  second.size = 32;
  second.type = CacheType::Default;
  bundle.setCacheDesignations({first, second});

  SectionBinary inPlace;
  inPlace.sectionIdentifier = SectionIdentifier::IMEM;
  inPlace.inPlace = true;
  // For an in-place section this stored number is the size shown; there is no payload file to
  // measure.
  inPlace.payloadSize = 1234;
  // Five addresses, out of order and with 0x1000 twice. The dump sorts them and drops the repeat,
  // which leaves 0x1000, 0x2000, 0x3000, ... (size: 4).
  for (uint64_t address : {0x3000, 0x1000, 0x1000, 0x2000, 0x4000})
    inPlace.targets.push_back(target(kCluster0, kCore0, CoreMode::Single, address));
  // One differing mode among five targets is enough to make the list of modes Single, Global4;
  // repeated modes are shown once.
  inPlace.targets.back().coreConfig.coreMode = CoreMode::Global4;
  SectionBinary extracted;
  extracted.sectionIdentifier = SectionIdentifier::DDR_Etc;
  // The size is not set here, so the 77 in the verbose dump can come only from the file that the
  // fixture writes.
  extracted.payloadPath = payloadDir + "/payload.bin";
  extracted.targets = {target(kCluster1, kCore0, CoreMode::Single, 0x10), target(kCluster1, kCore0, CoreMode::Single, 0x20)};
  // The file is never created and there are no targets: the size becomes -1, and the rows for
  // addresses and modes are printed with blank values.
  SectionBinary missing;
  missing.sectionIdentifier = SectionIdentifier::DDR_weight;
  missing.payloadPath = payloadDir + "/absent.bin";
  bundle.setSectionBinaries({inPlace, extracted, missing});

  model.setBundles({bundle});
  return model;
}

// The payload directory of the rich model: one extracted payload of 77
// bytes, and no file for the other.
class KpxPrintDump : public ::testing::Test {
 protected:
  // Runs after dir_ has been constructed and before each test body. The stream closes at the end
  // of this function, which puts the 77 bytes on disk before the dump measures them.
  void SetUp() override {
    std::ofstream payload(dir_.file("payload.bin"), std::ios::binary);
    payload << std::string(77, 'p');
  }
  // googletest builds a new fixture for each test, so the two dumps never share a directory.
  kpxtest::TempDir dir_;
};

// The widest label is "Max Cache Batch Size" at level 3: 20 + 6 = 26, so
// values start in column 29.
TEST_F(KpxPrintDump, Brief) {
  const Model model = richModel(dir_.path());
  std::ostringstream out;
  // The operator must return the stream it was given, or chained output would break.
  EXPECT_EQ(&(out << model), &out);
  // The brief form leaves out commit hashes, metadata kinds, scales, repositions, targets, axes
  // and RMEM lists. Caches shrink to one line each, and section binaries to their count.
  EXPECT_EQ(out.str(),
      "KPX Version:                 0x70001\n"
      "Compiler Version:            0.8.5.0\n"
      "Target Hardware:             tarsa-rc\n"
      "Metadata #0:                 \n"
      "  Size:                      12\n"
      "Metadata #1:                 \n"
      "  Size:                      300\n"
      "GC Executor:                 \n"
      "  Executor Size:             4096\n"
      "  ABI Size:                  64\n"
      "BUNDLE #0:                   \n"
      "  Inference Scenario:        LLM\n"
      "  Cores:                     \n"
      "    Single:                  0x10001, 0x10002, 0x10003, 0x10004, 0x20001\n"
      "                             0x20002\n"
      "    Global:                  0x1fffe\n"
      "  Input Section #0:          (ch-wise scale, asymmetric)\n"
      "    Name:                    image\n"
      "    IO Type:                 Normal\n"
      "    User DataType:           Float32, Float32, Int8\n"
      "    NPU DataType:            Int8\n"
      "    Original Shape:          [224, 224, 3]\n"
      "    Reshaped Shape:          [224, 112, 6]\n"
      "    Shape:                   [224, 112, 8]\n"
      "    Index (SeqLen):          [-1, 0, -1]\n"
      "    Max Batch Data Size:     150528\n"
      "  Output Section #0:         (uniform scale, symmetric)\n"
      "    Name:                    -\n"
      "    IO Type:                 Cell\n"
      "    User DataType:           Float16\n"
      "    NPU DataType:            BInt16\n"
      "    Original Shape:          [1, 1, 1000]\n"
      "    Reshaped Shape:          [1, 1, 1000]\n"
      "    Shape:                   [1, 1, 1008]\n"
      "    Index (SeqLen):          [-1, -1, -1]\n"
      "    Max Batch Data Size:     4000\n"
      "  SequenceLengths:           \n"
      "    SeqLen ID #0:            (Cache)\n"
      "      Name:                  tokens\n"
      "      Type:                  Constant\n"
      "      Max SeqLen:            128\n"
      "      Max Cache:             2048\n"
      "      Max Cache Window:      512\n"
      "      Max Cache Batch Size:  4\n"
      "    SeqLen ID #1:            \n"
      "      Name:                  -\n"
      "      Type:                  Default\n"
      "      Max SeqLen:            0\n"
      "      Max Cache:             0\n"
      "      Max Cache Window:      0\n"
      "      Max Cache Batch Size:  0\n"
      "  RMEM IDs:                  \n"
      "    RMEM ID #0:              \n"
      "      Rmem Type:             SequenceLength\n"
      "      ID:                    7\n"
      "      Multiplier (SeqLen):   1.000000\n"
      "      Bias (SeqLen):         0.000000\n"
      "    RMEM ID #1:              \n"
      "      Rmem Type:             CacheTailMask\n"
      "      ID:                    9\n"
      "      Multiplier (SeqLen):   0.250000\n"
      "      Bias (SeqLen):         -2.000000\n"
      "  Cache Designations:        (size = 2)\n"
      "    Cache #0:                Size: 0x10 (16)\n"
      "    Cache #1:                Size: 0x20 (32)\n"
      "  Section Binaries:          (size = 3)\n");
}

// Prints the same model as the brief test, so the two expected texts can be compared row by row to
// see what the flag adds.
TEST_F(KpxPrintDump, Verbose) {
  const Model model = richModel(dir_.path());
  std::ostringstream out;
  zktest::LogCapture log;
  model.print(out, true);
  // The payload that is not there is measured as -1, which the measurement
  // itself reports.
  EXPECT_EQ(log.count(err), 1u);
  // Cache sizes change their form between the two dumps: the brief one writes Size: 0x10 (16),
  // this one a row with plain 16. The total at the end counts the binaries, including the one
  // whose file is absent.
  EXPECT_EQ(out.str(),
      "KPX Version:                 0x70001\n"
      "Compiler Version:            0.8.5.0\n"
      "Target Hardware:             tarsa-rc\n"
      "Repo Commit Hashes:          \n"
      "  alpha:                     fedc9876\n"
      "  zeta:                      0123abcd\n"
      "Metadata #0:                 \n"
      "  Size:                      12\n"
      "Metadata #1:                 \n"
      "  Size:                      300\n"
      "  Kind:                      Preprocessing, LLM, DummyFill\n"
      "GC Executor:                 \n"
      "  Executor Size:             4096\n"
      "  ABI Size:                  64\n"
      "BUNDLE #0:                   \n"
      "  Inference Scenario:        LLM\n"
      "  Cores:                     \n"
      "    Single:                  0x10001, 0x10002, 0x10003, 0x10004, 0x20001\n"
      "                             0x20002\n"
      "    Global:                  0x1fffe\n"
      "  Input Section #0:          (ch-wise scale, asymmetric)\n"
      "    Name:                    image\n"
      "    IO Type:                 Normal\n"
      "    User DataType:           Float32, Float32, Int8\n"
      "    NPU DataType:            Int8\n"
      "    Original Shape:          [224, 224, 3]\n"
      "    Reshaped Shape:          [224, 112, 6]\n"
      "    Shape:                   [224, 112, 8]\n"
      "    Index (SeqLen):          [-1, 0, -1]\n"
      "    Max Batch Data Size:     150528\n"
      "    Scale:                   0.500000, 0.250000, 0.125000, ... (size: 4)\n"
      "    Zero Point:              -3, 4 (size: 2)\n"
      "    Reposition:              Efficient\n"
      "      Reference #0:          \n"
      "        src:                 \n"
      "          Size:              3\n"
      "          Head:              0x10 (16)\n"
      "          Tail:              0x30 (48)\n"
      "        num:                 \n"
      "          Size:              1\n"
      "          Head:              0xffffffff (-1)\n"
      "          Tail:              0xffffffff (-1)\n"
      "        dst:                 \n"
      "          Size:              0\n"
      "          Head:              -\n"
      "          Tail:              -\n"
      "    Target:                  \n"
      "      0x10001 (Single):      0x2000 (8192) (absolute)\n"
      "      0x20002 (Single):      0x3000 (12288)\n"
      "  Output Section #0:         (uniform scale, symmetric)\n"
      "    Name:                    -\n"
      "    IO Type:                 Cell\n"
      "    User DataType:           Float16\n"
      "    NPU DataType:            BInt16\n"
      "    Original Shape:          [1, 1, 1000]\n"
      "    Reshaped Shape:          [1, 1, 1000]\n"
      "    Shape:                   [1, 1, 1008]\n"
      "    Index (SeqLen):          [-1, -1, -1]\n"
      "    Max Batch Data Size:     4000\n"
      "    Scale:                   - (size: 0)\n"
      "    Zero Point:              - (size: 0)\n"
      "    Reposition:              EfficientInterleave\n"
      "    Target:                  \n"
      "  SequenceLengths:           \n"
      "    SeqLen ID #0:            (Cache)\n"
      "      Name:                  tokens\n"
      "      Type:                  Constant\n"
      "      Max SeqLen:            128\n"
      "      Max Cache:             2048\n"
      "      Max Cache Window:      512\n"
      "      Max Cache Batch Size:  4\n"
      "      Input #0:              \n"
      "        Axis:                Height\n"
      "          Type:              SequenceLength\n"
      "          Multiplier:        1.000000\n"
      "          Bias:              0.000000\n"
      "      Input #1:              \n"
      "        Axis:                Width\n"
      "          Type:              Cache\n"
      "          Multiplier:        2.000000\n"
      "          Bias:              -1.500000\n"
      "      Output #0:             \n"
      "        Axis:                Channel\n"
      "          Type:              Batch\n"
      "          Multiplier:        0.500000\n"
      "          Bias:              3.000000\n"
      "      RMEMs (SeqLen):        1, 2 (size: 2)\n"
      "      RMEMs (Cache):         - (size: 0)\n"
      "    SeqLen ID #1:            \n"
      "      Name:                  -\n"
      "      Type:                  Default\n"
      "      Max SeqLen:            0\n"
      "      Max Cache:             0\n"
      "      Max Cache Window:      0\n"
      "      Max Cache Batch Size:  0\n"
      "      RMEMs (SeqLen):        - (size: 0)\n"
      "      RMEMs (Cache):         - (size: 0)\n"
      "  RMEM IDs:                  \n"
      "    RMEM ID #0:              \n"
      "      Rmem Type:             SequenceLength\n"
      "      ID:                    7\n"
      "      Multiplier (SeqLen):   1.000000\n"
      "      Bias (SeqLen):         0.000000\n"
      "    RMEM ID #1:              \n"
      "      Rmem Type:             CacheTailMask\n"
      "      ID:                    9\n"
      "      Multiplier (SeqLen):   0.250000\n"
      "      Bias (SeqLen):         -2.000000\n"
      "  Cache Designations:        (size = 2)\n"
      "    Cache #0:                \n"
      "      Name:                  kv\n"
      "      Type:                  Batch\n"
      "      Size:                  16\n"
      "      Batch #0:              \n"
      "        Index:               3\n"
      "        Target:              \n"
      "          0x10003 (Multi):   0x8000 (32768)\n"
      "    Cache #1:                \n"
      "      Name:                  -\n"
      "      Type:                  Default\n"
      "      Size:                  32\n"
      "  Section Binaries:          (size = 3)\n"
      "    Binary #0:               (IMEM)\n"
      "      Size:                  1234\n"
      "      Target Addresses:      0x1000, 0x2000, 0x3000, ... (size: 4)\n"
      "      Core Modes:            Single, Global4\n"
      "    Binary #1:               (DDR Etc.)\n"
      "      Size:                  77\n"
      "      Target Addresses:      0x10, 0x20\n"
      "      Core Modes:            Single\n"
      "    Binary #2:               (DDR weight)\n"
      "      Size:                  -1\n"
      "      Target Addresses:      \n"
      "      Core Modes:            \n"
      "    Total:                   3\n");
}

// Only the oldest format family records the core registers and PE sizes,
// so only its verbose dump shows them, per core in list order.
TEST(KpxPrint, CoreRegistersOfTheOldestFormat) {
  Bundle bundle;
  bundle.setInferenceScenario(InferenceScenario::Normal);
  // Listed first although its mode sorts after Single. The Cores rows are ordered by mode, but the
  // register rows follow the list, so this core's 0x1000 comes first.
  CoreConfig first = core(kCluster0, kCore1, CoreMode::Multi);
  first.statusRegisterAddr = 0x1000;
  first.controlRegisterAddr = 0x1004;
  first.ddrAddr = 0x80000000;
  first.sizePeInput = 16;
  first.sizePeOutput = 32;
  // Its registers and sizes stay at their defaults, and they are still printed, as zeros.
  CoreConfig second = core(kCluster0, kCore0, CoreMode::Single);
  bundle.setCores({first, second});
  struct Case {
    uint32_t formatVersion;
    bool verbose;
    bool registers;
  };
  // The registers need both conditions. The second case has the old format without the verbose
  // flag, the third the flag with a newer format, and neither may show them.
  for (const Case& c : {Case{0x20002, true, true}, Case{0x20002, false, false}, Case{0x30000, true, false}}) {
    Model model;
    model.setHeader(c.formatVersion, 0x80500, HardwareVersion::BellmirRA);
    // The second bundle is empty on purpose, to show which rows are printed without any content.
    model.setBundles({bundle, Bundle()});
    std::ostringstream out;
    model.print(out, c.verbose);
    // The register labels are the widest ("Control Register Addr" at level
    // 2: 25), so values start in column 28 with them and in column 23
    // without them ("Inference Scenario" at level 1: 20).
    const size_t column = c.registers ? 28 : 23;
    std::string expected;
    // Rebuilds one row of the dump from its level, label and value. For "Status Register Addr" at
    // level 2 the head has 4 + 20 + 1 = 25 characters, so 3 spaces lead to column 28. The head
    // must not be longer than the column, as the unsigned subtraction would wrap around to a huge
    // count.
    auto line = [&](int level, const std::string& label, const std::string& value) {
      std::string head = std::string(2 * level, ' ') + label + (label.empty() ? "" : ":");
      expected += head + std::string(column - head.size(), ' ') + value + "\n";
    };
    line(0, "KPX Version", c.formatVersion == 0x20002 ? "0x20002" : "0x30000");
    line(0, "Compiler Version", "0.8.5.0");
    line(0, "Target Hardware", "bellmir-ra");
    line(0, "BUNDLE #0", "");
    line(1, "Inference Scenario", "Normal");
    line(1, "Cores", "");
    line(2, "Single", "0x10001");
    line(2, "Multi", "0x10002");
    if (c.registers) {
      // The rows of both cores follow each other without a heading between them; only their order
      // tells which core they belong to.
      line(2, "Status Register Addr", "0x1000 (4096)");
      line(2, "Control Register Addr", "0x1004 (4100)");
      line(2, "DDR Addr", "0x80000000 (2147483648)");
      line(2, "Size PE Input", "16");
      line(2, "Size PE Output", "32");
      line(2, "Status Register Addr", "0x0 (0)");
      line(2, "Control Register Addr", "0x0 (0)");
      line(2, "DDR Addr", "0x0 (0)");
      line(2, "Size PE Input", "0");
      line(2, "Size PE Output", "0");
    }
    line(1, "Cache Designations", "(size = 0)");
    line(1, "Section Binaries", "(size = 0)");
    // The verbose form closes the section binaries with a total even when there are none.
    if (c.verbose) line(2, "Total", "0");
    // An empty bundle shows its scenario and the two counts only.
    line(0, "BUNDLE #1", "");
    // Error is the scenario of a bundle on which none was set.
    line(1, "Inference Scenario", "Error");
    line(1, "Cache Designations", "(size = 0)");
    line(1, "Section Binaries", "(size = 0)");
    if (c.verbose) line(2, "Total", "0");
    EXPECT_EQ(out.str(), expected) << std::hex << c.formatVersion << " verbose " << c.verbose;
  }
}

// A value without a text is shown as "Unreachable", logged once where it is
// met, and the rest of the dump still comes out.
TEST(KpxPrint, UnknownValuesDoNotStopTheDump) {
  Model model;
  // The version bytes 01 02 03 04 become 1.2.3.4. The hardware number 42 has no text and is logged
  // in hexadecimal as 2a.
  model.setHeader(0x40000, 0x01020304, static_cast<HardwareVersion>(42));
  Bundle bundle;
  bundle.setInferenceScenario(static_cast<InferenceScenario>(9));
  bundle.setCores({core(kCluster0, kCore0, static_cast<CoreMode>(7))});
  // Its row comes after the three unknown values in the dump, which shows that printing went on
  // past them.
  CacheDesignation cache;
  cache.size = 1;
  bundle.setCacheDesignations({cache});
  model.setBundles({bundle});
  std::ostringstream out;
  zktest::LogCapture log;
  out << model;
  // "Inference Scenario" at level 1 is the widest (20): values in column 23.
  EXPECT_EQ(out.str(),
            "KPX Version:           0x40000\n"
            "Compiler Version:      1.2.3.4\n"
            "Target Hardware:       Unreachable\n"
            "BUNDLE #0:             \n"
            "  Inference Scenario:  Unreachable\n"
            "  Cores:               \n"
            "    Unreachable:       0x10001\n"
            "  Cache Designations:  (size = 1)\n"
            "    Cache #0:          Size: 0x1 (1)\n"
            "  Section Binaries:    (size = 0)\n");
  // The messages appear in the order of the rows: hardware, scenario, core mode. Comparing the
  // full list also proves that each value was turned into text just once.
  EXPECT_EQ(log.messages(err),
            (std::vector<std::string>{
                "Unhandled HardwareVersion value (raw = 2a): reached unreachable code path. HardwareVersion enum may "
                "be incomplete or corrupted.",
                "Unhandled InferenceScenario value (raw = 9): reached unreachable code path. InferenceScenario enum "
                "may be incomplete or corrupted.",
                "Unhandled CoreMode value (raw = 7): reached unreachable code path. CoreMode enum may be incomplete "
                "or corrupted."}));
}

}  // namespace
