#pragma once

// One model input or output kept by the user between requests, in host
// memory (InCPU: the user-layout host copy is the data) or in the device
// memory of a card (InNPU: the device copy is the data). On the card the
// data lies twice over: the device copy in model memory and a staging
// buffer of the same NPU layout in host memory, which is read from the card
// only when the card changed it (device stale).
//
// Made only by the model core (ModelImpl::acquireNPUData) and shared by the
// user's NPUData handles. It converts through repositioning and tells the
// models bound to it when it goes, so it sits in the model layer; the
// accelerator reaches it through ResidentData.
//
// Locks, each with what it guards, in the order they nest:
// - useMutex: the placement and everything a move between host and card
//   changes. launch, cpu, copyFrom (the destination), release and
//   invalidate hold it alone; requests on NPU-resident data (and copyFrom's
//   source) hold it shared for their whole run, so invalidate waits for
//   them. Several data are taken in the order of their addresses.
// - the process-wide bindings mutex (npu_resident_data.h), then modelsMutex
//   or a model's npuDataMutex: which models the data is bound to.
// - the accelerator's mutex (inside its calls).
// - dataMutex: the staging buffer, the device address and the two flags,
//   for the transfers; it is not held during layout conversions.

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "device/acc_impl.h"
#include "quenlark/status_code.h"
#include "quenlark/type.h"
#include "reposition/buffer_descriptor.h"
#include "reposition/memory_format.h"

namespace quenlark {

class ModelImpl;

enum class NPUDataStatus : uint8_t { InCPU = 0, InNPU = 1, Invalid = 255 };

// Which way a descriptor converts as the model gives it: an input's from
// the user layout into the NPU layout, an output's the other way.
enum class DescriptorDirection : uint8_t { Input = 0, Output = 1 };

class NPUDataImpl final : public ResidentData, public std::enable_shared_from_this<NPUDataImpl> {
 public:
  // The data for the shape (three dimensions, or four with a batch of 1) of
  // one input or output described by `descriptor`, of the user's data type.
  // With an accelerator it is InNPU: a device block big enough for the
  // largest shape the descriptor allows (its content undefined until
  // written), registered with the accelerator; without one, InCPU with a
  // host copy. A shape that fits neither layout of the descriptor, a data
  // type without elements or memory that cannot be had leaves the data
  // Invalid with the reason (logged) in status.
  static std::shared_ptr<NPUDataImpl> create(const std::vector<int64_t>& shape, const BufferDescriptor& descriptor,
                                             DescriptorDirection direction, DataType dataType,
                                             AcceleratorImpl* accelerator, StatusCode& status);
  ~NPUDataImpl() override;
  NPUDataImpl(const NPUDataImpl&) = delete;
  NPUDataImpl& operator=(const NPUDataImpl&) = delete;

  // Host to card: the host copy converted into the staging buffer and
  // written to a new device block. InternalError (logged) unless InCPU; on
  // a failure the data stays InCPU with its host copy.
  StatusCode launch(AcceleratorImpl& accelerator) ZK_EXCLUDES(useMutex_);
  // Card to host: the device copy (read only if the card changed it)
  // converted into the host copy; then the device block and the staging
  // buffer go. OK at once when InCPU; InternalError when Invalid. A failure
  // before the release leaves everything as it was; a release that fails
  // leaves the data Invalid.
  StatusCode cpu() ZK_EXCLUDES(useMutex_);
  // This data's content from the source, whose shape, data type and sizes
  // must be this data's, wherever each of them lies. Placements stay.
  StatusCode copyFrom(NPUDataImpl& source) ZK_EXCLUDES(useMutex_);
  // Frees the device block and staging buffer (the bound models first drop
  // what they prepared for the block) and unbinds the models; the placement
  // stays. The first failure of the frees.
  StatusCode release() ZK_EXCLUDES(useMutex_);
  // ResidentData: release, once no request or move uses the data, then
  // Invalid for good.
  void invalidate() override ZK_EXCLUDES(useMutex_);

  // Binding to the models that run requests on the data. registerModel
  // records the model and, the first time, records the data in the model;
  // unregisterModel forgets the model only (the model's dispose calls it).
  void registerModel(ModelImpl* model);
  void unregisterModel(ModelImpl* model);
  std::set<ModelImpl*> boundModels();

  // What a request on the data reads, holding the use lock shared.
  SharedMutex& useMutex() const ZK_RETURN_CAPABILITY(useMutex_) { return useMutex_; }
  NPUDataStatus placement() const ZK_REQUIRES_SHARED(useMutex_) { return placement_; }
  MemoryFormat memoryFormat() const { return memoryFormat_; }
  AcceleratorImpl* accelerator() const ZK_REQUIRES_SHARED(useMutex_) { return accelerator_; }
  uint64_t deviceAddress() ZK_REQUIRES_SHARED(useMutex_);
  void* hostData() const ZK_REQUIRES_SHARED(useMutex_) { return hostData_.get(); }
  // Bytes the data's NPU layout takes, and bytes of the device block.
  uint64_t stagingLength() const { return stagingLength_; }
  uint64_t allocationSize() const { return allocationSize_; }
  uint64_t dataSize() const { return dataSize_; }
  // The card changed the device copy: the next move to the host reads it.
  // Sequentially consistent, as the full fence the flag asks for.
  void markDeviceStale() {
    deviceStale_.store(true, std::memory_order_seq_cst);
  }
  bool deviceStale() const { return deviceStale_.load(std::memory_order_seq_cst); }

  // The handle's queries; fixed at creation except the placement and the
  // accelerator, read under the use lock.
  const std::vector<int64_t>& shape() const { return shape_; }
  DataType dataType() const { return dataType_; }
  NPUDataStatus currentPlacement() const ZK_EXCLUDES(useMutex_);
  // The accelerator's device number and name while InNPU; -1 and the empty
  // text otherwise ("NPUData is no longer valid." logged when Invalid).
  int devNo() const ZK_EXCLUDES(useMutex_);
  std::string deviceName() const ZK_EXCLUDES(useMutex_);
  // The host copy while InCPU (status OK); null with InternalError
  // otherwise.
  void* rawData(StatusCode& status) const ZK_EXCLUDES(useMutex_);

  // The memory format of a shape against a descriptor's geometry: HWC when
  // it fits (height, width, channel), else CHW when it fits (channel,
  // height, width), else Undetermined (logged).
  static MemoryFormat detectMemoryFormat(const std::vector<int64_t>& shape, const BufferInfo& info);
  // The descriptor turned to convert the other way: scales inverted, the
  // runs' sources and destinations exchanged.
  static BufferDescriptor reversed(const BufferDescriptor& descriptor);

 private:
  NPUDataImpl(const std::vector<int64_t>& shape, const BufferDescriptor& descriptor, DescriptorDirection direction,
              DataType dataType);
  // The creation steps after the descriptors: sizes, then the host copy or
  // the device block.
  StatusCode initialize(AcceleratorImpl* accelerator) ZK_EXCLUDES(useMutex_);

  StatusCode allocateHostData() ZK_REQUIRES(useMutex_);
  // A device block of the allocation size on the accelerator, registered
  // with it; on failure no block and no accelerator.
  StatusCode allocateDevice(AcceleratorImpl& accelerator) ZK_REQUIRES(useMutex_);
  // These four need the data on a card; they guard their state with
  // dataMutex.
  StatusCode allocateStaging() ZK_REQUIRES_SHARED(useMutex_) ZK_EXCLUDES(dataMutex_);
  StatusCode upload() ZK_REQUIRES_SHARED(useMutex_) ZK_EXCLUDES(dataMutex_);
  StatusCode download() ZK_REQUIRES_SHARED(useMutex_) ZK_EXCLUDES(dataMutex_);
  void* staging() ZK_EXCLUDES(dataMutex_);
  // release with the use lock held alone.
  StatusCode releaseHeld() ZK_REQUIRES(useMutex_);
  // The copy of copyFrom once both data are held.
  StatusCode copyHeld(NPUDataImpl& source) ZK_REQUIRES(useMutex_) ZK_REQUIRES_SHARED(source.useMutex_);
  // The checks of copyFrom that need no lock.
  StatusCode checkCopyable(const NPUDataImpl& source) const;

  mutable SharedMutex useMutex_;
  NPUDataStatus placement_ ZK_GUARDED_BY(useMutex_) = NPUDataStatus::InCPU;
  const std::vector<int64_t> shape_;
  BufferDescriptor uploadDesc_;
  BufferDescriptor downloadDesc_;
  std::vector<int32_t> dimensionFactors_;
  const DataType dataType_;
  MemoryFormat memoryFormat_ = MemoryFormat::Undetermined;
  uint64_t dataSize_ = 0;
  uint64_t stagingLength_ = 0;
  uint64_t allocationSize_ = 0;

  Mutex dataMutex_;
  void* stagingBuffer_ ZK_GUARDED_BY(dataMutex_) = nullptr;
  bool stagingAllocated_ ZK_GUARDED_BY(dataMutex_) = false;
  uint64_t deviceAddress_ ZK_GUARDED_BY(dataMutex_) = 0;
  std::atomic<bool> deviceStale_{true};

  // Changed only with the use lock held alone.
  AcceleratorImpl* accelerator_ ZK_GUARDED_BY(useMutex_) = nullptr;

  Mutex modelsMutex_;
  std::set<ModelImpl*> models_ ZK_GUARDED_BY(modelsMutex_);

  // The user-layout copy, 32-byte aligned, released with free.
  std::shared_ptr<void> hostData_ ZK_GUARDED_BY(useMutex_);
};

}  // namespace quenlark
