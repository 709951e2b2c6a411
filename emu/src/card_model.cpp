#include "emu/card_model.h"

#include <algorithm>

#include <fmt/format.h>

namespace emu {

namespace {

using Clock = std::chrono::steady_clock;

// Longer waits than this are waits without end; it keeps deadlines far
// from the clock's limits.
constexpr auto kLongestWait = std::chrono::hours(24 * 365);
constexpr uint32_t kStopWord = 8;
constexpr uint32_t kStartWord = 0;
constexpr uint32_t kCommandQueueWord = 0xC1;

uint64_t footprint(uint64_t size) {
  const uint64_t atLeastOne = std::max<uint64_t>(size, 1);
  return (atLeastOne + CardModel::kBlockAlignment - 1) & ~(CardModel::kBlockAlignment - 1);
}

}  // namespace

CardModel::CardModel(AddressMap map) : map_(std::move(map)) {
  std::vector<std::pair<uint64_t, uint64_t>> ddr;
  for (const MemoryRegion& region : map_.regions) {
    if (!memory_.addRegion(region.name, region.base, region.size)) continue;
    if (region.kind == RegionKind::Ddr) ddr.emplace_back(region.base, region.size);
  }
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
    cores_.emplace(key(registers.core), std::move(state));
    if (uint32_t* word = registerWord(registers.control)) __atomic_store_n(word, kControlTaken, __ATOMIC_RELEASE);
  }
}

CardModel::~CardModel() = default;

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

bool CardModel::write(uint64_t address, const void* src, uint64_t size) { return memory_.write(address, src, size); }

bool CardModel::read(uint64_t address, void* dst, uint64_t size) { return memory_.read(address, dst, size); }

bool CardModel::isRegister(uint64_t address) const {
  if (address % 4 != 0) return false;
  for (const MemoryRegion& region : map_.regions) {
    if (region.kind != RegionKind::Registers || region.size < 4) continue;
    if (address >= region.base && address - region.base <= region.size - 4) return true;
  }
  return false;
}

uint32_t* CardModel::registerWord(uint64_t address) {
  if (!isRegister(address)) return nullptr;
  return reinterpret_cast<uint32_t*>(memory_.hostPointer(address, 4));
}

void CardModel::setStatus(CoreState& core, uint32_t value) {
  if (uint32_t* word = registerWord(core.registers.status)) __atomic_store_n(word, value, __ATOMIC_RELEASE);
}

bool CardModel::applyControl(CoreState& core, uint32_t value) {
  core.commandWords.clear();
  if (value == kStopWord) {
    core.state = RunState::Idle;
    setStatus(core, 0);
    cv_.notify_all();
  }
  return value == kStartWord;
}

void CardModel::refresh(CoreState& core) {
  if (core.state != RunState::Running || Clock::now() < core.deadline) return;
  core.state = core.runFails ? RunState::Failed : RunState::Done;
  setStatus(core, core.runFails ? kErrorBit : kDoneBit);
  cv_.notify_all();
}

bool CardModel::writeRegister32(uint64_t address, uint32_t value) {
  uint32_t* word = registerWord(address);
  if (word == nullptr) {
    memory_.recordFault(address, 4, true);
    return false;
  }
  std::optional<std::pair<quenlark::CoreId, uint32_t>> toStart;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t stored = value;
    for (auto& [k, core] : cores_) {
      if (address == core.registers.control) {
        if (applyControl(core, value)) toStart.emplace(core.registers.core, 0);
        stored = kControlTaken;
      } else if (address == core.registers.control + 4) {
        core.commandWords.push_back(value);
        const auto& words = core.commandWords;
        if (value == 0 && words.size() >= 3 && words[words.size() - 3] == kCommandQueueWord)
          toStart.emplace(core.registers.core, words[words.size() - 2]);
      }
    }
    __atomic_store_n(word, stored, __ATOMIC_RELEASE);
  }
  if (toStart) start(toStart->first, toStart->second);
  return true;
}

bool CardModel::readRegister32(uint64_t address, uint32_t& value) {
  uint32_t* word = registerWord(address);
  if (word == nullptr) {
    memory_.recordFault(address, 4, false);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [k, core] : cores_)
    if (address == core.registers.status) refresh(core);
  value = __atomic_load_n(word, __ATOMIC_ACQUIRE);
  return true;
}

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
      if (applyControl(core, value)) toStart.push_back(core.registers.core);
    }
  }
  for (const auto& core : toStart) start(core);
}

std::optional<uint64_t> CardModel::allocateBlock(uint64_t size, uint64_t requested) {
  if (size > UINT64_MAX - kBlockAlignment) return std::nullopt;
  const uint64_t need = footprint(size);
  std::lock_guard<std::mutex> lock(mutex_);
  // Free when [at, at + need) lies in a DDR region and meets no block.
  auto fits = [&](uint64_t at) {
    bool inDdr = false;
    for (const auto& [base, spanSize] : ddrSpans_) {
      if (at >= base && need <= spanSize && at - base <= spanSize - need) inDdr = true;
    }
    if (!inDdr) return false;
    for (const auto& [address, blockSize] : blocks_) {
      if (address < at + need && at < address + footprint(blockSize)) return false;
    }
    return true;
  };
  std::optional<uint64_t> found;
  if (requested != 0) {
    if (need - 1 <= UINT64_MAX - requested && fits(requested)) found = requested;
  } else {
    for (const auto& [base, spanSize] : ddrSpans_) {
      if (found) break;
      // First fit: try the span's start and the end of every block.
      std::vector<uint64_t> candidates{(base + kBlockAlignment - 1) & ~(kBlockAlignment - 1)};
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
  blocks_.emplace(*found, std::max<uint64_t>(size, 1));
  ledger_.add(LedgerKind::Block, *found, fmt::format("{} bytes", size));
  return found;
}

bool CardModel::freeBlock(uint64_t address) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (blocks_.erase(address) == 0) return false;
  ledger_.remove(LedgerKind::Block, address);
  return true;
}

std::optional<std::pair<uint64_t, uint64_t>> CardModel::findBlock(uint64_t address, uint64_t size) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [base, blockSize] : blocks_) {
    if (base > address) break;
    if (size <= blockSize && address - base <= blockSize - size) return std::make_pair(base, blockSize);
  }
  return std::nullopt;
}

bool CardModel::hasCore(quenlark::CoreId core) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return find(core) != nullptr;
}

std::vector<quenlark::CoreId> CardModel::coresOf(quenlark::Cluster cluster) const {
  std::vector<quenlark::CoreId> found;
  for (const auto& [k, core] : cores_)
    if (core.registers.core.cluster == cluster) found.push_back(core.registers.core);
  return found;
}

std::optional<CardModel::LockIds> CardModel::claim(const std::vector<quenlark::CoreId>& cores) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<CoreState*> states;
  for (const quenlark::CoreId& core : cores) {
    CoreState* state = find(core);
    if (state == nullptr || state->claimed) return std::nullopt;
    if (std::find(states.begin(), states.end(), state) == states.end()) states.push_back(state);
  }
  if (states.empty()) return std::nullopt;
  LockIds ids{states.front()->lastLockId, nextLockId_++};
  for (CoreState* state : states) {
    if (state->lastLockId != ids.previous) ids.previous = 0;
    state->claimed = true;
    state->lastLockId = ids.id;
    const quenlark::CoreId core = state->registers.core;
    ledger_.add(LedgerKind::Claim, key(core),
                fmt::format("cluster 0x{:x} core 0x{:x}", static_cast<uint32_t>(core.cluster),
                            static_cast<uint32_t>(core.core)));
  }
  return ids;
}

bool CardModel::release(quenlark::CoreId core) {
  std::lock_guard<std::mutex> lock(mutex_);
  CoreState* state = find(core);
  if (state == nullptr || !state->claimed) return false;
  state->claimed = false;
  ledger_.remove(LedgerKind::Claim, key(core));
  return true;
}

bool CardModel::isClaimed(quenlark::CoreId core) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const CoreState* state = find(core);
  return state != nullptr && state->claimed;
}

void CardModel::attachProgram(quenlark::CoreId core, Program program) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (CoreState* state = find(core)) state->program = std::move(program);
}

void CardModel::setLatency(quenlark::CoreId core, std::chrono::microseconds latency) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (CoreState* state = find(core)) state->latency = latency;
}

void CardModel::setFate(quenlark::CoreId core, CoreFate fate) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (CoreState* state = find(core)) state->fate = fate;
}

bool CardModel::start(quenlark::CoreId core, uint32_t commandQueueAddress) {
  Program program;
  CoreFate fate;
  std::chrono::microseconds latency;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    CoreState* state = find(core);
    if (state == nullptr) return false;
    ++state->runs;
    state->commandWords.clear();
    state->state = RunState::Running;
    state->runFails = false;
    state->deadline = Clock::time_point::max();  // until the program is through
    setStatus(*state, 0);
    program = state->program;
    fate = state->fate;
    latency = state->latency;
  }
  bool ok = fate != CoreFate::Fail;
  // The program runs outside the card's lock: it reads and writes card
  // memory like any other user.
  if (fate == CoreFate::Finish && program) {
    ProgramContext context{*this, core, commandQueueAddress};
    ok = program(context);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    CoreState* state = find(core);
    state->runFails = !ok;
    if (fate != CoreFate::Hang) state->deadline = Clock::now() + latency;
    refresh(*state);
  }
  cv_.notify_all();
  return true;
}

WaitResult CardModel::wait(quenlark::CoreId core, std::chrono::nanoseconds timeout) {
  const auto end = Clock::now() + std::min<std::chrono::nanoseconds>(timeout, kLongestWait);
  std::unique_lock<std::mutex> lock(mutex_);
  CoreState* state = find(core);
  if (state == nullptr) return WaitResult::Failed;
  for (;;) {
    refresh(*state);
    if (state->state == RunState::Done) return WaitResult::Done;
    if (state->state == RunState::Failed) return WaitResult::Failed;
    if (Clock::now() >= end) return WaitResult::TimedOut;
    const auto wake = state->state == RunState::Running ? std::min(state->deadline, end) : end;
    cv_.wait_until(lock, wake);
  }
}

uint64_t CardModel::runCount(quenlark::CoreId core) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const CoreState* state = find(core);
  return state == nullptr ? 0 : state->runs;
}

}  // namespace emu
