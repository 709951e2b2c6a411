#pragma once

// The record of one asynchronous request on its way through the pipeline.
// The entry fills what the request says; each stage fills what it made and
// lets go of what the next stages no longer need:
//
//   field              entry    after input   after NPU    after output
//   tensors            inputs   -             -            outputs
//   inferInfo          -        made          kept         -
//   inputBuffers       -        filled        kept         -
//   outputBuffers      -        -             -> filled    -
//   npuDone            -        -             filled       -
//   the array lists    one      -             -            -
//
// A job that is not OK is only passed on; an error job holds nothing but its
// id and status. A Job owns what it holds and releases it when destroyed,
// but never gives buffers back to the pool: the stages do that. A job that
// goes while Tasks it posted still run (a stage left by an exception) waits
// for them first, so none of them outlives its sizing or its buffers.

#include <cstdint>
#include <memory>
#include <vector>

#include "device/posted_tasks.h"
#include "device/tracked_buffer.h"
#include "graph/infer_info.h"
#include "kestrel/tensor.h"
#include "quenlark/ndarray.h"
#include "quenlark/status_code.h"
#include "reposition/memory_format.h"

namespace quenlark {

struct Job {
  Job() = default;
  Job(Job&&) noexcept = default;
  Job& operator=(Job&&) noexcept = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() = default;

  // A job that failed with status: nothing but the two.
  static Job error(int32_t jobId, StatusCode status) {
    Job job;
    job.jobId = jobId;
    job.status = status;
    return job;
  }

  // Whether the model core runs the request's whole layer graph (a variant
  // with layers on the host) instead of one NPU operation.
  bool runsLayerGraph() const { return variantIndex >= 0; }

  // Results are reported under this id.
  int32_t jobId = 0;
  // The job's first failure.
  StatusCode status = StatusCode::OK;
  // The order of the caller's tensors, inputs and outputs alike.
  MemoryFormat memoryFormat = MemoryFormat::Undetermined;
  // The request's first input array had four dimensions: the outputs keep
  // their batch dimension. A layer graph's outputs keep their shapes
  // whatever this says.
  bool batchedInput = false;
  // The element type of the outputs: kF32 or kI8.
  kestrel::ScalarType outputType = kestrel::kUndefined;
  // The model's number of the request, which its NPU Tasks carry.
  uint64_t requestId = 0;
  // The NPU operation the request runs on (one per bundle, by its index).
  int32_t opIndex = -1;
  // For a variant with layers on the host: the variant, whose layer graph
  // the model core runs (opIndex is then -1).
  int32_t variantIndex = -1;
  // Views of the caller's input arrays on the way in; the outputs on the
  // way out.
  std::vector<kestrel::Tensor> tensors;
  // The request's sizing on its operation. The posted Tasks point at it, so
  // it stays at one address until they have ended.
  std::unique_ptr<InferInfo> inferInfo;
  // Per input (output) of the operation, its one host buffer in NPU layout.
  std::vector<std::vector<TrackedBuffer>> inputBuffers;
  std::vector<std::vector<TrackedBuffer>> outputBuffers;
  // The Tasks posted for the job, one completion each.
  PostedTasks npuDone;
  // Copies of the caller's arrays, so that arrays with storage of their own
  // stay alive while the views read them; only the list of the request's
  // element type is filled.
  std::vector<NDArray<float>> floatInputs;
  std::vector<NDArray<int8_t>> int8Inputs;
  std::vector<NDArray<uint8_t>> uint8Inputs;
};

}  // namespace quenlark
