// Programs on the card's cores: what they see, when their effects land,
// the library of small programs, and the interpreter of instruction words
// through which a wrong patch or a wrong RMEM image gives a wrong output.

#include "emu/programs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "emu/address_map.h"
#include "emu/card_model.h"
#include "emu/isa.h"
#include "core_ids.h"
#include "emulated_card.h"

namespace {

using namespace devtest;
using emu::CardModel;
using emu::WaitResult;
using emu::programs::EchoRecord;
using quenlark::Cluster;
using quenlark::Core;
using quenlark::CoreId;
namespace isa = emu::isa;
using namespace std::chrono_literals;

constexpr uint64_t kImem00 = 0x100800000;  // tarsa-rb, cluster 0 core 0
constexpr uint64_t kRmem00 = 0x100C00000;
constexpr uint64_t kRmem01 = 0x101C00000;  // core 1

// A tarsa-rb card with one block of DDR for inputs and outputs.
struct Card {
  Card() : card(emu::addressMapFor("tarsa-rb")), block(*card.allocateBlock(0x10000)) {}
  ~Card() {
    card.freeBlock(block);
    zktest::expectCardClean(card);
  }
  bool run(CoreId core) { return card.start(core) && card.wait(core, 10s) == WaitResult::Done; }
  template <typename T>
  T at(uint64_t address) {
    T value{};
    EXPECT_TRUE(card.read(address, &value, sizeof value));
    return value;
  }
  std::vector<uint8_t> bytes(uint64_t address, size_t size) {
    std::vector<uint8_t> v(size);
    EXPECT_TRUE(card.read(address, v.data(), size));
    return v;
  }
  void load(uint64_t address, const std::vector<uint64_t>& program) {
    const auto bytes = isa::bytesOf(program);
    ASSERT_TRUE(card.write(address, bytes.data(), bytes.size()));
  }
  CardModel card;
  uint64_t block;
};

TEST(ProgramsTest, EffectsLandWhenTheRunCompletesAndOnlyThen) {
  Card c;
  const auto input = zktest::pattern(64, 3);
  ASSERT_TRUE(c.card.write(c.block, input.data(), input.size()));
  c.card.attachProgram(c00, emu::programs::copy(c.block, c.block + 0x100, 64));
  c.card.setLatency(c00, 40ms);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.card.start(c00));
  const auto early = c.bytes(c.block + 0x100, 64);
  if (std::chrono::steady_clock::now() - start < 40ms) {
    EXPECT_EQ(early, std::vector<uint8_t>(64, 0));
  }
  ASSERT_EQ(c.card.wait(c00, 10s), WaitResult::Done);
  EXPECT_EQ(c.bytes(c.block + 0x100, 64), input);
  // Reads between a program's writes see them; the card sees none of them
  // until the end.
  c.card.attachProgram(c00, [&](emu::ProgramContext& context) {
    const uint32_t value = 0xABCD;
    uint32_t back = 0;
    return context.write(c.block + 0x200, &value, 4) && context.read(c.block + 0x1FE, &back, 4) &&
           back == 0xABCD0000u && c.at<uint32_t>(c.block + 0x200) == 0;
  });
  EXPECT_TRUE(c.run(c00));
  EXPECT_EQ(c.at<uint32_t>(c.block + 0x200), 0xABCDu);

  // Stopped, reset, failed or hung runs leave nothing.
  c.card.attachProgram(c00, emu::programs::addOne(c.block, c.block + 0x300, 64));
  c.card.setLatency(c00, 0us);
  c.card.setFate(c00, emu::CoreFate::Fail);
  EXPECT_FALSE(c.run(c00));
  c.card.setFate(c00, emu::CoreFate::Hang);
  ASSERT_TRUE(c.card.start(c00));
  EXPECT_EQ(c.card.wait(c00, 5ms), WaitResult::TimedOut);
  EXPECT_TRUE(c.card.resetCore(c00));
  c.card.setFate(c00, emu::CoreFate::Finish);
  c.card.setLatency(c00, 1h);
  ASSERT_TRUE(c.card.start(c00));
  ASSERT_TRUE(c.card.writeRegister32(c.card.registersOf(c00)->control, 8));
  EXPECT_EQ(c.card.wait(c00, 5ms), WaitResult::TimedOut);
  EXPECT_EQ(c.bytes(c.block + 0x300, 64), std::vector<uint8_t>(64, 0));
  EXPECT_EQ(c.card.journal().count({.kind = emu::EventKind::Write, .origin = emu::Origin::Program}), 2u);
}

// Two programs on two cores that share a word: core 0's writes it, lets
// core 1's write it over, and reads it back. A card that lands writes when
// the run completes shows core 0 its own value; a stepping one lands each
// write as it is made, so core 0 reads core 1's, as on a real card.
TEST(ProgramsTest, ASteppingCardLandsEachWriteAsItIsMade) {
  struct Row {
    bool stepping;
    uint32_t seen;  // what core 0 reads back
  };
  for (const Row row : {Row{false, 0xA}, Row{true, 0xB}}) {
    SCOPED_TRACE(row.stepping ? "stepping" : "landing at the end");
    Card c;
    if (row.stepping) c.card.setStepping(0us);
    std::mutex mutex;
    std::condition_variable changed;
    int stage = 0;
    const auto reach = [&](int next) {
      std::lock_guard<std::mutex> lock(mutex);
      stage = next;
      changed.notify_all();
    };
    const auto await = [&](int wanted) {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return stage >= wanted; });
    };
    uint32_t seen = 0;
    c.card.attachProgram(c00, [&](emu::ProgramContext& context) {
      const uint32_t mine = 0xA;
      if (!context.write(c.block, &mine, 4)) return false;
      reach(1);
      await(2);
      return context.read(c.block, &seen, 4);
    });
    c.card.attachProgram(c01, [&](emu::ProgramContext& context) {
      await(1);
      const uint32_t theirs = 0xB;
      const bool written = context.write(c.block, &theirs, 4);
      reach(2);
      return written;
    });
    std::thread first([&] { EXPECT_TRUE(c.run(c00)); });
    EXPECT_TRUE(c.run(c01));
    first.join();
    EXPECT_EQ(seen, row.seen);
    // Each write is entered as its core's, whenever it landed.
    for (const CoreId core : {c00, c01}) {
      const auto writes = c.card.journal().select({.kind = emu::EventKind::Write, .origin = emu::Origin::Program});
      EXPECT_EQ(std::count_if(writes.begin(), writes.end(), [&](const emu::Event& e) { return e.byCore == core; }), 1);
    }
  }

  // The pause follows every write: three writes take three pauses at least.
  Card c;
  c.card.setStepping(5ms);
  c.card.attachProgram(c00, [&](emu::ProgramContext& context) {
    const uint8_t byte = 1;
    for (uint64_t k = 0; k < 3; ++k)
      if (!context.write(c.block + k, &byte, 1)) return false;
    return true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.run(c00));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);
  EXPECT_EQ(c.bytes(c.block, 4), (std::vector<uint8_t>{1, 1, 1, 0}));
}

TEST(ProgramsTest, AProgramSeesItsCoreClaimRunAndSections) {
  Card c;
  const auto claim = c.card.claim(c01);
  ASSERT_TRUE(claim.has_value());
  c.card.attachProgram(c01, emu::programs::echo(c.block));
  EXPECT_TRUE(c.run(c01));
  ASSERT_TRUE(c.card.start(c01, 0x7700));
  ASSERT_EQ(c.card.wait(c01, 10s), WaitResult::Done);
  const auto record = c.at<EchoRecord>(c.block);
  EXPECT_EQ(record.cluster, 0x10000u);
  EXPECT_EQ(record.core, 2u);
  EXPECT_EQ(record.lockId, claim->id);
  EXPECT_EQ(record.runIndex, 2u);
  EXPECT_EQ(record.commandQueueAddress, 0x7700u);
  ASSERT_TRUE(c.card.release(c01));

  // One program on every core leaves one record per core, in its own RMEM;
  // an unclaimed core runs under no claim.
  for (const CoreId core : {c00, c01, c0g}) c.card.attachProgram(core, emu::programs::echoInto("RMEM", 0x40));
  for (const CoreId core : {c00, c01, c0g}) EXPECT_TRUE(c.run(core));
  EXPECT_EQ(c.at<EchoRecord>(kRmem00 + 0x40).core, 1u);
  EXPECT_EQ(c.at<EchoRecord>(kRmem01 + 0x40).runIndex, 3u);
  EXPECT_EQ(c.at<EchoRecord>(kRmem01 + 0x40).lockId, 0u);
  EXPECT_EQ(c.at<EchoRecord>(0x108C00040).core, 0xFFFEu) << "the global core's own RMEM";

  c.card.attachProgram(c00, [](emu::ProgramContext& context) {
    const auto imem = context.section("IMEM");
    return imem && imem->address == kImem00 && imem->size == 0x100000 && context.section("DDR") &&
           context.section("DDR")->address == 0x800000000 && !context.section("L3SRAM") &&
           context.hardwareName() == "tarsa-rb";
  });
  EXPECT_TRUE(c.run(c00));
}

// Relocation patches the words that hold addresses; the program then moves
// the bytes from and to where the words say, with the activation offsets
// the RMEM image holds added on. A wrong patch or a wrong RMEM value moves
// the wrong bytes.
TEST(ProgramsTest, TheInterpreterMovesWhatItsWordsAndRmemSay) {
  Card c;
  const uint64_t in = c.block + 0x1000, out = c.block + 0x3000;
  const auto input = zktest::pattern(96, 50);
  ASSERT_TRUE(c.card.write(in + 0x40, input.data(), input.size()));
  isa::ProgramBuilder builder("tarsa-rb");
  builder.marker()
      .rmem(5, 0x40)  // the input offset
      .rmem(6, 96)    // the length
      .source(in)
      .target(out)
      .addRmemToSource(5)
      .addRmemToTarget(7)  // the output offset, which the runtime writes
      .lengthFromRmem(6)
      .addOne(0)
      .filler(2);
  const auto program = builder.close();
  c.load(kImem00, program);
  ASSERT_TRUE(c.card.write(kRmem00 + 4 * 7, std::vector<uint8_t>{0x20, 0, 0, 0}.data(), 4));
  c.card.attachProgram(c00, emu::programs::interpreter());
  ASSERT_TRUE(c.run(c00));
  auto expected = input;
  for (auto& b : expected) ++b;
  EXPECT_EQ(c.bytes(out + 0x20, 96), expected);
  EXPECT_EQ(c.at<uint32_t>(kRmem00 + 4 * 5), 0x40u) << "the program's own RMEM writes land";
  // Where the builder put the addresses, as relocation records list them.
  const auto& sites = builder.sites();
  EXPECT_EQ(sites.at(in).lowWords, std::vector<uint32_t>{5});
  EXPECT_EQ(sites.at(in).highWords, std::vector<uint32_t>{6});
  EXPECT_EQ(sites.at(out).lowWords, std::vector<uint32_t>{7});

  // The same program relocated to other addresses by patching those words.
  auto patched = program;
  const uint64_t in2 = c.block + 0x5000;
  patched[5] = (patched[5] & ~uint64_t{0xFFFFFFFF}) | static_cast<uint32_t>(in2);
  c.load(kImem00, patched);
  const auto other = zktest::pattern(96, 9);
  ASSERT_TRUE(c.card.write(in2 + 0x40, other.data(), other.size()));
  ASSERT_TRUE(c.run(c00));
  expected = other;
  for (auto& b : expected) ++b;
  EXPECT_EQ(c.bytes(out + 0x20, 96), expected);
  // A patch that forgets the high word sends the move elsewhere: here, out
  // of the card's memory, which fails the run and says why.
  patched[6] = isa::word(isa::kSourceHigh, 0x77);
  c.load(kImem00, patched);
  EXPECT_FALSE(c.run(c00));
  const auto faults = c.card.faults();
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[0].reason, "outside every region");
  EXPECT_EQ(faults[1].reason.rfind("program: a move from 0x77", 0), 0u) << faults[1].reason;
  c.card.clearFaults();
}

TEST(ProgramsTest, HighBytesCallsAndTheBellmirRaRmemForm) {
  // On bellmir-ra the RMEM index sits in bits 38 up.
  CardModel ra(emu::addressMapFor("bellmir-ra"));
  const uint64_t block = *ra.allocateBlock(0x4000);
  isa::ProgramBuilder callee("bellmir-ra");
  const auto body = callee.marker().rmem(9, 0x5A5A).sourceAndTarget(block, block + 0x100).copy(8).close();
  isa::ProgramBuilder caller("bellmir-ra");
  const auto main = caller.marker().source(block + 0x1000).call().close();
  EXPECT_EQ(isa::rmemWrite(9, "bellmir-ra"), 0x7500000600000000ull | (uint64_t{9} << 38));
  EXPECT_EQ(isa::rmemWrite(9, "TARSA-RB"), 0x7480018000000009ull);
  // The fixed bits of the bellmir-ra form are no part of the index.
  EXPECT_EQ(isa::rmemIndex(isa::rmemWrite(0x3FFFF, "bellmir-ra"), "bellmir-ra"), 0x3FFFFu);
  const auto bodyBytes = isa::bytesOf(body), mainBytes = isa::bytesOf(main);
  ASSERT_TRUE(ra.write(block + 0x1000, bodyBytes.data(), bodyBytes.size()));
  ASSERT_TRUE(ra.write(kImem00, mainBytes.data(), mainBytes.size()));
  const uint64_t data = 0x1122334455667788;
  ASSERT_TRUE(ra.write(block, &data, 8));
  ra.attachProgram(c00, emu::programs::interpreter());
  ASSERT_TRUE(ra.start(c00));
  ASSERT_EQ(ra.wait(c00, 10s), WaitResult::Done);
  uint64_t copied = 0;
  uint32_t rmem = 0;
  ASSERT_TRUE(ra.read(block + 0x100, &copied, 8));
  ASSERT_TRUE(ra.read(kRmem00 + 4 * 9, &rmem, 4));
  EXPECT_EQ(copied, data);
  EXPECT_EQ(rmem, 0x5A5Au);
  const auto& sites = callee.sites();
  EXPECT_EQ(sites.at(block).highByte0, std::vector<uint32_t>{5});
  EXPECT_EQ(sites.at(block + 0x100).highByte1, std::vector<uint32_t>{5});
  ASSERT_TRUE(ra.freeBlock(block));
  zktest::expectCardClean(ra);
}

// A program started by another runs once the starter reaches its closing
// word: it reads the RMEM words the starter wrote in front of that word
// (the length here), where a call made at the same place reads RMEM as the
// run found it.
TEST(ProgramsTest, AStartedProgramRunsAtTheClosingWordAfterTheRmemWritesBeforeIt) {
  for (const bool start : {true, false}) {
    SCOPED_TRACE(start ? "start" : "call");
    Card c;
    const uint64_t body = c.block + 0x1000, in = c.block, out = c.block + 0x100;
    isa::ProgramBuilder callee("tarsa-rb");
    c.load(body, callee.marker().sourceAndTarget(in, out).lengthFromRmem(9).copy(0).close());
    isa::ProgramBuilder caller("tarsa-rb");
    caller.marker().source(body);
    if (start) caller.start();
    else caller.call();
    c.load(kImem00, caller.rmem(9, 8).close());
    const uint64_t data = 0x1122334455667788;
    ASSERT_TRUE(c.card.write(in, &data, 8));
    c.card.attachProgram(c00, emu::programs::interpreter());
    ASSERT_TRUE(c.run(c00));
    EXPECT_EQ(c.at<uint64_t>(out), start ? data : 0u);
    EXPECT_EQ(c.at<uint32_t>(kRmem00 + 4 * 9), 8u);
  }
}

TEST(ProgramsTest, TheInterpreterRefusesMalformedPrograms) {
  struct Case {
    const char* name;
    std::vector<uint64_t> program;
    std::string why;
  };
  const Case cases[] = {
      {"unknown word", {isa::word(isa::kMarker, 0), isa::word(63, 1), isa::word(isa::kClose, 0)},
       "program: unknown word 0xfc00000000000001"},
      {"RMEM write without its value", {isa::word(isa::kMarker, 0), isa::rmemWrite(1, "tarsa-rb")},
       "program: an RMEM write without its value word"},
      {"no marker", {isa::value(1), isa::word(isa::kClose, 0)}, "program: a closing word before any marker"},
      {"calls itself", {isa::word(isa::kMarker, 0), isa::word(isa::kSourceLow, 0x00800000),
                        isa::word(isa::kSourceHigh, 1), isa::word(isa::kCall, 0)},
       "program: calls nested too deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Card card;
    card.load(kImem00, c.program);
    card.card.attachProgram(c00, emu::programs::interpreter());
    EXPECT_FALSE(card.run(c00));
    const auto faults = card.card.faults();
    ASSERT_FALSE(faults.empty());
    EXPECT_EQ(faults.back().reason, c.why);
    card.card.clearFaults();
  }
  // A core without the section to run from fails the same way.
  Card card;
  card.card.attachProgram(c00, emu::programs::interpreter("L3SRAM"));
  EXPECT_FALSE(card.run(c00));
  EXPECT_EQ(card.card.faults().at(0).reason, "program: no L3SRAM section to run");
  card.card.clearFaults();
}

}  // namespace
