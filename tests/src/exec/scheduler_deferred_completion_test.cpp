#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "scheduler_bench.h"
#include "scheduler_peer.h"

// A worker keeps the completion of the Task it has just run while the next
// Task, already waiting, goes to the card, so that the woken submitter does
// not hold up the core between two runs. It settles it before the worker
// waits for anything but the card.
namespace deferredtest {

using namespace schedtest;

constexpr std::chrono::seconds kNow{0};

// One model of one bundle on core 0 of cluster 0, one worker; the core's
// program adds one and notes, at each start, whether the first Task's
// completion was settled by then.
class DeferredCompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = bench.wd.allocate(0x100000);
    model = &bench.addOneSlotModel(base);
    const emu::Program addOne = emu::programs::addOne(base, base + kOutputOffset, kPortSize);
    bench.card().attachProgram(c00, [this, addOne](emu::ProgramContext& context) {
      if (firstDone.valid()) firstSettledAtStart.push_back(firstDone.wait_for(kNow) == std::future_status::ready);
      return addOne(context);
    });
    model->launch();
    ASSERT_EQ(NPUTaskSchedulerTestPeer::workerCount(model->scheduler()), 1u);
  }

  Task taskOf(uint8_t seed) { return bench.task(0, {{zktest::pattern(kPortSize, seed)}}, {{kPortSize}}, {c00}, seed); }

  // Queues the Tasks behind a claim of the core by somebody else, so that
  // they all wait when the first one's run ends, then lets the core go.
  std::vector<Submitted> submitBehindAClaim(std::vector<Task> tasks) {
    EXPECT_TRUE(bench.card().claim(c00));
    std::vector<Submitted> submitted;
    for (Task& task : tasks) submitted.push_back(model->submit(std::move(task)));
    // The worker has taken the first Task and waits for the core.
    while (bench.cardDriver().callCount(emu::DriverCall::LockCore) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(bench.card().release(c00));
    return submitted;
  }

  HangGuard guard;
  SchedulerBench bench;
  BenchModel* model = nullptr;
  uint64_t base = 0;
  // Written by the test before the core runs, read by the card's program.
  std::shared_future<bool> firstDone;
  std::vector<bool> firstSettledAtStart;
};

TEST_F(DeferredCompletionTest, AFinishedTasksCompletionWaitsForTheNextStartOnly) {
  std::vector<Task> tasks;
  std::vector<TrackedBuffer> results;
  for (uint8_t seed = 1; seed <= 3; ++seed) {
    tasks.push_back(taskOf(seed));
    results.push_back(tasks.back().outputBuffers[0][0]);
  }
  // Held until the program has seen the completion: the core is claimed.
  ASSERT_TRUE(bench.card().claim(c00));
  std::vector<Submitted> submitted;
  for (Task& task : tasks) submitted.push_back(model->submit(std::move(task)));
  firstDone = submitted[0].done.share();
  while (bench.cardDriver().callCount(emu::DriverCall::LockCore) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(bench.card().release(c00));

  EXPECT_TRUE(firstDone.get());
  EXPECT_TRUE(completion(submitted[1].done));
  EXPECT_TRUE(completion(submitted[2].done));
  // The second run started before the first Task was settled; the last
  // Task, with nothing behind it, is settled as soon as it has run.
  ASSERT_EQ(firstSettledAtStart.size(), 3u);
  EXPECT_FALSE(firstSettledAtStart[1]);
  EXPECT_TRUE(firstSettledAtStart[2]);
  for (uint8_t seed = 1; seed <= 3; ++seed)
    EXPECT_EQ(bench.wd.bytesOf(results[seed - 1]), plus(zktest::pattern(kPortSize, seed), 1));
}

// Kept completions that must not wait for the next Task: its inputs are
// still being converted (perhaps by the very submitter waiting for the
// first result), or it never reaches the card.
TEST_F(DeferredCompletionTest, TheFinishedTaskIsSettledWhenTheNextOneCannotGoStraightToTheCard) {
  struct Case {
    const char* what;
    bool pendingInput;
    bool lockFails;
  };
  for (const Case& c : {Case{"next Task's input still pending", true, false},
                        Case{"next Task cannot lock a core", false, true}}) {
    SCOPED_TRACE(c.what);
    Task first = taskOf(1);
    const TrackedBuffer firstResult = first.outputBuffers[0][0];
    Task next = taskOf(2);
    auto input = std::make_shared<BufferStatus>();
    if (c.pendingInput) next.inputBuffers[0][0].status = input;
    if (c.lockFails) bench.cardDriver().failCall(emu::DriverCall::LockCore, 2);
    std::vector<Task> tasks;
    tasks.push_back(std::move(first));
    tasks.push_back(std::move(next));
    std::vector<Submitted> submitted = submitBehindAClaim(std::move(tasks));
    // Settled while the next Task still waits for its input, or has failed.
    EXPECT_TRUE(completion(submitted[0].done));
    EXPECT_EQ(bench.wd.bytesOf(firstResult), plus(zktest::pattern(kPortSize, 1), 1));
    if (c.pendingInput) {
      EXPECT_EQ(submitted[1].done.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
      ASSERT_TRUE(input->settle(BufferStatus::kDone));
      EXPECT_TRUE(completion(submitted[1].done));
    } else {
      ASSERT_EQ(submitted[1].done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_FALSE(submitted[1].done.get());
    }
  }
}

// A worker keeps a finished Task's completion across the next Task's lock
// only where that lock may be granted the place the finished run has just
// let go, which it is at once. Any other lock may wait for a core another
// user holds, and the finished request with it: the completion is settled
// first.
TEST(DeferredCompletionRule, AKeptCompletionCrossesOnlyALockOfThePlaceItsRunLetGo) {
  const CoreId c0g{Cluster::Cluster0, Core::GlobalCore};
  const CoreId c10{Cluster::Cluster1, Core::Core0};
  const CoreId c1g{Cluster::Cluster1, Core::GlobalCore};
  struct Case {
    const char* name;
    CoreId ran;
    uint8_t ranMode;
    std::vector<CoreId> lock;
    uint8_t lockMode;
    bool kept;
  };
  const Case cases[] = {
      {"the same core", c00, kSingle, {c00}, kSingle, true},
      {"the same core among others", c00, kSingle, {c01, c00}, kSingle, true},
      {"another core", c00, kSingle, {c01}, kSingle, false},
      {"the same core in another mode", c00, kSingle, {c00}, kMulti, false},
      {"the same cluster in a cluster mode", c0g, kMulti, {c00, c01, c0g}, kMulti, true},
      {"another cluster", c0g, kMulti, {c10, c1g}, kMulti, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<bool> completion;
    std::future<bool> done = completion.get_future();
    DeferredCompletion kept;
    kept.keep(std::move(completion), c.ran, c.ranMode);
    NPUTaskSchedulerTestPeer::settleBeforeLock(kept, c.lock, c.lockMode);
    EXPECT_EQ(kept.pending(), c.kept);
    EXPECT_EQ(done.wait_for(kNow) == std::future_status::ready, !c.kept);
  }
}

}  // namespace deferredtest
