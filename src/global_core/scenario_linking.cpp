/*
 * Builds each image in two steps, since the slot offsets depend on the length of the command words
 * in front of them. LinkScenario lowers a list with its slots counted from 0, counts the words,
 * moves each dram_offset up by the command area, and only then encodes and copies everything into
 * a zeroed blob. buildScenarios does this per list, after checking that a dual pair meets at the
 * same points and deriving one start-info layout for all lists.
 */
#include "global_core/scenario_linking.h"

#include <algorithm>
#include <set>

#include "global_core/link_error.h"
#include "global_core/scenario_encoding.h"

namespace quenlark::gc_scenario {
namespace {

// Offsets into the image are 32-bit, so holding the whole image to this size keeps the additions
// to dram_offset from wrapping.
constexpr uint64_t kMaxBlobBytes = 0xFFFFFFFFu;
constexpr const char* kCoreImemAddrNames[] = {"core0_imem_addr", "core1_imem_addr", "core2_imem_addr",
                                              "core3_imem_addr"};

LinkError outsideBlock(const std::string& name) {
  return LinkError("ABI lc_start_info offset '" + name + "' is outside the block (>= words)");
}

size_t countKind(const std::vector<HLOp>& ops, HLOp::Kind kind) {
  return static_cast<size_t>(std::count_if(ops.begin(), ops.end(), [kind](const HLOp& op) { return op.kind == kind; }));
}

std::vector<HLOp::Kind> rendezvousKinds(const std::vector<HLOp>& ops) {
  std::vector<HLOp::Kind> kinds;
  for (const HLOp& op : ops) {
    if (op.kind == HLOp::Kind::Sync || op.kind == HLOp::Kind::ClusterRun) kinds.push_back(op.kind);
  }
  return kinds;
}

// Two executors that disagree on where they meet wait for each other forever.
void checkDualPair(const std::vector<HLOp>& first, const std::vector<HLOp>& second) {
  if (countKind(first, HLOp::Kind::Sync) != countKind(second, HLOp::Kind::Sync)) {
    throw LinkError("dual GC: the two GCs have mismatched Sync counts, causing handshake deadlock");
  }
  if (countKind(first, HLOp::Kind::ClusterRun) != countKind(second, HLOp::Kind::ClusterRun)) {
    throw LinkError("dual GC: the two GCs have mismatched ClusterRun counts, causing handshake deadlock");
  }
  // Equal counts are not enough: Sync, ClusterRun against ClusterRun, Sync passes both tests above
  // and fails only here. Ops of other kinds between the meeting points may differ.
  if (rendezvousKinds(first) != rendezvousKinds(second)) {
    throw LinkError(
        "dual GC: the two GCs' cross-cluster ops are in a different order (Sync vs ClusterRun at the same "
        "rendezvous), causing handshake deadlock");
  }
}

bool endsWithSync(const std::vector<HLOp>& ops) { return !ops.empty() && ops.back().kind == HLOp::Kind::Sync; }

StartInfoLayout startInfoLayout(const GcAbi& abi) {
  StartInfoLayout layout;
  // The default layout returned here is enough for scenarios without RunLocal; flushRunLocalBatch
  // refuses a RunLocal when words is 0.
  if (abi.lc_start_info_words == 0) return layout;
  const uint32_t words = abi.lc_start_info_words;
  layout.words = words;
  layout.total_words = abi.total_words;
  layout.imem_dma_size_offset = lcStartInfoOffset(abi.lc_start_info_offsets, words, "imem_dma_size");
  for (size_t core = 0; core < 4; ++core) {
    layout.core_imem_addr_offset[core] = lcStartInfoOffset(abi.lc_start_info_offsets, words, kCoreImemAddrNames[core]);
  }
  // The five lookups above have succeeded, so any other size means an extra name, whose word
  // nothing here would fill.
  if (abi.lc_start_info_offsets.size() != 5) {
    throw LinkError("ABI lc_start_info has entries the builder does not know how to fill");
  }
  // Two names on one word would overwrite each other. The set drops duplicates, so offsets 0, 1,
  // 2, 3, 3 leave a size of 4 and are refused.
  std::set<uint32_t> distinct(layout.core_imem_addr_offset.begin(), layout.core_imem_addr_offset.end());
  distinct.insert(layout.imem_dma_size_offset);
  if (distinct.size() != 5) throw LinkError("ABI lc_start_info offsets overlap");
  return layout;
}

// Shifting the bytes out lowest first gives little-endian on any host: 0x11223344 is stored as 44
// 33 22 11.
void putWord(std::vector<uint8_t>& blob, uint64_t at, uint32_t word) {
  for (int i = 0; i < 4; ++i) blob[at + static_cast<uint64_t>(i)] = static_cast<uint8_t>(word >> (8 * i));
}

// A layout handed in directly rather than derived from the interface must
// still keep its entries inside the block, or they would land in the next
// slot or past the image.
void checkLayoutInsideBlock(const StartInfoLayout& layout) {
  if (layout.imem_dma_size_offset >= layout.words) throw outsideBlock("imem_dma_size");
  for (size_t core = 0; core < 4; ++core) {
    if (layout.core_imem_addr_offset[core] >= layout.words) throw outsideBlock(kCoreImemAddrNames[core]);
  }
}

// Offsets count words, so entry 3 lands 12 bytes into the block. The address shift loses nothing,
// as checkCoreAddresses has refused addresses with low bits set or too high for 32 bits.
void writeStartInfo(std::vector<uint8_t>& blob, uint64_t block, const StartInfoLayout& layout, uint32_t addrShift,
                    const SlotStartInfo& info) {
  putWord(blob, block + 4 * uint64_t{layout.imem_dma_size_offset}, info.imem_dma_size);
  for (size_t core = 0; core < 4; ++core) {
    putWord(blob, block + 4 * uint64_t{layout.core_imem_addr_offset[core]},
            static_cast<uint32_t>(info.core_imem_addr[core] >> addrShift));
  }
}

}  // namespace

uint32_t lcStartInfoOffset(const std::map<std::string, uint32_t>& offsets, uint32_t words, const std::string& name) {
  const auto found = offsets.find(name);
  if (found == offsets.end()) throw LinkError("ABI lc_start_info is missing entry '" + name + "'");
  if (found->second >= words) throw outsideBlock(name);
  return found->second;
}

LinkedScenario LinkScenario(const GcAbi& abi, const std::vector<HLOp>& ops, bool dual, const StartInfoLayout& layout,
                            bool trailingSync) {
  LoweredScenario lowered = lowerScenario(ops, dual, 0, abi.addr_shift, layout, trailingSync);
  if (abi.scenario_chunk == 0) throw LinkError("scenario_chunk cannot be 0");
  const uint64_t count = CountScenarioWords(abi, lowered.scenario_ops);
  // The command area is 4 bytes a word, rounded up to a multiple of 64;
  // counts this large are refused before the multiplication could wrap.
  const uint64_t commandBytes = count > kMaxBlobBytes / 4 ? kMaxBlobBytes + 1 : (4 * count + 63) / 64 * 64;
  if (commandBytes + lowered.slot_region_bytes > kMaxBlobBytes) {
    throw LinkError("scenario blob exceeds 4GiB (command area + payload slots)");
  }
  const auto areaBytes = static_cast<uint32_t>(commandBytes);
  for (ScenarioOp& op : lowered.scenario_ops) {
    // This must precede encoding, which packs the value into the words. A slot at 64 behind a
    // 128-byte command area becomes 192. The count taken above still holds, since it depends on
    // the op layouts and not on parameter values.
    if (ScenarioParam* offset = findParam(op, "dram_offset")) offset->value += areaBytes;
  }

  LinkedScenario linked;
  linked.words = encodeScenario(abi, lowered.scenario_ops);
  if (4 * uint64_t{linked.words.size()} > areaBytes) {
    throw LinkError("internal: CountScenarioWords disagrees with LinkScenario — word count exceeds a_off");
  }
  const auto hasStartInfo = [](const PayloadSlot& slot) { return slot.start_info.has_value(); };
  if (std::any_of(lowered.slots.begin(), lowered.slots.end(), hasStartInfo)) checkLayoutInsideBlock(layout);
  // The zero fill supplies the padding behind the command words and in the slots, so the copies
  // below write only real content.
  linked.blob.assign(areaBytes + uint64_t{lowered.slot_region_bytes}, 0);
  for (size_t i = 0; i < linked.words.size(); ++i) putWord(linked.blob, 4 * uint64_t{i}, linked.words[i]);

  uint64_t slotStart = areaBytes;
  for (const PayloadSlot& slot : lowered.slots) {
    std::copy(slot.payload.begin(), slot.payload.end(), linked.blob.begin() + static_cast<ptrdiff_t>(slotStart));
    if (slot.start_info) {
      // The block follows the payload directly, at the word index that flushRunLocalBatch put into
      // start_info_idx.
      writeStartInfo(linked.blob, slotStart + slot.payload.size(), layout, abi.addr_shift, *slot.start_info);
    }
    // Slots are walked in the order lowering appended them, which keeps slotStart equal to the
    // offsets already in the words.
    slotStart += slot.slot_bytes;
  }
  return linked;
}

std::vector<LinkedScenario> buildScenarios(const ScenarioRequest& request) {
  const std::vector<std::vector<HLOp>>& lists = request.gc_ops;
  const bool dual = lists.size() == 2;
  bool trailingSync = false;
  if (dual) {
    checkDualPair(lists[0], lists[1]);
    // Unless both lists end in a Sync, both get one more, even the one that already ends in one,
    // so that their counts stay equal.
    trailingSync = !(endsWithSync(lists[0]) && endsWithSync(lists[1]));
  }
  const StartInfoLayout layout = startInfoLayout(request.abi);
  std::vector<LinkedScenario> linked;
  linked.reserve(lists.size());
  for (const std::vector<HLOp>& ops : lists)
    linked.push_back(LinkScenario(request.abi, ops, dual, layout, trailingSync));
  return linked;
}

}  // namespace quenlark::gc_scenario
