// One resolved configuration per bundle: the configured core mode checked
// against the bundle's designations, its clusters and cores against the
// hardware.

#include <algorithm>

#include <spdlog/spdlog.h>

#include "model/description/core_mode_resolution.h"

namespace quenlark {

namespace {

// The two enums are separate types, so modes are compared by number. A bundle with no designations
// matches no mode.
bool designatesMode(const kpx::Bundle& bundle, CoreMode mode) {
  return std::any_of(bundle.getCores().begin(), bundle.getCores().end(), [mode](const kpx::CoreConfig& core) {
    return static_cast<uint32_t>(core.coreMode) == static_cast<uint32_t>(mode);
  });
}

bool clusterLess(Cluster a, Cluster b) { return static_cast<int32_t>(a) < static_cast<int32_t>(b); }

}  // namespace

// The device's clusters in ascending numeric order, whatever order the platform lists them in.
// Global8 takes this list as it stands, and the other cluster modes check against it.
std::vector<Cluster> deviceClusters(const Platform& platform) {
  std::vector<Cluster> clusters;
  for (const Platform::Cluster cluster : platform.getClusters()) clusters.push_back(static_cast<Cluster>(cluster));
  std::sort(clusters.begin(), clusters.end(), clusterLess);
  return clusters;
}

// The cores of each device cluster in one sorted list. Global cores stay in if the platform lists
// them; the Single branch filters them out itself.
std::vector<CoreId> deviceCores(const Platform& platform) {
  std::vector<CoreId> cores;
  for (const Platform::Cluster cluster : platform.getClusters())
    for (const Platform::Core core : platform.getClusterInfo(cluster).getCores())
      cores.push_back({static_cast<Cluster>(cluster), static_cast<Core>(core)});
  std::sort(cores.begin(), cores.end());
  return cores;
}

// Entry i of the result belongs to bundle i. At the first failure the loop stops and returns the
// entries resolved so far, so an incomplete list can come back and callers must look at status
// before using it.
std::vector<ResolvedBundleConfig> resolveConfig(const std::vector<ModelConfig>& configs, const kpx::Model& model,
                                                const Platform& platform, StatusCode& status) {
  status = StatusCode::OK;
  const std::vector<Cluster> clusters = deviceClusters(platform);
  const std::vector<CoreId> cores = deviceCores(platform);
  const std::string hardware = platform.getHardwareName();
  const std::vector<kpx::Bundle>& bundles = model.getBundles();

  std::vector<ResolvedBundleConfig> resolved;
  for (size_t i = 0; i < configs.size(); ++i) {
    const ModelConfig& config = configs[i];
    const CoreMode mode = config.getCoreMode();
    ResolvedBundleConfig r;
    r.coreMode = static_cast<InternalCoreMode>(mode);
    r.allocationPolicy = config.getCoreAllocationPolicy();
    r.coreIds = config.getCoreIds();
    r.clusters = config.getClusters();
    r.numCores = config.getNumCores();
    r.activationSlots = config.getActivationSlots();

    // The index test comes first, so bundles[i] is not read past the end. More configurations than
    // bundles therefore fail as a mismatch, like a mode the bundle does not designate.
    if (i >= bundles.size() || !designatesMode(bundles[i], mode)) {
      SPDLOG_ERROR("bundle[{}] doesn't support the core mode({})", i, static_cast<uint32_t>(mode));
      status = StatusCode::Model_KPXAndModelConfigNotMatch;
      return resolved;
    }

    switch (mode) {
      // Configured clusters and cores are ignored here: the mode takes the whole device.
      case CoreMode::Global8:
        r.clusters = clusters;
        r.coreIds = cores;
        r.numCores = static_cast<int32_t>(cores.size());
        break;
      case CoreMode::Multi:
      case CoreMode::Global:
      case CoreMode::Global4:
        // The clusters decide the cores, so a configured core list is dropped. With two distinct
        // clusters of five listed cores each, coreIds ends up with ten entries and numCores is 10.
        r.coreIds.clear();
        for (const Cluster cluster : r.clusters) {
          if (std::find(clusters.begin(), clusters.end(), cluster) == clusters.end()) {
            SPDLOG_ERROR("Invalid cluster: Cluster {:x} is not available on the {} device.",
                         static_cast<uint32_t>(cluster), hardware);
            status = StatusCode::Model_NoTargetCores;
            return resolved;
          }
          for (const CoreId& core : cores)
            if (core.cluster == cluster) r.coreIds.push_back(core);
        }
        // Cores were gathered in the configured cluster order; sorting makes the list the same
        // whichever cluster was named first.
        std::sort(r.coreIds.begin(), r.coreIds.end());
        r.numCores = static_cast<int32_t>(r.coreIds.size());
        break;
      case CoreMode::Single:
        // A manual list is only checked, not changed: its order, numCores and activationSlots stay
        // as configured.
        if (r.allocationPolicy == CoreAllocationPolicy::Manual) {
          for (const CoreId& core : r.coreIds) {
            if (std::find(cores.begin(), cores.end(), core) == cores.end()) {
              SPDLOG_ERROR("Invalid core ID: {{Cluster {:x}, Core {:x}}} is not available on the {} device.",
                           static_cast<uint32_t>(core.cluster), static_cast<uint32_t>(core.core), hardware);
              status = StatusCode::Model_NoTargetCores;
              return resolved;
            }
          }
        } else {
          // The accelerator picks at launch, so coreIds becomes every local core as a candidate,
          // while numCores stays the requested count. Asking for exactly as many as there are
          // passes; one more fails.
          std::vector<CoreId> local;
          for (const CoreId& core : cores)
            if (core.core != Core::GlobalCore) local.push_back(core);
          if (r.numCores > static_cast<int32_t>(local.size())) {
            SPDLOG_ERROR("Invalid `num_cores` value: {}. {} device has {} local cores.", r.numCores, hardware,
                         local.size());
            status = StatusCode::Model_NoTargetCores;
            return resolved;
          }
          // Two slots for each candidate core, not for each requested one: with 8 local cores and
          // numCores 3 this gives 16, replacing the configured value. It must be computed before
          // the move below, which leaves local with no dependable size.
          r.activationSlots = 2 * static_cast<int32_t>(local.size());
          r.coreIds = std::move(local);
        }
        break;
      case CoreMode::Auto:
        break;
      default:
        status = StatusCode::Model_NoTargetCores;
        return resolved;
    }
    resolved.push_back(std::move(r));
  }
  return resolved;
}

}  // namespace quenlark
