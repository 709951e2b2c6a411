/*
 * Exercises the bodies a Driver subclass inherits when it overrides only the pure virtual
 * functions. Most of these defaults succeed without doing anything, mapped memory is refused, host
 * memory is really allocated, and waitCore polls a status register. That polling reaches the
 * hardware through the virtual readRegister32, so a subclass with a fixed register value decides
 * how a wait ends and can count the reads it took.
 */
#include "device/driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "log_capture.h"
#include "core_ids.h"
#include "sanitizer_build.h"

using quenlark::CoreId;
using quenlark::Driver;
using quenlark::StatusCode;

namespace {

using namespace devtest;

// Overrides only what the interface leaves pure, so every other call lands
// on a default body.
class MinimalDriver : public Driver {
 public:
  uint64_t getMemoryAlignment() override { return 1; }
  // Reporting the full count makes a transfer look complete, though no byte is copied and the
  // buffer is left alone.
  uint64_t writeMemoryBuffer(uint64_t, uint64_t, uint64_t count, const void*) override { return count; }
  uint64_t readMemoryBuffer(uint64_t, uint64_t, uint64_t count, void*) override { return count; }
};

// A status register with a fixed value that counts its reads.
class RegisterDriver : public MinimalDriver {
 public:
  explicit RegisterDriver(uint32_t value) : value_(value) {}
  uint32_t readRegister32(uint64_t address) override {
    lastAddress = address;
    ++reads;
    // The value never changes, so a wait on this driver either ends at its first read or runs to
    // its timeout.
    return value_;
  }
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> lastAddress{0};

 private:
  uint32_t value_;
};

TEST(DriverTest, DefaultBodiesDoNothingAndSucceed) {
  MinimalDriver driver;
  // Capturing has to start before the first call, because the check for no records at the end
  // covers all of them.
  zktest::LogCapture logs;

  EXPECT_EQ(driver.writeRegister32(0x1030206C, 0), 0u);
  EXPECT_EQ(driver.readRegister32(0x10300000), 0u);
  EXPECT_FALSE(driver.isInterruptMode());

  uint64_t address = 0x1234;
  EXPECT_EQ(driver.allocateModelMemory(0x1000, &address, 0), StatusCode::OK);
  EXPECT_EQ(address, 0x1234u) << "the out address stays as the caller set it";
  EXPECT_EQ(driver.freeModelMemory(0x1234), StatusCode::OK);
  EXPECT_EQ(driver.postInfer({c00}), StatusCode::OK);
  EXPECT_EQ(driver.postInferCQ({c00}, 0x100), StatusCode::OK);
  EXPECT_EQ(driver.unlockCore(c00, 0), StatusCode::OK);
  EXPECT_EQ(driver.syncMappedMemory(0x800000000, 0, 16, true), StatusCode::OK);
  EXPECT_EQ(driver.syncMappedMemory(0x800000000, 0, 16, false), StatusCode::OK);

  CoreId locked = kErrorCore;
  uint64_t previous = 0, id = 0;
  EXPECT_EQ(driver.lockCore({c00}, &locked, 0, &previous, &id), StatusCode::OK);
  EXPECT_EQ(locked, kErrorCore);
  EXPECT_EQ(previous, 0u);
  EXPECT_EQ(id, 0u);

  EXPECT_TRUE(logs.records().empty());
}

TEST(DriverTest, DefaultMappedMemoryIsWrongBaseAddressForEveryAddress) {
  MinimalDriver driver;
  for (uint64_t address : {uint64_t{0}, uint64_t{0x800000000}, UINT64_MAX}) {
    // Reset to OK on each pass, so the error seen below must have been written by this call.
    StatusCode status = StatusCode::OK;
    EXPECT_EQ(driver.getMappedMemory(address, 16, status), nullptr);
    EXPECT_EQ(status, StatusCode::Driver_WrongBaseAddress) << std::hex << address;
  }
}

TEST(DriverTest, DefaultHostMemoryIsPageAlignedAndUsable) {
  MinimalDriver driver;
  std::vector<void*> buffers;
  // The sizes sit on both sides of a 4096-byte page, and the last one spans 256 pages.
  for (uint64_t size : {uint64_t{1}, uint64_t{100}, uint64_t{4096}, uint64_t{4097}, uint64_t{1} << 20}) {
    void* p = nullptr;
    ASSERT_EQ(driver.allocateHostMemory(&p, size), StatusCode::OK) << size;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u) << size;
    // For size 4097 this writes offset 4096, the first byte of a second page. The volatile access
    // keeps the compiler from dropping the store.
    static_cast<volatile uint8_t*>(p)[size - 1] = 0x5a;  // the whole size is ours
    buffers.push_back(p);
  }
  for (void* p : buffers) EXPECT_EQ(driver.freeHostMemory(p), StatusCode::OK);
}

TEST(DriverTest, DefaultHostMemoryFailureIsLoggedAndReported) {
#if defined(ZKTEST_SANITIZED)
  GTEST_SKIP() << "the sanitizers' allocators stop the process on an impossible size";
#endif
  MinimalDriver driver;
  zktest::LogCapture logs;
  void* p = nullptr;
  // More than any address space holds: posix_memalign answers ENOMEM.
  EXPECT_EQ(driver.allocateHostMemory(&p, UINT64_MAX - 8192), StatusCode::Driver_FailedToAllocateHostMemory);
  // On Linux 12 is ENOMEM, which posix_memalign returns instead of setting errno.
  EXPECT_TRUE(logs.contains(spdlog::level::err, "'posix_memalign' failed with the code, 12."));
}

TEST(DriverTest, PollingWaitIsTrueAtOnceWhenBit15IsSet) {
  // Other bits do not matter; bit 15 alone decides.
  for (uint32_t value : {0x8000u, 0xFFFFFFFFu, 0x18000u}) {
    for (uint64_t timeout : {uint64_t{0}, uint64_t{1000000}, uint64_t{10000000000}}) {
      // A fresh driver for each pair starts the read counter at zero, so exactly one read can be
      // expected.
      RegisterDriver driver(value);
      const auto start = std::chrono::steady_clock::now();
      EXPECT_TRUE(driver.waitCore(kErrorCore, timeout, 0x10300800)) << std::hex << value;
      // With the 10 s timeout, this bound shows that a set bit ends the wait early.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
      EXPECT_EQ(driver.reads.load(), 1u);
      EXPECT_EQ(driver.lastAddress.load(), 0x10300800u);
    }
  }
}

TEST(DriverTest, PollingWaitIsFalseAfterAboutTheTimeout) {
  const struct {
    uint32_t value;
    uint64_t timeoutNs;
  } cases[] = {
      {0x0, 0},           {0x7FFF, 0},          // a zero timeout still reads once
      {0x0, 1000000},     {0xFFFF7FFF, 1000000},  // 1 ms
      {0x0, 20000000},                          // 20 ms
  };
  for (const auto& c : cases) {
    RegisterDriver driver(c.value);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(driver.waitCore(c00, c.timeoutNs, 0x10300000));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::nanoseconds(c.timeoutNs));
    // The lower bound is exact, while two seconds of slack absorb scheduling delays: a 20 ms wait
    // may take up to 2.02 s.
    EXPECT_LT(elapsed, std::chrono::nanoseconds(c.timeoutNs) + std::chrono::seconds(2));
    EXPECT_GE(driver.reads.load(), 1u);
  }
}

TEST(DriverTest, DefaultRegisterReadNeverCompletesAWait) {
  MinimalDriver driver;
  const auto start = std::chrono::steady_clock::now();
  // The inherited register read returns 0, so bit 15 stays clear and the full 1,000,000 ns pass.
  EXPECT_FALSE(driver.waitCore(c00, 1000000, 0x10300000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1));
}

}  // namespace
