#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "emu/address_map.h"
#include "emu/journal.h"
#include "emu/ledger.h"
#include "emu/sparse_memory.h"
#include "quenlark/type.h"

namespace emu {

class CardModel;

// How a core's runs end.
enum class CoreFate : uint8_t {
  Finish = 0,  // runs its program; done, with the program's effects, after the latency
  Hang = 1,    // never reports anything: waits time out
  Fail = 2,    // reports a failed run after its latency, without running its program
};

enum class WaitResult : uint8_t { Done = 0, TimedOut = 1, Failed = 2 };

// What a claim does when its cores are not free.
enum class ClaimWait : uint8_t {
  Wait = 0,      // waits until they are, as a kernel's lock does, up to the cap
  FailFast = 1,  // fails at once
};

struct ClaimPolicy {
  ClaimWait wait = ClaimWait::Wait;
  // A waiting claim gives up after this long: the hang guard of a test
  // whose cores never come free.
  std::chrono::milliseconds cap{5000};
};

struct MemorySpan {
  uint64_t address = 0;
  uint64_t size = 0;
};

// What a program sees of the card while it runs on a core. Reads see the
// card as it was when the run started, with the program's own writes on
// top; the writes reach the card only when the run completes, so nobody
// can read a program's outputs before its latency has passed, and a run
// that fails, hangs or is stopped leaves nothing behind. On a card that
// steps its programs (CardModel::setStepping) each write lands as it is
// made instead, and reads see the card as it is.
class ProgramContext {
 public:
  quenlark::CoreId core() const { return core_; }
  // The id of the claim that held the core when the run started; 0 when the
  // core was not claimed.
  uint64_t lockId() const { return lockId_; }
  // 1 for the core's first run, counting every start.
  uint64_t runIndex() const { return runIndex_; }
  // 0 unless started through the command queue.
  uint32_t commandQueueAddress() const { return commandQueueAddress_; }
  const std::string& hardwareName() const;
  // The core's own memory sections by name ("IMEM", "RMEM", "DDR", ...).
  const std::map<std::string, MemorySpan>& sections() const { return sections_; }
  std::optional<MemorySpan> section(const std::string& name) const;

  // False (and a recorded fault) outside every region of the card.
  bool read(uint64_t address, void* dst, uint64_t size);
  bool write(uint64_t address, const void* src, uint64_t size);
  // Records why the program gives up, as a fault of the card.
  void fault(uint64_t address, const std::string& why);
  // The run does not end when the program returns true: it stays in
  // progress until CardModel::finishRun ends it, from any thread, or a stop,
  // a reset or another start ends it without effects. For a program that
  // goes on working after its start, as a global core's executor does; such
  // a program moves card memory itself as it goes, and what it writes
  // through this context is dropped.
  void deferEnd();

 private:
  friend class CardModel;
  ProgramContext(CardModel& card, quenlark::CoreId core) : card_(card), core_(core) {}

  CardModel& card_;
  quenlark::CoreId core_;
  uint64_t lockId_ = 0;
  uint64_t runIndex_ = 0;
  uint32_t commandQueueAddress_ = 0;
  bool deferred_ = false;
  // Set on a stepping card: how long the program pauses after each write.
  std::optional<std::chrono::microseconds> stepPause_;
  std::map<std::string, MemorySpan> sections_;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> staged_;
};

// A core's behaviour when started: reads its inputs and writes its outputs,
// so a wrong address or layout shows up as a wrong value. False makes the
// run fail.
using Program = std::function<bool(ProgramContext&)>;

// The emulated card: sparse memory laid out by an address map, the cores'
// registers, model-memory blocks cut from the DDR regions, core claims with
// lock ids, and programs that tests attach to cores. Every resource handed
// out is entered in the ledger, every access and event in the journal;
// accesses the card refuses or finds wrong are recorded as faults. Safe to
// use from several threads.
class CardModel {
 public:
  static constexpr uint32_t kDoneBit = 0x8000;
  static constexpr uint32_t kErrorBit = 0x4000;
  // What a control register holds once the card has taken its last word.
  static constexpr uint32_t kControlTaken = 0xFFFFFFFF;
  static constexpr uint64_t kBlockAlignment = 4096;
  // The owner of claims taken through claim() and takeForeignClaim(): some
  // other user of the card.
  static constexpr uint64_t kForeignOwner = 1;

  struct LockIds {
    // The id of the claim before this one on the same cores; 0 when there was
    // none, or when the cores' last claims were not one and the same, since
    // then somebody else may have used one of them.
    uint64_t previous = 0;
    uint64_t id = 0;  // unique on this card
  };
  struct Grant {
    size_t alternative = 0;  // which of the groups offered was claimed
    LockIds ids;
  };

  explicit CardModel(AddressMap map);
  ~CardModel();
  CardModel(const CardModel&) = delete;
  CardModel& operator=(const CardModel&) = delete;

  const AddressMap& addressMap() const { return map_; }
  SparseMemory& memory() { return memory_; }
  Ledger& ledger() { return ledger_; }
  Journal& journal() { return journal_; }

  // Accesses the card refused or found wrong, in order: outside every region,
  // into DDR outside every live block, misaligned registers, a wait on
  // another core's status register, and whatever the drivers report.
  std::vector<AccessFault> faults() const;
  void clearFaults();
  void recordFault(uint64_t address, uint64_t size, bool write, std::string reason);

  // Card memory as the host moves it; false (and a recorded fault) outside
  // every region. Bytes of DDR outside every live block move all the same,
  // as on the card, but are recorded as a fault.
  bool write(uint64_t address, const void* src, uint64_t size, Origin origin = Origin::Host);
  bool read(uint64_t address, void* dst, uint64_t size, Origin origin = Origin::Host);
  // A host mapping's synchronisation: copies [address, address + size) from
  // the host's view to the card or back, and enters it in the journal.
  bool sync(uint64_t address, uint8_t* view, uint64_t size, bool toDevice);

  // 32-bit registers, 4-byte aligned inside a register region. Any word on
  // a core's control register clears its status; 8 stops the core, 0
  // starts it; on the command register the words 0xC1, an address and 0
  // start it through the command queue at that address.
  bool writeRegister32(uint64_t address, uint32_t value);
  bool readRegister32(uint64_t address, uint32_t& value);
  // For a register file that the host writes directly (card.memory()'s
  // backing, or a RegisterWindow): takes the word last written to each
  // control register (8 stops, 0 starts) and brings every run's status up
  // to date. An emulated kernel driver calls it from its own thread while
  // the registers are mapped. Only the last word between two calls is seen.
  void serviceRegisters();
  // Brings every run whose latency has passed to its end, as time does on
  // the card. Every host access does it first.
  void settle();

  const CoreRegisters* registersOf(quenlark::CoreId core) const;
  // The core whose status register is at the address, if any.
  std::optional<quenlark::CoreId> coreOfStatusRegister(uint64_t address) const;
  // The word pair behind a core's status register: the status in the low
  // half, a generation in the high half that every control word moves on,
  // so that a run's end never lands on a status a newer word cleared.
  // Null for a core the card lacks.
  uint64_t* statusWord(quenlark::CoreId core);

  // A block of at least one byte inside DDR (adjacent DDR regions count as
  // one), aligned to 4096 bytes; at exactly `requested` unless it is 0. Empty when it does not fit.
  std::optional<uint64_t> allocateBlock(uint64_t size, uint64_t requested = 0);
  // Takes exactly an address allocateBlock returned.
  bool freeBlock(uint64_t address);
  // The (address, size) of the block that holds all of [address, address + size).
  std::optional<std::pair<uint64_t, uint64_t>> findBlock(uint64_t address, uint64_t size) const;

  bool hasCore(quenlark::CoreId core) const;
  // The cores of a cluster, global core included, ascending.
  std::vector<quenlark::CoreId> coresOf(quenlark::Cluster cluster) const;
  std::vector<quenlark::CoreId> cores() const;

  // Claims: all of a group's cores or none, under the card's policy.
  void setClaimPolicy(ClaimPolicy policy);
  ClaimPolicy claimPolicy() const;
  // A number no other user of the card has, to own claims by.
  uint64_t newOwner();
  // Claims the first group of `alternatives` whose cores are all free and
  // known, for `owner`; waits for one to come free unless the policy fails
  // fast. Empty when none can be had (no group, an unknown core, busy, or
  // the cap passed).
  std::optional<Grant> claimFirst(const std::vector<std::vector<quenlark::CoreId>>& alternatives, uint64_t owner);
  // Some other user of the card claims the cores and holds them until
  // release(); never waits.
  std::optional<LockIds> claim(const std::vector<quenlark::CoreId>& cores);
  std::optional<LockIds> claim(quenlark::CoreId core) { return claim(std::vector<quenlark::CoreId>{core}); }
  // Some other user claims the cores and lets them go again, as another
  // process does between two claims of the runtime: their next claim's
  // previous id is this one's id. Waits under the card's policy.
  std::optional<LockIds> takeForeignClaim(const std::vector<quenlark::CoreId>& cores);
  // Releases the core whoever holds it; false when nobody does.
  bool release(quenlark::CoreId core);
  // Releases the core when `owner` holds it.
  bool releaseFor(quenlark::CoreId core, uint64_t owner);
  // Every core `owner` holds, released; the claims go to the kernel's list
  // of the ledger when `reclaimed` is set.
  std::vector<quenlark::CoreId> releaseAll(uint64_t owner, bool reclaimed);
  bool isClaimed(quenlark::CoreId core) const;
  bool isClaimedBy(quenlark::CoreId core, uint64_t owner) const;

  // Behaviour of a core; each applies to the runs that start after it.
  void attachProgram(quenlark::CoreId core, Program program);
  void setLatency(quenlark::CoreId core, std::chrono::microseconds latency);
  // Each run's latency moves by up to `spread` either way, drawn from a
  // generator seeded with `seed`, so a test's timings vary but repeat.
  void setLatencyJitter(quenlark::CoreId core, std::chrono::microseconds spread, uint32_t seed);
  void setFate(quenlark::CoreId core, CoreFate fate);
  // The nth run from now (1: the next one) ends this way, whatever the
  // core's fate is.
  void setRunFate(quenlark::CoreId core, uint64_t nth, CoreFate fate);
  // What a reset of the core does: its run, a hung one included, stops
  // without effects and its status clears. Waits on it time out as after a
  // stop. False for a core the card lacks.
  bool resetCore(quenlark::CoreId core);

  // Test-only: the programs of runs that start from now on make their
  // moves one at a time, each write landing on the card as it is made,
  // with a pause of `pause` after it; runs on several cores then read each
  // other's writes as they go, so two runs that share memory show as wrong
  // values. A run that fails, hangs or is stopped keeps the writes it made.
  // Nothing: every run's writes land when it completes (the default).
  void setStepping(std::optional<std::chrono::microseconds> pause);

  // Test-only: no wait lasts longer than this, whatever timeout it was
  // given; the journal keeps the timeout asked for.
  void setWaitCap(std::optional<std::chrono::nanoseconds> cap);
  // The timeout a wait asked for `asked` gets under the cap.
  std::chrono::nanoseconds cappedTimeout(std::chrono::nanoseconds asked) const;
  // Enters a wait made outside wait() (a polling one) in the journal.
  void journalWait(quenlark::CoreId core, std::chrono::nanoseconds asked, WaitResult result);

  // Starts a run; false for a core the card does not have.
  bool start(quenlark::CoreId core, uint32_t commandQueueAddress = 0);
  // Waits for the run started last on the core. A core never started, or
  // stopped, times out.
  WaitResult wait(quenlark::CoreId core, std::chrono::nanoseconds timeout);
  // Runs started on the core so far.
  uint64_t runCount(quenlark::CoreId core) const;

  // Runs driven by the card itself, for a program that deferred its end
  // (ProgramContext::deferEnd) and goes on starting other cores.
  // Ends the core's run `run` (its run index): done, after the core's
  // latency, when ok; failed otherwise. False when that run is no longer in
  // progress, did not defer its end, or was ended already.
  bool finishRun(quenlark::CoreId core, uint64_t run, bool ok);
  // Whether the core's run `run` is still in progress: not ended, stopped,
  // reset or followed by another start.
  bool runInProgress(quenlark::CoreId core, uint64_t run);
  // The card's own wait for the core's run `run` to end, up to the timeout:
  // no journal entry and no cap, since no host waits. A run stopped, reset
  // or followed by another start counts as failed.
  WaitResult awaitRun(quenlark::CoreId core, uint64_t run, std::chrono::nanoseconds timeout);
  // Runs a program on the core inside its run in progress, as a scheduler
  // on the core runs an image it has just loaded: the program sees the card
  // as it is, and its writes land as soon as it returns true (none when it
  // fails). False as well for a core the card lacks.
  bool runNow(quenlark::CoreId core, const Program& program);

 private:
  friend class ProgramContext;
  enum class RunState : uint8_t { Idle, Running, Done, Failed };

  struct CoreState {
    CoreRegisters registers;
    Program program;
    std::chrono::microseconds latency{0};
    std::chrono::microseconds jitter{0};
    std::mt19937 jitterSource;
    CoreFate fate = CoreFate::Finish;
    std::map<uint64_t, CoreFate> runFates;  // by run index
    RunState state = RunState::Idle;
    bool runOk = true;        // the run in progress ends done, with its effects
    bool runDeferred = false;  // its program ends it through finishRun
    std::chrono::microseconds runLatency{0};  // the run in progress's, drawn at its start
    uint32_t runGeneration = 0;  // the status generation the run started under
    std::chrono::steady_clock::time_point deadline{};
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> effects;
    uint64_t owner = 0;  // 0: not claimed
    uint64_t lastLockId = 0;
    uint64_t runs = 0;
    std::vector<uint32_t> commandWords;  // since the last start
    std::map<std::string, MemorySpan> sections;
    // Told of every change of the run's state. One per core: the end of a
    // run wakes its own waiter, not every waiter on the card.
    std::unique_ptr<std::condition_variable> changed = std::make_unique<std::condition_variable>();
  };

  static uint64_t key(quenlark::CoreId core);
  CoreState* find(quenlark::CoreId core);
  const CoreState* find(quenlark::CoreId core) const;
  // Ends the run when its time has come. Caller holds the mutex.
  void refresh(CoreState& core);
  void stop(CoreState& core);
  // Status words; caller holds the mutex.
  void setStatus(CoreState& core, uint32_t value);
  void clearStatusForControlWord(CoreState& core);
  bool isRegister(uint64_t address) const;
  // The host word behind a register address, null when it has none.
  uint32_t* registerWord(uint64_t address);
  // Applies a control word; returns true when it asks for a start. Caller
  // holds the mutex.
  bool applyControl(CoreState& core, uint32_t value);
  std::optional<Grant> tryClaim(const std::vector<std::vector<quenlark::CoreId>>& alternatives, uint64_t owner,
                                bool& grantable);
  // Records a fault for the part of the range that lies in DDR outside
  // every live block. Caller holds the mutex.
  void checkBlocks(uint64_t address, uint64_t size, bool write);
  // byCore: the core whose program made the access, if one did.
  void journalAccess(EventKind kind, Origin origin, uint64_t address, uint64_t size,
                     quenlark::CoreId byCore = {quenlark::Cluster::Error, quenlark::Core::Error});
  void journalRegister(EventKind kind, uint64_t address, uint32_t value);
  // The journal entry and block checks of a host or mapping access whose
  // bytes have moved (or, when not, its fault).
  bool recordAccess(bool moved, bool write, Origin origin, uint64_t address, uint64_t size,
                    quenlark::CoreId byCore = {quenlark::Cluster::Error, quenlark::Core::Error});
  // A program's reads, and the writes of a stepping one, entered as the
  // core's.
  bool readForProgram(quenlark::CoreId core, uint64_t address, void* dst, uint64_t size);
  bool writeForProgram(quenlark::CoreId core, uint64_t address, const void* src, uint64_t size);
  // The run's program will end it through finishRun.
  void deferRun(quenlark::CoreId core, uint64_t run);
  void settleLocked();
  // One step of a wait on the core until `until`: on its condition, or,
  // when `until` is the end of its run, by yielding the processor for the
  // last stretch before it. Caller holds `lock`, which it may let go.
  void waitToward(std::unique_lock<std::mutex>& lock, CoreState& core, std::chrono::steady_clock::time_point until);

  AddressMap map_;
  SparseMemory memory_;
  Ledger ledger_;
  Journal journal_;
  mutable std::mutex mutex_;
  std::condition_variable released_;  // a claim let go: waiting claims look again
  std::map<uint64_t, CoreState> cores_;
  std::map<uint64_t, uint64_t> blocks_;  // address -> size
  // Adjacent DDR regions joined: a block may cross from one into the next.
  std::vector<std::pair<uint64_t, uint64_t>> ddrSpans_;  // (base, size), ascending
  std::vector<AccessFault> faults_;                      // the card's own; the memory keeps its own
  std::map<uint64_t, uint32_t> lastRegisterReads_;       // the value each register read saw last
  uint64_t nextLockId_ = 1;
  uint64_t nextOwner_ = kForeignOwner + 1;
  ClaimPolicy claimPolicy_;
  std::optional<std::chrono::nanoseconds> waitCap_;
  std::optional<std::chrono::microseconds> stepPause_;
};

}  // namespace emu
