/*
 * Settles at which offset each bundle's activations lie in every slot, and answers lookups of
 * those offsets. A relocatable model gets its offsets early and skips the hand-over work. For any
 * other, each step feeds the next: the roads are taken, the hand-overs along them found, grouped
 * and checked, and the offsets computed from the groups. Lookups read what the last initialize
 * left. The sequence size helper at the end stands apart and uses none of this state.
 */
#include "graph/activation_layout.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "device/device_memories.h"
#include "graph/detail/hand_over_check.h"
#include "graph/npu_op_desc.h"

namespace quenlark {

namespace {

// The command queue flag counts here, so it alone can make the mode 1, though movesWithSlots gives
// it no weight.
bool isWholeAreaOffset(kpx::RmemType type) {
  return type == kpx::RmemType::DramActivationOffset || type == kpx::RmemType::FramebufferCommandQueueFlag;
}

bool isSplitOffset(kpx::RmemType type) {
  return type == kpx::RmemType::InputActivationOffset || type == kpx::RmemType::OutputActivationOffset;
}

// The kind of the first activation RMEM id, bundles and their ids in order.
uint8_t findActivationMode(const kpx::Model& model) {
  // The first match settles the mode for the whole model, even if later bundles use the other
  // kind. If bundle 0 has no such id and bundle 1 has InputActivationOffset, the result is 2; 0
  // means no id of either kind.
  for (const kpx::Bundle& bundle : model.getBundles()) {
    for (const kpx::RmemId& id : bundle.getRmemIds()) {
      if (isWholeAreaOffset(id.type)) return 1;
      if (isSplitOffset(id.type)) return 2;
    }
  }
  return 0;
}

// Whether the bundle's program moves every side it has by an offset word:
// the whole area's word moves both, the split words one side each. The
// command queue flag moves nothing.
bool movesWithSlots(const kpx::Bundle& bundle) {
  bool inputs = false, outputs = false;
  for (const kpx::RmemId& id : bundle.getRmemIds()) {
    inputs = inputs || id.type == kpx::RmemType::DramActivationOffset || id.type == kpx::RmemType::InputActivationOffset;
    outputs =
        outputs || id.type == kpx::RmemType::DramActivationOffset || id.type == kpx::RmemType::OutputActivationOffset;
  }
  // A side without tensors needs no word: a bundle with inputs, no outputs and only
  // InputActivationOffset still passes.
  return (inputs || bundle.getInputs().empty()) && (outputs || bundle.getOutputs().empty());
}

}  // namespace

// Rooms keep the order of descs, which must be bundle order, since initialize reads them by bundle
// index.
IoRooms ioRoomsOf(const std::vector<NPUOpDesc>& descs) {
  IoRooms rooms;
  rooms.inputs.reserve(descs.size());
  rooms.outputs.reserve(descs.size());
  for (const NPUOpDesc& desc : descs) {
    rooms.inputs.push_back(desc.inputRooms);
    rooms.outputs.push_back(desc.outputRooms);
  }
  return rooms;
}

StatusCode ActivationLayout::initialize(const kpx::Model& model, bool relocatable, int32_t requestedSlots,
                                         const Platform& platform, const IoRooms& rooms,
                                         const std::optional<std::vector<RequestRoad>>& roads) {
  activationMode_ = findActivationMode(model);
  crampedCopy_.reset();
  runPlaces_.clear();
  roads_.clear();
  roadOf_.clear();
  handOvers_.clear();
  shapes_.clear();
  traffic_.reset();
  // A running count with one more entry than there are bundles: entry b counts the bundles before
  // b that do not move with their slots. For moves, does not, moves it holds 0, 0, 1, 1.
  unfollowedBefore_.assign(1, 0);
  for (const kpx::Bundle& bundle : model.getBundles())
    unfollowedBefore_.push_back(unfollowedBefore_.back() + (movesWithSlots(bundle) ? 0 : 1));
  if (model.getBundles().empty()) {
    SPDLOG_ERROR("The model has no bundle to place activations for.");
    return StatusCode::Model_BrokenKPX;
  }
  if (relocatable) {
    if (!buildOffsetGroups(model, offsetGroups_)) return StatusCode::Model_BrokenKPX;
    // With no activation offset id in any bundle, all of them get the single offset 0 and the
    // model one slot, whatever was requested.
    if (activationMode_ == 0) {
      SPDLOG_WARN("Relocation supported models are recommended to support Multi activation.");
      offsets_.assign(model.getBundles().size(), {0});
      slotCount_ = 1;
    } else if (calcRelocatedActivationOffsets(model, requestedSlots) != StatusCode::OK) {
      return StatusCode::Model_BrokenKPX;
    }
    return StatusCode::OK;
  }
  const std::vector<kpx::Bundle>& bundles = model.getBundles();
  // findHandOvers indexes the rooms by bundle and by input without checking, so both levels of
  // sizes must match before it runs.
  if (rooms.inputs.size() != bundles.size() || rooms.outputs.size() != bundles.size()) {
    SPDLOG_ERROR("The activations of {} bundles were asked for with the rooms of {} and {}.", bundles.size(),
                 rooms.inputs.size(), rooms.outputs.size());
    return StatusCode::InternalError;
  }
  for (size_t b = 0; b < bundles.size(); ++b) {
    if (rooms.inputs[b].size() == bundles[b].getInputs().size() &&
        rooms.outputs[b].size() == bundles[b].getOutputs().size())
      continue;
    SPDLOG_ERROR("Bundle {} has {} inputs and {} outputs, and {} and {} rooms.", b, bundles[b].getInputs().size(),
                 bundles[b].getOutputs().size(), rooms.inputs[b].size(), rooms.outputs[b].size());
    return StatusCode::InternalError;
  }
  takeRoads(roads, bundles.size());
  const DeviceMemories memories(platform);
  // The card's executor runs a model's layers one after another without
  // the host: every tensor one of them leaves in another's input stays on
  // the card then.
  size_t work = 0;
  std::optional<std::vector<std::vector<int32_t>>> writers =
      findHandOvers(bundles, rooms, memories, model.getGcExecutor().is_present, detail::kMostHandOverWork, work);
  if (!writers) return StatusCode::Model_BrokenKPX;
  // Built from the writers each bundle may read from, which are then released, as the check below
  // works from handOvers_ instead.
  handOverGroups_ = findHandOverGroups(*writers);
  writers.reset();
  // Finding the hand-overs and checking them share one bound.
  const StatusCode placed = checkHandOverPlaces(everyPlace(), detail::kMostHandOverStates,
                                                detail::kMostHandOverWork - std::min(work, detail::kMostHandOverWork));
  if (placed != StatusCode::OK) return placed;
  // Sections that stay where they were compiled leave room for at most one
  // more copy, whatever the configuration asks for.
  std::optional<FixedOffsets> fixed =
      calcActivationOffsets(bundles, activationMode_ != 0, handOverGroups_, rooms, memories);
  if (!fixed) return StatusCode::Model_BrokenKPX;
  offsets_ = std::move(fixed->offsets);
  crampedCopy_ = fixed->cramped;
  // The first bundle's list gives the slot count for the model; front() needs the check for an
  // empty model above.
  slotCount_ = static_cast<int32_t>(offsets_.front().size());
  // A tensor one bundle leaves on the card for another is the request's
  // until the reader has run, whatever slot count the model has.
  for (size_t b = 0; b < handOverGroups_.size(); ++b)
    if (handOverGroups_[b] != static_cast<int32_t>(b)) sharedActivation_ = true;
  return StatusCode::OK;
}

// Fills roads_ with the distinct roads worth checking and roadOf_ with, per road the caller gave,
// its index there or kNoRoad. Roads {0,1}, {2}, {0,1} leave one entry in roads_ and 0, kNoRoad, 0
// in roadOf_.
void ActivationLayout::takeRoads(const std::optional<std::vector<RequestRoad>>& roads, size_t bundles) {
  // Without given roads, a single road of all bundles in index order stands in, and
  // checkRoadThrough then lets a request begin at any of its steps.
  beginsAnywhere_ = !roads;
  if (!roads) {
    roadOf_.assign(1, kNoRoad);
    if (bundles < 2) return;
    roadOf_[0] = 0;
    roads_.emplace_back(bundles);
    std::iota(roads_[0].begin(), roads_[0].end(), 0);
    return;
  }
  std::map<std::vector<int32_t>, size_t> known;
  for (const RequestRoad& road : *roads) {
    const bool inModel = std::all_of(road.bundles.begin(), road.bundles.end(), [bundles](int32_t b) {
      return b >= 0 && static_cast<size_t>(b) < bundles;
    });
    // A road of one step has no earlier writer to read from, and an index outside the model would
    // run past the per-bundle lists in findHandOvers.
    if (road.bundles.size() < 2 || !inModel) {
      roadOf_.push_back(kNoRoad);
      continue;
    }
    const auto [it, fresh] = known.try_emplace(road.bundles, roads_.size());
    if (fresh) roads_.push_back(road.bundles);
    roadOf_.push_back(it->second);
  }
}

// Compares two running counts instead of visiting the range: equal counts mean no bundle from
// first to last stays put. With 0, 0, 1, 1, the range 1 to 1 compares 1 with 0 and fails, while 2
// to 2 compares 1 with 1 and passes. An empty range passes, even with indices outside the model.
bool ActivationLayout::followsSlots(int32_t first, int32_t last) const {
  if (last < first) return true;
  const auto bundles = static_cast<int32_t>(unfollowedBefore_.size()) - 1;
  if (first < 0 || last >= bundles) return false;
  return unfollowedBefore_[static_cast<size_t>(last) + 1] == unfollowedBefore_[static_cast<size_t>(first)];
}

uint64_t ActivationLayout::getActivationOffset(int32_t bundle, int32_t slot, bool input) const {
  const std::optional<uint64_t> offset = findActivationOffset(bundle, slot, input);
  if (!offset) throw std::out_of_range("no activation offset for this bundle and slot");
  return *offset;
}

std::optional<uint64_t> ActivationLayout::findActivationOffset(int32_t bundle, int32_t slot, bool input) const {
  // Where inputs and outputs share one list, the input argument has no effect.
  const auto& lists = separateOffsets_ ? (input ? inputOffsets_ : outputOffsets_) : offsets_;
  if (bundle < 0 || slot < 0 || static_cast<size_t>(bundle) >= lists.size()) return std::nullopt;
  const std::vector<uint64_t>& offsets = lists[static_cast<size_t>(bundle)];
  if (static_cast<size_t>(slot) >= offsets.size()) return std::nullopt;
  return offsets[static_cast<size_t>(slot)];
}

// Callers must read status, not the result alone: 0 comes back both with OK and with an error.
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
  // A negative index is sent to end() before the cast, which would turn it into a large key.
  const auto entry = index < 0 ? axes.end() : axes.find(static_cast<uint32_t>(index));
  if (entry != axes.end()) {
    for (const kpx::SequenceLengthAxis& a : entry->second) {
      // Axes of 3 and above never match, so asking for one ends in the error at the bottom.
      if (static_cast<int32_t>(a.axis) != axis || static_cast<uint8_t>(a.axis) >= 3) continue;
      const uint32_t length = a.type == kpx::SequenceLengthAxisType::Cache ? seqLen.maxCache : seqLen.maxSeqLen;
      // A length of 100 with multiplier 0.5 and bias 1 gives 51. Halves round away from zero, and
      // lengths above 2^24 may lose their low bits in the float.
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
