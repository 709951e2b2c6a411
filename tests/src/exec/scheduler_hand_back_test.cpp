#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/submitter_run.h"
#include "scheduler_bench.h"
#include "scheduler_peer.h"

// A submitter that waits for its lone Task may get it back from the
// scheduler and run it on its own thread, in a free worker's stead.
namespace handbacktest {

using namespace schedtest;

constexpr std::chrono::seconds kNow{0};

// One model of one bundle on core 0 of cluster 0 whose program adds one,
// with one worker.
class HandBack : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint64_t base = bench.wd.allocate(0x100000);
    ModelSetup setup{{bundleAt(c00, base)}, {kSingle}, {c00}};
    setup.requestedSlots = 1;
    model = &bench.addModel(setup);
    bench.card().attachProgram(c00, emu::programs::addOne(base, base + kOutputOffset, kPortSize));
    model->launch();
    ASSERT_EQ(NPUTaskSchedulerTestPeer::workerCount(model->scheduler()), 1u);
  }

  Task taskOf(uint8_t seed, SubmitterRun* run) {
    Task task = bench.task(0, {{zktest::pattern(kPortSize, seed)}}, {{kPortSize}}, {c00}, seed);
    task.submitterRun = run;
    return task;
  }

  size_t locks() { return bench.cardDriver().callCount(emu::DriverCall::LockCore); }

  HangGuard guard;
  SchedulerBench bench;
  BenchModel* model = nullptr;
};

TEST_F(HandBack, AFreeWorkersLoneTaskRunsOnItsSubmitterWhenItAsks) {
  for (uint8_t seed = 1; seed <= 3; ++seed) {
    SubmitterRun run;
    Task task = taskOf(seed, &run);
    const TrackedBuffer result = task.outputBuffers[0][0];
    Submitted submitted = model->submit(std::move(task));
    ASSERT_TRUE(submitted.queued);
    ASSERT_TRUE(run.held());
    // Nothing has touched the card: the Task waits for its submitter.
    const size_t before = locks();
    EXPECT_EQ(submitted.done.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    EXPECT_EQ(locks(), before);
    run.run();
    EXPECT_FALSE(run.held());
    // Settled on return, without a wait.
    ASSERT_EQ(submitted.done.wait_for(kNow), std::future_status::ready);
    EXPECT_TRUE(submitted.done.get());
    EXPECT_EQ(locks(), before + 1);
    EXPECT_EQ(bench.wd.bytesOf(result), plus(zktest::pattern(kPortSize, seed), 1));
  }
}

// The Task stays with the workers when the one worker's turn is taken, when
// a Task waits ahead of it, and when it is pushed by a thread other than
// the one that would run it.
TEST_F(HandBack, ATaskWaitingAheadABusyWorkerOrAnotherThreadKeepsItWithTheWorkers) {
  // Somebody else holds the core: the worker takes the first Task and waits.
  ASSERT_TRUE(bench.card().claim(c00));
  Task first = taskOf(1, nullptr);
  const TrackedBuffer firstResult = first.outputBuffers[0][0];
  Submitted firstSubmitted = model->submit(std::move(first));
  while (locks() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  SubmitterRun busy;
  Task second = taskOf(2, &busy);
  const TrackedBuffer secondResult = second.outputBuffers[0][0];
  Submitted secondSubmitted = model->submit(std::move(second));
  EXPECT_FALSE(busy.held());

  auto elsewhere = std::make_unique<SubmitterRun>();
  Task third = taskOf(3, elsewhere.get());
  const TrackedBuffer thirdResult = third.outputBuffers[0][0];
  Submitted thirdSubmitted;
  std::thread([&] { thirdSubmitted = model->submit(std::move(third)); }).join();
  EXPECT_FALSE(elsewhere->held());

  ASSERT_TRUE(bench.card().release(c00));
  EXPECT_TRUE(completion(firstSubmitted.done));
  EXPECT_TRUE(completion(secondSubmitted.done));
  EXPECT_TRUE(completion(thirdSubmitted.done));
  EXPECT_EQ(bench.wd.bytesOf(firstResult), plus(zktest::pattern(kPortSize, 1), 1));
  EXPECT_EQ(bench.wd.bytesOf(secondResult), plus(zktest::pattern(kPortSize, 2), 1));
  EXPECT_EQ(bench.wd.bytesOf(thirdResult), plus(zktest::pattern(kPortSize, 3), 1));
}

// While a handed-back Task waits for its submitter it holds the worker's
// turn: a Task pushed after it runs after it, never before.
TEST_F(HandBack, ATaskPushedAfterAHandedBackOneWaitsForIt) {
  SubmitterRun run;
  Submitted handed = model->submit(taskOf(1, &run));
  ASSERT_TRUE(run.held());
  Submitted later = model->submit(taskOf(2, nullptr));
  ASSERT_TRUE(later.queued);
  EXPECT_EQ(later.done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(locks(), 0u);
  run.run();
  EXPECT_EQ(handed.done.wait_for(kNow), std::future_status::ready);
  EXPECT_TRUE(completion(later.done));
}

// A submitter that leaves without running what it was handed (an exception
// on its way) fails it: the completion is settled, the card untouched, the
// worker's turn given back, and the model disposes.
TEST_F(HandBack, AHandedBackTaskNobodyRunsFailsAndGivesTheTurnBack) {
  Submitted submitted;
  std::shared_ptr<BufferStatus> output;
  {
    SubmitterRun run;
    Task task = taskOf(1, &run);
    output = task.outputBuffers[0][0].status;
    submitted = model->submit(std::move(task));
    ASSERT_TRUE(run.held());
  }
  ASSERT_EQ(submitted.done.wait_for(kNow), std::future_status::ready);
  EXPECT_FALSE(submitted.done.get());
  EXPECT_EQ(output->wait(), BufferStatus::kFailed);
  EXPECT_EQ(locks(), 0u);
  Submitted next = model->submit(taskOf(2, nullptr));
  EXPECT_TRUE(completion(next.done));
  EXPECT_EQ(model->dispose(), StatusCode::OK);
}

// Several submitters at once, each running what it is handed back and
// leaving the rest to the one worker: every Task runs once, with its own
// result.
TEST_F(HandBack, SubmittersThatRunWhatTheyAreHandedAndTheWorkerShareTheCore) {
  constexpr int kSubmitters = 3;
  constexpr int kTasks = 30;
  std::vector<std::vector<Task>> tasks(kSubmitters);
  std::vector<std::vector<TrackedBuffer>> results(kSubmitters);
  for (int t = 0; t < kSubmitters; ++t) {
    for (int i = 0; i < kTasks; ++i) {
      Task task = taskOf(static_cast<uint8_t>(t * kTasks + i), nullptr);
      results[static_cast<size_t>(t)].push_back(task.outputBuffers[0][0]);
      tasks[static_cast<size_t>(t)].push_back(std::move(task));
    }
  }
  std::vector<int> handedBack(kSubmitters, 0);
  std::vector<int> completed(kSubmitters, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kSubmitters; ++t) {
    threads.emplace_back([&, t] {
      for (Task& task : tasks[static_cast<size_t>(t)]) {
        SubmitterRun run;
        task.submitterRun = &run;
        Submitted submitted = model->submit(std::move(task));
        if (run.held()) ++handedBack[static_cast<size_t>(t)];
        run.run();
        if (submitted.queued && completion(submitted.done)) ++completed[static_cast<size_t>(t)];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  int anyHandedBack = 0;
  for (int t = 0; t < kSubmitters; ++t) {
    EXPECT_EQ(completed[static_cast<size_t>(t)], kTasks);
    anyHandedBack += handedBack[static_cast<size_t>(t)];
    for (int i = 0; i < kTasks; ++i) {
      EXPECT_EQ(bench.wd.bytesOf(results[static_cast<size_t>(t)][static_cast<size_t>(i)]),
                plus(zktest::pattern(kPortSize, static_cast<uint8_t>(t * kTasks + i)), 1));
    }
  }
  EXPECT_GT(anyHandedBack, 0);
  EXPECT_EQ(locks(), static_cast<size_t>(kSubmitters * kTasks));
}

}  // namespace handbacktest
