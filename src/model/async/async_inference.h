#pragma once

// The model core's side of asynchronous inference: the launch's pipeline,
// the checks a request passes before it becomes a job, and what the
// pipeline's workers ask of the model (AsyncModelCore).
//
// Contract:
// - The pipeline lives from a launch to the next dispose, both of which
//   hold the placement's use lock alone: launch makes it last of all (a
//   failure to make it fails the launch) with one waiting job per target
//   core and queue; dispose stops it once the model reads not launched and
//   before the accelerator takes the queue, the scheduler and the pool's
//   allocator away. The stopped pipeline stays until the next launch
//   replaces it or the model goes; Futures share its job manager, so they
//   may outlive both.
// - A request holds the use lock shared (a RequestScope,
//   model/request/request_scope.h) from its first look at the model until
//   its job is queued, so a dispose waits for hand-overs in progress (one
//   blocked on a full queue included: the workers never take the use lock,
//   and they drain the queue without it).
// - The workers reach the operations (with their index tables), the pool,
//   the task queue and the scheduler without a lock. They may: a launch
//   makes all of these before it starts the workers, and a dispose joins
//   the workers before it takes any of them away (or marks the model not
//   launched), so no launch or dispose changes them while a worker runs.
// - A request of a variant with layers on the host is accepted as the
//   synchronous road accepts it (float HWC inputs, one batch item) and
//   walks its whole layer graph (LayerGraphWalk,
//   model/graph_walk/layer_graph_walk.h) on the second worker, under the
//   same guarantee: its NPU layers go through the task queue and its host
//   layers run on that worker. Its outputs are what a synchronous request
//   of the same inputs gets, shapes included.

#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include "async/pipeline/async_model_core.h"
#include "base/thread_annotations.h"
#include "model/description/index_tables.h"
#include "model/description/model_description.h"
#include "model/graph_walk/layer_graph_walk.h"
#include "model/launch/launch_placement.h"
#include "model/request/request_path.h"
#include "quenlark/future.h"
#include "quenlark/ndarray.h"
#include "quenlark/status_code.h"
#include "reposition/memory_format.h"

namespace quenlark {

class AsyncPipeline;

class AsyncInference final : public AsyncModelCore {
 public:
  // The walk runs the layer graphs of variants with host layers.
  AsyncInference(const ModelDescription& description, const IndexTables& tables, LaunchPlacement& placement,
                 RequestPath& requests, const LayerGraphWalk& walk);
  AsyncInference(const AsyncInference&) = delete;
  AsyncInference& operator=(const AsyncInference&) = delete;
  // The model has disposed itself by now: the pipeline, if any, is stopped.
  ~AsyncInference() override;

  // The launch's operations below take the model's placement (the one
  // given at construction) so that the lock they need is the caller's to
  // name.

  // The last step of a launch: a new pipeline in place of the last one,
  // its queues holding one waiting job per target core of the model.
  // Model_AsyncPipelineCheckFailed (logged) when it cannot be made.
  StatusCode createAsyncPipeline(const LaunchPlacement& placement) ZK_REQUIRES(placement.useMutex());
  // Dispose: returns once every job accepted has left the pipeline (each
  // within the device time-out of its Tasks); those that had not finished
  // read Model_AsyncPipelineNotAlive.
  void stopAsyncPipeline(const LaunchPlacement& placement) ZK_REQUIRES(placement.useMutex());

  // One request of host arrays, for the four pairs of result and input
  // types (float/float, int8/int8, float/int8, float/uint8). A valid Future
  // and OK once the job is queued (the call waits while the first queue is
  // full); otherwise an empty Future and the reason in status:
  // Model_NotLaunched, Model_AsyncPipelineNotAlive (no pipeline, or it is
  // stopping), the variant matcher's code, Model_DtypeMismatched (also int8
  // or uint8 inputs to a variant with host layers), Model_ShapeMismatched
  // (CHW inputs to such a variant), NotImplemented (more than one batch
  // item). The request holds the use lock shared until then.
  template <typename R, typename In>
  Future<R> inferAsync(const std::vector<NDArray<In>>& inputs, MemoryFormat format, StatusCode& status)
      ZK_EXCLUDES(placement_.useMutex());

  // The pipeline of the last launch, null before the first.
  AsyncPipeline* asyncPipeline([[maybe_unused]] const LaunchPlacement& placement) const
      ZK_REQUIRES_SHARED(placement.useMutex()) {
    return asyncPipeline_.get();
  }

  // AsyncModelCore, on the pipeline's workers (see the contract above).
  const NPUOpDesc* npuOpDesc(int32_t opIndex) const override;
  MemoryPool& memoryPool() override;
  StatusCode postNPUTasks(const Job& job, PostedTasks& done) override
      ZK_NO_THREAD_SAFETY_ANALYSIS;
  StatusCode runLayerGraph(const Job& job, std::vector<kestrel::Tensor>& outputs) override
      ZK_NO_THREAD_SAFETY_ANALYSIS;

 private:
  const ModelDescription& description_;
  const IndexTables& tables_;
  LaunchPlacement& placement_;
  RequestPath& requests_;
  const LayerGraphWalk& walk_;
  // Under the placement's use lock: made and stopped by launch and dispose
  // holding it alone, used by requests holding it shared.
  std::unique_ptr<AsyncPipeline> asyncPipeline_;
};

extern template Future<float> AsyncInference::inferAsync<float, float>(const std::vector<NDArray<float>>&,
                                                                       MemoryFormat, StatusCode&);
extern template Future<int8_t> AsyncInference::inferAsync<int8_t, int8_t>(const std::vector<NDArray<int8_t>>&,
                                                                          MemoryFormat, StatusCode&);
extern template Future<float> AsyncInference::inferAsync<float, int8_t>(const std::vector<NDArray<int8_t>>&,
                                                                        MemoryFormat, StatusCode&);
extern template Future<float> AsyncInference::inferAsync<float, uint8_t>(const std::vector<NDArray<uint8_t>>&,
                                                                         MemoryFormat, StatusCode&);

}  // namespace quenlark
