/*
 * Supplies the behaviour a device class gets for operations it does not override. Most defaults do
 * nothing and report OK, leaving output arguments as the caller set them. Host buffers come from
 * the aligned heap, and waiting for a core is built on the virtual register read.
 */
#include "device/driver.h"

#include <chrono>
#include <cstdlib>

#include <spdlog/spdlog.h>

namespace quenlark {

namespace {
constexpr size_t kHostAlignment = 4096;
}  // namespace

Driver::~Driver() = default;

uint32_t Driver::writeRegister32(uint64_t, uint32_t) { return 0; }

uint32_t Driver::readRegister32(uint64_t) { return 0; }

StatusCode Driver::allocateHostMemory(void** ptr, uint64_t size) {
  // The error comes back as the return value, not through errno, hence the logged code.
  const int rc = posix_memalign(ptr, kHostAlignment, size);
  if (rc != 0) {
    SPDLOG_ERROR("'posix_memalign' failed with the code, {}.", rc);
    return StatusCode::Driver_FailedToAllocateHostMemory;
  }
  return StatusCode::OK;
}

StatusCode Driver::freeHostMemory(void* ptr) {
  // Matches posix_memalign and accepts null. A class that replaces the allocation with another
  // kind of memory must replace this too.
  free(ptr);
  return StatusCode::OK;
}

StatusCode Driver::allocateModelMemory(uint64_t, uint64_t*, uint64_t) { return StatusCode::OK; }

StatusCode Driver::freeModelMemory(uint64_t) { return StatusCode::OK; }

StatusCode Driver::postInfer(const std::vector<CoreId>&) { return StatusCode::OK; }

StatusCode Driver::postInferCQ(const std::vector<CoreId>&, uint32_t) { return StatusCode::OK; }

StatusCode Driver::lockCore(const std::vector<CoreId>&, CoreId*, uint8_t, uint64_t*, uint64_t*) {
  return StatusCode::OK;
}

StatusCode Driver::unlockCore(CoreId, uint8_t) { return StatusCode::OK; }

// Unlike its neighbours this default reports failure, since OK would promise a usable pointer.
void* Driver::getMappedMemory(uint64_t, uint64_t, StatusCode& status) {
  status = StatusCode::Driver_WrongBaseAddress;
  return nullptr;
}

StatusCode Driver::syncMappedMemory(uint64_t, uint64_t, uint64_t, bool) { return StatusCode::OK; }

// The register read goes to the device class's override; with the default one, which returns 0,
// the wait runs until its timeout. The steady clock keeps wall-clock changes from altering the
// wait.
bool Driver::waitCore(CoreId, uint64_t timeoutNs, uint64_t statusRegisterAddress) {
  const auto start = std::chrono::steady_clock::now();
  // Read first, then look at the clock: a zero timeout still reads once.
  // No pause between reads: completion is seen as early as possible, at the
  // price of one busy processor per waiting thread.
  for (;;) {
    if (readRegister32(statusRegisterAddress) & kCoreDoneBit) return true;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) >= timeoutNs)
      return false;
  }
}

bool Driver::isInterruptMode() { return false; }

}  // namespace quenlark
