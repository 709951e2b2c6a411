#pragma once

// The records of model relocation: the blocks a relocatable model's device
// memory consists of, where the accelerator placed them, and the per-program
// patch records that tell which instruction words encode which device
// address.

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "kpx/bundle.h"

namespace quenlark {

// Block types of a relocation block, as the runtime treats them.
inline constexpr uint8_t kOrdinaryBlock = 0;  // overlapping ones are merged into one
inline constexpr uint8_t kInputBlock = 1;
inline constexpr uint8_t kOutputBlock = 2;

inline bool isActivationBlock(uint32_t blockType) { return blockType == kInputBlock || blockType == kOutputBlock; }

// What the two 4-bit fields of a stored relocation record mean: the core mode
// the record was compiled for (low) and the kind of program it patches
// (high).
inline constexpr uint8_t kMainProgram = 0;  // any other kind is an init-start program

inline kpx::CoreMode relocationCoreMode(const kpx::RelocationInfo& info) {
  return static_cast<kpx::CoreMode>(info.lowNibble);
}
inline uint8_t programKind(const kpx::RelocationInfo& info) { return info.highNibble; }

// A stored address entry's three index sets, by role.
inline const std::set<uint32_t>& lowWordIndices(const kpx::RelocAddrSets& sets) { return sets.first; }
inline const std::set<uint32_t>& highByte1Indices(const kpx::RelocAddrSets& sets) { return sets.second; }
inline const std::set<uint32_t>& highByte0Indices(const kpx::RelocAddrSets& sets) { return sets.third; }

// One block of device memory of a relocatable model, as collected from every
// relocation record of every bundle.
struct RelocatableBlock {
  uint64_t address = 0;
  uint64_t size = 0;
  uint8_t blockType = kOrdinaryBlock;
  // Every relocation address of the model that lies inside the block.
  std::set<uint64_t> relocAddresses;
};

// Collected blocks by base address.
using RelocatableBlocks = std::map<uint64_t, RelocatableBlock>;

// Device memory given to one block (or, for a fixed-address model, to one
// requested chunk): its address and the bytes reserved there.
struct PlacedBlock {
  uint64_t address = 0;
  uint64_t size = 0;
};

// What the accelerator placed, by the old base address of each block (or
// the requested address of each chunk).
using BlockPlacement = std::map<uint64_t, PlacedBlock>;

// Old device address -> new device address.
using AddressTranslation = std::map<uint64_t, uint64_t>;

// The instruction words that encode one device address, by the part of the
// address each word takes.
struct RelocEntry {
  std::set<uint32_t> lowWordIndices;
  std::set<uint32_t> highByte1Indices;
  std::set<uint32_t> highByte0Indices;
  std::set<uint32_t> highWordIndices;

  bool operator==(const RelocEntry&) const = default;
};

struct BlockInfo {
  uint64_t address = 0;
  uint64_t size = 0;
  int32_t blockType = 0;

  bool operator==(const BlockInfo&) const = default;
};

// How to patch one program: the addresses its words encode and the blocks
// those addresses lie in.
struct ProgramRelocation {
  std::map<uint64_t, RelocEntry> relocEntries;
  std::map<uint64_t, BlockInfo> blocks;

  bool operator==(const ProgramRelocation&) const = default;
};

// One bundle's programs by their device address.
using ProgramRelocations = std::map<uint64_t, ProgramRelocation>;

struct RelocationResult {
  std::vector<kpx::Bundle> bundles;
  std::vector<ProgramRelocations> programRelocations;    // main programs, per bundle
  std::vector<ProgramRelocations> initStartRelocations;  // init-start programs, per bundle
};

// What a relocated model keeps for patching its programs later: the main
// and init-start programs of each bundle, and of the main programs only the
// addresses that lie in activation blocks or in the program's own block.
struct RelocationRecords {
  std::vector<ProgramRelocations> programRelocations;
  std::vector<ProgramRelocations> initStartRelocations;
  std::vector<ProgramRelocations> activationRelocations;
};

}  // namespace quenlark
