#pragma once

// What a model is: its file read, checked and described for the cores it
// runs on, per bundle and per model variant.
//
// Contract: creation builds it before the model is handed out, and from
// then on every thread reads it without a lock. Only a launch and a dispose
// change it, while they hold the model's use lock (LaunchPlacement) alone,
// so that no request and no other reader of these parts runs meanwhile:
// relocation moves the bundles of kpxModel and re-points npuOpDescs at
// them, the KV-cache list is rebuilt from the relocated descriptions, and
// under the Auto policy the accelerator's choice replaces targetCoreIds
// until dispose widens them again. The index tables of the bundles'
// buffers (NPUOpDesc::buildIndexTables) are built once, later than
// creation, also holding the use lock alone: by the first launch once it
// holds the card memory they describe, or for one bundle by the first
// conversion that needs them before any launch. A request reads them
// holding the use lock shared. Nothing else changes after creation. The
// model hands other components this object const; the launch-time writes go
// through the model's methods that hold the use lock.
//
// The NPU operation descriptions point into the bundles of kpxModel, so the
// object is never copied or moved.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "graph/activation_manager.h"
#include "graph/model_desc.h"
#include "graph/npu_op_desc.h"
#include "hwdep/hw_dep.h"
#include "kpx/model.h"
#include "model/cache_entry.h"
#include "model/resolved_config.h"
#include "quenlark/model_config.h"
#include "quenlark/status_code.h"
#include "quenlark/type.h"
#include "reposition/memory_format.h"

namespace quenlark {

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
  StatusCode describe(ActivationManager& activations);

  // The distinct core modes of the bundles, ascending.
  std::vector<InternalCoreMode> getCoreModes() const;
  // The quantisation of the variant's inputs as its first NPU layer's
  // bundle takes them, and of its outputs as its last NPU layer's bundle
  // gives them; the variant must be one of the model's.
  std::vector<Scale> getInputScale(size_t variant) const;
  std::vector<Scale> getOutputScale(size_t variant) const;
  // One record per KV cache, in the order of cacheEntries.
  std::vector<CacheInfo> getCacheInfos() const;
  bool isTarget(CoreId core) const;
  // The variant whose input shapes the request's fit, or -1 with
  // Model_ShapeMismatched (logged) in status.
  int32_t checkInputShapesAndfindMatchingVariantIndex(const std::vector<std::vector<int64_t>>& shapes,
                                                      MemoryFormat format, StatusCode& status) const;
  // Per target core, the lowest address of an input, output (both under the
  // cluster's global core in multi-core mode) or device-memory section on it,
  // and the device memory its sections and the inputs and outputs of every
  // activation slot, at their largest, span from there.
  std::map<CoreId, uint64_t> calcCoreMemoryBases() const;
  std::map<CoreId, uint64_t> calcCoreMemorySpans(const ActivationManager& activations) const;

  // What a launch and a dispose change (see the contract above).
  // Replaces the target cores with the accelerator's choice; refused
  // (false, logged) under the Manual policy, whose cores are fixed.
  bool setTargetCoreIds(const std::vector<CoreId>& coreIds);
  // Back to the cores of the configuration when the accelerator chose among
  // them at launch (a fixed-address model under the Auto policy).
  void restoreTargetCoreIds();
  // The KV caches of the descriptions' cache designations, in bundle order,
  // once more after relocation.
  void rebuildCacheEntries();
  // The index tables of every bundle, or of one; those built already stay.
  // Their cost follows the buffers the file describes, so creation never
  // builds them (see the contract above). Throws on an allocation that
  // fails.
  void buildIndexTables();
  void buildIndexTables(size_t bundle);

  // The members of the model's description, in the order of construction.
  const int32_t modelId;
  const std::string modelPath;
  kpx::Model kpxModel;
  std::optional<Platform> platform;
  const ModelConfig config;
  std::vector<ResolvedBundleConfig> resolvedConfigs;  // per bundle
  std::vector<CoreId> targetCoreIds;
  std::vector<ModelDesc> modelDescs;  // per variant
  std::vector<NPUOpDesc> npuOpDescs;  // per bundle
  // Per variant: the inputs of the bundle its first NPU layer runs on, the
  // outputs of the bundle of its last.
  std::vector<std::vector<BufferInfo>> inputBufferInfos;
  std::vector<std::vector<BufferInfo>> outputBufferInfos;
  bool relocatable = false;
  std::vector<CacheEntry> cacheEntries;
  // Per variant: the type a user hands over its inputs in, and gets its
  // outputs in.
  std::vector<DataType> inputDataTypes;
  std::vector<DataType> outputDataTypes;
  // Per bundle: every input (output) stays in device memory.
  std::vector<bool> bundleInputsInNPU;
  std::vector<bool> bundleOutputsInNPU;
  bool supportBatchLLM = false;
  bool gcScenarioAvailable = false;

 private:
  // The creation steps, in order; each logs its failure and returns its
  // code.
  StatusCode load();
  StatusCode narrowToForcedBundle();
  StatusCode checkFile();
  StatusCode resolveCores();
  StatusCode matchConfig();
  StatusCode narrowToCoreModes();
  StatusCode initializeActivations(ActivationManager& activations);
  StatusCode describeBundles();
  StatusCode describeVariants();
  StatusCode checkAsyncPipeline() const;
  // The flags derived from the finished descriptions.
  void finishCreation();

  // Expands a relocatable model's bundles for its core modes;
  // Model_BrokenKPX (logged) when they cannot be.
  StatusCode expandModel(ActivationManager& activations);
  // Appends the KV caches of the descriptions' cache designations.
  void buildCacheEntries();
};

}  // namespace quenlark
