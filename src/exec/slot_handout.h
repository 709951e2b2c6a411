#pragma once

// Which copies of a launched model's activation areas are taken: the
// activation slots of the layout (graph/activation_layout.h) as one launch
// hands them out. Every run that writes activations holds a slot while it
// runs; slot 0 is the compiled placement itself.
//
// The slots lie in lanes: a lane is activation memory that its cores share.
// A model whose cores keep their activations in memory of their own (one
// that stays at its compiled addresses, or a relocated one with a copy of
// its activations per core) has a lane per memory, so that slot k of one
// lane and slot k of another are different memory; a relocated model whose
// cores share their activation blocks has one lane. A holder takes its slot
// on every lane its run writes, at once (the memory of the one core a run
// uses, of every core of a cluster whose memory a run reaches), on one of
// the lane sets it may run on, or on every lane (the card's executor, runs
// whose addresses name the same copy on every core).
//
// One way in (take) and one way out (giveBack); the scheduler makes a
// handout at launch and closes it when the launch ends.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/thread_annotations.h"

namespace quenlark {

class SlotHandout {
 public:
  // A set of lanes, lane i as bit i.
  using Lanes = uint64_t;
  // The most lanes a handout has: a card has far fewer memories.
  static constexpr size_t kMostLanes = 64;
  // A slot held on every lane.
  static constexpr Lanes kEveryLane = ~Lanes{0};
  // Any free slot, the lowest first.
  static constexpr int32_t kAnySlot = -1;
  static constexpr Lanes lane(size_t index) { return Lanes{1} << index; }

  // A slot held on some lanes, or on every lane.
  struct Slot {
    Lanes lanes = kEveryLane;
    int32_t slot = 0;
    bool operator==(const Slot&) const = default;
  };

  // What a holder asks for.
  struct Ask {
    // The lane sets it may hold its slot on, each set together: of those
    // with a free slot, the one with the fewest slots taken (the first
    // among equals), so that holders spread. None: every lane at once.
    std::vector<Lanes> lanes;
    // A slot by number, for a run whose addresses name that slot's copy;
    // while it waits for it, nobody else takes that slot. Or kAnySlot.
    int32_t slot = kAnySlot;
    // Whether to wait while no such slot is free; without, nothing then.
    bool wait = true;
  };

  // `lanes` lanes (1 to kMostLanes) of `slots` slots each, all free.
  SlotHandout(size_t lanes, int32_t slots);
  SlotHandout(const SlotHandout&) = delete;
  SlotHandout& operator=(const SlotHandout&) = delete;

  // A free slot as asked, marked taken; nothing once the handout is closed,
  // for a slot or lanes it does not hand out (logged), or, without
  // waiting, while none is free.
  std::optional<Slot> take(const Ask& ask) ZK_EXCLUDES(mutex_);
  // Frees a slot that take gave, and wakes the waiters; a slot or lanes the
  // handout does not have only log.
  void giveBack(Slot held) ZK_EXCLUDES(mutex_);
  // From now on only the first `slots` slots are handed out (at least one):
  // for a launch whose programs cannot follow the others.
  void limit(int32_t slots) ZK_EXCLUDES(mutex_);
  // Wakes every waiting take with nothing and refuses further ones: a
  // launch that ends never waits for a slot nobody will give back.
  void close() ZK_EXCLUDES(mutex_);

 private:
  friend struct SlotHandoutTestPeer;

  // The slot take would give now, marked taken.
  std::optional<Slot> takeLocked(const Ask& ask) ZK_REQUIRES(mutex_);
  // The lowest slot the ask may take on all of `lanes`, or `end`.
  size_t firstFree(const Ask& ask, Lanes lanes, size_t first, size_t end) const ZK_REQUIRES(mutex_);

  const size_t lanes_;
  // Every lane the handout has.
  const Lanes all_;
  Mutex mutex_;
  std::condition_variable slotFreed_;
  // Per slot, the lanes it is taken on.
  std::vector<Lanes> takenOn_ ZK_GUARDED_BY(mutex_);
  // Per slot, how many takes wait for it by number.
  std::vector<int32_t> awaited_ ZK_GUARDED_BY(mutex_);
  // The slots handed out.
  int32_t slots_ ZK_GUARDED_BY(mutex_);
  bool closed_ ZK_GUARDED_BY(mutex_) = false;
  // Takes waiting now, and the condition each new one signals. Kept for
  // the tests (SlotHandoutTestPeer), which prove that a take waits instead
  // of guessing from a time window; the count costs an increment under the
  // lock the wait holds anyway, and the signal one notify with nobody to
  // wake outside the tests.
  size_t waiters_ ZK_GUARDED_BY(mutex_) = 0;
  std::condition_variable waiterArrived_;
};

// A slot taken for as long as the holder lives, given back on every path:
// the hold of a run on the caller's own thread.
class HeldSlot {
 public:
  HeldSlot(SlotHandout& handout, const SlotHandout::Ask& ask) : handout_(handout), slot_(handout.take(ask)) {}
  ~HeldSlot() {
    if (slot_) handout_.giveBack(*slot_);
  }
  HeldSlot(const HeldSlot&) = delete;
  HeldSlot& operator=(const HeldSlot&) = delete;

  // Nothing when none could be had.
  const std::optional<SlotHandout::Slot>& slot() const { return slot_; }

 private:
  SlotHandout& handout_;
  std::optional<SlotHandout::Slot> slot_;
};

}  // namespace quenlark
