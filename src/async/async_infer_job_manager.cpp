#include "async/async_infer_job_manager.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include <spdlog/spdlog.h>

namespace quenlark {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds atLeastZero(std::chrono::milliseconds timeout) {
  return std::max(timeout, std::chrono::milliseconds::zero());
}

// The moment `timeout` after now, or none when the clock cannot hold it (a
// time-out of hundreds of years and more, up to the largest a caller can
// give): such a wait lasts as long as needed. The sum alone, or the
// standard library's own conversion of the time-out to the clock's
// nanoseconds, would overflow and end the wait at once.
std::optional<Clock::time_point> deadlineAfter(std::chrono::milliseconds timeout) {
  const Clock::time_point now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  const std::chrono::milliseconds wait = atLeastZero(timeout);
  if (wait >= room) return std::nullopt;
  return now + wait;
}

// Waits on `changed` until the deadline, or for as long as it takes
// without one, counted in `waiters` (guarded by the lock's mutex) for as
// long as it waits; false once the deadline has passed.
bool waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
               const std::optional<Clock::time_point>& deadline, size_t& waiters) {
  if (deadline && Clock::now() >= *deadline) return false;
  ++waiters;
  if (deadline) {
    changed.wait_until(lock, *deadline);
  } else {
    changed.wait(lock);
  }
  --waiters;
  return true;
}

bool isReady(const std::future<StatusCode>& done) {
  return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void logBrokenBookkeeping() {
  SPDLOG_ERROR("Unexpected code path reached. Internal implementation of AsyncInferJobManager is wrong.");
}

}  // namespace

JobIdFutureMap::Take JobIdFutureMap::take(int32_t jobId, std::future<StatusCode>& future,
                                          std::chrono::milliseconds timeout) {
  UniqueLock lock(mutex_);
  const std::optional<Clock::time_point> deadline = deadlineAfter(timeout);
  for (;;) {
    // Looked up before the open flag: what is stored is handed out even
    // from a closed map.
    if (auto it = entries_.find(jobId); it != entries_.end()) {
      future = std::move(it->second);
      entries_.erase(it);
      return Take::kTaken;
    }
    if (!open_) return Take::kClosed;
    if (!waitUntil(changed_, lock.native(), deadline, waiters_)) return Take::kTimeOut;
  }
}

bool JobIdFutureMap::put(int32_t jobId, std::future<StatusCode>&& future) {
  {
    LockGuard lock(mutex_);
    if (!open_) return false;
    entries_.insert_or_assign(jobId, std::move(future));
  }
  changed_.notify_all();
  return true;
}

void JobIdFutureMap::restore(int32_t jobId, std::future<StatusCode>&& future) {
  {
    LockGuard lock(mutex_);
    entries_.insert_or_assign(jobId, std::move(future));
  }
  changed_.notify_all();
}

void JobIdFutureMap::close() {
  {
    LockGuard lock(mutex_);
    open_ = false;
  }
  changed_.notify_all();
}

Result<int32_t> AsyncInferJobManager::newJob() {
  // The number is taken first, so a call that fails still uses one up.
  const int32_t jobId = nextJobId_.fetch_add(1);
  if (!accepting_.load(std::memory_order_acquire)) return StatusCode::Model_AsyncPipelineNotAlive;
  std::promise<StatusCode> promise;
  std::future<StatusCode> done = promise.get_future();
  if (!doneFutures_.put(jobId, std::move(done))) return StatusCode::Model_AsyncPipelineNotAlive;
  bool stored = false;
  {
    LockGuard lock(promises_.mutex);
    if (promises_.open) {
      promises_.entries.insert_or_assign(jobId, std::move(promise));
      stored = true;
    }
  }
  if (stored) {
    promises_.changed.notify_all();
    return jobId;
  }
  // Closed in between: the done future registered above goes again, and
  // its completion is broken, for a wait that took the future meanwhile.
  std::future<StatusCode> dropped;
  static_cast<void>(doneFutures_.take(jobId, dropped, std::chrono::milliseconds(1)));
  { const std::promise<StatusCode> broken = std::move(promise); }
  announceCompletion();
  return StatusCode::Model_AsyncPipelineNotAlive;
}

StatusCode AsyncInferJobManager::setOutputs(int32_t jobId, std::vector<kestrel::Tensor>&& outputs) {
  if (!accepting_.load(std::memory_order_acquire)) {
    // The job left the pipeline after the stop began: it fails as the stop
    // says, and its outputs go with this call.
    static_cast<void>(completeJob(jobId, StatusCode::Model_AsyncPipelineNotAlive));
    return StatusCode::Model_AsyncPipelineNotAlive;
  }
  {
    LockGuard lock(outputs_.mutex);
    if (!outputs_.open) return StatusCode::Model_AsyncPipelineNotAlive;
    outputs_.entries.insert_or_assign(jobId, std::move(outputs));
  }
  outputs_.changed.notify_all();
  return completeJob(jobId, StatusCode::OK);
}

StatusCode AsyncInferJobManager::setError(int32_t jobId, StatusCode status) {
  if (!accepting_.load(std::memory_order_acquire)) {
    static_cast<void>(completeJob(jobId, StatusCode::Model_AsyncPipelineNotAlive));
    return StatusCode::Model_AsyncPipelineNotAlive;
  }
  return completeJob(jobId, status);
}

StatusCode AsyncInferJobManager::completeJob(int32_t jobId, StatusCode value) {
  std::promise<StatusCode> promise;
  {
    UniqueLock lock(promises_.mutex);
    const Clock::time_point deadline = Clock::now() + kJobReportWait;
    for (;;) {
      if (auto it = promises_.entries.find(jobId); it != promises_.entries.end()) {
        promise = std::move(it->second);
        promises_.entries.erase(it);
        break;
      }
      if (!promises_.open || Clock::now() >= deadline) return StatusCode::Model_AsyncPipelineNotAlive;
      promises_.changed.wait_until(lock.native(), deadline);
    }
  }
  promise.set_value(value);
  announceCompletion();
  return StatusCode::OK;
}

void AsyncInferJobManager::announceCompletion() {
  // Taken and let go: a wait that found its job unfinished under the mutex
  // is in its wait by now, and is woken.
  { LockGuard lock(completions_.mutex); }
  completions_.changed.notify_all();
}

bool AsyncInferJobManager::completedWithin(std::future<StatusCode>& done, std::chrono::milliseconds timeout) {
  const std::optional<Clock::time_point> deadline = deadlineAfter(timeout);
  UniqueLock lock(completions_.mutex);
  for (;;) {
    if (isReady(done)) return true;
    if (!waitUntil(completions_.changed, lock.native(), deadline, completions_.waiters)) return false;
  }
}

bool AsyncInferJobManager::waitFor(int32_t jobId, std::chrono::milliseconds timeout) {
  std::future<StatusCode> done;
  if (doneFutures_.take(jobId, done, timeout) != JobIdFutureMap::Take::kTaken) return false;
  bool finished = false;
  if (!done.valid()) {
    logBrokenBookkeeping();
  } else {
    finished = completedWithin(done, timeout);
  }
  doneFutures_.restore(jobId, std::move(done));
  return finished;
}

Result<std::vector<kestrel::Tensor>> AsyncInferJobManager::getOutput(int32_t jobId,
                                                                     std::chrono::milliseconds timeout) {
  timeout = atLeastZero(timeout);
  std::future<StatusCode> done;
  if (doneFutures_.take(jobId, done, timeout) != JobIdFutureMap::Take::kTaken)
    return StatusCode::Model_AsyncPipelineNotAlive;
  if (!done.valid()) {
    logBrokenBookkeeping();
    return StatusCode::InternalError;
  }
  // Not put back: the job is collected by this call, or never.
  if (!completedWithin(done, timeout)) {
    SPDLOG_ERROR("Timeout occurred after waiting {} milliseconds for done_future.", timeout.count());
    return StatusCode::Model_AsyncPipelineTimeout;
  }
  StatusCode status = StatusCode::OK;
  try {
    status = done.get();
  } catch (const std::future_error&) {
    // A completion let go without a value: only a manager torn down under
    // its jobs would do it, and they then did not finish.
    status = StatusCode::Model_AsyncPipelineNotAlive;
  }
  if (status != StatusCode::OK) return status;

  UniqueLock lock(outputs_.mutex);
  const std::optional<Clock::time_point> deadline = deadlineAfter(timeout);
  for (;;) {
    if (auto it = outputs_.entries.find(jobId); it != outputs_.entries.end()) {
      std::vector<kestrel::Tensor> outputs = std::move(it->second);
      outputs_.entries.erase(it);
      return outputs;
    }
    if (!outputs_.open) return StatusCode::Model_AsyncPipelineNotAlive;
    if (!waitUntil(outputs_.changed, lock.native(), deadline, outputs_.waiters)) {
      SPDLOG_ERROR("Timeout occurred after waiting {} milliseconds for outputs.", timeout.count());
      return StatusCode::Model_AsyncPipelineTimeout;
    }
  }
}

void AsyncInferJobManager::stopAccepting() { accepting_.store(false, std::memory_order_release); }

void AsyncInferJobManager::close() {
  accepting_.store(false, std::memory_order_release);
  {
    LockGuard lock(promises_.mutex);
    promises_.open = false;
  }
  promises_.changed.notify_all();
  doneFutures_.close();
  {
    LockGuard lock(outputs_.mutex);
    outputs_.open = false;
  }
  outputs_.changed.notify_all();

  // Lowest id first, each completion fulfilled outside the lock.
  for (;;) {
    std::promise<StatusCode> promise;
    {
      LockGuard lock(promises_.mutex);
      if (promises_.entries.empty()) return;
      auto first = promises_.entries.begin();
      promise = std::move(first->second);
      promises_.entries.erase(first);
    }
    promise.set_value(StatusCode::Model_AsyncPipelineNotAlive);
    announceCompletion();
  }
}

void AsyncInferJobManager::discardJob(int32_t jobId) {
  std::promise<StatusCode> promise;
  bool found = false;
  {
    LockGuard lock(promises_.mutex);
    if (auto it = promises_.entries.find(jobId); it != promises_.entries.end()) {
      promise = std::move(it->second);
      promises_.entries.erase(it);
      found = true;
    }
  }
  if (found) {
    promise.set_value(StatusCode::Model_AsyncPipelineNotAlive);
    announceCompletion();
  }
  std::future<StatusCode> dropped;
  static_cast<void>(doneFutures_.take(jobId, dropped, std::chrono::milliseconds::zero()));
}

}  // namespace quenlark
