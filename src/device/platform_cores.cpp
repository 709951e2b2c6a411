#include "device/platform_cores.h"

#include <algorithm>
#include <limits>
#include <map>
#include <vector>

namespace quenlark {

namespace {

using Section = Platform::MemorySection;

constexpr uint64_t kNoAddress = std::numeric_limits<uint64_t>::max();

bool isRegister(Section section) {
  return section == Section::STATUS_REGISTER || section == Section::CONTROL_REGISTER;
}

// Calls visit(core, section, address) for every address a core's record
// gives; 0 and all ones give none. The multi-core group is the global
// core's record again.
template <typename Visit>
void forEachAddress(const Platform& platform, Visit visit) {
  for (const auto& [cluster, info] : platform.getClusterInfoMap()) {
    for (const Platform::Core core : info.getCores()) {
      if (core == Platform::Core::MultiCore) continue;
      const CoreId id{static_cast<Cluster>(cluster), static_cast<Core>(core)};
      for (const auto& [section, address] : info.getCoreInfo(core).getAddresses())
        if (address != 0 && address != kNoAddress) visit(id, section, address);
    }
  }
}

}  // namespace

bool isDeviceMemory(Section section) {
  return section == Section::DDR || section == Section::DDRIMEM || section == Section::DDRCLMEM ||
         section == Section::DDRDLMEM || section == Section::DDRWEIGHT || section == Section::DDRSRAM;
}

const Platform::CoreInfo* findCoreInfo(const Platform& platform, Platform::Cluster cluster, Platform::Core core) {
  const Platform::ClusterMap& clusters = platform.getClusterInfoMap();
  const auto found = clusters.find(cluster);
  if (found == clusters.end()) return nullptr;
  const Platform::ClusterInfo& info = found->second;
  const Platform::Core key = core == Platform::Core::MultiCore ? Platform::Core::GlobalCore : core;
  const std::vector<Platform::Core> cores = info.getCores();
  if (std::find(cores.begin(), cores.end(), key) == cores.end()) return nullptr;
  return &info.getCoreInfo(core);
}

std::optional<uint64_t> deviceMemoryBase(const Platform& platform) {
  std::optional<uint64_t> base;
  forEachAddress(platform, [&](CoreId, Section section, uint64_t address) {
    if (isDeviceMemory(section) && (!base || address < *base)) base = address;
  });
  return base;
}

std::vector<OnChipRegion> onChipRegions(const Platform& platform) {
  const std::optional<uint64_t> deviceMemory = deviceMemoryBase(platform);
  struct Start {
    bool onChip = false;  // false: only where another kind of memory starts
    std::vector<CoreId> cores;
  };
  // Every address the description gives, of any core and any memory: each
  // is where the memory before it ends.
  std::map<uint64_t, Start> starts;
  forEachAddress(platform, [&](CoreId core, Section section, uint64_t address) {
    Start& start = starts[address];
    if (isDeviceMemory(section) || isRegister(section) || (deviceMemory && address >= *deviceMemory)) return;
    start.onChip = true;
    if (std::find(start.cores.begin(), start.cores.end(), core) == start.cores.end()) start.cores.push_back(core);
  });
  std::vector<OnChipRegion> regions;
  for (auto it = starts.begin(); it != starts.end(); ++it) {
    const auto next = std::next(it);
    // A memory nothing follows has no end the description gives.
    if (!it->second.onChip || next == starts.end()) continue;
    std::sort(it->second.cores.begin(), it->second.cores.end());
    regions.push_back({it->first, next->first - it->first, std::move(it->second.cores)});
  }
  return regions;
}

bool inOnChipMemoryOf(const std::vector<OnChipRegion>& regions, const std::vector<CoreId>& cores, uint64_t address,
                      uint64_t size) {
  if (size == 0) return true;
  if (size > kNoAddress - address) return false;
  const uint64_t end = address + size;
  // In address order, every region of one of the cores that holds the first
  // byte still to be found moves it on to the region's end.
  uint64_t from = address;
  for (const OnChipRegion& region : regions) {
    const bool ours = std::any_of(region.cores.begin(), region.cores.end(), [&](const CoreId& core) {
      return std::find(cores.begin(), cores.end(), core) != cores.end();
    });
    if (ours && region.base <= from && from - region.base < region.size) from = region.base + region.size;
    if (from >= end) return true;
  }
  return false;
}

uint64_t rmemWordsOf(const std::vector<OnChipRegion>& regions, const Platform::CoreInfo& core) {
  const uint64_t start = core.getAddress(Section::RMEM);
  const auto found = std::lower_bound(regions.begin(), regions.end(), start,
                                      [](const OnChipRegion& region, uint64_t address) { return region.base < address; });
  return found != regions.end() && found->base == start ? found->size / 4 : 0;
}

}  // namespace quenlark
