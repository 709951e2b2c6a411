// The slot holds of the scheduler: which Tasks share an activation slot,
// how the first of them takes it (at once, or in the activation thread's
// line), and when the last gives it back. See npu_task_scheduler.h.

#include <algorithm>
#include <climits>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "exec/detail/task_endings.h"
#include "exec/npu_task_scheduler.h"
#include "graph/activation_manager.h"

namespace quenlark {

using detail::failTaskSafely;
using detail::logTaskException;

bool NPUTaskScheduler::awaitsSlot(const ScheduledTask& scheduled) {
  return scheduled.held && scheduled.slot == -1;
}

std::vector<int32_t> NPUTaskScheduler::lanesOf(const Task& task) const {
  // One lane for every core.
  if (laneCores_.empty()) return {0};
  // None of its cores has a lane (nor a watchdog): it takes its slot on
  // every lane, and fails where it is locked.
  std::vector<int32_t> lanes;
  for (size_t lane = 0; lane < laneCores_.size(); ++lane)
    if (std::find(task.candidateCores.begin(), task.candidateCores.end(), laneCores_[lane]) !=
        task.candidateCores.end())
      lanes.push_back(static_cast<int32_t>(lane));
  return lanes;
}

bool NPUTaskScheduler::slotBeforeCore(const Task& task) const {
  // At most one lane to run on, as lanesOf counts them, without making the
  // list: asked of every first Task.
  size_t lanes = 0;
  for (const CoreId& core : laneCores_)
    if (std::find(task.candidateCores.begin(), task.candidateCores.end(), core) != task.candidateCores.end() &&
        ++lanes > 1)
      return false;
  return true;
}

int32_t NPUTaskScheduler::slotAskedBy(const ScheduledTask& scheduled) {
  // A pinned run's program copies name slot 0's activations between its
  // own buffers.
  return scheduled.pinned ? 0 : SlotHandout::kAnySlot;
}

void NPUTaskScheduler::keepToLane(Task& task, int32_t lane) const {
  if (lane < 0 || static_cast<size_t>(lane) >= laneCores_.size()) return;
  const CoreId core = laneCores_[static_cast<size_t>(lane)];
  if (std::find(task.candidateCores.begin(), task.candidateCores.end(), core) != task.candidateCores.end())
    task.candidateCores = {core};
}

NPUTaskScheduler::SlotNow NPUTaskScheduler::takeSlotAtOnce(ScheduledTask& scheduled, std::optional<CoreId> locked) {
  // Holds that wait in the activation thread came first, and so did those
  // in the ready queue's line unless this is one of them.
  if (slotWaiters_.load(std::memory_order_acquire) != 0 ||
      (!scheduled.inSlotLine && slotLine_.load(std::memory_order_acquire) != 0))
    return SlotNow::None;
  std::vector<int32_t> lanes = lanesOf(scheduled.task);
  if (locked && !laneCores_.empty()) {
    const auto it = std::find(laneCores_.begin(), laneCores_.end(), *locked);
    lanes.clear();
    if (it != laneCores_.end()) lanes.push_back(static_cast<int32_t>(it - laneCores_.begin()));
  }
  const std::optional<SlotHandout::Slot> taken = handout_->take({lanes, slotAskedBy(scheduled), false});
  if (!taken) return SlotNow::None;
  return holdSlot(scheduled, *taken) ? SlotNow::Taken : SlotNow::Ended;
}

void NPUTaskScheduler::leaveSlotLine(ScheduledTask& scheduled) {
  if (std::exchange(scheduled.inSlotLine, false)) slotLine_.fetch_sub(1, std::memory_order_acq_rel);
}

void NPUTaskScheduler::waitForSlot(ScheduledTask& scheduled) {
  // Only the first Task of a hold waits here: a later one waits in the
  // hold, never behind another hold that waits for a slot.
  slotWaiters_.fetch_add(1, std::memory_order_acq_rel);
  if (pendingQueue_.push(std::move(scheduled)) == TaskQueue<ScheduledTask>::kPushed) return;
  slotWaiters_.fetch_sub(1, std::memory_order_acq_rel);
  returnSlot(scheduled);
  failTaskSafely(scheduled.task);
}

void NPUTaskScheduler::assignActivations() {
  for (;;) {
    ScheduledTask scheduled;
    if (pendingQueue_.pop(scheduled) != StatusCode::OK) return;
    try {
      assign(scheduled);
    } catch (...) {
      logTaskException("the assignment of an activation slot to a task", scheduled.task.bundleIndex);
      abandon(scheduled);
    }
  }
}

void NPUTaskScheduler::assign(ScheduledTask& scheduled) {
  // No lock held, no core: the Tasks of the holds that have slots go on
  // meanwhile, and give them back.
  const std::optional<SlotHandout::Slot> taken =
      handout_->take({lanesOf(scheduled.task), slotAskedBy(scheduled), true});
  slotWaiters_.fetch_sub(1, std::memory_order_acq_rel);
  if (!taken) {
    SPDLOG_ERROR("No activation slot for a task of bundle {}: the model is being stopped.", scheduled.task.bundleIndex);
    returnSlot(scheduled);
    failTaskSafely(scheduled.task);
    return;
  }
  if (holdSlot(scheduled, *taken)) {
    pushReady(scheduled);
    return;
  }
  failTaskSafely(scheduled.task);
}

bool NPUTaskScheduler::holdSlot(ScheduledTask& scheduled, SlotHandout::Slot taken) {
  std::vector<ScheduledTask> parked;
  bool ended = false;
  {
    LockGuard lock(slotMapMutex_);
    SlotHold& hold = holds_.at(holdKeyOf(scheduled.task));
    ended = hold.over;
    if (!ended) {
      hold.slot = taken;
      hold.assigned = true;
      parked.swap(hold.parked);
    }
  }
  if (ended) {
    // The hold ended while its first Task waited: nothing of it runs.
    handout_->giveBack(taken);
    returnSlot(scheduled);
    return false;
  }
  scheduled.slot = taken.slot;
  keepToLane(scheduled.task, taken.lane);
  for (ScheduledTask& next : parked) {
    next.slot = taken.slot;
    keepToLane(next.task, taken.lane);
    pushReady(next);
  }
  return true;
}

NPUTaskScheduler::HoldKey NPUTaskScheduler::holdKeyOf(const Task& task) const {
  const bool acrossBundles = model_->activationManager->isSharedActivation();
  return {task.requestId, task.firstItem, acrossBundles ? -1 : task.bundleIndex};
}

NPUTaskScheduler::Hold NPUTaskScheduler::joinHold(ScheduledTask& scheduled) {
  int32_t lane = -1;
  {
    LockGuard lock(slotMapMutex_);
    const auto [it, first] = holds_.try_emplace(holdKeyOf(scheduled.task));
    SlotHold& hold = it->second;
    // A Task of the hold failed: the request's inputs may be missing from
    // the slot, and its request has failed.
    if (hold.over) return Hold::Ended;
    if (!first && !hold.assigned) {
      hold.parked.push_back(std::move(scheduled));
      ++hold.tasks;
      hold.parked.back().held = true;
      return Hold::Parked;
    }
    ++hold.tasks;
    scheduled.held = true;
    if (first) return Hold::First;
    scheduled.slot = hold.slot.slot;
    lane = hold.slot.lane;
  }
  keepToLane(scheduled.task, lane);
  return Hold::Joined;
}

namespace {

// How many Tasks share the Task's buffers, each running them once.
int32_t partsOf(const Task& task) {
  if (!task.dmaSync) return 1;
  LockGuard lock(task.dmaSync->mutex);
  return std::max(task.dmaSync->expectedParts, 1);
}

}  // namespace

void NPUTaskScheduler::slotAfterRun(const ScheduledTask& scheduled) {
  if (!scheduled.held) return;
  const Task& task = scheduled.task;
  const bool last = !model_->activationManager->isSharedActivation() || task.bundleIndex == task.lastBundleIndex;
  const int32_t parts = last ? partsOf(task) : 0;
  std::optional<SlotHandout::Slot> freed;
  {
    LockGuard lock(slotMapMutex_);
    const auto it = holds_.find(holdKeyOf(task));
    // The request was ended already, and its hold with it.
    if (it == holds_.end()) return;
    SlotHold& hold = it->second;
    --hold.tasks;
    if (last && ++hold.lastRuns >= parts) hold.over = true;
    if (hold.over && hold.tasks == 0) {
      freed = hold.slot;
      holds_.erase(it);
    }
  }
  if (freed) handout_->giveBack(*freed);
}

void NPUTaskScheduler::returnSlot(const ScheduledTask& scheduled) {
  if (!scheduled.held) return;
  std::optional<SlotHandout::Slot> freed;
  std::vector<ScheduledTask> parked;
  {
    LockGuard lock(slotMapMutex_);
    const auto it = holds_.find(holdKeyOf(scheduled.task));
    if (it == holds_.end()) return;
    SlotHold& hold = it->second;
    --hold.tasks;
    hold.over = true;
    // Those still waiting for the item's slot end with it.
    hold.tasks -= static_cast<int32_t>(hold.parked.size());
    parked.swap(hold.parked);
    if (hold.tasks == 0) {
      if (hold.assigned) freed = hold.slot;
      holds_.erase(it);
    }
  }
  if (freed) handout_->giveBack(*freed);
  for (ScheduledTask& next : parked) failTaskSafely(next.task);
}

void NPUTaskScheduler::endRequest(uint64_t requestId) {
  if (!handout_) return;
  std::vector<SlotHandout::Slot> freed;
  {
    LockGuard lock(slotMapMutex_);
    auto it = holds_.lower_bound({requestId, INT32_MIN, INT32_MIN});
    while (it != holds_.end() && std::get<0>(it->first) == requestId) {
      it->second.over = true;
      if (it->second.tasks != 0) {
        // A Task that has ended for its submitter is still on its way out.
        ++it;
        continue;
      }
      if (it->second.assigned) freed.push_back(it->second.slot);
      it = holds_.erase(it);
    }
  }
  for (const SlotHandout::Slot& held : freed) handout_->giveBack(held);
}

}  // namespace quenlark
