#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "emu/address_map.h"
#include "hwdep/hw_dep.h"

namespace emu {

namespace {

using quenlark::Platform;
using Section = quenlark::constant::platform::MemorySection;

// The register file of every card starts here and spans 0x3000 bytes.
constexpr uint64_t kRegisterFileSize = 0x3000;
constexpr uint64_t kNoRegion = UINT64_MAX;

// How far a region of each kind reaches, unless the next region starts
// sooner. The description gives only where regions start.
uint64_t defaultSize(Section section) {
  switch (section) {
    case Section::BUFFER: return 0x800000;
    case Section::SRAM:
    case Section::GLOBALIMEM: return 0x400000;
    case Section::L3SRAM: return 0x1000000;
    case Section::DDR: return 0x80000000;
    default: return 0x100000;
  }
}

bool isDdr(Section section) {
  return section == Section::DDR || section == Section::DDRIMEM || section == Section::DDRCLMEM ||
         section == Section::DDRDLMEM || section == Section::DDRWEIGHT || section == Section::DDRSRAM;
}

struct Candidate {
  std::string owner;
  Section section;
  quenlark::CoreId core;
  std::vector<quenlark::CoreId> owners;
};

}  // namespace

AddressMap addressMapFor(const Platform& platform) {
  AddressMap map;
  map.hardwareName = platform.getHardwareName();
  std::map<uint64_t, Candidate> starts;  // first name wins for a shared address
  uint64_t lowestRegister = kNoRegion;
  for (const auto cluster : platform.getClusters()) {
    const auto& clusterInfo = platform.getClusterInfo(cluster);
    for (const auto core : clusterInfo.getCores()) {
      const auto& info = clusterInfo.getCoreInfo(core);
      const std::string owner = fmt::format("{}.{}", quenlark::constant::platform::toString(cluster),
                                            quenlark::constant::platform::toString(core));
      for (const auto& [section, address] : info.getAddresses()) {
        if (address == 0 || address == kNoRegion) continue;
        if (section == Section::STATUS_REGISTER || section == Section::CONTROL_REGISTER) {
          lowestRegister = std::min(lowestRegister, address);
          continue;
        }
        const quenlark::CoreId id{static_cast<quenlark::Cluster>(cluster), static_cast<quenlark::Core>(core)};
        auto& candidate = starts.emplace(address, Candidate{owner, section, id, {}}).first->second;
        if (std::find(candidate.owners.begin(), candidate.owners.end(), id) == candidate.owners.end())
          candidate.owners.push_back(id);
      }
      const uint64_t status = info.getAddress(Section::STATUS_REGISTER);
      if (status != 0 && status != kNoRegion) {
        uint64_t control = info.getAddress(Section::CONTROL_REGISTER);
        if (control == 0 || control == kNoRegion) control = status + 8;
        const quenlark::CoreId id{static_cast<quenlark::Cluster>(cluster), static_cast<quenlark::Core>(core)};
        map.cores.push_back({id, status, control});
      }
    }
  }
  for (auto it = starts.begin(); it != starts.end(); ++it) {
    uint64_t size = defaultSize(it->second.section);
    const auto next = std::next(it);
    if (next != starts.end()) size = std::min(size, next->first - it->first);
    const RegionKind kind = isDdr(it->second.section) ? RegionKind::Ddr : RegionKind::OnChip;
    const std::string section = quenlark::constant::platform::toString(it->second.section);
    map.regions.push_back(
        {it->second.owner + "." + section, it->first, size, kind, it->second.core, section, it->second.owners});
  }
  if (lowestRegister != kNoRegion)
    map.regions.push_back(
        {"registers", lowestRegister & ~uint64_t{0xFFF}, kRegisterFileSize, RegionKind::Registers, {}, {}, {}});
  return map;
}

AddressMap addressMapFor(const std::string& hardwareName) { return addressMapFor(Platform(hardwareName)); }

}  // namespace emu
