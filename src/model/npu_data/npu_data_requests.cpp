// Requests on NPU-resident data: acquiring data that fit a model's input or
// output, and running one request on data kept on the host or on the card.

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "device/task_completion.h"
#include "exec/npu_watchdog.h"
#include "exec/slot_handout.h"
#include "model/description/model_strings.h"
#include "model/model_impl.h"
#include "model/npu_data/npu_data_impl.h"
#include "model/request/data_type_check.h"
#include "model/request/request_scope.h"
#include "reposition/npu_buffer_size.h"
#include "reposition/reposition.h"
#include "summary/model_impl_strings.h"

namespace quenlark {

namespace {

// The data of a request, each held shared once (a datum may be named more
// than once), in the order of their addresses so that no two holders of
// several data wait for each other.
class HeldData {
 public:
  explicit HeldData(std::vector<NPUDataImpl*> data) ZK_NO_THREAD_SAFETY_ANALYSIS : data_(std::move(data)) {
    std::sort(data_.begin(), data_.end(), std::less<NPUDataImpl*>());
    data_.erase(std::unique(data_.begin(), data_.end()), data_.end());
    for (NPUDataImpl* datum : data_) datum->useMutex().lock_shared();
  }
  ~HeldData() ZK_NO_THREAD_SAFETY_ANALYSIS {
    for (auto it = data_.rbegin(); it != data_.rend(); ++it) (*it)->useMutex().unlock_shared();
  }
  HeldData(const HeldData&) = delete;
  HeldData& operator=(const HeldData&) = delete;

 private:
  std::vector<NPUDataImpl*> data_;
};

// Each datum of the lists, or null when a handle holds none.
std::vector<NPUDataImpl*> implsOf(const std::vector<NPUData>& handles) {
  std::vector<NPUDataImpl*> impls;
  impls.reserve(handles.size());
  for (const NPUData& handle : handles) impls.push_back(handle.getImpl().get());
  return impls;
}

// What the checks read of a held datum; the analysis cannot see that the
// request holds each of them.
NPUDataStatus placementOf(NPUDataImpl* data) ZK_NO_THREAD_SAFETY_ANALYSIS { return data->placement(); }
AcceleratorImpl* acceleratorOf(NPUDataImpl* data) ZK_NO_THREAD_SAFETY_ANALYSIS { return data->accelerator(); }
uint64_t addressOf(NPUDataImpl* data) ZK_NO_THREAD_SAFETY_ANALYSIS { return data->deviceAddress(); }
void* hostDataOf(NPUDataImpl* data) ZK_NO_THREAD_SAFETY_ANALYSIS { return data->hostData(); }

bool onAccelerator(NPUDataImpl* data, const AcceleratorImpl& model) {
  const AcceleratorImpl* on = acceleratorOf(data);
  return on != nullptr && on->deviceNumber() == model.deviceNumber() &&
         on->config().deviceName == model.config().deviceName;
}

// A tensor over the datum's host copy, with a batch of 1 in front of a
// three-dimensional shape.
kestrel::Tensor hostView(NPUDataImpl* data) {
  std::vector<int64_t> shape = data->shape();
  if (shape.size() == 3) shape.insert(shape.begin(), 1);
  return kestrel::Tensor(hostDataOf(data), shape, kestrel::TensorOptions(getScalarType(data->dataType())));
}

// The datum's device memory holds the NPU layout the request gives the
// descriptor.
StatusCode checkCardRoom(const NPUDataImpl& data, const BufferDescriptor& desc, const std::vector<int32_t>& seqlens,
                         const char* kind, size_t index, const char* access) {
  uint64_t bytes = 0;
  if (seqlens.size() != 3 || !npuBufferBytes(desc, seqlens[0], seqlens[1], seqlens[2], bytes)) {
    SPDLOG_ERROR("{} NPUData {}: the request gives its NPU layout no size.", kind, index);
    return StatusCode::Model_ShapeMismatched;
  }
  if (data.allocationSize() < bytes) {
    SPDLOG_ERROR("{} NPUData {} holds {} bytes on the card; the request {} {}.", kind, index, data.allocationSize(),
                 access, bytes);
    return StatusCode::Model_ShapeMismatched;
  }
  return StatusCode::OK;
}

// A request on data, and the form that acquires its outputs first, which
// refuses inputs it cannot use before it asks for a launch (a request
// without a launch then fails as the other form does).
constexpr RequestKind kDataRequest{"infer", true, "inference"};
constexpr RequestKind kDataRequestWithOutputs{"infer", false, "inference"};
// Host-resident data may be acquired before a launch; data on the card
// asks for it itself.
constexpr RequestKind kDataAcquisition{nullptr, false, "the acquisition of NPU data"};

}  // namespace

void NpuResidentData::registerNPUData(NPUDataImpl* data) {
  LockGuard lock(npuDataMutex);
  npuDataSet.insert(data);
}

void NpuResidentData::unregisterNPUData(NPUDataImpl* data) {
  LockGuard lock(npuDataMutex);
  npuDataSet.erase(data);
}

size_t NpuResidentData::boundCount() {
  LockGuard lock(npuDataMutex);
  return npuDataSet.size();
}

void NpuResidentData::unbindAll(ModelImpl* model) {
  LockGuard bindings(npuDataBindingsMutex());
  std::set<NPUDataImpl*> bound;
  {
    LockGuard lock(npuDataMutex);
    bound.swap(npuDataSet);
  }
  for (NPUDataImpl* data : bound) data->unregisterModel(model);
}

Mutex& npuDataBindingsMutex() {
  static Mutex mutex;
  return mutex;
}

void ModelImpl::bindNPUData(const std::vector<NPUDataImpl*>& inputs, const std::vector<NPUDataImpl*>& outputs) {
  for (NPUDataImpl* data : inputs) data->registerModel(this);
  for (NPUDataImpl* data : outputs) data->registerModel(this);
}

std::shared_ptr<NPUDataImpl> ModelImpl::acquireNPUData(int32_t variantIdx, const std::vector<int64_t>& shape,
                                                       bool isInput, int32_t index, bool npuResident,
                                                       DataType dataType, StatusCode& status) {
  RequestScope request(placement_, kDataAcquisition);
  return request.run(
      placement_,
      [&]() ZK_REQUIRES_SHARED(placement_.useMutex()) {
        return acquireNPUDataLocked(variantIdx, shape, isInput, index, npuResident, dataType, status);
      },
      [&](StatusCode reason) {
        status = reason;
        return std::shared_ptr<NPUDataImpl>();
      });
}

std::shared_ptr<NPUDataImpl> ModelImpl::acquireNPUDataLocked(int32_t variantIdx, const std::vector<int64_t>& shape,
                                                             bool isInput, int32_t index, bool npuResident,
                                                             DataType dataType, StatusCode& status) {
  const ModelDescription& model = description();
  const auto variants = static_cast<int32_t>(model.modelDescs().size());
  if (variantIdx < 0 || variantIdx >= variants) {
    SPDLOG_ERROR(
        "The specified model variant index ({}) is out of range. Please use a value between 0 and {} (inclusive).",
        variantIdx, variants - 1);
    status = StatusCode::Model_InvalidVariantIdx;
    return nullptr;
  }
  const ModelDesc& variant = model.modelDescs()[static_cast<size_t>(variantIdx)];
  const OpDesc& layer = isInput ? variant.getFirstSupportedOpDesc() : variant.getLastSupportedOpDesc();
  // The data copy the descriptor with its tables, once they are built below.
  const NPUOpDesc& op = indexTables_.operation(static_cast<size_t>(layer.bundleIndex));
  const std::vector<BufferDescriptor>& descriptors = isInput ? op.inputs : op.outputs;
  const char* kind = isInput ? "input" : "output";
  if (index < 0 || static_cast<size_t>(index) >= descriptors.size()) {
    SPDLOG_ERROR("The model variant has no {} {} for NPUData.", kind, index);
    status = StatusCode::Model_ShapeMismatched;
    return nullptr;
  }
  const auto i = static_cast<size_t>(index);
  if (!isDataTypeSupported(isInput ? op.inputDataTypes[i] : op.outputDataTypes[i], dataType, kind, i)) {
    status = StatusCode::Model_DtypeMismatched;
    return nullptr;
  }
  if (dataType == DataType::Float16 || dataType == DataType::BInt16) {
    SPDLOG_ERROR("NPUData does not support 16-bit float data type ({}).",
                 toString(static_cast<kpx::DataType>(dataType)));
    status = StatusCode::Model_NotSupported;
    return nullptr;
  }
  // A datum is the user's data, which its launch and its cpu() convert: a
  // layout that takes none is refused before its host memory, of a user
  // shape such a buffer may declare of any size, is allocated.
  status = checkUserLayout(descriptors[i]);
  if (status != StatusCode::OK) return nullptr;
  // Data on the card needs a launch, which built the tables; data on the
  // host may come before any.
  if (!npuResident) {
    status = prepareHostDataTables(static_cast<size_t>(layer.bundleIndex), shape, descriptors[i].info);
    if (status != StatusCode::OK) return nullptr;
  }
  AcceleratorImpl* accelerator = nullptr;
  if (npuResident) {
    accelerator = placement_.isLaunched() ? placement_.getAccelerator() : nullptr;
    if (accelerator == nullptr) {
      SPDLOG_ERROR("Cannot acquire an NPU-resident NPUData before the model is launched.");
      status = StatusCode::Model_NotLaunched;
      return nullptr;
    }
  }
  std::shared_ptr<NPUDataImpl> data =
      NPUDataImpl::create(shape, descriptors[i], isInput ? DescriptorDirection::Input : DescriptorDirection::Output,
                          dataType, accelerator, status);
  if (status != StatusCode::OK) return nullptr;
  return data;
}

StatusCode ModelImpl::inferNPUData(const std::vector<NPUData>& inputs, const std::vector<NPUData>& outputs,
                                   uint32_t cacheSize, bool chw) {
  RequestScope request(placement_, kDataRequest);
  return request.run(placement_, [&]() ZK_REQUIRES_SHARED(placement_.useMutex()) {
    return inferNPUDataLocked(inputs, outputs, cacheSize, chw);
  });
}

StatusCode ModelImpl::inferNPUDataLocked(const std::vector<NPUData>& inputs, const std::vector<NPUData>& outputs,
                                         uint32_t cacheSize, bool chw) {
  if (!description().relocatable()) {
    SPDLOG_ERROR("inferNPUData is not supported for model whose version is lower than KPXv7.");
    return StatusCode::Model_NotSupported;
  }
  if (inputs.empty() || outputs.empty()) {
    SPDLOG_ERROR("inferNPUData needs inputs and outputs (got {} and {}).", inputs.size(), outputs.size());
    return StatusCode::Model_ShapeMismatched;
  }
  const std::vector<NPUDataImpl*> in = implsOf(inputs);
  const std::vector<NPUDataImpl*> out = implsOf(outputs);
  if (std::count(in.begin(), in.end(), nullptr) != 0 || std::count(out.begin(), out.end(), nullptr) != 0) {
    SPDLOG_ERROR("This NPUData is empty. Check the status code of the acquiring call.");
    return StatusCode::InternalError;
  }
  std::vector<NPUDataImpl*> all = in;
  all.insert(all.end(), out.begin(), out.end());
  // Held until the request ends: a move or the end of a datum waits.
  const HeldData held(all);
  return runNPUDataRequest(in, out, cacheSize, chw);
}

StatusCode ModelImpl::runNPUDataRequest(const std::vector<NPUDataImpl*>& inputs,
                                        const std::vector<NPUDataImpl*>& outputs, uint32_t cacheSize, bool chw) {
  std::vector<NPUDataImpl*> all = inputs;
  all.insert(all.end(), outputs.begin(), outputs.end());
  const NPUDataStatus where = placementOf(inputs.front());
  if (where != NPUDataStatus::InCPU && where != NPUDataStatus::InNPU) {
    SPDLOG_ERROR("NPUData has an invalid status.");
    return StatusCode::InternalError;
  }
  if (std::any_of(all.begin(), all.end(), [&](NPUDataImpl* data) { return placementOf(data) != where; })) {
    SPDLOG_ERROR("All input/output NPUData must share the same status (all InCPU or all InNPU).");
    return StatusCode::InternalError;
  }
  AcceleratorImpl& accelerator = *placement_.getAccelerator();
  if (where == NPUDataStatus::InNPU &&
      std::any_of(all.begin(), all.end(), [&](NPUDataImpl* data) { return !onAccelerator(data, accelerator); })) {
    SPDLOG_ERROR("All input/output NPUData must reside on the same accelerator as the model (\"{}\" device #{}).",
                 accelerator.config().deviceName, accelerator.deviceNumber());
    return StatusCode::InternalError;
  }
  const MemoryFormat format = chw ? MemoryFormat::CHW : MemoryFormat::HWC;
  if (std::any_of(all.begin(), all.end(), [&](NPUDataImpl* data) { return data->memoryFormat() != format; })) {
    SPDLOG_ERROR("All input/output NPUData must be same memory format");
    return StatusCode::Model_ShapeMismatched;
  }

  const ModelDescription& model = description();
  std::vector<std::vector<int64_t>> shapes;
  for (NPUDataImpl* data : inputs) shapes.push_back(data->shape());
  StatusCode status = StatusCode::OK;
  const int32_t variantIndex = model.checkInputShapesAndfindMatchingVariantIndex(shapes, format, status);
  if (variantIndex < 0) return status;
  const ModelDesc& variant = model.modelDescs()[static_cast<size_t>(variantIndex)];
  if (!variant.isNpuOnly()) {
    SPDLOG_ERROR("inferNPUData is not supported for a model with CPU-offload.");
    return StatusCode::Model_NotSupported;
  }
  const int32_t bundle = variant.getFirstSupportedOpDesc().bundleIndex;
  const NPUOpDesc& desc = indexTables_.operation(static_cast<size_t>(bundle));
  if (inputs.size() != desc.inputs.size() || outputs.size() != desc.outputs.size()) {
    SPDLOG_ERROR("inferNPUData got {} inputs and {} outputs; the model takes {} and gives {}.", inputs.size(),
                 outputs.size(), desc.inputs.size(), desc.outputs.size());
    return StatusCode::Model_ShapeMismatched;
  }
  for (size_t i = 0; i < inputs.size(); ++i)
    if (!isDataTypeSupported(desc.inputDataTypes[i], inputs[i]->dataType(), "input", i))
      return StatusCode::Model_DtypeMismatched;
  for (size_t i = 0; i < outputs.size(); ++i)
    if (!isDataTypeSupported(desc.outputDataTypes[i], outputs[i]->dataType(), "output", i))
      return StatusCode::Model_DtypeMismatched;
  if (cacheSize > static_cast<uint32_t>(INT32_MAX)) {
    SPDLOG_ERROR("A cache size of {} is beyond what a request can hold.", cacheSize);
    return StatusCode::Model_ShapeMismatched;
  }

  const uint64_t requestId = requests_.nextRequestId();
  InferInfo info = desc.acquireInferInfo(shapes, format, static_cast<int32_t>(cacheSize), status);
  if (status != StatusCode::OK) return status;
  // The card writes each output as the request sizes it: into data of
  // another shape it would write past their memory.
  std::vector<std::vector<int64_t>> expected;
  std::vector<std::vector<int64_t>> batched;
  status = desc.calcUserOutputShapes(1, format, info.outputSeqlensHwc, expected, batched);
  if (status != StatusCode::OK) return status;
  for (size_t i = 0; i < outputs.size(); ++i) {
    const std::vector<int64_t>& shape = outputs[i]->shape();
    if (shape != expected[i] && shape != batched[i]) {
      SPDLOG_ERROR("Output NPUData {} has shape [{}]; the request gives [{}].", i, fmt::join(shape, ", "),
                   fmt::join(expected[i], ", "));
      return StatusCode::Model_ShapeMismatched;
    }
  }

  if (where == NPUDataStatus::InNPU) {
    // The core reads and writes each datum's device memory in the layout of
    // the request, whatever the datum was made for.
    for (size_t i = 0; i < inputs.size(); ++i) {
      status = checkCardRoom(*inputs[i], desc.inputs[i], info.inputSeqlensHwc.at(i), "Input", i, "reads");
      if (status != StatusCode::OK) return status;
    }
    for (size_t i = 0; i < outputs.size(); ++i) {
      status = checkCardRoom(*outputs[i], desc.outputs[i], info.outputSeqlensHwc.at(i), "Output", i, "writes");
      if (status != StatusCode::OK) return status;
    }
    return runOnCard(inputs, outputs, bundle, info, requestId);
  }

  if (model.config.getActivationSlots() == 0) {
    SPDLOG_ERROR(
        "A model created with ModelConfig::setActivationSlots(0) (empty I/O) requires NPU-resident NPUData; acquire "
        "them with upload = true.");
    return StatusCode::Model_NotSupported;
  }
  // Data on the host is the user's, converted by the request with this
  // bundle's layouts, which need not be those the data was acquired for.
  status = desc.checkUserLayouts(true, true);
  if (status != StatusCode::OK) return status;
  std::vector<kestrel::Tensor> inputViews;
  std::vector<kestrel::Tensor> outputViews;
  for (NPUDataImpl* data : inputs) inputViews.push_back(hostView(data));
  for (NPUDataImpl* data : outputs) outputViews.push_back(hostView(data));
  info.inputDataType = inputs.front()->dataType();
  info.outputDataType = outputs.front()->dataType();
  return requests_.runNPUOp(placement_, inputViews, outputViews, bundle, format, &info, RoadStep{}, requestId);
}

StatusCode ModelImpl::runOnCard(const std::vector<NPUDataImpl*>& inputs, const std::vector<NPUDataImpl*>& outputs,
                                int32_t bundle, InferInfo& info, uint64_t requestId) {
  bindNPUData(inputs, outputs);
  info.pinnedMemory = true;
  info.pinnedAddresses.clear();
  for (NPUDataImpl* data : inputs) info.pinnedAddresses.push_back(addressOf(data));
  for (NPUDataImpl* data : outputs) info.pinnedAddresses.push_back(addressOf(data));

  Task task = requests_.singleRunTask(placement_, bundle, requestId, info);
  std::future<bool> done = task.completion.get_future();

  // The run's addresses name slot 0's activations, its inner ones included
  // (its inputs and outputs are the data's own): it holds slot 0 of the
  // launch's handout on every lane for the run, taken before the core as a
  // request through the queue takes its slot, so that no other run on
  // another core uses that area meanwhile.
  AcceleratorImpl& accelerator = *placement_.getAccelerator();
  SlotHandout* const handout = accelerator.slotHandout(this);
  std::optional<HeldSlot> slot;
  if (handout != nullptr) slot.emplace(*handout, SlotHandout::Ask{{}, 0, true});
  if (!slot || !slot->slot()) {
    SPDLOG_ERROR("No activation slot for inference on NPU-resident data: the model is being stopped.");
    failTask(task);
    return StatusCode::Model_NotLaunched;
  }

  CoreId locked{Cluster::Error, Core::Error};
  uint64_t previousToken = 0;
  uint64_t newToken = 0;
  StatusCode status =
      accelerator.lockCoreFor(this, task.candidateCores, task.coreMode, &locked, &previousToken, &newToken);
  if (status != StatusCode::OK) {
    SPDLOG_ERROR("Failed to lock a core for inference on NPU-resident data: {}.", statusCodeToString(status));
    failTask(task);
    return status;
  }
  NPUWatchdog* watchdog = placement_.findWatchdog(*this, locked, task.coreMode);
  if (watchdog == nullptr) {
    SPDLOG_ERROR("No watchdog runs core 0x{:x} in core mode {}.", packedCoreId(locked), task.coreMode);
    static_cast<void>(accelerator.driver().unlockCore(locked, task.coreMode));
    failTask(task);
    return StatusCode::Model_NoTargetCores;
  }
  // The watchdog releases the core whatever happens.
  status = watchdog->runTask(task, 0, previousToken, newToken);
  if (status != StatusCode::OK) return status;
  if (!done.valid()) return StatusCode::InternalError;
  if (!done.get()) return StatusCode::Model_NotAlive;
  for (NPUDataImpl* data : outputs) data->markDeviceStale();
  return StatusCode::OK;
}

std::vector<NPUData> ModelImpl::inferNPUData(const std::vector<NPUData>& inputs, uint32_t cacheSize, bool chw,
                                             StatusCode& status) {
  RequestScope request(placement_, kDataRequestWithOutputs);
  const auto refuse = [&](StatusCode reason) {
    status = reason;
    return std::vector<NPUData>();
  };
  return request.run(
      placement_,
      [&]() ZK_REQUIRES_SHARED(placement_.useMutex()) {
        if (inputs.empty()) {
          SPDLOG_ERROR("inferNPUData needs inputs.");
          return refuse(StatusCode::Model_ShapeMismatched);
        }
        const std::shared_ptr<NPUDataImpl>& first = inputs.front().getImpl();
        if (!first || first->currentPlacement() == NPUDataStatus::Invalid) {
          SPDLOG_ERROR("NPUData has an invalid status.");
          return refuse(StatusCode::InternalError);
        }
        const bool onCard = first->currentPlacement() == NPUDataStatus::InNPU;
        const MemoryFormat format = chw ? MemoryFormat::CHW : MemoryFormat::HWC;
        std::vector<std::vector<int64_t>> shapes;
        for (const NPUData& input : inputs) shapes.push_back(input.shape());
        const ModelDescription& model = description();
        StatusCode matched = StatusCode::OK;
        const int32_t variantIndex = model.checkInputShapesAndfindMatchingVariantIndex(shapes, format, matched);
        if (variantIndex < 0) return refuse(matched);
        const auto v = static_cast<size_t>(variantIndex);
        const DataType outputType =
            first->dataType() == DataType::Int8 ? DataType::Int8 : model.outputDataTypes().at(v);

        std::vector<NPUData> outputs;
        const std::vector<std::vector<int64_t>>& outputShapes = model.modelDescs()[v].getOutputShapes();
        for (size_t i = 0; i < outputShapes.size(); ++i) {
          std::vector<int64_t> shape = outputShapes[i];
          if (chw) {
            if (shape.size() < 3) {
              SPDLOG_ERROR("Output[{}] shape has {} dimensions; CHW inference needs 3.", i, shape.size());
              return refuse(StatusCode::Model_ShapeMismatched);
            }
            std::rotate(shape.end() - 3, shape.end() - 1, shape.end());
          }
          StatusCode acquired = StatusCode::OK;
          std::shared_ptr<NPUDataImpl> data =
              acquireNPUDataLocked(variantIndex, shape, false, static_cast<int32_t>(i), onCard, outputType, acquired);
          if (!data) return refuse(acquired);
          outputs.emplace_back(std::move(data));
        }
        // The request proper, as the form with outputs runs it.
        if (!placement_.isLaunched()) return refuse(StatusCode::Model_NotLaunched);
        const StatusCode ran = inferNPUDataLocked(inputs, outputs, cacheSize, chw);
        if (ran != StatusCode::OK) return refuse(ran);
        status = StatusCode::OK;
        return outputs;
      },
      refuse);
}

}  // namespace quenlark
