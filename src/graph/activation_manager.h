#pragma once

// The activation slots of a model: how many copies of each bundle's
// activation area (the device memory holding its inputs and outputs during a
// run) the model uses, where each copy lies relative to the addresses compiled
// into the model file, and which copies are taken. Slot 0 is always the
// compiled placement itself.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/thread_annotations.h"
#include "kpx/model.h"
#include "quenlark/status_code.h"

namespace quenlark {

// Relocation blocks whose copies move together, one slot after another.
struct OffsetGroup {
  static constexpr uint8_t kInputs = 0;   // the input activations of one bundle
  static constexpr uint8_t kOutputs = 1;  // the output activations of one bundle
  static constexpr uint8_t kShared = 2;   // inputs and outputs of bundles that share blocks

  // Distance between two consecutive slots: the group's blocks, each rounded
  // up to whole pages.
  uint64_t size = 0;
  std::vector<int32_t> bundles;  // ascending
  std::map<uint64_t, kpx::RelocationBlock> blocks;  // by start address
  uint8_t kind = kInputs;
};

class ActivationManager {
 public:
  // What acquire returns once the manager is shut down.
  static constexpr int32_t kClosed = -1;

  ActivationManager() = default;
  ActivationManager(const ActivationManager&) = delete;
  ActivationManager& operator=(const ActivationManager&) = delete;

  // Per bundle, per output: the bytes of card memory a request may write
  // from each of the output's addresses (NPUOpDesc::outputRooms).
  using OutputRooms = std::vector<std::vector<uint64_t>>;

  // Decides the slots once, while the model is created and before any bundle
  // is relocated. requestedSlots counts only for relocatable models with
  // activation offsets in their RMEM ids. outputRooms is read only for a
  // model that is not relocatable, whose bundles are described by then:
  // what its outputs take on the card decides which bundles hand over and
  // how far each copy of the second slot reaches. InternalError, logged,
  // when it does not hold a room for every output.
  StatusCode initialize(const kpx::Model& model, bool relocatable, int32_t requestedSlots,
                        const OutputRooms& outputRooms);

  // A slot in the activation memory of one lane. A model whose cores each
  // keep their activations in memory of their own has a lane per core, so
  // that slot k of one core and slot k of another are different memory;
  // any other model has one lane.
  struct LaneSlot {
    int32_t lane = 0;
    int32_t slot = kClosed;
  };

  // The lowest slot free on every lane that nobody waits for in
  // acquireSlot, marked taken on all of them: the holder may run on any
  // core. Waits while there is none; kClosed once shutdown has been called.
  int32_t acquire();
  // Exactly `slot`, on every lane, marked taken; waits while it is taken.
  // For a run whose addresses name that slot's copy of the activations:
  // while it waits, acquire and acquireOnLanes leave the slot to it.
  // kClosed once shutdown has been called, and for a slot the manager does
  // not have (logged).
  int32_t acquireSlot(int32_t slot);
  // Frees a slot taken by acquire or acquireSlot, on every lane, and wakes
  // the waiters; an invalid slot only logs.
  void release(int32_t slot);
  // A slot of one of `lanes`: of those with a free slot, the one with the
  // fewest taken (the first in the list among equals), and its lowest free
  // slot, so that holders spread over the lanes. No lanes: as acquire, lane
  // -1. Waits while none of them has a free slot; slot kClosed once
  // shutdown has been called.
  LaneSlot acquireOnLanes(const std::vector<int32_t>& lanes);
  // The same without waiting: nothing while there is no such slot, or once
  // shutdown has been called.
  std::optional<LaneSlot> tryAcquire(const std::vector<int32_t>& lanes);
  // Frees a slot taken by acquireOnLanes or tryAcquire (lane -1: on every
  // lane, as release); an invalid one only logs.
  void releaseOnLane(LaneSlot held);
  // Wakes every waiting acquire with kClosed and refuses further ones, so a
  // scheduler that stops never waits for a slot that nobody will return.
  void shutdown();
  // Every slot free and the manager open again: a model launched anew starts
  // with the slots a stopped run may have left taken. With a count, the
  // launch's lanes (at least one); without, the lanes stay.
  void resetSlots();
  void resetSlots(size_t lanes);
  size_t laneCount() const;
  // Returns once at least `count` callers wait in acquire, acquireSlot or
  // acquireOnLanes, or once shutdown has been called: whoever holds a slot
  // learns, without polling, that somebody waits for one.
  void awaitWaiters(size_t count);

  // Byte offset to add to a compiled input (input set) or output address of
  // the bundle for the slot. Throws std::out_of_range for a bundle or slot
  // the manager does not have.
  uint64_t getActivationOffset(int32_t bundle, int32_t slot, bool input) const;
  // The same offset, or nothing for a bundle or slot the manager does not
  // have: for the task runners, which report that as a status.
  std::optional<uint64_t> findActivationOffset(int32_t bundle, int32_t slot, bool input) const;

  // The groups of relocation blocks of a relocatable model's activations;
  // false, logged, when an activation lies outside every block or in a block
  // of the wrong kind.
  bool buildOffsetGroups(const kpx::Model& model, std::vector<OffsetGroup>& groups);
  // Per bundle the offsets of a model whose sections stay where they were
  // compiled: slot 0, and with secondSlot a copy of each bundle's activation
  // span (its lowest input to the furthest byte its outputs take, by their
  // rooms) after the model's binary sections, one copy for the bundles of
  // one hand-over group (handOverGroups: findHandOverGroups'; both read
  // only with secondSlot). Empty on failure.
  std::vector<std::vector<uint64_t>> calcActivationOffsets(const std::vector<kpx::Bundle>& bundles, bool secondSlot,
                                                           const std::vector<int32_t>& handOverGroups,
                                                           const OutputRooms& outputRooms) const;

  int32_t getSlotCount() const { return slotCount_; }
  // 0: no activation RMEM id; 1: one offset moves a bundle's whole
  // activation area; 2: inputs and outputs move apart.
  uint8_t getActivationMode() const { return activationMode_; }
  // Whether some bundles share activation memory: those of one request
  // then keep one slot from its first bundle to its last.
  bool isSharedActivation() const { return sharedActivation_; }
  const std::vector<OffsetGroup>& getOffsetGroups() const { return offsetGroups_; }
  // For each bundle of a model that is not relocatable, the first bundle of
  // its hand-over group (see findHandOverGroups); empty for a relocatable one.
  const std::vector<int32_t>& getHandOverGroups() const { return handOverGroups_; }
  const std::vector<std::vector<uint64_t>>& getOffsets() const { return offsets_; }
  const std::vector<std::vector<uint64_t>>& getInputOffsets() const { return inputOffsets_; }
  const std::vector<std::vector<uint64_t>>& getOutputOffsets() const { return outputOffsets_; }

 private:
  StatusCode calcRelocatedActivationOffsets(const kpx::Model& model, int32_t requestedSlots);
  void resetSlotsLocked(size_t lanes) ZK_REQUIRES(mutex_);
  // The slot acquireOnLanes would give now, marked taken.
  std::optional<LaneSlot> takeLocked(const std::vector<int32_t>& lanes) ZK_REQUIRES(mutex_);
  // Whether any lane holds slot `slot`.
  bool takenOnAnyLane(size_t slot) const ZK_REQUIRES(mutex_);
  // One wait for a returned slot, counted among the waiters meanwhile.
  void waitForRelease(UniqueLock& lock) ZK_REQUIRES(mutex_);
  // For each bundle, the first bundle of its hand-over group: a bundle that
  // takes an input from the card where another writes an output (within
  // its room), on the same core, belongs with that one, transitively. The
  // runtime writes every input from the host but one of kpx::IOType::InNPU,
  // or any input of a model the card's executor may run (onCardExecutor),
  // whose scenario writes only the user's. In n log n of the placements.
  static std::vector<int32_t> findHandOverGroups(const std::vector<kpx::Bundle>& bundles,
                                                 const OutputRooms& outputRooms, bool onCardExecutor);

  int32_t slotCount_ = 0;
  std::vector<std::vector<uint64_t>> offsets_;
  std::vector<std::vector<uint64_t>> inputOffsets_;
  std::vector<std::vector<uint64_t>> outputOffsets_;
  // Which slots of each lane are taken, and whether acquire still waits
  // for one.
  mutable Mutex mutex_;
  std::condition_variable slotFreed_;
  std::vector<std::vector<bool>> inUse_ ZK_GUARDED_BY(mutex_);
  // Per slot, how many acquireSlot calls wait for it.
  std::vector<int32_t> awaited_ ZK_GUARDED_BY(mutex_);
  // Callers waiting for any slot, and the condition a new one signals.
  size_t waiters_ ZK_GUARDED_BY(mutex_) = 0;
  std::condition_variable waiterArrived_;
  bool closed_ ZK_GUARDED_BY(mutex_) = false;
  std::vector<OffsetGroup> offsetGroups_;
  std::vector<int32_t> handOverGroups_;
  uint8_t activationMode_ = 0;
  bool sharedActivation_ = false;
  // Set when inputs and outputs have lists of their own (the offsets of a
  // relocatable model with activation RMEM ids), whatever the mode.
  bool separateOffsets_ = false;
};

// An activation slot taken for as long as the holder lives, returned on
// every path.
class ActivationSlotHold {
 public:
  // The lowest free slot, as ActivationManager::acquire gives it.
  explicit ActivationSlotHold(ActivationManager& activations)
      : activations_(activations), slot_(activations.acquire()) {}
  // Exactly `slot`, as ActivationManager::acquireSlot gives it.
  ActivationSlotHold(ActivationManager& activations, int32_t slot)
      : activations_(activations), slot_(activations.acquireSlot(slot)) {}
  ~ActivationSlotHold() {
    if (slot_ != ActivationManager::kClosed) activations_.release(slot_);
  }
  ActivationSlotHold(const ActivationSlotHold&) = delete;
  ActivationSlotHold& operator=(const ActivationSlotHold&) = delete;

  // ActivationManager::kClosed when none could be had.
  int32_t slot() const { return slot_; }

 private:
  ActivationManager& activations_;
  int32_t slot_;
};

// The largest size of one axis (0 height, 1 width, 2 channel) of input or
// output `index` under sequence length seqLenIndex: its max length (or max
// cache) times the axis multiplier plus bias, rounded half away from zero.
// seqLenIndex -1 gives 0 with OK; an index outside the list, or a value that
// is negative or beyond 32 bits, gives 0 with Model_BrokenKPX, logged; no
// entry for the axis gives 0xffffffff with Model_BrokenKPX, not logged.
uint32_t getMaxSequenceSize(bool inputs, int32_t index, int32_t axis, const std::vector<kpx::SequenceLength>& seqLens,
                            int32_t seqLenIndex, StatusCode& status);

}  // namespace quenlark
