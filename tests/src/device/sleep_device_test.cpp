/*
 * Checks a simulated device that keeps memory, registers and core claims in the process and spends
 * random durations where hardware would take time. Tests that look at results or drawn durations
 * use a subclass that records each sleep, so they run without waiting. Tests that measure elapsed
 * time, send signals or run several threads use the real sleeping device. The usual path is to
 * lock a core, allocate model memory, write, start, wait, read back, free and unlock, and the last
 * test runs all of it from four threads at once.
 */
#include "device/sleep_device.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "qcommon/tracer.h"
#include "core_ids.h"

using quenlark::CoreId;
using quenlark::SleepDevice;
using quenlark::StatusCode;

namespace {

using namespace devtest;

// Records each latency sleep instead of waiting it out.
class RecordingSleepDevice : public SleepDevice {
 public:
  using SleepDevice::SleepDevice;
  // Durations in call order, in whole microseconds; tests compare the sequence as well as the
  // values.
  std::vector<int64_t> sleeps;

 protected:
  // The vector has no lock, so tests that transfer from several threads use the plain SleepDevice
  // instead.
  void sleepMicros(int64_t us) override { sleeps.push_back(us); }
};

// The same sequence of calls on a device, touching every latency.
void exercise(SleepDevice& device) {
  // Five rounds of four calls make 20 latency draws. The order of write, read, register write and
  // register read matters, because all draws come from one generator and the expected sequence in
  // the test below repeats this order.
  uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (int i = 0; i < 5; ++i) {
    device.writeMemoryBuffer(0x800000000, 8 * i, sizeof bytes, bytes);
    device.readMemoryBuffer(0x800000000, 8 * i, sizeof bytes, bytes);
    device.writeRegister32(0, 5);
    device.readRegister32(0);
  }
}

TEST(SleepDeviceTest, CreateSucceedsWithTheDefaultLatency) {
  // Starting from InternalError proves that create itself stores OK, and the same reset is done
  // before the second create.
  StatusCode status = StatusCode::InternalError;
  auto device = SleepDevice::create(status);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_EQ(device->getMemoryAlignment(), 0u);
  EXPECT_FALSE(device->isInterruptMode());
  status = StatusCode::InternalError;
  EXPECT_NE(SleepDevice::create(250.0, status), nullptr);
  EXPECT_EQ(status, StatusCode::OK);
}

TEST(SleepDeviceTest, DevicesWithTheSameLatencyDrawTheSameDurations) {
  RecordingSleepDevice a(1000.0), b(1000.0);
  exercise(a);
  exercise(b);
  // Five rounds of four calls give 20 entries only if no draw falls below 1 µs, since such a draw
  // would leave no entry.
  ASSERT_EQ(a.sleeps.size(), 20u);
  EXPECT_EQ(a.sleeps, b.sleeps);

  // The draws are those of one mt19937 seeded with 5489 feeding the
  // distributions of memory (mean 100 µs, sd 10) and register (10, 1)
  // latencies, truncated to whole µs; below 1 µs nothing sleeps.
  std::mt19937 generator(5489u);
  // Each kind of latency needs its own distribution object, even where mean and deviation agree. A
  // normal distribution may keep a spare value between calls, so sharing one object between reads
  // and writes would change which generator outputs each draw uses.
  std::normal_distribution<double> read(100, 10), write(100, 10), regRead(10, 1), regWrite(10, 1);
  std::vector<int64_t> expected;
  // The cast drops the fraction: a draw of 99.7 is expected as 99, and one of 0.8 becomes 0 and is
  // left out.
  auto add = [&expected](double x) {
    if (static_cast<int64_t>(x) >= 1) expected.push_back(static_cast<int64_t>(x));
  };
  // Must follow the call order in exercise, write before read and memory before registers, or the
  // generator's outputs land in the wrong distributions.
  for (int i = 0; i < 5; ++i) {
    add(write(generator));
    add(read(generator));
    add(regWrite(generator));
    add(regRead(generator));
  }
  EXPECT_EQ(a.sleeps, expected);
  // Guards against a sequence that matches only because every duration is the same.
  bool varied = false;
  for (size_t i = 1; i < expected.size(); ++i) varied |= expected[i] != expected[0];
  EXPECT_TRUE(varied);
}

TEST(SleepDeviceTest, ModelMemoryBlocks) {
  RecordingSleepDevice device(1000.0);
  zktest::LogCapture logs;
  uint64_t a = 0, b = 0;
  // A last argument of 0 lets the device choose the address. The first block lands at 0x800000000
  // and the second directly behind its 0x1000 bytes, at 0x800001000.
  ASSERT_EQ(device.allocateModelMemory(0x1000, &a, 0), StatusCode::OK);
  ASSERT_EQ(device.allocateModelMemory(0x1000, &b, 0), StatusCode::OK);
  EXPECT_EQ(a, 0x800000000u);
  EXPECT_EQ(b, 0x800001000u);

  // A requested address is taken as it is, unless a block starts there.
  uint64_t fixed = 0;
  ASSERT_EQ(device.allocateModelMemory(0x100, &fixed, 0x900000000), StatusCode::OK);
  EXPECT_EQ(fixed, 0x900000000u);
  // A marker value: a refused allocation must not write the out argument, whether the clash is
  // with a requested block or with one the device placed itself.
  uint64_t untouched = 77;
  EXPECT_EQ(device.allocateModelMemory(0x100, &untouched, 0x900000000), StatusCode::BadAlloc);
  EXPECT_EQ(device.allocateModelMemory(0x100, &untouched, a), StatusCode::BadAlloc);
  EXPECT_EQ(untouched, 77u);
  // Requested blocks do not move the next free address.
  uint64_t c = 0;
  // The block follows b, which ends at 0x800002000, and not the requested block at 0x900000000.
  ASSERT_EQ(device.allocateModelMemory(0x10, &c, 0), StatusCode::OK);
  EXPECT_EQ(c, 0x800002000u);

  // Blocks are zero-filled and mapped; a range must lie inside one block.
  StatusCode status = StatusCode::InternalError;
  auto* p = static_cast<uint8_t*>(device.getMappedMemory(a, 0x1000, status));
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 0x1000; ++i) ASSERT_EQ(p[i], 0) << i;
  p[0x10] = 0xAB;
  // Starting 0x10 in, 0xFF0 bytes end exactly at the block's end, the largest size still allowed.
  // The pointer must lead into the same storage, so the byte written through p shows through q.
  auto* q = static_cast<uint8_t*>(device.getMappedMemory(a + 0x10, 0xFF0, status));
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(q, p + 0x10);
  EXPECT_EQ(*q, 0xAB);
  // Each range misses by a different edge. The second begins one byte below the first block and
  // reaches into it; the third asks for 0x11 bytes of a 0x10 byte block. In the last two, address
  // plus size overflows 64 bits, so a plain comparison of end addresses would see a small end and
  // accept them.
  const struct {
    uint64_t address, size;
  } outside[] = {
      {a + 0x10, 0xFF1},   // one byte past the block
      {0x7FFFFFFFF, 2},    // starts before every block
      {c, 0x11},           // past the last block
      {a, UINT64_MAX},     // a size that would wrap
      {UINT64_MAX, 2},
  };
  for (const auto& o : outside) {
    // Reset on each pass so that an error left by the previous range cannot pass for this one.
    status = StatusCode::OK;
    EXPECT_EQ(device.getMappedMemory(o.address, o.size, status), nullptr) << std::hex << o.address;
    EXPECT_EQ(status, StatusCode::Driver_WrongBaseAddress);
  }

  // Freeing takes exactly a block's address, once.
  EXPECT_EQ(device.freeModelMemory(a + 1), StatusCode::Driver_FailedToFreeModelMemory);
  EXPECT_EQ(device.freeModelMemory(a), StatusCode::OK);
  // The block is gone after the first free, so a second free fails like an unknown address, and
  // the range can no longer be mapped.
  EXPECT_EQ(device.freeModelMemory(a), StatusCode::Driver_FailedToFreeModelMemory);
  EXPECT_EQ(device.getMappedMemory(a, 1, status), nullptr);
  EXPECT_TRUE(logs.records().empty()) << "these failures are silent";
}

TEST(SleepDeviceTest, ModelMemoryThatCannotBeHadIsBadAlloc) {
  RecordingSleepDevice device(1000.0);
  zktest::LogCapture logs;
  // The next free address is 0x800000000, and adding UINT64_MAX - 0x10 to it would wrap round to
  // 0x7FFFFFFEF. The request must be refused before that sum is used, with one logged error and
  // the out value still 5.
  uint64_t address = 5;
  // Past the end of the address space from the next free address.
  EXPECT_EQ(device.allocateModelMemory(UINT64_MAX - 0x10, &address, 0), StatusCode::BadAlloc);
  EXPECT_EQ(address, 5u);
  EXPECT_EQ(logs.count(spdlog::level::err), 1u);
  ASSERT_EQ(device.allocateModelMemory(0x1000, &address, 0), StatusCode::OK);
  EXPECT_EQ(address, 0x800000000u) << "a refused request leaves the next address alone";
}

TEST(SleepDeviceTest, EmulatedMemoryIsKeyedByExactAddress) {
  RecordingSleepDevice device(1000.0);
  const uint8_t written[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Stored under 0x800000010, the sum of base and offset. The read below names the same sum with
  // an offset of 0 and asks for 16 bytes, of which only the 8 stored ones arrive.
  ASSERT_EQ(device.writeMemoryBuffer(0x800000000, 0x10, 8, written), 8u);

  // base + offset is the key, however it is split.
  uint8_t out[16];
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(device.readMemoryBuffer(0x800000010, 0, 16, out), 16u) << "the full count, whatever was copied";
  EXPECT_EQ(std::memcmp(out, written, 8), 0);
  for (int i = 8; i < 16; ++i) EXPECT_EQ(out[i], 0xEE) << "bytes past the entry stay as they were";

  // Another address is another entry, even inside the written range.
  std::memset(out, 0xEE, sizeof out);
  // 0x800000011 lies inside the eight bytes written at 0x800000010, yet it has no entry of its
  // own, so the buffer keeps its 0xEE filling.
  EXPECT_EQ(device.readMemoryBuffer(0x800000011, 0, 4, out), 4u);
  EXPECT_EQ(out[0], 0xEE);

  // A new write at the address replaces the entry, also when shorter.
  const uint8_t shorter[2] = {9, 9};
  // 0x800000008 plus 8 is again 0x800000010. The third byte read back stays 0xEE, which shows that
  // the old eight byte entry was replaced and not overwritten in part.
  ASSERT_EQ(device.writeMemoryBuffer(0x800000008, 8, 2, shorter), 2u);
  std::memset(out, 0xEE, sizeof out);
  device.readMemoryBuffer(0x800000000, 0x10, 8, out);
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(out[1], 9);
  EXPECT_EQ(out[2], 0xEE);

  // Zero-count transfers copy nothing and report 0.
  EXPECT_EQ(device.writeMemoryBuffer(0x800000100, 0, 0, written), 0u);
  EXPECT_EQ(device.readMemoryBuffer(0x800000100, 0, 0, out), 0u);
}

TEST(SleepDeviceTest, TransfersAreTraced) {
  // The process id keeps test processes running side by side from writing the same trace file.
  const std::string path = ::testing::TempDir() + "sleep_device_trace_" + std::to_string(getpid()) + ".json";
  ASSERT_TRUE(qcommon::globalEventTracer.start(path));
  {
    RecordingSleepDevice device(1000.0);
    uint8_t bytes[4] = {};
    device.writeMemoryBuffer(0x800000000, 0, 4, bytes);
    device.readMemoryBuffer(0x800000000, 0, 4, bytes);
    device.writeRegister32(0, 0);  // registers are not traced
  }
  // Tracing has to stop before the file is read, since the parse below needs a complete JSON
  // document.
  qcommon::globalEventTracer.stop();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(path.c_str());
  const auto events = nlohmann::json::parse(text.str());
  std::vector<std::string> seen;
  for (const auto& e : events) {
    EXPECT_EQ(e.at("cat"), "");
    seen.push_back(e.at("name").get<std::string>() + " " + e.at("ph").get<std::string>());
  }
  // B opens an event and E closes it, so this order also shows that the write ended before the
  // read began. The register write adds nothing to the list.
  EXPECT_EQ(seen, (std::vector<std::string>{"write device B", "write device E", "read device B", "read device E"}));
}

TEST(SleepDeviceTest, LockClaimsTheFirstFreeRequestedCore) {
  RecordingSleepDevice device(1000.0);
  CoreId locked = kErrorCore;
  uint64_t previous = 3, id = 4;
  ASSERT_EQ(device.lockCore({c00}, &locked, 0, &previous, &id), StatusCode::OK);
  EXPECT_EQ(locked, c00);
  EXPECT_EQ(previous, 3u);
  EXPECT_EQ(id, 4u) << "the lock ids are not touched";

  locked = kErrorCore;
  ASSERT_EQ(device.lockCore({c00, c01}, &locked, 0, &previous, &id), StatusCode::OK);
  EXPECT_EQ(locked, c01) << "core0 is claimed, so core1 is taken at once";

  // Without an out argument the claim still happens.
  ASSERT_EQ(device.lockCore({c10}, nullptr, 0, nullptr, nullptr), StatusCode::OK);

  // Every requested core claimed: the call waits for a release.
  std::promise<void> started;
  // The lock blocks, so it runs on its own thread. The promise is set just before the call, so the
  // 30 ms below are not used up by the thread's start.
  auto waiting = std::async(std::launch::async, [&] {
    CoreId got = kErrorCore;
    started.set_value();
    const StatusCode sc = device.lockCore({c01, c00}, &got, 0, nullptr, nullptr);
    EXPECT_EQ(sc, StatusCode::OK);
    return got;
  });
  started.get_future().wait();
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  EXPECT_EQ(device.unlockCore(c10, 0), StatusCode::OK) << "another core wakes it, but it goes on waiting";
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  // Only c00 is released while c01, first in the request, stays claimed, so the waiting call must
  // return c00.
  EXPECT_EQ(device.unlockCore(c00, 0), StatusCode::OK);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), c00);

  // Unlocking a core nobody holds is harmless.
  EXPECT_EQ(device.unlockCore(c10, 0), StatusCode::OK);
}

TEST(SleepDeviceTest, LockWithNoCoreIsRefused) {
  RecordingSleepDevice device(1000.0);
  zktest::LogCapture logs;
  CoreId locked = kErrorCore;
  // With an empty request no release could ever satisfy the wait, so the call has to fail at once
  // instead of blocking.
  EXPECT_EQ(device.lockCore({}, &locked, 0, nullptr, nullptr), StatusCode::Driver_FailedToLockCore);
  EXPECT_EQ(locked, kErrorCore);
  EXPECT_TRUE(logs.contains(spdlog::level::err, "No core requested to lock."));
}

TEST(SleepDeviceTest, RegisterStates) {
  RecordingSleepDevice device(1000.0);
  EXPECT_EQ(device.readRegister32(0), 0u) << "nothing started yet";
  // Neither a write to another address nor the value 1 at address 0 starts a run, so the status
  // word stays 0. The 4 returned is the register's width in bytes.
  EXPECT_EQ(device.writeRegister32(0x1234, 8), 4u);
  EXPECT_EQ(device.readRegister32(0), 0u);
  EXPECT_EQ(device.writeRegister32(0, 1), 4u);
  EXPECT_EQ(device.readRegister32(0), 0u);
  // Both values start a run, and the second pass shows that a run can be started again after the
  // status word was cleared.
  for (uint32_t start : {0u, 16u}) {
    device.sleeps.clear();
    EXPECT_EQ(device.writeRegister32(0, start), 4u);
    EXPECT_EQ(device.readRegister32(0), 0x8000u) << start;
    EXPECT_EQ(device.readRegister32(0), 0x8000u) << "a finished run stays finished";
    EXPECT_EQ(device.writeRegister32(0, 1), 4u);
    EXPECT_EQ(device.readRegister32(0), 0u) << "any write clears the status word";
  }
}

TEST(SleepDeviceTest, SimulatedInferenceEndsAfterAboutTheLatency) {
  constexpr double kLatencyUs = 20000.0;  // 20 ms, sd 2 ms
  SleepDevice device(kLatencyUs);
  const uint8_t input[4] = {1, 2, 3, 4};
  ASSERT_EQ(device.writeMemoryBuffer(0x800000000, 0, 4, input), 4u);
  // Taken after the write, so that the transfer's own sleep does not count towards the inference
  // time.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(device.postInfer({c00}), StatusCode::OK);
  // The timeout is in nanoseconds, here 10 s, well above the 3 s limit checked below.
  EXPECT_TRUE(device.waitCore(c00, 10000000000ull, 0x10300000));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Ten standard deviations below the mean; generous above for a busy host.
  EXPECT_GE(elapsed, std::chrono::milliseconds(10));
  EXPECT_LT(elapsed, std::chrono::seconds(3));
  uint8_t output[4] = {};
  // The simulated run computes nothing, so the bytes at this address are still the input.
  EXPECT_EQ(device.readMemoryBuffer(0x800000000, 0, 4, output), 4u);
  EXPECT_EQ(std::memcmp(input, output, 4), 0);
}

TEST(SleepDeviceTest, SignalsDoNotCutASimulatedInferenceShort) {
  struct sigaction action {};
  struct sigaction saved {};
  // An empty handler is enough to interrupt a sleep; without one, the default action of SIGUSR1
  // would end the process.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: an interrupted sleep returns early
  ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);

  constexpr double kLatencyUs = 40000.0;  // 40 ms, sd 4 ms
  SleepDevice device(kLatencyUs);
  std::atomic<bool> finished{false};
  std::chrono::steady_clock::duration elapsed{};
  std::thread runner([&] {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(device.postInfer({c00}), StatusCode::OK);
    EXPECT_TRUE(device.waitCore(c00, 10000000000ull, 0));
    elapsed = std::chrono::steady_clock::now() - start;
    finished = true;
  });
  // One signal about every millisecond gives a 40 ms sleep dozens of interruptions. A sleep that
  // gave up at the first would end far below the 20 ms required at the end.
  while (!finished) {
    // The handle stays valid even if the thread has just finished, because it is joined only after
    // this loop.
    pthread_kill(runner.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  runner.join();
  // Restored after the join, when no more signals are sent that could meet the default action.
  sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_GE(elapsed, std::chrono::milliseconds(20));
}

TEST(SleepDeviceTest, WaitWithoutAStartTimesOut) {
  SleepDevice device(1000.0);
  const auto start = std::chrono::steady_clock::now();
  // 20000000 ns are 20 ms, and without a start the call must use up all of it before returning
  // false.
  EXPECT_FALSE(device.waitCore(c00, 20000000, 0));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(20));
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

TEST(SleepDeviceTest, ConcurrentCallersAreSafe) {
  SleepDevice device(200.0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&device, t] {
      // Threads 0 and 2 get core value 1, threads 1 and 3 get 2, so each core is fought over by
      // two threads and the blocking path of lockCore is used.
      const CoreId mine{quenlark::Cluster::Cluster0, static_cast<quenlark::Core>(1 + t % 2)};
      for (int i = 0; i < 20; ++i) {
        CoreId got = kErrorCore;
        ASSERT_EQ(device.lockCore({mine}, &got, 0, nullptr, nullptr), StatusCode::OK);
        uint64_t address = 0;
        ASSERT_EQ(device.allocateModelMemory(64, &address, 0), StatusCode::OK);
        // Mixing in the thread number gives threads different values for one address, so data left
        // by another thread's earlier use of a block is noticed.
        const uint64_t value = address ^ static_cast<uint64_t>(t);
        ASSERT_EQ(device.writeMemoryBuffer(address, 0, 8, &value), 8u);
        ASSERT_EQ(device.postInfer({got}), StatusCode::OK);
        device.waitCore(got, 1000000000ull, 0);
        uint64_t back = 0;
        ASSERT_EQ(device.readMemoryBuffer(address, 0, 8, &back), 8u);
        EXPECT_EQ(back, value);
        ASSERT_EQ(device.freeModelMemory(address), StatusCode::OK);
        ASSERT_EQ(device.unlockCore(got, 0), StatusCode::OK);
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
