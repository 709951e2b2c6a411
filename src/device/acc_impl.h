#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "device/cut_link.h"
#include "device/device.h"
#include "device/device_capabilities.h"
#include "device/device_memories.h"
#include "device/driver.h"
#include "device/memory_pool.h"
#include "device/pinned_memory_impl.h"
#include "device/task.h"
#include "device/task_queue.h"
#include "hwdep/hw_dep.h"
#include "quenlark/pinned_memory.h"
#include "quenlark/status_code.h"
#include "quenlark/type.h"

namespace quenlark {

class AcceleratorImpl;
class NPUWatchdog;
class SlotHandout;
// What the accelerator needs of NPU-resident data kept in its device memory:
// to end it when the card goes. The model core's NPU data implements it.
class ResidentData {
 public:
  virtual ~ResidentData() = default;
  // Frees the data's device memory and host staging once no one uses them,
  // and leaves the data unusable.
  virtual void invalidate() = 0;
};

// What the accelerator needs of a model's task scheduler: its watchdogs and
// the end of its intake thread. The scheduler of task execution implements it.
class ModelScheduler {
 public:
  virtual ~ModelScheduler() = default;
  // The watchdog of exactly this core and core mode, or null.
  virtual NPUWatchdog* findWatchdog(CoreId core, uint8_t mode) = 0;
  // Waits for the intake thread, which ends once the model's queue is closed
  // and empty.
  virtual void joinIntake() = 0;
  // The request posts no more Tasks, none of its Tasks runs any more, and
  // its last bundle may never come: what the scheduler keeps for it (the
  // activation slot its bundles share) goes back. Nothing by default.
  virtual void endRequest(uint64_t requestId) { static_cast<void>(requestId); }
  // Locks a core for a road of the model's own outside the scheduler (a
  // run on the caller's thread) as the scheduler locks one for a Task: none
  // once stopped (Model_NotLaunched), and a grant tells its waiters that
  // whoever held the core let it go. A scheduler that runs no Tasks locks
  // nothing.
  virtual StatusCode lockOutside(const std::vector<CoreId>& cores, uint8_t mode, CoreId* locked,
                                 uint64_t* previousToken, uint64_t* token) {
    static_cast<void>(cores);
    static_cast<void>(mode);
    static_cast<void>(locked);
    static_cast<void>(previousToken);
    static_cast<void>(token);
    return StatusCode::Model_NotLaunched;
  }
  // The activation slots of the launch, for the runs that hold one on the
  // caller's thread; null when the model has none.
  virtual SlotHandout* slotHandout() { return nullptr; }
  // The model's dispose has begun: from here on the scheduler starts no
  // lock, and the Tasks that wait for one fail. It ends later, once the
  // requests that run have ended. Nothing by default.
  virtual void stop() {}
};

class AcceleratedModel;

// What a model registered with an accelerator shares with it: the record
// of cut_link.h. The accelerator keeps it, never the model itself, so that
// its end can dispose a model whose own end runs on another thread at the
// same moment without reaching freed memory. The accelerator's end holds
// the record's mutex shared for the whole of its call into the model; the
// model's end cuts it once its own dispose is over, before anything of the
// model is taken apart. Lock order: the record's mutex before every lock of
// the model and the accelerator's mutex.
using ModelTie = CutLink<AcceleratedModel>;

// What the accelerator needs of a launched model. The model core's model
// implements it.
//
// A model uses the card from its registration until its dispose has ended
// (its scheduler, its pool's host buffers and its device memory all go
// back through the accelerator), and it may end on any thread while the
// accelerator ends on another. So a model tells the accelerator when its
// dispose is over (AcceleratorImpl::forgetModel), and its destructor cuts
// its tie (cutTie) after its own dispose and before its members go.
class AcceleratedModel {
 public:
  AcceleratedModel() : tie_(std::make_shared<ModelTie>(*this)) {}
  // Cuts the tie of a model that did not (its members are gone by then, so
  // a model whose end may meet the accelerator's does it itself).
  virtual ~AcceleratedModel() { tie_->cut(); }
  AcceleratedModel(const AcceleratedModel&) = delete;
  AcceleratedModel& operator=(const AcceleratedModel&) = delete;

  // The record the accelerator keeps of the model.
  const std::shared_ptr<ModelTie>& tie() const { return tie_; }

  // The accelerator's end: disposes the model when it is still launched on
  // `acc`, once the requests that run have ended (a model that left `acc`
  // meanwhile, for another card or none, stays as it is). Returns once
  // nothing of the model reaches `acc` any more.
  virtual StatusCode disposeFrom(AcceleratorImpl& acc) = 0;
  // The first step of the accelerator's end, taken for every model before
  // any is disposed: a model still launched on `acc` starts no further run,
  // as at the start of its own dispose, so that the requests of all of them
  // end within one cap of the card, not one model after another. Nothing
  // by default.
  virtual void stopFrom(AcceleratorImpl& acc) { static_cast<void>(acc); }
  // The model's file, for messages.
  virtual std::string filePath() const = 0;
  // A new scheduler that feeds the model's queue on `acc` to its cores.
  virtual std::unique_ptr<ModelScheduler> createScheduler(AcceleratorImpl& acc) = 0;
  // The device memory at `address` (a user's buffer) is about to be freed:
  // the model drops whatever it prepared that refers to it. Nothing by
  // default.
  virtual void onBufferReleased(uint64_t address) { static_cast<void>(address); }

 protected:
  // Waits for the accelerator's call into the model that runs, if any;
  // later ones find no model.
  void cutTie() { tie_->cut(); }

 private:
  const std::shared_ptr<ModelTie> tie_;
};

// Device memory placed for a model: the core it was placed for, the
// address the driver returned and the bytes it holds from there.
struct MemoryRecord {
  CoreId core;
  uint64_t address = 0;
  uint64_t size = 0;
};

// One block of a relocatable model's device memory, as the model lists it:
// the base it was compiled for, its size and its type (1 and 2 are the
// input and output activations, which a model without activation slots
// keeps out of device memory).
struct ModelBlock {
  uint64_t base = 0;
  uint64_t size = 0;
  uint8_t type = 0;
};

// Block base -> the device address the block was given.
using BlockAddresses = std::map<uint64_t, uint64_t>;

// What a fixed-address model needs for one of its target cores: the claims
// (indices into the placement's list) its placements lie in, none when it
// has no placement in device memory. Cores whose placements share a memory
// share its claim. `parts`, one per claim listed, are the range of the
// claim the core's own placements take; where none is given the core
// needs the whole claim.
struct CoreMemoryRequest {
  CoreId core;
  std::vector<size_t> claims;
  std::vector<FixedMemoryClaim> parts{};
};

// One piece of device memory granted to a fixed-address model: the address
// asked for, the address granted and its size.
struct GrantedPiece {
  CoreId core;
  uint64_t requested = 0;
  uint64_t address = 0;
  uint64_t size = 0;
};

// The implementation of one opened card: owns its driver, its hardware
// description and configuration, and keeps what lives on the card for
// launched models under one recursive mutex.
//
// Concurrency: any thread may call any operation. The mutex guards the
// registries and is the accelerator's own; it is recursive because the
// models and schedulers it calls while holding it may call back in (a
// scheduler being created asks for its queue). Lock order: the accelerator
// mutex may be held while a task queue's or a buffer state's mutex (or the
// driver's own) is taken, never the reverse, so nothing that holds one of
// those calls into the accelerator. A scheduler's threads call into the
// accelerator, so no scheduler is joined or destroyed while the mutex is
// held: dispose, removeScheduler and the destruction take it out of the
// registry under the mutex and end it after letting go. The transfers and
// the driver forwarders take no lock; the driver guards itself. A model
// may end on another thread while the accelerator ends: the accelerator
// reaches it only through its tie (ModelTie), whose mutex comes before the
// accelerator's.
class AcceleratorImpl : public HostAllocator {
 public:
  // Bounce buffers of chunked transfers never exceed this.
  static constexpr uint64_t kBounceBufferSize = 0x100000;
  // No single request for device memory asks for more.
  static constexpr uint64_t kLargestModelMemoryPiece = 0x100000000;
  // Written with 0 once when a tarsa card is opened.
  static constexpr uint64_t kTarsaStartupRegister = 0x1030206C;

  // Opens the card the name and device number select; null with the reason
  // in `status`, without creating anything, when it cannot.
  static std::unique_ptr<AcceleratorImpl> create(const std::string& name, int devNo, StatusCode& status);

  // Wraps a driver built elsewhere (a simulated device, say): the name gives
  // the configuration, whose family becomes `family`; the device number is
  // -1 and no register is written. A name that does not resolve leaves the
  // all-zero configuration and no hardware description.
  AcceleratorImpl(const std::string& name, std::unique_ptr<Driver> driver, DeviceFamily family);

  ~AcceleratorImpl() override ZK_EXCLUDES(mutex_);
  AcceleratorImpl(const AcceleratorImpl&) = delete;
  AcceleratorImpl& operator=(const AcceleratorImpl&) = delete;

  // Enters a placed model in the registries: launched-model list, a new open
  // task queue and its scheduler; the queue. The model's tie is kept from
  // here until forgetModel. Refuses (InternalError, logged) a model already
  // registered, whose queue and scheduler may still be in use.
  Result<TaskQueue<Task>*> registerModel(AcceleratedModel* model) ZK_EXCLUDES(mutex_);
  // The model's dispose has ended: nothing of it reaches the card any more,
  // so the destruction lets its tie go. Nothing for a model whose tie is
  // not kept.
  void forgetModel(AcceleratedModel* model) ZK_EXCLUDES(mutex_);
  // Notes device memory placed for the model, freed when it is disposed.
  void recordModelMemory(AcceleratedModel* model, MemoryRecord record) ZK_EXCLUDES(mutex_);

  // Device memory for the blocks of a relocatable model, recorded for the
  // model and tagged with `core`: one piece for all blocks (each rounded up
  // to 4096 bytes) when the card grants it, else one piece per block. With
  // deferIo the input and output blocks get addresses past the others but
  // no memory. Whatever the model had recorded is freed first. On failure
  // (logged) nothing stays recorded for the model and the driver's status
  // is returned.
  StatusCode placeModelBlocks(AcceleratedModel* model, CoreId core, const std::vector<ModelBlock>& blocks,
                              bool deferIo, BlockAddresses& addresses) ZK_EXCLUDES(mutex_);
  // Device memory at the fixed addresses of a model for the cores it runs
  // on, core by core in order. Each claim is asked for once, when the first
  // of those cores needs it: each run of their parts of it that overlap,
  // touch or share a page at once, in pieces of at most 4 GiB tagged with
  // the core whose part starts the run; where the card refuses a run, its
  // parts are asked for one by one, lowest first, each but for what the
  // model holds already, and a core whose part is refused there cannot have
  // the claim. So a core the model does not run on keeps its part free,
  // unless it shares a page with parts of cores the model runs on.
  // Without `choose` the model runs on every core, which must get every
  // claim it needs (Acc_CoreAlreadyInUse otherwise, naming the core and the
  // part it needs); with it, on the first `choose` cores that each get
  // every claim they need: a core that cannot have one is passed over, and
  // what was granted while it was in line goes back before the others ask
  // again (Acc_CoreAlreadyInUse when fewer could be chosen). `whileHeld`
  // runs with the granted pieces before the registries are let go; its
  // failure is the result. On failure (logged) nothing stays recorded for
  // the model.
  StatusCode placeFixedAddressMemory(AcceleratedModel* model, const std::vector<FixedMemoryClaim>& claims,
                                     const std::vector<CoreMemoryRequest>& cores, std::optional<size_t> choose,
                                     std::vector<GrantedPiece>& pieces, std::vector<CoreId>& chosen,
                                     const std::function<StatusCode(const std::vector<GrantedPiece>&)>& whileHeld)
      ZK_EXCLUDES(mutex_);
  // True when every byte of [address, address + size) lies in device memory
  // recorded for the model (pieces that adjoin count as one range). Every
  // transfer a model's requests make is checked against it: a file names
  // the addresses, and the card has other models' memory beside its own.
  bool holdsModelMemory(const AcceleratedModel* model, uint64_t address, uint64_t size) ZK_EXCLUDES(mutex_);
  // Frees every piece of device memory recorded for the model and forgets
  // them.
  void releaseModelMemory(AcceleratedModel* model) ZK_EXCLUDES(mutex_);
  // Frees the device memory of a user's buffer (pinned memory, NPU-resident
  // data) once every launched model has dropped what it prepared for that
  // address, so that no model refers to the address when it is handed out
  // again. The driver's status.
  StatusCode freeBufferMemory(uint64_t address) ZK_EXCLUDES(mutex_);

  // Unregisters the model: fails its queued tasks, ends its scheduler and
  // then frees its device memory. Acc_NoSuchModel or Acc_TaskQueueNotFound
  // when it was not (fully) registered; whatever exists is torn down anyway.
  StatusCode dispose(AcceleratedModel* model) ZK_EXCLUDES(mutex_);
  void disposeAll() ZK_EXCLUDES(mutex_);

  NPUWatchdog* findWatchdog(AcceleratedModel* model, CoreId core, uint8_t mode) ZK_EXCLUDES(mutex_);
  // Tells the model's scheduler, when it has one, that the request ended
  // (ModelScheduler::endRequest).
  void endRequest(AcceleratedModel* model, uint64_t requestId) ZK_EXCLUDES(mutex_);
  // A road of the model's own outside its scheduler (a run on the caller's
  // thread) locks a core through the scheduler (ModelScheduler::lockOutside):
  // none starts once the model's dispose has begun. Model_NotLaunched for a
  // model without one. The road holds the model's use lock, which the
  // scheduler outlives.
  StatusCode lockCoreFor(const AcceleratedModel* model, const std::vector<CoreId>& cores, uint8_t mode, CoreId* locked,
                         uint64_t* previousToken, uint64_t* token) ZK_EXCLUDES(mutex_);
  // The model's scheduler's slot handout (ModelScheduler::slotHandout); null
  // when it has none or the model is not registered. It lasts as long as
  // the scheduler: a request's own thread may use it until the request ends.
  SlotHandout* slotHandout(const AcceleratedModel* model) ZK_EXCLUDES(mutex_);
  // Tells the model's scheduler, when it has one, that the model's dispose
  // has begun (ModelScheduler::stop).
  void stopScheduler(AcceleratedModel* model) ZK_EXCLUDES(mutex_);
  // Ends the model's scheduler (joins its intake thread); Acc_NoSuchModel
  // when it has none.
  StatusCode removeScheduler(AcceleratedModel* model) ZK_EXCLUDES(mutex_);

  // The model pools' allocator: host buffers of the driver.
  StatusCode allocateHostMemory(void** ptr, uint64_t size) override;
  StatusCode freeHostMemory(void* ptr) override;
  StatusCode allocateModelMemory(uint64_t size, uint64_t* address, uint64_t requested);
  StatusCode freeModelMemory(uint64_t address);

  // Transfers of `count` bytes between host memory and device memory at
  // base + offset, through one bounce buffer of at most 1 MiB. `host` points
  // at the `count` bytes themselves; the offset applies to the device side
  // only.
  StatusCode dumpFromNPU(void* host, uint64_t base, uint64_t offset, uint64_t count);
  StatusCode loadToNPU(const void* host, uint64_t base, uint64_t offset, uint64_t count);
  StatusCode resetNPUMemory(uint64_t base, uint64_t offset, uint64_t count);

  Driver& driver() { return *driver_; }
  int deviceNumber() const { return deviceNumber_; }
  const DeviceConfig& config() const { return config_; }
  // What this kind of card offers; what differs between kinds is asked
  // here, never read off the device name above the device layer.
  DeviceCapabilities capabilities() const { return deviceCapabilities(config_.deviceName, config_.family); }
  // What the driver serving this card does differently (its family's).
  DriverCapabilities driverCapabilities() const { return quenlark::driverCapabilities(config_.family); }
  // Null when the description could not be built.
  const Platform* platform() const { return platform_ ? &*platform_ : nullptr; }

  // The NPU-resident data in this card's memory. The registry keeps them
  // without owning them: destroying the accelerator invalidates those still
  // alive (a warning says how many), and waits for those whose last handle
  // is going at that moment to unregister themselves, so that none uses the
  // card after it went. A repeat registration, and the unregistration of
  // data not registered, change nothing.
  void registerNPUData(const std::shared_ptr<ResidentData>& data) ZK_EXCLUDES(mutex_);
  void unregisterNPUData(ResidentData* data) ZK_EXCLUDES(mutex_);
  size_t npuDataCount() ZK_EXCLUDES(mutex_);

  // Pinned memory (acc_pinned_memory.cpp): device memory of this card
  // mapped into the process, `shape` elements of `dataType` (Uint8 or
  // Float32). Only cards with the pinned-memory capability have it. Never
  // null: a buffer that could not be had is unavailable and carries the
  // shape asked for, with the reason (logged) in `status`; nothing stays
  // allocated then.
  std::shared_ptr<PinnedMemoryImpl> allocatePinnedMemory(const std::vector<int64_t>& shape, DataType dataType,
                                                         StatusCode& status) ZK_EXCLUDES(mutex_);
  template <typename T>
  PinnedMemory<T> allocatePinnedMemory(const std::vector<int64_t>& shape, StatusCode& status) {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, uint8_t>);
    return PinnedMemory<T>(
        allocatePinnedMemory(shape, std::is_same_v<T, float> ? DataType::Float32 : DataType::Uint8, status));
  }
  // The last handle of a buffer of this card went: once no request uses it
  // any more, every launched model drops what it prepared for its address
  // and its memory is freed. Nothing for a buffer the card no longer keeps
  // (the accelerator's destruction took it).
  void releasePinnedMemory(PinnedMemoryImpl* memory) ZK_EXCLUDES(mutex_);
  // The buffers this card keeps.
  size_t pinnedMemoryCount() ZK_EXCLUDES(mutex_);

  // Registry views, for the model core and tests.
  std::vector<AcceleratedModel*> launchedModels();
  // The models whose ties are kept: registered, and not forgotten yet.
  size_t tiedModelCount() ZK_EXCLUDES(mutex_);
  bool hasTaskQueue(AcceleratedModel* model);
  // The model's queue, which its scheduler's intake thread pops; null when
  // the model has none. Already there when the scheduler is created.
  TaskQueue<Task>* taskQueue(AcceleratedModel* model);
  bool hasScheduler(AcceleratedModel* model);
  std::vector<MemoryRecord> modelMemory(AcceleratedModel* model);

 private:
  AcceleratorImpl(std::unique_ptr<Driver> driver, int devNo, const DeviceConfig& config);
  // Builds the hardware description of the configuration;
  // Driver_NotInitialized (logged) when it cannot be built.
  StatusCode buildPlatform();
  // Stores a new scheduler for the model and hands back the one it replaces,
  // for the caller to end once it has let go of the mutex.
  std::unique_ptr<ModelScheduler> installScheduler(AcceleratedModel* model) ZK_REQUIRES(mutex_);
  // Takes the model's scheduler out of the registry; null when it has none.
  std::unique_ptr<ModelScheduler> takeScheduler(AcceleratedModel* model) ZK_REQUIRES(mutex_);
  // The destruction's step for NPU-resident data: invalidates what is
  // alive, then waits until what was going has unregistered.
  void invalidateNPUData() ZK_EXCLUDES(mutex_);
  // The destruction's step for pinned memory: the buffers still alive are
  // invalidated and freed (a warning says how many), then those whose last
  // handle is going at that moment are waited for.
  void releaseSurvivingPinnedMemory() ZK_EXCLUDES(mutex_);
  void waitForNPUDataGone() ZK_EXCLUDES(mutex_);
  // Takes the model's memory records out of the registry.
  std::vector<MemoryRecord> takeModelMemory(AcceleratedModel* model) ZK_REQUIRES(mutex_);
  // Frees what takeModelMemory took, every piece whatever the driver throws
  // for one; the first exception comes out after the last piece.
  void freePieces(const std::vector<MemoryRecord>& pieces);

  // Destroyed last: everything above may still reach the card.
  std::unique_ptr<Driver> driver_;
  int deviceNumber_ = -1;
  RecursiveMutex mutex_;
  std::vector<AcceleratedModel*> models_ ZK_GUARDED_BY(mutex_);
  // The ties of the models that use the card, in order of registration:
  // from the registration to the end of the model's dispose, which outlasts
  // its entry in models_ (it still gives its pool's memory back).
  std::vector<std::shared_ptr<ModelTie>> ties_ ZK_GUARDED_BY(mutex_);
  std::map<AcceleratedModel*, std::unique_ptr<TaskQueue<Task>>> taskQueues_ ZK_GUARDED_BY(mutex_);
  std::map<AcceleratedModel*, std::unique_ptr<ModelScheduler>> schedulers_ ZK_GUARDED_BY(mutex_);
  std::map<AcceleratedModel*, std::vector<MemoryRecord>> modelMemory_ ZK_GUARDED_BY(mutex_);
  // Pinned memory and NPU-resident data, not owned: their handles keep them.
  // A pinned buffer's entry stays, marked, while its last handle releases
  // it, so that the destruction waits for that release to end.
  struct PinnedEntry {
    std::weak_ptr<PinnedMemoryImpl> memory;
    bool releasing = false;
  };
  std::map<PinnedMemoryImpl*, PinnedEntry> pinnedMemory_ ZK_GUARDED_BY(mutex_);
  // Signalled when a pinned buffer's entry goes, for the destruction.
  std::condition_variable_any pinnedGone_;
  std::map<ResidentData*, std::weak_ptr<ResidentData>> npuData_ ZK_GUARDED_BY(mutex_);
  // Signalled when NPU-resident data unregisters, for the destruction.
  std::condition_variable_any npuDataGone_;
  std::optional<Platform> platform_;
  DeviceConfig config_;
};

}  // namespace quenlark
