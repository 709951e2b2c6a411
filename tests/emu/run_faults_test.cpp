// Faults a test can give a core's runs: the nth run fails or hangs, the
// latency varies by a seeded amount, a reset ends a hung run; and the card's
// journal, which says what happened in which order and on which thread, and
// keeps nothing while a benchmark has switched it off.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "emu/address_map.h"
#include "emu/card_model.h"
#include "emu/programs.h"
#include "core_ids.h"
#include "emulated_card.h"

namespace {

using namespace devtest;
using emu::CardModel;
using emu::CoreFate;
using emu::EventKind;
using emu::WaitResult;
using quenlark::Cluster;
using quenlark::Core;
using quenlark::CoreId;
using namespace std::chrono_literals;


TEST(RunFaultsTest, TheNthRunFailsOrHangsAndTheOthersDoNot) {
  CardModel card(emu::addressMapFor("tarsa-rb"));
  card.setRunFate(c00, 2, CoreFate::Fail);
  card.setRunFate(c00, 4, CoreFate::Hang);
  std::vector<WaitResult> results;
  for (int run = 1; run <= 5; ++run) {
    ASSERT_TRUE(card.start(c00));
    results.push_back(card.wait(c00, 20ms));
  }
  EXPECT_EQ(results, (std::vector<WaitResult>{WaitResult::Done, WaitResult::Failed, WaitResult::Done,
                                              WaitResult::TimedOut, WaitResult::Done}));
  // The core's own fate holds for every run without one of its own.
  card.setFate(c00, CoreFate::Fail);
  card.setRunFate(c00, 1, CoreFate::Finish);
  ASSERT_TRUE(card.start(c00));
  EXPECT_EQ(card.wait(c00, 1s), WaitResult::Done);
  ASSERT_TRUE(card.start(c00));
  EXPECT_EQ(card.wait(c00, 1s), WaitResult::Failed);
  zktest::expectCardClean(card);
}

TEST(RunFaultsTest, SeededJitterRepeatsAndStaysInItsSpread) {
  // The latency each run drew, as the journal's starts record it.
  const auto latencies = [](uint32_t seed) {
    CardModel card(emu::addressMapFor("bellmir-rb"));
    card.setLatency(c00, 300us);
    card.setLatencyJitter(c00, 200us, seed);
    for (int run = 0; run < 8; ++run) {
      EXPECT_TRUE(card.start(c00));
      EXPECT_EQ(card.wait(c00, 5s), WaitResult::Done);
    }
    std::vector<uint64_t> drawn;
    for (const auto& event : card.journal().select({.kind = EventKind::Start})) drawn.push_back(event.size);
    return drawn;
  };
  const auto first = latencies(7);
  ASSERT_EQ(first.size(), 8u);
  EXPECT_EQ(latencies(7), first) << "the same seed, the same latencies";
  EXPECT_NE(latencies(8), first);
  for (uint64_t latency : first) {
    EXPECT_GE(latency, 100u);
    EXPECT_LE(latency, 500u);
  }
  EXPECT_GT(std::set<uint64_t>(first.begin(), first.end()).size(), 1u) << "they vary";
}

TEST(RunFaultsTest, AResetEndsAHungRunAndTheCoreServesAgain) {
  CardModel card(emu::addressMapFor("tarsa-rb"));
  const uint64_t block = *card.allocateBlock(0x100);
  card.attachProgram(c01, emu::programs::echo(block));
  card.setRunFate(c01, 1, CoreFate::Hang);
  ASSERT_TRUE(card.start(c01));
  EXPECT_EQ(card.wait(c01, 10ms), WaitResult::TimedOut);
  EXPECT_TRUE(card.resetCore(c01));
  EXPECT_EQ(card.wait(c01, 1ms), WaitResult::TimedOut) << "stopped, not done";
  uint32_t status = 1;
  ASSERT_TRUE(card.readRegister32(card.registersOf(c01)->status, status));
  EXPECT_EQ(status, 0u);
  ASSERT_TRUE(card.start(c01));
  EXPECT_EQ(card.wait(c01, 1s), WaitResult::Done);
  emu::programs::EchoRecord record;
  ASSERT_TRUE(card.read(block, &record, sizeof record));
  EXPECT_EQ(record.runIndex, 2u);
  EXPECT_FALSE(card.resetCore({Cluster::Cluster1, Core::All}));
  EXPECT_EQ(card.journal().count({.kind = EventKind::Reset, .core = c01}), 1u);
  ASSERT_TRUE(card.freeBlock(block));
  zktest::expectCardClean(card);
}

// Each core wakes its own waiters: a start wakes a host already waiting on
// that idle core, the end of one core's runs wakes nobody on another, and
// a hung core's waiter times out while its neighbour serves. A waiter left
// asleep by a start would sit out its whole (long) timeout.
TEST(RunFaultsTest, EachCoreWakesItsOwnWaiters) {
  CardModel card(emu::addressMapFor("tarsa-rb"));
  card.setLatency(c00, 300us);
  card.setLatency(c02, 200us);
  card.setRunFate(c01, 1, CoreFate::Hang);
  ASSERT_TRUE(card.start(c01));
  std::future<WaitResult> hung = std::async(std::launch::async, [&] { return card.wait(c01, 100ms); });
  std::future<WaitResult> idle = std::async(std::launch::async, [&] { return card.wait(c02, 60s); });
  std::vector<WaitResult> served;
  for (int run = 0; run < 20; ++run) {
    EXPECT_TRUE(card.start(c00));
    served.push_back(card.wait(c00, 5s));
  }
  EXPECT_EQ(served, std::vector<WaitResult>(20, WaitResult::Done));
  EXPECT_EQ(hung.get(), WaitResult::TimedOut);
  // Time for the idle core's waiter to be asleep on it before the start.
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(idle.wait_for(0s), std::future_status::timeout) << "an idle core's waiter waits for a start";
  ASSERT_TRUE(card.start(c02));
  ASSERT_EQ(idle.wait_for(30s), std::future_status::ready) << "the start did not wake the waiter";
  EXPECT_EQ(idle.get(), WaitResult::Done);
  EXPECT_EQ(card.journal().count({.kind = EventKind::Complete, .core = c00}), 20u);
  EXPECT_TRUE(card.resetCore(c01));
  zktest::expectCardClean(card);
}

// What a test of task execution asks of the journal: which thread wrote
// what where, in which order relative to the start.
TEST(JournalTest, EventsTellWhatReachedTheCardInOrderAndFromWhichThread) {
  CardModel card(emu::addressMapFor("tarsa-rb"));
  const uint64_t rmem0 = 0x100C00000, rmem1 = 0x101C00000;
  const uint32_t image[4] = {1, 2, 3, 4};
  uint32_t mainThread = emu::Journal::threadTag(), otherThread = 0;
  std::thread other([&] {
    otherThread = emu::Journal::threadTag();
    EXPECT_TRUE(card.write(rmem1, image, sizeof image));
  });
  other.join();
  ASSERT_TRUE(card.write(rmem0, image, sizeof image));
  ASSERT_TRUE(card.start(c00));
  ASSERT_TRUE(card.start(c01));
  ASSERT_TRUE(card.write(rmem0 + 8, image, 4));  // after the start: no part of the image
  EXPECT_NE(mainThread, otherThread);
  EXPECT_EQ(emu::Journal::threadTag(), mainThread) << "a thread keeps its tag";

  auto& journal = card.journal();
  for (const auto& [core, rmem] : {std::pair{c00, rmem0}, std::pair{c01, rmem1}}) {
    const auto start = journal.first({.kind = EventKind::Start, .core = core});
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(journal.count({.kind = EventKind::Write, .core = core, .section = "RMEM", .before = start->seq}), 1u);
    const auto write = journal.first({.kind = EventKind::Write, .core = core, .section = "RMEM"});
    EXPECT_EQ(write->address, rmem);
    EXPECT_EQ(write->size, 16u);
    EXPECT_EQ(write->region, core == c00 ? "cluster0.core0.RMEM" : "cluster0.core1.RMEM");
  }
  EXPECT_EQ(journal.first({.kind = EventKind::Write, .core = c01})->thread, otherThread);
  EXPECT_EQ(journal.count({.kind = EventKind::Write, .thread = mainThread}), 2u);
  EXPECT_EQ(journal.count({.kind = EventKind::Write, .address = rmem0 + 12}), 1u) << "the image covers byte 12";
  EXPECT_EQ(journal.count({.kind = EventKind::Write, .after = journal.last({.kind = EventKind::Start})->seq}), 1u);

  // A polling wait reads one status word over and over; the journal keeps
  // the reads that saw something new.
  const uint64_t status = card.registersOf(c00)->status;
  uint32_t value = 0;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(card.readRegister32(status, value));
  EXPECT_EQ(journal.count({.kind = EventKind::RegisterRead, .address = status}), 1u);
  EXPECT_EQ(journal.describe({.kind = EventKind::Start}).size(), 2u);
  journal.clear();
  EXPECT_TRUE(journal.events().empty());
  zktest::expectCardClean(card);
}

// A benchmark switches the journal off: the card works the same without
// it, nothing is kept meanwhile, and what was kept stays numbered in order.
TEST(JournalTest, RecordingOffKeepsNothingAndChangesNothingElse) {
  CardModel card(emu::addressMapFor("tarsa-rb"));
  const uint64_t block = *card.allocateBlock(0x1000);
  const auto input = zktest::pattern(64, 5);
  ASSERT_TRUE(card.write(block, input.data(), input.size()));
  const size_t kept = card.journal().events().size();
  ASSERT_GE(kept, 2u);  // the block and the write

  card.journal().setRecording(false);
  EXPECT_FALSE(card.journal().recording());
  // Every kind of access, and a run whose effects land at its end.
  ASSERT_TRUE(card.claim(c00).has_value());
  card.attachProgram(c00, emu::programs::addOne(block, block + 0x100, 64));
  card.setLatency(c00, 1ms);
  ASSERT_TRUE(card.start(c00));
  EXPECT_EQ(card.wait(c00, 10s), WaitResult::Done);
  std::vector<uint8_t> output(64);
  ASSERT_TRUE(card.read(block + 0x100, output.data(), output.size()));
  for (size_t i = 0; i < output.size(); ++i) EXPECT_EQ(output[i], static_cast<uint8_t>(input[i] + 1)) << i;
  uint32_t status = 0;
  EXPECT_TRUE(card.readRegister32(card.registersOf(c00)->status, status));
  EXPECT_TRUE(card.release(c00));
  EXPECT_EQ(card.journal().events().size(), kept);

  card.journal().setRecording(true);
  ASSERT_TRUE(card.read(block, output.data(), 4));
  const std::vector<emu::Event> events = card.journal().events();
  ASSERT_EQ(events.size(), kept + 1);
  EXPECT_EQ(events.back().kind, EventKind::Read);
  EXPECT_EQ(events.back().address, block);
  // Numbered on from the last event kept: what was dropped does not count.
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].seq, i + 1);
  EXPECT_TRUE(card.freeBlock(block));
  zktest::expectCardClean(card);
}

}  // namespace
