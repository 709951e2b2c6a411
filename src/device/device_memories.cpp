/*
 * Turns the section addresses of a hardware description into an ascending list of starts, which
 * the lookups then search or index. The constructor does all the building and nothing changes
 * afterwards.
 */
#include "device/device_memories.h"

#include <algorithm>
#include <limits>

#include "device/platform_cores.h"

namespace quenlark {

// The braces make a list of one element, 0, so that indexOf finds a start at or below any address
// and its subtraction cannot wrap.
DeviceMemories::DeviceMemories(const Platform& platform) : starts_{0} {
  std::vector<std::pair<CoreId, uint64_t>> coreStarts;
  for (const auto& [cluster, info] : platform.getClusterInfoMap()) {
    for (const Platform::Core core : info.getCores()) {
      // The multi-core group is the global core's record again.
      if (core == Platform::Core::MultiCore) continue;
      const CoreId id{static_cast<Cluster>(cluster), static_cast<Core>(core)};
      for (const auto& [section, address] : info.getCoreInfo(core).getAddresses()) {
        if (!isDeviceMemory(section) || address == 0 || address == std::numeric_limits<uint64_t>::max()) continue;
        starts_.push_back(address);
        if (section == Platform::MemorySection::DDR) coreStarts.emplace_back(id, address);
      }
    }
  }
  std::sort(starts_.begin(), starts_.end());
  starts_.erase(std::unique(starts_.begin(), starts_.end()), starts_.end());
  // Indices are final only after sorting and removing duplicates; cores with equal starts get the
  // same one.
  for (const auto& [core, start] : coreStarts) cores_[core] = indexOf(start);
}

size_t DeviceMemories::indexOf(uint64_t address) const {
  // With starts 0, 0x1000 and 0x5000, address 0x1000 gives 2 - 1 = 1, and 0xfff gives 1 - 1 = 0.
  return static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), address) - starts_.begin()) - 1;
}

std::optional<uint64_t> DeviceMemories::endOf(size_t memory) const {
  if (memory + 1 >= starts_.size()) return std::nullopt;
  return starts_[memory + 1];
}

std::optional<size_t> DeviceMemories::ofCore(CoreId core) const {
  const auto found = cores_.find(core);
  if (found == cores_.end()) return std::nullopt;
  return found->second;
}

}  // namespace quenlark
