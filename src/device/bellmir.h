#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "device/device_files.h"
#include "device/driver.h"

namespace quenlark {

// The requests of the bellmir kernel driver (type letter 'R') and of its
// host USB driver ('H'), and the records they carry, byte for byte as the
// drivers lay them out.
namespace bellmir {

constexpr unsigned long kDeviceInfo = 0x80605213;
constexpr unsigned long kHostUsbInfo = 0x80244800;
constexpr unsigned long kProbe = 0x5201;
constexpr unsigned long kAllocateModelMemory = 0xC0105202;
constexpr unsigned long kFreeModelMemory = 0x40085203;
constexpr unsigned long kWriteModelMemory = 0x40205204;
constexpr unsigned long kReadModelMemory = 0xC0205205;
constexpr unsigned long kWriteOnChipMemory = 0x40205206;
constexpr unsigned long kStartInference = 0x40045207;
constexpr unsigned long kWaitDone = 0x400C5208;
constexpr unsigned long kLockCore = 0xC00D520C;
constexpr unsigned long kUnlockCore = 0x4004520D;
constexpr unsigned long kSyncMappedMemory = 0x40205212;

// The NPU kernel driver revision this runtime speaks, and the host USB
// driver revision it expects beside it.
constexpr uint16_t kRequiredNpuRevision = 1;
constexpr uint16_t kRequiredHostUsbRevision = 0;

#pragma pack(push, 1)
struct DeviceInfoRecord {
  uint8_t reserved0[6];
  uint16_t npuRevision;
  uint8_t reserved1[16];
  // Bit 0: the card reports its variant; bits 1 to 4: the variant.
  uint8_t variant;
  uint8_t reserved2[71];
};
struct HostUsbInfoRecord {
  uint8_t reserved0[6];
  uint16_t usbRevision;
  uint8_t reserved1[24];
  uint16_t requiredNpuRevision;
  uint8_t reserved2[2];
};
struct AllocationRecord {
  uint64_t size;
  uint64_t address;  // out
};
struct FreeRecord {
  uint64_t address;
};
// Model-memory writes and reads by request.
struct TransferRecord {
  uint64_t host;
  uint64_t size;
  uint64_t offset;  // within the block
  uint64_t block;
};
struct OnChipWriteRecord {
  uint64_t host;
  uint64_t size;
  uint64_t offset;  // within the region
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
struct LockRecord {
  uint64_t lockId;   // out
  uint16_t cluster;  // out
  uint16_t core;     // out
  uint8_t wanted;    // in: 1 asks for (Cluster0, Core0)
};
struct SyncRecord {
  uint64_t offset;  // within the block
  uint64_t size;
  uint64_t block;
  uint8_t toDevice;
  uint8_t reserved[7];
};
#pragma pack(pop)

// Page 0 of a PCIe card, mapped read-only, tells its variant.
constexpr size_t kPage0Size = 4096;
constexpr size_t kPage0ClassOffset = 136;
constexpr size_t kPage0IdOffset = 108;
constexpr uint32_t kPage0ClassRa = 128;
constexpr uint32_t kPage0ClassRb = 4;
constexpr uint32_t kPage0IdRb = 0x17045B66;

// Region kinds of on-chip writes.
enum class RegionKind : uint32_t { Imem = 1, Clmem = 2, Dlmem = 3, Wmem = 4, Rmem = 5, Sram = 6 };

enum class Variant : uint32_t { Ra = 0, Rb = 1 };

}  // namespace bellmir

// The driver of the bellmir chip family, a PCIe card ("/dev/bellmir-npu<n>")
// or a USB-attached one ("/dev/bellmir-usb<n>"). The card has one core the
// runtime uses, (Cluster0, Core0). Model memory is physically contiguous;
// on PCIe every block is mapped into the process at allocation, so
// transfers are memory copies followed by one cache synchronisation.
class BellmirDevice : public Driver {
 public:
  static constexpr uint64_t kDdrBase = 0x800000000;

  // Never throws; a device that could not be opened has isOpen() false.
  BellmirDevice(int devNo, bool usb);
  ~BellmirDevice() override;
  BellmirDevice(const BellmirDevice&) = delete;
  BellmirDevice& operator=(const BellmirDevice&) = delete;

  bool isOpen() const { return deviceFile_ >= 0; }

  // Kind (0 ra, 1 rb) -> device-file numbers of that kind, ascending.
  static std::map<uint32_t, std::vector<int>> scanByDeviceType(bool usb);
  // 0 .. n-1 for the n device files of the kind.
  static std::vector<int> getDeviceNumbers(bool usb, uint32_t kind);
  static std::unique_ptr<BellmirDevice> create(uint32_t kind, int index, bool usb, StatusCode& status);

  uint64_t getMemoryAlignment() override;
  uint64_t writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t count, const void* src) override;
  uint64_t readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t count, void* dst) override;
  StatusCode allocateModelMemory(uint64_t size, uint64_t* address, uint64_t requested) override;
  StatusCode freeModelMemory(uint64_t address) override;
  StatusCode postInfer(const std::vector<CoreId>& cores) override;
  StatusCode lockCore(const std::vector<CoreId>& cores, CoreId* locked, uint8_t mode, uint64_t* prevLockId,
                      uint64_t* lockId) override;
  StatusCode unlockCore(CoreId core, uint8_t mode) override;
  void* getMappedMemory(uint64_t address, uint64_t size, StatusCode& status) override;
  StatusCode syncMappedMemory(uint64_t base, uint64_t offset, uint64_t size, bool toDevice) override;
  bool waitCore(CoreId core, uint64_t timeoutNs, uint64_t statusRegisterAddress) override;
  bool isInterruptMode() override;

 private:
  struct Block {
    uint64_t address;
    uint64_t length;
    void* mapping;  // null when not mapped (USB)
  };

  void closeDeviceFile();
  // Sends the request; 0 on success, else the (negative) result.
  int request(unsigned long number, void* record) const;
  // The block holding all of [address, address + size). Takes the table mutex.
  bool findBlock(uint64_t address, uint64_t size, Block& block) const;
  int sendSync(uint64_t offset, uint64_t size, uint64_t block, bool toDevice) const;
  int sendFree(uint64_t address) const;

  // The device files in use when the device was made: the descriptor it
  // opened is theirs.
  DeviceFiles& files_ = deviceFiles();
  int deviceFile_ = -1;
  uint64_t ddrBase_ = kDdrBase;
  // Region address -> (region kind, cluster, core).
  std::map<uint64_t, std::tuple<uint32_t, uint32_t, uint32_t>> onChipRegions_;
  mutable Mutex tableMutex_;
  // Device address -> (length, host mapping or null).
  std::map<uint64_t, std::pair<uint64_t, void*>> modelMemory_ ZK_GUARDED_BY(tableMutex_);
  bool usb_ = false;
  bool interruptMode_ = false;
};

}  // namespace quenlark
