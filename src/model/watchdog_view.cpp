// The model as the watchdogs of its scheduler see it.

#include "model/model_impl.h"

namespace quenlark {

void ModelImpl::describeForWatchdogs() {
  watchdogView.opDescs = npuOpDescs;
  watchdogView.bundleCoreModes.clear();
  for (const ResolvedBundleConfig& resolved : resolvedConfigs)
    watchdogView.bundleCoreModes.push_back(static_cast<uint8_t>(resolved.coreMode));
  // The cores the accelerator chose under the Auto policy, when it did.
  watchdogView.targetCores = targetCoreIds;
  watchdogView.activationManager = &activationManager;
  watchdogView.relocatable = relocatable;
  watchdogView.supportBatchLLM = supportBatchLLM;
  watchdogView.configuredActivationSlots = config.getActivationSlots();
  watchdogView.dramBaseOffset = static_cast<uint32_t>(dramBaseOffset);
  // Only a relocatable model can be moved to a request's pinned buffers.
  watchdogView.pinnedImages = relocatable ? &pinnedPreparations : nullptr;
  watchdogView.mutex = &pinnedPrepMutex;
  watchdogView.memoryPool = &memoryPool;
}

}  // namespace quenlark
