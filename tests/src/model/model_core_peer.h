#pragma once

// The tests' way into what the parts of a model keep to themselves: the
// launch's state, the request counter, the pinned-memory preparations, the
// description's members for a test that sets one up by hand. The parts name
// this peer as a friend; only test programs define it. It takes no lock: a
// test reads while nothing else runs, or takes the part's lock itself.

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "exec/slot_handout.h"
#include "model/model_impl.h"

namespace quenlark {

// A model's part or a part's member, from a model that may be const.
#define ZK_PEER_FIELD(Name, Type, Path)                     \
  static Type& Name(ModelImpl& model) { return model.Path; } \
  static Type const& Name(const ModelImpl& model) { return model.Path; }

struct ModelCoreTestPeer {
  // The parts.
  ZK_PEER_FIELD(description, ModelDescription, description_)
  ZK_PEER_FIELD(indexTables, IndexTables, indexTables_)
  ZK_PEER_FIELD(placement, LaunchPlacement, placement_)
  ZK_PEER_FIELD(requests, RequestPath, requests_)
  ZK_PEER_FIELD(async, AsyncInference, async_)
  ZK_PEER_FIELD(npuData, NpuResidentData, npuData_)

  // The placement's state.
  ZK_PEER_FIELD(launched, bool, placement_.launched)
  ZK_PEER_FIELD(accelerator, AcceleratorImpl*, placement_.accelerator)
  ZK_PEER_FIELD(taskQueue, TaskQueue<Task>*, placement_.taskQueue)
  ZK_PEER_FIELD(bundleTargetCoreIds, std::vector<std::vector<CoreId>>, placement_.bundleTargetCoreIds)
  ZK_PEER_FIELD(programRelocations, std::vector<ProgramRelocations>, placement_.programRelocations)
  ZK_PEER_FIELD(initStartRelocations, std::vector<ProgramRelocations>, placement_.initStartRelocations)
  ZK_PEER_FIELD(activationRelocations, std::vector<ProgramRelocations>, placement_.activationRelocations)
  ZK_PEER_FIELD(dramBaseOffset, int32_t, placement_.dramBaseOffset)
  ZK_PEER_FIELD(watchdogView, WatchdogModelView, placement_.watchdogView)
  ZK_PEER_FIELD(memoryPool, MemoryPool, placement_.memoryPool)
  ZK_PEER_FIELD(pinnedPrepMutex, Mutex, placement_.pinnedPrepMutex)
  ZK_PEER_FIELD(pinnedPreparations, PinnedImageCache, placement_.pinnedPreparations)
  static std::vector<std::vector<CoreId>>& bundleTargetCoreIds(LaunchPlacement& placement) {
    return placement.bundleTargetCoreIds;
  }
  ZK_PEER_FIELD(movedBundles, std::vector<kpx::Bundle>, placement_.movedBundles)
  static std::optional<std::vector<CoreId>>& chosenCoreIds(LaunchPlacement& placement) {
    return placement.chosenCoreIds;
  }
  // What the launch changed of the description, else the description's, as
  // a request reads it (without the lock, like the rest of the peer: also
  // from a card program that runs a Task of a launched model).
  static const std::vector<kpx::Bundle>& placedBundles(const ModelImpl& model) ZK_NO_THREAD_SAFETY_ANALYSIS {
    return model.placement_.placedBundles(model.description_);
  }
  static const std::vector<CacheEntry>& cacheEntries(const ModelImpl& model) ZK_NO_THREAD_SAFETY_ANALYSIS {
    return model.placement_.cacheEntries(model.description_);
  }

  // The description's members, which nothing but creation writes: for tests
  // that set a description up by hand, or change one to reach a path.
  static kpx::Model& kpxModel(ModelDescription& description) { return description.kpxModel_; }
  static std::vector<ResolvedBundleConfig>& resolvedConfigs(ModelDescription& description) {
    return description.resolvedConfigs_;
  }
  static std::vector<CoreId>& targetCoreIds(ModelDescription& description) { return description.targetCoreIds_; }

  // The request path's state.
  ZK_PEER_FIELD(requestIdCounter, std::atomic<uint64_t>, requests_.requestIdCounter)
  ZK_PEER_FIELD(activationLayout, ActivationLayout, requests_.activationLayout)
  // The launch's slot handout, which the scheduler keeps: for a test that
  // holds slots. The model must be launched.
  static SlotHandout& slotHandout(ModelImpl& model) ZK_NO_THREAD_SAFETY_ANALYSIS {
    return *model.placement_.accelerator->slotHandout(&model);
  }

  // The global-core executor's part.
  ZK_PEER_FIELD(gcExecutor, GCExecutorManager, gcExecutor_)
  ZK_PEER_FIELD(gcState, std::optional<GCExecutorState>, gcExecutor_.state_)
};

#undef ZK_PEER_FIELD

using Peer = ModelCoreTestPeer;

}  // namespace quenlark
