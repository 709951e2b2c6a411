#include "emu/card_driver.h"

#include <algorithm>
#include <chrono>

#include <spdlog/spdlog.h>

namespace emu {

using quenlark::CoreId;
using quenlark::StatusCode;

namespace {

constexpr uint64_t kAlignment = 4096;

// base + offset, or nothing when the sum wraps.
bool deviceAddress(uint64_t base, uint64_t offset, uint64_t& address) {
  if (offset > UINT64_MAX - base) return false;
  address = base + offset;
  return true;
}

}  // namespace

CardDriver::CardDriver(CardModel& card) : card_(card) {}

CardDriver::~CardDriver() = default;

uint64_t CardDriver::getMemoryAlignment() { return kAlignment; }

uint64_t CardDriver::writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t count, const void* src) {
  if (count == 0) return 0;
  uint64_t address = 0;
  if (!deviceAddress(base, offset, address) || !card_.write(address, src, count)) {
    SPDLOG_ERROR("Failed to write 0x{:x} bytes at 0x{:x} + 0x{:x}", count, base, offset);
    return 0;
  }
  return count;
}

uint64_t CardDriver::readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t count, void* dst) {
  if (count == 0) return 0;
  uint64_t address = 0;
  if (!deviceAddress(base, offset, address) || !card_.read(address, dst, count)) {
    SPDLOG_ERROR("Failed to read 0x{:x} bytes at 0x{:x} + 0x{:x}", count, base, offset);
    return 0;
  }
  return count;
}

uint32_t CardDriver::writeRegister32(uint64_t address, uint32_t value) {
  if (!card_.writeRegister32(address, value)) {
    SPDLOG_ERROR("Unexpected address, 0x{:x}", address);
    return 0;
  }
  return 4;
}

uint32_t CardDriver::readRegister32(uint64_t address) {
  uint32_t value = 0;
  if (!card_.readRegister32(address, value)) {
    SPDLOG_ERROR("Unexpected address, 0x{:x}", address);
    return 0xFFFFFFFF;
  }
  return value;
}

StatusCode CardDriver::allocateModelMemory(uint64_t size, uint64_t* address, uint64_t requested) {
  const auto block = card_.allocateBlock(size, requested);
  if (!block) {
    SPDLOG_ERROR("Failed to allocate 0x{:x} bytes of model memory (requested address 0x{:x})", size, requested);
    return StatusCode::Driver_FailedToAllocateModelMemory;
  }
  *address = *block;
  return StatusCode::OK;
}

StatusCode CardDriver::freeModelMemory(uint64_t address) {
  if (!card_.freeBlock(address)) {
    SPDLOG_ERROR("No model memory for mem_addr=0x{:x}", address);
    return StatusCode::Driver_FailedToFreeModelMemory;
  }
  return StatusCode::OK;
}

StatusCode CardDriver::start(const std::vector<CoreId>& cores, uint32_t cqAddress) {
  if (cores.empty()) {
    SPDLOG_ERROR("No core to start.");
    return StatusCode::Driver_FailedToPostInfer;
  }
  for (const CoreId& core : cores) {
    if (!card_.start(core, cqAddress)) {
      SPDLOG_ERROR("Failed to post infer command. (cluster 0x{:x}, core 0x{:x})", static_cast<uint32_t>(core.cluster),
                   static_cast<uint32_t>(core.core));
      return StatusCode::Driver_FailedToPostInfer;
    }
  }
  return StatusCode::OK;
}

StatusCode CardDriver::postInfer(const std::vector<CoreId>& cores) { return start(cores, 0); }

StatusCode CardDriver::postInferCQ(const std::vector<CoreId>& cores, uint32_t cqAddress) {
  return start(cores, cqAddress);
}

StatusCode CardDriver::lockCore(const std::vector<CoreId>& cores, CoreId* locked, uint8_t, uint64_t* prevLockId,
                                uint64_t* lockId) {
  // A claim that cannot be had fails at once instead of blocking, so a test
  // of a busy card ends.
  for (const CoreId& core : cores) {
    if (const auto ids = card_.claim(core)) {
      if (locked != nullptr) *locked = core;
      if (prevLockId != nullptr) *prevLockId = ids->previous;
      if (lockId != nullptr) *lockId = ids->id;
      return StatusCode::OK;
    }
  }
  SPDLOG_ERROR("Failed to lock core. ({} requested, none free)", cores.size());
  return StatusCode::Driver_FailedToLockCore;
}

StatusCode CardDriver::unlockCore(CoreId core, uint8_t) {
  if (!card_.release(core)) {
    SPDLOG_ERROR("Failed to unlock core. (cluster 0x{:x}, core 0x{:x} is not claimed)",
                 static_cast<uint32_t>(core.cluster), static_cast<uint32_t>(core.core));
    return StatusCode::Driver_FailedToUnlockCore;
  }
  return StatusCode::OK;
}

void* CardDriver::getMappedMemory(uint64_t address, uint64_t size, StatusCode& status) {
  if (card_.findBlock(address, size)) {
    if (uint8_t* p = card_.memory().hostPointer(address, size)) {
      status = StatusCode::OK;
      return p;
    }
  }
  status = StatusCode::Driver_WrongBaseAddress;
  return nullptr;
}

StatusCode CardDriver::syncMappedMemory(uint64_t base, uint64_t offset, uint64_t size, bool) {
  uint64_t address = 0;
  if (!deviceAddress(base, offset, address) || !card_.findBlock(address, size))
    return StatusCode::Driver_FailedToSyncMappedMemory;
  return StatusCode::OK;
}

bool CardDriver::waitCore(CoreId core, uint64_t timeoutNs, uint64_t) {
  const auto timeout = std::chrono::nanoseconds(static_cast<int64_t>(std::min<uint64_t>(timeoutNs, INT64_MAX)));
  const WaitResult result = card_.wait(core, timeout);
  if (result == WaitResult::Done) return true;
  const auto cluster = static_cast<uint32_t>(core.cluster);
  const auto number = static_cast<uint32_t>(core.core);
  if (result == WaitResult::TimedOut) SPDLOG_ERROR("Timeout. (cluster 0x{:x}, core 0x{:x})", cluster, number);
  else SPDLOG_ERROR("Failed to wait until done interrupt. (cluster 0x{:x}, core 0x{:x})", cluster, number);
  return false;
}

bool CardDriver::isInterruptMode() { return true; }

}  // namespace emu
