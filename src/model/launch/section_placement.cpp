// The check of where a model's sections are written, at creation against
// the memory the model's placement will claim, and at launch against what
// it claimed.

#include "model/launch/section_placement.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "device/platform_cores.h"
#include "exec/core_address_table.h"
#include "kpx/print.h"
#include "model/description/model_description.h"
#include "model/launch/program_patch.h"
#include "relocation/relocation_blocks.h"

namespace quenlark {

namespace {

constexpr uint64_t kNoAddress = std::numeric_limits<uint64_t>::max();

// True when every byte of [address, address + size) lies in the ranges
// (start -> size); ranges that adjoin count as one.
bool covered(const std::multimap<uint64_t, uint64_t>& ranges, uint64_t address, uint64_t size) {
  if (size > kNoAddress - address) return false;
  const uint64_t end = address + size;
  uint64_t from = address;
  for (const auto& [start, length] : ranges) {
    const uint64_t rangeEnd = length > kNoAddress - start ? kNoAddress : start + length;
    if (start <= from && from < rangeEnd) from = rangeEnd;
    if (from >= end) return true;
  }
  return false;
}

// The kind's name, or its number for a kind no writer makes (a file may
// hold any of 32).
std::string kindOf(kpx::SectionIdentifier id) {
  using K = kpx::SectionIdentifier;
  const auto value = static_cast<uint32_t>(id);
  const bool named = value <= static_cast<uint32_t>(K::IMEM_CACHE_REARRANGE) ||
                     (value >= static_cast<uint32_t>(K::DDR) && value <= static_cast<uint32_t>(K::DDR_L2SRAM)) ||
                     id == K::DDR_Etc || id == K::Error;
  return named ? kpx::to_str(id) : fmt::format("kind {}", value);
}

}  // namespace

StatusCode checkSectionTargets(const std::vector<kpx::Bundle>& bundles, const Platform& platform,
                               const std::vector<CoreId>& cores, const HoldsDeviceMemory& holds) {
  const std::vector<OnChipRegion> regions = onChipRegions(platform);
  const uint64_t deviceMemory = deviceMemoryBase(platform).value_or(0);
  for (size_t b = 0; b < bundles.size(); ++b) {
    const std::vector<kpx::SectionBinary>& sections = bundles[b].getSectionBinaries();
    for (size_t s = 0; s < sections.size(); ++s) {
      const kpx::SectionBinary& section = sections[s];
      // Nothing is written of a section without bytes.
      if (section.noPayload || section.payloadSize == 0) continue;
      for (const kpx::Target& target : section.targets) {
        const CoreId core = placedCore(target);
        if (std::find(cores.begin(), cores.end(), core) == cores.end()) continue;
        const bool inDevice = target.address >= deviceMemory;
        if (inDevice ? holds(target.address, section.payloadSize)
                     : inOnChipMemoryOf(regions, cores, target.address, section.payloadSize))
          continue;
        SPDLOG_ERROR(
            "Section binary {} ({}) of bundle {} is placed on core 0x{:x} at 0x{:x} ({} bytes), outside {}: the "
            "model may write only there.",
            s, kindOf(section.sectionIdentifier), b, packedCoreId(core), target.address, section.payloadSize,
            inDevice ? "the device memory of the model" : "the on-chip memory of the model's cores");
        return StatusCode::Model_BrokenKPX;
      }
    }
  }
  return StatusCode::OK;
}

StatusCode ModelDescription::checkSectionPlacement(const ActivationLayout& activations) const {
  // The device memory a launch will claim: a relocatable model's blocks
  // (without the inputs and outputs of a configuration that keeps them out
  // of device memory), a fixed-address model's span in each device memory.
  std::multimap<uint64_t, uint64_t> claim;
  if (relocatable_) {
    const bool deferIo = config.getActivationSlots() == 0;
    for (const auto& [base, block] : collectRelocationBlocks(kpxModel_))
      if (!deferIo || !isActivationBlock(block.blockType)) claim.emplace(base, block.size);
  } else {
    for (const MemoryClaim& memory : calcMemoryClaims(activations))
      if (memory.pastAddressSpace || memory.range.size != 0)
        claim.emplace(memory.range.base,
                      memory.pastAddressSpace ? kNoAddress - memory.range.base : memory.range.size);
  }
  return checkSectionTargets(kpxModel_.getBundles(), *platform_, targetCoreIds_,
                             [&](uint64_t address, uint64_t size) { return covered(claim, address, size); });
}

}  // namespace quenlark
