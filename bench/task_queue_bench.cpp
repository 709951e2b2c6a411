// Ping-pong latency between two threads: one element goes back and forth
// through a pair of queues. The bare mutex-and-condition-variable version is
// the floor the task queue is measured against.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "device/task_queue.h"

namespace {

using quenlark::StatusCode;
using quenlark::TaskQueue;

void BM_TaskQueuePingPong(benchmark::State& state) {
  TaskQueue<int> ping, pong;
  std::thread echo([&] {
    int v = 0;
    while (ping.pop(v) == StatusCode::OK) pong.push(std::move(v));
    pong.close();
  });
  int v = 0;
  for (auto _ : state) {
    int out = v;
    ping.push(std::move(out));
    if (pong.pop(v) != StatusCode::OK) {
      state.SkipWithError("the echo thread closed its queue");
      break;
    }
    ++v;
  }
  ping.close();
  echo.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TaskQueuePingPong)->UseRealTime();

// One slot guarded by a mutex and a condition variable: the least any
// blocking hand-over between two threads costs.
class Slot {
 public:
  void put(int v) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      value_ = v;
    }
    cv_.notify_one();
  }
  int take() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return value_.has_value(); });
    const int v = *value_;
    value_.reset();
    return v;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<int> value_;
};

void BM_BareMutexConditionPingPong(benchmark::State& state) {
  Slot ping, pong;
  std::thread echo([&] {
    for (;;) {
      const int v = ping.take();
      if (v < 0) break;
      pong.put(v);
    }
  });
  int v = 0;
  for (auto _ : state) {
    ping.put(v);
    v = pong.take() + 1;
  }
  ping.put(-1);
  echo.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareMutexConditionPingPong)->UseRealTime();

}  // namespace
