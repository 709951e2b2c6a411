#pragma once

// Host copies of a launched model's binaries, which task execution writes
// to the cores: per bundle its regular program (section images, an IMEM
// INIT program or an IMEM INITSTART program, brought to the relocated
// addresses) and its host-kept sections with the cache rearrangement
// program. Every buffer belongs to the model's pool.

#include <cstdint>
#include <vector>

#include "quenlark/type.h"

namespace quenlark {

// One binary placed on one core.
struct TargetBinary {
  Buffer buffer;
  CoreId coreId{Cluster::Error, Core::Error};
  uint64_t address = 0;
};

// The program a bundle loads on its cores.
struct InitBinarySet {
  // The IMEM, CLMEM, DLMEM and SRAM images of a bundle with neither INIT nor
  // INITSTART program.
  static constexpr uint8_t kSectionImages = 1;
  static constexpr uint8_t kImemInit = 2;
  static constexpr uint8_t kImemInitStart = 3;

  uint8_t kind = kSectionImages;
  // One buffer per kept section and target core, in section order, then
  // target order.
  std::vector<Buffer> buffers;
  // The same buffers with their cores and addresses.
  std::vector<TargetBinary> targets;
  // The INITSTART programs carry RMEM writes in front of their end.
  bool rmemInserted = false;
};

// A bundle's KV-cache rearrangement program, run in place of its regular
// program.
struct CacheRearrangeProgram {
  uint8_t kind = 0;
  std::vector<Buffer> buffers;
  std::vector<TargetBinary> targets;
  // The RMEM types whose values a request supplies when it runs:
  // CacheTailStart to CacheClearSize.
  std::vector<uint8_t> rmemTypes;
};

// A bundle's IMEM, IMEM INIT and IMEM INITSTART sections as the model file
// holds them, one buffer per section (a buffer may serve several cores), and
// its cache rearrangement program.
struct HostSectionSet {
  std::vector<CacheRearrangeProgram> cacheRearrangePrograms;
  std::vector<Buffer> buffers;
  std::vector<TargetBinary> targets;
};

}  // namespace quenlark
