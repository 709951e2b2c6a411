// What the card must show the same way through the card's Driver and
// through the device classes over its device files: claims that wait for a
// busy core, one rule for every lock mode, runs whose completion and
// outputs belong to them, status registers that must be the waited core's,
// host buffers in the ledger, and a hung core that times out at the cap
// while the others keep serving.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "emu/programs.h"
#include "core_ids.h"
#include "emulated_card.h"
#include "log_capture.h"

namespace {

using namespace devtest;
using emu::LedgerKind;
using quenlark::Cluster;
using quenlark::Core;
using quenlark::CoreId;
using quenlark::StatusCode;
using zktest::EmulatedAccelerator;
using zktest::HostBuffer;
using zktest::WayIn;

const std::vector<CoreId> kAllTen{c0g, c00, c01, c02, c03, c1g, c10, c11, c12, c13};
const std::vector<CoreId> kCluster0{c0g, c00, c01, c02, c03};
const std::vector<CoreId> kCluster1{c1g, c10, c11, c12, c13};
constexpr uint64_t kSecond = 1000000000;
constexpr WayIn kWays[] = {WayIn::CardDriver, WayIn::DeviceFiles};

// One request on one core as a task executor makes it: claim, inputs,
// start, wait, outputs, release. False when a step failed.
bool runOnce(quenlark::Driver& driver, emu::CardModel& card, CoreId core, uint64_t in, uint64_t out,
             HostBuffer& input, HostBuffer& output) {
  CoreId locked = kErrorCore;
  uint64_t previous = 0, id = 0;
  if (driver.lockCore({core}, &locked, 0, &previous, &id) != StatusCode::OK) return false;
  bool ok = driver.writeMemoryBuffer(in, 0, input.size(), input.data()) == input.size() &&
            driver.postInfer({locked}) == StatusCode::OK &&
            driver.waitCore(locked, 10 * kSecond, zktest::statusRegisterOf(card, locked)) &&
            driver.readMemoryBuffer(out, 0, output.size(), output.data()) == output.size();
  ok = driver.unlockCore(locked, 0) == StatusCode::OK && ok;
  return ok;
}

// Runs `body` on a fresh accelerator of each family through each way in,
// with a block on the card whose first `bytes` bytes core 0's program adds
// one to into the block's second half, after `latency`.
template <typename Body>
void onEachFamilyAndWay(size_t bytes, std::chrono::microseconds latency, Body body) {
  for (const char* device : {"tarsa-rb", "bellmir-rb"}) {
    for (const WayIn way : kWays) {
      SCOPED_TRACE(std::string(device) + " through the " + zktest::toString(way));
      EmulatedAccelerator emulated(device, {}, way);
      uint64_t block = 0;
      ASSERT_EQ(emulated.driver().allocateModelMemory(0x1000, &block, 0), StatusCode::OK);
      emulated.card().attachProgram(c00, emu::programs::addOne(block, block + 0x800, bytes));
      emulated.card().setLatency(c00, latency);
      body(emulated, block);
      EXPECT_EQ(emulated.driver().freeModelMemory(block), StatusCode::OK);
    }
  }
}

TEST(BothWaysTest, TwoThreadsCompetingForACoreBothComplete) {
  constexpr int kRounds = 6;
  constexpr size_t kBytes = 64;
  // Long enough that the other thread asks while the core is busy.
  onEachFamilyAndWay(kBytes, std::chrono::milliseconds(2), [&](EmulatedAccelerator& emulated, uint64_t block) {
      auto& card = emulated.card();
      auto& driver = emulated.driver();
      std::atomic<int> failures{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
          HostBuffer input(driver, kBytes), output(driver, kBytes);
          for (int round = 0; round < kRounds; ++round) {
            const auto bytes = zktest::pattern(kBytes, static_cast<uint8_t>(t * 100 + round));
            input.fill(bytes);
            if (!runOnce(driver, card, c00, block, block + 0x800, input, output)) ++failures;
            for (size_t i = 0; i < kBytes; ++i)
              if (output.data()[i] != static_cast<uint8_t>(bytes[i] + 1)) ++failures;
          }
        });
      }
      for (auto& thread : threads) thread.join();
      EXPECT_EQ(failures.load(), 0);
      EXPECT_EQ(card.runCount(c00), 2u * kRounds);
      EXPECT_EQ(card.journal().count({.kind = emu::EventKind::ClaimRefused}), 0u);
  });
}

TEST(BothWaysTest, RepeatedPollingRunsOnOneCoreEachReportTheirOwnOutputs) {
  constexpr int kRounds = 12;
  constexpr size_t kBytes = 128;
  for (const WayIn way : kWays) {
    SCOPED_TRACE(zktest::toString(way));
    EmulatedAccelerator emulated("tarsa-rb", {.interrupts = false}, way);
    auto& card = emulated.card();
    auto& driver = emulated.driver();
    ASSERT_FALSE(driver.isInterruptMode());
    uint64_t block = 0;
    ASSERT_EQ(driver.allocateModelMemory(0x1000, &block, 0), StatusCode::OK);
    card.attachProgram(c12, emu::programs::addOne(block, block + 0x800, kBytes));
    card.setLatency(c12, std::chrono::milliseconds(1));
    HostBuffer input(driver, kBytes), output(driver, kBytes);
    for (int round = 0; round < kRounds; ++round) {
      const auto bytes = zktest::pattern(kBytes, static_cast<uint8_t>(round * 13));
      input.fill(bytes);
      ASSERT_TRUE(runOnce(driver, card, c12, block, block + 0x800, input, output)) << round;
      // A done bit left from the run before would end the wait at once,
      // with that run's outputs.
      for (size_t i = 0; i < kBytes; ++i)
        ASSERT_EQ(output.data()[i], static_cast<uint8_t>(bytes[i] + 1)) << "round " << round << " byte " << i;
    }
    EXPECT_EQ(card.runCount(c12), uint64_t{kRounds});
    EXPECT_EQ(driver.freeModelMemory(block), StatusCode::OK);
  }
}

TEST(BothWaysTest, EveryLockModeClaimsAndReleasesTheSameCores) {
  struct Case {
    std::string name;
    uint8_t mode;
    std::vector<CoreId> requested;
    CoreId granted;
    std::vector<CoreId> held;
    // Each unlock in the same mode, with what it gives.
    std::vector<std::pair<CoreId, StatusCode>> unlocks;
  };
  const std::vector<Case> cases = {
      {"single, first byte in order", 0, {c12, c01}, c01, {c01}, {{c01, StatusCode::OK}}},
      {"single, second cluster", 0, {c13}, c13, {c13}, {{c13, StatusCode::OK}}},
      {"multi", 1, {c10, c11, c12, c13}, c1g, kCluster1, {{c1g, StatusCode::OK}}},
      {"global over all ten cores", 2, kAllTen, c0g, kAllTen, {{c0g, StatusCode::OK}, {c1g, StatusCode::OK}}},
      {"global over four cores", 2, {c00, c01, c02, c03}, c0g, kCluster0, {{c0g, StatusCode::OK}}},
      // Fewer than ten cores ask for one cluster: its global core's unlock
      // releases it, the other cluster's unlock has nothing to release.
      {"global over the two global cores", 2, {c0g, c1g}, c0g, kCluster0,
       {{c0g, StatusCode::OK}, {c1g, StatusCode::Driver_FailedToUnlockCore}}},
      {"global-4", 3, {c1g}, c1g, kCluster1, {{c1g, StatusCode::OK}}},
      {"global-8", 4, {c0g, c1g}, c0g, kAllTen, {{c0g, StatusCode::OK}}},
  };
  for (const WayIn way : kWays) {
    EmulatedAccelerator emulated("tarsa-rb", {}, way);
    auto& card = emulated.card();
    auto& driver = emulated.driver();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " through the " + zktest::toString(way));
      zktest::LogCapture logs;
      CoreId locked = kErrorCore;
      uint64_t previous = 0, id = 0;
      ASSERT_EQ(driver.lockCore(c.requested, &locked, c.mode, &previous, &id), StatusCode::OK);
      EXPECT_EQ(locked, c.granted);
      std::vector<CoreId> held;
      for (const CoreId& core : kAllTen)
        if (card.isClaimed(core)) held.push_back(core);
      EXPECT_EQ(held, c.held);
      EXPECT_NE(id, 0u);
      for (const auto& [core, status] : c.unlocks) EXPECT_EQ(driver.unlockCore(core, c.mode), status);
      for (const CoreId& core : kAllTen) EXPECT_FALSE(card.isClaimed(core));
      // Only the unlock that had nothing to release says so.
      const bool refused = c.unlocks.back().second != StatusCode::OK;
      EXPECT_EQ(logs.messages(spdlog::level::err).size(), refused ? 1u : 0u);
    }
  }
}

TEST(BothWaysTest, AProgramsOutputsAppearOnlyWhenItsRunCompletes) {
  constexpr auto kLatency = std::chrono::milliseconds(40);
  onEachFamilyAndWay(16, kLatency, [&](EmulatedAccelerator& emulated, uint64_t block) {
      auto& card = emulated.card();
      auto& driver = emulated.driver();
      HostBuffer io(driver, 16);
      io.fill(std::vector<uint8_t>(16, 41));
      ASSERT_EQ(driver.writeMemoryBuffer(block, 0, 16, io.data()), 16u);
      const auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(driver.postInfer({c00}), StatusCode::OK);
      ASSERT_EQ(driver.readMemoryBuffer(block + 0x800, 0, 16, io.data()), 16u);
      // Only a read that surely came before the latency passed must miss them.
      if (std::chrono::steady_clock::now() - start < kLatency) {
        EXPECT_EQ(io.bytes(16), std::vector<uint8_t>(16, 0)) << "read while the run went on";
      }
      ASSERT_TRUE(driver.waitCore(c00, 10 * kSecond, zktest::statusRegisterOf(card, c00)));
      ASSERT_EQ(driver.readMemoryBuffer(block + 0x800, 0, 16, io.data()), 16u);
      EXPECT_EQ(io.bytes(16), std::vector<uint8_t>(16, 42));
  });
}

// A wait that names another core's status register ends false either way:
// the card's Driver refuses it; the device polls the register it was given,
// and that core has nothing to report.
TEST(BothWaysTest, WaitsOnAnotherCoresStatusRegisterDoNotEndDone) {
  for (const WayIn way : kWays) {
    SCOPED_TRACE(zktest::toString(way));
    EmulatedAccelerator emulated("tarsa-rb", {.interrupts = false}, way);
    auto& card = emulated.card();
    auto& driver = emulated.driver();
    ASSERT_EQ(driver.postInfer({c01}), StatusCode::OK);
    ASSERT_TRUE(driver.waitCore(c01, 10 * kSecond, zktest::statusRegisterOf(card, c01)));
    zktest::LogCapture logs;
    EXPECT_FALSE(driver.waitCore(c01, 20000000, zktest::statusRegisterOf(card, c02)));
    if (way == WayIn::CardDriver) {
      EXPECT_EQ(emulated.takeFaults().size(), 1u);
    }
  }
}

TEST(BothWaysTest, HostBuffersAreAccountedFor) {
  for (const WayIn way : kWays) {
    SCOPED_TRACE(zktest::toString(way));
    EmulatedAccelerator emulated("tarsa-rb", {}, way);
    auto& ledger = emulated.card().ledger();
    // The card's Driver keeps its buffers in the ledger; the kernel driver
    // keeps their DMA registrations.
    const LedgerKind kind = way == WayIn::CardDriver ? LedgerKind::HostBuffer : LedgerKind::DmaRegistration;
    void* buffer = nullptr;
    ASSERT_EQ(emulated.driver().allocateHostMemory(&buffer, 0x2000), StatusCode::OK);
    EXPECT_TRUE(ledger.holds(kind, reinterpret_cast<uintptr_t>(buffer)));
    EXPECT_EQ(emulated.driver().freeHostMemory(buffer), StatusCode::OK);
    EXPECT_EQ(ledger.count(kind), 0u);
  }
}

TEST(BothWaysTest, AHungCoreTimesOutAtTheCapWhileTheOthersKeepServing) {
  constexpr auto kCap = std::chrono::milliseconds(60);
  for (const WayIn way : kWays) {
    SCOPED_TRACE(zktest::toString(way));
    EmulatedAccelerator emulated("tarsa-rb", {}, way);
    auto& card = emulated.card();
    auto& driver = emulated.driver();
    card.setWaitCap(kCap);
    uint64_t block = 0;
    ASSERT_EQ(driver.allocateModelMemory(0x3000, &block, 0), StatusCode::OK);
    const std::vector<CoreId> serving{c00, c01};
    for (size_t i = 0; i < serving.size(); ++i) {
      const uint64_t slot = block + 0x1000 * (i + 1);
      card.attachProgram(serving[i], emu::programs::addOne(slot, slot + 0x800, 32));
      card.setLatency(serving[i], std::chrono::microseconds(300));
    }
    card.setFate(c02, emu::CoreFate::Hang);
    std::atomic<bool> hungDone{false};
    std::atomic<int> served{0}, failures{0};
    std::thread hung([&] {
      zktest::LogCapture logs;
      CoreId locked = kErrorCore;
      uint64_t previous = 0, id = 0;
      ASSERT_EQ(driver.lockCore({c02}, &locked, 0, &previous, &id), StatusCode::OK);
      ASSERT_EQ(driver.postInfer({c02}), StatusCode::OK);
      const auto start = std::chrono::steady_clock::now();
      EXPECT_FALSE(driver.waitCore(c02, 10 * kSecond, zktest::statusRegisterOf(card, c02)));
      const auto waited = std::chrono::steady_clock::now() - start;
      EXPECT_GE(waited, kCap - std::chrono::milliseconds(1));
      EXPECT_LT(waited, std::chrono::seconds(5));
      EXPECT_EQ(driver.unlockCore(c02, 0), StatusCode::OK);
      hungDone = true;
    });
    std::vector<std::thread> others;
    for (size_t i = 0; i < serving.size(); ++i) {
      others.emplace_back([&, i] {
        const uint64_t slot = block + 0x1000 * (i + 1);
        HostBuffer input(driver, 32), output(driver, 32);
        // At least one run while the hung core's wait goes on, and more after.
        for (int round = 0; round < 4 || !hungDone; ++round) {
          input.fill(std::vector<uint8_t>(32, static_cast<uint8_t>(round)));
          if (runOnce(driver, card, serving[i], slot, slot + 0x800, input, output) &&
              output.data()[0] == static_cast<uint8_t>(round + 1))
            ++served;
          else
            ++failures;
        }
      });
    }
    hung.join();
    for (auto& thread : others) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GE(served.load(), 8);
    // The journal keeps the timeout the wait asked for, not the cap.
    const auto wait = card.journal().last({.kind = emu::EventKind::Wait, .core = c02});
    ASSERT_TRUE(wait.has_value());
    EXPECT_EQ(wait->value, 10 * kSecond);
    EXPECT_EQ(wait->size, static_cast<uint64_t>(emu::WaitResult::TimedOut));
    EXPECT_TRUE(card.resetCore(c02));
    EXPECT_EQ(driver.freeModelMemory(block), StatusCode::OK);
  }
}

}  // namespace
