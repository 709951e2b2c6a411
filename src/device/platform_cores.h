#pragma once

// Looking a core up in a hardware description without the exception the
// description itself raises for a cluster or core it lacks: a model file can
// name any core, and the runtime reports that as a status. And the on-chip
// memories the description gives each core, which a model placed on some
// cores may write and no other.

#include <cstdint>
#include <optional>
#include <vector>

#include "hwdep/hw_dep.h"
#include "kpx/records.h"
#include "quenlark/type.h"

namespace quenlark {

// A core as messages print it: cluster OR core.
inline uint32_t packedCoreId(CoreId core) {
  return static_cast<uint32_t>(core.cluster) | static_cast<uint32_t>(core.core);
}

// The core a placement (an input's, an output's or a section's target)
// names: its packed id, or its embedded core designation when the packed
// id is unset.
inline CoreId placedCore(const kpx::Target& target) {
  return {static_cast<Cluster>(target.placementCluster()), static_cast<Core>(target.placementCore())};
}

// The description's record of the core (the multi-core group answered with
// the global core's, as the description does), or null when it has no such
// cluster or core.
const Platform::CoreInfo* findCoreInfo(const Platform& platform, Platform::Cluster cluster, Platform::Core core);

// Whether the description's memory of that kind is device memory (DDR).
bool isDeviceMemory(Platform::MemorySection section);

// The lowest device-memory (DDR) address the description gives any core;
// every address below it is on-chip memory or a register. Empty for a
// description without device memory.
std::optional<uint64_t> deviceMemoryBase(const Platform& platform);

// One on-chip memory as the description places it: where it starts, how far
// it reaches, and every core whose record gives that start (the cores of a
// cluster share their global instruction memory, and a cluster's global
// core shares some memories of its first core).
struct OnChipRegion {
  uint64_t base = 0;
  uint64_t size = 0;
  std::vector<CoreId> cores;
};

// Every on-chip memory of the description, ascending: each address it gives
// a core for a memory other than device memory and the registers, below the
// device memory. The description says only where a memory starts, so each
// runs to the next address it gives (any core's, any memory's): the last
// before device memory runs to device memory, and one that nothing follows
// has no end and is left out. The cards' own sizes are not the runtime's to
// guess: a compiler may place a section anywhere up to the next memory.
std::vector<OnChipRegion> onChipRegions(const Platform& platform);

// True when every byte of [address, address + size) lies in regions of one
// of the cores (regions that adjoin count as one range); a write of nothing
// lies anywhere.
bool inOnChipMemoryOf(const std::vector<OnChipRegion>& regions, const std::vector<CoreId>& cores, uint64_t address,
                      uint64_t size);

// How many words the core's RMEM holds: the memory that starts at the RMEM
// address its record gives, that memory alone, to the next start; 0 when
// none of the regions starts there.
uint64_t rmemWordsOf(const std::vector<OnChipRegion>& regions, const Platform::CoreInfo& core);

}  // namespace quenlark
