#include "emu/write_scope.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>

#include <fmt/format.h>

namespace emu {

namespace {

constexpr uint64_t kEnd = std::numeric_limits<uint64_t>::max();

uint64_t endOf(uint64_t address, uint64_t size) { return size > kEnd - address ? kEnd : address + size; }

}  // namespace

std::vector<std::string> writesOutside(const AddressMap& map, const std::vector<Event>& events,
                                       const std::vector<quenlark::CoreId>& cores) {
  // Start -> end of what the cores own on chip; the live blocks join it as
  // they come and go.
  std::multimap<uint64_t, uint64_t> owned;
  for (const MemoryRegion& region : map.regions) {
    if (region.kind != RegionKind::OnChip) continue;
    const bool ours = std::any_of(region.owners.begin(), region.owners.end(), [&](const quenlark::CoreId& core) {
      return std::find(cores.begin(), cores.end(), core) != cores.end();
    });
    if (ours) owned.emplace(region.base, endOf(region.base, region.size));
  }
  std::map<uint64_t, uint64_t> blocks;  // address -> end
  std::vector<std::string> stray;
  for (const Event& event : events) {
    if (event.kind == EventKind::BlockAllocate)
      blocks[event.address] = endOf(event.address, std::max<uint64_t>(event.size, 1));
    if (event.kind == EventKind::BlockFree) blocks.erase(event.address);
    if (event.kind != EventKind::Write || event.size == 0) continue;
    std::multimap<uint64_t, uint64_t> allowed = owned;
    allowed.insert(blocks.begin(), blocks.end());
    // In address order, every range that holds the first byte still to be
    // found moves it on to the range's end.
    const uint64_t end = endOf(event.address, event.size);
    uint64_t from = event.address;
    for (const auto& [start, rangeEnd] : allowed)
      if (start <= from && from < rangeEnd) from = rangeEnd;
    if (from < end)
      stray.push_back(fmt::format("#{} wrote 0x{:x}+0x{:x} ({}), of which 0x{:x} is neither its blocks nor its cores'",
                                  event.seq, event.address, event.size,
                                  event.region.empty() ? "no region" : event.region, from));
  }
  return stray;
}

}  // namespace emu
