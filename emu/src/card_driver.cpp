/*
 * Carries out a card driver's calls against a CardModel, in the manner of two device families.
 * Memory, register, lock, start and wait calls first pass enter(), which may hand back an injected
 * failure or a shortened transfer, and then split by family_: Bellmir reaches model memory through
 * a mapped view of each block, Tarsa by address, with or without DMA. hostBuffers_ and blocks_,
 * guarded by mutex_, record what was handed out, and frees, DMA transfers and Bellmir transfers
 * are checked against them. Cores are claimed in the card under owner_, which tells this driver's
 * claims from those of others.
 */
#include "emu/card_driver.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <spdlog/spdlog.h>

#include "device/tarsa.h"
#include "emu/lock_rule.h"

namespace emu {

using quenlark::Cluster;
using quenlark::Core;
using quenlark::CoreId;
using quenlark::StatusCode;

namespace {

constexpr uint64_t kAlignment = 4096;
constexpr uint64_t kAllOnes = ~uint64_t{0};
constexpr uint64_t kDdrBase = 0x800000000;  // bellmir: below it lie the on-chip memories
// Keeps bits 20 to 35, which rounds an address down to 1 MiB: 0x10512340 becomes 0x10500000. The
// result is looked up in onChip_ as an exact region base.
constexpr uint64_t kRegionMask = 0xFFFF00000;
constexpr uint64_t kRegisterBase = 0x10300000;
constexpr uint64_t kRegisterSize = 0x3000;
constexpr uint64_t kInternalRamBase = 0x100000000;
constexpr uint64_t kInternalRamCopyLimit = 0x11CFFFFFF;
constexpr uint64_t kLargestWindowCopy = 2048;
// EFAULT on Linux. It is only printed in the log messages; errno itself is not set.
constexpr int kEfault = 14;

// Only the start of the name counts. A name without the prefix, an empty one included, gives
// Tarsa.
CardFamily familyOf(const std::string& hardwareName) {
  return hardwareName.rfind("bellmir", 0) == 0 ? CardFamily::Bellmir : CardFamily::Tarsa;
}

bool isOnChipSection(const std::string& section) {
  return section == "IMEM" || section == "CLMEM" || section == "DLMEM" || section == "WMEM" || section == "RMEM" ||
         section == "SRAM";
}

// The enum values hold the index plus one, the cluster's in the upper 16 bits: cluster value
// 0x20000 gives index 1 and core value 3 gives index 2. A core value of 0 wraps to 65535.
uint16_t clusterIndex(Cluster cluster) { return static_cast<uint16_t>((static_cast<uint32_t>(cluster) >> 16) - 1); }
uint16_t coreIndex(Core core) { return static_cast<uint16_t>(static_cast<uint32_t>(core) - 1); }
// The inverse of the two above: indices 1 and 2 give cluster value 0x20000 and core value 3.
CoreId coreOfIndices(uint16_t cluster, uint16_t core) {
  return {static_cast<Cluster>((uint32_t{cluster} + 1) << 16), static_cast<Core>(uint32_t{core} + 1)};
}

}  // namespace

// A family set in the options overrides the one read from the hardware name. The fresh owner
// number keeps the claims of several drivers on one card apart.
CardDriver::CardDriver(CardModel& card, CardDriverOptions options)
    : card_(card),
      options_(options),
      family_(options.family.value_or(familyOf(card.addressMap().hardwareName))),
      owner_(card.newOwner()) {
  for (const MemoryRegion& region : card_.addressMap().regions) {
    if (region.core.core == Core::GlobalCore || !isOnChipSection(region.section)) continue;
    // Cores may list the same base; try_emplace keeps the first region seen and ignores the later
    // ones.
    onChip_.try_emplace(region.base, OnChipRegion{region.base, region.size});
  }
}

CardDriver::~CardDriver() {
  // Host memory goes back to the system; the ledger keeps whatever was not
  // given back, as the leak it is.
  for (const auto& [host, size] : hostBuffers_) std::free(reinterpret_cast<void*>(host));
}

// Failures of this Driver carry no error number: each call reports them
// the way its device does.
void CardDriver::failCall(DriverCall call, uint64_t nth) { schedule_.fail(call, nth, -1); }

// A shortened memory transfer still succeeds and returns the smaller count: 4096 bytes cut to 1000
// move and report 1000. Only memoryTransfer looks at the byte count; the other calls treat an
// injection of either kind as a failure.
void CardDriver::shortenTransfer(DriverCall call, uint64_t nth, uint64_t bytes) {
  schedule_.shorten(call, nth, bytes);
}

uint64_t CardDriver::callCount(DriverCall call) const { return schedule_.count(call); }

uint64_t CardDriver::getMemoryAlignment() { return kAlignment; }

// The families report a failed transfer differently, so a caller that compares the result with the
// count it asked for detects both.
uint64_t CardDriver::failedTransfer() const { return family_ == CardFamily::Bellmir ? kAllOnes : 0; }

// The pointer must be the start of a buffer from allocateHostMemory. One into the middle of a
// buffer is not found, even when the bytes would fit.
bool CardDriver::isHostBuffer(const void* host, uint64_t count) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = hostBuffers_.find(reinterpret_cast<uintptr_t>(host));
  return it != hostBuffers_.end() && count <= it->second;
}

uint64_t CardDriver::tarsaTransfer(bool write, uint64_t address, uint64_t count, const void* host,
                                   std::optional<uint64_t> cut) {
  // Small writes to this address range need no registered buffer even with DMA on. The count is
  // tested before the subtraction, which therefore cannot wrap; a 2048-byte copy may start at
  // 0x11CFFF7FF at the latest. Reads do not qualify.
  const bool windowCopy = write && address >= kInternalRamBase && count <= kLargestWindowCopy &&
                          address <= kInternalRamCopyLimit - count;
  // The buffer must cover the full count, even when an injected cut will move fewer bytes.
  if (options_.dma && !windowCopy && !isHostBuffer(host, count)) {
    SPDLOG_ERROR("Buffer 0x{:x} is not DMA-registered.", reinterpret_cast<uintptr_t>(host));
    return 0;
  }
  const uint64_t moved = cut ? std::min(*cut, count) : count;
  // The const_cast is sound for reads because readMemoryBuffer passes its writable destination as
  // host.
  const bool ok = write ? card_.write(address, host, moved) : card_.read(address, const_cast<void*>(host), moved);
  if (!ok) {
    if (options_.dma && !windowCopy) {
      SPDLOG_ERROR("DMA {} failed (dev_addr: 0x{:x}, size: 0x{:x}, user_ptr: 0x{:x}, errno: {})",
                   write ? "write" : "read", address, count, reinterpret_cast<uintptr_t>(host), kEfault);
    } else {
      SPDLOG_ERROR("Failed to {} memory buffer @ 0x{:x} (errno: {})", write ? "write" : "read", address, kEfault);
    }
    return 0;
  }
  return moved;
}

// Finds the one block that holds the whole range; a range running from one block into its
// neighbour is not found. The Block is returned as a copy, so callers use it after mutex_ is
// released.
std::optional<std::pair<uint64_t, CardDriver::Block>> CardDriver::blockHolding(uint64_t address,
                                                                                uint64_t size) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [base, block] : blocks_) {
    // The map is ordered by base, so the blocks after this one start beyond the address too.
    if (base > address) break;
    // Written with subtractions so that a huge size cannot wrap a sum. In a block of 0x1000 bytes,
    // 0x100 bytes at offset 0xF00 fit and 0x101 do not.
    if (address - base <= block.size && size <= block.size - (address - base)) return std::make_pair(base, block);
  }
  return std::nullopt;
}

// Copies between the view and the card at the same distance from the block's start, towards the
// card when toDevice is set. A block without a view, or a range beyond it, fails before the card
// is touched.
bool CardDriver::syncView(uint64_t blockAddress, const Block& block, uint64_t within, uint64_t size, bool toDevice) {
  if (!block.view || within > block.view->size() || size > block.view->size() - within) return false;
  return card_.sync(blockAddress + within, block.view->data() + within, size, toDevice);
}

// The base alone, without the offset, decides between on-chip memory and DDR. On-chip writes go
// straight to the card, while DDR writes must lie within a block this driver allocated and go
// through its view.
uint64_t CardDriver::bellmirWrite(uint64_t base, uint64_t offset, uint64_t count, const void* src,
                                  std::optional<uint64_t> cut) {
  const uint64_t moved = cut ? std::min(*cut, count) : count;
  if (base < kDdrBase) {
    const auto region = onChip_.find(base & kRegionMask);
    if (region == onChip_.end()) {
      SPDLOG_ERROR("Not allowed non DDR base address, 0x{:x}", base);
      return kAllOnes;
    }
    // The offset counts from the caller's base, not from the region's: base 0x10512340 with offset
    // 0x10 in the region at 0x10500000 gives 0x12350.
    const uint64_t within = base - region->first + offset;
    // Testing within first keeps the subtraction after it from wrapping.
    if (within > region->second.size || moved > region->second.size - within ||
        !card_.write(region->first + within, src, moved)) {
      SPDLOG_ERROR("Failed to writeMemoryBuffer, {}", -1);
      return kAllOnes;
    }
    return moved;
  }
  // Keeps base + offset from wrapping round to a low address.
  if (offset > kAllOnes - base) return kAllOnes;
  // The block must hold the full count, even when the transfer is cut short.
  const auto found = blockHolding(base + offset, count);
  if (!found) return kAllOnes;
  const auto& [blockAddress, block] = *found;
  const uint64_t within = base + offset - blockAddress;
  if (block.view) {
    // The copy into the view and its synchronisation are one transfer: a
    // read of the same bytes synchronising the view from the card between
    // the two would put the card's old bytes back into the view, and the
    // write would be lost, as it never is on a real card, whose mapping is
    // its memory.
    std::lock_guard<std::mutex> whole(transferMutex_);
    std::memcpy(block.view->data() + within, src, moved);
    if (!syncView(blockAddress, block, within, moved, true)) {
      SPDLOG_ERROR("Failed to writeMemoryBuffer, {}", -1);
      return kAllOnes;
    }
  } else if (!card_.write(base + offset, src, moved)) {
    SPDLOG_ERROR("Failed to writeMemoryBuffer, {}", -1);
    return kAllOnes;
  }
  return moved;
}

// On-chip memory can be written on this family but not read back, so a base below DDR fails
// whatever the offset.
uint64_t CardDriver::bellmirRead(uint64_t base, uint64_t offset, uint64_t count, void* dst,
                                 std::optional<uint64_t> cut) {
  if (base < kDdrBase) {
    SPDLOG_ERROR("Not available to read IMEM|CMEM|DMEM|L2SRAM");
    return kAllOnes;
  }
  if (offset > kAllOnes - base) return kAllOnes;
  const auto found = blockHolding(base + offset, count);
  if (!found) return kAllOnes;
  const auto& [blockAddress, block] = *found;
  const uint64_t within = base + offset - blockAddress;
  const uint64_t moved = cut ? std::min(*cut, count) : count;
  if (block.view) {
    // One transfer, as a write's (bellmirWrite).
    std::lock_guard<std::mutex> whole(transferMutex_);
    // The view may be older than the card's memory, so the bytes are fetched into it before they
    // are copied out.
    if (!syncView(blockAddress, block, within, moved, false)) {
      SPDLOG_ERROR("Failed to readMemoryBuffer, {}", -1);
      return kAllOnes;
    }
    std::memcpy(dst, block.view->data() + within, moved);
  } else if (!card_.read(base + offset, dst, moved)) {
    SPDLOG_ERROR("Failed to readMemoryBuffer, {}", -1);
    return kAllOnes;
  }
  return moved;
}

uint64_t CardDriver::writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t count, const void* src) {
  return memoryTransfer(true, base, offset, count, src, nullptr);
}

uint64_t CardDriver::readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t count, void* dst) {
  return memoryTransfer(false, base, offset, count, dst, dst);
}

// The common path of reads and writes. For a read, host and readInto are the same pointer: Tarsa
// takes the const one, bellmirRead needs the writable one.
uint64_t CardDriver::memoryTransfer(bool write, uint64_t base, uint64_t offset, uint64_t count, const void* host,
                                    void* readInto) {
  const char* const verb = write ? "write" : "read";
  const auto injected = enter(write ? DriverCall::WriteMemory : DriverCall::ReadMemory);
  // Comes after enter(), so an empty transfer still passes through the fault schedule, but it
  // returns 0 on both families even when a failure was injected.
  if (count == 0) return 0;
  // An injection without a byte count is a failure; one with a count only shortens the transfer.
  if (injected && !injected->bytes) {
    SPDLOG_ERROR("Failed to {} memory buffer @ 0x{:x} (injected)", verb, base + offset);
    return failedTransfer();
  }
  const std::optional<uint64_t> cut = injected ? injected->bytes : std::nullopt;
  if (family_ == CardFamily::Bellmir)
    return write ? bellmirWrite(base, offset, count, host, cut) : bellmirRead(base, offset, count, readInto, cut);
  if (offset > kAllOnes - base) {
    SPDLOG_ERROR("Failed to {} memory buffer @ 0x{:x} (errno: {})", verb, base, kEfault);
    return 0;
  }
  return tarsaTransfer(write, base + offset, count, host, cut);
}

// Returns the number of bytes written, 4 or 0.
uint32_t CardDriver::writeRegister32(uint64_t address, uint32_t value) {
  const auto injected = enter(DriverCall::WriteRegister);
  // The bellmir family's registers are the kernel driver's alone.
  if (family_ == CardFamily::Bellmir) return Driver::writeRegister32(address, value);
  // The lower bound is tested before the subtraction, which would wrap below it. The last word
  // accepted is at 0x10302FFC, 4 bytes before the end of the window.
  if (injected || address < kRegisterBase || address % 4 != 0 || address - kRegisterBase > kRegisterSize - 4 ||
      !card_.writeRegister32(address, value)) {
    SPDLOG_ERROR("Unexpected address, 0x{:x}", address);
    return 0;
  }
  return 4;
}

uint32_t CardDriver::readRegister32(uint64_t address) {
  const auto injected = enter(DriverCall::ReadRegister);
  if (family_ == CardFamily::Bellmir) return Driver::readRegister32(address);
  uint32_t value = 0;
  if (injected || address < kRegisterBase || address % 4 != 0 || address - kRegisterBase > kRegisterSize - 4 ||
      !card_.readRegister32(address, value)) {
    SPDLOG_ERROR("Unexpected address, 0x{:x}", address);
    // A register that really holds all ones reads the same as a failure; only the log tells them
    // apart.
    return 0xFFFFFFFF;
  }
  return value;
}

StatusCode CardDriver::allocateHostMemory(void** ptr, uint64_t size) {
  const auto injected = enter(DriverCall::AllocateHostMemory);
  void* buffer = nullptr;
  // An injected failure uses 12, Linux's ENOMEM, which posix_memalign returns when memory runs
  // out. Asking for at least one byte gives a size of 0 its own non-null pointer.
  const int rc = injected ? 12 : posix_memalign(&buffer, kAlignment, std::max<uint64_t>(size, 1));
  if (rc != 0) {
    SPDLOG_ERROR("'posix_memalign' failed with the code, {}.", rc);
    return StatusCode::Driver_FailedToAllocateHostMemory;
  }
  *ptr = buffer;
  const auto host = reinterpret_cast<uintptr_t>(buffer);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Holds the size asked for, so a buffer of size 0 admits no DMA transfer.
    hostBuffers_[host] = size;
  }
  card_.ledger().add(LedgerKind::HostBuffer, host, fmt::format("{} bytes", size));
  Event event;
  event.kind = EventKind::HostBuffer;
  event.address = host;
  event.size = size;
  // In a HostBuffer event, 1 stands for an allocation and 0 for a free.
  event.value = 1;
  card_.journal().record(std::move(event));
  return StatusCode::OK;
}

StatusCode CardDriver::freeHostMemory(void* ptr) {
  const auto injected = enter(DriverCall::FreeHostMemory);
  const auto host = reinterpret_cast<uintptr_t>(ptr);
  uint64_t size = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = hostBuffers_.find(host);
    // An injected failure leaves the buffer registered, so it can still be freed later. A pointer
    // that is not in the map, null included, is also recorded as a fault on the card.
    if (injected || it == hostBuffers_.end()) {
      if (!injected) card_.recordFault(host, 0, true, "host buffer this driver did not hand out");
      return StatusCode::Driver_FailedToFreeHostMemory;
    }
    size = it->second;
    // Erased before std::free, since another thread could be given the same address right after it
    // and would then lose its new entry here.
    hostBuffers_.erase(it);
  }
  std::free(ptr);
  card_.ledger().remove(LedgerKind::HostBuffer, host);
  Event event;
  event.kind = EventKind::HostBuffer;
  event.address = host;
  event.size = size;
  event.value = 0;
  card_.journal().record(std::move(event));
  return StatusCode::OK;
}

// On refusal *address is left as it was. The block is entered in blocks_ with the size asked for,
// and that size bounds the later Bellmir transfers.
StatusCode CardDriver::allocateModelMemory(uint64_t size, uint64_t* address, uint64_t requested) {
  const auto injected = enter(DriverCall::AllocateModelMemory);
  const bool bellmir = family_ == CardFamily::Bellmir;
  const StatusCode refused = bellmir ? StatusCode::Driver_FailedToAllocateModelMemory : StatusCode::BadAlloc;
  if (injected || size == 0) return refused;
  // The bellmir kernel places blocks where it likes.
  const auto block = card_.allocateBlock(size, bellmir ? 0 : requested);
  if (!block) return refused;
  Block entry{size, nullptr};
  if (bellmir) {
    // A Bellmir block needs a view, so a size above mappingLimit is refused even when the card had
    // room for it.
    entry.view = size <= options_.mappingLimit ? MappedView::create(size) : nullptr;
    if (!entry.view) {
      // Without this the card would keep a block that the caller never learns of.
      card_.freeBlock(*block);
      return refused;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    blocks_[*block] = entry;
  }
  *address = *block;
  return StatusCode::OK;
}

// Takes only the exact start address of a block. The families give different codes for an unknown
// address, but the same one for a failed free.
StatusCode CardDriver::freeModelMemory(uint64_t address) {
  const auto injected = enter(DriverCall::FreeModelMemory);
  const bool bellmir = family_ == CardFamily::Bellmir;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (blocks_.count(address) == 0) {
      if (bellmir) {
        SPDLOG_ERROR("No model memory for mem_addr=0x{:x}", address);
        return StatusCode::Driver_WrongBaseAddress;
      }
      SPDLOG_ERROR("Trying to free not-allocated memory address 0x{:x}", address);
      return StatusCode::Driver_FailedToFreeModelMemory;
    }
    // Tested after the lookup, so an unknown address keeps its own error. The block stays
    // allocated and can be freed again.
    if (injected) {
      if (bellmir) SPDLOG_ERROR("Failed to free Model Memory, {}", -1);
      else SPDLOG_ERROR("Failed to free 0x{:x}", address);
      return StatusCode::Driver_FailedToFreeModelMemory;
    }
    blocks_.erase(address);
  }
  // Runs after the erase: once the card has the block back, another thread may be given the same
  // address and enter it in blocks_.
  card_.freeBlock(address);
  return StatusCode::OK;
}

// Starts cores in one of three ways: a single core on Bellmir, plain register writes on Tarsa
// without interrupts, or a core selection on Tarsa with them. cqAddress is set only for a start
// through the command queue.
StatusCode CardDriver::start(const std::vector<CoreId>& cores, std::optional<uint32_t> cqAddress) {
  const char* failure = cqAddress ? "Failed to post infer command queue. (retval: {})"
                                  : "Failed to post infer command. (retval: {})";
  if (family_ == CardFamily::Bellmir) {
    if (!cqAddress && cores.size() != 1) {
      SPDLOG_ERROR("Expected exactly one target core, got {}.", cores.size());
      return StatusCode::Driver_FailedToPostInfer;
    }
    // The bellmir device has no start through the command queue: the call
    // does nothing, and a wait for it runs into its timeout.
    if (cqAddress) return StatusCode::OK;
    // Passing through the indices keeps only the upper half of the cluster value and the lower
    // half of the core value.
    if (!card_.start(coreOfIndices(clusterIndex(cores[0].cluster), coreIndex(cores[0].core)))) {
      SPDLOG_ERROR("Failed to post infer command. retval: {}", -1);
      return StatusCode::Driver_FailedToPostInfer;
    }
    return StatusCode::OK;
  }
  if (!options_.interrupts) {
    // Register words, each to every listed core before the next.
    const auto writeAll = [&](uint32_t word, bool command) {
      for (const CoreId& core : cores) {
        if (core.cluster != Cluster::Cluster0 && core.cluster != Cluster::Cluster1) {
          SPDLOG_ERROR("Unexpected Cluster designated. (Cluster#: {:x})", static_cast<uint32_t>(core.cluster));
          return false;
        }
        const uint64_t control = quenlark::TarsaDevice::getCoreRegisterAddr(core);
        if (control == 0) {
          SPDLOG_ERROR("Unexpected Core designated. (Core#: {:x})", static_cast<uint32_t>(core.core));
          return false;
        }
        writeRegister32(command ? control + 4 : control, word);
      }
      return true;
    };
    // The first word goes to the control register, the four after it to the register 4 bytes
    // above. With two cores that makes ten writes, and both cores get 0x80 before either gets
    // 0x88.
    if (cqAddress) {
      if (!writeAll(0x80, false)) return StatusCode::Driver_FailedToPostInfer;
      for (const uint32_t word : {0x88u, 0xC1u, *cqAddress, 0u})
        if (!writeAll(word, true)) return StatusCode::Driver_FailedToPostInfer;
    } else {
      // Without a queue the three words all go to the control register; two cores see 8, 8, 1, 1,
      // 0, 0.
      for (const uint32_t word : {8u, 1u, 0u})
        if (!writeAll(word, false)) return StatusCode::Driver_FailedToPostInfer;
    }
    return StatusCode::OK;
  }
  quenlark::tarsa::Selection selection{};
  if (const StatusCode status = quenlark::TarsaDevice::buildCoreSelection(cores, selection); status != StatusCode::OK)
    return status;
  // lock_rule has its own Selection type, so the entries are copied over one by one.
  lock_rule::Selection asked{};
  std::copy(selection.begin(), selection.end(), asked.begin());
  const auto named = lock_rule::selected(asked);
  // A selection that names no core counts as a failed start.
  bool ok = !named.empty();
  // The start stands before && so that the remaining cores are still started after one has failed.
  // Without a queue the card is given address 0.
  for (const CoreId& core : named) ok = card_.start(core, cqAddress.value_or(0)) && ok;
  if (!ok) {
    // The message is picked at run time, so fmt cannot check it while compiling and needs
    // fmt::runtime.
    SPDLOG_ERROR(fmt::runtime(failure), -1);
    return StatusCode::Driver_FailedToPostInfer;
  }
  return StatusCode::OK;
}

StatusCode CardDriver::postInfer(const std::vector<CoreId>& cores) {
  if (enter(DriverCall::PostInfer)) {
    SPDLOG_ERROR("Failed to post infer command. (retval: {})", -1);
    return StatusCode::Driver_FailedToPostInfer;
  }
  return start(cores, std::nullopt);
}

StatusCode CardDriver::postInferCQ(const std::vector<CoreId>& cores, uint32_t cqAddress) {
  if (enter(DriverCall::PostInferCQ)) {
    SPDLOG_ERROR("Failed to post infer command queue. (retval: {})", -1);
    return StatusCode::Driver_FailedToPostInfer;
  }
  return start(cores, cqAddress);
}

// Turns the request into groups of cores that would satisfy it, lets the card claim the first free
// one, and then works out which single core to report to the caller.
StatusCode CardDriver::lockTarsa(const std::vector<CoreId>& cores, CoreId* locked, uint8_t mode, uint64_t* prevLockId,
                                 uint64_t* lockId) {
  quenlark::tarsa::Selection selection{};
  if (const StatusCode status = quenlark::TarsaDevice::buildCoreSelection(cores, selection); status != StatusCode::OK)
    return status;
  const auto kind = lock_rule::kindForMode(mode, cores.size());
  if (!kind) {
    SPDLOG_ERROR("Not supported core mode {} for lock core", mode);
    return StatusCode::Driver_FailedToLockCore;
  }
  lock_rule::Selection asked{};
  std::copy(selection.begin(), selection.end(), asked.begin());
  // The grant refers to its group by position in this list, so the list must stay unchanged until
  // the group has been read or released below.
  const auto groups = lock_rule::alternatives(card_, static_cast<uint32_t>(*kind), asked);
  const auto grant = card_.claimFirst(groups, owner_);
  if (!grant) {
    SPDLOG_ERROR("Failed to lock cores. (retval: {})", -1);
    return StatusCode::Driver_FailedToLockCore;
  }
  *prevLockId = grant->ids.previous;
  *lockId = grant->ids.id;
  // Read the grant as the device reads the kernel's answer.
  const lock_rule::Selection granted = lock_rule::selectionOf(groups[grant->alternative]);
  // Stays at Error unless the granted selection can be read as a core or a cluster.
  CoreId core{Cluster::Error, Core::Error};
  if (*kind == lock_rule::Kind::Core) {
    for (size_t i = 0; i < granted.size(); ++i) {
      if (granted[i] == 0) continue;
      // Entries 0 and 5 stand for whole clusters, as the branches below show, so they name no
      // single core. Only the first entry set counts: with 0 and 3 both set, the loop stops at 0
      // and core stays at Error.
      if (i != 0 && i != 5) core = lock_rule::coreAt(i);
      break;
    }
  } else if (granted[0] != 0) {
    // Cluster 0 wins when both clusters were granted.
    core = CoreId{Cluster::Cluster0, Core::GlobalCore};
  } else if (granted[5] != 0) {
    core = CoreId{Cluster::Cluster1, Core::GlobalCore};
  }
  if (core.cluster == Cluster::Error) {
    // The caller gets a failure and has no core to unlock, so the claim is given back here. The
    // lock ids are already set, and lockCore still passes them on.
    lock_rule::release(card_, owner_, groups[grant->alternative]);
    *locked = core;
    SPDLOG_ERROR("Failed to lock cores. (retval: {})", 0);
    return StatusCode::Driver_FailedToLockCore;
  }
  *locked = core;
  return StatusCode::OK;
}

// This family has a single core to lock, and a request naming another is refused before anything
// is claimed. Repeating the core in the list does no harm.
StatusCode CardDriver::lockBellmir(const std::vector<CoreId>& cores, CoreId* locked, uint64_t* prevLockId,
                                   uint64_t* lockId) {
  for (const CoreId& core : cores) {
    if (core.cluster != Cluster::Cluster0) {
      SPDLOG_ERROR("Unexpected cluster, {}", static_cast<uint32_t>(core.cluster));
      return StatusCode::Model_NoTargetCores;
    }
    if (core.core != Core::Core0) {
      SPDLOG_ERROR("Unexpected core, {}", static_cast<uint32_t>(core.core));
      return StatusCode::Model_NoTargetCores;
    }
  }
  const CoreId only{Cluster::Cluster0, Core::Core0};
  // An empty list fails without asking the card, so no refused claim is journalled. Otherwise the
  // request is one alternative with one core.
  const auto grant = cores.empty() ? std::nullopt : card_.claimFirst({{only}}, owner_);
  if (!grant) {
    SPDLOG_ERROR("Failed to lock core. retval: {}", -1);
    return StatusCode::Driver_FailedToLockCore;
  }
  *locked = only;
  *lockId = grant->ids.id;
  // The device reports the id before its own as the previous one.
  *prevLockId = grant->ids.id - 1;
  return StatusCode::OK;
}

StatusCode CardDriver::lockCore(const std::vector<CoreId>& cores, CoreId* locked, uint8_t mode, uint64_t* prevLockId,
                                uint64_t* lockId) {
  if (enter(DriverCall::LockCore)) {
    SPDLOG_ERROR("Failed to lock cores. (retval: {})", -1);
    return StatusCode::Driver_FailedToLockCore;
  }
  // An id still 0 after the call means that nothing was granted, and the caller's outputs are then
  // left untouched. Each output pointer may be null.
  uint64_t previous = 0, id = 0;
  CoreId granted{Cluster::Error, Core::Error};
  const StatusCode status = family_ == CardFamily::Bellmir ? lockBellmir(cores, &granted, &previous, &id)
                                                           : lockTarsa(cores, &granted, mode, &previous, &id);
  // Once the kernel granted something, the answer is the device's reading
  // of it, failed or not.
  if (locked != nullptr && id != 0) *locked = granted;
  if (id != 0) {
    if (prevLockId != nullptr) *prevLockId = previous;
    if (lockId != nullptr) *lockId = id;
  }
  return status;
}

StatusCode CardDriver::unlockCore(CoreId core, uint8_t mode) {
  const bool injected = enter(DriverCall::UnlockCore).has_value();
  if (family_ == CardFamily::Bellmir) {
    // An injected failure skips the release, so the core stays claimed. Passing owner_ makes the
    // release fail for a core another owner holds.
    if (injected || !card_.releaseFor(coreOfIndices(clusterIndex(core.cluster), coreIndex(core.core)), owner_)) {
      SPDLOG_ERROR("Failed to unlock core. retval: {}", -1);
      return StatusCode::Driver_FailedToUnlockCore;
    }
    return StatusCode::OK;
  }
  // The mode matters here because one reported core may stand for a whole cluster; the selection
  // must name the cores that were locked.
  const auto cores = lock_rule::unlockSelection(core, mode);
  quenlark::tarsa::Selection selection{};
  if (const StatusCode status = quenlark::TarsaDevice::buildCoreSelection(cores, selection); status != StatusCode::OK)
    return status;
  lock_rule::Selection named{};
  std::copy(selection.begin(), selection.end(), named.begin());
  // Tested after the selection is built, so a core that cannot be selected returns its own status
  // even when a failure is injected.
  if (injected || !lock_rule::release(card_, owner_, lock_rule::selected(named))) {
    SPDLOG_ERROR("Failed to unlock cores. (retval: {})", -1);
    return StatusCode::Driver_FailedToUnlockCore;
  }
  return StatusCode::OK;
}

void* CardDriver::getMappedMemory(uint64_t address, uint64_t size, StatusCode& status) {
  const auto injected = enter(DriverCall::GetMappedMemory);
  if (family_ == CardFamily::Tarsa) return Driver::getMappedMemory(address, size, status);
  const auto found = injected ? std::nullopt : blockHolding(address, size);
  if (!found || !found->second.view) {
    status = StatusCode::Driver_FailedToBuildCmaIoReq;
    return nullptr;
  }
  status = StatusCode::OK;
  // Points into the block's view at the same distance as the address lies from the block's start.
  // The view is a copy, so syncMappedMemory is what carries changes between it and the card.
  return found->second.view->data() + (address - found->first);
}

StatusCode CardDriver::syncMappedMemory(uint64_t base, uint64_t offset, uint64_t size, bool toDevice) {
  const auto injected = enter(DriverCall::SyncMappedMemory);
  if (injected) return StatusCode::Driver_FailedToSyncMappedMemory;
  if (family_ == CardFamily::Tarsa) return Driver::syncMappedMemory(base, offset, size, toDevice);
  // The wrap test comes first, so the sum is not formed when it would overflow.
  const auto found = offset > kAllOnes - base ? std::nullopt : blockHolding(base + offset, size);
  if (!found) return StatusCode::Driver_FailedToBuildCmaIoReq;
  // Whole with respect to the transfers through the view.
  std::lock_guard<std::mutex> whole(transferMutex_);
  if (!syncView(found->first, found->second, base + offset - found->first, size, toDevice))
    return StatusCode::Driver_FailedToSyncMappedMemory;
  return StatusCode::OK;
}

// With the option off, every address passes. With it on, the address must be the status register
// of this very core, and a mismatch is recorded on the card as a fault.
bool CardDriver::checkStatusAddress(CoreId core, uint64_t address) {
  const CoreRegisters* registers = card_.registersOf(core);
  if (!options_.checkStatusAddress || (registers != nullptr && registers->status == address)) return true;
  SPDLOG_ERROR("Unexpected address, 0x{:x}", address);
  card_.recordFault(address, 4, false,
                    registers == nullptr ? "wait on a core the card lacks" : "wait on another status register");
  return false;
}

bool CardDriver::waitCore(CoreId core, uint64_t timeoutNs, uint64_t statusRegisterAddress) {
  if (enter(DriverCall::WaitCore)) {
    SPDLOG_ERROR("Failed to wait until done interrupt. (retval: {})", -1);
    return false;
  }
  if (!checkStatusAddress(core, statusRegisterAddress)) return false;
  // std::chrono::nanoseconds is signed, so a timeout above INT64_MAX, such as all ones for no
  // limit, would turn negative without the clamp.
  const auto asked = std::chrono::nanoseconds(static_cast<int64_t>(std::min<uint64_t>(timeoutNs, INT64_MAX)));
  if (family_ == CardFamily::Tarsa && !options_.interrupts) {
    // The register-polling wait, bounded by the card's cap like any other.
    const auto capped = static_cast<uint64_t>(card_.cappedTimeout(asked).count());
    // This wait does not go through card_.wait, so the result is journalled by hand, with the
    // timeout asked for and not the capped one.
    const bool done = Driver::waitCore(core, capped, statusRegisterAddress);
    card_.journalWait(core, asked, done ? WaitResult::Done : WaitResult::TimedOut);
    return done;
  }
  if (family_ == CardFamily::Tarsa) {
    quenlark::tarsa::Selection selection{};
    // A core that cannot be selected fails before the card is asked to wait.
    if (quenlark::TarsaDevice::buildCoreSelection({core}, selection) != StatusCode::OK) return false;
  }
  switch (card_.wait(core, asked)) {
    case WaitResult::Done: return true;
    case WaitResult::TimedOut:
      // 110 is ETIMEDOUT on Linux.
      SPDLOG_ERROR("Timeout. (retval: {})", -110);
      return false;
    case WaitResult::Failed: break;
  }
  SPDLOG_ERROR("Failed to wait until done interrupt. (retval: {})", -1);
  return false;
}

// Without interrupts, start writes the registers itself and waitCore polls them, so both follow
// the same option.
bool CardDriver::isInterruptMode() { return family_ == CardFamily::Bellmir || options_.interrupts; }

}  // namespace emu
