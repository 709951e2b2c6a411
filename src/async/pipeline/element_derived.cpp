#include "async/pipeline/element_derived.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/exception_status.h"
#include "graph/buffer_allocation.h"
#include "reposition/buffer_tensor_conversion.h"

namespace quenlark {

namespace {

using BufferLists = std::vector<std::vector<TrackedBuffer>>;

// Whatever a stage throws (what the standard library throws, an allocation
// mostly, or anything else) fails the job like any other failure instead of
// leaving the stage without its job's end. The runtime's one handler says
// what failed; failedJob then names the element and the job.
template <typename Work>
StatusCode guardedStage(const char* what, Work&& work) {
  try {
    return work();
  } catch (...) {
    return statusOfCurrentException(what);
  }
}

// What each stage does, as the handler names it.
constexpr const char* kInputStage = "the input conversion of an asynchronous job";
constexpr const char* kPostStage = "the posting of an asynchronous job's Tasks";
constexpr const char* kHostLayersStage = "the host layers of an asynchronous job";
constexpr const char* kOutputStage = "the output conversion of an asynchronous job";

// The job's end at the element that found it failing, said in the log: the
// step that failed may not have said which job it was, or at all.
Job failedJob(const PipelineElement& element, int32_t jobId, StatusCode status) {
  SPDLOG_ERROR("{}: job {} failed: {}", element.name(), jobId, statusCodeToString(status));
  return Job::error(jobId, status);
}

// The pool logs a buffer it did not hand out; the job's outcome stands.
void giveBack(MemoryPool& pool, BufferLists& lists) { static_cast<void>(pool.freeHostMemory(lists)); }

enum class TaskOutcome { kRan, kFailed, kMissing };

// Waits for every posted Task of the job, so that none of them touches its
// buffers any more. kMissing when the job has no completion to wait for;
// kFailed when a Task failed or was dropped without an answer (every
// completion posted has a state, so a broken one is such a Task).
TaskOutcome awaitTasks(PostedTasks& done) {
  if (done.empty()) return TaskOutcome::kMissing;
  return done.awaitAll(StatusCode::OK) == StatusCode::OK ? TaskOutcome::kRan : TaskOutcome::kFailed;
}

// The end of a job's buffers on any path: once no Task of the job runs any
// more, every buffer it holds goes back to the pool.
void retire(MemoryPool& pool, Job& job) {
  static_cast<void>(awaitTasks(job.npuDone));
  giveBack(pool, job.inputBuffers);
  giveBack(pool, job.outputBuffers);
}

const std::string& nameAt(const std::vector<std::string>& names, size_t index) {
  static const std::string kUnnamed;
  return index < names.size() ? names[index] : kUnnamed;
}

NPUOpElement* npuOpElementOf(PipelineElement* element) { return dynamic_cast<NPUOpElement*>(element); }

const NPUOpDesc* operationOf(AsyncModelCore& core, const Job& job) {
  const NPUOpDesc* desc = core.npuOpDesc(job.opIndex);
  if (desc == nullptr) {
    SPDLOG_ERROR("Job {} names NPU operation {}, which the model does not have.", job.jobId, job.opIndex);
  }
  return desc;
}

// The caller's input arrays and the views of them, once nothing reads them.
void releaseCallerData(Job& job) {
  job.tensors.clear();
  job.floatInputs.clear();
  job.int8Inputs.clear();
  job.uint8Inputs.clear();
}

// Sizes the request, takes its input buffers and converts every input into
// its buffer, which turns done. What it took stays in the job.
StatusCode repositionInputs(AsyncModelCore& core, Job& job) {
  const NPUOpDesc* desc = operationOf(core, job);
  if (desc == nullptr) return StatusCode::InternalError;
  if (job.tensors.size() != desc->inputs.size()) {
    SPDLOG_ERROR("Job {} hands over {} input tensors; NPU operation {} has {} inputs.", job.jobId, job.tensors.size(),
                 job.opIndex, desc->inputs.size());
    return StatusCode::Model_ShapeMismatched;
  }
  StatusCode status = StatusCode::OK;
  InferInfo info = desc->acquireInferInfo(job.tensors, job.memoryFormat, 0, status);
  if (status != StatusCode::OK) return status;
  job.inferInfo = std::make_unique<InferInfo>(std::move(info));
  job.inputBuffers =
      acquireBufferss<TrackedBuffer>(core.memoryPool(), *desc, 1, job.inferInfo->inputSeqlensHwc, true, status);
  if (status != StatusCode::OK) return status;

  const std::vector<kpx::Input>& bundleInputs = desc->getBundle().getInputs();
  for (size_t i = 0; i < desc->inputs.size(); ++i) {
    TrackedBuffer& buffer = job.inputBuffers[i][0];
    // Data that stays on the card has nothing to convert.
    if (bundleInputs[i].ioType == kpx::IOType::InNPU) {
      buffer.status->settle(BufferStatus::kDone);
      continue;
    }
    status = tensorToBuffer(buffer, job.tensors[i], nameAt(desc->inputNames, i), desc->inputs[i], job.memoryFormat,
                            0, job.inferInfo->inputSeqlensHwc[i]);
    if (status != StatusCode::OK) return status;
  }
  return StatusCode::OK;
}

// Takes the output buffers and has the model core post the Tasks; their
// completions land in the job as they are posted.
StatusCode submitTasks(AsyncModelCore& core, Job& job) {
  const NPUOpDesc* desc = operationOf(core, job);
  if (desc == nullptr) return StatusCode::InternalError;
  if (job.inferInfo == nullptr) {
    SPDLOG_ERROR("Job {} reached the NPU without its sizing.", job.jobId);
    return StatusCode::InternalError;
  }
  StatusCode status = StatusCode::OK;
  job.outputBuffers =
      acquireBufferss<TrackedBuffer>(core.memoryPool(), *desc, 1, job.inferInfo->outputSeqlensHwc, false, status);
  if (status != StatusCode::OK) return status;
  return core.postNPUTasks(job, job.npuDone);
}

// Waits for the job's Tasks, gives its input buffers back and converts its
// output buffers into new tensors of the request's layout, batch first.
StatusCode repositionOutputs(AsyncModelCore& core, Job& job, std::vector<kestrel::Tensor>& outputs) {
  switch (awaitTasks(job.npuDone)) {
    case TaskOutcome::kRan:
      break;
    case TaskOutcome::kMissing:
      SPDLOG_ERROR("Job {} has no NPU completion to wait for.", job.jobId);
      return StatusCode::InternalError;
    case TaskOutcome::kFailed:
      // Whatever the device said (it has logged it), the caller learns that
      // the pipeline could not run the job.
      SPDLOG_ERROR("The NPU task of job {} failed.", job.jobId);
      return StatusCode::Model_AsyncPipelineNotAlive;
  }
  giveBack(core.memoryPool(), job.inputBuffers);

  const NPUOpDesc* desc = operationOf(core, job);
  if (desc == nullptr || job.inferInfo == nullptr) return StatusCode::InternalError;
  const std::vector<std::vector<int32_t>>& seqlens = job.inferInfo->outputSeqlensHwc;
  std::vector<std::vector<int64_t>> shapes, batchedShapes;
  StatusCode status = desc->calcUserOutputShapes(1, job.memoryFormat, seqlens, shapes, batchedShapes);
  if (status != StatusCode::OK) return status;
  if (batchedShapes.size() != desc->outputs.size() || job.outputBuffers.size() != desc->outputs.size()) {
    SPDLOG_ERROR("Job {}: NPU operation {} has {} outputs, the request {} output shapes and {} output buffers.",
                 job.jobId, job.opIndex, desc->outputs.size(), batchedShapes.size(), job.outputBuffers.size());
    return StatusCode::InternalError;
  }
  const std::vector<kpx::Output>& bundleOutputs = desc->getBundle().getOutputs();
  std::vector<kestrel::Tensor> made;
  made.reserve(batchedShapes.size());
  for (size_t o = 0; o < batchedShapes.size(); ++o) {
    kestrel::Tensor tensor(batchedShapes[o], kestrel::TensorOptions(job.outputType));
    if (!tensor.defined()) return StatusCode::BadAlloc;  // the tensor library has logged why
    // Data that stays on the card has nothing to bring back: its tensor
    // holds zeros, not what the new memory held.
    if (bundleOutputs[o].ioType != kpx::IOType::InNPU) {
      status = buffersToTensor(tensor, job.outputBuffers[o], nameAt(desc->outputNames, o), desc->outputs[o],
                               job.memoryFormat, seqlens[o]);
      if (status != StatusCode::OK) return status;
    } else {
      std::memset(tensor.data_ptr(), 0, static_cast<size_t>(tensor.numel() * tensor.itemsize()));
    }
    made.push_back(std::move(tensor));
  }
  outputs = std::move(made);
  return StatusCode::OK;
}

// The job as it leaves the output stage: its outputs and what the last
// element needs to hand them over. A layer graph's outputs go as the model
// core gave them, shaped as a synchronous request gets them; the last
// element leaves them as they are.
Job withOutputs(const Job& job, std::vector<kestrel::Tensor>&& outputs) {
  Job result;
  result.jobId = job.jobId;
  result.memoryFormat = job.memoryFormat;
  result.batchedInput = job.batchedInput || job.runsLayerGraph();
  result.outputType = job.outputType;
  result.tensors = std::move(outputs);
  return result;
}

}  // namespace

void InputRepositionElement::chain(Job&& job) {
  if (job.status != StatusCode::OK || job.runsLayerGraph()) return forward(std::move(job));
  NPUOpElement* npu = npuOpElementOf(next());
  if (npu == nullptr) return forward(failedJob(*this, job.jobId, StatusCode::InternalError));  // create checks it
  const StatusCode status = guardedStage(kInputStage, [&] { return repositionInputs(npu->core(), job); });
  // Read or not, the caller's arrays are not needed any more.
  releaseCallerData(job);
  if (status != StatusCode::OK) {
    retire(npu->core().memoryPool(), job);
    return forward(failedJob(*this, job.jobId, status));
  }
  forward(std::move(job));
}

bool InputRepositionElement::check() const {
  if (npuOpElementOf(next()) != nullptr) return true;
  SPDLOG_ERROR("Next element of input reposition element must be NPUOpElement type. But it is not.");
  return false;
}

void NPUOpElement::chain(Job&& job) {
  if (job.status != StatusCode::OK || job.runsLayerGraph()) return forward(std::move(job));
  const StatusCode status = guardedStage(kPostStage, [&] { return submitTasks(core_, job); });
  if (status != StatusCode::OK) {
    // Tasks posted before a refusal still use the buffers: they end first.
    retire(core_.memoryPool(), job);
    return forward(failedJob(*this, job.jobId, status));
  }
  job.requestId = 0;
  forward(std::move(job));
}

void OutputRepositionElement::chain(Job&& job) {
  if (job.status != StatusCode::OK) return forward(std::move(job));
  NPUOpElement* npu = prev() != nullptr ? npuOpElementOf(prev()->prev()) : nullptr;
  if (npu == nullptr) return forward(failedJob(*this, job.jobId, StatusCode::InternalError));  // create checks it
  AsyncModelCore& core = npu->core();
  std::vector<kestrel::Tensor> outputs;
  StatusCode status = StatusCode::OK;
  if (job.runsLayerGraph()) {
    status = guardedStage(kHostLayersStage, [&] { return core.runLayerGraph(job, outputs); });
    releaseCallerData(job);
  } else {
    status = guardedStage(kOutputStage, [&] { return repositionOutputs(core, job, outputs); });
    retire(core.memoryPool(), job);
  }
  if (status != StatusCode::OK) return forward(failedJob(*this, job.jobId, status));
  forward(withOutputs(job, std::move(outputs)));
}

bool OutputRepositionElement::check() const {
  if (prev() != nullptr && npuOpElementOf(prev()->prev()) != nullptr) return true;
  SPDLOG_ERROR("Previous element of previous element of output reposition element must be NPUOpElement type. But it "
               "is not.");
  return false;
}

void LastElement::chain(Job&& job) {
  if (job.status != StatusCode::OK) {
    if (jobManager_.setError(job.jobId, job.status) != StatusCode::OK)
      SPDLOG_ERROR("Failed to set error for job_id {}. Maybe Model was disposed prematurely.", job.jobId);
    return;
  }
  // A request given without a batch dimension gets its outputs without one.
  if (!job.batchedInput) {
    for (kestrel::Tensor& tensor : job.tensors) {
      if (tensor.dim() == 0) continue;
      const std::vector<int64_t> shape = tensor.sizes().vec();
      tensor = tensor.reshape(std::vector<int64_t>(shape.begin() + 1, shape.end()));
    }
  }
  if (jobManager_.setOutputs(job.jobId, std::move(job.tensors)) != StatusCode::OK)
    SPDLOG_ERROR("Failed to set outputs for job_id {}. Maybe Model was disposed prematurely.", job.jobId);
}

}  // namespace quenlark
