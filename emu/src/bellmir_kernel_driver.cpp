/*
 * Answers a card's device-file calls against an in-memory card model. An ioctl passes through the
 * request schedule, which can make it fail on demand, and then goes to a handler that copies a
 * packed record in, checks it and turns it into card calls. Open files, blocks, forced grants and
 * mappings are tracked in maps guarded by one mutex, and closing a file hands what it still held
 * back through the ledger as left to the kernel. A block has to be allocated before it can be
 * mapped, and mapped before it can be synchronised, because the mapping creates the host view that
 * a synchronisation copies to or from.
 */
#include "emu/bellmir_kernel_driver.h"

#include <sys/ioctl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace emu {

namespace {

// The records as the kernel driver declares them.
#pragma pack(push, 1)
struct DeviceInfoRecord {
  uint8_t unused0[6];
  uint16_t npuRevision;
  uint8_t unused1[16];
  uint8_t variant;
  uint8_t unused2[71];
};
struct HostUsbInfoRecord {
  uint8_t unused0[6];
  uint16_t usbRevision;
  uint8_t unused1[24];
  uint16_t requiredNpuRevision;
  uint8_t unused2[2];
};
// The size comes in and the address goes out in the same record, which is why the request is
// encoded as both read and write.
struct AllocationRecord {
  uint64_t size;
  uint64_t address;
};
struct FreeRecord {
  uint64_t address;
};
// The block field is the address an allocation returned, and offset counts from there, so the card
// address used is their sum.
struct TransferRecord {
  uint64_t host;
  uint64_t size;
  uint64_t offset;
  uint64_t block;
};
// There is no block here: regionKind picks one of the core's on-chip memories, and offset counts
// from that memory's base.
struct OnChipRecord {
  uint64_t host;
  uint64_t size;
  uint64_t offset;
  uint32_t zero;
  uint32_t regionKind;
};
struct CoreRecord {
  uint16_t cluster;
  uint16_t core;
};
struct WaitRecord {
  uint64_t timeoutMs;
  uint16_t cluster;
  uint16_t core;
};
// Packing matters here: the fields add up to 13 bytes, which natural alignment would pad to 16.
// The size is part of the request number, so kLock carries 0x0D and would no longer match.
struct LockRecord {
  uint64_t lockId;
  uint16_t cluster;
  uint16_t core;
  uint8_t wanted;
};
// The one offset applies to both sides of the copy: the block's card memory and the host view of
// that block.
struct SyncRecord {
  uint64_t offset;
  uint64_t size;
  uint64_t block;
  uint8_t toDevice;
  uint8_t unused[7];
};
#pragma pack(pop)

static_assert(sizeof(DeviceInfoRecord) == 96 && offsetof(DeviceInfoRecord, npuRevision) == 6 &&
              offsetof(DeviceInfoRecord, variant) == 24);
static_assert(sizeof(HostUsbInfoRecord) == 36 && offsetof(HostUsbInfoRecord, usbRevision) == 6 &&
              offsetof(HostUsbInfoRecord, requiredNpuRevision) == 32);
static_assert(sizeof(AllocationRecord) == 16 && offsetof(AllocationRecord, address) == 8);
static_assert(sizeof(FreeRecord) == 8);
static_assert(sizeof(TransferRecord) == 32 && offsetof(TransferRecord, offset) == 16 &&
              offsetof(TransferRecord, block) == 24);
static_assert(sizeof(OnChipRecord) == 32 && offsetof(OnChipRecord, zero) == 24 &&
              offsetof(OnChipRecord, regionKind) == 28);
static_assert(sizeof(CoreRecord) == 4 && offsetof(CoreRecord, core) == 2);
static_assert(sizeof(WaitRecord) == 12 && offsetof(WaitRecord, cluster) == 8 && offsetof(WaitRecord, core) == 10);
static_assert(sizeof(LockRecord) == 13 && offsetof(LockRecord, cluster) == 8 && offsetof(LockRecord, core) == 10 &&
              offsetof(LockRecord, wanted) == 12);
static_assert(sizeof(SyncRecord) == 32 && offsetof(SyncRecord, block) == 16 && offsetof(SyncRecord, toDevice) == 24);

// The request numbers of the driver's table, and their encoding from the
// records above.
constexpr unsigned long kDeviceInfo = 0x80605213;
constexpr unsigned long kHostUsbInfo = 0x80244800;
constexpr unsigned long kProbe = 0x5201;
constexpr unsigned long kAllocate = 0xC0105202;
constexpr unsigned long kFree = 0x40085203;
constexpr unsigned long kWrite = 0x40205204;
constexpr unsigned long kRead = 0xC0205205;
constexpr unsigned long kWriteOnChip = 0x40205206;
constexpr unsigned long kStart = 0x40045207;
constexpr unsigned long kWait = 0x400C5208;
constexpr unsigned long kLock = 0xC00D520C;
constexpr unsigned long kUnlock = 0x4004520D;
constexpr unsigned long kSync = 0x40205212;
// These checks tie each number to its record: direction, record size, type letter and index. For
// kAllocate, 0xC0105202 splits into both directions, 0x10 for 16 bytes, 0x52 for 'R' and index 2.
// Changing a record's size therefore stops the build here.
static_assert(kDeviceInfo == _IOR('R', 19, DeviceInfoRecord));
static_assert(kHostUsbInfo == _IOR('H', 0, HostUsbInfoRecord));
static_assert(kProbe == _IO('R', 1));
static_assert(kAllocate == _IOWR('R', 2, AllocationRecord));
static_assert(kFree == _IOW('R', 3, FreeRecord));
static_assert(kWrite == _IOW('R', 4, TransferRecord));
static_assert(kRead == _IOWR('R', 5, TransferRecord));
static_assert(kWriteOnChip == _IOW('R', 6, OnChipRecord));
static_assert(kStart == _IOW('R', 7, CoreRecord));
static_assert(kWait == _IOW('R', 8, WaitRecord));
static_assert(kLock == _IOWR('R', 12, LockRecord));
static_assert(kUnlock == _IOW('R', 13, CoreRecord));
static_assert(kSync == _IOW('R', 18, SyncRecord));

constexpr size_t kPageSize = 4096;

// Lets a handler set errno and return -1 in one statement, as a failed system call does.
int fail(int error) {
  errno = error;
  return -1;
}

// The requests count clusters and cores from 0, while a CoreId counts from 1 and keeps the cluster
// in its upper half. Cluster 1, core 2 becomes 0x20000 and 3.
quenlark::CoreId coreOf(uint16_t cluster, uint16_t core) {
  return {static_cast<quenlark::Cluster>((uint32_t{cluster} + 1) << 16), static_cast<quenlark::Core>(uint32_t{core} + 1)};
}

// Keeps the request's zero-based numbers, unlike coreOf: cluster 1, core 2 gives 0x10002. It is
// the key of forcedClaims_ and the low part of the matching ledger key.
uint32_t claimKey(uint16_t cluster, uint16_t core) { return (uint32_t{cluster} << 16) | core; }

}  // namespace

BellmirKernelDriver::BellmirKernelDriver(CardModel& card, BellmirCardInfo info, std::optional<BellmirUsbInfo> usb)
    : card_(card), usb_(usb), page0_(MappedView::create(kPageSize)) {
  // Needs page0_ to exist already, since it writes the identification fields into that page; the
  // initialiser list has created it by now.
  setInfo(info);
  // The single core's on-chip memories, by the region kinds of the requests.
  static constexpr std::pair<uint32_t, const char*> kKinds[] = {{1, "IMEM"}, {2, "CLMEM"}, {3, "DLMEM"},
                                                                 {4, "WMEM"}, {5, "RMEM"},  {6, "SRAM"}};
  // Looks each memory up by name in the card's address map. A kind whose name the map lacks gets
  // no entry, and writeOnChip then answers EINVAL for it.
  for (const auto& [kind, name] : kKinds) {
    for (const auto& region : card_.addressMap().regions) {
      if (region.name == std::string("cluster0.core0.") + name) regions_[kind] = {region.base, region.size};
    }
  }
}

BellmirKernelDriver::~BellmirKernelDriver() = default;

void BellmirKernelDriver::setInfo(const BellmirCardInfo& info) {
  std::lock_guard lock(mutex_);
  info_ = info;
  // The page is null when the system refused the memory; the information is still stored, and mmap
  // reports page 0 as unavailable.
  if (!page0_) return;
  std::memcpy(page0_->data() + 136, &info.page0Class, sizeof info.page0Class);
  std::memcpy(page0_->data() + 108, &info.page0Id, sizeof info.page0Id);
}

void BellmirKernelDriver::setUsbInfo(const BellmirUsbInfo& usb) {
  std::lock_guard lock(mutex_);
  usb_ = usb;
}

void BellmirKernelDriver::failRequest(unsigned long request, uint64_t nth, int error) { requests_.fail(request, nth, error); }

void BellmirKernelDriver::grantNextClaim(uint16_t cluster, uint16_t core) {
  std::lock_guard lock(mutex_);
  forcedGrant_ = std::make_pair(cluster, core);
}

void BellmirKernelDriver::setWaitResult(std::optional<int> result) {
  std::lock_guard lock(mutex_);
  waitResult_ = result;
}

uint64_t BellmirKernelDriver::requestCount(unsigned long request) const { return requests_.count(request); }

uint64_t BellmirKernelDriver::lastWaitTimeoutMs() const {
  std::lock_guard lock(mutex_);
  return lastTimeoutMs_;
}

void BellmirKernelDriver::setMappingLimit(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  mappingLimit_ = bytes;
}

BellmirOnChipWrite BellmirKernelDriver::lastOnChipWrite() const {
  std::lock_guard lock(mutex_);
  return lastOnChip_;
}

// Counts distinct views rather than mmap calls: mapping the same block twice returns the same
// address and leaves one entry.
size_t BellmirKernelDriver::blockMappings() const {
  std::lock_guard lock(mutex_);
  return mappings_.size();
}

// Every open gets an owner of its own, so claims made through one file are told apart from
// another's. lock and unlock take a missing or zero owner to mean that the file is not open and
// answer EBADF.
int BellmirKernelDriver::open(int fd, int) {
  const uint64_t owner = card_.newOwner();
  std::lock_guard lock(mutex_);
  owners_[fd] = owner;
  return 0;
}

void BellmirKernelDriver::close(int fd) {
  uint64_t owner = 0;
  std::vector<uint64_t> blocks;
  {
    // The file's records are taken out under the mutex, and its blocks are freed on the card after
    // the mutex is released, from the list gathered here.
    std::lock_guard lock(mutex_);
    owner = owners_[fd];
    owners_.erase(fd);
    for (auto it = blocks_.begin(); it != blocks_.end();) {
      if (it->second.fd != fd) {
        ++it;
        continue;
      }
      blocks.push_back(it->first);
      it = blocks_.erase(it);
    }
    for (auto it = forcedClaims_.begin(); it != forcedClaims_.end();) {
      if (it->second != fd) {
        ++it;
        continue;
      }
      // Forced grants exist only in forcedClaims_ and the ledger, so releaseAll below knows
      // nothing of them and they are handed over here. The key must be built exactly as lock built
      // it.
      card_.ledger().leaveToKernel(LedgerKind::Claim, 0xB000000000000000ull | it->first);
      it = forcedClaims_.erase(it);
    }
  }
  // The device leaves its blocks to the kernel on purpose: no leak.
  for (uint64_t address : blocks) {
    // Goes before freeBlock because the ledger moves an entry only while it is still held.
    card_.ledger().leaveToKernel(LedgerKind::Block, address);
    card_.freeBlock(address);
  }
  card_.releaseAll(owner, true);
}

int BellmirKernelDriver::ioctl(int fd, unsigned long request, void* arg) {
  // Comes before any check of the argument, so a scheduled failure returns its error without the
  // request having any effect.
  if (const auto due = requests_.enter(request)) return fail(due->error);
  // The probe is the one request that carries no record; for the others a null argument is refused
  // before a handler copies from it.
  if (arg == nullptr && request != kProbe) return fail(EFAULT);
  switch (request) {
    case kDeviceInfo:
      return deviceInfo(arg);
    case kHostUsbInfo:
      return hostUsbInfo(arg);
    case kProbe:
      return 0;
    case kAllocate:
      return allocate(fd, arg);
    case kFree:
      return release(arg);
    case kWrite:
      return transfer(arg, true);
    case kRead:
      return transfer(arg, false);
    case kWriteOnChip:
      return writeOnChip(arg);
    case kStart:
      return start(arg);
    case kWait:
      return wait(arg);
    case kLock:
      return lock(fd, arg);
    case kUnlock:
      return unlock(fd, arg);
    case kSync:
      return sync(arg);
    default:
      return fail(ENOTTY);
  }
}

int BellmirKernelDriver::deviceInfo(void* arg) {
  DeviceInfoRecord record{};
  {
    std::lock_guard lock(mutex_);
    record.npuRevision = info_.npuRevision;
    // Bit 0 says that a variant is reported and bits 1 to 4 hold it: variant 5 gives 1 | (5 << 1)
    // = 11. Zero means none is reported, which keeps it distinct from variant 0, sent as 1.
    record.variant = info_.reportsVariant ? static_cast<uint8_t>(1 | ((info_.variant & 0xF) << 1)) : 0;
  }
  std::memcpy(arg, &record, sizeof record);
  return 0;
}

int BellmirKernelDriver::hostUsbInfo(void* arg) {
  HostUsbInfoRecord record{};
  {
    std::lock_guard lock(mutex_);
    // Without USB information the card behaves as one that does not know this request, the same
    // answer as for an unknown number.
    if (!usb_) return fail(ENOTTY);
    record.usbRevision = usb_->usbRevision;
    record.requiredNpuRevision = usb_->requiredNpuRevision;
  }
  std::memcpy(arg, &record, sizeof record);
  return 0;
}

int BellmirKernelDriver::allocate(int fd, void* arg) {
  AllocationRecord record;
  std::memcpy(&record, arg, sizeof record);
  if (record.size == 0) return fail(EINVAL);
  std::lock_guard lock(mutex_);
  const auto address = card_.allocateBlock(record.size);
  if (!address) return fail(ENOMEM);
  // The block starts without a host view; the first mmap of it creates one. The fd is kept so that
  // close can find the blocks its file left behind.
  blocks_[*address] = Block{record.size, fd, nullptr};
  record.address = *address;
  std::memcpy(arg, &record, sizeof record);
  return 0;
}

int BellmirKernelDriver::release(void* arg) {
  FreeRecord record;
  std::memcpy(&record, arg, sizeof record);
  std::lock_guard lock(mutex_);
  const auto it = blocks_.find(record.address);
  if (it == blocks_.end()) return fail(EINVAL);
  // A mapping still held keeps its view; the card memory goes.
  card_.freeBlock(record.address);
  blocks_.erase(it);
  return 0;
}

// Finds a block by its start address and checks that the range lies inside it; the caller holds
// the mutex. Subtracting instead of adding offset and size avoids a wrap: in a block of 4096
// bytes, offset 4000 allows a size of 96 and refuses 97.
BellmirKernelDriver::Block* BellmirKernelDriver::blockFor(uint64_t block, uint64_t offset, uint64_t size) {
  const auto it = blocks_.find(block);
  if (it == blocks_.end() || offset > it->second.size || size > it->second.size - offset) return nullptr;
  return &it->second;
}

int BellmirKernelDriver::transfer(void* arg, bool toCard) {
  TransferRecord record;
  std::memcpy(&record, arg, sizeof record);
  std::lock_guard lock(mutex_);
  if (blockFor(record.block, record.offset, record.size) == nullptr) return fail(EINVAL);
  auto* host = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(record.host));
  const bool ok = toCard ? card_.write(record.block + record.offset, host, record.size)
                         : card_.read(record.block + record.offset, host, record.size);
  return ok ? 0 : fail(EFAULT);
}

int BellmirKernelDriver::writeOnChip(void* arg) {
  OnChipRecord record;
  std::memcpy(&record, arg, sizeof record);
  std::lock_guard lock(mutex_);
  const auto region = regions_.find(record.regionKind);
  if (region == regions_.end()) return fail(EINVAL);
  const auto [base, size] = region->second;
  if (record.offset > size || record.size > size - record.offset) return fail(EINVAL);
  // Recorded once the range is accepted but before the write, so lastOnChipWrite also shows a
  // write the card then refused.
  lastOnChip_ = {record.offset, record.size, record.regionKind};
  const auto* host = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(record.host));
  return card_.write(base + record.offset, host, record.size) ? 0 : fail(EFAULT);
}

int BellmirKernelDriver::start(void* arg) {
  CoreRecord record;
  std::memcpy(&record, arg, sizeof record);
  return card_.start(coreOf(record.cluster, record.core)) ? 0 : fail(EINVAL);
}

int BellmirKernelDriver::wait(void* arg) {
  WaitRecord record;
  std::memcpy(&record, arg, sizeof record);
  {
    std::lock_guard lock(mutex_);
    // Keeps the timeout as the host sent it, before the cap below, so a test can check the value
    // that was passed.
    lastTimeoutMs_ = record.timeoutMs;
    if (waitResult_) return *waitResult_;
  }
  // Capped at 2^30 ms, about 12 days, so that a huge unsigned value cannot turn into a negative
  // duration.
  const auto timeout = std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(record.timeoutMs, 1u << 30)));
  // Runs without the mutex, so other requests, such as a start from another thread, can proceed
  // while this one waits.
  switch (card_.wait(coreOf(record.cluster, record.core), timeout)) {
    case WaitResult::Done:
      return 0;
    case WaitResult::TimedOut:
      return fail(ETIMEDOUT);
    default:
      return fail(EIO);
  }
}

int BellmirKernelDriver::lock(int fd, void* arg) {
  LockRecord record;
  std::memcpy(&record, arg, sizeof record);
  if (record.wanted != 1) return fail(EINVAL);
  uint64_t owner = 0;
  {
    std::lock_guard lock(mutex_);
    owner = owners_.count(fd) != 0 ? owners_[fd] : 0;
    if (owner == 0) return fail(EBADF);
    if (forcedGrant_) {
      const auto [cluster, core] = *forcedGrant_;
      // A forced grant is used up by this attempt even if the claim then fails with EBUSY.
      forcedGrant_.reset();
      const uint32_t key = claimKey(cluster, core);
      if (forcedClaims_.count(key) != 0) return fail(EBUSY);
      // The forced core is not claimed on the card, only noted here and in the ledger, so it may
      // name a core the card does not have. unlock and close look in this map for that reason.
      forcedClaims_[key] = fd;
      card_.ledger().add(LedgerKind::Claim, 0xB000000000000000ull | key, "forced grant");
      record.lockId = nextForcedId_++;
      record.cluster = cluster;
      record.core = core;
      std::memcpy(arg, &record, sizeof record);
      return 0;
    }
  }
  // The card's one core, waited for while someone else holds it.
  const auto grant = card_.claimFirst({{coreOf(0, 0)}}, owner);
  // A policy that never waits reports a busy core at once as EBUSY; otherwise the failure counts
  // as a wait that ran out.
  if (!grant) return fail(card_.claimPolicy().wait == ClaimWait::FailFast ? EBUSY : ETIMEDOUT);
  record.lockId = grant->ids.id;
  record.cluster = 0;
  record.core = 0;
  std::memcpy(arg, &record, sizeof record);
  return 0;
}

int BellmirKernelDriver::unlock(int fd, void* arg) {
  CoreRecord record;
  std::memcpy(&record, arg, sizeof record);
  uint64_t owner = 0;
  {
    std::lock_guard lock(mutex_);
    const uint32_t key = claimKey(record.cluster, record.core);
    // Forced grants are checked first, and only for the file that received them; anything else
    // goes to the card, which releases by owner.
    if (const auto it = forcedClaims_.find(key); it != forcedClaims_.end() && it->second == fd) {
      forcedClaims_.erase(it);
      card_.ledger().remove(LedgerKind::Claim, 0xB000000000000000ull | key);
      return 0;
    }
    owner = owners_.count(fd) != 0 ? owners_[fd] : 0;
  }
  if (owner == 0) return fail(EBADF);
  return card_.releaseFor(coreOf(record.cluster, record.core), owner) ? 0 : fail(EINVAL);
}

int BellmirKernelDriver::sync(void* arg) {
  SyncRecord record;
  std::memcpy(&record, arg, sizeof record);
  std::lock_guard lock(mutex_);
  Block* block = blockFor(record.block, record.offset, record.size);
  // A block that was never mapped has no view to copy, so it is refused even when the range fits.
  if (block == nullptr || !block->view || record.offset + record.size > block->view->size()) return fail(EINVAL);
  uint8_t* view = block->view->data() + record.offset;
  const uint64_t address = record.block + record.offset;
  return card_.sync(address, view, record.size, record.toDevice != 0) ? 0 : fail(EFAULT);
}

void* BellmirKernelDriver::mmap(int, size_t length, int prot, int flags, off_t offset) {
  std::lock_guard lock(mutex_);
  if ((flags & MAP_SHARED) == 0 || length == 0) {
    errno = EINVAL;
    return nullptr;
  }
  // Offset 0 selects the identification page; any other offset is taken as the start address of a
  // block.
  if (offset == 0) {
    // Page 0 of a PCIe card: its identification, read-only.
    if (usb_ || !info_.page0Mappable || length > kPageSize || (prot & PROT_WRITE) != 0 || !page0_) {
      // ENODEV means this card has no such page to map; a mappable page asked for with write
      // access or too great a length gives EACCES.
      errno = usb_ || !info_.page0Mappable ? ENODEV : EACCES;
      return nullptr;
    }
    return page0_->data();
  }
  // A block, from its start: the host's cached view of it.
  const auto it = blocks_.find(static_cast<uint64_t>(offset));
  if (usb_ || it == blocks_.end() || length > it->second.size || length > mappingLimit_) {
    errno = usb_ ? ENODEV : EINVAL;
    return nullptr;
  }
  // Made once for the whole block, even when a shorter length is asked for, and reused by later
  // mappings, so they share what the host has written.
  if (!it->second.view) it->second.view = MappedView::create(it->second.size);
  if (!it->second.view) {
    errno = ENOMEM;
    return nullptr;
  }
  void* view = it->second.view->data();
  // Holds a second reference to the view, so the host's pointer stays valid when the block is
  // freed before munmap.
  mappings_[reinterpret_cast<uintptr_t>(view)] = it->second.view;
  return view;
}

void BellmirKernelDriver::munmap(void* addr, size_t) {
  std::lock_guard lock(mutex_);
  // Drops the mapping's reference; the pages stay while the block still holds the view. Page 0 was
  // never entered here, so unmapping it changes nothing.
  mappings_.erase(reinterpret_cast<uintptr_t>(addr));
}

}  // namespace emu
