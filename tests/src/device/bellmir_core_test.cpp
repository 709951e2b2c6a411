// The bellmir card's single core: claims, starts and completion waits, also
// from several threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "device/bellmir.h"
#include "bellmir_card.h"
#include "emu/programs.h"
#include "log_capture.h"

namespace {

using quenlark::BellmirDevice;
using quenlark::Cluster;
using quenlark::Core;
using quenlark::CoreId;
using quenlark::StatusCode;
using zktest::BellmirCard;
using zktest::kBellmirCore;
namespace req = quenlark::bellmir;

// Each test drives a BellmirDevice against an emulated card and judges the outcome twice: by the
// status and error log the device gives, and by what the card or its driver recorded, such as
// claims, request counts and runs. The BellmirCard is declared before the device because its files
// must stand in for the system's when the device opens node 0, and it must outlive the device.
// Where a test checks that the ledger is empty, the device sits in an inner scope so that it has
// closed by then. kUnset is the value put in before a claim, so a test can tell whether lockCore
// wrote its output.
const CoreId kUnset{Cluster::Error, Core::Error};

TEST(BellmirClaim, OnlyTheSingleCoreCanBeAskedFor) {
  // The errors are the complete expected list, so an extra message fails the case too. The
  // requests field tells a refusal made by the device itself (0) from one made by the kernel (1).
  struct Case {
    const char* name;
    std::vector<CoreId> cores;
    StatusCode status;
    std::vector<std::string> errors;
    uint64_t requests;
  };
  // The messages carry the numeric value of the enumerator, not its index: Core1 is reported as 2.
  // In the fourth case a valid first entry does not save the list, and no request is sent.
  const std::vector<Case> cases = {
      {"core 0", {kBellmirCore}, StatusCode::OK, {}, 1},
      {"cluster 1", {{Cluster::Cluster1, Core::Core0}}, StatusCode::Model_NoTargetCores, {"Unexpected cluster, 131072"}, 0},
      {"core 1", {{Cluster::Cluster0, Core::Core1}}, StatusCode::Model_NoTargetCores, {"Unexpected core, 2"}, 0},
      {"core 0 then another", {kBellmirCore, {Cluster::Cluster0, Core::GlobalCore}}, StatusCode::Model_NoTargetCores,
       {"Unexpected core, 65534"}, 0},
      // An empty list asks for nothing, which the kernel refuses.
      {"nothing", {}, StatusCode::Driver_FailedToLockCore, {"Failed to lock core. retval: -1"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BellmirCard card;
    BellmirDevice device(0, false);
    zktest::LogCapture log;
    CoreId locked = kUnset;
    uint64_t previous = 0;
    uint64_t id = 0;
    EXPECT_EQ(device.lockCore(c.cores, &locked, 0, &previous, &id), c.status);
    EXPECT_EQ(log.messages(spdlog::level::err), c.errors);
    EXPECT_EQ(card.driver->requestCount(req::kLockCore), c.requests);
    if (c.status == StatusCode::OK) {
      EXPECT_EQ(locked, kBellmirCore);
      EXPECT_NE(id, 0u);
      // The previous id is the one directly before the granted id, also for the first claim on a
      // fresh card.
      EXPECT_EQ(previous, id - 1);
      EXPECT_TRUE(card.card.isClaimed(kBellmirCore));
      EXPECT_EQ(device.unlockCore(locked, 0), StatusCode::OK);
    } else {
      // A refused claim must leave the caller's output as it was, so it still holds the value set
      // before the call.
      EXPECT_EQ(locked, kUnset);
    }
    EXPECT_FALSE(card.card.isClaimed(kBellmirCore));
  }
}

TEST(BellmirClaim, ClaimsFollowTheKernel) {
  BellmirCard card;
  // Refused at once rather than after the card's cap.
  card.card.setClaimPolicy({emu::ClaimWait::FailFast});
  {
    // The inner scope closes the device before the ledger is checked at the end.
    BellmirDevice device(0, false);
    zktest::LogCapture log;
    CoreId locked = kUnset;
    uint64_t previous = 0;
    uint64_t first = 0;
    uint64_t second = 0;
    ASSERT_EQ(device.lockCore({kBellmirCore}, &locked, 0, &previous, &first), StatusCode::OK);
    // Held: a second claim is refused.
    EXPECT_EQ(device.lockCore({kBellmirCore}, &locked, 0, &previous, &second), StatusCode::Driver_FailedToLockCore);
    // This unlock already releases the claim although its second argument differs from the one
    // used to lock, so the next unlock finds nothing held and fails.
    EXPECT_EQ(device.unlockCore(kBellmirCore, 2), StatusCode::OK);
    EXPECT_EQ(device.unlockCore(kBellmirCore, 0), StatusCode::Driver_FailedToUnlockCore);
    EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to unlock core. retval: -1"));
    ASSERT_EQ(device.lockCore({kBellmirCore}, &locked, 4, &previous, &second), StatusCode::OK);
    // Ids keep growing across claims, and the previous id stays one behind even though a refused
    // claim came in between.
    EXPECT_GT(second, first);
    EXPECT_EQ(previous, second - 1);

    // An interrupted unlock leaves the claim, which a retry releases.
    card.driver->failRequest(req::kUnlockCore, 1, EINTR);
    EXPECT_EQ(device.unlockCore(kBellmirCore, 0), StatusCode::Driver_FailedToUnlockCore);
    EXPECT_TRUE(card.card.isClaimed(kBellmirCore));
    EXPECT_EQ(device.unlockCore(kBellmirCore, 0), StatusCode::OK);

    // An interrupted claim takes nothing.
    card.driver->failRequest(req::kLockCore, 1, EINTR);
    EXPECT_EQ(device.lockCore({kBellmirCore}, &locked, 0, &previous, &second), StatusCode::Driver_FailedToLockCore);
    EXPECT_FALSE(card.card.isClaimed(kBellmirCore));
  }
  EXPECT_TRUE(card.card.ledger().empty()) << ::testing::PrintToString(card.card.ledger().describe());
}

// Here the request succeeds but the kernel names a core the device cannot use. The device has to
// report a failed lock and also give the grant back, or the core would stay claimed with no caller
// knowing of it.
TEST(BellmirClaim, AnUnusableGrantIsHandedBack) {
  struct Grant {
    uint16_t cluster;
    uint16_t core;
  };
  // The trace label is cluster * 10 + core, so the three grants show as 10, 1 and 32: a wrong
  // cluster, a wrong core, and both wrong.
  for (const auto& g : {Grant{1, 0}, Grant{0, 1}, Grant{3, 2}}) {
    SCOPED_TRACE(g.cluster * 10 + g.core);
    BellmirCard card;
    {
      BellmirDevice device(0, false);
      card.driver->grantNextClaim(g.cluster, g.core);
      zktest::LogCapture log;
      CoreId locked = kUnset;
      uint64_t previous = 0;
      uint64_t id = 0;
      EXPECT_EQ(device.lockCore({kBellmirCore}, &locked, 0, &previous, &id), StatusCode::Driver_FailedToLockCore);
      EXPECT_EQ(locked, kUnset);
      EXPECT_EQ(log.count(spdlog::level::err), 1u);
      // One unlock request and no claim left while the device is still open show that the device
      // returned the grant itself, rather than the kernel reclaiming it on close.
      EXPECT_EQ(card.driver->requestCount(req::kUnlockCore), 1u);
      EXPECT_EQ(card.card.ledger().count(emu::LedgerKind::Claim), 0u);
    }
    EXPECT_TRUE(card.card.ledger().empty());
  }
}

TEST(BellmirRun, StartedProgramsFinishAndTheirOutputIsRead) {
  // The same sequence has to work over both buses, although the transfers take different paths to
  // the card.
  for (bool usb : {false, true}) {
    SCOPED_TRACE(usb);
    BellmirCard card("bellmir-ra", usb);
    BellmirDevice device(0, usb);
    uint64_t block = 0;
    // The block is split in two: input at its start, output from 0x1000 on.
    ASSERT_EQ(device.allocateModelMemory(0x2000, &block, 0), StatusCode::OK);
    // The program adds one to each input byte and writes the output after it.
    card.card.attachProgram(kBellmirCore, emu::programs::addOne(block, block + 0x1000, 64));
    // The run takes 2 ms, far less than the 500 ms the wait below allows.
    card.card.setLatency(kBellmirCore, std::chrono::microseconds(2000));
    std::vector<uint8_t> in(64);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 3);
    ASSERT_EQ(device.writeMemoryBuffer(block, 0, in.size(), in.data()), in.size());
    EXPECT_EQ(device.postInfer({kBellmirCore}), StatusCode::OK);
    EXPECT_TRUE(device.waitCore(kBellmirCore, 500'000'000, 0));
    // The device takes nanoseconds but sends milliseconds: 500'000'000 / 1'000'000 = 500.
    EXPECT_EQ(card.driver->lastWaitTimeoutMs(), 500u);
    std::vector<uint8_t> out(64);
    ASSERT_EQ(device.readMemoryBuffer(block + 0x1000, 0, out.size(), out.data()), out.size());
    // Byte 63, for example, goes in as 189 and must come back as 190.
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], static_cast<uint8_t>(in[i] + 1)) << i;
    EXPECT_EQ(device.freeModelMemory(block), StatusCode::OK);
  }
}

TEST(BellmirRun, StartNeedsExactlyOneCore) {
  BellmirCard card;
  BellmirDevice device(0, false);
  EXPECT_TRUE(device.isInterruptMode());
  // Both sides of the limit are tried: no core, and the same valid core twice. The count alone
  // decides, so a repeated core is not merged into one.
  for (const auto& cores : {std::vector<CoreId>{}, std::vector<CoreId>{kBellmirCore, kBellmirCore}}) {
    zktest::LogCapture log;
    EXPECT_EQ(device.postInfer(cores), StatusCode::Driver_FailedToPostInfer);
    EXPECT_EQ(log.messages(spdlog::level::err),
              std::vector<std::string>{"Expected exactly one target core, got " + std::to_string(cores.size()) + "."});
  }
  // Neither list reached the driver, so the length check comes before the request.
  EXPECT_EQ(card.driver->requestCount(req::kStartInference), 0u);
  zktest::LogCapture log;
  card.driver->failRequest(req::kStartInference, 1, EINTR);
  EXPECT_EQ(device.postInfer({kBellmirCore}), StatusCode::Driver_FailedToPostInfer);
  EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"Failed to post infer command. retval: -1"});
  // The refused start must not have run anything on the card.
  EXPECT_EQ(card.card.runCount(kBellmirCore), 0u);
}

TEST(BellmirRun, WaitsThatDoNotEndInCompletionAreTold) {
  struct Case {
    const char* name;
    emu::CoreFate fate;
    std::optional<int> raw;  // a result the driver hands out as is
    uint64_t timeoutNs;
    uint64_t sentMs;
    std::string error;
  };
  // Timeouts are cut down to whole milliseconds, so 999'999 ns is sent as 0 and 30'000'000 ns as
  // 30. Only -110 counts as a timeout; any other result that is not success is a failure, even a
  // positive one such as 5.
  const std::vector<Case> cases = {
      {"hangs", emu::CoreFate::Hang, std::nullopt, 30'000'000, 30, "Timeout. (retval: -110)"},
      {"below a millisecond", emu::CoreFate::Hang, std::nullopt, 999'999, 0, "Timeout. (retval: -110)"},
      {"raw kernel timeout", emu::CoreFate::Finish, -110, 1'000'000, 1, "Timeout. (retval: -110)"},
      {"fails", emu::CoreFate::Fail, std::nullopt, 30'000'000, 30, "Failed to wait until done interrupt. (retval: -1)"},
      {"odd result", emu::CoreFate::Finish, 5, 1'000'000, 1, "Failed to wait until done interrupt. (retval: 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BellmirCard card;
    BellmirDevice device(0, false);
    card.card.setFate(kBellmirCore, c.fate);
    // With no raw value the core's fate decides the result. With one, that value is returned
    // although the fate is Finish.
    card.driver->setWaitResult(c.raw);
    ASSERT_EQ(device.postInfer({kBellmirCore}), StatusCode::OK);
    // Capturing starts after the start request, so the exact comparison below covers the wait's
    // messages alone.
    zktest::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(device.waitCore(kBellmirCore, c.timeoutNs, 0x10300000));
    // The longest timeout in the table is 30 ms, so the bound leaves ample slack for a slow
    // machine and still catches a wait that ignores its timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(card.driver->lastWaitTimeoutMs(), c.sentMs);
    EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{c.error});
  }
  // An interrupted wait is a failure, not a timeout.
  BellmirCard card;
  BellmirDevice device(0, false);
  ASSERT_EQ(device.postInfer({kBellmirCore}), StatusCode::OK);
  card.driver->failRequest(req::kWaitDone, 1, EINTR);
  zktest::LogCapture log;
  EXPECT_FALSE(device.waitCore(kBellmirCore, 100'000'000, 0));
  EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to wait until done interrupt. (retval: -1)"));
  // The injected failure applies to one request. The run's completion is not lost with the
  // interrupted wait, so a second wait still finds it.
  EXPECT_TRUE(device.waitCore(kBellmirCore, 100'000'000, 0));
}

TEST(BellmirThreads, SeveralThreadsClaimWriteRunAndRead) {
  BellmirCard card;
  {
    BellmirDevice device(0, false);
    constexpr int kThreads = 4;
    constexpr int kRounds = 8;
    constexpr uint64_t kSlot = 0x1000;
    uint64_t block = 0;
    // Every thread owns an input slot followed by an output slot: 0x1000 * 2 * 4 = 0x8000 bytes,
    // with thread t starting at t * 0x2000.
    ASSERT_EQ(device.allocateModelMemory(kSlot * 2 * kThreads, &block, 0), StatusCode::OK);
    // Each run copies every thread's input slot, plus one, to its output slot.
    card.card.attachProgram(kBellmirCore, [block](emu::ProgramContext& ctx) {
      std::vector<uint8_t> v(kSlot);
      for (int t = 0; t < kThreads; ++t) {
        if (!ctx.read(block + 2 * kSlot * t, v.data(), v.size())) return false;
        for (auto& b : v) ++b;
        if (!ctx.write(block + 2 * kSlot * t + kSlot, v.data(), v.size())) return false;
      }
      return true;
    });
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop goes on changing it; everything
      // else is shared by reference and outlives the threads, which are joined below.
      threads.emplace_back([&, t] {
        const uint64_t in = block + 2 * kSlot * t;
        std::vector<uint8_t> data(kSlot);
        std::vector<uint8_t> out(kSlot);
        for (int round = 0; round < kRounds; ++round) {
          // The round is part of the pattern so that output left from an earlier round does not
          // pass. For t = 1, round = 2 and i = 3 the byte is 31 + 14 + 3 = 48, and 49 is expected
          // back.
          for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(t * 31 + round * 7 + i);
          CoreId locked = kUnset;
          uint64_t previous = 0;
          uint64_t id = 0;
          // Another thread may hold the core, so a refused claim is simply tried again. The claim
          // then has to cover the write, the run and the read, since any thread's run touches the
          // slots of all threads.
          while (device.lockCore({kBellmirCore}, &locked, 0, &previous, &id) != StatusCode::OK) {
            std::this_thread::yield();
          }
          bool ok = device.writeMemoryBuffer(in, 0, kSlot, data.data()) == kSlot &&
                    device.postInfer({locked}) == StatusCode::OK && device.waitCore(locked, 2'000'000'000, 0) &&
                    device.readMemoryBuffer(in, kSlot, kSlot, out.data()) == kSlot;
          // The unlock stands before "&& ok" so that it runs even after a failed step. Otherwise
          // the core would stay claimed and the other threads would spin in their claim loops
          // forever.
          ok = device.unlockCore(locked, 0) == StatusCode::OK && ok;
          // Blocks of its own come and go beside the other threads' transfers.
          uint64_t own = 0;
          std::vector<uint8_t> check(256);
          // The same order is kept for these steps, so the block is still freed when an earlier
          // check failed. No claim is held here, which lets these requests overlap with another
          // thread's run.
          ok = device.allocateModelMemory(256, &own, 0) == StatusCode::OK && ok;
          ok = device.writeMemoryBuffer(own, 0, 256, data.data()) == 256 && ok;
          ok = device.readMemoryBuffer(own, 0, 256, check.data()) == 256 && ok;
          ok = std::equal(check.begin(), check.end(), data.begin()) && ok;
          ok = device.freeModelMemory(own) == StatusCode::OK && ok;
          // The cast makes 255 + 1 wrap to 0, as the program's byte increment does.
          for (size_t i = 0; ok && i < out.size(); ++i) ok = out[i] == static_cast<uint8_t>(data[i] + 1);
          if (!ok) ++failures;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Each round starts the core once, so 4 threads with 8 rounds give 32 runs; a lost or doubled
    // start would show here.
    EXPECT_EQ(card.card.runCount(kBellmirCore), uint64_t{kThreads * kRounds});
    EXPECT_EQ(device.freeModelMemory(block), StatusCode::OK);
  }
  EXPECT_TRUE(card.card.ledger().empty()) << ::testing::PrintToString(card.card.ledger().describe());
}

}  // namespace
