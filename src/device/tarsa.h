#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/thread_annotations.h"
#include "device/device_files.h"
#include "device/driver.h"

namespace quenlark {

// The requests of the tarsa kernel driver (type letter 'A') and the records
// they carry, byte for byte as the kernel driver lays them out.
namespace tarsa {

constexpr unsigned long kGetInfo = 0x80804101;
constexpr unsigned long kStartInference = 0x400A4104;
constexpr unsigned long kWaitDone = 0x40184105;
constexpr unsigned long kProbeInterrupt = 0x4106;
constexpr unsigned long kStartCommandQueue = 0x40104118;
constexpr unsigned long kLockCores = 0xC0204121;
constexpr unsigned long kUnlockCores = 0x400A4122;
constexpr unsigned long kAllocateMemory = 0xC0204123;
constexpr unsigned long kFreeMemory = 0x40204124;
constexpr unsigned long kRegisterDmaBuffer = 0x4020412A;
constexpr unsigned long kUnregisterDmaBuffer = 0x4020412B;
constexpr unsigned long kDmaTransfer = 0x4028412C;

// One byte per addressable core: (Cluster0, GlobalCore), Cluster0 Core0 to
// Core3, (Cluster1, GlobalCore), Cluster1 Core0 to Core3.
constexpr size_t kSelectionBytes = 10;
using Selection = std::array<uint8_t, kSelectionBytes>;

struct InfoRecord {
  uint8_t reserved0[7];
  uint8_t revisionAndKind;  // low nibble firmware revision, high nibble device kind
  uint8_t reserved8[24];
  uint16_t major;
  uint16_t minor;
  uint16_t patch;
  uint16_t driverRevision;
  uint8_t requiredFirmware;  // low nibble
  uint8_t reserved41[87];
};

struct WaitRecord {
  Selection cores;
  uint8_t unused[6];
  uint64_t timeoutMs;
};

struct CommandQueueRecord {
  Selection cores;
  uint8_t unused[2];
  uint32_t address;
};

struct LockRecord {
  Selection cores;  // in: requested; out: granted
  uint8_t zero[2];
  uint32_t kind;  // 0 one core, 1 one cluster, 2 both clusters
  uint64_t previousLockId;
  uint64_t lockId;
};

struct AllocationRecord {
  uint64_t driverWord;  // the kernel's own; handed back unchanged on release
  uint64_t address;     // in: requested or 0; out: allocated
  uint64_t size;
  uint8_t alignmentShift;  // bits 0 to 4
  uint8_t unused[7];
};

struct DmaBufferRecord {
  uint64_t zero;
  uint64_t hostAddress;
  uint64_t size;
  uint64_t zero2;
};

struct DmaTransferRecord {
  uint64_t zero;
  uint64_t deviceAddress;
  uint64_t hostAddress;
  uint64_t size;
  uint32_t zero2;
  uint32_t direction;  // 1 host to device, 2 device to host
};

constexpr uint32_t kDmaToDevice = 1;
constexpr uint32_t kDmaFromDevice = 2;

static_assert(sizeof(InfoRecord) == 128);
static_assert(offsetof(InfoRecord, revisionAndKind) == 7 && offsetof(InfoRecord, major) == 32 &&
              offsetof(InfoRecord, minor) == 34 && offsetof(InfoRecord, patch) == 36 &&
              offsetof(InfoRecord, driverRevision) == 38 && offsetof(InfoRecord, requiredFirmware) == 40);
static_assert(sizeof(Selection) == 10);
static_assert(sizeof(WaitRecord) == 24 && offsetof(WaitRecord, timeoutMs) == 16);
static_assert(sizeof(CommandQueueRecord) == 16 && offsetof(CommandQueueRecord, address) == 12);
static_assert(sizeof(LockRecord) == 32 && offsetof(LockRecord, kind) == 12 &&
              offsetof(LockRecord, previousLockId) == 16 && offsetof(LockRecord, lockId) == 24);
static_assert(sizeof(AllocationRecord) == 32 && offsetof(AllocationRecord, address) == 8 &&
              offsetof(AllocationRecord, size) == 16 && offsetof(AllocationRecord, alignmentShift) == 24);
static_assert(sizeof(DmaBufferRecord) == 32 && offsetof(DmaBufferRecord, hostAddress) == 8 &&
              offsetof(DmaBufferRecord, size) == 16);
static_assert(sizeof(DmaTransferRecord) == 40 && offsetof(DmaTransferRecord, deviceAddress) == 8 &&
              offsetof(DmaTransferRecord, hostAddress) == 16 && offsetof(DmaTransferRecord, size) == 24 &&
              offsetof(DmaTransferRecord, direction) == 36);

// The size each request number carries in bits 16 to 29 matches its record.
constexpr size_t requestSize(unsigned long request) { return (request >> 16) & 0x3FFF; }
static_assert(requestSize(kGetInfo) == sizeof(InfoRecord));
static_assert(requestSize(kStartInference) == sizeof(Selection));
static_assert(requestSize(kWaitDone) == sizeof(WaitRecord));
static_assert(requestSize(kProbeInterrupt) == 0);
static_assert(requestSize(kStartCommandQueue) == sizeof(CommandQueueRecord));
static_assert(requestSize(kLockCores) == sizeof(LockRecord));
static_assert(requestSize(kUnlockCores) == sizeof(Selection));
static_assert(requestSize(kAllocateMemory) == sizeof(AllocationRecord));
static_assert(requestSize(kFreeMemory) == sizeof(AllocationRecord));
static_assert(requestSize(kRegisterDmaBuffer) == sizeof(DmaBufferRecord));
static_assert(requestSize(kUnregisterDmaBuffer) == sizeof(DmaBufferRecord));
static_assert(requestSize(kDmaTransfer) == sizeof(DmaTransferRecord));

// Where the process maps the card.
constexpr uint64_t kRegisterBase = 0x10300000;
constexpr uint64_t kRegisterWindowSize = 0x3000;
constexpr uint64_t kInternalRamBase = 0x100000000;
constexpr uint64_t kInternalRamWindowSize = 0x1D000000;
// Window copies must end at or below this address, one byte short of the
// window's end.
constexpr uint64_t kInternalRamCopyLimit = 0x11CFFFFFF;
constexpr uint64_t kLargestWindowCopy = 2048;
// Drivers above 1.12.0 move data by DMA.
constexpr uint32_t kFirstVersionWithoutDma = 0x10C00;
constexpr uint16_t kRequiredDriverRevision = 1;
constexpr uint8_t kAlignmentShift = 12;
constexpr uint8_t kSupportedKind = 1;

}  // namespace tarsa

// The Driver of the first chip family: one card behind "/dev/tarsa%d", two
// clusters of four cores, each cluster also claimable as a whole through its
// global core. Reaches the card only through the device files in use when it
// was made (deviceFiles()): the descriptors it opened are theirs.
class TarsaDevice : public Driver {
 public:
  // Device-file numbers by device kind, ascending; only kind 1 is entered.
  static std::map<int, std::vector<int>> scanByDeviceType();
  // 0 to n-1 for the n device files of the kind found by a fresh scan.
  static std::vector<int> getDeviceNumbers(int kind);
  // The index-th device of the kind, or null with Driver_NotInitialized.
  static std::unique_ptr<TarsaDevice> create(int kind, int index, StatusCode& status);

  // Opens and checks the card; failures are logged and leave the device
  // unusable (see isUsable).
  explicit TarsaDevice(int devNo);
  ~TarsaDevice() override;
  TarsaDevice(const TarsaDevice&) = delete;
  TarsaDevice& operator=(const TarsaDevice&) = delete;

  // The device file is open and both windows are mapped.
  bool isUsable() const;
  // (major << 16) | (minor << 8) | patch of the kernel driver.
  uint32_t version() const { return version_; }

  uint64_t getMemoryAlignment() override;
  uint64_t writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t count, const void* src) override;
  uint64_t readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t count, void* dst) override;
  uint32_t writeRegister32(uint64_t address, uint32_t value) override;
  uint32_t readRegister32(uint64_t address) override;
  StatusCode allocateHostMemory(void** ptr, uint64_t size) override;
  // A buffer whose DMA registration cannot be removed is not freed (the card
  // could still write into it): Driver_FailedToFreeHostMemory, and the
  // buffer stays registered, for a later free to try again.
  StatusCode freeHostMemory(void* ptr) override;
  StatusCode allocateModelMemory(uint64_t size, uint64_t* address, uint64_t requested) override;
  StatusCode freeModelMemory(uint64_t address) override;
  StatusCode postInfer(const std::vector<CoreId>& cores) override;
  StatusCode postInferCQ(const std::vector<CoreId>& cores, uint32_t cqAddress) override;
  StatusCode lockCore(const std::vector<CoreId>& cores, CoreId* locked, uint8_t mode, uint64_t* prevLockId,
                      uint64_t* lockId) override;
  StatusCode unlockCore(CoreId core, uint8_t mode) override;
  bool waitCore(CoreId core, uint64_t timeoutNs, uint64_t statusRegisterAddress) override;
  bool isInterruptMode() override;

  // One selection byte set per listed core; Model_NoTargetCores for a core
  // that is neither Core0 to Core3 nor the global core.
  static StatusCode buildCoreSelection(const std::vector<CoreId>& cores, tarsa::Selection& selection);
  // The control register of a core (its command register follows at +4);
  // 0 for a cluster or core that has none.
  static uint64_t getCoreRegisterAddr(CoreId core);

  // Moves `count` bytes between a registered host buffer and the card;
  // the count on success, 0 on failure.
  uint64_t dmaTransfer(uint64_t deviceAddress, uint64_t count, uint64_t hostAddress, uint32_t direction);

 private:
  bool dmaAvailable() const { return version_ > tarsa::kFirstVersionWithoutDma; }
  void closeFile();
  // Pointer to the register word, null (after the log line) outside the window.
  volatile uint32_t* registerWord(uint64_t address) const;
  uint64_t positionedWrite(uint64_t address, uint64_t count, const uint8_t* src);
  uint64_t positionedRead(uint64_t address, uint64_t count, uint8_t* dst);
  StatusCode writeCoreRegisters(const std::vector<CoreId>& cores, uint32_t value, bool command);

  DeviceFiles& files_ = deviceFiles();
  int fd_ = -1;
  void* internalRam_ = nullptr;
  void* registers_ = nullptr;
  uint32_t version_ = 0;
  uint8_t alignmentShift_ = tarsa::kAlignmentShift;
  // Neither is taken while the other is held.
  Mutex tableMutex_;
  std::unordered_map<uint64_t, tarsa::AllocationRecord> blocks_ ZK_GUARDED_BY(tableMutex_);
  Mutex bufferMutex_;
  std::unordered_set<uint64_t> registeredBuffers_ ZK_GUARDED_BY(bufferMutex_);
  bool interruptMode_ = false;
};

}  // namespace quenlark
