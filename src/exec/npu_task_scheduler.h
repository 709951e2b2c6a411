#pragma once

// The task scheduler of one launched model: it drains the model's task queue
// and runs every Task on a core of the card. The accelerator creates it at
// launch (through the model), asks it for watchdogs on behalf of the model
// core, and ends it at dispose. Submitters never talk to it: they wait on
// each Task's completion and output buffer states.
//
// Threads: the model's Tasks are routed either to the pending queue (they
// still need an activation slot) or straight to the ready queue. The
// scheduler is its queue's forwarder, so a submitter routes its own Task
// as it pushes it, and a free worker starts it after one hand-over instead
// of two; a Task whose slot is free takes it there and then, unless others
// already wait for one. A Task whose submitter waits for it alone
// (SubmitterRun) and that needs no slot or has one is handed back instead
// when a worker is free and nothing waits in the ready queue: the
// submitter runs it in that worker's stead, and no thread is woken either
// way. At most as many Tasks run at once as there are workers,
// handed-back ones included, so a Task queued behind one still waits its
// turn. One intake thread routes whatever the queue itself holds (what was
// queued before the scheduler attached, or after it detached); one
// activation thread gives pending Tasks a slot from the model's activation
// manager and passes them on; N workers pre-upload a Task's inputs into
// its slot where the model asks for that, lock a core through the Driver
// and hand the Task to that core's watchdog, which runs it, releases the
// core and settles the Task. The worker then returns the slot, or keeps it
// for the item's next part or, when the model's bundles share their
// activation areas, for the request's next bundle.
//
// Every Task that writes activations holds a slot of the model's
// activation manager for its run, the one slot handout of the model: a
// pinned or on-card run's caller holds slot 0 for it, every other Task
// takes one here. Slots are held per batch item of a request (a
// SlotHold): Tasks of one item (the parts that share its buffers, and on a
// model whose bundles share activation areas its later bundles) meet in
// one slot, and items that may run at once never share one. On a model
// whose cores keep their activations in memory of their own (one that is
// not relocated), a hold is a slot of one core, chosen with the slot: the
// item's Tasks all run there. Slots are taken before cores, on every road:
// a Task that locks a core first and finds none of its slots free lets
// the core go before it waits for one.
// A worker that finds its next Task already waiting settles the one it has
// just run only once that next run has started (DeferredCompletion), so
// that the submitter it wakes does not hold up the core in between.
//
// Any fatal failure of a Task (no slot, failed pre-upload, failed core lock,
// no watchdog for the locked core, a run that failed on the card) closes
// the model's task queue, before the Task is failed: the model refuses new
// Tasks until it is disposed and launched again. A Task that fails on its
// request's own data (an input its producer failed, a conversion on the
// direct road) fails alone, its cores and slot given back first, and the
// model serves on. Every activation slot a Task took is returned on every
// path, and a stopping scheduler wakes the activation thread out of its
// wait for one.
//
// Lock order: the model queue's mutex (held while a push routes its Task)
// before the slot-map mutex before an internal queue's mutex; the runner
// mutex comes after the first two and nothing is taken under it; the
// activation manager's mutex is taken under no other but the model
// queue's. A worker holds a Task's DmaSyncManager mutex during the
// pre-upload, and takes each input buffer state's mutex under it.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "base/thread_annotations.h"
#include "device/acc_impl.h"
#include "device/task.h"
#include "device/task_queue.h"
#include "exec/npu_watchdog.h"
#include "exec/watchdog_model_view.h"
#include "graph/activation_manager.h"
#include "quenlark/status_code.h"
#include "quenlark/type.h"

namespace quenlark {

// A Task on its way from the model's queue to a worker, with its activation
// slot: -1 while none is assigned, 0 for a pinned-memory request (whose
// submitter holds slot 0 of the manager until the Task has ended),
// otherwise the slot taken from the activation manager or shared by the
// request.
struct ScheduledTask {
  Task task;
  int32_t activationSlot = -1;
  // Counted in its item's slot hold until it ends.
  bool held = false;
  // Read from the Task's InferInfo when it comes in: the submitter's record
  // may be gone once the Task is settled, before its slot is returned.
  bool pinned = false;
  // The slot of its locked core's lane that a Task taking its slot after
  // the core holds for its run.
  std::optional<ActivationManager::LaneSlot> coreSlot;
};

class NPUTaskScheduler final : public ModelScheduler, private TaskQueue<Task>::Forwarder {
 public:
  // Builds the watchdogs and starts the threads for the model, whose queue
  // the accelerator keeps for `owner`. The view must outlive the scheduler.
  // Nothing is reported to the creator; status() tells what went wrong.
  NPUTaskScheduler(const WatchdogModelView& model, AcceleratorImpl& accelerator, AcceleratedModel& owner);
  // Precondition: the owner closed the model's queue and joined the intake
  // thread (when it has not, the queue is closed here). Fails every Task
  // still waiting in the scheduler's own queues, lets the workers finish
  // the Tasks they run, returns every activation slot still taken and
  // destroys the watchdogs. Returns once the longest running Task has
  // ended, even with every slot taken.
  ~NPUTaskScheduler() override;
  NPUTaskScheduler(const NPUTaskScheduler&) = delete;
  NPUTaskScheduler& operator=(const NPUTaskScheduler&) = delete;

  // The first watchdog, in creation order, of exactly this primary core
  // and core mode; null when there is none.
  NPUWatchdog* findWatchdog(CoreId core, uint8_t mode) override;
  // Waits for the intake thread, which ends once the model's queue is
  // closed and empty.
  void joinIntake() override;
  // Returns the activation slots the request's items still hold: a request
  // that stops before its last bundle would otherwise keep them for good.
  // The caller has seen every Task of the request end.
  void endRequest(uint64_t requestId) override ZK_EXCLUDES(slotMapMutex_);

  // How many workers run the Tasks of the model when its activation
  // manager has slotCount slots; 0 for a first bundle of an unknown core
  // mode.
  static size_t workerCountFor(const WatchdogModelView& model, int32_t slotCount);

  // OK, or why the scheduler runs less than the model asks for: a watchdog
  // that could not be built (Tasks locked on its core fail), or no queue,
  // no activation manager or no worker (every Task is refused).
  StatusCode status() const { return status_; }
  const std::vector<std::unique_ptr<NPUWatchdog>>& watchdogs() const { return watchdogs_; }
  size_t workerCount() const { return workers_.size(); }
  int32_t slotCount() const { return slotCount_; }
  // Whether a worker writes a Task's first inputs into its slot before it
  // locks a core (the watchdog writes them otherwise): on cards that manage
  // slots, for relocated models with activation offsets, and for models
  // whose requests keep a slot across bundles.
  bool preUploads() const { return preUploads_; }
  // The cores whose own slots the items take (one lane each: the model is
  // not relocated), or none when every core shares them.
  const std::vector<CoreId>& laneCores() const { return laneCores_; }

 private:
  // One watchdog per core or group of cores of each core mode the bundles
  // use; one that cannot be built is left out, logged.
  void createWatchdogs();

  // Routes a Task pushed into the model's queue, on the pushing thread.
  bool forward(Task& task) override;
  // Routes the Task; false, the Task still in `scheduled`, when routing
  // threw and the model's queue must close.
  bool admit(ScheduledTask& scheduled);

  // Thread bodies.
  void run();
  void assignActivations();
  void runWorker();

  // onSubmitter: called by a push on the submitting thread, which may take
  // the Task back.
  void route(ScheduledTask& scheduled, bool onSubmitter);
  // Hands a slot-free Task back to its submitter when it asked for that, a
  // worker's turn is free and no Task waits ahead of it; true when it did.
  bool handBack(ScheduledTask& scheduled);
  // A worker waits for a turn to run the Task it took from the ready
  // queue; a hand-back only takes a free turn.
  void takeRunnerTurn() ZK_EXCLUDES(runnerMutex_);
  // The same without waiting: false when no turn is free.
  bool tryTakeRunnerTurn() ZK_EXCLUDES(runnerMutex_);
  void giveRunnerTurn() ZK_EXCLUDES(runnerMutex_);
  // Pushes to the ready queue, counted as waiting for a turn until a worker
  // takes one for it; the queue's result.
  int enterReady(ScheduledTask& scheduled) ZK_EXCLUDES(runnerMutex_);
  // The activation thread's wait for a slot for the first Task of an item.
  void assign(ScheduledTask& scheduled);
  // The item's slot is `taken`: the Tasks parked in its hold go on to the
  // workers, and the first may run. False when the item had ended: the slot
  // is back and the first Task failed.
  bool holdSlot(ScheduledTask& scheduled, ActivationManager::LaneSlot taken);
  // The first Task of an item that has no slot yet.
  static bool awaitsSlot(const ScheduledTask& scheduled);
  enum class SlotNow : uint8_t { Taken, None, Ended };
  // A free slot for the item's first Task without waiting, unless items
  // already wait for one; Ended as holdSlot's false.
  SlotNow takeSlotAtOnce(ScheduledTask& scheduled);
  // Sends the first Task of an item to the activation thread, to wait there.
  void waitForSlot(ScheduledTask& scheduled);
  // With `deferred` (a worker's), see NPUWatchdog::runTask: the completion
  // it holds is settled once this Task has started or has ended without a
  // run, and this Task's own may be kept in it.
  void runTask(ScheduledTask& scheduled, DeferredCompletion* deferred = nullptr);
  // The steps of runTask, each logging its own failure.
  bool preUpload(Task& task, int32_t slot, bool& requestsOwn);
  std::optional<CoreId> lockCore(const Task& task, uint64_t& previousToken, uint64_t& token);
  void unlockCore(CoreId core, uint8_t mode);
  NPUWatchdog* watchdogFor(const Task& task, CoreId locked);
  // What the watchdog runs after a failed run of the Task (RunFailureHook).
  RunFailureHook endFailedRun(ScheduledTask& scheduled);
  // A slot of the lane of the `locked` core, in scheduled.coreSlot. When
  // none is free, the core is let go, the slot waited for, and the same
  // core locked again with new tokens (`locked` empty while none is held).
  // False, logged, once the model stops or the core cannot be had again.
  bool takeSlotOf(ScheduledTask& scheduled, std::optional<CoreId>& locked, uint64_t& previousToken, uint64_t& token,
                  DeferredCompletion* deferred);
  void releaseCoreSlot(ScheduledTask& scheduled);
  // requestsOwn is set when the failure is the request's data's (see
  // RunFailureHook): the Task ends alone.
  StatusCode preUploadInputs(Task& task, int32_t slot, bool& requestsOwn);
  // Writes buffer `buffer` of input `index` to the device address: through
  // the card's mapping on the direct path, otherwise the part's bytes.
  StatusCode preUploadBuffer(const Task& task, size_t index, const TrackedBuffer& buffer, uint64_t address,
                             int32_t slice, bool& requestsOwn);

  // Where a Task of an item stands with the item's slot hold, which
  // joinHold counts it in: First, it starts the hold and waits for the
  // item's slot; Parked, the hold has taken it (moved from `scheduled`) to
  // wait there for the slot its first Task waits for; Joined, it has the
  // item's slot; Ended, the item's Tasks ended with a failure (not counted).
  enum class Hold : uint8_t { First, Parked, Joined, Ended };
  Hold joinHold(ScheduledTask& scheduled) ZK_EXCLUDES(slotMapMutex_);
  // The lanes of the Task's candidate cores.
  std::vector<int32_t> lanesOf(const Task& task) const;
  // Narrows the Task's candidate cores to the lane's core, where it has it.
  void keepToLane(Task& task, int32_t lane) const;
  // After a run that went well: the hold ends once the parts of the item's
  // last bundle (any bundle, where bundles share nothing) have all run.
  void slotAfterRun(const ScheduledTask& scheduled) ZK_EXCLUDES(slotMapMutex_);
  void releaseHeld(ActivationManager::LaneSlot held);
  // Pushes to the ready queue; a refused Task is failed and its slot
  // returned.
  void pushReady(ScheduledTask& scheduled);
  // After a Task ended without a run or with a failure: the item's hold
  // ends, and its slot goes back to the manager once none of its Tasks
  // runs any more.
  void returnSlot(const ScheduledTask& scheduled) ZK_EXCLUDES(slotMapMutex_);
  // The end of a Task that the watchdog never took: model queue closed
  // (unless the failure is the request's own), slot returned, Task failed.
  void abandon(ScheduledTask& scheduled, bool requestsOwn = false);
  // Fails every element the queue still holds, returning their slots.
  void drain(TaskQueue<ScheduledTask>& queue);
  void closeModelQueue();

  AcceleratorImpl* accelerator_;
  const WatchdogModelView* model_;
  Driver* driver_;
  // The accelerator's; outlives the scheduler.
  TaskQueue<Task>* taskQueue_;
  std::vector<std::unique_ptr<NPUWatchdog>> watchdogs_;
  int32_t slotCount_ = 0;
  bool preUploads_ = false;
  // Tasks take a slot of their core's after locking it, not before.
  bool slotAfterLock_ = false;
  // Tasks of a model configured without activation slots are refused.
  bool emptyIoRefused_ = false;
  StatusCode status_ = StatusCode::OK;
  // For a model that is not relocated, the core of each lane of the
  // manager's slots: the primary cores of the watchdogs. Empty otherwise:
  // one lane for every core.
  std::vector<CoreId> laneCores_;
  // A batch item's hold on a slot, from its first Task's routing until its
  // last Task has ended.
  struct SlotHold {
    // Lane -1: taken on every lane.
    ActivationManager::LaneSlot slot{-1, ActivationManager::kClosed};
    // Whether the slot is taken; until then the first Task waits for it in
    // the pending queue, the others in `parked`.
    bool assigned = false;
    std::vector<ScheduledTask> parked;
    // Tasks counted in the hold that have not ended.
    int32_t tasks = 0;
    // Tasks of the item's last bundle that ran.
    int32_t lastRuns = 0;
    // No further Task of the item takes the slot.
    bool over = false;
  };
  // Request, first batch item, and the bundle where the model's bundles
  // share no activation area (-1 where they do: one hold for all bundles).
  using HoldKey = std::tuple<uint64_t, int32_t, int32_t>;
  HoldKey holdKeyOf(const Task& task) const;
  Mutex slotMapMutex_;
  std::map<HoldKey, SlotHold> holds_ ZK_GUARDED_BY(slotMapMutex_);
  // Turns to run a Task, one per worker; the Tasks queued for a worker or
  // taken by one without a turn yet; and the handed-back Tasks not yet
  // run, which the destructor waits for (they hold the scheduler).
  Mutex runnerMutex_;
  std::condition_variable runnerFreed_;
  size_t freeRunnerTurns_ ZK_GUARDED_BY(runnerMutex_) = 0;
  size_t waitingForTurn_ ZK_GUARDED_BY(runnerMutex_) = 0;
  size_t handedBack_ ZK_GUARDED_BY(runnerMutex_) = 0;
  // Items whose first Task waits in the pending queue or the activation
  // thread for a slot: while there are any, a new item waits behind them.
  std::atomic<int32_t> slotWaiters_{0};
  TaskQueue<ScheduledTask> pendingQueue_;
  TaskQueue<ScheduledTask> readyQueue_;
  std::thread intake_;
  std::thread activation_;
  std::vector<std::thread> workers_;
};

}  // namespace quenlark
