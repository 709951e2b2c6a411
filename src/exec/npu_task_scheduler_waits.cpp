// Where Tasks wait without a worker: the lobby, where the first Tasks of
// holds wait for a slot with neither core nor worker while locks are tried
// for them, and each place's gate, where Tasks that may run at that place
// alone wait while another waits in the lock there. See
// npu_task_scheduler.h.

#include <algorithm>
#include <bit>
#include <optional>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "exec/detail/task_endings.h"
#include "exec/npu_task_scheduler.h"

namespace quenlark {

using detail::failTaskSafely;
using detail::logTaskException;

namespace {

// A waiter by its arrival: the lobby keeps them in that order, which the
// handout's line follows for those that stand in it.
std::vector<ScheduledTask>::iterator findWaiter(std::vector<ScheduledTask>& lobby, uint64_t arrival) {
  const auto it = std::lower_bound(lobby.begin(), lobby.end(), arrival,
                                   [](const ScheduledTask& waiting, uint64_t a) { return waiting.arrival < a; });
  return it != lobby.end() && it->arrival == arrival ? it : lobby.end();
}

void insertInOrder(std::vector<ScheduledTask>& lobby, ScheduledTask& scheduled) {
  const auto later = std::upper_bound(lobby.begin(), lobby.end(), scheduled.arrival,
                                      [](uint64_t arrival, const ScheduledTask& waiting) {
                                        return arrival < waiting.arrival;
                                      });
  lobby.insert(later, std::move(scheduled));
}

// The scheduler whose lobby the calling thread looks around itself, once
// the slot it gives back is in: it needs no wake-up for it.
thread_local const NPUTaskScheduler* lookingHere = nullptr;

}  // namespace

void NPUTaskScheduler::giveBackAndLookAround(SlotHandout::Slot slot) {
  {
    struct LookingHere {
      explicit LookingHere(const NPUTaskScheduler* scheduler) { lookingHere = scheduler; }
      ~LookingHere() { lookingHere = nullptr; }
    } looking(this);
    handout_->giveBack(slot);
  }
  if (inLobby_.load(std::memory_order_acquire) != 0) serveLobby();
}

void NPUTaskScheduler::serveLobby() {
  LobbyWork work;
  {
    LockGuard lock(lobbyMutex_);
    if (lobbyClosed_) return;
    work = lookAround();
  }
  doLobbyWork(work);
}

void NPUTaskScheduler::wakeLobby() {
  if (lookingHere == this || inLobby_.load(std::memory_order_acquire) == 0) return;
  LockGuard lock(wakeMutex_);
  lobbyWoken_ = true;
  lobbyChanged_.notify_one();
}

void NPUTaskScheduler::waitInLobby(ScheduledTask& scheduled) {
  LobbyWork work;
  bool entered = false;
  {
    LockGuard lock(lobbyMutex_);
    if (!lobbyClosed_) {
      if (scheduled.arrival == 0) scheduled.arrival = ++arrivals_;
      insertInOrder(lobby_, scheduled);
      inLobby_.store(lobby_.size(), std::memory_order_release);
      entered = true;
      // A slot may have come back for it on its way here.
      work = lookAround();
    }
  }
  if (!entered) {
    failUnrun(scheduled);
    return;
  }
  doLobbyWork(work);
}

NPUTaskScheduler::LobbyWork NPUTaskScheduler::lookAround() {
  LobbyWork work;
  if (handout_->isClosed()) {
    work.stopped.swap(lobby_);
    inLobby_.store(0, std::memory_order_release);
    return work;
  }
  const PlaceSet held = heldElsewhere_.load(std::memory_order_acquire);
  // Per place, how many more attempts it may have: its free slots less the
  // attempts in flight that may take one of them, and at a place held
  // elsewhere one attempt at a time (a probe), whoever wants it. A pass
  // that finds none asks the handout nothing per waiter.
  std::vector<size_t> room(places_.size(), 0);
  PlaceSet withFree = 0;
  for (const size_t p : eachPlace(everyPlace_)) {
    const size_t free =
        handout_->freeCount(holdsAcrossModes_ ? SlotHandout::kEveryLane : places_[p].lanes, SlotHandout::kAnySlot);
    if (free == 0) continue;
    withFree |= placeBit(p);
    if ((held & placeBit(p)) != 0) room[p] = attemptsAt_[p] == 0 ? 1 : 0;
    else room[p] = free > attemptsAt_[p] ? free - attemptsAt_[p] : 0;
  }
  const auto anyRoom = [&room] { return std::any_of(room.begin(), room.end(), [](size_t r) { return r != 0; }); };
  for (auto it = lobby_.begin(); it != lobby_.end();) {
    ScheduledTask& waiting = *it;
    const PlaceSet places = placesOf(waiting.task);
    if (waiting.slotBeforeCore) {
      // Its slot is the same memory wherever it runs: it takes it here.
      if ((places & withFree) != 0 && handout_->freeFor(askFor(waiting, laneChoicesOf(waiting.task), false)) != 0) {
        work.called.push_back(std::move(waiting));
        it = lobby_.erase(it);
        continue;
      }
      ++it;
      continue;
    }
    // Every place it may run at is held elsewhere now, and was refused to
    // it since it came: it fails as a refused lock does.
    if ((places & ~held) == 0 && (waiting.refused & places) == places) {
      work.refused.push_back(std::move(waiting));
      it = lobby_.erase(it);
      continue;
    }
    // With no slot free for it at a place it may have now it waits for
    // one, in line: nobody who comes later takes the slot it waits for.
    // Slots that attempts of others speak for are not its to wait for.
    const bool asked = (places & withFree) != 0 && anyRoom();
    const PlaceSet free = asked ? freePlacesFor(waiting) : 0;
    if ((places & withFree & ~held) == 0 || (asked && (free & ~held) == 0)) {
      if (!standInLine(waiting)) {
        work.stopped.push_back(std::move(waiting));
        it = lobby_.erase(it);
        continue;
      }
    }
    // An attempt counts at every place whose slots it may take, until it
    // ends (attemptEnded).
    const auto attempt = [&](PlaceSet at) ZK_REQUIRES(lobbyMutex_) {
      ScheduledTask job;
      job.attempt = LockAttempt{at, waiting.task.coreMode, coresAt(waiting.task, at), waiting.arrival};
      work.attempts.push_back(std::move(job));
      waiting.covered |= at;
      for (const size_t p : eachPlace(reachOf(at))) {
        ++attemptsAt_[p];
        room[p] = (held & placeBit(p)) != 0 || room[p] == 0 ? 0 : room[p] - 1;
      }
    };
    // A lock for it at every place with a slot for it that no attempt
    // covers yet: the first to be granted serves it.
    PlaceSet want = 0;
    for (const size_t p : eachPlace(free & ~held & ~waiting.covered))
      if (room[p] != 0) want |= placeBit(p);
    if (want != 0) attempt(want);
    // A probe of each place held elsewhere that has room for one.
    for (const size_t p : eachPlace(free & held & ~waiting.covered))
      if (room[p] != 0) attempt(placeBit(p));
    ++it;
  }
  inLobby_.store(lobby_.size(), std::memory_order_release);
  return work;
}

void NPUTaskScheduler::doLobbyWork(LobbyWork& work) {
  for (;;) {
    for (ScheduledTask& job : work.attempts) {
      try {
        pushReady(job);
      } catch (...) {
        logTaskException("the hand-over of a lock attempt", -1);
        if (job.attempt) dropAttempt(*job.attempt);
      }
    }
    for (ScheduledTask& waiting : work.refused) {
      SPDLOG_ERROR("Failed to lock a core for bundle {} in core mode 0x{:x}: every core it may run at was refused.",
                   waiting.task.bundleIndex, waiting.task.coreMode);
      abandon(waiting);
    }
    for (ScheduledTask& waiting : work.stopped) {
      SPDLOG_ERROR("No activation slot for a task of bundle {}: the model is being stopped.",
                   waiting.task.bundleIndex);
      failUnrun(waiting);
    }
    // A waiter that may take its slot now takes it; one that finds it taken
    // after all goes back in line order, and the lobby looks again.
    std::vector<ScheduledTask> back;
    for (ScheduledTask& waiting : work.called) {
      try {
        const SlotNow slot = takeSlotAtOnce(waiting);
        if (slot == SlotNow::None) back.push_back(std::move(waiting));
        else afterSlotTake(waiting, slot);
      } catch (...) {
        logTaskException("the assignment of an activation slot to a task", waiting.task.bundleIndex);
        abandon(waiting);
      }
    }
    if (back.empty()) return;
    work = {};
    bool closed = false;
    {
      LockGuard lock(lobbyMutex_);
      closed = lobbyClosed_;
      if (!closed) {
        for (ScheduledTask& waiting : back) insertInOrder(lobby_, waiting);
        work = lookAround();
      }
    }
    if (closed) {
      failAll(back);
      return;
    }
  }
}

void NPUTaskScheduler::keepLobby() {
  for (;;) {
    std::vector<ScheduledTask> abandoned;
    {
      UniqueLock lock(wakeMutex_);
      lobbyChanged_.wait(lock.native(),
                         [this]() ZK_NO_THREAD_SAFETY_ANALYSIS { return lobbyWoken_ || keeperStopped_; });
      if (keeperStopped_) return;
      lobbyWoken_ = false;
      abandoned.swap(abandonedOnPush_);
    }
    abandonAll(abandoned);
    serveLobby();
  }
}

void NPUTaskScheduler::runAttempt(ScheduledTask& job, DeferredCompletion* deferred) {
  const LockAttempt attempt = std::move(*job.attempt);
  job.attempt.reset();
  uint64_t previousToken = 0, token = 0, grantsBefore = 0;
  Result<CoreId> locked = kStopping;
  // Counted in attemptsAt_ until it has ended there.
  bool counted = true;
  std::optional<ScheduledTask> served;
  // The slot taken for the waiter it serves: given back here on every road
  // until the waiter's hold has it.
  std::optional<SlotHandout::Slot> taken;
  try {
    if (!attemptWanted(attempt)) {
      counted = false;
      dropAttempt(attempt);
      return;
    }
    locked = lockCore(attempt.cores, attempt.mode, deferred, previousToken, token, grantsBefore);
    if (!locked && locked.status() != kStopping) {
      // Said before the waiters it leaves without a place fail.
      SPDLOG_WARN("Failed to lock core 0x{:x}{} in core mode 0x{:x} for a waiting request: {}.",
                  attempt.cores.empty() ? 0 : packedCoreId(attempt.cores.front()),
                  attempt.cores.size() > 1 ? " or another" : "", attempt.mode, static_cast<int>(locked.status()));
      markHeld(attempt.places, grantsBefore);
    }
    const std::optional<size_t> place = locked ? placeOf(*locked, attempt.mode) : std::nullopt;
    LobbyWork work;
    {
      LockGuard lock(lobbyMutex_);
      attemptEnded(attempt);
      counted = false;
      const auto owner = findWaiter(lobby_, attempt.owner);
      if (place && !lobbyClosed_) {
        // Its owner first, else the first waiter in line that may run there
        // and take a slot there: the line keeps a slot for whoever came
        // first.
        const Place& at = places_[*place];
        const auto serve = [&](std::vector<ScheduledTask>::iterator it) ZK_REQUIRES(lobbyMutex_) {
          if (it == lobby_.end() || it->slotBeforeCore || !mayRunAt(it->task, at)) return false;
          taken = handout_->take(askFor(*it, {at.lanes}, false));
          if (!taken) return false;
          served.emplace(std::move(*it));
          lobby_.erase(it);
          inLobby_.store(lobby_.size(), std::memory_order_release);
          return true;
        };
        if (!serve(owner)) {
          for (auto it = lobby_.begin(); it != lobby_.end(); ++it)
            if (it != owner && serve(it)) break;
        }
      }
      if (!lobbyClosed_) work = lookAround();
    }
    if (served) {
      // Its take left the line; from here its hold gives the slot back.
      served->ticket = SlotHandout::kNoTicket;
      const SlotHandout::Slot slot = *std::exchange(taken, std::nullopt);
      if (!holdSlot(*served, slot, places_[*place].lanes, place)) {
        failTaskSafely(served->task);
        served.reset();
      }
    }
    doLobbyWork(work);
  } catch (...) {
    logTaskException("a lock attempt", served ? served->task.bundleIndex : -1);
    if (counted) {
      LockGuard lock(lobbyMutex_);
      attemptEnded(attempt);
    }
    if (taken) handout_->giveBack(*taken);
    if (served) failUnrun(*served);
    served.reset();
  }
  if (!locked) return;
  if (!served) {
    // Nobody of the lobby runs there now: the lock goes back unused, and
    // the watchdog keeps it as its own, so that its next run loads nothing
    // again for it.
    if (NPUWatchdog* watchdog = findWatchdog(*locked, attempt.mode)) watchdog->keepUnusedLock(previousToken, token);
    unlockCore(*locked, attempt.mode);
    return;
  }
  served->task.candidateCores = {*locked};
  runLocked(*served, *locked, previousToken, token, deferred);
}

bool NPUTaskScheduler::attemptWanted(const LockAttempt& attempt) {
  LockGuard lock(lobbyMutex_);
  if (lobbyClosed_ || stopping_.load(std::memory_order_acquire)) return false;
  if (findWaiter(lobby_, attempt.owner) != lobby_.end()) return true;
  for (const ScheduledTask& waiting : lobby_)
    if (!waiting.slotBeforeCore && (freePlacesFor(waiting) & attempt.places) != 0) return true;
  return false;
}

void NPUTaskScheduler::attemptEnded(const LockAttempt& attempt) {
  for (const size_t p : eachPlace(reachOf(attempt.places)))
    if (attemptsAt_[p] != 0) --attemptsAt_[p];
  const auto owner = findWaiter(lobby_, attempt.owner);
  if (owner != lobby_.end()) owner->covered &= ~attempt.places;
}

void NPUTaskScheduler::dropAttempt(const LockAttempt& attempt) {
  bool closed = false;
  {
    LockGuard lock(lobbyMutex_);
    closed = lobbyClosed_;
    attemptEnded(attempt);
  }
  // Its waiter wants another.
  if (!closed) wakeLobby();
}

void NPUTaskScheduler::markHeld(PlaceSet places, uint64_t grantsBefore) {
  LobbyWork work;
  {
    LockGuard lock(lobbyMutex_);
    if (lobbyClosed_) return;
    PlaceSet held = 0;
    {
      LockGuard order(heldMutex_);
      for (const size_t p : eachPlace(places))
        if (lastGrantAt_[p] <= grantsBefore) held |= placeBit(p);
      heldElsewhere_.fetch_or(held, std::memory_order_acq_rel);
    }
    if (held == 0) return;
    for (ScheduledTask& waiting : lobby_) waiting.refused |= held & placesOf(waiting.task);
    // Waiters whose every place is held now fail here, on the thread that
    // heard the refusal.
    work = lookAround();
  }
  doLobbyWork(work);
}

void NPUTaskScheduler::noteGranted(CoreId locked, uint8_t mode) {
  const std::optional<size_t> place = placeOf(locked, mode);
  if (!place) return;
  bool wasHeld = false;
  {
    LockGuard lock(heldMutex_);
    lastGrantAt_[*place] = ++grants_;
    wasHeld = (heldElsewhere_.fetch_and(~placeBit(*place), std::memory_order_acq_rel) & placeBit(*place)) != 0;
  }
  // The other user let it go: waiters that wait for a probe there may have
  // attempts instead.
  if (wasHeld) wakeLobby();
}

std::optional<size_t> NPUTaskScheduler::gateOf(const Task& task) const {
  const PlaceSet places = placesOf(task);
  if (places_.size() < 2 || std::popcount(places) != 1) return std::nullopt;
  return static_cast<size_t>(std::countr_zero(places));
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

void NPUTaskScheduler::passGate(size_t place, bool refused) {
  std::optional<ScheduledTask> next;
  std::deque<ScheduledTask> kept;
  {
    LockGuard lock(gateMutex_);
    if (place >= gates_.size()) return;
    Gate& gate = gates_[place];
    if (refused) {
      // Each of them may run there alone, and the core stayed claimed for
      // as long as the card lets a lock wait: none waits that long again.
      kept.swap(gate.line);
      gate.locking = false;
    } else if (gate.line.empty()) {
      gate.locking = false;
      return;
    } else {
      // Handed the gate: nobody locks there before it.
      next.emplace(std::move(gate.line.front()));
      gate.line.pop_front();
      next->gate = place;
    }
  }
  for (ScheduledTask& waiting : kept) {
    SPDLOG_ERROR("Failed to lock a core for bundle {} in core mode 0x{:x}: core 0x{:x} stayed claimed.",
                 waiting.task.bundleIndex, waiting.task.coreMode, packedCoreId(places_[place].core));
    abandon(waiting);
  }
  if (!next) return;
  try {
    pushReady(*next);
  } catch (...) {
    // Called on the way out of a run: the Task ends here instead.
    logTaskException("the hand-over of a place's gate", next->task.bundleIndex);
    failUnrun(*next);
  }
}

}  // namespace quenlark
