// Until the layer-graph library can describe bundles and read the model
// metadata, every bundle is described without output shapes and every
// variant is empty: no shapes, no layers, not NPU-only. The report keeps
// its whole layout; only the variant contents are missing.
#include "kpx/model.h"
#include "summary/summary_graph.h"

namespace quenlark {
namespace {

class PlaceholderGraph final : public SummaryGraph {
 public:
  StatusCode describeBundles(const kpx::Model& model, const Platform&) override {
    outputShapes_.assign(model.getBundles().size(), {});
    return StatusCode::OK;
  }

  StatusCode initVariant(const std::optional<std::string>&, uint64_t, uint64_t, SummaryVariant& variant) override {
    variant = SummaryVariant{};
    return StatusCode::OK;
  }

  const std::vector<SummaryShape>* bundleOutputShapes(uint32_t bundleIndex) const override {
    return bundleIndex < outputShapes_.size() ? &outputShapes_[bundleIndex] : nullptr;
  }

 private:
  std::vector<std::vector<SummaryShape>> outputShapes_;
};

}  // namespace

std::unique_ptr<SummaryGraph> makeSummaryGraph() { return std::make_unique<PlaceholderGraph>(); }

}  // namespace quenlark
