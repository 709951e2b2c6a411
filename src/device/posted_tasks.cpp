#include "device/posted_tasks.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/spin_wait.h"

namespace quenlark {

PostedTasks& PostedTasks::operator=(PostedTasks&& other) noexcept {
  if (this != &other) {
    waitForAll();
    completions_ = std::move(other.completions_);
    other.completions_.clear();
  }
  return *this;
}

bool PostedTasks::post(TaskQueue<Task>& queue, Task&& task) {
  // Room first: once the queue holds the Task, keeping its completion must
  // not fail. The room grows by doubling, as push_back's would: one more
  // place each time would move every completion on every post.
  if (completions_.size() == completions_.capacity())
    completions_.reserve(std::max<size_t>(kFirstRoom, 2 * completions_.capacity()));
  std::future<bool> completion = task.completion.get_future();
  if (queue.push(std::move(task)) != TaskQueue<Task>::kPushed) return false;
  completions_.push_back(std::move(completion));
  return true;
}

StatusCode PostedTasks::awaitAll(StatusCode result) {
  for (std::future<bool>& completion : completions_) {
    if (!completion.valid()) {
      result = StatusCode::InternalError;
      continue;
    }
    // The last worker step ends just after the outputs the caller has
    // converted by now: watch for it before blocking.
    spinUntil([&completion] { return completion.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    bool ran = false;
    try {
      ran = completion.get();
    } catch (const std::future_error&) {
      // A Task destroyed without a value: the same as a completion without
      // state.
      result = StatusCode::InternalError;
      continue;
    }
    if (!ran) result = StatusCode::Model_NotAlive;
  }
  completions_.clear();
  return result;
}

void PostedTasks::waitForAll() noexcept {
  try {
    static_cast<void>(awaitAll(StatusCode::OK));
  } catch (...) {
    // awaitAll throws nothing for a completion it has checked for a state;
    // the handler only keeps an end that may not throw from ending the
    // process.
  }
}

}  // namespace quenlark
