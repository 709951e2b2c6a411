#pragma once

// Where a bundle's relocation blocks and its sections of device memory lie,
// sorted once so that every target of every input and output is looked up
// by address in logarithmic time: a file may carry many of each, and
// comparing each target with each block or section grows with their
// product.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/int128.h"
#include "kpx/bundle.h"

namespace quenlark {

class BundleExtents {
 public:
  // [start, end) of device addresses; end may lie past the address space
  // when a size from the file runs beyond it.
  struct Extent {
    uint64_t start = 0;
    UInt128 end = 0;
  };

  // A relocation block: its extent and its kind.
  struct Block : Extent {
    uint8_t type = 0;
  };

  explicit BundleExtents(const kpx::Bundle& bundle);

  // The bundle has relocation records: the launch places its blocks.
  bool relocatable() const { return relocatable_; }

  // The relocation block of the bundle that holds address: of the blocks
  // that do, the one with the highest start, as relocation moves an address
  // with it (the first in the file among equal starts). Nothing when no
  // block holds it.
  std::optional<Block> blockHolding(uint64_t address) const;

  // Of the placements of the bundle's sections of device memory (written by
  // its launch, or reserved for its programs), the lowest one that
  // [start, end) reaches into. Nothing when it reaches none.
  std::optional<Extent> sectionReached(uint64_t start, UInt128 end) const;

 private:
  bool relocatable_ = false;
  // The blocks as an interval map: from points_[i] up to the next point,
  // the addresses are held by block owners_[i] of blocks_, or by none (-1).
  std::vector<Block> blocks_;
  std::vector<uint64_t> points_;
  std::vector<int32_t> owners_;
  // Section placements by start, and the furthest end among each one and
  // those before it.
  std::vector<Extent> sections_;
  std::vector<UInt128> reach_;
};

}  // namespace quenlark
