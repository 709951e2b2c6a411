// Another user of the card holds a core the model may run on. A request
// that another of its cores can serve is never bound to the held core: a
// first Task holds a slot only with a core it was granted, waits for one
// with neither core nor worker, and is tried at every core with a slot free
// for it, first at the one that is free; a Task that can run only on the
// held core waits in the lock with one worker at most, and the others
// serve the other cores. Every request ends with the right values, and the
// model stays open.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <memory>
#include <optional>
#include <vector>

#include "device/submitter_run.h"
#include "log_gate.h"
#include "program_gate.h"
#include "scheduler_hand_over.h"
#include "slot_handout_peer.h"

namespace schedulerheldcorestest {
namespace {

using namespace schedtest;

// A model of places on c00 and c01, on a card that refuses a lock of a
// core another user holds after 300 ms: the locks the card was asked for,
// and a slot of a core's lanes taken as a run on the caller's thread takes
// one.
struct TwoCores {
  TwoCores() { bench.card().setClaimPolicy({emu::ClaimWait::Wait, std::chrono::milliseconds(300)}); }
  uint64_t locks() { return bench.cardDriver().callCount(emu::DriverCall::LockCore); }
  std::optional<SlotHandout::Slot> takeOn(CoreId core) {
    return handOver.slots().take({{handOver.lanesOf(core)}, SlotHandout::kAnySlot, false});
  }

  // Another user takes c00, and the slot of c00 the test held goes back:
  // the request's lock at c00 is refused. While c01 is free of other users
  // the request waits on, tried at c00 again, rather than failing.
  void expectAWaiterOnAfterARefusalAtC00(std::vector<Submitted>& request, SlotHandout::Slot slot) {
    ASSERT_TRUE(bench.card().claim(c00));
    const uint64_t before = locks();
    handOver.slots().giveBack(slot);
    while (refusalsOf(bench, c00) == 0) std::this_thread::yield();
    while (locks() < before + 2 &&
           request.front().done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      std::this_thread::yield();
    EXPECT_TRUE(nonePending(request)) << "the request failed while c01 was free of other users";
  }

  SchedulerBench bench;
  HandOverModel handOver{bench, {c00, c01}, false};
};

// c00's slots are held by requests between their bundles, which will give
// them back only once their last bundle comes; c01 has free slots, and
// another user holds it. A request for either core tries c01, whose lock
// the card refuses at its cap; it then waits, with no core, for one of
// c00's slots, while c01 is tried once a cap for all who want it. It runs
// on c00 once a slot comes back there: refused locks of a request that may
// run elsewhere close nothing.
TEST(SchedulerHeldCores, ARequestWaitsForTheSlotsOfAFreeCoreNotForACoreAnotherUserHolds) {
  HangGuard guard;
  SchedulerBench bench;
  bench.card().setClaimPolicy({emu::ClaimWait::Wait, std::chrono::milliseconds(300)});
  HandOverModel handOver(bench, {c00, c01}, false);
  ASSERT_EQ(NPUTaskSchedulerTestPeer::slotCount(handOver.scheduler()), 2);
  ASSERT_TRUE(bench.card().claim(c01));
  for (uint64_t id = 1; id <= 2; ++id) {
    std::vector<Submitted> parts = handOver.first(id, {c00, c01});
    ASSERT_TRUE(allDone(parts));
  }
  ASSERT_EQ(bench.card().runCount(c00), 2u);

  std::vector<Submitted> third = handOver.first(3, {c00, c01});
  SlotHandoutTestPeer::awaitWaiters(handOver.slots(), 1);
  ASSERT_GE(refusalsOf(bench, c01), 1u);
  EXPECT_TRUE(nonePending(third));
  // The model is open: the refusals were of locks for a request that may
  // run elsewhere.
  TrackedBuffer results[5];
  std::vector<Submitted> last1 = handOver.last(1, results[1]);
  ASSERT_TRUE(last1.front().queued);

  // Request 1's last bundle ends its hold on c00: request 3 runs there.
  EXPECT_TRUE(allDone(last1));
  EXPECT_TRUE(handOver.rightResult(1, results[1]));
  EXPECT_TRUE(handOver.ends(2));
  EXPECT_TRUE(handOver.ends(3, &third));
  EXPECT_EQ(bench.card().runCount(c00), 6u);
  EXPECT_EQ(bench.card().runCount(c01), 0u);

  ASSERT_TRUE(bench.card().release(c01));
  EXPECT_TRUE(handOver.runs(4));
  EXPECT_TRUE(freeSlotsAre(handOver.slots(), 2));
}

// A refusal is remembered only until a lock of that core is granted,
// whoever asked: the model's own Task, or a road of the model's own that
// locks outside the scheduler (a run on NPU-resident data, on its caller's
// thread). Request 1 holds a slot of c01 between its bundles, the test
// holds the others and c00's. Request 5, for either core, is tried at c01
// while another user holds it, and refused. The other user lets c01 go,
// and the model locks it: request 1's last bundle runs there (held at a
// gate on the card), or the outside road locks it. Then c00, which another
// user takes now, is refused to request 5 as well: c01 is free of other
// users, so request 5 waits on, tried at c00 again, and the model stays
// open. Every request ends right.
TEST(SchedulerHeldCores, AWaiterFailsOnlyWhileEveryCoreItMayUseIsHeldNow) {
  enum class Road { ItsOwnTask, OutsideTheScheduler };
  for (const Road road : {Road::ItsOwnTask, Road::OutsideTheScheduler}) {
    SCOPED_TRACE(road == Road::ItsOwnTask ? "request 1's last bundle locks c01" : "a road outside the scheduler");
    HangGuard guard;
    TwoCores model;
    SchedulerBench& bench = model.bench;
    HandOverModel& handOver = model.handOver;
    std::vector<Submitted> first1 = handOver.first(1, {c01});
    ASSERT_TRUE(allDone(first1));
    zktest::ProgramGate gate;
    bench.card().attachProgram(c01, gate.around(emu::programs::interpreter()));
    std::vector<SlotHandout::Slot> held;
    for (int i = 0; i < 2; ++i) {
      const std::optional<SlotHandout::Slot> slot = model.takeOn(c00);
      ASSERT_TRUE(slot.has_value());
      held.push_back(*slot);
    }

    // Refused at c01, where request 5 then finds no slot free: it waits in
    // line for one, with no attempt anywhere.
    ASSERT_TRUE(bench.card().claim(c01));
    const uint64_t before = model.locks();
    std::vector<Submitted> first5 = handOver.first(5, {c00, c01});
    while (model.locks() == before) std::this_thread::yield();
    const std::optional<SlotHandout::Slot> lastOfC01 = model.takeOn(c01);
    ASSERT_TRUE(lastOfC01.has_value());
    SlotHandoutTestPeer::awaitWaiters(handOver.slots(), 1);
    while (refusalsOf(bench, c01) == 0) std::this_thread::yield();

    // c01 is the model's own now.
    ASSERT_TRUE(bench.card().release(c01));
    TrackedBuffer result1;
    std::vector<Submitted> last1;
    CoreId outside{Cluster::Error, Core::Error};
    if (road == Road::ItsOwnTask) {
      last1 = handOver.last(1, result1);
      gate.awaitArrival();
    } else {
      uint64_t previous = 0, token = 0;
      ASSERT_EQ(bench.driver().lockCore({c01}, &outside, kSingle, &previous, &token), StatusCode::OK);
      handOver.scheduler().noteGranted(outside, kSingle);
    }

    // Refused at c00 too: request 5 waits on, and is tried there again.
    model.expectAWaiterOnAfterARefusalAtC00(first5, held.back());
    held.pop_back();

    ASSERT_TRUE(bench.card().release(c00));
    gate.open();
    if (road == Road::OutsideTheScheduler) {
      ASSERT_EQ(bench.driver().unlockCore(outside, kSingle), StatusCode::OK);
      last1 = handOver.last(1, result1);
    }
    EXPECT_TRUE(allDone(last1));
    EXPECT_TRUE(handOver.rightResult(1, result1));
    EXPECT_TRUE(handOver.ends(5, &first5));
    handOver.slots().giveBack(*lastOfC01);
    for (const SlotHandout::Slot& slot : held) handOver.slots().giveBack(slot);
    EXPECT_TRUE(handOver.runs(6));
    EXPECT_TRUE(freeSlotsAre(handOver.slots(), 2));
  }
}

// A refusal marks a core held only when no lock there was granted since
// the refused lock began. Request 5, for either core, is tried at c01 alone
// (the test holds c00's slots) while another user holds it, and refused;
// the worker that heard the refusal is held before it marks anything. The
// other user lets c01 go meanwhile and the model locks it on a road of its
// own, then lets it go too. The refusal, heard before that grant and told
// after it, marks nothing: when c00, which another user takes now, is
// refused to request 5 as well, c01 is free of other users, so request 5
// waits on and is tried at c00 again, and the model stays open.
TEST(SchedulerHeldCores, ARefusalToldJustAfterAGrantMarksNothing) {
  HangGuard guard;
  TwoCores model;
  SchedulerBench& bench = model.bench;
  HandOverModel& handOver = model.handOver;
  std::vector<SlotHandout::Slot> held;
  for (const CoreId core : {c00, c00}) {
    const std::optional<SlotHandout::Slot> slot = model.takeOn(core);
    ASSERT_TRUE(slot.has_value());
    held.push_back(*slot);
  }

  ASSERT_TRUE(bench.card().claim(c01));
  // Said by the worker whose attempt was refused, before it marks the core.
  zktest::LogGate told{"for a waiting request"};
  const uint64_t before = model.locks();
  std::vector<Submitted> first5 = handOver.first(5, {c00, c01});
  while (model.locks() == before) std::this_thread::yield();
  // c01's slots too: once refused, request 5 waits in line with no attempt.
  for (const CoreId core : {c01, c01}) {
    const std::optional<SlotHandout::Slot> slot = model.takeOn(core);
    ASSERT_TRUE(slot.has_value());
    held.push_back(*slot);
  }
  told.waitUntilReached();
  ASSERT_TRUE(bench.card().release(c01));
  CoreId outside{Cluster::Error, Core::Error};
  uint64_t previous = 0, token = 0;
  ASSERT_EQ(bench.driver().lockCore({c01}, &outside, kSingle, &previous, &token), StatusCode::OK);
  handOver.scheduler().noteGranted(outside, kSingle);
  ASSERT_EQ(bench.driver().unlockCore(outside, kSingle), StatusCode::OK);
  told.open();
  while (NPUTaskSchedulerTestPeer::attemptsInFlight(handOver.scheduler())) std::this_thread::yield();

  // Refused at c00: request 5 waits on, and is tried there again.
  model.expectAWaiterOnAfterARefusalAtC00(first5, held.front());
  held.erase(held.begin());

  ASSERT_TRUE(bench.card().release(c00));
  EXPECT_TRUE(handOver.ends(5, &first5));
  for (const SlotHandout::Slot& slot : held) handOver.slots().giveBack(slot);
  EXPECT_TRUE(handOver.runs(6));
  EXPECT_TRUE(freeSlotsAre(handOver.slots(), 2));
}

// A lock attempt that nobody in the lobby may use any more (its waiter was
// served elsewhere) locks nothing: at a core another user holds, it would
// keep a worker, and the next dispose, until the card's cap.
TEST(SchedulerHeldCores, ALockAttemptNobodyMayUseLocksNothing) {
  HangGuard guard;
  SchedulerBench bench;
  bench.card().setClaimPolicy({emu::ClaimWait::Wait, std::chrono::milliseconds(300)});
  HandOverModel handOver(bench, {c00, c01}, false);
  ASSERT_TRUE(bench.card().claim(c01));
  const uint64_t locks = bench.cardDriver().callCount(emu::DriverCall::LockCore);
  // Made for the lobby's first waiter, which is gone.
  ASSERT_TRUE(NPUTaskSchedulerTestPeer::sendAttempt(handOver.scheduler(), c01, kSingle, 1));
  while (NPUTaskSchedulerTestPeer::attemptsInFlight(handOver.scheduler())) std::this_thread::yield();
  EXPECT_EQ(bench.cardDriver().callCount(emu::DriverCall::LockCore), locks);
  EXPECT_EQ(refusalsOf(bench, c01), 0u);
  ASSERT_TRUE(bench.card().release(c01));
  EXPECT_TRUE(handOver.runs(1));
}

// Dispose while a lock attempt waits in the lock of a core another user
// holds: it waits for the locks that began before it, each of which the
// card answers within its cap, and starts none. A Task handed back to its
// submitter, which runs it only once that attempt was refused, fails
// without a lock: dispose returns within one cap.
TEST(SchedulerHeldCores, DisposeWaitsOnlyForTheLocksThatBeganBeforeIt) {
  HangGuard guard;
  SchedulerBench bench;
  constexpr std::chrono::milliseconds kCap{1000};
  bench.card().setClaimPolicy({emu::ClaimWait::Wait, kCap});
  HandOverModel handOver(bench, {c00, c01}, false);
  const auto locks = [&] { return bench.cardDriver().callCount(emu::DriverCall::LockCore); };
  // Requests 1 and 2 hold c00's slots between their bundles.
  for (uint64_t id = 1; id <= 2; ++id) {
    std::vector<Submitted> parts = handOver.first(id, {c00});
    ASSERT_TRUE(allDone(parts));
  }
  ASSERT_TRUE(bench.card().claim(c01));
  SubmitterRun run;
  Task supplementary = SchedulerBench::supplementaryTask(c01);
  supplementary.submitterRun = &run;
  Submitted handedBack = handOver.model().submit(std::move(supplementary));
  ASSERT_TRUE(run.held());
  // Request 3, for either core, is tried at c01, where it waits in the lock.
  const uint64_t before = locks();
  std::vector<Submitted> third = handOver.first(3, {c00, c01});
  while (locks() == before) std::this_thread::yield();

  const auto start = std::chrono::steady_clock::now();
  std::thread disposer([&] { EXPECT_EQ(handOver.model().dispose(), StatusCode::OK); });
  // The dispose fails the waiter; the attempt made for it is refused at the
  // cap, and only then does the submitter run what it was handed.
  EXPECT_FALSE(completion(third.front().done));
  while (refusalsOf(bench, c01) == 0) std::this_thread::yield();
  run.run();
  disposer.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(completion(handedBack.done));
  EXPECT_EQ(locks(), before + 1) << "a lock started during the dispose";
  EXPECT_LT(took, kCap + kCap / 2);
  ASSERT_TRUE(bench.card().release(c01));
}

// Requests 1 and 2, for c00 alone, hold its slots while their inputs are
// still being converted. Requests 3 and 4, for either core, run on c01 at
// once, each with one lock, while c00's slots are still held: a request
// never waits for the slots of one core while another it may use is free.
// Then another user takes c00: requests 1 and 2 wait for it with one
// worker at most, and run once the other user lets it go.
TEST(SchedulerHeldCores, AFirstTaskRunsAtOnceOnAFreeCoreWhileAnotherCoresSlotsAreFull) {
  HangGuard guard;
  SchedulerBench bench;
  HandOverModel handOver(bench, {c00, c01}, false);
  std::vector<std::shared_ptr<BufferStatus>> inputs(3);
  std::vector<std::vector<Submitted>> firsts(5);
  for (uint64_t id = 1; id <= 2; ++id) firsts[id] = handOver.first(id, {c00}, 1, &inputs[id]);
  ASSERT_EQ(handOver.slots().take({{handOver.lanesOf(c00)}, SlotHandout::kAnySlot, false}), std::nullopt);

  const uint64_t locks = bench.cardDriver().callCount(emu::DriverCall::LockCore);
  for (uint64_t id = 3; id <= 4; ++id) {
    firsts[id] = handOver.first(id, {c00, c01});
    EXPECT_TRUE(allDone(firsts[id])) << "request " << id;
  }
  EXPECT_EQ(bench.cardDriver().callCount(emu::DriverCall::LockCore), locks + 2);
  EXPECT_EQ(bench.card().runCount(c01), 2u);
  EXPECT_TRUE(nonePending(firsts[1]));
  EXPECT_TRUE(nonePending(firsts[2]));

  // Their inputs come while another user holds c00.
  ASSERT_TRUE(bench.card().claim(c00));
  for (uint64_t id = 1; id <= 2; ++id) inputs[id]->settle(BufferStatus::kDone);
  EXPECT_TRUE(nonePending(firsts[1]));
  EXPECT_TRUE(nonePending(firsts[2]));
  ASSERT_TRUE(bench.card().release(c00));
  for (uint64_t id = 1; id <= 4; ++id) EXPECT_TRUE(handOver.ends(id, id <= 2 ? &firsts[id] : nullptr));
  EXPECT_EQ(bench.card().runCount(c00), 4u);
  EXPECT_EQ(bench.card().runCount(c01), 4u);
  EXPECT_TRUE(handOver.runs(5));
  EXPECT_TRUE(freeSlotsAre(handOver.slots(), 2));
}

// Request 1 runs its first bundle on c00, the first of the cores, which
// another user then takes: the five parts of its last bundle, which may
// run only there, are submitted. None when the setup failed.
std::vector<Submitted> partsKeptToAHeldCore(SchedulerBench& bench, HandOverModel& handOver,
                                            const std::vector<CoreId>& cores, TrackedBuffer& result) {
  std::vector<Submitted> first = handOver.first(1, cores);
  if (!allDone(first) || bench.card().runCount(c00) != 1u || !bench.card().claim(c00)) {
    ADD_FAILURE() << "request 1 did not run on c00 alone, or c00 could not be taken";
    return {};
  }
  return handOver.last(1, result, 5);
}

// A relocated model without activation offsets has one slot and, on four
// cores, four workers. Request 1 ran its first bundle on c00, which another
// user then takes: the five parts of its last bundle may run only there.
// One of them waits in the lock with a worker, the others at c00's gate
// without one, and requests for the other cores run meanwhile on the
// workers left. Once c00 is back, request 1 ends right.
TEST(SchedulerHeldCores, TasksForACoreAnotherUserHoldsKeepOneWorkerAndTheOtherCoresServe) {
  HangGuard guard;
  SchedulerBench bench;
  const std::vector<CoreId> cores{c00, c01, c02, c03};
  HandOverModel handOver(bench, cores, true);
  ASSERT_EQ(NPUTaskSchedulerTestPeer::slotCount(handOver.scheduler()), 1);
  ASSERT_EQ(NPUTaskSchedulerTestPeer::laneCount(handOver.scheduler()), cores.size());
  ASSERT_EQ(NPUTaskSchedulerTestPeer::workerCount(handOver.scheduler()), cores.size());

  TrackedBuffer result;
  std::vector<Submitted> last = partsKeptToAHeldCore(bench, handOver, cores, result);
  ASSERT_EQ(last.size(), 5u);

  for (uint64_t id = 2; id <= 7; ++id) EXPECT_TRUE(handOver.runs(id)) << "request " << id;
  EXPECT_TRUE(nonePending(last));
  EXPECT_EQ(bench.card().runCount(c00), 1u);

  ASSERT_TRUE(bench.card().release(c00));
  EXPECT_TRUE(allDone(last));
  EXPECT_TRUE(handOver.rightResult(1, result));
  EXPECT_EQ(bench.card().runCount(c00), 6u);
  EXPECT_TRUE(handOver.runs(8));
  EXPECT_TRUE(freeSlotsAre(handOver.slots(), 1));
}

// Requests 1 to 4 hold every slot of c00 and c01 between their bundles;
// eight requests for either core come. They wait with neither core nor
// lock, whatever time passes; each slot that comes back brings one lock,
// for the first of them in line, and no lock is given back unused.
TEST(SchedulerHeldCores, WaitingRequestsLockNothingAndEachSlotThatComesBackBringsOneLock) {
  HangGuard guard;
  SchedulerBench bench;
  HandOverModel handOver(bench, {c00, c01}, false);
  const std::vector<CoreId> both{c00, c01};
  for (uint64_t id = 1; id <= 4; ++id) {
    std::vector<Submitted> parts = handOver.first(id, both);
    ASSERT_TRUE(allDone(parts));
  }
  const uint64_t runsBefore = bench.card().runCount(c00) + bench.card().runCount(c01);
  const uint64_t locksBefore = bench.cardDriver().callCount(emu::DriverCall::LockCore);
  ASSERT_EQ(runsBefore, 4u);
  std::vector<std::vector<Submitted>> waiting;
  for (uint64_t id = 5; id <= 12; ++id) waiting.push_back(handOver.first(id, both));
  SlotHandoutTestPeer::awaitWaiters(handOver.slots(), 8);
  // Long enough for a waiter that tried again every few milliseconds to
  // have locked a core many times.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(bench.cardDriver().callCount(emu::DriverCall::LockCore), locksBefore);
  for (std::vector<Submitted>& parts : waiting) EXPECT_TRUE(nonePending(parts));

  // Each request's last bundle lets its slot go, which the next waiter in
  // line takes before the next slot comes back (two slots back at once may
  // bring the last waiter a lock at each core, one of which goes back
  // unused); then the waiters end theirs too.
  for (uint64_t id = 1; id <= 12; ++id) {
    EXPECT_TRUE(handOver.ends(id));
    if (id + 4 <= 12) {
      EXPECT_TRUE(allDone(waiting[id - 1])) << "request " << id + 4 << " after request " << id;
    }
  }
  const uint64_t runs = bench.card().runCount(c00) + bench.card().runCount(c01) - runsBefore;
  EXPECT_EQ(runs, 20u);
  EXPECT_EQ(bench.cardDriver().callCount(emu::DriverCall::LockCore) - locksBefore, runs);
  EXPECT_TRUE(freeSlotsAre(handOver.slots(), 2));
}

// The five parts of request 1's last bundle may run on c00 alone, which
// another user takes past the card's cap. One of them waits in the lock;
// when the card refuses it, the others, waiting at c00's gate, fail with
// it: each ends within one cap of its first wait, after one refused lock.
TEST(SchedulerHeldCores, PartsKeptToACoreHeldPastTheCapFailTogetherAfterOneRefusedLock) {
  HangGuard guard;
  SchedulerBench bench;
  bench.card().setClaimPolicy({emu::ClaimWait::Wait, std::chrono::milliseconds(300)});
  const std::vector<CoreId> cores{c00, c01, c02, c03};
  HandOverModel handOver(bench, cores, true);
  TrackedBuffer result;
  std::vector<Submitted> last = partsKeptToAHeldCore(bench, handOver, cores, result);
  ASSERT_EQ(last.size(), 5u);
  for (Submitted& part : last) {
    ASSERT_TRUE(part.queued);
    EXPECT_FALSE(completion(part.done));
  }
  EXPECT_EQ(refusalsOf(bench, c00), 1u);
  EXPECT_EQ(bench.card().runCount(c00), 1u);
  // A refused lock ends the launch, as it always has.
  TrackedBuffer unused;
  EXPECT_FALSE(handOver.last(2, unused).front().queued);
  ASSERT_TRUE(bench.card().release(c00));
}

}  // namespace
}  // namespace schedulerheldcorestest
