// Futures: collecting once, waiting, the draining destructor, moves, and
// output tensors turned into arrays without a copy.

#include "async/future.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "job_waits.h"
#include "log_capture.h"
#include "quenlark/future.h"

namespace {

using namespace quenlark;
using namespace std::chrono_literals;
using zktest::LogCapture;
using spdlog::level::err;
using spdlog::level::warn;

constexpr const char* kDestroyedEarly = "Future is being destroyed before its output is retrieved.";

std::vector<kestrel::Tensor> outputsOf(float value) {
  kestrel::Tensor tensor({2, 3}, kestrel::TensorOptions(kestrel::kF32));
  tensor.fill_(value);
  return {tensor};
}

class FutureTest : public ::testing::Test {
 protected:
  int32_t newJob() {
    Result<int32_t> id = manager->newJob();
    EXPECT_TRUE(id.ok());
    return id.valueOr(-1);
  }

  std::shared_ptr<AsyncInferJobManager> manager = std::make_shared<AsyncInferJobManager>();
};

TEST_F(FutureTest, CollectsOnceAndIsInvalidAfterwards) {
  const int32_t id = newJob();
  Future<float> future = makeFuture<float>(id, manager);
  ASSERT_EQ(manager->setOutputs(id, outputsOf(2.5f)), StatusCode::OK);

  StatusCode sc = StatusCode::InternalError;
  std::vector<NDArray<float>> arrays = future.get(sc);
  EXPECT_EQ(sc, StatusCode::OK);
  ASSERT_EQ(arrays.size(), 1u);
  EXPECT_EQ(arrays[0].shape(), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(arrays[0].size(), 6);
  EXPECT_EQ(arrays[0][5], 2.5f);

  LogCapture log;
  EXPECT_TRUE(future.get(sc).empty());
  EXPECT_EQ(sc, StatusCode::Future_NotValid);
  EXPECT_TRUE(log.contains(err, "`Future::get` was called with an invalid future."));
  EXPECT_EQ(arrays[0][0], 2.5f) << "the first result stands";
}

TEST_F(FutureTest, AnEmptyFutureAnswersWithoutWaiting) {
  LogCapture log;
  Future<float> empty;
  StatusCode sc = StatusCode::OK;
  EXPECT_TRUE(empty.get(sc).empty());
  EXPECT_EQ(sc, StatusCode::Future_NotValid);
  EXPECT_FALSE(empty.waitFor(1000));
  EXPECT_TRUE(log.contains(warn, "`Future::waitFor` was called with an invalid future."));

  Future<int8_t> noImplementation(nullptr);
  EXPECT_FALSE(noImplementation.waitFor(0));
  EXPECT_TRUE(noImplementation.get(sc).empty());
  EXPECT_EQ(sc, StatusCode::Future_NotValid);
}

TEST_F(FutureTest, WaitForAnswersRepeatedlyBeforeTheOutputsAreCollected) {
  const int32_t id = newJob();
  Future<float> future = makeFuture<float>(id, manager);
  EXPECT_FALSE(future.waitFor(0));
  EXPECT_FALSE(future.waitFor(10));
  ASSERT_EQ(manager->setOutputs(id, outputsOf(1.0f)), StatusCode::OK);
  EXPECT_TRUE(future.waitFor(0));
  EXPECT_TRUE(future.waitFor(1000));
  StatusCode sc = StatusCode::InternalError;
  EXPECT_EQ(future.get(sc).size(), 1u);
  EXPECT_EQ(sc, StatusCode::OK);
}

// A time-out past what the clock can hold (up to the largest a caller can
// give) waits as long as the job takes; the sum of now and the time-out
// would overflow and end the wait at once. Each job is reported from
// another thread while the main thread waits for it: once the wait has
// begun, or once it has ended without the report, which is the fault.
TEST_F(FutureTest, TimeOutsPastTheClockWaitAsLongAsNeeded) {
  for (const int64_t timeout : {INT64_MAX, int64_t{9223372000000}, int64_t{9223300000000}}) {
    SCOPED_TRACE(timeout);
    const int32_t waited = newJob();
    const int32_t collected = newJob();
    Future<float> future = makeFuture<float>(waited, manager);
    std::atomic<int> waitsEnded{0};
    std::thread reporter([&] {
      const auto whileWaiting = [&](int ended) {
        zktest::awaitUntil([&] { return waitsEnded >= ended; });
        zktest::awaitUntil(
            [&] { return waitsEnded > ended || AsyncTestPeer::completionWaiters(*manager) == 1; });
      };
      whileWaiting(0);
      EXPECT_EQ(manager->setOutputs(waited, outputsOf(1.0f)), StatusCode::OK);
      whileWaiting(1);
      EXPECT_EQ(manager->setOutputs(collected, outputsOf(2.0f)), StatusCode::OK);
    });
    EXPECT_TRUE(future.waitFor(timeout));
    ++waitsEnded;
    Result<std::vector<kestrel::Tensor>> outputs = manager->getOutput(collected, std::chrono::milliseconds(timeout));
    ++waitsEnded;
    reporter.join();
    ASSERT_TRUE(outputs.ok()) << statusCodeToString(outputs.status());
    EXPECT_EQ(outputs->size(), 1u);
    StatusCode sc = StatusCode::InternalError;
    EXPECT_EQ(future.get(sc).size(), 1u);
    EXPECT_EQ(sc, StatusCode::OK);
  }
}

TEST_F(FutureTest, AFailedJobGivesItsStatusAndNoArrays) {
  const int32_t id = newJob();
  Future<int8_t> future = makeFuture<int8_t>(id, manager);
  ASSERT_EQ(manager->setError(id, StatusCode::Model_DtypeMismatched), StatusCode::OK);
  StatusCode sc = StatusCode::OK;
  EXPECT_TRUE(future.get(sc).empty());
  EXPECT_EQ(sc, StatusCode::Model_DtypeMismatched);
}

TEST_F(FutureTest, AMovedFromFutureIsInvalidAndItsDestructionSaysNothing) {
  const int32_t id = newJob();
  ASSERT_EQ(manager->setOutputs(id, outputsOf(4.0f)), StatusCode::OK);
  Future<float> target;
  LogCapture log;
  {
    Future<float> source = makeFuture<float>(id, manager);
    Future<float> middle(std::move(source));
    target = std::move(middle);
    StatusCode sc = StatusCode::OK;
    EXPECT_TRUE(source.get(sc).empty());
    EXPECT_EQ(sc, StatusCode::Future_NotValid);
  }
  EXPECT_EQ(log.count(warn), 0u);
  StatusCode sc = StatusCode::InternalError;
  EXPECT_EQ(target.get(sc).size(), 1u);
  EXPECT_EQ(sc, StatusCode::OK);
}

TEST_F(FutureTest, DestroyingAnUncollectedFutureWaitsForItsJob) {
  LogCapture log;
  {
    // Finished already: one warning, nothing to wait for.
    const int32_t id = newJob();
    ASSERT_EQ(manager->setOutputs(id, outputsOf(1.0f)), StatusCode::OK);
    Future<float> finished = makeFuture<float>(id, manager);
  }
  EXPECT_EQ(log.messages(warn), std::vector<std::string>{kDestroyedEarly});

  // Still running: the destruction returns only once the job has finished,
  // and the job's entries have left the bookkeeping. The job is reported
  // once the destruction waits for it (or has returned without waiting,
  // which is the fault).
  const int32_t id = newJob();
  std::atomic<bool> reported{false};
  std::atomic<bool> destroyed{false};
  std::thread reporter([&] {
    zktest::awaitUntil([&] { return destroyed || AsyncTestPeer::completionWaiters(*manager) == 1; });
    reported = true;
    EXPECT_EQ(manager->setOutputs(id, outputsOf(2.0f)), StatusCode::OK);
  });
  { Future<float> running = makeFuture<float>(id, manager); }
  EXPECT_TRUE(reported) << "the destruction returned before the job finished";
  destroyed = true;
  reporter.join();
  EXPECT_EQ(manager->getOutput(id, 0ms).status(), StatusCode::Model_AsyncPipelineNotAlive);
}

TEST_F(FutureTest, MoveAssignmentLetsTheOldJobGoWithoutWaiting) {
  const int32_t abandoned = newJob();
  const int32_t kept = newJob();
  Future<float> future = makeFuture<float>(abandoned, manager);
  LogCapture log;
  future = makeFuture<float>(kept, manager);  // the abandoned job never finishes
  EXPECT_EQ(log.count(warn), 0u);
  ASSERT_EQ(manager->setOutputs(kept, outputsOf(3.0f)), StatusCode::OK);
  StatusCode sc = StatusCode::InternalError;
  EXPECT_EQ(future.get(sc).size(), 1u);
  EXPECT_EQ(sc, StatusCode::OK);
  // The abandoned job still finishes, and its outputs wait in the
  // bookkeeping.
  ASSERT_EQ(manager->setOutputs(abandoned, outputsOf(5.0f)), StatusCode::OK);
  EXPECT_TRUE(manager->waitFor(abandoned, 0ms));
}

TEST_F(FutureTest, AFutureKeepsItsBookkeepingAlive) {
  const int32_t id = newJob();
  ASSERT_EQ(manager->setOutputs(id, outputsOf(6.0f)), StatusCode::OK);
  Future<float> future = makeFuture<float>(id, manager);
  manager->close();
  manager.reset();  // the pipeline that owned it is gone
  StatusCode sc = StatusCode::InternalError;
  std::vector<NDArray<float>> arrays = future.get(sc);
  EXPECT_EQ(sc, StatusCode::OK);
  ASSERT_EQ(arrays.size(), 1u);
  EXPECT_EQ(arrays[0][0], 6.0f);
}

TEST(MoveToNDArrayTest, SharesTheStorageOfAContiguousTensor) {
  kestrel::Tensor tensor({2, 3, 4}, kestrel::TensorOptions(kestrel::kF32));
  tensor.fill_(1.25);
  const float* storage = tensor.data_ptr<float>();
  NDArray<float> array = moveToNDArray<float>(std::move(tensor));
  EXPECT_EQ(array.data(), storage);
  EXPECT_EQ(array.shape(), (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(array.size(), 24);
  EXPECT_EQ(array[23], 1.25f);

  kestrel::Tensor bytes({5}, kestrel::TensorOptions(kestrel::kI8));
  bytes.fill_(-3);
  const int8_t* byteStorage = bytes.data_ptr<int8_t>();
  NDArray<int8_t> byteArray = moveToNDArray<int8_t>(bytes);
  EXPECT_EQ(byteArray.data(), byteStorage);
  EXPECT_EQ(byteArray[4], -3);
  bytes = kestrel::Tensor();
  EXPECT_EQ(byteArray[0], -3) << "the array keeps the storage alive";
}

TEST(MoveToNDArrayTest, CopiesWhatItCannotShare) {
  // A transposed view: its elements in the view's order, in new storage.
  kestrel::Tensor base({2, 3}, kestrel::TensorOptions(kestrel::kF32));
  for (int64_t i = 0; i < 6; ++i) base.data_ptr<float>()[i] = static_cast<float>(i);
  NDArray<float> transposed = moveToNDArray<float>(base.transpose(0, 1));
  EXPECT_EQ(transposed.shape(), (std::vector<int64_t>{3, 2}));
  EXPECT_EQ((std::vector<float>(transposed.data(), transposed.data() + 6)),
            (std::vector<float>{0, 3, 1, 4, 2, 5}));

  // A view of memory the tensor does not own: copied, so the array does not
  // depend on it.
  std::vector<float> callerMemory{1, 2, 3, 4};
  NDArray<float> copied =
      moveToNDArray<float>(kestrel::Tensor(callerMemory.data(), {4}, kestrel::TensorOptions(kestrel::kF32)));
  EXPECT_NE(copied.data(), callerMemory.data());
  callerMemory.assign(4, 0.0f);
  EXPECT_EQ(copied[3], 4.0f);
}

TEST(MoveToNDArrayTest, RefusesAnotherElementType) {
  LogCapture log;
  kestrel::Tensor bytes({4}, kestrel::TensorOptions(kestrel::kI8));
  NDArray<float> array = moveToNDArray<float>(bytes);
  EXPECT_EQ(array.data(), nullptr);
  EXPECT_EQ(array.size(), 0);
  EXPECT_TRUE(array.shape().empty());
  EXPECT_TRUE(log.contains(err, "Can't convert Tensor (dtype: 1) to NDArray."));
  EXPECT_EQ(moveToNDArray<int8_t>(kestrel::Tensor({4}, kestrel::TensorOptions(kestrel::kF32))).size(), 0);
  EXPECT_TRUE(log.contains(err, "Can't convert Tensor (dtype: 5) to NDArray."));
}

}  // namespace
