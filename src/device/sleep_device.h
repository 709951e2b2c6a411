#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "device/driver.h"

namespace quenlark {

// A Driver that needs no card: device memory, model memory, one control
// register and the core claims live in the process, and the card's
// latencies are stood in for by sleeping for durations drawn from normal
// distributions. Lets placement, task execution, waiting and claiming run
// end to end without hardware.
class SleepDevice : public Driver {
 public:
  static constexpr double kDefaultLatencyUs = 1000.0;

  // Mean inference latency in microseconds; never fails.
  static std::unique_ptr<SleepDevice> create(double latencyUs, StatusCode& status);
  static std::unique_ptr<SleepDevice> create(StatusCode& status);

  explicit SleepDevice(double latencyUs);
  ~SleepDevice() override;

  uint64_t getMemoryAlignment() override;
  uint64_t writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t count, const void* src) override;
  uint64_t readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t count, void* dst) override;
  uint32_t writeRegister32(uint64_t address, uint32_t value) override;
  uint32_t readRegister32(uint64_t address) override;
  StatusCode allocateModelMemory(uint64_t size, uint64_t* address, uint64_t requested) override;
  StatusCode freeModelMemory(uint64_t address) override;
  StatusCode postInfer(const std::vector<CoreId>& cores) override;
  StatusCode lockCore(const std::vector<CoreId>& cores, CoreId* locked, uint8_t mode, uint64_t* prevLockId,
                      uint64_t* lockId) override;
  StatusCode unlockCore(CoreId core, uint8_t mode) override;
  void* getMappedMemory(uint64_t address, uint64_t size, StatusCode& status) override;

 protected:
  // Sleeps `us` microseconds, resuming after signals. A seam for tests that
  // record the drawn durations instead of waiting them out.
  virtual void sleepMicros(int64_t us);

 private:
  // A zero-filled model-memory block. calloc leaves untouched pages to the
  // operating system, so large blocks cost nothing until they are used.
  struct Block {
    struct Free {
      void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t, Free> bytes;
    uint64_t size = 0;
  };

  using Distribution = std::normal_distribution<double>;

  // Draws from `distribution` under the device mutex and sleeps outside it.
  void sleepLatency(Distribution& distribution);
  double draw(Distribution& distribution);

  std::mutex deviceMutex_;
  std::mutex claimMutex_;
  std::condition_variable claimCv_;
  std::set<CoreId> claimed_;
  std::map<uint64_t, std::vector<uint8_t>> memory_;
  uint32_t register_ = 0xFFFFFFFF;
  uint32_t statusWord_ = 0;
  std::mt19937 generator_{5489u};
  Distribution inferenceLatency_;
  Distribution readLatency_{100.0, 10.0};
  Distribution writeLatency_{100.0, 10.0};
  Distribution registerReadLatency_{10.0, 1.0};
  Distribution registerWriteLatency_{10.0, 1.0};
  std::map<uint64_t, Block> blocks_;
  std::chrono::steady_clock::time_point startTime_{};
  uint64_t nextBlockAddress_ = 0x800000000;
};

}  // namespace quenlark
