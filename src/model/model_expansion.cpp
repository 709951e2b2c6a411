// Expansion of a relocatable model for its core modes.

#include "model/model_impl.h"
#include "relocation/expansion.h"

namespace quenlark {

bool ModelImpl::expandModel() {
  std::vector<BundleCopyConfig> copies;
  copies.reserve(resolvedConfigs.size());
  for (const ResolvedBundleConfig& resolved : resolvedConfigs)
    copies.push_back({static_cast<kpx::CoreMode>(resolved.coreMode), resolved.coreIds, resolved.clusters});
  return expandRelocatableModel(kpxModel, copies, targetCoreIds, activationManager, *platform);
}

}  // namespace quenlark
