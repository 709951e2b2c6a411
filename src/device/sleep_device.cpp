/*
 * Stands in for a card inside the process: calls sleep for drawn latencies and keep their data in
 * maps. A run is a start time plus a drawn duration. postInfer writes the one control register,
 * whose start value stamps the clock, and readRegister32 sleeps out what is left before it reports
 * the done bit. Written buffers and model-memory blocks live in two separate maps. deviceMutex_
 * guards the register, the maps and the random generator and is never held across a sleep;
 * claimMutex_ guards the core claims alone, so a thread waiting for a core holds up no device
 * call.
 */
#include "device/sleep_device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include <spdlog/spdlog.h>

#include "qcommon/tracer.h"

namespace quenlark {

namespace {
constexpr uint32_t kStartValueBit = 0x10;  // 0 and 16 both start a run
}  // namespace

std::unique_ptr<SleepDevice> SleepDevice::create(double latencyUs, StatusCode& status) {
  status = StatusCode::OK;
  return std::make_unique<SleepDevice>(latencyUs);
}

std::unique_ptr<SleepDevice> SleepDevice::create(StatusCode& status) { return create(kDefaultLatencyUs, status); }

// The spread is a tenth of the mean: the default 1000 us gives a standard deviation of 100 us.
SleepDevice::SleepDevice(double latencyUs) : inferenceLatency_(latencyUs, 0.1 * latencyUs) {}

SleepDevice::~SleepDevice() = default;

// A draw changes both the generator and the distribution, so concurrent callers must take turns.
double SleepDevice::draw(Distribution& distribution) {
  std::lock_guard<std::mutex> lock(deviceMutex_);
  return distribution(generator_);
}

void SleepDevice::sleepLatency(Distribution& distribution) {
  const double x = draw(distribution);
  const auto us = static_cast<int64_t>(x);  // truncated toward zero
  // A normal distribution has no lower bound, so a draw may be negative; that, like 0.7, which
  // truncates to 0, means no sleep.
  if (us < 1) return;
  sleepMicros(us);
}

void SleepDevice::sleepMicros(int64_t us) {
  // nanosleep refuses a nanosecond part of a whole second or more, hence the split: 2500000 us
  // becomes 2 s and 500000000 ns.
  timespec request{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
  timespec remaining{};
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

uint64_t SleepDevice::getMemoryAlignment() { return 0; }

uint32_t SleepDevice::writeRegister32(uint64_t, uint32_t value) {
  sleepLatency(registerWriteLatency_);
  std::lock_guard<std::mutex> lock(deviceMutex_);
  register_ = value;
  // Clearing the done bit with every write keeps a new run from being taken for finished on the
  // strength of the last one.
  statusWord_ = 0;
  if ((value & ~kStartValueBit) == 0) startTime_ = std::chrono::steady_clock::now();
  return 4;
}

uint32_t SleepDevice::readRegister32(uint64_t) {
  sleepLatency(registerReadLatency_);
  std::chrono::steady_clock::time_point end;
  {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    // While the last value written is not a start value, as after 8 or 1, there is no run to wait
    // for.
    if ((register_ & ~kStartValueBit) != 0) return statusWord_;
    const double x = inferenceLatency_(generator_);
    end = startTime_ + std::chrono::microseconds(static_cast<int64_t>(x));
  }
  // With 1000 us drawn and 300 us gone since the start, only 700 us are slept; a run already past
  // its end returns at once.
  const auto now = std::chrono::steady_clock::now();
  if (now < end) {
    // Round up so the run never ends before its drawn duration.
    const auto left = std::chrono::ceil<std::chrono::microseconds>(end - now).count();
    sleepMicros(left);
  }
  std::lock_guard<std::mutex> lock(deviceMutex_);
  register_ = 0;
  statusWord_ = kCoreDoneBit;
  return kCoreDoneBit;
}

StatusCode SleepDevice::postInfer(const std::vector<CoreId>&) {
  // 8 and 1 stop whatever runs; 0 starts the run and its clock.
  writeRegister32(0, 8);
  writeRegister32(0, 1);
  writeRegister32(0, 0);
  return StatusCode::OK;
}

StatusCode SleepDevice::lockCore(const std::vector<CoreId>& cores, CoreId* locked, uint8_t, uint64_t*, uint64_t*) {
  if (cores.empty()) {
    // Waiting for a core out of an empty list would never end.
    SPDLOG_ERROR("No core requested to lock.");
    return StatusCode::Driver_FailedToLockCore;
  }
  std::unique_lock<std::mutex> lock(claimMutex_);
  for (;;) {
    for (const CoreId& core : cores) {
      // The insert tests and claims in one step, so the first free core in list order wins.
      if (claimed_.insert(core).second) {
        if (locked != nullptr) *locked = core;
        return StatusCode::OK;
      }
    }
    claimCv_.wait(lock);
  }
}

StatusCode SleepDevice::unlockCore(CoreId core, uint8_t) {
  {
    std::lock_guard<std::mutex> lock(claimMutex_);
    claimed_.erase(core);
  }
  // Waiters may want different cores; waking just one could pick a thread that has no use for this
  // core.
  claimCv_.notify_all();
  return StatusCode::OK;
}

StatusCode SleepDevice::allocateModelMemory(uint64_t size, uint64_t* address, uint64_t requested) {
  std::lock_guard<std::mutex> lock(deviceMutex_);
  uint64_t at = requested;
  if (at != 0) {
    if (blocks_.count(at) != 0) return StatusCode::BadAlloc;
  } else {
    at = nextBlockAddress_;
    if (size > UINT64_MAX - at) {
      SPDLOG_ERROR("Cannot place 0x{:x} bytes of model memory at 0x{:x}.", size, at);
      return StatusCode::BadAlloc;
    }
  }
  // calloc(0) may return null; one byte keeps a zero-sized block distinct.
  auto* bytes = static_cast<uint8_t*>(std::calloc(size == 0 ? 1 : size, 1));
  if (bytes == nullptr) {
    SPDLOG_ERROR("Failed to allocate 0x{:x} bytes of model memory.", size);
    return StatusCode::BadAlloc;
  }
  // Moved on only after the allocation succeeded, so a failed one uses up no addresses.
  if (requested == 0) nextBlockAddress_ += size;
  Block& block = blocks_[at];
  block.bytes.reset(bytes);
  block.size = size;
  *address = at;
  return StatusCode::OK;
}

StatusCode SleepDevice::freeModelMemory(uint64_t address) {
  std::lock_guard<std::mutex> lock(deviceMutex_);
  if (blocks_.erase(address) == 0) return StatusCode::Driver_FailedToFreeModelMemory;
  return StatusCode::OK;
}

uint64_t SleepDevice::writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t count, const void* src) {
  qcommon::TSEventScope trace(&qcommon::globalEventTracer, "", "write device");
  sleepLatency(writeLatency_);
  std::vector<uint8_t> copy;
  try {
    const auto* bytes = static_cast<const uint8_t*>(src);
    // Copied before the lock, so a large buffer does not hold up other device calls.
    copy.assign(bytes, bytes + count);
  } catch (const std::bad_alloc&) {
    SPDLOG_ERROR("Failed to hold 0x{:x} bytes written at 0x{:x}.", count, base + offset);
    return 0;
  }
  std::lock_guard<std::mutex> lock(deviceMutex_);
  memory_[base + offset] = std::move(copy);
  return count;
}

uint64_t SleepDevice::readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t count, void* dst) {
  qcommon::TSEventScope trace(&qcommon::globalEventTracer, "", "read device");
  sleepLatency(readLatency_);
  std::lock_guard<std::mutex> lock(deviceMutex_);
  // Entries are found by the exact start address of a write; an address never written gets an
  // empty entry and copies nothing.
  const std::vector<uint8_t>& entry = memory_[base + offset];
  const uint64_t n = std::min<uint64_t>(count, entry.size());
  if (n != 0) std::memcpy(dst, entry.data(), n);
  // The full count, whatever was copied: a read past what was written keeps
  // the rest of the destination as it was.
  return count;
}

void* SleepDevice::getMappedMemory(uint64_t address, uint64_t size, StatusCode& status) {
  std::lock_guard<std::mutex> lock(deviceMutex_);
  for (auto it = blocks_.begin(); it != blocks_.end() && it->first <= address; ++it) {
    // For a block of 0x100 bytes, 0x10 bytes at offset 0xF0 just fit, while 0x11 do not.
    const uint64_t into = address - it->first;
    // Written without address + size so that no sum can wrap.
    if (size <= it->second.size && into <= it->second.size - size) {
      status = StatusCode::OK;
      return it->second.bytes.get() + into;
    }
  }
  status = StatusCode::Driver_WrongBaseAddress;
  return nullptr;
}

}  // namespace quenlark
