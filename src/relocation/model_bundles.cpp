#include "relocation/model_bundles.h"

#include <spdlog/spdlog.h>

namespace quenlark {

bool replaceModelBundles(kpx::Model& model, std::span<NPUOpDesc> descs, std::vector<kpx::Bundle> bundles) {
  if (descs.size() > bundles.size() || descs.size() > model.getBundles().size()) {
    SPDLOG_ERROR("[RELOCATION] {} NPU operations for {} relocated bundles of a model of {}.", descs.size(),
                 bundles.size(), model.getBundles().size());
    return false;
  }
  // Moving the vectors moves their storage, not the bundles in it: the old
  // bundles keep their addresses while they are set aside, so descriptors not
  // yet re-pointed stay valid and a restore needs no copy.
  std::vector<kpx::Bundle> previous = std::move(model.getBundles());
  model.setBundles(std::move(bundles));
  for (size_t i = 0; i < descs.size(); ++i) {
    if (descs[i].setBundle(model.getBundles()[i]) == StatusCode::OK) continue;
    SPDLOG_ERROR("[RELOCATION] NPU operation {} does not accept its relocated bundle.", i);
    model.setBundles(std::move(previous));
    for (size_t j = 0; j <= i; ++j) {
      if (descs[j].setBundle(model.getBundles()[j]) != StatusCode::OK)
        SPDLOG_ERROR("[RELOCATION] NPU operation {} does not accept its previous bundle again.", j);
    }
    return false;
  }
  return true;
}

}  // namespace quenlark
