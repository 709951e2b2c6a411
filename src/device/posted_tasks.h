#pragma once

// The Tasks one request has posted into its model's queue, as the request
// holds them: one completion each. Whatever ends the request (its return, a
// refusal half-way through posting, an exception on the way), every Task it
// posted has ended before this goes: a Task points into the request's frame
// (its sizing, its buffer lists) and holds the request's pool buffers, so
// none may outlive them. Every road that posts Tasks posts them through one
// of these.
//
// Contract: a request's own threads use it, one at a time (the pipeline
// hands it from stage to stage with its job). Waiting takes as long as the
// Tasks do: each ends within its core's time-out once it runs, and a Task
// still queued when its model is disposed is failed by the dispose. A Task
// whose inputs the request has yet to settle waits for them, so a request
// that ends early settles its pending inputs (failed) before this waits.

#include <future>
#include <vector>

#include "device/task.h"
#include "device/task_queue.h"
#include "quenlark/status_code.h"

namespace quenlark {

class PostedTasks {
 public:
  PostedTasks() = default;
  // Waits for every Task still held.
  ~PostedTasks() { waitForAll(); }
  PostedTasks(const PostedTasks&) = delete;
  PostedTasks& operator=(const PostedTasks&) = delete;
  // The Tasks go with the move; the one moved from holds none.
  PostedTasks(PostedTasks&& other) noexcept : completions_(std::move(other.completions_)) {
    other.completions_.clear();
  }
  // Waits for the Tasks this one held before it takes the other's.
  PostedTasks& operator=(PostedTasks&& other) noexcept;

  // Posts the Task; true when the queue took it, which makes it one of
  // these. A Task the queue refuses is dropped with its completion, which
  // nobody waits for. The place of the completion is made before the push,
  // so nothing that fails after it can lose a Task that runs.
  bool post(TaskQueue<Task>& queue, Task&& task);

  bool empty() const { return completions_.empty(); }
  size_t size() const { return completions_.size(); }
  // The completions it can hold before its room grows again.
  size_t capacity() const { return completions_.capacity(); }

  // Waits for every Task, in posting order, and holds none afterwards. The
  // result is `result` when every Task ran; a completion without a state
  // (or broken) makes it InternalError, a failed Task Model_NotAlive, a
  // later one of these replacing an earlier.
  StatusCode awaitAll(StatusCode result);

 private:
  // awaitAll without a result, for the ends that have no use for one.
  void waitForAll() noexcept;

  // The places made at the first post: most requests post a few Tasks.
  static constexpr size_t kFirstRoom = 8;
  std::vector<std::future<bool>> completions_;
};

}  // namespace quenlark
