#pragma once

// What a model is: its file read, checked and described for the cores it
// runs on, per bundle and per model variant.
//
// Contract: creation builds it before the model is handed out, and nothing
// changes it afterwards: every member is const or reached through a const
// accessor, so every thread reads it without a lock. What a launch makes or
// changes of it is the launch's own (LaunchPlacement): the bundles moved to
// the device memory the launch was given and the KV caches they place, and
// the cores the accelerator chose under the Auto policy. What is kept here
// is the model as its file places it: kpxModel's bundles at the addresses
// the file (or, for a relocatable model, its expansion) gives them, the
// target cores of the configuration, the KV caches of those bundles. The
// index tables of the bundles' buffers, which cost as much as the buffers,
// are built later than creation and kept apart (IndexTables, in
// index_tables.h); the NPU operation descriptions here have none. Creation
// and launch read the descriptions here; requests read IndexTables' copies
// alone, so that a request never finds an operation without the tables
// another part of it relies on.
//
// The NPU operation descriptions point into the bundles of kpxModel, so the
// object is never copied or moved.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/device_memories.h"
#include "graph/activation_layout.h"
#include "graph/model_desc.h"
#include "graph/npu_op_desc.h"
#include "hwdep/hw_dep.h"
#include "kpx/model.h"
#include "model/description/cache_entry.h"
#include "model/description/resolved_config.h"
#include "quenlark/model_config.h"
#include "quenlark/status_code.h"
#include "quenlark/type.h"
#include "reposition/memory_format.h"

namespace quenlark {

// What a model of fixed addresses claims of one device memory: from the
// lowest to the furthest byte its sections and the inputs and outputs of
// every activation slot, at their largest, take there (`range`, with the
// memory it lies in). `cores` are the target cores whose placements lie
// there, in target order: each needs the claim, and a core whose
// placements lie in several memories needs each of their claims. `parts`,
// one per core, are what each needs of it: the same from the lowest to the
// furthest byte of that core's own placements there, so that a launch that
// runs on some of the cores only holds what those take.
struct MemoryClaim {
  std::vector<CoreId> cores;
  FixedMemoryClaim range;
  std::vector<FixedMemoryClaim> parts;
  // Its furthest byte lies past the address space, where no card has memory.
  bool pastAddressSpace = false;
};

class ModelDescription {
 public:
  // An empty description numbered with the next value of the process-wide
  // model counter: every attempt at a model uses up a number.
  ModelDescription(const std::string& path, const ModelConfig& modelConfig);
  ModelDescription(const ModelDescription&) = delete;
  ModelDescription& operator=(const ModelDescription&) = delete;

  // Creation: reads, checks and describes the file at modelPath for the
  // configuration, in the order of the steps below; the first failure is
  // logged and ends it with its code. The activation slots are the request
  // path's; creation sizes them for the model.
  StatusCode describe(ActivationLayout& activations);

  // The distinct core modes of the bundles, ascending.
  std::vector<InternalCoreMode> getCoreModes() const;
  // The quantisation of the variant's inputs as its first NPU layer's
  // bundle takes them, and of its outputs as its last NPU layer's bundle
  // gives them; the variant must be one of the model's.
  std::vector<Scale> getInputScale(size_t variant) const;
  std::vector<Scale> getOutputScale(size_t variant) const;
  // Whether the core is one of the configuration's target cores.
  bool isTarget(CoreId core) const;
  // The variant whose input shapes the request's fit, or -1 with
  // Model_ShapeMismatched (logged) in status.
  int32_t checkInputShapesAndfindMatchingVariantIndex(const std::vector<std::vector<int64_t>>& shapes,
                                                      MemoryFormat format, StatusCode& status) const;
  // The device memory a launch claims for a model of fixed addresses: one
  // claim per device memory the target cores' inputs, outputs and sections
  // lie in, in the order of the first target core of each
  // (memory_claims.cpp).
  std::vector<MemoryClaim> calcMemoryClaims(const ActivationLayout& activations) const;

  // The members of the model's description.
  const int32_t modelId;
  const std::string modelPath;
  const kpx::Model& kpxModel() const { return kpxModel_; }
  // Present once creation read the file's hardware.
  const std::optional<Platform>& platform() const { return platform_; }
  const ModelConfig config;
  const std::vector<ResolvedBundleConfig>& resolvedConfigs() const { return resolvedConfigs_; }  // per bundle
  // The cores of the configuration the model may run on; a launch under the
  // Auto policy runs on the accelerator's choice among them.
  const std::vector<CoreId>& targetCoreIds() const { return targetCoreIds_; }
  const std::vector<ModelDesc>& modelDescs() const { return modelDescs_; }  // per variant
  // Per bundle, without index tables, for creation and launch; requests
  // read IndexTables (see the contract above).
  const std::vector<NPUOpDesc>& npuOpDescs() const { return npuOpDescs_; }
  // Per variant: the inputs of the bundle its first NPU layer runs on, the
  // outputs of the bundle of its last.
  const std::vector<std::vector<BufferInfo>>& inputBufferInfos() const { return inputBufferInfos_; }
  const std::vector<std::vector<BufferInfo>>& outputBufferInfos() const { return outputBufferInfos_; }
  bool relocatable() const { return relocatable_; }
  // The KV caches of the bundles' cache designations, in bundle order.
  const std::vector<CacheEntry>& cacheEntries() const { return cacheEntries_; }
  // Per variant: the type a user hands over its inputs in, and gets its
  // outputs in.
  const std::vector<DataType>& inputDataTypes() const { return inputDataTypes_; }
  const std::vector<DataType>& outputDataTypes() const { return outputDataTypes_; }
  // Per bundle: every input (output) stays in device memory.
  const std::vector<bool>& bundleInputsInNPU() const { return bundleInputsInNPU_; }
  const std::vector<bool>& bundleOutputsInNPU() const { return bundleOutputsInNPU_; }
  bool supportBatchLLM() const { return supportBatchLLM_; }
  bool gcScenarioAvailable() const { return gcScenarioAvailable_; }
  // Per variant, the bundles its requests run, in order: its NPU layers'
  // bundles in layer order. What the walk of its layer graph posts, the
  // activation layout finds the hand-overs of, and the scheduler keeps a
  // request's core and slot along.
  const std::vector<RequestRoad>& requestRoads() const { return requestRoads_; }

 private:
  // The creation steps, in order (a model of fixed addresses describes its
  // bundles before its activations); each logs its failure and returns its
  // code.
  StatusCode load();
  StatusCode narrowToForcedBundle();
  StatusCode checkFile();
  StatusCode resolveCores();
  StatusCode matchConfig();
  StatusCode narrowToCoreModes();
  StatusCode initializeActivations(ActivationLayout& activations);
  StatusCode describeBundles();
  // Every section written for a target core lies in the device memory a
  // launch will claim for the model or in on-chip memory of a target core;
  // Model_BrokenKPX (logged) otherwise.
  StatusCode checkSectionPlacement(const ActivationLayout& activations) const;
  StatusCode describeVariants();
  StatusCode checkAsyncPipeline() const;
  // The flags derived from the finished descriptions.
  void finishCreation();

  // Expands a relocatable model's bundles for its core modes;
  // Model_BrokenKPX (logged) when they cannot be.
  StatusCode expandModel(ActivationLayout& activations);
  // Appends the KV caches of the descriptions' cache designations.
  void buildCacheEntries();

  friend struct ModelCoreTestPeer;

  // What the accessors above give, written by the creation steps only.
  kpx::Model kpxModel_;
  std::optional<Platform> platform_;
  std::vector<ResolvedBundleConfig> resolvedConfigs_;
  std::vector<CoreId> targetCoreIds_;
  std::vector<ModelDesc> modelDescs_;
  std::vector<NPUOpDesc> npuOpDescs_;
  std::vector<std::vector<BufferInfo>> inputBufferInfos_;
  std::vector<std::vector<BufferInfo>> outputBufferInfos_;
  bool relocatable_ = false;
  std::vector<CacheEntry> cacheEntries_;
  std::vector<DataType> inputDataTypes_;
  std::vector<DataType> outputDataTypes_;
  std::vector<bool> bundleInputsInNPU_;
  std::vector<bool> bundleOutputsInNPU_;
  bool supportBatchLLM_ = false;
  bool gcScenarioAvailable_ = false;
  std::vector<RequestRoad> requestRoads_;
};

}  // namespace quenlark
