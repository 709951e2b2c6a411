#include "relocation/model_bundles.h"

#include <spdlog/spdlog.h>

namespace quenlark {

namespace {

bool enoughBundles(const kpx::Model& model, size_t descs, size_t bundles) {
  if (descs <= bundles && descs <= model.getBundles().size()) return true;
  SPDLOG_ERROR("[RELOCATION] {} NPU operations for {} relocated bundles of a model of {}.", descs, bundles,
               model.getBundles().size());
  return false;
}

}  // namespace

bool designateMovedCaches(const kpx::Model& model, std::span<const NPUOpDesc> descs, RelocatedModel& moved) {
  if (!enoughBundles(model, descs.size(), moved.bundles.size())) return false;
  std::vector<std::vector<kpx::CacheDesignation>> designations;
  designations.reserve(descs.size());
  for (size_t i = 0; i < descs.size(); ++i) {
    // Asked of a copy: what the descriptor designates follows the bundle it
    // points at, and the model's descriptors keep pointing at the model's.
    NPUOpDesc probe = descs[i];
    if (probe.setBundle(moved.bundles[i]) != StatusCode::OK) {
      SPDLOG_ERROR("[RELOCATION] NPU operation {} does not accept its relocated bundle.", i);
      return false;
    }
    designations.push_back(std::move(probe.cacheDesignations));
  }
  moved.cacheDesignations = std::move(designations);
  return true;
}

}  // namespace quenlark
