/*
 * Chooses how a model is laid out over cores. Each mode setter that takes arguments checks them
 * before it writes a field, so a refused call returns false and leaves the earlier configuration
 * in place. The mode setters overwrite one another, and the last accepted call decides the mode. A
 * slot count given through `setActivationSlots` belongs after the mode, because the auto,
 * core-list, cluster and Global8 setters write that field too. The forced NPU bundle and the async
 * pipeline flag stand apart: no mode setter touches them.
 */
#include "quenlark/model_config.h"

#include <algorithm>
#include <cstdint>

#include <spdlog/spdlog.h>

namespace quenlark {

namespace {

// Compares against the two accepted enumerators, so a number cast to Cluster is refused as well,
// and logged in hex.
bool checkClusterRange(Cluster cluster) {
  if (cluster == Cluster::Cluster0 || cluster == Cluster::Cluster1) return true;
  SPDLOG_ERROR("Invalid cluster: {:x} is not a valid cluster.", static_cast<uint32_t>(cluster));
  return false;
}

// `All` and `GlobalCore` are named values but not one selectable core, so each gets its own
// message; default catches the remaining values.
bool checkSingleCoreModeCoreId(Core core) {
  switch (core) {
    case Core::Core0:
    case Core::Core1:
    case Core::Core2:
    case Core::Core3:
      return true;
    case Core::All:
      SPDLOG_ERROR("Invalid core ID: `Core::All` is not a valid core.");
      return false;
    case Core::GlobalCore:
      SPDLOG_ERROR("Invalid core ID: `Core::GlobalCore` cannot be used in single-core mode.");
      return false;
    default:
      SPDLOG_ERROR("Invalid core ID: Core {:x} is not a valid core.", static_cast<uint32_t>(core));
      return false;
  }
}

bool checkClusters(const std::vector<Cluster>& clusters) {
  // The empty list needs its own test, since all_of is true for an empty range.
  if (clusters.empty()) {
    SPDLOG_ERROR("Invalid clusters: `clusters` must not be empty.");
    return false;
  }
  // Stops at the first bad cluster, so one call logs at most one of them.
  return std::all_of(clusters.begin(), clusters.end(), checkClusterRange);
}

}  // namespace

ModelConfig::ModelConfig() { setAutoCoreMode(); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// Delegates to the count-based setter, which logs a deprecation warning of its own after this one.
ModelConfig::ModelConfig(int num_cores) {
  SPDLOG_WARN(
      "`ModelConfig(int num_cores)` is deprecated and will be removed in a future release. Please use "
      "`ModelConfig()` and `ModelConfig::setSingleCoreMode(int num_cores)` instead.");
  setSingleCoreMode(num_cores);
}
#pragma GCC diagnostic pop

bool ModelConfig::setAutoCoreMode() {
  core_mode_ = CoreMode::Auto;
  allocation_policy_ = CoreAllocationPolicy::Manual;
  clusters_.clear();
  core_ids_.clear();
  num_cores_ = 0;
  // `setActivationSlots` refuses negative numbers, so -1 cannot be mistaken for a count requested
  // through it.
  activation_slots_ = -1;
  return true;
}

bool ModelConfig::setSingleCoreMode(int num_cores) {
  SPDLOG_WARN(
      "`setSingleCoreMode(int num_cores)` is deprecated and will be removed in a future release. Please use "
      "`ModelConfig::setSingleCoreMode(std::vector<CoreId> core_ids)` instead. Note that when using KPX v7 or "
      "later, this method configures all available cores regardless of the `num_cores` value.");
  if (num_cores < 1) {
    SPDLOG_ERROR("Invalid `num_cores` value: {}. The value must be >= 1 to enable single-core mode.", num_cores);
    return false;
  }
  // Under the Auto policy just the number of cores is kept, so core ids from an earlier call must
  // go.
  core_ids_.clear();
  core_mode_ = CoreMode::Single;
  allocation_policy_ = CoreAllocationPolicy::Auto;
  num_cores_ = num_cores;
  return true;
}

bool ModelConfig::setSingleCoreMode(std::vector<CoreId> core_ids) {
  if (core_ids.empty()) {
    SPDLOG_ERROR("Invalid core IDs: `core_ids` must not be empty.");
    return false;
  }
  for (const CoreId& id : core_ids)
    if (!checkClusterRange(id.cluster) || !checkSingleCoreModeCoreId(id.core)) return false;

  // unique drops only neighbouring equals, hence the sort. Cores {1, 0, 1} of one cluster become
  // {0, 1}, which gives num_cores_ 2 and 4 activation slots; without this step the repeat would
  // count as a third core.
  std::sort(core_ids.begin(), core_ids.end());
  core_ids.erase(std::unique(core_ids.begin(), core_ids.end()), core_ids.end());
  core_mode_ = CoreMode::Single;
  allocation_policy_ = CoreAllocationPolicy::Manual;
  core_ids_ = std::move(core_ids);
  // Reads the member, because the parameter has just been moved from.
  num_cores_ = static_cast<int>(core_ids_.size());
  activation_slots_ = 2 * num_cores_;
  return true;
}

bool ModelConfig::setClusterMode(CoreMode mode, std::vector<Cluster> clusters) {
  if (!checkClusters(clusters)) return false;
  core_mode_ = mode;
  allocation_policy_ = CoreAllocationPolicy::Manual;
  core_ids_.clear();
  clusters_ = std::move(clusters);
  num_cores_ = 0;
  // Two slots per listed cluster: {Cluster0, Cluster1} gives 4.
  activation_slots_ = 2 * static_cast<int>(clusters_.size());
  return true;
}

bool ModelConfig::setMultiCoreMode(std::vector<Cluster> clusters) {
  return setClusterMode(CoreMode::Multi, std::move(clusters));
}

bool ModelConfig::setGlobal4CoreMode(std::vector<Cluster> clusters) {
  return setClusterMode(CoreMode::Global4, std::move(clusters));
}

bool ModelConfig::setGlobalCoreMode(std::vector<Cluster> clusters) {
  SPDLOG_WARN("`setGlobalCoreMode` is deprecated. Please consider using `setGlobal8CoreMode` or `setGlobal4CoreMode` instead.");
  return setClusterMode(CoreMode::Global, std::move(clusters));
}

bool ModelConfig::setGlobal8CoreMode() {
  core_mode_ = CoreMode::Global8;
  allocation_policy_ = CoreAllocationPolicy::Manual;
  clusters_.clear();
  core_ids_.clear();
  num_cores_ = 0;
  // No cluster list is taken here, so the count is fixed, equal to that of a one-cluster list.
  activation_slots_ = 2;
  return true;
}

bool ModelConfig::forceSingleNPUBundle(int npu_bundle_index) {
  if (npu_bundle_index < -1) {
    SPDLOG_ERROR(
        "Invalid `npu_bundle_index` value: {}. It must be a non-negative integer to specify an NPU bundle or -1 to "
        "indicate that no single NPU bundle is enforced.",
        npu_bundle_index);
    return false;
  }
  forced_npu_bundle_index_ = npu_bundle_index;
  return true;
}

void ModelConfig::setActivationSlots(int num) {
  // Zero is accepted. A refused value keeps the previous count, and the log is the only sign of
  // it, as nothing is returned.
  if (num < 0) {
    SPDLOG_ERROR("Invalid activation slot num: {}. Must be >= 0.", num);
    return;
  }
  activation_slots_ = num;
}

void ModelConfig::setAsyncPipelineEnabled(bool enabled) { async_pipeline_enabled_ = enabled; }

}  // namespace quenlark
