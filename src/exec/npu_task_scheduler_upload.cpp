// A worker writes the first part of a slot-managed Task's inputs into the
// Task's activation slot before it waits for a core, so that one request's
// upload overlaps another's run on the same core.

#include <algorithm>
#include <optional>

#include <spdlog/spdlog.h>

#include "device/acc_impl.h"
#include "exec/detail/staging_buffer.h"
#include "exec/detail/transfer_layout.h"
#include "exec/npu_task_scheduler.h"
#include "graph/activation_layout.h"
#include "graph/infer_info.h"
#include "graph/npu_op_desc.h"
#include "qcommon/tracer.h"
#include "reposition/buffer_tensor_conversion.h"

namespace quenlark {

namespace {

// The device addresses of an input's targets in the cluster, in target
// order; a relative one lies in its core's DDR window, as the watchdog
// places it. With `only`, that core's targets alone, where it has any: the
// core a Single Task will run on reads its own.
Result<std::vector<uint64_t>> targetAddressesIn(const NPUOpDesc& desc, const kpx::Input& input, Cluster cluster,
                                                std::optional<CoreId> only) {
  // Dereferences `only`, so both uses test first that it holds a core. The capture is by reference
  // and follows the reset below.
  const auto onCore = [&only](const kpx::Target& target) {
    return target.placementCluster() == static_cast<uint32_t>(only->cluster) &&
           target.placementCore() == static_cast<uint32_t>(only->core);
  };
  // An input with no target on the asked core falls back to the cluster's whole list. This is
  // settled before the loop, so the result is never empty merely because the core was named.
  if (only && std::none_of(input.targets.begin(), input.targets.end(), onCore)) only.reset();
  std::vector<uint64_t> addresses;
  for (const kpx::Target& target : input.targets) {
    if (target.placementCluster() != static_cast<uint32_t>(cluster)) continue;
    if (only && !onCore(target)) continue;
    // Stays 0 for an absolute target, whose address is used as it is. A relative target at 0x100
    // on a core whose ddr is 0x4000 gives 0x4100.
    uint64_t ddr = 0;
    if (!target.absolute) {
      const CoreId core{static_cast<Cluster>(target.placementCluster()), static_cast<Core>(target.placementCore())};
      const auto it = desc.coreRegisters.find(core);
      if (it == desc.coreRegisters.end()) {
        SPDLOG_ERROR("An input target of the bundle lies on core 0x{:x}, for which it has no registers.",
                     target.placementId());
        return StatusCode::Model_BrokenKPX;
      }
      ddr = it->second.ddr;
    }
    addresses.push_back(target.address + ddr);
  }
  return addresses;
}

}  // namespace

// Checks the Task against its bundle, works out the slot's offset once, then hands each buffer to
// preUploadBuffer with its final address. `requestsOwn` is only ever set to true, and only on some
// failures, so the caller must start it at false.
StatusCode NPUTaskScheduler::preUploadInputs(Task& task, int32_t slot, bool& requestsOwn) {
  if (!task.dmaSync) task.dmaSync = std::make_shared<DmaSyncManager>();
  LockGuard sync(task.dmaSync->mutex);
  // The flag alone settles it only for a Task in one part. With several parts sharing the
  // DmaSyncManager, another part may have set it, so the call goes on.
  if (task.partCount == 1 && task.dmaSync->inputsDispatched) return StatusCode::OK;
  const int32_t b = task.bundleIndex;
  // The two lists are indexed by the same b further down, so it must lie inside both. The
  // candidate list must not be empty because its front picks the cluster.
  if (b < 0 || static_cast<size_t>(b) >= model_->opDescs.size() || static_cast<size_t>(b) >= model_->bundles.size() ||
      task.partCount < 1 || task.candidateCores.empty()) {
    SPDLOG_ERROR("A task of bundle {} ({} bundle(s)) has {} part(s) and {} candidate core(s).", b,
                 model_->opDescs.size(), task.partCount, task.candidateCores.size());
    return StatusCode::InternalError;
  }
  const NPUOpDesc& desc = model_->opDescs[static_cast<size_t>(b)];
  // Where this launch placed them.
  const kpx::Bundle& bundle = model_->bundles[static_cast<size_t>(b)];
  const std::vector<kpx::Input>& inputs = bundle.getInputs();
  // Fewer lists than inputs pass: with 2 lists for 3 inputs, the third is left unwritten. More
  // would index past `inputs` in the loop below.
  if (task.inputBuffers.size() > inputs.size()) {
    SPDLOG_ERROR("A task of bundle {} carries {} input lists; the bundle has {} inputs.", b, task.inputBuffers.size(),
                 inputs.size());
    return StatusCode::InternalError;
  }
  const Result<uint64_t> offset = activationOffsetOf(*model_->activationLayout, b, slot, true);
  if (!offset) return offset.status();
  // The first candidate's cluster stands for the whole Task: targets in other clusters are
  // skipped.
  const Cluster cluster = task.candidateCores.front().cluster;
  // A Single Task that can run on one core only writes where that core reads.
  std::optional<CoreId> core;
  // With two or more candidates the core is not yet known here, so `core` stays empty and the
  // input's targets throughout the cluster count.
  if (task.coreMode == kCoreModeSingle && task.candidateCores.size() == 1) core = task.candidateCores.front();
  const int32_t slice = sliceIndex(bundle, task.partCount, 0);
  for (size_t g = 0; g < task.inputBuffers.size(); ++g) {
    const Result<std::vector<uint64_t>> found = targetAddressesIn(desc, inputs[g], cluster, core);
    if (!found) return found.status();
    const std::vector<uint64_t>& addresses = *found;
    // Buffer i is paired with address i, so target order matters and a surplus buffer would have
    // no address. Spare targets are allowed and stay unwritten.
    if (task.inputBuffers[g].size() > addresses.size()) {
      SPDLOG_ERROR("A task of bundle {} carries {} buffers for input {}; it has {} target(s) in cluster 0x{:x}.", b,
                   task.inputBuffers[g].size(), g, addresses.size(), static_cast<uint32_t>(cluster));
      return StatusCode::InternalError;
    }
    for (size_t i = 0; i < task.inputBuffers[g].size(); ++i) {
      // The slot's offset moves the target: 0x1000 with an offset of 0x200 is written at 0x1200.
      // The first failure ends the upload with the flag below untouched, though earlier buffers
      // may already be on the card.
      if (StatusCode status =
              preUploadBuffer(task, g, task.inputBuffers[g][i], addresses[i] + *offset, slice, requestsOwn);
          status != StatusCode::OK)
        return status;
    }
  }
  // Reached only once every buffer has returned OK, and still under the mutex, so a later holder
  // of the lock that reads true knows the loop ran to its end.
  task.dmaSync->inputsDispatched = true;
  return StatusCode::OK;
}

// Takes one of three ways: nothing to do for pinned memory, conversion into mapped memory, or a
// driver write of the buffer or its part. It indexes opDescs unchecked, relying on the caller's
// check of the bundle index.
StatusCode NPUTaskScheduler::preUploadBuffer(const Task& task, size_t index, const TrackedBuffer& buffer,
                                             uint64_t address, int32_t slice, bool& requestsOwn) {
  const InferInfo* info = task.inferInfo;
  if (info != nullptr && info->pinnedMemory) return StatusCode::OK;
  const NPUOpDesc& desc = model_->opDescs[static_cast<size_t>(task.bundleIndex)];
  if (info != nullptr && info->mappedMemory) {
    // The direct path: converted straight into the card's mapping, without
    // a host staging buffer; the buffer's state plays no part.
    if (index >= info->inputSeqlensHwc.size() || info->inputSeqlensHwc[index].size() < 3 ||
        index >= desc.inputs.size()) {
      SPDLOG_ERROR("The request gives no sequence lengths for input {} of bundle {}.", index, task.bundleIndex);
      return StatusCode::InternalError;
    }
    const std::vector<int32_t>& seqlens = info->inputSeqlensHwc[index];
    // The size comes from the input's description and the sequence lengths, not from the buffer,
    // and the same value serves the range check, the mapping and the sync.
    const Result<uint64_t> sized = mappedBytes(desc.inputs[index], seqlens);
    if (!sized) return sized.status();
    const uint64_t size = *sized;
    StatusCode status = checkTransfer(*accelerator_, model_->owner, bufferRoom(desc, true, index), address, size,
                                      StatusCode::Driver_FailedToWriteMemoryBuffer, "An input");
    if (status != StatusCode::OK) return status;
    void* mapped = driver_->getMappedMemory(address, size, status);
    // An OK status with a null pointer is turned into an error here, since the conversion would
    // write through it.
    if (status == StatusCode::OK && mapped == nullptr) status = StatusCode::InternalError;
    if (status != StatusCode::OK) {
      SPDLOG_ERROR("failed to get mapped memory");
      return status;
    }
    status = convertRequestData([&] {
      return tensorToBuffer(mapped, buffer.buffer.data, desc.inputs[index], info->format, seqlens,
                            info->inputDataType);
    });
    if (status != StatusCode::OK) {
      SPDLOG_ERROR("failed to reposition input to mapped memory");
      // Marks the failure as coming from the request's data. Failures to map or sync leave the
      // flag alone.
      requestsOwn = true;
      return status;
    }
    // Must follow the conversion, which is what fills the mapping; syncing earlier would miss
    // those bytes.
    status = driver_->syncMappedMemory(address, 0, size, true);
    if (status != StatusCode::OK) SPDLOG_ERROR("failed to sync mapped memory");
    return status;
  }

  // The wait happens while preUploadInputs holds the Task's dmaSync mutex, so whoever settles the
  // buffer's state must not need that mutex. A buffer without a state is used at once.
  if (buffer.status && buffer.status->wait() == BufferStatus::kFailed) {
    SPDLOG_ERROR("Input {} of bundle {} failed before it could be written.", index, task.bundleIndex);
    requestsOwn = true;
    return StatusCode::Driver_FailedToWriteMemoryBuffer;
  }
  qcommon::TSEventScope scope(&qcommon::globalEventTracer, "", "copy to npu");
  PartSource source{reinterpret_cast<const uint8_t*>(buffer.buffer.data), buffer.buffer.size};
  // Declared outside the switch because the part chosen there may point into it: it has to live
  // until the write below is done.
  std::unique_ptr<StagingBuffer> staging;
  const kpx::IOType type = desc.getBundle().getInputs()[index].ioType;
  switch (type) {
    // Only this type is cut into parts. The three types below keep the whole buffer set above,
    // whatever the part count.
    case kpx::IOType::Normal: {
      const bool inPlace = accelerator_->driverCapabilities().inPlaceTransfers;
      const Result<PartSource> part =
          partSource(*driver_, buffer.buffer.data, buffer.buffer.size, task.partCount, slice, inPlace, staging);
      if (!part) return part.status();
      source = *part;
      break;
    }
    case kpx::IOType::Cell:
    case kpx::IOType::Hidden:
    case kpx::IOType::SequentialNormal: break;
    // Nothing is written for this type, yet OK lets the caller go on to the next buffer.
    case kpx::IOType::InNPU: return StatusCode::OK;
    default:
      SPDLOG_ERROR("Invalid IOType {}", static_cast<int>(type));
      return StatusCode::Model_BrokenKPX;
  }
  // Runs after the switch so that it checks the length really sent, which for a cut input is the
  // part's and not the whole buffer's.
  if (const StatusCode held = checkTransfer(*accelerator_, model_->owner, bufferRoom(desc, true, index), address,
                                            source.length, StatusCode::Driver_FailedToWriteMemoryBuffer, "An input");
      held != StatusCode::OK)
    return held;
  // The driver answers with a byte count, so a short write counts as a failure too.
  if (driver_->writeMemoryBuffer(address, 0, source.length, source.data) != source.length) {
    SPDLOG_ERROR("Failed to write input {} of bundle {} ({} bytes) to 0x{:x}.", index, task.bundleIndex,
                 source.length, address);
    return StatusCode::Driver_FailedToWriteMemoryBuffer;
  }
  return StatusCode::OK;
}

}  // namespace quenlark
