// Where Tasks wait without a worker: the activation thread's room, where
// the first Tasks of holds wait for a slot with neither core nor worker,
// and each place's gate, where Tasks that may run at that place alone
// wait while another waits in the lock there. See npu_task_scheduler.h.

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "exec/detail/task_endings.h"
#include "exec/npu_task_scheduler.h"

namespace quenlark {

using detail::failTaskSafely;
using detail::logTaskException;

void NPUTaskScheduler::wakeRoom() {
  LockGuard lock(roomMutex_);
  // A waiter on its way in wakes the room itself once it is there.
  if (room_.empty() || roomWoken_) return;
  roomWoken_ = true;
  roomChanged_.notify_one();
}

bool NPUTaskScheduler::enterRoom(ScheduledTask& scheduled) {
  scheduled.retryAt = std::chrono::steady_clock::now() + kRetryEvery;
  LockGuard lock(roomMutex_);
  if (roomClosed_) return false;
  const auto later = std::upper_bound(room_.begin(), room_.end(), scheduled.ticket,
                                      [](SlotHandout::Ticket ticket, const ScheduledTask& waiting) {
                                        return ticket < waiting.ticket;
                                      });
  room_.insert(later, std::move(scheduled));
  return true;
}

void NPUTaskScheduler::waitForSlot(ScheduledTask& scheduled) {
  // Only the first Task of a hold waits here: a later one waits in the
  // hold, never behind another hold that waits for a slot.
  if (!enterRoom(scheduled)) {
    failUnrun(scheduled);
    return;
  }
  // A slot may have come back for it on its way here: the room looks, and
  // finds its mark.
  wakeRoom();
}

void NPUTaskScheduler::assignActivations() {
  for (;;) {
    std::vector<ScheduledTask> called;
    {
      UniqueLock lock(roomMutex_);
      const auto woken = [this]() ZK_NO_THREAD_SAFETY_ANALYSIS { return roomWoken_ || roomClosed_; };
      std::optional<std::chrono::steady_clock::time_point> retry;
      for (const ScheduledTask& waiting : room_)
        if (!slotBeforeCore(waiting.task) && (!retry || waiting.retryAt < *retry)) retry = waiting.retryAt;
      if (retry) roomChanged_.wait_until(lock.native(), *retry, woken);
      else roomChanged_.wait(lock.native(), woken);
      if (roomClosed_) return;
      roomWoken_ = false;
      const auto now = std::chrono::steady_clock::now();
      for (auto it = room_.begin(); it != room_.end();) {
        // The mark is taken whatever happens: a waiter that fails goes back
        // with its place and waits for the next.
        const bool marked = handout_->takeMark(it->ticket);
        if (marked || (!slotBeforeCore(it->task) && now >= it->retryAt)) {
          called.push_back(std::move(*it));
          it = room_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (ScheduledTask& waiting : called) {
      try {
        // A slot that depends on the core is taken with one: the worker
        // locks again among all the Task's candidates.
        if (!slotBeforeCore(waiting.task)) {
          pushReady(waiting);
          continue;
        }
        switch (takeSlotAtOnce(waiting)) {
          case SlotNow::Taken: pushReady(waiting); break;
          case SlotNow::Ended: failTaskSafely(waiting.task); break;
          case SlotNow::None:
            if (!enterRoom(waiting)) {
              failUnrun(waiting);
            }
            break;
        }
      } catch (...) {
        logTaskException("the assignment of an activation slot to a task", waiting.task.bundleIndex);
        abandon(waiting);
      }
    }
  }
}

std::optional<size_t> NPUTaskScheduler::gateOf(const Task& task) const {
  if (places_.size() < 2) return std::nullopt;
  std::optional<size_t> only;
  for (size_t p = 0; p < places_.size(); ++p) {
    if (!mayRunAt(task, places_[p])) continue;
    if (only) return std::nullopt;
    only = p;
  }
  return only;
}

bool NPUTaskScheduler::enterGate(size_t place, ScheduledTask& scheduled) {
  LockGuard lock(gateMutex_);
  // The scheduler is stopping: the Task goes on to its end.
  if (place >= gates_.size()) return true;
  Gate& gate = gates_[place];
  if (!gate.locking) {
    gate.locking = true;
    return true;
  }
  gate.line.push_back(std::move(scheduled));
  return false;
}

void NPUTaskScheduler::passGate(size_t place) {
  std::optional<ScheduledTask> next;
  {
    LockGuard lock(gateMutex_);
    if (place >= gates_.size()) return;
    Gate& gate = gates_[place];
    if (gate.line.empty()) {
      gate.locking = false;
      return;
    }
    // Handed the gate: nobody locks there before it.
    next.emplace(std::move(gate.line.front()));
    gate.line.pop_front();
    next->gate = place;
  }
  try {
    pushReady(*next);
  } catch (...) {
    // Called on the way out of a run: the Task ends here instead.
    logTaskException("the hand-over of a place's gate", next->task.bundleIndex);
    failUnrun(*next);
  }
}

}  // namespace quenlark
