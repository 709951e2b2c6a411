#pragma once

// What the tests of the job bookkeeping prove a wait with: how many threads
// wait, right now, in its waits. A test that acts once a wait has begun
// proves the wait, where a pause before acting would only make it likely.

#include <cstddef>
#include <thread>

#include "async/async_infer_job_manager.h"

namespace quenlark {

struct AsyncTestPeer {
  // In JobIdFutureMap::take, for a job not stored yet.
  static size_t takeWaiters(JobIdFutureMap& map) {
    LockGuard lock(map.mutex_);
    return map.waiters_;
  }
  // For a job's completion (AsyncInferJobManager::waitFor, getOutput).
  static size_t completionWaiters(AsyncInferJobManager& manager) {
    LockGuard lock(manager.completions_.mutex);
    return manager.completions_.waiters;
  }
};

}  // namespace quenlark

namespace zktest {

// Returns once `reached()` holds, letting other threads run between looks:
// for a state another thread of the test is sure to reach.
template <typename Reached>
void awaitUntil(Reached&& reached) {
  while (!reached()) std::this_thread::yield();
}

}  // namespace zktest
