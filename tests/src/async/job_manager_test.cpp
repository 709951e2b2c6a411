// The bookkeeping of an asynchronous pipeline: job numbers, each job's
// completion and outputs, collection once, time-outs, and what stopping and
// closing leave of it.

#include "async/async_infer_job_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "job_waits.h"
#include "log_capture.h"

namespace job_manager_test {
namespace {

using namespace quenlark;
using namespace std::chrono_literals;
using zktest::LogCapture;
using spdlog::level::err;
using spdlog::level::warn;

std::vector<kestrel::Tensor> outputsOf(float value) {
  kestrel::Tensor tensor({1, 2}, kestrel::TensorOptions(kestrel::kF32));
  tensor.fill_(value);
  return {tensor};
}

int32_t registered(AsyncInferJobManager& manager) {
  Result<int32_t> id = manager.newJob();
  EXPECT_TRUE(id.ok());
  return id.valueOr(-1);
}

TEST(JobIdFutureMapTest, HandsOutWhatIsStoredAndWaitsForWhatIsNot) {
  JobIdFutureMap map;
  std::promise<StatusCode> promise;
  std::future<StatusCode> taken;
  EXPECT_EQ(map.take(3, taken, 5ms), JobIdFutureMap::Take::kTimeOut);

  // A put from another thread, once the take waits, ends the wait.
  std::atomic<bool> ended{false};
  std::thread putter([&] {
    zktest::awaitUntil([&] { return ended || AsyncTestPeer::takeWaiters(map) == 1; });
    EXPECT_TRUE(map.put(3, promise.get_future()));
  });
  EXPECT_EQ(map.take(3, taken, 10s), JobIdFutureMap::Take::kTaken);
  ended = true;
  putter.join();
  EXPECT_TRUE(taken.valid());

  // A closed map still hands out what it holds, refuses puts (the future
  // stays with the caller) and ends waits for what it does not hold.
  ASSERT_TRUE(map.put(4, std::move(taken)));
  map.close();
  std::promise<StatusCode> other;
  std::future<StatusCode> refused = other.get_future();
  EXPECT_FALSE(map.put(5, std::move(refused)));
  EXPECT_TRUE(refused.valid());
  EXPECT_EQ(map.take(4, taken, 0ms), JobIdFutureMap::Take::kTaken);
  EXPECT_EQ(map.take(4, taken, 10s), JobIdFutureMap::Take::kClosed);
}

// Waiting for a job to be stored with a time-out past what the clock can
// hold lasts until it is there.
TEST(JobIdFutureMapTest, ATimeOutPastTheClockWaitsUntilTheJobIsStored) {
  JobIdFutureMap map;
  std::promise<StatusCode> promise;
  std::atomic<bool> ended{false};
  std::thread putter([&] {
    zktest::awaitUntil([&] { return ended || AsyncTestPeer::takeWaiters(map) == 1; });
    EXPECT_TRUE(map.put(7, promise.get_future()));
  });
  std::future<StatusCode> taken;
  EXPECT_EQ(map.take(7, taken, std::chrono::milliseconds::max()), JobIdFutureMap::Take::kTaken);
  ended = true;
  putter.join();
  EXPECT_TRUE(taken.valid());
}

TEST(JobManagerTest, NumbersJobsFromZero) {
  AsyncInferJobManager manager;
  for (int32_t expected = 0; expected < 4; ++expected) EXPECT_EQ(registered(manager), expected);
}

TEST(JobManagerTest, WaitForAnswersEveryTimeAndLeavesTheJobCollectable) {
  AsyncInferJobManager manager;
  const int32_t id = registered(manager);
  std::vector<kestrel::Tensor> outputs = outputsOf(1.5f);
  const void* storage = outputs[0].data_ptr();

  EXPECT_FALSE(manager.waitFor(id, 0ms)) << "not finished yet";
  ASSERT_EQ(manager.setOutputs(id, std::move(outputs)), StatusCode::OK);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(manager.waitFor(id, 0ms));

  Result<std::vector<kestrel::Tensor>> collected = manager.getOutput(id, 1s);
  ASSERT_TRUE(collected.ok());
  ASSERT_EQ(collected->size(), 1u);
  EXPECT_EQ((*collected)[0].data_ptr(), storage) << "outputs are handed over, not copied";

  // Collected once: the second collection finds no done future.
  LogCapture log;
  EXPECT_EQ(manager.getOutput(id, 20ms).status(), StatusCode::Model_AsyncPipelineNotAlive);
  EXPECT_EQ(log.count(err), 0u);
}

TEST(JobManagerTest, AFailedJobGivesItsOwnStatus) {
  AsyncInferJobManager manager;
  const int32_t id = registered(manager);
  ASSERT_EQ(manager.setError(id, StatusCode::Model_DtypeMismatched), StatusCode::OK);
  EXPECT_TRUE(manager.waitFor(id, 0ms));
  EXPECT_EQ(manager.getOutput(id, 1s).status(), StatusCode::Model_DtypeMismatched);
}

TEST(JobManagerTest, AJobThatDoesNotFinishInTimeCanNoLongerBeCollected) {
  AsyncInferJobManager manager;
  const int32_t id = registered(manager);
  LogCapture log;
  EXPECT_EQ(manager.getOutput(id, 20ms).status(), StatusCode::Model_AsyncPipelineTimeout);
  EXPECT_TRUE(log.contains(err, "Timeout occurred after waiting 20 milliseconds for done_future."));

  // It finishes later: its done future is gone, its outputs stay unclaimed.
  ASSERT_EQ(manager.setOutputs(id, outputsOf(2.0f)), StatusCode::OK);
  EXPECT_FALSE(manager.waitFor(id, 0ms));
  EXPECT_EQ(manager.getOutput(id, 20ms).status(), StatusCode::Model_AsyncPipelineNotAlive);
}

TEST(JobManagerTest, CloseFailsEveryUnfinishedJobAndKeepsTheFinishedOnes) {
  AsyncInferJobManager manager;
  const int32_t done = registered(manager);
  const int32_t failed = registered(manager);
  const int32_t running = registered(manager);
  const int32_t waitedOn = registered(manager);
  ASSERT_EQ(manager.setOutputs(done, outputsOf(3.0f)), StatusCode::OK);
  ASSERT_EQ(manager.setError(failed, StatusCode::Model_ShapeMismatched), StatusCode::OK);

  // A collector already waiting is answered by the close.
  std::future<StatusCode> collector =
      std::async(std::launch::async, [&] { return manager.getOutput(waitedOn, 10s).status(); });
  zktest::awaitUntil([&] {
    return AsyncTestPeer::completionWaiters(manager) == 1 || collector.wait_for(0s) == std::future_status::ready;
  });
  manager.close();
  EXPECT_EQ(collector.get(), StatusCode::Model_AsyncPipelineNotAlive);

  EXPECT_TRUE(manager.getOutput(done, 0ms).ok());
  EXPECT_EQ(manager.getOutput(failed, 0ms).status(), StatusCode::Model_ShapeMismatched);
  EXPECT_EQ(manager.getOutput(running, 0ms).status(), StatusCode::Model_AsyncPipelineNotAlive);

  // Nothing new is taken in.
  EXPECT_EQ(manager.newJob().status(), StatusCode::Model_AsyncPipelineNotAlive);
  EXPECT_EQ(manager.setOutputs(running, outputsOf(4.0f)), StatusCode::Model_AsyncPipelineNotAlive);
  EXPECT_EQ(manager.setError(running, StatusCode::InternalError), StatusCode::Model_AsyncPipelineNotAlive);
}

TEST(JobManagerTest, StoppingFailsJobsAsTheyAreReportedAndKeepsEarlierResults) {
  AsyncInferJobManager manager;
  const int32_t before = registered(manager);
  const int32_t during = registered(manager);
  const int32_t failing = registered(manager);
  ASSERT_EQ(manager.setOutputs(before, outputsOf(5.0f)), StatusCode::OK);

  manager.stopAccepting();
  EXPECT_EQ(manager.newJob().status(), StatusCode::Model_AsyncPipelineNotAlive);
  // Still running: not answered until it is reported.
  EXPECT_FALSE(manager.waitFor(during, 0ms));
  EXPECT_EQ(manager.setOutputs(during, outputsOf(6.0f)), StatusCode::Model_AsyncPipelineNotAlive);
  EXPECT_EQ(manager.setError(failing, StatusCode::Model_DtypeMismatched), StatusCode::Model_AsyncPipelineNotAlive);

  EXPECT_EQ(manager.getOutput(during, 0ms).status(), StatusCode::Model_AsyncPipelineNotAlive);
  EXPECT_EQ(manager.getOutput(failing, 0ms).status(), StatusCode::Model_AsyncPipelineNotAlive);
  EXPECT_TRUE(manager.getOutput(before, 0ms).ok());
}

TEST(JobManagerTest, WaitForAfterCloseKeepsTheJob) {
  AsyncInferJobManager manager;
  const int32_t finished = registered(manager);
  const int32_t running = registered(manager);
  ASSERT_EQ(manager.setOutputs(finished, outputsOf(7.0f)), StatusCode::OK);
  manager.close();
  // A job asked after the close stays there to be asked again and
  // collected: a waiter that polls a job would otherwise poll for ever once
  // its done future was lost. The close ended the running one.
  for (const int32_t id : {finished, running}) {
    EXPECT_TRUE(manager.waitFor(id, 0ms));
    EXPECT_TRUE(manager.waitFor(id, 0ms));
  }
  EXPECT_TRUE(manager.getOutput(finished, 0ms).ok());
  EXPECT_EQ(manager.getOutput(running, 0ms).status(), StatusCode::Model_AsyncPipelineNotAlive);
}

TEST(JobManagerTest, ADiscardedJobLeavesNothingBehind) {
  AsyncInferJobManager manager;
  const int32_t id = registered(manager);
  manager.discardJob(id);
  EXPECT_FALSE(manager.waitFor(id, 0ms));
  EXPECT_EQ(manager.getOutput(id, 0ms).status(), StatusCode::Model_AsyncPipelineNotAlive);
  EXPECT_EQ(registered(manager), id + 1) << "its number stays used";
}

TEST(JobManagerTest, ManyThreadsNumberReportAndCollectWithoutLosingAJob) {
  AsyncInferJobManager manager;
  constexpr int kThreads = 6;
  constexpr int kJobs = 100;
  std::vector<std::vector<int32_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int j = 0; j < kJobs; ++j) {
        const int32_t id = registered(manager);
        ids[static_cast<size_t>(t)].push_back(id);
        // Reported from another thread while this one waits for it.
        std::thread reporter([&manager, id, j] {
          if (j % 3 == 0) {
            EXPECT_EQ(manager.setError(id, StatusCode::Model_ShapeMismatched), StatusCode::OK);
          } else {
            EXPECT_EQ(manager.setOutputs(id, outputsOf(static_cast<float>(id))), StatusCode::OK);
          }
        });
        Result<std::vector<kestrel::Tensor>> collected = manager.getOutput(id, 10s);
        reporter.join();
        if (j % 3 == 0) {
          EXPECT_EQ(collected.status(), StatusCode::Model_ShapeMismatched);
        } else {
          ASSERT_TRUE(collected.ok());
          EXPECT_EQ((*collected)[0].data_ptr<float>()[0], static_cast<float>(id));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<int32_t> unique;
  for (const auto& list : ids) unique.insert(list.begin(), list.end());
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kJobs));
  EXPECT_EQ(*unique.begin(), 0);
  EXPECT_EQ(*unique.rbegin(), kThreads * kJobs - 1);
}

}  // namespace
}  // namespace job_manager_test
