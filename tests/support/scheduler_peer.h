#pragma once

// The tests' and benchmarks' way into a task scheduler's setup: its workers,
// slots and watchdogs, and where a run holds its slot. The scheduler names
// this peer as a friend; only test and benchmark programs define it.

#include <cstddef>
#include <cstdint>
#include <memory>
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
  // What a worker does with the completion it keeps before a lock of the
  // cores in the mode.
  static void settleBeforeLock(DeferredCompletion& kept, const std::vector<CoreId>& cores, uint8_t mode) {
    NPUTaskScheduler::settleBeforeLock(&kept, cores, mode);
  }
  // The lanes a run at the place of `core` in `mode` holds its slot on;
  // none when no watchdog is there.
  static SlotHandout::Lanes lanesAt(const NPUTaskScheduler& scheduler, CoreId core, uint8_t mode) {
    const std::optional<size_t> place = scheduler.placeOf(core, mode);
    return place ? scheduler.places_[*place].lanes : 0;
  }
};

}  // namespace quenlark
