#include <algorithm>

#include <spdlog/spdlog.h>

#include "device/acc_impl.h"
#include "exec/npu_watchdog.h"
#include "graph/infer_info.h"
#include "graph/npu_op_desc.h"
#include "qcommon/tracer.h"
#include "relocation/initstart_rmem.h"

namespace quenlark {

namespace {

using T = kpx::RmemType;

enum class RmemSource : uint8_t { DramBase, Request, InputActivation, OutputActivation, Kept, Invalid };

// Where the value of an RMEM word of the type comes from.
RmemSource sourceOf(T type) {
  switch (type) {
    case T::DramBaseOffset: return RmemSource::DramBase;
    case T::SequenceLength:
    case T::CacheSize:
    case T::CacheWindowSize:
    case T::BatchId:
    case T::BatchLen:
    case T::BatchSeqLen:
    case T::BatchInputOffset:
    case T::BatchOutputOffset: return RmemSource::Request;
    case T::DramActivationOffset:
    case T::InputActivationOffset: return RmemSource::InputActivation;
    case T::OutputActivationOffset: return RmemSource::OutputActivation;
    case T::CacheTailStart:
    case T::CacheTailSize:
    case T::CacheTailMask:
    case T::CacheMoveSrc:
    case T::CacheMoveDst:
    case T::CacheMoveSize:
    case T::CacheClearStart:
    case T::CacheClearSize:
    case T::FramebufferCommandQueueFlag: return RmemSource::Kept;
    default: return RmemSource::Invalid;
  }
}

}  // namespace

StatusCode NPUWatchdog::initRmem(const Task& task, int32_t slot, bool reloadOrNewBundle, bool& reload,
                                 bool initStartCarriesRmem) {
  qcommon::TSEventScope scope(&qcommon::globalEventTracer, "", "init rmem");
  if (task.supplementary) return writeSupplementaryRmem(task);
  // A relocated pinned image is the file's INIT_START program, without RMEM
  // writes of its own: its values go to RMEM like any other bundle's.
  const bool pinned = task.inferInfo != nullptr && task.inferInfo->pinnedMemory;
  if (initStartCarriesRmem && !pinned) return carryRmemInProgram(task, slot, reload);
  const size_t b = static_cast<size_t>(task.bundleIndex);
  const std::vector<RmemWord>& words = model_->opDescs[b].coreRmemWords.at(primaryCore_);
  // Base and activation offsets of the slot last written are on the cores
  // already.
  if (!writeRmem_ && !reloadOrNewBundle && slot == lastSlot_) return StatusCode::OK;
  if (words.empty()) return StatusCode::OK;

  const Result<uint32_t> filled = fillRmemImage(task, slot);
  if (!filled) return filled.status();
  const uint32_t last = *filled;
  const RmemImage& image = rmemImages_[b];
  // Up to the last word a value was written to: the words of types no run
  // writes above it keep what the card holds.
  for (const CoreId& core : initStartCarriesRmem ? cores_ : rmemCores_) {
    for (const RmemImage::Run& run : image.runs) {
      if (run.firstIndex > last) break;
      const uint64_t length = 4 * uint64_t{std::min(run.count, last - run.firstIndex + 1)};
      const uint64_t address = rmemBases_.at(core) + 4 * uint64_t{run.firstIndex};
      const uint64_t written = driver_->writeMemoryBuffer(address, 0, length, image.words + run.position);
      if (written != length) {
        SPDLOG_ERROR("Failed to write RMEM of core 0x{:x}: {} of {} bytes written.", packedCoreId(core), written,
                     length);
        return StatusCode::Driver_FailedToWriteMemoryBuffer;
      }
    }
  }
  return StatusCode::OK;
}

StatusCode NPUWatchdog::carryRmemInProgram(const Task& task, int32_t slot, bool& reload) {
  const size_t b = static_cast<size_t>(task.bundleIndex);
  const std::vector<RmemWord>& words = model_->opDescs[b].coreRmemWords.at(primaryCore_);
  if (words.empty()) return StatusCode::OK;
  const Result<uint32_t> filled = fillRmemImage(task, slot);
  if (!filled) return filled.status();
  const RmemImage& image = rmemImages_[b];
  RmemValues values;
  for (size_t i = 0; i < words.size(); ++i) values[words[i].index] = image.words[image.positions[i]];
  if (programRmem_.size() <= b) programRmem_.resize(b + 1);
  RmemValues& carried = programRmem_[b];
  // The program on the cores writes its own values over whatever RMEM holds
  // as it starts: a request whose values differ (another slot, another
  // sequence length) needs them in the program, and the program loaded.
  if (!reload && values == carried) return StatusCode::OK;

  qcommon::TSEventScope update(&qcommon::globalEventTracer, "", "update initstart rmem");
  // A failure part-way leaves the chunks with mixed values, and a failed
  // load leaves the cores with anything: the next run writes both again.
  carried.clear();
  reloadNeeded_ = true;
  reload = true;
  const std::string hardware(accelerator_->config().chipName);
  for (const BinaryChunk& chunk : model_->programs[b].chunks) {
    if (!ownsChunk(chunk)) continue;
    const int rc = updateInitstartRmem(chunk.data, chunk.size, values, hardware);
    if (rc != kInitStartOk) {
      SPDLOG_ERROR("[{:x}] Failed to update RMEM into initstart (rc={})", packedCoreId(chunk.core), rc);
      return StatusCode::Driver_FailedToWriteMemoryBuffer;
    }
  }
  carried = std::move(values);
  return StatusCode::OK;
}

Result<uint32_t> NPUWatchdog::fillRmemImage(const Task& task, int32_t slot) {
  const int32_t b = task.bundleIndex;
  const std::vector<RmemWord>& words = model_->opDescs[static_cast<size_t>(b)].coreRmemWords.at(primaryCore_);
  const RmemImage& image = rmemImages_[static_cast<size_t>(b)];
  uint32_t last = image.firstWordIndex;
  for (size_t i = 0; i < words.size(); ++i) {
    const RmemWord& word = words[i];
    uint64_t value = 0;
    switch (sourceOf(word.type)) {
      case RmemSource::DramBase: value = model_->dramBaseOffset; break;
      case RmemSource::Request:
        if (i >= task.requestRmemValues.size()) {
          SPDLOG_ERROR("RMEM word {} of bundle {} needs request value {}; the Task carries {}.", word.index, b, i,
                       task.requestRmemValues.size());
          return StatusCode::InternalError;
        }
        value = task.requestRmemValues[i];
        break;
      case RmemSource::InputActivation:
      case RmemSource::OutputActivation: {
        const bool input = sourceOf(word.type) == RmemSource::InputActivation;
        const Result<uint64_t> base = activationBase(b, slot, input);
        if (!base) return base.status();
        value = *base;
        break;
      }
      case RmemSource::Kept: continue;
      case RmemSource::Invalid:
        SPDLOG_ERROR("Failed to write RMEM: Invalid RmemType, 0x{:x}", static_cast<uint8_t>(word.type));
        return StatusCode::Model_InvalidRmemType;
    }
    image.words[image.positions[i]] = static_cast<uint32_t>(value);
    last = std::max(last, word.index);
  }
  return last;
}

const SupplementaryProgram* NPUWatchdog::supplementaryProgram(const Task& task) const {
  const size_t b = static_cast<size_t>(task.bundleIndex);
  if (b >= model_->supplementaryPrograms.size() || task.supplementaryIndex < 0 ||
      static_cast<size_t>(task.supplementaryIndex) >= model_->supplementaryPrograms[b].programs.size()) {
    SPDLOG_ERROR("Bundle {} has no supplementary program {}.", b, task.supplementaryIndex);
    return nullptr;
  }
  return &model_->supplementaryPrograms[b].programs[static_cast<size_t>(task.supplementaryIndex)];
}

StatusCode NPUWatchdog::writeSupplementaryRmem(const Task& task) {
  const size_t b = static_cast<size_t>(task.bundleIndex);
  const SupplementaryProgram* program = supplementaryProgram(task);
  if (program == nullptr) return StatusCode::Model_InvalidSupplementary;
  for (const CoreId& core : cores_) {
    for (const RmemWord& word : model_->opDescs[b].coreRmemWords.at(core)) {
      const auto found = std::find(program->rmemTypes.begin(), program->rmemTypes.end(),
                                   static_cast<uint8_t>(word.type));
      if (found == program->rmemTypes.end()) continue;
      const size_t j = static_cast<size_t>(found - program->rmemTypes.begin());
      if (j >= task.rmemArgs.size()) {
        SPDLOG_ERROR("Supplementary program {} of bundle {} takes RMEM argument {}; the Task carries {}.",
                     task.supplementaryIndex, b, j, task.rmemArgs.size());
        return StatusCode::Model_InvalidSupplementary;
      }
      *rmemWordBuffer_ = task.rmemArgs[j];
      const uint64_t written = driver_->writeMemoryBuffer(word.address, 0, sizeof(uint32_t), rmemWordBuffer_);
      if (written != sizeof(uint32_t)) {
        SPDLOG_ERROR("Failed to write RMEM word 0x{:x}: {} of {} bytes written.", word.address, written,
                     sizeof(uint32_t));
        return StatusCode::Driver_FailedToWriteMemoryBuffer;
      }
    }
  }
  return StatusCode::OK;
}

StatusCode NPUWatchdog::copyNpuBinary(const Task& task) {
  qcommon::TSEventScope scope(&qcommon::globalEventTracer, "", "copy npu binary");
  const SupplementaryProgram* program = supplementaryProgram(task);
  if (program == nullptr) return StatusCode::Model_InvalidSupplementary;
  // The supplementary program takes the place of what the cores ran: the
  // next regular run loads the bundle's program again, as the launch made
  // it (relocated, carrying its RMEM values), or runs its IMEM INIT
  // program again; so does a pinned run its image. Marked before the write,
  // which may fail part-way, and whether or not the run ends well.
  reloadNeeded_ = true;
  pinnedImageLoaded_ = false;
  if (const StatusCode status = writeChunks(program->chunks); status != StatusCode::OK) {
    SPDLOG_ERROR("Failed to write supplementary program {} of bundle {}.", task.supplementaryIndex,
                 task.bundleIndex);
    return status;
  }
  return StatusCode::OK;
}

}  // namespace quenlark
