#pragma once

// The walk of one request through a variant's layer graph: a variant whose
// layers are a mix of NPU bundles and layers the compiler left to the host,
// run in layer order with every tensor made so far kept by name
// (layer_graph_tensors.h). Its NPU layers go through the request path, its
// host layers run on the walking thread (OpDesc::runCPU). A model whose
// global-core executor was prepared at launch hands the whole request to
// the executor instead (GCExecutorManager::runModelByGC).
//
// Both roads walk here: a synchronous request on its caller's thread, an
// asynchronous one on the pipeline's second worker.
//
// Contract: the walk keeps nothing between calls and takes no lock: it reads
// the description and the operations with their index tables, and what the
// launch placed. A synchronous request holds the placement's use lock shared
// for the whole walk; the pipeline's worker walks without it, under the
// pipeline's guarantee that no launch or dispose changes what it reads while
// a worker runs (model/async/async_inference.h). Any number of walks may run
// at once.

#include <cstdint>
#include <vector>

#include "base/thread_annotations.h"
#include "device/acc_impl.h"
#include "kestrel/tensor.h"
#include "model/description/index_tables.h"
#include "model/description/model_description.h"
#include "model/gc_executor/gc_executor_manager.h"
#include "model/launch/launch_placement.h"
#include "model/request/request_path.h"
#include "quenlark/status_code.h"
#include "quenlark/type.h"

namespace quenlark {

class LayerGraphWalk {
 public:
  // `model` is the model the accelerator knows, to which a request that
  // ends early gives its activation slot back.
  LayerGraphWalk(const ModelDescription& description, const IndexTables& tables, RequestPath& requests,
                 GCExecutorManager& gcExecutor, AcceleratedModel& model)
      : description_(description), tables_(tables), requests_(requests), gcExecutor_(gcExecutor), model_(model) {}
  LayerGraphWalk(const LayerGraphWalk&) = delete;
  LayerGraphWalk& operator=(const LayerGraphWalk&) = delete;

  // Whether a request takes the global-core executor's road: the model
  // carries a scenario and launch prepared the executor.
  bool runsByGC([[maybe_unused]] const LaunchPlacement& placement) const ZK_REQUIRES_SHARED(placement.useMutex()) {
    return description_.gcScenarioAvailable() && gcExecutor_.isPrepared();
  }

  // One request of the variant: its layers in order, or the executor's
  // run, giving the model outputs in float32 in the variant's output order.
  // On failure the list is empty and sc holds the code; the request's
  // activation slot is given back whatever layer it stopped at. The inputs
  // are [1, H, W, C], one per model input in the variant's order.
  std::vector<kestrel::Tensor> run(LaunchPlacement& placement, const std::vector<kestrel::Tensor>& inputs,
                                   int32_t cacheSize, const std::vector<BatchParam>& batchParams, int32_t variantIdx,
                                   uint64_t requestId, StatusCode& sc) const ZK_REQUIRES_SHARED(placement.useMutex());

 private:
  const ModelDescription& description_;
  const IndexTables& tables_;
  RequestPath& requests_;
  GCExecutorManager& gcExecutor_;
  AcceleratedModel& model_;
};

}  // namespace quenlark
