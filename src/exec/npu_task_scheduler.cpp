#include "exec/npu_task_scheduler.h"

#include <algorithm>
#include <climits>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/exception_status.h"
#include "device/submitter_run.h"
#include "device/task_completion.h"
#include "exec/core_address_table.h"
#include "exec/detail/task_endings.h"
#include "graph/activation_layout.h"
#include "graph/infer_info.h"
#include "graph/npu_op_desc.h"

namespace quenlark {

using detail::failTaskSafely;
using detail::logTaskException;

namespace {

bool isPinned(const Task& task) { return task.inferInfo != nullptr && task.inferInfo->pinnedMemory; }

bool isGlobalCore(const CoreId& core) { return core.core == Core::GlobalCore; }

// The scheduler whose model queue's push routes a Task on the calling
// thread, which holds that queue's mutex meanwhile (see abandon).
thread_local const NPUTaskScheduler* pushingInto = nullptr;

// Whether every input the Task writes has been converted already, so that
// the Task goes to the card without waiting for another thread.
bool inputsSettled(const Task& task) {
  for (const std::vector<TrackedBuffer>& list : task.inputBuffers)
    for (const TrackedBuffer& buffer : list)
      if (buffer.status && buffer.status->state.load(std::memory_order_acquire) == BufferStatus::kPending)
        return false;
  return true;
}

// The watchdogs' core lists of one core mode, in creation order.
std::vector<std::vector<CoreId>> watchdogCoresOf(uint8_t mode, const std::vector<CoreId>& targets) {
  std::vector<std::vector<CoreId>> groups;
  switch (mode) {
    case kCoreModeSingle:
      for (const CoreId& core : targets)
        if (!isGlobalCore(core)) groups.push_back({core});
      break;
    case kCoreModeMulti:
    case kCoreModeGlobal4:
      for (const CoreId& core : targets)
        if (isGlobalCore(core)) groups.push_back({core});
      break;
    case kCoreModeGlobal:
    case kCoreModeGlobal8: {
      std::vector<CoreId> globals;
      for (const CoreId& core : targets)
        if (isGlobalCore(core)) globals.push_back(core);
      std::sort(globals.begin(), globals.end());
      if (!globals.empty()) groups.push_back(std::move(globals));
      break;
    }
    default: break;
  }
  return groups;
}

}  // namespace

NPUTaskScheduler::NPUTaskScheduler(const WatchdogModelView& model, AcceleratorImpl& accelerator,
                                   AcceleratedModel& owner)
    : accelerator_(&accelerator),
      model_(&model),
      driver_(&accelerator.driver()),
      taskQueue_(accelerator.taskQueue(&owner)) {
  ActivationLayout* activations = model.activationLayout;
  // A relocated model with activation offsets keeps one copy of its
  // activation blocks for all its cores; any other keeps each core's apart.
  const bool sharedSlots = activations != nullptr && model.relocatable && activations->getActivationMode() != 0;
  if (activations != nullptr) {
    slotCount_ = activations->getSlotCount();
    const bool cardManaged = accelerator.driverCapabilities().managedActivationSlots || sharedSlots;
    // Whether the worker writes a Task's first inputs into its slot (the
    // watchdog writes them otherwise): on cards that manage slots, for
    // relocated models with activation offsets, and for models whose
    // requests keep a slot across bundles.
    preUploads_ = cardManaged || activations->isSharedActivation();
    // A model that keeps slots only for its requests' hand-overs has its
    // activations in place whatever slot count its configuration names.
    emptyIoRefused_ = cardManaged;
  }
  createWatchdogs();
  if (activations != nullptr) {
    placeLanes(sharedSlots);
    // The launch may run a model on fewer cores than its file names: a
    // request must still find, at each bundle, a place that reads what its
    // earlier bundles left on the card.
    std::vector<std::pair<CoreId, uint8_t>> placed;
    for (const Place& place : places_) placed.emplace_back(place.core, place.mode);
    if (const StatusCode served = activations->checkHandOverPlaces(placed);
        served != StatusCode::OK && status_ == StatusCode::OK)
      status_ = served;
    const std::set<uint8_t> modes(model.bundleCoreModes.begin(), model.bundleCoreModes.end());
    holdsAcrossModes_ = activations->isSharedActivation() && modes.size() > 1;
    writesHandOver_.assign(model.opDescs.size(), false);
    roadUnfollowed_.clear();
    for (size_t r = 0; r < model.roads.size(); ++r) {
      const std::vector<int32_t>& bundles = model.roads[r].bundles;
      std::vector<int32_t>& unfollowed = roadUnfollowed_.emplace_back(1, 0);
      for (size_t k = 0; k < bundles.size(); ++k) {
        unfollowed.push_back(unfollowed.back() + (activations->followsSlots(bundles[k], bundles[k]) ? 0 : 1));
        for (const HandOverPlaces& handOver :
             activations->handOversInto(static_cast<int32_t>(r), static_cast<int32_t>(k)))
          if (handOver.writer >= 0 && static_cast<size_t>(handOver.writer) < writesHandOver_.size())
            writesHandOver_[static_cast<size_t>(handOver.writer)] = true;
      }
    }
    for (const size_t p : eachPlace(everyPlace_)) {
      PlaceSet sharing = 0;
      for (const size_t q : eachPlace(everyPlace_))
        if (holdsAcrossModes_ || (places_[q].lanes & places_[p].lanes) != 0) sharing |= placeBit(q);
      sharingLanes_.push_back(sharing);
    }
    // A slot came back where somebody waits: the lobby looks around.
    handout_ = std::make_unique<SlotHandout>(laneCount_, slotCount_, [this] { wakeLobby(); });
    {
      LockGuard lock(lobbyMutex_);
      attemptsAt_.assign(places_.size(), 0);
    }
    LockGuard lock(heldMutex_);
    lastGrantAt_.assign(places_.size(), 0);
  }

  if (taskQueue_ == nullptr) {
    SPDLOG_ERROR("The model has no task queue on this device: its scheduler runs nothing.");
    status_ = StatusCode::InternalError;
    return;
  }
  size_t workers = activations == nullptr ? 0 : workerCountFor(model, slotCount_);
  // A Task that waits in the lock for a core another user holds keeps a
  // worker (one per place at most, see Gate): the others' places still
  // have workers then.
  if (workers != 0) workers = std::max(workers, places_.size());
  if (places_.size() > kMostPlaces) {
    // No card has that many watchdogs; the sets of places could not name
    // them all.
    SPDLOG_ERROR("The model has {} places to run at; a scheduler keeps {} apart.", places_.size(), kMostPlaces);
    workers = 0;
  }
  {
    LockGuard lock(gateMutex_);
    gates_.resize(places_.size());
  }
  if (workers == 0) {
    // Tasks would wait in the ready queue for ever: the model refuses
    // them instead, and the ones already queued are failed.
    SPDLOG_ERROR("No worker can run the tasks of this model (core mode {} of bundle 0, {} activation slot(s){}).",
                 model.bundleCoreModes.empty() ? -1 : int{model.bundleCoreModes[0]}, slotCount_,
                 activations == nullptr ? ", no activation layout" : "");
    status_ = StatusCode::InternalError;
    closeModelQueue();
    readyQueue_.close();
  }
  {
    LockGuard lock(runnerMutex_);
    freeRunnerTurns_ = workers;
  }
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { runWorker(); });
  // Before the intake thread starts: while attached, the queue holds
  // nothing, so no Task it forwards overtakes one the intake thread holds.
  taskQueue_->attachForwarder(*this);
  intake_ = std::thread([this] { run(); });
  activation_ = std::thread([this] { keepLobby(); });
}

void NPUTaskScheduler::stop() {
  // No lock starts from here on: what the workers hold up is the locks
  // already in progress, each of which the card answers within its cap.
  stopping_.store(true, std::memory_order_release);
  // Nothing that waits without a worker runs any more: the Tasks in the
  // lobby and at the places' gates fail now, not once the locks in
  // progress have ended. A lock attempt that comes back finds nobody to
  // serve, and a refusal it hears marks nothing.
  std::vector<ScheduledTask> stranded;
  {
    LockGuard lock(lobbyMutex_);
    lobbyClosed_ = true;
    stranded.swap(lobby_);
    inLobby_.store(0, std::memory_order_release);
  }
  {
    LockGuard lock(gateMutex_);
    for (Gate& gate : gates_)
      for (ScheduledTask& waiting : gate.line) stranded.push_back(std::move(waiting));
    gates_.clear();
  }
  failAll(stranded);
}

NPUTaskScheduler::~NPUTaskScheduler() {
  stop();
  // No push reaches the scheduler's queues from here on.
  if (taskQueue_ != nullptr) taskQueue_->detachForwarder(*this);
  if (intake_.joinable()) {
    // The owner should have done this; a running intake thread would keep
    // feeding the queues being closed below.
    closeModelQueue();
    intake_.join();
  }
  readyQueue_.close();
  drain(readyQueue_);
  {
    LockGuard lock(wakeMutex_);
    keeperStopped_ = true;
    lobbyChanged_.notify_all();
  }
  for (std::thread& worker : workers_) worker.join();
  {
    // A submitter runs what it was handed back before its request ends, and
    // a model is disposed only once no request runs; this only keeps the
    // scheduler alive under a Task that would break that rule.
    UniqueLock lock(runnerMutex_);
    runnerFreed_.wait(lock.native(), [this]() ZK_NO_THREAD_SAFETY_ANALYSIS { return handedBack_ == 0; });
  }
  // The activation thread may be on its way with waiters it called; they
  // find the lobby and the handout closed.
  if (handout_) handout_->close();
  if (activation_.joinable()) activation_.join();
  {
    // What a push left to the activation thread it has not ended.
    std::vector<ScheduledTask> abandoned;
    {
      LockGuard lock(wakeMutex_);
      abandoned.swap(abandonedOnPush_);
    }
    abandonAll(abandoned);
  }
  std::map<HoldKey, SlotHold> kept;
  {
    LockGuard lock(slotMapMutex_);
    kept.swap(holds_);
  }
  // No Task runs any more, and the handout goes with the scheduler: what
  // still waited in a hold for its slot or its place fails.
  for (auto& [key, hold] : kept) {
    for (ScheduledTask& next : hold.parked) failTaskSafely(next.task);
    for (auto& [bundle, waiting] : hold.awaitingPlace)
      for (ScheduledTask& next : waiting) failTaskSafely(next.task);
  }
  for (std::unique_ptr<NPUWatchdog>& watchdog : watchdogs_) watchdog.reset();
}

size_t NPUTaskScheduler::workerCountFor(const WatchdogModelView& model, int32_t slotCount) {
  const size_t slots = slotCount > 0 ? static_cast<size_t>(slotCount) : 0;
  const size_t targets = model.targetCores.size();
  if (model.relocatable) return model.supportBatchLLM ? targets : slots;
  if (model.bundleCoreModes.empty()) return 0;
  switch (model.bundleCoreModes[0]) {
    case kCoreModeSingle: return slots * targets;
    // Both clusters with all their cores and global cores.
    case kCoreModeMulti:
    case kCoreModeGlobal4: return targets == 10 ? 2 * slots : slots;
    case kCoreModeGlobal:
    case kCoreModeGlobal8: return slots;
    default: return 0;
  }
}

void NPUTaskScheduler::createWatchdogs() {
  const std::set<uint8_t> modes(model_->bundleCoreModes.begin(), model_->bundleCoreModes.end());
  for (const uint8_t mode : modes) {
    for (std::vector<CoreId>& cores : watchdogCoresOf(mode, model_->targetCores)) {
      const CoreId primary = cores.front();
      Result<std::unique_ptr<NPUWatchdog>> watchdog =
          NPUWatchdog::create(*model_, *accelerator_, mode, std::move(cores), 0);
      if (!watchdog) {
        // It has said why; Tasks locked on its core fail instead of
        // running on a half-built watchdog.
        SPDLOG_ERROR("No watchdog for core 0x{:x} in core mode {}: tasks locked on it will fail.",
                     packedCoreId(primary), mode);
        if (status_ == StatusCode::OK) status_ = watchdog.status();
        continue;
      }
      watchdogs_.push_back(std::move(watchdog).value());
    }
  }
}

void NPUTaskScheduler::placeLanes(bool shared) {
  // A memory by where it starts; a core no descriptor gives one for is a
  // memory of its own.
  std::map<std::pair<bool, uint64_t>, size_t> memories;
  const auto laneOf = [&](CoreId core) {
    std::pair<bool, uint64_t> memory{false, packedCoreId(core)};
    for (const NPUOpDesc& desc : model_->opDescs) {
      const auto it = desc.coreRegisters.find(core);
      if (it == desc.coreRegisters.end()) continue;
      memory = {true, it->second.ddr};
      break;
    }
    return memories.try_emplace(memory, memories.size()).first->second;
  };
  const std::set<uint8_t> modes(model_->bundleCoreModes.begin(), model_->bundleCoreModes.end());
  for (const uint8_t mode : modes) {
    for (const std::vector<CoreId>& cores : watchdogCoresOf(mode, model_->targetCores)) {
      Place place{cores.front(), mode, {}, 0};
      for (const CoreId& core : cores)
        if (std::find(place.clusters.begin(), place.clusters.end(), core.cluster) == place.clusters.end())
          place.clusters.push_back(core.cluster);
      // Slot k of one memory and slot k of another are different memory;
      // cores that share one (a cluster's first core and its global core)
      // share its slots.
      for (const CoreId& core : addressCoresOf(mode, cores, model_->targetCores, cores.front()))
        if (!shared) place.lanes |= SlotHandout::lane(laneOf(core) % SlotHandout::kMostLanes);
      places_.push_back(std::move(place));
    }
  }
  laneCount_ = shared ? 1 : std::max<size_t>(memories.size(), 1);
  // More memories than a handout has lanes cannot happen on a card; they
  // would share lanes above, so every place holds its slot everywhere.
  if (shared || laneCount_ > SlotHandout::kMostLanes) {
    laneCount_ = 1;
    for (Place& place : places_) place.lanes = SlotHandout::lane(0);
  }
  // More places than a set names leave the model without workers.
  everyPlace_ = places_.size() >= kMostPlaces ? ~PlaceSet{0} : placeBit(places_.size()) - 1;
}

NPUWatchdog* NPUTaskScheduler::findWatchdog(CoreId core, uint8_t mode) {
  for (const std::unique_ptr<NPUWatchdog>& watchdog : watchdogs_)
    if (watchdog->primaryCore() == core && watchdog->coreMode() == mode) return watchdog.get();
  return nullptr;
}

void NPUTaskScheduler::joinIntake() {
  if (intake_.joinable()) intake_.join();
}

void NPUTaskScheduler::closeModelQueue() {
  if (taskQueue_ != nullptr) taskQueue_->close();
}

bool NPUTaskScheduler::forward(Task& task) {
  struct Pushing {
    explicit Pushing(const NPUTaskScheduler* scheduler) : outer(std::exchange(pushingInto, scheduler)) {}
    ~Pushing() { pushingInto = outer; }
    const NPUTaskScheduler* outer;
  } pushing(this);
  ScheduledTask scheduled;
  scheduled.task = std::move(task);
  if (admit(scheduled)) return true;
  // The queue closes and the push is refused: the submitter keeps its Task
  // and drops it, and nobody waits for it.
  task = std::move(scheduled.task);
  return false;
}

bool NPUTaskScheduler::admit(ScheduledTask& scheduled) {
  try {
    route(scheduled, true);
    return true;
  } catch (...) {
    // Routing moves the Task only into a queue or an item's hold that took
    // it, neither of which throws after taking it: the Task is still here.
    logTaskException("the routing of a task", scheduled.task.bundleIndex);
    return false;
  }
}

void NPUTaskScheduler::run() {
  for (;;) {
    ScheduledTask scheduled;
    if (taskQueue_->pop(scheduled.task) != StatusCode::OK) return;
    bool routed = false;
    try {
      route(scheduled, false);
      routed = true;
    } catch (...) {
      logTaskException("the routing of a task", scheduled.task.bundleIndex);
    }
    if (!routed) {
      closeModelQueue();
      failTaskSafely(scheduled.task);
    }
  }
}

void NPUTaskScheduler::route(ScheduledTask& scheduled, bool onSubmitter) {
  Task& task = scheduled.task;
  scheduled.pinned = isPinned(task);
  // A supplementary run writes no activations.
  if (task.supplementary || !handout_) {
    if (onSubmitter && handBack(scheduled)) return;
    pushReady(scheduled);
    return;
  }
  // Pinned memory lies outside the activation areas: a model configured
  // without them still runs on it.
  if (!scheduled.pinned && emptyIoRefused_ && model_->configuredActivationSlots == 0) {
    SPDLOG_ERROR(
        "This model was created with ModelConfig::setActivationSlots(0) (empty I/O): its input/output activations "
        "are not allocated in NPU DDR. Only NPUData and PinnedMemory inference are supported. Use the NPUData infer "
        "overloads or Model::inferPinnedMemory().");
    failTaskSafely(task);
    return;
  }
  const auto bundle = static_cast<size_t>(task.bundleIndex);
  scheduled.leadsPlace = bundle < writesHandOver_.size() && writesHandOver_[bundle];
  switch (joinHold(scheduled)) {
    case Hold::Joined: pushReady(scheduled); return;
    case Hold::Parked: return;
    case Hold::Ended: failTaskSafely(task); return;
    case Hold::First: break;
  }
  if (!scheduled.slotBeforeCore) {
    // Its slot comes with its core: it waits in the lobby, where locks are
    // tried for it at the places with a slot for it.
    task.submitterRun = nullptr;
    waitInLobby(scheduled);
    return;
  }
  switch (takeSlotAtOnce(scheduled)) {
    case SlotNow::Taken:
      if (!(onSubmitter && handBack(scheduled))) pushReady(scheduled);
      return;
    case SlotNow::Ended: failTaskSafely(task); return;
    case SlotNow::None:
      // It waits for a worker as for a slot, in the handout's line: the
      // worker that takes it, as a run ends, finds that run's slot free.
      // Holds that come meanwhile leave that slot to it.
      pushReady(scheduled);
      return;
  }
}

bool NPUTaskScheduler::handBack(ScheduledTask& scheduled) {
  SubmitterRun* const submitter = scheduled.task.submitterRun;
  scheduled.task.submitterRun = nullptr;
  if (submitter == nullptr || !submitter->onSubmitter() || submitter->held()) return false;
  auto held = std::make_shared<ScheduledTask>();
  {
    // A Task queued for a worker, or taken by one that waits for its turn,
    // came first: it goes first.
    LockGuard lock(runnerMutex_);
    if (waitingForTurn_ != 0 || freeRunnerTurns_ == 0) return false;
    --freeRunnerTurns_;
    ++handedBack_;
  }
  *held = std::move(scheduled);
  submitter->hold([this, held](bool run) {
    if (run) {
      runTask(*held);
    } else {
      failUnrun(*held);
    }
    LockGuard lock(runnerMutex_);
    ++freeRunnerTurns_;
    --handedBack_;
    // A worker may wait for the turn, the destructor for the last hand-back.
    runnerFreed_.notify_all();
  });
  return true;
}

bool NPUTaskScheduler::tryTakeRunnerTurn() {
  LockGuard lock(runnerMutex_);
  if (freeRunnerTurns_ == 0) return false;
  --freeRunnerTurns_;
  --waitingForTurn_;
  return true;
}

void NPUTaskScheduler::takeRunnerTurn() {
  UniqueLock lock(runnerMutex_);
  runnerFreed_.wait(lock.native(), [this]() ZK_NO_THREAD_SAFETY_ANALYSIS { return freeRunnerTurns_ > 0; });
  --freeRunnerTurns_;
  --waitingForTurn_;
}

int NPUTaskScheduler::enterReady(ScheduledTask& scheduled) {
  {
    LockGuard lock(runnerMutex_);
    ++waitingForTurn_;
  }
  const int pushed = readyQueue_.push(std::move(scheduled));
  if (pushed != TaskQueue<ScheduledTask>::kPushed) {
    LockGuard lock(runnerMutex_);
    --waitingForTurn_;
  }
  return pushed;
}

void NPUTaskScheduler::giveRunnerTurn() {
  LockGuard lock(runnerMutex_);
  ++freeRunnerTurns_;
  runnerFreed_.notify_all();
}

void NPUTaskScheduler::pushReady(ScheduledTask& scheduled) {
  if (enterReady(scheduled) == TaskQueue<ScheduledTask>::kPushed) return;
  failUnrun(scheduled);
}

void NPUTaskScheduler::runWorker() {
  // The completion of the Task this worker ran last stays unsettled while
  // the worker prepares the next Task that is already here (see
  // DeferredCompletion). It is settled before the worker waits for anything:
  // a Task to come, a turn, inputs another thread still converts or a slot
  // another holds, either of which may be that very submitter's, and a
  // lock (lockCore).
  DeferredCompletion finished;
  for (;;) {
    ScheduledTask scheduled;
    if (!finished.pending() || !readyQueue_.tryPop(scheduled)) {
      finished.settle();
      if (readyQueue_.pop(scheduled) != StatusCode::OK) return;
    }
    // A Task handed back to its submitter may hold this worker's turn.
    if (!tryTakeRunnerTurn()) {
      finished.settle();
      takeRunnerTurn();
    }
    if (awaitsSlot(scheduled)) {
      const SlotNow slot = takeSlotAtOnce(scheduled);
      if (slot != SlotNow::Taken) {
        afterSlotTake(scheduled, slot);
        giveRunnerTurn();
        continue;
      }
    }
    if (!inputsSettled(scheduled.task)) finished.settle();
    runTask(scheduled, &finished);
    giveRunnerTurn();
  }
}

void NPUTaskScheduler::runTask(ScheduledTask& scheduled, DeferredCompletion* deferred) {
  if (scheduled.attempt) return runAttempt(scheduled, deferred);
  Task& task = scheduled.task;
  // The gate of the Task's place once it has it, passed on as soon as the
  // lock has answered, on every road.
  struct GateTurn {
    NPUTaskScheduler& scheduler;
    size_t place = 0;
    bool held = false;
    void pass(bool refused = false) {
      if (std::exchange(held, false)) scheduler.passGate(place, refused);
    }
    ~GateTurn() { pass(); }
  } gateTurn{*this, scheduled.gate.value_or(0), scheduled.gate.has_value()};
  scheduled.gate.reset();
  // The one end of every road that does not reach a core: nothing of this
  // Task goes to the card, what the worker kept is settled, and the Task
  // abandoned.
  const auto giveUp = [&](bool requestsOwn) {
    if (deferred != nullptr) deferred->settle();
    abandon(scheduled, requestsOwn);
  };
  try {
    // Every Task that writes activations has its slot by now: a first Task
    // whose slot comes with its core is run by a lock attempt.
    if (!task.supplementary && scheduled.slot == -1) {
      SPDLOG_ERROR("Relocation support model requires predetermined activation index.");
      return giveUp(false);
    }
    const bool uploads = preUploads_ && !task.supplementary;
    // The inputs go into the slot before the core where the slot is the
    // same memory whichever candidate the Task locks.
    const bool uploadFirst = uploads && (scheduled.pinned || scheduled.slotBeforeCore);
    bool requestsOwn = false;
    if (uploadFirst && !scheduled.preUploaded) {
      if (!preUpload(task, scheduled.slot, requestsOwn)) return giveUp(requestsOwn);
      scheduled.preUploaded = true;
    }
    // A Task that may run at one place alone waits in the lock only when
    // nobody else does there: one whose core another user holds keeps a
    // worker, the rest wait at the gate without one.
    if (!gateTurn.held) {
      if (const std::optional<size_t> place = gateOf(task)) {
        if (!enterGate(*place, scheduled)) {
          if (deferred != nullptr) deferred->settle();
          return;
        }
        gateTurn.place = *place;
        gateTurn.held = true;
      }
    }
    uint64_t previousToken = 0, token = 0, grantsBefore = 0;
    const Result<CoreId> locked =
        lockCore(task.candidateCores, task.coreMode, deferred, previousToken, token, grantsBefore);
    if (!locked && locked.status() == kStopping) {
      SPDLOG_ERROR("No core for a task of bundle {}: the model is being stopped.", task.bundleIndex);
      gateTurn.pass();
      return giveUp(false);
    }
    if (!locked) {
      SPDLOG_ERROR("Failed to lock a core for bundle {} in core mode 0x{:x}: {}.", task.bundleIndex, task.coreMode,
                   static_cast<int>(locked.status()));
      // Its places stayed claimed past the card's cap; the Tasks kept to
      // them at the gate fail with it.
      markHeld(placesOf(task), grantsBefore);
      gateTurn.pass(true);
      return giveUp(false);
    }
    gateTurn.pass();
    runLocked(scheduled, *locked, previousToken, token, deferred);
  } catch (...) {
    logTaskException("the run of a task", task.bundleIndex);
    giveUp(false);
  }
}

void NPUTaskScheduler::runLocked(ScheduledTask& scheduled, CoreId locked, uint64_t previousToken, uint64_t token,
                                 DeferredCompletion* deferred) {
  Task& task = scheduled.task;
  bool handedOver = false;
  const auto giveUp = [&](bool requestsOwn) {
    if (deferred != nullptr) deferred->settle();
    unlockCore(locked, task.coreMode);
    abandon(scheduled, requestsOwn);
  };
  try {
    NPUWatchdog* watchdog = watchdogFor(task, locked);
    if (watchdog == nullptr) return giveUp(false);
    // Where the Tasks of its hold that follow it must run.
    if (scheduled.leadsPlace) notePlace(scheduled, locked);
    const bool uploads = preUploads_ && !task.supplementary;
    if (uploads && !scheduled.preUploaded) {
      // Where the core it holds reads them.
      task.candidateCores = {locked};
      bool requestsOwn = false;
      if (!preUpload(task, scheduled.slot, requestsOwn)) return giveUp(requestsOwn);
    }
    if (uploads) task.inputsPreUploaded = true;
    // From here on the watchdog releases the cores and settles the Task.
    handedOver = true;
    if (watchdog->runTask(task, scheduled.slot, previousToken, token, deferred, endFailedRun(scheduled)) ==
        StatusCode::OK)
      slotAfterRun(scheduled);
  } catch (...) {
    logTaskException("the run of a task", task.bundleIndex);
    if (!handedOver) return giveUp(false);
    // What the watchdog left is not known: its cores and slot stay as they
    // are, and the model must be launched again.
    if (deferred != nullptr) deferred->settle();
    closeModelQueue();
    failTaskSafely(task);
  }
}

bool NPUTaskScheduler::preUpload(Task& task, int32_t slot, bool& requestsOwn) {
  const StatusCode status = preUploadInputs(task, slot, requestsOwn);
  if (status == StatusCode::OK) return true;
  if (model_->relocatable) {
    SPDLOG_ERROR("Failed to preupload inputs for relocatable model");
  } else {
    SPDLOG_ERROR("Failed to write the inputs of a task of bundle {} into activation slot {} before its run: {}.",
                 task.bundleIndex, slot, statusCodeToString(status));
  }
  return false;
}

Result<CoreId> NPUTaskScheduler::lockCore(const std::vector<CoreId>& cores, uint8_t mode, DeferredCompletion* deferred,
                                          uint64_t& previousToken, uint64_t& token, uint64_t& grantsBefore) {
  // The finished request the worker kept waits for no lock, which may wait
  // for another holder of the core.
  if (deferred != nullptr) deferred->settle();
  if (stopping_.load(std::memory_order_acquire)) return kStopping;
  {
    LockGuard lock(heldMutex_);
    grantsBefore = grants_;
  }
  CoreId locked{Cluster::Error, Core::Error};
  if (const StatusCode status = driver_->lockCore(cores, &locked, mode, &previousToken, &token);
      status != StatusCode::OK)
    return status;
  noteGranted(locked, mode);
  return locked;
}

StatusCode NPUTaskScheduler::lockOutside(const std::vector<CoreId>& cores, uint8_t mode, CoreId* locked,
                                         uint64_t* previousToken, uint64_t* token) {
  uint64_t grantsBefore = 0;
  const Result<CoreId> granted = lockCore(cores, mode, nullptr, *previousToken, *token, grantsBefore);
  if (!granted) return granted.status() == kStopping ? StatusCode::Model_NotLaunched : granted.status();
  *locked = *granted;
  return StatusCode::OK;
}

void NPUTaskScheduler::unlockCore(CoreId core, uint8_t mode) {
  if (driver_->unlockCore(core, mode) != StatusCode::OK) SPDLOG_ERROR("Failed to unlock core 0x{:x}.", packedCoreId(core));
}

NPUWatchdog* NPUTaskScheduler::watchdogFor(const Task& task, CoreId locked) {
  NPUWatchdog* watchdog = findWatchdog(locked, task.coreMode);
  if (watchdog == nullptr)
    SPDLOG_ERROR(
        "No NPUWatchdog is in charge of core 0x{:x} with core mode 0x{:x}. The target cores of bundle {} do not "
        "match the created watchdogs.",
        packedCoreId(locked), task.coreMode, task.bundleIndex);
  return watchdog;
}

RunFailureHook NPUTaskScheduler::endFailedRun(ScheduledTask& scheduled) {
  // Runs once the cores are free and before the Task is failed: whoever
  // hears of the failure finds the launch ended, or the slot back.
  return [this, &scheduled](bool requestsOwn) {
    if (!requestsOwn) {
      SPDLOG_ERROR("A fatal error occurred while executing the NPU task. Please dispose of the model and relaunch it");
      closeModelQueue();
    }
    returnSlot(scheduled);
  };
}

void NPUTaskScheduler::failUnrun(ScheduledTask& scheduled) {
  if (scheduled.attempt) {
    dropAttempt(*scheduled.attempt);
    return;
  }
  returnSlot(scheduled);
  failTaskSafely(scheduled.task);
}

void NPUTaskScheduler::endUnrun(ScheduledTask& scheduled) {
  try {
    failUnrun(scheduled);
  } catch (...) {
    logTaskException("the end of a task", scheduled.task.bundleIndex);
    failTaskSafely(scheduled.task);
  }
}

void NPUTaskScheduler::abandon(ScheduledTask& scheduled, bool requestsOwn) {
  if (!requestsOwn && pushingInto == this) {
    // The pushing thread holds the model queue's mutex, which the close
    // takes: the activation thread closes the queue and fails the Task.
    LockGuard lock(wakeMutex_);
    abandonedOnPush_.push_back(std::move(scheduled));
    lobbyWoken_ = true;
    lobbyChanged_.notify_one();
    return;
  }
  // Closed first: a submitter that sees the failure finds the model closed.
  if (!requestsOwn) closeModelQueue();
  failUnrun(scheduled);
}

void NPUTaskScheduler::abandonAll(std::vector<ScheduledTask>& tasks) {
  if (tasks.empty()) return;
  closeModelQueue();
  failAll(tasks);
}

void NPUTaskScheduler::drain(TaskQueue<ScheduledTask>& queue) {
  ScheduledTask scheduled;
  while (queue.pop(scheduled) == StatusCode::OK) failUnrun(scheduled);
}

void NPUTaskScheduler::failAll(std::vector<ScheduledTask>& tasks) {
  for (ScheduledTask& scheduled : tasks) failUnrun(scheduled);
  tasks.clear();
}

}  // namespace quenlark
