#pragma once

// The tests' way into a slot handout's waits: how many takes wait now, and a
// wait until so many do, so that a test proves a take is waiting instead of
// guessing from a time window. The handout names this peer as a friend; only
// test programs define it.

#include <cstddef>
#include <mutex>

#include "exec/slot_handout.h"

namespace quenlark {

struct SlotHandoutTestPeer {
  static size_t lanes(const SlotHandout& handout) { return handout.lanes_; }
  static size_t waiters(SlotHandout& handout) {
    LockGuard lock(handout.mutex_);
    return handout.waiters_;
  }
  // Returns once at least `count` takes wait, or the handout is closed.
  static void awaitWaiters(SlotHandout& handout, size_t count) {
    UniqueLock lock(handout.mutex_);
    handout.waiterArrived_.wait(lock.native(), [&handout, count]() ZK_NO_THREAD_SAFETY_ANALYSIS {
      return handout.closed_ || handout.waiters_ >= count;
    });
  }
};

}  // namespace quenlark
