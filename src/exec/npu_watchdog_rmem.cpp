#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include <spdlog/spdlog.h>

#include "device/acc_impl.h"
#include "exec/npu_watchdog.h"
#include "exec/rmem_sources.h"
#include "graph/infer_info.h"
#include "graph/npu_op_desc.h"
#include "qcommon/tracer.h"
#include "relocation/initstart_rmem.h"

namespace quenlark {

StatusCode NPUWatchdog::initRmem(const Task& task, int32_t slot, bool reloadOrNewBundle, bool& reload,
                                 bool initStartCarriesRmem) {
  qcommon::TSEventScope scope(&qcommon::globalEventTracer, "", "init rmem");
  if (task.supplementary) return writeSupplementaryRmem(task);
  const size_t b = static_cast<size_t>(task.bundleIndex);
  const std::vector<RmemWord>& words = model_->opDescs[b].coreRmemWords.at(primaryCore_);
  if (words.empty()) return StatusCode::OK;
  // A relocated pinned image is the file's INIT_START program, without the
  // RMEM writes the launch puts in; the compiler's own writes in it take
  // the run's values from the image filled here as the image is loaded
  // (setInitStartForPinnedMemory), which then knows which they are.
  const bool pinned = task.inferInfo != nullptr && task.inferInfo->pinnedMemory;
  CarriedProgram* carried = nullptr;
  if (initStartCarriesRmem && !pinned) {
    const Result<CarriedProgram*> made = carriedProgram(task.bundleIndex);
    if (!made) return made.status();
    carried = *made;
  }
  // Base and activation offsets of the slot last written are on the cores
  // already.
  const bool rmemHolds = !writeRmem_ && !reloadOrNewBundle && slot == lastSlot_;
  const bool programTakesValues = carried != nullptr || (pinned && initStartCarriesRmem);
  if (!programTakesValues && rmemHolds) return StatusCode::OK;

  const Result<uint32_t> filled = fillRmemImage(task, slot);
  if (!filled) return filled.status();
  if (carried != nullptr) {
    if (const StatusCode status = carryRmemInProgram(task, *carried, reload); status != StatusCode::OK) return status;
    // The words the programs write take the same values here too: the
    // programs write them again as they start.
    if (!carried->leavesWords) return StatusCode::OK;
  }
  if (rmemHolds) return StatusCode::OK;
  const uint32_t last = *filled;
  const RmemImage& image = rmemImages_[b];
  // A pinned image takes its values where the launch's program would have
  // written them; words no program writes go where a program without RMEM
  // writes reads them. Its own writes write the same values again.
  const std::vector<CoreId>& targets = pinned && initStartCarriesRmem ? cores_ : rmemCores_;
  // Up to the last word a value was written to: the words of types no run
  // writes above it keep what the card holds.
  for (const CoreId& core : targets) {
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

Result<CarriedProgram*> NPUWatchdog::carriedProgram(int32_t bundle) {
  const auto b = static_cast<size_t>(bundle);
  if (carriedPrograms_.size() <= b) carriedPrograms_.resize(b + 1);
  CarriedProgram& carried = carriedPrograms_[b];
  if (carried.made) return carried.words.empty() ? nullptr : &carried;

  const std::vector<BinaryChunk>& chunks = model_->programs[b].chunks;
  if (const StatusCode status = findCarriedWords(bundle, chunks, carried); status != StatusCode::OK) return status;
  // Programs that write none of the words the runs give values for load as
  // the launch made them, and RMEM takes every value.
  if (carried.words.empty()) {
    carried.made = true;
    return nullptr;
  }
  std::vector<BinaryChunk> copies;
  for (const BinaryChunk& chunk : chunks) {
    if (!ownsChunk(chunk)) continue;
    void* buffer = nullptr;
    if (const StatusCode status = driver_->allocateHostMemory(&buffer, chunk.size); status != StatusCode::OK) {
      SPDLOG_ERROR("Failed to allocate a copy of the INITSTART program of bundle {} ({} bytes).", b, chunk.size);
      for (const BinaryChunk& copy : copies) static_cast<void>(driver_->freeHostMemory(copy.data));
      return status;
    }
    std::memcpy(buffer, chunk.data, chunk.size);
    copies.push_back({static_cast<uint8_t*>(buffer), chunk.size, chunk.core, chunk.address});
  }
  carried.made = true;
  carried.chunks = std::move(copies);
  return &carried;
}

StatusCode NPUWatchdog::findCarriedWords(int32_t bundle, const std::vector<BinaryChunk>& chunks,
                                         CarriedProgram& program) const {
  const std::vector<RmemWord>& words = model_->opDescs[static_cast<size_t>(bundle)].coreRmemWords.at(primaryCore_);
  const std::string hardware(accelerator_->config().chipName);
  program.words.clear();
  program.leavesWords = false;
  for (const BinaryChunk& chunk : chunks) {
    if (!ownsChunk(chunk)) continue;
    std::set<uint32_t> written;
    if (const int rc = initstartRmemAddresses(chunk.data, chunk.size, hardware, written); rc != kInitStartOk) {
      SPDLOG_ERROR("[{:x}] Failed to update RMEM into initstart (rc={})", packedCoreId(chunk.core), rc);
      return StatusCode::Driver_FailedToWriteMemoryBuffer;
    }
    for (const RmemWord& word : words) {
      if (!takesRunValue(word.type)) continue;
      if (written.count(word.index) != 0)
        program.words.insert(word.index);
      else
        program.leavesWords = true;
    }
  }
  return StatusCode::OK;
}

StatusCode NPUWatchdog::carryRmemInProgram(const Task& task, CarriedProgram& program, bool& reload) {
  const size_t b = static_cast<size_t>(task.bundleIndex);
  const std::vector<RmemWord>& words = model_->opDescs[b].coreRmemWords.at(primaryCore_);
  const RmemImage& image = rmemImages_[b];
  // Words of the types no run writes keep what the program was given.
  RmemValues values;
  for (size_t i = 0; i < words.size(); ++i)
    if (takesRunValue(words[i].type) && program.words.count(words[i].index) != 0)
      values[words[i].index] = image.words[image.positions[i]];
  // The program on the cores writes its own values over whatever RMEM holds
  // as it starts: a request whose values of those words differ (another
  // slot, another sequence length) needs them in the program, and the
  // program loaded; the other words reach RMEM from the host.
  if (!reload && values == program.values) return StatusCode::OK;

  qcommon::TSEventScope update(&qcommon::globalEventTracer, "", "update initstart rmem");
  // A failure part-way leaves the chunks with mixed values, and a failed
  // load leaves the cores with anything: the next run writes both again.
  program.values.clear();
  reloadNeeded_ = true;
  reload = true;
  const std::string hardware(accelerator_->config().chipName);
  for (const BinaryChunk& chunk : program.chunks) {
    const int rc = updateInitstartRmem(chunk.data, chunk.size, values, hardware);
    if (rc != kInitStartOk) {
      SPDLOG_ERROR("[{:x}] Failed to update RMEM into initstart (rc={})", packedCoreId(chunk.core), rc);
      return StatusCode::Driver_FailedToWriteMemoryBuffer;
    }
  }
  program.values = std::move(values);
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
    switch (rmemSourceOf(word.type)) {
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
        const bool input = rmemSourceOf(word.type) == RmemSource::InputActivation;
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
  // next regular run loads the bundle's program again (relocated, its own
  // RMEM writes carrying that run's values), or runs its IMEM INIT program
  // again; so does a pinned run its image. Marked before the write,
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
