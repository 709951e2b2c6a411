#pragma once

#include <cstdint>
#include <vector>

#include "quenlark/status_code.h"
#include "quenlark/type.h"

namespace quenlark {

// The bit of a core's status register that says its run is done.
inline constexpr uint32_t kCoreDoneBit = 0x8000;

// The one way the runtime talks to an NPU card. A device class overrides
// only what its hardware needs; every operation but the first three has a
// body here. Keep the virtual functions in this order: device classes and
// their tests are written against it.
//
// Transfers report success by returning exactly the byte count asked for;
// anything else (shorter, 0, all ones) is a failure the caller turns into
// its own status. Every other operation returns a StatusCode, `waitCore` a
// bool. Device addresses and byte counts are 64-bit.
//
// Thread safety: one object serves every thread of the process at once
// (scheduler workers of several models, NPU-resident data, pinned memory),
// so every operation may be called concurrently with any other. A device
// class guards its own tables with mutexes of its own, which are the
// innermost locks of the runtime: a driver never calls back into its
// caller, and callers may hold their own mutexes while they call it. The
// interface adds no locking, and keeps the card's cores apart only through
// the core claim (`lockCore` to `unlockCore`); what runs on one claimed
// core is serialised by its claimant.
class Driver {
 public:
  virtual ~Driver();

  // Granule in bytes that device memory is handed out in.
  virtual uint64_t getMemoryAlignment() = 0;
  // Copies `count` bytes from host `src` to device address `base + offset`.
  virtual uint64_t writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t count, const void* src) = 0;
  // Copies `count` bytes from device address `base + offset` to host `dst`.
  virtual uint64_t readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t count, void* dst) = 0;

  // 4 when written, 0 when nothing was written.
  virtual uint32_t writeRegister32(uint64_t address, uint32_t value);
  virtual uint32_t readRegister32(uint64_t address);

  // Host buffers that take part in transfers; 4096-byte aligned, given back
  // through freeHostMemory of the same object.
  virtual StatusCode allocateHostMemory(void** ptr, uint64_t size);
  virtual StatusCode freeHostMemory(void* ptr);

  // `requested` 0 means any address will do. On OK `*address` is the block's
  // address, which is also the only thing freeModelMemory accepts.
  virtual StatusCode allocateModelMemory(uint64_t size, uint64_t* address, uint64_t requested);
  virtual StatusCode freeModelMemory(uint64_t address);

  virtual StatusCode postInfer(const std::vector<CoreId>& cores);
  virtual StatusCode postInferCQ(const std::vector<CoreId>& cores, uint32_t cqAddress);

  // Claims one of `cores` (or the group `mode` asks for). Callers preset
  // `*locked` to (Error, Error) and the ids to 0; on OK `*locked` names the
  // core granted. The previous lock id tells the caller whether somebody
  // else ran on the core since its own last claim.
  virtual StatusCode lockCore(const std::vector<CoreId>& cores, CoreId* locked, uint8_t mode, uint64_t* prevLockId,
                              uint64_t* lockId);
  virtual StatusCode unlockCore(CoreId core, uint8_t mode);

  // Host address of device memory this object allocated; null with a status
  // other than OK when there is no mapping.
  virtual void* getMappedMemory(uint64_t address, uint64_t size, StatusCode& status);
  virtual StatusCode syncMappedMemory(uint64_t base, uint64_t offset, uint64_t size, bool toDevice);

  // True when the core finished; false when the timeout passed or the wait
  // failed. The default busy-polls bit 15 of the status register, for devices
  // that give no completion interrupt (they call Driver::waitCore).
  virtual bool waitCore(CoreId core, uint64_t timeoutNs, uint64_t statusRegisterAddress);
  virtual bool isInterruptMode();
};

}  // namespace quenlark
