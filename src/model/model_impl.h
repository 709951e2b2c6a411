#pragma once

// The model object behind the exported Model and ModelVariantHandle: a
// handle over the parts of the model core. Each part keeps its own state
// behind its own interface, with its lock and its contract in its header:
//
//   description_  what the model is: file, configuration, resolved core
//                 placement, per-bundle and per-variant descriptions, KV
//                 caches, flags (description/model_description.h). Made by
//                 creation and never changed afterwards; every thread reads
//                 it freely.
//   indexTables_  the NPU operations as requests use them, with the index
//                 tables of their buffers, built once per bundle after
//                 creation under its own mutex (description/index_tables.h).
//   placement_    one launch's placement on an accelerator: accelerator, task
//                 queue, what the launch changed of the description (moved
//                 bundles and their KV caches, the cores chosen under the
//                 Auto policy), per-bundle cores, relocation records, what
//                 the watchdogs read, the pool, the pinned-memory
//                 preparations (launch/launch_placement.h). Made by launch,
//                 taken away by dispose; its use lock orders launch, dispose
//                 and requests, and guards all of it.
//   requests_     the request path: request numbers, Tasks and their
//                 submission, activation slots (request/request_path.h);
//                 every request's prologue (request/request_scope.h).
//   npuData_      the NPU-resident data bound to the model
//                 (npu_data/npu_resident_data.h).
//   async_        asynchronous requests: the launch's pipeline and what its
//                 workers ask of the model (async/async_inference.h).
//   gcExecutor_   the global-core executor: prepared at launch, let go at
//                 dispose, and the requests it runs on the card
//                 (gc_executor/gc_executor_manager.h).
//   graphWalk_    the walk of a request through a variant's layer graph, host
//                 layers and NPU layers, or its hand-over to the global-core
//                 executor (graph_walk/layer_graph_walk.h); no state of its
//                 own. The synchronous and the asynchronous road both walk
//                 there.
//   kvCaches_     the KV caches' operations on a launched model
//                 (kv_caches/kv_caches.h); no state of its own.
//   pinned_       requests on pinned memory (pinned/pinned_requests.h); no
//                 state of its own.
//   handleLink_   what the model's variant handles hold of it, cut when the
//                 model ends (forwarders/variant_handle_link.h).
//
// What the model core gains next joins the same way, one part each with its
// own header and lock.
//
// Threading: any number of threads may run requests on one model at once.
// Launch and dispose may come from any thread at any time: each holds the
// use lock alone, so it waits for the requests that run and holds off the
// ones that come, and launches and disposes of one model run one after the
// other. The getters read the description without a lock; those that read
// what a launch changes (target cores, global cores, KV caches) hold the use
// lock shared, so they wait for a launch or a dispose in progress. The
// accelerator reaches a launched model through the AcceleratedModel
// interface from its own threads; its end disposes the model through the
// model's tie, so the model and its accelerator may end on two threads at
// once, in either order.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "device/acc_impl.h"
#include "kestrel/tensor.h"
#include "model/async/async_inference.h"
#include "model/description/index_tables.h"
#include "model/description/model_description.h"
#include "model/forwarders/variant_handle_link.h"
#include "model/gc_executor/gc_executor_manager.h"
#include "model/graph_walk/layer_graph_walk.h"
#include "model/kv_caches/kv_caches.h"
#include "model/launch/launch_placement.h"
#include "model/npu_data/npu_resident_data.h"
#include "model/pinned/pinned_requests.h"
#include "model/request/request_path.h"
#include "quenlark/future.h"
#include "quenlark/model_config.h"
#include "quenlark/model_variant_handle.h"
#include "quenlark/ndarray.h"
#include "quenlark/npu_data.h"
#include "quenlark/status_code.h"
#include "quenlark/type.h"
#include "reposition/memory_format.h"

namespace quenlark {

// Made only by create, which hands it out fully described or not at all.
// The parts refer to each other, so the object is never copied or moved.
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

  // What the model is. Free to read from any thread: nothing changes it
  // after creation.
  const ModelDescription& description() const { return description_; }
  // The NPU operations as requests use them, with their index tables once
  // built (index_tables.h says when a thread may read those).
  const IndexTables& indexTables() const { return indexTables_; }

  // A handle to the variant of that index; null and Model_InvalidVariantIdx,
  // logged, for an index outside the model's variants. The handle does not
  // keep the model alive: once the model has gone its calls fail.
  std::unique_ptr<ModelVariantHandle> getModelVariantHandle(int32_t index, StatusCode& status) const;
  // The record the variant handles share (forwarders/variant_handle_link.h).
  const std::shared_ptr<ModelLink>& handleLink() const { return handleLink_.link(); }
  // The answers that a launch may change; they wait for a launch or a
  // dispose in progress.
  std::vector<CoreId> getTargetCoreIds() const;
  bool isTarget(CoreId core) const;
  std::vector<CacheInfo> getCacheInfos() const;
  // The KV caches' operations; each holds the use lock while it runs.
  const KvCaches& kvCaches() const { return kvCaches_; }
  // Inference on pinned memory; each request holds the use lock while it
  // runs.
  const PinnedRequests& pinnedRequests() const { return pinned_; }

  // Binds the model to the accelerator: places it on the card (device
  // memory, relocation, section upload, task queue and scheduler), then
  // prepares what inference needs on the host. A launch that fails leaves
  // nothing of the model on the accelerator, in the pool or in the binary
  // lists, and no accelerator set.
  StatusCode launch(AcceleratorImpl& acc);
  // Detaches the model's NPU-resident data and undoes a launch, once the
  // requests that run have ended; OK at once for a model that is not
  // launched. The accelerator's status. From the call on, the scheduler
  // starts no lock: a Task of those requests that waits for a core fails,
  // as a queued one does, and the locks it has under way end within the
  // card's cap of the call.
  StatusCode dispose();

  // Synchronous inference of host arrays, or of raw pointers beside their
  // shapes; the outputs are resized and filled. Eight instantiations exist,
  // declared in model/request/host_requests.h.
  template <typename In, typename Out>
  StatusCode infer(const std::vector<NDArray<In>>& inputs, std::vector<NDArray<Out>>& outputs, MemoryFormat format,
                   uint32_t cacheSize, const std::vector<BatchParam>& params);
  template <typename In, typename Out>
  StatusCode infer(const std::vector<In*>& inputs, std::vector<std::vector<Out>>& outputs,
                   const std::vector<std::vector<int64_t>>& shapes, MemoryFormat format, uint32_t cacheSize,
                   const std::vector<BatchParam>& params);

  // One asynchronous request of host arrays: its job queued in the
  // pipeline, holding the use lock shared until then. Four instantiations
  // exist (AsyncInference::inferAsync says which and what they answer).
  template <typename R, typename In>
  Future<R> inferAsync(const std::vector<NDArray<In>>& inputs, MemoryFormat format, StatusCode& status);

  // NPU-resident data (npu_data/npu_data_requests.cpp). acquireNPUData makes data that
  // fits input or output `index` of the variant, on the model's accelerator
  // when npuResident (the model must be launched), else on the host; null
  // with the reason (logged) in status. inferNPUData runs one request on
  // data that all lie on the host (through the task queue) or all on the
  // model's accelerator (on the caller's thread, on a core it locks); the
  // second form acquires the outputs and returns them, none on failure.
  // Each is a request (request/request_scope.h): it waits for a launch or
  // dispose in progress, dispose waits for it, and what it throws becomes a
  // status; a request holds each datum it uses, so a move of the datum
  // waits.
  std::shared_ptr<NPUDataImpl> acquireNPUData(int32_t variantIdx, const std::vector<int64_t>& shape, bool isInput,
                                              int32_t index, bool npuResident, DataType dataType,
                                              StatusCode& status);
  StatusCode inferNPUData(const std::vector<NPUData>& inputs, const std::vector<NPUData>& outputs, uint32_t cacheSize,
                          bool chw);
  std::vector<NPUData> inferNPUData(const std::vector<NPUData>& inputs, uint32_t cacheSize, bool chw,
                                    StatusCode& status);
  // The model's record of the data bound to it, which the data keep up to
  // date; bindNPUData binds a request's inputs, then outputs.
  void registerNPUData(NPUDataImpl* data) { npuData_.registerNPUData(data); }
  void unregisterNPUData(NPUDataImpl* data) { npuData_.unregisterNPUData(data); }
  void bindNPUData(const std::vector<NPUDataImpl*>& inputs, const std::vector<NPUDataImpl*>& outputs);
  // NPU-layout buffers for users who fill and read them themselves
  // (buffers/buffer_acquisition.cpp): per input (output) of the variant's first (last)
  // NPU layer, from the model's pool, sized for the seqlens (one (h, w, c)
  // per input or output, or none for (1, 1, 1)). Input buffers come zeroed.
  // A failure (logged; before launch and after dispose the pool has no
  // memory to give) gives an empty list. Any thread, beside any call.
  std::vector<Buffer> acquireInputBuffer(int32_t variant, const std::vector<std::vector<int32_t>>& seqlens);
  std::vector<Buffer> acquireOutputBuffer(int32_t variant, const std::vector<std::vector<int32_t>>& seqlens);
  std::vector<std::vector<Buffer>> acquireInputBuffers(int32_t variant, int32_t count,
                                                       const std::vector<std::vector<int32_t>>& seqlens);
  std::vector<std::vector<Buffer>> acquireOutputBuffers(int32_t variant, int32_t count,
                                                        const std::vector<std::vector<int32_t>>& seqlens);
  // Gives the buffers back to the pool, empties the list and returns OK;
  // Model_NotLaunched (list unchanged) when the model was never launched. A
  // buffer that is not the pool's (released already, or another model's) is
  // logged as not found and skipped; the others still go back.
  StatusCode releaseBuffer(std::vector<Buffer>& buffers);
  StatusCode releaseBuffers(std::vector<std::vector<Buffer>>& buffers);

  // Raw-buffer inference of an NPU-only variant (buffers/buffer_requests.cpp): inputs
  // and outputs are [input or output][batch item] NPU-layout buffers of at
  // least the sizes the request needs, handed out by the model's pool and
  // not given back (MemoryPool_BufNotFound, logged, for any other); the
  // outputs stay in NPU layout, or are converted into float outputs in the
  // user's layout. Each returns once no Task of it runs any more, also
  // after a failure: the caller's buffers are its own again.
  StatusCode inferBuffer(const std::vector<std::vector<Buffer>>& inputs, std::vector<std::vector<Buffer>>& outputs,
                         const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize);
  StatusCode inferBufferToFloat(const std::vector<std::vector<Buffer>>& inputs,
                                std::vector<std::vector<float>>& outputs,
                                const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize);
  StatusCode inferBufferToFloat(const std::vector<std::vector<Buffer>>& inputs, std::vector<NDArray<float>>& outputs,
                                const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize);
  // User data (HWC, batch item after batch item) into NPU-layout input
  // buffers of the variant's first NPU layer, and NPU-layout output buffers
  // of its last into float user data (buffers/buffer_conversion.cpp). Nothing
  // runs; every buffer must be one the launch's pool holds
  // (MemoryPool_BufNotFound otherwise), kept under the use lock.
  StatusCode repositionInputs(int32_t variant, const std::vector<float*>& inputs,
                              std::vector<std::vector<Buffer>>& inputBufss,
                              const std::vector<std::vector<int32_t>>& seqlens);
  StatusCode repositionInputs(int32_t variant, const std::vector<uint8_t*>& inputs,
                              std::vector<std::vector<Buffer>>& inputBufss,
                              const std::vector<std::vector<int32_t>>& seqlens);
  StatusCode repositionOutputs(int32_t variant, const std::vector<std::vector<Buffer>>& outputBufss,
                               std::vector<float*>& outputs, const std::vector<std::vector<int32_t>>& seqlens);
  StatusCode repositionOutputs(int32_t variant, const std::vector<std::vector<Buffer>>& outputBufss,
                               std::vector<std::vector<float>>& outputs,
                               const std::vector<std::vector<int32_t>>& seqlens);
  // Runs the variant's NPU program once on whatever its inputs' device
  // memory holds, writing no input (buffers/speed_run.cpp); with output buffers (one
  // per output, one batch item, from the model's pool), reads the outputs
  // into them.
  StatusCode runNPUModelTest(int32_t variant, const std::vector<Buffer>& outputBuffers);
  // The global cores a run of this model starts; they follow the target
  // cores, so the call waits for a launch or a dispose in progress.
  std::vector<CoreId> getGlobalCoreIds() const ZK_EXCLUDES(placement_.useMutex());
  // Whether a request of several operations takes the global-core
  // executor's road (graph_walk/layer_graph_walk.h), and that road alone for one
  // request, as the walk takes it.
  bool runsByGC() const ZK_REQUIRES_SHARED(placement_.useMutex()) { return graphWalk_.runsByGC(placement_); }
  std::vector<kestrel::Tensor> runModelByGC(const std::vector<kestrel::Tensor>& inputs, int32_t /*cacheSize*/,
                                            const std::vector<BatchParam>& batchParams, int32_t variantIdx,
                                            StatusCode& sc) ZK_REQUIRES_SHARED(placement_.useMutex()) {
    return gcExecutor_.runModelByGC(placement_, inputs, batchParams, variantIdx, sc);
  }

  // AcceleratedModel: what the accelerator asks of a model it holds.
  // disposeFrom is dispose for a model whose accelerator is `acc`, and
  // nothing for a model that moved on to another.
  StatusCode disposeFrom(AcceleratorImpl& acc) override;
  void stopFrom(AcceleratorImpl& acc) override;
  std::string filePath() const override { return description().modelPath; }
  std::unique_ptr<ModelScheduler> createScheduler(AcceleratorImpl& acc) override;
  void onBufferReleased(uint64_t address) override;

 private:
  friend struct ModelCoreTestPeer;

  // The first step of dispose, before it waits for the requests that run:
  // a launched model's asynchronous pipeline takes no new job, and its
  // scheduler stops (ModelScheduler::stop); with `only`, just when the
  // model is launched on that accelerator. What that throws becomes the
  // status, and the dispose goes on.
  StatusCode stopRuns(const AcceleratorImpl* only) ZK_REQUIRES_SHARED(placement_.useMutex());
  // dispose once the use lock is held; whatever its steps throw becomes a
  // status (base/exception_status.h).
  StatusCode disposeHeld() ZK_REQUIRES(placement_.useMutex());
  StatusCode disposeSteps() ZK_REQUIRES(placement_.useMutex());
  // The launch's steps once the use lock is held, from the check of the
  // hardware on; `attached` tells whether the placement took the
  // accelerator, so that a failure gives back what the steps took.
  StatusCode placeOnAccelerator(AcceleratorImpl& acc, bool& attached) ZK_REQUIRES(placement_.useMutex());
  // Gives back what a failed launch took, every step whatever one throws;
  // the first exception a step threw, null when none did.
  std::exception_ptr giveBackLaunch() ZK_REQUIRES(placement_.useMutex());

  // The launch steps after the placement: per-bundle cores, the host
  // binaries, the pinned-memory preparations and the global-core executor.
  StatusCode prepareHostSide() ZK_REQUIRES(placement_.useMutex());
  // The launch's last host-side step: prepares the global-core executor
  // when global-core scheduling is on and the model file carries one
  // (GCExecutorManager::initializeGCExecutorManager).
  StatusCode initializeGCExecutorManager() ZK_REQUIRES(placement_.useMutex());
  // acquireNPUData and inferNPUData (outputs given) once the request holds
  // the use lock, so that the form that acquires its outputs holds it once
  // for all of its work.
  std::shared_ptr<NPUDataImpl> acquireNPUDataLocked(int32_t variantIdx, const std::vector<int64_t>& shape,
                                                    bool isInput, int32_t index, bool npuResident, DataType dataType,
                                                    StatusCode& status) ZK_REQUIRES_SHARED(placement_.useMutex());
  StatusCode inferNPUDataLocked(const std::vector<NPUData>& inputs, const std::vector<NPUData>& outputs,
                                uint32_t cacheSize, bool chw) ZK_REQUIRES_SHARED(placement_.useMutex());
  // inferNPUData once the model and the data are held.
  StatusCode runNPUDataRequest(const std::vector<NPUDataImpl*>& inputs, const std::vector<NPUDataImpl*>& outputs,
                               uint32_t cacheSize, bool chw) ZK_REQUIRES_SHARED(placement_.useMutex());
  StatusCode runOnCard(const std::vector<NPUDataImpl*>& inputs, const std::vector<NPUDataImpl*>& outputs,
                       int32_t bundle, InferInfo& info, uint64_t requestId) ZK_REQUIRES_SHARED(placement_.useMutex());
  void releaseGCExecutorManager() ZK_REQUIRES(placement_.useMutex());

  // repositionInputs of either element type.
  template <typename T>
  StatusCode repositionInputsFrom(int32_t variant, const std::vector<T*>& inputs,
                                  std::vector<std::vector<Buffer>>& inputBufss,
                                  const std::vector<std::vector<int32_t>>& seqlens);
  // Before host-resident data of the bundle copies its descriptor: the
  // tables, when the shape is one the data will hold.
  StatusCode prepareHostDataTables(size_t bundle, const std::vector<int64_t>& shape, const BufferInfo& info);

  // Declared in the order of construction; destruction runs the other way
  // once the destructor has disposed the model.
  ModelDescription description_;
  IndexTables indexTables_;
  LaunchPlacement placement_;
  RequestPath requests_;
  NpuResidentData npuData_;
  GCExecutorManager gcExecutor_;
  LayerGraphWalk graphWalk_;
  AsyncInference async_{description(), indexTables_, placement_, requests_, graphWalk_};
  KvCaches kvCaches_;
  PinnedRequests pinned_;
  VariantHandleLink handleLink_{*this};
};

}  // namespace quenlark
