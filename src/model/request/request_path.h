#pragma once

// The way of a request from the caller's thread to the cores and back: its
// number, its buffers cut into Tasks for the model's queue, the conversions
// on the caller's side that overlap the cores' work, and the activation
// slots the Tasks run in.
//
// Contract: any number of requests run at once, each on its caller's
// thread. A request holds the placement's use lock shared from its first
// look at the placement until no Task of it runs any more; every operation
// here that reads the placement requires that hold, so dispose waits for
// the request and no launch changes the model under it. The operations a
// request runs are the model's IndexTables, whose tables the launch built.
// The request counter is atomic; the activation layout is fixed at creation
// and read without a lock (the launch's scheduler hands out the slots).

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/thread_annotations.h"
#include "device/posted_tasks.h"
#include "device/submitter_run.h"
#include "device/task.h"
#include "graph/activation_layout.h"
#include "graph/npu_op_desc.h"
#include "kestrel/tensor.h"
#include "model/description/index_tables.h"
#include "model/description/model_description.h"
#include "model/launch/launch_placement.h"
#include "quenlark/status_code.h"
#include "reposition/memory_format.h"

namespace quenlark {

class RequestPath {
 public:
  RequestPath(const ModelDescription& description, const IndexTables& tables)
      : description_(description), tables_(tables) {}
  RequestPath(const RequestPath&) = delete;
  RequestPath& operator=(const RequestPath&) = delete;

  // The number of a new request, which every Task of it carries. When a
  // request takes it is its kind's business: one on host arrays or NPU
  // buffers takes it first of all (RequestScope), so that one that fails,
  // even as not launched, has used one up; one on NPU data or pinned
  // memory, and an asynchronous one, takes it once its first checks have
  // passed, so that one they refuse takes none; the KV caches' operations
  // take none.
  uint64_t nextRequestId() { return requestIdCounter.fetch_add(1); }
  uint64_t requestCount() const { return requestIdCounter.load(); }
  ActivationLayout& getActivationLayout() { return activationLayout; }

  // Cuts the request's buffers ([input or output][batch item]) into Tasks
  // of the bundle and posts them into `posted`. Model_NotLaunched once the
  // queue refuses (the Tasks posted before stay in `posted`);
  // Model_ShapeMismatched (logged, nothing posted) for lists that do not fit
  // the bundle. info must outlive `posted`. With submitterRun, a request cut
  // into a single Task lets the scheduler hand it back to be run on this
  // thread (see SubmitterRun), which the caller then does before it waits.
  // onRoad: where the bundle lies on the road of the request's variant
  // (ModelDescription::requestRoads), or a request of this bundle alone;
  // InternalError (logged, nothing posted) where that road does not run the
  // bundle at that step.
  StatusCode enqueueNPUTasks(const LaunchPlacement& placement, const std::vector<std::vector<TrackedBuffer>>& inputs,
                             const std::vector<std::vector<TrackedBuffer>>& outputs, int32_t bundle, InferInfo* info,
                             const RoadStep& onRoad, uint64_t requestId, PostedTasks& posted,
                             SubmitterRun* submitterRun = nullptr) ZK_REQUIRES_SHARED(placement.useMutex());
  // The one Task that runs the bundle once for the request on NPU-side
  // memory the InferInfo names (pinned memory, NPU-resident data): no
  // buffers of its own, one part, every other field the caller's. info
  // must outlive the Task.
  Task singleRunTask(const LaunchPlacement& placement, int32_t bundle, uint64_t requestId, InferInfo& info) const
      ZK_REQUIRES_SHARED(placement.useMutex());
  // Runs one NPU operation on host tensors (batch first) into output
  // tensors the caller sized from info; returns, or throws, once no Task of
  // it runs and its buffers are back in the pool.
  StatusCode runNPUOp(LaunchPlacement& placement, const std::vector<kestrel::Tensor>& inputs,
                      std::vector<kestrel::Tensor>& outputs, int32_t bundle, MemoryFormat format, InferInfo* info,
                      const RoadStep& onRoad, uint64_t requestId) ZK_REQUIRES_SHARED(placement.useMutex());

 private:
  friend struct ModelCoreTestPeer;

  // runNPUOp's road on cards that convert between the caller's tensors and
  // their mapped memory themselves; the layout is in info.
  StatusCode runNPUOpDirect(const LaunchPlacement& placement, const std::vector<kestrel::Tensor>& inputs,
                            std::vector<kestrel::Tensor>& outputs, int32_t bundle, MemoryFormat format,
                            InferInfo* info, const RoadStep& onRoad, uint64_t requestId)
      ZK_REQUIRES_SHARED(placement.useMutex());

  const ModelDescription& description_;
  const IndexTables& tables_;
  std::atomic<uint64_t> requestIdCounter{0};
  ActivationLayout activationLayout;
};

}  // namespace quenlark
