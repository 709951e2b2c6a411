// Expansion of a relocatable model for its core modes.

#include "model/description/model_description.h"
#include "relocation/expansion.h"

namespace quenlark {

StatusCode ModelDescription::expandModel(ActivationLayout& activations) {
  std::vector<BundleCopyConfig> copies;
  copies.reserve(resolvedConfigs_.size());
  for (const ResolvedBundleConfig& resolved : resolvedConfigs_)
    copies.push_back({static_cast<kpx::CoreMode>(resolved.coreMode), resolved.coreIds, resolved.clusters});
  // The expansion has logged why it could not be done.
  if (!expandRelocatableModel(kpxModel_, copies, targetCoreIds_, activations, *platform_))
    return StatusCode::Model_BrokenKPX;
  return StatusCode::OK;
}

}  // namespace quenlark
