// The activation slots of one launch as its handout gives them: the lowest
// free slot, on the lanes a holder may run on or on every lane at once, by
// number for a run whose addresses name that slot, waiting while none is
// free; a closed handout wakes its waiters with nothing. Every wait a test
// relies on is proven by the handout's own count of waiting takes.

#include <gtest/gtest.h>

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
  *out << "slot " << slot.slot << " of " << (slot.lane == SlotHandout::kEveryLane ? "every lane" : "lane ")
       << (slot.lane == SlotHandout::kEveryLane ? "" : std::to_string(slot.lane));
}

}  // namespace quenlark

namespace slothandouttest {
namespace {

using namespace quenlark;
using Slot = SlotHandout::Slot;
using Ask = SlotHandout::Ask;
using Peer = SlotHandoutTestPeer;
using spdlog::level::err;
constexpr int32_t kEvery = SlotHandout::kEveryLane;
constexpr int32_t kAny = SlotHandout::kAnySlot;

std::optional<Slot> slotOf(int32_t lane, int32_t slot) { return Slot{lane, slot}; }

// A take on a thread of its own, returned once it is proven to wait: the
// handout counts one more waiting take than `waitingBefore`.
std::future<std::optional<Slot>> waitingTake(SlotHandout& handout, const Ask& ask, size_t waitingBefore = 0) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::future<std::optional<Slot>> taken = std::async(std::launch::async, [&handout, ask, done] {
    const std::optional<Slot> slot = handout.take(ask);
    *done = true;
    Peer::wake(handout);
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
  handout.giveBack({3, 0});
  handout.giveBack({0, 3});
  EXPECT_EQ(log.messages(err),
            (std::vector<std::string>{"Received a release request with an invalid act_idx -1.",
                                      "Received a release request with an invalid act_idx 3.",
                                      "Received a release request with an invalid act_idx 0 of lane 3.",
                                      "Received a release request with an invalid act_idx 3 of lane 0."}));
  // The invalid ones freed nothing.
  EXPECT_EQ(handout.take({{}, kAny, false}), std::nullopt);
  handout.giveBack({0, 2});  // slot 2 of the one lane: the same as of every lane
  EXPECT_EQ(handout.take({}), slotOf(kEvery, 2));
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

// Holders of one lane spread over the lanes they may use and wait only for
// those; a holder of every lane takes its slot on all of them.
TEST(SlotHandout, EachLaneHandsOutItsOwnSlots) {
  SlotHandout handout(3, 3);
  ASSERT_EQ(Peer::lanes(handout), 3u);
  const std::vector<int32_t> all{0, 1, 2};
  EXPECT_EQ(handout.take({all}), slotOf(0, 0));
  EXPECT_EQ(handout.take({all}), slotOf(1, 0));
  EXPECT_EQ(handout.take({all}), slotOf(2, 0));
  EXPECT_EQ(handout.take({{2, 1, 0}}), slotOf(2, 1));  // the first of the least taken
  EXPECT_EQ(handout.take({{0}}), slotOf(0, 1));
  // Slots 0 and 1 are taken on some lane: the lowest free on all is 2.
  EXPECT_EQ(handout.take({}), slotOf(kEvery, 2));
  EXPECT_EQ(handout.take({{1}}), slotOf(1, 1));
  // Every lane is full: a holder of lanes 0 and 1 waits, and takes what
  // lane 1 gives back.
  std::future<std::optional<Slot>> waiting = waitingTake(handout, {{0, 1}});
  EXPECT_TRUE(stillWaiting(waiting));
  handout.giveBack({2, 0});  // a lane it may not use
  Peer::awaitWaiters(handout, 1);
  EXPECT_TRUE(stillWaiting(waiting));
  std::thread giver([&handout] { handout.giveBack({1, 0}); });
  EXPECT_EQ(waiting.get(), slotOf(1, 0));
  giver.join();
  // Slot 2 goes back on every lane.
  handout.giveBack({kEvery, 2});
  EXPECT_EQ(handout.take({{0}}), slotOf(0, 2));
  EXPECT_EQ(handout.take({{1}}), slotOf(1, 2));
  EXPECT_EQ(handout.take({{2}}), slotOf(2, 0));
}

// A take without waiting gives what a waiting one would give at once, and
// nothing while no such slot is free.
TEST(SlotHandout, ATakeWithoutWaitingGivesWhatAWaitWouldOrNothing) {
  SlotHandout handout(2, 3);
  EXPECT_EQ(handout.take({{}, kAny, false}), slotOf(kEvery, 0));
  EXPECT_EQ(handout.take({{1, 0}, kAny, false}), slotOf(1, 1));
  EXPECT_EQ(handout.take({{1}, kAny, false}), slotOf(1, 2));
  EXPECT_EQ(handout.take({{1}, kAny, false}), std::nullopt);
  handout.giveBack({kEvery, 0});  // slot 0 on both lanes
  EXPECT_EQ(handout.take({{1}, kAny, false}), slotOf(1, 0));
  // Lane 1 is full again: no slot is free on every lane.
  EXPECT_EQ(handout.take({{}, kAny, false}), std::nullopt);
  EXPECT_EQ(handout.take({{0}, 1, false}), slotOf(0, 1));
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

// A launch whose programs cannot follow a slot hands out slot 0 alone.
TEST(SlotHandout, ALimitHandsOutTheFirstSlotsOnly) {
  SlotHandout handout(2, 2);
  handout.limit(1);
  EXPECT_EQ(handout.take({{0, 1}}), slotOf(0, 0));
  EXPECT_EQ(handout.take({{0}, kAny, false}), std::nullopt);
  zktest::LogCapture log;
  EXPECT_EQ(handout.take({{}, 1}), std::nullopt);
  EXPECT_EQ(log.messages(err), (std::vector<std::string>{"Activation slot 1 was asked for; the model has 1."}));
  EXPECT_EQ(handout.take({{}, kAny, false}), std::nullopt);  // lane 0 holds slot 0
  EXPECT_EQ(handout.take({{1}}), slotOf(1, 0));
  handout.limit(5);  // never more than the layout's
  EXPECT_EQ(handout.take({{1}, kAny, false}), std::nullopt);
}

TEST(SlotHandout, ClosingWakesEveryWaiterAndRefusesFurtherTakes) {
  SlotHandout handout(2, 2);
  ASSERT_TRUE(handout.take({}));
  ASSERT_TRUE(handout.take({}));
  std::future<std::optional<Slot>> any = waitingTake(handout, {});
  std::future<std::optional<Slot>> byNumber = waitingTake(handout, {{}, 0}, 1);
  std::future<std::optional<Slot>> onALane = waitingTake(handout, {{1}}, 2);
  std::thread closer([&handout] { handout.close(); });
  EXPECT_EQ(any.get(), std::nullopt);
  EXPECT_EQ(byNumber.get(), std::nullopt);
  EXPECT_EQ(onALane.get(), std::nullopt);
  closer.join();
  handout.giveBack({kEvery, 0});
  EXPECT_EQ(handout.take({}), std::nullopt);
  EXPECT_EQ(handout.take({{0}, kAny, false}), std::nullopt);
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
      {"one lane, every lane, slot 0 everywhere", 2, {Ask{{0}}, Ask{{1, 0}}, Ask{}, Ask{{}, 0}}},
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
          for (size_t lane = 0; lane < c.lanes; ++lane)
            if (held->lane == kEvery || held->lane == static_cast<int32_t>(lane))
              cells.push_back(lane * 3 + static_cast<size_t>(held->slot));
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
