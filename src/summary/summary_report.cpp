// The boxed tables of the model summary report. Columns are padded, never
// cut: a value wider than its column pushes the rest of its line right.
#include "summary/summary_report.h"

#include <map>
#include <ostream>

#include "summary/input_layer_texts.h"
#include "summary/model_impl_strings.h"
#include "summary/summary.h"
#include "summary/summary_text.h"

namespace quenlark::summary {
namespace {

constexpr const char* kPathRule =
    "+--------------------+------------------------------------------------------------------+\n";
constexpr const char* kRule =
    "+---------------------------------------------------------------------------------------+\n";
constexpr const char* kCoreTableRule =
    "+------------+-----------+--------------------------------------------------------------+\n";
constexpr const char* kVariantCountRule = "                    +-----------------------------------------------+\n";

constexpr size_t kPathColumn = 64;
constexpr size_t kCoreModeColumn = 10;
constexpr size_t kClusterColumn = 9;
constexpr size_t kCoresColumn = 60;
constexpr size_t kVariantCountColumn = 5;
constexpr size_t kVariantIndexColumn = 4;
constexpr size_t kShapesColumn = 66;
constexpr size_t kLayerIndexColumn = 4;
constexpr size_t kLayerColumn = 47;
constexpr size_t kOutputShapeColumn = 22;
constexpr size_t kInputLayersColumn = 12;

void writeText(std::ostream& stream, const std::string& text) {
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The type a variant's data is given in. A model that runs on the NPU alone
// takes the first user type that differs from the NPU's, as the card then
// converts; any other model is fed in Float32.
std::string dataTypeText(bool npuOnly, const std::vector<kpx::DataType>* userTypes, const kpx::DataType* npuType) {
  kpx::DataType type = kpx::DataType::Float32;
  if (npuOnly) {
    // A first bundle without the input or output names no type.
    type = npuType != nullptr ? *npuType : kpx::DataType::Error;
    if (userTypes != nullptr) {
      for (kpx::DataType candidate : *userTypes) {
        if (candidate != *npuType) {
          type = candidate;
          break;
        }
      }
    }
  }
  return "(" + quenlark::toString(type) + ")";
}

std::string inputTypeText(const Report& report, bool npuOnly) {
  const kpx::Bundle* bundle = report.firstBundle;
  if (bundle == nullptr || bundle->getInputs().empty()) return dataTypeText(npuOnly, nullptr, nullptr);
  const kpx::Input& input = bundle->getInputs().front();
  return dataTypeText(npuOnly, &input.userDataTypes, &input.npuDataType);
}

std::string outputTypeText(const Report& report, bool npuOnly) {
  const kpx::Bundle* bundle = report.firstBundle;
  if (bundle == nullptr || bundle->getOutputs().empty()) return dataTypeText(npuOnly, nullptr, nullptr);
  const kpx::Output& output = bundle->getOutputs().front();
  return dataTypeText(npuOnly, &output.userDataTypes, &output.npuDataType);
}

void writeShapes(std::ostream& stream, const char* firstLead, const std::vector<SummaryShape>& shapes) {
  const std::vector<std::string> lines = shapeLines(shapes);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Later lines are moved one column right, under the first shape.
    writeText(stream, (i == 0 ? std::string(firstLead) : "|                     ") +
                          padRight(i == 0 ? lines[i] : " " + lines[i], kShapesColumn) + "|\n");
  }
}

// The rows of a layer table, each built in one buffer kept from row to row
// and written at once: a layer of many inputs gives rows of many kilobytes,
// which a new string a piece would allocate and copy again at every step.
class LayerRows {
 public:
  explicit LayerRows(std::ostream& stream) : stream_(stream) {}

  void write(const std::string& index, const std::string& layer, const std::string& shape,
             const std::string& inputLayers) {
    row_.assign(1, '|');
    if (index.size() < kLayerIndexColumn) row_.append(kLayerIndexColumn - index.size(), ' ');
    row_ += index;
    row_ += "  ";
    appendPadded(layer, kLayerColumn);
    appendPadded(shape, kOutputShapeColumn);
    appendPadded(inputLayers, kInputLayersColumn);
    row_ += "|\n";
    writeText(stream_, row_);
  }

 private:
  void appendPadded(const std::string& text, size_t width) {
    row_ += text;
    if (text.size() < width) row_.append(width - text.size(), ' ');
  }

  std::ostream& stream_;
  std::string row_;
};

void writeLayer(LayerRows& rows, const Report& report, const SummaryLayer& layer, size_t j,
                const std::string& inputs) {
  const std::string index = std::to_string(j);
  const std::string typeText = "(" + layer.layerType + ")";
  if (layer.isUnsupported) {
    rows.write(index, layer.layerName, shapeText(layer.srcShape), inputs);
    rows.write("", typeText, "", "");
    return;
  }
  // A bundle index that names no bundle has no recorded shapes.
  static const std::vector<SummaryShape> kNoShapes;
  const std::vector<SummaryShape>* recorded =
      report.graph != nullptr ? report.graph->bundleOutputShapes(layer.bundleIndex) : nullptr;
  const std::vector<SummaryShape>& shapes = recorded != nullptr ? *recorded : kNoShapes;
  for (size_t k = 0; k < shapes.size(); ++k) {
    const std::string name = k == 0 ? layer.layerName : k == 1 ? typeText : "";
    const std::string shape =
        (k == 0 ? "[" : " ") + shapeText(shapes[k]) + (k + 1 == shapes.size() ? "]" : ",");
    rows.write(k == 0 ? index : "", name, shape, k == 0 ? inputs : "");
  }
  if (shapes.size() < 2) rows.write("", typeText, "", "");
}

void writeVariant(std::ostream& stream, const Report& report, size_t i) {
  const SummaryVariant& variant = report.variants[i];
  writeText(stream, kRule);
  writeText(stream, "|                                   Model Variant #" +
                        padRight(std::to_string(i), kVariantIndexColumn) + "                                 |\n");
  writeText(stream, kRule);
  const std::string inputType = inputTypeText(report, variant.npuOnly);
  const std::string outputType = outputTypeText(report, variant.npuOnly);
  writeShapes(stream, "| Input  - Shapes   : ", variant.inputShapes);
  writeText(stream, "|          DataType : " + padRight(inputType, kShapesColumn) + "|\n");
  writeShapes(stream, "| Output - Shapes   : ", variant.outputShapes);
  writeText(stream, "|          DataType : " + padRight(outputType, kShapesColumn) + "|\n");
  writeText(stream, kRule);
  writeText(stream, "| Idx  Layer                                          Output shape          Input Layer |\n");
  writeText(stream, "|      (type)                                                               Idxes       |\n");
  writeText(stream, kRule);
  InputLayerTexts inputs(variant.layers);
  LayerRows rows(stream);
  for (size_t j = 0; j < variant.layers.size(); ++j) writeLayer(rows, report, variant.layers[j], j, inputs.next());
  writeText(stream, kRule);
}

}  // namespace

void writeReport(const Report& report, std::ostream& stream) {
  writeText(stream, kPathRule);
  writeText(stream, "| KPX File Path      | " + padRight(report.path, kPathColumn) + " |\n");
  writeText(stream, kPathRule);
  writeText(stream, "| Target Device(s)   | " + padRight(report.devices, kPathColumn) + " |\n");
  writeText(stream, kPathRule);
  writeText(stream, "\n");
  // A model without bundles has no cores to show: the table stays empty.
  static const std::vector<kpx::CoreConfig> kNoCores;
  stream << (report.firstBundle != nullptr ? report.firstBundle->getCores() : kNoCores);
  writeText(stream, "\n");
  writeText(stream, kVariantCountRule);
  writeText(stream, "                    |       Total Number of Model Variants: " +
                        padRight(std::to_string(report.variants.size()), kVariantCountColumn) + "   |\n");
  writeText(stream, kVariantCountRule);
  for (size_t i = 0; i < report.variants.size(); ++i) {
    if (i != 0) writeText(stream, "\n");
    writeVariant(stream, report, i);
  }
}

}  // namespace quenlark::summary

namespace kpx {

std::ostream& operator<<(std::ostream& stream, const std::vector<CoreConfig>& cores) {
  using quenlark::summary::padRight;
  using quenlark::summary::toString;
  using quenlark::summary::writeText;
  stream << std::left;
  writeText(stream, quenlark::summary::kRule);
  writeText(stream, "|                            Supported Core Modes and Cores                             |\n");
  writeText(stream, quenlark::summary::kCoreTableRule);
  writeText(stream, "| Core Mode  | Cluster   | Cores                                                        |\n");
  writeText(stream, quenlark::summary::kCoreTableRule);

  // Modes and clusters in increasing order, cores in list order.
  std::map<uint32_t, std::map<uint32_t, std::vector<uint32_t>>> groups;
  for (const CoreConfig& core : cores) groups[static_cast<uint32_t>(core.coreMode)][core.cluster].push_back(core.core);
  for (const auto& [mode, clusters] : groups) {
    // The public mode is one byte wide; a wider stored value is no mode.
    const auto modeValue = static_cast<quenlark::CoreMode>(mode <= 0xffu ? mode : 0xffu);
    bool firstRow = true;
    for (const auto& [cluster, coreValues] : clusters) {
      std::string coreList = "[";
      for (size_t i = 0; i < coreValues.size(); ++i)
        coreList += (i == 0 ? "" : ", ") + toString(static_cast<quenlark::Core>(coreValues[i]));
      coreList += "]";
      writeText(stream, "| " + padRight(firstRow ? toString(modeValue) : "", quenlark::summary::kCoreModeColumn) +
                            " | " + padRight(toString(static_cast<quenlark::Cluster>(cluster)),
                                             quenlark::summary::kClusterColumn) +
                            " | " + padRight(coreList, quenlark::summary::kCoresColumn) + " |\n");
      firstRow = false;
    }
    writeText(stream, quenlark::summary::kCoreTableRule);
  }
  return stream;
}

}  // namespace kpx
