// Lowering of one executor's op list: the scenario ops, their parameters,
// the payload slots and their offsets, batching, and the refusals.

#include <gtest/gtest.h>

#include "global_core/link_error.h"
#include "global_core/scenario_lowering.h"
#include "scenario_test_support.h"

namespace {

using namespace gc_test;
using Texts = std::vector<std::string>;

// Hands its arguments to lowerScenario in another order, so that a test names only what it
// changes. The defaults are one executor, no trailing sync, slots from offset 0 and an address
// shift of 4, which packs addresses in units of 16 bytes.
gcs::LoweredScenario lower(const std::vector<gcs::HLOp>& ops, bool dual = false, bool trailingSync = false,
                           const gcs::StartInfoLayout& layout = fullLayout(), uint32_t addrShift = 4,
                           uint32_t start = 0) {
  return gcs::lowerScenario(ops, dual, start, addrShift, layout, trailingSync);
}

Texts lowered(const std::vector<gcs::HLOp>& ops, bool dual = false, bool trailingSync = false) {
  return opTexts(lower(ops, dual, trailingSync).scenario_ops);
}

std::vector<uint32_t> slotSizes(const gcs::LoweredScenario& scenario) {
  std::vector<uint32_t> sizes;
  for (const gcs::PayloadSlot& slot : scenario.slots) sizes.push_back(slot.slot_bytes);
  return sizes;
}

// Gives the text of the LinkError that lowering raises, so a test pins not just that a list is
// refused but which of several possible checks spoke first. The trailing sync is always off here.
std::string lowerFailure(const std::vector<gcs::HLOp>& ops, bool dual = false,
                         const gcs::StartInfoLayout& layout = fullLayout(), uint32_t addrShift = 4,
                         uint32_t start = 0) {
  return failureOf<gcs::LinkError>([&] { lower(ops, dual, false, layout, addrShift, start); });
}

TEST(Lowering, EmptyLists) {
  const gcs::LoweredScenario single = lower({});
  EXPECT_EQ(opTexts(single.scenario_ops), (Texts{"HALT()"}));
  EXPECT_TRUE(single.slots.empty());
  EXPECT_EQ(single.slot_region_bytes, 0u);
  // The trailing sync is added to an empty list too, and its op depends on the mode: SYNC_CLUSTER
  // for a dual pair, WAIT_LOCAL for a single executor. HALT still comes last.
  EXPECT_EQ(lowered({}, true, true), (Texts{"SYNC_CLUSTER()", "HALT()"}));
  EXPECT_EQ(lowered({}, false, true), (Texts{"WAIT_LOCAL()", "HALT()"}));
}

// Payloads of 100 and 120 bytes both round up to 128, so one announcement serves both runs, and
// the second slot starts at 128.
TEST(Lowering, ImageRunsAnnounceOnlyChangedSizes) {
  gcs::LoweredScenario scenario = lower({runGlobal(100), runGlobal(120)});
  EXPECT_EQ(opTexts(scenario.scenario_ops), (Texts{"SET_IMEM_DMA_SIZE(size=128)", "RUN_GLOBAL(dram_offset=0)",
                                                   "RUN_GLOBAL(dram_offset=128)", "HALT()"}));
  EXPECT_EQ(slotSizes(scenario), (std::vector<uint32_t>{128, 128}));
  EXPECT_EQ(scenario.slot_region_bytes, 256u);

  // Slot sizes are 128, 256, 128, 64 and 64, which gives the offsets 0, 128, 384, 512 and 576.
  // Going back to 128 needs a new announcement because only the latest size holds. The empty
  // ClusterRun still takes a 64-byte slot, so the 64-byte run after it needs no announcement.
  EXPECT_EQ(
      lowered({runGlobal(100), runLocalOnCore(200, 7), runGlobal(100), clusterRun(0), clusterRun(64)}, true),
      (Texts{"SET_IMEM_DMA_SIZE(size=128)", "RUN_GLOBAL(dram_offset=0)", "SET_IMEM_DMA_SIZE(size=256)",
             "RUN_LOCAL_ON_CORE(core=7, dram_offset=128)", "SET_IMEM_DMA_SIZE(size=128)", "RUN_GLOBAL(dram_offset=384)",
             "SET_IMEM_DMA_SIZE(size=64)", "RUN_CLUSTER(dram_offset=512)", "RUN_CLUSTER(dram_offset=576)", "HALT()"}));
}

// A slot refers to the op's own payload bytes and holds no copy, which the equal data pointers
// prove. The op list must therefore outlive the lowered scenario wherever the payloads are read,
// and that is why the list is a named variable here.
TEST(Lowering, SlotsReferToTheListsPayloads) {
  const std::vector<gcs::HLOp> ops = {runGlobal(10), runLocal(16), runLocal(16)};
  const gcs::LoweredScenario scenario = lower(ops);
  ASSERT_EQ(scenario.slots.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(scenario.slots[i].payload.data(), ops[i].payload.data());
    EXPECT_EQ(scenario.slots[i].payload.size(), ops[i].payload.size());
  }
  // Only a RunLocal slot carries a start-info block. An image run has its size announced by a
  // scenario op instead.
  EXPECT_FALSE(scenario.slots[0].start_info.has_value());
  ASSERT_TRUE(scenario.slots[2].start_info.has_value());
  EXPECT_EQ(scenario.slots[2].start_info->imem_dma_size, 128u);
  EXPECT_EQ(scenario.slots[2].start_info->core_imem_addr, ops[2].core_imem_addr);
}

// The limit applies to the rounded size. 65472 is 1023 * 64 and passes as it is, while 65473
// rounds up to 65536 and is refused.
TEST(Lowering, ImagePayloadLimit) {
  const gcs::LoweredScenario largest = lower({runGlobal(65472)});
  EXPECT_EQ(slotSizes(largest), (std::vector<uint32_t>{65472}));
  const std::string tooLarge = "run payload too large: align64 size exceeds the 65472-byte SET_IMEM_DMA_SIZE limit";
  EXPECT_EQ(lowerFailure({runGlobal(65473)}), tooLarge);
  EXPECT_EQ(lowerFailure({runLocalOnCore(65473, 0)}), tooLarge);
  EXPECT_EQ(lowerFailure({clusterRun(70000)}, true), tooLarge);
}

// Neighbouring RunLocals with equal payload sizes share one RUN_LOCAL, preceded by a count when
// there is more than one. start_info_idx is the payload length in words, so 16 bytes give 4. Each
// slot holds the payload and the 8-word block: 16 + 32 = 48 bytes, rounded up to 64.
TEST(Lowering, RunLocalBatches) {
  gcs::LoweredScenario scenario = lower({runLocal(16), runLocal(16), runLocal(16)});
  EXPECT_EQ(opTexts(scenario.scenario_ops),
            (Texts{"SET_BATCH_COUNT(count=3)", "RUN_LOCAL(start_info_idx=4, dram_offset=0)", "HALT()"}));
  EXPECT_EQ(slotSizes(scenario), (std::vector<uint32_t>{64, 64, 64}));
  EXPECT_EQ(lowered({runLocal(16)}), (Texts{"RUN_LOCAL(start_info_idx=4, dram_offset=0)", "HALT()"}));
  // The 32-byte payload starts a batch of its own, at index 32 / 4 = 8. Its offset is 128 because
  // the two slots of the first batch come before it.
  EXPECT_EQ(lowered({runLocal(16), runLocal(16), runLocal(32)}),
            (Texts{"SET_BATCH_COUNT(count=2)", "RUN_LOCAL(start_info_idx=4, dram_offset=0)",
                   "RUN_LOCAL(start_info_idx=8, dram_offset=128)", "HALT()"}));
  // A dropped copy and an unknown kind leave a batch whole; a sync ends it.
  EXPECT_EQ(lowered({runLocal(16), copyData(0, 0, 0), ofKind(6), ofKind(0xFFFFFFFF), runLocal(16)}),
            (Texts{"SET_BATCH_COUNT(count=2)", "RUN_LOCAL(start_info_idx=4, dram_offset=0)", "HALT()"}));
  EXPECT_EQ(lowered({runLocal(16), syncOp(), runLocal(16)}),
            (Texts{"RUN_LOCAL(start_info_idx=4, dram_offset=0)", "WAIT_LOCAL()",
                   "RUN_LOCAL(start_info_idx=4, dram_offset=64)", "HALT()"}));
  // A batch neither announces an image size nor changes the one announced.
  EXPECT_EQ(lowered({runGlobal(64), runLocal(400), runGlobal(64)}),
            (Texts{"SET_IMEM_DMA_SIZE(size=64)", "RUN_GLOBAL(dram_offset=0)",
                   "RUN_LOCAL(start_info_idx=100, dram_offset=64)", "RUN_GLOBAL(dram_offset=512)", "HALT()"}));
}

// The start shifts the offsets written into the ops but is not counted in the region size. The
// one-byte image takes 640 to 704, and the two RunLocals need 8 + 32 = 40 bytes each, rounded to
// 64, so the region is 3 * 64 = 192.
TEST(Lowering, SlotOffsetsStartWhereAsked) {
  const gcs::LoweredScenario scenario =
      lower({runGlobal(1), runLocal(8), runLocal(8)}, false, false, fullLayout(), 4, 640);
  EXPECT_EQ(opTexts(scenario.scenario_ops),
            (Texts{"SET_IMEM_DMA_SIZE(size=64)", "RUN_GLOBAL(dram_offset=640)", "SET_BATCH_COUNT(count=2)",
                   "RUN_LOCAL(start_info_idx=2, dram_offset=704)", "HALT()"}));
  EXPECT_EQ(scenario.slot_region_bytes, 192u);
}

// Addresses are shifted right by 4 but the size stays in bytes: 0x1000 becomes 256, while 0x40
// remains 64. The highest source that fits is 0xFFFFFFFF0, which packs to 0xFFFFFFFF; 0x1000000000
// would need a 33rd bit.
TEST(Lowering, CopyData) {
  EXPECT_EQ(lowered({copyData(0x1000, 0x2000, 0x40)}), (Texts{"COPY_DATA(src=256, dst=512, size=64)", "HALT()"}));
  EXPECT_EQ(lowered({copyData(0xFFFFFFFF0, 0, 0x10)}), (Texts{"COPY_DATA(src=4294967295, dst=0, size=16)", "HALT()"}));
  const std::string aligned = "CopyData src/dst/size must be aligned to 1<<addr_shift";
  const std::string tooHigh = "CopyData src/dst too high to pack (addr >> addr_shift exceeds 32 bits)";
  EXPECT_EQ(lowerFailure({copyData(0x1000, 0x2000, 0x48)}), aligned);
  EXPECT_EQ(lowerFailure({copyData(0x1008, 0x2000, 0x40)}), aligned);
  EXPECT_EQ(lowerFailure({copyData(0x1000, 0x2001, 0x40)}), aligned);
  EXPECT_EQ(lowerFailure({copyData(0x1000000000, 0x2000, 0x40)}), tooHigh);
  EXPECT_EQ(lowerFailure({copyData(0, 0x1000000000, 0x40)}), tooHigh);
  EXPECT_EQ(lowerFailure({copyData(0x1000, 0x2000, 0x40)}, false, fullLayout(), 0),
            "draminfo addr_shift must be in 1..31");
  EXPECT_EQ(lowerFailure({copyData(0x1000, 0x2000, 0x40)}, false, fullLayout(), 32),
            "draminfo addr_shift must be in 1..31");
  // A copy of nothing is dropped before anything is checked.
  EXPECT_EQ(lowered({copyData(3, 5, 0)}), (Texts{"HALT()"}));
}

TEST(Lowering, ClusterRunNeedsTwoExecutors) {
  const std::string text = "ClusterRun is only available in dual GC";
  EXPECT_EQ(lowerFailure({clusterRun(64)}), text);
  // Refused before the pending (and here faulty) batch is flushed.
  EXPECT_EQ(lowerFailure({runLocal(6), clusterRun(64)}), text);
}

// Each case breaks one rule, or two where the order of the checks is the point. A missing block is
// reported before a bad shift, and the cores are checked one after another, alignment and height
// together for each core.
TEST(Lowering, RunLocalRefusals) {
  const std::string needsBlock =
      "RunLocal requires the ABI's lc_start_info section (start-info block layout) — this ABI has none";
  const std::string shift = "draminfo addr_shift must be in 1..31";
  const std::string imem = "RunLocal imem_dma_size must be a non-zero multiple of 64, at most 65472";
  const std::string unaligned = "RunLocal core_imem_addr must be aligned to 1<<addr_shift";
  const std::string tooHigh = "RunLocal core_imem_addr too high to pack (addr >> addr_shift exceeds 32 bits)";
  const gcs::StartInfoLayout none;
  struct Case {
    std::string what;
    std::vector<gcs::HLOp> ops;
    gcs::StartInfoLayout layout;
    uint32_t addrShift;
    std::string message;
  };
  // With 8 words for the block and 4096 in the RMEM, 4088 payload words are the most that fit, so
  // 4089 fail. The address 0x2004 is 4 bytes off a 16-byte boundary.
  const std::vector<Case> cases = {
      {"no start-info block", {runLocal(16)}, none, 4, needsBlock},
      {"no block, bad shift too", {runLocal(16)}, none, 0, needsBlock},
      {"shift 0", {runLocal(16)}, fullLayout(), 0, shift},
      {"payload not whole words",
       {runLocal(6)},
       fullLayout(),
       4,
       "RunLocal payload byte size must be a multiple of 4 (rmem words)"},
      {"payload past the RMEM",
       {runLocal(4 * 4089)},
       fullLayout(),
       4,
       "RunLocal payload exceeds the local core's rmem (idx + lc_start_info.words > rmem.total_words)"},
      {"imem size 0", {runLocal(16, 0)}, fullLayout(), 4, imem},
      {"imem size not a multiple of 64", {runLocal(16, 100)}, fullLayout(), 4, imem},
      {"imem size past the limit", {runLocal(16, 65536)}, fullLayout(), 4, imem},
      {"second op of the batch", {runLocal(16), runLocal(16, 65472 + 64)}, fullLayout(), 4, imem},
      {"unaligned core address", {runLocal(16, 128, {0x1000, 0x2004, 0x3000, 0x4000})}, fullLayout(), 4, unaligned},
      {"core address too high", {runLocal(16, 128, {0x1000, 0x2000, 0x3000, 0x1000000000})}, fullLayout(), 4, tooHigh},
      // The first core that fails decides.
      {"high before unaligned", {runLocal(16, 128, {0x1000000000, 0x2004, 0x3000, 0x4000})}, fullLayout(), 4, tooHigh},
      {"unaligned before high",
       {runLocal(16, 128, {0x1001, 0x1000000000, 0x3000, 0x4000})},
       fullLayout(),
       4,
       unaligned},
  };
  for (const Case& c : cases) EXPECT_EQ(lowerFailure(c.ops, false, c.layout, c.addrShift), c.message) << c.what;

  // The payload plus the block may fill the RMEM exactly; with no RMEM size
  // given, anything within the 32-bit limits passes.
  EXPECT_NO_THROW(lower({runLocal(4 * 4088)}));
  // A total of 0 switches off the RMEM check, so 40000 payload words pass although the full layout
  // allows 4088.
  gcs::StartInfoLayout unlimited = fullLayout();
  unlimited.total_words = 0;
  EXPECT_NO_THROW(lower({runLocal(4 * 40000)}, false, false, unlimited));
  // The largest image size, address 0 and the highest address that still packs are all accepted.
  // The empty copy takes no slot, so one slot is left.
  EXPECT_EQ(lower({copyData(0, 0, 0), runLocal(16, 65472, {0, 0x10, 0xFFFFFFFF0, 0x20})}).slots.size(), 1u);
}

TEST(Lowering, BatchFaultsSurfaceWhenTheBatchEnds) {
  const std::string needsBlock =
      "RunLocal requires the ABI's lc_start_info section (start-info block layout) — this ABI has none";
  const gcs::StartInfoLayout none;
  // The op that ends the batch flushes it before its own checks; the ops
  // before the batch were lowered already, so a fault of theirs wins.
  EXPECT_EQ(lowerFailure({runLocal(16), runGlobal(70000)}, false, none), needsBlock);
  // Here the sync has already ended the batch, so the fault appears before the oversized image run
  // is looked at.
  EXPECT_EQ(lowerFailure({runLocal(16), syncOp(), runGlobal(70000)}, false, none), needsBlock);
  EXPECT_EQ(lowerFailure({runGlobal(70000), runLocal(16)}, false, none),
            "run payload too large: align64 size exceeds the 65472-byte SET_IMEM_DMA_SIZE limit");
  // The end of the list also flushes a pending batch, so a fault in the last ops is not lost.
  EXPECT_EQ(lowerFailure({runGlobal(64), runLocal(16)}, false, none), needsBlock);
  // A size change ends the batch, and the faulty first batch is found then.
  EXPECT_EQ(lowerFailure({runLocal(6), runLocal(8), copyData(1, 0, 0x10)}, false, fullLayout()),
            "RunLocal payload byte size must be a multiple of 4 (rmem words)");
}

// The payloads in the first two checks are empty, so the slot size comes from the block length
// alone, and a total of 0 keeps the RMEM check out of the way.
TEST(Lowering, ThirtyTwoBitLimits) {
  // A block as long as the RMEM could be would need slots past 32-bit offsets.
  gcs::StartInfoLayout huge = fullLayout();
  // 0x3FFFFFF1 words are 0xFFFFFFC4 bytes, which round up to 2^32, one more than 32 bits can hold.
  huge.words = 0x3FFFFFF1;
  huge.total_words = 0;
  EXPECT_EQ(lowerFailure({runLocal(0)}, false, huge), "RunLocal payload too large: slot exceeds 32-bit offsets");
  // One word less gives exactly 0xFFFFFFC0 bytes, already a multiple of 64, so the slot itself
  // fits. Starting it at 64 pushes its end to 2^32, and the check on the whole region refuses it.
  huge.words = 0x3FFFFFF0;
  EXPECT_EQ(lowerFailure({runLocal(0)}, false, huge, 4, 64), "scenario slot region exceeds 4GiB");

  // This is 0xFFFFFF80. One 64-byte slot ends at 0xFFFFFFC0 and fits; a second would end at 2^32,
  // so the end of the region must fit in 32 bits as well as each start. Slots of image runs and of
  // a batch obey the same limit.
  const uint32_t nearEnd = 0xFFFFFFFFu - 127;
  EXPECT_EQ(lower({runGlobal(64)}, false, false, fullLayout(), 4, nearEnd).slot_region_bytes, 64u);
  EXPECT_EQ(lowerFailure({runGlobal(64), runGlobal(64)}, false, fullLayout(), 4, nearEnd),
            "scenario slot region exceeds 4GiB");
  EXPECT_EQ(lowerFailure({runLocal(16), runLocal(16)}, false, fullLayout(), 4, nearEnd),
            "scenario slot region exceeds 4GiB");
}

}  // namespace
