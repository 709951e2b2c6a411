#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "emu/address_map.h"
#include "emu/ledger.h"
#include "emu/sparse_memory.h"
#include "quenlark/type.h"

namespace emu {

class CardModel;

// How a core's next runs end.
enum class CoreFate : uint8_t {
  Finish = 0,  // runs its program and reports done after its latency
  Hang = 1,    // never reports anything: waits time out
  Fail = 2,    // reports a failed run after its latency, without running its program
};

enum class WaitResult : uint8_t { Done = 0, TimedOut = 1, Failed = 2 };

// What a program sees of the card while it runs on a core.
struct ProgramContext {
  CardModel& card;
  quenlark::CoreId core;
  uint32_t commandQueueAddress;  // 0 unless started through the command queue
};

// A core's behaviour when started: reads its inputs from card memory and
// writes its outputs back, so a wrong address or layout shows up as a wrong
// value. False makes the run fail.
using Program = std::function<bool(ProgramContext&)>;

// The emulated card: sparse memory laid out by an address map, the cores'
// registers, model-memory blocks cut from the DDR regions, core claims with
// lock ids, and programs that tests attach to cores. Every resource handed
// out is entered in the ledger. Safe to use from several threads.
class CardModel {
 public:
  static constexpr uint32_t kDoneBit = 0x8000;
  static constexpr uint32_t kErrorBit = 0x4000;
  // What a control register holds once the card has taken its last word.
  static constexpr uint32_t kControlTaken = 0xFFFFFFFF;
  static constexpr uint64_t kBlockAlignment = 4096;

  explicit CardModel(AddressMap map);
  ~CardModel();
  CardModel(const CardModel&) = delete;
  CardModel& operator=(const CardModel&) = delete;

  const AddressMap& addressMap() const { return map_; }
  SparseMemory& memory() { return memory_; }
  Ledger& ledger() { return ledger_; }
  // Accesses that fell outside every region, in order.
  std::vector<AccessFault> faults() const { return memory_.faults(); }

  // Card memory; false (and a recorded fault) outside every region.
  bool write(uint64_t address, const void* src, uint64_t size);
  bool read(uint64_t address, void* dst, uint64_t size);

  // 32-bit registers, 4-byte aligned inside a register region. Writing a
  // core's control register drives the core: 8 stops it, 0 starts it; on the
  // command register the words 0xC1, an address and 0 start it through the
  // command queue at that address. Reading a status register first brings
  // the core's run up to date.
  bool writeRegister32(uint64_t address, uint32_t value);
  bool readRegister32(uint64_t address, uint32_t& value);
  // For a register file that the host maps and writes directly: takes the
  // word last written to each control register (8 stops, 0 starts) and
  // brings every run's status word up to date. An emulated kernel driver
  // calls it from its own thread while the registers are mapped. The card
  // and the host must both touch register words with atomic 32-bit
  // accesses; only the last word written between two calls is seen, so a
  // command-queue start needs the register calls above.
  void serviceRegisters();

  // A block of at least one byte inside DDR (adjacent DDR regions count as
  // one), aligned to 4096 bytes; at exactly `requested` unless it is 0. Empty when it does not fit.
  std::optional<uint64_t> allocateBlock(uint64_t size, uint64_t requested = 0);
  // Takes exactly an address allocateBlock returned.
  bool freeBlock(uint64_t address);
  // The (address, size) of the block that holds all of [address, address + size).
  std::optional<std::pair<uint64_t, uint64_t>> findBlock(uint64_t address, uint64_t size) const;

  struct LockIds {
    // The id of the claim before this one on the same cores; 0 when there was
    // none, or when the cores' last claims were not one and the same, since
    // then somebody else may have used one of them.
    uint64_t previous = 0;
    uint64_t id = 0;  // unique on this card
  };
  bool hasCore(quenlark::CoreId core) const;
  // The cores of a cluster, global core included, ascending.
  std::vector<quenlark::CoreId> coresOf(quenlark::Cluster cluster) const;
  // Claims every listed core at once, or none. Empty when the list is empty,
  // names a core the card lacks, or one of its cores is claimed already.
  std::optional<LockIds> claim(const std::vector<quenlark::CoreId>& cores);
  std::optional<LockIds> claim(quenlark::CoreId core) { return claim(std::vector<quenlark::CoreId>{core}); }
  bool release(quenlark::CoreId core);
  bool isClaimed(quenlark::CoreId core) const;

  // Behaviour of a core; each applies to the runs that start after it.
  void attachProgram(quenlark::CoreId core, Program program);
  void setLatency(quenlark::CoreId core, std::chrono::microseconds latency);
  void setFate(quenlark::CoreId core, CoreFate fate);

  // Starts a run; false for a core the card does not have.
  bool start(quenlark::CoreId core, uint32_t commandQueueAddress = 0);
  // Waits for the run started last on the core. A core never started, or
  // stopped, times out.
  WaitResult wait(quenlark::CoreId core, std::chrono::nanoseconds timeout);
  // Runs started on the core so far.
  uint64_t runCount(quenlark::CoreId core) const;

 private:
  enum class RunState : uint8_t { Idle, Running, Done, Failed };

  struct CoreState {
    CoreRegisters registers;
    Program program;
    std::chrono::microseconds latency{0};
    CoreFate fate = CoreFate::Finish;
    RunState state = RunState::Idle;
    bool runFails = false;  // the run in progress ends failed
    std::chrono::steady_clock::time_point deadline{};
    bool claimed = false;
    uint64_t lastLockId = 0;
    uint64_t runs = 0;
    std::vector<uint32_t> commandWords;  // since the last start
  };

  static uint64_t key(quenlark::CoreId core);
  CoreState* find(quenlark::CoreId core);
  const CoreState* find(quenlark::CoreId core) const;
  // Ends the run when its time has come. Caller holds the mutex.
  void refresh(CoreState& core);
  void setStatus(CoreState& core, uint32_t value);
  bool isRegister(uint64_t address) const;
  // The host word behind a register address, null when it has none.
  uint32_t* registerWord(uint64_t address);
  // Applies a control word; returns true when it asks for a start. Caller
  // holds the mutex.
  bool applyControl(CoreState& core, uint32_t value);

  AddressMap map_;
  SparseMemory memory_;
  Ledger ledger_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<uint64_t, CoreState> cores_;
  std::map<uint64_t, uint64_t> blocks_;  // address -> size
  // Adjacent DDR regions joined: a block may cross from one into the next.
  std::vector<std::pair<uint64_t, uint64_t>> ddrSpans_;  // (base, size), ascending
  uint64_t nextLockId_ = 1;
};

}  // namespace emu
