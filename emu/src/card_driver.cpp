#include "emu/card_driver.h"

#include <algorithm>
#include <chrono>
#include <optional>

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

quenlark::CoreId CardDriver::headOf(quenlark::Cluster cluster, CoreId fallback) const {
  const CoreId global{cluster, quenlark::Core::GlobalCore};
  return card_.hasCore(global) ? global : fallback;
}

StatusCode CardDriver::lockCore(const std::vector<CoreId>& cores, CoreId* locked, uint8_t mode, uint64_t* prevLockId,
                                uint64_t* lockId) {
  if (mode > 4) {
    SPDLOG_ERROR("Not supported core mode {} for lock core", mode);
    return StatusCode::Driver_FailedToLockCore;
  }
  std::optional<CardModel::LockIds> ids;
  CoreId head{quenlark::Cluster::Error, quenlark::Core::Error};
  std::map<CoreId, std::vector<CoreId>> groups;
  if (mode == 0) {
    for (const CoreId& core : cores) {
      if ((ids = card_.claim(core))) {
        head = core;
        break;
      }
    }
  } else if (mode == 1 || mode == 3) {
    for (const CoreId& core : cores) {
      const auto cluster = card_.coresOf(core.cluster);
      if (!cluster.empty() && (ids = card_.claim(cluster))) {
        head = headOf(core.cluster, core);
        groups[head] = cluster;
        break;
      }
    }
  } else {
    std::vector<CoreId> all;
    bool known = true;
    for (const CoreId& core : cores) {
      const CoreId clusterHead = headOf(core.cluster, core);
      if (groups.count(clusterHead) != 0) continue;
      const auto cluster = card_.coresOf(core.cluster);
      known = known && !cluster.empty();
      groups[clusterHead] = cluster;
      all.insert(all.end(), cluster.begin(), cluster.end());
      if (head.cluster == quenlark::Cluster::Error) head = clusterHead;
    }
    if (known && !all.empty()) ids = card_.claim(all);
    if (mode == 4) groups = {{head, all}};
  }
  if (!ids) {
    SPDLOG_ERROR("Failed to lock core. ({} requested in core mode {}, not free)", cores.size(), mode);
    return StatusCode::Driver_FailedToLockCore;
  }
  {
    std::lock_guard<std::mutex> lock(groupMutex_);
    for (auto& [groupHead, members] : groups) groups_[groupHead] = std::move(members);
  }
  if (locked != nullptr) *locked = head;
  if (prevLockId != nullptr) *prevLockId = ids->previous;
  if (lockId != nullptr) *lockId = ids->id;
  return StatusCode::OK;
}

StatusCode CardDriver::unlockCore(CoreId core, uint8_t) {
  std::vector<CoreId> members{core};
  {
    std::lock_guard<std::mutex> lock(groupMutex_);
    const auto it = groups_.find(core);
    if (it != groups_.end()) {
      members = std::move(it->second);
      groups_.erase(it);
    }
  }
  bool released = true;
  for (const CoreId& member : members) released = card_.release(member) && released;
  if (!released) {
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
