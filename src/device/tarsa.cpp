/*
 * Drives a TARSA card through its device file. A scan finds the usable cards, create opens one,
 * and the constructor checks revisions, maps the register and internal RAM windows and asks
 * whether the kernel signals completion. That answer splits the later work: in interrupt mode
 * cores are started and awaited by ioctl, otherwise by register writes and status polling. Buffers
 * move by DMA, by positioned file access or, for small internal RAM writes, by plain copy. Core
 * claims go through ioctls in both modes. bufferMutex_ guards the set of DMA-registered host
 * buffers, tableMutex_ the table of model-memory blocks.
 */
#include "device/tarsa.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "device/device_files.h"
#include "qcommon/tracer.h"

namespace quenlark {

namespace {

std::string devicePath(int devNo) { return fmt::format("/dev/tarsa{}", devNo); }

// One byte carries two numbers, the firmware revision in the low half and the kind in the high
// half: 0x13 is revision 3 of kind 1.
uint8_t firmwareRevision(const tarsa::InfoRecord& info) { return info.revisionAndKind & 0x0F; }
uint8_t deviceKind(const tarsa::InfoRecord& info) { return info.revisionAndKind >> 4; }

tarsa::InfoRecord blankInfo() {
  tarsa::InfoRecord info;
  // Zeroed as a whole, so a field the request leaves alone reads as 0 and not as stack contents.
  std::memset(&info, 0, sizeof(info));
  return info;
}

// Index of a core's selection byte; the caller has checked the core value.
size_t selectionIndex(CoreId core) {
  // Five bytes a cluster, the global core first and the numbered cores after it: Core0 of Cluster1
  // is byte 5 + 1 = 6. lockCore reads a grant back by the same layout, so the two must change
  // together.
  const size_t clusterBase = core.cluster == Cluster::Cluster1 ? 5 : 0;
  if (core.core == Core::GlobalCore) return clusterBase;
  return clusterBase + static_cast<uint32_t>(core.core);  // Core0 is 1
}

// Keeps values such as Core::Error from becoming an index into the selection.
bool isSelectableCore(Core core) {
  return core == Core::Core0 || core == Core::Core1 || core == Core::Core2 || core == Core::Core3 ||
         core == Core::GlobalCore;
}

}  // namespace

// Device numbers are taken to run without gaps: the first one that does not open ends the scan.
// Each file is closed again before the next is tried. With tarsa0 deprecated and tarsa1 and tarsa2
// supported, the result holds the list 1, 2.
std::map<int, std::vector<int>> TarsaDevice::scanByDeviceType() {
  std::map<int, std::vector<int>> found;
  DeviceFiles& files = deviceFiles();
  for (int n = 0;; ++n) {
    const std::string path = devicePath(n);
    const int fd = files.open(path.c_str(), O_RDONLY | O_SYNC);
    if (fd < 0) break;
    tarsa::InfoRecord info = blankInfo();
    const int rc = files.ioctl(fd, tarsa::kGetInfo, &info);
    files.close(fd);
    if (rc != 0 || deviceKind(info) >= 2) {
      SPDLOG_WARN("/dev/tarsa{} is unknown TARSA target device; ignoring.", n);
    } else if (deviceKind(info) == 0) {
      SPDLOG_WARN("/dev/tarsa{} is a deprecated tarsa-ra device; ignoring.", n);
    } else {
      found[tarsa::kSupportedKind].push_back(n);
    }
  }
  return found;
}

// Returns positions in the scan's list, not the numbers in the file names: for the list 1, 2 it
// gives 0 and 1. These are what create takes as its index.
std::vector<int> TarsaDevice::getDeviceNumbers(int kind) {
  const auto scan = scanByDeviceType();
  std::vector<int> numbers;
  if (const auto it = scan.find(kind); it != scan.end())
    for (size_t i = 0; i < it->second.size(); ++i) numbers.push_back(static_cast<int>(i));
  return numbers;
}

// Scans afresh and turns the index back into a device number, so with the list 1, 2 index 1 opens
// /dev/tarsa2. A constructor has no status to return, so isUsable decides; a refused device is
// destroyed on return, which releases whatever it had opened or mapped.
std::unique_ptr<TarsaDevice> TarsaDevice::create(int kind, int index, StatusCode& status) {
  const auto scan = scanByDeviceType();
  const auto it = scan.find(kind);
  if (it == scan.end() || index < 0 || static_cast<size_t>(index) >= it->second.size()) {
    SPDLOG_ERROR("TARSA device #{} not found.", index);
    status = StatusCode::Driver_NotInitialized;
    return nullptr;
  }
  auto device = std::make_unique<TarsaDevice>(it->second[static_cast<size_t>(index)]);
  if (!device->isUsable()) {
    status = StatusCode::Driver_NotInitialized;
    return nullptr;
  }
  status = StatusCode::OK;
  return device;
}

// Runs its checks from the driver to the firmware to the kind and maps memory only once they have
// passed. Any early return leaves the file, the registers or the internal RAM unset, which is how
// isUsable learns of the failure.
TarsaDevice::TarsaDevice(int devNo) {
  const std::string path = devicePath(devNo);
  fd_ = files_.open(path.c_str(), O_RDWR);
  if (fd_ < 0) {
    fd_ = -1;
    SPDLOG_ERROR("Failed to open device file (dev_no: {})", devNo);
    return;
  }
  tarsa::InfoRecord info = blankInfo();
  if (files_.ioctl(fd_, tarsa::kGetInfo, &info) != 0) {
    SPDLOG_ERROR("Driver is too old, please update to latest version.");
    closeFile();
    return;
  }
  // Only an exact match will do, as the records exchanged with the kernel depend on both sides
  // agreeing. The lower number decides which side is called too old.
  if (info.driverRevision != tarsa::kRequiredDriverRevision) {
    SPDLOG_ERROR("Driver revision number({}) is not matched. (Required : {})", info.driverRevision,
                 tarsa::kRequiredDriverRevision);
    SPDLOG_ERROR("{} is too old, please update to latest version.",
                 info.driverRevision < tarsa::kRequiredDriverRevision ? "Driver" : "zk Runtime");
    closeFile();
    return;
  }
  const uint8_t cardFirmware = firmwareRevision(info);
  // Cut to four bits because the card's own revision has no more than that to compare with.
  const uint8_t requiredFirmware = info.requiredFirmware & 0x0F;
  if (cardFirmware != requiredFirmware) {
    SPDLOG_ERROR("Firmware revision number({}) is not matched. (Required : {})", cardFirmware, requiredFirmware);
    SPDLOG_ERROR("{} is too old, please update to latest version.",
                 cardFirmware < requiredFirmware ? "Firmware" : "Driver");
    closeFile();
    return;
  }
  if (deviceKind(info) != tarsa::kSupportedKind) {
    SPDLOG_ERROR("Unknown TARSA target device detected.");
    closeFile();
    return;
  }
  // A failed window leaves the file open: the device is refused as a whole
  // by its owner, whose destruction closes it.
  void* registers = files_.mmap(nullptr, tarsa::kRegisterWindowSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_,
                                static_cast<off_t>(tarsa::kRegisterBase));
  if (registers == MAP_FAILED) {
    SPDLOG_ERROR("Failed to mmap NPU register (dev_no: {})", devNo);
    return;
  }
  registers_ = registers;
  void* ram = files_.mmap(nullptr, tarsa::kInternalRamWindowSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_,
                          static_cast<off_t>(tarsa::kInternalRamBase));
  if (ram == MAP_FAILED) {
    SPDLOG_ERROR("Failed to mmap NPU Internal Ram (dev_no: {})", devNo);
    return;
  }
  internalRam_ = ram;
  // Packed so that versions compare as plain numbers: 1.2.3 becomes 0x010203.
  version_ = (uint32_t{info.major} << 16) | (uint32_t{info.minor} << 8) | uint32_t{info.patch};
  // 0: the kernel driver signals completion; anything else leaves the
  // status-register polling in charge.
  interruptMode_ = files_.ioctl(fd_, tarsa::kProbeInterrupt, nullptr) == 0;
}

TarsaDevice::~TarsaDevice() {
  // Each window is tested by itself, since the constructor may have stopped between the two
  // mappings.
  if (internalRam_ != nullptr) files_.munmap(internalRam_, tarsa::kInternalRamWindowSize);
  if (registers_ != nullptr) files_.munmap(registers_, tarsa::kRegisterWindowSize);
  closeFile();
}

void TarsaDevice::closeFile() {
  if (fd_ >= 0) files_.close(fd_);
  // Marks the file as closed: the destructor calls this again after a refused constructor, and a
  // second close could hit a descriptor reused elsewhere.
  fd_ = -1;
}

bool TarsaDevice::isUsable() const { return fd_ >= 0 && registers_ != nullptr && internalRam_ != nullptr; }

uint64_t TarsaDevice::getMemoryAlignment() { return uint64_t{1} << tarsa::kAlignmentShift; }

bool TarsaDevice::isInterruptMode() { return interruptMode_; }

// The lower bound is tested before the subtraction, which would otherwise wrap. The last word
// allowed starts 4 bytes before the window's end: for a window of 0x1000 bytes that is offset
// 0xFFC.
volatile uint32_t* TarsaDevice::registerWord(uint64_t address) const {
  // Whole, aligned words only: a word reaching past the window's end would
  // touch memory outside the mapping.
  if (registers_ == nullptr || address < tarsa::kRegisterBase || address % 4 != 0 ||
      address - tarsa::kRegisterBase > tarsa::kRegisterWindowSize - 4) {
    SPDLOG_ERROR("Unexpected address, 0x{:x}", address);
    return nullptr;
  }
  return reinterpret_cast<volatile uint32_t*>(static_cast<uint8_t*>(registers_) + (address - tarsa::kRegisterBase));
}

// Returns the bytes written, so 0 means the address was refused. The release order keeps this
// thread's earlier memory writes from being moved past the store that may start a core.
uint32_t TarsaDevice::writeRegister32(uint64_t address, uint32_t value) {
  volatile uint32_t* word = registerWord(address);
  if (word == nullptr) return 0;
  // One 32-bit store the card sees whole.
  __atomic_store_n(word, value, __ATOMIC_RELEASE);
  return 4;
}

uint32_t TarsaDevice::readRegister32(uint64_t address) {
  volatile uint32_t* word = registerWord(address);
  // All ones is also a value a register could hold, so a caller that must tell the two apart
  // checks the address first, as waitCore does.
  if (word == nullptr) return 0xFFFFFFFF;
  return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}

// Picks one of three roads: a copy through the mapped internal RAM, DMA, or pwrite on the device
// file. The bound subtracts count from the limit instead of adding it to the address, so the sum
// cannot wrap. Reads have no such copy and take one of the other two roads at any size.
uint64_t TarsaDevice::writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t count, const void* src) {
  qcommon::TSEventScope trace(&qcommon::globalEventTracer, "", "write device");
  if (count == 0) return 0;
  const uint64_t address = base + offset;
  // Small writes into the internal RAM are plain copies, without a request.
  if (address >= tarsa::kInternalRamBase && count <= tarsa::kLargestWindowCopy &&
      address <= tarsa::kInternalRamCopyLimit - count && internalRam_ != nullptr) {
    std::memcpy(static_cast<uint8_t*>(internalRam_) + (address - tarsa::kInternalRamBase), src, count);
    return count;
  }
  if (dmaAvailable()) return dmaTransfer(address, count, reinterpret_cast<uintptr_t>(src), tarsa::kDmaToDevice);
  return positionedWrite(address, count, static_cast<const uint8_t*>(src));
}

uint64_t TarsaDevice::readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t count, void* dst) {
  qcommon::TSEventScope trace(&qcommon::globalEventTracer, "", "read device");
  if (count == 0) return 0;
  const uint64_t address = base + offset;
  if (dmaAvailable()) return dmaTransfer(address, count, reinterpret_cast<uintptr_t>(dst), tarsa::kDmaFromDevice);
  return positionedRead(address, count, static_cast<uint8_t*>(dst));
}

// The device address serves as the file offset. A partial write moves source and offset on
// together: after 4096 of 10000 bytes the next call asks for the remaining 5904. On an error the
// count so far is returned, so the caller must compare it with what it asked for.
uint64_t TarsaDevice::positionedWrite(uint64_t address, uint64_t count, const uint8_t* src) {
  uint64_t done = 0;
  while (done < count) {
    // Cleared first because a call that returns 0 does not set errno, and the message below would
    // print a leftover value.
    errno = 0;
    const ssize_t n = files_.pwrite(fd_, src + done, count - done, static_cast<off_t>(address + done));
    if (n > 0) {
      done += static_cast<uint64_t>(n);
      continue;
    }
    // Only a call that failed with EINTR is tried again: a call that wrote
    // nothing leaves errno as it was, and retrying it could loop for ever.
    const int error = errno;
    if (n < 0 && error == EINTR) continue;
    SPDLOG_ERROR("Failed to write memory buffer @ 0x{:x} (errno: {})", address, error);
    return done;
  }
  return done;
}

uint64_t TarsaDevice::positionedRead(uint64_t address, uint64_t count, uint8_t* dst) {
  uint64_t done = 0;
  while (done < count) {
    const ssize_t n = files_.pread(fd_, dst + done, count - done, static_cast<off_t>(address + done));
    if (n > 0) {
      done += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) return done;  // end of the data: the caller sees the short count
    // Only a failed call gets here, so errno belongs to it.
    const int error = errno;
    if (error == EINTR) continue;
    SPDLOG_ERROR("Failed to read memory buffer @ 0x{:x} (errno: {})", address, error);
    return done;
  }
  return done;
}

// All or nothing: returns the full count or 0, never a part. The lock covers the lookup alone, so
// transfers do not wait for each other here; the caller keeps the buffer allocated until the call
// returns.
uint64_t TarsaDevice::dmaTransfer(uint64_t deviceAddress, uint64_t count, uint64_t hostAddress, uint32_t direction) {
  {
    LockGuard lock(bufferMutex_);
    // The lookup is by exact start address: a pointer into the middle of a registered buffer is
    // refused.
    if (registeredBuffers_.count(hostAddress) == 0) {
      SPDLOG_ERROR("Buffer 0x{:x} is not DMA-registered.", hostAddress);
      return 0;
    }
  }
  tarsa::DmaTransferRecord record{};
  record.deviceAddress = deviceAddress;
  record.hostAddress = hostAddress;
  record.size = count;
  record.direction = direction;
  if (files_.ioctl(fd_, tarsa::kDmaTransfer, &record) != 0) {
    SPDLOG_ERROR("DMA {} failed (dev_addr: 0x{:x}, size: 0x{:x}, user_ptr: 0x{:x}, errno: {})",
                 direction == tarsa::kDmaToDevice ? "write" : "read", deviceAddress, count, hostAddress, errno);
    return 0;
  }
  return count;
}

StatusCode TarsaDevice::allocateHostMemory(void** ptr, uint64_t size) {
  // posix_memalign returns its error code and does not report through errno, so the code itself is
  // logged.
  const int rc = posix_memalign(ptr, getMemoryAlignment(), size);
  if (rc != 0) {
    SPDLOG_ERROR("'posix_memalign' failed with the code, {}.", rc);
    return StatusCode::Driver_FailedToAllocateHostMemory;
  }
  if (!dmaAvailable()) return StatusCode::OK;
  // Registered once here, so that transfers need no request of their own.
  tarsa::DmaBufferRecord record{};
  record.hostAddress = reinterpret_cast<uintptr_t>(*ptr);
  record.size = size;
  if (files_.ioctl(fd_, tarsa::kRegisterDmaBuffer, &record) != 0) {
    SPDLOG_ERROR("DMA allocation failed (size: 0x{:x}, errno: {}).", size, errno);
    free(*ptr);
    *ptr = nullptr;
    return StatusCode::Driver_FailedToAllocateHostMemory;
  }
  LockGuard lock(bufferMutex_);
  // Entered only after the kernel accepted the buffer, so dmaTransfer never finds one that the
  // card does not know.
  registeredBuffers_.insert(record.hostAddress);
  return StatusCode::OK;
}

StatusCode TarsaDevice::freeHostMemory(void* ptr) {
  if (!dmaAvailable()) {
    free(ptr);
    return StatusCode::OK;
  }
  // The order is: leave the set, unregister, then free. Taking the address out first means that of
  // two threads freeing the same buffer only one goes on, and no new transfer finds it any more.
  const uint64_t host = reinterpret_cast<uintptr_t>(ptr);
  {
    LockGuard lock(bufferMutex_);
    // Not ours to free: it was never registered here, or was freed already.
    if (registeredBuffers_.erase(host) == 0) return StatusCode::Driver_FailedToFreeHostMemory;
  }
  tarsa::DmaBufferRecord record{};
  record.hostAddress = host;
  if (files_.ioctl(fd_, tarsa::kUnregisterDmaBuffer, &record) != 0) {
    SPDLOG_ERROR("DMA free ioctl failed (ptr: 0x{:x}, errno: {}).", host, errno);
    // Still registered, the card could write into the buffer after it went
    // back to the heap: it stays allocated, and registered here too, so that
    // a later free can try again.
    SPDLOG_WARN("Host buffer 0x{:x} is kept: the card may still write into it.", host);
    LockGuard lock(bufferMutex_);
    registeredBuffers_.insert(host);
    return StatusCode::Driver_FailedToFreeHostMemory;
  }
  free(ptr);
  return StatusCode::OK;
}

// The record goes both ways: it carries the requested address in, and the address to use is read
// back from it. It is kept whole, because freeModelMemory hands the same record to the kernel.
StatusCode TarsaDevice::allocateModelMemory(uint64_t size, uint64_t* address, uint64_t requested) {
  tarsa::AllocationRecord record{};
  record.address = requested;
  record.size = size;
  record.alignmentShift = alignmentShift_ & 0x1F;
  if (files_.ioctl(fd_, tarsa::kAllocateMemory, &record) != 0) return StatusCode::BadAlloc;
  LockGuard lock(tableMutex_);
  blocks_[record.address] = record;
  *address = record.address;
  return StatusCode::OK;
}

StatusCode TarsaDevice::freeModelMemory(uint64_t address) {
  // Held across the request, so two frees of one address cannot both find the block. The entry
  // goes only once the kernel has agreed, which lets a failed free be tried again.
  LockGuard lock(tableMutex_);
  const auto it = blocks_.find(address);
  if (it == blocks_.end()) {
    SPDLOG_ERROR("Trying to free not-allocated memory address 0x{:x}", address);
    return StatusCode::Driver_FailedToFreeModelMemory;
  }
  // A copy, so that whatever the request does to the record, the table's entry stays as it was for
  // another try.
  tarsa::AllocationRecord record = it->second;
  if (files_.ioctl(fd_, tarsa::kFreeMemory, &record) != 0) {
    SPDLOG_ERROR("Failed to free 0x{:x}", address);
    return StatusCode::Driver_FailedToFreeModelMemory;
  }
  blocks_.erase(it);
  return StatusCode::OK;
}

// Turns a core list into the byte map the kernel takes. Listing a core twice sets the same byte
// twice and does no harm; an empty list gives all zeros and OK. After a failure the map may be
// partly filled and must not be used.
StatusCode TarsaDevice::buildCoreSelection(const std::vector<CoreId>& cores, tarsa::Selection& selection) {
  selection.fill(0);
  for (const CoreId& core : cores) {
    if (!isSelectableCore(core.core)) {
      SPDLOG_ERROR("Unexpected core, {}", static_cast<uint32_t>(core.core));
      return StatusCode::Model_NoTargetCores;
    }
    selection[selectionIndex(core)] = 1;
  }
  return StatusCode::OK;
}

// Gives a core's control register, or 0 when it has none. The base is Core3's and the others lie
// 0x100 apart below it: in Cluster0, Core0 is at 0x10300008, Core3 at 0x10300308 and the global
// core at 0x10300808. Cluster1 repeats this 0x1000 higher.
uint64_t TarsaDevice::getCoreRegisterAddr(CoreId core) {
  uint64_t address = 0;
  if (core.cluster == Cluster::Cluster0) {
    address = 0x10300308;
  } else if (core.cluster == Cluster::Cluster1) {
    address = 0x10301308;
  } else {
    return 0;
  }
  switch (static_cast<uint32_t>(core.core)) {
    case static_cast<uint32_t>(Core::Core0): return address - 0x300;
    case static_cast<uint32_t>(Core::Core1): return address - 0x200;
    case static_cast<uint32_t>(Core::Core2): return address - 0x100;
    case static_cast<uint32_t>(Core::Core3): return address;
    // Shares the global core's register. buildCoreSelection does not accept this value, so it
    // works only where registers are written directly.
    case 0xFFFD:
    case static_cast<uint32_t>(Core::GlobalCore): return address + 0x500;
    default: return 0;
  }
}

// Writes one word to every listed core, into its control register or, for a command, into the word
// 4 bytes after it: 0x1030000C for Core0 of Cluster0. Cores are checked as they are reached, so
// those ahead of a refused one already have the word.
StatusCode TarsaDevice::writeCoreRegisters(const std::vector<CoreId>& cores, uint32_t value, bool command) {
  for (const CoreId& core : cores) {
    if (core.cluster != Cluster::Cluster0 && core.cluster != Cluster::Cluster1) {
      SPDLOG_ERROR("Unexpected Cluster designated. (Cluster#: {:x})", static_cast<uint32_t>(core.cluster));
      return StatusCode::Driver_FailedToPostInfer;
    }
    const uint64_t control = getCoreRegisterAddr(core);
    if (control == 0) {
      SPDLOG_ERROR("Unexpected Core designated. (Core#: {:x})", static_cast<uint32_t>(core.core));
      return StatusCode::Driver_FailedToPostInfer;
    }
    writeRegister32(command ? control + 4 : control, value);
  }
  return StatusCode::OK;
}

// With interrupts a single request starts all the selected cores, and waitCore later asks the
// kernel for their end. Without them the start is three rounds of register writes, and waitCore
// polls.
StatusCode TarsaDevice::postInfer(const std::vector<CoreId>& cores) {
  if (interruptMode_) {
    tarsa::Selection selection{};
    if (const StatusCode status = buildCoreSelection(cores, selection); status != StatusCode::OK) return status;
    const int rc = files_.ioctl(fd_, tarsa::kStartInference, selection.data());
    if (rc != 0) {
      SPDLOG_ERROR("Failed to post infer command. (retval: {})", rc);
      return StatusCode::Driver_FailedToPostInfer;
    }
    return StatusCode::OK;
  }
  // Stop, reset, start: each word reaches every listed core before the next.
  for (const uint32_t word : {8u, 1u, 0u}) {
    if (const StatusCode status = writeCoreRegisters(cores, word, false); status != StatusCode::OK) return status;
  }
  return StatusCode::OK;
}

StatusCode TarsaDevice::postInferCQ(const std::vector<CoreId>& cores, uint32_t cqAddress) {
  if (interruptMode_) {
    tarsa::CommandQueueRecord record{};
    if (const StatusCode status = buildCoreSelection(cores, record.cores); status != StatusCode::OK) return status;
    record.address = cqAddress;
    const int rc = files_.ioctl(fd_, tarsa::kStartCommandQueue, &record);
    if (rc != 0) {
      SPDLOG_ERROR("Failed to post infer command queue. (retval: {})", rc);
      return StatusCode::Driver_FailedToPostInfer;
    }
    return StatusCode::OK;
  }
  if (const StatusCode status = writeCoreRegisters(cores, 0x80, false); status != StatusCode::OK) return status;
  // The first word went to the control register; these four go to the command register, in this
  // order, with the queue's address third. As in postInfer, every core gets one word before any
  // gets the next.
  for (const uint32_t word : {0x88u, 0xC1u, cqAddress, 0u}) {
    if (const StatusCode status = writeCoreRegisters(cores, word, true); status != StatusCode::OK) return status;
  }
  return StatusCode::OK;
}

// The selection goes in as the cores that would do and comes back as the cores granted, which the
// second half turns into a single CoreId. The caller gives that core and the same mode to
// unlockCore, which rebuilds the full set from them.
StatusCode TarsaDevice::lockCore(const std::vector<CoreId>& cores, CoreId* locked, uint8_t mode, uint64_t* prevLockId,
                                 uint64_t* lockId) {
  qcommon::TSEventScope trace(&qcommon::globalEventTracer, "", "lock core");
  tarsa::LockRecord record{};
  if (const StatusCode status = buildCoreSelection(cores, record.cores); status != StatusCode::OK) return status;
  if (mode > 4) {
    SPDLOG_ERROR("Not supported core mode {} for lock core", mode);
    return StatusCode::Driver_FailedToLockCore;
  }
  // Modes above 4 are already refused, so the default stands for 1 and 3. Mode 2 depends on the
  // list: one that fills the whole selection asks for kind 2, a shorter one for kind 1.
  switch (mode) {
    case 0: record.kind = 0; break;
    case 2: record.kind = cores.size() == tarsa::kSelectionBytes ? 2 : 1; break;
    case 4: record.kind = 2; break;
    default: record.kind = 1; break;
  }
  const int rc = files_.ioctl(fd_, tarsa::kLockCores, &record);
  if (rc != 0) {
    SPDLOG_ERROR("Failed to lock cores. (retval: {})", rc);
    return StatusCode::Driver_FailedToLockCore;
  }
  *prevLockId = record.previousLockId;
  *lockId = record.lockId;

  const tarsa::Selection& granted = record.cores;
  CoreId core{Cluster::Error, Core::Error};
  // Kind 0 claims a single numbered core, the first byte set: byte 6 is Core0 of Cluster1. Bytes 0
  // and 5 stand for global cores, which this kind cannot name, so they leave the Error core in
  // place.
  if (record.kind == 0) {
    for (size_t i = 0; i < tarsa::kSelectionBytes; ++i) {
      if (granted[i] == 0) continue;
      if (i != 0 && i != 5)
        core = CoreId{i < 5 ? Cluster::Cluster0 : Cluster::Cluster1, static_cast<Core>(i < 5 ? i : i - 5)};
      break;
    }
  } else if (granted[0] != 0) {
    // For the other kinds the global core stands for the whole claim. When both clusters are
    // granted Cluster0's is reported, and unlockCore in mode 4 adds Cluster1's.
    core = CoreId{Cluster::Cluster0, Core::GlobalCore};
  } else if (granted[5] != 0) {
    core = CoreId{Cluster::Cluster1, Core::GlobalCore};
  }
  if (core.cluster == Cluster::Error) {
    *locked = CoreId{Cluster::Error, Core::Error};
    // The kernel granted something this claim cannot name; hand it back so
    // the cores do not stay claimed for good.
    if (std::any_of(granted.begin(), granted.end(), [](uint8_t b) { return b != 0; })) {
      tarsa::Selection back = granted;
      if (const int unlockRc = files_.ioctl(fd_, tarsa::kUnlockCores, back.data()); unlockRc != 0)
        SPDLOG_ERROR("Failed to unlock cores. (retval: {})", unlockRc);
    }
    // The 0 is the lock request's own result: it succeeded, and the failure lies in what it
    // granted.
    SPDLOG_ERROR("Failed to lock cores. (retval: {})", 0);
    return StatusCode::Driver_FailedToLockCore;
  }
  *locked = core;
  return StatusCode::OK;
}

// Widens the one core lockCore reported to everything its mode claimed. Modes 1 to 3 add the four
// numbered cores of its cluster; mode 4, given Cluster0's global core, reaches all ten positions.
// Any other mode releases just the core itself.
StatusCode TarsaDevice::unlockCore(CoreId core, uint8_t mode) {
  qcommon::TSEventScope trace(&qcommon::globalEventTracer, "", "unlock core");
  std::vector<CoreId> cores{core};
  const Core numbered[] = {Core::Core0, Core::Core1, Core::Core2, Core::Core3};
  if (mode >= 1 && mode <= 3) {
    for (const Core c : numbered) cores.push_back({core.cluster, c});
  } else if (mode == 4) {
    for (const Core c : numbered) cores.push_back({Cluster::Cluster0, c});
    cores.push_back({Cluster::Cluster1, Core::GlobalCore});
    for (const Core c : numbered) cores.push_back({Cluster::Cluster1, c});
  }
  tarsa::Selection selection{};
  if (const StatusCode status = buildCoreSelection(cores, selection); status != StatusCode::OK) return status;
  const int rc = files_.ioctl(fd_, tarsa::kUnlockCores, selection.data());
  if (rc != 0) {
    SPDLOG_ERROR("Failed to unlock cores. (retval: {})", rc);
    return StatusCode::Driver_FailedToUnlockCore;
  }
  return StatusCode::OK;
}

// Without interrupts the base class polls the status register. With them the status address is not
// used and the request itself waits for the core.
bool TarsaDevice::waitCore(CoreId core, uint64_t timeoutNs, uint64_t statusRegisterAddress) {
  if (!interruptMode_) {
    // A status address outside the window would read as all ones, whose
    // done bit would report a run that never finished.
    if (registerWord(statusRegisterAddress) == nullptr) return false;
    return Driver::waitCore(core, timeoutNs, statusRegisterAddress);
  }
  tarsa::WaitRecord record{};
  if (buildCoreSelection({core}, record.cores) != StatusCode::OK) return false;
  // The kernel takes whole milliseconds and the rest is cut off: 1500000 ns becomes 1 ms, and
  // anything below 1000000 ns becomes 0.
  record.timeoutMs = timeoutNs / 1000000;
  const int rc = files_.ioctl(fd_, tarsa::kWaitDone, &record);
  if (rc == 0) return true;
  // The C library hands the kernel's -ETIMEDOUT over as -1 with errno set.
  const int error = errno;
  if (rc == kTimedOut || (rc == -1 && error == ETIMEDOUT)) {
    SPDLOG_ERROR("Timeout. (retval: {})", kTimedOut);
    return false;
  }
  SPDLOG_ERROR("Failed to wait until done interrupt. (retval: {})", rc);
  return false;
}

}  // namespace quenlark
