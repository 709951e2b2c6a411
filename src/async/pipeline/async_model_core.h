#pragma once

// What the asynchronous pipeline needs of the model it serves, in the
// pipeline's terms; the model core implements it. The stages take host
// buffers from the model's pool and reposition through the layers beneath
// themselves; the model core answers what only it knows: the operation's
// description, the pool, how a request's Tasks are cut and routed onto the
// cores, and the road of a variant with layers on the host.
//
// Contract:
// - Calls come only from the pipeline's two worker threads, between
//   AsyncPipeline::create and the return of AsyncPipeline::stop. Everything
//   they use (descriptions, pool, task queue, scheduler) stays usable for
//   that long: the model stops the pipeline before it lets go of any of it.
// - No call may wait for a lock that the model holds while it stops the
//   pipeline (the model's lifecycle lock, held by dispose): stop waits for
//   the workers, which would then wait for the model.

#include <cstdint>
#include <vector>

#include "async/pipeline/job.h"
#include "device/memory_pool.h"
#include "device/posted_tasks.h"
#include "graph/npu_op_desc.h"
#include "kestrel/tensor.h"
#include "quenlark/status_code.h"

namespace quenlark {

class AsyncModelCore {
 public:
  virtual ~AsyncModelCore() = default;

  // The description of NPU operation opIndex (one per bundle, by the
  // bundle's index); null when the model has no operation of that index.
  virtual const NPUOpDesc* npuOpDesc(int32_t opIndex) const = 0;

  // The pool that the jobs' NPU-layout host buffers come from and go back
  // to: the model's own.
  virtual MemoryPool& memoryPool() = 0;

  // Posts the Tasks that run job.opIndex on the job's buffers into the
  // model's task queue, routed as the operation's bundle is (its core mode
  // and target cores) and carrying the job's request id and sizing
  // (job.inferInfo, which outlives them), into `done`. The input buffers
  // are done already, the output buffers pending. Model_NotLaunched when
  // the queue refuses a Task; the Tasks posted before it stay in `done`,
  // and the pipeline waits for them before the buffers go back to the pool.
  virtual StatusCode postNPUTasks(const Job& job, PostedTasks& done) = 0;

  // The road of a variant with layers on the host: runs the whole layer
  // graph of job.variantIndex on job.tensors (views of the caller's arrays,
  // in job.memoryFormat) and returns once no Task of it runs any more,
  // with the variant's outputs in `outputs`, shaped and typed as a
  // synchronous request of the same inputs gets them (the pipeline hands
  // them over unchanged). Its own failure otherwise.
  virtual StatusCode runLayerGraph(const Job& job, std::vector<kestrel::Tensor>& outputs) = 0;
};

}  // namespace quenlark
