#include "exec/slot_handout.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include <spdlog/spdlog.h>

namespace quenlark {

namespace {

SlotHandout::Lanes allOf(size_t lanes) {
  return lanes >= SlotHandout::kMostLanes ? SlotHandout::kEveryLane : SlotHandout::lane(lanes) - 1;
}

}  // namespace

SlotHandout::SlotHandout(size_t lanes, int32_t slots, Listener marked)
    : laneCount_(std::clamp<size_t>(lanes, 1, kMostLanes)),
      all_(allOf(laneCount_)),
      marked_(std::move(marked)),
      takenOn_(static_cast<size_t>(std::max(slots, 0)), 0),
      awaited_(static_cast<size_t>(std::max(slots, 0)), 0),
      slots_(std::max(slots, 0)) {}

std::optional<SlotHandout::Slot> SlotHandout::take(const Ask& ask) {
  std::optional<Slot> taken;
  bool marked = false;
  {
    UniqueLock lock(mutex_);
    if (ask.slot != kAnySlot && (ask.slot < 0 || ask.slot >= slots_)) {
      SPDLOG_ERROR("Activation slot {} was asked for; the model has {}.", ask.slot, slots_);
      return std::nullopt;
    }
    for (const Lanes lanes : ask.lanes) {
      if (lanes != 0 && (lanes & ~all_) == 0) continue;
      SPDLOG_ERROR("Activation lanes 0x{:x} were asked for; the model has {}.", lanes, laneCount_);
      return std::nullopt;
    }
    // Counted while it waits for this slot, so that nobody takes it first.
    const bool byNumber = ask.slot != kAnySlot && ask.wait;
    if (byNumber) ++awaited_[static_cast<size_t>(ask.slot)];
    Ask current = ask;
    for (;;) {
      if (closed_) break;
      taken = takeLocked(current);
      if (taken || !ask.wait) break;
      // A take that waits stands in the line while it does: nobody who asks
      // later takes the slot before it.
      if (current.ticket == kNoTicket) current.ticket = enterLine(unionOf(ask.lanes), ask.slot);
      slotFreed_.wait(lock.native());
    }
    if (byNumber) --awaited_[static_cast<size_t>(ask.slot)];
    // A waiter that has its slot, or that the close let go, leaves the
    // line, and what else it waited for goes to those behind it.
    if (current.ticket != kNoTicket && (taken || ask.ticket != current.ticket)) {
      const auto it = line_.find(current.ticket);
      if (it != line_.end()) {
        const Lanes left = it->second.lanes;
        line_.erase(it);
        marked = markFrom(current.ticket, left);
        slotFreed_.notify_all();
      }
    }
  }
  notifyMarked(marked);
  return taken;
}

size_t SlotHandout::firstFree(const Ask& ask, Lanes lanes, size_t first, size_t end) const {
  for (size_t s = first; s < end; ++s) {
    if ((takenOn_[s] & lanes) != 0) continue;
    // A slot somebody waits for by number is left to them, and the waiter
    // in the line before the ask gets it before the line does.
    const bool awaitedByAsk = ask.wait && static_cast<int32_t>(s) == ask.slot;
    if (awaited_[s] != 0 && !awaitedByAsk) continue;
    if (awaitedByAsk) return s;
    bool leftToLine = false;
    for (const auto& [ticket, waiter] : line_) {
      if (ask.ticket != kNoTicket && ticket >= ask.ticket) break;
      if ((waiter.lanes & lanes) != 0 && (waiter.slot == kAnySlot || waiter.slot == static_cast<int32_t>(s))) {
        leftToLine = true;
        break;
      }
    }
    if (!leftToLine) return s;
  }
  return end;
}

std::optional<SlotHandout::Slot> SlotHandout::takeLocked(const Ask& ask) {
  const auto slots = static_cast<size_t>(slots_);
  const size_t first = ask.slot == kAnySlot ? 0 : static_cast<size_t>(ask.slot);
  const size_t end = ask.slot == kAnySlot ? slots : first + 1;
  if (ask.lanes.empty()) {
    const size_t s = firstFree(ask, all_, first, end);
    if (s == end) return std::nullopt;
    takenOn_[s] = all_;
    return Slot{kEveryLane, static_cast<int32_t>(s)};
  }
  std::optional<Slot> best;
  size_t fewest = 0;
  for (const Lanes lanes : ask.lanes) {
    const size_t s = firstFree(ask, lanes, first, end);
    if (s == end) continue;
    const auto count = static_cast<size_t>(std::count_if(
        takenOn_.begin(), takenOn_.begin() + static_cast<std::ptrdiff_t>(slots),
        [lanes](Lanes taken) { return (taken & lanes) != 0; }));
    if (!best || count < fewest) {
      best = Slot{lanes, static_cast<int32_t>(s)};
      fewest = count;
    }
  }
  if (best) takenOn_[static_cast<size_t>(best->slot)] |= best->lanes;
  return best;
}

SlotHandout::Lanes SlotHandout::unionOf(const std::vector<Lanes>& choices) {
  if (choices.empty()) return kEveryLane;
  Lanes lanes = 0;
  for (const Lanes choice : choices) lanes |= choice;
  return lanes;
}

SlotHandout::Ticket SlotHandout::enterLine(Lanes lanes, int32_t slot) {
  const Ticket ticket = nextTicket_++;
  line_[ticket] = Waiter{real(lanes), slot, false};
  waiterArrived_.notify_all();
  return ticket;
}

bool SlotHandout::servable(Ticket ticket, const Waiter& waiter) const {
  Ask ask;
  ask.slot = waiter.slot;
  ask.wait = false;
  ask.ticket = ticket;
  const size_t slots = static_cast<size_t>(slots_);
  const size_t first = waiter.slot == kAnySlot ? 0 : static_cast<size_t>(waiter.slot);
  const size_t end = waiter.slot == kAnySlot ? slots : std::min(first + 1, slots);
  return first < end && firstFree(ask, waiter.lanes, first, end) != end;
}

bool SlotHandout::markFrom(Ticket from, Lanes lanes) {
  // A waiter may take a slot only where none that came before it waits for
  // that slot: of the waiters behind `from` that what came free may serve,
  // only those are marked.
  bool any = false;
  for (auto it = line_.upper_bound(from); it != line_.end(); ++it) {
    Waiter& waiter = it->second;
    if ((waiter.lanes & lanes) == 0 || waiter.marked || !servable(it->first, waiter)) continue;
    waiter.marked = true;
    any = true;
  }
  return any;
}

void SlotHandout::notifyMarked(bool marked) const {
  if (marked && marked_) marked_();
}

void SlotHandout::giveBack(Slot held) {
  bool marked = false;
  {
    LockGuard lock(mutex_);
    const Lanes lanes = real(held.lanes);
    if (held.slot < 0 || static_cast<size_t>(held.slot) >= takenOn_.size() || lanes == 0 || (lanes & ~all_) != 0) {
      if (held.lanes == kEveryLane)
        SPDLOG_ERROR("Received a release request with an invalid act_idx {}.", held.slot);
      else
        SPDLOG_ERROR("Received a release request with an invalid act_idx {} of lanes 0x{:x}.", held.slot, held.lanes);
      return;
    }
    takenOn_[static_cast<size_t>(held.slot)] &= ~lanes;
    marked = markFrom(kNoTicket, lanes);
    // Waiters of any slot, of this one by number and of some lanes share the
    // condition: all look again.
    slotFreed_.notify_all();
  }
  notifyMarked(marked);
}

SlotHandout::Ticket SlotHandout::joinLine(Lanes lanes, int32_t slot) {
  bool marked = false;
  Ticket ticket = kNoTicket;
  {
    LockGuard lock(mutex_);
    if (closed_) return kNoTicket;
    ticket = enterLine(lanes, slot);
    Waiter& waiter = line_.at(ticket);
    // A slot that came back before it stood in the line is its too.
    waiter.marked = marked = servable(ticket, waiter);
  }
  notifyMarked(marked);
  return ticket;
}

bool SlotHandout::moveInLine(Ticket ticket, Lanes lanes) {
  bool marked = false;
  {
    LockGuard lock(mutex_);
    const auto it = line_.find(ticket);
    if (it == line_.end()) return false;
    Waiter& waiter = it->second;
    const Lanes left = waiter.lanes;
    waiter.lanes = real(lanes);
    waiter.marked = servable(ticket, waiter);
    marked = waiter.marked;
    if (left != waiter.lanes) {
      marked = markFrom(ticket, left) || marked;
      slotFreed_.notify_all();
    }
  }
  notifyMarked(marked);
  return true;
}

void SlotHandout::leaveLine(Ticket ticket) {
  bool marked = false;
  {
    LockGuard lock(mutex_);
    const auto it = line_.find(ticket);
    if (it == line_.end()) return;
    const Lanes left = it->second.lanes;
    line_.erase(it);
    marked = markFrom(ticket, left);
    slotFreed_.notify_all();
  }
  notifyMarked(marked);
}

bool SlotHandout::takeMark(Ticket ticket) {
  LockGuard lock(mutex_);
  const auto it = line_.find(ticket);
  if (it == line_.end()) return false;
  return std::exchange(it->second.marked, false);
}

void SlotHandout::limit(int32_t slots) {
  LockGuard lock(mutex_);
  slots_ = std::clamp(slots, std::min<int32_t>(1, slots_), slots_);
}

void SlotHandout::close() {
  LockGuard lock(mutex_);
  closed_ = true;
  line_.clear();
  slotFreed_.notify_all();
  waiterArrived_.notify_all();
}

}  // namespace quenlark
