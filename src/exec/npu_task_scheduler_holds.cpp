// The slot holds of the scheduler: which Tasks share an activation slot,
// how the first of them takes it (at once, or in the handout's line,
// waiting in the room: npu_task_scheduler_waits.cpp), and when the last
// gives it back. See npu_task_scheduler.h.

#include <algorithm>
#include <climits>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "exec/core_address_table.h"
#include "exec/detail/task_endings.h"
#include "exec/npu_task_scheduler.h"
#include "graph/activation_layout.h"

namespace quenlark {

using detail::failTaskSafely;
using detail::logTaskException;

bool NPUTaskScheduler::awaitsSlot(const ScheduledTask& scheduled) {
  return scheduled.held && scheduled.slot == -1;
}

bool NPUTaskScheduler::mayRunAt(const Task& task, const Place& place) {
  return place.mode == task.coreMode &&
         std::find(task.candidateCores.begin(), task.candidateCores.end(), place.core) != task.candidateCores.end();
}

std::vector<size_t> NPUTaskScheduler::placesOf(const Task& task) const {
  std::vector<size_t> places;
  for (size_t p = 0; p < places_.size(); ++p)
    if (mayRunAt(task, places_[p])) places.push_back(p);
  return places;
}

std::optional<size_t> NPUTaskScheduler::placeOf(CoreId core, uint8_t mode) const {
  for (size_t p = 0; p < places_.size(); ++p)
    if (places_[p].core == core && places_[p].mode == mode) return p;
  return std::nullopt;
}

std::vector<SlotHandout::Lanes> NPUTaskScheduler::laneChoicesOf(const Task& task) const {
  std::vector<SlotHandout::Lanes> choices;
  for (const size_t p : placesOf(task))
    if (std::find(choices.begin(), choices.end(), places_[p].lanes) == choices.end())
      choices.push_back(places_[p].lanes);
  return choices;
}

bool NPUTaskScheduler::slotBeforeCore(const Task& task) const {
  // Asked of every first Task: the places are compared without a list.
  std::optional<SlotHandout::Lanes> lanes;
  for (const Place& place : places_) {
    if (!mayRunAt(task, place)) continue;
    if (lanes && *lanes != place.lanes) return false;
    lanes = place.lanes;
  }
  return true;
}

int32_t NPUTaskScheduler::slotAskedBy(const ScheduledTask& scheduled) const {
  // A pinned run's program copies name slot 0's activations between its
  // own buffers; a program that takes no offset word names them always.
  return scheduled.pinned || !holdFollowsSlots(scheduled.task) ? 0 : SlotHandout::kAnySlot;
}

bool NPUTaskScheduler::holdFollowsSlots(const Task& task) const {
  // With one slot there is no other to keep away from.
  const ActivationLayout* layout = model_->activationLayout;
  const auto bundles = static_cast<int32_t>(model_->opDescs.size());
  if (slotCount_ <= 1 || layout == nullptr || bundles <= 0) return true;
  // The bundles of a request that keeps one hold across them run from the
  // first Task's to its last.
  const int32_t first = std::clamp(task.bundleIndex, 0, bundles - 1);
  const int32_t last = layout->isSharedActivation() ? std::clamp(task.lastBundleIndex, first, bundles - 1) : first;
  return layout->followsSlots(first, last);
}

SlotHandout::Ask NPUTaskScheduler::askFor(const ScheduledTask& scheduled, std::vector<SlotHandout::Lanes> choices,
                                          bool wait) const {
  // Its Tasks run at places of several modes, whose memories the first
  // Task's place does not name: the slot is held on every lane.
  if (holdsAcrossModes_) choices.clear();
  return {std::move(choices), slotAskedBy(scheduled), wait, scheduled.ticket};
}

SlotHandout::Lanes NPUTaskScheduler::homeOf(SlotHandout::Slot taken, const std::vector<SlotHandout::Lanes>& choices) {
  if (taken.lanes != SlotHandout::kEveryLane) return taken.lanes;
  return choices.empty() ? 0 : choices.front();
}

void NPUTaskScheduler::keepToHome(Task& task, SlotHandout::Lanes home) const {
  if (home == 0) return;
  const std::vector<size_t> places = placesOf(task);
  std::vector<CoreId> kept;
  for (const CoreId& core : task.candidateCores) {
    for (const size_t p : places) {
      const Place& place = places_[p];
      if ((place.lanes & home) == 0) continue;
      // A core locks at its own place in Single mode, at its cluster's in
      // the others.
      const bool locksThere = task.coreMode == kCoreModeSingle
                                  ? core == place.core
                                  : std::find(place.clusters.begin(), place.clusters.end(), core.cluster) !=
                                        place.clusters.end();
      if (!locksThere) continue;
      kept.push_back(core);
      break;
    }
  }
  if (!kept.empty()) task.candidateCores = std::move(kept);
}

NPUTaskScheduler::SlotNow NPUTaskScheduler::takeSlotAtOnce(ScheduledTask& scheduled, std::optional<CoreId> locked) {
  std::vector<SlotHandout::Lanes> choices;
  if (!locked) {
    choices = laneChoicesOf(scheduled.task);
  } else if (const std::optional<size_t> place = placeOf(*locked, scheduled.task.coreMode)) {
    // A core it has been granted: the slot it holds is that place's, never
    // one of a core another user may hold.
    choices.push_back(places_[*place].lanes);
  }
  const SlotHandout::Ask ask = askFor(scheduled, choices, false);
  const std::optional<SlotHandout::Slot> taken = handout_->take(ask);
  if (!taken) {
    // It waits for a slot where it asked, ahead of whoever asks there
    // later; nobody else waits behind it. A closed handout has none to
    // give: the launch is ending.
    const SlotHandout::Lanes lanes = SlotHandout::unionOf(ask.lanes);
    const bool inLine = scheduled.ticket == SlotHandout::kNoTicket
                            ? (scheduled.ticket = handout_->joinLine(lanes, ask.slot)) != SlotHandout::kNoTicket
                            : handout_->moveInLine(scheduled.ticket, lanes);
    if (inLine) return SlotNow::None;
    SPDLOG_ERROR("No activation slot for a task of bundle {}: the model is being stopped.", scheduled.task.bundleIndex);
    returnSlot(scheduled);
    return SlotNow::Ended;
  }
  // Its take left the line.
  scheduled.ticket = SlotHandout::kNoTicket;
  return holdSlot(scheduled, *taken, homeOf(*taken, choices)) ? SlotNow::Taken : SlotNow::Ended;
}

bool NPUTaskScheduler::holdSlot(ScheduledTask& scheduled, SlotHandout::Slot taken, SlotHandout::Lanes home) {
  std::vector<ScheduledTask> parked;
  bool ended = false;
  {
    LockGuard lock(slotMapMutex_);
    SlotHold& hold = holds_.at(holdKeyOf(scheduled.task));
    ended = hold.over;
    if (!ended) {
      hold.slot = taken;
      hold.home = home;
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
  keepToHome(scheduled.task, home);
  for (ScheduledTask& next : parked) {
    next.slot = taken.slot;
    keepToHome(next.task, home);
    pushReady(next);
  }
  return true;
}

NPUTaskScheduler::HoldKey NPUTaskScheduler::holdKeyOf(const Task& task) const {
  const bool acrossBundles = model_->activationLayout->isSharedActivation();
  return {task.requestId, task.firstItem, acrossBundles ? -1 : task.bundleIndex};
}

NPUTaskScheduler::Hold NPUTaskScheduler::joinHold(ScheduledTask& scheduled) {
  SlotHandout::Lanes home = 0;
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
    home = hold.home;
  }
  keepToHome(scheduled.task, home);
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
  const bool last = !model_->activationLayout->isSharedActivation() || task.bundleIndex == task.lastBundleIndex;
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

void NPUTaskScheduler::returnSlot(ScheduledTask& scheduled) {
  // A waiter that ends leaves what it waited for to those behind it.
  if (scheduled.ticket != SlotHandout::kNoTicket && handout_)
    handout_->leaveLine(std::exchange(scheduled.ticket, SlotHandout::kNoTicket));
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
