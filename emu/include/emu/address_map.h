#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quenlark/type.h"

namespace quenlark {
class Platform;
}

namespace emu {

enum class RegionKind : uint8_t {
  OnChip = 0,     // a core's or a cluster's internal memory
  Ddr = 1,        // card memory that model-memory blocks are cut from
  Registers = 2,  // 32-bit control and status registers
};

struct MemoryRegion {
  std::string name;  // "<cluster>.<core>.<section>", or "registers"
  uint64_t base = 0;
  uint64_t size = 0;
  RegionKind kind = RegionKind::OnChip;
  // The core whose region it is, and the region's memory section ("RMEM",
  // "DDR", ...); (Error, Error) and empty for the register file.
  quenlark::CoreId core{quenlark::Cluster::Error, quenlark::Core::Error};
  std::string section;
  // Every core whose description gives the region's start, `core` first:
  // the cores of a cluster share their global instruction memory, and a
  // global core shares memories of its cluster's first core.
  std::vector<quenlark::CoreId> owners;
};

// The registers through which one core is started and watched.
struct CoreRegisters {
  quenlark::CoreId core{quenlark::Cluster::Error, quenlark::Core::Error};
  uint64_t status = 0;   // bit 15 set once a run finished
  uint64_t control = 0;  // writing 0 starts a run; the command register follows 4 bytes after
};

// Where everything lives on one kind of card.
struct AddressMap {
  std::string hardwareName;
  std::vector<MemoryRegion> regions;
  std::vector<CoreRegisters> cores;
};

// The map the hardware description gives, read here on the card's own
// terms: every region address of every core becomes a region, which runs to
// the next address the description gives (the description says only where
// each starts); the last device memory is as large as the card carries, and
// an on-chip memory nothing follows is left out. The register file covers
// the cores' status and control registers.
// Throws what the description throws for a name it does not carry.
AddressMap addressMapFor(const quenlark::Platform& platform);
AddressMap addressMapFor(const std::string& hardwareName);

}  // namespace emu
