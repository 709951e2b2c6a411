/*
 * Answers the device-file calls of a kernel driver from a card model in the same process. ioctl
 * picks a handler by request number; the handlers that take a record copy it in, check it, act on
 * the card and copy back any answer. Each open descriptor has an entry with its owner id, blocks
 * and DMA buffers, and close gives back what is left. Mapping the registers starts a service
 * thread, which polls the mapped windows until the last one is unmapped. One mutex guards the
 * descriptors and settings, another the windows.
 */
#include "emu/tarsa_kernel_driver.h"

#include <linux/ioctl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

#include "emu/lock_rule.h"

namespace emu {

namespace {

using quenlark::CoreId;

// The other card's driver names its records and requests alike; this
// namespace tells them apart when the files are compiled together.
namespace tarsa {

// The kernel driver's own view of its records, kept apart from the host's
// declarations so that a misunderstanding on either side shows up as a
// wrong value instead of being shared.
struct Info {
  uint8_t head[7];
  // Kind in the upper four bits, firmware revision in the lower four.
  uint8_t revisionAndKind;
  uint8_t pad[24];
  uint16_t version[3];
  uint16_t driverRevision;
  uint8_t requiredFirmware;
  uint8_t tail[87];
};
struct Wait {
  // One selection of cores in ten bytes, the same form in all requests that name cores.
  uint8_t cores[10];
  uint8_t pad[6];
  uint64_t timeoutMs;
};
struct CommandQueue {
  uint8_t cores[10];
  uint8_t pad[2];
  uint32_t address;
};
// Serves both ways: the request brings cores and kind, the answer brings the cores granted and the
// two ids.
struct Lock {
  uint8_t cores[10];
  uint8_t pad[2];
  uint32_t kind;
  uint64_t previousId;
  uint64_t id;
};
struct Allocation {
  // Set by the driver when it allocates and compared when the block is freed.
  uint64_t driverWord;
  uint64_t address;
  uint64_t size;
  uint8_t shift;
  uint8_t pad[7];
};
// Used to register and to unregister; in the second case the size must be 0.
struct DmaBuffer {
  uint64_t zero;
  uint64_t host;
  uint64_t size;
  uint64_t zero2;
};
struct DmaTransfer {
  uint64_t zero;
  uint64_t device;
  uint64_t host;
  uint64_t size;
  uint32_t zero2;
  // 1 copies from host to device, 2 from device to host.
  uint32_t direction;
};

// Records are copied as raw bytes, so a shifted field would silently be read as another one. These
// checks stop the build instead.
static_assert(sizeof(Info) == 128 && offsetof(Info, revisionAndKind) == 7 && offsetof(Info, version) == 32 &&
              offsetof(Info, driverRevision) == 38 && offsetof(Info, requiredFirmware) == 40);
static_assert(sizeof(Wait) == 24 && offsetof(Wait, timeoutMs) == 16);
static_assert(sizeof(CommandQueue) == 16 && offsetof(CommandQueue, address) == 12);
static_assert(sizeof(Lock) == 32 && offsetof(Lock, kind) == 12 && offsetof(Lock, previousId) == 16 &&
              offsetof(Lock, id) == 24);
static_assert(sizeof(Allocation) == 32 && offsetof(Allocation, size) == 16 && offsetof(Allocation, shift) == 24);
static_assert(sizeof(DmaBuffer) == 32 && offsetof(DmaBuffer, size) == 16);
static_assert(sizeof(DmaTransfer) == 40 && offsetof(DmaTransfer, size) == 24 &&
              offsetof(DmaTransfer, direction) == 36);

using Selection = uint8_t[10];

// Each number packs direction, record size, the letter and an index, so changing a record's size
// changes its request. For kWait, 0x40184105 is direction 0x40, size 0x18 for 24 bytes, 0x41 for
// 'A' and index 5.
constexpr unsigned long kInfo = _IOR('A', 1, Info);
constexpr unsigned long kStart = _IOW('A', 4, Selection);
constexpr unsigned long kWait = _IOW('A', 5, Wait);
constexpr unsigned long kProbe = _IO('A', 6);
constexpr unsigned long kStartQueue = _IOW('A', 24, CommandQueue);
constexpr unsigned long kLock = _IOWR('A', 33, Lock);
constexpr unsigned long kUnlock = _IOW('A', 34, Selection);
constexpr unsigned long kAllocate = _IOWR('A', 35, Allocation);
constexpr unsigned long kFree = _IOW('A', 36, Allocation);
constexpr unsigned long kRegister = _IOW('A', 42, DmaBuffer);
constexpr unsigned long kUnregister = _IOW('A', 43, DmaBuffer);
constexpr unsigned long kTransfer = _IOW('A', 44, DmaTransfer);

// The numbers the host sends, as the request table lists them.
static_assert(kInfo == 0x80804101 && kStart == 0x400A4104 && kWait == 0x40184105 && kProbe == 0x4106);
static_assert(kStartQueue == 0x40104118 && kLock == 0xC0204121 && kUnlock == 0x400A4122);
static_assert(kAllocate == 0xC0204123 && kFree == 0x40204124);
static_assert(kRegister == 0x4020412A && kUnregister == 0x4020412B && kTransfer == 0x4028412C);

// Blocks are aligned to 1 << 12, or 4096 bytes; allocate refuses other shifts.
constexpr uint8_t kAlignmentShift = 12;
constexpr auto kServicePeriod = std::chrono::microseconds(20);

std::vector<CoreId> selected(const uint8_t* bytes) {
  lock_rule::Selection selection{};
  std::copy(bytes, bytes + selection.size(), selection.begin());
  return lock_rule::selected(selection);
}

// Gives the system-call form of a failure, -1 with errno set.
int fail(int error) {
  errno = error;
  return -1;
}

}  // namespace tarsa

}  // namespace

TarsaKernelDriver::TarsaKernelDriver(CardModel& card, TarsaCardInfo info) : card_(card), info_(info) {
  // The internal RAM is mapped by the host as one stretch; a second driver
  // on the same card finds the window in place already.
  card_.memory().addWindow(kInternalRamBase, kInternalRamSize);
}

// The flag must fall before the join, or the loop would never end. Destroying a thread that is
// still joinable would terminate the program.
TarsaKernelDriver::~TarsaKernelDriver() {
  serviceRunning_ = false;
  if (service_.joinable()) service_.join();
}

void TarsaKernelDriver::setInfo(const TarsaCardInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  info_ = info;
}

void TarsaKernelDriver::failRequest(unsigned long request, uint64_t nth, int error) { requests_.fail(request, nth, error); }

// Serves one lock request: the next one takes the selection out and claims those cores in place of
// what it asked for.
void TarsaKernelDriver::grantNextClaim(const std::array<uint8_t, 10>& selection) {
  std::lock_guard<std::mutex> lock(mutex_);
  forcedGrant_ = selection;
}

uint64_t TarsaKernelDriver::requestCount(unsigned long request) const { return requests_.count(request); }

// Reports the shift of the last allocation request, including one that was refused.
uint8_t TarsaKernelDriver::lastAlignmentShift() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastShift_;
}

// Call with mutex_ held, and drop the pointer before letting go, since close may erase the entry.
TarsaKernelDriver::File* TarsaKernelDriver::fileOf(int fd) {
  const auto it = files_.find(fd);
  return it == files_.end() ? nullptr : &it->second;
}

int TarsaKernelDriver::open(int fd, int) {
  const uint64_t owner = card_.newOwner();
  std::lock_guard<std::mutex> lock(mutex_);
  // lock and unlock use owner 0 to mean "no such file".
  files_[fd].owner = owner;
  return 0;
}

void TarsaKernelDriver::close(int fd) {
  File file;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = files_.find(fd);
    if (it == files_.end()) return;
    // The entry is taken out under the lock and its contents released afterwards, so no other
    // request can find the file while it is being emptied.
    file = std::move(it->second);
    files_.erase(it);
  }
  // What the file still held goes back to the card as the kernel's own
  // doing: the device leaves it on purpose, so it is no leak.
  for (const auto& [address, word] : file.blocks) {
    card_.ledger().leaveToKernel(LedgerKind::Block, address);
    card_.freeBlock(address);
  }
  for (const auto& [host, size] : file.dmaBuffers) card_.ledger().leaveToKernel(LedgerKind::DmaRegistration, host);
  card_.releaseAll(file.owner, true);
}

int TarsaKernelDriver::ioctl(int fd, unsigned long request, void* arg) {
  // A planned failure comes before any other check, so the request has no effect on the card.
  if (const auto due = requests_.enter(request)) return tarsa::fail(due->error);
  // The probe is the one request without a record, so a null argument is fine there.
  if (request != tarsa::kProbe && arg == nullptr) return tarsa::fail(EFAULT);
  switch (request) {
    case tarsa::kInfo:
      return getInfo(arg);
    case tarsa::kStart:
      return start(static_cast<const uint8_t*>(arg), std::nullopt);
    case tarsa::kWait:
      return wait(arg);
    case tarsa::kProbe: {
      std::lock_guard<std::mutex> lock(mutex_);
      // A negative setting makes the probe fail as a call the kernel does not have.
      return info_.interruptProbe < 0 ? tarsa::fail(ENOSYS) : info_.interruptProbe;
    }
    case tarsa::kStartQueue: {
      tarsa::CommandQueue record;
      std::memcpy(&record, arg, sizeof(record));
      return start(record.cores, record.address);
    }
    case tarsa::kLock:
      return lock(fd, arg);
    case tarsa::kUnlock:
      return unlock(fd, static_cast<const uint8_t*>(arg));
    case tarsa::kAllocate:
      return allocate(fd, arg);
    case tarsa::kFree:
      return release(fd, arg);
    case tarsa::kRegister:
      return registerBuffer(fd, arg);
    case tarsa::kUnregister:
      return unregisterBuffer(fd, arg);
    case tarsa::kTransfer:
      return transfer(fd, arg);
    default:
      return tarsa::fail(ENOTTY);
  }
}

int TarsaKernelDriver::getInfo(void* arg) {
  tarsa::Info record;
  // Clears the padding and the fields not set below, since the whole record is copied to the host.
  std::memset(&record, 0, sizeof(record));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Kind 1 with firmware revision 3 gives 0x13.
    record.revisionAndKind = static_cast<uint8_t>((info_.kind << 4) | (info_.firmwareRevision & 0x0F));
    record.version[0] = info_.major;
    record.version[1] = info_.minor;
    record.version[2] = info_.patch;
    record.driverRevision = info_.driverRevision;
    record.requiredFirmware = info_.requiredFirmwareRevision & 0x0F;
  }
  std::memcpy(arg, &record, sizeof(record));
  return 0;
}

// Both start requests end here; the one without a queue passes 0 to the card.
int TarsaKernelDriver::start(const uint8_t* selection, std::optional<uint32_t> commandQueue) {
  const auto cores = tarsa::selected(selection);
  if (cores.empty()) return tarsa::fail(EINVAL);
  // Cores start one by one, so if one is refused, those before it have already been started.
  for (const CoreId& core : cores)
    if (!card_.start(core, commandQueue.value_or(0))) return tarsa::fail(ENODEV);
  return 0;
}

int TarsaKernelDriver::wait(void* arg) {
  tarsa::Wait record;
  std::memcpy(&record, arg, sizeof(record));
  const auto cores = tarsa::selected(record.cores);
  if (cores.empty()) return tarsa::fail(EINVAL);
  // The cap of 1 << 30 milliseconds, about 12 days, keeps a huge request from overflowing when it
  // is turned into nanoseconds.
  const auto timeout = std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(record.timeoutMs, 1u << 30)));
  // One deadline covers all the cores. With 100 ms in total and 70 ms spent on the first core, the
  // second gets 30 ms.
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (const CoreId& core : cores) {
    // Once the deadline has passed, the remaining cores are still asked, with a wait of zero.
    const auto left = std::max(end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    // A single core gets the timeout exactly as requested, without the time already spent here
    // taken off.
    switch (card_.wait(core, cores.size() == 1 ? std::chrono::nanoseconds(timeout) : left)) {
      case WaitResult::Done: break;
      case WaitResult::TimedOut:
        return tarsa::fail(ETIMEDOUT);
      case WaitResult::Failed:
        return tarsa::fail(EIO);
    }
  }
  return 0;
}

// Claims one group of cores for the file and reports which group it got. The groups come from the
// lock rule, unless grantNextClaim has set one.
int TarsaKernelDriver::lock(int fd, void* arg) {
  tarsa::Lock record;
  std::memcpy(&record, arg, sizeof(record));
  if (record.kind > 2 || record.pad[0] != 0 || record.pad[1] != 0) return tarsa::fail(EINVAL);
  std::optional<std::array<uint8_t, 10>> forced;
  uint64_t owner = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap empties forcedGrant_, so it counts for one request even if that request fails
    // below.
    forced.swap(forcedGrant_);
    if (File* file = fileOf(fd)) owner = file->owner;
  }
  if (owner == 0) return tarsa::fail(EBADF);
  lock_rule::Selection asked{};
  std::copy(record.cores, record.cores + asked.size(), asked.begin());
  const auto groups = forced ? std::vector<std::vector<CoreId>>{lock_rule::selected(*forced)}
                             : lock_rule::alternatives(card_, record.kind, asked);
  // Called without mutex_, because a claim may wait for cores that another thread gives back
  // through unlock, which needs that mutex.
  const auto grant = card_.claimFirst(groups, owner);
  // A policy of failing at once reports busy; otherwise the claim has waited in vain and reports a
  // timeout.
  if (!grant) return tarsa::fail(card_.claimPolicy().wait == ClaimWait::FailFast ? EBUSY : ETIMEDOUT);
  // The group granted can differ from the cores asked for, so the record must carry it back.
  const lock_rule::Selection granted = lock_rule::selectionOf(groups[grant->alternative]);
  std::memcpy(record.cores, granted.data(), granted.size());
  record.previousId = grant->ids.previous;
  record.id = grant->ids.id;
  std::memcpy(arg, &record, sizeof(record));
  return 0;
}

int TarsaKernelDriver::unlock(int fd, const uint8_t* selection) {
  uint64_t owner = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (File* file = fileOf(fd)) owner = file->owner;
  }
  if (owner == 0) return tarsa::fail(EBADF);
  // The release is tied to the file's owner id; a refusal becomes EPERM.
  return lock_rule::release(card_, owner, tarsa::selected(selection)) ? 0 : tarsa::fail(EPERM);
}

int TarsaKernelDriver::allocate(int fd, void* arg) {
  tarsa::Allocation record;
  std::memcpy(&record, arg, sizeof(record));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before the check below, so a refused shift can be read back too.
    lastShift_ = record.shift & 0x1F;
  }
  // The shift is in the lower five bits and the upper three are ignored, so 0x0C and 0x2C both
  // pass as 12.
  if ((record.shift & 0x1F) != tarsa::kAlignmentShift || record.size == 0) return tarsa::fail(EINVAL);
  const auto block = card_.allocateBlock(record.size, record.address);
  if (!block) return tarsa::fail(ENOMEM);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each allocation gets a new word, so an old record cannot free a later block at the same
    // address.
    record.driverWord = nextDriverWord_++;
    if (File* file = fileOf(fd)) file->blocks[*block] = record.driverWord;
  }
  record.address = *block;
  std::memcpy(arg, &record, sizeof(record));
  return 0;
}

int TarsaKernelDriver::release(int fd, void* arg) {
  tarsa::Allocation record;
  std::memcpy(&record, arg, sizeof(record));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    File* file = fileOf(fd);
    if (file == nullptr) return tarsa::fail(EBADF);
    // Blocks are looked up in the file's own list, so a record handed out on another descriptor is
    // refused.
    const auto it = file->blocks.find(record.address);
    // Only the record exactly as handed out frees a block.
    if (it == file->blocks.end() || it->second != record.driverWord) return tarsa::fail(EINVAL);
    // Erased under the lock before the card frees the block, so of two threads with the same
    // record one gets EINVAL.
    file->blocks.erase(it);
  }
  card_.freeBlock(record.address);
  return 0;
}

int TarsaKernelDriver::registerBuffer(int fd, void* arg) {
  tarsa::DmaBuffer record;
  std::memcpy(&record, arg, sizeof(record));
  // The last test keeps host + size from wrapping, which the overlap check below relies on.
  if (record.zero != 0 || record.zero2 != 0 || record.host == 0 || record.size == 0 ||
      record.size > UINT64_MAX - record.host)
    return tarsa::fail(EINVAL);
  std::lock_guard<std::mutex> lock(mutex_);
  File* file = fileOf(fd);
  if (file == nullptr) return tarsa::fail(EBADF);
  // The ends are exclusive: a buffer at 0x1000 of size 0x1000 does not clash with one at 0x2000.
  for (const auto& [host, size] : file->dmaBuffers)
    if (host < record.host + record.size && record.host < host + size) return tarsa::fail(EBUSY);
  file->dmaBuffers[record.host] = record.size;
  card_.ledger().add(LedgerKind::DmaRegistration, record.host, fmt::format("{} bytes", record.size));
  return 0;
}

// A buffer is named by its start address alone; an address in its middle finds nothing and gives
// EINVAL.
int TarsaKernelDriver::unregisterBuffer(int fd, void* arg) {
  tarsa::DmaBuffer record;
  std::memcpy(&record, arg, sizeof(record));
  if (record.zero != 0 || record.size != 0 || record.zero2 != 0) return tarsa::fail(EINVAL);
  std::lock_guard<std::mutex> lock(mutex_);
  File* file = fileOf(fd);
  if (file == nullptr || file->dmaBuffers.erase(record.host) == 0) return tarsa::fail(EINVAL);
  card_.ledger().remove(LedgerKind::DmaRegistration, record.host);
  return 0;
}

int TarsaKernelDriver::transfer(int fd, void* arg) {
  tarsa::DmaTransfer record;
  std::memcpy(&record, arg, sizeof(record));
  if (record.zero != 0 || record.zero2 != 0 || record.size == 0 ||
      (record.direction != 1 && record.direction != 2))
    return tarsa::fail(EINVAL);
  {
    // The host side must lie wholly inside one buffer the file registered.
    std::lock_guard<std::mutex> lock(mutex_);
    File* file = fileOf(fd);
    if (file == nullptr) return tarsa::fail(EBADF);
    // One step back from upper_bound gives the last buffer starting at or below the host address.
    // For a buffer at 0x1000 of size 0x1000, host address 0x1C00 leaves 0x400 bytes, so a size of
    // 0x401 is refused.
    auto it = file->dmaBuffers.upper_bound(record.host);
    if (it == file->dmaBuffers.begin()) return tarsa::fail(EFAULT);
    --it;
    const uint64_t into = record.host - it->first;
    if (into >= it->second || record.size > it->second - into) return tarsa::fail(EFAULT);
  }
  void* host = reinterpret_cast<void*>(static_cast<uintptr_t>(record.host));
  const bool ok = record.direction == 1 ? card_.write(record.device, host, record.size)
                                        : card_.read(record.device, host, record.size);
  return ok ? 0 : tarsa::fail(EFAULT);
}

// Offers two stretches, the internal RAM and the registers, each as a whole and shared. Failure
// gives null with errno set, not MAP_FAILED.
void* TarsaKernelDriver::mmap(int, size_t length, int, int flags, off_t offset) {
  if ((flags & MAP_SHARED) == 0) {
    errno = EINVAL;
    return nullptr;
  }
  const auto at = static_cast<uint64_t>(offset);
  if (at == kInternalRamBase && length == kInternalRamSize) {
    // Points straight into the card's memory, which the window added in the constructor makes
    // contiguous. The pointer is not entered in windows_, so munmap leaves it alone.
    uint8_t* p = card_.memory().hostPointer(at, length);
    if (p == nullptr) errno = ENOMEM;
    return p;
  }
  if (at != kRegisterBase || length != kRegisterSize) {
    errno = EINVAL;
    return nullptr;
  }
  auto window = std::make_unique<RegisterWindow>(card_, kRegisterBase, kRegisterSize);
  void* p = window->host();
  if (p == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(windowMutex_);
  // The host address is the key by which munmap finds the window again.
  windows_.emplace(reinterpret_cast<uintptr_t>(p), std::move(window));
  if (!service_.joinable()) {
    // Set before the thread starts, or its loop could end at once.
    serviceRunning_ = true;
    service_ = std::thread([this] { serviceLoop(); });
  }
  return p;
}

void TarsaKernelDriver::munmap(void* addr, size_t) {
  // Both are declared outside the locked block so that the join and the window's destruction
  // happen after the lock is released. The service loop takes the same lock, so joining under it
  // could wait forever.
  std::thread stopping;
  std::unique_ptr<RegisterWindow> window;
  {
    std::lock_guard<std::mutex> lock(windowMutex_);
    const auto it = windows_.find(reinterpret_cast<uintptr_t>(addr));
    if (it == windows_.end()) return;
    window = std::move(it->second);
    windows_.erase(it);
    if (windows_.empty()) {
      serviceRunning_ = false;
      // The moved-from service_ is no longer joinable, so the next register mapping starts a new
      // thread.
      stopping = std::move(service_);
    }
  }
  if (stopping.joinable()) stopping.join();
}

// Each pass hands queue starts found in the windows to the card, lets it serve its registers, then
// sleeps. The flag is read once a pass, so a join may wait for the current pass to end.
void TarsaKernelDriver::serviceLoop() {
  while (serviceRunning_) {
    {
      // Held while the windows are read, so munmap cannot remove one in the middle of the pass.
      std::lock_guard<std::mutex> lock(windowMutex_);
      for (auto& [address, window] : windows_)
        for (const auto& [core, queue] : window->takeQueueStarts()) card_.start(core, queue);
    }
    card_.serviceRegisters();
    std::this_thread::sleep_for(tarsa::kServicePeriod);
  }
}

// The offset is the device address. A read gives the full count or fails with EFAULT; there are no
// short reads.
ssize_t TarsaKernelDriver::pread(int, void* buf, size_t count, off_t offset) {
  if (offset < 0) return tarsa::fail(EINVAL);
  if (count == 0) return 0;
  if (!card_.read(static_cast<uint64_t>(offset), buf, count)) return tarsa::fail(EFAULT);
  return static_cast<ssize_t>(count);
}

ssize_t TarsaKernelDriver::pwrite(int, const void* buf, size_t count, off_t offset) {
  if (offset < 0) return tarsa::fail(EINVAL);
  // An empty write succeeds without asking the card, so its address is not checked.
  if (count == 0) return 0;
  if (!card_.write(static_cast<uint64_t>(offset), buf, count)) return tarsa::fail(EFAULT);
  return static_cast<ssize_t>(count);
}

}  // namespace emu
