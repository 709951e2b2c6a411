// Placing a model on the card at launch: device memory from the
// accelerator, relocation to it, the upload of the device-memory sections,
// and the registration that gives the model its task queue and scheduler.
// The accelerator owns the memory and the registries; what a model file
// means for them (blocks, fixed addresses, patch records) is the model's.

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include <spdlog/spdlog.h>

#include "device/host_buffer.h"
#include "device/platform_cores.h"
#include "model/launch/launch_placement.h"
#include "model/launch/program_patch.h"
#include "model/launch/section_payload.h"
#include "model/launch/section_placement.h"
#include "relocation/fixed_address_relocation.h"
#include "relocation/relocation.h"
#include "relocation/relocation_blocks.h"

namespace quenlark {

namespace {

// A program of the model that cannot follow its memory where the card put
// it: the core, the bundle, and where the memory went.
struct StrandedProgram {
  CoreId core;
  size_t bundle = 0;
  uint64_t address = 0;
};

// Writes size bytes to device memory at address through the bounce buffer,
// taking each piece from fill(bounce, done, piece), which answers the bytes
// it provided.
template <typename Fill>
StatusCode writePieces(Driver& driver, uint8_t* bounce, uint64_t address, uint64_t size, const std::string& path,
                       Fill fill) {
  for (uint64_t done = 0; done < size;) {
    const uint64_t piece = std::min(size - done, AcceleratorImpl::kBounceBufferSize);
    const uint64_t provided = fill(bounce, done, piece);
    if (provided != piece) {
      SPDLOG_ERROR("Failed to read the section binary {} ({} of {} bytes at {}).", path, provided, piece, done);
      return StatusCode::Model_BrokenKPX;
    }
    const uint64_t written = driver.writeMemoryBuffer(address, done, piece, bounce);
    if (written != piece) {
      SPDLOG_ERROR("Failed to write the section binary {} to 0x{:x} ({} of {} bytes at {}).", path, address, written,
                   piece, done);
      return StatusCode::Driver_FailedToWriteMemoryBuffer;
    }
    done += piece;
  }
  return StatusCode::OK;
}

// The first bundle whose program on a granted core names no DramBaseOffset
// RMEM word, the only way it learns that its memory moved; none when every
// one does.
std::optional<StrandedProgram> strandedProgram(const ModelDescription& description,
                                               const std::vector<GrantedPiece>& pieces, uint64_t address) {
  const std::vector<NPUOpDesc>& descs = description.npuOpDescs();
  for (size_t b = 0; b < descs.size(); ++b) {
    for (const GrantedPiece& piece : pieces) {
      const auto words = descs[b].coreRmemWords.find(piece.core);
      if (words == descs[b].coreRmemWords.end()) continue;
      const bool follows = std::any_of(words->second.begin(), words->second.end(), [](const RmemWord& word) {
        return word.type == kpx::RmemType::DramBaseOffset;
      });
      if (!follows) return StrandedProgram{piece.core, b, address};
    }
  }
  return std::nullopt;
}

}  // namespace

bool LaunchPlacement::relocateModel(const ModelDescription& description, const BlockPlacement& placement) {
  std::optional<RelocatedModel> relocated =
      relocateModelCopy(description.kpxModel(), description.npuOpDescs(), placement);
  if (!relocated) return false;
  programRelocations = std::move(relocated->records.programRelocations);
  initStartRelocations = std::move(relocated->records.initStartRelocations);
  activationRelocations = std::move(relocated->records.activationRelocations);
  adoptMovedBundles(std::move(*relocated));
  return true;
}

bool LaunchPlacement::relocateOldModel(const ModelDescription& description, const BlockPlacement& placement) {
  std::optional<RelocatedModel> moved =
      relocateOldModelCopy(description.kpxModel(), description.npuOpDescs(), placement);
  if (!moved) return false;
  dramBaseOffset = ::quenlark::dramBaseOffset(placement, *description.platform());
  adoptMovedBundles(std::move(*moved));
  return true;
}

void LaunchPlacement::adoptMovedBundles(RelocatedModel moved) {
  movedBundles = std::move(moved.bundles);
  movedCacheEntries.clear();
  for (const std::vector<kpx::CacheDesignation>& designations : moved.cacheDesignations)
    appendCacheEntries(designations, movedCacheEntries);
}

const std::vector<kpx::Bundle>& LaunchPlacement::placedBundles(const ModelDescription& description) const {
  return movedBundles.empty() ? description.kpxModel().getBundles() : movedBundles;
}

const std::vector<CacheEntry>& LaunchPlacement::cacheEntries(const ModelDescription& description) const {
  return movedBundles.empty() ? description.cacheEntries() : movedCacheEntries;
}

void LaunchPlacement::sizeRelocationRecords(size_t bundles) {
  programRelocations.assign(bundles, {});
  initStartRelocations.assign(bundles, {});
}

void LaunchPlacement::attach(AcceleratorImpl& acc) {
  accelerator = &acc;
  memoryPool.reset(&acc);
}

StatusCode LaunchPlacement::placeOnDevice(AcceleratedModel& model, const ModelDescription& description,
                                          const IndexTables& tables, ActivationLayout& activations) {
  AcceleratorImpl& acc = *accelerator;
  StatusCode status = description.relocatable() ? placeRelocatable(model, description)
                                                : placeFixedAddress(model, description, activations);
  if (status != StatusCode::OK) return status;
  // The scheduler made at the registration never meets a core a bundle has
  // no program for.
  status = checkBundlePrograms(description);
  // Nothing is written before every section is known to land in what the
  // placement claimed or on the cores it settled on.
  const Platform& card = acc.platform() != nullptr ? *acc.platform() : *description.platform();
  if (status == StatusCode::OK)
    status = checkSectionTargets(placedBundles(description), card, targetCoreIds(description),
                                 [&](uint64_t address, uint64_t size) {
                                   return acc.holdsModelMemory(&model, address, size);
                                 });
  // The registration comes last: no Task reaches the model's queue before
  // its binaries are on the card.
  if (status == StatusCode::OK) status = uploadBinaries(description);
  // The scheduler made at the registration builds its watchdogs on these.
  if (status == StatusCode::OK) {
    // The accelerator records the model's device memory under this
    // pointer, and the watchdogs check every transfer against it.
    watchdogView.owner = &model;
    describeForWatchdogs(description, tables, activations);
  }
  schedulerStatus = StatusCode::OK;
  taskQueue = nullptr;
  if (status == StatusCode::OK) {
    const Result<TaskQueue<Task>*> registered = acc.registerModel(&model);
    status = registered.status();
    taskQueue = registered.valueOr(nullptr);
  }
  if (taskQueue == nullptr) {
    acc.releaseModelMemory(&model);
    return status;
  }
  // A scheduler short of a watchdog would fail the Tasks of its cores: the
  // launch fails instead (the scheduler has said why), and undoes the
  // registration.
  return status == StatusCode::OK ? schedulerStatus : status;
}

StatusCode LaunchPlacement::placeRelocatable(AcceleratedModel& model, const ModelDescription& description) {
  AcceleratorImpl& acc = *accelerator;
  const kpx::Model& kpxModel = description.kpxModel();
  const std::vector<CoreId>& targetCoreIds = description.targetCoreIds();
  // Exactly the blocks relocation knows: overlapping ordinary blocks are
  // placed as the one block they merge into.
  const RelocatableBlocks collected = collectRelocationBlocks(kpxModel);
  std::vector<ModelBlock> blocks;
  blocks.reserve(collected.size());
  for (const auto& [base, block] : collected) blocks.push_back({base, block.size, block.blockType});
  const CoreId tag = targetCoreIds.empty() ? CoreId{Cluster::Error, Core::Error} : targetCoreIds.front();
  // Without activation slots the inputs and outputs never live in device
  // memory of the model's own.
  const bool deferIo = description.config.getActivationSlots() == 0;

  BlockAddresses addresses;
  const StatusCode status = acc.placeModelBlocks(&model, tag, blocks, deferIo, addresses);
  if (status != StatusCode::OK) return status;
  BlockPlacement placement;
  for (const auto& [base, address] : addresses) placement[base] = {address, collected.at(base).size};
  if (!relocateModel(description, placement)) {
    acc.releaseModelMemory(&model);
    return StatusCode::InternalError;
  }
  return StatusCode::OK;
}

StatusCode LaunchPlacement::placeFixedAddress(AcceleratedModel& model, const ModelDescription& description,
                                              const ActivationLayout& activations) {
  AcceleratorImpl& acc = *accelerator;
  const ResolvedBundleConfig& first = description.resolvedConfigs().front();
  const bool autoPolicy = first.allocationPolicy == CoreAllocationPolicy::Auto;
  if (autoPolicy && first.coreMode != InternalCoreMode::Single) {
    SPDLOG_ERROR("Auto core allocation not supported for coremode {}", static_cast<uint32_t>(first.coreMode));
    return StatusCode::Model_KPXAndModelConfigNotMatch;
  }

  // Every memory the model's inputs, outputs, sections and slot copies lie
  // in is claimed once, and each target core asks for every claim that
  // holds a placement of its, with the part its own placements take there:
  // a core whose placements lie in two memories needs both, and cores the
  // Auto policy leaves out hold none of theirs. A core with none asks for
  // nothing and is counted as before.
  const std::vector<MemoryClaim> memoryClaims = description.calcMemoryClaims(activations);
  std::vector<FixedMemoryClaim> claims;
  for (const MemoryClaim& claim : memoryClaims) {
    // Sizes from the file that run past the address space can be claimed
    // nowhere.
    if (claim.pastAddressSpace) {
      SPDLOG_ERROR("The model's device memory on core 0x{:x} reaches past the end of the address space.",
                   packedCoreId(claim.cores.front()));
      return StatusCode::Model_BrokenKPX;
    }
    claims.push_back(claim.range);
  }
  std::vector<CoreMemoryRequest> requests;
  for (const CoreId& core : description.targetCoreIds()) {
    CoreMemoryRequest& request = requests.emplace_back(CoreMemoryRequest{core, {}});
    for (size_t c = 0; c < memoryClaims.size(); ++c) {
      const std::vector<CoreId>& cores = memoryClaims[c].cores;
      const auto found = std::find(cores.begin(), cores.end(), core);
      if (found == cores.end()) continue;
      request.claims.push_back(c);
      request.parts.push_back(memoryClaims[c].parts[static_cast<size_t>(found - cores.begin())]);
    }
  }

  // Where the card places model memory as it likes, the model moves to what
  // it was given while the accelerator still holds its registries.
  std::function<StatusCode(const std::vector<GrantedPiece>&)> relocate;
  std::optional<StrandedProgram> stranded;
  if (acc.driverCapabilities().fixedAddressRelocation) {
    relocate = [this, &description, &stranded](const std::vector<GrantedPiece>& pieces) {
      // Called back within placeFixedAddressMemory, during the launch's hold.
      useMutex_.assertHeld();
      BlockPlacement placement;
      for (const GrantedPiece& piece : pieces) placement[piece.requested] = {piece.address, piece.size};
      // A program finds its memory away from where it was compiled to run
      // only through the DRAM base offset its RMEM word is given: one
      // without the word would work in memory that is not the model's (a
      // copy launched before holds it, say), and answer with what lies
      // there. Such a model is refused as a card that grants fixed
      // addresses refuses memory in use.
      if (placement.size() == 1 && ::quenlark::dramBaseOffset(placement, *description.platform()) != 0) {
        stranded = strandedProgram(description, pieces, placement.begin()->second.address);
        if (stranded) return StatusCode::Acc_CoreAlreadyInUse;
      }
      return relocateOldModel(description, placement) ? StatusCode::OK : StatusCode::InternalError;
    };
  }
  std::optional<size_t> choose;
  if (autoPolicy) choose = static_cast<size_t>(std::max(first.numCores, 0));
  std::vector<GrantedPiece> pieces;
  std::vector<CoreId> chosen;
  const StatusCode status = acc.placeFixedAddressMemory(&model, claims, requests, choose, pieces, chosen, relocate);
  // Said once the memory went back: a log line may throw.
  if (stranded) {
    SPDLOG_ERROR(
        "core [{:x}] memory area is already in use: the card placed the model's memory at 0x{:x}, away from where "
        "bundle {} was compiled to run, and its programs name no DramBaseOffset RMEM word to follow it.",
        packedCoreId(stranded->core), stranded->address, stranded->bundle);
  }
  if (status != StatusCode::OK) return status;
  // The chosen cores, in target order, hold every memory they need; the
  // cores passed over run nothing of the model. Refused only under the
  // Manual policy, which never gets here.
  if (autoPolicy) static_cast<void>(setTargetCoreIds(description, chosen));
  // Decided at creation, said once per launch: the copies of the second
  // slot would leave a device memory.
  if (const std::optional<CrampedCopy>& cramped = activations.crampedCopy()) {
    if (cramped->lastMemory)
      SPDLOG_WARN(
          "Bundle {} has no room for a second activation slot in the device memory of core 0x{:x}, which its copy "
          "would leave at the end of the address space: the model runs in one activation slot.",
          cramped->bundle, packedCoreId(cramped->core));
    else
      SPDLOG_WARN(
          "Bundle {} has no room for a second activation slot in the device memory of core 0x{:x}, which ends at "
          "0x{:x}: the model runs in one activation slot.",
          cramped->bundle, packedCoreId(cramped->core), cramped->memoryEnd);
  }
  return StatusCode::OK;
}

StatusCode LaunchPlacement::uploadBinaries(const ModelDescription& description) {
  Driver& driver = accelerator->driver();
  HostBuffer bounce(driver);
  StatusCode status = bounce.allocate(AcceleratorImpl::kBounceBufferSize);
  if (status != StatusCode::OK) return status;

  const std::vector<kpx::Bundle>& bundles = placedBundles(description);
  for (size_t i = 0; i < bundles.size(); ++i) {
    for (const kpx::SectionBinary& section : bundles[i].getSectionBinaries()) {
      // A section without payload reserves memory and has nothing to write.
      if (!kpx::isUploadedSection(section.sectionIdentifier) || section.noPayload) continue;
      for (const kpx::Target& target : section.targets) {
        if (!isTarget(placedCore(target), description)) continue;
        SectionPayload payload;
        if (!payload.open(section)) {
          SPDLOG_ERROR("Could not find {}, Abort.", section.payloadPath);
          return StatusCode::Model_FailedToOpenSectionBinary;
        }
        if (!description.relocatable() || section.sectionIdentifier != kpx::SectionIdentifier::DDR_IMEM) {
          status = writePieces(driver, bounce.bytes(), target.address, payload.size(), payload.path(),
                               [&](uint8_t* dst, uint64_t, uint64_t piece) { return payload.read(dst, piece); });
          if (status != StatusCode::OK) return status;
          continue;
        }
        // The program names device addresses in its words, which must name
        // the relocated ones before it reaches the card.
        std::vector<uint8_t> program;
        const uint64_t got = payload.readAll(program);
        if (got != payload.size()) {
          SPDLOG_ERROR("Failed to read IMEM - {} vs {}", got, payload.size());
          return StatusCode::Model_BrokenKPX;
        }
        const Result<const ProgramRelocation*> record = findProgramRelocation(programRelocations, i, target.address);
        if (!record) return record.status();
        status = patchOwnAddresses(**record, program);
        if (status != StatusCode::OK) return status;
        status = writePieces(driver, bounce.bytes(), target.address, program.size(), payload.path(),
                             [&](uint8_t* dst, uint64_t done, uint64_t piece) {
                               std::memcpy(dst, program.data() + done, piece);
                               return piece;
                             });
        if (status != StatusCode::OK) return status;
      }
    }
  }
  return StatusCode::OK;
}

}  // namespace quenlark
