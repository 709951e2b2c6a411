/*
 * Runs programs on the emulated cores and ends the runs in real time. start numbers a run, calls
 * the program outside the lock while its writes are staged, then sets a deadline. refresh
 * completes a run whose deadline has passed, putting the staged writes into memory before the
 * status; waiters and other callers invoke it under mutex_. A program may defer its end, and
 * finishRun then sets the deadline. The run number tells a late caller that its run was replaced.
 */
#include <sys/prctl.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "emu/card_model.h"

namespace emu {

namespace {

using Clock = std::chrono::steady_clock;

// Longer waits than this are waits without end; it keeps deadlines far
// from the clock's limits.
constexpr auto kLongestWait = std::chrono::hours(24 * 365);

// A timed sleep ends this long late and more on a busy machine (the
// kernel's wake-up, then a processor for the thread), while a real core
// raises its interrupt when its run ends. A waiter sleeps until this long
// before the end of the run (a quarter of the run at most) and yields the
// processor from there on.
constexpr auto kYieldLead = std::chrono::microseconds(50);

// Lowers the calling thread's timer slack (how late the kernel may end its
// timed sleeps to batch them, 50 us by default) to its least, once per
// thread: a get and two sets around every wait cost three system calls per
// run, more than the waiter's own work on a virtual machine. The slack only
// decides how precisely this thread's timed sleeps end.
void useFineTimerSlack() {
  thread_local bool fine = false;
  if (fine) return;
  fine = true;
  // The kernel counts the slack in nanoseconds and takes 0 as a return to the default, so 1 is the
  // least. A failed query returns a negative value and changes nothing.
  if (::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0) > 1) ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
}

}  // namespace

const std::string& ProgramContext::hardwareName() const { return card_.addressMap().hardwareName; }

std::optional<MemorySpan> ProgramContext::section(const std::string& name) const {
  const auto it = sections_.find(name);
  if (it == sections_.end()) return std::nullopt;
  return it->second;
}

// Lets a program see its own staged writes, which card memory does not hold yet.
bool ProgramContext::read(uint64_t address, void* dst, uint64_t size) {
  if (size == 0) return true;
  if (!card_.readForProgram(core_, address, dst, size)) return false;
  // The program's own writes, in the order it made them, on top.
  auto* to = static_cast<uint8_t*>(dst);
  for (const auto& [at, bytes] : staged_) {
    // Copies the overlap of the two ranges. Reading 0x10 bytes at 0x100 with 8 bytes staged at
    // 0x108 fills dst + 8 to dst + 15. Walking staged_ in order makes the latest write win.
    const uint64_t from = std::max(address, at);
    const uint64_t end = std::min(address + size, at + bytes.size());
    if (from < end) std::memcpy(to + (from - address), bytes.data() + (from - at), end - from);
  }
  return true;
}

// The range is checked right away because staged bytes reach memory after the program has
// returned, too late to tell it about a bad address.
bool ProgramContext::write(uint64_t address, const void* src, uint64_t size) {
  if (size == 0) return true;
  if (size - 1 > UINT64_MAX - address || !card_.memory().covers(address, size)) {
    card_.recordFault(address, size, true, "program write outside every region");
    return false;
  }
  // In stepping mode each write goes to memory at once, followed by a pause, so other users of the
  // card can watch the results appear one by one.
  if (stepPause_) {
    if (!card_.writeForProgram(core_, address, src, size)) return false;
    std::this_thread::sleep_for(*stepPause_);
    return true;
  }
  const auto* from = static_cast<const uint8_t*>(src);
  // The bytes are copied, since the program's buffer may be gone when the run ends.
  staged_.emplace_back(address, std::vector<uint8_t>(from, from + size));
  return true;
}

// Just records the complaint; whether the run fails depends on what the program returns.
void ProgramContext::fault(uint64_t address, const std::string& why) {
  card_.recordFault(address, 0, false, "program: " + why);
}

// Sets two marks: the context's flag tells start to leave the run open, and runDeferred lets
// finishRun accept it, possibly before the program has returned.
void ProgramContext::deferEnd() {
  deferred_ = true;
  card_.deferRun(core_, runIndex_);
}

void CardModel::deferRun(quenlark::CoreId core, uint64_t run) {
  std::lock_guard<std::mutex> lock(mutex_);
  CoreState* state = find(core);
  // A run that was stopped or replaced in the meantime must not mark its successor as deferred.
  if (state != nullptr && state->runs == run && state->state == RunState::Running) state->runDeferred = true;
}

bool CardModel::readForProgram(quenlark::CoreId core, uint64_t address, void* dst, uint64_t size) {
  settle();
  return recordAccess(memory_.read(address, dst, size), false, Origin::Program, address, size, core);
}

bool CardModel::writeForProgram(quenlark::CoreId core, uint64_t address, const void* src, uint64_t size) {
  settle();
  return recordAccess(memory_.write(address, src, size), true, Origin::Program, address, size, core);
}

// Ends a run whose deadline has passed. The caller holds mutex_. Memory is written before the
// status changes, so a host that polls the status and sees the done bit finds the results in
// place.
void CardModel::refresh(CoreState& core) {
  if (core.state != RunState::Running || Clock::now() < core.deadline) return;
  uint64_t* pair = statusWord(core.registers.core);
  const auto generation = [&] { return static_cast<uint32_t>(__atomic_load_n(pair, __ATOMIC_ACQUIRE) >> 32); };
  // A control word written since the start (through a mapping the card
  // services in its own time) stopped this run before it could end.
  if (pair != nullptr && generation() != core.runGeneration) {
    core.state = RunState::Idle;
    core.effects.clear();
    core.changed->notify_all();
    return;
  }
  const bool ok = core.runOk;
  // A failed run leaves memory as it was. The loop writes to memory_ directly because
  // CardModel::write would take mutex_ again.
  if (ok) {
    for (const auto& [address, bytes] : core.effects) {
      memory_.write(address, bytes.data(), bytes.size());
      checkBlocks(address, bytes.size(), true);
      journalAccess(EventKind::Write, Origin::Program, address, bytes.size(), core.registers.core);
    }
  }
  core.effects.clear();
  core.state = ok ? RunState::Done : RunState::Failed;
  const uint32_t value = ok ? kDoneBit : kErrorBit;
  if (pair != nullptr) {
    uint64_t old = __atomic_load_n(pair, __ATOMIC_ACQUIRE);
    const uint64_t desired = (uint64_t{core.runGeneration} << 32) | value;
    // Sets the status only while the generation is still the run's own. A control word that
    // arrives after the check above has cleared the status for something newer, which must not be
    // overwritten.
    while (static_cast<uint32_t>(old >> 32) == core.runGeneration &&
           !__atomic_compare_exchange_n(pair, &old, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
  } else {
    setStatus(core, value);
  }
  Event event;
  event.kind = EventKind::Complete;
  event.core = core.registers.core;
  event.value = core.runs;
  event.size = ok ? 1 : 0;
  journal_.record(std::move(event));
  core.changed->notify_all();
}

// Makes one step towards the given time and may return early, so callers loop and look at the
// state again. A run of 100 us has a lead of 25 us, one of 1 ms the full 50 us. The first call
// sleeps up to the lead and the next one yields through it.
void CardModel::waitToward(std::unique_lock<std::mutex>& lock, CoreState& core, Clock::time_point until) {
  // Precision matters just for the end of a run; a wait that heads for its own timeout sleeps all
  // the way.
  const bool runEnds = core.state == RunState::Running && until == core.deadline;
  const auto lead = std::min<Clock::duration>(kYieldLead, core.runLatency / 4);
  if (!runEnds || until - Clock::now() > lead) {
    core.changed->wait_until(lock, runEnds ? until - lead : until);
    return;
  }
  // A stop or a new start meanwhile is seen once the lock is back.
  lock.unlock();
  while (Clock::now() < until) std::this_thread::yield();
  lock.lock();
}

void CardModel::attachProgram(quenlark::CoreId core, Program program) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (CoreState* state = find(core)) state->program = std::move(program);
}

// Counts from the next start; a run under way keeps the latency it started with.
void CardModel::setLatency(quenlark::CoreId core, std::chrono::microseconds latency) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (CoreState* state = find(core)) state->latency = latency;
}

void CardModel::setLatencyJitter(quenlark::CoreId core, std::chrono::microseconds spread, uint32_t seed) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (CoreState* state = find(core)) {
    state->jitter = spread;
    // A fixed seed makes the sequence of latencies repeatable.
    state->jitterSource.seed(seed);
  }
}

void CardModel::setFate(quenlark::CoreId core, CoreFate fate) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (CoreState* state = find(core)) state->fate = fate;
}

// Counts from the runs made so far: after 5 runs, nth 1 decides run 6. It overrides setFate for
// that run, and start removes the entry on use. An nth of 0 is ignored.
void CardModel::setRunFate(quenlark::CoreId core, uint64_t nth, CoreFate fate) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (CoreState* state = find(core); state != nullptr && nth != 0) state->runFates[state->runs + nth] = fate;
}

// Returns the core to idle but keeps its program, latency, fate and run count, so fates set for
// later runs still match their numbers.
bool CardModel::resetCore(quenlark::CoreId core) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    CoreState* state = find(core);
    if (state == nullptr) return false;
    state->commandWords.clear();
    clearStatusForControlWord(*state);
    stop(*state);
  }
  Event event;
  event.kind = EventKind::Reset;
  event.core = core;
  journal_.record(std::move(event));
  return true;
}

void CardModel::setStepping(std::optional<std::chrono::microseconds> pause) {
  std::lock_guard<std::mutex> lock(mutex_);
  stepPause_ = pause;
}

void CardModel::setWaitCap(std::optional<std::chrono::nanoseconds> cap) {
  std::lock_guard<std::mutex> lock(mutex_);
  waitCap_ = cap;
}

// The shortest of the request, kLongestWait and the cap applies: 10 s asked with a cap of 2 s
// gives 2 s. The bound also keeps an enormous timeout from overflowing when added to the clock.
// Takes mutex_, so wait calls it before locking.
std::chrono::nanoseconds CardModel::cappedTimeout(std::chrono::nanoseconds asked) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto limit = std::min<std::chrono::nanoseconds>(asked, kLongestWait);
  return waitCap_ ? std::min(limit, *waitCap_) : limit;
}

// Journals the timeout as asked, before any cap, with a negative one as 0. The event's size field
// carries the result.
void CardModel::journalWait(quenlark::CoreId core, std::chrono::nanoseconds asked, WaitResult result) {
  Event event;
  event.kind = EventKind::Wait;
  event.core = core;
  event.value = static_cast<uint64_t>(std::max<int64_t>(asked.count(), 0));
  event.size = static_cast<uint64_t>(result);
  journal_.record(std::move(event));
}

// Prepares the run under mutex_, calls the program without it, then locks again to set the
// deadline. Must be called without the lock. True means the run was started, not that it
// succeeded.
bool CardModel::start(quenlark::CoreId core, uint32_t commandQueueAddress) {
  // An earlier run that is already over has to deliver its effects before they are cleared below.
  settle();
  ProgramContext context(*this, core);
  Program program;
  CoreFate fate = CoreFate::Finish;
  std::chrono::microseconds latency{0};
  uint64_t run = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    CoreState* state = find(core);
    if (state == nullptr) return false;
    run = ++state->runs;
    fate = state->fate;
    if (const auto it = state->runFates.find(run); it != state->runFates.end()) {
      fate = it->second;
      state->runFates.erase(it);
    }
    latency = state->latency;
    // A latency of 100 us with a jitter of 30 gives 70 to 130 us. If the spread exceeds the
    // latency, the result stops at zero.
    if (state->jitter.count() > 0) {
      std::uniform_int_distribution<int64_t> spread(-state->jitter.count(), state->jitter.count());
      latency = std::max(std::chrono::microseconds(0), latency + std::chrono::microseconds(spread(state->jitterSource)));
    }
    state->commandWords.clear();
    state->state = RunState::Running;
    state->runOk = true;
    state->runDeferred = false;
    state->runLatency = latency;
    state->effects.clear();
    // Without this the old deadline could let refresh end the run while its program is still
    // working.
    state->deadline = Clock::time_point::max();  // until the program is through
    setStatus(*state, 0);
    if (uint64_t* pair = statusWord(core))
      state->runGeneration = static_cast<uint32_t>(__atomic_load_n(pair, __ATOMIC_ACQUIRE) >> 32);
    // The program is copied, so attachProgram can replace it during the run without affecting this
    // one.
    program = state->program;
    context.lockId_ = state->owner != 0 ? state->lastLockId : 0;
    context.runIndex_ = run;
    context.commandQueueAddress_ = commandQueueAddress;
    context.stepPause_ = stepPause_;
    context.sections_ = state->sections;
  }
  Event event;
  event.kind = EventKind::Start;
  event.core = core;
  event.value = run;
  event.address = commandQueueAddress;
  event.size = static_cast<uint64_t>(latency.count());
  journal_.record(std::move(event));
  // Both Fail and Hang skip the program. Fail ends the run with the error status after its
  // latency; Hang leaves the deadline at its maximum, so the run stays open until a stop, a reset
  // or a new start.
  bool ok = fate != CoreFate::Fail;
  // The program runs outside the card's lock: it reads card memory like any
  // other user; what it writes waits for the end of the run.
  if (fate == CoreFate::Finish && program) ok = program(context);
  std::lock_guard<std::mutex> lock(mutex_);
  CoreState* state = find(core);
  // Stopped, reset or started again while the program ran.
  if (state->runs != run || state->state != RunState::Running) return true;
  // Its program ends it later; it may have done so already.
  if (ok && context.deferred_) return true;
  state->runOk = ok;
  if (ok) state->effects = std::move(context.staged_);
  if (fate != CoreFate::Hang) state->deadline = Clock::now() + latency;
  // With zero latency the run completes here, before start returns.
  refresh(*state);
  state->changed->notify_all();
  return true;
}

// Waits for whatever run the core has, even one not yet started, so an idle core is watched until
// the timeout. An unknown core gives Failed.
WaitResult CardModel::wait(quenlark::CoreId core, std::chrono::nanoseconds timeout) {
  WaitResult result = WaitResult::Failed;
  const auto end = Clock::now() + cappedTimeout(timeout);
  useFineTimerSlack();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (CoreState* state = find(core)) {
      for (;;) {
        // Refreshing before the clock is checked lets a run that ended right at the timeout count
        // as done, and makes a timeout of zero a plain poll.
        refresh(*state);
        if (state->state == RunState::Done) {
          result = WaitResult::Done;
          break;
        }
        if (state->state == RunState::Failed) {
          result = WaitResult::Failed;
          break;
        }
        if (Clock::now() >= end) {
          result = WaitResult::TimedOut;
          break;
        }
        waitToward(lock, *state, state->state == RunState::Running ? std::min(state->deadline, end) : end);
      }
    }
  }
  journalWait(core, timeout, result);
  return result;
}

// Ends a deferred run, with its latency counted from this call. A deadline still at its maximum
// shows that no end has been set, so a second call for the same run returns false.
bool CardModel::finishRun(quenlark::CoreId core, uint64_t run, bool ok) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    CoreState* state = find(core);
    if (state == nullptr) return false;
    refresh(*state);
    if (state->runs != run || state->state != RunState::Running || !state->runDeferred ||
        state->deadline != Clock::time_point::max())
      return false;
    state->runOk = ok;
    state->deadline = Clock::now() + state->runLatency;
    refresh(*state);
    state->changed->notify_all();
  }
  return true;
}

bool CardModel::runInProgress(quenlark::CoreId core, uint64_t run) {
  std::lock_guard<std::mutex> lock(mutex_);
  CoreState* state = find(core);
  if (state == nullptr) return false;
  refresh(*state);
  return state->runs == run && state->state == RunState::Running;
}

// Waits for one particular run. Unlike wait, it returns Failed when the core is idle or a newer
// run has replaced this one, ignores the wait cap and leaves no journal entry.
WaitResult CardModel::awaitRun(quenlark::CoreId core, uint64_t run, std::chrono::nanoseconds timeout) {
  const auto end = Clock::now() + std::min<std::chrono::nanoseconds>(timeout, kLongestWait);
  useFineTimerSlack();
  std::unique_lock<std::mutex> lock(mutex_);
  CoreState* state = find(core);
  if (state == nullptr) return WaitResult::Failed;
  for (;;) {
    refresh(*state);
    if (state->runs != run) return WaitResult::Failed;
    switch (state->state) {
      case RunState::Done: return WaitResult::Done;
      case RunState::Failed:
      case RunState::Idle: return WaitResult::Failed;
      case RunState::Running: break;
    }
    if (Clock::now() >= end) return WaitResult::TimedOut;
    waitToward(lock, *state, std::min(state->deadline, end));
  }
}

// Executes a program on the spot, outside the run machinery: no run is counted, and status and
// deadline stay untouched. Its writes go to memory once it has returned true; if it returns false
// they are dropped.
bool CardModel::runNow(quenlark::CoreId core, const Program& program) {
  ProgramContext context(*this, core);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const CoreState* state = find(core);
    if (state == nullptr) return false;
    context.lockId_ = state->owner != 0 ? state->lastLockId : 0;
    context.runIndex_ = state->runs;
    context.sections_ = state->sections;
  }
  if (!program || !program(context)) return false;
  bool ok = true;
  // The write stands before && ok so that the remaining writes are still made after one has
  // failed.
  for (const auto& [address, bytes] : context.staged_) ok = writeForProgram(core, address, bytes.data(), bytes.size()) && ok;
  return ok;
}

// Counts starts, whatever became of the runs. An unknown core also gives 0.
uint64_t CardModel::runCount(quenlark::CoreId core) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const CoreState* state = find(core);
  return state == nullptr ? 0 : state->runs;
}

}  // namespace emu
