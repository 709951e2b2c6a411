// The layer walk of a model description over its decoded metadata.
#include <cstddef>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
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
using Shapes = std::map<std::string, std::vector<int64_t>>;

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

}  // namespace

StatusCode ModelDesc::initFromDocument(const nlohmann::json& document, const std::vector<BundleIo>& bundles,
                                       std::vector<BundleBinding>& bindings) {
  try {
    return walkLayers(document, bundles, bindings);
  } catch (const MetadataError& e) {
    SPDLOG_ERROR("Broken model description metadata: {}", e.what());
    return StatusCode::Model_BrokenKPX;
  }
}

StatusCode ModelDesc::walkLayers(const nlohmann::json& document, const std::vector<BundleIo>& bundles,
                                 std::vector<BundleBinding>& bindings) {
  const ObjectFields root(document, "the model description metadata");
  const ObjectFields info(root.at("info"), "\"info\"");
  modelInputList_ = info.stringList("modelInputList");
  modelOutputList_ = info.stringList("modelOutputList");
  const Shapes shapes = readShapes(info);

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

  // An absent (or null) layer order means no layers.
  std::vector<std::string> layerOrder;
  if (info.has("layerOrder") && !info.at("layerOrder").is_null()) layerOrder = info.stringList("layerOrder");
  int32_t supported = 0;
  size_t dumped = 0;
  // A layer the order names again is read once: its descriptor gives the
  // same layer each time, but for an NPU layer without a bundle index,
  // which takes the count of NPU layers before it. So a graph that runs a
  // layer many times costs its descriptor once, and tells the layer's
  // bundle again only where another layer told it since.
  std::map<std::string, size_t> keptByName;
  std::map<std::pair<std::string, int32_t>, size_t> keptByDefault;
  std::set<std::string> inputLayers;
  constexpr size_t kNoLayer = static_cast<size_t>(-1);
  std::vector<size_t> lastTold(bundles.size(), kNoLayer);
  for (const std::string& name : layerOrder) {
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
      }
      const bool byDefault =
          !layer.isUnsupported && !ObjectFields(*descriptor, "layer " + name).has("bundleIndex");
      key = opDescs_.add(std::move(layer));
      if (byDefault) {
        keptByDefault.emplace(std::pair{name, supported}, *key);
      } else {
        keptByName.emplace(name, *key);
      }
    }
    const OpDesc& layer = opDescs_.layer(*key);
    if (!layer.isUnsupported) {
      size_t& told = lastTold[static_cast<size_t>(layer.bundleIndex)];
      if (told != *key) {
        BundleBinding binding;
        binding.bundleIndex = static_cast<size_t>(layer.bundleIndex);
        binding.inputNames = layer.inputList;
        binding.outputNames = layer.outputList;
        for (const std::string& output : layer.outputList) {
          binding.outputSrcShapes.push_back(
              shapeOf(shapes, output, "output " + output + " of layer " + layer.layerName));
        }
        bindings.push_back(std::move(binding));
        told = *key;
      }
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
