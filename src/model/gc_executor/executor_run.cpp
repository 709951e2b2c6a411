// One request of the whole model on the card-side executor: the user's
// inputs placed in the request's activation slot, one scenario per global
// core built and uploaded, all ten cores claimed, the executor started on
// each global core and waited for, the last NPU operation's outputs read
// back. Intermediate tensors never leave the card, and the host holds no
// memory for them, only their shapes. Every transfer of the user's data
// stays within its buffer's room and the model's device memory, as on the
// scheduler's roads (exec/transfer_room.h).

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "device/task_completion.h"
#include "exec/core_address_table.h"
#include "exec/slot_handout.h"
#include "exec/transfer_room.h"
#include "graph/buffer_allocation.h"
#include "graph/tensor_utils.h"
#include "model/gc_executor/gc_executor_manager.h"
#include "model/request/data_type_check.h"
#include "qcommon/tracer.h"
#include "reposition/buffer_tensor_conversion.h"
#include "reposition/reposition.h"

namespace quenlark {

namespace {

using MemorySection = Platform::MemorySection;

constexpr uint64_t kGCWaitNs = 10'000'000'000;
constexpr uint8_t kGlobal8 = 4;

// The cores a run claims, whatever the model's: both clusters whole.
const std::vector<CoreId>& claimedCores() {
  static const std::vector<CoreId> cores = {
      {Cluster::Cluster0, Core::Core0}, {Cluster::Cluster0, Core::Core1},      {Cluster::Cluster0, Core::Core2},
      {Cluster::Cluster0, Core::Core3}, {Cluster::Cluster0, Core::GlobalCore}, {Cluster::Cluster1, Core::Core0},
      {Cluster::Cluster1, Core::Core1}, {Cluster::Cluster1, Core::Core2},      {Cluster::Cluster1, Core::Core3},
      {Cluster::Cluster1, Core::GlobalCore}};
  return cores;
}

// A tensor of the request as the run knows it: its user shape and element
// type, and host memory only where the host reads or writes its values:
// the user's inputs, and the last operation's outputs once the run is
// sized. An earlier operation's output stays on the card for the next; a
// host tensor of it would never be read, and would be allocated at
// whatever user shape the file declares.
struct RunTensor {
  std::vector<int64_t> shape;
  kestrel::ScalarType dtype = kestrel::kF32;
  kestrel::Tensor host;
};

using RunTensors = std::map<std::string, RunTensor>;

RunTensor userTensor(const kestrel::Tensor& tensor) { return {tensor.sizes().vec(), tensor.dtype(), tensor}; }

// The tensors of the names, in order; Model_BrokenKPX (logged) for a name
// that no earlier layer made, or that one let go of.
StatusCode gatherTensorsByName(const RunTensors& tensors, const std::vector<std::string>& names,
                               std::vector<RunTensor>& out) {
  out.clear();
  for (const std::string& name : names) {
    const auto found = tensors.find(name);
    if (found == tensors.end()) {
      SPDLOG_ERROR("The layer graph names the tensor \"{}\", which no earlier layer holds.", name);
      return StatusCode::Model_BrokenKPX;
    }
    out.push_back(found->second);
  }
  return StatusCode::OK;
}

void assignTensorsByName(RunTensors& tensors, const std::vector<std::string>& names,
                         const std::vector<RunTensor>& values) {
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) tensors.insert_or_assign(names[i], values[i]);
}

// Whether d is a whole positive multiple of the stored dimension.
bool fits(int64_t d, uint32_t stored) { return stored != 0 && d > 0 && d % stored == 0; }

// The layout of the first input, by its shape, against the bundle's first
// input.
StatusCode guessMemoryFormat(const std::vector<int64_t>& first, const BufferDescriptor& desc, const std::string& name,
                             MemoryFormat& format) {
  const size_t rank = first.size();
  const int64_t a = rank >= 3 ? first[rank - 3] : 0;
  const int64_t b = rank >= 3 ? first[rank - 2] : 0;
  const int64_t c = rank >= 3 ? first[rank - 1] : 0;
  const BufferInfo& info = desc.info;
  if (fits(a, info.original_height) && fits(b, info.original_width) && fits(c, info.original_channel)) {
    format = MemoryFormat::HWC;
    return StatusCode::OK;
  }
  if (fits(a, info.original_channel) && fits(b, info.original_height) && fits(c, info.original_width)) {
    SPDLOG_WARN("CHW input is not expected for KPX with CPU offloading.");
    format = MemoryFormat::CHW;
    return StatusCode::OK;
  }
  SPDLOG_ERROR("Shape of \"{}\" is neither HWC nor CHW. [{}, {}, {}] vs. [{}, {}, {}].", name, a, b, c,
               info.original_height, info.original_width, info.original_channel);
  return StatusCode::Model_ShapeMismatched;
}

// One NPU operation of the request as the run sized it: what the scenario
// runs, the layout of its user data, and the user's tensors it writes to
// the card (undefined for an input the card already holds).
struct SizedOp {
  const OpDesc* op = nullptr;
  MemoryFormat format = MemoryFormat::HWC;
  std::vector<kestrel::Tensor> written;
};

// Gives the pool back its buffers whatever way the scope is left.
class PooledBuffers {
 public:
  explicit PooledBuffers(MemoryPool& pool) : pool_(pool) {}
  ~PooledBuffers() { release(); }
  PooledBuffers(const PooledBuffers&) = delete;
  PooledBuffers& operator=(const PooledBuffers&) = delete;

  std::vector<std::vector<TrackedBuffer>>& lists() { return lists_; }
  void release() {
    // Placeholders of data kept on the card hold no pool memory.
    static_cast<void>(pool_.freeHostMemory(lists_));
  }

 private:
  MemoryPool& pool_;
  std::vector<std::vector<TrackedBuffer>> lists_;
};

uint64_t addressOf(const Platform& platform, CoreId core, MemorySection section) {
  return platform.getClusterInfo(static_cast<Platform::Cluster>(core.cluster))
      .getCoreInfo(static_cast<Platform::Core>(core.core))
      .getAddress(section);
}

// A buffer that the driver gives and takes back.
class DriverBuffer {
 public:
  DriverBuffer(Driver& driver, uint64_t size) : driver_(driver) { status_ = driver.allocateHostMemory(&data_, size); }
  ~DriverBuffer() {
    if (status_ == StatusCode::OK) static_cast<void>(driver_.freeHostMemory(data_));
  }
  DriverBuffer(const DriverBuffer&) = delete;
  DriverBuffer& operator=(const DriverBuffer&) = delete;
  StatusCode status() const { return status_; }
  void* data() const { return data_; }

 private:
  Driver& driver_;
  void* data_ = nullptr;
  StatusCode status_ = StatusCode::OK;
};

}  // namespace

void signalGCCompletion(BufferStatus& status) { status.settle(BufferStatus::kDone); }

std::vector<kestrel::Tensor> GCExecutorManager::runModelByGC(LaunchPlacement& placement,
                                                             const std::vector<kestrel::Tensor>& inputs,
                                                             const std::vector<BatchParam>& params,
                                                             int32_t variantIndex, StatusCode& status) {
  std::vector<kestrel::Tensor> results;
  if (!state_) {
    SPDLOG_ERROR("The KPX has no GC executor to run the model with.");
    status = StatusCode::Model_NotSupported;
    return results;
  }
  if (!description_.supportBatchLLM()) {
    SPDLOG_ERROR("The KPX has no scenario to run global core scheduling");
    status = StatusCode::Model_NotSupported;
    return results;
  }
  const int64_t batch = inputs.empty() || inputs.front().dim() == 0 ? 0 : inputs.front().size(0);
  if (batch != 1) {
    SPDLOG_ERROR("The GC executor supports batch_size == 1 only. (got {})", batch);
    status = StatusCode::NotImplemented;
    return results;
  }
  const ModelDesc& variant = description_.modelDescs().at(static_cast<size_t>(variantIndex));
  // Only what the last NPU operation writes comes back from the card; any
  // other output would be returned unfilled.
  const std::vector<std::string>& lastOutputs = variant.getLastSupportedOpDesc().outputList;
  for (const std::string& name : variant.getModelOutputList()) {
    if (std::find(lastOutputs.begin(), lastOutputs.end(), name) == lastOutputs.end()) {
      SPDLOG_ERROR("The output \"{}\" is not written by the last NPU operation; the GC executor cannot run the model.",
                   name);
      status = StatusCode::Model_NotSupported;
      return results;
    }
  }

  std::optional<qcommon::TSEventScope> shapes(std::in_place, &qcommon::globalEventTracer, "", "calculate shape");
  RunTensors tensors;
  const std::vector<std::string>& inputNames = variant.getModelInputList();
  for (size_t i = 0; i < inputNames.size() && i < inputs.size(); ++i)
    tensors.insert_or_assign(inputNames[i], userTensor(inputs[i]));
  const std::set<std::string> userNames(inputNames.begin(), inputNames.end());
  // The scenario runs on the cores of every lane: it holds its slot on all
  // of them, taken before the cores as every holder takes it. It runs every
  // bundle: one whose programs do not follow the slots keeps it to slot 0.
  SlotHandout* const handout = placement.getAccelerator()->slotHandout(&owner_);
  const bool followed = activations_.followsSlots(0, static_cast<int32_t>(tables_.operations().size()) - 1);
  std::optional<HeldSlot> held;
  if (handout != nullptr)
    held.emplace(*handout, SlotHandout::Ask{{}, followed ? SlotHandout::kAnySlot : 0, true});
  if (!held || !held->slot()) {
    SPDLOG_ERROR("No activation slot is left for the GC executor: the model is going.");
    status = StatusCode::Model_NotLaunched;
    return results;
  }
  const int32_t slot = held->slot()->slot;
  Driver& driver = placement.getAccelerator()->driver();
  MemoryPool& pool = placement.getMemoryPool();

  // Every operation is sized and its user data checked before anything is
  // allocated for the request: a refusal, of the last operation's outputs
  // above all, whose user shape a buffer that takes no user data may
  // declare of any size, leaves nothing written to the card.
  std::vector<GCOpRequest> requests;
  std::vector<SizedOp> sized;
  int32_t previousBundle = -1;
  for (const OpDesc& op : variant.getOpDescs()) {
    if (op.isUnsupported) {
      SPDLOG_ERROR("BatchLLM model should not include CPU Operators");
      status = StatusCode::NotImplemented;
      return results;
    }
    std::vector<RunTensor> opInputs;
    status = gatherTensorsByName(tensors, op.inputList, opInputs);
    if (status != StatusCode::OK) return results;
    const int32_t bundle = op.bundleIndex >= 0 ? op.bundleIndex : previousBundle + 1;
    if (bundle < 0 || static_cast<size_t>(bundle) >= tables_.operations().size()) {
      SPDLOG_ERROR("The layer \"{}\" names bundle {}, but the model has {}.", op.layerName, bundle,
                   tables_.operations().size());
      status = StatusCode::Model_BrokenKPX;
      return results;
    }
    previousBundle = bundle;
    const NPUOpDesc& desc = tables_.operation(static_cast<size_t>(bundle));
    // Where the launch placed its inputs.
    const kpx::Bundle& bundleRecord = placement.placedBundles(description_)[static_cast<size_t>(bundle)];
    if (opInputs.empty() || desc.inputs.empty() || opInputs.size() != desc.inputs.size()) {
      SPDLOG_ERROR("The layer \"{}\" has {} inputs, its bundle {} takes {}.", op.layerName, opInputs.size(), bundle,
                   desc.inputs.size());
      status = StatusCode::Model_BrokenKPX;
      return results;
    }
    SizedOp step{&op, MemoryFormat::HWC, std::vector<kestrel::Tensor>(opInputs.size())};
    status = guessMemoryFormat(opInputs.front().shape, desc.inputs.front(), op.inputList.front(), step.format);
    if (status != StatusCode::OK) return results;
    std::vector<DataType> types;
    std::vector<std::vector<int64_t>> inputShapes;
    for (const RunTensor& input : opInputs) {
      types.push_back(dataTypeOf(input.dtype));
      inputShapes.push_back(input.shape);
    }
    if ((status = checkInputTypes(desc, types)) != StatusCode::OK) return results;
    GCOpRequest request;
    request.bundleIndex = bundle;
    request.inferInfo = params.empty() ? desc.acquireInferInfo(inputShapes, step.format, 0, status)
                                       : desc.acquireInferInfo(inputShapes, step.format, params, status);
    if (status != StatusCode::OK) return results;
    // Only the user's own tensors go to the card: an earlier operation's
    // output is already there (a model with a layer that reads one
    // elsewhere never comes here: launch leaves it to the host,
    // firstHostCarriedInput). Those and the last operation's outputs,
    // which come back to the user, are all the user data the request
    // converts: each buffer of theirs must take it.
    for (size_t i = 0; i < opInputs.size(); ++i) {
      if (!executorWritesInput(bundleRecord.getInputs()[i], op.inputList[i], userNames)) continue;
      if ((status = checkUserLayout(desc.inputs[i])) != StatusCode::OK) return results;
      // A name the user's input shares with an earlier layer's output
      // names that output, whose values the host never held.
      if (!opInputs[i].host.defined()) {
        SPDLOG_ERROR("The layer \"{}\" reads \"{}\" from the host, where an earlier layer's output of that name "
                     "stays on the card.",
                     op.layerName, op.inputList[i]);
        status = StatusCode::Model_BrokenKPX;
        return results;
      }
      step.written[i] = opInputs[i].host;
    }
    if (&op == &variant.getLastSupportedOpDesc() && (status = desc.checkUserLayouts(false, true)) != StatusCode::OK)
      return results;
    const std::vector<std::vector<int64_t>> outputShapes = outputTensorShapes(
        desc, static_cast<int>(batch), request.inferInfo.outputSeqlensHwc, step.format == MemoryFormat::CHW);
    std::vector<RunTensor> outputs;
    for (const std::vector<int64_t>& shape : outputShapes) outputs.push_back({shape, kestrel::kF32, {}});
    assignTensorsByName(tensors, op.outputList, outputs);
    for (const std::string& name : op.removeActList) tensors.erase(name);
    requests.push_back(std::move(request));
    sized.push_back(std::move(step));
  }
  if (requests.empty()) {
    SPDLOG_ERROR("The model has no NPU bundle to run.");
    status = StatusCode::Model_BrokenKPX;
    return results;
  }
  // The outputs the user gets back: the last operation's, still held.
  std::vector<RunTensor> lastEntries;
  status = gatherTensorsByName(tensors, lastOutputs, lastEntries);
  if (status != StatusCode::OK) return results;
  const GCOpRequest& last = requests.back();
  const NPUOpDesc& lastDesc = tables_.operation(static_cast<size_t>(last.bundleIndex));
  const MemoryFormat format = sized.back().format;
  // The only outputs the host reads, made now that the request is known to
  // take them.
  std::vector<kestrel::Tensor> lastTensors = createOutputTensors(
      lastDesc, static_cast<int>(batch), last.inferInfo.outputSeqlensHwc, kestrel::kF32, format == MemoryFormat::CHW);
  if (lastTensors.size() != lastDesc.outputs.size() || lastTensors.size() != lastOutputs.size()) {
    SPDLOG_ERROR("The last NPU layer has {} outputs, its bundle {} gives {}.", lastOutputs.size(), last.bundleIndex,
                 lastDesc.outputs.size());
    status = StatusCode::Model_BrokenKPX;
    return results;
  }
  if (std::any_of(lastTensors.begin(), lastTensors.end(), [](const kestrel::Tensor& t) { return !t.defined(); })) {
    SPDLOG_ERROR("No output tensors for the last NPU layer on bundle {}.", last.bundleIndex);
    status = StatusCode::BadAlloc;
    return results;
  }
  for (size_t o = 0; o < lastOutputs.size(); ++o) tensors.at(lastOutputs[o]).host = lastTensors[o];

  for (size_t s = 0; s < sized.size(); ++s) {
    const SizedOp& step = sized[s];
    const GCOpRequest& request = requests[s];
    const int32_t bundle = request.bundleIndex;
    const NPUOpDesc& desc = tables_.operation(static_cast<size_t>(bundle));
    const kpx::Bundle& bundleRecord = placement.placedBundles(description_)[static_cast<size_t>(bundle)];
    const std::vector<std::string>& names = step.op->inputList;
    PooledBuffers buffers(pool);
    buffers.lists() = acquireBufferss<TrackedBuffer>(pool, desc, 1, request.inferInfo.inputSeqlensHwc, true, status);
    if (status != StatusCode::OK) return results;

    for (size_t i = 0; i < step.written.size(); ++i) {
      std::vector<TrackedBuffer>& items = buffers.lists()[i];
      if (!step.written[i].defined()) {
        for (TrackedBuffer& item : items) signalGCCompletion(*item.status);
        continue;
      }
      for (size_t k = 0; k < items.size(); ++k) {
        status = tensorToBuffer(items[k], step.written[i], names[i], desc.inputs[i], step.format,
                                static_cast<int32_t>(k), request.inferInfo.inputSeqlensHwc[i]);
        if (status != StatusCode::OK) {
          completeBufferStatuses(buffers.lists(), false);
          return results;
        }
      }
    }
    const uint64_t inputBase = activations_.getActivationOffset(bundle, slot, true);
    for (size_t i = 0; i < step.written.size(); ++i) {
      if (!step.written[i].defined()) continue;
      const std::vector<kpx::Target>& targets = bundleRecord.getInputs()[i].targets;
      const std::vector<TrackedBuffer>& items = buffers.lists()[i];
      if (targets.size() < items.size()) {
        SPDLOG_ERROR("Input {} of bundle {} has {} targets for {} buffers.", i, bundle, targets.size(), items.size());
        status = StatusCode::Model_BrokenKPX;
        return results;
      }
      for (size_t k = 0; k < items.size(); ++k) {
        if (items[k].status->wait() == BufferStatus::kFailed) {
          status = StatusCode::Driver_FailedToWriteMemoryBuffer;
          return results;
        }
        qcommon::TSEventScope copy(&qcommon::globalEventTracer, "", "copy to npu");
        const uint64_t size = items[k].buffer.size;
        const uint64_t address = targets[k].address + inputBase;
        status = checkTransfer(*placement.getAccelerator(), &owner_, bufferRoom(desc, true, i), address, size,
                               StatusCode::Driver_FailedToWriteMemoryBuffer, "An input");
        if (status != StatusCode::OK) return results;
        if (driver.writeMemoryBuffer(address, 0, size, items[k].buffer.data) != size) {
          status = StatusCode::Driver_FailedToWriteMemoryBuffer;
          return results;
        }
      }
    }
  }
  shapes.reset();

  const std::vector<CoreId> gcCores = getGlobalCoreIds(placement);
  std::vector<gc_scenario::LinkedScenario> scenarios;
  status = buildGCScenarios(placement, requests, gcCores, slot, scenarios);
  if (status != StatusCode::OK) return results;

  const kpx::Bundle& lastBundle = placement.placedBundles(description_)[static_cast<size_t>(last.bundleIndex)];
  PooledBuffers outputBuffers(pool);
  outputBuffers.lists() =
      acquireBufferss<TrackedBuffer>(pool, lastDesc, 1, last.inferInfo.outputSeqlensHwc, false, status);
  if (status != StatusCode::OK) return results;
  const uint64_t outputBase = activations_.getActivationOffset(last.bundleIndex, slot, false);
  for (size_t o = 0; o < lastDesc.outputs.size(); ++o) {
    const std::vector<kpx::Target>& targets = lastBundle.getOutputs()[o].targets;
    if (lastBundle.getOutputs()[o].ioType != kpx::IOType::InNPU && targets.size() < outputBuffers.lists()[o].size()) {
      SPDLOG_ERROR("Output {} of bundle {} has {} targets for {} buffers.", o, last.bundleIndex, targets.size(),
                   outputBuffers.lists()[o].size());
      status = StatusCode::Model_BrokenKPX;
      return results;
    }
  }

  status = runGCExecutor(placement, scenarios, gcCores);
  if (status != StatusCode::OK) return results;

  for (size_t o = 0; o < lastDesc.outputs.size(); ++o) {
    std::vector<TrackedBuffer>& items = outputBuffers.lists()[o];
    if (lastBundle.getOutputs()[o].ioType == kpx::IOType::InNPU) {
      for (TrackedBuffer& item : items) signalGCCompletion(*item.status);
      continue;
    }
    const std::vector<kpx::Target>& targets = lastBundle.getOutputs()[o].targets;
    for (size_t k = 0; k < items.size(); ++k) {
      qcommon::TSEventScope copy(&qcommon::globalEventTracer, "", "copy from npu");
      const uint64_t size = items[k].buffer.size;
      const uint64_t address = targets[k].address + outputBase;
      status = checkTransfer(*placement.getAccelerator(), &owner_, bufferRoom(lastDesc, false, o), address, size,
                             StatusCode::Driver_FailedToReadMemoryBuffer, "An output");
      if (status != StatusCode::OK) {
        items[k].status->settle(BufferStatus::kFailed);
        return results;
      }
      if (driver.readMemoryBuffer(address, 0, size, items[k].buffer.data) != size) {
        items[k].status->settle(BufferStatus::kFailed);
        status = StatusCode::Driver_FailedToReadMemoryBuffer;
        return results;
      }
      items[k].status->settle(BufferStatus::kDone);
    }
  }
  for (size_t o = 0; o < lastDesc.outputs.size(); ++o) {
    if (lastBundle.getOutputs()[o].ioType == kpx::IOType::InNPU) continue;
    std::vector<TrackedBuffer>& items = outputBuffers.lists()[o];
    for (size_t k = 0; k < items.size(); ++k) {
      status = bufferToTensor(lastTensors[o], items[k], lastOutputs[o], lastDesc.outputs[o], format,
                              static_cast<int32_t>(k), last.inferInfo.outputSeqlensHwc[o]);
      if (status != StatusCode::OK) return results;
    }
  }
  outputBuffers.release();

  for (const std::string& name : variant.getModelOutputList())
    results.push_back(tensors.at(name).host.to(kestrel::kF32));
  status = StatusCode::OK;
  return results;
}

StatusCode GCExecutorManager::runGCExecutor(LaunchPlacement& placement,
                                            const std::vector<gc_scenario::LinkedScenario>& scenarios,
                                            const std::vector<CoreId>& gcCores) {
  Driver& driver = placement.getAccelerator()->driver();
  std::vector<uint64_t> addresses;
  StatusCode status = uploadToModelMemory(placement, scenarios, addresses);
  if (status == StatusCode::OK) {
    CoreId locked{Cluster::Error, Core::Error};
    uint64_t previousLock = 0;
    uint64_t lockId = 0;
    status = placement.getAccelerator()->lockCoreFor(&owner_, claimedCores(), kGlobal8, &locked, &previousLock, &lockId);
    if (status == StatusCode::OK) {
      const StatusCode ran = startAndWaitGCExecutor(placement, gcCores, addresses);
      const StatusCode released = driver.unlockCore(locked, kGlobal8);
      status = ran != StatusCode::OK ? ran : released;
    }
  }
  if (status == StatusCode::Acc_NPUTimeout) {
    // A global core that did not report its end may still be working
    // through its scenario; freed now, its memory could be handed to other
    // data that the executor would then read as commands.
    SPDLOG_WARN("The GC executor timed out: its {} scenario image(s) stay allocated until the model is disposed.",
                addresses.size());
    LockGuard lock(quarantineMutex_);
    quarantined_.insert(quarantined_.end(), addresses.begin(), addresses.end());
    return status;
  }
  for (const uint64_t address : addresses) static_cast<void>(driver.freeModelMemory(address));
  return status;
}

StatusCode GCExecutorManager::uploadToModelMemory(LaunchPlacement& placement,
                                                  const std::vector<gc_scenario::LinkedScenario>& scenarios,
                                                  std::vector<uint64_t>& addresses) {
  Driver& driver = placement.getAccelerator()->driver();
  const uint32_t shift = state_->abi.addr_shift;
  for (const gc_scenario::LinkedScenario& scenario : scenarios) {
    const uint64_t size = scenario.blob.size();
    uint64_t address = 0;
    StatusCode status = driver.allocateModelMemory(size, &address, 0);
    // Only memory that was given is freed afterwards.
    if (status != StatusCode::OK) {
      SPDLOG_ERROR("Failed to allocate {} bytes of model memory for a GC scenario.", size);
      return status;
    }
    addresses.push_back(address);
    // The executor finds the scenario by its address shifted down; one it
    // cannot name exactly would have it read other memory.
    if ((address & ((uint64_t{1} << shift) - 1)) != 0 || (address >> shift) > UINT32_MAX) {
      SPDLOG_ERROR("The GC scenario at 0x{:x} cannot be named to the executor (address shift {}).", address, shift);
      return StatusCode::InternalError;
    }
    DriverBuffer host(driver, size);
    if (host.status() != StatusCode::OK) return host.status();
    std::memcpy(host.data(), scenario.blob.data(), size);
    if (driver.writeMemoryBuffer(address, 0, size, host.data()) != size) return StatusCode::Driver_FailedToWriteMemoryBuffer;
  }
  return StatusCode::OK;
}

StatusCode GCExecutorManager::startAndWaitGCExecutor(LaunchPlacement& placement, const std::vector<CoreId>& gcCores,
                                                     const std::vector<uint64_t>& addresses) {
  Driver& driver = placement.getAccelerator()->driver();
  const Platform& platform = *description_.platform();
  const GCExecutorState& state = *state_;
  const uint32_t shift = state.abi.addr_shift;
  if ((state.executorDeviceAddress & ((uint64_t{1} << shift) - 1)) != 0 ||
      (state.executorDeviceAddress >> shift) > UINT32_MAX) {
    SPDLOG_ERROR("The GC executor at 0x{:x} cannot be named to itself (address shift {}).",
                 state.executorDeviceAddress, shift);
    return StatusCode::InternalError;
  }
  for (size_t i = 0; i < gcCores.size(); ++i) {
    const uint64_t imem = addressOf(platform, gcCores[i], MemorySection::IMEM);
    const uint64_t rmem = addressOf(platform, gcCores[i], MemorySection::RMEM);
    if (driver.writeMemoryBuffer(imem, 0, state.executorSize, state.executorHostBuffer) != state.executorSize)
      return StatusCode::Driver_FailedToWriteMemoryBuffer;
    DriverBuffer block(driver, 12);
    if (block.status() != StatusCode::OK) {
      SPDLOG_ERROR("Failed to allocate host memory for rmem upload");
      return block.status();
    }
    const std::array<uint32_t, 3> words = {static_cast<uint32_t>(addresses.at(i) >> shift),
                                           static_cast<uint32_t>(state.executorDeviceAddress >> shift), 0};
    auto* bytes = static_cast<uint8_t*>(block.data());
    for (size_t w = 0; w < words.size(); ++w)
      for (size_t b = 0; b < 4; ++b) bytes[4 * w + b] = static_cast<uint8_t>(words[w] >> (8 * b));
    if (driver.writeMemoryBuffer(rmem + 4 * uint64_t{state.scenarioDramInfo}, 0, 12, bytes) != 12)
      return StatusCode::Driver_FailedToWriteMemoryBuffer;
  }
  {
    qcommon::TSEventScope run(&qcommon::globalEventTracer, "", "run npu");
    const StatusCode started = driver.postInferCQ(gcCores, 0);
    if (started != StatusCode::OK) return started;
  }
  bool late = false;
  for (const CoreId& gc : gcCores) {
    if (driver.waitCore(gc, kGCWaitNs, addressOf(platform, gc, MemorySection::STATUS_REGISTER))) continue;
    SPDLOG_ERROR("[{:x}] Timeout occurred while running the GC executor.", packedCoreId(gc));
    late = true;
  }
  return late ? StatusCode::Acc_NPUTimeout : StatusCode::OK;
}

}  // namespace quenlark
