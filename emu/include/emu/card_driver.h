#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "device/driver.h"
#include "emu/call_schedule.h"
#include "emu/card_model.h"
#include "emu/mapped_view.h"

namespace emu {

// The operations of the Driver interface, for fault injection and counts.
enum class DriverCall : uint8_t {
  WriteMemory = 0,
  ReadMemory,
  WriteRegister,
  ReadRegister,
  AllocateHostMemory,
  FreeHostMemory,
  AllocateModelMemory,
  FreeModelMemory,
  PostInfer,
  PostInferCQ,
  LockCore,
  UnlockCore,
  GetMappedMemory,
  SyncMappedMemory,
  WaitCore,
};

// The device class a CardDriver answers like.
enum class CardFamily : uint8_t { Tarsa = 0, Bellmir = 1 };

struct CardDriverOptions {
  // Empty: the family of the card's hardware name.
  std::optional<CardFamily> family{};
  // Tarsa: completion interrupts (starts and waits by request), or register
  // words and status polling, as on a card without interrupts.
  bool interrupts = true;
  // Tarsa: transfers by DMA, as on drivers after 1.12.0: the host side must
  // be the start of a host buffer this driver handed out (small writes into
  // the internal RAM excepted). Off: positioned I/O, any host memory.
  bool dma = true;
  // Waits must name the waited core's own status register, whatever the
  // family does with it, so that a wrong register table shows.
  bool checkStatusAddress = true;
  // Bellmir: blocks larger than this get no mapping, so allocating them
  // fails. By default none is: the card's memory bounds a block, and its
  // mapping's pages cost the host nothing until a transfer touches them.
  uint64_t mappingLimit = UINT64_MAX;
};

// A Driver straight over the card model, for tests of the layers above the
// device classes (task execution, the model core, the global-core path)
// where the request layer of a kernel driver adds nothing. It answers as the
// family's device class does: the same status codes and messages, the same
// address rules (tarsa: the register window, DMA host buffers; bellmir:
// on-chip writes by region, no on-chip reads, model memory only inside its
// blocks, mapped views that need synchronising), the same claims under the
// same rule as the emulated kernel drivers, and the same starts and waits
// for the chosen completion profile. Host buffers, blocks and claims are
// entered in the card's ledger; what the driver still holds when it goes
// stays there, as a leak. Every call can be made to fail, transfers to come
// up short. Safe to use from several threads.
class CardDriver : public quenlark::Driver {
 public:
  // The card must outlive the driver.
  explicit CardDriver(CardModel& card, CardDriverOptions options = {});
  ~CardDriver() override;

  uint64_t getMemoryAlignment() override;
  uint64_t writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t count, const void* src) override;
  uint64_t readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t count, void* dst) override;
  uint32_t writeRegister32(uint64_t address, uint32_t value) override;
  uint32_t readRegister32(uint64_t address) override;
  quenlark::StatusCode allocateHostMemory(void** ptr, uint64_t size) override;
  quenlark::StatusCode freeHostMemory(void* ptr) override;
  quenlark::StatusCode allocateModelMemory(uint64_t size, uint64_t* address, uint64_t requested) override;
  quenlark::StatusCode freeModelMemory(uint64_t address) override;
  quenlark::StatusCode postInfer(const std::vector<quenlark::CoreId>& cores) override;
  quenlark::StatusCode postInferCQ(const std::vector<quenlark::CoreId>& cores, uint32_t cqAddress) override;
  quenlark::StatusCode lockCore(const std::vector<quenlark::CoreId>& cores, quenlark::CoreId* locked, uint8_t mode,
                                uint64_t* prevLockId, uint64_t* lockId) override;
  quenlark::StatusCode unlockCore(quenlark::CoreId core, uint8_t mode) override;
  void* getMappedMemory(uint64_t address, uint64_t size, quenlark::StatusCode& status) override;
  quenlark::StatusCode syncMappedMemory(uint64_t base, uint64_t offset, uint64_t size, bool toDevice) override;
  bool waitCore(quenlark::CoreId core, uint64_t timeoutNs, uint64_t statusRegisterAddress) override;
  bool isInterruptMode() override;

  // The nth call of the kind from now on (1: the next one) fails the way
  // the family's device reports that call failing, without doing anything.
  void failCall(DriverCall call, uint64_t nth);
  // The nth transfer of the kind (WriteMemory or ReadMemory) moves only
  // `bytes` bytes and reports that count.
  void shortenTransfer(DriverCall call, uint64_t nth, uint64_t bytes);
  // Calls of the kind so far, failed ones included.
  uint64_t callCount(DriverCall call) const;

  CardModel& card() { return card_; }
  CardFamily family() const { return family_; }
  // The owner of this driver's claims on the card.
  uint64_t owner() const { return owner_; }

 private:
  struct Block {
    uint64_t size = 0;
    std::shared_ptr<MappedView> view;  // bellmir: the host's mapping
  };
  struct OnChipRegion {
    uint64_t base = 0;
    uint64_t size = 0;
  };

  // Counts the call; the fault due now, if any.
  std::optional<DueFault> enter(DriverCall call) { return schedule_.enter(call); }
  uint64_t failedTransfer() const;
  // A model-memory transfer of either direction: injected failures, the
  // family's path. A read lands in readInto, the same buffer as host.
  uint64_t memoryTransfer(bool write, uint64_t base, uint64_t offset, uint64_t count, const void* host,
                          void* readInto);
  uint64_t tarsaTransfer(bool write, uint64_t address, uint64_t count, const void* host, std::optional<uint64_t> cut);
  uint64_t bellmirWrite(uint64_t base, uint64_t offset, uint64_t count, const void* src, std::optional<uint64_t> cut);
  uint64_t bellmirRead(uint64_t base, uint64_t offset, uint64_t count, void* dst, std::optional<uint64_t> cut);
  // The block holding [address, address + size), as the devices search it.
  std::optional<std::pair<uint64_t, Block>> blockHolding(uint64_t address, uint64_t size) const;
  bool syncView(uint64_t blockAddress, const Block& block, uint64_t within, uint64_t size, bool toDevice);
  quenlark::StatusCode start(const std::vector<quenlark::CoreId>& cores, std::optional<uint32_t> cqAddress);
  quenlark::StatusCode lockTarsa(const std::vector<quenlark::CoreId>& cores, quenlark::CoreId* locked, uint8_t mode,
                                 uint64_t* prevLockId, uint64_t* lockId);
  quenlark::StatusCode lockBellmir(const std::vector<quenlark::CoreId>& cores, quenlark::CoreId* locked,
                                   uint64_t* prevLockId, uint64_t* lockId);
  bool checkStatusAddress(quenlark::CoreId core, uint64_t address);
  bool isHostBuffer(const void* host, uint64_t count) const;

  CardModel& card_;
  const CardDriverOptions options_;
  const CardFamily family_;
  const uint64_t owner_;
  std::map<uint64_t, OnChipRegion> onChip_;  // bellmir: region base -> region
  mutable std::mutex mutex_;
  // Bellmir: held by each transfer through a mapped view, from its first
  // copy to its last, so that transfers of the same bytes do not interleave.
  std::mutex transferMutex_;
  CallSchedule<DriverCall> schedule_;
  std::map<uint64_t, Block> blocks_;          // device address -> block
  std::map<uintptr_t, uint64_t> hostBuffers_;  // host address -> size
};

}  // namespace emu
