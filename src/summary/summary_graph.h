#pragma once

// What the model summary needs of the layer graph: per bundle the NPU
// operation description (its output shapes) and per model variant the layer
// graph description (shapes, layers, whether it runs on the NPU alone).
// The summary reaches the layer graph only through this window, so the
// layer-graph library can answer it without the summary knowing its types.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/layer_order.h"
#include "quenlark/status_code.h"

namespace kpx {
class Model;
}

namespace quenlark {

class Platform;

using SummaryShape = std::vector<int64_t>;

// The fields of one layer the summary shows.
struct SummaryLayer {
  std::string layerName;
  std::string layerType;
  std::vector<std::string> inputList;
  std::vector<std::string> outputList;
  SummaryShape srcShape;       // host layers only
  bool isUnsupported = false;  // runs on the host, not on the NPU
  uint32_t bundleIndex = 0;    // NPU layers: the bundle that runs it
};

// A variant's layers in execution order, each kept once.
using SummaryLayerList = LayerOrder<SummaryLayer>;

// The fields of one model variant the summary shows.
struct SummaryVariant {
  std::vector<SummaryShape> inputShapes;
  std::vector<SummaryShape> outputShapes;
  SummaryLayerList layers;
  bool npuOnly = false;
};

class SummaryGraph {
 public:
  virtual ~SummaryGraph() = default;

  // Describes every bundle of the model, in bundle order; a status other
  // than OK names the first bundle that cannot be described.
  virtual StatusCode describeBundles(const kpx::Model& model, const Platform& platform) = 0;

  // Fills a variant from the metadata payload at (payloadPath, offset,
  // size), or the default description when there is no payload. Records in
  // each NPU layer's bundle description the output shapes of that layer.
  virtual StatusCode initVariant(const std::optional<std::string>& payloadPath, uint64_t offset, uint64_t size,
                                 SummaryVariant& variant) = 0;

  // The output shapes recorded for a bundle so far; null for an index that
  // names no bundle.
  virtual const std::vector<SummaryShape>* bundleOutputShapes(uint32_t bundleIndex) const = 0;
};

// The layer graph the report uses: the model graph library's descriptions.
std::unique_ptr<SummaryGraph> makeSummaryGraph();

}  // namespace quenlark
