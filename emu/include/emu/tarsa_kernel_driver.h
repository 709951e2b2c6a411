#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "emu/card_model.h"
#include "emu/emulated_device_files.h"

namespace emu {

// What the tarsa kernel driver reports about itself and its card.
struct TarsaCardInfo {
  uint8_t firmwareRevision = 3;          // the card's
  uint8_t requiredFirmwareRevision = 3;  // what the kernel driver expects
  uint8_t kind = 1;                      // 0 an old ra card, 1 current cards, 2+ unknown
  uint16_t major = 1;
  uint16_t minor = 13;
  uint16_t patch = 0;
  uint16_t driverRevision = 1;
  // Answer of the interrupt probe: 0 means completion interrupts; anything
  // else leaves the host polling the status registers.
  int interruptProbe = 0;
};

// The tarsa family's kernel driver behind one "/dev/tarsa%d", over a card
// model: card information, core starts and completion waits, core claims by
// selection bytes, model-memory blocks, DMA buffer registration and
// transfers, positioned reads and writes of card memory, and mappings of the
// register file and of the internal RAM. Resources it hands out (blocks,
// DMA registrations, claims) are entered in the card's ledger and are not
// given back when the file closes, so a test sees what the host left behind.
class TarsaKernelDriver : public DeviceNode {
 public:
  static constexpr uint64_t kRegisterBase = 0x10300000;
  static constexpr uint64_t kRegisterSize = 0x3000;
  static constexpr uint64_t kInternalRamBase = 0x100000000;
  static constexpr uint64_t kInternalRamSize = 0x1D000000;

  // The card must outlive the driver; several drivers may share one card.
  explicit TarsaKernelDriver(CardModel& card, TarsaCardInfo info = {});
  ~TarsaKernelDriver() override;

  void setInfo(const TarsaCardInfo& info);
  // The nth request of this number from now on (1: the next one) fails
  // with -1 and `error` without doing anything.
  void failRequest(unsigned long request, uint64_t nth, int error);
  // The next claim grants exactly these selection bytes, whatever was asked
  // (the cores are claimed on the card all the same).
  void grantNextClaim(const std::array<uint8_t, 10>& selection);
  // Requests of this number answered so far, failed ones included.
  uint64_t requestCount(unsigned long request) const;
  // The alignment shift sent with the last allocation.
  uint8_t lastAlignmentShift() const;
  // What the kernel does when the last user of a file goes: frees its
  // blocks and DMA registrations. Returns how many of each it freed.
  std::pair<size_t, size_t> releaseFileResources();

  int ioctl(unsigned long request, void* arg) override;
  void* mmap(size_t length, int prot, int flags, off_t offset) override;
  void munmap(void* addr, size_t length) override;
  ssize_t pread(void* buf, size_t count, off_t offset) override;
  ssize_t pwrite(const void* buf, size_t count, off_t offset) override;

 private:
  struct Injection {
    unsigned long request;
    uint64_t at;
    int error;
  };

  int getInfo(void* arg);
  int start(const uint8_t* selection, std::optional<uint32_t> commandQueue);
  int wait(void* arg);
  int lock(void* arg);
  int unlock(const uint8_t* selection);
  int allocate(void* arg);
  int release(void* arg);
  int registerBuffer(void* arg);
  int unregisterBuffer(void* arg);
  int transfer(void* arg);
  // Polls the register file on behalf of the card while the host has it
  // mapped: the host writes control words straight into it.
  void serviceLoop();

  CardModel& card_;
  mutable std::mutex mutex_;
  TarsaCardInfo info_;
  std::vector<Injection> injections_;
  std::map<unsigned long, uint64_t> counts_;
  std::optional<std::array<uint8_t, 10>> forcedGrant_;
  uint8_t lastShift_ = 0;
  uint64_t nextDriverWord_ = 0x7A000001;
  std::map<uint64_t, uint64_t> blocks_;      // device address -> driver word
  std::map<uint64_t, uint64_t> dmaBuffers_;  // host address -> size
  int registerMappings_ = 0;
  std::atomic<bool> serviceRunning_{false};
  std::thread service_;
};

}  // namespace emu
