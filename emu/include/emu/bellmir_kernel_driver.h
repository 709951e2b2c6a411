#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "emu/call_schedule.h"
#include "emu/card_model.h"
#include "emu/emulated_device_files.h"
#include "emu/mapped_view.h"

namespace emu {

// What the bellmir kernel driver reports about itself and its card.
struct BellmirCardInfo {
  uint16_t npuRevision = 1;
  // Whether the information record carries the variant (bit 0 of its
  // variant byte), and the variant it carries (0 ra, 1 rb, 2+ unknown).
  bool reportsVariant = true;
  uint8_t variant = 0;
  // Page 0 of a PCIe card, read when the variant is not reported.
  uint32_t page0Class = 128;
  uint32_t page0Id = 0;
  bool page0Mappable = true;
};

// What the host USB driver of a USB-attached card reports.
struct BellmirUsbInfo {
  uint16_t usbRevision = 0;
  uint16_t requiredNpuRevision = 1;
};

// The last on-chip write the driver took, for tests.
struct BellmirOnChipWrite {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t regionKind = 0;
};

// The bellmir family's kernel driver behind one "/dev/bellmir-npu%d" (or,
// with USB information, "/dev/bellmir-usb%d", whose host USB driver answers
// on the same file), over a card model: information records, the probe,
// contiguous model-memory blocks and their mappings (PCIe only), transfers
// by request, on-chip writes by region kind, cache synchronisation, core
// starts and completion waits, and the core claim.
//
// A mapping of a block is the host's cached view of it, page-aligned like
// any mapping: the card sees what the host wrote only after a
// synchronisation towards the device, and the host sees what the card
// holds only after one towards the host. A busy core is waited for under
// the card's claim policy. What a file was handed (blocks, claims) is the
// file's: when it closes, the driver reclaims it and the ledger lists it as
// left to the kernel.
class BellmirKernelDriver : public DeviceNode {
 public:
  // Mappings of any block the card grants are made: a block lies in the
  // card's memory, and a mapping's pages cost the host nothing until a
  // transfer touches them. A test lowers the limit to have one refused.
  static constexpr uint64_t kDefaultMappingLimit = UINT64_MAX;

  // The card must outlive the driver. `usb` set makes this a USB-attached
  // card: no mappings, and the host USB driver answers its request.
  BellmirKernelDriver(CardModel& card, BellmirCardInfo info = {}, std::optional<BellmirUsbInfo> usb = std::nullopt);
  ~BellmirKernelDriver() override;

  void setInfo(const BellmirCardInfo& info);
  void setUsbInfo(const BellmirUsbInfo& usb);
  // The nth request of this number from now on (1: the next one) fails
  // with -1 and `error` without doing anything.
  void failRequest(unsigned long request, uint64_t nth, int error);
  // The next claim grants these indices, whatever was asked; the claim is
  // held (and in the ledger) until they are unlocked.
  void grantNextClaim(uint16_t cluster, uint16_t core);
  // Waits end this way until the value is cleared: a raw result returned as
  // is (for a driver that hands out -110 itself).
  void setWaitResult(std::optional<int> result);
  // Mappings of blocks larger than this are refused.
  void setMappingLimit(uint64_t bytes);
  // Requests of this number answered so far, failed ones included.
  uint64_t requestCount(unsigned long request) const;
  uint64_t lastWaitTimeoutMs() const;
  BellmirOnChipWrite lastOnChipWrite() const;
  // Mappings of blocks the host holds now.
  size_t blockMappings() const;

  int open(int fd, int flags) override;
  void close(int fd) override;
  int ioctl(int fd, unsigned long request, void* arg) override;
  void* mmap(int fd, size_t length, int prot, int flags, off_t offset) override;
  void munmap(void* addr, size_t length) override;
  Ledger* ledger() override { return &card_.ledger(); }

 private:
  struct Block {
    uint64_t size = 0;
    int fd = -1;                        // the file it was allocated through
    std::shared_ptr<MappedView> view;  // the host's view, once mapped
  };

  int deviceInfo(void* arg);
  int hostUsbInfo(void* arg);
  int allocate(int fd, void* arg);
  int release(void* arg);
  int transfer(void* arg, bool toCard);
  int writeOnChip(void* arg);
  int start(void* arg);
  int wait(void* arg);
  int lock(int fd, void* arg);
  int unlock(int fd, void* arg);
  int sync(void* arg);
  // The block holding [block + offset, + size), or null. Caller holds the mutex.
  Block* blockFor(uint64_t block, uint64_t offset, uint64_t size);

  CardModel& card_;
  mutable std::mutex mutex_;
  BellmirCardInfo info_;
  std::optional<BellmirUsbInfo> usb_;
  CallSchedule<unsigned long> requests_;
  std::optional<std::pair<uint16_t, uint16_t>> forcedGrant_;
  std::optional<int> waitResult_;
  uint64_t lastTimeoutMs_ = 0;
  BellmirOnChipWrite lastOnChip_;
  // Region kind -> (address, size) of the core's on-chip memory.
  std::map<uint32_t, std::pair<uint64_t, uint64_t>> regions_;
  std::map<uint64_t, Block> blocks_;
  std::map<uintptr_t, std::shared_ptr<MappedView>> mappings_;  // host address -> view
  std::shared_ptr<MappedView> page0_;
  uint64_t mappingLimit_ = kDefaultMappingLimit;
  std::map<int, uint64_t> owners_;  // open file -> its claims' owner on the card
  // Claims of indices the card lacks, granted on a test's orders, by the
  // file that holds them.
  std::map<uint32_t, int> forcedClaims_;
  uint64_t nextForcedId_ = 1u << 30;
};

}  // namespace emu
