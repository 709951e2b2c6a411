/*
 * Hands out numbered slots, each split into lanes, without letting later askers overtake earlier
 * ones. One mutex guards the state: a mask of taken lanes per slot, and a line of waiters sorted
 * by rising ticket. A take that finds nothing may enter the line and sleep until a slot comes
 * back, a waiter leaves or moves, or the handout closes; then it looks again from the start. The
 * listener runs after the mutex is released, so it can call back in.
 */
#include "exec/slot_handout.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include <spdlog/spdlog.h>

namespace quenlark {

namespace {

SlotHandout::Lanes allOf(size_t lanes) {
  // A shift by 64 is undefined, so a full set is a case of its own; 3 lanes give 8 - 1 = 0b111.
  return lanes >= SlotHandout::kMostLanes ? SlotHandout::kEveryLane : SlotHandout::lane(lanes) - 1;
}

}  // namespace

SlotHandout::SlotHandout(size_t lanes, int32_t slots, Listener changed)
    : laneCount_(std::clamp<size_t>(lanes, 1, kMostLanes)),
      all_(allOf(laneCount_)),
      changed_(std::move(changed)),
      takenOn_(static_cast<size_t>(std::max(slots, 0)), 0),
      slots_(std::max(slots, 0)) {}

std::optional<SlotHandout::Slot> SlotHandout::take(const Ask& ask) {
  std::optional<Slot> taken;
  bool changed = false;
  {
    UniqueLock lock(mutex_);
    if (ask.slot != kAnySlot && (ask.slot < 0 || ask.slot >= slots_)) {
      SPDLOG_ERROR("Activation slot {} was asked for; the model has {}.", ask.slot, slots_);
      return std::nullopt;
    }
    for (const Lanes lanes : ask.lanes) {
      // One bad choice refuses the whole ask: with 2 lanes, all_ is 0b11 and a choice of 0b100
      // fails.
      if (lanes != 0 && (lanes & ~all_) == 0) continue;
      SPDLOG_ERROR("Activation lanes 0x{:x} were asked for; the model has {}.", lanes, laneCount_);
      return std::nullopt;
    }
    Ask current = ask;
    for (;;) {
      if (closed_) break;
      taken = takeLocked(current);
      if (taken || !ask.wait) break;
      // A take that waits stands in the line while it does, a take by
      // number too: nobody who asks later takes the slot before it, and it
      // takes none a waiter before it waits for.
      if (current.ticket == kNoTicket) current.ticket = enterLine(unionOf(ask.lanes), ask.slot);
      // The wait lets go of the mutex, and the loop tests everything again, so a wake meant for
      // another waiter does no harm. The ticket stays the same, and with it the place in the line.
      slotFreed_.wait(lock.native());
    }
    // A waiter that has its slot, or that the close let go, leaves the
    // line, and what else it waited for goes to those behind it.
    if (current.ticket != kNoTicket && (taken || ask.ticket != current.ticket)) {
      // After a close the line is already empty, so nothing is found and only close tells the
      // listener. A caller's own ticket stays in the line when its take got nothing.
      const auto it = line_.find(current.ticket);
      if (it != line_.end()) {
        leaveLocked(it);
        changed = true;
      }
    }
  }
  notifyChanged(changed);
  return taken;
}

std::optional<size_t> SlotHandout::firstFree(const Ask& ask, Lanes lanes) const {
  // The ask's slot alone, or any the handout hands out now.
  const auto slots = static_cast<size_t>(slots_);
  const size_t first = ask.slot == kAnySlot ? 0 : static_cast<size_t>(ask.slot);
  // A waiter's slot may have gone beyond the limit since take checked it: slot 3 with slots_ now 2
  // gives the range 3 to 2, which is empty.
  const size_t end = ask.slot == kAnySlot ? slots : std::min(first + 1, slots);
  for (size_t s = first; s < end; ++s) {
    if ((takenOn_[s] & lanes) != 0) continue;
    // A waiter in the line before the ask gets the slot before it does.
    bool leftToLine = false;
    for (const auto& [ticket, waiter] : line_) {
      // The map runs in ticket order, so the search stops at the asker's own entry and no one
      // blocks himself. An ask without a ticket yields to the whole line.
      if (ask.ticket != kNoTicket && ticket >= ask.ticket) break;
      if ((waiter.lanes & lanes) != 0 && (waiter.slot == kAnySlot || waiter.slot == static_cast<int32_t>(s))) {
        leftToLine = true;
        break;
      }
    }
    if (!leftToLine) return s;
  }
  return std::nullopt;
}

std::optional<SlotHandout::Slot> SlotHandout::takeLocked(const Ask& ask) {
  const auto slots = static_cast<size_t>(slots_);
  if (ask.lanes.empty()) {
    const std::optional<size_t> s = firstFree(ask, all_);
    if (!s) return std::nullopt;
    takenOn_[*s] = all_;
    // The mark holds the real lanes, the result kEveryLane; giveBack turns it into the same mask
    // again.
    return Slot{kEveryLane, static_cast<int32_t>(*s)};
  }
  std::optional<Slot> best;
  size_t fewest = 0;
  for (const Lanes lanes : ask.lanes) {
    const std::optional<size_t> s = firstFree(ask, lanes);
    if (!s) continue;
    // Counts the slots in use on any of these lanes. With lanes taken {0b01, 0b01, 0}, choice 0b01
    // counts 2 and 0b10 counts 0, so the ask gets slot 0 on 0b10.
    const auto count = static_cast<size_t>(std::count_if(
        takenOn_.begin(), takenOn_.begin() + static_cast<std::ptrdiff_t>(slots),
        [lanes](Lanes taken) { return (taken & lanes) != 0; }));
    if (!best || count < fewest) {
      best = Slot{lanes, static_cast<int32_t>(*s)};
      fewest = count;
    }
  }
  if (best) takenOn_[static_cast<size_t>(best->slot)] |= best->lanes;
  return best;
}

// Marks nothing, so another take may still come first. A choice outside the handout just leaves
// its bit clear, where take would refuse the whole ask.
uint64_t SlotHandout::freeFor(const Ask& ask) {
  LockGuard lock(mutex_);
  if (closed_ || (ask.slot != kAnySlot && (ask.slot < 0 || ask.slot >= slots_))) return 0;
  if (ask.lanes.empty()) return firstFree(ask, all_) ? 1 : 0;
  uint64_t free = 0;
  for (size_t i = 0; i < ask.lanes.size() && i < 64; ++i) {
    const Lanes lanes = ask.lanes[i];
    if (lanes == 0 || (lanes & ~all_) != 0) continue;
    if (firstFree(ask, lanes)) free |= uint64_t{1} << i;
  }
  return free;
}

size_t SlotHandout::freeCount(Lanes lanes, int32_t slot) {
  LockGuard lock(mutex_);
  if (closed_) return 0;
  const Lanes on = real(lanes);
  const auto slots = static_cast<size_t>(slots_);
  size_t free = 0;
  for (size_t s = 0; s < slots; ++s)
    if ((slot == kAnySlot || static_cast<int32_t>(s) == slot) && (takenOn_[s] & on) == 0) ++free;
  return free;
}

SlotHandout::Lanes SlotHandout::unionOf(const std::vector<Lanes>& choices) {
  if (choices.empty()) return kEveryLane;
  Lanes lanes = 0;
  for (const Lanes choice : choices) lanes |= choice;
  return lanes;
}

SlotHandout::Ticket SlotHandout::enterLine(Lanes lanes, int32_t slot) {
  // Tickets only grow, which makes the map's order the order of arrival.
  const Ticket ticket = nextTicket_++;
  line_[ticket] = Waiter{real(lanes), slot};
  return ticket;
}

void SlotHandout::leaveLocked(std::map<Ticket, Waiter>::iterator waiter) {
  line_.erase(waiter);
  // Takes that wait share the condition: all look again.
  slotFreed_.notify_all();
}

void SlotHandout::notifyChanged(bool changed) const {
  if (changed && changed_) changed_();
}

void SlotHandout::giveBack(Slot held) {
  {
    LockGuard lock(mutex_);
    const Lanes lanes = real(held.lanes);
    // Checked against the full table, not slots_: a slot taken before limit lowered the count must
    // still come back.
    if (held.slot < 0 || static_cast<size_t>(held.slot) >= takenOn_.size() || lanes == 0 || (lanes & ~all_) != 0) {
      if (held.lanes == kEveryLane)
        SPDLOG_ERROR("Received a release request with an invalid act_idx {}.", held.slot);
      else
        SPDLOG_ERROR("Received a release request with an invalid act_idx {} of lanes 0x{:x}.", held.slot, held.lanes);
      return;
    }
    // Clears only these lanes; another holder may have the same slot on others.
    takenOn_[static_cast<size_t>(held.slot)] &= ~lanes;
    // Waiters of any slot, of this one by number and of some lanes share the
    // condition: all look again.
    slotFreed_.notify_all();
  }
  notifyChanged(true);
}

SlotHandout::Ticket SlotHandout::joinLine(Lanes lanes, int32_t slot) {
  LockGuard lock(mutex_);
  if (closed_) return kNoTicket;
  return enterLine(lanes, slot);
}

bool SlotHandout::moveInLine(Ticket ticket, Lanes lanes) {
  {
    LockGuard lock(mutex_);
    const auto it = line_.find(ticket);
    if (it == line_.end()) return false;
    // The ticket and the slot waited for stay as they were.
    it->second.lanes = real(lanes);
    slotFreed_.notify_all();
  }
  notifyChanged(true);
  return true;
}

void SlotHandout::leaveLine(Ticket ticket) {
  {
    LockGuard lock(mutex_);
    const auto it = line_.find(ticket);
    if (it == line_.end()) return;
    leaveLocked(it);
  }
  notifyChanged(true);
}

void SlotHandout::limit(int32_t slots) {
  LockGuard lock(mutex_);
  // Never raises the count, and keeps one slot if there was one: from 4, limit(0) gives 1 and
  // limit(9) gives 4.
  slots_ = std::clamp(slots, std::min<int32_t>(1, slots_), slots_);
}

void SlotHandout::close() {
  {
    LockGuard lock(mutex_);
    // Set before the wake and under the same mutex, so a woken take sees it and ends. Slots still
    // held can be given back afterwards.
    closed_ = true;
    line_.clear();
    slotFreed_.notify_all();
  }
  // Those who wait elsewhere learn that nothing will come.
  notifyChanged(true);
}

bool SlotHandout::isClosed() {
  LockGuard lock(mutex_);
  return closed_;
}

}  // namespace quenlark
