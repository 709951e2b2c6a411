// What a throw on the scheduler's roads leaves behind: a line its log sink
// throws on while a waiter of the lobby is served. Nothing taken is lost
// (the waiter's slot, the core locked for it, the Tasks of its hold), and
// a push whose routing serves another waiter never closes the model's
// queue from under its own lock.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log_gate.h"
#include "log_tap.h"
#include "scheduler_hand_over.h"
#include "slot_handout_peer.h"
#include "throw_on_error_lines.h"

namespace schedulerexceptionroadstest {
namespace {

using namespace schedtest;

// The line of a Task its hold leaves no place to run at.
constexpr std::string_view kNoPlace = "has no core left to run at";

// Throws on each line with the text, on whatever thread logs it or on one
// thread alone.
class ThrowOnLine final : public zktest::LogListener {
 public:
  explicit ThrowOnLine(std::string_view text, std::optional<std::thread::id> only = std::nullopt)
      : text_(text), only_(only), attachment_(*this) {}

  void onLog(const spdlog::details::log_msg& message) override {
    if (std::string_view(message.payload.data(), message.payload.size()).find(text_) == std::string_view::npos) return;
    if (only_ && std::this_thread::get_id() != *only_) return;
    throw zktest::NotAStdException{};
  }

 private:
  const std::string_view text_;
  const std::optional<std::thread::id> only_;
  zktest::LogAttachment attachment_;
};

// The first bundle of request `id` for the candidates, in two parts (RMEM
// value sets of one item, one hold): the second for a core the model is
// not placed on, so that the hold leaves it no place once it has a slot.
std::vector<Submitted> withAPartLeftWithoutPlace(SchedulerBench& bench, HandOverModel& handOver, uint64_t id,
                                                std::vector<CoreId> candidates) {
  Task task = bench.task(0, {{zktest::pattern(kPortSize, static_cast<uint8_t>(id))}}, {}, std::move(candidates), id);
  task.lastBundleIndex = 1;
  std::vector<Task> parts = SchedulerBench::partsOf(task, 2);
  parts[0].candidateCores = {c02};
  std::vector<Submitted> submitted;
  submitted.push_back(handOver.model().submit(std::move(task)));
  submitted.push_back(handOver.model().submit(std::move(parts[0])));
  return submitted;
}

// Every slot of the cores, taken by the test.
std::vector<SlotHandout::Slot> takeAll(HandOverModel& handOver, const std::vector<CoreId>& cores) {
  std::vector<SlotHandout::Slot> taken;
  for (const CoreId& core : cores)
    while (const std::optional<SlotHandout::Slot> slot =
               handOver.slots().take({{handOver.lanesOf(core)}, SlotHandout::kAnySlot, false}))
      taken.push_back(*slot);
  return taken;
}

// The model placed on c00 and c01, with every slot of both taken by the
// test.
class SchedulerExceptionRoads : public ::testing::Test {
 protected:
  HangGuard guard;
  SchedulerBench bench;
  HandOverModel handOver{bench, {c00, c01}, false};
  std::vector<SlotHandout::Slot> held = takeAll(handOver, {c00, c01});
};

// Request 5, for either core, waits in the lobby while the test holds
// every slot; its second part waits in its hold. A slot of c00 comes back:
// a lock attempt is granted c00 for it, takes the slot, and the line that
// its second part has no place throws. Both parts fail, and the slot, the
// core and the attempt's count all come back: the model serves on.
TEST_F(SchedulerExceptionRoads, ALockAttemptThatThrowsGivesBackTheSlotTheCoreAndEveryTask) {
  ASSERT_EQ(held.size(), 4u);
  std::vector<Submitted> request5 = withAPartLeftWithoutPlace(bench, handOver, 5, {c00, c01});
  SlotHandoutTestPeer::awaitWaiters(handOver.slots(), 1);
  ASSERT_EQ(NPUTaskSchedulerTestPeer::lobbyCount(handOver.scheduler()), 1u);

  const uint64_t locks = bench.cardDriver().callCount(emu::DriverCall::LockCore);
  {
    ThrowOnLine thrower(kNoPlace);
    handOver.slots().giveBack(held.front());
    for (Submitted& part : request5) {
      ASSERT_TRUE(part.queued);
      EXPECT_FALSE(completion(part.done));
    }
  }
  EXPECT_EQ(bench.cardDriver().callCount(emu::DriverCall::LockCore), locks + 1);
  EXPECT_FALSE(NPUTaskSchedulerTestPeer::attemptsInFlight(handOver.scheduler()));
  for (size_t i = 1; i < held.size(); ++i) handOver.slots().giveBack(held[i]);
  EXPECT_TRUE(freeSlotsAre(handOver.slots(), 2));
  EXPECT_TRUE(handOver.runs(6));
}

// Requests 10 and 11, for c00 alone, wait in the lobby for a slot while
// the test holds every slot, each with a second part that its hold will
// leave without a place. A slot comes back: the activation thread serves
// request 10, and is held at the line of its part. The next slot comes
// back, and the push of request 12 serves request 11 on the pushing
// thread, which holds the model queue's mutex: there the line of its part
// throws. Request 11 fails and the model closes, by the activation thread
// once it goes on: the push returns, request 12 is queued, and nothing of
// request 11's hold is left behind.
TEST_F(SchedulerExceptionRoads, AThrowWhileAPushServesAnotherWaiterClosesTheQueueOutsideThePush) {
  ASSERT_EQ(held.size(), 4u);
  std::vector<Submitted> request10 = withAPartLeftWithoutPlace(bench, handOver, 10, {c00});
  std::vector<Submitted> request11 = withAPartLeftWithoutPlace(bench, handOver, 11, {c00});
  while (NPUTaskSchedulerTestPeer::lobbyCount(handOver.scheduler()) < 2) std::this_thread::yield();

  zktest::LogGate gate{std::string(kNoPlace)};
  ThrowOnLine thrower(kNoPlace, std::this_thread::get_id());
  // Request 10 takes it, on the activation thread, held at the gate.
  handOver.slots().giveBack(held[0]);
  gate.waitUntilReached();
  handOver.slots().giveBack(held[1]);
  Task task12 = bench.task(0, {{zktest::pattern(kPortSize, 12)}}, {}, {c00, c01}, 12);
  task12.lastBundleIndex = 0;
  Submitted request12 = handOver.model().submit(std::move(task12));
  EXPECT_TRUE(request12.queued);
  gate.open();

  for (Submitted& part : request11) EXPECT_FALSE(completion(part.done));
  EXPECT_TRUE(completion(request10.front().done));
  EXPECT_FALSE(completion(request10.back().done));
  // Closed before request 11 was failed.
  EXPECT_FALSE(handOver.model().submit(bench.task(0, {{zktest::pattern(kPortSize, 13)}}, {}, {c00}, 13)).queued);
  // Request 10's hold keeps its slot for a last bundle that will not come.
  handOver.scheduler().endRequest(10);
  EXPECT_TRUE(completion(request12.done));
  for (size_t i = 2; i < held.size(); ++i) handOver.slots().giveBack(held[i]);
  EXPECT_TRUE(freeSlotsAre(handOver.slots(), 2));
}

}  // namespace
}  // namespace schedulerexceptionroadstest
