#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "scheduler_bench.h"

// A Task of a fixed-address model that writes its own inputs takes a slot
// of the core it has locked. Every other holder of a slot (the card's
// executor, a run on pinned memory or on data on the card) takes the slot
// first and then waits for cores: such a Task must never wait for a slot
// while it holds a core, or the two wait for each other.
namespace slotordertest {

using namespace schedtest;

// One bundle on core 0 of cluster 0 with one activation slot: one worker,
// which takes a slot of the core after the core.
class SlotOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = bench.wd.allocate(0x100000);
    model = &bench.addOneSlotModel(base);
    bench.card().attachProgram(c00, emu::programs::addOne(base, base + kOutputOffset, kPortSize));
    model->launch();
    ASSERT_FALSE(model->scheduler().preUploads());
    ASSERT_EQ(model->scheduler().slotCount(), 1);
    ASSERT_EQ(model->scheduler().workerCount(), 1u);
  }

  Task taskOf(uint8_t seed) { return bench.task(0, {{zktest::pattern(kPortSize, seed)}}, {{kPortSize}}, {c00}, seed); }

  HangGuard guard;
  SchedulerBench bench;
  BenchModel* model = nullptr;
  uint64_t base = 0;
};

// The test holds slot 0 as the executor or a pinned run does, and claims
// the core the way such a holder goes on once the Task waits for the slot.
// The Task then ends in one of three ways: the slot comes back and it runs
// on that core; the core cannot be had again, which ends the launch; or the
// slots are shut down meanwhile. Neither failure leaves a core or slot
// taken.
TEST_F(SlotOrderTest, ATaskWaitingForASlotLeavesItsCoreToTheSlotsHolder) {
  enum class End : uint8_t { Runs, CoreRefused, Stopped };
  struct Case {
    const char* name;
    End end;
    const char* message;
  };
  const Case cases[] = {
      {"the slot comes back", End::Runs, nullptr},
      {"the core cannot be had again", End::CoreRefused, "Failed to lock a core for bundle 0 in core mode 0x0: 49."},
      {"the model stops", End::Stopped, "No activation slot on core 0x10001: the model is being stopped."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!model->launched()) model->launch();
    const uint64_t locks = bench.cardDriver().callCount(emu::DriverCall::LockCore);
    // The Task's first lock goes through, its second fails.
    if (c.end == End::CoreRefused) bench.cardDriver().failCall(emu::DriverCall::LockCore, 2);
    std::optional<ActivationSlotHold> held;
    held.emplace(model->activations, 0);
    ASSERT_EQ(held->slot(), 0);
    Task task = taskOf(4);
    const TrackedBuffer result = task.outputBuffers[0][0];
    zktest::LogCapture log;
    Submitted submitted = model->submit(std::move(task));
    ASSERT_TRUE(submitted.queued);

    model->activations.awaitWaiters(1);
    // It had the core first: the one free candidate.
    EXPECT_EQ(bench.cardDriver().callCount(emu::DriverCall::LockCore), locks + 1);
    const bool claimed = bench.card().claim(c00).has_value();
    EXPECT_TRUE(claimed) << "the Task holds the core while it waits for the slot";
    EXPECT_EQ(submitted.done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // The holder's run is over: core, then slot, let go.
    if (claimed) {
      ASSERT_TRUE(bench.card().release(c00));
    }
    // As a stopping scheduler does once its workers have nothing to run.
    if (c.end == End::Stopped) model->activations.shutdown();
    held.reset();
    if (c.end == End::Runs) {
      EXPECT_TRUE(completion(submitted.done));
      EXPECT_EQ(bench.wd.bytesOf(result), plus(zktest::pattern(kPortSize, 4), 1));
    } else {
      EXPECT_FALSE(completion(submitted.done));
      EXPECT_EQ(result.status->wait(), BufferStatus::kFailed);
      EXPECT_TRUE(log.contains(spdlog::level::err, c.message))
          << fmt::format("{}", fmt::join(log.messages(spdlog::level::err), "\n"));
    }
    EXPECT_FALSE(bench.card().isClaimed(c00));
    // A stopped manager hands out nothing until the next launch.
    if (c.end != End::Stopped) {
      EXPECT_TRUE(freeSlotsAre(model->activations, 1));
    }
    ASSERT_EQ(model->dispose(), StatusCode::OK);
  }
}

// A run on pinned memory holds slot 0 until its Task has completed. The
// worker keeps that completion while the Task queued behind it starts;
// when the next one must wait for the slot, the completion is settled
// first, or the next Task waits for good.
TEST_F(SlotOrderTest, AWorkerSettlesTheTaskItRanBeforeItWaitsForASlot) {
  std::optional<ActivationSlotHold> held;
  held.emplace(model->activations, 0);
  InferInfo info;
  Task pinned = SchedulerBench::pinnedTask(info, c00);
  Task next = taskOf(6);
  const TrackedBuffer result = next.outputBuffers[0][0];
  // Both are queued before either can run: the next one waits when the
  // pinned run ends.
  ASSERT_TRUE(bench.card().claim(c00));
  Submitted onPinned = model->submit(std::move(pinned));
  Submitted regular = model->submit(std::move(next));
  ASSERT_TRUE(onPinned.queued);
  ASSERT_TRUE(regular.queued);
  ASSERT_TRUE(bench.card().release(c00));

  EXPECT_TRUE(completion(onPinned.done));
  // The pinned run's caller lets its slot go.
  held.reset();
  EXPECT_TRUE(completion(regular.done));
  EXPECT_EQ(bench.wd.bytesOf(result), plus(zktest::pattern(kPortSize, 6), 1));
  EXPECT_EQ(bench.card().runCount(c00), 2u);
  EXPECT_TRUE(freeSlotsAre(model->activations, 1));
}

}  // namespace slotordertest
