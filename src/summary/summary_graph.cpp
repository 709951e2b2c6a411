// The layer graph the summary shows: one NPU operation description per
// bundle and, per model variant, the model description read from its
// metadata.
#include "summary/summary_graph.h"

#include <cstdint>
#include <vector>

#include "graph/model_desc.h"
#include "graph/npu_op_desc.h"
#include "kpx/model.h"

namespace quenlark {
namespace {

SummaryLayer summaryLayer(const OpDesc& op) {
  SummaryLayer layer;
  layer.layerName = op.layerName;
  layer.layerType = op.layerType;
  layer.inputList = op.inputList;
  layer.outputList = op.outputList;
  layer.srcShape = op.srcShape;
  layer.isUnsupported = op.isUnsupported;
  // The model description only accepts NPU layers that name a bundle.
  layer.bundleIndex = op.isUnsupported ? 0 : static_cast<uint32_t>(op.bundleIndex);
  return layer;
}

class ModelGraph final : public SummaryGraph {
 public:
  StatusCode describeBundles(const kpx::Model& model, const Platform& platform) override {
    bundles_.clear();
    bundles_.reserve(model.getBundles().size());
    for (const kpx::Bundle& bundle : model.getBundles()) {
      StatusCode sc = StatusCode::OK;
      bundles_.emplace_back(bundle, platform, sc);
      if (sc != StatusCode::OK) return sc;
    }
    return StatusCode::OK;
  }

  StatusCode initVariant(const std::optional<std::string>& payloadPath, uint64_t offset, uint64_t size,
                         SummaryVariant& variant) override {
    ModelDesc desc;
    const StatusCode sc = desc.init(payloadPath, bundles_, offset, size);
    if (sc != StatusCode::OK) return sc;
    variant.inputShapes = desc.getInputShapes();
    variant.outputShapes = desc.getOutputShapes();
    variant.npuOnly = desc.isNpuOnly();
    // A copy per layer, not per entry: the order may name a layer of many
    // input names millions of times.
    const LayerList& ops = desc.getOpDescs();
    constexpr size_t kNotYet = SIZE_MAX;
    std::vector<size_t> keys(ops.layerCount(), kNotYet);
    variant.layers = {};
    for (size_t i = 0; i < ops.size(); ++i) {
      size_t& key = keys[ops.key(i)];
      if (key == kNotYet) {
        key = variant.layers.add(summaryLayer(ops[i]));
      } else {
        variant.layers.again(key);
      }
    }
    return StatusCode::OK;
  }

  const std::vector<SummaryShape>* bundleOutputShapes(uint32_t bundleIndex) const override {
    return bundleIndex < bundles_.size() ? &bundles_[bundleIndex].outputSrcShapes : nullptr;
  }

 private:
  std::vector<NPUOpDesc> bundles_;
};

}  // namespace

std::unique_ptr<SummaryGraph> makeSummaryGraph() { return std::make_unique<ModelGraph>(); }

}  // namespace quenlark
