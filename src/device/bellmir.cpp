/*
 * Drives one BELLMIR NPU through its device file, passing fixed-layout records to the kernel
 * driver by ioctl. A scan of the device nodes sorts the cards by variant, create opens one by its
 * position in that list, and the constructor checks driver revisions, settles the variant and
 * builds a table of on-chip regions; if a check fails it leaves the file closed. Allocated blocks
 * live in a table guarded by tableMutex_, with a host mapping on PCIe and a null one on USB. Reads
 * and writes pick their path from the address and that mapping. Core work passes through lockCore,
 * postInfer, waitCore and unlockCore, which give the driver zero-based indices.
 */
#include "device/bellmir.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "device/device_files.h"
#include "hwdep/hw_dep.h"
#include "qcommon/tracer.h"

namespace quenlark {

namespace bellmir {

// The records cross into the kernel as raw bytes, so size and field offsets are part of the driver
// interface. These checks stop the build when a changed field type, field order or packing would
// move a field.
static_assert(sizeof(DeviceInfoRecord) == 96);
static_assert(offsetof(DeviceInfoRecord, npuRevision) == 6 && offsetof(DeviceInfoRecord, variant) == 24);
static_assert(sizeof(HostUsbInfoRecord) == 36);
static_assert(offsetof(HostUsbInfoRecord, usbRevision) == 6 &&
              offsetof(HostUsbInfoRecord, requiredNpuRevision) == 32);
static_assert(sizeof(AllocationRecord) == 16 && offsetof(AllocationRecord, address) == 8);
static_assert(sizeof(FreeRecord) == 8);
static_assert(sizeof(TransferRecord) == 32 && offsetof(TransferRecord, offset) == 16 &&
              offsetof(TransferRecord, block) == 24);
static_assert(sizeof(OnChipWriteRecord) == 32 && offsetof(OnChipWriteRecord, zero) == 24 &&
              offsetof(OnChipWriteRecord, regionKind) == 28);
static_assert(sizeof(CoreRecord) == 4 && offsetof(CoreRecord, core) == 2);
static_assert(sizeof(WaitRecord) == 12 && offsetof(WaitRecord, cluster) == 8 && offsetof(WaitRecord, core) == 10);
// The last byte sits at offset 12 and the size is 13, so this record must have no tail padding.
// Losing the packing would change both the size and the request number derived from it.
static_assert(sizeof(LockRecord) == 13 && offsetof(LockRecord, cluster) == 8 && offsetof(LockRecord, core) == 10 &&
              offsetof(LockRecord, wanted) == 12);
static_assert(sizeof(SyncRecord) == 32 && offsetof(SyncRecord, block) == 16 && offsetof(SyncRecord, toDevice) == 24);

// The request numbers are the kernel's encoding of direction, size, type
// letter and number; a record whose size drifts changes its number.
static_assert(kDeviceInfo == _IOR('R', 19, DeviceInfoRecord));
static_assert(kHostUsbInfo == _IOR('H', 0, HostUsbInfoRecord));
static_assert(kProbe == _IO('R', 1));
// Both directions are encoded because the size goes in and the block's address comes back in the
// same record.
static_assert(kAllocateModelMemory == _IOWR('R', 2, AllocationRecord));
static_assert(kFreeModelMemory == _IOW('R', 3, FreeRecord));
static_assert(kWriteModelMemory == _IOW('R', 4, TransferRecord));
static_assert(kReadModelMemory == _IOWR('R', 5, TransferRecord));
static_assert(kWriteOnChipMemory == _IOW('R', 6, OnChipWriteRecord));
static_assert(kStartInference == _IOW('R', 7, CoreRecord));
static_assert(kWaitDone == _IOW('R', 8, WaitRecord));
// The wanted flag goes in; the lock id and the granted cluster and core come back, hence both
// directions. Unlocking only sends a record.
static_assert(kLockCore == _IOWR('R', 12, LockRecord));
static_assert(kUnlockCore == _IOW('R', 13, CoreRecord));
static_assert(kSyncMappedMemory == _IOW('R', 18, SyncRecord));

}  // namespace bellmir

namespace {

using namespace bellmir;

// Serves two purposes: the value that reads and writes return on failure, and the upper limit used
// to test whether base + offset would wrap.
constexpr uint64_t kAllOnes = ~uint64_t{0};
// Keeps bits 20 to 35, which rounds an on-chip address down to a 1 MiB boundary. For example
// 0x12345678 becomes 0x12300000, the key looked up in onChipRegions_. A region whose start is not
// on such a boundary could not be found this way.
constexpr uint64_t kRegionMask = 0xFFFF00000;
// Counts failed opens over the whole scan, not in a row. With nodes 0 and 2 present, the failures
// are 1 and 3 to 9, so the scan ends after node 9.
constexpr int kScanFailuresAllowed = 8;

std::string devicePath(int devNo, bool usb) {
  return std::string(usb ? "/dev/bellmir-usb" : "/dev/bellmir-npu") + std::to_string(devNo);
}

// The enum holds the cluster number, counted from one, in its upper 16 bits, while the driver
// counts from zero: 0x10000 gives 0 and 0x20000 gives 1. A value with no cluster bits wraps to
// 0xFFFF.
uint16_t clusterIndex(Cluster cluster) { return static_cast<uint16_t>((static_cast<uint32_t>(cluster) >> 16) - 1); }
// Core values count from one and driver indices from zero, so 1 gives 0. A value of 0 wraps to
// 0xFFFF, so callers must pass a real core.
uint16_t coreIndex(Core core) { return static_cast<uint16_t>(static_cast<uint32_t>(core) - 1); }

// The errno test must directly follow the ioctl, before another library call can overwrite errno.
// Other failures come back as the ioctl returned them.
int sendRequest(DeviceFiles& files, int fd, unsigned long number, void* record) {
  int rc = files.ioctl(fd, number, record);
  // The C library hands a kernel timeout over as -1 with errno set; keep
  // the kernel's own value so callers can tell it from other failures.
  if (rc == -1 && errno == ETIMEDOUT) return kTimedOut;
  return rc;
}

// The card's variant from its information record, or from page 0 of a
// PCIe card when the card does not report it.
std::optional<Variant> variantOf(DeviceFiles& files, int fd, bool usb, const DeviceInfoRecord& info) {
  // Bit 0 says whether the card reports its variant, and bits 1 to 4 hold it. So 1 means Ra, 3
  // means Rb, and 5 carries the value 2, which is unknown and yields no variant.
  if (info.variant & 1) {
    switch ((info.variant >> 1) & 0xF) {
      case 0:
        return Variant::Ra;
      case 1:
        return Variant::Rb;
      default:
        return std::nullopt;
    }
  }
  // Page 0 is consulted for PCIe cards only; a USB card that reports nothing is taken as Ra. A
  // PCIe card whose page cannot be mapped gets the same default, whereas a readable page with
  // unknown contents yields no variant.
  if (usb) return Variant::Ra;
  void* page = files.mmap(nullptr, kPage0Size, PROT_READ, MAP_SHARED, fd, 0);
  if (page == MAP_FAILED) return Variant::Ra;
  uint32_t cls = 0;
  uint32_t id = 0;
  // Both values are copied out so that the page can be unmapped before they are compared, leaving
  // one unmap for all outcomes.
  std::memcpy(&cls, static_cast<const uint8_t*>(page) + kPage0ClassOffset, sizeof cls);
  std::memcpy(&id, static_cast<const uint8_t*>(page) + kPage0IdOffset, sizeof id);
  files.munmap(page, kPage0Size);
  if (cls == kPage0ClassRa) return Variant::Ra;
  if (cls == kPage0ClassRb && id == kPage0IdRb) return Variant::Rb;
  return std::nullopt;
}

// The name selects the hardware description that Platform loads. Ra uses one name for both buses;
// Rb has a separate one for USB.
const char* hardwareName(Variant variant, bool usb) {
  if (variant == Variant::Ra) return "bellmir-ra";
  return usb ? "bellmir-rb-usb" : "bellmir-rb";
}

}  // namespace

// Failure is reported by state, not by exception: the failing checks log, close the file and
// return with deviceFile_ at -1. Callers must test isOpen before using the object, as create does.
BellmirDevice::BellmirDevice(int devNo, bool usb) : usb_(usb) {
  const std::string path = devicePath(devNo, usb);
  // Read-write access is needed because allocateModelMemory later makes shared writable mappings
  // of this file. The scan gets by with read-only access.
  deviceFile_ = files_.open(path.c_str(), O_RDWR);
  if (deviceFile_ < 0) {
    deviceFile_ = -1;
    SPDLOG_ERROR("Failed to open device file (dev_no: {})", devNo);
    return;
  }

  DeviceInfoRecord info{};
  if (request(kDeviceInfo, &info) == 0) {
    const uint16_t npuRevision = info.npuRevision;
    // The revisions must be equal, not merely recent enough. The message blames the side that is
    // behind: a driver newer than required means the runtime is old, an older one means the driver
    // is.
    if (npuRevision != kRequiredNpuRevision) {
      SPDLOG_ERROR("NPU Driver revision number({}) is not matched. (Required : {})", npuRevision,
                   kRequiredNpuRevision);
      SPDLOG_ERROR("{} is too old, please update to latest version.",
                   npuRevision > kRequiredNpuRevision ? "zk Runtime" : "NPU Driver");
      closeDeviceFile();
      return;
    }
    if (usb_) {
      HostUsbInfoRecord usbInfo{};
      if (request(kHostUsbInfo, &usbInfo) != 0) {
        closeDeviceFile();
        return;
      }
      const uint16_t usbRevision = usbInfo.usbRevision;
      if (usbRevision != kRequiredHostUsbRevision) {
        SPDLOG_ERROR("Host USB Driver revision number({}) is not matched. (Required : {})", usbRevision,
                     kRequiredHostUsbRevision);
        SPDLOG_ERROR("{} is too old, please update to latest version.", "zk Runtime");
        closeDeviceFile();
        return;
      }
      // The USB host driver names the NPU driver revision it works with, so on USB the NPU driver
      // has to satisfy both this runtime and the host driver. Again the lower side is the one
      // reported as old.
      const uint16_t required = usbInfo.requiredNpuRevision;
      if (npuRevision != required) {
        SPDLOG_ERROR("NPU Driver revision number({}) is not matched. (Required : {})", npuRevision, required);
        SPDLOG_ERROR("{} is too old, please update to latest version.",
                     npuRevision < required ? "NPU Driver" : "Host USB Driver");
        closeDeviceFile();
        return;
      }
    }
  }

  request(kProbe, nullptr);  // the answer does not matter
  interruptMode_ = true;

  std::optional<Variant> variant;
  // The record is cleared and queried again after the probe, so the variant comes from a fresh
  // answer. If this query fails, the variant stays empty and the device is closed.
  info = DeviceInfoRecord{};
  if (request(kDeviceInfo, &info) == 0) variant = variantOf(files_, deviceFile_, usb_, info);
  if (!variant) {
    SPDLOG_ERROR("Unknown BELLMIR target device detected.");
    closeDeviceFile();
    return;
  }

  using Section = Platform::MemorySection;
  static constexpr std::pair<RegionKind, Section> kRegions[] = {
      {RegionKind::Imem, Section::IMEM},  {RegionKind::Clmem, Section::CLMEM}, {RegionKind::Dlmem, Section::DLMEM},
      {RegionKind::Wmem, Section::WMEM},  {RegionKind::Rmem, Section::RMEM},   {RegionKind::Sram, Section::SRAM},
  };
  const char* hwName = hardwareName(*variant, usb_);
  try {
    Platform platform(hwName);
    for (auto cluster : platform.getClusters()) {
      auto& clusterInfo = platform.getOrAddClusterInfo(cluster);
      for (auto core : clusterInfo.getCores()) {
        // The global core is a separate entry in the cluster's core list and adds no regions to
        // the table.
        if (core == Platform::Core::GlobalCore) continue;
        auto& coreInfo = clusterInfo.getOrAddCoreInfo(core);
        for (const auto& [kind, section] : kRegions) {
          // The key is the section's start address, and the value holds kind, cluster and core in
          // that order; writeMemoryBuffer reads the kind by position. If two cores give the same
          // address, try_emplace keeps the first entry.
          onChipRegions_.try_emplace(coreInfo.getAddress(section), static_cast<uint32_t>(kind),
                                     static_cast<uint32_t>(cluster), static_cast<uint32_t>(core));
        }
      }
    }
  } catch (const std::exception& e) {
    // The status-code interface must not let a missing or unreadable
    // hardware description escape as an exception.
    SPDLOG_ERROR("Failed to build the hardware description of {}: {}", hwName, e.what());
    // The exception may come halfway through the loops, so the partly filled table is dropped
    // along with the file.
    onChipRegions_.clear();
    closeDeviceFile();
  }
}

BellmirDevice::~BellmirDevice() {
  // Blocks still allocated are left to the kernel, which reclaims them
  // with the file.
  closeDeviceFile();
}

// Resetting the descriptor to -1 makes a second call harmless, which matters because the
// destructor calls this again after a constructor that already closed the file.
void BellmirDevice::closeDeviceFile() {
  if (deviceFile_ >= 0) files_.close(deviceFile_);
  deviceFile_ = -1;
}

int BellmirDevice::request(unsigned long number, void* record) const {
  return sendRequest(files_, deviceFile_, number, record);
}

// Maps each variant to its node numbers in ascending order. A node that opens but cannot be
// identified is logged and left out, and it does not count towards the failure limit.
std::map<uint32_t, std::vector<int>> BellmirDevice::scanByDeviceType(bool usb) {
  std::map<uint32_t, std::vector<int>> found;
  int failures = 0;
  for (int n = 0; failures < kScanFailuresAllowed; ++n) {
    const std::string path = devicePath(n, usb);
    DeviceFiles& files = deviceFiles();
    const int fd = files.open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      ++failures;
      continue;
    }
    DeviceInfoRecord info{};
    std::optional<Variant> variant;
    if (sendRequest(files, fd, kDeviceInfo, &info) == 0) variant = variantOf(files, fd, usb, info);
    files.close(fd);
    if (variant) {
      found[static_cast<uint32_t>(*variant)].push_back(n);
    } else {
      SPDLOG_WARN("{} is unknown BELLMIR target device; ignoring.", path);
    }
  }
  return found;
}

// Returns positions within the list for this kind, not node numbers: if nodes 0 and 2 match, the
// result is 0 and 1. These are the indices that create expects.
std::vector<int> BellmirDevice::getDeviceNumbers(bool usb, uint32_t kind) {
  const auto found = scanByDeviceType(usb);
  std::vector<int> numbers;
  const auto it = found.find(kind);
  if (it == found.end()) return numbers;
  for (size_t i = 0; i < it->second.size(); ++i) numbers.push_back(static_cast<int>(i));
  return numbers;
}

// Scans anew and takes index as a position in the list for kind, so with nodes 0 and 2 an index of
// 1 opens node 2. Positions can shift if a device appears or disappears between calls.
std::unique_ptr<BellmirDevice> BellmirDevice::create(uint32_t kind, int index, bool usb, StatusCode& status) {
  const auto found = scanByDeviceType(usb);
  const auto it = found.find(kind);
  if (it == found.end() || index < 0 || static_cast<size_t>(index) >= it->second.size()) {
    SPDLOG_ERROR("BELLMIR device #{} not found.", index);
    status = StatusCode::Driver_NotInitialized;
    return nullptr;
  }
  auto device = std::make_unique<BellmirDevice>(it->second[static_cast<size_t>(index)], usb);
  if (!device->isOpen()) {
    status = StatusCode::Driver_NotInitialized;
    return nullptr;
  }
  status = StatusCode::OK;
  return device;
}

uint64_t BellmirDevice::getMemoryAlignment() { return 4096; }

// Finds the block that holds the whole range and copies its entry out. The lock ends on return
// while callers go on using the copied mapping, so a block must not be freed while a transfer in
// it is running.
bool BellmirDevice::findBlock(uint64_t address, uint64_t size, Block& block) const {
  LockGuard lock(tableMutex_);
  for (const auto& [blockAddress, entry] : modelMemory_) {
    // The table is ordered by address, so no later block can contain the range.
    if (blockAddress > address) break;
    const uint64_t end = blockAddress + entry.first;
    // The first test ensures that end - address cannot wrap, and comparing sizes avoids computing
    // address + size. For a block at 0x1000 of size 0x2000, address 0x2000 with size 0x1000 just
    // fits, and 0x1001 does not.
    if (address - blockAddress <= entry.first && size <= end - address) {
      block = Block{blockAddress, entry.first, entry.second};
      return true;
    }
  }
  return false;
}

int BellmirDevice::sendSync(uint64_t offset, uint64_t size, uint64_t block, bool toDevice) const {
  SyncRecord record{};
  record.offset = offset;
  record.size = size;
  record.block = block;
  record.toDevice = toDevice ? 1 : 0;
  return request(kSyncMappedMemory, &record);
}

int BellmirDevice::sendFree(uint64_t address) const {
  FreeRecord record{address};
  return request(kFreeModelMemory, &record);
}

// Returns count on success and all ones on failure. A zero count returns 0 before the address is
// looked at.
uint64_t BellmirDevice::writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t count, const void* src) {
  qcommon::TSEventScope trace(&qcommon::globalEventTracer, "", "write device");
  if (count == 0) return 0;
  int rc = 0;
  if (base < ddrBase_) {
    const auto region = onChipRegions_.find(base & kRegionMask);
    if (region == onChipRegions_.end()) {
      SPDLOG_ERROR("Not allowed non DDR base address, 0x{:x}", base);
      return kAllOnes;
    }
    OnChipWriteRecord record{};
    record.host = reinterpret_cast<uintptr_t>(src);
    record.size = count;
    // The driver gets an offset from the region's start: with a region at 0x12300000, base
    // 0x12345678 and offset 0x10 give 0x45688. The region is chosen by base alone, before offset
    // is added.
    record.offset = base - region->first + offset;
    record.regionKind = std::get<0>(region->second);
    rc = request(kWriteOnChipMemory, &record);
  } else {
    // The block must hold what is actually written, offset included.
    Block block{};
    if (offset > kAllOnes - base || !findBlock(base + offset, count, block)) return kAllOnes;
    const uint64_t within = base + offset - block.address;
    if (block.mapping != nullptr) {
      std::memcpy(static_cast<uint8_t*>(block.mapping) + within, src, count);
      // The sync comes after the copy, so that it covers the new bytes when it passes the range to
      // the device.
      rc = sendSync(within, count, block.address, true);
    } else {
      TransferRecord record{reinterpret_cast<uintptr_t>(src), count, within, block.address};
      rc = request(kWriteModelMemory, &record);
    }
  }
  if (rc != 0) {
    SPDLOG_ERROR("Failed to writeMemoryBuffer, {}", rc);
    return kAllOnes;
  }
  return count;
}

// Covers device DRAM only; addresses below ddrBase_ are refused because there is a request for
// writing on-chip memory but none for reading it.
uint64_t BellmirDevice::readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t count, void* dst) {
  qcommon::TSEventScope trace(&qcommon::globalEventTracer, "", "read device");
  if (count == 0) return 0;
  if (base < ddrBase_) {
    SPDLOG_ERROR("Not available to read IMEM|CMEM|DMEM|L2SRAM");
    return kAllOnes;
  }
  Block block{};
  if (offset > kAllOnes - base || !findBlock(base + offset, count, block)) return kAllOnes;
  const uint64_t within = base + offset - block.address;
  int rc = 0;
  if (block.mapping != nullptr) {
    // The order is the reverse of a write: sync first, so that the copy sees the device's data. If
    // the sync fails, dst is left untouched.
    rc = sendSync(within, count, block.address, false);
    if (rc == 0) std::memcpy(dst, static_cast<const uint8_t*>(block.mapping) + within, count);
  } else {
    TransferRecord record{reinterpret_cast<uintptr_t>(dst), count, within, block.address};
    rc = request(kReadModelMemory, &record);
  }
  if (rc != 0) {
    SPDLOG_ERROR("Failed to readMemoryBuffer, {}", rc);
    return kAllOnes;
  }
  return count;
}

// Gets a block from the driver, then records it, with a host mapping on PCIe. The address is
// stored before the later steps can fail, so callers must go by the status and not by the value.
StatusCode BellmirDevice::allocateModelMemory(uint64_t size, uint64_t* address, uint64_t /*requested*/) {
  AllocationRecord record{size, 0};
  if (request(kAllocateModelMemory, &record) != 0) return StatusCode::Driver_FailedToAllocateModelMemory;
  *address = record.address;

  LockGuard lock(tableMutex_);
  if (modelMemory_.count(record.address) != 0) {
    sendFree(record.address);
    return StatusCode::Driver_FailedToAllocateModelMemory;
  }
  // The null mapping marks a USB block. Reads and writes then use transfer requests, and
  // getMappedMemory refuses the block.
  if (usb_) {
    modelMemory_.emplace(record.address, std::make_pair(size, nullptr));
    return StatusCode::OK;
  }
  // The block's device address doubles as the file offset, which is how the mapping names the
  // block to the driver.
  void* mapping = files_.mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, deviceFile_,
                              static_cast<off_t>(record.address));
  if (mapping == MAP_FAILED) {
    sendFree(record.address);
    return StatusCode::Driver_FailedToAllocateModelMemory;
  }
  modelMemory_.emplace(record.address, std::make_pair(size, mapping));
  return StatusCode::OK;
}

// Takes the start address of a block; an address inside one is not found. The lock is held from
// the driver's free to the erase, because the driver may hand the same address to another thread
// at once, and allocateModelMemory would reject it while the old entry remained.
StatusCode BellmirDevice::freeModelMemory(uint64_t address) {
  LockGuard lock(tableMutex_);
  const auto it = modelMemory_.find(address);
  if (it == modelMemory_.end()) {
    SPDLOG_ERROR("No model memory for mem_addr=0x{:x}", address);
    return StatusCode::Driver_WrongBaseAddress;
  }
  // Unmap only once the kernel let the block go: a kept entry must keep a
  // valid mapping.
  const int rc = sendFree(address);
  // The entry and its mapping stay in place on failure, so the block remains usable and the free
  // can be tried again.
  if (rc != 0) {
    SPDLOG_ERROR("Failed to free Model Memory, {}", rc);
    return StatusCode::Driver_FailedToFreeModelMemory;
  }
  if (it->second.second != nullptr) files_.munmap(it->second.second, it->second.first);
  modelMemory_.erase(it);
  return StatusCode::OK;
}

// Returns once the driver has accepted the start; completion is awaited separately with waitCore.
StatusCode BellmirDevice::postInfer(const std::vector<CoreId>& cores) {
  if (cores.size() != 1) {
    SPDLOG_ERROR("Expected exactly one target core, got {}.", cores.size());
    return StatusCode::Driver_FailedToPostInfer;
  }
  CoreRecord record{clusterIndex(cores[0].cluster), coreIndex(cores[0].core)};
  const int rc = request(kStartInference, &record);
  if (rc != 0) {
    SPDLOG_ERROR("Failed to post infer command. retval: {}", rc);
    return StatusCode::Driver_FailedToPostInfer;
  }
  return StatusCode::OK;
}

// The outputs are written only on success. The list may be empty, meaning no particular core is
// asked for, but any entry other than Cluster0 and Core0 is refused before the driver is called.
StatusCode BellmirDevice::lockCore(const std::vector<CoreId>& cores, CoreId* locked, uint8_t /*mode*/,
                                   uint64_t* prevLockId, uint64_t* lockId) {
  qcommon::TSEventScope trace(&qcommon::globalEventTracer, "", "lock core");
  for (const auto& core : cores) {
    if (core.cluster != Cluster::Cluster0) {
      SPDLOG_ERROR("Unexpected cluster, {}", static_cast<uint32_t>(core.cluster));
      return StatusCode::Model_NoTargetCores;
    }
    if (core.core != Core::Core0) {
      SPDLOG_ERROR("Unexpected core, {}", static_cast<uint32_t>(core.core));
      return StatusCode::Model_NoTargetCores;
    }
  }
  LockRecord record{};
  // Tells the driver whether a specific core is wanted. Its index needs no filling in, since the
  // zeroed record already names cluster 0, core 0.
  record.wanted = cores.empty() ? 0 : 1;
  const int rc = request(kLockCore, &record);
  if (rc != 0) {
    SPDLOG_ERROR("Failed to lock core. retval: {}", rc);
    return StatusCode::Driver_FailedToLockCore;
  }
  const uint16_t grantedCluster = record.cluster;
  const uint16_t grantedCore = record.core;
  if (grantedCluster != 0 || grantedCore != 0) {
    // A core this runtime cannot drive: hand it back rather than report a
    // claim that no caller could use or release.
    SPDLOG_ERROR("Unexpected core granted (cluster index {}, core index {}); released.", grantedCluster,
                 grantedCore);
    // The granted values are already driver indices, so they go back without clusterIndex or
    // coreIndex. The unlock's result is not used, as the lock is reported as failed either way.
    CoreRecord back{grantedCluster, grantedCore};
    request(kUnlockCore, &back);
    return StatusCode::Driver_FailedToLockCore;
  }
  *locked = CoreId{Cluster::Cluster0, Core::Core0};
  *lockId = record.lockId;
  *prevLockId = record.lockId - 1;
  return StatusCode::OK;
}

StatusCode BellmirDevice::unlockCore(CoreId core, uint8_t /*mode*/) {
  qcommon::TSEventScope trace(&qcommon::globalEventTracer, "", "unlock core");
  CoreRecord record{clusterIndex(core.cluster), coreIndex(core.core)};
  const int rc = request(kUnlockCore, &record);
  if (rc != 0) {
    SPDLOG_ERROR("Failed to unlock core. retval: {}", rc);
    return StatusCode::Driver_FailedToUnlockCore;
  }
  return StatusCode::OK;
}

// The result points into the block's existing mapping: for a block at 0x10000, address 0x10400
// gives the mapping plus 0x400. It stays valid until freeModelMemory unmaps the block.
void* BellmirDevice::getMappedMemory(uint64_t address, uint64_t size, StatusCode& status) {
  Block block{};
  // A block without a host mapping (USB) has no usable address to give.
  if (!findBlock(address, size, block) || block.mapping == nullptr) {
    status = StatusCode::Driver_FailedToBuildCmaIoReq;
    return nullptr;
  }
  status = StatusCode::OK;
  return static_cast<uint8_t*>(block.mapping) + (address - block.address);
}

StatusCode BellmirDevice::syncMappedMemory(uint64_t base, uint64_t offset, uint64_t size, bool toDevice) {
  qcommon::TSEventScope trace(&qcommon::globalEventTracer, "", "sync mapped memory");
  Block block{};
  // The wrap test comes first, since a wrapped sum could land in an unrelated block.
  if (offset > kAllOnes - base || !findBlock(base + offset, size, block)) {
    return StatusCode::Driver_FailedToBuildCmaIoReq;
  }
  if (sendSync(base + offset - block.address, size, block.address, toDevice) != 0) {
    return StatusCode::Driver_FailedToSyncMappedMemory;
  }
  return StatusCode::OK;
}

bool BellmirDevice::waitCore(CoreId core, uint64_t timeoutNs, uint64_t /*statusRegisterAddress*/) {
  WaitRecord record{};
  // The driver takes whole milliseconds and the division rounds down: 2,500,000 ns becomes 2, and
  // anything under 1,000,000 ns becomes 0.
  record.timeoutMs = timeoutNs / 1000000;
  record.cluster = clusterIndex(core.cluster);
  record.core = coreIndex(core.core);
  const int rc = request(kWaitDone, &record);
  if (rc == 0) return true;
  // A timeout and a failed wait both return false; only the log tells them apart.
  if (rc == kTimedOut) {
    SPDLOG_ERROR("Timeout. (retval: {})", rc);
  } else {
    SPDLOG_ERROR("Failed to wait until done interrupt. (retval: {})", rc);
  }
  return false;
}

bool BellmirDevice::isInterruptMode() { return interruptMode_; }

}  // namespace quenlark
