/*
 * Carries one model input or output between host memory and a card. Creation settles the memory
 * format, the sizes and the first placement; after that, host data is converted into a staging
 * buffer and written to the device block, and card data takes the same way back. A stale flag
 * tells whether the staging buffer still matches the block, so a move to the host can skip the
 * read. Moves and releases hold the use lock alone, while the transfer steps guard the buffer, the
 * address and the flag with a second, inner lock. What is held on a card is given up in one place,
 * which unbinds the models first and clears the accelerator last.
 */
#include "model/npu_data/npu_data_impl.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "model/model_impl.h"
#include "model/npu_data/npu_resident_data.h"
#include "reposition/buffer_tensor_conversion.h"
#include "reposition/npu_buffer_size.h"
#include "summary/model_impl_strings.h"

namespace quenlark {

namespace {

constexpr const char* kNotUsable = "This NPUData is not in a usable state.";

// DataType::Error also lands on 1 byte here, so initialize refuses that type before it asks for a
// size.
uint64_t dataTypeBytes(DataType type) {
  switch (type) {
    case DataType::Float32: return 4;
    case DataType::Float16:
    case DataType::BInt16: return 2;
    default: return 1;
  }
}

// A value fits a dimension of base size `base` and maximum `max`: exactly
// the base without a maximum, else a multiple of the base up to the
// maximum. A base of 0 describes nothing and fits no value.
bool fits(int64_t value, uint32_t base, uint32_t max) {
  // Also keeps the remainder below from dividing by zero, and lets initialize divide by the bases
  // of a shape that fitted.
  if (base == 0) return false;
  if (max == 0) return value == base;
  // With base 32 and maximum 128, 96 fits; 48 is no multiple and 160 is too large. With maximum 0,
  // 32 alone would fit.
  return value >= 1 && value <= max && value % base == 0;
}

// A scale of 0.5 becomes 2; a scale of 0 stays 0 instead of becoming infinity.
float inverse(float value) { return value != 0.0f ? 1.0f / value : 0.0f; }

}  // namespace

// ---- Creation ----

NPUDataImpl::NPUDataImpl(const std::vector<int64_t>& shape, const BufferDescriptor& descriptor,
                         DescriptorDirection direction, DataType dataType)
    : shape_(shape),
      // The model's descriptor converts one way; the data moves both ways.
      uploadDesc_(direction == DescriptorDirection::Input ? descriptor : reversed(descriptor)),
      downloadDesc_(direction == DescriptorDirection::Output ? descriptor : reversed(descriptor)),
      dataType_(dataType) {}

std::shared_ptr<NPUDataImpl> NPUDataImpl::create(const std::vector<int64_t>& shape,
                                                 const BufferDescriptor& descriptor, DescriptorDirection direction,
                                                 DataType dataType, AcceleratorImpl* accelerator,
                                                 StatusCode& status) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<NPUDataImpl> data(new NPUDataImpl(shape, descriptor, direction, dataType));
  // Registration with the accelerator needs the data shared already.
  status = data->initialize(accelerator);
  // The object comes back on failure too, then Invalid, so callers must go by status and not by a
  // null pointer.
  return data;
}

StatusCode NPUDataImpl::initialize(AcceleratorImpl* accelerator) {
  // Once allocateDevice registers the data, an invalidate can reach it from another thread;
  // holding the lock to the end makes that call wait until the placement is settled.
  LockGuard use(useMutex_);
  // Starts as Invalid, so the early returns below need no cleanup of the placement.
  placement_ = NPUDataStatus::Invalid;
  memoryFormat_ = detectMemoryFormat(shape_, uploadDesc_.info);
  if (memoryFormat_ == MemoryFormat::Undetermined) return StatusCode::InternalError;
  if (dataType_ == DataType::Error) {
    SPDLOG_ERROR("wrong DataType.");
    return StatusCode::InternalError;
  }
  const BufferInfo& info = uploadDesc_.info;
  // detectMemoryFormat let through three or four dimensions, so this is 0 or 1 and skips a leading
  // batch of 1.
  const size_t first = shape_.size() - 3;
  const int64_t d0 = shape_[first];
  const int64_t d1 = shape_[first + 1];
  const int64_t d2 = shape_[first + 2];
  if (memoryFormat_ == MemoryFormat::HWC) {
    // How many times the base geometry the shape holds, in the order height, width, channel for
    // both formats. With a base of 224x224x3 and a maximum height of 448, HWC {448, 224, 3} and
    // CHW {3, 448, 224} both give {2, 1, 1}. The divisions are exact, since a fitting dimension is
    // a multiple of its base.
    dimensionFactors_ = {static_cast<int32_t>(d0 / info.original_height),
                         static_cast<int32_t>(d1 / info.original_width),
                         static_cast<int32_t>(d2 / info.original_channel)};
  } else {
    dimensionFactors_ = {static_cast<int32_t>(d1 / info.original_height),
                         static_cast<int32_t>(d2 / info.original_width),
                         static_cast<int32_t>(d0 / info.original_channel)};
  }

  // Sizes from shapes and descriptors of a model file: checked, not
  // trusted.
  uint64_t size = dataTypeBytes(dataType_);
  // Float32 data of shape {1, 224, 224, 3} take 4 * 1 * 224 * 224 * 3 = 602112 bytes. The
  // dimensions are at least 1 here, so the cast to unsigned cannot turn a negative one into a huge
  // factor.
  for (const int64_t dim : shape_) {
    if (__builtin_mul_overflow(size, static_cast<uint64_t>(dim), &size)) {
      SPDLOG_ERROR("NPUData of shape [{}] is too large.", fmt::join(shape_, ", "));
      return StatusCode::Model_ShapeMismatched;
    }
  }
  dataSize_ = size;
  // The staging length is for this shape, the allocation size for the largest one the descriptor
  // allows. Transfers move the staging length into or out of the block, so a smaller block is
  // refused.
  if (!npuBufferBytes(uploadDesc_, dimensionFactors_[0], dimensionFactors_[1], dimensionFactors_[2],
                      stagingLength_) ||
      !largestNpuBufferBytes(uploadDesc_, allocationSize_) || allocationSize_ < stagingLength_) {
    SPDLOG_ERROR("The NPU layout of NPUData of shape [{}] has no size.", fmt::join(shape_, ", "));
    return StatusCode::InternalError;
  }

  if (accelerator == nullptr) {
    placement_ = NPUDataStatus::InCPU;
    // Without its host copy the data has nothing to hold: Invalid, not a
    // host placement that hands out a null pointer.
    const StatusCode status = allocateHostData();
    if (status != StatusCode::OK) placement_ = NPUDataStatus::Invalid;
    return status;
  }
  const StatusCode status = allocateDevice(*accelerator);
  if (status == StatusCode::OK) placement_ = NPUDataStatus::InNPU;
  return status;
}

// A destructor has nobody to hand the status to. The host copy goes with its shared pointer, not
// through release.
NPUDataImpl::~NPUDataImpl() { static_cast<void>(release()); }

MemoryFormat NPUDataImpl::detectMemoryFormat(const std::vector<int64_t>& shape, const BufferInfo& info) {
  if (shape.empty()) {
    SPDLOG_ERROR("shape is empty vector.");
    return MemoryFormat::Undetermined;
  }
  if (shape.size() != 3 && shape.size() != 4) {
    SPDLOG_ERROR("wrong shape. (ndim = {})", shape.size());
    return MemoryFormat::Undetermined;
  }
  if (shape.size() == 4 && shape[0] > 1) {
    SPDLOG_ERROR("Batch Size > 1 is not supported");
    return MemoryFormat::Undetermined;
  }
  if (shape.size() == 4 && shape[0] < 1) {
    SPDLOG_ERROR("wrong shape. (batch = {})", shape[0]);
    return MemoryFormat::Undetermined;
  }
  const size_t first = shape.size() - 3;
  const int64_t d0 = shape[first];
  const int64_t d1 = shape[first + 1];
  const int64_t d2 = shape[first + 2];
  // HWC is tried first, so a shape that fits both ways counts as HWC: {8, 8, 8} against bases of 8
  // does.
  if (fits(d0, info.original_height, info.max_height) && fits(d1, info.original_width, info.max_width) &&
      fits(d2, info.original_channel, info.max_channel)) {
    return MemoryFormat::HWC;
  }
  if (fits(d0, info.original_channel, info.max_channel) && fits(d1, info.original_height, info.max_height) &&
      fits(d2, info.original_width, info.max_width)) {
    return MemoryFormat::CHW;
  }
  SPDLOG_ERROR("Invalid data shape");
  return MemoryFormat::Undetermined;
}

// The geometry in info is left as it is, which is why initialize can read it from the upload
// descriptor for inputs and outputs alike. A run that read at 64 and wrote at 0 reads at 0 and
// writes at 64 once turned.
BufferDescriptor NPUDataImpl::reversed(const BufferDescriptor& descriptor) {
  BufferDescriptor turned = descriptor;
  turned.scale.scale = inverse(descriptor.scale.scale);
  for (float& value : turned.scale.scale_list) value = inverse(value);
  std::swap(turned.runSrcStarts, turned.runDstStarts);
  return turned;
}

StatusCode NPUDataImpl::allocateHostData() {
  // The copy outlives a launch, so a later cpu() reuses the same memory.
  if (hostData_) return StatusCode::OK;
  void* memory = nullptr;
  if (dataSize_ == 0 || posix_memalign(&memory, 32, dataSize_) != 0) {
    SPDLOG_ERROR("Failed to allocate {} bytes of host memory for NPUData.", dataSize_);
    return StatusCode::Driver_FailedToAllocateHostMemory;
  }
  // Memory from posix_memalign must go back through free, not delete, hence the explicit deleter.
  hostData_ = std::shared_ptr<void>(memory, std::free);
  return StatusCode::OK;
}

StatusCode NPUDataImpl::allocateDevice(AcceleratorImpl& accelerator) {
  uint64_t address = 0;
  const StatusCode status = accelerator.allocateModelMemory(allocationSize_, &address, 0);
  if (status != StatusCode::OK) {
    SPDLOG_ERROR("Failed to allocate {} bytes of device memory for NPUData.", allocationSize_);
    return status;
  }
  {
    // Let go before the registration below, because the accelerator's mutex nests outside
    // dataMutex_.
    LockGuard lock(dataMutex_);
    deviceAddress_ = address;
  }
  // From here on releaseHeld finds something to give up; a null accelerator makes it return at
  // once.
  accelerator_ = &accelerator;
  accelerator.registerNPUData(shared_from_this());
  return StatusCode::OK;
}

// ---- Staging and transfers ----

StatusCode NPUDataImpl::allocateStaging() {
  LockGuard lock(dataMutex_);
  if (stagingBuffer_ != nullptr) return StatusCode::OK;
  const StatusCode status = accelerator_->allocateHostMemory(&stagingBuffer_, stagingLength_);
  if (status != StatusCode::OK) {
    // The call was given the field itself. Null is what tells the next attempt to allocate and
    // releaseHeld that there is nothing to free.
    stagingBuffer_ = nullptr;
    return status;
  }
  stagingAllocated_ = true;
  // A new staging buffer holds nothing of the device copy yet.
  markDeviceStale();
  return StatusCode::OK;
}

// The lock covers reading the pointer, not the use of the bytes. The pointer stays good for the
// caller because releaseHeld, which takes it away, needs the use lock alone.
void* NPUDataImpl::staging() {
  LockGuard lock(dataMutex_);
  return stagingBuffer_;
}

StatusCode NPUDataImpl::upload() {
  LockGuard lock(dataMutex_);
  // Writes the bytes of this shape's layout, which can be fewer than the block holds.
  const uint64_t written = accelerator_->driver().writeMemoryBuffer(deviceAddress_, 0, stagingLength_, stagingBuffer_);
  if (written != stagingLength_) {
    SPDLOG_ERROR("Failed to upload NPUData: wrote {} bytes, expected {} bytes.", written, stagingLength_);
    return StatusCode::Driver_FailedToWriteMemoryBuffer;
  }
  // Block and staging buffer now hold the same bytes, so a download before the card's next write
  // has nothing to read.
  deviceStale_.store(false, std::memory_order_seq_cst);
  return StatusCode::OK;
}

StatusCode NPUDataImpl::download() {
  LockGuard lock(dataMutex_);
  // After a launch with no run in between, cpu() gets here with the flag clear and converts
  // straight from the staging buffer.
  if (!deviceStale()) return StatusCode::OK;
  const uint64_t read = accelerator_->driver().readMemoryBuffer(deviceAddress_, 0, stagingLength_, stagingBuffer_);
  if (read != stagingLength_) {
    SPDLOG_ERROR("Failed to download NPUData: read {} bytes, expected {} bytes.", read, stagingLength_);
    return StatusCode::Driver_FailedToReadMemoryBuffer;
  }
  // Cleared after a full read only: a short one leaves the flag set, and the next download reads
  // again.
  deviceStale_.store(false, std::memory_order_seq_cst);
  return StatusCode::OK;
}

uint64_t NPUDataImpl::deviceAddress() {
  LockGuard lock(dataMutex_);
  return deviceAddress_;
}

// ---- Moves ----

StatusCode NPUDataImpl::launch(AcceleratorImpl& accelerator) {
  LockGuard use(useMutex_);
  if (placement_ == NPUDataStatus::InNPU) {
    SPDLOG_ERROR("This NPUData is already on the NPU.");
    return StatusCode::InternalError;
  }
  if (placement_ == NPUDataStatus::Invalid) {
    SPDLOG_ERROR(kNotUsable);
    return StatusCode::InternalError;
  }
  StatusCode status = allocateDevice(accelerator);
  // A failed allocateDevice leaves no block and no accelerator, so there is nothing to release
  // yet.
  if (status != StatusCode::OK) return status;
  status = allocateStaging();
  if (status == StatusCode::OK) {
    status = tensorToBuffer(staging(), hostData_.get(), uploadDesc_, memoryFormat_, dimensionFactors_, dataType_);
  }
  if (status == StatusCode::OK) status = upload();
  if (status != StatusCode::OK) {
    // Back to the host copy, which is still the data.
    static_cast<void>(releaseHeld());
    return status;
  }
  // Switched last, once the card has the whole content. The host memory is kept, but it no longer
  // counts as the data.
  placement_ = NPUDataStatus::InNPU;
  return StatusCode::OK;
}

StatusCode NPUDataImpl::cpu() {
  LockGuard use(useMutex_);
  if (placement_ == NPUDataStatus::InCPU) return StatusCode::OK;
  if (placement_ == NPUDataStatus::Invalid) {
    SPDLOG_ERROR(kNotUsable);
    return StatusCode::InternalError;
  }
  // Allocates for data that were acquired on the card; data that were launched from the host still
  // have their copy.
  StatusCode status = allocateHostData();
  if (status == StatusCode::OK) status = allocateStaging();
  if (status == StatusCode::OK) status = download();
  if (status == StatusCode::OK) {
    status = bufferToTensor(hostData_.get(), staging(), downloadDesc_, memoryFormat_, dimensionFactors_, dataType_);
  }
  if (status != StatusCode::OK) return status;
  status = releaseHeld();
  // Whatever its status, releaseHeld has given up the block and the accelerator by now, so InNPU
  // could not stay.
  placement_ = status == StatusCode::OK ? NPUDataStatus::InCPU : NPUDataStatus::Invalid;
  return status;
}

// Reads members that are fixed once creation ends, which is why it can run before copyFrom takes
// either lock.
StatusCode NPUDataImpl::checkCopyable(const NPUDataImpl& source) const {
  if (source.shape_.size() != shape_.size()) {
    SPDLOG_ERROR("# of dimension is not matched - src: {}, dst: {}", source.shape_.size(), shape_.size());
    return StatusCode::InternalError;
  }
  for (size_t i = 0; i < shape_.size(); ++i) {
    if (source.shape_[i] != shape_[i]) {
      SPDLOG_ERROR("shape[{}] is not matched - src: {}, dst: {}", i, source.shape_[i], shape_[i]);
      return StatusCode::InternalError;
    }
  }
  if (source.dataType_ != dataType_) {
    SPDLOG_ERROR("DataType is not matched - src: {}, dst: {}", toString(static_cast<kpx::DataType>(source.dataType_)),
                 toString(static_cast<kpx::DataType>(dataType_)));
    return StatusCode::Model_DtypeMismatched;
  }
  if (source.dataSize_ != dataSize_) {
    SPDLOG_ERROR("Data Size is not matched - src: {}, dst: {}", source.dataSize_, dataSize_);
    return StatusCode::InternalError;
  }
  // Equal shapes do not settle this, since each length comes from the data's own descriptor. The
  // copy between two staging buffers relies on it.
  if (source.stagingLength_ != stagingLength_) {
    SPDLOG_ERROR("NPU buffer size is not matched - src: {}, dst: {}", source.stagingLength_, stagingLength_);
    return StatusCode::InternalError;
  }
  return StatusCode::OK;
}

// The test for a copy onto itself has to come before the locks: one thread would otherwise take
// the same mutex both alone and shared. HeldData locks the data of a request in the same address
// order, so copies and requests cannot block each other in a circle either.
StatusCode NPUDataImpl::copyFrom(NPUDataImpl& source) ZK_NO_THREAD_SAFETY_ANALYSIS {
  if (const StatusCode status = checkCopyable(source); status != StatusCode::OK) return status;
  // Onto itself: the content is already there.
  if (&source == this) return StatusCode::OK;
  // Two data are taken in the order of their addresses, so that two copies
  // the opposite ways cannot wait for each other.
  if (std::less<const NPUDataImpl*>()(this, &source)) {
    LockGuard use(useMutex_);
    SharedLockGuard read(source.useMutex_);
    return copyHeld(source);
  }
  SharedLockGuard read(source.useMutex_);
  LockGuard use(useMutex_);
  return copyHeld(source);
}

// Picks one of four ways by where the two data lie; neither placement changes. Both checks for
// Invalid must be made here, under the locks, as an invalidate may have come in before them.
StatusCode NPUDataImpl::copyHeld(NPUDataImpl& source) {
  const NPUDataStatus from = source.placement_;
  if (placement_ == NPUDataStatus::Invalid || from == NPUDataStatus::Invalid) {
    SPDLOG_ERROR(kNotUsable);
    return StatusCode::InternalError;
  }
  StatusCode status = StatusCode::OK;
  if (placement_ == NPUDataStatus::InCPU && from == NPUDataStatus::InCPU) {
    std::memcpy(hostData_.get(), source.hostData_.get(), dataSize_);
    return StatusCode::OK;
  }
  if (placement_ == NPUDataStatus::InCPU) {
    // The source is held shared, so several copies may get here at once. Its dataMutex_ lets the
    // first allocate and read; the others find the buffer there and the flag clear.
    status = source.allocateStaging();
    if (status == StatusCode::OK) status = source.download();
    if (status != StatusCode::OK) return status;
    // The bytes lie in the source's NPU layout, so its descriptor converts them, not this data's.
    return bufferToTensor(hostData_.get(), source.staging(), source.downloadDesc_, source.memoryFormat_,
                          source.dimensionFactors_, source.dataType_);
  }
  // From card to card the content passes through both staging buffers in host memory, as
  // NPU-layout bytes without a conversion.
  if (from == NPUDataStatus::InNPU) {
    status = source.allocateStaging();
    if (status == StatusCode::OK) status = source.download();
    if (status == StatusCode::OK) status = allocateStaging();
    if (status != StatusCode::OK) return status;
    std::memcpy(staging(), source.staging(), stagingLength_);
    return upload();
  }
  status = allocateStaging();
  if (status == StatusCode::OK) {
    // Here the bytes are bound for this data's block, so its own descriptor applies.
    status = tensorToBuffer(staging(), source.hostData_.get(), uploadDesc_, memoryFormat_, dimensionFactors_,
                            dataType_);
  }
  return status == StatusCode::OK ? upload() : status;
}

// ---- Release ----

StatusCode NPUDataImpl::release() {
  LockGuard use(useMutex_);
  return releaseHeld();
}

// Applies to data on the host as well: releaseHeld then finds nothing to do, but the placement
// still becomes Invalid.
void NPUDataImpl::invalidate() {
  LockGuard use(useMutex_);
  static_cast<void>(releaseHeld());
  placement_ = NPUDataStatus::Invalid;
}

StatusCode NPUDataImpl::releaseHeld() {
  if (accelerator_ == nullptr) return StatusCode::OK;
  {
    // The models let go of the data before its memory does.
    LockGuard bindings(npuDataBindingsMutex());
    std::set<ModelImpl*> models;
    {
      // Emptied by a swap so that modelsMutex_ is free again before the models are called. The
      // bindings mutex stays held through the loop; unbindAll takes it too, so a model cannot
      // finish unbinding while its pointer is still in use here.
      LockGuard lock(modelsMutex_);
      models.swap(models_);
    }
    for (ModelImpl* model : models) model->unregisterNPUData(this);
  }
  uint64_t address = 0;
  void* buffer = nullptr;
  {
    LockGuard lock(dataMutex_);
    // Taking the values out under the lock leaves the fields empty at once and lets the frees run
    // without dataMutex_.
    std::swap(address, deviceAddress_);
    std::swap(buffer, stagingBuffer_);
    stagingAllocated_ = false;
  }
  StatusCode status = StatusCode::OK;
  // Every model launched on the card drops what it prepared for the block
  // before the block is freed and can be handed out again.
  if (address != 0) status = accelerator_->freeBufferMemory(address);
  // Freed even when the block's free failed; the status keeps the first failure.
  if (buffer != nullptr) {
    const StatusCode freed = accelerator_->freeHostMemory(buffer);
    if (status == StatusCode::OK) status = freed;
  }
  markDeviceStale();
  // The frees and this call still need the accelerator, so the pointer is cleared after them.
  accelerator_->unregisterNPUData(this);
  accelerator_ = nullptr;
  return status;
}

// ---- Bindings ----

void NPUDataImpl::registerModel(ModelImpl* model) {
  if (model == nullptr) return;
  LockGuard bindings(npuDataBindingsMutex());
  bool added = false;
  {
    LockGuard lock(modelsMutex_);
    // The insertion reports false for a model already bound, so repeated requests on the same data
    // do not register it again.
    added = models_.insert(model).second;
  }
  if (added) model->registerNPUData(this);
}

// Leaves the bindings mutex alone, as unbindAll already holds it when it calls here.
void NPUDataImpl::unregisterModel(ModelImpl* model) {
  LockGuard lock(modelsMutex_);
  models_.erase(model);
}

// Returns a copy, which the caller can walk without holding modelsMutex_.
std::set<ModelImpl*> NPUDataImpl::boundModels() {
  LockGuard lock(modelsMutex_);
  return models_;
}

// ---- The handle's queries ----

NPUDataStatus NPUDataImpl::currentPlacement() const {
  // The lock ends with the call, so the answer is a snapshot that a move on another thread may
  // outdate.
  SharedLockGuard use(useMutex_);
  return placement_;
}

// Gives -1 both for host data and for Invalid data; the log message is the one difference.
int NPUDataImpl::devNo() const {
  SharedLockGuard use(useMutex_);
  if (placement_ == NPUDataStatus::Invalid) {
    SPDLOG_ERROR("NPUData is no longer valid.");
    return -1;
  }
  return placement_ == NPUDataStatus::InNPU ? accelerator_->deviceNumber() : -1;
}

std::string NPUDataImpl::deviceName() const {
  SharedLockGuard use(useMutex_);
  if (placement_ == NPUDataStatus::Invalid) {
    SPDLOG_ERROR("NPUData is no longer valid.");
    return {};
  }
  return placement_ == NPUDataStatus::InNPU ? std::string(accelerator_->config().deviceName) : std::string();
}

// The memory still belongs to the data and goes with it. A pointer kept across a launch shows the
// old host content, not what the card writes.
void* NPUDataImpl::rawData(StatusCode& status) const {
  SharedLockGuard use(useMutex_);
  if (placement_ != NPUDataStatus::InCPU) {
    SPDLOG_ERROR("The data of this NPUData is not on the host.");
    status = StatusCode::InternalError;
    return nullptr;
  }
  status = StatusCode::OK;
  return hostData_.get();
}

}  // namespace quenlark
