#include "relocation/relocation_blocks.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

namespace quenlark {

namespace {

// The end of [base, base + size), held at the end of the address space: a
// size from a model file may reach past it.
uint64_t blockEnd(uint64_t base, uint64_t size) {
  return size > std::numeric_limits<uint64_t>::max() - base ? std::numeric_limits<uint64_t>::max() : base + size;
}

RelocatableBlock makeBlock(uint64_t key, const kpx::RelocationBlock& block, const std::set<uint64_t>& addresses) {
  RelocatableBlock result;
  // The key is what records name the block by; a file stores both equal.
  result.address = key;
  result.size = block.size;
  result.blockType = block.type;
  for (auto it = addresses.lower_bound(key); it != addresses.end() && blockContains(key, block.size, *it); ++it)
    result.relocAddresses.insert(*it);
  return result;
}

void mergeOrdinaryBlocks(std::vector<RelocatableBlock> list, RelocatableBlocks& blocks) {
  if (list.empty()) return;
  std::stable_sort(list.begin(), list.end(), [](const RelocatableBlock& a, const RelocatableBlock& b) {
    if (a.address != b.address) return a.address < b.address;
    return blockEnd(a.address, a.size) > blockEnd(b.address, b.size);
  });
  RelocatableBlock current = std::move(list.front());
  for (size_t i = 1; i < list.size(); ++i) {
    RelocatableBlock& next = list[i];
    const uint64_t currentEnd = blockEnd(current.address, current.size);
    if (next.address < currentEnd) {  // blocks that only touch stay apart
      current.size = std::max(currentEnd, blockEnd(next.address, next.size)) - current.address;
      current.relocAddresses.merge(next.relocAddresses);
    } else {
      blocks.emplace(current.address, std::move(current));
      current = std::move(next);
    }
  }
  blocks.emplace(current.address, std::move(current));
}

}  // namespace

RelocatableBlocks collectRelocationBlocks(const kpx::Model& model) {
  std::set<uint64_t> addresses;
  for (const kpx::Bundle& bundle : model.getBundles())
    for (const kpx::RelocationInfo& info : bundle.getRelocationInfo())
      for (const auto& entry : info.relocAddrs) addresses.insert(entry.first);

  RelocatableBlocks blocks;
  std::vector<RelocatableBlock> ordinary;
  for (const kpx::Bundle& bundle : model.getBundles()) {
    for (const kpx::RelocationInfo& info : bundle.getRelocationInfo()) {
      for (const auto& [key, block] : info.blocks) {
        if (block.type == kOrdinaryBlock) {
          ordinary.push_back(makeBlock(key, block, addresses));
        } else if (!blocks.contains(key)) {
          blocks.emplace(key, makeBlock(key, block, addresses));
        }
      }
    }
  }
  mergeOrdinaryBlocks(std::move(ordinary), blocks);
  return blocks;
}

const RelocatableBlock* findContainingBlock(const RelocatableBlocks& blocks, uint64_t address) {
  // Blocks may nest (a small block inside a larger one of another type), so
  // the nearest base below may not be the one that holds the address.
  for (auto it = blocks.upper_bound(address); it != blocks.begin();) {
    --it;
    if (blockContains(it->second.address, it->second.size, address)) return &it->second;
  }
  return nullptr;
}

bool checkBlockPlacement(const RelocatableBlocks& blocks, const BlockPlacement& placement) {
  for (const auto& [base, placed] : placement) {
    const auto block = blocks.find(base);
    if (block == blocks.end()) {
      SPDLOG_ERROR("[RELOCATION] Placed block 0x{:x} is not a relocation block of the model.", base);
      return false;
    }
    if (placed.size < block->second.size) {
      SPDLOG_ERROR("[RELOCATION] Block 0x{:x} needs 0x{:x} bytes but was placed in 0x{:x}.", base,
                   block->second.size, placed.size);
      return false;
    }
  }
  for (const auto& [base, block] : blocks) {
    if (!placement.contains(base)) {
      SPDLOG_ERROR("[RELOCATION] Relocation block 0x{:x} was not placed.", base);
      return false;
    }
  }
  return true;
}

}  // namespace quenlark
