#pragma once

// What the asynchronous pipeline's tests drive it with: a model core of two
// NPU operations over a real pool (whose allocator can be told to fail) and
// a real task queue, and a card that takes the Tasks out of that queue and
// runs them on worker threads of its own, with faults on demand.
//
// Operation 0: one int8 input and one int8 output of 2 x 3 x 64, scale 1.
// Operation 1: the same plus a second input of 1 x 2 x 64. The card's
// program adds one to every NPU value of input 0 and writes it to output 0,
// so a request of small whole numbers comes back as each number plus one.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "async/pipeline/async_model_core.h"
#include "device/memory_pool.h"
#include "device/task.h"
#include "device/task_queue.h"
#include "graph/npu_op_desc.h"
#include "hwdep/hw_dep.h"
#include "kestrel/tensor.h"
#include "kpx/bundle.h"
#include "quenlark/ndarray.h"

namespace zktest {

// Host memory from malloc, counted; the allocation of number failAt (from
// 0) and every later one fail while failAt is not negative.
class TestAllocator : public quenlark::HostAllocator {
 public:
  quenlark::StatusCode allocateHostMemory(void** buffer, uint64_t size) override;
  quenlark::StatusCode freeHostMemory(void* buffer) override;

  std::atomic<int> allocations{0};
  std::atomic<int> failAt{-1};
};

class FakeModelCore : public quenlark::AsyncModelCore {
 public:
  FakeModelCore();
  ~FakeModelCore() override;

  const quenlark::NPUOpDesc* npuOpDesc(int32_t opIndex) const override;
  quenlark::MemoryPool& memoryPool() override { return pool; }
  quenlark::StatusCode postNPUTasks(const quenlark::Job& job, quenlark::PostedTasks& done) override;
  // Every input times two, as float32, batch first.
  quenlark::StatusCode runLayerGraph(const quenlark::Job& job, std::vector<quenlark::kestrel::Tensor>& outputs) override;

  // Pool buffers handed out and not back yet.
  size_t buffersInUse() const { return pool.bufferCount() - pool.freeBufferCount(); }

  // Faults: post nothing and say OK; throw from the post; post the Task,
  // then throw what is no std::exception; fail the host road with this
  // status.
  std::atomic<bool> postNothing{false};
  std::atomic<bool> throwOnPost{false};
  std::atomic<bool> throwAfterPost{false};
  std::atomic<quenlark::StatusCode> layerGraphStatus{quenlark::StatusCode::OK};

  std::atomic<int> tasksPosted{0};
  TestAllocator allocator;
  quenlark::MemoryPool pool{&allocator};
  quenlark::TaskQueue<quenlark::Task> queue;

 private:
  const quenlark::Platform platform_{"tarsa-rb"};
  std::deque<kpx::Bundle> bundles_;
  std::vector<std::unique_ptr<quenlark::NPUOpDesc>> descs_;
};

// Runs the Tasks of a FakeModelCore's queue until the queue is closed and
// empty (or the card is destroyed, which closes it).
class FakeCard {
 public:
  enum class Fault {
    kNone,
    kFail,         // the Task fails: completion false, outputs failed
    kDrop,         // the Task is dropped without an answer
    kLoseOutputs,  // completion true, outputs failed
  };

  explicit FakeCard(FakeModelCore& core, int workers = 1);
  ~FakeCard();
  FakeCard(const FakeCard&) = delete;
  FakeCard& operator=(const FakeCard&) = delete;

  // While held, the workers take no further Task into work.
  void hold();
  void release();
  void setFault(Fault fault) { fault_ = fault; }
  // Random faults for every Task: each with its probability, and a random
  // run time up to maxLatency.
  void setRandomFaults(double failRate, double dropRate, std::chrono::microseconds maxLatency);
  // Closes the queue and waits for the workers.
  void stop();

  int tasksRun() const { return tasksRun_.load(); }

 private:
  void work(unsigned seed);
  void run(quenlark::Task& task, Fault fault);

  FakeModelCore& core_;
  std::atomic<Fault> fault_{Fault::kNone};
  std::mutex gateMutex_;
  std::condition_variable gate_;
  bool held_ = false;
  std::atomic<double> failRate_{0.0};
  std::atomic<double> dropRate_{0.0};
  std::atomic<int64_t> maxLatencyUs_{0};
  std::atomic<int> tasksRun_{0};
  std::vector<std::thread> workers_;
};

// Waits until the predicate holds, up to 10 s; whether it did.
template <typename Predicate>
bool eventually(Predicate&& predicate) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A view over the values with the shape, as the model core builds them.
template <typename T>
quenlark::kestrel::Tensor viewOf(std::vector<T>& values, const std::vector<int64_t>& shape);

// Small whole numbers, different per seed, in -100..100 (0..200 for uint8).
template <typename T>
std::vector<T> sampleValues(size_t count, int seed);

}  // namespace zktest
