#pragma once

// The model object: a model file read, checked and described for the cores
// it will run on, ready to be launched on an accelerator.

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "device/acc_impl.h"
#include "device/memory_pool.h"
#include "device/task.h"
#include "device/task_queue.h"
#include "exec/pinned_image_cache.h"
#include "exec/watchdog_model_view.h"
#include "graph/activation_manager.h"
#include "graph/model_desc.h"
#include "graph/npu_op_desc.h"
#include "hwdep/hw_dep.h"
#include "kestrel/tensor.h"
#include "kpx/model.h"
#include "model/cache_entry.h"
#include "model/resolved_config.h"
#include "quenlark/model_config.h"
#include "quenlark/ndarray.h"
#include "quenlark/status_code.h"
#include "quenlark/type.h"
#include "relocation/relocation_records.h"
#include "reposition/memory_format.h"

namespace quenlark {

class ModelImpl;

// What a handle to one model variant holds: the variant's index, checked
// when the handle was made, and the model, which it does not keep alive.
struct ModelVariant {
  int32_t index = 0;
  ModelImpl* model = nullptr;
};

// Made only by create, which hands it out fully described or not at all.
// After creation the descriptions stay fixed; launch and dispose move the
// model between its launched and unlaunched states. Launch and dispose run
// on the caller's thread and must not overlap each other or an inference
// on the same model; the accelerator reaches a launched model through the
// AcceleratedModel interface.
//
// The members are the state that launch, inference and relocation read and
// fill; their order is the order of construction (destruction runs the other
// way). The NPU operation descriptions point into the bundles of kpxModel,
// so the object is never copied or moved.
class ModelImpl final : public AcceleratedModel {
 public:
  // A new model numbered with the next value of the process-wide model
  // counter; only create constructs one.
  ModelImpl(const std::string& path, const ModelConfig& modelConfig);
  // Disposes the model first.
  ~ModelImpl() override;
  ModelImpl(const ModelImpl&) = delete;
  ModelImpl& operator=(const ModelImpl&) = delete;

  // Reads, checks and describes the model file at path for the
  // configuration. Null, with the reason logged and its code in status, when
  // it cannot; every attempt uses up a model number.
  static std::unique_ptr<ModelImpl> create(const std::string& path, const ModelConfig& config, StatusCode& status);

  // The distinct core modes of the bundles, ascending.
  std::vector<InternalCoreMode> getCoreModes() const;

  // The variant of that index; Model_InvalidVariantIdx, logged, for an index
  // outside the model's variants.
  std::optional<ModelVariant> getModelVariantHandle(int32_t index, StatusCode& status);

  // The quantisation of the variant's inputs as its first NPU layer's
  // bundle takes them, and of its outputs as its last NPU layer's bundle
  // gives them; the variant must be one of the model's.
  std::vector<Scale> getInputScale(size_t variant) const;
  std::vector<Scale> getOutputScale(size_t variant) const;
  // One record per KV cache, in the order of cacheEntries.
  std::vector<CacheInfo> getCacheInfos() const;

  // Replaces the target cores with the accelerator's choice; refused
  // (false, logged) under the Manual policy, whose cores are fixed.
  bool setTargetCoreIds(const std::vector<CoreId>& coreIds);
  bool isTarget(CoreId core) const;
  // The target cores of the bundle once launched, before that every target
  // core. The bundle must be one of the model's.
  const std::vector<CoreId>& getBundleTargetCoreIds(int bundle) const;
  // Per bundle the target cores its core mode runs on; Model_NoTargetCores,
  // logged, when a bundle keeps none.
  StatusCode buildBundleTargetCoreIds();

  // Binds the model to the accelerator: places it on the card (device
  // memory, relocation, section upload, task queue and scheduler), then
  // prepares what inference needs on the host. A launch that fails leaves
  // nothing of the model on the accelerator, in the pool or in the binary
  // lists, and no accelerator set.
  StatusCode launch(AcceleratorImpl& acc);
  // Detaches the model's NPU-resident data and undoes a launch; OK at once
  // for a model that is not launched. The accelerator's status.
  StatusCode dispose() override;
  std::string filePath() const override { return modelPath; }
  std::unique_ptr<ModelScheduler> createScheduler(AcceleratorImpl& acc) override;
  // Drops every pinned-memory entry that names the address, with its device
  // memory and host buffers.
  void onBufferReleased(uint64_t address) override;
  // The watchdog of that core and core mode on the model's accelerator;
  // null when the model has no accelerator or no such watchdog.
  NPUWatchdog* findWatchdog(CoreId core, uint8_t mode);

  // Moves a relocatable model to the device memory its blocks were given
  // (block base -> placed memory) and keeps the patch records; false
  // (logged) with the model unchanged when the placement does not fit.
  bool relocateModel(const BlockPlacement& placement);
  // Moves a fixed-address model to the one chunk it was granted (requested
  // address -> granted memory); false (logged) with the model unchanged.
  bool relocateOldModel(const BlockPlacement& placement);
  // Per target core, the lowest input address on it (under the cluster's
  // global core in multi-core mode), and the device memory its sections
  // span from there.
  std::map<CoreId, uint64_t> calcCoreMemoryBases() const;
  std::map<CoreId, uint64_t> calcCoreMemorySpans() const;
  // Writes the device-memory sections (IMEM CACHE and every DDR kind) to
  // every target core they name, a relocatable model's DDR IMEM programs
  // patched for their relocated addresses.
  StatusCode uploadBinaries(AcceleratorImpl& acc);

  // The launch steps that keep binaries on the host; each gives back what it
  // took when it fails.
  StatusCode initializeNPUBinBuffers();
  StatusCode loadHostSectionBinaries();
  StatusCode initPinnedInferBundlePrepManager();
  StatusCode initializeGCExecutorManager();
  void freeNpuBinBuffers();
  void freeHostSectionSets();
  void freePinnedPrepEntries();
  // Fills the view's descriptions for the cores the placement settled on;
  // the programs follow in the launch's host-side steps.
  void describeForWatchdogs();
  // Synchronous inference of host arrays, or of raw pointers beside their
  // shapes; the outputs are resized and filled. Eight instantiations exist,
  // declared in model/model_infer.h.
  template <typename In, typename Out>
  StatusCode infer(const std::vector<NDArray<In>>& inputs, std::vector<NDArray<Out>>& outputs, MemoryFormat format,
                   uint32_t cacheSize, const std::vector<BatchParam>& params);
  template <typename In, typename Out>
  StatusCode infer(const std::vector<In*>& inputs, std::vector<std::vector<Out>>& outputs,
                   const std::vector<std::vector<int64_t>>& shapes, MemoryFormat format, uint32_t cacheSize,
                   const std::vector<BatchParam>& params);

  // The variant whose input shapes the request's fit, or -1 with
  // Model_ShapeMismatched (logged) in status.
  int32_t checkInputShapesAndfindMatchingVariantIndex(const std::vector<std::vector<int64_t>>& shapes,
                                                      MemoryFormat format, StatusCode& status) const;

  // Cuts the request's buffers ([input or output][batch item]) into Tasks
  // of the bundle, posts them and appends one future per posted Task.
  // Model_NotLaunched once the queue refuses; Model_ShapeMismatched
  // (logged, nothing posted) for lists that do not fit the bundle. The
  // caller holds the model in use (useMutex) and keeps info alive until
  // every future has been waited for.
  StatusCode enqueueNPUTasks(const std::vector<std::vector<TrackedBuffer>>& inputs,
                             const std::vector<std::vector<TrackedBuffer>>& outputs, int32_t bundle, InferInfo* info,
                             int32_t lastBundle, uint64_t requestId, std::vector<std::future<bool>>& futures);
  // Runs one NPU operation on host tensors (batch first) into output
  // tensors the caller sized from info; returns once no Task of it runs.
  StatusCode runNPUOp(const std::vector<kestrel::Tensor>& inputs, std::vector<kestrel::Tensor>& outputs,
                      int32_t bundle, MemoryFormat format, InferInfo* info, int32_t lastBundle, uint64_t requestId);
  StatusCode runNPUOpDirect(const std::vector<kestrel::Tensor>& inputs, std::vector<kestrel::Tensor>& outputs,
                            int32_t bundle, MemoryFormat format, InferInfo* info, int32_t lastBundle,
                            uint64_t requestId);

  // Held shared by a request for its whole run, exclusively by launch and
  // dispose: a model is never taken off its accelerator (queue, pool,
  // scheduler) under a running request.
  std::shared_mutex useMutex;
  // What the scheduler made at the last launch's registration reported.
  StatusCode schedulerStatus = StatusCode::OK;
  std::atomic<uint64_t> requestIdCounter{0};
  // Guards pinnedPreparations once the model is launched; the watchdogs
  // take it too.
  Mutex pinnedPrepMutex;
  // Guarded by npuDataMutex; the data themselves belong to their handles.
  std::set<NPUDataImpl*> npuDataSet;
  std::mutex npuDataMutex;
  const int32_t modelId;
  const std::string modelPath;
  kpx::Model kpxModel;
  std::optional<Platform> platform;
  const ModelConfig config;
  std::vector<ResolvedBundleConfig> resolvedConfigs;  // per bundle
  std::vector<CoreId> targetCoreIds;
  std::vector<std::vector<CoreId>> bundleTargetCoreIds;  // per bundle, while launched
  TaskQueue<Task>* taskQueue = nullptr;  // the accelerator's, while launched
  std::vector<ModelDesc> modelDescs;     // per variant
  std::vector<NPUOpDesc> npuOpDescs;     // per bundle
  // Per variant: the inputs of the bundle its first NPU layer runs on, the
  // outputs of the bundle of its last.
  std::vector<std::vector<BufferInfo>> inputBufferInfos;
  std::vector<std::vector<BufferInfo>> outputBufferInfos;
  // What the watchdogs of the model's scheduler read, from the registration
  // with the accelerator to dispose. Its programs, per bundle while
  // launched, are the program the bundle's cores load and the programs run
  // in place of it with what restores it; every chunk's bytes are a buffer
  // of the pool, and one buffer may serve several cores' chunks.
  WatchdogModelView watchdogView;
  bool relocatable = false;
  // Per bundle of a relocatable model, the patch records of its main
  // programs, of its init-start programs, and of the main programs' accesses
  // to activations; made when it is relocated at launch.
  std::vector<ProgramRelocations> programRelocations;
  std::vector<ProgramRelocations> initStartRelocations;
  std::vector<ProgramRelocations> activationRelocations;
  // Built by the launch of a relocatable model: per bundle and core what
  // pinned-memory inference relocates, and the images made from it.
  PinnedImageCache pinnedPreparations;
  AcceleratorImpl* accelerator = nullptr;  // of the last launch
  // Host buffers of the model's requests, from the accelerator once launched.
  MemoryPool memoryPool;
  bool launched = false;
  ActivationManager activationManager;
  std::vector<CacheEntry> cacheEntries;
  // Per variant: the type a user hands over its inputs in, and gets its
  // outputs in.
  std::vector<DataType> inputDataTypes;
  std::vector<DataType> outputDataTypes;
  int32_t dramBaseOffset = 0;
  // Per bundle: every input (output) stays in device memory.
  std::vector<bool> bundleInputsInNPU;
  std::vector<bool> bundleOutputsInNPU;
  bool supportBatchLLM = false;
  bool gcScenarioAvailable = false;

 private:
  // The creation steps after the object was made, in order; each logs its
  // failure and returns its code.
  StatusCode load();
  StatusCode narrowToForcedBundle();
  StatusCode checkFile();
  StatusCode resolveCores();
  StatusCode matchConfig();
  StatusCode narrowToCoreModes();
  StatusCode initializeActivations();
  StatusCode describeBundles();
  StatusCode describeVariants();
  StatusCode checkAsyncPipeline() const;
  // The flags derived from the finished descriptions.
  void finishCreation();

  // Expands a relocatable model's bundles for its core modes; false when
  // they cannot be.
  bool expandModel();

  // The KV caches of the descriptions' cache designations, in bundle order.
  void buildCacheEntries();

  // Places the model on the accelerator: device memory, relocation, the
  // section upload, then the registration with a task queue and a
  // scheduler, whose queue it returns. A failure (logged, null) leaves
  // nothing of the model on the accelerator.
  TaskQueue<Task>* placeOnDevice(AcceleratorImpl& acc, StatusCode& status);
  StatusCode placeRelocatable(AcceleratorImpl& acc);
  StatusCode placeFixedAddress(AcceleratorImpl& acc);
  // The launch steps after the placement.
  StatusCode prepareHostSide();
  StatusCode createAsyncPipeline();
  // What dispose undoes once the model left the accelerator's registries:
  // the per-launch core lists, the queue and the host binaries, then the
  // pool's allocator.
  void releaseLaunchState();
  // The end of a failed launch: the accelerator forgets the model, then
  // the launch's state goes.
  void abandonLaunch();
};

}  // namespace quenlark
