// The core mode Auto: each bundle runs in the one core mode it is compiled
// for.

#include <spdlog/spdlog.h>

#include "model/description/core_mode_resolution.h"

namespace quenlark {

StatusCode detectSupportedCoreMode(std::vector<ModelConfig>& configs, const kpx::Model& model,
                                   const Platform& platform) {
  const std::vector<kpx::Bundle>& bundles = model.getBundles();
  for (size_t i = 0; i < configs.size() && i < bundles.size(); ++i) {
    const std::vector<kpx::CoreConfig>& cores = bundles[i].getCores();
    // A bundle without designations has no mode to take either.
    bool oneMode = !cores.empty();
    for (const kpx::CoreConfig& core : cores) oneMode = oneMode && core.coreMode == cores.front().coreMode;
    if (!oneMode) {
      SPDLOG_ERROR(
          "`CoreMode::Auto` can be used only when each bundle of the KPX has exactly one core mode, but bundle {} has "
          "more than one. Please set the core mode explicitly.",
          i);
      return StatusCode::Model_KPXAndModelConfigNotMatch;
    }
    const kpx::CoreMode mode = cores.front().coreMode;

    std::vector<Cluster> clusters;
    std::vector<CoreId> coreIds;
    if (!bundles[i].getRelocationInfo().empty()) {
      // A relocatable bundle may run on any core of the hardware.
      for (const Platform::Cluster cluster : platform.getClusters()) {
        clusters.push_back(static_cast<Cluster>(cluster));
        for (const Platform::Core core : platform.getClusterInfo(cluster).getCores())
          if (core != Platform::Core::GlobalCore)
            coreIds.push_back({static_cast<Cluster>(cluster), static_cast<Core>(core)});
      }
    } else {
      for (const kpx::CoreConfig& core : cores) {
        if (core.core == kpx::kGlobalCore) clusters.push_back(static_cast<Cluster>(core.cluster));
        else coreIds.push_back({static_cast<Cluster>(core.cluster), static_cast<Core>(core.core)});
      }
    }

    // A setter that refuses its list logs why and leaves the copy in Auto,
    // which resolution then refuses for this bundle.
    ModelConfig config = configs[i];
    switch (mode) {
      case kpx::CoreMode::Single: (void)config.setSingleCoreMode(coreIds); break;
      case kpx::CoreMode::Multi: (void)config.setMultiCoreMode(clusters); break;
      case kpx::CoreMode::Global: {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        (void)config.setGlobalCoreMode(clusters);
#pragma GCC diagnostic pop
        break;
      }
      case kpx::CoreMode::Global4: (void)config.setGlobal4CoreMode(clusters); break;
      case kpx::CoreMode::Global8: (void)config.setGlobal8CoreMode(); break;
      default:
        SPDLOG_ERROR("The KPX contains an invalid CoreMode");
        return StatusCode::Model_KPXAndModelConfigNotMatch;
    }
    // A count the caller chose outlives the setter's.
    if (configs[i].getActivationSlots() >= 0) config.setActivationSlots(configs[i].getActivationSlots());
    configs[i] = std::move(config);
  }
  return StatusCode::OK;
}

}  // namespace quenlark
