#include "relocation/relocation.h"

#include <spdlog/spdlog.h>

#include "relocation/bundle_targets.h"
#include "relocation/relocation_blocks.h"

namespace quenlark {

namespace {

// Each element passed through move, in order; absent as soon as one fails.
template <typename T, typename Move>
std::optional<std::vector<T>> moveEach(const std::vector<T>& list, Move move) {
  std::vector<T> moved;
  moved.reserve(list.size());
  for (const T& element : list) {
    std::optional<T> one = move(element);
    if (!one) return std::nullopt;
    moved.push_back(std::move(*one));
  }
  return moved;
}

// The address moved with the block that holds it.
std::optional<uint64_t> moveWithBlock(const RelocatableBlocks& blocks, const AddressTranslation& translation,
                                      uint64_t address) {
  const RelocatableBlock* block = findContainingBlock(blocks, address);
  if (block == nullptr) return std::nullopt;
  const auto moved = translation.find(block->address);
  if (moved == translation.end()) return std::nullopt;
  return address - block->address + moved->second;
}

// An address of a relocation record: its own translation when it has one,
// else moved with its block.
std::optional<uint64_t> translate(const RelocatableBlocks& blocks, const AddressTranslation& translation,
                                  uint64_t address) {
  const auto own = translation.find(address);
  if (own != translation.end()) return own->second;
  return moveWithBlock(blocks, translation, address);
}

std::optional<kpx::RelocationInfo> relocateInfo(const kpx::RelocationInfo& info, const RelocatableBlocks& blocks,
                                                const AddressTranslation& translation) {
  kpx::RelocationInfo moved;
  moved.lowNibble = info.lowNibble;
  moved.highNibble = info.highNibble;
  // Keys are visited in ascending order and emplace keeps what is there, so
  // of two keys that land on one address the lower one wins.
  for (const auto& [key, block] : info.blocks) {
    const auto address = translate(blocks, translation, key);
    if (!address) {
      SPDLOG_ERROR("[RELOCATION] Block 0x{:x} of a relocation record lies in no placed block.", key);
      return std::nullopt;
    }
    kpx::RelocationBlock copy = block;
    copy.start = *address;
    moved.blocks.emplace(*address, copy);
  }
  for (const auto& [key, sets] : info.relocAddrs) {
    const auto address = translate(blocks, translation, key);
    if (!address) {
      SPDLOG_ERROR("[RELOCATION] Relocation address 0x{:x} lies in no placed block.", key);
      return std::nullopt;
    }
    moved.relocAddrs.emplace(*address, sets);
  }
  // A main program's copies lie in device memory and move with their block,
  // as the sections holding them do. Init-start programs name the cores'
  // instruction memories, which no block holds, and keep their addresses
  // unless the translation names them.
  moved.values.reserve(info.values.size());
  for (uint64_t program : info.values) {
    const auto own = translation.find(program);
    std::optional<uint64_t> address;
    if (own != translation.end()) {
      address = own->second;
    } else if (programKind(info) == kMainProgram) {
      address = moveWithBlock(blocks, translation, program);
    }
    moved.values.push_back(address.value_or(program));
  }
  return moved;
}

std::optional<kpx::Bundle> relocateBundle(const kpx::Bundle& bundle, const RelocatableBlocks& blocks,
                                          const AddressTranslation& translation) {
  const auto move = [&](std::vector<kpx::Target>& targets) {
    auto moved = relocateTargets(targets, blocks, translation);
    if (moved) targets = std::move(*moved);
    return moved.has_value();
  };
  kpx::Bundle copy = bundle;
  if (!moveDeviceTargets(copy, move)) return std::nullopt;
  auto infos = moveEach(bundle.getRelocationInfo(), [&](const kpx::RelocationInfo& info) {
    return relocateInfo(info, blocks, translation);
  });
  if (!infos) return std::nullopt;
  copy.setRelocationInfo(std::move(*infos));
  return copy;
}

}  // namespace

std::optional<AddressTranslation> buildAddressTranslation(const RelocatableBlocks& blocks,
                                                          const BlockPlacement& placement) {
  if (!checkBlockPlacement(blocks, placement)) return std::nullopt;
  AddressTranslation translation;
  for (const auto& [base, placed] : placement) translation[base] = placed.address;
  for (const auto& [base, placed] : placement) {
    for (uint64_t address : blocks.at(base).relocAddresses) translation[address] = address - base + placed.address;
  }
  return translation;
}

std::optional<std::vector<kpx::Target>> relocateTargets(const std::vector<kpx::Target>& targets,
                                                        const RelocatableBlocks& blocks,
                                                        const AddressTranslation& translation) {
  std::vector<kpx::Target> moved = targets;
  for (kpx::Target& target : moved) {
    const auto address = moveWithBlock(blocks, translation, target.address);
    if (!address) {
      SPDLOG_ERROR("[RELOCATION] Device address 0x{:x} lies in no placed block.", target.address);
      return std::nullopt;
    }
    target.address = *address;
  }
  return moved;
}

std::optional<std::vector<kpx::Bundle>> relocateBundleAddresses(const kpx::Model& model,
                                                                const RelocatableBlocks& blocks,
                                                                const AddressTranslation& translation) {
  return moveEach(model.getBundles(),
                  [&](const kpx::Bundle& bundle) { return relocateBundle(bundle, blocks, translation); });
}

}  // namespace quenlark
