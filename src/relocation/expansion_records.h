#pragma once

// The records of model expansion: a relocatable model file places each
// bundle for one copy (one core, or one cluster); expansion lays every
// relocation block out afresh in an address space of its own, gives every
// copy its own instance of each block copies may not share, and tells each
// copy, through its address map, where its instances lie. The addresses
// chosen here are not device addresses: relocation at launch moves the
// blocks of the expanded model to the memory the accelerator gives them.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "graph/activation_layout.h"
#include "hwdep/hw_dep.h"
#include "quenlark/type.h"
#include "relocation/relocation_records.h"

namespace quenlark {

// Where the expanded address space starts.
inline constexpr uint64_t kExpandedAddressBase = 0x800000000;

inline constexpr uint64_t kExpansionPage = 4096;

// Old address -> address in the expanded space: the base of every block
// laid out and every relocation address inside one.
using AddressMap = std::map<uint64_t, uint64_t>;

// One address map per copy, by copy key: cluster OR core for a core,
// the cluster value for a cluster, 0 for the one copy of a global-8 model.
using CoreAddressMaps = std::map<uint32_t, AddressMap>;

// Block base -> the number of instances the block gets.
using CopiesMap = std::map<uint64_t, int32_t>;

inline uint32_t copyKey(CoreId id) { return static_cast<uint32_t>(id.cluster) | static_cast<uint32_t>(id.core); }
inline uint32_t copyKey(Cluster cluster) { return static_cast<uint32_t>(cluster); }

template <typename Copy>
std::vector<uint32_t> copyKeys(const std::vector<Copy>& copies) {
  std::vector<uint32_t> keys;
  keys.reserve(copies.size());
  for (const Copy& copy : copies) keys.push_back(copyKey(copy));
  return keys;
}

// Everything a bundle rewriter reads; it owns none of it.
struct ExpansionContext {
  const RelocatableBlocks& blocks;
  const CoreAddressMaps& addressMaps;
  // The copy list: the cores of the single-core rewriter, or the clusters of
  // the multi-core and global-8 rewriters (the other list is not read).
  const std::vector<CoreId>& coreIds;
  const std::vector<Cluster>& clusters;
  const std::vector<OffsetGroup>& offsetGroups;
  const Platform& platform;
  // Copies share one instance of the activation blocks, told apart by the
  // activation slot the programs are given at run time.
  bool sharing;
  int32_t slotCount;
};

// Whether all copies may use one instance of the block: always for blocks of
// types 3 and 5, for activation blocks when allowActivation is set, never for
// others, and never while ZKRUNTIME_RELOCATION_NO_SHARING is true (read at
// every call).
bool isShareableRegion(const RelocatableBlock& block, bool allowActivation);

// size rounded up to whole pages; absent when that does not fit 64 bits.
std::optional<uint64_t> pageAligned(uint64_t size);

// Moves the block at base by delta in the map: the entry keyed exactly base
// and every entry after it whose key is below base + size. Nothing happens
// when the map has no entry for base. False, with the map partly moved, when
// a moved address would not fit 64 bits.
bool shiftBlockEntries(AddressMap& map, uint64_t base, uint64_t size, uint64_t delta);

}  // namespace quenlark
