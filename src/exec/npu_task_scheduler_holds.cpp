// The slot holds of the scheduler: which Tasks share an activation slot,
// how the first of them takes it (at once, or in the handout's line,
// waiting in the lobby: npu_task_scheduler_waits.cpp), and when the last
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

bool NPUTaskScheduler::locksAt(CoreId core, const Place& place) {
  if (place.mode == kCoreModeSingle) return core == place.core;
  return std::find(place.clusters.begin(), place.clusters.end(), core.cluster) != place.clusters.end();
}

PlaceSet NPUTaskScheduler::placesOf(const Task& task) const {
  PlaceSet places = 0;
  for (const size_t p : eachPlace(everyPlace_))
    if (mayRunAt(task, places_[p])) places |= placeBit(p);
  return places;
}

std::optional<size_t> NPUTaskScheduler::placeOf(CoreId core, uint8_t mode) const {
  for (const size_t p : eachPlace(everyPlace_))
    if (places_[p].core == core && places_[p].mode == mode) return p;
  return std::nullopt;
}

std::vector<CoreId> NPUTaskScheduler::coresAt(const Task& task, PlaceSet places) const {
  std::vector<CoreId> cores;
  for (const CoreId& core : task.candidateCores) {
    for (const size_t p : eachPlace(places & everyPlace_)) {
      if (places_[p].mode != task.coreMode || !locksAt(core, places_[p])) continue;
      cores.push_back(core);
      break;
    }
  }
  return cores;
}

bool NPUTaskScheduler::spansLanes(PlaceSet places) const {
  std::optional<SlotHandout::Lanes> lanes;
  for (const size_t p : eachPlace(places & everyPlace_)) {
    if (lanes && *lanes != places_[p].lanes) return true;
    lanes = places_[p].lanes;
  }
  return false;
}

PlaceSet NPUTaskScheduler::reachOf(PlaceSet places) const {
  PlaceSet reach = 0;
  for (const size_t p : eachPlace(places & everyPlace_)) reach |= sharingLanes_[p];
  return reach;
}

std::vector<SlotHandout::Lanes> NPUTaskScheduler::laneChoicesOf(const Task& task) const {
  std::vector<SlotHandout::Lanes> choices;
  for (const size_t p : eachPlace(placesOf(task)))
    if (std::find(choices.begin(), choices.end(), places_[p].lanes) == choices.end())
      choices.push_back(places_[p].lanes);
  return choices;
}

void NPUTaskScheduler::decideSlotOrder(ScheduledTask& scheduled) const {
  scheduled.slotBeforeCore = !spansLanes(placesOf(scheduled.task));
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
  const int32_t bundle = std::clamp(task.bundleIndex, 0, bundles - 1);
  // A request that keeps one hold across its bundles runs the steps of its
  // road from the first Task's through its last.
  const RoadStep& at = task.onRoad;
  if (!layout->isSharedActivation() || at.road < 0 || static_cast<size_t>(at.road) >= roadUnfollowed_.size())
    return layout->followsSlots(bundle, bundle);
  const std::vector<int32_t>& unfollowed = roadUnfollowed_[static_cast<size_t>(at.road)];
  if (at.step < 0 || at.lastStep < at.step || static_cast<size_t>(at.lastStep) + 1 >= unfollowed.size())
    return layout->followsSlots(bundle, bundle);
  return unfollowed[static_cast<size_t>(at.lastStep) + 1] == unfollowed[static_cast<size_t>(at.step)];
}

SlotHandout::Ask NPUTaskScheduler::askFor(const ScheduledTask& scheduled, std::vector<SlotHandout::Lanes> choices,
                                          bool wait) const {
  // Its Tasks run at places of several modes, whose memories the first
  // Task's place does not name: the slot is held on every lane.
  if (holdsAcrossModes_) choices.clear();
  return {std::move(choices), slotAskedBy(scheduled), wait, scheduled.ticket};
}

PlaceSet NPUTaskScheduler::freePlacesFor(const ScheduledTask& waiting) const {
  const PlaceSet places = placesOf(waiting.task);
  std::vector<SlotHandout::Lanes> choices;
  for (const size_t p : eachPlace(places)) choices.push_back(places_[p].lanes);
  const SlotHandout::Ask ask = askFor(waiting, std::move(choices), false);
  const uint64_t free = handout_->freeFor(ask);
  if (ask.lanes.empty()) return free != 0 ? places : 0;
  // Choice i is the i-th place of the set.
  PlaceSet result = 0;
  size_t i = 0;
  for (const size_t p : eachPlace(places))
    if ((free >> i++ & 1) != 0) result |= placeBit(p);
  return result;
}

namespace {

// The lanes of the place where the Tasks of a hold meet, once its slot is
// taken from the choices.
SlotHandout::Lanes homeOf(SlotHandout::Slot taken, const std::vector<SlotHandout::Lanes>& choices) {
  if (taken.lanes != SlotHandout::kEveryLane) return taken.lanes;
  return choices.empty() ? 0 : choices.front();
}

}  // namespace

bool NPUTaskScheduler::standInLine(ScheduledTask& scheduled) {
  if (scheduled.ticket != SlotHandout::kNoTicket) return true;
  const SlotHandout::Ask ask = askFor(scheduled, laneChoicesOf(scheduled.task), false);
  scheduled.ticket = handout_->joinLine(SlotHandout::unionOf(ask.lanes), ask.slot);
  return scheduled.ticket != SlotHandout::kNoTicket;
}

NPUTaskScheduler::SlotNow NPUTaskScheduler::takeSlotAtOnce(ScheduledTask& scheduled, std::optional<size_t> granted) {
  std::vector<SlotHandout::Lanes> choices;
  if (granted) choices.push_back(places_[*granted].lanes);
  else choices = laneChoicesOf(scheduled.task);
  const std::optional<SlotHandout::Slot> taken = handout_->take(askFor(scheduled, choices, false));
  if (!taken) {
    // It waits for a slot on all its places' lanes, ahead of whoever asks
    // there later. A closed handout has none to give: the launch is ending.
    if (standInLine(scheduled)) return SlotNow::None;
    SPDLOG_ERROR("No activation slot for a task of bundle {}: the model is being stopped.", scheduled.task.bundleIndex);
    returnSlot(scheduled);
    return SlotNow::Ended;
  }
  // Its take left the line.
  scheduled.ticket = SlotHandout::kNoTicket;
  return holdSlot(scheduled, *taken, homeOf(*taken, choices), granted) ? SlotNow::Taken : SlotNow::Ended;
}

void NPUTaskScheduler::afterSlotTake(ScheduledTask& scheduled, SlotNow slot) {
  switch (slot) {
    case SlotNow::Taken: pushReady(scheduled); return;
    // The slot is back and the hold ended.
    case SlotNow::Ended: failTaskSafely(scheduled.task); return;
    case SlotNow::None: waitInLobby(scheduled); return;
  }
}

bool NPUTaskScheduler::holdSlot(ScheduledTask& scheduled, SlotHandout::Slot taken, SlotHandout::Lanes home,
                                std::optional<size_t> place) {
  std::vector<ScheduledTask> ready;
  std::vector<ScheduledTask> placeless;
  bool recorded = false;
  {
    LockGuard lock(slotMapMutex_);
    const auto it = holds_.find(holdKeyOf(scheduled.task));
    if (it != holds_.end() && !it->second.over) {
      SlotHold& hold = it->second;
      // Recorded before anything that may throw: from here the hold gives
      // the slot back, whatever happens.
      hold.slot = taken;
      hold.home = home;
      hold.assigned = true;
      recorded = true;
      // Room for every parked Task, made before any leaves the hold, so
      // that a throw below puts each back where the hold's end finds it.
      std::vector<ScheduledTask> spare;
      spare.reserve(hold.parked.size());
      ready.reserve(hold.parked.size());
      placeless.reserve(hold.parked.size());
      if (place) hold.ranAt.emplace(scheduled.task.onRoad.step, *place);
      std::vector<ScheduledTask> parked;
      parked.swap(hold.parked);
      hold.parked.swap(spare);
      size_t i = 0;
      try {
        for (; i < parked.size(); ++i) {
          ScheduledTask& next = parked[i];
          next.slot = taken.slot;
          switch (narrowToHold(next, hold)) {
            case Narrowed::Ready:
              decideSlotOrder(next);
              ready.push_back(std::move(next));
              break;
            case Narrowed::Await: hold.awaitingPlace[next.task.onRoad.step].push_back(std::move(next)); break;
            case Narrowed::NoPlace: placeless.push_back(std::move(next)); break;
          }
        }
      } catch (...) {
        for (ScheduledTask& next : ready) hold.parked.push_back(std::move(next));
        for (ScheduledTask& next : placeless) hold.parked.push_back(std::move(next));
        for (; i < parked.size(); ++i) hold.parked.push_back(std::move(parked[i]));
        throw;
      }
    }
  }
  if (!recorded) {
    // The hold ended while its first Task waited: nothing of it runs.
    handout_->giveBack(taken);
    returnSlot(scheduled);
    return false;
  }
  scheduled.slot = taken.slot;
  // Should a hand-on throw, the Tasks not yet handed on end without a run
  // before the exception goes on: none is lost, and the hold counts each
  // out.
  size_t onward = 0;
  size_t without = 0;
  try {
    for (; onward < ready.size(); ++onward) pushReady(ready[onward]);
    for (; without < placeless.size(); ++without) failWithoutPlace(placeless[without]);
  } catch (...) {
    for (; onward < ready.size(); ++onward) endUnrun(ready[onward]);
    for (; without < placeless.size(); ++without) endUnrun(placeless[without]);
    throw;
  }
  return true;
}

NPUTaskScheduler::Narrowed NPUTaskScheduler::narrowToHold(ScheduledTask& scheduled, SlotHold& hold) const {
  Task& task = scheduled.task;
  const int32_t step = task.onRoad.step;
  PlaceSet allowed = placesOf(task);
  // A request's Tasks keep beside its first Task's memory. Where its
  // bundles share one core mode, its slot is held there alone: a Task
  // keeps there before anything else, where its bundle has a place there.
  // Where they do not, the slot is held on every lane, and the hand-overs
  // choose first, so that a reader runs where its writers wrote.
  const auto keepHome = [&] {
    if (hold.home == 0) return;
    PlaceSet home = 0;
    for (const size_t p : eachPlace(allowed))
      if ((places_[p].lanes & hold.home) != 0) home |= placeBit(p);
    if (home != 0) allowed = home;
  };
  if (!holdsAcrossModes_) keepHome();
  // A reader of what an earlier step of its road left on the card runs
  // where that step's run wrote it (a bundle that ran twice: its run at
  // that step).
  if (const ActivationLayout* layout = model_->activationLayout) {
    for (const auto& handOver : layout->handOversInto(task.onRoad.road, step)) {
      const auto ran = hold.ranAt.find(handOver.writerStep);
      if (ran == hold.ranAt.end()) continue;
      const auto& readerPlaces = handOver.readerPlaces();
      const auto readers = readerPlaces.find(places_[ran->second].core);
      PlaceSet reading = 0;
      if (readers != readerPlaces.end())
        for (const size_t p : eachPlace(allowed))
          if (std::find(readers->second.begin(), readers->second.end(), places_[p].core) != readers->second.end())
            reading |= placeBit(p);
      allowed &= reading;
    }
  }
  if (holdsAcrossModes_ && allowed != 0) keepHome();
  // The Tasks of one step share its buffers: where its places lie in
  // different memories, they all run where the first of them runs.
  if (spansLanes(allowed)) {
    if (const auto ran = hold.ranAt.find(step); ran != hold.ranAt.end()) {
      allowed &= placeBit(ran->second);
    } else if (hold.awaitingPlace.count(step) != 0) {
      return Narrowed::Await;
    } else {
      // This one chooses; the others wait for its core.
      hold.awaitingPlace[step];
      scheduled.leadsPlace = true;
    }
  }
  if (allowed == 0) return Narrowed::NoPlace;
  task.candidateCores = coresAt(task, allowed);
  return Narrowed::Ready;
}

void NPUTaskScheduler::failWithoutPlace(ScheduledTask& scheduled) {
  SPDLOG_ERROR(
      "A task of bundle {} has no core left to run at: none of its candidates reads what the earlier bundles of its "
      "request left on the card.",
      scheduled.task.bundleIndex);
  returnSlot(scheduled);
  failTaskSafely(scheduled.task);
}

void NPUTaskScheduler::notePlace(const ScheduledTask& scheduled, CoreId locked) {
  const std::optional<size_t> place = placeOf(locked, scheduled.task.coreMode);
  if (!scheduled.held || !place) return;
  std::vector<ScheduledTask> ready;
  std::vector<ScheduledTask> placeless;
  {
    LockGuard lock(slotMapMutex_);
    const auto it = holds_.find(holdKeyOf(scheduled.task));
    if (it == holds_.end()) return;
    SlotHold& hold = it->second;
    const int32_t step = scheduled.task.onRoad.step;
    hold.ranAt.emplace(step, *place);
    const auto waiting = hold.awaitingPlace.find(step);
    if (waiting == hold.awaitingPlace.end()) return;
    std::vector<ScheduledTask> next;
    next.swap(waiting->second);
    hold.awaitingPlace.erase(waiting);
    for (ScheduledTask& task : next) {
      if (narrowToHold(task, hold) != Narrowed::Ready) {
        placeless.push_back(std::move(task));
        continue;
      }
      decideSlotOrder(task);
      ready.push_back(std::move(task));
    }
  }
  for (ScheduledTask& next : ready) pushReady(next);
  for (ScheduledTask& next : placeless) failWithoutPlace(next);
}

NPUTaskScheduler::HoldKey NPUTaskScheduler::holdKeyOf(const Task& task) const {
  const bool acrossBundles = model_->activationLayout->isSharedActivation();
  // A request of one bundle has no road to step along.
  const int32_t apart = task.onRoad.road == RoadStep::kLoneBundle ? task.bundleIndex : task.onRoad.step;
  return {task.requestId, task.firstItem, acrossBundles ? -1 : apart};
}

NPUTaskScheduler::Hold NPUTaskScheduler::joinHold(ScheduledTask& scheduled) {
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
    if (first) {
      decideSlotOrder(scheduled);
      return Hold::First;
    }
    scheduled.slot = hold.slot.slot;
    switch (narrowToHold(scheduled, hold)) {
      case Narrowed::Ready:
        decideSlotOrder(scheduled);
        return Hold::Joined;
      case Narrowed::Await:
        hold.awaitingPlace[scheduled.task.onRoad.step].push_back(std::move(scheduled));
        return Hold::Parked;
      case Narrowed::NoPlace: break;
    }
  }
  failWithoutPlace(scheduled);
  return Hold::Parked;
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
  // The hold ends after the request's last Task, however often its road
  // ran that Task's bundle before.
  const bool last = !model_->activationLayout->isSharedActivation() || task.onRoad.step >= task.onRoad.lastStep;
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
  if (!freed) return;
  // The lobby's next waiter is served from here, on the thread that has
  // just let a core go, rather than after a hand-over to the activation
  // thread.
  giveBackAndLookAround(*freed);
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
    // Those still waiting for the item's slot, or for their place, end
    // with it.
    hold.tasks -= static_cast<int32_t>(hold.parked.size());
    parked.swap(hold.parked);
    for (auto& [bundle, waiting] : hold.awaitingPlace) {
      hold.tasks -= static_cast<int32_t>(waiting.size());
      for (ScheduledTask& next : waiting) parked.push_back(std::move(next));
    }
    hold.awaitingPlace.clear();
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
