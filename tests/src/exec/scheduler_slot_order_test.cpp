#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "scheduler_bench.h"
#include "slot_handout_peer.h"
#include "scheduler_peer.h"

// A fixed-address model on two cores, each with activations of its own: the
// first Task of a hold locks a core where a slot of that core's is free for
// it, and takes the slot. Every other holder of a slot (the card's executor,
// a run on data on the card) takes the slot first and then waits for cores:
// such a Task must never wait for a slot while it holds a core, or the two
// wait for each other.
namespace slotordertest {

using namespace schedtest;

const std::vector<CoreId> kCores{c00, c01};

// One bundle on each core's own memory with one activation slot: a lane
// per core, one slot each.
class SlotOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t k = 0; k < kCores.size(); ++k) bases.push_back(bench.wd.allocate(0x100000));
    kpx::Bundle bundle = zktest::makeBundle({coreOf(c00), coreOf(c01)});
    const auto place = [&](uint64_t offset) {
      return std::vector<kpx::Target>{at(c00, bases[0] + offset), at(c01, bases[1] + offset)};
    };
    bundle.setInputs({input(kPortSize, place(0))});
    bundle.setOutputs({output(kPortSize, place(kOutputOffset))});
    bundle.setSectionBinaries({zktest::makeSection(kpx::SectionIdentifier::DDR, 0x1000, place(2 * kOutputOffset))});
    ModelSetup setup{{bundle}, {kSingle}, kCores};
    setup.requestedSlots = 1;
    model = &bench.addModel(std::move(setup));
    for (size_t k = 0; k < kCores.size(); ++k)
      bench.card().attachProgram(kCores[k], emu::programs::addOne(bases[k], bases[k] + kOutputOffset, kPortSize));
    model->launch();
    ASSERT_FALSE(NPUTaskSchedulerTestPeer::preUploads(model->scheduler()));
    ASSERT_EQ(NPUTaskSchedulerTestPeer::slotCount(model->scheduler()), 1);
    ASSERT_EQ(NPUTaskSchedulerTestPeer::laneCount(model->scheduler()), kCores.size());
  }

  Task taskOf(uint8_t seed) { return bench.task(0, {{zktest::pattern(kPortSize, seed)}}, {{kPortSize}}, kCores, seed); }

  HangGuard guard;
  SchedulerBench bench;
  BenchModel* model = nullptr;
  std::vector<uint64_t> bases;
};

// The test holds slot 0 on every lane as the executor or a run on data on
// the card does, and claims the cores the way such a holder goes on once
// the Task waits for the slot, waiting for each as its lock would: the Task
// waits in the line with no core, and without locking any while no slot is
// free for it. It then ends in one of three ways: the slot comes back and
// it runs on the first free core; the core cannot be had, which ends the
// launch; or the handout is closed meanwhile. Neither failure leaves a
// core or slot taken.
TEST_F(SlotOrderTest, ATaskWaitingForASlotHoldsNoCoreAndLocksNone) {
  enum class End : uint8_t { Runs, CoreRefused, Stopped };
  struct Case {
    const char* name;
    End end;
    const char* message;
  };
  const Case cases[] = {
      {"the slot comes back", End::Runs, nullptr},
      {"the core cannot be had", End::CoreRefused,
       "Failed to lock a core for bundle 0 in core mode 0x0: every core it may run at was refused."},
      {"the model stops", End::Stopped, "No activation slot for a task of bundle 0: the model is being stopped."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!model->launched()) model->launch();
    const uint64_t locks = bench.cardDriver().callCount(emu::DriverCall::LockCore);
    std::optional<HeldSlot> held;
    held.emplace(model->slots(), SlotHandout::Ask{{}, 0, false});
    ASSERT_TRUE(held->slot());
    Task task = taskOf(4);
    const TrackedBuffer result = task.outputBuffers[0][0];
    zktest::LogCapture log;
    Submitted submitted = model->submit(std::move(task));
    ASSERT_TRUE(submitted.queued);

    SlotHandoutTestPeer::awaitWaiters(model->slots(), 1);
    EXPECT_EQ(bench.cardDriver().callCount(emu::DriverCall::LockCore), locks);
    const uint64_t holder = bench.card().newOwner();
    std::vector<CoreId> claimed;
    for (const CoreId& core : kCores)
      if (bench.card().claimFirst({{core}}, holder)) claimed.push_back(core);
    EXPECT_EQ(claimed, kCores) << "the Task holds a core while it waits for the slot";
    EXPECT_EQ(submitted.done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Its lock, once the slot comes back, fails.
    if (c.end == End::CoreRefused) bench.cardDriver().failCall(emu::DriverCall::LockCore, 1);

    // The holder's run is over: cores, then slot, let go.
    for (const CoreId& core : claimed) ASSERT_TRUE(bench.card().release(core));
    // As a stopping scheduler does once its workers have nothing to run.
    if (c.end == End::Stopped) {
      model->slots().close();
      EXPECT_FALSE(completion(submitted.done)) << "failed while the slot is still held";
    }
    held.reset();
    if (c.end != End::Runs) {
      if (c.end != End::Stopped) {
        EXPECT_FALSE(completion(submitted.done));
      }
      EXPECT_EQ(result.status->wait(), BufferStatus::kFailed);
      EXPECT_TRUE(log.contains(spdlog::level::err, c.message))
          << fmt::format("{}", fmt::join(log.messages(spdlog::level::err), "\n"));
    } else {
      EXPECT_TRUE(completion(submitted.done));
      const auto ran = [&](size_t k) { return bench.wd.deviceBytes(bases[k] + kOutputOffset, kPortSize); };
      const std::vector<uint8_t> expected = plus(zktest::pattern(kPortSize, 4), 1);
      // Both cores free, it is granted the first: it ran on c00.
      EXPECT_EQ(ran(0), expected);
      EXPECT_EQ(bench.wd.bytesOf(result), expected);
      EXPECT_EQ(bench.cardDriver().callCount(emu::DriverCall::LockCore), locks + 1);
    }
    for (const CoreId& core : kCores) EXPECT_FALSE(bench.card().isClaimed(core));
    // A closed handout hands out nothing until the next launch.
    if (c.end != End::Stopped) {
      EXPECT_TRUE(freeSlotsAre(model->slots(), 1));
    }
    ASSERT_EQ(model->dispose(), StatusCode::OK);
  }
}

// A run whose caller holds a slot until some Task of its has completed
// (here the test, with a supplementary run that takes no slot). The worker
// keeps that completion while the Task queued behind it starts; when the
// next one must wait for the slot, the completion is settled first, or the
// next Task waits for good.
TEST_F(SlotOrderTest, AWorkerSettlesTheTaskItRanBeforeItWaitsForASlot) {
  ASSERT_EQ(model->dispose(), StatusCode::OK);
  model->view.supplementaryPrograms[0] = {{{{bench.wd.chunk(c00, bench.wd.imemOf(c00), {0})}, {}}}};
  model->launch();
  std::optional<HeldSlot> held;
  held.emplace(model->slots(), SlotHandout::Ask{{}, 0, false});
  ASSERT_TRUE(held->slot());
  Task supplementary = SchedulerBench::supplementaryTask(c00);
  Task next = taskOf(6);
  next.candidateCores = {c00};
  const TrackedBuffer result = next.outputBuffers[0][0];
  // Both are queued before either can run: the next one waits when the
  // supplementary run ends.
  ASSERT_TRUE(bench.card().claim(c00));
  Submitted first = model->submit(std::move(supplementary));
  Submitted regular = model->submit(std::move(next));
  ASSERT_TRUE(first.queued);
  ASSERT_TRUE(regular.queued);
  ASSERT_TRUE(bench.card().release(c00));

  EXPECT_TRUE(completion(first.done));
  // The caller lets its slot go.
  held.reset();
  EXPECT_TRUE(completion(regular.done));
  EXPECT_EQ(bench.wd.bytesOf(result), plus(zktest::pattern(kPortSize, 6), 1));
  EXPECT_EQ(bench.card().runCount(c00), 2u);
  EXPECT_TRUE(freeSlotsAre(model->slots(), 1));
}

// Slot 0 is held on the caller's side, as a run on data kept on the card
// holds it. A request comes and waits for the slot; then another such run
// asks for slot 0 by number and waits too. The request came first: it runs
// once the slot comes back, while the later take still waits, and that one
// has the slot after it. A stream of such takes never keeps a request
// waiting longer than the takes that came before it.
TEST(SlotStream, ATakeOfSlotZeroByNumberWaitsBehindARequestThatCameFirst) {
  HangGuard guard;
  SchedulerBench bench;
  const uint64_t base = bench.wd.allocate(0x100000);
  BenchModel& model = bench.addOneSlotModel(base);
  bench.card().attachProgram(c00, emu::programs::addOne(base, base + kOutputOffset, kPortSize));
  model.launch();
  std::optional<HeldSlot> first;
  first.emplace(model.slots(), SlotHandout::Ask{{}, 0, true});
  ASSERT_TRUE(first->slot());

  Task task = bench.task(0, {{zktest::pattern(kPortSize, 5)}}, {{kPortSize}}, {c00}, 5);
  const TrackedBuffer result = task.outputBuffers[0][0];
  Submitted submitted = model.submit(std::move(task));
  SlotHandoutTestPeer::awaitWaiters(model.slots(), 1);
  std::atomic<bool> later{false};
  std::promise<void> letGo;
  std::thread byNumber([&] {
    const HeldSlot held(model.slots(), {{}, 0, true});
    later = held.slot().has_value();
    letGo.get_future().wait();
  });
  SlotHandoutTestPeer::awaitWaiters(model.slots(), 2);
  first.reset();
  EXPECT_TRUE(completion(submitted.done)) << "the take that came later ran first";
  EXPECT_EQ(bench.wd.bytesOf(result), plus(zktest::pattern(kPortSize, 5), 1));
  letGo.set_value();
  byNumber.join();
  EXPECT_TRUE(later);
  EXPECT_TRUE(freeSlotsAre(model.slots(), 1));
}

}  // namespace slotordertest
