#pragma once

// The pipeline's queues: each a bounded first-in-first-out queue of jobs
// with a worker thread of its own, which takes the jobs out one by one and
// carries each through the elements after the queue, up to the next queue
// or the end. The queue's mutex is held for the hand-over only, never while
// a job is processed.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "async/pipeline/job.h"
#include "async/pipeline/pipeline_element.h"
#include "base/thread_annotations.h"

namespace quenlark {

class JobQueue {
 public:
  // Appends the job, waiting while the queue is open and holds `capacity`
  // jobs or more; false once the queue is closed, and the job then stays
  // with the caller.
  [[nodiscard]] bool push(Job&& job);
  // The oldest job, waiting while the queue is open and empty; false once
  // it is closed and empty. A closed queue still gives what it holds.
  [[nodiscard]] bool pop(Job& job);
  // Refuses further jobs and wakes every waiter.
  void close();
  // 0 (the start) means unbounded.
  void setCapacity(size_t capacity);

 private:
  Mutex mutex_;
  std::deque<Job> jobs_ ZK_GUARDED_BY(mutex_);
  bool open_ ZK_GUARDED_BY(mutex_) = true;
  size_t capacity_ ZK_GUARDED_BY(mutex_) = 0;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
};

class QueueElement final : public PipelineElement {
 public:
  // Starts the worker, which waits for the first job.
  explicit QueueElement(const std::string& name);
  // Stops the worker first, if stop has not.
  ~QueueElement() override;

  // Queues the job, waiting for room. A job the closed queue refuses is
  // logged and goes straight on to the next element on the calling thread,
  // so that what it holds goes back and its Future still answers.
  void chain(Job&& job) override;
  // Queues the job, waiting for room; false once the queue is closed, with
  // the job left to the caller.
  [[nodiscard]] bool push(Job&& job);
  void setCapacity(size_t capacity);
  // Closes the queue and returns once the worker has processed every job
  // the queue still held and has ended. Any thread but the worker may call
  // it, any number of times.
  void stop();

 private:
  void workerLoop();

  JobQueue queue_;
  std::mutex joinMutex_;
  std::thread worker_;
};

}  // namespace quenlark
