// The preparation of pinned-memory inference at launch, and the release of
// the program copies made for pinned buffers that go away.

#include <algorithm>

#include <spdlog/spdlog.h>

#include "device/platform_cores.h"
#include "model/launch/launch_placement.h"
#include "model/launch/program_patch.h"
#include "model/launch/section_payload.h"
#include "relocation/relocation_blocks.h"
#include "reposition/npu_buffer_size.h"

namespace quenlark {

namespace {

// One input or output of a bundle where the relocated program sees it.
struct IoBuffer {
  size_t index = 0;  // inputs first, then outputs
  uint64_t base = 0;
  uint64_t extent = 0;  // bytes of its largest request
};

// The bytes of the buffer at its largest request; 0 when it cannot be
// sized, so that nothing is attributed to it.
uint64_t largestExtent(const BufferDescriptor& desc) {
  uint64_t bytes = 0;
  return largestNpuBufferBytes(desc, bytes) ? bytes : 0;
}

// Each input or output placed on the core, where the core's copy of the
// program sees it: the core's own target, else (a core that holds none of
// its own) the first.
template <typename IO>
void addIoBuffers(const std::vector<IO>& list, const std::vector<BufferDescriptor>& descs, size_t first, CoreId core,
                  std::vector<IoBuffer>& out) {
  for (size_t i = 0; i < list.size(); ++i) {
    const std::vector<kpx::Target>& targets = list[i].targets;
    // An input or output placed nowhere has nothing to be referred to.
    if (targets.empty()) continue;
    const auto own = std::find_if(targets.begin(), targets.end(),
                                  [core](const kpx::Target& target) { return placedCore(target) == core; });
    const uint64_t extent = i < descs.size() ? largestExtent(descs[i]) : 0;
    out.push_back({first + i, (own != targets.end() ? *own : targets.front()).address, extent});
  }
}

// Which references of the bundle's programs into its activations fall into
// which input or output, for every core's record of the bundle. Each core
// runs a copy of the program of its own, which may refer to inputs and
// outputs of its own: a core's record takes the references into its own
// buffers, so that a request on another core's buffers leaves its program
// as it is.
void attributeIoRefs(const kpx::Bundle& bundle, const NPUOpDesc& desc, const ProgramRelocations* activations,
                     std::map<CoreId, PinnedBundleRelocation>& preps) {
  const size_t count = bundle.getInputs().size() + bundle.getOutputs().size();
  for (auto& [core, prep] : preps) {
    prep.pinnedBuffers.resize(count);
    if (activations == nullptr) continue;
    std::vector<IoBuffer> buffers;
    addIoBuffers(bundle.getInputs(), desc.inputs, 0, core, buffers);
    addIoBuffers(bundle.getOutputs(), desc.outputs, bundle.getInputs().size(), core, buffers);
    std::stable_sort(buffers.begin(), buffers.end(),
                     [](const IoBuffer& a, const IoBuffer& b) { return a.base < b.base; });
    for (const auto& [program, relocation] : *activations) {
      const auto own = relocation.blocks.find(program);
      for (const auto& [address, entry] : relocation.relocEntries) {
        if (own != relocation.blocks.end() && blockContains(own->second.address, own->second.size, address)) continue;
        auto holder = std::upper_bound(buffers.begin(), buffers.end(), address,
                                       [](uint64_t value, const IoBuffer& buffer) { return value < buffer.base; });
        if (holder == buffers.begin()) continue;
        --holder;
        // A reference past the buffer's end points at other memory (another
        // copy's slot, an activation of no input or output): rewriting it for
        // a pinned buffer would send the program past that buffer.
        if (!blockContains(holder->base, holder->extent, address)) continue;
        PinnedBufferRefs& refs = prep.pinnedBuffers[holder->index];
        refs.baseAddress = holder->base;
        refs.referencedAddresses.insert(address);
      }
    }
  }
}

}  // namespace

StatusCode LaunchPlacement::initPinnedInferBundlePrepManager(const ModelDescription& description) {
  if (!description.relocatable()) return StatusCode::OK;
  const std::vector<kpx::Bundle>& bundles = placedBundles(description);
  if (programRelocations.size() < bundles.size() || initStartRelocations.size() < bundles.size()) {
    SPDLOG_ERROR("The relocation records cover {} of {} bundles. Please regenerate the KPX file.",
                 std::min(programRelocations.size(), initStartRelocations.size()), bundles.size());
    return StatusCode::Model_BrokenKPX;
  }
  // Launch runs before the model takes requests; the lock is for the
  // record's sake.
  LockGuard lock(pinnedPrepMutex);
  imageDevice = accelerator;
  for (auto& preps : pinnedPreparations.bundles) preps.clear();
  pinnedPreparations.bundles.resize(bundles.size());
  pinnedPreparations.initStartPatches = &initStartRelocations;
  pinnedPreparations.imemPatches = &programRelocations;

  for (size_t b = 0; b < bundles.size(); ++b) {
    for (const kpx::SectionBinary& section : bundles[b].getSectionBinaries()) {
      const bool initStart = section.sectionIdentifier == kpx::SectionIdentifier::IMEM_INITSTART;
      if ((!initStart && section.sectionIdentifier != kpx::SectionIdentifier::DDR_IMEM) || section.noPayload) continue;
      SectionPayload payload;
      if (!payload.open(section)) {
        SPDLOG_ERROR("Could not open the section binary {}.", section.payloadPath);
        return StatusCode::Model_FailedToOpenSectionBinary;
      }
      std::vector<uint8_t> program;
      const uint64_t got = payload.readAll(program);
      if (got != payload.size()) {
        SPDLOG_ERROR("Failed to read IMEM/INIT_START - {} vs {}\n", got, payload.size());
        return StatusCode::Model_BrokenKPX;
      }
      payload.close();

      // Patched in place target after target: words a later target's record
      // does not list keep what the earlier ones wrote.
      for (const kpx::Target& target : section.targets) {
        const CoreId core = placedCore(target);
        if (!isTarget(core, description)) continue;
        PinnedBundleRelocation& prep = pinnedPreparations.bundles[b][core];
        const uint64_t address = target.address;
        // Every stored copy gets a record, if an empty one.
        const ProgramRelocation& record =
            initStart ? initStartRelocations[b][address] : programRelocations[b][address];
        if (!initStart) {
          std::set<uint64_t>& internal = prep.imemReferences[address];
          internal = {address};
          const auto addInside = [&](const ProgramRelocation& relocation) {
            for (const auto& [referenced, entry] : relocation.relocEntries)
              if (blockContains(address, program.size(), referenced)) internal.insert(referenced);
          };
          addInside(record);
          for (const auto& [start, relocation] : initStartRelocations[b]) addInside(relocation);
        }
        if (const StatusCode status = patchOwnAddresses(record, program); status != StatusCode::OK) return status;
        (initStart ? prep.initStartChunks : prep.imemBlocks)[address] = program;
      }
    }
    attributeIoRefs(bundles[b], description.npuOpDescs()[b],
                    b < activationRelocations.size() ? &activationRelocations[b] : nullptr,
                    pinnedPreparations.bundles[b]);
  }
  return StatusCode::OK;
}

namespace {

void releaseImage(const PinnedImage& image, AcceleratorImpl* accelerator, MemoryPool& pool) {
  // The device and the pool log what they cannot take back; the image goes
  // either way.
  if (accelerator != nullptr)
    for (const uint64_t address : image.deviceAllocations)
      static_cast<void>(accelerator->driver().freeModelMemory(address));
  for (const BinaryChunk& chunk : image.program.chunks) static_cast<void>(pool.freeHostMemory(chunk.data));
}

}  // namespace

void LaunchPlacement::onBufferReleased(uint64_t address) {
  LockGuard lock(pinnedPrepMutex);
  AcceleratorImpl* const device = imageDevice;
  for (auto& preps : pinnedPreparations.bundles) {
    for (auto& [core, prep] : preps) {
      std::erase_if(prep.images, [&](const PinnedImage& image) {
        if (std::find(image.key.begin(), image.key.end(), address) == image.key.end()) return false;
        releaseImage(image, device, memoryPool);
        return true;
      });
    }
  }
}

void LaunchPlacement::freePinnedPrepEntries() {
  LockGuard lock(pinnedPrepMutex);
  for (auto& preps : pinnedPreparations.bundles) {
    for (auto& [core, prep] : preps) {
      for (const PinnedImage& image : prep.images) releaseImage(image, imageDevice, memoryPool);
      prep.images.clear();
    }
  }
}

}  // namespace quenlark
