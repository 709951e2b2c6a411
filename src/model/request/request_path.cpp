// Submission of one NPU operation of a request: its buffers cut into Tasks
// for the model's queue, the host-side conversions overlapped with the
// cores' work, and the wait for every Task it posted.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/result.h"
#include "device/task.h"
#include "device/task_completion.h"
#include "graph/buffer_allocation.h"
#include "graph/request_parts.h"
#include "model/request/data_type_check.h"
#include "model/request/request_path.h"
#include "model/request/request_tasks.h"
#include "reposition/buffer_tensor_conversion.h"

namespace quenlark {

namespace {

constexpr int32_t kMultiCoreGroup = 4;

// Every list must hold the same number of buffers: the Tasks are cut by
// batch item across all of them.
bool haveEqualLengths(const std::vector<std::vector<TrackedBuffer>>& lists, size_t count) {
  return std::all_of(lists.begin(), lists.end(), [count](const auto& list) { return list.size() == count; });
}

// The batch of a tensor: its first dimension when it has four, else 1 (a
// single item whose view lost its leading 1 to the variant's source shape).
int64_t batchOf(const kestrel::Tensor& tensor) { return tensor.dim() == 4 ? tensor.size(0) : 1; }

// The tensors must match the bundle one to one, all of the same batch.
StatusCode checkTensors(const NPUOpDesc& desc, const std::vector<kestrel::Tensor>& inputs,
                        const std::vector<kestrel::Tensor>& outputs, const InferInfo* info) {
  if (inputs.empty() || inputs.size() != desc.inputs.size() || outputs.size() != desc.outputs.size()) {
    SPDLOG_ERROR("The request hands over {} input and {} output tensors; the bundle has {} inputs and {} outputs.",
                 inputs.size(), outputs.size(), desc.inputs.size(), desc.outputs.size());
    return StatusCode::Model_ShapeMismatched;
  }
  if (info == nullptr || info->inputSeqlensHwc.size() != inputs.size() ||
      info->outputSeqlensHwc.size() != outputs.size()) {
    SPDLOG_ERROR("The request's sizing does not cover the bundle's inputs and outputs.");
    return StatusCode::InternalError;
  }
  const int64_t batch = batchOf(inputs[0]);
  for (const std::vector<kestrel::Tensor>* list : {&inputs, &outputs}) {
    for (size_t i = 0; i < list->size(); ++i) {
      if (batchOf((*list)[i]) != batch) {
        SPDLOG_ERROR("{} tensor {} is not of the request's batch of {}.", list == &inputs ? "Input" : "Output", i,
                     batch);
        return StatusCode::Model_ShapeMismatched;
      }
    }
  }
  return StatusCode::OK;
}

const std::string& nameOf(const std::vector<std::string>& names, size_t index) {
  static const std::string kUnnamed;
  return index < names.size() ? names[index] : kUnnamed;
}

// The bytes of one batch item of the user's tensor for the descriptor and
// the request's counts; none when they do not fit in 64 bits.
std::optional<uint64_t> userItemBytes(const BufferDescriptor& desc, const std::vector<int32_t>& seqlens,
                                      int itemSize) {
  uint64_t product = static_cast<uint64_t>(desc.info.original_height) * desc.info.original_width;
  if (__builtin_mul_overflow(product, static_cast<uint64_t>(desc.info.original_channel), &product))
    return std::nullopt;
  for (const int32_t count : seqlens) {
    if (count < 0 || __builtin_mul_overflow(product, static_cast<uint64_t>(count), &product)) return std::nullopt;
  }
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(product, static_cast<uint64_t>(itemSize), &bytes)) return std::nullopt;
  return bytes;
}

// One buffer per batch item over the tensor's own memory, already done:
// the card's side converts straight between it and its mapped memory.
Result<std::vector<TrackedBuffer>> sliceTensor(const kestrel::Tensor& tensor, const BufferDescriptor& desc,
                                               const std::vector<int32_t>& seqlens, int64_t batch, const char* kind,
                                               size_t index) {
  const uint64_t itemBytes = static_cast<uint64_t>(tensor.numel()) * static_cast<uint64_t>(tensor.itemsize()) /
                             static_cast<uint64_t>(batch);
  const std::optional<uint64_t> needed = userItemBytes(desc, seqlens, tensor.itemsize());
  if (!tensor.is_contiguous() || !needed || itemBytes < *needed) {
    SPDLOG_ERROR("The {} tensor {} holds {} bytes per batch item; the bundle needs {} in one piece.", kind, index,
                 itemBytes, needed.value_or(0));
    return StatusCode::Model_ShapeMismatched;
  }
  auto* base = tensor.data_ptr<int8_t>();
  std::vector<TrackedBuffer> list;
  list.reserve(static_cast<size_t>(batch));
  for (int64_t k = 0; k < batch; ++k) {
    TrackedBuffer buffer{Buffer{base + static_cast<uint64_t>(k) * itemBytes, itemBytes},
                         std::make_shared<BufferStatus>()};
    buffer.status->settle(BufferStatus::kDone);
    list.push_back(std::move(buffer));
  }
  return list;
}

}  // namespace

StatusCode RequestPath::enqueueNPUTasks(const LaunchPlacement& placement,
                                        const std::vector<std::vector<TrackedBuffer>>& inputs,
                                        const std::vector<std::vector<TrackedBuffer>>& outputs, int32_t bundle,
                                        InferInfo* info, const RoadStep& onRoad, uint64_t requestId,
                                        PostedTasks& posted, SubmitterRun* submitterRun) {
  const std::span<const NPUOpDesc> npuOpDescs = tables_.operations();
  const std::vector<ResolvedBundleConfig>& resolvedConfigs = description_.resolvedConfigs();
  if (bundle < 0 || static_cast<size_t>(bundle) >= npuOpDescs.size() ||
      static_cast<size_t>(bundle) >= resolvedConfigs.size()) {
    SPDLOG_ERROR("Bundle {} is not one of the model's {} bundles.", bundle, npuOpDescs.size());
    return StatusCode::InternalError;
  }
  const NPUOpDesc& desc = npuOpDescs[static_cast<size_t>(bundle)];
  // The card's side indexes the bundle's inputs and outputs by list and
  // each list by batch item, so every list must be there and equally long.
  if (inputs.empty() || inputs.size() != desc.inputs.size() || outputs.size() != desc.outputs.size()) {
    SPDLOG_ERROR("Buffer lists for {} inputs and {} outputs handed to bundle {} of {} inputs and {} outputs.",
                 inputs.size(), outputs.size(), bundle, desc.inputs.size(), desc.outputs.size());
    return StatusCode::Model_ShapeMismatched;
  }
  const size_t count = inputs[0].size();
  if (!haveEqualLengths(inputs, count) || !haveEqualLengths(outputs, count)) {
    SPDLOG_ERROR("The buffer lists of bundle {} differ in length; the first input has {} buffers.", bundle, count);
    return StatusCode::Model_ShapeMismatched;
  }
  // The scheduler keeps the request's core and slot along its road, as
  // the road names its bundles.
  int32_t lastBundle = bundle;
  if (onRoad.road != RoadStep::kLoneBundle) {
    const std::vector<RequestRoad>& roads = description_.requestRoads();
    const auto ran = [&](int32_t step) {
      const std::vector<int32_t>& bundles = roads[static_cast<size_t>(onRoad.road)].bundles;
      return step >= 0 && static_cast<size_t>(step) < bundles.size() ? bundles[static_cast<size_t>(step)] : -1;
    };
    if (onRoad.road < 0 || static_cast<size_t>(onRoad.road) >= roads.size() || ran(onRoad.step) != bundle ||
        onRoad.lastStep < onRoad.step || ran(onRoad.lastStep) < 0) {
      SPDLOG_ERROR("Bundle {} is not step {} of road {} through step {}.", bundle, onRoad.step, onRoad.road,
                   onRoad.lastStep);
      return StatusCode::InternalError;
    }
    lastBundle = ran(onRoad.lastStep);
  }
  if (count == 0) return StatusCode::OK;
  TaskQueue<Task>* const taskQueue = placement.getTaskQueue();
  if (taskQueue == nullptr) return StatusCode::Model_NotLaunched;

  const ResolvedBundleConfig& resolved = resolvedConfigs[static_cast<size_t>(bundle)];
  const kpx::InferenceScenario scenario = desc.getBundle().getInferenceScenario();
  const size_t groupSize = resolved.coreMode == InternalCoreMode::Multi ? kMultiCoreGroup : 1;
  const std::vector<std::vector<uint32_t>> noRmemValues;
  const std::vector<std::vector<uint32_t>>& rmemSets = info != nullptr ? info->rmemValues : noRmemValues;
  const size_t parts = scenario == kpx::InferenceScenario::Normal ? std::max<size_t>(rmemSets.size(), 1) : 1;
  // The time steps of a recurrent request, as its sizing counted them.
  const int32_t steps = info == nullptr ? 1 : requestParts(scenario, info->inputSeqlensHwc);
  const std::vector<CoreId>& cores = placement.getBundleTargetCoreIds(bundle, description_);
  // Only a lone Task may run on the submitter: the parts and groups of a
  // request run in order on the workers, and its caller waits for all.
  if (count > groupSize || parts > 1) submitterRun = nullptr;

  auto slice = [](const std::vector<std::vector<TrackedBuffer>>& lists, size_t start, size_t n) {
    std::vector<std::vector<TrackedBuffer>> group;
    group.reserve(lists.size());
    for (const std::vector<TrackedBuffer>& list : lists)
      group.emplace_back(list.begin() + static_cast<ptrdiff_t>(start),
                         list.begin() + static_cast<ptrdiff_t>(start + n));
    return group;
  };

  for (size_t start = 0; start < count; start += groupSize) {
    const size_t n = std::min(groupSize, count - start);
    const std::vector<std::vector<TrackedBuffer>> groupInputs = slice(inputs, start, n);
    const std::vector<std::vector<TrackedBuffer>> groupOutputs = slice(outputs, start, n);
    auto dmaSync = std::make_shared<DmaSyncManager>();
    {
      // Not shared yet; the lock only keeps the annotations honest.
      LockGuard lock(dmaSync->mutex);
      dmaSync->inputsDispatched = description_.bundleInputsInNPU()[static_cast<size_t>(bundle)];
      dmaSync->outputsRetrieved = description_.bundleOutputsInNPU()[static_cast<size_t>(bundle)];
      dmaSync->expectedParts = static_cast<int32_t>(parts);
      dmaSync->completedParts = 0;
    }
    for (size_t part = 0; part < parts; ++part) {
      Task task;
      task.requestId = requestId;
      task.firstItem = static_cast<int32_t>(start);
      task.inputBuffers = groupInputs;
      task.outputBuffers = groupOutputs;
      task.bundleIndex = bundle;
      task.lastBundleIndex = lastBundle;
      task.onRoad = onRoad;
      task.partCount = steps;
      if (part < rmemSets.size()) task.requestRmemValues = rmemSets[part];
      task.coreMode = static_cast<uint8_t>(resolved.coreMode);
      task.candidateCores = cores;
      task.dmaSync = dmaSync;
      task.inferInfo = info;
      task.submitterRun = submitterRun;
      if (!posted.post(*taskQueue, std::move(task))) return StatusCode::Model_NotLaunched;
    }
  }
  return StatusCode::OK;
}

Task RequestPath::singleRunTask(const LaunchPlacement& placement, int32_t bundle, uint64_t requestId,
                                InferInfo& info) const {
  const auto b = static_cast<size_t>(bundle);
  Task task;
  task.requestId = requestId;
  task.bundleIndex = bundle;
  task.lastBundleIndex = bundle;
  task.partCount = 1;
  task.coreMode = static_cast<uint8_t>(description_.resolvedConfigs().at(b).coreMode);
  task.candidateCores = placement.getBundleTargetCoreIds(bundle, description_);
  task.dmaSync = std::make_shared<DmaSyncManager>();
  {
    // Not shared yet; the lock only keeps the annotations honest.
    LockGuard sync(task.dmaSync->mutex);
    task.dmaSync->inputsDispatched = description_.bundleInputsInNPU().at(b);
    task.dmaSync->outputsRetrieved = description_.bundleOutputsInNPU().at(b);
    task.dmaSync->expectedParts = 1;
    task.dmaSync->completedParts = 0;
  }
  task.inferInfo = &info;
  return task;
}

StatusCode RequestPath::runNPUOp(LaunchPlacement& placement, const std::vector<kestrel::Tensor>& inputs,
                                 std::vector<kestrel::Tensor>& outputs, int32_t bundle, MemoryFormat format,
                                 InferInfo* info, const RoadStep& onRoad, uint64_t requestId) {
  const std::span<const NPUOpDesc> npuOpDescs = tables_.operations();
  if (bundle < 0 || static_cast<size_t>(bundle) >= npuOpDescs.size()) {
    SPDLOG_ERROR("Bundle {} is not one of the model's {} bundles.", bundle, npuOpDescs.size());
    return StatusCode::InternalError;
  }
  const NPUOpDesc& desc = npuOpDescs[static_cast<size_t>(bundle)];
  const kpx::InferenceScenario scenario = desc.getBundle().getInferenceScenario();
  const AcceleratorImpl* const accelerator = placement.getAccelerator();
  if (placement.isLaunched() && accelerator != nullptr && accelerator->capabilities().directRoad &&
      (scenario == kpx::InferenceScenario::Normal || scenario == kpx::InferenceScenario::LLM ||
       scenario == kpx::InferenceScenario::CollectiveNormal)) {
    return runNPUOpDirect(placement, inputs, outputs, bundle, format, info, onRoad, requestId);
  }
  MemoryPool& memoryPool = placement.getMemoryPool();
  StatusCode result = checkTensors(desc, inputs, outputs, info);
  if (result != StatusCode::OK) return result;
  result = checkInputTypes(desc, inputs);
  if (result != StatusCode::OK) return result;

  const int64_t batch = batchOf(inputs[0]);
  if (batch > INT32_MAX) {
    SPDLOG_ERROR("A batch of {} items is more than one request can hold.", batch);
    return StatusCode::Model_ShapeMismatched;
  }
  // Whatever ends the request from here, its Tasks end first and the pool
  // takes its buffers back (RequestTasks).
  RequestTasks request(memoryPool);
  request.inputs = acquireBufferss<TrackedBuffer>(memoryPool, desc, static_cast<int32_t>(batch),
                                                  info->inputSeqlensHwc, true, result);
  if (result != StatusCode::OK) return result;
  request.outputs = acquireBufferss<TrackedBuffer>(memoryPool, desc, static_cast<int32_t>(batch),
                                                   info->outputSeqlensHwc, false, result);
  if (result != StatusCode::OK) return result;

  result = enqueueNPUTasks(placement, request.inputs, request.outputs, bundle, info, onRoad, requestId,
                           request.posted, &request.handedBack);
  if (result != StatusCode::OK) {
    // Tasks already posted must not wait for inputs that never come.
    completeBufferStatuses(request.inputs, false);
    completeBufferStatuses(request.outputs, false);
  }

  const kpx::Bundle& kpxBundle = desc.getBundle();
  // Inputs item by item: the cores start on the first items while the later
  // ones are still being converted.
  for (int64_t b = 0; result == StatusCode::OK && b < batch; ++b) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      TrackedBuffer& buffer = request.inputs[i][static_cast<size_t>(b)];
      if (kpxBundle.getInputs()[i].ioType == kpx::IOType::InNPU) {
        buffer.status->settle(BufferStatus::kDone);
        continue;
      }
      result = tensorToBuffer(buffer, inputs[i], nameOf(desc.inputNames, i), desc.inputs[i], format,
                              static_cast<int32_t>(b), info->inputSeqlensHwc[i]);
      if (result != StatusCode::OK) {
        completeBufferStatuses(request.inputs, false);
        break;
      }
    }
  }
  // A Task handed back runs here, now that its inputs are settled (done,
  // or failed with the request).
  request.handedBack.run();
  // Outputs as soon as each is back.
  for (int64_t b = 0; result == StatusCode::OK && b < batch; ++b) {
    for (size_t o = 0; o < outputs.size(); ++o) {
      if (kpxBundle.getOutputs()[o].ioType == kpx::IOType::InNPU) continue;
      result = bufferToTensor(outputs[o], request.outputs[o][static_cast<size_t>(b)], nameOf(desc.outputNames, o),
                              desc.outputs[o], format, static_cast<int32_t>(b), info->outputSeqlensHwc[o]);
      if (result != StatusCode::OK) break;
    }
  }
  return request.finish(result);
}

StatusCode RequestPath::runNPUOpDirect(const LaunchPlacement& placement, const std::vector<kestrel::Tensor>& inputs,
                                       std::vector<kestrel::Tensor>& outputs, int32_t bundle,
                                       MemoryFormat /*format*/, InferInfo* info, const RoadStep& onRoad,
                                       uint64_t requestId) {
  const NPUOpDesc& desc = tables_.operation(static_cast<size_t>(bundle));
  StatusCode result = checkTensors(desc, inputs, outputs, info);
  if (result != StatusCode::OK) return result;
  result = checkInputTypes(desc, inputs);
  if (result != StatusCode::OK) return result;

  const int64_t batch = batchOf(inputs[0]);
  // Nothing to cut: as on the pooled road, an empty request posts nothing.
  if (batch == 0) return StatusCode::OK;
  std::vector<std::vector<TrackedBuffer>> inputBuffers;
  std::vector<std::vector<TrackedBuffer>> outputBuffers;
  inputBuffers.reserve(inputs.size());
  outputBuffers.reserve(outputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    Result<std::vector<TrackedBuffer>> slices =
        sliceTensor(inputs[i], desc.inputs[i], info->inputSeqlensHwc[i], batch, "input", i);
    if (!slices) return slices.status();
    inputBuffers.push_back(std::move(*slices));
  }
  for (size_t o = 0; o < outputs.size(); ++o) {
    Result<std::vector<TrackedBuffer>> slices =
        sliceTensor(outputs[o], desc.outputs[o], info->outputSeqlensHwc[o], batch, "output", o);
    if (!slices) return slices.status();
    outputBuffers.push_back(std::move(*slices));
  }
  info->inputDataType = dataTypeOf(inputs[0].dtype());
  info->outputDataType = dataTypeOf(outputs[0].dtype());
  info->mappedMemory = true;

  PostedTasks posted;
  result = enqueueNPUTasks(placement, inputBuffers, outputBuffers, bundle, info, onRoad, requestId, posted);
  return posted.awaitAll(result);
}

}  // namespace quenlark
