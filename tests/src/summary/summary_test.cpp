#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <fstream>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "../kpx/temp_dir.h"
#include "device/device.h"
#include "kpx/format.h"
#include "kpx/model.h"
#include "kpx_model_builder.h"
#include "layer_graph.h"
#include "layer_order_files.h"
#include "log_capture.h"
#include "summary/input_layer_texts.h"
#include "summary/model_impl_strings.h"
#include "quenlark/summary.h"
#include "summary/summary.h"
#include "summary/summary_text.h"

namespace {

using namespace quenlark;
using spdlog::level::err;

const std::string kRule(
    "+---------------------------------------------------------------------------------------+\n");
const std::string kPathRule(
    "+--------------------+------------------------------------------------------------------+\n");
const std::string kCoreRule(
    "+------------+-----------+--------------------------------------------------------------+\n");
const std::string kCoreTableHead = kRule +
                                   "|                            Supported Core Modes and Cores                             |\n" +
                                   kCoreRule +
                                   "| Core Mode  | Cluster   | Cores                                                        |\n" +
                                   kCoreRule;
const std::string kVariantCountRule("                    +-----------------------------------------------+\n");
const std::string kLayerHead =
    kRule + "| Idx  Layer                                          Output shape          Input Layer |\n" +
    "|      (type)                                                               Idxes       |\n" + kRule;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(DeviceNames, ByHardwareVersion) {
  using kpx::HardwareVersion;
  const std::vector<std::pair<uint32_t, std::pair<std::string, std::vector<std::string>>>> cases = {
      {0, {"bellmir-ra", {"bellmir-ra", "bellmir-ra-usb"}}},
      {1, {"", {}}},
      {2, {"bellmir-ra", {"bellmir-ra", "bellmir-ra-usb"}}},
      {3, {"tarsa-rb", {"tarsa-rb"}}},
      {4, {"bellmir-rb", {"bellmir-rb"}}},
      {5, {"bellmir-rc", {}}},
      {6, {"tarsa-rc", {}}},
      {7, {"bellmir-rb-usb", {"bellmir-rb-usb"}}},
      {8, {"", {}}},
      {0x7ffffffe, {"", {}}},
      {0x7fffffff, {"", {}}},
      {0xffffffff, {"", {}}},
  };
  zktest::LogCapture log;
  for (const auto& [raw, expected] : cases) {
    const auto version = static_cast<HardwareVersion>(raw);
    EXPECT_EQ(hardwareVersionToDeviceName(version), expected.first) << raw;
    EXPECT_EQ(getCompatibleDeviceNames(version), expected.second) << raw;
  }
  EXPECT_TRUE(log.records().empty());
}

// Each printer logs under its own name, in the form of its own family: the
// model core's text of a data type names the kpx enum in full.
TEST(SummaryTexts, EnumTexts) {
  struct Case {
    std::function<std::string()> text;
    std::string expected;
    std::string logged;  // empty: nothing is logged
  };
  const auto unhandled = [](const std::string& name, const std::string& raw) {
    return "Unhandled " + name + " value (raw = " + raw + "): reached unreachable code path. " + name +
           " enum may be incomplete or corrupted.";
  };
  const Case cases[] = {
      {[] { return toString(kpx::DataType::Float32); }, "Float32", ""},
      {[] { return toString(kpx::DataType::Float16); }, "Float16", ""},
      {[] { return toString(kpx::DataType::Int8); }, "Int8", ""},
      {[] { return toString(kpx::DataType::Uint8); }, "Uint8", ""},
      {[] { return toString(kpx::DataType::BInt16); }, "BInt16", ""},
      {[] { return toString(kpx::DataType::Error); }, "Error", ""},
      {[] { return toString(static_cast<kpx::DataType>(5)); }, "Unreachable", unhandled("kpx::DataType", "5")},
      {[] { return summary::toString(CoreMode::Single); }, "Single", ""},
      {[] { return summary::toString(CoreMode::Multi); }, "Multi", ""},
      {[] { return summary::toString(CoreMode::Global); }, "Global", ""},
      {[] { return summary::toString(CoreMode::Global4); }, "Global4", ""},
      {[] { return summary::toString(CoreMode::Global8); }, "Global8", ""},
      {[] { return summary::toString(CoreMode::Auto); }, "Auto", ""},
      {[] { return summary::toString(CoreMode::Error); }, "Error", ""},
      {[] { return summary::toString(static_cast<CoreMode>(13)); }, "Unreachable", unhandled("CoreMode", "d")},
      {[] { return summary::toString(Cluster::Cluster0); }, "Cluster0", ""},
      {[] { return summary::toString(Cluster::Cluster1); }, "Cluster1", ""},
      {[] { return summary::toString(Cluster::Error); }, "Error", ""},
      {[] { return summary::toString(static_cast<Cluster>(0x30000)); }, "Unreachable",
       unhandled("Cluster", "30000")},
      {[] { return summary::toString(Core::Core0); }, "Core0", ""},
      {[] { return summary::toString(Core::Core1); }, "Core1", ""},
      {[] { return summary::toString(Core::Core2); }, "Core2", ""},
      {[] { return summary::toString(Core::Core3); }, "Core3", ""},
      {[] { return summary::toString(Core::All); }, "All", ""},
      {[] { return summary::toString(Core::GlobalCore); }, "GlobalCore", ""},
      {[] { return summary::toString(Core::Error); }, "Error", ""},
      // The multi-core group of the hardware description is no public core.
      {[] { return summary::toString(static_cast<Core>(0xfffd)); }, "Unreachable", unhandled("Core", "fffd")},
  };
  for (const Case& c : cases) {
    zktest::LogCapture log;
    EXPECT_EQ(c.text(), c.expected);
    if (c.logged.empty()) {
      EXPECT_TRUE(log.records().empty()) << c.expected;
    } else {
      ASSERT_EQ(log.records().size(), 1u) << c.logged;
      EXPECT_EQ(log.records()[0].level, err);
      EXPECT_EQ(log.records()[0].message, c.logged);
      EXPECT_EQ(log.records()[0].function, "toString");
    }
  }
}

TEST(SummaryTexts, ShapesAndShapeLines) {
  EXPECT_EQ(summary::shapeText({1, 224, 224, 3}), "(1, 224, 224, 3)");
  EXPECT_EQ(summary::shapeText({}), "()");
  EXPECT_EQ(summary::shapeText({-1, INT64_MAX}), "(-1, 9223372036854775807)");

  const auto shapes = [](size_t n) {
    std::vector<SummaryShape> list;
    for (size_t i = 1; i <= n; ++i) list.push_back({static_cast<int64_t>(i)});
    return list;
  };
  const std::vector<std::pair<size_t, std::vector<std::string>>> cases = {
      {0, {"[]"}},
      {1, {"[(1)]"}},
      {4, {"[(1), (2), (3), (4)]"}},
      {5, {"[(1), (2), (3), (4), ", "(5)]"}},
      {8, {"[(1), (2), (3), (4), ", "(5), (6), (7), (8)]"}},
      {9, {"[(1), (2), (3), (4), ", "(5), (6), (7), (8), ", "(9)]"}},
  };
  for (const auto& [count, expected] : cases) EXPECT_EQ(summary::shapeLines(shapes(count)), expected) << count;
}

kpx::CoreConfig core(uint32_t cluster, uint32_t coreValue, kpx::CoreMode mode) {
  kpx::CoreConfig c;
  c.cluster = cluster;
  c.core = coreValue;
  c.coreMode = mode;
  return c;
}

TEST(SummaryCoreTable, GroupsByModeThenCluster) {
  using kpx::CoreMode;
  struct Case {
    const char* what;
    std::vector<kpx::CoreConfig> cores;
    std::string rows;
  };
  const Case cases[] = {
      {"empty", {}, ""},
      {"one mode over two clusters, list order kept",
       {core(kpx::kCluster0, kpx::kCore1, CoreMode::Single), core(kpx::kCluster0, kpx::kCore0, CoreMode::Single),
        core(kpx::kCluster1, kpx::kCore0, CoreMode::Single)},
       "| Single     | Cluster0  | [Core1, Core0]                                               |\n"
       "|            | Cluster1  | [Core0]                                                      |\n" +
           kCoreRule},
      {"modes in increasing order, repeats kept",
       {core(kpx::kCluster1, kpx::kGlobalCore, CoreMode::Global), core(kpx::kCluster0, kpx::kCore2, CoreMode::Single),
        core(kpx::kCluster0, kpx::kCore2, CoreMode::Single)},
       "| Single     | Cluster0  | [Core2, Core2]                                               |\n" + kCoreRule +
           "| Global     | Cluster1  | [GlobalCore]                                                 |\n" + kCoreRule},
      {"values without a text",
       {core(kpx::kClusterError, 0xfffd, CoreMode::Error), core(0x30000, kpx::kCoreError, static_cast<CoreMode>(0x100))},
       "| Error      | Error     | [Unreachable]                                                |\n" + kCoreRule +
           "| Unreachable | Unreachable | [Error]                                                      |\n" + kCoreRule},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    out << c.cores;
    EXPECT_EQ(out.str(), kCoreTableHead + c.rows) << c.what;
    // Left adjustment stays set for whatever the caller writes next.
    EXPECT_TRUE(out.flags() & std::ios::left) << c.what;
  }
}

// A layer graph that answers with what a test gives it and notes what the
// report asks.
class FakeGraph : public SummaryGraph {
 public:
  StatusCode describeStatus = StatusCode::OK;
  StatusCode initStatus = StatusCode::OK;
  std::vector<SummaryVariant> variants;  // handed out in turn
  std::vector<std::vector<SummaryShape>> outputShapes;
  struct Init {
    std::optional<std::string> path;
    uint64_t offset;
    uint64_t size;
  };
  std::vector<Init> inits;
  size_t describedBundles = 0;

  StatusCode describeBundles(const kpx::Model& model, const Platform&) override {
    describedBundles = model.getBundles().size();
    return describeStatus;
  }
  StatusCode initVariant(const std::optional<std::string>& path, uint64_t offset, uint64_t size,
                         SummaryVariant& variant) override {
    inits.push_back({path, offset, size});
    if (initStatus != StatusCode::OK) return initStatus;
    if (inits.size() <= variants.size()) variant = variants[inits.size() - 1];
    return StatusCode::OK;
  }
  const std::vector<SummaryShape>* bundleOutputShapes(uint32_t bundleIndex) const override {
    return bundleIndex < outputShapes.size() ? &outputShapes[bundleIndex] : nullptr;
  }
};

class SummaryReport : public ::testing::Test {
 protected:
  // A model of one bundle for bellmir-ra, with cores in two modes.
  static kpx::Model model(kpx::HardwareVersion hardware = kpx::HardwareVersion::BellmirRA) {
    kpx::Model m;
    m.setHeader(kpx::kVersion3, 0x80500, hardware);
    kpx::Bundle bundle;
    bundle.setInferenceScenario(kpx::InferenceScenario::Normal);
    // Cores every hardware of the tests has, so that each can describe the
    // bundle.
    bundle.setCores({core(kpx::kCluster0, kpx::kCore0, kpx::CoreMode::Single),
                     core(kpx::kCluster0, kpx::kCore0, kpx::CoreMode::Single),
                     core(kpx::kCluster0, kpx::kCore0, kpx::CoreMode::Global)});
    kpx::Input input;
    input.userDataTypes = {kpx::DataType::Int8, kpx::DataType::Uint8};
    input.npuDataType = kpx::DataType::Int8;
    input.originalShape = {8, 8, 3};
    input.shape = {8, 8, 3};
    input.reshapedShape = {8, 8, 3};
    input.scales = {1.0f};
    input.zeroPoints = {0};
    input.ioType = kpx::IOType::Normal;
    input.repositionType = kpx::RepositionType::Default;
    kpx::Output output;
    output.userDataTypes = {kpx::DataType::Int8};
    output.npuDataType = kpx::DataType::Int8;
    output.originalShape = {1, 1, 10};
    output.shape = {1, 1, 10};
    output.reshapedShape = {1, 1, 10};
    output.scales = {1.0f};
    output.zeroPoints = {0};
    output.ioType = kpx::IOType::Normal;
    output.repositionType = kpx::RepositionType::Default;
    bundle.setInputs({input});
    bundle.setOutputs({output});
    m.setBundles({bundle});
    return m;
  }

  std::string save(const kpx::Model& m, const std::string& name = "model.kpx", uint32_t version = kpx::kVersion3) {
    const std::string path = dir_.file(name);
    EXPECT_TRUE(m.save(path, version)) << path;
    return path;
  }

  static std::string pathRow(const std::string& label, const std::string& value) {
    return "| " + label + std::string(19 - label.size(), ' ') + "| " + value +
           std::string(value.size() < 64 ? 64 - value.size() : 0, ' ') + " |\n";
  }

  static std::string head(const std::string& path, const std::string& devices, const std::string& coreRows,
                          size_t variants) {
    return kPathRule + pathRow("KPX File Path", path) + kPathRule + pathRow("Target Device(s)", devices) +
           kPathRule + "\n" + kCoreTableHead + coreRows + "\n" + kVariantCountRule +
           "                    |       Total Number of Model Variants: " + std::to_string(variants) +
           std::string(5 - std::to_string(variants).size(), ' ') + "   |\n" + kVariantCountRule;
  }

  static std::string variantHead(size_t i) {
    const std::string index = std::to_string(i);
    return kRule + "|                                   Model Variant #" + index +
           std::string(4 - index.size(), ' ') + "                                 |\n" + kRule;
  }

  static std::string shapesRow(const std::string& lead, const std::string& text) {
    return lead + text + std::string(text.size() < 66 ? 66 - text.size() : 0, ' ') + "|\n";
  }

  kpxtest::TempDir dir_;
};

const std::string kBellmirRaCores =
    "| Single     | Cluster0  | [Core0, Core0]                                               |\n" + kCoreRule +
    "| Global     | Cluster0  | [Core0]                                                      |\n" + kCoreRule;

// One row of the layer table, padded here by hand.
std::string layerRow(const std::string& index, const std::string& layer, const std::string& shape,
                     const std::string& inputs) {
  const auto pad = [](const std::string& text, size_t width) {
    return text + std::string(text.size() < width ? width - text.size() : 0, ' ');
  };
  return "|" + std::string(4 - index.size(), ' ') + index + "  " + pad(layer, 47) + pad(shape, 22) + pad(inputs, 12) +
         "|\n";
}

// A model without metadata is one variant: its only bundle, run on the NPU
// alone, as one layer.
TEST_F(SummaryReport, WholeReportOfAModelWithoutMetadata) {
  // Version 4 keeps the data types the test gives.
  const std::string path = save(model(), "model.kpx", kpx::kVersion4);
  zktest::LogCapture log;
  const std::string report = getModelSummary(path);
  EXPECT_EQ(log.count(err), 0u);
  const std::string expected = head(path, "bellmir-ra, bellmir-ra-usb", kBellmirRaCores, 1) + variantHead(0) +
                               shapesRow("| Input  - Shapes   : ", "[(8, 8, 3)]") +
                               // The first user type that differs from the NPU's, else the NPU's.
                               shapesRow("|          DataType : ", "(Uint8)") +
                               shapesRow("| Output - Shapes   : ", "[(1, 1, 10)]") +
                               shapesRow("|          DataType : ", "(Int8)") + kLayerHead +
                               layerRow("0", "model", "[(1, 1, 1, 10)]", "-") +
                               layerRow("", "(DeepLearning)", "", "") + kRule;
  EXPECT_EQ(report, expected);
  // Every line is 89 wide but the empty ones and the variant-count box.
  for (const std::string& line : linesOf(report)) {
    if (line.empty()) continue;
    EXPECT_EQ(line.size(), line.rfind("                    ", 0) == 0 ? 69u : 89u) << line;
  }
}

TEST_F(SummaryReport, DeviceColumn) {
  struct Case {
    kpx::HardwareVersion hardware;
    std::string devices;
  };
  for (const Case& c : {Case{kpx::HardwareVersion::K302M, "bellmir-ra, bellmir-ra-usb"},
                        Case{kpx::HardwareVersion::TarsaRB, "tarsa-rb"},
                        Case{kpx::HardwareVersion::BellmirRBUsb, "bellmir-rb-usb"},
                        Case{kpx::HardwareVersion::BellmirRC, ""}, Case{kpx::HardwareVersion::TarsaRC, ""}}) {
    const std::string path = save(model(c.hardware));
    const std::vector<std::string> lines = linesOf(getModelSummary(path));
    ASSERT_GT(lines.size(), 4u);
    EXPECT_EQ(lines[3] + "\n", pathRow("Target Device(s)", c.devices)) << static_cast<uint32_t>(c.hardware);
  }
}

TEST_F(SummaryReport, ALongPathWidensItsRowOnly) {
  const std::string name(70 - dir_.path().size() - 1, 'm');
  const std::string path = save(model(), name);
  ASSERT_EQ(path.size(), 70u);
  const std::vector<std::string> lines = linesOf(getModelSummary(path));
  ASSERT_GT(lines.size(), 3u);
  EXPECT_EQ(lines[1], "| KPX File Path      | " + path + " |");
  EXPECT_EQ(lines[1].size(), 95u);
  EXPECT_EQ(lines[0].size(), 89u);
  EXPECT_EQ(lines[3].size(), 89u);
}

// Nothing is written unless every step succeeds; each failure names the file.
TEST_F(SummaryReport, FailuresGiveAnEmptyReport) {
  const std::string good = save(model());
  kpx::Model withMetadata = model();
  kpx::Metadatum entry;
  entry.payload = {1, 2, 3};
  withMetadata.setMetadata({entry});
  const std::string metadataPath = save(withMetadata, "meta.kpx");
  const std::string noDevice = save(model(kpx::HardwareVersion::TarsaRA), "tarsa-ra.kpx");
  const std::string missing = dir_.file("missing.kpx");

  struct Case {
    std::string path;
    StatusCode describe;
    StatusCode init;
    std::string message;
  };
  const Case cases[] = {
      {missing, StatusCode::OK, StatusCode::OK, "Failed to load kpx file: " + missing},
      {noDevice, StatusCode::OK, StatusCode::OK, "Unsupported target device in kpx file: " + noDevice},
      {good, StatusCode::Model_BrokenKPX, StatusCode::OK, "Failed to parse bundles in kpx file: " + good},
      {good, StatusCode::OK, StatusCode::Model_BrokenKPX, "Failed to init ModelDesc from kpx file: " + good},
      {metadataPath, StatusCode::OK, StatusCode::Model_BrokenKPX,
       "Failed to init ModelDesc from metadatas in kpx file: " + metadataPath},
  };
  for (const Case& c : cases) {
    FakeGraph graph;
    graph.describeStatus = c.describe;
    graph.initStatus = c.init;
    std::ostringstream out;
    zktest::LogCapture log;
    writeModelSummary(c.path, out, graph);
    EXPECT_EQ(out.str(), "") << c.message;
    const std::vector<std::string> errors = log.messages(err);
    ASSERT_FALSE(errors.empty()) << c.message;
    EXPECT_EQ(errors.back(), c.message);
  }
  zktest::LogCapture log;
  EXPECT_EQ(getModelSummary(missing), "");
  EXPECT_TRUE(log.contains(err, "Failed to load kpx file: " + missing));
}

SummaryLayer hostLayer(const std::string& name, const std::string& type, std::vector<std::string> inputs,
                       SummaryShape srcShape) {
  SummaryLayer layer;
  layer.layerName = name;
  layer.layerType = type;
  layer.inputList = std::move(inputs);
  layer.srcShape = std::move(srcShape);
  layer.isUnsupported = true;
  return layer;
}

SummaryLayer npuLayer(const std::string& name, uint32_t bundleIndex, std::vector<std::string> inputs,
                      std::vector<std::string> outputs) {
  SummaryLayer layer;
  layer.layerName = name;
  layer.layerType = "NPU";
  layer.inputList = std::move(inputs);
  layer.outputList = std::move(outputs);
  layer.bundleIndex = bundleIndex;
  return layer;
}

// Two variants from two metadata entries: the first runs on the NPU alone,
// has nine input shapes and a layer of every kind; the second is neither.
TEST_F(SummaryReport, VariantBlocks) {
  kpx::Model m = model();
  kpx::Metadatum first;
  first.payload = {1, 2, 3, 4, 5};
  kpx::Metadatum second;
  second.payload = {6, 7};
  second.memory = true;
  m.setMetadata({first, second});
  // Version 4 keeps the data types the test gives.
  const std::string path = save(m, "model.kpx", kpx::kVersion4);

  FakeGraph graph;
  SummaryVariant npuOnly;
  npuOnly.npuOnly = true;
  for (int64_t i = 1; i <= 9; ++i) npuOnly.inputShapes.push_back({1, i});
  npuOnly.outputShapes = {{1, 1000}};
  const std::string longName(50, 'L');
  npuOnly.layers = {
      hostLayer("input_norm", "Normalize", {"image"}, {1, 224, 224, 3}),
      npuLayer("npu_block", 0, {"input_norm", "image"}, {"a", "b", "c"}),
      npuLayer("head", 1, {"c", "a", "unknown"}, {"logits"}),
      npuLayer("no_shapes", 2, {"logits", "input_norm"}, {"x"}),
      npuLayer("no_bundle", 9, {"x"}, {"y"}),
      hostLayer(longName, "Post", {"b"}, {}),
  };
  SummaryVariant plain;
  plain.outputShapes = {{1, 2, 3}};
  graph.variants = {npuOnly, plain};
  graph.outputShapes = {{{1, 8}, {1, 16}, {1, 32}}, {{1, 1000}}, {}};

  std::ostringstream out;
  zktest::LogCapture log;
  writeModelSummary(path, out, graph);
  EXPECT_EQ(log.count(err), 0u);

  // Each variant is read from its entry's place in the model file.
  kpx::Model loaded;
  ASSERT_TRUE(loaded.load(path, true));
  ASSERT_EQ(graph.inits.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(graph.inits[i].path, loaded.getMetadata()[i].payloadPath);
    EXPECT_EQ(graph.inits[i].offset, loaded.getMetadata()[i].offset);
    EXPECT_EQ(graph.inits[i].size, loaded.getMetadata()[i].size);
  }
  EXPECT_EQ(graph.inits[0].size, 5u);
  EXPECT_EQ(graph.describedBundles, 1u);

  const std::string expected =
      head(path, "bellmir-ra, bellmir-ra-usb", kBellmirRaCores, 2) + variantHead(0) +
      shapesRow("| Input  - Shapes   : ", "[(1, 1), (1, 2), (1, 3), (1, 4), ") +
      shapesRow("|                     ", " (1, 5), (1, 6), (1, 7), (1, 8), ") +
      shapesRow("|                     ", " (1, 9)]") +
      // The first user type that differs from the NPU's.
      shapesRow("|          DataType : ", "(Uint8)") + shapesRow("| Output - Shapes   : ", "[(1, 1000)]") +
      shapesRow("|          DataType : ", "(Int8)") + kLayerHead +
      layerRow("0", "input_norm", "(1, 224, 224, 3)", "-") + layerRow("", "(Normalize)", "", "") +
      layerRow("1", "npu_block", "[(1, 8),", "0") + layerRow("", "(NPU)", " (1, 16),", "") +
      layerRow("", "", " (1, 32)]", "") +
      layerRow("2", "head", "[(1, 1000)]", "1, 1") + layerRow("", "(NPU)", "", "") +
      // Without recorded shapes, or without a bundle, only the type is shown.
      layerRow("", "(NPU)", "", "") + layerRow("", "(NPU)", "", "") +
      layerRow("5", longName, "()", "1") + layerRow("", "(Post)", "", "") + kRule + "\n" + variantHead(1) +
      shapesRow("| Input  - Shapes   : ", "[]") + shapesRow("|          DataType : ", "(Float32)") +
      shapesRow("| Output - Shapes   : ", "[(1, 2, 3)]") + shapesRow("|          DataType : ", "(Float32)") +
      kLayerHead + kRule;
  EXPECT_EQ(out.str(), expected);
}

// A model file may hold no bundle at all: no cores to show, and a variant
// that claims to run on the NPU has no first input or output to name a type.
TEST_F(SummaryReport, AFileWithoutBundles) {
  const std::string path = save(model());
  std::vector<uint8_t> bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string body = "@BDY";
  const auto at = std::search(bytes.begin(), bytes.end(), body.begin(), body.end());
  ASSERT_NE(at, bytes.end());
  const size_t count = static_cast<size_t>(at - bytes.begin()) + 4;
  bytes.resize(count + 4);
  std::fill(bytes.begin() + count, bytes.end(), 0);
  // The whole-file byte sum, without its own slot.
  std::fill(bytes.begin() + 16, bytes.begin() + 20, 0);
  uint32_t sum = 0;
  for (uint8_t b : bytes) sum += b;
  for (int i = 0; i < 4; ++i) bytes[16 + i] = static_cast<uint8_t>(sum >> (8 * i));
  {
    std::ofstream outFile(path, std::ios::binary | std::ios::trunc);
    outFile.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  kpx::Model loaded;
  ASSERT_TRUE(loaded.load(path, true));
  ASSERT_TRUE(loaded.getBundles().empty());

  {
    // Without metadata the model would be its only bundle, and it has none.
    zktest::LogCapture log;
    EXPECT_EQ(getModelSummary(path), "");
    EXPECT_EQ(log.messages(err),
              (std::vector<std::string>{"If metadata is not given, the number of bundle has to be 1, but it is 0",
                                        "Failed to init ModelDesc from kpx file: " + path}));
  }
  zktest::LogCapture log;

  FakeGraph graph;
  SummaryVariant variant;
  variant.npuOnly = true;
  variant.layers = {npuLayer("only", 0, {}, {"out"})};
  graph.variants = {variant};
  std::ostringstream out;
  writeModelSummary(path, out, graph);
  EXPECT_EQ(out.str(), head(path, "bellmir-ra, bellmir-ra-usb", "", 1) + variantHead(0) +
                           shapesRow("| Input  - Shapes   : ", "[]") +
                           shapesRow("|          DataType : ", "(Error)") +
                           shapesRow("| Output - Shapes   : ", "[]") +
                           shapesRow("|          DataType : ", "(Error)") + kLayerHead +
                           layerRow("", "(NPU)", "", "") + kRule);
  EXPECT_EQ(log.count(err), 0u);
}

// The layer table from the model's own metadata: host and NPU layers over
// two bundles, in two variants. The shapes an NPU layer shows are those its
// bundle was given by the last variant read that names it.
TEST_F(SummaryReport, LayerTablesFromTheMetadata) {
  using nlohmann::json;
  kpx::Model m = model();
  kpx::Bundle backbone = m.getBundles()[0];
  kpx::Output aux = backbone.getOutputs()[0];
  aux.originalShape = {1, 1, 10};
  backbone.setOutputs({backbone.getOutputs()[0], aux});
  const kpx::Bundle last = m.getBundles()[0];
  m.setBundles({backbone, last});

  const auto host = [](const std::string& name, const std::string& type, std::vector<std::string> inputs,
                       std::vector<int64_t> srcShape) {
    return json{{"layerName", name},    {"layerType", type},         {"inputList", inputs}, {"outputList", {name}},
                {"isUnsupported", true}, {"srcShape", srcShape}, {"removeActList", json::array()}};
  };
  const auto npu = [](const std::string& name, int bundle, std::vector<std::string> inputs,
                      std::vector<std::string> outputs) {
    return json{{"layerName", name},     {"layerType", "DeepLearning"}, {"inputList", inputs},
                {"outputList", outputs}, {"isUnsupported", false},      {"bundleIndex", bundle},
                {"removeActList", json::array()}};
  };
  const auto with = [](json base, const json& attributes) {
    base.update(attributes);
    return base;
  };
  const json layered = {
      {"info",
       {{"modelInputList", {"image"}},
        {"modelOutputList", {"logits", "aux"}},
        {"layerOrder", {"image", "norm", "backbone", "post", "head"}},
        {"srcShapeMap", {{"image", {1, 8, 8, 3}}, {"feat", {1, 4, 4, 16}}, {"aux", {1, 10}}, {"logits", {1, 5}}}}}},
      {"image", host("image", "input", {}, {1, 8, 8, 3})},
      {"norm", host("norm", "Sigmoid", {"image"}, {1, 8, 8, 3})},
      {"backbone", npu("backbone", 0, {"norm"}, {"feat", "aux"})},
      {"post", with(host("post", "Softmax", {"feat"}, {1, 4, 4, 16}), {{"axis", -1}})},
      {"head", npu("head", 1, {"post"}, {"logits"})},
  };
  const json whole = {
      {"info",
       {{"modelInputList", {"x"}},
        {"modelOutputList", {"p", "q"}},
        {"layerOrder", {"whole"}},
        {"srcShapeMap", {{"x", {1, 8, 8, 3}}, {"p", {1, 2, 2, 16}}, {"q", {1, 1, 1, 10}}}}}},
      {"whole", npu("whole", 0, {"x"}, {"p", "q"})},
  };
  kpx::Metadatum first;
  first.payload = json::to_msgpack(layered);
  kpx::Metadatum second;
  second.payload = json::to_msgpack(whole);
  m.setMetadata({first, second});
  const std::string path = save(m, "layered.kpx", kpx::kVersion4);

  zktest::LogCapture log;
  const std::string report = getModelSummary(path);
  EXPECT_EQ(log.count(err), 0u);
  const std::string expected =
      head(path, "bellmir-ra, bellmir-ra-usb", kBellmirRaCores, 2) + variantHead(0) +
      shapesRow("| Input  - Shapes   : ", "[(8, 8, 3)]") + shapesRow("|          DataType : ", "(Float32)") +
      shapesRow("| Output - Shapes   : ", "[(5), (10)]") + shapesRow("|          DataType : ", "(Float32)") +
      kLayerHead +  //
      layerRow("0", "norm", "(1, 8, 8, 3)", "-") + layerRow("", "(Sigmoid)", "", "") +
      layerRow("1", "backbone", "[(1, 2, 2, 16),", "0") + layerRow("", "(DeepLearning)", " (1, 1, 1, 10)]", "") +
      layerRow("2", "post", "(1, 4, 4, 16)", "1") + layerRow("", "(Softmax)", "", "") +
      layerRow("3", "head", "[(1, 5)]", "2") + layerRow("", "(DeepLearning)", "", "") + kRule + "\n" +
      variantHead(1) + shapesRow("| Input  - Shapes   : ", "[(8, 8, 3)]") +
      shapesRow("|          DataType : ", "(Uint8)") + shapesRow("| Output - Shapes   : ", "[(2, 2, 16), (1, 1, 10)]") +
      shapesRow("|          DataType : ", "(Int8)") + kLayerHead +
      layerRow("0", "whole", "[(1, 2, 2, 16),", "-") + layerRow("", "(DeepLearning)", " (1, 1, 1, 10)]", "") + kRule;
  EXPECT_EQ(report, expected);

  // Metadata that cannot be read gives no report, and says why.
  kpx::Metadatum broken;
  broken.payload = json::to_msgpack(layered);
  broken.payload.push_back(0xc0);  // a second value after the document
  m.setMetadata({first, broken});
  const std::string brokenPath = save(m, "broken.kpx", kpx::kVersion4);
  log.clear();
  EXPECT_EQ(getModelSummary(brokenPath), "");
  const std::vector<std::string> errors = log.messages(err);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("Model description metadata is not a MessagePack document, " + brokenPath + ": ", 0), 0u)
      << errors[0];
  EXPECT_EQ(errors[1], "Failed to init ModelDesc from metadatas in kpx file: " + brokenPath);
}

// The input column as the report first wrote it: per entry, for each input
// name, a scan of every earlier entry for the first that produces it. Slow
// past small tables, and plain enough to trust as the oracle of the index.
std::vector<std::string> referenceColumn(const std::vector<SummaryLayer>& entries) {
  std::vector<std::string> column;
  for (size_t j = 0; j < entries.size(); ++j) {
    std::string text;
    for (const std::string& name : entries[j].inputList) {
      for (size_t k = 0; k < j; ++k) {
        const SummaryLayer& earlier = entries[k];
        const bool produces = earlier.isUnsupported
                                  ? earlier.layerName == name
                                  : std::find(earlier.outputList.begin(), earlier.outputList.end(), name) !=
                                        earlier.outputList.end();
        if (produces) {
          text += (text.empty() ? "" : ", ") + std::to_string(k);
          break;
        }
      }
    }
    column.push_back(text.empty() ? "-" : text);
  }
  return column;
}

std::vector<SummaryLayer> entriesOf(const SummaryLayerList& layers) {
  std::vector<SummaryLayer> entries;
  for (size_t j = 0; j < layers.size(); ++j) entries.push_back(layers[j]);
  return entries;
}

std::vector<std::string> indexColumn(const SummaryLayerList& layers) {
  summary::InputLayerTexts texts(layers);
  std::vector<std::string> column;
  for (size_t j = 0; j < layers.size(); ++j) column.push_back(texts.next());
  return column;
}

// Random layers over a few names, so that names meet often: layer names
// that are also tensor names, inputs named again, outputs that two layers
// share and inputs nothing produces. The order draws the layers at
// random: any of them first, some never, some many times over.
SummaryLayerList randomLayers(std::mt19937& random, size_t maxLayers, size_t maxEntries, size_t maxInputs) {
  const std::vector<std::string> names{"a", "b", "c", "d", "e", "f", "g", "h"};
  const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  std::vector<SummaryLayer> distinct(1 + pick(maxLayers));
  for (SummaryLayer& layer : distinct) {
    layer.layerName = names[pick(names.size())];
    layer.isUnsupported = pick(2) == 0;
    layer.inputList.resize(pick(maxInputs + 1));
    for (std::string& input : layer.inputList) input = names[pick(names.size())];
    if (!layer.isUnsupported) {
      layer.outputList.resize(pick(4));
      for (std::string& output : layer.outputList) output = names[pick(names.size())];
    }
  }
  SummaryLayerList layers;
  std::vector<std::optional<size_t>> keys(distinct.size());
  const size_t entries = pick(maxEntries + 1);
  for (size_t j = 0; j < entries; ++j) {
    const size_t which = pick(distinct.size());
    if (keys[which]) {
      layers.again(*keys[which]);
    } else {
      keys[which] = layers.add(distinct[which]);
    }
  }
  return layers;
}

TEST(SummaryInputLayers, TheIndexGivesWhatTheScanGave) {
  const auto randomSeed = static_cast<uint32_t>(testing::UnitTest::GetInstance()->random_seed());
  SCOPED_TRACE(testing::Message() << "seed " << randomSeed);
  std::mt19937 random(randomSeed);
  struct Size {
    size_t layers, entries, inputs, rounds;
  };
  // Small tables meet every order of a few layers; long ones run a layer of
  // many inputs again and again while their producers appear one by one
  // (fewer of them: the scan they are held to costs their square).
  for (const Size size : {Size{3, 6, 3, 300}, Size{6, 40, 10, 300}, Size{12, 300, 40, 60}}) {
    for (size_t round = 0; round < size.rounds; ++round) {
      const SummaryLayerList layers = randomLayers(random, size.layers, size.entries, size.inputs);
      ASSERT_EQ(indexColumn(layers), referenceColumn(entriesOf(layers)))
          << size.layers << " layers, " << layers.size() << " entries, round " << round;
    }
  }
}

// A layer run again over inputs whose producers come one at a time between
// its runs, one of them named many times and one never produced: each run
// shows just the producers found so far, in input order.
TEST(SummaryInputLayers, ARepeatedReaderSeesProducersAsTheyCome) {
  SummaryLayer reader;
  reader.layerName = "r";
  reader.isUnsupported = true;
  SummaryLayerList layers;
  std::vector<std::string> expected;
  const size_t inputs = 50;
  for (size_t i = inputs; i-- > 0;) reader.inputList.push_back("t" + std::to_string(i % 10));
  reader.inputList.push_back("never");
  const size_t readerKey = layers.add(reader);
  expected.push_back("-");
  std::map<std::string, size_t> producers;
  for (size_t t = 0; t < 10; ++t) {
    SummaryLayer producer;
    producer.layerName = "p" + std::to_string(t);
    // Each writes "t0" again, whose first producer stays.
    producer.outputList = {"t" + std::to_string(t), "t0"};
    producers["t" + std::to_string(t)] = layers.size();
    layers.add(producer);
    expected.push_back("-");
    for (int again = 0; again < 2; ++again) {
      layers.again(readerKey);
      std::string text;
      for (const std::string& name : reader.inputList) {
        if (producers.count(name) == 0) continue;
        text += (text.empty() ? "" : ", ") + std::to_string(producers[name]);
      }
      expected.push_back(text);
    }
  }
  EXPECT_EQ(indexColumn(layers), expected);
  EXPECT_EQ(indexColumn(layers), referenceColumn(entriesOf(layers)));
}

// The model graph library's layer graph, keeping a copy of each variant it
// fills.
class KeptGraph : public SummaryGraph {
 public:
  std::vector<SummaryVariant> variants;

  StatusCode describeBundles(const kpx::Model& model, const Platform& platform) override {
    return graph_->describeBundles(model, platform);
  }
  StatusCode initVariant(const std::optional<std::string>& path, uint64_t offset, uint64_t size,
                         SummaryVariant& variant) override {
    const StatusCode status = graph_->initVariant(path, offset, size, variant);
    if (status == StatusCode::OK) variants.push_back(variant);
    return status;
  }
  const std::vector<SummaryShape>* bundleOutputShapes(uint32_t bundleIndex) const override {
    return graph_->bundleOutputShapes(bundleIndex);
  }

 private:
  std::unique_ptr<SummaryGraph> graph_ = makeSummaryGraph();
};

// The "Input Layer Idxes" column of each variant's layer table, a text per
// entry; the rows' indexes must count the entries.
std::vector<std::vector<std::string>> inputColumns(const std::string& report) {
  constexpr size_t kInputColumn = 1 + 4 + 2 + 47 + 22;
  std::vector<std::vector<std::string>> columns;
  for (const std::string& line : linesOf(report)) {
    if (line.find("Model Variant #") != std::string::npos) {
      columns.emplace_back();
      continue;
    }
    if (line.size() <= kInputColumn || line[0] != '|') continue;
    const std::string index = line.substr(1, 4);
    const size_t digits = index.find_first_not_of(' ');
    if (digits == std::string::npos || index.find_first_not_of("0123456789", digits) != std::string::npos) continue;
    if (columns.empty()) {
      ADD_FAILURE() << "a layer row before any variant: " << line;
      continue;
    }
    EXPECT_EQ(index.substr(digits), std::to_string(columns.back().size())) << line;
    std::string text = line.substr(kInputColumn, line.size() - kInputColumn - 1);
    text.erase(text.find_last_not_of(' ') + 1);
    columns.back().push_back(text);
  }
  return columns;
}

// The fixture's model with one bundle per entry of bundleOutputs, each of
// one input and that many outputs, and a variant per graph, its layer order
// replaced.
kpx::Model orderModel(const kpx::Model& base, const std::vector<size_t>& bundleOutputs,
                      const std::vector<std::pair<zktest::LayerGraph, std::vector<std::string>>>& variants) {
  kpx::Model m = base;
  const kpx::Bundle bundle = m.getBundles()[0];
  std::vector<kpx::Bundle> bundles;
  for (const size_t outputs : bundleOutputs) {
    bundles.push_back(bundle);
    bundles.back().setOutputs(std::vector<kpx::Output>(outputs, bundle.getOutputs()[0]));
  }
  m.setBundles(bundles);
  std::vector<kpx::Metadatum> metadata;
  for (const auto& [graph, order] : variants) {
    nlohmann::json document = graph.document();
    document["info"]["layerOrder"] = order;
    metadata.push_back(zktest::makeMetadatum(document));
  }
  m.setMetadata(metadata);
  return m;
}

std::string joined(size_t count, const std::string& item) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += (i == 0 ? "" : ", ") + item;
  return text;
}

// Layer orders that name layers again, in files the tests' writers make:
// each entry shows the first earlier entry that produces each input, in
// input order; the variant keeps each layer once, the entries its key.
TEST_F(SummaryReport, InputLayersOfLayersNamedAgain) {
  using zktest::LayerGraph;
  using Variant = std::pair<LayerGraph, std::vector<std::string>>;
  // An NPU layer "n" of bundle 0 writes "x" from the model's input.
  const LayerGraph withN = LayerGraph().input("in").output("x").npu("n", {"in"}, {"x"}, 0);

  const Variant hostAgain{LayerGraph(withN).host("h", "Adding", {"x", "in"}), {"n", "h", "h", "h"}};
  // Its own result is the second run's, not the first's.
  const Variant readsItself{LayerGraph(withN).host("h", "Adding", {"h", "x"}), {"n", "h", "h", "h"}};
  // "y" appears between two runs of "h"; "in" is never produced.
  const Variant manyInputs{LayerGraph(withN)
                               .npu("m", {"x"}, {"y"}, 1)
                               .host("h", "Adding", {"x", "in", "x", "y", "x", "in", "y", "x"}),
                           {"n", "h", "m", "h", "h"}};
  // "t1" comes between two runs of "r", then "t2" and "t3" together, which
  // it names the other way round; "u" never comes.
  const Variant producersBetween{LayerGraph()
                                     .input("in")
                                     .output("u0")
                                     .npu("n", {"in"}, {"u0"}, 0)
                                     .host("t1", "Adding", {"in"})
                                     .host("t2", "Adding", {"in"})
                                     .host("t3", "Adding", {"in"})
                                     .host("r", "Adding", {"t3", "t1", "u", "t2", "t1"}),
                                 {"n", "r", "t1", "r", "t2", "t3", "r", "r"}};
  // The order names the layers in another order than the document holds
  // them, each reading the others; an NPU layer's name is no tensor.
  const Variant outOfOrder{LayerGraph()
                               .input("in")
                               .output("nx")
                               .host("a", "Adding", {"c", "b"})
                               .host("b", "Adding", {"a", "c"})
                               .host("c", "Adding", {"a", "b", "nx", "n"})
                               .npu("n", {"in"}, {"nx"}, 0),
                           {"c", "n", "b", "a", "c", "b", "a"}};
  // The first producer stays: "m" writes "x" again. A host layer produces
  // the tensor of its name, whatever its output list says.
  LayerGraph twoWriters = LayerGraph()
                              .input("in")
                              .output("y")
                              .npu("n", {"in"}, {"x", "y"}, 0)
                              .npu("m", {"x"}, {"x"}, 1)
                              .host("h", "Adding", {"x"});
  twoWriters.lastLayer()["outputList"] = {"y"};
  twoWriters.host("c", "Adding", {"y", "x", "h"});
  const Variant firstWriter{twoWriters, {"h", "c", "n", "c", "m", "c", "h", "c"}};

  const std::vector<std::string> producersBetweenColumn{"-", "-", "-", "2, 2", "-", "-", "5, 2, 4, 2", "5, 2, 4, 2"};
  const std::vector<std::string> outOfOrderColumn{"-", "-", "0", "0, 2", "3, 2, 1", "3, 0", "0, 2"};
  const size_t runs = 300, inputs = 40;
  std::vector<std::string> hostAgainMany{"-"};
  hostAgainMany.resize(runs + 1, joined(inputs, "0"));
  std::vector<std::string> npuAgainNames;
  for (size_t k = 0; k < 7; ++k) npuAgainNames.push_back(k % 2 == 0 ? "a0" : "a1");

  struct Case {
    const char* what;
    kpx::Model model;
    uint32_t version;
    std::vector<std::vector<std::string>> orders;   // per variant, as the file names its layers
    std::vector<std::vector<std::string>> columns;  // per variant
  };
  const kpx::Model base = model();
  const auto own = [&](const char* what, const std::vector<size_t>& bundleOutputs, const std::vector<Variant>& variants,
                       std::vector<std::vector<std::string>> columns) {
    std::vector<std::vector<std::string>> orders;
    for (const Variant& variant : variants) orders.push_back(variant.second);
    // Version 4 keeps the fixture's data types.
    return Case{what, orderModel(base, bundleOutputs, variants), kpx::kVersion4, orders, std::move(columns)};
  };
  const Case cases[] = {
      own("a host layer named again", {1}, {hostAgain}, {{"-", "0", "0", "0"}}),
      own("a host layer that reads its own result", {1}, {readsItself}, {{"-", "0", "1, 0", "1, 0"}}),
      own("a layer of many inputs named again", {1, 1}, {manyInputs},
          {{"-", "0, 0, 0, 0", "0", "0, 0, 2, 0, 2, 0", "0, 0, 2, 0, 2, 0"}}),
      own("producers appearing between repeats", {1}, {producersBetween}, {producersBetweenColumn}),
      own("layers named out of order", {1}, {outOfOrder}, {outOfOrderColumn}),
      own("the first of two writers, and a host layer's own name", {2, 1}, {firstWriter},
          {{"-", "0", "-", "2, 2, 0", "2", "2, 2, 0", "2", "2, 2, 0"}}),
      // Each variant finds its producers in its own entries alone.
      own("three variants", {1}, {producersBetween, outOfOrder, producersBetween},
          {producersBetweenColumn, outOfOrderColumn, producersBetweenColumn}),
      {"the writers' host layer of many inputs named again", zktest::repeatedHostLayerModel(runs, inputs),
       kpx::kVersion7_1, {[&] {
         std::vector<std::string> order{"n"};
         order.resize(runs + 1, "h");
         return order;
       }()},
       {hostAgainMany}},
      // Both layers read the model's input alone.
      {"the writers' NPU layers named in turn", zktest::alternatingLayersModel(7, 5, 2), kpx::kVersion7_1,
       {npuAgainNames}, {std::vector<std::string>(7, "-")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = save(c.model, "order.kpx", c.version);
    KeptGraph graph;
    std::ostringstream out;
    zktest::LogCapture log;
    writeModelSummary(path, out, graph);
    EXPECT_EQ(log.count(err), 0u);
    EXPECT_EQ(inputColumns(out.str()), c.columns);
    ASSERT_EQ(graph.variants.size(), c.orders.size());
    for (size_t v = 0; v < c.orders.size(); ++v) {
      const SummaryLayerList& layers = graph.variants[v].layers;
      const std::vector<std::string>& order = c.orders[v];
      EXPECT_EQ(referenceColumn(entriesOf(layers)), c.columns[v]) << "variant " << v;
      ASSERT_EQ(layers.size(), order.size()) << "variant " << v;
      // One layer per name, however often the order names it.
      std::map<std::string, size_t> keys;
      for (size_t j = 0; j < order.size(); ++j) {
        EXPECT_EQ(layers[j].layerName, order[j]) << "entry " << j;
        EXPECT_EQ(&layers[j], &layers.layer(layers.key(j))) << "entry " << j;
        EXPECT_EQ(keys.try_emplace(order[j], layers.key(j)).first->second, layers.key(j)) << "entry " << j;
      }
      EXPECT_EQ(layers.layerCount(), keys.size()) << "variant " << v;
    }
  }
}

// Random layer graphs of host layers over a few names and an NPU layer or
// two, each written to a file and read back: every entry's input column
// is what the scan over the earlier entries gives.
TEST_F(SummaryReport, InputLayersOfRandomFiles) {
  using zktest::LayerGraph;
  const auto randomSeed = static_cast<uint32_t>(testing::UnitTest::GetInstance()->random_seed());
  SCOPED_TRACE(testing::Message() << "seed " << randomSeed);
  std::mt19937 random(randomSeed);
  const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  const std::vector<std::string> tensors{"in", "x", "y", "h0", "h1", "h2", "h3", "none"};
  const kpx::Model base = model();
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    LayerGraph graph = LayerGraph().input("in").output("x");
    std::vector<SummaryLayer> layers;
    const auto inputsOf = [&](size_t most) {
      std::vector<std::string> names(pick(most + 1));
      for (std::string& name : names) name = tensors[pick(tensors.size())];
      return names;
    };
    std::vector<std::string> inputs{tensors[pick(tensors.size())]};
    graph.npu("n", inputs, {"x"}, 0);
    layers.push_back(npuLayer("n", 0, inputs, {"x"}));
    const bool second = pick(2) == 0;
    if (second) {
      inputs = {tensors[pick(tensors.size())]};
      graph.npu("m", inputs, {"y"}, 1);
      layers.push_back(npuLayer("m", 1, inputs, {"y"}));
    }
    for (size_t h = 0, hosts = 1 + pick(4); h < hosts; ++h) {
      const std::string name = "h" + std::to_string(h);
      inputs = inputsOf(6);
      graph.host(name, "Adding", inputs);
      layers.push_back(hostLayer(name, "Adding", inputs, {}));
    }
    // Every layer at least once, the NPU ones included, then at random.
    std::vector<size_t> order(layers.size());
    std::iota(order.begin(), order.end(), size_t{0});
    for (size_t extra = pick(20); extra-- > 0;) order.push_back(pick(layers.size()));
    std::shuffle(order.begin(), order.end(), random);
    std::vector<std::string> names;
    std::vector<SummaryLayer> entries;
    for (const size_t which : order) {
      names.push_back(layers[which].layerName);
      entries.push_back(layers[which]);
    }
    const std::vector<size_t> bundleOutputs = second ? std::vector<size_t>{1, 1} : std::vector<size_t>{1};
    const std::string path = save(orderModel(base, bundleOutputs, {{graph, names}}), "random.kpx", kpx::kVersion4);
    zktest::LogCapture log;
    EXPECT_EQ(inputColumns(getModelSummary(path)), std::vector<std::vector<std::string>>{referenceColumn(entries)});
    EXPECT_EQ(log.count(err), 0u);
  }
}

}  // namespace
