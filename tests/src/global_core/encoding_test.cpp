// Packing of scenario ops into command words and the chunk rule.

#include <gtest/gtest.h>

#include <iterator>
#include <stdexcept>

#include "emu/scenario_decoder.h"
#include "global_core/link_error.h"
#include "global_core/scenario_encoding.h"
#include "scenario_test_support.h"

namespace {

using namespace gc_test;
using emu::gc::kOpNames;

gcs::AbiField abiField(const std::string& name, uint32_t bit, uint32_t width) { return {name, bit, width, false, 0}; }
gcs::AbiField fixed(const std::string& name, uint32_t bit, uint32_t width, uint32_t value) {
  return {name, bit, width, true, value};
}

gcs::ScenarioOp op(gcs::Op code, std::vector<gcs::ScenarioParam> params = {}) {
  gcs::ScenarioOp result;
  result.op = code;
  for (const gcs::ScenarioParam& param : params) result.params[result.param_count++] = param;
  return result;
}

std::vector<uint32_t> pack(const gcs::OpLayout& layout, const gcs::ScenarioOp& scenarioOp) {
  std::vector<uint32_t> words;
  gcs::packOpFields(layout, scenarioOp, words);
  return words;
}

std::string packFailure(const gcs::OpLayout& layout, const gcs::ScenarioOp& scenarioOp) {
  return failureOf<gcs::LinkError>([&] { pack(layout, scenarioOp); });
}

TEST(PackOpFields, PlacesEachFieldInItsWord) {
  const gcs::OpLayout layout{
      3, {fixed("opcode", 24, 8, 0xA5), abiField("a", 0, 4), abiField("b", 36, 12), abiField("c", 64, 32), abiField("d", 4, 0)}};
  const gcs::ScenarioOp scenarioOp = op(gcs::Op::CopyData, {{"c", 0xDEADBEEF}, {"b", 0xFFF}, {"a", 9}, {"d", 0}});
  EXPECT_EQ(pack(layout, scenarioOp), (std::vector<uint32_t>{0xA5000009, 0x0000FFF0, 0xDEADBEEF}));

  // The words are appended behind what the vector holds.
  std::vector<uint32_t> words = {7};
  gcs::packOpFields(layout, scenarioOp, words);
  EXPECT_EQ(words, (std::vector<uint32_t>{7, 0xA5000009, 0x0000FFF0, 0xDEADBEEF}));

  // Fields are OR-ed together unchecked for overlap.
  EXPECT_EQ(pack({1, {fixed("x", 0, 8, 0xFF), fixed("y", 4, 8, 0xFF)}}, op(gcs::Op::Nop)),
            (std::vector<uint32_t>{0xFFF}));
}

TEST(PackOpFields, ParametersByName) {
  // Only the text of a name counts, the first parameter of a name wins, and
  // parameters no field names are ignored.
  const std::string name = "dram_offset";
  const gcs::OpLayout layout{1, {abiField("dram_offset", 0, 16)}};
  EXPECT_EQ(pack(layout, op(gcs::Op::RunGlobal, {{"unused", 1}, {name.c_str(), 0x1234}, {"dram_offset", 5}})),
            (std::vector<uint32_t>{0x1234}));
  // A fixed value wins over a parameter of the same name.
  EXPECT_EQ(pack({1, {fixed("size", 0, 16, 64)}}, op(gcs::Op::SetImemDmaSize, {{"size", 128}})),
            (std::vector<uint32_t>{64}));
  EXPECT_EQ(packFailure(layout, op(gcs::Op::RunGlobal, {{"size", 1}})), "RUN_GLOBAL: param 'dram_offset' missing");
  // Only the entries in use count.
  gcs::ScenarioOp hidden = op(gcs::Op::RunGlobal);
  hidden.params[0] = {"dram_offset", 3};
  EXPECT_EQ(packFailure(layout, hidden), "RUN_GLOBAL: param 'dram_offset' missing");
}

TEST(PackOpFields, WidthsAndBoundaries) {
  struct Case {
    std::string what;
    gcs::OpLayout layout;
    uint32_t value;
    std::vector<uint32_t> words;  // empty: refused with message
    std::string message;
  };
  const std::string tooWide = "RUN_GLOBAL param 'dram_offset' > ";
  const std::string boundary = "RUN_GLOBAL field 'dram_offset' exceeds word boundary";
  const std::vector<Case> cases = {
      {"width 0 takes 0 and sets nothing", {1, {abiField("dram_offset", 31, 0)}}, 0, {0}, ""},
      {"width 0 refuses 1", {1, {abiField("dram_offset", 0, 0)}}, 1, {}, tooWide + "0bit — cannot encode"},
      {"widest value of 16 bits", {1, {abiField("dram_offset", 16, 16)}}, 0xFFFF, {0xFFFF0000}, ""},
      {"one past 16 bits", {1, {abiField("dram_offset", 16, 16)}}, 0x10000, {}, tooWide + "16bit — cannot encode"},
      {"width 32 in the second word", {2, {abiField("dram_offset", 32, 32)}}, 0xFFFFFFFF, {0, 0xFFFFFFFF}, ""},
      {"width 31 at the top", {1, {abiField("dram_offset", 1, 31)}}, 0x7FFFFFFF, {0xFFFFFFFE}, ""},
      {"width 32 off a word start", {2, {abiField("dram_offset", 8, 32)}}, 1, {}, boundary},
      {"bit past the op's words", {2, {abiField("dram_offset", 64, 1)}}, 1, {}, boundary},
      {"crossing into the next word", {2, {abiField("dram_offset", 30, 4)}}, 1, {}, boundary},
      // Any value passes a width of 32 or more; the boundary test then refuses
      // the field, also when bit and width would wrap a 32-bit sum.
      {"width 40", {2, {abiField("dram_offset", 0, 40)}}, 0xFFFFFFFF, {}, boundary},
      {"width near 2^32", {2, {abiField("dram_offset", 31, 0xFFFFFFFF)}}, 7, {}, boundary},
      {"width 2^32 - 31", {2, {abiField("dram_offset", 63, 0xFFFFFFE1)}}, 7, {}, boundary},
      // The value is tested before the position.
      {"too wide and misplaced", {1, {abiField("dram_offset", 60, 4)}}, 99, {}, tooWide + "4bit — cannot encode"},
  };
  for (const Case& c : cases) {
    const gcs::ScenarioOp scenarioOp = op(gcs::Op::RunGlobal, {{"dram_offset", c.value}});
    if (c.message.empty()) {
      EXPECT_EQ(pack(c.layout, scenarioOp), c.words) << c.what;
    } else {
      EXPECT_EQ(packFailure(c.layout, scenarioOp), c.message) << c.what;
    }
  }
}

// An interface of one-word ops told apart by their top byte, a one-word
// NOP, a three-word and a six-word op.
gcs::GcAbi chunkAbi(uint32_t chunk) {
  gcs::GcAbi abi;
  abi.scenario_chunk = chunk;
  abi.addr_shift = 4;
  abi.ops["NOP"] = {1, {fixed("opcode", 24, 8, 0xEE)}};
  abi.ops["HALT"] = {1, {fixed("opcode", 24, 8, 0x99)}};
  abi.ops["WAIT_LOCAL"] = {1, {fixed("opcode", 24, 8, 0x44)}};
  abi.ops["RUN_GLOBAL"] = {2, {fixed("opcode", 24, 8, 0x66), abiField("dram_offset", 32, 32)}};
  abi.ops["COPY_DATA"] = {
      3, {fixed("opcode", 24, 8, 0xCC), abiField("src", 32, 32), abiField("dst", 64, 32), abiField("size", 0, 16)}};
  abi.ops["RUN_CLUSTER"] = {6, {fixed("opcode", 24, 8, 0x77)}};
  return abi;
}

std::vector<gcs::ScenarioOp> waits(size_t count) { return std::vector<gcs::ScenarioOp>(count, op(gcs::Op::WaitLocal)); }

gcs::ScenarioOp copyOp() { return op(gcs::Op::CopyData, {{"src", 1}, {"dst", 2}, {"size", 3}}); }

TEST(EncodeScenario, OpsDoNotStraddleChunks) {
  const gcs::GcAbi abi = chunkAbi(16);
  std::vector<gcs::ScenarioOp> ops = waits(14);
  ops.push_back(copyOp());
  std::vector<uint32_t> words = gcs::encodeScenario(abi, ops);
  ASSERT_EQ(words.size(), 19u);
  EXPECT_EQ(gcs::CountScenarioWords(abi, ops), 19u);
  EXPECT_EQ(words[13], 0x44000000u);
  EXPECT_EQ(words[14], 0xEE000000u);
  EXPECT_EQ(words[15], 0xEE000000u);
  EXPECT_EQ(words[16], 0xCC000003u);
  EXPECT_EQ(words[17], 1u);
  EXPECT_EQ(words[18], 2u);

  // Two words still fit at word 14.
  ops = waits(14);
  ops.push_back(op(gcs::Op::RunGlobal, {{"dram_offset", 5}}));
  words = gcs::encodeScenario(abi, ops);
  EXPECT_EQ(words.size(), 16u);
  EXPECT_EQ(words[14], 0x66000000u);
  EXPECT_EQ(gcs::CountScenarioWords(abi, ops), 16u);
}

TEST(EncodeScenario, OpLongerThanAChunk) {
  // At a chunk's start a whole chunk of padding goes first, then the op runs
  // on over the boundary.
  const gcs::GcAbi abi = chunkAbi(4);
  const std::vector<gcs::ScenarioOp> ops = {op(gcs::Op::RunCluster), op(gcs::Op::Halt)};
  const std::vector<uint32_t> words = gcs::encodeScenario(abi, ops);
  EXPECT_EQ(words, (std::vector<uint32_t>{0xEE000000, 0xEE000000, 0xEE000000, 0xEE000000, 0x77000000, 0, 0, 0, 0, 0,
                                          0x99000000}));
  EXPECT_EQ(gcs::CountScenarioWords(abi, {op(gcs::Op::RunCluster)}), 10u);
  EXPECT_EQ(gcs::CountScenarioWords(abi, ops), words.size());
}

TEST(EncodeScenario, PaddingComesFromTheNopsFirstWord) {
  gcs::GcAbi abi = chunkAbi(4);
  abi.ops["NOP"] = {2, {fixed("opcode", 24, 8, 0xEE), fixed("tail", 32, 8, 0x11)}};
  std::vector<gcs::ScenarioOp> ops = waits(3);
  ops.push_back(op(gcs::Op::RunGlobal, {{"dram_offset", 9}}));
  EXPECT_EQ(gcs::encodeScenario(abi, ops),
            (std::vector<uint32_t>{0x44000000, 0x44000000, 0x44000000, 0xEE000000, 0x66000000, 9}));
}

TEST(EncodeScenario, Refusals) {
  const gcs::GcAbi abi = chunkAbi(16);
  auto encodeFailure = [](const gcs::GcAbi& withAbi, const std::vector<gcs::ScenarioOp>& ops) {
    return failureOf<gcs::LinkError>([&] { gcs::encodeScenario(withAbi, ops); });
  };
  auto encodeRuntimeFailure = [](const gcs::GcAbi& withAbi, const std::vector<gcs::ScenarioOp>& ops) {
    return failureOf<std::runtime_error>([&] { gcs::encodeScenario(withAbi, ops); });
  };
  auto countFailure = [](const gcs::GcAbi& withAbi, const std::vector<gcs::ScenarioOp>& ops) {
    return failureOf<gcs::LinkError>([&] { gcs::CountScenarioWords(withAbi, ops); });
  };
  const gcs::ScenarioOp unknown = op(static_cast<gcs::Op>(11));
  EXPECT_EQ(encodeFailure(abi, {op(gcs::Op::Halt), unknown}), "unknown Op value");
  EXPECT_EQ(countFailure(abi, {unknown}), "unknown Op value");
  // The first op that fails decides.
  EXPECT_EQ(encodeRuntimeFailure(abi, {op(gcs::Op::RunLocal), unknown}), "op not in ABI: RUN_LOCAL");
  EXPECT_EQ(encodeFailure(abi, {unknown, op(gcs::Op::RunLocal)}), "unknown Op value");
  EXPECT_EQ(failureOf<std::runtime_error>([&] { gcs::CountScenarioWords(abi, {op(gcs::Op::SyncCluster)}); }),
            "op not in ABI: SYNC_CLUSTER");
  EXPECT_EQ(failureOf<std::runtime_error>([&] { gcs::findOpLayout(abi, static_cast<gcs::Op>(200)); }),
            "op not in ABI: ?");

  gcs::GcAbi noChunk = abi;
  noChunk.scenario_chunk = 0;
  EXPECT_EQ(encodeFailure(noChunk, {op(gcs::Op::Halt)}), "scenario_chunk cannot be 0");
  EXPECT_EQ(countFailure(noChunk, {op(gcs::Op::Halt)}), "scenario_chunk cannot be 0");

  // The padding word is made only when an op needs padding before it: the
  // NOP is then an op the scenario uses, refused as any other is.
  std::vector<gcs::ScenarioOp> padded = waits(15);
  padded.push_back(copyOp());
  gcs::GcAbi noNop = abi;
  noNop.ops.erase("NOP");
  EXPECT_EQ(gcs::encodeScenario(noNop, {op(gcs::Op::Halt)}), (std::vector<uint32_t>{0x99000000}));
  EXPECT_EQ(encodeRuntimeFailure(noNop, padded), "op not in ABI: NOP");
  EXPECT_EQ(gcs::CountScenarioWords(noNop, {op(gcs::Op::Halt)}), 1u);
  gcs::GcAbi openNop = abi;
  openNop.ops["NOP"].fields.push_back(abiField("filler", 0, 8));
  EXPECT_EQ(gcs::encodeScenario(openNop, {op(gcs::Op::Halt)}), (std::vector<uint32_t>{0x99000000}));
  EXPECT_EQ(encodeFailure(openNop, padded), "NOP: param 'filler' missing");
  EXPECT_EQ(encodeFailure(abi, {copyOp(), op(gcs::Op::CopyData, {{"src", 1}, {"dst", 2}, {"size", 0x10000}})}),
            "COPY_DATA param 'size' > 16bit — cannot encode");
}

// The interface may describe an op of no words or of very many; a scenario
// is refused with the builder's own error only when it uses one (the NOP
// when it pads), before the op's words are made, so that no layout's size
// is ever allocated. The bound itself encodes.
TEST(EncodeScenario, OpSizesThatCannotBeEncoded) {
  const auto cannot = [](const std::string& name, uint64_t words) {
    return name + ": op of " + std::to_string(words) + " words — cannot encode (1 to 256)";
  };
  struct Case {
    std::string what;
    std::string op;
    uint32_t words;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"an op of no words", "RUN_GLOBAL", 0, cannot("RUN_GLOBAL", 0)},
      {"a HALT of no words", "HALT", 0, cannot("HALT", 0)},
      {"one word past the bound", "RUN_GLOBAL", 257, cannot("RUN_GLOBAL", 257)},
      {"the largest size", "HALT", 0xFFFFFFFF, cannot("HALT", 0xFFFFFFFF)},
      // A scenario uses the NOP where it pads, and only there.
      {"a NOP of no words", "NOP", 0, cannot("NOP", 0)},
      {"a NOP past the bound", "NOP", 257, cannot("NOP", 257)},
      {"the largest NOP", "NOP", 0xFFFFFFFF, cannot("NOP", 0xFFFFFFFF)},
  };
  const std::vector<gcs::ScenarioOp> used = {op(gcs::Op::RunGlobal, {{"dram_offset", 5}}), op(gcs::Op::Halt)};
  // Fifteen one-word ops, then one of two words, which pads first.
  std::vector<gcs::ScenarioOp> padded = waits(15);
  padded.push_back(op(gcs::Op::RunGlobal, {{"dram_offset", 5}}));
  for (const Case& c : cases) {
    gcs::GcAbi abi = chunkAbi(16);
    abi.ops[c.op].words = c.words;
    abi.ops[c.op].fields.clear();
    const bool nop = c.op == "NOP";
    EXPECT_EQ(failureOf<gcs::LinkError>([&] { gcs::encodeScenario(abi, nop ? padded : used); }), c.message)
        << c.what;
    // Ops the scenario does not use are not looked at: a scenario that
    // needs no padding uses no NOP.
    const std::vector<gcs::ScenarioOp> unused = nop ? used : std::vector<gcs::ScenarioOp>{op(gcs::Op::WaitLocal)};
    const std::vector<uint32_t> words =
        nop ? std::vector<uint32_t>{0x66000000, 5, 0x99000000} : std::vector<uint32_t>{0x44000000};
    EXPECT_EQ(gcs::encodeScenario(abi, unused), words) << c.what;
  }
  // Ops are checked in order, each where the first pass meets it.
  gcs::GcAbi abi = chunkAbi(16);
  abi.ops["HALT"].words = 0;
  const gcs::ScenarioOp unknown = op(static_cast<gcs::Op>(11));
  EXPECT_EQ(failureOf<gcs::LinkError>([&] { gcs::encodeScenario(abi, {op(gcs::Op::Halt), unknown}); }),
            cannot("HALT", 0));
  EXPECT_EQ(failureOf<gcs::LinkError>([&] { gcs::encodeScenario(abi, {unknown, op(gcs::Op::Halt)}); }),
            "unknown Op value");

  // 256 words encode: at a chunk's start a whole chunk of padding first.
  abi = chunkAbi(16);
  abi.ops["RUN_CLUSTER"].words = 256;
  const std::vector<uint32_t> words = gcs::encodeScenario(abi, {op(gcs::Op::RunCluster), op(gcs::Op::Halt)});
  ASSERT_EQ(words.size(), 16u + 256u + 1u);
  EXPECT_EQ(words[15], 0xEE000000u);
  EXPECT_EQ(words[16], 0x77000000u);
  EXPECT_EQ(words[16 + 256], 0x99000000u);
  abi.ops["NOP"] = {256, {fixed("opcode", 24, 8, 0xEE)}};
  EXPECT_EQ(gcs::encodeScenario(abi, {op(gcs::Op::Halt)}), (std::vector<uint32_t>{0x99000000}));
  EXPECT_EQ(gcs::encodeScenario(abi, padded).at(15), 0xEE000000u) << "the largest NOP pads with its first word";
}

TEST(EncodeScenario, CountsDoNotWrap) {
  // The count is true for any op the interface describes, however long,
  // rather than wrapped; the encoder refuses such ops itself.
  gcs::GcAbi abi = chunkAbi(0xFFFFFFFF);
  abi.ops["RUN_CLUSTER"] = {0xFFFFFFFF, {}};
  const std::vector<gcs::ScenarioOp> ops(3, op(gcs::Op::RunCluster));
  EXPECT_EQ(gcs::CountScenarioWords(abi, ops), 3 * uint64_t{0xFFFFFFFF});
  abi.scenario_chunk = 16;
  // 16 words of padding before the first, 1 before each of the others.
  EXPECT_EQ(gcs::CountScenarioWords(abi, ops), 18 + 3 * uint64_t{0xFFFFFFFF});
}

TEST(OpNames, EveryCode) {
  for (size_t code = 0; code < std::size(kOpNames); ++code) {
    EXPECT_STREQ(gcs::opName(static_cast<gcs::Op>(code)), kOpNames[code]);
  }
  EXPECT_STREQ(gcs::opName(static_cast<gcs::Op>(11)), "?");
  EXPECT_STREQ(gcs::opName(static_cast<gcs::Op>(255)), "?");
}

}  // namespace
