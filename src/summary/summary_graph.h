#pragma once

// What the model summary needs of the layer graph: per bundle the NPU
// operation description (its output shapes) and per model variant the layer
// graph description (shapes, layers, whether it runs on the NPU alone).
// The summary reaches the layer graph only through this window, so the
// layer-graph library can answer it without the summary knowing its types.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// A variant's layers in execution order, each layer kept once however
// often the order names it, as the layer graph keeps them: a file spends two
// bytes on naming a layer again, and a copy per entry would make a summary's
// memory grow as entries times the layer's tensor names.
class SummaryLayerList {
 public:
  SummaryLayerList() = default;
  // Each layer once, in turn.
  SummaryLayerList(std::initializer_list<SummaryLayer> layers) {
    for (const SummaryLayer& layer : layers) add(layer);
  }

  // The entries of the order.
  size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  const SummaryLayer& operator[](size_t entry) const { return layers_[order_[entry]]; }
  // The layer an entry names, as a key shared by every entry that names it.
  size_t key(size_t entry) const { return order_[entry]; }

  // The layers, each once.
  size_t layerCount() const { return layers_.size(); }
  const SummaryLayer& layer(size_t key) const { return layers_[key]; }

  // Appends an entry of a new layer; its key, to name it again (`again`).
  size_t add(SummaryLayer layer) {
    layers_.push_back(std::move(layer));
    order_.push_back(static_cast<uint32_t>(layers_.size() - 1));
    return layers_.size() - 1;
  }
  // Appends another entry of a layer added before.
  void again(size_t key) { order_.push_back(static_cast<uint32_t>(key)); }

 private:
  std::vector<SummaryLayer> layers_;
  std::vector<uint32_t> order_;  // keys into layers_, in execution order
};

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
