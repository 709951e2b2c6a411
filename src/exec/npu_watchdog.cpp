/*
 * Prepares what the runs of one core mode need on a chosen set of cores: address tables, RMEM
 * images in host memory and the device addresses of RMEM sections. Creation checks the model view
 * first, then fills these in an order where later steps look up what earlier ones stored. The
 * per-bundle containers are indexed by bundle number, so bundles of another core mode still get a
 * placeholder entry. The buffers stay with the object until its destructor hands them back to the
 * driver, while core locks are released by a separate call.
 */
#include "exec/npu_watchdog.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "device/acc_impl.h"
#include "device/platform_cores.h"
#include "exec/detail/transfer_layout.h"
#include "graph/activation_layout.h"
#include "graph/npu_op_desc.h"
#include "hwdep/hw_dep.h"

namespace quenlark {

namespace {

// Words of these types do not by themselves make the watchdog set writeRmem_; a word of another
// type does.
bool isActivationOrBase(kpx::RmemType type) {
  using T = kpx::RmemType;
  return type == T::DramBaseOffset || type == T::DramActivationOffset || type == T::InputActivationOffset ||
         type == T::OutputActivationOffset;
}

// The device address of the core's RMEM section; Model_BrokenKPX, logged,
// when the hardware description has no such core.
Result<uint64_t> rmemSectionOf(const Platform& platform, CoreId core) {
  const Platform::CoreInfo* info =
      findCoreInfo(platform, static_cast<Platform::Cluster>(core.cluster), static_cast<Platform::Core>(core.core));
  if (info == nullptr) {
    SPDLOG_ERROR("The hardware description has no core 0x{:x}.", packedCoreId(core));
    return StatusCode::Model_BrokenKPX;
  }
  return info->getAddress(Platform::MemorySection::RMEM);
}

}  // namespace

// Setup that can fail is kept out of the constructor, which has no status to return. When it
// fails, the half-built object is destroyed here, and its destructor frees the buffers stored so
// far.
Result<std::unique_ptr<NPUWatchdog>> NPUWatchdog::create(const WatchdogModelView& model,
                                                          AcceleratorImpl& accelerator, uint8_t coreMode,
                                                          std::vector<CoreId> cores, int32_t index) {
  std::unique_ptr<NPUWatchdog> watchdog(new NPUWatchdog(model, accelerator, coreMode, std::move(cores)));
  if (const StatusCode status = watchdog->initialize(index); status != StatusCode::OK) return status;
  return watchdog;
}

// The model view and the accelerator are kept as pointers, so both must outlive this object: the
// destructor still goes through the driver.
NPUWatchdog::NPUWatchdog(const WatchdogModelView& model, AcceleratorImpl& accelerator, uint8_t coreMode,
                         std::vector<CoreId> cores)
    : model_(&model),
      accelerator_(&accelerator),
      driver_(&accelerator.driver()),
      coreMode_(coreMode),
      cores_(std::move(cores)) {}

StatusCode NPUWatchdog::initialize(int32_t index) {
  const WatchdogModelView& model = *model_;
  const size_t bundles = model.opDescs.size();
  // An empty core list refuses every index; with two cores, 0 and 1 pass.
  if (index < 0 || static_cast<size_t>(index) >= cores_.size()) {
    SPDLOG_ERROR("No primary core at index {} of {} core(s).", index, cores_.size());
    return StatusCode::InternalError;
  }
  primaryCore_ = cores_[static_cast<size_t>(index)];
  const Platform* platform = accelerator_->platform();
  // The loops below index these lists by bundle number, so a length that differs from the
  // descriptions' must end here.
  if (model.bundleCoreModes.size() != bundles || model.activationLayout == nullptr || platform == nullptr) {
    SPDLOG_ERROR("The model gives {} core mode(s) for {} bundle(s){}{}.", model.bundleCoreModes.size(), bundles,
                 model.activationLayout == nullptr ? " and no activation layout" : "",
                 platform == nullptr ? "; the device has no hardware description" : "");
    return StatusCode::InternalError;
  }
  if (model.bundles.size() != bundles) {
    SPDLOG_ERROR("The model gives {} placed bundle(s) for {} bundle description(s).", model.bundles.size(), bundles);
    return StatusCode::InternalError;
  }

  for (size_t b = 0; b < bundles; ++b) {
    if (model.bundleCoreModes[b] != coreMode_) {
      addressTables_.emplace_back();
      continue;
    }
    const NPUOpDesc& desc = model.opDescs[b];
    // Once this passes, the later at(primaryCore_) lookups for bundles of this mode cannot throw,
    // since the primary core is one of cores_.
    for (const CoreId& core : cores_) {
      if (desc.coreRmemWords.count(core) == 0) {
        SPDLOG_ERROR("Bundle {} has no RMEM words for core 0x{:x}.", b, packedCoreId(core));
        return StatusCode::Model_BrokenKPX;
      }
    }
    Result<CoreAddressTable> table =
        buildCoreAddressTable(desc, model.bundles[b], coreMode_, cores_, model.targetCores, primaryCore_);
    if (!table) return table.status();
    addressTables_.push_back(std::move(table).value());
  }

  parseTimeoutOverrideNS(timeoutNs_, timeoutOverridden_);
  dump_ = parseDumpSetting();

  // A bundle counts as queued when at least one RMEM word of its primary core is a command queue
  // flag. Bundles of another mode get false without a lookup, as their words were not checked for
  // this core.
  for (size_t b = 0; b < bundles; ++b) {
    bool queue = false;
    if (model.bundleCoreModes[b] == coreMode_) {
      for (const RmemWord& word : model.opDescs[b].coreRmemWords.at(primaryCore_))
        queue = queue || word.type == kpx::RmemType::FramebufferCommandQueueFlag;
    }
    postThroughQueue_.push_back(queue);
  }

  void* wordBuffer = nullptr;
  if (const StatusCode status = driver_->allocateHostMemory(&wordBuffer, sizeof(uint32_t));
      status != StatusCode::OK) {
    SPDLOG_ERROR("Failed to allocate the RMEM word buffer.");
    return status;
  }
  rmemWordBuffer_ = static_cast<uint32_t*>(wordBuffer);

  // A global core is replaced by the target cores of its cluster. With targets (2,0), (2,1) and
  // (3,0), the global core of cluster 2 gives (2,0) and (2,1).
  for (const CoreId& core : cores_) {
    if (core.core != Core::GlobalCore) {
      rmemCores_.push_back(core);
      continue;
    }
    for (const CoreId& target : model.targetCores)
      if (target.cluster == core.cluster) rmemCores_.push_back(target);
  }
  // Every core an image may be written to: rmemCores, and the cores
  // themselves when an INITSTART program takes the values.
  for (const std::vector<CoreId>* list : {&rmemCores_, &cores_}) {
    for (const CoreId& core : *list) {
      if (rmemBases_.count(core) != 0) continue;
      const Result<uint64_t> base = rmemSectionOf(*platform, core);
      if (!base) return base.status();
      rmemBases_.emplace(core, *base);
    }
  }
  // Must come last: it reads the primary core's base from rmemBases_, filled just above.
  return buildRmemImages();
}

// Packs a bundle's scattered RMEM words into one buffer. Nearby word indices are joined into runs,
// and positions records, in the descriptor's order, where each word lies in the buffer.
StatusCode NPUWatchdog::buildRmemImages() {
  for (size_t b = 0; b < model_->opDescs.size(); ++b) {
    RmemImage& image = rmemImages_.emplace_back();
    if (model_->bundleCoreModes[b] != coreMode_) continue;
    const std::vector<RmemWord>& words = model_->opDescs[b].coreRmemWords.at(primaryCore_);
    for (const RmemWord& word : words) writeRmem_ = writeRmem_ || !isActivationOrBase(word.type);
    // The image stays empty; distinct.front() below needs at least one word.
    if (words.empty()) continue;
    // The image's words are RMEM words of the primary core, counted from its
    // own section: the word indices the descriptor gives.
    const uint64_t base = rmemBases_.at(primaryCore_);
    std::vector<uint32_t> indices;
    indices.reserve(words.size());
    for (const RmemWord& word : words) {
      // The lower bound is tested first because the unsigned subtraction would wrap. With base
      // 0x1000, address 0x1010 becomes index 4, while 0x1012 is refused.
      if (word.address < base || (word.address - base) % 4 != 0 || (word.address - base) / 4 > UINT32_MAX) {
        SPDLOG_ERROR("RMEM word at 0x{:x} of bundle {} is not a word of core 0x{:x}'s RMEM at 0x{:x}.", word.address,
                     b, packedCoreId(primaryCore_), base);
        return StatusCode::Model_BrokenKPX;
      }
      indices.push_back(static_cast<uint32_t>((word.address - base) / 4));
    }
    // Sorted and without duplicates for building runs; indices keeps the descriptor's order, so
    // repeated addresses share one position.
    std::vector<uint32_t> distinct = indices;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::vector<RmemImage::Run> runs;
    uint32_t imageWords = 0;
    for (const uint32_t index : distinct) {
      // The difference is the number of unused words since the last run's end; ascending order
      // keeps it from wrapping.
      if (runs.empty() || index - (runs.back().firstIndex + runs.back().count) > kRmemGapWords) {
        runs.push_back({index, imageWords, 0});
      }
      RmemImage::Run& run = runs.back();
      // Adds just the words the run grows by, gap included. If a gap of 1 is joined and one of 92
      // is not, indices 4, 5, 7 and 100 give a run at 4 with 4 words and a run at 100 with
      // position 4: 5 words in all.
      imageWords += index - run.firstIndex + 1 - run.count;
      run.count = index - run.firstIndex + 1;
    }
    const uint64_t size = 4 * uint64_t{imageWords};
    void* buffer = nullptr;
    if (const StatusCode status = driver_->allocateHostMemory(&buffer, size); status != StatusCode::OK) {
      SPDLOG_ERROR("Failed to allocate the RMEM image of bundle {} ({} bytes).", b, size);
      return status;
    }
    // Gap words match no word of the descriptor, so without this they would hold whatever the
    // allocation left there.
    std::fill_n(static_cast<uint8_t*>(buffer), size, uint8_t{0});
    image = {static_cast<uint32_t*>(buffer), size, distinct.front(), {}, std::move(runs)};
    for (const uint32_t index : indices) {
      // The first run starts at the smallest index, so there is always a run before the one found.
      // For index 7 with runs at 4 and 100, the search stops at 100, steps back to 4 and gives
      // position 0 + 3.
      const auto run = std::prev(std::upper_bound(
          image.runs.begin(), image.runs.end(), index,
          [](uint32_t wanted, const RmemImage::Run& candidate) { return wanted < candidate.firstIndex; }));
      image.positions.push_back(run->position + (index - run->firstIndex));
    }
  }
  return StatusCode::OK;
}

NPUWatchdog::~NPUWatchdog() {
  // Nothing more can be done about a buffer the driver does not take back.
  for (const RmemImage& image : rmemImages_)
    if (image.words != nullptr) static_cast<void>(driver_->freeHostMemory(image.words));
  for (const CarriedProgram& program : carriedPrograms_)
    for (const BinaryChunk& chunk : program.chunks) static_cast<void>(driver_->freeHostMemory(chunk.data));
  if (rmemWordBuffer_ != nullptr) static_cast<void>(driver_->freeHostMemory(rmemWordBuffer_));
}

StatusCode NPUWatchdog::unlockCores() {
  // A core left locked blocks every later claim on it, so a failure does
  // not stop the release of the others.
  StatusCode first = StatusCode::OK;
  // Outside the global mode just the primary core is unlocked, whatever else cores_ lists.
  const std::vector<CoreId> released = coreMode_ == kCoreModeGlobal ? cores_ : std::vector<CoreId>{primaryCore_};
  for (const CoreId& core : released) {
    const StatusCode status = driver_->unlockCore(core, coreMode_);
    if (status == StatusCode::OK) continue;
    SPDLOG_ERROR("Failed to unlock core 0x{:x} (core mode {}).", packedCoreId(core), coreMode_);
    // The caller gets the first failure; later ones are just logged.
    if (first == StatusCode::OK) first = status;
  }
  return first;
}

Result<uint64_t> NPUWatchdog::activationBase(int32_t bundle, int32_t slot, bool input) const {
  return activationOffsetOf(*model_->activationLayout, bundle, slot, input);
}

bool NPUWatchdog::ownsChunk(const BinaryChunk& chunk) const {
  return std::find(cores_.begin(), cores_.end(), chunk.core) != cores_.end();
}

// Chunks of cores outside cores_ are skipped without an error. A short write counts as a failure
// and ends the loop, leaving earlier chunks written.
StatusCode NPUWatchdog::writeChunks(const std::vector<BinaryChunk>& chunks) {
  for (const BinaryChunk& chunk : chunks) {
    if (!ownsChunk(chunk)) continue;
    if (driver_->writeMemoryBuffer(chunk.address, 0, chunk.size, chunk.data) != chunk.size)
      return StatusCode::Driver_FailedToWriteMemoryBuffer;
  }
  return StatusCode::OK;
}

}  // namespace quenlark
