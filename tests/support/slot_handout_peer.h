#pragma once

// The tests' way into a slot handout's waits: how many holders wait now (takes
// that wait, and waiters in the line), and a wait until so many do, so that a
// test proves a holder is waiting instead of guessing from a time window. The
// handout names this peer as a friend; only test programs define it.

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "exec/slot_handout.h"

namespace quenlark {

struct SlotHandoutTestPeer {
  static size_t lanes(const SlotHandout& handout) { return handout.laneCount_; }
  // The lanes each waiter of the line waits on, in line order.
  static std::vector<SlotHandout::Lanes> line(SlotHandout& handout) {
    LockGuard lock(handout.mutex_);
    std::vector<SlotHandout::Lanes> lanes;
    for (const auto& [ticket, waiter] : handout.line_) lanes.push_back(waiter.lanes);
    return lanes;
  }
  static size_t waiters(SlotHandout& handout) {
    LockGuard lock(handout.mutex_);
    return handout.line_.size();
  }
  // Returns once at least `count` holders wait, or the handout is closed.
  static void awaitWaiters(SlotHandout& handout, size_t count) {
    const std::atomic<bool> never{false};
    static_cast<void>(awaitWaitersUnless(handout, count, never));
  }
  // The same, but false as soon as `gone` is set: for a test whose take
  // might never wait (a fault it looks for), so that it fails instead of
  // hanging. The handout keeps no signal for the tests: they look again
  // and again, giving the CPU to the threads they wait for in between.
  static bool awaitWaitersUnless(SlotHandout& handout, size_t count, const std::atomic<bool>& gone) {
    for (;;) {
      {
        LockGuard lock(handout.mutex_);
        if (handout.closed_ || handout.line_.size() >= count) return true;
      }
      if (gone.load()) return false;
      std::this_thread::yield();
    }
  }
};

}  // namespace quenlark
