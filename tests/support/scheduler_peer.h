#pragma once

// The tests' and benchmarks' way into a task scheduler's setup: its workers,
// slots and watchdogs, and where a run holds its slot. The scheduler names
// this peer as a friend; only test and benchmark programs define it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "exec/npu_task_scheduler.h"

namespace quenlark {

struct NPUTaskSchedulerTestPeer {
  static size_t workerCount(const NPUTaskScheduler& scheduler) { return scheduler.workers_.size(); }
  // The layout's slot count.
  static int32_t slotCount(const NPUTaskScheduler& scheduler) { return scheduler.slotCount_; }
  // Whether a worker writes a Task's first inputs into its slot itself.
  static bool preUploads(const NPUTaskScheduler& scheduler) { return scheduler.preUploads_; }
  static const std::vector<std::unique_ptr<NPUWatchdog>>& watchdogs(const NPUTaskScheduler& scheduler) {
    return scheduler.watchdogs_;
  }
  static size_t laneCount(const NPUTaskScheduler& scheduler) { return scheduler.laneCount_; }
  // Sends the workers a lock attempt at the place of `core` in `mode`, as
  // the lobby makes one for the waiter that came `owner`th, counted as the
  // lobby counts it; false when no watchdog is there.
  static bool sendAttempt(NPUTaskScheduler& scheduler, CoreId core, uint8_t mode, uint64_t owner) {
    const std::optional<size_t> place = scheduler.placeOf(core, mode);
    if (!place) return false;
    ScheduledTask job;
    job.attempt = LockAttempt{placeBit(*place), mode, {core}, owner};
    {
      LockGuard lock(scheduler.lobbyMutex_);
      for (const size_t p : eachPlace(scheduler.reachOf(job.attempt->places))) ++scheduler.attemptsAt_[p];
    }
    scheduler.pushReady(job);
    return true;
  }
  // Tasks and lock attempts queued for a worker, or taken by one that has
  // no turn yet.
  static size_t waitingForTurn(NPUTaskScheduler& scheduler) {
    LockGuard lock(scheduler.runnerMutex_);
    return scheduler.waitingForTurn_;
  }
  // How many first Tasks wait in the lobby.
  static size_t lobbyCount(const NPUTaskScheduler& scheduler) {
    return scheduler.inLobby_.load(std::memory_order_acquire);
  }
  // Whether any lock attempt has not ended yet.
  static bool attemptsInFlight(NPUTaskScheduler& scheduler) {
    LockGuard lock(scheduler.lobbyMutex_);
    for (const uint32_t count : scheduler.attemptsAt_)
      if (count != 0) return true;
    return false;
  }
  // The lanes a run at the place of `core` in `mode` holds its slot on;
  // none when no watchdog is there.
  static SlotHandout::Lanes lanesAt(const NPUTaskScheduler& scheduler, CoreId core, uint8_t mode) {
    const std::optional<size_t> place = scheduler.placeOf(core, mode);
    return place ? scheduler.places_[*place].lanes : 0;
  }
};

}  // namespace quenlark
