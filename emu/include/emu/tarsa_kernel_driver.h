#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "emu/call_schedule.h"
#include "emu/card_model.h"
#include "emu/emulated_device_files.h"
#include "emu/register_window.h"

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
// selection bytes (waiting for busy cores under the card's claim policy),
// model-memory blocks, DMA buffer registration and transfers, positioned
// reads and writes of card memory, and mappings of the register file (a
// RegisterWindow, serviced from a thread of the driver's own while mapped)
// and of the internal RAM. What a file was handed (blocks, registrations,
// claims) is the file's: when it closes, the driver reclaims it and the
// ledger lists it as left to the kernel.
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

  int open(int fd, int flags) override;
  void close(int fd) override;
  int ioctl(int fd, unsigned long request, void* arg) override;
  void* mmap(int fd, size_t length, int prot, int flags, off_t offset) override;
  void munmap(void* addr, size_t length) override;
  Ledger* ledger() override { return &card_.ledger(); }
  ssize_t pread(int fd, void* buf, size_t count, off_t offset) override;
  ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) override;

 private:
  // What one open file holds.
  struct File {
    uint64_t owner = 0;                        // its claims' owner on the card
    std::map<uint64_t, uint64_t> blocks;       // device address -> driver word
    std::map<uint64_t, uint64_t> dmaBuffers;   // host address -> size
  };

  int getInfo(void* arg);
  int start(const uint8_t* selection, std::optional<uint32_t> commandQueue);
  int wait(void* arg);
  int lock(int fd, void* arg);
  int unlock(int fd, const uint8_t* selection);
  int allocate(int fd, void* arg);
  int release(int fd, void* arg);
  int registerBuffer(int fd, void* arg);
  int unregisterBuffer(int fd, void* arg);
  int transfer(int fd, void* arg);
  // Caller holds mutex_.
  File* fileOf(int fd);
  // Services the card while the host has its registers mapped: the host
  // writes control words straight into them.
  void serviceLoop();

  CardModel& card_;
  mutable std::mutex mutex_;
  TarsaCardInfo info_;
  CallSchedule<unsigned long> requests_;
  std::optional<std::array<uint8_t, 10>> forcedGrant_;
  uint8_t lastShift_ = 0;
  uint64_t nextDriverWord_ = 0x7A000001;
  std::map<int, File> files_;
  // Register mappings by host address; the service thread reads them.
  std::mutex windowMutex_;
  std::map<uintptr_t, std::unique_ptr<RegisterWindow>> windows_;
  std::atomic<bool> serviceRunning_{false};
  std::thread service_;
};

}  // namespace emu
