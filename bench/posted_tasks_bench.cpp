// Posting a request's Tasks: PostedTasks::post, which makes the place of a
// Task's completion before it pushes the Task, beside the same pushes with
// the completions kept in a plain vector by push_back. Both post into a
// queue no worker pops, so the rows hold the posting alone; the Tasks are
// settled and awaited outside the timing.
#include <benchmark/benchmark.h>

#include <future>
#include <vector>

#include "device/posted_tasks.h"
#include "device/task.h"
#include "device/task_queue.h"

namespace {

using quenlark::PostedTasks;
using quenlark::StatusCode;
using quenlark::Task;
using quenlark::TaskQueue;

// Every Task in the queue ran, as far as its poster can tell.
void settleAll(TaskQueue<Task>& queue) {
  queue.close();
  Task task;
  while (queue.pop(task) == StatusCode::OK) task.completion.set_value(true);
}

void BM_PostedTasksPost(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    TaskQueue<Task> queue;
    PostedTasks posted;
    for (size_t i = 0; i < count; ++i) {
      if (!posted.post(queue, Task{})) {
        state.SkipWithError("the queue refused a Task");
        break;
      }
    }
    state.PauseTiming();
    settleAll(queue);
    benchmark::DoNotOptimize(posted.awaitAll(StatusCode::OK));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The floor: the same Tasks and queue, each completion kept by push_back.
void BM_PlainVectorPush(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    TaskQueue<Task> queue;
    std::vector<std::future<bool>> completions;
    for (size_t i = 0; i < count; ++i) {
      Task task;
      std::future<bool> completion = task.completion.get_future();
      if (queue.push(std::move(task)) != TaskQueue<Task>::kPushed) {
        state.SkipWithError("the queue refused a Task");
        break;
      }
      completions.push_back(std::move(completion));
    }
    state.PauseTiming();
    settleAll(queue);
    for (std::future<bool>& completion : completions) benchmark::DoNotOptimize(completion.get());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_PostedTasksPost)->Arg(1000)->Arg(10000)->Arg(64000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainVectorPush)->Arg(1000)->Arg(10000)->Arg(64000)->Unit(benchmark::kMicrosecond);

}  // namespace
