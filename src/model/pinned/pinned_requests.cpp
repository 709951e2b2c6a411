// Inference requests on pinned memory, and the outputs a request allocates
// when the caller gives none.

#include "model/pinned/pinned_requests.h"

#include <memory>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "device/pinned_memory_impl.h"
#include "device/posted_tasks.h"
#include "graph/buffer_allocation.h"
#include "graph/infer_info.h"
#include "model/request/request_scope.h"
#include "qcommon/tracer.h"

namespace quenlark {

namespace {

// The two enums are compared by number, cast to eight bits, so the check holds only while both
// give a shared type the same value. A type added to one enum needs the same number in the other.
bool sameType(DataType user, kpx::DataType npu) { return static_cast<uint8_t>(user) == static_cast<uint8_t>(npu); }

// What a pinned buffer must hold to be handed to the card for descriptor
// `index`: its data type is the NPU's, the card reads (writes) it in place,
// and it has at least the bytes the request moves there.
StatusCode checkFit(const PinnedMemoryImpl& memory, const BufferDescriptor& desc, size_t index,
                    const std::vector<std::vector<int32_t>>& seqlens, const char* kind) {
  // The size comes from this request's sequence lengths, not from the descriptor alone, so one
  // buffer may fit one request and be too small for the next. A failure to work out the size is
  // handed on unchanged.
  const Result<uint64_t> needed = requestBufferBytes(desc, index, seqlens);
  if (!needed) return needed.status();
  if (memory.byteSize() < *needed) {
    SPDLOG_ERROR("Pinned {}[{}] holds {} bytes; the request needs {}.", kind, index, memory.byteSize(), *needed);
    return StatusCode::Model_ShapeMismatched;
  }
  return StatusCode::OK;
}

constexpr RequestKind kPinnedRequest{"infer", true, "inference on pinned memory"};

}  // namespace

// Both the element type and the layout must suit. With Efficient the layout passes only if
// runSrcStarts has exactly one entry; with NPUReposition that count is not looked at. Two entries
// are therefore refused under Efficient and accepted under NPUReposition.
bool isPinnedCompatible(const BufferDescriptor& desc) {
  if (desc.npuDataType != kpx::DataType::Float32 && desc.npuDataType != kpx::DataType::Uint8) return false;
  return (desc.repositionType == kpx::RepositionType::Efficient && desc.runSrcStarts.size() == 1) ||
         desc.repositionType == kpx::RepositionType::NPUReposition;
}

template <typename T>
StatusCode PinnedRequests::inferPinnedMemory(const std::vector<PinnedMemory<T>>& inputs,
                                             std::vector<PinnedMemory<float>>& outputs, uint32_t cacheSize) const {
  RequestScope request(placement_, kPinnedRequest);
  return request.run(placement_, [&]() ZK_REQUIRES_SHARED(placement_.useMutex()) {
    std::vector<PinnedMemoryImpl*> in;
    in.reserve(inputs.size());
    // A handle without a buffer becomes a null entry instead of being dropped, so positions still
    // match the model's inputs and run() can refuse it.
    for (const PinnedMemory<T>& input : inputs) in.push_back(input.getImpl().get());
    return run(in, outputs, cacheSize);
  });
}

// Passing an empty vector is what makes run() allocate the outputs. Buffers allocated before a
// later step failed are still returned, so the caller has to go by status and not by whether the
// vector is empty.
template <typename T>
std::vector<PinnedMemory<float>> PinnedRequests::inferPinnedMemory(const std::vector<PinnedMemory<T>>& inputs,
                                                                   uint32_t cacheSize, StatusCode& status) const {
  std::vector<PinnedMemory<float>> outputs;
  status = inferPinnedMemory(inputs, outputs, cacheSize);
  return outputs;
}

// Needs the placement's use mutex held shared, which inferPinnedMemory provides through its
// RequestScope. The checks come first, then the buffers are held, inputs synced, one Task posted
// and awaited, and outputs synced. Each step relies on the ones before it: later code dereferences
// handles and indexes descriptors without checking again.
StatusCode PinnedRequests::run(const std::vector<PinnedMemoryImpl*>& inputs,
                               std::vector<PinnedMemory<float>>& outputs, uint32_t cacheSize) const {
  AcceleratorImpl* const accelerator = placement_.getAccelerator();
  if (accelerator != nullptr && !accelerator->capabilities().pinnedMemory) {
    SPDLOG_ERROR("Failed to infer pinned buffer - Not supported device");
    return StatusCode::Model_IsNotSupportedHardware;
  }
  if (!description_.relocatable()) {
    SPDLOG_ERROR("inferPinnedMemory is not supported for model whose version is lower than KPXv7.");
    return StatusCode::Model_NotSupported;
  }
  // An empty vector passes, since it asks for allocation. A vector with entries must have a buffer
  // in each one, because the code below dereferences them freely.
  for (const PinnedMemory<float>& output : outputs) {
    if (!output.getImpl()) {
      SPDLOG_ERROR("A pinned output holds no buffer.");
      return StatusCode::PinnedMemory_NotAvailable;
    }
  }
  for (const PinnedMemoryImpl* input : inputs) {
    if (input == nullptr) {
      SPDLOG_ERROR("A pinned input holds no buffer.");
      return StatusCode::PinnedMemory_NotAvailable;
    }
  }
  const uint64_t requestId = requests_.nextRequestId();

  std::vector<std::vector<int64_t>> shapes;
  shapes.reserve(inputs.size());
  for (const PinnedMemoryImpl* input : inputs) shapes.push_back(input->shape());
  StatusCode status = StatusCode::OK;
  const int32_t variantIndex =
      description_.checkInputShapesAndfindMatchingVariantIndex(shapes, MemoryFormat::HWC, status);
  if (variantIndex < 0) return status;
  const ModelDesc& variant = description_.modelDescs()[static_cast<size_t>(variantIndex)];
  // The request posts a single Task for a single bundle, so there is no step here that could run a
  // CPU part before or after it.
  if (!variant.isNpuOnly()) {
    SPDLOG_ERROR("inferPinnedMemory is not supported for a model with CPU-offload.");
    return StatusCode::Model_NotSupported;
  }
  const int32_t bundle = variant.getFirstSupportedOpDesc().bundleIndex;
  const auto b = static_cast<size_t>(bundle);
  const NPUOpDesc& desc = tables_.operation(b);
  // Must precede the loops that index desc.inputs and desc.outputs by the caller's positions. For
  // a model with one input and two outputs, one input with no outputs passes, while one input with
  // one output is refused.
  if (inputs.size() != desc.inputs.size() || (!outputs.empty() && outputs.size() != desc.outputs.size())) {
    SPDLOG_ERROR("inferPinnedMemory got {} inputs and {} outputs; the model takes {} and gives {}.", inputs.size(),
                 outputs.size(), desc.inputs.size(), desc.outputs.size());
    return StatusCode::Model_ShapeMismatched;
  }

  // Inputs go in first, then outputs, each in descriptor order: with two inputs and three outputs,
  // the outputs take positions 2 to 4.
  std::vector<uint64_t> addresses;
  addresses.reserve(desc.inputs.size() + desc.outputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!sameType(inputs[i]->dataType(), desc.inputs[i].npuDataType) || !isPinnedCompatible(desc.inputs[i])) {
      SPDLOG_ERROR("Pinned input[{}] cannot be read in place by the card: its data or the NPU layout differ.", i);
      return StatusCode::Model_NotSupported;
    }
    const std::vector<int64_t>& shape = inputs[i]->shape();
    // Only a four-entry shape has a leading batch entry. {224, 224, 3} and {1, 224, 224, 3} pass;
    // {2, 224, 224, 3} is refused.
    if (shape.size() == 4 && shape[0] != 1) {
      SPDLOG_ERROR("inferPinnedMemory does not support batch_size > 1 (got {}).", shape[0]);
      return StatusCode::Model_NotSupported;
    }
    addresses.push_back(inputs[i]->deviceAddress());
  }

  // The value is cast to int32_t just below: 2147483647 still fits, but 2147483648 would turn
  // negative.
  if (cacheSize > static_cast<uint32_t>(INT32_MAX)) {
    SPDLOG_ERROR("A cache size of {} is beyond what a request can hold.", cacheSize);
    return StatusCode::Model_ShapeMismatched;
  }
  InferInfo info = desc.acquireInferInfo(shapes, MemoryFormat::HWC, static_cast<int32_t>(cacheSize), status);
  if (status != StatusCode::OK) return status;
  // The card reads each input as the request sizes it: from a smaller
  // buffer it would read whatever lies behind it.
  for (size_t i = 0; i < inputs.size(); ++i) {
    status = checkFit(*inputs[i], desc.inputs[i], i, info.inputSeqlensHwc, "input");
    if (status != StatusCode::OK) return status;
  }
  // Allocation waits until the inputs have passed their size check, so a request refused earlier
  // leaves the vector empty. Once filled, the vector counts as given by the caller if it is used
  // again for another request.
  if (outputs.empty()) {
    status = acquireOutputPinnedMemory(outputs, info.outputSeqlensHwc, desc.outputs, *accelerator);
    if (status != StatusCode::OK) return status;
  }

  // Held until the request returns: releasing a buffer, or destroying its
  // accelerator, waits for the card to be done with it.
  std::vector<PinnedMemoryGuard> held;
  // held is declared before posted, and C++ destroys locals in reverse order, so on every return
  // the posted Task is dealt with first and the guards go after it. Moving this below posted would
  // reverse that.
  held.reserve(inputs.size() + outputs.size());
  // Ownership is checked only after the guard is acquired, so the buffer stays held from then on.
  // A buffer with no owner is not compared. On false, run() returns and the guards taken so far go
  // with held.
  const auto hold = [&](PinnedMemoryImpl& memory, const char* kind, size_t index) {
    held.push_back(memory.acquire());
    if (!held.back().acquired()) {
      SPDLOG_ERROR("Pinned {}[{}] is no longer available.", kind, index);
      return false;
    }
    // Another card's addresses would send this card into memory it gave to
    // something else.
    if (memory.owner() != nullptr && memory.owner() != accelerator) {
      SPDLOG_ERROR("Pinned {}[{}] belongs to another accelerator than the model's.", kind, index);
      return false;
    }
    return true;
  };
  for (size_t i = 0; i < inputs.size(); ++i)
    if (!hold(*inputs[i], "input", i)) return StatusCode::PinnedMemory_NotAvailable;
  for (size_t j = 0; j < outputs.size(); ++j)
    if (!hold(*outputs[j].getImpl(), "output", j)) return StatusCode::PinnedMemory_NotAvailable;

  // Buffers that were just allocated pass through the same checks as the caller's own.
  for (size_t j = 0; j < outputs.size(); ++j) {
    const PinnedMemoryImpl& output = *outputs[j].getImpl();
    const BufferDescriptor& outputDesc = desc.outputs[j];
    if (!sameType(output.dataType(), outputDesc.npuDataType) || !isPinnedCompatible(outputDesc)) {
      SPDLOG_ERROR("Pinned output[{}] cannot be written in place by the card: its data or the NPU layout differ.", j);
      return StatusCode::Model_NotSupported;
    }
    const std::vector<int64_t>& shape = output.shape();
    const std::vector<int32_t>& seqlens = info.outputSeqlensHwc.at(j);
    const BufferInfo& geometry = outputDesc.info;
    // Skips the leading entry of a four-entry shape, so {1, 20, 20, 85} and {20, 20, 85} are
    // compared alike.
    const size_t o = shape.size() == 4 ? 1 : 0;
    // The two length tests come first so that the indexing after them stays in range. Each side
    // must equal sequence length times original size: lengths {2, 1, 1} with a 10 x 20 x 85
    // geometry call for {20, 20, 85}. The products are taken in 64 bits so they cannot overflow
    // 32.
    const bool fits = shape.size() >= 3 && seqlens.size() >= 3 &&
                      shape[o] == int64_t{seqlens[0]} * geometry.original_height &&
                      shape[o + 1] == int64_t{seqlens[1]} * geometry.original_width &&
                      shape[o + 2] == int64_t{seqlens[2]} * geometry.original_channel;
    if (!fits) {
      SPDLOG_ERROR("Wrong shape of pinned output[{}]", j);
      return StatusCode::Model_ShapeMismatched;
    }
    // A matching shape is not enough: it counts original sizes, while this counts the bytes the
    // request moves.
    status = checkFit(output, outputDesc, j, info.outputSeqlensHwc, "output");
    if (status != StatusCode::OK) return status;
    addresses.push_back(output.deviceAddress());
  }

  // These must be set before singleRunTask is given info. The address list is moved out, so
  // addresses is not to be used after this.
  info.mappedMemory = true;
  info.pinnedMemory = true;
  info.pinnedAddresses = std::move(addresses);

  Driver& driver = accelerator->driver();
  // Inputs are synced over their full size before the Task is posted, with true as the last
  // argument; outputs get the same call with false once it has ended. External buffers are left
  // out both times.
  for (const PinnedMemoryImpl* input : inputs) {
    if (input->isExternal()) continue;
    status = driver.syncMappedMemory(input->deviceAddress(), 0, input->byteSize(), true);
    if (status != StatusCode::OK) {
      SPDLOG_ERROR("failed to sync mapped memory");
      return status;
    }
  }

  // The run's addresses name slot 0's activations, its inner ones included:
  // its Task holds slot 0 (the scheduler takes it as for any Task) while it
  // runs, so that no other run in slot 0 uses that area meanwhile.
  Task task = requests_.singleRunTask(placement_, bundle, requestId, info);
  // front() on an empty vector is undefined, hence the test.
  if (!info.rmemValues.empty()) task.requestRmemValues = info.rmemValues.front();
  // The Task has ended before the pinned memory is let go, however the
  // request ends.
  PostedTasks posted;
  TaskQueue<Task>* const queue = placement_.getTaskQueue();
  // The Task is moved into the queue and must not be touched afterwards. A missing queue and a
  // refused post give the same status.
  if (queue == nullptr || !posted.post(*queue, std::move(task))) return StatusCode::Model_NotLaunched;
  status = posted.awaitAll(StatusCode::OK);
  if (status != StatusCode::OK) return status;

  // Reached only when the run succeeded; after a failed run the outputs are not synced.
  for (const PinnedMemory<float>& output : outputs) {
    const PinnedMemoryImpl& memory = *output.getImpl();
    if (memory.isExternal()) continue;
    status = driver.syncMappedMemory(memory.deviceAddress(), 0, memory.byteSize(), false);
    if (status != StatusCode::OK) {
      SPDLOG_ERROR("failed to sync mapped memory");
      return status;
    }
  }
  return StatusCode::OK;
}

// Appends one float buffer per descriptor, in order, with a three-entry shape and no batch entry.
// The shape follows the same product rule that run() checks, so a change to one must be made in
// the other.
StatusCode PinnedRequests::acquireOutputPinnedMemory(std::vector<PinnedMemory<float>>& outputs,
                                                     const std::vector<std::vector<int32_t>>& seqlens,
                                                     const std::vector<BufferDescriptor>& descs,
                                                     AcceleratorImpl& accelerator) const {
  qcommon::TSEventScope scope(&qcommon::globalEventTracer, "", "acquire output data");
  for (size_t j = 0; j < descs.size(); ++j) {
    if (j >= seqlens.size() || seqlens[j].size() < 3) {
      SPDLOG_ERROR("The request gives no sequence lengths for output {}.", j);
      return StatusCode::Model_ShapeMismatched;
    }
    const BufferInfo& info = descs[j].info;
    // Each length is widened before multiplying, so the product is taken in 64 bits.
    const std::vector<int64_t> shape{int64_t{seqlens[j][0]} * info.original_height,
                                     int64_t{seqlens[j][1]} * info.original_width,
                                     int64_t{seqlens[j][2]} * info.original_channel};
    StatusCode status = StatusCode::OK;
    outputs.push_back(accelerator.allocatePinnedMemory<float>(shape, status));
    if (status != StatusCode::OK) return status;
  }
  return StatusCode::OK;
}

// The template bodies live in this source file, so other sources can link only against the element
// types listed here. A new type needs both overloads instantiated, and isPinnedCompatible must
// accept its NPU type as well.
template StatusCode PinnedRequests::inferPinnedMemory<float>(const std::vector<PinnedMemory<float>>&,
                                                             std::vector<PinnedMemory<float>>&, uint32_t) const;
template StatusCode PinnedRequests::inferPinnedMemory<uint8_t>(const std::vector<PinnedMemory<uint8_t>>&,
                                                               std::vector<PinnedMemory<float>>&, uint32_t) const;
template std::vector<PinnedMemory<float>> PinnedRequests::inferPinnedMemory<float>(
    const std::vector<PinnedMemory<float>>&, uint32_t, StatusCode&) const;
template std::vector<PinnedMemory<float>> PinnedRequests::inferPinnedMemory<uint8_t>(
    const std::vector<PinnedMemory<uint8_t>>&, uint32_t, StatusCode&) const;

}  // namespace quenlark
