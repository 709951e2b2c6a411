#pragma once

// Which copies of a launched model's activation areas are taken: the
// activation slots of the layout (graph/activation_manager.h) as one launch
// hands them out. Every run that writes activations holds a slot while it
// runs; slot 0 is the compiled placement itself.
//
// The slots lie in lanes: a lane is activation memory that its cores share.
// A model whose cores keep their activations in memory of their own (one
// that stays at its compiled addresses, or a relocated one with a copy of
// its activations per core) has a lane per core, so that slot k of one core
// and slot k of another are different memory; a relocated model whose
// cores share their activation blocks has one lane. A holder takes its slot
// on one lane, whose cores it then runs on, or on every lane at once, when
// it runs on cores of several (the card's executor) or its addresses name
// the same copy on every core.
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
  // A lane of no number: the slot is taken on every lane.
  static constexpr int32_t kEveryLane = -1;
  // Any free slot, the lowest first.
  static constexpr int32_t kAnySlot = -1;

  // A slot held on a lane, or on every lane.
  struct Slot {
    int32_t lane = kEveryLane;
    int32_t slot = 0;
    bool operator==(const Slot&) const = default;
  };

  // What a holder asks for.
  struct Ask {
    // The lanes it may run on; of those with a free slot, the one with the
    // fewest taken (the first among equals), so that holders spread. None:
    // the slot on every lane at once.
    std::vector<int32_t> lanes;
    // A slot by number, for a run whose addresses name that slot's copy;
    // while it waits for it, nobody else takes that slot. Or kAnySlot.
    int32_t slot = kAnySlot;
    // Whether to wait while no such slot is free; without, nothing then.
    bool wait = true;
  };

  // `lanes` lanes (at least one) of `slots` slots each, all free.
  SlotHandout(size_t lanes, int32_t slots);
  SlotHandout(const SlotHandout&) = delete;
  SlotHandout& operator=(const SlotHandout&) = delete;

  // A free slot as asked, marked taken; nothing once the handout is closed,
  // for a slot it does not hand out (logged), or, without waiting, while
  // none is free.
  std::optional<Slot> take(const Ask& ask) ZK_EXCLUDES(mutex_);
  // Frees a slot that take gave, and wakes the waiters; a slot or lane the
  // handout does not have only logs.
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
  bool freeOn(size_t lane, size_t slot, const Ask& ask) const ZK_REQUIRES(mutex_);

  const size_t lanes_;
  Mutex mutex_;
  std::condition_variable slotFreed_;
  // Per lane, which slots are taken.
  std::vector<std::vector<bool>> inUse_ ZK_GUARDED_BY(mutex_);
  // Per slot, how many takes wait for it by number.
  std::vector<int32_t> awaited_ ZK_GUARDED_BY(mutex_);
  // The slots handed out.
  int32_t slots_ ZK_GUARDED_BY(mutex_);
  bool closed_ ZK_GUARDED_BY(mutex_) = false;
  // Takes waiting now, and the condition each new one signals: whoever
  // holds a slot can learn, without polling, that somebody waits for one.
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
