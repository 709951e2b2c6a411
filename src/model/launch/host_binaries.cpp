// The binaries a launched model keeps on the host for task execution to
// write to the cores: per bundle its program, brought to the relocated
// addresses, and its cache-rearrangement programs.

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include <spdlog/spdlog.h>

#include "base/result.h"
#include "device/platform_cores.h"
#include "model/launch/launch_placement.h"
#include "model/launch/program_patch.h"
#include "model/launch/section_payload.h"
#include "relocation/initstart_rmem.h"

namespace quenlark {

namespace {

using Section = kpx::SectionIdentifier;

// A pool buffer with a copy of the bytes.
Result<uint8_t*> keepInPool(MemoryPool& pool, const std::vector<uint8_t>& bytes) {
  void* data = nullptr;
  const StatusCode status = pool.allocateHostMemory(&data, bytes.size());
  if (status != StatusCode::OK) {
    SPDLOG_ERROR("Failed to take a host buffer of {} bytes for a section binary.", bytes.size());
    return status;
  }
  std::memcpy(data, bytes.data(), bytes.size());
  return static_cast<uint8_t*>(data);
}

// The chunks' buffers, each once, to the pool.
void giveBack(MemoryPool& pool, std::set<uint8_t*>& buffers) {
  // A buffer the pool does not hold is logged by the pool; the rest still go.
  for (uint8_t* buffer : buffers) static_cast<void>(pool.freeHostMemory(buffer));
  buffers.clear();
}

void collect(const std::vector<BinaryChunk>& chunks, std::set<uint8_t*>& buffers) {
  for (const BinaryChunk& chunk : chunks) buffers.insert(chunk.data);
}

// The section's whole payload; Model_BrokenKPX (logged) when it cannot be
// read. A section without payload bytes has nothing to keep (no bytes).
Result<std::vector<uint8_t>> readPayload(const kpx::SectionBinary& section) {
  std::vector<uint8_t> bytes;
  if (section.noPayload || section.payloadSize == 0) return bytes;
  SectionPayload payload;
  if (!payload.open(section)) {
    SPDLOG_ERROR("Could not open the section binary {}.", section.payloadPath);
    return StatusCode::Model_BrokenKPX;
  }
  const uint64_t got = payload.readAll(bytes);
  if (got != payload.size()) {
    SPDLOG_ERROR("Failed to read the section binary {} ({} of {} bytes).", section.payloadPath, got, payload.size());
    return StatusCode::Model_BrokenKPX;
  }
  return bytes;
}

bool hasSection(const kpx::Bundle& bundle, Section id) {
  for (const kpx::SectionBinary& section : bundle.getSectionBinaries())
    if (section.sectionIdentifier == id) return true;
  return false;
}

bool keptInProgram(uint8_t kind, Section id) {
  switch (kind) {
    case BundleProgram::kImemInitStart: return id == Section::IMEM_INITSTART;
    case BundleProgram::kImemInit: return id == Section::IMEM_INIT;
    default: return static_cast<uint32_t>(id) <= static_cast<uint32_t>(Section::SRAM);
  }
}

// Whether the INITSTART program writes some RMEM word of the bundle itself:
// with a write the launch put in, or one the compiler did. A program the
// scan refuses writes none that a run could rewrite.
bool writesBundleRmem(const std::vector<uint8_t>& program, const RmemValues& bundleWords, const std::string& chip) {
  std::set<uint32_t> written;
  if (initstartRmemAddresses(program.data(), program.size(), chip, written) != kInitStartOk) return false;
  return std::any_of(written.begin(), written.end(), [&](uint32_t word) { return bundleWords.count(word) != 0; });
}

// The RMEM types a cache rearrangement run takes values for: CacheTailStart
// to CacheClearSize.
std::vector<uint8_t> cacheRmemTypes() { return {3, 4, 5, 6, 7, 8, 9, 10}; }

}  // namespace

StatusCode LaunchPlacement::initializeNPUBinBuffers(const ModelDescription& description) {
  freeNpuBinBuffers();
  const std::string chip(accelerator->config().chipName);
  const std::vector<kpx::Bundle>& bundles = placedBundles(description);
  // Whatever fails or throws part-way (a log line may), the sets already
  // made go back: here, or with the rest of the launch.
  const auto fail = [this](StatusCode status) {
    useMutex_.assertHeld();
    freeNpuBinBuffers();
    return status;
  };
  for (size_t i = 0; i < bundles.size(); ++i) {
    const kpx::Bundle& bundle = bundles[i];
    // In the view before its first buffer, so that every buffer taken is
    // found there.
    BundleProgram& set = watchdogView.programs.emplace_back();
    const bool init = hasSection(bundle, Section::IMEM_INIT);
    const bool initStart = hasSection(bundle, Section::IMEM_INITSTART);
    if (init && initStart)
      SPDLOG_WARN("Either imem init or imem init start should exist; not both. Will prefer initstart.");
    set.kind = initStart ? BundleProgram::kImemInitStart : init ? BundleProgram::kImemInit : BundleProgram::kSectionImages;
    RmemValues rmemValues;
    for (const kpx::RmemId& id : bundle.getRmemIds()) rmemValues[id.id] = 0;

    bool inserted = false;
    bool notInserted = false;
    for (const kpx::SectionBinary& section : bundle.getSectionBinaries()) {
      const Section id = section.sectionIdentifier;
      if (!keptInProgram(set.kind, id)) continue;
      const Result<std::vector<uint8_t>> bytes = readPayload(section);
      if (!bytes) return fail(bytes.status());
      if (bytes->empty()) continue;
      for (const kpx::Target& target : section.targets) {
        const CoreId core = placedCore(target);
        // Only the model's cores ever load it.
        if (!isTarget(core, description)) continue;
        std::vector<uint8_t> program = *bytes;
        const bool initStartProgram = set.kind == BundleProgram::kImemInitStart && id == Section::IMEM_INITSTART;
        const bool mainProgram = set.kind == BundleProgram::kSectionImages && id == Section::IMEM;
        if (description.relocatable() && (initStartProgram || mainProgram)) {
          const Result<const ProgramRelocation*> record =
              findProgramRelocation(initStartProgram ? initStartRelocations : programRelocations, i, target.address);
          if (!record) return fail(record.status());
          if (const StatusCode status = patchOwnAddresses(**record, program); status != StatusCode::OK)
            return fail(status);
          if (initStartProgram && !rmemValues.empty()) {
            // The program then writes the request's RMEM values itself.
            std::vector<uint8_t> grown;
            if (insertInitstartRmem(program, rmemValues, chip, grown) == kInitStartOk) {
              program = std::move(grown);
              inserted = true;
            } else {
              notInserted = true;
            }
          }
        }
        if (initStartProgram && writesBundleRmem(program, rmemValues, chip)) set.initStartCarriesRmem = true;
        // Room first: the buffer is in the set as soon as it is taken.
        set.chunks.reserve(set.chunks.size() + 1);
        const Result<uint8_t*> buffer = keepInPool(memoryPool, program);
        if (!buffer) return fail(buffer.status());
        set.chunks.push_back({*buffer, program.size(), core, target.address});
      }
    }
    if (inserted && notInserted) {
      const StatusCode status = fail(StatusCode::Model_BrokenKPX);
      SPDLOG_ERROR("Unsupported instruction configuration. Please regenerate the KPX file.");
      return status;
    }
  }
  return StatusCode::OK;
}

StatusCode LaunchPlacement::loadHostSectionBinaries(const ModelDescription& description) {
  // An earlier attempt's sets would shadow this launch's by bundle index.
  freeHostSectionSets();
  const auto fail = [this](StatusCode status) {
    useMutex_.assertHeld();
    freeHostSectionSets();
    return status;
  };
  for (const kpx::Bundle& bundle : placedBundles(description)) {
    // In the view before its first buffer, as above.
    SupplementaryPrograms& set = watchdogView.supplementaryPrograms.emplace_back();
    // Only the rearrangement programs: after one has run, the cores load
    // the bundle's own program again from its launch copy (BundleProgram),
    // which is relocated and carries its RMEM writes as the file's bytes
    // do not.
    for (const kpx::SectionBinary& section : bundle.getSectionBinaries()) {
      if (section.sectionIdentifier != Section::IMEM_CACHE_REARRANGE) continue;
      std::vector<BinaryChunk> chunks;
      for (const kpx::Target& target : section.targets)
        if (isTarget(placedCore(target), description))
          chunks.push_back({nullptr, section.payloadSize, placedCore(target), target.address});
      // Kept for the model's cores only: a section none of them runs has no
      // chunk to hold its buffer.
      if (chunks.empty()) continue;
      const Result<std::vector<uint8_t>> bytes = readPayload(section);
      if (!bytes) return fail(bytes.status());
      if (bytes->empty()) continue;
      // One rearrangement program per bundle, of all its sections; room
      // first, so that the buffer is in the set as soon as it is taken.
      if (set.programs.empty()) set.programs.push_back({{}, cacheRmemTypes()});
      std::vector<BinaryChunk>& into = set.programs.front().chunks;
      into.reserve(into.size() + chunks.size());
      const Result<uint8_t*> buffer = keepInPool(memoryPool, *bytes);
      if (!buffer) return fail(buffer.status());
      for (BinaryChunk& chunk : chunks) chunk.data = *buffer;
      into.insert(into.end(), chunks.begin(), chunks.end());
    }
  }
  return StatusCode::OK;
}

void LaunchPlacement::freeNpuBinBuffers() {
  std::set<uint8_t*> buffers;
  for (const BundleProgram& program : watchdogView.programs) collect(program.chunks, buffers);
  giveBack(memoryPool, buffers);
  watchdogView.programs.clear();
}

void LaunchPlacement::freeHostSectionSets() {
  std::set<uint8_t*> buffers;
  for (const SupplementaryPrograms& set : watchdogView.supplementaryPrograms)
    for (const SupplementaryProgram& program : set.programs) collect(program.chunks, buffers);
  giveBack(memoryPool, buffers);
  watchdogView.supplementaryPrograms.clear();
}

}  // namespace quenlark
