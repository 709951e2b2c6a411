/*
 * Holds the emulated card's state: its memory regions, the DDR blocks handed out in them, and the
 * registers and run state of its cores. A host access first settles runs whose deadline has
 * passed, then moves its bytes, then is checked against the live blocks and journalled. Control
 * words arrive through writeRegister32, or through serviceRegisters when the host stored them in a
 * mapping directly. Both clear the core's status under mutex_ and call start once the lock is
 * released, because start takes it again.
 */
#include "emu/card_model.h"

#include <algorithm>

#include <fmt/format.h>

namespace emu {

namespace {

constexpr uint32_t kStopWord = 8;
constexpr uint32_t kStartWord = 0;
constexpr uint32_t kCommandQueueWord = 0xC1;
constexpr uint64_t kLowHalf = 0xFFFFFFFF;

// Rounds a block size up to whole alignment units, counting an empty block as one byte. Were the
// alignment 64, size 0 would give 64 and size 65 would give 128. The mask needs a power-of-two
// alignment, and a size close to the 64-bit limit would wrap, which is why allocateBlock refuses
// those first.
uint64_t footprint(uint64_t size) {
  const uint64_t atLeastOne = std::max<uint64_t>(size, 1);
  return (atLeastOne + CardModel::kBlockAlignment - 1) & ~(CardModel::kBlockAlignment - 1);
}

}  // namespace

CardModel::CardModel(AddressMap map) : map_(std::move(map)) {
  std::vector<std::pair<uint64_t, uint64_t>> ddr;
  for (const MemoryRegion& region : map_.regions) {
    // The register file can be mapped by the host a second time, as a
    // kernel driver maps it for a device that writes its registers itself.
    const bool added = (region.kind == RegionKind::Registers &&
                        memory_.addSharedRegion(region.name, region.base, region.size)) ||
                       memory_.addRegion(region.name, region.base, region.size);
    // A region that memory_ refused stays out of the spans, so no block can be placed in it.
    if (added && region.kind == RegionKind::Ddr) ddr.emplace_back(region.base, region.size);
  }
  // Sorting by base puts neighbours side by side, so one pass can join them: (0x1000, 0x1000) and
  // (0x2000, 0x1000) become (0x1000, 0x2000), while a gap starts a new span.
  std::sort(ddr.begin(), ddr.end());
  size_t joined = 0;
  for (const auto& [base, size] : ddr) {
    if (!ddrSpans_.empty() && ddrSpans_.back().first + ddrSpans_.back().second == base) {
      ddrSpans_.back().second += size;
      ++joined;
    } else {
      ddrSpans_.emplace_back(base, size);
    }
  }
  // A block that crosses from one DDR region into the next still needs one
  // contiguous host mapping.
  if (joined != 0)
    for (const auto& [base, size] : ddrSpans_) memory_.addWindow(base, size);
  for (const CoreRegisters& registers : map_.cores) {
    CoreState state;
    state.registers = registers;
    for (const MemoryRegion& region : map_.regions)
      if (region.core == registers.core) state.sections.emplace(region.section, MemorySpan{region.base, region.size});
    cores_.emplace(key(registers.core), std::move(state));
    // An untouched word of zero equals kStartWord, and serviceRegisters would start the core on
    // it. Marking it taken prevents that. This has to follow the region loop, since the word's
    // host pointer comes from memory_.
    if (uint32_t* word = registerWord(registers.control)) __atomic_store_n(word, kControlTaken, __ATOMIC_RELEASE);
  }
}

CardModel::~CardModel() = default;

// Cluster in the high half, core in the low half: cluster 1, core 2 gives 0x100000002. The 32-bit
// casts keep a negative number from spilling into the other half.
uint64_t CardModel::key(quenlark::CoreId core) {
  return (uint64_t{static_cast<uint32_t>(core.cluster)} << 32) | static_cast<uint32_t>(core.core);
}

CardModel::CoreState* CardModel::find(quenlark::CoreId core) {
  auto it = cores_.find(key(core));
  return it == cores_.end() ? nullptr : &it->second;
}

const CardModel::CoreState* CardModel::find(quenlark::CoreId core) const {
  auto it = cores_.find(key(core));
  return it == cores_.end() ? nullptr : &it->second;
}

std::vector<AccessFault> CardModel::faults() const {
  std::vector<AccessFault> all = memory_.faults();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all.insert(all.end(), faults_.begin(), faults_.end());
  }
  // seq puts the faults of memory_ and those of the card into one sequence; neither list alone
  // shows how they interleave.
  std::sort(all.begin(), all.end(), [](const AccessFault& a, const AccessFault& b) { return a.seq < b.seq; });
  return all;
}

void CardModel::clearFaults() {
  memory_.clearFaults();
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

// Takes mutex_ itself, so a caller must not hold it; checkBlocks, which runs under the lock,
// appends to faults_ directly. The event copies the reason before the list entry moves it away.
void CardModel::recordFault(uint64_t address, uint64_t size, bool write, std::string reason) {
  Event event;
  event.kind = EventKind::Fault;
  event.address = address;
  event.size = size;
  event.detail = reason;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back({address, size, write, std::move(reason), nextFaultSeq()});
  }
  journal_.record(std::move(event));
}

void CardModel::journalRegister(EventKind kind, uint64_t address, uint32_t value) {
  Event event;
  event.kind = kind;
  event.address = address;
  event.size = 4;
  event.value = value;
  event.region = "registers";
  journal_.record(std::move(event));
}

void CardModel::journalAccess(EventKind kind, Origin origin, uint64_t address, uint64_t size,
                              quenlark::CoreId byCore) {
  // The region's lookup and its names cost most of an access's entry.
  if (!journal_.recording()) return;
  Event event;
  event.kind = kind;
  event.origin = origin;
  event.address = address;
  event.size = size;
  event.byCore = byCore;
  for (const MemoryRegion& region : map_.regions) {
    // Subtracting first avoids computing base + size, which could wrap at the top of the address
    // space. The start address alone picks the region, so an access that runs on into the next one
    // is named after the first.
    if (address >= region.base && address - region.base < region.size) {
      event.region = region.name;
      event.section = region.section;
      event.core = region.core;
      break;
    }
  }
  journal_.record(std::move(event));
}

// Reports the first stretch of an access that lies in DDR but in no live block. The caller holds
// mutex_, and the bytes have already moved, so this records a fault without undoing anything. With
// one block at 0x1000 of 0x100 bytes, 0x20 bytes at 0x10F0 are covered up to 0x10FF, and the fault
// names 0x1100 with size 0x10.
void CardModel::checkBlocks(uint64_t address, uint64_t size, bool write) {
  // A range that would wrap past the last address is left alone. Below, both ends are inclusive,
  // so a range ending exactly at the top still works.
  if (size == 0 || size - 1 > UINT64_MAX - address) return;
  const uint64_t last = address + (size - 1);
  for (const auto& [base, spanSize] : ddrSpans_) {
    const uint64_t spanLast = base + (spanSize - 1);
    if (last < base || address > spanLast) continue;
    // Walk the part inside DDR; every byte must lie in some live block.
    uint64_t at = std::max(address, base);
    const uint64_t end = std::min(last, spanLast);
    while (at <= end) {
      // upper_bound finds the first block that starts after this byte. Live blocks do not overlap,
      // so the one before it is the only block that can hold the byte.
      auto it = blocks_.upper_bound(at);
      bool covered = false;
      if (it != blocks_.begin()) {
        const auto& [blockBase, blockSize] = *std::prev(it);
        if (at - blockBase < blockSize) {
          const uint64_t blockLast = blockBase + (blockSize - 1);
          if (blockLast >= end) return;
          at = blockLast + 1;
          covered = true;
        }
      }
      if (!covered) {
        // The gap ends just before the next block, or with the access if that comes first.
        const uint64_t gapLast = it == blocks_.end() || it->first > end ? end : it->first - 1;
        faults_.push_back({at, gapLast - at + 1, write, "outside every live block", nextFaultSeq()});
        Event event;
        event.kind = EventKind::Fault;
        event.address = at;
        event.size = gapLast - at + 1;
        event.detail = "outside every live block";
        journal_.record(std::move(event));
        return;
      }
    }
  }
}

// Settling comes first so that a run which is already over puts its results in memory before these
// bytes. Otherwise its older writes would land later, on top of the host's. An empty write
// succeeds without a journal entry.
bool CardModel::write(uint64_t address, const void* src, uint64_t size, Origin origin) {
  if (size == 0) return true;
  settle();
  return recordAccess(memory_.write(address, src, size), true, origin, address, size);
}

bool CardModel::read(uint64_t address, void* dst, uint64_t size, Origin origin) {
  if (size == 0) return true;
  // Without this a read after the run's deadline could still return the memory from before its
  // results.
  settle();
  return recordAccess(memory_.read(address, dst, size), false, origin, address, size);
}

// Common tail of host and program accesses. The return value says whether the bytes moved; an
// access outside the live blocks still returns true and shows up in faults().
bool CardModel::recordAccess(bool moved, bool write, Origin origin, uint64_t address, uint64_t size,
                             quenlark::CoreId byCore) {
  if (!moved) {
    journalAccess(EventKind::Fault, origin, address, size, byCore);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    checkBlocks(address, size, write);
  }
  journalAccess(write ? EventKind::Write : EventKind::Read, origin, address, size, byCore);
  return true;
}

// Leaves two journal entries, the access itself with origin Mapping and then the Sync, which is
// recorded even when the copy failed.
bool CardModel::sync(uint64_t address, uint8_t* view, uint64_t size, bool toDevice) {
  const bool ok = toDevice ? write(address, view, size, Origin::Mapping) : read(address, view, size, Origin::Mapping);
  Event event;
  event.kind = EventKind::Sync;
  event.address = address;
  event.size = size;
  event.value = toDevice ? 1 : 0;
  journal_.record(std::move(event));
  return ok;
}

// The whole word must lie inside a register region. In a region of 8 bytes at 0x100, the words
// 0x100 and 0x104 qualify and 0x108 does not. Regions under 4 bytes are skipped because size - 4
// would wrap.
bool CardModel::isRegister(uint64_t address) const {
  if (address % 4 != 0) return false;
  for (const MemoryRegion& region : map_.regions) {
    if (region.kind != RegionKind::Registers || region.size < 4) continue;
    if (address >= region.base && address - region.base <= region.size - 4) return true;
  }
  return false;
}

// Points at the live word, which the host may also be writing through its own mapping, so users of
// the pointer go through atomic operations.
uint32_t* CardModel::registerWord(uint64_t address) {
  if (!isRegister(address)) return nullptr;
  return reinterpret_cast<uint32_t*>(memory_.hostPointer(address, 4));
}

// Views the status register and the word after it as one 64-bit value: the status in the low half,
// a count of control words (the generation) in the high half, given a little-endian host. Returns
// null if the address is not 8-byte aligned or either word is no register; callers then fall back
// to a plain 32-bit status without a generation.
uint64_t* CardModel::statusWord(quenlark::CoreId core) {
  const CoreState* state = find(core);
  if (state == nullptr) return nullptr;
  const uint64_t address = state->registers.status;
  if (address % 8 != 0 || !isRegister(address) || !isRegister(address + 4)) return nullptr;
  return reinterpret_cast<uint64_t*>(memory_.hostPointer(address, 8));
}

const CoreRegisters* CardModel::registersOf(quenlark::CoreId core) const {
  const CoreState* state = find(core);
  return state == nullptr ? nullptr : &state->registers;
}

std::optional<quenlark::CoreId> CardModel::coreOfStatusRegister(uint64_t address) const {
  for (const auto& [k, core] : cores_)
    if (core.registers.status == address) return core.registers.core;
  return std::nullopt;
}

// Replaces the low half and keeps the generation: 0x0000000300000001 set to 0 becomes
// 0x0000000300000000. When the exchange fails it reloads old, so a change made meanwhile is
// carried over.
void CardModel::setStatus(CoreState& core, uint32_t value) {
  if (uint64_t* pair = statusWord(core.registers.core)) {
    uint64_t old = __atomic_load_n(pair, __ATOMIC_ACQUIRE);
    while (!__atomic_compare_exchange_n(pair, &old, (old & ~kLowHalf) | value, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
    }
  } else if (uint32_t* word = registerWord(core.registers.status)) {
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
  }
}

// Counts a control word and clears the status in one atomic step: 0x0000000300000001 becomes
// 0x0000000400000000. No reader can see the new generation with the old status, and refresh
// recognises an overtaken run by the changed count. After 0xFFFFFFFF the count goes back to 0.
void CardModel::clearStatusForControlWord(CoreState& core) {
  if (uint64_t* pair = statusWord(core.registers.core)) {
    uint64_t old = __atomic_load_n(pair, __ATOMIC_ACQUIRE);
    while (!__atomic_compare_exchange_n(pair, &old, ((old >> 32) + 1) << 32, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
    }
  } else {
    setStatus(core, 0);
  }
}

// Runs under mutex_. Dropping the effects means the stopped run's staged writes do not reach
// memory, and the notification makes waiters look at the state again.
void CardModel::stop(CoreState& core) {
  core.state = RunState::Idle;
  core.effects.clear();
  setStatus(core, 0);
  core.changed->notify_all();
}

// Reports whether the word asks for a start instead of starting the core, since the caller holds
// mutex_ here. Any control word also abandons a half-written command sequence.
bool CardModel::applyControl(CoreState& core, uint32_t value) {
  core.commandWords.clear();
  if (value == kStopWord) stop(core);
  return value == kStartWord;
}

bool CardModel::writeRegister32(uint64_t address, uint32_t value) {
  uint32_t* word = registerWord(address);
  if (word == nullptr) {
    recordFault(address, 4, true, "not a register word");
    return false;
  }
  std::optional<std::pair<quenlark::CoreId, uint32_t>> toStart;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A finished run must deliver its results and status before a new control word clears them.
    settleLocked();
    uint32_t stored = value;
    for (auto& [k, core] : cores_) {
      if (address == core.registers.control) {
        clearStatusForControlWord(core);
        if (applyControl(core, value)) toStart.emplace(core.registers.core, 0);
        // The control register keeps the taken mark, not the value, or serviceRegisters would act
        // on the same word a second time.
        stored = kControlTaken;
      } else if (address == core.registers.control + 4) {
        core.commandWords.push_back(value);
        const auto& words = core.commandWords;
        // Three words in a row start the core with a command queue: writing 0xC1, 0x2000, 0 starts
        // it with address 0x2000. The closing zero triggers the start.
        if (value == 0 && words.size() >= 3 && words[words.size() - 3] == kCommandQueueWord) {
          clearStatusForControlWord(core);
          toStart.emplace(core.registers.core, words[words.size() - 2]);
        }
      }
    }
    __atomic_store_n(word, stored, __ATOMIC_RELEASE);
  }
  journalRegister(EventKind::RegisterWrite, address, value);
  if (toStart) start(toStart->first, toStart->second);
  return true;
}

bool CardModel::readRegister32(uint64_t address, uint32_t& value) {
  uint32_t* word = registerWord(address);
  if (word == nullptr) {
    recordFault(address, 4, false, "not a register word");
    return false;
  }
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Lets a host that does nothing but poll the status register see its run end.
    settleLocked();
    value = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    // A polling wait reads the same word thousands of times; the journal
    // keeps the reads that saw something new.
    auto [it, added] = lastRegisterReads_.try_emplace(address, value);
    changed = added || it->second != value;
    it->second = value;
  }
  if (changed) journalRegister(EventKind::RegisterRead, address, value);
  return true;
}

// Takes up control words that the host stored through its mapping, where no call announces them.
// Each core is refreshed first, so a run already over completes before the new word clears its
// status.
void CardModel::serviceRegisters() {
  std::vector<quenlark::CoreId> toStart;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [k, core] : cores_) {
      refresh(core);
      uint32_t* word = registerWord(core.registers.control);
      if (word == nullptr) continue;
      uint32_t value = __atomic_load_n(word, __ATOMIC_ACQUIRE);
      // Mark the word taken only if the host did not write again meanwhile;
      // otherwise the newer word is taken on the next call.
      if (value == kControlTaken ||
          !__atomic_compare_exchange_n(word, &value, kControlTaken, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        continue;
      clearStatusForControlWord(core);
      if (applyControl(core, value)) toStart.push_back(core.registers.core);
    }
  }
  for (const auto& core : toStart) start(core);
}

void CardModel::settle() {
  std::lock_guard<std::mutex> lock(mutex_);
  settleLocked();
}

// Runs end lazily: results and status appear when some call comes through here after the deadline,
// not at the deadline itself. Callers that already hold mutex_ use this form, since settle would
// deadlock.
void CardModel::settleLocked() {
  for (auto& [k, core] : cores_) refresh(core);
}

// Places a block first-fit, or exactly at the requested address. Zero stands for no preference,
// and a requested address that is not free is refused, not moved.
std::optional<uint64_t> CardModel::allocateBlock(uint64_t size, uint64_t requested) {
  if (size > UINT64_MAX - kBlockAlignment) return std::nullopt;
  const uint64_t need = footprint(size);
  std::optional<uint64_t> found;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Free when [at, at + need) lies in a DDR region and meets no block.
    auto fits = [&](uint64_t at) {
      bool inDdr = false;
      for (const auto& [base, spanSize] : ddrSpans_) {
        if (at >= base && need <= spanSize && at - base <= spanSize - need) inDdr = true;
      }
      if (!inDdr) return false;
      for (const auto& [address, blockSize] : blocks_) {
        // Half-open ranges meet when each starts before the other ends. Both sides use rounded
        // sizes, so padding is not given to a neighbour.
        if (address < at + need && at < address + footprint(blockSize)) return false;
      }
      return true;
    };
    if (requested != 0) {
      if (need - 1 <= UINT64_MAX - requested && fits(requested)) found = requested;
    } else {
      for (const auto& [base, spanSize] : ddrSpans_) {
        if (found) break;
        // First fit: try the span's start and the end of every block.
        std::vector<uint64_t> candidates{(base + kBlockAlignment - 1) & ~(kBlockAlignment - 1)};
        // With alignment A and blocks of size A at 0 and 2A, the candidates are 0, A and 3A: a
        // request for A bytes gets A, one for 2A bytes gets 3A.
        for (const auto& [address, blockSize] : blocks_) candidates.push_back(address + footprint(blockSize));
        std::sort(candidates.begin(), candidates.end());
        for (uint64_t at : candidates) {
          if (fits(at)) {
            found = at;
            break;
          }
        }
      }
    }
    if (!found) return std::nullopt;
    // The size asked for is stored, not the rounded one, so checkBlocks also reports accesses to
    // the padding.
    blocks_.emplace(*found, std::max<uint64_t>(size, 1));
    ledger_.add(LedgerKind::Block, *found, fmt::format("{} bytes", size));
  }
  Event event;
  event.kind = EventKind::BlockAllocate;
  event.address = *found;
  event.size = size;
  journal_.record(std::move(event));
  return found;
}

// Accepts just the address a block starts at; one inside a block finds nothing and returns false.
bool CardModel::freeBlock(uint64_t address) {
  uint64_t size = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = blocks_.find(address);
    if (it == blocks_.end()) return false;
    size = it->second;
    blocks_.erase(it);
    ledger_.remove(LedgerKind::Block, address);
  }
  Event event;
  event.kind = EventKind::BlockFree;
  event.address = address;
  event.size = size;
  journal_.record(std::move(event));
  return true;
}

// Finds the block that holds the whole range. For a block of 0x100 bytes at 0x1000, 0x10 bytes at
// 0x10F0 fit and 0x11 do not. Blocks are ordered by address, so the search stops at the first one
// beyond it.
std::optional<std::pair<uint64_t, uint64_t>> CardModel::findBlock(uint64_t address, uint64_t size) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [base, blockSize] : blocks_) {
    if (base > address) break;
    if (size <= blockSize && address - base <= blockSize - size) return std::make_pair(base, blockSize);
  }
  return std::nullopt;
}

bool CardModel::hasCore(quenlark::CoreId core) const { return find(core) != nullptr; }

std::vector<quenlark::CoreId> CardModel::coresOf(quenlark::Cluster cluster) const {
  std::vector<quenlark::CoreId> found;
  for (const auto& [k, core] : cores_)
    if (core.registers.core.cluster == cluster) found.push_back(core.registers.core);
  return found;
}

// Walks ids that the constructor filled in, without taking mutex_.
std::vector<quenlark::CoreId> CardModel::cores() const {
  std::vector<quenlark::CoreId> found;
  for (const auto& [k, core] : cores_) found.push_back(core.registers.core);
  return found;
}

}  // namespace emu
