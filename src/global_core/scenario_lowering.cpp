/*
 * Translates high-level ops into the executor's scenario ops and a list of payload slots.
 * lowerScenario walks the list once, with LoweringState carrying the next slot offset, the last
 * announced DMA size and the RunLocal ops held back. Consecutive RunLocal ops with payloads of
 * equal size become one batch, which flushRunLocalBatch emits before any later op that produces
 * output. Slots are only described here; their bytes are copied when the image is linked.
 */
#include "global_core/scenario_lowering.h"

#include <algorithm>
#include <initializer_list>

#include "global_core/link_error.h"

namespace quenlark::gc_scenario {
namespace {

// Parameter names are matched by content against the field names of the interface description, and
// LinkScenario looks up "dram_offset" to move it. Changing one here breaks packing for layouts
// that use it.
constexpr char kSize[] = "size";
constexpr char kCount[] = "count";
constexpr char kStartInfoIdx[] = "start_info_idx";
constexpr char kDramOffset[] = "dram_offset";
constexpr char kCore[] = "core";
constexpr char kSrc[] = "src";
constexpr char kDst[] = "dst";

constexpr uint64_t kMax32 = 0xFFFFFFFFu;

// Rounds up to a multiple of 64: 0 stays 0, 1 gives 64 and 65 gives 128.
uint64_t alignUp64(uint64_t n) { return (n + 63) / 64 * 64; }

ScenarioOp makeOp(Op code, std::initializer_list<ScenarioParam> params = {}) {
  ScenarioOp op;
  op.op = code;
  for (const ScenarioParam& param : params) op.params[op.param_count++] = param;
  return op;
}

bool shiftInRange(uint32_t addrShift) { return addrShift >= 1 && addrShift <= 31; }

struct LoweringState {
  const StartInfoLayout& layout;
  uint32_t addrShift;
  LoweredScenario result;
  // These point into the caller's op list, which must stay unchanged until the batch is flushed.
  std::vector<const HLOp*> batch;  // RunLocal ops waiting to be emitted
  uint32_t offset;                 // where the next slot goes
  bool sizeAnnounced = false;
  uint32_t announcedSize = 0;
};

void appendSlot(LoweringState& state, std::span<const uint8_t> payload, uint64_t slotBytes,
                std::optional<SlotStartInfo> startInfo) {
  // slotBytes is 64 bits wide, so the sum is too and cannot wrap before it is compared; the
  // narrowing below then loses nothing.
  if (state.offset + slotBytes > kMax32) throw LinkError("scenario slot region exceeds 4GiB");
  state.result.slots.push_back({payload, static_cast<uint32_t>(slotBytes), startInfo});
  state.offset += static_cast<uint32_t>(slotBytes);
}

// The slot of an image run; returns its offset.
uint32_t placeRunSlot(LoweringState& state, const HLOp& op) {
  const size_t n = op.payload.size();
  if (n > kMaxImemDmaSize) {
    throw LinkError("run payload too large: align64 size exceeds the 65472-byte SET_IMEM_DMA_SIZE limit");
  }
  // An empty payload still gets 64 bytes; with none, its slot would share its offset with the next
  // one.
  const auto slotBytes = static_cast<uint32_t>(std::max<uint64_t>(64, alignUp64(n)));
  // The size is announced only when it changes. Payloads of 100, 120 and 200 bytes need slots of
  // 128, 128 and 256, so the first and third get a SetImemDmaSize and the second relies on the
  // first.
  if (!state.sizeAnnounced || slotBytes != state.announcedSize) {
    state.result.scenario_ops.push_back(makeOp(Op::SetImemDmaSize, {{kSize, slotBytes}}));
    state.sizeAnnounced = true;
    state.announcedSize = slotBytes;
  }
  const uint32_t offset = state.offset;
  appendSlot(state, op.payload, slotBytes, std::nullopt);
  return offset;
}

void checkCoreAddresses(const HLOp& op, uint32_t addrShift) {
  // The mask covers the bits that the shift drops: a shift of 4 gives 15, so addresses must be
  // multiples of 16. The caller has to check the range of addrShift first, or the shift itself
  // could be undefined.
  const uint64_t lowBits = (uint64_t{1} << addrShift) - 1;
  for (const uint64_t address : op.core_imem_addr) {
    if ((address & lowBits) != 0) throw LinkError("RunLocal core_imem_addr must be aligned to 1<<addr_shift");
    if ((address >> addrShift) > kMax32) {
      throw LinkError("RunLocal core_imem_addr too high to pack (addr >> addr_shift exceeds 32 bits)");
    }
  }
}

// A batch is checked only here, so its faults surface at the op that ends it.
void flushRunLocalBatch(LoweringState& state) {
  if (state.batch.empty()) return;
  const StartInfoLayout& layout = state.layout;
  if (layout.words == 0) {
    throw LinkError("RunLocal requires the ABI's lc_start_info section (start-info block layout) — this ABI has none");
  }
  if (!shiftInRange(state.addrShift)) throw LinkError("draminfo addr_shift must be in 1..31");
  // The first op stands for the whole batch, because lowerScenario flushes whenever the payload
  // size changes.
  const uint64_t n = state.batch.front()->payload.size();
  if (n % 4 != 0) throw LinkError("RunLocal payload byte size must be a multiple of 4 (rmem words)");
  const uint64_t idx = n / 4;
  // Payload and start-info block share the slot. With 100 payload bytes and a block of 8 words,
  // idx is 25, need is 33 words or 132 bytes, and the slot takes 192.
  const uint64_t need = idx + layout.words;
  if (layout.total_words != 0 && need > layout.total_words) {
    throw LinkError("RunLocal payload exceeds the local core's rmem (idx + lc_start_info.words > rmem.total_words)");
  }
  // The bound on n is tested first so that the multiplication after it cannot wrap.
  if (n > 0x3FFFFFFFFu || need * 4 + 63 > kMax32) {
    throw LinkError("RunLocal payload too large: slot exceeds 32-bit offsets");
  }
  const uint64_t slotBytes = alignUp64(need * 4);
  // One offset serves the whole batch: its slots are adjacent and of equal size, so slot i starts
  // at firstOffset + i * slotBytes.
  const uint32_t firstOffset = state.offset;
  for (const HLOp* op : state.batch) {
    if (op->imem_dma_size == 0 || op->imem_dma_size > kMaxImemDmaSize || op->imem_dma_size % 64 != 0) {
      throw LinkError("RunLocal imem_dma_size must be a non-zero multiple of 64, at most 65472");
    }
    checkCoreAddresses(*op, state.addrShift);
    appendSlot(state, op->payload, slotBytes, SlotStartInfo{op->imem_dma_size, op->core_imem_addr});
  }
  // A lone RunLocal goes out without a count. Each larger batch announces its own, even when it
  // equals the one before, unlike the DMA size.
  if (state.batch.size() >= 2) {
    state.result.scenario_ops.push_back(
        makeOp(Op::SetBatchCount, {{kCount, static_cast<uint32_t>(state.batch.size())}}));
  }
  state.result.scenario_ops.push_back(
      makeOp(Op::RunLocal, {{kStartInfoIdx, static_cast<uint32_t>(idx)}, {kDramOffset, firstOffset}}));
  state.batch.clear();
}

void lowerCopy(LoweringState& state, const HLOp& op) {
  const uint32_t shift = state.addrShift;
  if (!shiftInRange(shift)) throw LinkError("draminfo addr_shift must be in 1..31");
  const uint64_t lowBits = (uint64_t{1} << shift) - 1;
  // Joining the three with OR tests them at once: with a shift of 4, a dst of 0x208 leaves bit 3
  // set and is refused. Only the addresses are packed shifted; the size stays in bytes.
  if (((op.src | op.dst | op.size) & lowBits) != 0) {
    throw LinkError("CopyData src/dst/size must be aligned to 1<<addr_shift");
  }
  if ((op.src >> shift) > kMax32 || (op.dst >> shift) > kMax32) {
    throw LinkError("CopyData src/dst too high to pack (addr >> addr_shift exceeds 32 bits)");
  }
  state.result.scenario_ops.push_back(makeOp(Op::CopyData, {{kSrc, static_cast<uint32_t>(op.src >> shift)},
                                                            {kDst, static_cast<uint32_t>(op.dst >> shift)},
                                                            {kSize, op.size}}));
}

}  // namespace

const char* opName(Op op) {
  // Indexed by the number of the Op, so the order must follow the enum and there must be
  // kLastOpCode + 1 entries. The strings are also the keys findOpLayout searches the interface by.
  static constexpr const char* kNames[] = {"SET_IMEM_DMA_SIZE",
                                           "SET_BATCH_COUNT",
                                           "RUN_LOCAL",
                                           "RUN_LOCAL_ON_CORE",
                                           "WAIT_LOCAL",
                                           "SYNC_CLUSTER",
                                           "RUN_GLOBAL",
                                           "RUN_CLUSTER",
                                           "NOP",
                                           "HALT",
                                           "COPY_DATA"};
  const auto code = static_cast<uint8_t>(op);
  return code <= kLastOpCode ? kNames[code] : "?";
}

const ScenarioParam* findParam(const ScenarioOp& op, std::string_view name) {
  // The cap keeps a param_count larger than the array from reading past its end.
  const uint32_t count = std::min<uint32_t>(op.param_count, static_cast<uint32_t>(op.params.size()));
  for (uint32_t i = 0; i < count; ++i) {
    if (op.params[i].name != nullptr && name == op.params[i].name) return &op.params[i];
  }
  return nullptr;
}

ScenarioParam* findParam(ScenarioOp& op, std::string_view name) {
  // Casting const away is allowed because op itself came in as non-const.
  return const_cast<ScenarioParam*>(findParam(static_cast<const ScenarioOp&>(op), name));
}

LoweredScenario lowerScenario(const std::vector<HLOp>& ops, bool dual, uint32_t slotRegionStart, uint32_t addrShift,
                              const StartInfoLayout& layout, bool trailingSync) {
  LoweringState state{layout, addrShift, {}, {}, slotRegionStart};
  // Each op or batch gives at most two scenario ops, the end two more.
  state.result.scenario_ops.reserve(2 * ops.size() + 2);
  state.result.slots.reserve(ops.size());
  const Op syncOp = dual ? Op::SyncCluster : Op::WaitLocal;

  for (const HLOp& op : ops) {
    switch (op.kind) {
      case HLOp::Kind::RunLocal:
        // Payload sizes 256, 256, 128 give two batches: a count of 2 with one RunLocal, then a
        // single RunLocal.
        if (!state.batch.empty() && state.batch.back()->payload.size() != op.payload.size()) {
          flushRunLocalBatch(state);
        }
        state.batch.push_back(&op);
        break;
      case HLOp::Kind::RunLocalOnCore: {
        // The held-back batch must go first: it takes the next slots, and its ops have to precede
        // this one in the output.
        flushRunLocalBatch(state);
        const uint32_t offset = placeRunSlot(state, op);
        state.result.scenario_ops.push_back(makeOp(Op::RunLocalOnCore, {{kCore, op.core}, {kDramOffset, offset}}));
        break;
      }
      case HLOp::Kind::Sync:
        flushRunLocalBatch(state);
        state.result.scenario_ops.push_back(makeOp(syncOp));
        break;
      case HLOp::Kind::RunGlobal: {
        flushRunLocalBatch(state);
        const uint32_t offset = placeRunSlot(state, op);
        state.result.scenario_ops.push_back(makeOp(Op::RunGlobal, {{kDramOffset, offset}}));
        break;
      }
      case HLOp::Kind::ClusterRun: {
        // Tested before the flush, so this error wins over any fault in the waiting batch.
        if (!dual) throw LinkError("ClusterRun is only available in dual GC");
        flushRunLocalBatch(state);
        const uint32_t offset = placeRunSlot(state, op);
        state.result.scenario_ops.push_back(makeOp(Op::RunCluster, {{kDramOffset, offset}}));
        break;
      }
      case HLOp::Kind::CopyData:
        // An empty copy leaves no trace: it skips the alignment checks and does not end a batch,
        // so RunLocal ops on either side of it can still be joined.
        if (op.size == 0) break;
        flushRunLocalBatch(state);
        lowerCopy(state, op);
        break;
      default: break;
    }
  }
  // A batch at the end of the list has no later op to flush it, and it must come before the
  // trailing sync and the Halt.
  flushRunLocalBatch(state);
  if (trailingSync) state.result.scenario_ops.push_back(makeOp(syncOp));
  state.result.scenario_ops.push_back(makeOp(Op::Halt));
  state.result.slot_region_bytes = state.offset - slotRegionStart;
  // The explicit move is needed because a member of a local object is otherwise copied on return.
  return std::move(state.result);
}

}  // namespace quenlark::gc_scenario
