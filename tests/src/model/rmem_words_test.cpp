// RMEM words wherever a compiler may put them in the core's RMEM, as far as
// the hardware description lets it reach: every request writes the words
// the bundle names and the program reads its parameters there. Words side
// by side, or a few apart, go in one write; words far apart cost a request
// their own bytes, not the words between them. A word past the core's RMEM
// would land in another memory of the card: such a file is refused when it
// is created.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "card_program.h"
#include "described_regions.h"
#include "kept_files_fixture.h"

namespace keptfiles {
namespace {

constexpr uint64_t kRmemBase = 0x100C00000;  // core 0's RMEM on both cards here
constexpr int64_t kChannels = 64;

// Where core 0's RMEM ends: at the next memory the description gives.
uint64_t rmemEnd(const zktest::Hardware& hardware) {
  for (const zktest::DescribedRegion& region : zktest::describedRegions())
    if (std::string(region.hardware) == hardware.name && region.base == kRmemBase) return region.end;
  ADD_FAILURE() << "no RMEM of core 0 described for " << hardware.name;
  return kRmemBase;
}

// The program: n tokens (n read from RMEM word `lengthWord`) of the input,
// each value plus one, to the output.
CardProgram addOneToTokens(uint32_t lengthWord) {
  return [lengthWord](emu::ProgramContext& context, const kpx::Bundle& bundle) {
    uint32_t n = 0;
    if (!readRmemWord(context, lengthWord, n)) return false;
    const std::vector<kpx::Target>& inputs = bundle.getInputs()[0].targets;
    const std::vector<kpx::Target>& outputs = bundle.getOutputs()[0].targets;
    std::vector<int8_t> tokens(n * kChannels);
    for (size_t t = 0; t < inputs.size() && t < outputs.size(); ++t) {
      if (!placedOn(inputs[t], context.core())) continue;
      if (!context.read(inputs[t].address, tokens.data(), tokens.size())) return false;
      for (int8_t& value : tokens) value = static_cast<int8_t>(value + 1);
      if (!context.write(outputs[t].address, tokens.data(), tokens.size())) return false;
    }
    return true;
  };
}

// A bundle of int8 tokens of 64 channels, up to 8 of them, its length in
// RMEM word `lengthWord` beside the DRAM base offset in word 0.
kpx::Bundle tokenBundle(const zktest::Hardware& hardware, uint32_t lengthWord) {
  ModelSpec spec;
  spec.hardware = hardware;
  spec.shape = {1, 1, kChannels};
  kpx::Bundle bundle = inferBundle(spec);
  governLength(bundle, kpx::Axis::Width, 8);
  bundle.setRmemIds({{kpx::RmemType::SequenceLength, lengthWord, 1.0f, 0.0f}, {kpx::RmemType::DramBaseOffset, 0}});
  return bundle;
}

// The RMEM writes of the card's journal after `after`: address and size.
std::vector<std::pair<uint64_t, uint64_t>> rmemWritesAfter(const emu::Journal& journal, uint64_t after) {
  emu::EventFilter filter;
  filter.kind = emu::EventKind::Write;
  filter.section = "RMEM";
  filter.after = after;
  std::vector<std::pair<uint64_t, uint64_t>> writes;
  for (const emu::Event& event : journal.select(filter)) writes.emplace_back(event.address, event.size);
  return writes;
}

struct Placed {
  const char* what;
  zktest::Hardware hardware;
  // The length word, counted back from the end of the core's RMEM when
  // `fromEnd` is set.
  uint64_t word;
  bool fromEnd = false;
};

TEST(RmemWords, WordsAnywhereInTheCoresRmemRunRightAndCostOnlyTheirOwnBytes) {
  const Placed cases[] = {
      {"beside the base offset", zktest::kTarsaRB, 5},
      {"64 words after it, one write", zktest::kTarsaRB, 65},
      {"65 words after it, two writes", zktest::kTarsaRB, 66},
      {"the core's last RMEM word", zktest::kTarsaRB, 1, true},
      // The bellmir driver writes on-chip memory within the first MiB of
      // each memory the description gives.
      {"the last RMEM word a bellmir driver reaches", zktest::kBellmirRB, (1u << 20) / 4 - 1},
      {"64 words after the base offset on a bellmir card", zktest::kBellmirRB, 65},
  };
  for (const Placed& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t words = (rmemEnd(c.hardware) - kRmemBase) / 4;
    const auto lengthWord = static_cast<uint32_t>(c.fromEnd ? words - c.word : c.word);
    KeptModel kept(c.hardware, tokenBundle(c.hardware, lengthWord), addOneToTokens(lengthWord));
    ASSERT_TRUE(kept.ready());
    for (const int64_t n : {1, 3, 8}) {
      SCOPED_TRACE(testing::Message() << n << " tokens");
      std::vector<int8_t> in(static_cast<size_t>(n * kChannels)), expected(in.size());
      for (size_t e = 0; e < in.size(); ++e) {
        in[e] = static_cast<int8_t>(static_cast<int>(e % 37) - 18);
        expected[e] = static_cast<int8_t>(in[e] + 1);
      }
      const emu::Journal& journal = kept.acc().card().journal();
      const std::optional<emu::Event> before = journal.last({});
      const Reply<int8_t> result = request<int8_t, int8_t>(kept.model(), {{1, n, kChannels}}, {in});
      ASSERT_EQ(result.status, StatusCode::OK);
      EXPECT_EQ(result.values.at(0), expected);
      // Words up to 64 apart go as one write, the words between zero; the
      // rest each as their own.
      const std::vector<std::pair<uint64_t, uint64_t>> joined{{kRmemBase, 4 * (uint64_t{lengthWord} + 1)}};
      const std::vector<std::pair<uint64_t, uint64_t>> apart{{kRmemBase, 4},
                                                             {kRmemBase + 4 * uint64_t{lengthWord}, 4}};
      EXPECT_EQ(rmemWritesAfter(journal, before ? before->seq : 0), lengthWord <= 65 ? joined : apart);
    }
  }
}

TEST(RmemWords, AWordPastTheCoresRmemIsRefusedByName) {
  struct Past {
    const char* what;
    zktest::Hardware hardware;
    uint64_t beyond;  // words past the end of the core's RMEM
  };
  const Past cases[] = {
      {"the first word after the RMEM", zktest::kTarsaRB, 0},
      {"four million words on", zktest::kTarsaRB, 4'000'000},
      {"the first word after a bellmir core's RMEM", zktest::kBellmirRB, 0},
  };
  for (const Past& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t words = (rmemEnd(c.hardware) - kRmemBase) / 4;
    const auto lengthWord = static_cast<uint32_t>(words + c.beyond);
    KeptModel kept(c.hardware, tokenBundle(c.hardware, lengthWord), addOneToTokens(lengthWord));
    EXPECT_EQ(kept.created(), StatusCode::Model_BrokenKPX);
    EXPECT_EQ(kept.errors(), std::vector<std::string>{fmt::format(
                                 "RMEM word {} lies past the RMEM of core 0x10001, which holds {} words.",
                                 lengthWord, words)});
  }
}

}  // namespace
}  // namespace keptfiles
