#include "exec/slot_handout.h"

#include <algorithm>

#include <spdlog/spdlog.h>

namespace quenlark {

SlotHandout::SlotHandout(size_t lanes, int32_t slots)
    : lanes_(std::max<size_t>(lanes, 1)),
      inUse_(lanes_, std::vector<bool>(static_cast<size_t>(std::max(slots, 0)), false)),
      awaited_(static_cast<size_t>(std::max(slots, 0)), 0),
      slots_(std::max(slots, 0)) {}

std::optional<SlotHandout::Slot> SlotHandout::take(const Ask& ask) {
  UniqueLock lock(mutex_);
  if (ask.slot != kAnySlot && (ask.slot < 0 || ask.slot >= slots_)) {
    SPDLOG_ERROR("Activation slot {} was asked for; the model has {}.", ask.slot, slots_);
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

bool SlotHandout::freeOn(size_t lane, size_t slot, const Ask& ask) const {
  if (inUse_[lane][slot]) return false;
  // A slot somebody waits for by number is left to them.
  return awaited_[slot] == 0 || (ask.wait && static_cast<int32_t>(slot) == ask.slot);
}

std::optional<SlotHandout::Slot> SlotHandout::takeLocked(const Ask& ask) {
  const auto slots = static_cast<size_t>(slots_);
  const size_t first = ask.slot == kAnySlot ? 0 : static_cast<size_t>(ask.slot);
  const size_t end = ask.slot == kAnySlot ? slots : first + 1;
  if (ask.lanes.empty()) {
    for (size_t s = first; s < end; ++s) {
      bool everywhere = true;
      for (size_t lane = 0; lane < lanes_ && everywhere; ++lane) everywhere = freeOn(lane, s, ask);
      if (!everywhere) continue;
      for (std::vector<bool>& lane : inUse_) lane[s] = true;
      return Slot{kEveryLane, static_cast<int32_t>(s)};
    }
    return std::nullopt;
  }
  std::optional<Slot> best;
  size_t fewest = 0;
  for (const int32_t lane : ask.lanes) {
    if (lane < 0 || static_cast<size_t>(lane) >= lanes_) continue;
    const std::vector<bool>& taken = inUse_[static_cast<size_t>(lane)];
    size_t s = first;
    while (s < end && !freeOn(static_cast<size_t>(lane), s, ask)) ++s;
    if (s == end) continue;
    const auto count = static_cast<size_t>(std::count(taken.begin(), taken.end(), true));
    if (!best || count < fewest) {
      best = Slot{lane, static_cast<int32_t>(s)};
      fewest = count;
    }
  }
  if (best) inUse_[static_cast<size_t>(best->lane)][static_cast<size_t>(best->slot)] = true;
  return best;
}

void SlotHandout::giveBack(Slot held) {
  LockGuard lock(mutex_);
  const bool validSlot = held.slot >= 0 && static_cast<size_t>(held.slot) < awaited_.size();
  if (held.lane == kEveryLane) {
    if (!validSlot) {
      SPDLOG_ERROR("Received a release request with an invalid act_idx {}.", held.slot);
      return;
    }
    for (std::vector<bool>& lane : inUse_) lane[static_cast<size_t>(held.slot)] = false;
  } else {
    if (!validSlot || held.lane < 0 || static_cast<size_t>(held.lane) >= lanes_) {
      SPDLOG_ERROR("Received a release request with an invalid act_idx {} of lane {}.", held.slot, held.lane);
      return;
    }
    inUse_[static_cast<size_t>(held.lane)][static_cast<size_t>(held.slot)] = false;
  }
  // Waiters of any slot, of this one by number and of one lane share the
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
