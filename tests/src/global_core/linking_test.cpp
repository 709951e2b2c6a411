// Linking: the image layout byte for byte, dual-executor checks, the
// start-info block and the size limits.

#include <gtest/gtest.h>

#include "emu/scenario_decoder.h"
#include "global_core/link_error.h"
#include "global_core/scenario_linking.h"
#include "scenario_test_support.h"
#include "test_abi.h"

namespace {

using namespace gc_test;
using emu::gc::DecodedOp;
using emu::gc::DecodedScenario;
using emu::gc::decodeScenario;
using nlohmann::json;
using Names = std::vector<std::string>;
using Lists = std::vector<std::vector<gcs::HLOp>>;

// Forwards both arguments as one request. The number of lists picks the mode: exactly two lists
// are checked as a pair that must meet, any other count gives independent scenarios, one result
// per list.
std::vector<gcs::LinkedScenario> build(const gcs::GcAbi& abi, const Lists& lists) {
  return gcs::buildScenarios({abi, lists});
}

// Catches only the builder's own LinkError. An op absent from the interface surfaces as
// std::runtime_error, so tests for that call failureOf directly instead of using this helper.
std::string buildFailure(const gcs::GcAbi& abi, const Lists& lists) {
  return failureOf<gcs::LinkError>([&] { build(abi, lists); });
}

// The op names of an image, as an executor reads them.
Names opNamesOf(const gcs::LinkedScenario& linked, const gcs::GcAbi& abi) {
  // Decodes the finished blob instead of reading linked.words, so a fault in writing the words
  // into the image would show up here as well.
  Names names;
  for (const DecodedOp& op : decodeScenario(linked.blob, abi).ops) names.push_back(op.name);
  return names;
}

// Pins the whole image, filler included. Three words take 12 bytes and are padded to a 64-byte
// command area; the 100 payload bytes are padded to a 128-byte slot.
TEST(LinkScenario, WorkedExampleByteForByte) {
  // The expected words show how opWithCode numbers its ops: code 0 gives top byte 0x40, code 6
  // gives 0x46 and code 9 gives 0x49.
  json ops = json::array({opWithCode("SET_IMEM_DMA_SIZE", 0, 1, {field("size", 0, 17)}),
                          opWithCode("RUN_GLOBAL", 6, 1, {field("dram_offset", 0, 24)}), opWithCode("HALT", 9, 1, {}),
                          opWithCode("NOP", 8, 1, {})});
  const json document = {
      {"abi_version", "1"}, {"ops", ops}, {"rmem", {{"scenario_chunk", 16}}}, {"draminfo", {{"addr_shift", 4}}}};
  const gcs::GcAbi abi = gcs::parseAbi(document.dump());
  const std::vector<gcs::LinkedScenario> linked = build(abi, {{runGlobal(100, 7)}});
  ASSERT_EQ(linked.size(), 1u);
  // SET_IMEM_DMA_SIZE 128, RUN_GLOBAL at byte 64 (the command area), HALT.
  EXPECT_EQ(linked[0].words, (std::vector<uint32_t>{0x40000080, 0x46000040, 0x49000000}));
  // 64 + 128 = 192 bytes. Starting from zeros makes the test also require zeros in the gaps, bytes
  // 12 to 63 and 164 to 191.
  std::vector<uint8_t> expected(192, 0);
  // The three words in little-endian order: 0x40000080 becomes 80 00 00 40. Its low bits hold 128,
  // which is 100 rounded up to a multiple of 64.
  const uint8_t words[] = {0x80, 0x00, 0x00, 0x40, 0x40, 0x00, 0x00, 0x46, 0x00, 0x00, 0x00, 0x49};
  std::copy(std::begin(words), std::end(words), expected.begin());
  const std::vector<uint8_t> payload = payloadBytes(100, 7);
  std::copy(payload.begin(), payload.end(), expected.begin() + 64);
  EXPECT_EQ(linked[0].blob, expected);
}

// The start-info block sits directly behind the payload in the same slot. The 16 payload bytes and
// the five entries end at byte 36, so one 64-byte slot holds both.
TEST(LinkScenario, StartInfoBlockInsideTheSlot) {
  const gcs::GcAbi abi = fullAbi();
  const std::vector<gcs::LinkedScenario> linked =
      build(abi, {{runLocal(16, 128, {0x1000, 0x2000, 0x3000, 0x4000}, 3)}});
  // RUN_LOCAL (2 words) and HALT: a 64-byte command area, then one slot.
  const std::vector<uint8_t>& blob = linked[0].blob;
  ASSERT_EQ(blob.size(), 128u);
  std::vector<uint8_t> slot(64, 0);
  const std::vector<uint8_t> payload = payloadBytes(16, 3);
  std::copy(payload.begin(), payload.end(), slot.begin());
  // The entries in word order: the DMA size, then one address per core. Addresses are stored
  // shifted right by four bits, so 0x1000 appears as 0x100, while the size 128 stays in bytes.
  const uint32_t entries[] = {128, 0x100, 0x200, 0x300, 0x400};
  for (size_t i = 0; i < 5; ++i) {
    // Writes each entry low byte first from byte 16 on. Entry 1, 0x100, lands in bytes 20 to 23 as
    // 00 01 00 00.
    for (size_t b = 0; b < 4; ++b) slot[16 + 4 * i + b] = static_cast<uint8_t>(entries[i] >> (8 * b));
  }
  EXPECT_EQ(std::vector<uint8_t>(blob.begin() + 64, blob.end()), slot);
  EXPECT_EQ(linked[0].words[1], 64u) << "dram_offset counts from the start of the image";
  // The mask drops the top byte of the word, leaving the index: 16 payload bytes / 4 = word 4,
  // where the block begins.
  EXPECT_EQ(linked[0].words[0] & 0xFFFFFF, 4u) << "start_info_idx is the payload in words";
}

TEST(LinkScenario, ImageOpensWithItsWords) {
  const gcs::GcAbi abi = fullAbi();
  // The payload sizes 3, 40 and 700 are not multiples of 64, so the alignment checks below hold
  // only if each slot is padded.
  const std::vector<gcs::LinkedScenario> linked = build(
      abi, {{runGlobal(3), copyData(0x40, 0x80, 0x10), runLocal(40), runLocal(40), syncOp(), runLocalOnCore(700, 2)}});
  const gcs::LinkedScenario& scenario = linked[0];
  // Must stay a fatal check: the loop below indexes four blob bytes for each word and would read
  // past the end of a shorter blob.
  ASSERT_GE(scenario.blob.size(), 4 * scenario.words.size());
  EXPECT_EQ(scenario.blob.size() % 64, 0u);
  for (size_t i = 0; i < scenario.words.size(); ++i) {
    // Only the top byte needs the cast before its shift. A uint8_t is promoted to int, and a value
    // of 0x80 or more shifted by 24 would not fit in it.
    const uint32_t word = static_cast<uint32_t>(scenario.blob[4 * i]) | scenario.blob[4 * i + 1] << 8 |
                          scenario.blob[4 * i + 2] << 16 | static_cast<uint32_t>(scenario.blob[4 * i + 3]) << 24;
    EXPECT_EQ(word, scenario.words[i]) << i;
  }
  const DecodedScenario decoded = decodeScenario(scenario.blob, abi);
  EXPECT_EQ(decoded.command_words, scenario.words.size());
  for (const DecodedOp& op : decoded.ops) {
    // Ops without a payload offset, such as HALT, are skipped, because at() throws for a key that
    // is not there.
    if (op.params.count("dram_offset") != 0) {
      EXPECT_EQ(op.params.at("dram_offset") % 64, 0u) << op.name;
    }
  }
}

// Both scenarios of a pair have to end with a sync. If both lists already do, nothing is added;
// otherwise both get one more, even the list that ended with a sync, so that the sync counts stay
// equal.
TEST(BuildScenarios, DualPairs) {
  const gcs::GcAbi abi = fullAbi();
  struct Case {
    std::string what;
    Lists lists;
    Names first;
    Names second;
  };
  // In the last case RUN_GLOBAL and RUN_CLUSTER both use size 64, so one SET_IMEM_DMA_SIZE serves
  // the two. RUN_LOCAL gets none in front of it, since its size travels in the start-info block.
  const std::vector<Case> cases = {
      {"both end with a sync",
       {{runGlobal(10), syncOp()}, {syncOp()}},
       {"SET_IMEM_DMA_SIZE", "RUN_GLOBAL", "SYNC_CLUSTER", "HALT"},
       {"SYNC_CLUSTER", "HALT"}},
      {"both empty", {{}, {}}, {"SYNC_CLUSTER", "HALT"}, {"SYNC_CLUSTER", "HALT"}},
      {"only one ends with a sync",
       {{syncOp(), runGlobal(10)}, {syncOp()}},
       {"SYNC_CLUSTER", "SET_IMEM_DMA_SIZE", "RUN_GLOBAL", "SYNC_CLUSTER", "HALT"},
       {"SYNC_CLUSTER", "SYNC_CLUSTER", "HALT"}},
      {"cluster runs meet",
       {{clusterRun(64), syncOp(), runLocal(8)}, {runGlobal(64), clusterRun(64), syncOp()}},
       {"SET_IMEM_DMA_SIZE", "RUN_CLUSTER", "SYNC_CLUSTER", "RUN_LOCAL", "SYNC_CLUSTER", "HALT"},
       {"SET_IMEM_DMA_SIZE", "RUN_GLOBAL", "RUN_CLUSTER", "SYNC_CLUSTER", "SYNC_CLUSTER", "HALT"}},
  };
  for (const Case& c : cases) {
    const std::vector<gcs::LinkedScenario> linked = build(abi, c.lists);
    // Fatal, because linked[1] is read right after it.
    ASSERT_EQ(linked.size(), 2u) << c.what;
    EXPECT_EQ(opNamesOf(linked[0], abi), c.first) << c.what;
    EXPECT_EQ(opNamesOf(linked[1], abi), c.second) << c.what;
  }
}

TEST(BuildScenarios, DualPairsMustMeetAlike) {
  const gcs::GcAbi abi = fullAbi();
  const std::string syncs = "dual GC: the two GCs have mismatched Sync counts, causing handshake deadlock";
  const std::string clusterRuns = "dual GC: the two GCs have mismatched ClusterRun counts, causing handshake deadlock";
  const std::string order =
      "dual GC: the two GCs' cross-cluster ops are in a different order (Sync vs ClusterRun at the same rendezvous), "
      "causing handshake deadlock";
  EXPECT_EQ(buildFailure(abi, {{syncOp()}, {runGlobal(1)}}), syncs);
  EXPECT_EQ(buildFailure(abi, {{clusterRun(1)}, {runGlobal(1)}}), clusterRuns);
  // Each list has one sync and one cluster run, so both counts agree and only the order can give
  // the mismatch away.
  EXPECT_EQ(buildFailure(abi, {{syncOp(), clusterRun(1)}, {clusterRun(1), syncOp()}}), order);
  // Counts are compared before order, and before any list is lowered.
  EXPECT_EQ(buildFailure(abi, {{syncOp(), clusterRun(1), runGlobal(70000)}, {clusterRun(1)}}), syncs);
}

TEST(BuildScenarios, OtherListCounts) {
  const gcs::GcAbi abi = fullAbi();
  // No list is not an error and gives no scenario, whereas one empty list still gives a scenario
  // holding just HALT.
  EXPECT_TRUE(build(abi, {}).empty());
  EXPECT_EQ(opNamesOf(build(abi, {{}})[0], abi), (Names{"HALT"}));
  // Three lists are three single scenarios: no pairing, no trailing sync.
  const std::vector<gcs::LinkedScenario> three = build(abi, {{syncOp()}, {}, {runGlobal(1)}});
  ASSERT_EQ(three.size(), 3u);
  // The same sync op lowers to WAIT_LOCAL in a single scenario and to SYNC_CLUSTER in a pair.
  EXPECT_EQ(opNamesOf(three[0], abi), (Names{"WAIT_LOCAL", "HALT"}));
  EXPECT_EQ(opNamesOf(three[1], abi), (Names{"HALT"}));
  EXPECT_EQ(opNamesOf(three[2], abi), (Names{"SET_IMEM_DMA_SIZE", "RUN_GLOBAL", "HALT"}));
  EXPECT_EQ(buildFailure(abi, {{}, {}, {clusterRun(1)}}), "ClusterRun is only available in dual GC");
}

TEST(BuildScenarios, StartInfoLayoutIsChecked) {
  // Starts from a fresh fullAbi() on each call, so the edit of one case cannot leak into the next.
  auto withOffsets = [](const std::function<void(std::map<std::string, uint32_t>&)>& edit) {
    gcs::GcAbi abi = fullAbi();
    edit(abi.lc_start_info_offsets);
    return abi;
  };
  const std::string unknown = "ABI lc_start_info has entries the builder does not know how to fill";
  const std::string overlap = "ABI lc_start_info offsets overlap";
  struct Case {
    std::string what;
    gcs::GcAbi abi;
    std::string message;
  };
  // Cases with two faults fix the order of the checks: missing entries come before unknown ones,
  // and unknown ones before overlaps. Missing entries are reported with imem_dma_size first,
  // although core1_imem_addr sorts ahead of it in the map.
  const std::vector<Case> cases = {
      {"a sixth entry", withOffsets([](auto& o) { o["batch_idx"] = 5; }), unknown},
      {"core3 missing", withOffsets([](auto& o) { o.erase("core3_imem_addr"); }),
       "ABI lc_start_info is missing entry 'core3_imem_addr'"},
      {"imem size missing, core1 too", withOffsets([](auto& o) {
         o.erase("imem_dma_size");
         o.erase("core1_imem_addr");
       }),
       "ABI lc_start_info is missing entry 'imem_dma_size'"},
      {"missing and unknown", withOffsets([](auto& o) {
         o.erase("core0_imem_addr");
         o["other"] = 1;
       }),
       "ABI lc_start_info is missing entry 'core0_imem_addr'"},
      {"core2 on core3", withOffsets([](auto& o) { o["core2_imem_addr"] = 4; }), overlap},
      {"core0 on the size", withOffsets([](auto& o) { o["core0_imem_addr"] = 0; }), overlap},
      {"unknown and overlapping", withOffsets([](auto& o) {
         o["core0_imem_addr"] = 0;
         o["x"] = 7;
       }),
       unknown},
      {"entry outside the block", withOffsets([](auto& o) { o["core1_imem_addr"] = 8; }),
       "ABI lc_start_info offset 'core1_imem_addr' is outside the block (>= words)"},
  };
  for (const Case& c : cases) {
    // On every call, also with no RunLocal and with no list at all.
    EXPECT_EQ(buildFailure(c.abi, {{runGlobal(1)}}), c.message) << c.what;
    // With no list there is nothing to link, so the message can only come from a check made before
    // the lists are walked.
    EXPECT_EQ(buildFailure(c.abi, {}), c.message) << c.what;
  }
  // Without a block the entries are not looked at.
  gcs::GcAbi noBlock = withOffsets([](auto& o) { o.clear(); });
  // The zero block size is what switches the check off. With the block still there, the emptied
  // map would be refused for its missing entries.
  noBlock.lc_start_info_words = 0;
  EXPECT_EQ(build(noBlock, {{runGlobal(1)}}).size(), 1u);
}

// In a block of 8 words the valid offsets are 0 to 7. Only the entry asked for is tested: 'b' is
// found although 'c' lies outside.
TEST(LcStartInfoOffset, FindsEntriesInsideTheBlock) {
  const std::map<std::string, uint32_t> offsets = {{"a", 0}, {"b", 7}, {"c", 8}};
  EXPECT_EQ(gcs::lcStartInfoOffset(offsets, 8, "b"), 7u);
  EXPECT_EQ(failureOf<gcs::LinkError>([&] { gcs::lcStartInfoOffset(offsets, 8, "c"); }),
            "ABI lc_start_info offset 'c' is outside the block (>= words)");
  EXPECT_EQ(failureOf<gcs::LinkError>([&] { gcs::lcStartInfoOffset(offsets, 8, "d"); }),
            "ABI lc_start_info is missing entry 'd'");
}

TEST(LinkScenario, Refusals) {
  const gcs::GcAbi abi = fullAbi();
  const gcs::StartInfoLayout layout = fullLayout();
  // Calls LinkScenario directly, past the layout check in buildScenarios, so that a test can hand
  // in a layout of its own.
  auto linkFailure = [&](const gcs::GcAbi& withAbi, const std::vector<gcs::HLOp>& ops,
                         const gcs::StartInfoLayout& withLayout) {
    return failureOf<gcs::LinkError>([&] { gcs::LinkScenario(withAbi, ops, false, withLayout, false); });
  };
  gcs::GcAbi noChunk = abi;
  noChunk.scenario_chunk = 0;
  EXPECT_EQ(linkFailure(noChunk, {runGlobal(1)}, layout), "scenario_chunk cannot be 0");
  // Lowering comes first.
  EXPECT_EQ(linkFailure(noChunk, {clusterRun(1)}, layout), "ClusterRun is only available in dual GC");
  // A layout handed in directly is held to its block as well.
  gcs::StartInfoLayout outside = layout;
  outside.core_imem_addr_offset[3] = 8;
  EXPECT_EQ(linkFailure(abi, {runLocal(16)}, outside),
            "ABI lc_start_info offset 'core3_imem_addr' is outside the block (>= words)");
  // The same bad layout is accepted here, because without a RunLocal no start-info block is
  // written.
  EXPECT_NO_THROW(gcs::LinkScenario(abi, {runGlobal(16)}, false, outside, false));

  // An op the interface does not describe is a std::runtime_error.
  gcs::GcAbi noCopy = abi;
  noCopy.ops.erase("COPY_DATA");
  EXPECT_EQ(failureOf<std::runtime_error>([&] { build(noCopy, {{copyData(0x10, 0x20, 0x30)}}); }),
            "op not in ABI: COPY_DATA");
  // A copy of size 0 lowers to no op at all, so the interface need not describe COPY_DATA.
  EXPECT_NO_THROW(build(noCopy, {{copyData(0x10, 0x20, 0)}}));
  // The NOP is used only where a scenario pads: after three ops of four
  // words behind the first three words, a fourth must start a new chunk.
  gcs::GcAbi noNop = abi;
  noNop.ops.erase("NOP");
  EXPECT_NO_THROW(build(noNop, {{}}));
  const gcs::HLOp copy = copyData(0x10, 0x20, 0x30);
  // 3 + 3 * 4 = 15 words precede the fourth copy. Its words 15 to 18 would cross a chunk boundary,
  // so padding is needed and the absent NOP is looked up.
  EXPECT_EQ(failureOf<std::runtime_error>([&] { build(noNop, {{runGlobal(16), copy, copy, copy, copy}}); }),
            "op not in ABI: NOP");
  // Core 16 is the first value that a 4-bit field, which holds 0 to 15, cannot take.
  EXPECT_EQ(buildFailure(abi, {{runLocalOnCore(64, 16)}}), "RUN_LOCAL_ON_CORE param 'core' > 4bit — cannot encode");
}

// A description whose ops the builder cannot encode is read and kept whole;
// the scenarios that do not use those ops build, and one that does is
// refused by the builder, with the op named.
TEST(BuildScenarios, OpsItCannotEncodeRefuseOnlyTheScenariosThatUseThem) {
  json document = fullAbiDocument();
  // The loop variable is a reference, so the sizes are changed in the document itself before it is
  // dumped and parsed.
  for (json& op : document["ops"]) {
    if (op["name"] == "COPY_DATA") op["words"] = 0;
    if (op["name"] == "RUN_CLUSTER") op["words"] = 257;
    if (op["name"] == "DEBUG_MARK") op["words"] = 4294967295u;
  }
  const gcs::GcAbi abi = gcs::parseAbi(document.dump());
  EXPECT_EQ(abi.ops.at("COPY_DATA").words, 0u);
  EXPECT_EQ(abi.ops.at("RUN_CLUSTER").words, 257u);

  // Uses none of the three resized ops: the copy has size 0 and so leaves no COPY_DATA behind. The
  // DMA size is set twice because 100 rounds up to 128 while the later run needs 64.
  const std::vector<gcs::HLOp> single = {runGlobal(100), runLocal(16), syncOp(), runLocalOnCore(64, 2),
                                         copyData(0x10, 0x20, 0)};
  const std::vector<gcs::LinkedScenario> linked = build(abi, {single});
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(opNamesOf(linked[0], abi), (Names{"SET_IMEM_DMA_SIZE", "RUN_GLOBAL", "RUN_LOCAL", "WAIT_LOCAL",
                                              "SET_IMEM_DMA_SIZE", "RUN_LOCAL_ON_CORE", "HALT"}));
  EXPECT_EQ(build(abi, {{syncOp()}, {syncOp()}}).size(), 2u);

  EXPECT_EQ(buildFailure(abi, {{runGlobal(1), copyData(0x10, 0x20, 0x30)}}),
            "COPY_DATA: op of 0 words — cannot encode (1 to 256)");
  EXPECT_EQ(buildFailure(abi, {{clusterRun(64)}, {clusterRun(64)}}),
            "RUN_CLUSTER: op of 257 words — cannot encode (1 to 256)");
}

TEST(LinkScenario, ImageSizeLimit) {
  // Ops this long, which the document reader stores, are refused by the
  // image's size before anything is allocated.
  const std::string tooLarge = "scenario blob exceeds 4GiB (command area + payload slots)";
  gcs::GcAbi abi = fullAbi();
  // 0x40000000 words of four bytes are exactly 2^32 bytes, so HALT alone reaches the limit.
  abi.ops["HALT"].words = 0x40000000;
  EXPECT_EQ(buildFailure(abi, {{}}), tooLarge);
  // HALT now takes 0xFFFFFFC0 bytes, 64 short of 4 GiB. The words before it and the payload slot
  // push the image over.
  abi.ops["HALT"].words = 0x3FFFFFF0;
  EXPECT_EQ(buildFailure(abi, {{runGlobal(64)}}), tooLarge);
  // The words before HALT would wrap a 32-bit word count to a small number, so this passes only
  // with a wider sum. The size message, not the encoder's 1 to 256 message, shows that the image
  // size is tested first.
  abi.ops["HALT"].words = 0xFFFFFFFF;
  EXPECT_EQ(buildFailure(abi, {{syncOp(), syncOp()}}), tooLarge);
}

}  // namespace
