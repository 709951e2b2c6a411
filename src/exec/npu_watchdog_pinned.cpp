#include <algorithm>
#include <atomic>
#include <cstring>

#include <spdlog/spdlog.h>

#include "device/memory_pool.h"
#include "exec/detail/staging_buffer.h"
#include "exec/npu_watchdog.h"
#include "exec/pinned_image_cache.h"
#include "graph/infer_info.h"
#include "qcommon/tracer.h"
#include "relocation/instruction_patch.h"

namespace quenlark {

namespace {

std::atomic<uint64_t> uniqueIdCounter{1};

// The patch record of the program at the address; null, logged, when the
// model core left it out.
const std::map<uint64_t, RelocEntry>* patchesOf(const std::vector<ProgramRelocations>& records, size_t bundle,
                                                uint64_t address, const char* kind) {
  const auto found = records[bundle].find(address);
  if (found == records[bundle].end()) {
    SPDLOG_ERROR("Bundle {} has no patch record for its {} at 0x{:x}.", bundle, kind, address);
    return nullptr;
  }
  return &found->second.relocEntries;
}

// What a relocation took before it failed: returned to the pool and the
// device.
struct PartialImage {
  Driver& driver;
  MemoryPool& pool;
  PinnedImage image;

  ~PartialImage() {
    for (const BinaryChunk& chunk : image.program.chunks) static_cast<void>(pool.freeHostMemory(chunk.data));
    for (const uint64_t address : image.deviceAllocations) static_cast<void>(driver.freeModelMemory(address));
  }
};

// Relocates the bundle's programs on the core for the pinned addresses: its
// DDR instruction blocks are written to new device memory, its INIT_START
// programs are kept in pool buffers for loading. On failure nothing is kept.
StatusCode buildPinnedImage(Driver& driver, MemoryPool& pool, const PinnedImageCache& cache, size_t bundle,
                            CoreId core, PinnedBundleRelocation& data, const std::vector<uint64_t>& addresses,
                            PinnedImage& result) {
  std::map<uint64_t, uint64_t> relocation;
  {
    qcommon::TSEventScope scope(&qcommon::globalEventTracer, "", "relocation on infer");
    if (addresses.size() < data.pinnedBuffers.size()) {
      SPDLOG_ERROR("Bundle {} refers to {} pinned buffers; the request gives {} addresses.", bundle,
                   data.pinnedBuffers.size(), addresses.size());
      return StatusCode::InternalError;
    }
    for (size_t k = 0; k < data.pinnedBuffers.size(); ++k) {
      const PinnedBufferRefs& refs = data.pinnedBuffers[k];
      relocation[refs.baseAddress] = addresses[k];
      for (const uint64_t address : refs.referencedAddresses)
        relocation[address] = addresses[k] + (address - refs.baseAddress);
    }
  }
  PartialImage partial{driver, pool, {nextUniqueId(), addresses, {}, {}}};
  {
    qcommon::TSEventScope scope(&qcommon::globalEventTracer, "", "allocate ddr imem");
    for (const auto& [address, bytes] : data.imemBlocks) {
      uint64_t moved = 0;
      if (const StatusCode status = driver.allocateModelMemory(bytes.size(), &moved, 0); status != StatusCode::OK) {
        SPDLOG_ERROR("Failed to allocate model memory for IMEM relocation");
        return status;
      }
      partial.image.deviceAllocations.push_back(moved);
      for (const uint64_t referenced : data.imemReferences[address])
        relocation[referenced] = moved + (referenced - address);
    }
  }
  {
    qcommon::TSEventScope scope(&qcommon::globalEventTracer, "", "relocate ddr imem");
    size_t index = 0;
    for (auto& [address, bytes] : data.imemBlocks) {
      const uint64_t moved = partial.image.deviceAllocations[index++];
      const auto* patches = patchesOf(*cache.imemPatches, bundle, address, "instruction block");
      if (patches == nullptr || !patchInstructionAddresses(*patches, bytes, relocation))
        return StatusCode::InternalError;
      StagingBuffer staging(driver);
      if (const StatusCode status = staging.allocate(bytes.size()); status != StatusCode::OK) return status;
      std::memcpy(staging.data(), bytes.data(), bytes.size());
      if (driver.writeMemoryBuffer(moved, 0, bytes.size(), staging.data()) != bytes.size()) {
        SPDLOG_ERROR("Failed to write IMEM chunk to model memory (addr: 0x{:x}, size: {})", moved, bytes.size());
        return StatusCode::Driver_FailedToWriteMemoryBuffer;
      }
    }
  }
  std::vector<BinaryChunk>& chunks = partial.image.program.chunks;
  for (const auto& [address, bytes] : data.initStartChunks) {
    std::vector<uint8_t> copy = bytes;
    const auto* patches = patchesOf(*cache.initStartPatches, bundle, address, "INIT_START program");
    if (patches == nullptr || !patchInstructionAddresses(*patches, copy, relocation)) return StatusCode::InternalError;
    void* buffer = nullptr;
    if (const StatusCode status = pool.allocateHostMemory(&buffer, copy.size()); status != StatusCode::OK) {
      SPDLOG_ERROR("Failed to allocate host memory for INIT_START relocation");
      return status;
    }
    std::memcpy(buffer, copy.data(), copy.size());
    chunks.push_back({static_cast<uint8_t*>(buffer), copy.size(), core, address});
  }
  result = std::move(partial.image);
  partial.image = {};
  return StatusCode::OK;
}

}  // namespace

uint64_t nextUniqueId() { return uniqueIdCounter.fetch_add(1); }

StatusCode NPUWatchdog::setInitStartForPinnedMemory(const Task& task) {
  PinnedImageCache* cache = model_->pinnedImages;
  if (cache == nullptr || model_->mutex == nullptr || model_->memoryPool == nullptr || task.inferInfo == nullptr) {
    SPDLOG_ERROR("The model is not prepared for inference on pinned memory.");
    return StatusCode::InternalError;
  }
  // The relocation data and its images are shared by the model's watchdogs.
  LockGuard lock(*model_->mutex);
  const size_t b = static_cast<size_t>(task.bundleIndex);
  if (cache->initStartPatches == nullptr || cache->imemPatches == nullptr || b >= cache->initStartPatches->size() ||
      b >= cache->imemPatches->size()) {
    SPDLOG_ERROR("Bundle {} has no patch records for inference on pinned memory.", b);
    return StatusCode::InternalError;
  }
  if (cache->bundles.size() <= b) cache->bundles.resize(b + 1);
  PinnedBundleRelocation& data = cache->bundles[b][primaryCore_];
  const std::vector<uint64_t>& addresses = task.inferInfo->pinnedAddresses;
  auto image = std::find_if(data.images.begin(), data.images.end(),
                            [&](const PinnedImage& candidate) { return candidate.key == addresses; });
  if (image == data.images.end()) {
    PinnedImage built;
    const StatusCode status =
        buildPinnedImage(*driver_, *model_->memoryPool, *cache, b, primaryCore_, data, addresses, built);
    if (status != StatusCode::OK) return status;
    data.images.push_back(std::move(built));
    image = std::prev(data.images.end());
  }

  // The file's own program may write RMEM words of the bundle itself, with
  // the compiler's values, over what the run put into RMEM: those writes
  // carry the run's values (initRmem filled them in), as the launch's
  // program does on the other runs, and the image is loaded again when they
  // change. The launch's program is the file's with writes put in: where it
  // writes none of the bundle's words, neither does the file's.
  CarriedProgram& program = image->program;
  bool rewritten = false;
  if (model_->programs[b].initStartCarriesRmem) {
    if (!program.made) {
      if (const StatusCode status = findCarriedWords(task.bundleIndex, program.chunks, program);
          status != StatusCode::OK)
        return status;
      program.made = true;
    }
    if (!program.words.empty())
      if (const StatusCode status = carryRmemInProgram(task, program, rewritten); status != StatusCode::OK)
        return status;
  }

  qcommon::TSEventScope scope(&qcommon::globalEventTracer, "", "copy npu binary");
  if (!rewritten && task.bundleIndex == lastBundle_ && !reloadNeeded_ && pinnedImageLoaded_ &&
      loadedPinnedImage_ == image->id)
    return StatusCode::OK;
  for (const BinaryChunk& chunk : program.chunks) {
    if (driver_->writeMemoryBuffer(chunk.address, 0, chunk.size, chunk.data) != chunk.size) {
      SPDLOG_ERROR("Failed to write IMEM chunk to model memory (addr: 0x{:x}, size: {})", chunk.address, chunk.size);
      return StatusCode::Driver_FailedToWriteMemoryBuffer;
    }
  }
  loadedPinnedImage_ = image->id;
  reloadNeeded_ = false;
  pinnedImageLoaded_ = true;
  return StatusCode::OK;
}

}  // namespace quenlark
