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
// of two. A Task that needs no slot from the manager and whose submitter
// waits for it alone (SubmitterRun) is handed back instead when a worker is
// free and nothing waits in the ready queue: the submitter runs it in that
// worker's stead, and no thread is woken either way. At most as many Tasks
// run at once as there are workers, handed-back ones included, so a Task
// queued behind one still waits its turn. One intake thread routes whatever
// the queue itself holds (what was queued before the scheduler attached,
// or after it detached);
// one activation thread gives pending Tasks a slot from the model's
// activation manager and passes them on; N workers pre-upload a
// slot-managed Task's inputs into its slot, lock a core through the Driver
// and hand the Task to that core's watchdog, which runs it, releases the
// core and settles the Task. The worker then returns the slot, or keeps it
// for the request's next bundle when the model's bundles share their
// activation areas.
// A worker that finds its next Task already waiting settles the one it has
// just run only once that next run has started (DeferredCompletion), so
// that the submitter it wakes does not hold up the core in between.
//
// Any fatal failure of a Task (no slot, failed pre-upload, failed core lock,
// no watchdog for the locked core, failed run) closes the model's task
// queue: the model refuses new Tasks until it is disposed and launched
// again. Every activation slot a Task took is returned on every path, and a
// stopping scheduler wakes the activation thread out of its wait for one.
//
// Lock order: the model queue's mutex (held while a push routes its Task)
// before the slot-map mutex before an internal queue's mutex; the runner
// mutex comes after the first two and nothing is taken under it; the
// activation manager's mutex is taken under no other but the model
// queue's. A worker holds a Task's DmaSyncManager mutex during the
// pre-upload, and takes each input buffer state's mutex under it.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"
#include "device/acc_impl.h"
#include "device/task.h"
#include "device/task_queue.h"
#include "exec/npu_watchdog.h"
#include "exec/watchdog_model_view.h"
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
  // Read from the Task's InferInfo when it comes in: the submitter's record
  // may be gone once the Task is settled, before its slot is returned.
  bool pinned = false;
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
  // Returns the activation slot the request's bundles share, when it still
  // holds one: a request that stops before its last bundle would otherwise
  // keep it for good. The caller has seen every Task of the request end.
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
  // Whether Tasks take their activation slots from the model's manager:
  // on cards that manage slots, for relocated models with activation
  // offsets, and for models whose requests keep a slot across bundles.
  bool slotManaged() const { return slotManaged_; }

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
  void assign(ScheduledTask& scheduled);
  // With `deferred` (a worker's), see NPUWatchdog::runTask: the completion
  // it holds is settled once this Task has started or has ended without a
  // run, and this Task's own may be kept in it.
  void runTask(ScheduledTask& scheduled, DeferredCompletion* deferred = nullptr);
  StatusCode preUploadInputs(Task& task, int32_t slot);
  // Writes buffer `buffer` of input `index` to the device address: through
  // the card's mapping on the direct path, otherwise the part's bytes.
  StatusCode preUploadBuffer(const Task& task, size_t index, const TrackedBuffer& buffer, uint64_t address,
                             int32_t slice);

  // Narrows the Task's candidate cores to the core its request's earlier
  // bundles ran on, when it has one among them.
  void keepToRequestCore(Task& task) ZK_EXCLUDES(slotMapMutex_);
  // Remembers the core for the request's later bundles while it keeps its
  // slot.
  void recordRequestCore(const Task& task, CoreId core) ZK_EXCLUDES(slotMapMutex_);
  // Pushes to the ready queue; a refused Task is failed and its slot
  // returned.
  void pushReady(ScheduledTask& scheduled);
  // Returns the Task's slot to the activation manager when it took one from
  // there, and forgets the request's shared slot; a slot the request no
  // longer holds is not returned twice.
  void returnSlot(const ScheduledTask& scheduled) ZK_EXCLUDES(slotMapMutex_);
  // The fatal end of a Task that the watchdog never took: slot returned,
  // Task failed, model queue closed.
  void abandon(ScheduledTask& scheduled);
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
  bool slotManaged_ = false;
  // Tasks of a model configured without activation slots are refused.
  bool emptyIoRefused_ = false;
  // The bundles of a request that keeps its slot run on one core.
  bool pinsCores_ = false;
  StatusCode status_ = StatusCode::OK;
  Mutex slotMapMutex_;
  // The slot of each request whose bundles share their activation areas,
  // from its first bundle's assignment until its last bundle has run.
  std::unordered_map<uint64_t, int32_t> slotByRequest_ ZK_GUARDED_BY(slotMapMutex_);
  // The core such a request's first bundle ran on, when each core holds
  // its activations in memory of its own; erased with the slot.
  std::unordered_map<uint64_t, CoreId> coreByRequest_ ZK_GUARDED_BY(slotMapMutex_);
  // Turns to run a Task, one per worker; the Tasks queued for a worker or
  // taken by one without a turn yet; and the handed-back Tasks not yet
  // run, which the destructor waits for (they hold the scheduler).
  Mutex runnerMutex_;
  std::condition_variable runnerFreed_;
  size_t freeRunnerTurns_ ZK_GUARDED_BY(runnerMutex_) = 0;
  size_t waitingForTurn_ ZK_GUARDED_BY(runnerMutex_) = 0;
  size_t handedBack_ ZK_GUARDED_BY(runnerMutex_) = 0;
  TaskQueue<ScheduledTask> pendingQueue_;
  TaskQueue<ScheduledTask> readyQueue_;
  std::thread intake_;
  std::thread activation_;
  std::vector<std::thread> workers_;
};

}  // namespace quenlark
