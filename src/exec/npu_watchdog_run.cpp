/*
 * Carries one Task through its run on the cores: the checks, then for each part the input writes,
 * the inference and the output reads, and last the Task's completion or failure. runTask drives
 * the sequence and stops at the first error. The two transfer methods find a device address by
 * adding the slot's activation base to an entry of the bundle's address table. Tasks with the same
 * DmaSyncManager meet at its mutex and flags, so shared buffers of one-part Tasks move once. The
 * lock token, guarded by runMutex_, decides whether the programs on the cores can be kept.
 */
#include <cstring>

#include <spdlog/spdlog.h>

#include "device/acc_impl.h"
#include "device/task_completion.h"
#include "exec/detail/staging_buffer.h"
#include "exec/detail/transfer_layout.h"
#include "exec/npu_watchdog.h"
#include "graph/infer_info.h"
#include "graph/npu_op_desc.h"
#include "qcommon/tracer.h"
#include "reposition/buffer_tensor_conversion.h"

namespace quenlark {

// Refuses a bad Task before anything touches the card, so that the transfers can index the input
// and output address tables by the Task's own list and buffer numbers. Carrying fewer lists or
// buffers than the bundle has is accepted, carrying more is not.
StatusCode NPUWatchdog::checkTask(const Task& task) const {
  const int32_t b = task.bundleIndex;
  // The range tests must come first, because bundleCoreModes is indexed by b in the same
  // condition.
  if (b < 0 || static_cast<size_t>(b) >= model_->opDescs.size() || model_->bundleCoreModes[b] != coreMode_) {
    SPDLOG_ERROR("Bundle {} does not run on the watchdog of core 0x{:x} in core mode {}.", b,
                 packedCoreId(primaryCore_), coreMode_);
    return StatusCode::InternalError;
  }
  if (task.partCount < 1) {
    // Nothing would run, and the outputs would never be settled.
    SPDLOG_ERROR("A Task of bundle {} has {} parts.", b, task.partCount);
    return StatusCode::InternalError;
  }
  const CoreAddressTable& table = addressTables_[static_cast<size_t>(b)];
  // Comparing the number of lists first keeps addresses[k] in range in the loop. With addresses
  // for 2 lists, a Task with 3 is refused and one with 1 passes.
  const auto fits = [b](const auto& lists, const std::vector<std::vector<uint64_t>>& addresses, const char* kind) {
    if (lists.size() > addresses.size()) {
      SPDLOG_ERROR("A Task of bundle {} carries {} {} lists; the bundle has {}.", b, lists.size(), kind,
                   addresses.size());
      return false;
    }
    for (size_t k = 0; k < lists.size(); ++k) {
      if (lists[k].size() > addresses[k].size()) {
        SPDLOG_ERROR("A Task of bundle {} carries {} buffers for {} {}; the watchdog has {} address core(s).", b,
                     lists[k].size(), kind, k, addresses[k].size());
        return false;
      }
    }
    return true;
  };
  if (!fits(task.inputBuffers, table.inputAddresses, "input") ||
      !fits(task.outputBuffers, table.outputAddresses, "output"))
    return StatusCode::InternalError;
  // retrieveOutput takes the buffer count of output 0 for all outputs, so a shorter later list
  // would be indexed past its end: with 2 buffers in output 0, an output 1 with 1 buffer is
  // refused.
  for (size_t k = 1; k < task.outputBuffers.size(); ++k) {
    if (task.outputBuffers[k].size() < task.outputBuffers[0].size()) {
      SPDLOG_ERROR("Output {} of a Task of bundle {} has {} buffers, output 0 has {}.", k, b,
                   task.outputBuffers[k].size(), task.outputBuffers[0].size());
      return StatusCode::InternalError;
    }
  }
  return StatusCode::OK;
}

// Moves the recorded token on if nobody else held the cores in between, so that a later runTask
// given newToken as its previousToken still finds a match and need not reload. With 7 recorded, a
// call with (7, 9) records 9; a call with (8, 9) leaves 7, and the later run reloads. A zero token
// means no run is recorded and stays zero.
void NPUWatchdog::keepUnusedLock(uint64_t previousToken, uint64_t newToken) {
  LockGuard lock(runMutex_);
  if (lockToken_ != 0 && lockToken_ == previousToken) lockToken_ = newToken;
}

// Expects the cores to be locked on entry and has released them, or tried to, on return. A success
// either sets the completion or moves it into deferred; a failure goes through unlock, hook and
// failTask, in that order, and returns the first error.
StatusCode NPUWatchdog::runTask(Task& task, int32_t slot, uint64_t previousToken, uint64_t newToken,
                                DeferredCompletion* deferred, const RunFailureHook& onFailure) {
  // The transfers lock this mutex without testing the pointer, so a Task that shares with no other
  // gets a manager of its own.
  if (!task.dmaSync) task.dmaSync = std::make_shared<DmaSyncManager>();
  bool coresHeld = true;
  bool inferFailed = false;
  // Set by the transfers when the request itself is the cause, such as an input that had already
  // failed, and passed on to the failure hook.
  bool requestsOwn = false;
  StatusCode status = checkTask(task);
  // The slot selects the activation base for the transfers. A supplementary Task makes none here,
  // so it may come without one.
  if (status == StatusCode::OK && slot < 0 && !task.supplementary) {
    SPDLOG_ERROR("A Task of bundle {} came to the watchdog of core 0x{:x} without an activation slot.",
                 task.bundleIndex, packedCoreId(primaryCore_));
    status = StatusCode::InternalError;
  }
  if (status == StatusCode::OK) {
    for (int32_t p = 0; p < task.partCount && status == StatusCode::OK; ++p) {
      // An upload made ahead stands in for part 0 only; later parts still have their own slices to
      // write.
      if (p != 0 || !task.inputsPreUploaded) {
        status = dispatchInput(task, p, slot, requestsOwn);
        if (status != StatusCode::OK) break;
      }
      {
        // Somebody else may have run on the cores since the last lock:
        // their programs and RMEM words must be written again.
        LockGuard lock(runMutex_);
        if (lockToken_ == 0 || lockToken_ != previousToken) reloadNeeded_ = true;
        lockToken_ = newToken;
      }
      status = infer(task, slot);
      if (status != StatusCode::OK) {
        inferFailed = true;
        break;
      }
      const bool last = p == task.partCount - 1;
      if (last) {
        // Released before the last download: the next holder can start
        // while this Task's outputs are still being read.
        coresHeld = false;
        // coresHeld is cleared before the call, so an unlock that fails here is not tried again on
        // the failure path.
        status = unlockCores();
        if (status != StatusCode::OK) break;
      }
      if (dump_.enabled) dumpDDRBin(dump_.delayMs, dumpFilePath(dump_.directory, task.bundleIndex, p));
      status = retrieveOutput(task, p, slot, requestsOwn);
    }
  }
  if (status == StatusCode::OK) {
    // With deferred the completion is handed over unset, so this return does not yet release
    // whoever waits for the Task.
    if (deferred != nullptr) deferred->keep(std::move(task.completion));
    else task.completion.set_value(true);
    return StatusCode::OK;
  }
  // Cores left locked would block every later claim on them, so they are
  // released after any failure, not only after a failed run; and before the
  // Task is settled, so that its submitter's next request finds them free.
  if (coresHeld && unlockCores() != StatusCode::OK) {
    // The failed unlock is only logged: status keeps the error that ended the run.
    if (inferFailed) SPDLOG_ERROR("Failed to unlock core after NPUWatchdog::infer() failure.");
    else SPDLOG_ERROR("Failed to unlock core after a failed transfer of the NPU task.");
  }
  if (onFailure) onFailure(requestsOwn);
  failTask(task);
  return status;
}

// Writes one part's inputs into the slot, holding the Task's sync mutex throughout so that a
// sharing Task cannot write the same buffers at the same time.
StatusCode NPUWatchdog::dispatchInput(Task& task, int32_t part, int32_t slot, bool& requestsOwn) {
  if (task.supplementary) return StatusCode::OK;
  const int32_t b = task.bundleIndex;
  const NPUOpDesc& desc = model_->opDescs[static_cast<size_t>(b)];
  const kpx::Bundle& bundle = desc.getBundle();
  // s selects which slice of the data moves, while part is the position in the run. Slicing below
  // goes by s, carrying state over goes by part.
  const int32_t s = sliceIndex(bundle, task.partCount, part);
  LockGuard sync(task.dmaSync->mutex);
  // The flag counts for one-part Tasks only: with several parts it is already set after part 0,
  // and the later slices would never be written.
  if (task.partCount == 1 && task.dmaSync->inputsDispatched) return StatusCode::OK;
  const Result<uint64_t> base = activationBase(b, slot, true);
  if (!base) return base.status();
  const bool inPlace = accelerator_->driverCapabilities().inPlaceTransfers;
  const CoreAddressTable& table = addressTables_[static_cast<size_t>(b)];
  for (size_t k = 0; k < task.inputBuffers.size(); ++k) {
    const kpx::IOType type = bundle.getInputs()[k].ioType;
    for (size_t j = 0; j < task.inputBuffers[k].size(); ++j) {
      const TrackedBuffer& buffer = task.inputBuffers[k][j];
      // The buffer may still be waiting for its producer, so its bytes must not be read before
      // wait() returns.
      if (buffer.status && buffer.status->wait() == BufferStatus::kFailed) {
        SPDLOG_ERROR("Input {} (buffer {}) of bundle {} failed before it could be written.", k, j, b);
        requestsOwn = true;
        return StatusCode::Driver_FailedToWriteMemoryBuffer;
      }
      qcommon::TSEventScope scope(&qcommon::globalEventTracer, "", "copy to npu");
      const uint8_t* source = reinterpret_cast<const uint8_t*>(buffer.buffer.data);
      uint64_t length = buffer.buffer.size;
      // Lives outside the switch because source may point into it until the write below is done.
      std::unique_ptr<StagingBuffer> staging;
      switch (type) {
        case kpx::IOType::Normal: {
          const Result<PartSource> partBytes =
              partSource(*driver_, buffer.buffer.data, buffer.buffer.size, task.partCount, s, inPlace, staging);
          if (!partBytes) return partBytes.status();
          source = partBytes->data;
          length = partBytes->length;
          break;
        }
        case kpx::IOType::Cell:
        case kpx::IOType::Hidden:
          // Later parts take the previous part's state, written back by
          // retrieveOutput.
          if (part != 0) continue;
          break;
        // Goes in whole with each part, with source and length as the request gave them.
        case kpx::IOType::SequentialNormal: break;
        case kpx::IOType::InNPU: continue;
        default:
          SPDLOG_ERROR("Invalid IOType {}", static_cast<int>(type));
          return StatusCode::Model_BrokenKPX;
      }
      const uint64_t address = table.inputAddresses[k][j] + *base;
      // The length can come straight from the request's buffer, so it is checked against the
      // bundle's room before the driver sees it.
      if (const StatusCode held = checkTransfer(*accelerator_, model_->owner, bufferRoom(desc, true, k), address,
                                                length, StatusCode::Driver_FailedToWriteMemoryBuffer, "An input");
          held != StatusCode::OK)
        return held;
      if (driver_->writeMemoryBuffer(address, 0, length, source) != length) {
        SPDLOG_ERROR("Failed to write input {} (buffer {}, {} bytes) to 0x{:x}.", k, j, length, address);
        return StatusCode::Driver_FailedToWriteMemoryBuffer;
      }
    }
  }
  // Reached only when no write failed; after an error the flag is not set by this call.
  task.dmaSync->inputsDispatched = true;
  return StatusCode::OK;
}

// Brings one part's outputs to the host by one of three ways: nothing to copy for pinned memory, a
// conversion out of the mapping for mapped memory, or a driver read. Between parts it also feeds
// the state back as input.
StatusCode NPUWatchdog::retrieveOutput(Task& task, int32_t part, int32_t slot, bool& requestsOwn) {
  if (task.supplementary || task.outputBuffers.empty()) return StatusCode::OK;
  const int32_t b = task.bundleIndex;
  const NPUOpDesc& desc = model_->opDescs[static_cast<size_t>(b)];
  const kpx::Bundle& bundle = desc.getBundle();
  DmaSyncManager& dma = *task.dmaSync;
  LockGuard sync(dma.mutex);
  // Tasks that share their buffers read them once, after the last run.
  if (task.partCount == 1 && (dma.outputsRetrieved || dma.completedParts < dma.expectedParts)) return StatusCode::OK;
  const int32_t s = sliceIndex(bundle, task.partCount, part);
  const bool last = part == task.partCount - 1;
  const Result<uint64_t> outputBase = activationBase(b, slot, false);
  if (!outputBase) return outputBase.status();
  const Result<uint64_t> inputBase = activationBase(b, slot, true);
  if (!inputBase) return inputBase.status();
  const bool inPlace = accelerator_->driverCapabilities().inPlaceTransfers;
  const CoreAddressTable& table = addressTables_[static_cast<size_t>(b)];
  const InferInfo* info = task.inferInfo;
  const size_t n = task.outputBuffers[0].size();
  for (size_t k = 0; k < task.outputBuffers.size(); ++k) {
    const kpx::IOType type = bundle.getOutputs()[k].ioType;
    for (size_t j = 0; j < n; ++j) {
      const TrackedBuffer& buffer = task.outputBuffers[k][j];
      const uint64_t address = table.outputAddresses[k][j] + *outputBase;
      // A pinned run has its buffers in device memory at the caller's addresses, so no copy to the
      // host is made.
      if (info != nullptr && info->pinnedMemory) continue;
      if (info != nullptr && info->mappedMemory) {
        // The direct road: converted straight out of the card's mapping into
        // the caller's array.
        if (k >= info->outputSeqlensHwc.size() || info->outputSeqlensHwc[k].size() < 3) {
          SPDLOG_ERROR("The request gives no sequence lengths for output {} of bundle {}.", k, b);
          return StatusCode::InternalError;
        }
        const std::vector<int32_t>& seqlens = info->outputSeqlensHwc[k];
        // The size comes from the output's description and the sequence lengths, not from the
        // caller's array, whose format and data type may differ from the card's.
        const Result<uint64_t> sized = mappedBytes(desc.outputs[k], seqlens);
        if (!sized) return sized.status();
        const uint64_t bytes = *sized;
        StatusCode status = checkTransfer(*accelerator_, model_->owner, bufferRoom(desc, false, k), address, bytes,
                                          StatusCode::Driver_FailedToReadMemoryBuffer, "An output");
        if (status != StatusCode::OK) return status;
        const void* mapped = driver_->getMappedMemory(address, bytes, status);
        if (status != StatusCode::OK) return status;
        // The conversion reads through the mapping, so the sync has to come before it.
        status = driver_->syncMappedMemory(address, 0, bytes, false);
        if (status != StatusCode::OK) return status;
        status = convertRequestData([&] {
          return bufferToTensor(buffer.buffer.data, mapped, desc.outputs[k], info->format, seqlens,
                                info->outputDataType);
        });
        if (status != StatusCode::OK) {
          // The run is over and its output on the card: only the
          // request's own conversion failed.
          requestsOwn = true;
          return status;
        }
        continue;
      }
      qcommon::TSEventScope scope(&qcommon::globalEventTracer, "", "copy from npu");
      uint8_t* destination = reinterpret_cast<uint8_t*>(buffer.buffer.data);
      uint64_t length = buffer.buffer.size;
      uint8_t* slice = nullptr;  // where a staged read is copied to
      std::unique_ptr<StagingBuffer> staging;
      bool writeBack = false;
      switch (type) {
        case kpx::IOType::Normal:
        case kpx::IOType::SequentialNormal:
          // Read whole, each part's read would overwrite the one before: only
          // the last counts, and reading every part costs the steps squared.
          if (!last) continue;
          break;
        case kpx::IOType::TotalHidden: {
          // Each part fills its own share of the buffer: with 1200 bytes and 3 parts, length is
          // 400 and slice 2 starts at byte 800.
          length = buffer.buffer.size / static_cast<uint64_t>(task.partCount);
          destination += length * static_cast<uint64_t>(s);
          // Slice 0 starts where the buffer does and can be read directly. Other slices start
          // inside it, which needs a driver with in-place transfers or a staging buffer.
          if (inPlace || s == 0) break;
          staging = std::make_unique<StagingBuffer>(*driver_);
          if (const StatusCode status = staging->allocate(length); status != StatusCode::OK) return status;
          // The final place must be saved before destination is turned to the staging buffer.
          slice = destination;
          destination = staging->data();
          break;
        }
        case kpx::IOType::Cell:
        // With 3 parts the state is written back after parts 0 and 1; after part 2 it only stays
        // in the caller's buffer as the result.
        case kpx::IOType::Hidden: writeBack = !last; break;
        case kpx::IOType::InNPU: continue;
        default:
          SPDLOG_ERROR("Invalid IOType {}", static_cast<int>(type));
          return StatusCode::Model_BrokenKPX;
      }
      if (const StatusCode held = checkTransfer(*accelerator_, model_->owner, bufferRoom(desc, false, k), address,
                                                length, StatusCode::Driver_FailedToReadMemoryBuffer, "An output");
          held != StatusCode::OK)
        return held;
      if (driver_->readMemoryBuffer(address, 0, length, destination) != length) {
        SPDLOG_ERROR("Failed to read output {} (buffer {}, {} bytes) from 0x{:x}.", k, j, length, address);
        return StatusCode::Driver_FailedToReadMemoryBuffer;
      }
      if (slice != nullptr) std::memcpy(slice, destination, length);
      if (writeBack) {
        // The state becomes the next part's input of the same index, in the
        // same activation slot the input was written to.
        if (k >= table.inputAddresses.size()) {
          SPDLOG_ERROR("Output {} of bundle {} carries a state, but there is no input {}.", k, b, k);
          return StatusCode::Model_BrokenKPX;
        }
        const uint64_t input = table.inputAddresses[k][j] + *inputBase;
        if (const StatusCode held = checkTransfer(*accelerator_, model_->owner, bufferRoom(desc, true, k), input,
                                                  length, StatusCode::Driver_FailedToWriteMemoryBuffer, "A state");
            held != StatusCode::OK)
          return held;
        // The source is the host copy just read, so the state travels from the card to the host
        // and back.
        if (driver_->writeMemoryBuffer(input, 0, length, destination) != length) {
          SPDLOG_ERROR("Failed to write the state of output {} (buffer {}) back to 0x{:x}.", k, j, input);
          return StatusCode::Driver_FailedToWriteMemoryBuffer;
        }
      }
      // Settled only once the last part's bytes are in place, as a dispatchInput waiting on this
      // status reads them right after.
      if (last && buffer.status) buffer.status->settle(BufferStatus::kDone);
    }
  }
  // Lets one-part Tasks that share this manager return early instead of reading the same outputs
  // again.
  dma.outputsRetrieved = true;
  return StatusCode::OK;
}

}  // namespace quenlark
