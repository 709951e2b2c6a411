#pragma once

// The blocks of device memory a relocatable model consists of, and the
// contract between them and the accelerator's placement: the accelerator
// places exactly the blocks collectRelocationBlocks returns (overlapping
// ordinary blocks already merged), each at an address with at least the
// block's size behind it, and relocation refuses any other placement.

#include <cstdint>

#include "kpx/model.h"
#include "relocation/relocation_records.h"

namespace quenlark {

// Every block of every relocation record of every bundle, by base: the first
// block seen for a base wins, and overlapping ordinary blocks (type 0) become
// one block that spans them all. Each block lists the model's relocation
// addresses that lie inside it.
RelocatableBlocks collectRelocationBlocks(const kpx::Model& model);

// True when address lies in [base, base + size); a range that would run past
// the end of the address space ends there.
inline bool blockContains(uint64_t base, uint64_t size, uint64_t address) {
  return address >= base && address - base < size;
}

// The block that holds address: of the blocks that do, the one with the
// highest base. Null when none does.
const RelocatableBlock* findContainingBlock(const RelocatableBlocks& blocks, uint64_t address);

// True when the placement names every block and nothing else, each with room
// for the whole block; otherwise logs the first mismatch and answers false.
bool checkBlockPlacement(const RelocatableBlocks& blocks, const BlockPlacement& placement);

}  // namespace quenlark
