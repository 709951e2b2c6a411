// The layer walk of a model description over its decoded metadata.
#include <cstddef>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "graph/detail/json_fields.h"
#include "graph/model_desc.h"
#include "graph/model_graph_dump.h"

namespace quenlark {
namespace {

using metadata::MetadataError;
using metadata::ObjectFields;
using Shapes = ModelDesc::Shapes;
Shapes readShapes(const ObjectFields& info) {
  const nlohmann::json& map = info.at("srcShapeMap");
  if (!map.is_object()) throw MetadataError("\"srcShapeMap\" of \"info\" is not a map");
  Shapes shapes;
  for (const auto& [name, shape] : map.items()) {
    shapes.emplace(name, metadata::toInt64List(shape, "\"" + name + "\" of \"srcShapeMap\""));
  }
  return shapes;
}

// `what` names the tensor in the message ("model input image").
const std::vector<int64_t>& shapeOf(const Shapes& shapes, const std::string& tensor, const std::string& what) {
  const auto found = shapes.find(tensor);
  if (found == shapes.end()) throw MetadataError("\"srcShapeMap\" holds no shape of " + what);
  return found->second;
}

constexpr size_t kNoLayer = static_cast<size_t>(-1);

}  // namespace

StatusCode ModelDesc::initFromDocument(const nlohmann::json& document, const std::vector<BundleIo>& bundles,
                                       std::vector<BundleBinding>& bindings) {
  Shapes shapes;
  std::vector<size_t> told(bundles.size(), kNoLayer);
  StatusCode sc = StatusCode::Model_BrokenKPX;
  try {
    sc = walkLayers(document, bundles, shapes, told);
  } catch (const MetadataError& e) {
    SPDLOG_ERROR("Broken model description metadata: {}", e.what());
  }
  // Each bundle ends up with the names of the last NPU layer that runs it,
  // also after a failure, where the layers read before it have told theirs.
  // Telling it only those once, rather than at every entry of the order that
  // runs another layer of it, keeps an order that switches between two
  // layers of a bundle from copying their names at each switch.
  for (size_t b = 0; b < told.size(); ++b) {
    if (told[b] == kNoLayer) continue;
    const OpDesc& layer = opDescs_.layer(told[b]);
    BundleBinding& binding = bindings.emplace_back();
    binding.bundleIndex = b;
    binding.inputNames = layer.inputList;
    binding.outputNames = layer.outputList;
    // Found when the layer was first read.
    for (const std::string& output : layer.outputList) binding.outputSrcShapes.push_back(shapes.at(output));
  }
  return sc;
}

StatusCode ModelDesc::walkLayers(const nlohmann::json& document, const std::vector<BundleIo>& bundles, Shapes& shapes,
                                 std::vector<size_t>& told) {
  const ObjectFields root(document, "the model description metadata");
  const ObjectFields info(root.at("info"), "\"info\"");
  modelInputList_ = info.stringList("modelInputList");
  modelOutputList_ = info.stringList("modelOutputList");
  shapes = readShapes(info);

  for (const std::string& name : modelInputList_) {
    std::vector<int64_t> shape = shapeOf(shapes, name, "model input " + name);
    srcShapes_.push_back(shape);
    // Without the batch dimension.
    if (shape.size() == 4) shape.erase(shape.begin());
    inputShapes_.push_back(std::move(shape));
  }
  for (const std::string& name : modelOutputList_) {
    std::vector<int64_t> shape = shapeOf(shapes, name, "model output " + name);
    if (!shape.empty() && shape.front() == 1) shape.erase(shape.begin());
    outputShapes_.push_back(std::move(shape));
  }

  // A developer switch: any value, even an empty one, names the file.
  const char* dumpPath = std::getenv("ZKRUNTIME_DEV_DUMP_GRAPH");
  std::optional<GraphDump> dump;
  if (dumpPath != nullptr) dump.emplace();

  // An absent (or null) layer order means no layers. Its names are read
  // where the document keeps them: an order may name a few layers hundreds
  // of thousands of times.
  static const nlohmann::json kNoOrder = nlohmann::json::array();
  const nlohmann::json* layerOrder = &kNoOrder;
  if (info.has("layerOrder") && !info.at("layerOrder").is_null()) {
    layerOrder = &info.at("layerOrder");
    const bool names = layerOrder->is_array() && std::all_of(layerOrder->begin(), layerOrder->end(),
                                                             [](const nlohmann::json& n) { return n.is_string(); });
    // The list's own reader names what is wrong.
    if (!names) (void)info.stringList("layerOrder");
  }
  int32_t supported = 0;
  size_t dumped = 0;
  // A layer the order names again is read once: its descriptor gives the
  // same layer each time, but for an NPU layer without a bundle index,
  // which takes the count of NPU layers before it. So a graph that runs a
  // layer many times costs its descriptor once, and an entry the key of a
  // layer. The names point into the document, which outlives the walk.
  std::unordered_map<std::string_view, size_t> keptByName;
  std::map<std::pair<std::string_view, int32_t>, size_t> keptByDefault;
  std::unordered_set<std::string_view> inputLayers;
  for (const nlohmann::json& entry : *layerOrder) {
    const std::string& name = entry.get_ref<const std::string&>();
    if (inputLayers.count(name) != 0) continue;
    std::optional<size_t> key;
    if (const auto kept = keptByName.find(name); kept != keptByName.end()) {
      key = kept->second;
    } else if (const auto byDefault = keptByDefault.find({name, supported}); byDefault != keptByDefault.end()) {
      key = byDefault->second;
    }
    if (key) {
      opDescs_.again(*key);
    } else {
      const auto descriptor = document.find(name);
      if (descriptor == document.end()) throw MetadataError("layer " + name + " of \"layerOrder\" has no descriptor");
      StatusCode sc = StatusCode::OK;
      OpDesc layer(*descriptor, supported, sc);
      if (sc != StatusCode::OK) return sc;
      // Only the exact lower-case name marks the model's own input layers.
      if (layer.layerType == "input") {
        inputLayers.insert(name);
        continue;
      }
      if (!layer.isUnsupported) {
        if (layer.bundleIndex < 0 || static_cast<size_t>(layer.bundleIndex) >= bundles.size()) {
          SPDLOG_ERROR("Layer {} names bundle {}, but the model has {} bundle(s)", layer.layerName,
                       layer.bundleIndex, bundles.size());
          return StatusCode::Model_BrokenKPX;
        }
        const BundleIo& io = bundles[static_cast<size_t>(layer.bundleIndex)];
        if (layer.inputList.size() != io.inputs || layer.outputList.size() != io.outputs) {
          SPDLOG_ERROR("Layer {} has {} input(s) and {} output(s), but bundle {} has {} and {}", layer.layerName,
                       layer.inputList.size(), layer.outputList.size(), layer.bundleIndex, io.inputs, io.outputs);
          return StatusCode::Model_BrokenKPX;
        }
        // What the layer will tell its bundle must be there when it runs.
        for (const std::string& output : layer.outputList)
          (void)shapeOf(shapes, output, "output " + output + " of layer " + layer.layerName);
      }
      const bool byDefault =
          !layer.isUnsupported && !ObjectFields(*descriptor, "layer " + name).has("bundleIndex");
      key = opDescs_.add(std::move(layer));
      if (byDefault) {
        keptByDefault.emplace(std::pair{std::string_view(name), supported}, *key);
      } else {
        keptByName.emplace(name, *key);
      }
    }
    const OpDesc& layer = opDescs_.layer(*key);
    if (!layer.isUnsupported) {
      told[static_cast<size_t>(layer.bundleIndex)] = *key;
      ++supported;
    }
    if (dump) dump->addLayer(layer, ++dumped);
  }
  if (dump) {
    // Written before the checks below, so that a graph they refuse can be
    // looked at.
    dump->finish(shapes, modelInputList_, modelOutputList_);
    writeFile(dumpPath, dump->text());
  }

  npuOnly_ = opDescs_.size() == 1 && supported == 1;
  if (npuOnly_) {
    if (modelInputList_ != opDescs_.front().inputList) {
      SPDLOG_ERROR(
          "NPU-only model input order mismatch: the model input order does not match the order expected by the NPU "
          "operation.");
      return StatusCode::Model_BrokenKPX;
    }
    if (modelOutputList_ != opDescs_.front().outputList) {
      SPDLOG_ERROR(
          "NPU-only model output order mismatch: the model output order does not match the order expected by the NPU "
          "operation.");
      return StatusCode::Model_BrokenKPX;
    }
  }

  bool found = false;
  for (size_t i = 0; i < opDescs_.size(); ++i) {
    if (opDescs_[i].isUnsupported) continue;
    if (!found) firstSupported_ = i;
    lastSupported_ = i;
    found = true;
  }
  if (!found) {
    SPDLOG_ERROR("The KPX file must contain at least one supported OpDesc, but none were found.");
    return StatusCode::Model_BrokenKPX;
  }

  if (info.has("supportBatchLLM")) supportBatchLLM_ = info.boolean("supportBatchLLM");
  return StatusCode::OK;
}

}  // namespace quenlark
