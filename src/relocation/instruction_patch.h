#pragma once

// Writing device addresses into the instruction words of a program held on
// the host, as its relocation entries list them.

#include <cstdint>
#include <map>
#include <span>

#include "relocation/relocation_records.h"

namespace quenlark {

// For every entry whose address the map holds (ascending), writes the mapped
// address A into the listed words: the low 32 bits of A into the low half of
// each low-word index, bits 32 to 39 of A into the low half (zero-extended)
// of each high-word index, into byte 1 of each byte-1 index and into byte 0
// of each byte-0 index, in that order. Indices beyond the program's whole
// words are ignored, and so are entries the map lacks. False (logged), with
// the program unchanged, when a mapped address does not fit in 40 bits.
bool patchInstructionAddresses(const std::map<uint64_t, RelocEntry>& entries, std::span<uint8_t> program,
                               const std::map<uint64_t, uint64_t>& addresses);

}  // namespace quenlark
