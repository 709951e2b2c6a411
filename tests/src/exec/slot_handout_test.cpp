// The activation slots of one launch as its handout gives them: the lowest
// slot free on every lane a holder's run writes (or on every lane at once),
// by number for a run whose addresses name that slot, waiting while none is
// free; a closed handout wakes its waiters with nothing. Every wait a test
// relies on is proven by the handout's own count of waiting takes.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "exec/slot_handout.h"
#include "log_capture.h"
#include "slot_handout_peer.h"

namespace quenlark {

void PrintTo(const SlotHandout::Slot& slot, std::ostream* out) {
  *out << "slot " << slot.slot << " of "
       << (slot.lanes == SlotHandout::kEveryLane ? std::string("every lane") : fmt::format("lanes 0x{:x}", slot.lanes));
}

}  // namespace quenlark

namespace slothandouttest {
namespace {

using namespace quenlark;
using Slot = SlotHandout::Slot;
using Ask = SlotHandout::Ask;
using Peer = SlotHandoutTestPeer;
using spdlog::level::err;
using Lanes = SlotHandout::Lanes;
constexpr Lanes kEvery = SlotHandout::kEveryLane;
constexpr int32_t kAny = SlotHandout::kAnySlot;

constexpr Lanes lane(size_t index) { return SlotHandout::lane(index); }
std::optional<Slot> slotOf(Lanes lanes, int32_t slot) { return Slot{lanes, slot}; }

// A take on a thread of its own, returned once it is proven to wait: the
// handout counts one more waiting take than `waitingBefore`.
std::future<std::optional<Slot>> waitingTake(SlotHandout& handout, const Ask& ask, size_t waitingBefore = 0) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::future<std::optional<Slot>> taken = std::async(std::launch::async, [&handout, ask, done] {
    const std::optional<Slot> slot = handout.take(ask);
    *done = true;
    return slot;
  });
  EXPECT_TRUE(Peer::awaitWaitersUnless(handout, waitingBefore + 1, *done)) << "the take did not wait";
  return taken;
}

bool stillWaiting(const std::future<std::optional<Slot>>& taken) {
  return taken.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
}

TEST(SlotHandout, ATakeGetsTheLowestFreeSlotAndOnlyValidSlotsComeBack) {
  SlotHandout handout(1, 3);
  for (int32_t slot = 0; slot < 3; ++slot) EXPECT_EQ(handout.take({}), slotOf(kEvery, slot));
  EXPECT_EQ(handout.take({{}, kAny, false}), std::nullopt);
  handout.giveBack({kEvery, 1});
  EXPECT_EQ(handout.take({}), slotOf(kEvery, 1));
  zktest::LogCapture log;
  handout.giveBack({kEvery, -1});
  handout.giveBack({kEvery, 3});
  handout.giveBack({lane(3), 0});
  handout.giveBack({lane(0), 3});
  handout.giveBack({0, 0});
  EXPECT_EQ(log.messages(err),
            (std::vector<std::string>{"Received a release request with an invalid act_idx -1.",
                                      "Received a release request with an invalid act_idx 3.",
                                      "Received a release request with an invalid act_idx 0 of lanes 0x8.",
                                      "Received a release request with an invalid act_idx 3 of lanes 0x1.",
                                      "Received a release request with an invalid act_idx 0 of lanes 0x0."}));
  // The invalid ones freed nothing.
  EXPECT_EQ(handout.take({{}, kAny, false}), std::nullopt);
  handout.giveBack({lane(0), 2});  // slot 2 of the one lane: the same as of every lane
  EXPECT_EQ(handout.take({}), slotOf(kEvery, 2));
  zktest::LogCapture asked;
  EXPECT_EQ(handout.take({{lane(1)}, kAny, false}), std::nullopt);
  EXPECT_EQ(asked.messages(err),
            (std::vector<std::string>{"Activation lanes 0x2 were asked for; the model has 1."}));
}

TEST(SlotHandout, ATakeWaitsForASlotGivenBackOnAnotherThread) {
  SlotHandout handout(1, 3);
  for (int32_t slot = 0; slot < 3; ++slot) ASSERT_TRUE(handout.take({}));
  std::future<std::optional<Slot>> waiting = waitingTake(handout, {});
  EXPECT_TRUE(stillWaiting(waiting));
  std::thread giver([&handout] { handout.giveBack({kEvery, 1}); });
  EXPECT_EQ(waiting.get(), slotOf(kEvery, 1));
  giver.join();
  EXPECT_EQ(Peer::waiters(handout), 0u);
}

// A holder takes its slot on every lane its run writes at once: the lowest
// slot free on all of them, waiting until one is; holders of other lanes
// take the same slot number beside it, and a holder of every lane only a
// slot free everywhere.
TEST(SlotHandout, ASlotIsHeldOnEveryLaneAskedForAndOnThoseAlone) {
  SlotHandout handout(3, 3);
  ASSERT_EQ(Peer::lanes(handout), 3u);
  EXPECT_EQ(handout.take({{lane(0)}}), slotOf(lane(0), 0));
  EXPECT_EQ(handout.take({{lane(1)}}), slotOf(lane(1), 0));
  // Slot 0 is taken on lanes 0 and 1: the lowest free on both is 1.
  EXPECT_EQ(handout.take({{lane(0) | lane(1)}}), slotOf(lane(0) | lane(1), 1));
  EXPECT_EQ(handout.take({{lane(2)}}), slotOf(lane(2), 0));
  // Slots 0 and 1 are taken on some lane: the lowest free on all is 2.
  EXPECT_EQ(handout.take({}), slotOf(kEvery, 2));
  EXPECT_EQ(handout.take({{lane(1) | lane(2)}, kAny, false}), std::nullopt);
  EXPECT_EQ(handout.take({{lane(2)}, kAny, false}), slotOf(lane(2), 1));
  // Every lane is full: a holder of lanes 0 and 2 waits until a slot is
  // free on both.
  std::future<std::optional<Slot>> waiting = waitingTake(handout, {{lane(0) | lane(2)}});
  handout.giveBack({lane(0) | lane(1), 1});  // free on lane 0 alone
  Peer::awaitWaiters(handout, 1);
  EXPECT_TRUE(stillWaiting(waiting));
  EXPECT_EQ(handout.take({{lane(1)}, kAny, false}), slotOf(lane(1), 1));
  std::thread giver([&handout] { handout.giveBack({lane(2), 1}); });
  EXPECT_EQ(waiting.get(), slotOf(lane(0) | lane(2), 1));
  giver.join();
  // Slot 2 goes back on every lane; a holder of every lane named one by
  // one holds what the handout would give for none named.
  handout.giveBack({kEvery, 2});
  EXPECT_EQ(handout.take({{lane(0) | lane(1) | lane(2)}}), slotOf(lane(0) | lane(1) | lane(2), 2));
}

// A holder that may run at several places takes its slot at the one with
// the fewest slots taken (the first among equals), so that holders spread,
// and waits for whichever frees one first.
TEST(SlotHandout, AHolderOfSeveralPlacesTakesTheLeastTakenAndWaitsForAny) {
  SlotHandout handout(3, 2);
  const std::vector<Lanes> places{lane(0), lane(1) | lane(2)};
  EXPECT_EQ(handout.take({places}), slotOf(lane(0), 0));
  EXPECT_EQ(handout.take({places}), slotOf(lane(1) | lane(2), 0));
  EXPECT_EQ(handout.take({{lane(2)}}), slotOf(lane(2), 1));
  // Lanes 1 and 2 have both slots taken on some lane of theirs: lane 0.
  EXPECT_EQ(handout.take({places}), slotOf(lane(0), 1));
  std::future<std::optional<Slot>> waiting = waitingTake(handout, {places});
  std::thread giver([&handout] { handout.giveBack({lane(2), 1}); });
  EXPECT_EQ(waiting.get(), slotOf(lane(1) | lane(2), 1));
  giver.join();
}

// A take without waiting gives what a waiting one would give at once, and
// nothing while no such slot is free.
TEST(SlotHandout, ATakeWithoutWaitingGivesWhatAWaitWouldOrNothing) {
  SlotHandout handout(2, 3);
  EXPECT_EQ(handout.take({{}, kAny, false}), slotOf(kEvery, 0));
  EXPECT_EQ(handout.take({{lane(1)}, kAny, false}), slotOf(lane(1), 1));
  EXPECT_EQ(handout.take({{lane(1)}, kAny, false}), slotOf(lane(1), 2));
  EXPECT_EQ(handout.take({{lane(1)}, kAny, false}), std::nullopt);
  handout.giveBack({kEvery, 0});  // slot 0 on both lanes
  EXPECT_EQ(handout.take({{lane(1)}, kAny, false}), slotOf(lane(1), 0));
  // Lane 1 is full again: no slot is free on every lane.
  EXPECT_EQ(handout.take({{}, kAny, false}), std::nullopt);
  EXPECT_EQ(handout.take({{lane(0)}, 1, false}), slotOf(lane(0), 1));
  EXPECT_EQ(Peer::waiters(handout), 0u);
}

// A slot asked for by number: taken when free, waited for while taken, and
// left to its waiter by takes of any slot, whom its release still wakes
// when they can take another.
TEST(SlotHandout, ASlotAskedForByNumberIsLeftToItsWaiter) {
  SlotHandout handout(1, 3);
  EXPECT_EQ(handout.take({{}, 2}), slotOf(kEvery, 2));
  EXPECT_EQ(handout.take({}), slotOf(kEvery, 0));
  EXPECT_EQ(handout.take({}), slotOf(kEvery, 1));
  std::future<std::optional<Slot>> wantsZero = waitingTake(handout, {{}, 0});
  std::future<std::optional<Slot>> any = waitingTake(handout, {}, 1);
  // Slot 0 comes back: the waiter of slot 0 has it, the other waits on.
  handout.giveBack({kEvery, 0});
  EXPECT_EQ(wantsZero.get(), slotOf(kEvery, 0));
  Peer::awaitWaiters(handout, 1);
  EXPECT_TRUE(stillWaiting(any));
  // Slot 1 comes back while one waits for slot 2: the one that takes any
  // slot is woken and takes it.
  std::future<std::optional<Slot>> wantsTwo = waitingTake(handout, {{}, 2}, 1);
  handout.giveBack({kEvery, 1});
  EXPECT_EQ(any.get(), slotOf(kEvery, 1));
  // Slot 2 is left to its waiter, not to a newcomer that takes any slot.
  handout.giveBack({kEvery, 2});
  EXPECT_EQ(handout.take({{}, kAny, false}), std::nullopt);
  EXPECT_EQ(wantsTwo.get(), slotOf(kEvery, 2));
  zktest::LogCapture log;
  EXPECT_EQ(handout.take({{}, 3}), std::nullopt);
  EXPECT_EQ(handout.take({{}, -2}), std::nullopt);
  EXPECT_EQ(log.messages(err), (std::vector<std::string>{"Activation slot 3 was asked for; the model has 3.",
                                                         "Activation slot -2 was asked for; the model has 3."}));
}

// A waiter in the line holds up only the takes of a slot it waits for: a
// take on another lane goes on; a newcomer on its lane is left nothing once
// a slot comes back there, and the waiter takes it with its ticket, leaving
// the line.
TEST(SlotHandout, AWaiterInTheLineHoldsUpOnlyTheTakesOfTheSlotItWaitsFor) {
  SlotHandout handout(2, 2);
  const std::optional<Slot> first = handout.take({{lane(0)}});
  ASSERT_EQ(first, slotOf(lane(0), 0));
  ASSERT_EQ(handout.take({{lane(0)}}), slotOf(lane(0), 1));
  const SlotHandout::Ticket ticket = handout.joinLine(lane(0), kAny);
  EXPECT_EQ(Peer::line(handout), std::vector<Lanes>{lane(0)});
  EXPECT_EQ(handout.freeFor({{lane(0)}, kAny, false, ticket}), 0u);
  EXPECT_EQ(handout.take({{lane(1)}, kAny, false}), slotOf(lane(1), 0));
  handout.giveBack(*first);
  EXPECT_EQ(handout.freeFor({{lane(0)}, kAny, false, ticket}), 1u);
  EXPECT_EQ(handout.freeFor({{lane(0)}, kAny, false}), 0u);
  EXPECT_EQ(handout.take({{lane(0)}, kAny, false}), std::nullopt);
  EXPECT_EQ(handout.take({{}, kAny, false}), std::nullopt);
  EXPECT_EQ(handout.take({{lane(0)}, kAny, false, ticket}), slotOf(lane(0), 0));
  EXPECT_TRUE(Peer::line(handout).empty());
}

// A slot that comes back calls the listener, and each waiter learns, in
// line order, what it may take: not one behind a waiter for the same slot,
// but one behind a waiter for another slot. A waiter that leaves the line,
// or moves to other lanes, leaves what it waited for to those behind it,
// and the listener hears of it.
TEST(SlotHandout, AWaiterLearnsInLineOrderWhatASlotThatComesBackLetsItTake) {
  std::atomic<int> calls{0};
  SlotHandout handout(2, 2, [&calls] { ++calls; });
  std::vector<Slot> held;
  for (const Lanes on : {lane(0), lane(0), lane(1), lane(1)}) {
    const std::optional<Slot> slot = handout.take({{on}, kAny, false});
    ASSERT_TRUE(slot);
    held.push_back(*slot);
  }
  const SlotHandout::Ticket first = handout.joinLine(lane(0), kAny);
  const SlotHandout::Ticket second = handout.joinLine(lane(0), kAny);
  const SlotHandout::Ticket third = handout.joinLine(lane(0), kAny);
  const SlotHandout::Ticket zero = handout.joinLine(lane(1), 0);
  const SlotHandout::Ticket any = handout.joinLine(lane(1), kAny);
  EXPECT_EQ(Peer::waiters(handout), 5u);
  EXPECT_EQ(calls.load(), 0);
  const auto mayTake = [&handout](SlotHandout::Ticket ticket, Lanes on, int32_t slot = kAny) {
    return handout.freeFor({{on}, slot, false, ticket}) != 0;
  };

  handout.giveBack(held[1]);  // lane 0, slot 1
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(mayTake(first, lane(0)));
  EXPECT_FALSE(mayTake(second, lane(0)));
  handout.leaveLine(first);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(mayTake(second, lane(0)));
  EXPECT_FALSE(mayTake(third, lane(0)));
  handout.moveInLine(second, lane(1));
  EXPECT_EQ(calls.load(), 3);
  EXPECT_TRUE(mayTake(third, lane(0)));

  handout.giveBack(held[3]);  // lane 1, slot 1: not the slot `zero` waits for
  EXPECT_EQ(calls.load(), 4);
  EXPECT_FALSE(mayTake(zero, lane(1), 0));
  EXPECT_TRUE(mayTake(second, lane(1)));
  EXPECT_FALSE(mayTake(any, lane(1)));
  EXPECT_EQ(handout.take({{lane(1)}, kAny, false, second}), slotOf(lane(1), 1));
  EXPECT_EQ(handout.take({{lane(0)}, kAny, false, third}), slotOf(lane(0), 1));
  EXPECT_EQ(Peer::line(handout), (std::vector<Lanes>{lane(1), lane(1)}));
  // Each take left the line; a take that finds nothing changes nothing.
  EXPECT_EQ(calls.load(), 6);
  EXPECT_EQ(handout.take({{lane(1)}, kAny, false}), std::nullopt);
  EXPECT_EQ(calls.load(), 6);

  // A closed handout has nothing to wait for, and says so.
  handout.close();
  EXPECT_EQ(calls.load(), 7);
  EXPECT_TRUE(Peer::line(handout).empty());
  EXPECT_FALSE(mayTake(zero, lane(1), 0));
  EXPECT_FALSE(handout.moveInLine(any, lane(0)));
  EXPECT_EQ(handout.joinLine(lane(0), kAny), SlotHandout::kNoTicket);
}

// A take that waits for a slot by number (a run on the caller's thread
// whose addresses name slot 0) takes its turn in the line: a waiter that
// came before it gets the slot first, however often such takes come, and
// it gets the slot before any that came after it.
TEST(SlotHandout, ATakeByNumberTakesItsTurnInTheLine) {
  SlotHandout handout(1, 1);
  std::optional<Slot> holder = handout.take({{}, 0});
  ASSERT_EQ(holder, slotOf(kEvery, 0));
  const SlotHandout::Ticket earlier = handout.joinLine(lane(0), kAny);
  std::future<std::optional<Slot>> byNumber = waitingTake(handout, {{}, 0}, 1);
  handout.giveBack(*holder);
  // The slot is the earlier waiter's, not the waiting take's.
  EXPECT_TRUE(stillWaiting(byNumber));
  EXPECT_EQ(handout.take({{}, 0, false}), std::nullopt);
  EXPECT_EQ(handout.freeFor({{}, kAny, false, earlier}), 1u);
  holder = handout.take({{}, kAny, false, earlier});
  ASSERT_EQ(holder, slotOf(kEvery, 0));
  // A newcomer by number stands behind the waiting take.
  std::future<std::optional<Slot>> later = waitingTake(handout, {{}, 0}, 1);
  handout.giveBack(*holder);
  const std::optional<Slot> second = byNumber.get();
  EXPECT_EQ(second, slotOf(kEvery, 0));
  EXPECT_TRUE(stillWaiting(later));
  handout.giveBack(*second);
  EXPECT_EQ(later.get(), slotOf(kEvery, 0));
  EXPECT_TRUE(Peer::line(handout).empty());
}

// A take that waits stands in the line while it does: a newcomer that comes
// as the slot comes back does not take it first.
TEST(SlotHandout, ATakeThatWaitsStandsInTheLine) {
  SlotHandout handout(1, 1);
  const std::optional<Slot> held = handout.take({});
  ASSERT_TRUE(held);
  std::future<std::optional<Slot>> waiting = waitingTake(handout, {});
  EXPECT_EQ(Peer::line(handout), std::vector<Lanes>{lane(0)});
  handout.giveBack(*held);
  EXPECT_EQ(handout.take({{}, kAny, false}), std::nullopt);
  EXPECT_EQ(waiting.get(), slotOf(kEvery, 0));
  EXPECT_TRUE(Peer::line(handout).empty());
}

// A launch whose programs cannot follow a slot hands out slot 0 alone.
TEST(SlotHandout, ALimitHandsOutTheFirstSlotsOnly) {
  SlotHandout handout(2, 2);
  handout.limit(1);
  EXPECT_EQ(handout.take({{lane(0)}}), slotOf(lane(0), 0));
  EXPECT_EQ(handout.take({{lane(0)}, kAny, false}), std::nullopt);
  zktest::LogCapture log;
  EXPECT_EQ(handout.take({{}, 1}), std::nullopt);
  EXPECT_EQ(log.messages(err), (std::vector<std::string>{"Activation slot 1 was asked for; the model has 1."}));
  EXPECT_EQ(handout.take({{}, kAny, false}), std::nullopt);  // lane 0 holds slot 0
  EXPECT_EQ(handout.take({{lane(1)}}), slotOf(lane(1), 0));
  handout.limit(5);  // never more than the layout's
  EXPECT_EQ(handout.take({{lane(1)}, kAny, false}), std::nullopt);
}

TEST(SlotHandout, ClosingWakesEveryWaiterAndRefusesFurtherTakes) {
  SlotHandout handout(2, 2);
  ASSERT_TRUE(handout.take({}));
  ASSERT_TRUE(handout.take({}));
  std::future<std::optional<Slot>> any = waitingTake(handout, {});
  std::future<std::optional<Slot>> byNumber = waitingTake(handout, {{}, 0}, 1);
  std::future<std::optional<Slot>> onALane = waitingTake(handout, {{lane(1)}}, 2);
  std::thread closer([&handout] { handout.close(); });
  EXPECT_EQ(any.get(), std::nullopt);
  EXPECT_EQ(byNumber.get(), std::nullopt);
  EXPECT_EQ(onALane.get(), std::nullopt);
  closer.join();
  handout.giveBack({kEvery, 0});
  EXPECT_EQ(handout.take({}), std::nullopt);
  EXPECT_EQ(handout.take({{lane(0)}, kAny, false}), std::nullopt);
}

// Threads hand the slots around, each asking as its kind of holder does: no
// slot of a lane is ever held twice, every give-back wakes whoever can use
// it (one that waits for slot 0 does not swallow the wake-up of one that can
// take another), so every thread finishes, and every slot comes back.
TEST(SlotHandout, SlotsAreNeverHandedOutTwice) {
  struct Case {
    const char* name;
    size_t lanes;
    std::vector<Ask> asks;  // thread t asks as asks[t % size]
  };
  const Case cases[] = {
      {"any slot", 1, {Ask{}}},
      {"slot 0 by number beside any slot", 1, {Ask{{}, 0}, Ask{}}},
      {"one lane, both lanes, every lane, slot 0 everywhere",
       3,
       {Ask{{lane(0)}}, Ask{{lane(1) | lane(0)}}, Ask{}, Ask{{}, 0}, Ask{{lane(2)}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlotHandout handout(c.lanes, 3);
    std::vector<std::atomic<int>> holders(c.lanes * 3);
    std::atomic<bool> clash = false;
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        const Ask& ask = c.asks[t % c.asks.size()];
        for (int round = 0; round < 200; ++round) {
          const std::optional<Slot> held = handout.take(ask);
          if (!held) {
            clash = true;
            return;
          }
          std::vector<size_t> cells;
          for (size_t l = 0; l < c.lanes; ++l)
            if ((held->lanes & lane(l)) != 0) cells.push_back(l * 3 + static_cast<size_t>(held->slot));
          for (const size_t cell : cells)
            if (holders[cell].fetch_add(1) != 0) clash = true;
          for (const size_t cell : cells) holders[cell].fetch_sub(1);
          handout.giveBack(*held);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(clash);
    for (int32_t slot = 0; slot < 3; ++slot) EXPECT_EQ(handout.take({{}, kAny, false}), slotOf(kEvery, slot));
  }
}

}  // namespace
}  // namespace slothandouttest
