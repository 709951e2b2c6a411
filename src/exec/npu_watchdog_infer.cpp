#include <chrono>
#include <thread>

#include <spdlog/spdlog.h>

#include "device/driver.h"
#include "exec/npu_watchdog.h"
#include "graph/infer_info.h"
#include "qcommon/tracer.h"

namespace quenlark {

namespace {

// A developer who asked for it gets time to look at the stuck card. The
// sleep resumes after signals on its own.
void sleepIfRequestedOnTimeout() {
  if (NPUWatchdog::sleepOnTimeoutRequested())
    std::this_thread::sleep_for(std::chrono::seconds(NPUWatchdog::kSleepOnTimeoutSeconds));
}

}  // namespace

StatusCode NPUWatchdog::infer(Task& task, int32_t slot) {
  LockGuard lock(runMutex_);
  const int32_t b = task.bundleIndex;
  if (static_cast<size_t>(b) >= model_->programs.size()) {
    SPDLOG_ERROR("Bundle {} has no program.", b);
    return StatusCode::InternalError;
  }
  const BundleProgram& program = model_->programs[static_cast<size_t>(b)];
  const bool pinned = task.inferInfo != nullptr && task.inferInfo->pinnedMemory;
  // A pinned image reads and writes the caller's buffers where they lie,
  // which its addresses already name: it runs with the offsets of slot 0,
  // the compiled placement, which its caller holds for the run.
  const int32_t runSlot = pinned ? 0 : slot;
  const bool newBundleOrReload = b == lastBundle_ ? reloadNeeded_ : true;
  // Pinned-memory runs load their own relocated image; supplementary runs
  // their own program.
  bool reload = pinned || task.supplementary ? false : (newBundleOrReload || pinnedImageLoaded_);
  if (StatusCode status = initRmem(task, runSlot, newBundleOrReload, reload, program.initStartCarriesRmem);
      status != StatusCode::OK)
    return status;
  lastSlot_ = runSlot;
  if (StatusCode status = loadProgram(task, pinned, reload); status != StatusCode::OK) return status;

  lastBundle_ = b;
  qcommon::globalEventTracer.addEvent("", "run npu", 'B');
  const StatusCode posted = post(b, runSlot);
  if (posted != StatusCode::OK) {
    qcommon::globalEventTracer.addEvent("", "run npu", 'E');
    return posted;
  }
  qcommon::globalEventTracer.addEvent("", "wait core", 'B');
  const StatusCode finished = waitCores(b, false);
  qcommon::globalEventTracer.addEvent("", "wait core", 'E');
  qcommon::globalEventTracer.addEvent("", "run npu", 'E');
  if (finished != StatusCode::OK) {
    sleepIfRequestedOnTimeout();
    return finished;
  }
  // The bundle's own program goes back with its next regular run
  // (copyNpuBinary marked it for a reload).
  if (task.supplementary) return StatusCode::OK;
  if (task.partCount == 1) {
    LockGuard sync(task.dmaSync->mutex);
    ++task.dmaSync->completedParts;
  }
  return StatusCode::OK;
}

StatusCode NPUWatchdog::loadProgram(const Task& task, bool pinned, bool reload) {
  const int32_t b = task.bundleIndex;
  const BundleProgram& program = model_->programs[static_cast<size_t>(b)];
  bool supplementaryLoaded = false;
  if (program.kind == BundleProgram::kImemInit) {
    if (task.supplementary) {
      if (StatusCode status = copyNpuBinary(task); status != StatusCode::OK) return status;
      supplementaryLoaded = true;
    } else if (!pinned && !(b == lastBundle_ && !reloadNeeded_ && !pinnedImageLoaded_)) {
      if (StatusCode status = initImem(b, program); status != StatusCode::OK) return status;
    }
  } else if ((program.kind == BundleProgram::kSectionImages || program.kind == BundleProgram::kImemInitStart) &&
             reload) {
    qcommon::TSEventScope scope(&qcommon::globalEventTracer, "", "copy npu binary");
    // The watchdog's copies, where it rewrites the program's RMEM writes.
    const auto index = static_cast<size_t>(b);
    const bool carried = index < carriedPrograms_.size() && !carriedPrograms_[index].chunks.empty();
    if (const StatusCode status = writeChunks(carried ? carriedPrograms_[index].chunks : program.chunks);
        status != StatusCode::OK) {
      SPDLOG_ERROR("Failed to write the program of bundle {}.", b);
      return status;
    }
    reloadNeeded_ = false;
    pinnedImageLoaded_ = false;
  }
  if (task.supplementary) return supplementaryLoaded ? StatusCode::OK : copyNpuBinary(task);
  if (pinned) return setInitStartForPinnedMemory(task);
  return StatusCode::OK;
}

StatusCode NPUWatchdog::initImem(int32_t bundle, const BundleProgram& program) {
  qcommon::TSEventScope scope(&qcommon::globalEventTracer, "", "init imem");
  const BinaryChunk* init = nullptr;
  for (const BinaryChunk& chunk : program.chunks) {
    if (ownsChunk(chunk)) {
      init = &chunk;
      break;
    }
  }
  if (init == nullptr) {
    SPDLOG_ERROR("No IMEM_INIT found");
    return StatusCode::Acc_NoIMemInitFound;
  }
  if (driver_->writeMemoryBuffer(init->address, 0, init->size, init->data) != init->size) {
    SPDLOG_ERROR("Failed to write the IMEM_INIT program to 0x{:x}.", init->address);
    return StatusCode::Driver_FailedToWriteMemoryBuffer;
  }
  if (StatusCode status = driver_->postInfer(cores_); status != StatusCode::OK) {
    SPDLOG_ERROR("Failed to start the IMEM_INIT program on core 0x{:x}.", packedCoreId(primaryCore_));
    return status;
  }
  if (const StatusCode finished = waitCores(bundle, true); finished != StatusCode::OK) {
    sleepIfRequestedOnTimeout();
    return finished;
  }
  reloadNeeded_ = false;
  pinnedImageLoaded_ = false;
  return StatusCode::OK;
}

StatusCode NPUWatchdog::post(int32_t bundle, int32_t slot) {
  StatusCode status = StatusCode::OK;
  if (postThroughQueue_[static_cast<size_t>(bundle)]) {
    const Result<uint64_t> base = activationBase(bundle, slot, true);
    // The command queue takes a 32-bit activation address.
    status = base ? driver_->postInferCQ(cores_, static_cast<uint32_t>(*base)) : base.status();
  } else {
    status = driver_->postInfer(cores_);
  }
  // A start that failed would otherwise show only as a timeout, after the
  // whole of it.
  if (status != StatusCode::OK)
    SPDLOG_ERROR("Failed to start bundle {} on core 0x{:x}.", bundle, packedCoreId(primaryCore_));
  return status;
}

StatusCode NPUWatchdog::waitCores(int32_t bundle, bool initImem) {
  const uint64_t timeout = timeoutNs();
  const std::vector<uint64_t>& registers = addressTables_[static_cast<size_t>(bundle)].statusRegisters;
  bool finished = true;
  for (size_t i = 0; i < registers.size(); ++i) {
    if (driver_->waitCore(cores_[i], timeout, registers[i])) continue;
    finished = false;
    if (initImem) {
      SPDLOG_ERROR("[{:x}] Timeout occurred while init imem...", packedCoreId(cores_[i]));
    } else {
      SPDLOG_ERROR(
          "[{:x}] Timeout occurred after {} ms. The model may be stuck, or the timeout may be too short. Try "
          "increasing timeout value via environment variable `{}`.",
          packedCoreId(cores_[i]), timeout / 1'000'000, "ZKRUNTIME_NPU_TIMEOUT_MS");
    }
  }
  return finished ? StatusCode::OK : StatusCode::Acc_NPUTimeout;
}

}  // namespace quenlark
