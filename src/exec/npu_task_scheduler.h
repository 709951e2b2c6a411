#pragma once

// The task scheduler of one launched model: it drains the model's task queue
// and runs every Task on a core of the card. The accelerator creates it at
// launch (through the model), asks it for watchdogs on behalf of the model
// core, and ends it at dispose. Submitters never talk to it: they wait on
// each Task's completion and output buffer states.
//
// Holds: every Task that writes activations runs in an activation slot
// (exec/slot_handout.h), and the Tasks that share a request's buffers share
// one: a batch item's Tasks (the parts cut from its RMEM value sets, which
// share its buffers and their DmaSyncManager: the first run writes the
// inputs, the last one reads the outputs) and, on a model whose bundles
// hand tensors over on the card, the later steps of its road (the bundles
// its layer graph names, in its order: Task::onRoad). They hold the slot
// together (a SlotHold), from the routing of the first of them until the
// last step's have ended. Items that may run at once hold slots of their own. A run on
// pinned memory holds slot 0, whose copy its program copies name; the runs
// on the caller's own thread (data on the card, the card's executor) take a
// slot of the same handout there (HeldSlot); a supplementary run writes no
// activations and holds nothing.
//
// Places and lanes: a Task runs at a place, the primary core of a watchdog
// of its core mode that its lock can be granted (a local core in Single
// mode, the cluster's global core in a cluster mode); a place's runs write
// the memory of its address cores (the core itself, the cluster's local
// cores for Multi), and a slot is held on the lanes of that memory, where
// each core keeps activations of its own. The Tasks of a hold run where the
// first ran, or, where a request's hold spans bundles of several core modes,
// at places of their own mode that share its memory; such a hold takes its
// slot on every lane.
//
// The first Task of a hold takes the slot, and holds one only with a core
// it was granted or where the slot's memory does not depend on the core.
// Where it does not (every place the Task may run at has the same lanes),
// it takes it before any core: on the submitting thread when one is free
// and no waiter came first, else in the lobby. Where it does, it waits in
// the lobby, in the handout's line on all its places' lanes, with neither
// core nor worker, and locks are tried for it (LockAttempt): a worker locks
// among the places where a slot it may take is free now, and whichever of
// its attempts is granted first serves it (or, should it have been served
// meanwhile, the first waiter in line that fits that place; nobody: the
// core goes back unused, and its watchdog keeps the lock as its own, so
// that its next run loads nothing again). A slot that comes back where
// it waits brings an attempt at that place, even while an earlier one still
// waits in the lock for a core another user holds: no request waits for a
// core while another it may use is free with a slot for it. Waiting costs
// no lock: attempts are made only for slots that are free, no more that
// may take a place's slots than it has free (places that share a lane,
// such as a core and its cluster's global core, count each other's
// attempts), and a waiter that finds no slot free for it stands in the
// handout's line until one comes back. An attempt that nobody in the
// lobby may use any more by the time a worker takes it locks nothing. A
// place whose lock was refused (claimed past the card's cap) is held
// elsewhere until a lock there is granted, whoever asked (a refusal of a
// lock that began before a grant there marks nothing): meanwhile it
// gets one attempt at a time (a probe) for all who want it, and a waiter
// fails, as a refused lock fails a Task, once every place it may run at
// is held elsewhere now and was refused since it came. A waiter holds up
// only the holders that would take the slot it waits for.
// Nothing ever waits for a slot while it holds a core: holders of slot 0 on
// the caller's thread take their slot before their cores too. Joining Tasks
// wait in the hold until it has its slot, never behind another hold's
// wait, then go straight to the workers.
//
// Where a request's Tasks run: each later Task of a hold at a place its
// hold allows. A reader of what an earlier step of its road left on the
// card, where that step's run wrote it (ActivationLayout's hand-overs into
// the step; a bundle the road runs twice, its run at that step); beside the
// first Task, at a place sharing memory with its place, where there is
// one: before the hand-overs choose where its bundles share one core mode
// (its slot is held in that memory alone), among the places they leave
// where they do not, so that the runs of a request keep together and a
// reader of several writers finds them where they wrote; and the Tasks of
// one step at one place, where its places lie in different memories:
// the first of them to go chooses, the others wait in the hold until it
// has its core.
//
// A Task that may run at one place alone (a hold's later Tasks, once its
// first has run) passes that place's gate on its way to the lock: while
// one waits in the lock there, the others wait at the gate without a
// worker. So a core another user holds keeps few workers, though not one
// at most: the one in its gate's lock, the lobby's attempts there (as many
// as it had slots free until its lock was refused, one probe after), and
// Tasks that may run at other cores too, which wait for whichever of their
// cores comes free first; each answered within the card's cap. A model has
// at least as many workers as places, so that its other cores serve on.
// When the gate's lock is refused, every Task at the gate fails with it:
// each ends within one cap of its first wait.
//
// Threads: a pushed Task is routed on the pushing thread (the scheduler is
// its queue's forwarder): it takes its slot there and then when it can, and
// a free worker starts it after one hand-over instead of two. A Task whose
// submitter waits for it alone (SubmitterRun) and that needs no slot or has
// one, or takes it after its core, is handed back instead when a worker is
// free and nothing waits in the ready queue: the submitter runs it in that
// worker's stead. At most as many Tasks run at once as there are workers,
// handed-back ones included. One intake thread routes whatever the queue
// itself holds (what was queued before the scheduler attached, or after it
// detached); one activation thread keeps the lobby, taking slots for its
// waiters as they come back and sending lock attempts to the workers;
// N workers write a Task's inputs into its slot ahead of the core where the
// model asks for that and the slot is the same memory at every place the
// Task may run at, lock a core through the Driver and hand the Task to that
// core's watchdog, which runs it, releases the core and settles the Task.
// The worker then counts the run in its hold, which gives its slot back
// after its last Task. A worker that finds its next Task already waiting
// settles the one it has just run only once it has prepared that next one
// (DeferredCompletion), so that the submitter it wakes does not hold up the
// next Task's way to the card; it settles it before that Task's lock, which
// may wait for another holder of the core: a request's caller never waits
// for a lock of a Task that is not its own.
//
// Any fatal failure of a Task (no slot, failed pre-upload, failed core lock,
// no watchdog for the locked core, a run that failed on the card) closes
// the model's task queue, before the Task is failed: the model refuses new
// Tasks until it is disposed and launched again. Where that failure is met
// on a push, whose thread holds the model queue's mutex, the activation
// thread closes the queue and fails the Task. A Task that fails on its
// request's own data (an input its producer failed, a conversion on the
// direct road) fails alone, its cores and slot given back first, and the
// model serves on. Every slot a hold took is given back on every path, a
// throw included. The model's dispose stops the scheduler (stop) before
// it waits for the requests that run: from then on it starts no lock, and
// the Tasks in the lobby and at the gates fail at once, as those that
// come to a lock later do; its end closes the handout. So a dispose waits
// only for the locks already under way, each of which the card answers
// within its cap: it returns within one cap of its call.
//
// Lock order: the model queue's mutex (held while a push routes its Task)
// before the slot-map mutex before an internal queue's mutex; the runner
// mutex comes after the first two and nothing is taken under it; the
// lobby's mutex comes after the model queue's and before the handout's,
// which is taken under no other but those two, and before the lobby's
// wake mutex, which is taken last (also under the model queue's, where a
// push leaves a Task to the activation thread); the gate mutex is taken
// alone; the held mutex alone or under the lobby's, and nothing under it.
// A worker holds a Task's DmaSyncManager mutex during the pre-upload, and
// takes each input buffer state's mutex under it.

#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "device/acc_impl.h"
#include "device/task.h"
#include "device/task_queue.h"
#include "exec/npu_watchdog.h"
#include "exec/slot_handout.h"
#include "exec/watchdog_model_view.h"
#include "quenlark/status_code.h"
#include "quenlark/type.h"

namespace quenlark {

// A set of a scheduler's places, place p as bit p: a card has far fewer
// watchdogs than that.
using PlaceSet = uint64_t;
inline constexpr size_t kMostPlaces = 64;
constexpr PlaceSet placeBit(size_t place) { return PlaceSet{1} << place; }

// The places of a set in ascending order, for a range-for:
// for (const size_t p : eachPlace(set)).
class EachPlace {
 public:
  class Iterator {
   public:
    explicit Iterator(PlaceSet rest) : rest_(rest) {}
    size_t operator*() const { return static_cast<size_t>(std::countr_zero(rest_)); }
    Iterator& operator++() {
      rest_ &= rest_ - 1;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return rest_ != other.rest_; }

   private:
    PlaceSet rest_;
  };
  explicit EachPlace(PlaceSet set) : set_(set) {}
  Iterator begin() const { return Iterator(set_); }
  Iterator end() const { return Iterator(0); }

 private:
  PlaceSet set_;
};
inline EachPlace eachPlace(PlaceSet set) { return EachPlace(set); }

// A lock a worker tries for the waiters of the lobby rather than for one
// Task: the places it may be granted, the core mode and the cores it asks
// the driver for, and the waiter it was made for, which it serves first.
// At a place held elsewhere it is a probe: the only attempt there.
struct LockAttempt {
  PlaceSet places = 0;
  uint8_t mode = 0;
  std::vector<CoreId> cores;
  // The owner's arrival in the lobby.
  uint64_t owner = 0;
};

// A Task on its way from the model's queue to a worker, with the slot it
// runs in: -1 until its hold has one, and for a supplementary run, which
// writes no activations. Or a lock attempt, with no Task.
struct ScheduledTask {
  Task task;
  int32_t slot = -1;
  // A first Task that found no free slot: its place in the handout's line
  // of waiters, which it keeps until it has its slot or ends.
  SlotHandout::Ticket ticket = SlotHandout::kNoTicket;
  // Counted in its hold until it ends.
  bool held = false;
  // Read from the Task's InferInfo when it comes in: the submitter's record
  // may be gone once the Task is settled, before its slot is given back.
  bool pinned = false;
  // Every place its lock may be granted keeps its activations in one
  // memory: its slot is the same wherever it runs, so that the first Task
  // of a hold takes it before any core, and the inputs go into it before
  // the lock. Decided where its hold places it (decideSlotOrder).
  bool slotBeforeCore = false;
  // Its inputs are in its slot already: a Task that waited at a place's
  // gate after its upload goes to the core without writing them again.
  bool preUploaded = false;
  // It was handed the gate of this place, and locks its core next.
  std::optional<size_t> gate;
  // Later Tasks of its hold must learn where it runs: it writes what a
  // later bundle reads on the card, or its bundle's other Tasks wait for
  // its place.
  bool leadsPlace = false;
  // In the lobby: when it first came (its order there), the places that
  // lock attempts made for it and not yet answered may be granted, and the
  // places refused since it came.
  uint64_t arrival = 0;
  PlaceSet covered = 0;
  PlaceSet refused = 0;
  std::optional<LockAttempt> attempt;
};

class NPUTaskScheduler final : public ModelScheduler, private TaskQueue<Task>::Forwarder {
 public:
  // Builds the watchdogs and the slot handout and starts the threads for
  // the model, whose queue the accelerator keeps for `owner`. The view must
  // outlive the scheduler. Nothing is reported to the creator; status()
  // tells what went wrong.
  NPUTaskScheduler(const WatchdogModelView& model, AcceleratorImpl& accelerator, AcceleratedModel& owner);
  // Precondition: the owner closed the model's queue and joined the intake
  // thread (when it has not, the queue is closed here), and no run on the
  // caller's thread holds a slot any more. Stops (when the dispose has not
  // yet), fails every Task still waiting in the scheduler's own queues and
  // holds, lets the workers finish the Tasks they run, closes the handout
  // and destroys the watchdogs. Returns once the longest running Task has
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
  // Gives back the slots the request's holds still keep: a request that
  // stops before its last bundle would otherwise keep them for good. The
  // caller has seen every Task of the request end.
  void endRequest(uint64_t requestId) override ZK_EXCLUDES(slotMapMutex_);
  // A lock was granted the place, here or on a road of the model's own
  // outside the scheduler: it is held elsewhere no more.
  void noteGranted(CoreId locked, uint8_t mode) ZK_EXCLUDES(heldMutex_);
  // lockCore for a road on the caller's thread.
  StatusCode lockOutside(const std::vector<CoreId>& cores, uint8_t mode, CoreId* locked, uint64_t* previousToken,
                         uint64_t* token) override ZK_EXCLUDES(heldMutex_);
  // The model's dispose has begun: no lock starts from here on, and the
  // Tasks in the lobby and at the places' gates fail now, as queued ones
  // do at a dispose, not once the locks under way have ended; those that
  // come to a lock later fail there ("the model is being stopped"). The
  // workers, the intake and the handout go on until the destructor. Any
  // thread, any number of times.
  void stop() override ZK_EXCLUDES(lobbyMutex_, gateMutex_);
  // The launch's slots, for the runs held on the caller's thread; null for
  // a model without an activation layout.
  SlotHandout* slotHandout() override { return handout_.get(); }

  // How many workers run the Tasks of the model when its layout has
  // slotCount slots; 0 for a first bundle of an unknown core mode.
  static size_t workerCountFor(const WatchdogModelView& model, int32_t slotCount);

  // OK, or why the scheduler runs less than the model asks for: a watchdog
  // that could not be built (Tasks locked on its core fail), or no queue,
  // no activation layout or no worker (every Task is refused).
  StatusCode status() const { return status_; }

 private:
  friend struct NPUTaskSchedulerTestPeer;

  // One watchdog per core or group of cores of each core mode the bundles
  // use; one that cannot be built is left out, logged.
  void createWatchdogs();
  // The places of the watchdogs and their lanes: one lane for every place
  // where the cores share their activations (`shared`), else one per
  // memory its address cores lie in.
  void placeLanes(bool shared);

  // Routes a Task pushed into the model's queue, on the pushing thread.
  bool forward(Task& task) override;
  // Routes the Task; false, the Task still in `scheduled`, when routing
  // threw and the model's queue must close.
  bool admit(ScheduledTask& scheduled);

  // Thread bodies.
  void run();
  void keepLobby();
  void runWorker();

  // onSubmitter: called by a push on the submitting thread, which may take
  // the Task back.
  void route(ScheduledTask& scheduled, bool onSubmitter);
  // Hands a Task back to its submitter when it asked for that, a worker's
  // turn is free and no Task waits ahead of it; true when it did.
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
  // With `deferred` (a worker's), see NPUWatchdog::runTask: the completion
  // it holds is settled before this Task's lock or once it has ended
  // without one, and this Task's own may be kept in it. A lock attempt runs
  // as runAttempt.
  void runTask(ScheduledTask& scheduled, DeferredCompletion* deferred = nullptr);
  // The run of a Task whose core is locked, from the watchdog's lookup on.
  void runLocked(ScheduledTask& scheduled, CoreId locked, uint64_t previousToken, uint64_t token,
                 DeferredCompletion* deferred);
  // The steps of runTask, each logging its own failure.
  bool preUpload(Task& task, int32_t slot, bool& requestsOwn);
  // Every lock of the scheduler's, for a Task or a lock attempt: settles
  // the completion the worker kept, claims one of the cores through the
  // driver, and a granted place is held elsewhere no more (noteGranted).
  // Its status when refused (quiet: the caller says what that means, then
  // marks the places held, with `grantsBefore`, the grants counted when it
  // began). Once the scheduler is stopping no lock starts any more
  // (kStopping): a dispose waits only for the locks that began before it,
  // one cap at most.
  Result<CoreId> lockCore(const std::vector<CoreId>& cores, uint8_t mode, DeferredCompletion* deferred,
                          uint64_t& previousToken, uint64_t& token, uint64_t& grantsBefore)
      ZK_EXCLUDES(heldMutex_);
  static constexpr StatusCode kStopping = StatusCode::Model_TaskQueueClosed;
  void unlockCore(CoreId core, uint8_t mode);
  NPUWatchdog* watchdogFor(const Task& task, CoreId locked);
  // What the watchdog runs after a failed run of the Task (RunFailureHook).
  RunFailureHook endFailedRun(ScheduledTask& scheduled);
  // requestsOwn is set when the failure is the request's data's (see
  // RunFailureHook): the Task ends alone.
  StatusCode preUploadInputs(Task& task, int32_t slot, bool& requestsOwn);
  // Writes buffer `buffer` of input `index` to the device address: through
  // the card's mapping on the direct path, otherwise the part's bytes.
  StatusCode preUploadBuffer(const Task& task, size_t index, const TrackedBuffer& buffer, uint64_t address,
                             int32_t slice, bool& requestsOwn);

  // The places the Task's lock may be granted: those of its core mode
  // whose core is among its candidates.
  PlaceSet placesOf(const Task& task) const;
  // The place of a granted core in the mode; none when no watchdog has it.
  std::optional<size_t> placeOf(CoreId core, uint8_t mode) const;
  // The Task's candidates that lock at one of the places.
  std::vector<CoreId> coresAt(const Task& task, PlaceSet places) const;
  // Whether the places lie in more than one set of lanes.
  bool spansLanes(PlaceSet places) const;
  // The lane sets of the Task's places, each once, in place order.
  std::vector<SlotHandout::Lanes> laneChoicesOf(const Task& task) const;
  // Sets ScheduledTask::slotBeforeCore from the places its candidates name
  // now: once it joins its hold, and again where the hold narrows them.
  void decideSlotOrder(ScheduledTask& scheduled) const;
  // The slot the hold of a first Task asks for: 0 for a run on pinned
  // memory, whose program copies name that slot's activations, and for a
  // hold with a bundle whose programs do not follow the slots; else any.
  int32_t slotAskedBy(const ScheduledTask& scheduled) const;
  // Whether every bundle the Task's hold runs follows the slots.
  bool holdFollowsSlots(const Task& task) const;
  // What the first Task of a hold asks of the handout, to run at a place
  // of those lane choices: every lane where the hold's Tasks run in
  // several core modes.
  SlotHandout::Ask askFor(const ScheduledTask& scheduled, std::vector<SlotHandout::Lanes> choices, bool wait) const;
  // The places where a slot the waiter may take is free now.
  PlaceSet freePlacesFor(const ScheduledTask& waiting) const;

  // Where a Task stands with its hold, which joinHold counts it in: First,
  // it starts the hold and takes its slot; Parked, the hold has taken it
  // (moved from `scheduled`) to wait for the slot its first Task takes, or
  // for the place its bundle's first Task is granted, or has failed it for
  // want of a place; Joined, it has the hold's slot and may lock at the
  // places its candidates name now; Ended, the hold's Tasks ended with a
  // failure (not counted).
  enum class Hold : uint8_t { First, Parked, Joined, Ended };
  Hold joinHold(ScheduledTask& scheduled) ZK_EXCLUDES(slotMapMutex_);
  // The first Task of a hold that has no slot yet.
  static bool awaitsSlot(const ScheduledTask& scheduled);
  enum class SlotNow : uint8_t { Taken, None, Ended };
  // A free slot for the hold of a first Task without waiting, on the lanes
  // of its places, or of the place it was granted, unless a waiter that
  // came before it waits for that slot. None: it stands in the handout's
  // line on all its places' lanes. Ended: the hold ended meanwhile, or the
  // handout was closed: the slot is back, and the Task must be failed.
  SlotNow takeSlotAtOnce(ScheduledTask& scheduled, std::optional<size_t> granted = std::nullopt);
  // Stands the first Task of a hold in the handout's line on all its
  // places' lanes; false once the handout is closed.
  bool standInLine(ScheduledTask& scheduled);
  // What a Task whose hold may have its slot does next: to the workers
  // with it, to the lobby without, or failed.
  void afterSlotTake(ScheduledTask& scheduled, SlotNow slot);
  // The one road into the lobby, for the first Task of a hold that found
  // no slot, or whose slot comes with its core: it waits there with
  // neither core nor worker, and stands in the handout's line once no slot
  // is free for it.
  void waitInLobby(ScheduledTask& scheduled) ZK_EXCLUDES(lobbyMutex_);
  // What the lobby does once something changed, worked out under its lock
  // and done outside it: waiters that may take their slot now, lock
  // attempts to make, waiters whose every place is held elsewhere, and
  // waiters that no slot will come to.
  struct LobbyWork {
    std::vector<ScheduledTask> called;
    std::vector<ScheduledTask> attempts;
    std::vector<ScheduledTask> refused;
    // The handout was closed: the launch is ending.
    std::vector<ScheduledTask> stopped;
  };
  LobbyWork lookAround() ZK_REQUIRES(lobbyMutex_);
  void doLobbyWork(LobbyWork& work) ZK_EXCLUDES(lobbyMutex_);
  // Wakes the activation thread when somebody waits in the lobby: a slot
  // came back, or the line changed.
  void wakeLobby() ZK_EXCLUDES(wakeMutex_);
  // Gives the slot back and serves the lobby on the calling thread, which
  // holds no lock of the scheduler's.
  void giveBackAndLookAround(SlotHandout::Slot slot) ZK_EXCLUDES(lobbyMutex_);
  // Looks around the lobby and does what that finds, on the calling thread.
  void serveLobby() ZK_EXCLUDES(lobbyMutex_);
  // A worker's lock for the waiters of the lobby; the waiter it serves
  // runs on from there. Every slot it takes and its count in attemptsAt_
  // go back on every road.
  void runAttempt(ScheduledTask& job, DeferredCompletion* deferred);
  // Whether somebody in the lobby may still use the attempt: its owner, or
  // a waiter that may take a slot at one of its places now. One nobody may
  // use, or that comes once the scheduler is stopping, locks nothing: its
  // lock would keep a worker, and a dispose, until the card answers.
  bool attemptWanted(const LockAttempt& attempt) ZK_EXCLUDES(lobbyMutex_);
  // A lock attempt that never ran: its places are no longer covered.
  void dropAttempt(const LockAttempt& attempt) ZK_EXCLUDES(lobbyMutex_);
  // A lock of the places that began when `grantsBefore` locks had been
  // granted was refused: those granted none since are held elsewhere, and
  // the waiters that want them learn it. A place granted since was free
  // of other users after the refused lock began: the refusal says nothing
  // of it now. The one setter of heldElsewhere_.
  void markHeld(PlaceSet places, uint64_t grantsBefore) ZK_EXCLUDES(lobbyMutex_, heldMutex_);
  // The place whose gate a Task passes on its way to the lock: the one
  // place it may run at, on a model of several places; none else.
  std::optional<size_t> gateOf(const Task& task) const;
  // Whether the Task may lock at the place now: nobody waits in the lock
  // there. Else it waits at the gate (moved from `scheduled`), and no
  // worker waits with it.
  bool enterGate(size_t place, ScheduledTask& scheduled) ZK_EXCLUDES(gateMutex_);
  // The holder of the place's gate is out of the lock: the gate goes to
  // the Task that waits there first, which goes to the workers, or opens.
  // With `refused` the lock there was refused: every Task at the gate,
  // kept to that place alone, fails with it.
  void passGate(size_t place, bool refused = false) ZK_EXCLUDES(gateMutex_);
  // The hold's slot is `taken`, its first Task's place of lanes `home`:
  // the Tasks parked in the hold go on to the workers, and the first may
  // run. False when the hold had ended: the slot is back, and the first
  // Task must be failed. The slot is the hold's from the call on, a throw
  // included, and no parked Task is lost to a throw.
  // `place`: where the first Task was granted its core, when it was.
  bool holdSlot(ScheduledTask& scheduled, SlotHandout::Slot taken, SlotHandout::Lanes home,
                std::optional<size_t> place = std::nullopt);
  // The Task has locked the core: where its bundle runs in its hold, which
  // the Tasks waiting for that learn.
  void notePlace(const ScheduledTask& scheduled, CoreId locked) ZK_EXCLUDES(slotMapMutex_);
  // After a run that went well: the hold ends once the parts of its last
  // bundle (any bundle, where bundles share nothing) have all run.
  void slotAfterRun(const ScheduledTask& scheduled) ZK_EXCLUDES(slotMapMutex_);
  // Pushes to the ready queue; a refused Task is failed and its hold ended.
  void pushReady(ScheduledTask& scheduled);
  // After a Task ended without a run or with a failure: the hold ends, and
  // its slot goes back once none of its Tasks runs any more.
  // A waiter leaves the handout's line.
  void returnSlot(ScheduledTask& scheduled) ZK_EXCLUDES(slotMapMutex_);
  // The end of a Task that never ran: its hold ended (or its place in the
  // handout's line left), and the Task failed; the model serves on. A lock
  // attempt is dropped.
  void failUnrun(ScheduledTask& scheduled);
  // The same where it must not throw: a hand-on of the Task threw, and
  // the exception goes on.
  void endUnrun(ScheduledTask& scheduled);
  // The end of a Task that the watchdog never took: model queue closed
  // (unless the failure is the request's own), hold ended, Task failed.
  // On a push, whose thread holds the model queue's mutex, the activation
  // thread does it.
  void abandon(ScheduledTask& scheduled, bool requestsOwn = false) ZK_EXCLUDES(wakeMutex_);
  // Closes the model's queue, then fails the Tasks (abandoned on a push).
  void abandonAll(std::vector<ScheduledTask>& tasks);
  // Fails every element the queue still holds, ending their holds.
  void drain(TaskQueue<ScheduledTask>& queue);
  // The same for Tasks kept elsewhere.
  void failAll(std::vector<ScheduledTask>& tasks);
  void closeModelQueue();

  AcceleratorImpl* accelerator_;
  const WatchdogModelView* model_;
  // Raised first thing by the destructor.
  std::atomic<bool> stopping_{false};
  Driver* driver_;
  // The accelerator's; outlives the scheduler.
  TaskQueue<Task>* taskQueue_;
  std::vector<std::unique_ptr<NPUWatchdog>> watchdogs_;
  int32_t slotCount_ = 0;
  bool preUploads_ = false;
  // Tasks of a model configured without activation slots are refused.
  bool emptyIoRefused_ = false;
  StatusCode status_ = StatusCode::OK;
  // Where Tasks run: per watchdog, in creation order (those that could not
  // be built too), its primary core, core mode, clusters and lanes.
  struct Place {
    CoreId core;
    uint8_t mode = 0;
    std::vector<Cluster> clusters;
    SlotHandout::Lanes lanes = 0;
  };
  // Whether the Task's lock may be granted the place.
  static bool mayRunAt(const Task& task, const Place& place);
  // Whether a candidate core locks at the place in the place's mode: a
  // core at its own place in Single mode, at its cluster's in the others.
  static bool locksAt(CoreId core, const Place& place);
  std::vector<Place> places_;
  // The places as a set: all of them, kMostPlaces at most.
  PlaceSet everyPlace_ = 0;
  size_t laneCount_ = 1;
  // A request's hold spans bundles of several core modes: its slot is
  // held on every lane.
  bool holdsAcrossModes_ = false;
  // Per bundle, whether a later step of some road reads on the card what
  // it writes.
  std::vector<bool> writesHandOver_;
  // Per road of the model's requests, per step, how many of the steps
  // before it run a bundle that does not follow the slots, and the count
  // of them all at the end.
  std::vector<std::vector<int32_t>> roadUnfollowed_;
  // Null without an activation layout.
  std::unique_ptr<SlotHandout> handout_;
  // The Tasks that share a request's buffers hold one slot together, from
  // the first one's routing until the last has ended.
  struct SlotHold {
    SlotHandout::Slot slot;
    // The lanes of the place its first Task runs at, where the others meet
    // when its bundles share one core mode.
    SlotHandout::Lanes home = 0;
    // Whether the slot is taken; until then the first Task takes it, and
    // the others wait in `parked`.
    bool assigned = false;
    std::vector<ScheduledTask> parked;
    // Per step of the request's road, the place its Tasks run at, once the
    // first has locked; the steps whose first Task is on its way to the
    // lock, and the Tasks that wait for it.
    std::map<int32_t, size_t> ranAt;
    std::map<int32_t, std::vector<ScheduledTask>> awaitingPlace;
    // Tasks counted in the hold that have not ended.
    int32_t tasks = 0;
    // Tasks of the request's last step that ran.
    int32_t lastRuns = 0;
    // No further Task takes the slot.
    bool over = false;
  };
  enum class Narrowed : uint8_t { Ready, Await, NoPlace };
  // Narrows the Task's candidates to the places its hold allows it now.
  Narrowed narrowToHold(ScheduledTask& scheduled, SlotHold& hold) const ZK_REQUIRES(slotMapMutex_);
  // Fails a Task its hold leaves no place to, saying why.
  void failWithoutPlace(ScheduledTask& scheduled);
  // Request, first batch item, and the step of its road where the model's
  // bundles hand nothing over on the card (-1 where they do: one hold for
  // all its steps, so that a request never waits for a second slot while
  // it holds one).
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
  // The lobby: the first Tasks of holds that wait for a slot with neither
  // core nor worker, in line order. The activation thread looks around
  // whenever a slot comes back where one of them waits.
  Mutex lobbyMutex_;
  std::vector<ScheduledTask> lobby_ ZK_GUARDED_BY(lobbyMutex_);
  uint64_t arrivals_ ZK_GUARDED_BY(lobbyMutex_) = 0;
  bool lobbyClosed_ ZK_GUARDED_BY(lobbyMutex_) = false;
  // How many wait there, for the handout's listener, which wakes the
  // activation thread only then: every slot that comes back calls it.
  std::atomic<size_t> inLobby_{0};
  // The activation thread's call: a mutex of its own, which the handout's
  // listener may take where the lobby's is held (a take in the lobby that
  // leaves the line tells the others).
  Mutex wakeMutex_;
  std::condition_variable lobbyChanged_;
  bool lobbyWoken_ ZK_GUARDED_BY(wakeMutex_) = false;
  bool keeperStopped_ ZK_GUARDED_BY(wakeMutex_) = false;
  // Tasks abandoned on a push, which the activation thread ends.
  std::vector<ScheduledTask> abandonedOnPush_ ZK_GUARDED_BY(wakeMutex_);
  // Places another user holds, as far as the model knows: those a lock was
  // refused, each until a lock there is granted, whoever asked. Read
  // without a lock; set (markHeld, also under the lobby's mutex) and
  // cleared (noteGranted, on the way to a run) under heldMutex_, which
  // orders the marks and the grants: a refusal heard before a grant and
  // told after it marks nothing.
  std::atomic<PlaceSet> heldElsewhere_{0};
  Mutex heldMutex_;
  // The locks granted so far, and per place the count at the last one
  // granted there.
  uint64_t grants_ ZK_GUARDED_BY(heldMutex_) = 0;
  std::vector<uint64_t> lastGrantAt_ ZK_GUARDED_BY(heldMutex_);
  // Per place, the lock attempts in flight that may take one of its slots:
  // those that may be granted a place sharing a lane with it. No more are
  // made than it has slots free, so that none is granted a core whose slot
  // another attempt took; at a place held elsewhere, one.
  std::vector<uint32_t> attemptsAt_ ZK_GUARDED_BY(lobbyMutex_);
  // Per place, the places that share a lane with it (every place where a
  // hold takes its slot on every lane); set at construction.
  std::vector<PlaceSet> sharingLanes_;
  // The places whose slots an attempt that may be granted `places` may take.
  PlaceSet reachOf(PlaceSet places) const;
  // Takes the attempt off the counts, and off its owner's cover.
  void attemptEnded(const LockAttempt& attempt) ZK_REQUIRES(lobbyMutex_);
  // Per place, whether a worker waits in the lock for it alone, and the
  // Tasks that may run only there and wait for that lock to end: a core
  // another user holds keeps at most one worker, and the workers at least
  // as many as the places.
  struct Gate {
    bool locking = false;
    std::deque<ScheduledTask> line;
  };
  Mutex gateMutex_;
  std::deque<Gate> gates_ ZK_GUARDED_BY(gateMutex_);
  TaskQueue<ScheduledTask> readyQueue_;
  std::thread intake_;
  std::thread activation_;
  std::vector<std::thread> workers_;
};

}  // namespace quenlark
