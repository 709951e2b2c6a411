// The model as the watchdogs of its scheduler see it.

#include "model/launch/launch_placement.h"

namespace quenlark {

void LaunchPlacement::describeForWatchdogs(const ModelDescription& description, const IndexTables& tables,
                                           ActivationLayout& activations) {
  // The operations with their index tables, which the launch builds before
  // any Task runs, and the bundles at the addresses of this launch.
  watchdogView.opDescs = tables.operations();
  watchdogView.bundles = placedBundles(description);
  watchdogView.bundleCoreModes.clear();
  for (const ResolvedBundleConfig& resolved : description.resolvedConfigs())
    watchdogView.bundleCoreModes.push_back(static_cast<uint8_t>(resolved.coreMode));
  // The cores the accelerator chose under the Auto policy, when it did.
  watchdogView.targetCores = targetCoreIds(description);
  watchdogView.activationLayout = &activations;
  watchdogView.roads = description.requestRoads();
  watchdogView.relocatable = description.relocatable();
  watchdogView.supportBatchLLM = description.supportBatchLLM();
  watchdogView.configuredActivationSlots = description.config.getActivationSlots();
  watchdogView.dramBaseOffset = static_cast<uint32_t>(dramBaseOffset);
  // Only a relocatable model can be moved to a request's pinned buffers,
  // which the watchdogs look up under pinnedPrepMutex.
  watchdogView.pinnedImages = description.relocatable() ? &pinnedPreparations : nullptr;
  watchdogView.mutex = &pinnedPrepMutex;
  watchdogView.memoryPool = &memoryPool;
}

}  // namespace quenlark
