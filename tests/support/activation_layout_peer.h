#pragma once

// The tests' way into an activation layout's lists: the offsets of every
// bundle and slot, and each bundle's hand-over group, which the runtime
// reads one offset at a time. The layout names this peer as a friend; only
// test programs define it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "device/device_memories.h"
#include "graph/activation_layout.h"
#include "graph/npu_op_desc.h"
#include "hwdep/hw_dep.h"

namespace quenlark {

struct ActivationLayoutTestPeer {
  using Offsets = std::vector<std::vector<uint64_t>>;
  // The rooms model creation hands over: those of the bundles'
  // descriptions.
  static IoRooms describedRooms(const kpx::Model& model, const Platform& platform) {
    std::vector<NPUOpDesc> descs;
    descs.reserve(model.getBundles().size());
    for (const kpx::Bundle& bundle : model.getBundles()) {
      StatusCode status = StatusCode::InternalError;
      descs.emplace_back(bundle, platform, status);
      EXPECT_EQ(status, StatusCode::OK);
    }
    return ioRoomsOf(descs);
  }
  // Per bundle and slot: of a model that stays where it was compiled, and
  // of a relocated one without activation offsets.
  static const Offsets& offsets(const ActivationLayout& layout) { return layout.offsets_; }
  // The same of a relocated model with activation offsets, inputs and
  // outputs apart.
  static const Offsets& inputOffsets(const ActivationLayout& layout) { return layout.inputOffsets_; }
  static const Offsets& outputOffsets(const ActivationLayout& layout) { return layout.outputOffsets_; }
  // For each bundle of a model that is not relocatable, the first bundle of
  // its hand-over group; empty for a relocatable one.
  static const std::vector<int32_t>& handOverGroups(const ActivationLayout& layout) { return layout.handOverGroups_; }
  // The hand-overs of a model that is not relocatable found within
  // mostWork steps; false, logged, past them.
  static bool findHandOvers(ActivationLayout& layout, const kpx::Model& model, const IoRooms& rooms,
                            const Platform& platform, size_t mostWork) {
    size_t work = 0;
    return findHandOvers(layout, model, rooms, platform, mostWork, work);
  }
  // The same, with the steps the finding counted, found or refused: what
  // it did before it stopped.
  // With roads, the requests run those; without, one may begin at any
  // bundle and run on in index order.
  static bool findHandOvers(ActivationLayout& layout, const kpx::Model& model, const IoRooms& rooms,
                            const Platform& platform, size_t mostWork, size_t& work,
                            const std::optional<std::vector<RequestRoad>>& roads = std::nullopt) {
    work = 0;
    layout.takeRoads(roads, model.getBundles().size());
    return layout.findHandOvers(model.getBundles(), rooms, DeviceMemories(platform), false, mostWork, work)
        .has_value();
  }
  // The hand-over check over every place of the file, walking at most
  // mostStates states and taking at most mostWork steps (by default as
  // many as it takes).
  static StatusCode checkEveryPlace(const ActivationLayout& layout, size_t mostStates,
                                    size_t mostWork = static_cast<size_t>(-1)) {
    return layout.checkHandOverPlaces(layout.everyPlace(), mostStates, mostWork);
  }
};

}  // namespace quenlark
