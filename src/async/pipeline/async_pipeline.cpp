/*
 * Wires the elements into a chain, turns each request into a Job for the first queue, and takes
 * the chain down again. inferAsync takes a number from the job manager, makes the FutureImpl, then
 * pushes the job; a failure after the numbering discards the number. The FutureImpl and the last
 * element use the same job manager, which is how an outcome travels from the workers to the
 * caller. stop shuts that manager in two steps, one before and one after the queues drain.
 */
#include "async/pipeline/async_pipeline.h"

#include <type_traits>
#include <utility>

#include <spdlog/spdlog.h>

#include "async/future.h"
#include "async/pipeline/element_derived.h"
#include "async/pipeline/queue_element.h"
#include "base/exception_status.h"

namespace quenlark {

namespace {

// Job has one list per input type, so the arrays go into the matching one and the other two stay
// empty. They must travel with the job because job.tensors holds only views.
template <typename In>
void keepArrays(Job& job, std::vector<NDArray<In>>&& arrays) {
  if constexpr (std::is_same_v<In, float>) {
    job.floatInputs = std::move(arrays);
  } else if constexpr (std::is_same_v<In, int8_t>) {
    job.int8Inputs = std::move(arrays);
  } else {
    static_assert(std::is_same_v<In, uint8_t>);
    job.uint8Inputs = std::move(arrays);
  }
}

template <typename R>
constexpr kestrel::ScalarType outputTypeOf() {
  // Without this check, any type other than float would silently map to kI8.
  static_assert(std::is_same_v<R, float> || std::is_same_v<R, int8_t>);
  return std::is_same_v<R, float> ? kestrel::kF32 : kestrel::kI8;
}

}  // namespace

AsyncPipeline::AsyncPipeline() : jobManager_(std::make_shared<AsyncInferJobManager>()) {}

Result<std::unique_ptr<AsyncPipeline>> AsyncPipeline::create(AsyncModelCore& core) {
  std::unique_ptr<AsyncPipeline> pipeline;
  try {
    // The constructor is private, so std::make_unique could not call it.
    pipeline.reset(new AsyncPipeline());
    std::vector<std::unique_ptr<PipelineElement>>& elements = pipeline->elements_;
    elements.reserve(6);
    elements.push_back(std::make_unique<QueueElement>("queue_elem_0"));
    elements.push_back(std::make_unique<InputRepositionElement>("input_repos_elem"));
    elements.push_back(std::make_unique<NPUOpElement>("npu_op_elem", core));
    elements.push_back(std::make_unique<QueueElement>("queue_elem_1"));
    elements.push_back(std::make_unique<OutputRepositionElement>("output_repos_elem"));
    // The element refers to the manager without sharing ownership. That holds because elements_ is
    // declared after jobManager_ and is therefore destroyed first.
    elements.push_back(std::make_unique<LastElement>("last_elem", *pipeline->jobManager_));
    for (size_t i = 1; i < elements.size(); ++i) elements[i - 1]->setNext(*elements[i]);
  } catch (...) {
    // Workers already started end with the pipeline.
    return statusOfCurrentException("the creation of the asynchronous pipeline");
  }
  if (!pipeline->check()) {
    SPDLOG_ERROR("Check for AsyncPipeline failed.");
    pipeline->stop();
    return StatusCode::Model_AsyncPipelineCheckFailed;
  }
  return Result<std::unique_ptr<AsyncPipeline>>(std::move(pipeline));
}

AsyncPipeline::~AsyncPipeline() { stop(); }

bool AsyncPipeline::check() const {
  for (const std::unique_ptr<PipelineElement>& element : elements_) {
    if (!element->check()) return false;
  }
  return true;
}

void AsyncPipeline::setQueueCapacity(size_t capacity) {
  for (const std::unique_ptr<PipelineElement>& element : elements_) {
    // The cast yields null for elements that are not queues, so only the two queues, at positions
    // 0 and 3, take the capacity.
    if (auto* queue = dynamic_cast<QueueElement*>(element.get())) queue->setCapacity(capacity);
  }
}

void AsyncPipeline::stop() {
  // Held for the whole shutdown, so a second caller returns only after the first has finished
  // draining.
  std::lock_guard<std::mutex> lock(stopMutex_);
  if (stopped_) return;
  jobManager_->stopAccepting();
  // In chain order: the first queue refuses its callers and drains into
  // the second, which stays open until the first worker has ended.
  for (const std::unique_ptr<PipelineElement>& element : elements_) {
    if (auto* queue = dynamic_cast<QueueElement*>(element.get())) queue->stop();
  }
  // Both workers have ended: any job still without an answer gets one now.
  jobManager_->close();
  stopped_ = true;
}

template <typename R, typename In>
Result<Future<R>> AsyncPipeline::inferAsync(AsyncRequest<In>&& request) {
  // A stop may still begin after this succeeds; the push then either gets the job in before the
  // queue closes or returns false.
  const Result<int32_t> jobId = jobManager_->newJob();
  if (!jobId.ok()) {
    SPDLOG_ERROR("Failed to generate a future and an invalid future is returned. Maybe Model was disposed prematurely.");
    return jobId.status();
  }
  auto& first = static_cast<QueueElement&>(*elements_.front());
  bool queued = false;
  // Kept as a bare FutureImpl until the job is queued: a Future dropped on a failing path would
  // warn and try to collect the job in its destructor.
  std::unique_ptr<FutureImpl<R>> impl;
  try {
    // Made before the job is queued: a job queued must have its Future.
    impl = std::make_unique<FutureImpl<R>>(*jobId, jobManager_);
    Job job;
    job.jobId = *jobId;
    job.memoryFormat = request.memoryFormat;
    // Read before keepArrays empties request.arrays. The first array decides: shape {1, 224, 224,
    // 3} counts as batched, while {224, 224, 3} does not, and LastElement then turns an output of
    // {1, 1000} into {1000}.
    job.batchedInput = !request.arrays.empty() && request.arrays.front().shape().size() == 4;
    job.outputType = outputTypeOf<R>();
    job.requestId = request.requestId;
    job.opIndex = request.opIndex;
    job.variantIndex = request.variantIndex;
    job.tensors = std::move(request.inputs);
    keepArrays(job, std::move(request.arrays));
    queued = first.push(std::move(job));
  } catch (...) {
    // The job was not queued: its number goes with nothing waiting on it.
    const StatusCode status = statusOfCurrentException("the queueing of an asynchronous job");
    jobManager_->discardJob(*jobId);
    return status;
  }
  if (!queued) {
    // A request that cannot be handed over fails now, not through its
    // Future: the caller gets no Future for it.
    SPDLOG_ERROR("{}: mQueue is closed but tried to push to it.", first.name());
    jobManager_->discardJob(*jobId);
    return StatusCode::Model_AsyncPipelineNotAlive;
  }
  return Future<R>(std::move(impl));
}

// The template body is visible only here, so another pair of types needs a line here and its
// extern twin in the header.
template Result<Future<float>> AsyncPipeline::inferAsync<float, float>(AsyncRequest<float>&&);
template Result<Future<int8_t>> AsyncPipeline::inferAsync<int8_t, int8_t>(AsyncRequest<int8_t>&&);
template Result<Future<float>> AsyncPipeline::inferAsync<float, int8_t>(AsyncRequest<int8_t>&&);
template Result<Future<float>> AsyncPipeline::inferAsync<float, uint8_t>(AsyncRequest<uint8_t>&&);

}  // namespace quenlark
