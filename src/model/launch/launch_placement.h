#pragma once

// One launch's placement of a model on an accelerator: made by launch, taken
// away by dispose. The accelerator and the task queue it gave the model, what
// the launch changed of the model's description (the bundles it moved to its
// device memory and the KV caches they place, the cores the accelerator chose
// under the Auto policy), the cores of each bundle, the patch records of the
// relocation, what the scheduler's watchdogs read of the model, the pool of
// the requests' host buffers and the program copies made for pinned buffers.
// The description itself (model/description/model_description.h) stays as
// creation made it; where the launch changed nothing, the answers below are
// the description's.
//
// Locks, and what each guards:
// - useMutex, the model's use lock: everything one launch holds. Launch and
//   dispose hold it alone while they make and take away the placement; every
//   request holds it shared for its whole run, and so does every reader of
//   what a launch changes (target cores, KV caches, moved bundles). So
//   dispose waits for the running requests, a request that comes during a
//   launch or a dispose waits for it, and no request sees a half-made
//   placement.
// - pinnedPrepMutex: the pinned-memory preparations, which the watchdogs'
//   threads and the release of a user's buffer (on any thread, under the
//   accelerator's mutex) reach without the use lock.
// - The pool guards itself.
// Order where they nest: useMutex, the accelerator's mutex, pinnedPrepMutex,
// the pool's mutex.
//
// The scheduler made at the registration keeps the address of watchdogView
// and reads it from its own threads: its descriptions are in place before
// the registration, its programs before the launch lets the first request
// in, and dispose ends the scheduler before it takes any of it away. So do
// the bundles the view names: a launch moves them before the registration
// and dispose drops them after the scheduler ended.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/thread_annotations.h"
#include "device/acc_impl.h"
#include "device/memory_pool.h"
#include "device/task.h"
#include "device/task_queue.h"
#include "exec/pinned_image_cache.h"
#include "exec/watchdog_model_view.h"
#include "graph/activation_layout.h"
#include "model/description/cache_entry.h"
#include "model/description/index_tables.h"
#include "model/description/model_description.h"
#include "quenlark/status_code.h"
#include "relocation/model_bundles.h"
#include "relocation/relocation_records.h"

namespace quenlark {

class LaunchPlacement {
 public:
  LaunchPlacement() = default;
  LaunchPlacement(const LaunchPlacement&) = delete;
  LaunchPlacement& operator=(const LaunchPlacement&) = delete;

  SharedMutex& useMutex() const ZK_RETURN_CAPABILITY(useMutex_) { return useMutex_; }

  // Creation: one empty record table per bundle of a relocatable model.
  void sizeRelocationRecords(size_t bundles) ZK_REQUIRES(useMutex_);

  // The launch, in this order. The accelerator becomes the model's and the
  // pool's allocator.
  void attach(AcceleratorImpl& acc) ZK_REQUIRES(useMutex_);
  // Places the model on the card: device memory, relocation (which moves
  // the launch's copies of the bundles, see movedBundles), the section
  // upload, then the registration of `model` with a task queue and a
  // scheduler, whose watchdogs run the operations of `tables`. A failure
  // (logged) leaves nothing of the model on the accelerator but its
  // registration, which abandon withdraws.
  StatusCode placeOnDevice(AcceleratedModel& model, const ModelDescription& description, const IndexTables& tables,
                           ActivationLayout& activations) ZK_REQUIRES(useMutex_);
  // Per bundle the target cores its core mode runs on; Model_NoTargetCores,
  // logged, when a bundle keeps none.
  StatusCode buildBundleTargetCoreIds(const ModelDescription& description) ZK_REQUIRES(useMutex_);
  // The launch steps that keep binaries on the host; each gives back what
  // it took when it fails, and each buffer is in the view from the moment it
  // is taken, so that what throws part-way leaves it for the give-back.
  StatusCode initializeNPUBinBuffers(const ModelDescription& description) ZK_REQUIRES(useMutex_);
  StatusCode initPinnedInferBundlePrepManager(const ModelDescription& description) ZK_REQUIRES(useMutex_)
      ZK_EXCLUDES(pinnedPrepMutex);
  StatusCode loadHostSectionBinaries(const ModelDescription& description) ZK_REQUIRES(useMutex_);
  // The end of a launch that succeeded.
  void markLaunched() ZK_REQUIRES(useMutex_) { launched = true; }
  // The first step of a dispose: requests that come find the model not
  // launched while the rest is taken away.
  void markNotLaunched() ZK_REQUIRES(useMutex_) { launched = false; }

  // The end of a launch that failed: the accelerator forgets the model, the
  // launch's state goes, and the model has no accelerator. Every step runs
  // whatever one throws; the first exception comes out once all have run.
  void abandon(AcceleratedModel& model) ZK_REQUIRES(useMutex_);
  // Dispose of a launched model: the accelerator ends its scheduler and
  // takes its memory back, then everything the launch made goes. The
  // accelerator's status; the accelerator stays the model's (only a launch
  // changes it).
  StatusCode detach(AcceleratedModel& model) ZK_REQUIRES(useMutex_);

  // Moves a relocatable model to the device memory its blocks were given
  // (block base -> placed memory): the launch's bundles become moved copies
  // of the description's, with their KV caches, and the patch records are
  // kept. False (logged), with nothing of the launch changed, when the
  // placement does not fit.
  bool relocateModel(const ModelDescription& description, const BlockPlacement& placement) ZK_REQUIRES(useMutex_);
  // Moves a fixed-address model to the one chunk it was granted (requested
  // address -> granted memory) the same way; false (logged) with nothing
  // changed.
  bool relocateOldModel(const ModelDescription& description, const BlockPlacement& placement)
      ZK_REQUIRES(useMutex_);
  // Replaces the target cores with the accelerator's choice for this
  // launch; refused (false, logged) under the Manual policy, whose cores are
  // fixed.
  bool setTargetCoreIds(const ModelDescription& description, const std::vector<CoreId>& coreIds)
      ZK_REQUIRES(useMutex_);
  // Writes the device-memory sections (IMEM CACHE and every DDR kind) to
  // every target core they name, a relocatable model's DDR IMEM programs
  // patched for their relocated addresses.
  StatusCode uploadBinaries(const ModelDescription& description) ZK_REQUIRES(useMutex_);

  // The accelerator's call for a scheduler while it registers `model`,
  // which happens inside placeOnDevice.
  std::unique_ptr<ModelScheduler> createScheduler(AcceleratorImpl& acc, AcceleratedModel& model);

  // What a request reads, holding the use lock shared.
  bool isLaunched() const ZK_REQUIRES_SHARED(useMutex_) { return launched; }
  AcceleratorImpl* getAccelerator() const ZK_REQUIRES_SHARED(useMutex_) { return accelerator; }
  TaskQueue<Task>* getTaskQueue() const ZK_REQUIRES_SHARED(useMutex_) { return taskQueue; }
  // What the launch changed of the description, else the description's
  // own: before a launch and after a dispose, and for a launch that did not
  // change it. A request and every other reader hold the use lock shared.
  // The bundles, moved to the launch's device memory when the model moves.
  const std::vector<kpx::Bundle>& placedBundles(const ModelDescription& description) const
      ZK_REQUIRES_SHARED(useMutex_);
  // The KV caches those bundles place, in bundle order.
  const std::vector<CacheEntry>& cacheEntries(const ModelDescription& description) const
      ZK_REQUIRES_SHARED(useMutex_);
  // The cores the model runs on: the accelerator's choice under the Auto
  // policy while launched.
  const std::vector<CoreId>& targetCoreIds(const ModelDescription& description) const ZK_REQUIRES_SHARED(useMutex_);
  bool isTarget(CoreId core, const ModelDescription& description) const ZK_REQUIRES_SHARED(useMutex_);
  // The target cores of the bundle once launched, before that every target
  // core. The bundle must be one of the model's.
  const std::vector<CoreId>& getBundleTargetCoreIds(int bundle, const ModelDescription& description) const
      ZK_REQUIRES_SHARED(useMutex_);
  // The watchdog of that core and core mode on the model's accelerator;
  // null when the model is not launched or has no such watchdog.
  NPUWatchdog* findWatchdog(AcceleratedModel& model, CoreId core, uint8_t mode) const ZK_REQUIRES_SHARED(useMutex_);
  // Per bundle the programs its cores load, while launched (the global-core
  // road copies its INITSTART images from them).
  const std::vector<BundleProgram>& getBundlePrograms() const ZK_REQUIRES_SHARED(useMutex_) {
    return watchdogView.programs;
  }
  uint32_t getDramBaseOffset() const ZK_REQUIRES_SHARED(useMutex_) { return watchdogView.dramBaseOffset; }
  // Per bundle, the programs the launch kept to run in place of the
  // bundle's own (cache rearrangement); empty before a launch.
  const std::vector<SupplementaryPrograms>& getSupplementaryPrograms() const ZK_REQUIRES_SHARED(useMutex_) {
    return watchdogView.supplementaryPrograms;
  }
  // Any thread, any time: the pool guards itself.
  MemoryPool& getMemoryPool() { return memoryPool; }

  // Drops every pinned-memory image that names the address, with its device
  // memory and host buffers. Any thread; the accelerator calls it while it
  // holds its mutex.
  void onBufferReleased(uint64_t address) ZK_EXCLUDES(pinnedPrepMutex);

 private:
  friend struct ModelCoreTestPeer;

  StatusCode placeRelocatable(AcceleratedModel& model, const ModelDescription& description) ZK_REQUIRES(useMutex_);
  StatusCode placeFixedAddress(AcceleratedModel& model, const ModelDescription& description,
                               const ActivationLayout& activations) ZK_REQUIRES(useMutex_);
  // Once the cores are settled: every core a bundle's core mode gives it
  // among the target cores (a Single bundle every local one, a bundle of a
  // cluster mode every global one, as the scheduler's watchdogs run them)
  // is one its file has a program for. Model_BrokenKPX with one line naming
  // the bundle, those cores and the ones without a program otherwise.
  StatusCode checkBundlePrograms(const ModelDescription& description) const ZK_REQUIRES(useMutex_);
  // Keeps the moved bundles and the KV caches the model's operations
  // designate in them as the launch's.
  void adoptMovedBundles(RelocatedModel moved) ZK_REQUIRES(useMutex_);
  // Fills the view's descriptions for the cores the placement settled on;
  // the programs follow in the launch's host-side steps.
  void describeForWatchdogs(const ModelDescription& description, const IndexTables& tables,
                            ActivationLayout& activations) ZK_REQUIRES(useMutex_);
  // What dispose undoes once the model left the accelerator's registries:
  // what the launch changed of the description, the per-launch core lists,
  // the queue and the host binaries, then the pool's allocator.
  void releaseLaunchState() ZK_REQUIRES(useMutex_);
  void freeNpuBinBuffers() ZK_REQUIRES(useMutex_);
  void freeHostSectionSets() ZK_REQUIRES(useMutex_);
  void freePinnedPrepEntries() ZK_EXCLUDES(pinnedPrepMutex);

  mutable SharedMutex useMutex_;
  bool launched ZK_GUARDED_BY(useMutex_) = false;
  // The accelerator of the last launch; a launch that fails sets it back to
  // null, dispose leaves it.
  AcceleratorImpl* accelerator ZK_GUARDED_BY(useMutex_) = nullptr;
  // The accelerator's queue for the model, while launched.
  TaskQueue<Task>* taskQueue ZK_GUARDED_BY(useMutex_) = nullptr;
  // What the scheduler made at the last registration reported.
  StatusCode schedulerStatus ZK_GUARDED_BY(useMutex_) = StatusCode::OK;
  // What the launch changed of the description, while launched. The
  // bundles moved to the launch's device memory (relocated, or moved with
  // the one chunk granted), with the KV caches they place; empty when the
  // launch did not move the model, whose bundles and caches are then the
  // description's.
  std::vector<kpx::Bundle> movedBundles ZK_GUARDED_BY(useMutex_);
  std::vector<CacheEntry> movedCacheEntries ZK_GUARDED_BY(useMutex_);
  // The cores the accelerator chose under the Auto policy.
  std::optional<std::vector<CoreId>> chosenCoreIds ZK_GUARDED_BY(useMutex_);
  std::vector<std::vector<CoreId>> bundleTargetCoreIds ZK_GUARDED_BY(useMutex_);  // per bundle, while launched
  // Per bundle of a relocatable model, the patch records of its main
  // programs, of its init-start programs, and of the main programs' accesses
  // to activations; made when it is relocated at launch.
  std::vector<ProgramRelocations> programRelocations ZK_GUARDED_BY(useMutex_);
  std::vector<ProgramRelocations> initStartRelocations ZK_GUARDED_BY(useMutex_);
  std::vector<ProgramRelocations> activationRelocations ZK_GUARDED_BY(useMutex_);
  // Written into DramBaseOffset RMEM words: where a fixed-address model's
  // memory landed against where it was compiled for.
  int32_t dramBaseOffset ZK_GUARDED_BY(useMutex_) = 0;
  // What the watchdogs of the model's scheduler read, from the registration
  // with the accelerator to dispose. Its programs, per bundle while
  // launched, are the program the bundle's cores load and the programs run
  // in place of it with what restores it; every chunk's bytes are a buffer
  // of the pool, and one buffer may serve several cores' chunks.
  WatchdogModelView watchdogView ZK_GUARDED_BY(useMutex_);
  // Host buffers of the model's requests, from the accelerator once launched.
  MemoryPool memoryPool;
  Mutex pinnedPrepMutex;
  // Built by the launch of a relocatable model: per bundle and core what
  // pinned-memory inference relocates, and the images made from it.
  PinnedImageCache pinnedPreparations ZK_GUARDED_BY(pinnedPrepMutex);
  // Where the images' device memory comes from: the accelerator of the
  // launch that made the preparations.
  AcceleratorImpl* imageDevice ZK_GUARDED_BY(pinnedPrepMutex) = nullptr;
};

}  // namespace quenlark
