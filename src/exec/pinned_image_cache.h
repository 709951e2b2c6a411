#pragma once

// Inference on pinned memory: the request's buffers already lie in device
// memory at addresses of the caller's, so a bundle's INIT_START program and
// its instruction memory in DDR are relocated to those addresses before the
// run. The model core prepares per bundle and core what relocation needs;
// the watchdogs build the relocated images, keep them for reuse, and load
// them. All of it is shared by the model's watchdogs under the model's mutex.

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "exec/carried_program.h"
#include "quenlark/type.h"
#include "relocation/relocation_records.h"

namespace quenlark {

// One pinned buffer of a request (an input, then the outputs), as the
// relocated program refers to it: its device address at compile time and
// the addresses inside it that instructions name.
struct PinnedBufferRefs {
  uint64_t baseAddress = 0;
  std::set<uint64_t> referencedAddresses;
};

// The bundle relocated for one list of pinned addresses.
struct PinnedImage {
  uint64_t id = 0;  // from nextUniqueId; never 0
  // The request's pinned addresses; compared element by element.
  std::vector<uint64_t> key;
  // The relocated INIT_START program: its chunks, in address order, host
  // buffers from the model's pool written to their device addresses
  // whenever the image is loaded; its own RMEM writes (the compiler's)
  // carry the values of the run that loads it.
  CarriedProgram program;
  // Device memory of the relocated instruction blocks, freed when the image
  // is dropped.
  std::vector<uint64_t> deviceAllocations;
};

// What relocation needs of one bundle on one core.
struct PinnedBundleRelocation {
  std::vector<PinnedBufferRefs> pinnedBuffers;
  // DDR instruction blocks by compile-time address; rewritten in place by
  // each relocation.
  std::map<uint64_t, std::vector<uint8_t>> imemBlocks;
  // Per block, the addresses inside it that instructions name.
  std::map<uint64_t, std::set<uint64_t>> imemReferences;
  // INIT_START programs by device address.
  std::map<uint64_t, std::vector<uint8_t>> initStartChunks;
  std::vector<PinnedImage> images;
};

struct PinnedImageCache {
  // Per bundle, by core.
  std::vector<std::map<CoreId, PinnedBundleRelocation>> bundles;
  // Per bundle, the patch records by program address: of the INIT_START
  // programs, and of the DDR instruction blocks. Not owned.
  const std::vector<ProgramRelocations>* initStartPatches = nullptr;
  const std::vector<ProgramRelocations>* imemPatches = nullptr;
};

// A process-wide number, new on every call: 1, 2, 3, ...
uint64_t nextUniqueId();

}  // namespace quenlark
