#pragma once

// A launched model's asynchronous pipeline: it turns a request into a job
// that its two worker threads carry through a fixed chain of six elements
// while the caller holds a Future, so that input repositioning, the NPU run
// and output repositioning of successive requests overlap.
//
//   0 "queue_elem_0"       QueueElement             the callers -> worker 0
//   1 "input_repos_elem"   InputRepositionElement   input buffers, inputs in
//   2 "npu_op_elem"        NPUOpElement             output buffers, Tasks
//   3 "queue_elem_1"       QueueElement             worker 0 -> worker 1
//   4 "output_repos_elem"  OutputRepositionElement  wait, outputs out
//   5 "last_elem"          LastElement              into the job manager
//
// With capacity n a queue holds at most n waiting jobs besides the one its
// worker processes: a full second queue holds up the first worker, a full
// first queue the caller inside inferAsync.
//
// Lifecycle: the model creates the pipeline at launch and stops it in
// dispose, before it lets go of its task queue, pool and scheduler (see
// AsyncModelCore). Stopping refuses new requests at once, then lets every
// request already accepted leave the pipeline: those still queued are
// repositioned and submitted, and every Task is waited for, so stop takes
// as long as their NPU work (each bounded by the device time-out). Every
// request that had not finished when the stop began reads
// Model_AsyncPipelineNotAlive, at the time it leaves the pipeline, never
// earlier: a request never reads its caller's arrays after its Future
// answered. The job manager is shared with the Futures and outlives the
// pipeline as long as one of them needs it.
//
// Threads: any number may call inferAsync at once, and stop may run beside
// them (it is what turns them away); none of them may still be inside a
// call when the pipeline is destroyed, which the model ensures with the
// lock that launch and dispose take exclusively and a request shared.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "async/async_infer_job_manager.h"
#include "async/pipeline/async_model_core.h"
#include "async/pipeline/pipeline_element.h"
#include "base/result.h"
#include "kestrel/tensor.h"
#include "quenlark/future.h"
#include "quenlark/ndarray.h"
#include "reposition/memory_format.h"

namespace quenlark {

// One asynchronous request as the model core hands it over, after its own
// checks (launched, a variant that fits, one batch item).
template <typename In>
struct AsyncRequest {
  // The model's number of the request.
  uint64_t requestId = 0;
  // The NPU operation it runs on; or -1, with the variant whose layer graph
  // the model core runs (a variant with layers on the host).
  int32_t opIndex = -1;
  int32_t variantIndex = -1;
  MemoryFormat memoryFormat = MemoryFormat::HWC;
  // Views of the caller's input arrays, one per input of the operation.
  std::vector<kestrel::Tensor> inputs;
  // Copies of the caller's arrays, in the caller's order: they keep arrays
  // with storage of their own alive while the job reads them.
  std::vector<NDArray<In>> arrays;
};

class AsyncPipeline {
 public:
  // The six elements wired in order, their workers waiting for jobs, the
  // queues unbounded. Model_AsyncPipelineCheckFailed (logged) when the
  // wiring does not check out.
  static Result<std::unique_ptr<AsyncPipeline>> create(AsyncModelCore& core);
  // Stops the pipeline first, if stop has not.
  ~AsyncPipeline();
  AsyncPipeline(const AsyncPipeline&) = delete;
  AsyncPipeline& operator=(const AsyncPipeline&) = delete;

  // Whether every element is wired as its work needs.
  bool check() const;
  // The capacity of both queues; 0 is unbounded.
  void setQueueCapacity(size_t capacity);
  // Refuses further requests and returns once every request accepted has
  // left the pipeline and both workers have ended (see above). Any thread
  // but a worker may call it, any number of times.
  void stop();

  // Numbers the request as a job, queues it (waiting while the first queue
  // is full) and returns its Future: Future<float> or Future<int8_t>, whose
  // outputs are float32 or int8. Model_AsyncPipelineNotAlive (logged) once
  // the pipeline is stopping: the request is not run.
  template <typename R, typename In>
  Result<Future<R>> inferAsync(AsyncRequest<In>&& request);

  AsyncInferJobManager& jobManager() const { return *jobManager_; }
  const std::vector<std::unique_ptr<PipelineElement>>& elements() const { return elements_; }

 private:
  AsyncPipeline();

  std::shared_ptr<AsyncInferJobManager> jobManager_;
  std::vector<std::unique_ptr<PipelineElement>> elements_;
  std::mutex stopMutex_;
  bool stopped_ = false;
};

extern template Result<Future<float>> AsyncPipeline::inferAsync<float, float>(AsyncRequest<float>&&);
extern template Result<Future<int8_t>> AsyncPipeline::inferAsync<int8_t, int8_t>(AsyncRequest<int8_t>&&);
extern template Result<Future<float>> AsyncPipeline::inferAsync<float, int8_t>(AsyncRequest<int8_t>&&);
extern template Result<Future<float>> AsyncPipeline::inferAsync<float, uint8_t>(AsyncRequest<uint8_t>&&);

}  // namespace quenlark
