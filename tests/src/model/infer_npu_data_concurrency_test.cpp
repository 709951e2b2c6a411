// NPU-resident data used from several threads while it is moved, and while
// its accelerator goes: ending the data waits for every request and move
// that holds it, nothing reaches the card after it went, and the card holds
// nothing at the end (ThreadSanitizer runs this program).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "npu_data_fixture.h"

namespace npudatatest::concurrency {
namespace {

std::shared_ptr<NPUDataImpl> acquire(ModelImpl& model, bool isInput, bool onCard) {
  StatusCode status = StatusCode::InternalError;
  std::shared_ptr<NPUDataImpl> data =
      model.acquireNPUData(0, {1, 2, 4, 64}, isInput, 0, onCard, DataType::Float32, status);
  EXPECT_EQ(status, StatusCode::OK) << statusCodeToString(status);
  return data;
}

// Invalidation takes the datum only once its holders let go: a request in
// progress keeps its memory, and a holder that comes after finds the datum
// no longer valid.
TEST(NPUDataHolders, InvalidateWaitsForTheHoldersOfTheDatum) {
  LaunchedAddOne launched(zktest::kBellmirRA);
  ASSERT_TRUE(launched.ready());
  const std::shared_ptr<NPUDataImpl> data = acquire(launched.model(), true, true);
  std::atomic<bool> invalidated{false};
  std::thread ender;
  {
    SharedLockGuard hold(data->useMutex());
    ender = std::thread([&] {
      data->invalidate();
      invalidated.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(invalidated.load());
    EXPECT_EQ(data->placement(), NPUDataStatus::InNPU);
    EXPECT_NE(data->deviceAddress(), 0u);
  }
  ender.join();
  EXPECT_TRUE(invalidated.load());
  EXPECT_EQ(data->currentPlacement(), NPUDataStatus::Invalid);
  EXPECT_EQ(launched.acc().acc().npuDataCount(), 0u);
}

// Requests, moves and copies on shared data on several threads while the
// accelerator is destroyed: each ends with its result or a status, the data
// end up no longer valid, and the card holds nothing.
TEST(NPUDataHolders, RequestsAndMovesMeetTheEndOfTheAccelerator) {
  LaunchedAddOne launched(zktest::kBellmirRA);
  ASSERT_TRUE(launched.ready());
  ModelImpl& model = launched.model();
  AcceleratorImpl& acc = launched.acc().acc();
  const std::vector<float> values = itemValues(7);
  const std::vector<float> expected = expectedOf(values);
  const std::shared_ptr<NPUDataImpl> in = acquire(model, true, false);
  setHostValues(*in, values);
  ASSERT_EQ(in->launch(acc), StatusCode::OK);
  constexpr int kThreads = 3;
  std::vector<std::shared_ptr<NPUDataImpl>> outs;
  std::vector<std::shared_ptr<NPUDataImpl>> copies;
  for (int t = 0; t < kThreads; ++t) {
    outs.push_back(acquire(model, false, true));
    copies.push_back(acquire(model, false, false));
  }

  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      NPUDataImpl& out = *outs[static_cast<size_t>(t)];
      NPUDataImpl& copy = *copies[static_cast<size_t>(t)];
      while (!stop.load()) {
        const StatusCode run = model.inferNPUData({NPUData(in)}, {NPUData(outs[static_cast<size_t>(t)])}, 0, false);
        EXPECT_TRUE(run == StatusCode::OK || run == StatusCode::Model_NotLaunched ||
                    run == StatusCode::InternalError)
            << statusCodeToString(run);
        const StatusCode copied = copy.copyFrom(out);
        if (run == StatusCode::OK && copied == StatusCode::OK) {
          EXPECT_EQ(hostValues(copy), expected);
        }
        if (run != StatusCode::OK) break;
        ++rounds;
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (rounds.load() < 2 * kThreads && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_GE(rounds.load(), 2 * kThreads);
  zktest::LogCapture log;
  launched.destroyAccelerator();
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Accelerator destroyed with 4 NPU-resident NPUData still alive; "
                                                "they are no longer usable."));
  EXPECT_EQ(in->currentPlacement(), NPUDataStatus::Invalid);
  for (const auto& out : outs) EXPECT_EQ(out->currentPlacement(), NPUDataStatus::Invalid);
  for (const auto& copy : copies) EXPECT_EQ(copy->currentPlacement(), NPUDataStatus::InCPU);
}

// Data released on their own threads while the accelerator goes: either
// side may finish first, and neither reaches what the other let go.
TEST(NPUDataHolders, DataGoingWhileTheAcceleratorGoes) {
  for (int round = 0; round < 10; ++round) {
    LaunchedAddOne launched(zktest::kBellmirRA);
    ASSERT_TRUE(launched.ready());
    ModelImpl& model = launched.model();
    std::vector<std::shared_ptr<NPUDataImpl>> data;
    for (int d = 0; d < 4; ++d) data.push_back(acquire(model, d % 2 == 0, true));
    ASSERT_EQ(model.inferNPUData({NPUData(data[0])}, {NPUData(data[1])}, 0, false), StatusCode::OK);
    std::atomic<bool> go{false};
    std::vector<std::thread> droppers;
    for (std::shared_ptr<NPUDataImpl>& datum : data) {
      droppers.emplace_back([&go, held = std::move(datum)]() mutable {
        while (!go.load()) std::this_thread::yield();
        held.reset();
      });
    }
    go.store(true);
    launched.destroyAccelerator();
    for (std::thread& thread : droppers) thread.join();
    EXPECT_EQ(Peer::npuData(model).boundCount(), 0u);
  }
}

// A model disposed on one thread while the data bound to it go on others.
TEST(NPUDataHolders, BindingsUndoneFromBothSidesAtOnce) {
  for (int round = 0; round < 10; ++round) {
    LaunchedAddOne launched(zktest::kBellmirRA);
    ASSERT_TRUE(launched.ready());
    ModelImpl& model = launched.model();
    std::shared_ptr<NPUDataImpl> in = acquire(model, true, true);
    std::shared_ptr<NPUDataImpl> out = acquire(model, false, true);
    ASSERT_EQ(model.inferNPUData({NPUData(in)}, {NPUData(out)}, 0, false), StatusCode::OK);
    std::thread dropIn([held = std::move(in)]() mutable { held.reset(); });
    std::thread dropOut([held = std::move(out)]() mutable { EXPECT_EQ(held->cpu(), StatusCode::OK); });
    EXPECT_EQ(model.dispose(), StatusCode::OK);
    dropIn.join();
    dropOut.join();
    EXPECT_EQ(Peer::npuData(model).boundCount(), 0u);
  }
}

}  // namespace
}  // namespace npudatatest::concurrency
