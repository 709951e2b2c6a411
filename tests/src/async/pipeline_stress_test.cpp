// Many callers submitting to one model's pipeline while the model is
// disposed and launched again under them, on a card that fails and drops
// Tasks: every request is either refused at once or answered, every answer
// is the right output or a status, and the pool gets every buffer back.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "async/pipeline/async_pipeline.h"
#include "async_test_support.h"

namespace {

using namespace quenlark;
using namespace zktest;
using namespace std::chrono_literals;

constexpr size_t kElements = 2 * 3 * 64;

// The model's side as the model core keeps it: the pipeline of the current
// launch, replaced under the lifecycle lock, which a request holds shared
// while it hands its job over.
class Model {
 public:
  explicit Model(FakeModelCore& core) : core_(core) { relaunch(); }
  ~Model() {
    std::unique_lock<std::shared_mutex> lock(lifecycle_);
    pipeline_->stop();
  }

  // Disposes the model and launches it again in one go, as a caller that
  // relaunches it does, so that the callers meet a stopping pipeline and
  // then a new one.
  void relaunch() {
    std::unique_lock<std::shared_mutex> lock(lifecycle_);
    if (pipeline_) pipeline_->stop();
    Result<std::unique_ptr<AsyncPipeline>> made = AsyncPipeline::create(core_);
    ASSERT_TRUE(made.ok());
    pipeline_ = std::move(made).value();
    pipeline_->setQueueCapacity(launches_++ % 3);
  }

  template <typename R, typename In>
  Result<Future<R>> inferAsync(std::vector<In>& values) {
    std::shared_lock<std::shared_mutex> lock(lifecycle_);
    AsyncRequest<In> request;
    request.opIndex = 0;
    request.memoryFormat = MemoryFormat::HWC;
    request.inputs.push_back(viewOf(values, {1, 2, 3, 64}));
    request.arrays.emplace_back(values.data(), std::vector<int64_t>{1, 2, 3, 64});
    return pipeline_->inferAsync<R>(std::move(request));
  }

 private:
  FakeModelCore& core_;
  std::shared_mutex lifecycle_;
  std::unique_ptr<AsyncPipeline> pipeline_;
  size_t launches_ = 0;
};

struct Tally {
  std::atomic<int> refused{0};
  std::atomic<int> succeeded{0};
  std::atomic<int> failed{0};
  std::atomic<int> abandoned{0};
};

template <typename R, typename In>
void submitAndCollect(Model& model, std::mt19937& random, Tally& tally, int seed) {
  std::vector<In> values = sampleValues<In>(kElements, seed);
  Result<Future<R>> future = model.inferAsync<R>(values);
  if (!future.ok()) {
    EXPECT_EQ(future.status(), StatusCode::Model_AsyncPipelineNotAlive);
    ++tally.refused;
    return;
  }
  switch (random() % 4) {
    case 0:  // left to the destructor, which waits for the job
      ++tally.abandoned;
      return;
    case 1:
      while (!future->waitFor(1)) {
      }
      break;
    default:
      break;
  }
  StatusCode sc = StatusCode::InternalError;
  std::vector<NDArray<R>> out = future->get(sc);
  if (sc == StatusCode::OK) {
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), static_cast<int64_t>(kElements));
    for (size_t i = 0; i < kElements; ++i) ASSERT_EQ(out[0][static_cast<int64_t>(i)], static_cast<R>(values[i] + 1));
    ++tally.succeeded;
  } else {
    // The card's failure, or a dispose that came first; never a time-out.
    EXPECT_EQ(sc, StatusCode::Model_AsyncPipelineNotAlive) << statusCodeToString(sc);
    EXPECT_TRUE(out.empty());
    ++tally.failed;
  }
}

TEST(PipelineStressTest, CallersDisposalsAndRelaunchesMeetWithoutLosingAJob) {
  FakeModelCore core;
  FakeCard card(core, 2);
  card.setRandomFaults(0.05, 0.02, 200us);
  Tally tally;
  {
    Model model(core);
    std::atomic<bool> done{false};
    std::thread relauncher([&] {
      std::mt19937 random(99);
      while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + random() % 8));
        model.relaunch();
      }
    });
    constexpr int kCallers = 6;
    constexpr int kRequests = 60;
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
      callers.emplace_back([&, t] {
        std::mt19937 random(static_cast<unsigned>(t));
        for (int r = 0; r < kRequests; ++r) {
          const int seed = t * kRequests + r;
          if (r % 2 == 0) {
            submitAndCollect<float, float>(model, random, tally, seed);
          } else {
            submitAndCollect<int8_t, int8_t>(model, random, tally, seed);
          }
        }
      });
    }
    for (std::thread& caller : callers) caller.join();
    done = true;
    relauncher.join();
  }
  card.stop();
  EXPECT_EQ(tally.refused + tally.succeeded + tally.failed + tally.abandoned, 6 * 60);
  EXPECT_GT(tally.succeeded.load(), 0);
  EXPECT_EQ(core.buffersInUse(), 0u);
  EXPECT_EQ(card.tasksRun(), core.tasksPosted.load()) << "every posted Task was taken and answered";
}

}  // namespace
