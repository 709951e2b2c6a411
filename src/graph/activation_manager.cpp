/*
 * Settles, while a model is created, which address offset each bundle gets in each activation
 * slot, then hands those slots to runs and takes them back. The slot table has one row per lane
 * and one flag per slot; it, the per-slot counts of waiters and the closed flag are guarded by one
 * mutex. Acquiring calls that find nothing free sleep on a shared condition, which releases,
 * resets and shutdown broadcast. The offset lookups take no lock, so initialization has to finish
 * before runs ask for offsets.
 */
#include "graph/activation_manager.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <spdlog/spdlog.h>

namespace quenlark {

namespace {

bool isWholeAreaOffset(kpx::RmemType type) {
  return type == kpx::RmemType::DramActivationOffset || type == kpx::RmemType::FramebufferCommandQueueFlag;
}

bool isSplitOffset(kpx::RmemType type) {
  return type == kpx::RmemType::InputActivationOffset || type == kpx::RmemType::OutputActivationOffset;
}

// The kind of the first activation RMEM id, bundles and their ids in order.
uint8_t findActivationMode(const kpx::Model& model) {
  for (const kpx::Bundle& bundle : model.getBundles()) {
    for (const kpx::RmemId& id : bundle.getRmemIds()) {
      // The first match ends the search: a model whose first bundle has a split id and whose
      // second has a whole-area id gets mode 2.
      if (isWholeAreaOffset(id.type)) return 1;
      if (isSplitOffset(id.type)) return 2;
    }
  }
  return 0;
}

}  // namespace

StatusCode ActivationManager::initialize(const kpx::Model& model, bool relocatable, int32_t requestedSlots,
                                         const OutputRooms& outputRooms) {
  activationMode_ = findActivationMode(model);
  if (relocatable) {
    // Runs before the mode is looked at, so a relocatable model whose groups cannot be built is
    // refused even when it has no activation RMEM id.
    if (!buildOffsetGroups(model, offsetGroups_)) return StatusCode::Model_BrokenKPX;
    if (activationMode_ == 0) {
      SPDLOG_WARN("Relocation supported models are recommended to support Multi activation.");
      // Without an activation RMEM id no second slot is asked for, so requestedSlots has no effect
      // here.
      offsets_ = calcActivationOffsets(model.getBundles(), false, {}, {});
      if (offsets_.empty()) return StatusCode::Model_BrokenKPX;
      slotCount_ = static_cast<int32_t>(offsets_.front().size());
    } else if (calcRelocatedActivationOffsets(model, requestedSlots) != StatusCode::OK) {
      return StatusCode::Model_BrokenKPX;
    }
  } else {
    const std::vector<kpx::Bundle>& bundles = model.getBundles();
    // The loop below and the offset calculation pair rooms with bundles by index, so the two lists
    // must have equal length before either is read.
    if (outputRooms.size() != bundles.size()) {
      SPDLOG_ERROR("The activations of {} bundles were asked for with the output rooms of {}.", bundles.size(),
                   outputRooms.size());
      return StatusCode::InternalError;
    }
    for (size_t b = 0; b < bundles.size(); ++b) {
      if (outputRooms[b].size() == bundles[b].getOutputs().size()) continue;
      SPDLOG_ERROR("Bundle {} has {} outputs and {} output rooms.", b, bundles[b].getOutputs().size(),
                   outputRooms[b].size());
      return StatusCode::InternalError;
    }
    // The card's executor runs a model's layers one after another without
    // the host: every tensor one of them leaves in another's input stays on
    // the card then.
    handOverGroups_ = findHandOverGroups(bundles, outputRooms, model.getGcExecutor().is_present);
    // Sections that stay where they were compiled leave room for exactly one
    // more copy, whatever the configuration asks for.
    offsets_ = calcActivationOffsets(bundles, activationMode_ != 0, handOverGroups_, outputRooms);
    if (offsets_.empty()) return StatusCode::Model_BrokenKPX;
    // The first bundle's list length serves as the model's slot count; the check for an empty
    // result has to come before front(). In the loop that follows, groups {0, 0, 2} set the shared
    // flag because bundle 1 belongs to bundle 0, while {0, 1, 2} leave it alone.
    slotCount_ = static_cast<int32_t>(offsets_.front().size());
    // A tensor one bundle leaves on the card for another is the request's
    // until the reader has run, whatever slot count the model has.
    for (size_t b = 0; b < handOverGroups_.size(); ++b)
      if (handOverGroups_[b] != static_cast<int32_t>(b)) sharedActivation_ = true;
  }
  LockGuard<Mutex> lock(mutex_);
  // The table starts with a single lane; resetSlots(lanes) is what gives it more.
  inUse_.assign(1, std::vector<bool>(static_cast<size_t>(slotCount_), false));
  awaited_.assign(static_cast<size_t>(slotCount_), 0);
  closed_ = false;
  return StatusCode::OK;
}

int32_t ActivationManager::acquire() { return acquireOnLanes({}).slot; }

// Does not wait. An empty result means either closed or nothing free, and the caller cannot tell
// which.
std::optional<ActivationManager::LaneSlot> ActivationManager::tryAcquire(const std::vector<int32_t>& lanes) {
  LockGuard<Mutex> lock(mutex_);
  if (closed_) return std::nullopt;
  return takeLocked(lanes);
}

ActivationManager::LaneSlot ActivationManager::acquireOnLanes(const std::vector<int32_t>& lanes) {
  UniqueLock lock(mutex_);
  for (;;) {
    // Tested before taking, so after shutdown even a free slot is not handed out. The lane is -1
    // for a request without lanes, matching what takeLocked returns for one.
    if (closed_) return {lanes.empty() ? -1 : 0, kClosed};
    // A release wakes all waiters and another may take the slot first, so each wake-up tries again
    // from the start.
    if (const std::optional<LaneSlot> taken = takeLocked(lanes)) return *taken;
    waitForRelease(lock);
  }
}

// Waits once, without a predicate, so callers must check their condition in a loop. The mutex
// stays held from the increment until the wait gives it up; a thread that sees the raised count
// therefore knows the waiter is already asleep or has been woken since.
void ActivationManager::waitForRelease(UniqueLock& lock) {
  ++waiters_;
  waiterArrived_.notify_all();
  slotFreed_.wait(lock.native());
  --waiters_;
}

// Returns once at least count threads are inside waitForRelease, or on shutdown, so that it cannot
// hang on a closed manager.
void ActivationManager::awaitWaiters(size_t count) {
  UniqueLock lock(mutex_);
  waiterArrived_.wait(lock.native(),
                      [this, count]() ZK_NO_THREAD_SAFETY_ANALYSIS { return closed_ || waiters_ >= count; });
}

// The caller holds mutex_. Without lanes, a slot has to be free on all lanes and is then taken on
// all of them; with lanes, one slot is taken on one lane.
std::optional<ActivationManager::LaneSlot> ActivationManager::takeLocked(const std::vector<int32_t>& lanes) {
  if (lanes.empty()) {
    for (size_t i = 0; i < static_cast<size_t>(slotCount_); ++i) {
      // Passing over awaited slots keeps new requests from repeatedly overtaking a thread blocked
      // in acquireSlot.
      if (awaited_[i] == 0 && !takenOnAnyLane(i)) {
        for (std::vector<bool>& lane : inUse_) lane[i] = true;
        return LaneSlot{-1, static_cast<int32_t>(i)};
      }
    }
    return std::nullopt;
  }
  std::optional<LaneSlot> best;
  size_t fewest = 0;
  for (const int32_t lane : lanes) {
    if (lane < 0 || static_cast<size_t>(lane) >= inUse_.size()) continue;
    const std::vector<bool>& taken = inUse_[static_cast<size_t>(lane)];
    // A slot someone waits for by number is left to them.
    size_t free = 0;
    while (free < taken.size() && (taken[free] || awaited_[free] != 0)) ++free;
    if (free == taken.size()) continue;
    const auto count = static_cast<size_t>(std::count(taken.begin(), taken.end(), true));
    // The least occupied lane wins, and a tie goes to the one listed first. With three slots, lane
    // 0 holding slots 0 and 1 and lane 1 holding slot 1, the request {0, 1} gets slot 0 of lane 1.
    if (!best || count < fewest) {
      best = LaneSlot{lane, static_cast<int32_t>(free)};
      fewest = count;
    }
  }
  // Marked after all lanes are compared, so that lanes considered but not chosen keep their slots
  // free.
  if (best) inUse_[static_cast<size_t>(best->lane)][static_cast<size_t>(best->slot)] = true;
  return best;
}

bool ActivationManager::takenOnAnyLane(size_t slot) const {
  return std::any_of(inUse_.begin(), inUse_.end(), [slot](const std::vector<bool>& lane) { return lane[slot]; });
}

// Waits for one particular slot to be free on all lanes. An invalid number gives kClosed too, the
// same answer as shutdown.
int32_t ActivationManager::acquireSlot(int32_t slot) {
  UniqueLock lock(mutex_);
  if (slot < 0 || slot >= slotCount_) {
    SPDLOG_ERROR("Activation slot {} was asked for; the model has {}.", slot, slotCount_);
    return kClosed;
  }
  const auto s = static_cast<size_t>(slot);
  // Raised before the wait so that takeLocked stops giving this slot out; otherwise one lane could
  // be refilled while another drains. It is a count because several threads may await the same
  // slot.
  ++awaited_[s];
  while (!closed_ && takenOnAnyLane(s)) waitForRelease(lock);
  // Lowered before the closed check so the shutdown path undoes it as well; a leftover count would
  // keep the slot from takeLocked after a reset reopens the manager.
  --awaited_[s];
  if (closed_) return kClosed;
  // Like acquire: the holder's addresses are the slot's on whatever core
  // it runs.
  for (std::vector<bool>& lane : inUse_) lane[s] = true;
  return slot;
}

void ActivationManager::release(int32_t slot) {
  LockGuard<Mutex> lock(mutex_);
  if (slot < 0 || slot >= slotCount_) {
    SPDLOG_ERROR("Received a release request with an invalid act_idx {}.", slot);
    return;
  }
  // Clears the slot on all lanes, which suits a holder that took it whole. A holder of a single
  // lane must use releaseOnLane, or it would free the slot under the other lanes' holders.
  for (std::vector<bool>& lane : inUse_) lane[static_cast<size_t>(slot)] = false;
  // Waiters of any slot, of this one alone and of one lane share the
  // condition.
  slotFreed_.notify_all();
}

void ActivationManager::releaseOnLane(LaneSlot held) {
  // A negative lane marks a slot taken on all lanes. release locks mutex_ itself, so this branch
  // comes before the lock below.
  if (held.lane < 0) {
    release(held.slot);
    return;
  }
  LockGuard<Mutex> lock(mutex_);
  if (static_cast<size_t>(held.lane) >= inUse_.size() || held.slot < 0 || held.slot >= slotCount_) {
    SPDLOG_ERROR("Received a release request with an invalid act_idx {} of lane {}.", held.slot, held.lane);
    return;
  }
  inUse_[static_cast<size_t>(held.lane)][static_cast<size_t>(held.slot)] = false;
  slotFreed_.notify_all();
}

// Wakes the sleepers so they can return kClosed. Slots already held stay marked and may still be
// released; a reset reopens the manager.
void ActivationManager::shutdown() {
  LockGuard<Mutex> lock(mutex_);
  closed_ = true;
  slotFreed_.notify_all();
  waiterArrived_.notify_all();
}

void ActivationManager::resetSlots() {
  LockGuard<Mutex> lock(mutex_);
  resetSlotsLocked(inUse_.size());
}

void ActivationManager::resetSlots(size_t lanes) {
  LockGuard<Mutex> lock(mutex_);
  resetSlotsLocked(lanes);
}

void ActivationManager::resetSlotsLocked(size_t lanes) {
  // At least one lane is kept: with no rows takenOnAnyLane would find each slot free and nothing
  // could be marked, so one slot would go out repeatedly. All holds are forgotten, so earlier
  // holders must be finished, or their late release would free a new holder's slot. awaited_ is
  // left alone because threads still blocked in acquireSlot lower it themselves.
  inUse_.assign(std::max<size_t>(lanes, 1), std::vector<bool>(static_cast<size_t>(slotCount_), false));
  closed_ = false;
  slotFreed_.notify_all();
}

size_t ActivationManager::laneCount() const {
  LockGuard<Mutex> lock(mutex_);
  return inUse_.size();
}

uint64_t ActivationManager::getActivationOffset(int32_t bundle, int32_t slot, bool input) const {
  const std::optional<uint64_t> offset = findActivationOffset(bundle, slot, input);
  if (!offset) throw std::out_of_range("no activation offset for this bundle and slot");
  return *offset;
}

std::optional<uint64_t> ActivationManager::findActivationOffset(int32_t bundle, int32_t slot, bool input) const {
  // Without separate lists the input flag makes no difference: both sides of a bundle move by the
  // same offset.
  const auto& lists = separateOffsets_ ? (input ? inputOffsets_ : outputOffsets_) : offsets_;
  if (bundle < 0 || slot < 0 || static_cast<size_t>(bundle) >= lists.size()) return std::nullopt;
  const std::vector<uint64_t>& offsets = lists[static_cast<size_t>(bundle)];
  if (static_cast<size_t>(slot) >= offsets.size()) return std::nullopt;
  return offsets[static_cast<size_t>(slot)];
}

uint32_t getMaxSequenceSize(bool inputs, int32_t index, int32_t axis, const std::vector<kpx::SequenceLength>& seqLens,
                            int32_t seqLenIndex, StatusCode& status) {
  if (seqLenIndex == -1) {
    status = StatusCode::OK;
    return 0;
  }
  if (seqLenIndex < -1 || static_cast<size_t>(seqLenIndex) >= seqLens.size()) {
    SPDLOG_ERROR("Failed to find target SequenceLength");
    status = StatusCode::Model_BrokenKPX;
    return 0;
  }
  const kpx::SequenceLength& seqLen = seqLens[static_cast<size_t>(seqLenIndex)];
  const auto& axes = inputs ? seqLen.inputAxes : seqLen.outputAxes;
  // A negative index is sent to the not-found result before the cast could turn it into a large
  // unsigned key.
  const auto entry = index < 0 ? axes.end() : axes.find(static_cast<uint32_t>(index));
  if (entry != axes.end()) {
    for (const kpx::SequenceLengthAxis& a : entry->second) {
      // The first entry for the axis decides. Entries for axis 3 or above are skipped even when
      // that axis is asked for.
      if (static_cast<int32_t>(a.axis) != axis || static_cast<uint8_t>(a.axis) >= 3) continue;
      const uint32_t length = a.type == kpx::SequenceLengthAxisType::Cache ? seqLen.maxCache : seqLen.maxSeqLen;
      // For example, length 5 with multiplier 0.5 and bias 0 gives 2.5, which rounds to 3.
      const float value = std::round(std::fma(static_cast<float>(length), a.multiplier, a.bias));
      // A negative, huge or NaN size has no integer to become.
      if (!(value >= 0.0f && value < 4294967296.0f)) {
        SPDLOG_ERROR("SequenceLength[{}] gives the size {} to {}[{}], outside the unsigned 32-bit range.", seqLenIndex,
                     value, inputs ? "inputs" : "outputs", index);
        status = StatusCode::Model_BrokenKPX;
        return 0;
      }
      status = StatusCode::OK;
      return static_cast<uint32_t>(value);
    }
  }
  status = StatusCode::Model_BrokenKPX;
  return 0xffffffff;
}

}  // namespace quenlark
