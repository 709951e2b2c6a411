#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "program_gate.h"
#include "scheduler_bench.h"
#include "scheduler_peer.h"

// A worker keeps the completion of the Task it has just run while it
// prepares the next Task, already waiting, so that the woken submitter does
// not hold up that Task's way to the card. It settles it before that Task's
// lock and before it waits for anything else: the finished request's
// caller never waits for a lock of a Task that is not its own.
namespace deferredtest {

using namespace schedtest;

constexpr std::chrono::seconds kNow{0};

// One model of one bundle on core 0 of cluster 0 whose program adds one,
// with one worker.
class DeferredCompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = bench.wd.allocate(0x100000);
    model = &bench.addOneSlotModel(base);
    bench.card().attachProgram(c00, emu::programs::addOne(base, base + kOutputOffset, kPortSize));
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
};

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

// A relocated model of one bundle on c00 whose worker writes each Task's
// inputs into its slot before it locks the core; one slot, one worker.
class KeptUntilTheLock : public ::testing::Test {
 protected:
  void SetUp() override {
    ModelSetup setup{{relocatableBundle(c00, in, out)}, {kSingle}, {c00}, true};
    setup.requestedSlots = 1;
    model = &bench.addModel(setup);
    model->view.programs[0] = {BundleProgram::kSectionImages,
                               {bench.wd.imemProgram(c00, addOneProgram("tarsa-rb", in, out, kActivationWord))},
                               false};
    bench.card().attachProgram(c00, gate.around(emu::programs::interpreter()));
    model->launch();
    ASSERT_TRUE(NPUTaskSchedulerTestPeer::preUploads(model->scheduler()));
    ASSERT_EQ(NPUTaskSchedulerTestPeer::workerCount(model->scheduler()), 1u);
  }

  Task taskOf(uint8_t seed) { return bench.task(0, {{zktest::pattern(kPortSize, seed)}}, {{kPortSize}}, {c00}, seed); }
  uint64_t locks() { return bench.cardDriver().callCount(emu::DriverCall::LockCore); }

  HangGuard guard;
  SchedulerBench bench;
  const uint64_t in = bench.wd.allocate(0x100000);
  const uint64_t out = in + 0x10000;
  zktest::ProgramGate gate;
  BenchModel* model = nullptr;
};

// What the caller of a finished request sees while another user waits for
// its core: the worker keeps the completion while it writes the inputs of
// its next Task, already waiting, and settles it before that Task's lock.
// The other user takes the core the finished run let go, and holds it: the
// finished request's completion does not wait for that hold.
TEST_F(KeptUntilTheLock, AFinishedRequestIsNotHeldUpByAnotherUsersHoldOfItsCore) {
  Task first = taskOf(1);
  Task next = taskOf(2);
  const TrackedBuffer firstResult = first.outputBuffers[0][0];
  const TrackedBuffer nextResult = next.outputBuffers[0][0];
  // The worker writes the next Task's inputs under this mutex: held here,
  // it keeps the worker from that Task's lock until the other user has the
  // core.
  const std::shared_ptr<DmaSyncManager> nextInputs = next.dmaSync;
  Submitted firstSubmitted = model->submit(std::move(first));
  gate.awaitArrival();
  nextInputs->mutex.lock();
  Submitted nextSubmitted = model->submit(std::move(next));
  const uint64_t otherUser = bench.card().newOwner();
  std::thread waiting([&] { EXPECT_TRUE(bench.card().claimFirst({{c00}}, otherUser).has_value()); });
  gate.open();
  waiting.join();
  // The first run has let the core go, and its request's completion waits
  // while the next Task's inputs are written.
  EXPECT_EQ(firstSubmitted.done.wait_for(kNow), std::future_status::timeout);
  const uint64_t locksBefore = locks();
  nextInputs->mutex.unlock();
  while (locks() == locksBefore) std::this_thread::yield();
  // The next Task waits in the lock, the first request's caller no more.
  EXPECT_EQ(firstSubmitted.done.wait_for(kNow), std::future_status::ready);
  EXPECT_TRUE(completion(firstSubmitted.done));
  EXPECT_EQ(nextSubmitted.done.wait_for(kNow), std::future_status::timeout);
  ASSERT_TRUE(bench.card().releaseFor(c00, otherUser));
  EXPECT_TRUE(completion(nextSubmitted.done));
  EXPECT_EQ(bench.wd.bytesOf(firstResult), plus(zktest::pattern(kPortSize, 1), 1));
  EXPECT_EQ(bench.wd.bytesOf(nextResult), plus(zktest::pattern(kPortSize, 2), 1));
}

}  // namespace deferredtest
