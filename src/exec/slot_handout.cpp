#include "exec/slot_handout.h"

#include <algorithm>
#include <cstddef>

#include <spdlog/spdlog.h>

namespace quenlark {

namespace {

SlotHandout::Lanes allOf(size_t lanes) {
  return lanes >= SlotHandout::kMostLanes ? SlotHandout::kEveryLane : SlotHandout::lane(lanes) - 1;
}

}  // namespace

SlotHandout::SlotHandout(size_t lanes, int32_t slots)
    : lanes_(std::clamp<size_t>(lanes, 1, kMostLanes)),
      all_(allOf(lanes_)),
      takenOn_(static_cast<size_t>(std::max(slots, 0)), 0),
      awaited_(static_cast<size_t>(std::max(slots, 0)), 0),
      slots_(std::max(slots, 0)) {}

std::optional<SlotHandout::Slot> SlotHandout::take(const Ask& ask) {
  UniqueLock lock(mutex_);
  if (ask.slot != kAnySlot && (ask.slot < 0 || ask.slot >= slots_)) {
    SPDLOG_ERROR("Activation slot {} was asked for; the model has {}.", ask.slot, slots_);
    return std::nullopt;
  }
  for (const Lanes lanes : ask.lanes) {
    if (lanes != 0 && (lanes & ~all_) == 0) continue;
    SPDLOG_ERROR("Activation lanes 0x{:x} were asked for; the model has {}.", lanes, lanes_);
    return std::nullopt;
  }
  // Counted while it waits for this slot, so that nobody takes it first.
  const bool byNumber = ask.slot != kAnySlot && ask.wait;
  if (byNumber) ++awaited_[static_cast<size_t>(ask.slot)];
  std::optional<Slot> taken;
  for (;;) {
    if (closed_) break;
    taken = takeLocked(ask);
    if (taken || !ask.wait) break;
    ++waiters_;
    waiterArrived_.notify_all();
    slotFreed_.wait(lock.native());
    --waiters_;
  }
  if (byNumber) --awaited_[static_cast<size_t>(ask.slot)];
  return taken;
}

size_t SlotHandout::firstFree(const Ask& ask, Lanes lanes, size_t first, size_t end) const {
  for (size_t s = first; s < end; ++s) {
    if ((takenOn_[s] & lanes) != 0) continue;
    // A slot somebody waits for by number is left to them.
    if (awaited_[s] != 0 && !(ask.wait && static_cast<int32_t>(s) == ask.slot)) continue;
    return s;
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

void SlotHandout::giveBack(Slot held) {
  LockGuard lock(mutex_);
  const Lanes lanes = held.lanes == kEveryLane ? all_ : held.lanes;
  if (held.slot < 0 || static_cast<size_t>(held.slot) >= takenOn_.size() || lanes == 0 || (lanes & ~all_) != 0) {
    if (held.lanes == kEveryLane)
      SPDLOG_ERROR("Received a release request with an invalid act_idx {}.", held.slot);
    else
      SPDLOG_ERROR("Received a release request with an invalid act_idx {} of lanes 0x{:x}.", held.slot, held.lanes);
    return;
  }
  takenOn_[static_cast<size_t>(held.slot)] &= ~lanes;
  // Waiters of any slot, of this one by number and of some lanes share the
  // condition: all look again.
  slotFreed_.notify_all();
}

void SlotHandout::limit(int32_t slots) {
  LockGuard lock(mutex_);
  slots_ = std::clamp(slots, std::min<int32_t>(1, slots_), slots_);
}

void SlotHandout::close() {
  LockGuard lock(mutex_);
  closed_ = true;
  slotFreed_.notify_all();
  waiterArrived_.notify_all();
}

}  // namespace quenlark
