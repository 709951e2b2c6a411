/*
 * Hands jobs from the threads that push them to one worker, which runs the elements after the
 * queue. Both ends change the shared state under one mutex and notify after releasing it. Closing
 * refuses new jobs but lets the worker drain the rest, so stop can join it.
 */
#include "async/pipeline/queue_element.h"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

namespace quenlark {

bool JobQueue::push(Job&& job) {
  {
    UniqueLock lock(mutex_);
    while (open_ && capacity_ != 0 && jobs_.size() >= capacity_) notFull_.wait(lock.native());
    if (!open_) return false;
    jobs_.push_back(std::move(job));
  }
  notEmpty_.notify_one();
  return true;
}

bool JobQueue::pop(Job& job) {
  {
    UniqueLock lock(mutex_);
    while (jobs_.empty()) {
      if (!open_) return false;
      notEmpty_.wait(lock.native());
    }
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  notFull_.notify_one();
  return true;
}

void JobQueue::close() {
  {
    LockGuard lock(mutex_);
    open_ = false;
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
}

void JobQueue::setCapacity(size_t capacity) {
  {
    LockGuard lock(mutex_);
    capacity_ = capacity;
  }
  // Raising the capacity from 1 to 3 can make room for two blocked pushers, so one wake-up would
  // not do.
  notFull_.notify_all();
}

QueueElement::QueueElement(const std::string& name) : PipelineElement(name) {
  worker_ = std::thread([this] { workerLoop(); });
}

QueueElement::~QueueElement() { stop(); }

void QueueElement::chain(Job&& job) {
  // A refused push returns before moving from the job, which is therefore still whole for forward.
  if (push(std::move(job))) return;
  SPDLOG_ERROR("{}: mQueue is closed but tried to push to it.", name());
  forward(std::move(job));
}

bool QueueElement::push(Job&& job) { return queue_.push(std::move(job)); }

void QueueElement::setCapacity(size_t capacity) { queue_.setCapacity(capacity); }

void QueueElement::stop() {
  queue_.close();
  // A concurrent caller waits here until the join is done, then finds worker_ no longer joinable.
  std::lock_guard<std::mutex> lock(joinMutex_);
  if (worker_.joinable()) worker_.join();
}

void QueueElement::workerLoop() {
  for (;;) {
    Job job;
    if (!queue_.pop(job)) return;
    // Copied before the move, because the handlers below still log it.
    const int32_t jobId = job.jobId;
    // The elements turn their own failures into error jobs; anything that
    // still escapes must not end the thread that the other jobs wait for.
    try {
      forward(std::move(job));
    } catch (const std::exception& e) {
      SPDLOG_ERROR("{}: job {} was lost: {}", name(), jobId, e.what());
    } catch (...) {
      SPDLOG_ERROR("{}: job {} was lost.", name(), jobId);
    }
  }
}

}  // namespace quenlark
