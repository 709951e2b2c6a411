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
// Holders that found no slot stand in a line: each waits for a slot (any,
// or one by number) on some lanes, and no take that came later, in the line
// or outside it, takes a slot one of them waits for; a waiter holds up only
// those. A take that waits stands in it while it waits, whatever it asks
// for. Others wait elsewhere (joinLine): whenever a slot comes back or the
// line changes, the handout calls its owner's listener, which asks what
// each of its waiters may take now (freeFor).
//
// One way in (take) and one way out (giveBack); the scheduler makes a
// handout at launch and closes it when the launch ends.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "base/thread_annotations.h"

namespace quenlark {

class SlotHandout {
 public:
  // A set of lanes, lane i as bit i.
  using Lanes = uint64_t;
  // A waiter's place in the line: a lower one came first.
  using Ticket = uint64_t;
  // The most lanes a handout has: a card has far fewer memories.
  static constexpr size_t kMostLanes = 64;
  // A slot held on every lane.
  static constexpr Lanes kEveryLane = ~Lanes{0};
  // Any free slot, the lowest first.
  static constexpr int32_t kAnySlot = -1;
  // Not in the line: after every waiter.
  static constexpr Ticket kNoTicket = 0;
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
    // once it waits for it in the line, nobody who came later takes that
    // slot. Or kAnySlot.
    int32_t slot = kAnySlot;
    // Whether to wait while no such slot is free; without, nothing then.
    bool wait = true;
    // The asker's place in the line, which it leaves once it has a slot;
    // kNoTicket: it comes after every waiter. Only for a take that does not
    // wait.
    Ticket ticket = kNoTicket;
  };

  // Called, outside the handout's lock, whenever a slot comes back, a
  // waiter leaves the line or moves in it, or the handout closes: a holder
  // that waits elsewhere may take a slot now that it could not before, or
  // will never have one.
  using Listener = std::function<void()>;

  // `lanes` lanes (1 to kMostLanes) of `slots` slots each, all free.
  SlotHandout(size_t lanes, int32_t slots, Listener changed = {});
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
  // Wakes every waiting take with nothing, empties the line (telling the
  // listener, where somebody waited) and refuses further takes: a launch
  // that ends never waits for a slot nobody will give back.
  void close() ZK_EXCLUDES(mutex_);
  bool isClosed() ZK_EXCLUDES(mutex_);

  // Enters the line, waiting for `slot` (or any) on `lanes` (kEveryLane:
  // on all at once). kNoTicket once the handout is closed: there is nothing
  // to wait for.
  Ticket joinLine(Lanes lanes, int32_t slot) ZK_EXCLUDES(mutex_);
  // The waiter waits on other lanes now, and keeps its place; the lanes it
  // left go to the waiters behind it. False when it is not in the line:
  // the handout was closed.
  bool moveInLine(Ticket ticket, Lanes lanes) ZK_EXCLUDES(mutex_);
  // The waiter leaves the line without a slot; what it waited for goes to
  // the waiters behind it. A ticket not in the line is let be.
  void leaveLine(Ticket ticket) ZK_EXCLUDES(mutex_);
  // Which of the ask's lane choices a take of it would be given a slot on
  // now, without waiting: bit i for ask.lanes[i], bit 0 for an ask of every
  // lane. Nothing once the handout is closed.
  uint64_t freeFor(const Ask& ask) ZK_EXCLUDES(mutex_);
  // How many slots (any, or `slot` alone) are free on all of `lanes`
  // (kEveryLane: on every lane), whoever waits for them.
  size_t freeCount(Lanes lanes, int32_t slot = kAnySlot) ZK_EXCLUDES(mutex_);
  // The lanes of all the choices at once; every lane for none, as a take
  // of no choices holds its slot.
  static Lanes unionOf(const std::vector<Lanes>& choices);

 private:
  friend struct SlotHandoutTestPeer;

  struct Waiter {
    Lanes lanes = 0;
    int32_t slot = kAnySlot;
  };

  // The slot take would give now, marked taken.
  std::optional<Slot> takeLocked(const Ask& ask) ZK_REQUIRES(mutex_);
  // The lowest slot the ask may take on all of `lanes`; nothing when none.
  std::optional<size_t> firstFree(const Ask& ask, Lanes lanes) const ZK_REQUIRES(mutex_);
  // A new waiter at the end of the line.
  Ticket enterLine(Lanes lanes, int32_t slot) ZK_REQUIRES(mutex_);
  // The waiter leaves the line, and the takes that wait look again.
  void leaveLocked(std::map<Ticket, Waiter>::iterator waiter) ZK_REQUIRES(mutex_);
  void notifyChanged(bool changed) const;
  // Every lane of the handout for kEveryLane, the lanes themselves else.
  Lanes real(Lanes lanes) const { return lanes == kEveryLane ? all_ : lanes; }

  const size_t laneCount_;
  // Every lane the handout has.
  const Lanes all_;
  const Listener changed_;
  Mutex mutex_;
  std::condition_variable slotFreed_;
  // Per slot, the lanes it is taken on.
  std::vector<Lanes> takenOn_ ZK_GUARDED_BY(mutex_);
  // The line, in ticket order.
  std::map<Ticket, Waiter> line_ ZK_GUARDED_BY(mutex_);
  Ticket nextTicket_ ZK_GUARDED_BY(mutex_) = kNoTicket + 1;
  // The slots handed out.
  int32_t slots_ ZK_GUARDED_BY(mutex_);
  bool closed_ ZK_GUARDED_BY(mutex_) = false;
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
