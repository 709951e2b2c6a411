#pragma once

// What pinned-memory inference needs of a relocatable model: per bundle
// and target core, copies of the DDR IMEM and IMEM INITSTART programs
// brought to the relocated addresses, and which instruction-referenced
// addresses lie in which input or output and inside each DDR IMEM program.
// The NPU side makes, per list of pinned buffer addresses, a program copy
// patched for exactly those buffers (an entry), and reuses it.

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "quenlark/type.h"

namespace quenlark {

// The references of the relocated program into one input or output.
struct PinnedIoRefs {
  // The buffer's device address as the relocated program sees it; 0 while
  // nothing was attributed to it.
  uint64_t baseAddress = 0;
  std::set<uint64_t> referencedAddresses;
};

// One program copy patched for one list of pinned buffers.
struct PinnedInferPrepEntry {
  uint64_t id = 0;  // from nextUniqueId
  // The request's pinned addresses, inputs first: the entry's key.
  std::vector<uint64_t> addresses;
  // Device address -> the pool buffer of the bytes written there whenever
  // the entry is loaded.
  std::map<uint64_t, Buffer> chunks;
  // Device memory the entry's programs live in, freed with the entry.
  std::vector<uint64_t> modelMemory;
};

// One bundle on one core.
struct PinnedInferBundlePrep {
  // DDR IMEM programs by device address, brought to the relocated addresses.
  std::map<uint64_t, std::vector<uint8_t>> imemCopies;
  // IMEM INITSTART programs by device address, likewise.
  std::map<uint64_t, std::vector<uint8_t>> initStartCopies;
  // Per input, then per output of the bundle.
  std::vector<PinnedIoRefs> ioRefs;
  // Per DDR IMEM program: its address and every referenced address inside it.
  std::map<uint64_t, std::set<uint64_t>> imemInternalRefs;
  std::vector<PinnedInferPrepEntry> entries;
};

// Per bundle, by core.
using PinnedPreparations = std::vector<std::map<CoreId, PinnedInferBundlePrep>>;

// The next number of a process-wide sequence that starts at 1.
uint64_t nextUniqueId();

}  // namespace quenlark
