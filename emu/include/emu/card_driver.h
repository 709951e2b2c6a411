#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "device/driver.h"
#include "emu/card_model.h"

namespace emu {

// A Driver straight over the card model, for tests of the layers above the
// device classes (task execution, the model core, the global-core path)
// where the request layer of a kernel driver adds nothing. Transfers,
// registers, blocks, claims, starts and waits all land on the card, so a
// test reads back what a program computed from what the runtime wrote.
//
// Claims follow the core modes: single (0) claims one listed core; multi
// (1) and global-4 (3) claim one whole cluster, the first listed core's
// cluster that is wholly free, and report its global core; global (2)
// claims the clusters of all listed cores and reports the first one's
// global core, and each cluster is released by unlocking its global core;
// global-8 (4) claims the clusters of all listed cores as one group that one
// unlock of the reported core releases. A claim that cannot be had fails at
// once instead of blocking, so a test of a busy card ends.
class CardDriver : public quenlark::Driver {
 public:
  // The card must outlive the driver.
  explicit CardDriver(CardModel& card);
  ~CardDriver() override;

  uint64_t getMemoryAlignment() override;
  uint64_t writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t count, const void* src) override;
  uint64_t readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t count, void* dst) override;
  uint32_t writeRegister32(uint64_t address, uint32_t value) override;
  uint32_t readRegister32(uint64_t address) override;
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

  CardModel& card() { return card_; }

 private:
  quenlark::StatusCode start(const std::vector<quenlark::CoreId>& cores, uint32_t cqAddress);
  // The core that stands for a cluster: its global core, or `fallback` on a
  // card whose cluster has none.
  quenlark::CoreId headOf(quenlark::Cluster cluster, quenlark::CoreId fallback) const;

  CardModel& card_;
  std::mutex groupMutex_;
  // Cores claimed together, by the core whose unlock releases them.
  std::map<quenlark::CoreId, std::vector<quenlark::CoreId>> groups_;
};

}  // namespace emu
