// Handles of a model used from several threads while another thread
// destroys the model: every call either runs on the whole model or finds it
// gone, none reaches what the destruction frees (ThreadSanitizer and
// AddressSanitizer watch), and once the model has gone every call fails.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "exported_model_fixture.h"
#include "quenlark/model_variant_handle.h"

namespace apitest {
namespace {

class VariantHandleRace : public EmulatedTarsa {};

TEST_F(VariantHandleRace, CallsRacingTheModelsEndRunWholeOrFail) {
  std::unique_ptr<Model> model = create(fixedModelOnCore0({2, 4, 64}).file);
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(model->launch(*acc_), StatusCode::OK);
  StatusCode status = StatusCode::InternalError;
  const std::unique_ptr<ModelVariantHandle> handle = model->getModelVariantHandle(0, status);
  ASSERT_NE(handle, nullptr);

  constexpr int kThreads = 4;
  std::atomic<int> calls{0}, finished{0};
  std::atomic<bool> gone{false};
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A copy per thread, as a user's own would be.
      const ModelVariantHandle mine = *handle;
      bool sawGone = false;
      while (!sawGone) {
        const bool modelGone = gone.load();
        // Each call runs on the whole model or finds it gone: the data type
        // or none, scales in full or none, data made or Model_NotAlive. (The
        // lists returned by reference go with the model, so a thread that
        // races its end must not read them.)
        const DataType type = mine.getModelInputDataType();
        EXPECT_TRUE(type == DataType::Float32 || type == DataType::Error);
        const std::vector<Scale> scales = mine.getInputScale();
        EXPECT_LE(scales.size(), 1u);
        StatusCode acquired = StatusCode::InternalError;
        const NPUData data = mine.acquireInputNPUData({2, 4, 64}, 0, false, DataType::Int8, acquired);
        if (acquired == StatusCode::OK) {
          EXPECT_EQ(data.shape(), (std::vector<int64_t>{2, 4, 64}));
        } else {
          EXPECT_EQ(acquired, StatusCode::Model_NotAlive);
          sawGone = true;
          ++failures[static_cast<size_t>(t)];
        }
        // Once the end was seen to be over, no call may run.
        if (modelGone) {
          EXPECT_EQ(acquired, StatusCode::Model_NotAlive);
          EXPECT_EQ(type, DataType::Error);
        }
        ++calls;
      }
      ++finished;
    });
  }
  // Threads that found the model gone before its end stop calling: the
  // test then goes on to fail rather than wait for good.
  while (calls.load() < 50 * kThreads && finished.load() < kThreads) std::this_thread::yield();
  model.reset();
  gone.store(true);
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<size_t>(t)], 1) << t;
  std::vector<Buffer> none;
  EXPECT_EQ(handle->releaseBuffer(none), StatusCode::Model_NotAlive);
}

}  // namespace
}  // namespace apitest
