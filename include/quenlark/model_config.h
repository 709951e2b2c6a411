#pragma once

#include <vector>

#include "quenlark/export.h"
#include "quenlark/type.h"

namespace quenlark {

// How a model is to be placed on the NPU. Setters validate; a rejected value
// is logged, reported by `false` where the setter has a result, and leaves
// the configuration exactly as it was.
class ZK_API ModelConfig {
 public:
  ModelConfig();
  [[deprecated("use ModelConfig() and setSingleCoreMode(std::vector<CoreId>)")]] explicit ModelConfig(int num_cores);

  bool setAutoCoreMode();
  [[deprecated("use setSingleCoreMode(std::vector<CoreId>)")]] bool setSingleCoreMode(int num_cores);
  bool setSingleCoreMode(std::vector<CoreId> core_ids);
  bool setMultiCoreMode(std::vector<Cluster> clusters);
  [[deprecated("use setGlobal8CoreMode or setGlobal4CoreMode")]] bool setGlobalCoreMode(std::vector<Cluster> clusters);
  bool setGlobal4CoreMode(std::vector<Cluster> clusters);
  bool setGlobal8CoreMode();

  bool forceSingleNPUBundle(int npu_bundle_index);
  void setActivationSlots(int num);
  void setAsyncPipelineEnabled(bool enabled);

  CoreMode getCoreMode() const { return core_mode_; }
  CoreAllocationPolicy getCoreAllocationPolicy() const { return allocation_policy_; }
  int getNumCores() const { return num_cores_; }
  int getForcedNPUBundleIndex() const { return forced_npu_bundle_index_; }
  bool getAsyncPipelineEnabled() const { return async_pipeline_enabled_; }
  int getActivationSlots() const { return activation_slots_; }
  const std::vector<CoreId>& getCoreIds() const { return core_ids_; }
  const std::vector<Cluster>& getClusters() const { return clusters_; }

 private:
  bool setClusterMode(CoreMode mode, std::vector<Cluster> clusters);

  CoreMode core_mode_ = CoreMode::Auto;
  CoreAllocationPolicy allocation_policy_ = CoreAllocationPolicy::Manual;
  std::vector<Cluster> clusters_;
  std::vector<CoreId> core_ids_;
  int num_cores_ = 0;
  int forced_npu_bundle_index_ = -1;
  bool async_pipeline_enabled_ = false;
  int activation_slots_ = 1;
};

}  // namespace quenlark
