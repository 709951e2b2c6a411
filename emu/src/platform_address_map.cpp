#include <algorithm>
#include <map>
#include <set>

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
// The card's memory past the last place the description gives: the
// description says where each memory starts and nothing of where the last
// one ends, so the card carries this much device memory there.
constexpr uint64_t kLastDdrSize = 0x80000000;

bool isDdr(Section section) {
  return section == Section::DDR || section == Section::DDRIMEM || section == Section::DDRCLMEM ||
         section == Section::DDRDLMEM || section == Section::DDRWEIGHT || section == Section::DDRSRAM;
}

bool isRegister(Section section) { return section == Section::STATUS_REGISTER || section == Section::CONTROL_REGISTER; }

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
  // Every address the description gives: each ends the memory before it.
  std::set<uint64_t> boundaries;
  uint64_t lowestRegister = kNoRegion;
  for (const auto cluster : platform.getClusters()) {
    const auto& clusterInfo = platform.getClusterInfo(cluster);
    for (const auto core : clusterInfo.getCores()) {
      const auto& info = clusterInfo.getCoreInfo(core);
      const std::string owner = fmt::format("{}.{}", quenlark::constant::platform::toString(cluster),
                                            quenlark::constant::platform::toString(core));
      for (const auto& [section, address] : info.getAddresses()) {
        if (address == 0 || address == kNoRegion) continue;
        boundaries.insert(address);
        if (isRegister(section)) {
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
  for (auto& [base, candidate] : starts) {
    const bool ddr = isDdr(candidate.section);
    const auto next = boundaries.upper_bound(base);
    // An on-chip memory that nothing follows has no end to take.
    if (next == boundaries.end() && !ddr) continue;
    const uint64_t size = next == boundaries.end() ? std::min(kLastDdrSize, kNoRegion - base) : *next - base;
    const std::string section = quenlark::constant::platform::toString(candidate.section);
    map.regions.push_back({candidate.owner + "." + section, base, size, ddr ? RegionKind::Ddr : RegionKind::OnChip,
                           candidate.core, section, std::move(candidate.owners)});
  }
  if (lowestRegister != kNoRegion)
    map.regions.push_back(
        {"registers", lowestRegister & ~uint64_t{0xFFF}, kRegisterFileSize, RegionKind::Registers, {}, {}, {}});
  return map;
}

AddressMap addressMapFor(const std::string& hardwareName) { return addressMapFor(Platform(hardwareName)); }

}  // namespace emu
