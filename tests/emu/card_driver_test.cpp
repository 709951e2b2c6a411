// The card's Driver: memory, registers, blocks and host buffers per family,
// starts and waits in both completion profiles, injected failures.

#include "emu/card_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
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
using emu::CardFamily;
using emu::CoreFate;
using emu::DriverCall;
using emu::LedgerKind;
using quenlark::Cluster;
using quenlark::Core;
using quenlark::CoreId;
using quenlark::StatusCode;
using zktest::EmulatedAccelerator;
using zktest::HostBuffer;
using spdlog::level::err;

constexpr uint64_t kTimeout = 10000000000ull;  // 10 s
constexpr uint64_t kAllOnes = ~uint64_t{0};

// What a task executor does for one request on one core: claim, write the
// inputs, start, wait, read the outputs, let go.
bool runOnce(emu::CardDriver& driver, CoreId core, uint64_t in, uint64_t out, HostBuffer& input, HostBuffer& output,
             uint64_t timeoutNs = kTimeout) {
  CoreId locked = kErrorCore;
  uint64_t previous = 0, id = 0;
  EXPECT_EQ(driver.lockCore({core}, &locked, 0, &previous, &id), StatusCode::OK);
  EXPECT_EQ(locked, core);
  EXPECT_EQ(driver.writeMemoryBuffer(in, 0, input.size(), input.data()), input.size());
  EXPECT_EQ(driver.postInfer({locked}), StatusCode::OK);
  const bool done = driver.waitCore(locked, timeoutNs, zktest::statusRegisterOf(driver.card(), locked));
  if (done) {
    EXPECT_EQ(driver.readMemoryBuffer(out, 0, output.size(), output.data()), output.size());
  }
  EXPECT_EQ(driver.unlockCore(locked, 0), StatusCode::OK);
  return done;
}

TEST(CardDriverTest, ProgramTransformsInputsIntoOutputs) {
  for (const bool interrupts : {true, false}) {
    SCOPED_TRACE(interrupts ? "interrupts" : "polling");
    EmulatedAccelerator emulated("tarsa-rb", {.interrupts = interrupts});
    auto& card = emulated.card();
    auto& driver = emulated.cardDriver();
    EXPECT_EQ(driver.isInterruptMode(), interrupts);
    uint64_t in = 0, out = 0;
    ASSERT_EQ(driver.allocateModelMemory(0x1000, &in, 0), StatusCode::OK);
    ASSERT_EQ(driver.allocateModelMemory(0x1000, &out, 0), StatusCode::OK);
    card.attachProgram(c12, emu::programs::addOne(in, out, 64));
    card.setLatency(c12, std::chrono::milliseconds(5));

    HostBuffer input(driver, 64), output(driver, 64);
    for (int i = 0; i < 64; ++i) input.data()[i] = static_cast<uint8_t>(i * 5 - 100);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(runOnce(driver, c12, in, out, input, output));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5));
    for (int i = 0; i < 64; ++i) EXPECT_EQ(output.data()[i], static_cast<uint8_t>(input.data()[i] + 1)) << i;
    EXPECT_EQ(card.runCount(c12), 1u);
    EXPECT_EQ(driver.freeModelMemory(in), StatusCode::OK);
    EXPECT_EQ(driver.freeModelMemory(out), StatusCode::OK);
  }
}

TEST(CardDriverTest, HangingOrFailingCoresDoNotComplete) {
  EmulatedAccelerator emulated("tarsa-rb");
  auto& card = emulated.card();
  auto& driver = emulated.cardDriver();
  uint64_t in = 0, out = 0;
  ASSERT_EQ(driver.allocateModelMemory(64, &in, 0), StatusCode::OK);
  ASSERT_EQ(driver.allocateModelMemory(64, &out, 0), StatusCode::OK);
  HostBuffer input(driver, 64), output(driver, 64);
  std::memset(input.data(), 7, 64);
  const struct {
    CoreFate fate;
    const char* message;
  } cases[] = {
      {CoreFate::Hang, "Timeout. (retval: -110)"},
      {CoreFate::Fail, "Failed to wait until done interrupt. (retval: -1)"},
  };
  for (const auto& c : cases) {
    card.attachProgram(c00, emu::programs::addOne(in, out, 64));
    card.setFate(c00, c.fate);
    zktest::LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(runOnce(driver, c00, in, out, input, output, 20000000));  // 20 ms
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(3));
    if (c.fate == CoreFate::Hang) {
      EXPECT_GE(elapsed, std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(logs.contains(err, c.message));
    // The program left nothing: the outputs are as they were.
    EXPECT_EQ(driver.readMemoryBuffer(out, 0, 64, output.data()), 64u);
    EXPECT_EQ(output.bytes(64), std::vector<uint8_t>(64, 0));
  }
  // A program that reports failure fails the run too.
  card.setFate(c00, CoreFate::Finish);
  card.attachProgram(c00, [](emu::ProgramContext&) { return false; });
  EXPECT_FALSE(runOnce(driver, c00, in, out, input, output));
  // A core never started times out.
  EXPECT_FALSE(driver.waitCore(c01, 1000000, zktest::statusRegisterOf(card, c01)));
  EXPECT_EQ(driver.freeModelMemory(in), StatusCode::OK);
  EXPECT_EQ(driver.freeModelMemory(out), StatusCode::OK);
}

TEST(CardDriverTest, AccessesOutsideTheCardOrItsBlocksAreRecorded) {
  EmulatedAccelerator emulated("tarsa-rb", {.dma = false});
  auto& driver = emulated.cardDriver();
  zktest::LogCapture logs;
  uint8_t data[16] = {};
  const struct {
    uint64_t base, offset, count;
  } cases[] = {
      {0x0, 0, 16},                // nothing at the bottom
      {0xFFFFF000, 0xFF8, 16},     // from below the first memory into cluster0 core0's BUFFER
      {0xC00000000, 0, 1},         // past the last DDR region
      {UINT64_MAX, 1, 4},          // base + offset wraps
  };
  for (const auto& c : cases) {
    EXPECT_EQ(driver.writeMemoryBuffer(c.base, c.offset, c.count, data), 0u) << std::hex << c.base;
    EXPECT_EQ(driver.readMemoryBuffer(c.base, c.offset, c.count, data), 0u);
  }
  auto faults = emulated.takeFaults();
  ASSERT_EQ(faults.size(), 6u) << "the wrapping address never reaches the card";
  EXPECT_EQ(faults[0].address, 0u);
  EXPECT_TRUE(faults[0].write);
  EXPECT_EQ(faults[2].address, 0xFFFFFFF8u);
  EXPECT_EQ(faults[2].size, 16u);
  EXPECT_EQ(faults[2].reason, "outside every region");
  EXPECT_FALSE(faults[5].write);
  EXPECT_EQ(logs.count(err), 8u);

  // DDR outside every live block: the bytes move, as on the card, and the
  // access is recorded; so is one that runs past its block's end.
  uint64_t block = 0;
  ASSERT_EQ(driver.allocateModelMemory(0x1000, &block, 0), StatusCode::OK);
  EXPECT_EQ(driver.writeMemoryBuffer(block, 0xFF8, 16, data), 16u);
  EXPECT_EQ(driver.readMemoryBuffer(block + 0x2000, 0, 16, data), 16u);
  EXPECT_EQ(driver.writeMemoryBuffer(block, 0, 16, data), 16u);
  ASSERT_EQ(driver.freeModelMemory(block), StatusCode::OK);
  EXPECT_EQ(driver.readMemoryBuffer(block, 0, 16, data), 16u) << "freed";
  faults = emulated.takeFaults();
  ASSERT_EQ(faults.size(), 3u);
  EXPECT_EQ(faults[0].address, block + 0x1000);
  EXPECT_EQ(faults[0].size, 8u);
  EXPECT_EQ(faults[0].reason, "outside every live block");
  EXPECT_EQ(faults[1].address, block + 0x2000);
  EXPECT_EQ(faults[2].address, block);

  // Registers: only aligned words inside the register file.
  logs.clear();
  EXPECT_EQ(driver.writeRegister32(0x10303000, 1), 0u);
  EXPECT_EQ(driver.readRegister32(0x10302FFE), 0xFFFFFFFFu);
  EXPECT_EQ(driver.writeRegister32(0x1030206C, 0), 4u);
  EXPECT_EQ(driver.readRegister32(0x10302FFC), 0u);
  EXPECT_EQ(logs.messages(err), (std::vector<std::string>{"Unexpected address, 0x10303000",
                                                          "Unexpected address, 0x10302ffe"}));
  // Inside a region, a transfer of zero bytes moves nothing.
  EXPECT_EQ(driver.writeMemoryBuffer(0x100800000, 0, 0, data), 0u);
}

TEST(CardDriverTest, DmaTransfersTakeTheDriversHostBuffers) {
  EmulatedAccelerator emulated("tarsa-rb");
  auto& driver = emulated.cardDriver();
  uint64_t block = 0;
  ASSERT_EQ(driver.allocateModelMemory(0x4000, &block, 0), StatusCode::OK);
  HostBuffer host(driver, 0x3000);
  EXPECT_EQ(emulated.card().ledger().count(LedgerKind::HostBuffer), 1u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(host.data()) % 4096, 0u);
  std::vector<uint8_t> plain(0x3000, 1);
  zktest::LogCapture logs;
  EXPECT_EQ(driver.writeMemoryBuffer(block, 0, 0x3000, host.data()), 0x3000u);
  EXPECT_EQ(driver.readMemoryBuffer(block, 0, 0x3000, host.data()), 0x3000u);
  EXPECT_TRUE(logs.records().empty());
  // Any other host memory, a buffer's middle, or more than it holds is refused.
  EXPECT_EQ(driver.writeMemoryBuffer(block, 0, 0x3000, plain.data()), 0u);
  EXPECT_EQ(driver.readMemoryBuffer(block, 0, 16, host.data() + 16), 0u);
  EXPECT_EQ(driver.writeMemoryBuffer(block, 0, 0x3001, host.data()), 0u);
  EXPECT_EQ(logs.count(err), 3u);
  EXPECT_TRUE(logs.contains(err, fmt::format("Buffer 0x{:x} is not DMA-registered.",
                                             reinterpret_cast<uintptr_t>(plain.data()))));
  // Small writes into the internal RAM are window copies from anywhere.
  EXPECT_EQ(driver.writeMemoryBuffer(0x100000000, 0, 2048, plain.data()), 2048u);

  // Host buffers come back once, and only those the driver handed out.
  void* buffer = nullptr;
  ASSERT_EQ(driver.allocateHostMemory(&buffer, 64), StatusCode::OK);
  EXPECT_EQ(driver.freeHostMemory(buffer), StatusCode::OK);
  EXPECT_EQ(driver.freeHostMemory(plain.data()), StatusCode::Driver_FailedToFreeHostMemory);
  const auto faults = emulated.takeFaults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].reason, "host buffer this driver did not hand out");
  EXPECT_EQ(driver.freeModelMemory(block), StatusCode::OK);
}

TEST(CardDriverTest, ModelMemoryBlocks) {
  EmulatedAccelerator emulated("tarsa-rb");
  auto& card = emulated.card();
  auto& driver = emulated.cardDriver();
  uint64_t a = 0, b = 0, c = 0;
  ASSERT_EQ(driver.allocateModelMemory(100, &a, 0), StatusCode::OK);
  ASSERT_EQ(driver.allocateModelMemory(0x1001, &b, 0), StatusCode::OK);
  EXPECT_EQ(a, 0x800000000u) << "first fit from the start of DDR";
  EXPECT_EQ(b, 0x800001000u) << "blocks are 4096-aligned";
  ASSERT_EQ(driver.allocateModelMemory(16, &c, 0), StatusCode::OK);
  EXPECT_EQ(c, 0x800003000u);
  EXPECT_EQ(card.ledger().count(LedgerKind::Block), 3u);

  // A requested address is granted exactly, when it is free DDR.
  uint64_t fixed = 0;
  ASSERT_EQ(driver.allocateModelMemory(0x100000000, &fixed, 0x900000000), StatusCode::OK);
  EXPECT_EQ(fixed, 0x900000000u);
  for (uint64_t taken : {a, b + 0x800, uint64_t{0x9FFFFF000}, uint64_t{0x100800000}, uint64_t{0xBFFFFF000}}) {
    uint64_t untouched = 5;
    const uint64_t size = taken == 0xBFFFFF000 ? 0x2000 : 0x10;
    EXPECT_EQ(driver.allocateModelMemory(size, &untouched, taken), StatusCode::BadAlloc) << std::hex << taken;
    EXPECT_EQ(untouched, 5u);
  }

  // A block may cross from one core's DDR region into the next.
  uint64_t across = 0;
  ASSERT_EQ(driver.allocateModelMemory(0x2000, &across, 0x87FFFF000), StatusCode::OK);
  {
    HostBuffer host(driver, 0x2000);
    host.data()[0x1FFF] = 0x24;
    ASSERT_EQ(driver.writeMemoryBuffer(across, 0, 0x2000, host.data()), 0x2000u);
    uint8_t back = 0;
    ASSERT_TRUE(card.read(0x880000FFF, &back, 1));
    EXPECT_EQ(back, 0x24);
  }
  ASSERT_EQ(driver.freeModelMemory(across), StatusCode::OK);

  // Freed space is found again; a freed address cannot be freed twice.
  zktest::LogCapture logs;
  ASSERT_EQ(driver.freeModelMemory(b), StatusCode::OK);
  EXPECT_EQ(driver.freeModelMemory(b), StatusCode::Driver_FailedToFreeModelMemory);
  EXPECT_EQ(driver.freeModelMemory(a + 1), StatusCode::Driver_FailedToFreeModelMemory);
  EXPECT_EQ(logs.messages(err),
            (std::vector<std::string>{fmt::format("Trying to free not-allocated memory address 0x{:x}", b),
                                      fmt::format("Trying to free not-allocated memory address 0x{:x}", a + 1)}));
  uint64_t again = 0;
  ASSERT_EQ(driver.allocateModelMemory(0x2000, &again, 0), StatusCode::OK);
  EXPECT_EQ(again, 0x800001000u);
  // The tarsa device maps no model memory.
  StatusCode status = StatusCode::OK;
  EXPECT_EQ(driver.getMappedMemory(again, 16, status), nullptr);
  EXPECT_EQ(status, StatusCode::Driver_WrongBaseAddress);
  for (uint64_t address : {a, c, fixed, again}) EXPECT_EQ(driver.freeModelMemory(address), StatusCode::OK);
}

// The bellmir family's rules: on-chip writes by region and no on-chip
// reads, blocks anywhere the card likes, model memory only inside blocks,
// and mapped views the card sees only after a synchronisation.
TEST(CardDriverTest, BellmirFamilyAnswersLikeItsDevice) {
  EmulatedAccelerator emulated("bellmir-rb");
  auto& card = emulated.card();
  auto& driver = emulated.cardDriver();
  ASSERT_EQ(driver.family(), CardFamily::Bellmir);
  EXPECT_TRUE(driver.isInterruptMode());
  zktest::LogCapture logs;
  uint8_t word[16] = {1, 2, 3, 4};
  EXPECT_EQ(driver.writeMemoryBuffer(0x100C00000, 8, 4, word), 4u);  // RMEM, by its base
  uint8_t back[4] = {};
  ASSERT_TRUE(card.read(0x100C00008, back, 4));
  EXPECT_EQ(back[3], 4);
  EXPECT_EQ(driver.readMemoryBuffer(0x100C00000, 0, 4, back), kAllOnes);
  EXPECT_EQ(driver.writeMemoryBuffer(0x104000000, 0, 4, word), kAllOnes);
  EXPECT_EQ(logs.messages(err), (std::vector<std::string>{"Not available to read IMEM|CMEM|DMEM|L2SRAM",
                                                          "Not allowed non DDR base address, 0x104000000"}));
  EXPECT_EQ(driver.writeRegister32(0x10300008, 0), 0u) << "no register access on this family";

  uint64_t block = 0;
  ASSERT_EQ(driver.allocateModelMemory(0x3000, &block, 0x900000000), StatusCode::OK);
  EXPECT_EQ(block, 0x800000000u) << "the requested address is not the kernel's concern";
  EXPECT_EQ(driver.writeMemoryBuffer(block + 0x3000, 0, 1, word), kAllOnes) << "past the block";
  StatusCode status = StatusCode::InternalError;
  auto* view = static_cast<uint8_t*>(driver.getMappedMemory(block + 0x1000, 0x2000, status));
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(driver.getMappedMemory(block + 0x1000, 0x2001, status), nullptr);
  EXPECT_EQ(status, StatusCode::Driver_FailedToBuildCmaIoReq);
  // Written through the view: the card sees it after the synchronisation.
  view[0] = 0x5A;
  ASSERT_TRUE(card.read(block + 0x1000, back, 1));
  EXPECT_EQ(back[0], 0);
  EXPECT_EQ(driver.syncMappedMemory(block + 0x1000, 0, 1, true), StatusCode::OK);
  ASSERT_TRUE(card.read(block + 0x1000, back, 1));
  EXPECT_EQ(back[0], 0x5A);
  // And the other way.
  const uint8_t fromCard = 0xA5;
  ASSERT_TRUE(card.write(block + 0x1001, &fromCard, 1));
  EXPECT_EQ(view[1], 0);
  EXPECT_EQ(driver.syncMappedMemory(block, 0x1001, 1, false), StatusCode::OK);
  EXPECT_EQ(view[1], 0xA5);
  EXPECT_EQ(driver.syncMappedMemory(block + 0x4000, 0, 1, true), StatusCode::Driver_FailedToBuildCmaIoReq);

  logs.clear();
  EXPECT_EQ(driver.freeModelMemory(block + 0x1000), StatusCode::Driver_WrongBaseAddress);
  EXPECT_EQ(logs.messages(err),
            std::vector<std::string>{fmt::format("No model memory for mem_addr=0x{:x}", block + 0x1000)});
  EXPECT_EQ(driver.freeModelMemory(block), StatusCode::OK);
  // Any block the card's memory holds is mapped; one past it is not.
  uint64_t large = 0;
  ASSERT_EQ(driver.allocateModelMemory(uint64_t{1} << 30, &large, 0), StatusCode::OK);
  EXPECT_EQ(driver.freeModelMemory(large), StatusCode::OK);
  EXPECT_EQ(driver.allocateModelMemory(uint64_t{3} << 30, &large, 0), StatusCode::Driver_FailedToAllocateModelMemory)
      << "beyond the card's memory";
}

// A mapping the host refuses (a test's limit stands for it) fails the
// allocation, and the block goes back to the card.
TEST(CardDriverTest, BellmirBlocksWithoutAMappingAreRefused) {
  emu::CardDriverOptions options;
  options.mappingLimit = 0x10000;
  EmulatedAccelerator emulated("bellmir-rb", options);
  auto& driver = emulated.cardDriver();
  uint64_t block = 0;
  EXPECT_EQ(driver.allocateModelMemory(0x10001, &block, 0), StatusCode::Driver_FailedToAllocateModelMemory);
  EXPECT_EQ(emulated.card().ledger().count(emu::LedgerKind::Block), 0u);
  ASSERT_EQ(driver.allocateModelMemory(0x10000, &block, 0), StatusCode::OK);
  EXPECT_EQ(driver.freeModelMemory(block), StatusCode::OK);
}

TEST(CardDriverTest, ClaimsCarryLockIdsAndAreLedgered) {
  EmulatedAccelerator emulated("tarsa-rb");
  auto& card = emulated.card();
  auto& driver = emulated.cardDriver();
  card.setClaimPolicy({emu::ClaimWait::FailFast});
  CoreId locked = kErrorCore;
  uint64_t previous = 99, id = 99;
  ASSERT_EQ(driver.lockCore({c01, c00}, &locked, 0, &previous, &id), StatusCode::OK);
  EXPECT_EQ(locked, c00) << "the first free core in selection order";
  EXPECT_EQ(previous, 0u) << "nobody held the core before";
  const uint64_t first = id;

  ASSERT_EQ(driver.lockCore({c00, c01}, &locked, 0, &previous, &id), StatusCode::OK);
  EXPECT_EQ(locked, c01) << "core0 is held, so core1 is granted";
  EXPECT_EQ(card.ledger().count(LedgerKind::Claim), 2u);

  // Under the fail-fast policy, a claim that cannot be had fails at once.
  {
    zktest::LogCapture logs;
    locked = kErrorCore;
    EXPECT_EQ(driver.lockCore({c01, c00}, &locked, 0, &previous, &id), StatusCode::Driver_FailedToLockCore);
    EXPECT_EQ(locked, kErrorCore);
    EXPECT_EQ(driver.lockCore({}, &locked, 0, &previous, &id), StatusCode::Driver_FailedToLockCore);
    EXPECT_EQ(driver.lockCore({{Cluster::Cluster0, Core::All}}, &locked, 0, &previous, &id),
              StatusCode::Model_NoTargetCores);
    EXPECT_EQ(logs.messages(err), (std::vector<std::string>{"Failed to lock cores. (retval: -1)",
                                                            "Failed to lock cores. (retval: -1)",
                                                            "Unexpected core, 65532"}));
  }

  // Someone else ran on core0 in between: the previous id tells.
  ASSERT_EQ(driver.unlockCore(c00, 0), StatusCode::OK);
  ASSERT_EQ(driver.lockCore({c00}, &locked, 0, &previous, &id), StatusCode::OK);
  EXPECT_EQ(previous, first);
  const uint64_t second = id;
  EXPECT_GT(second, first);
  ASSERT_EQ(driver.unlockCore(c00, 0), StatusCode::OK);
  const auto foreign = card.takeForeignClaim({c00});
  ASSERT_TRUE(foreign.has_value());
  EXPECT_EQ(foreign->previous, second);
  ASSERT_EQ(driver.lockCore({c00}, &locked, 0, &previous, &id), StatusCode::OK);
  EXPECT_EQ(previous, foreign->id);

  // Only the claim's holder lets it go.
  ASSERT_TRUE(card.claim(c12).has_value());
  EXPECT_EQ(driver.unlockCore(c12, 0), StatusCode::Driver_FailedToUnlockCore);
  EXPECT_TRUE(card.release(c12));
  EXPECT_EQ(driver.unlockCore(c00, 0), StatusCode::OK);
  EXPECT_EQ(driver.unlockCore(c00, 0), StatusCode::Driver_FailedToUnlockCore);
  EXPECT_EQ(driver.unlockCore(c01, 0), StatusCode::OK);
}

TEST(CardDriverTest, WhatTheDriverKeepsShowsInTheLedger) {
  EmulatedAccelerator emulated("tarsa-rb");
  auto& card = emulated.card();
  auto& driver = emulated.cardDriver();
  uint64_t block = 0;
  ASSERT_EQ(driver.allocateModelMemory(64, &block, 0), StatusCode::OK);
  ASSERT_EQ(driver.lockCore({c12}, nullptr, 0, nullptr, nullptr), StatusCode::OK);
  void* host = nullptr;
  ASSERT_EQ(driver.allocateHostMemory(&host, 32), StatusCode::OK);
  emulated.close();
  const auto lines = card.ledger().describe();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "block 0x800000000: 64 bytes");
  EXPECT_EQ(lines[1], "claim 0x2000000000003: cluster 0x20000 core 0x3");
  EXPECT_EQ(lines[2], fmt::format("host buffer 0x{:x}: 32 bytes", reinterpret_cast<uintptr_t>(host)));
  ASSERT_TRUE(card.freeBlock(block));
  ASSERT_TRUE(card.release(c12));
  ASSERT_TRUE(card.ledger().remove(LedgerKind::HostBuffer, reinterpret_cast<uintptr_t>(host)));
}

// Waits name the waited core's own status register; a table that hands
// another core's, or none, shows at once.
TEST(CardDriverTest, WaitsCheckTheStatusRegister) {
  for (const bool interrupts : {true, false}) {
    SCOPED_TRACE(interrupts ? "interrupts" : "polling");
    EmulatedAccelerator emulated("tarsa-rb", {.interrupts = interrupts});
    auto& card = emulated.card();
    auto& driver = emulated.cardDriver();
    ASSERT_EQ(driver.postInfer({c01}), StatusCode::OK);
    zktest::LogCapture logs;
    const uint64_t other = zktest::statusRegisterOf(card, c00);
    EXPECT_FALSE(driver.waitCore(c01, kTimeout, other));
    EXPECT_FALSE(driver.waitCore(c01, kTimeout, 0));
    EXPECT_EQ(logs.messages(err), (std::vector<std::string>{fmt::format("Unexpected address, 0x{:x}", other),
                                                            "Unexpected address, 0x0"}));
    const auto faults = emulated.takeFaults();
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_EQ(faults[0].reason, "wait on another status register");
    EXPECT_TRUE(driver.waitCore(c01, kTimeout, zktest::statusRegisterOf(card, c01)));
  }
}

TEST(CardDriverTest, AnyCallFailsOnDemandAsItsDeviceFailsIt) {
  for (const char* device : {"tarsa-rb", "bellmir-rb"}) {
    SCOPED_TRACE(device);
    EmulatedAccelerator emulated(device);
    auto& driver = emulated.cardDriver();
    const bool bellmir = driver.family() == CardFamily::Bellmir;
    const uint64_t failedTransfer = bellmir ? kAllOnes : 0;
    uint64_t block = 0;
    ASSERT_EQ(driver.allocateModelMemory(0x1000, &block, 0), StatusCode::OK);
    HostBuffer host(driver, 64);
    const CoreId core = c00;
    const uint64_t status = zktest::statusRegisterOf(emulated.card(), core);
    CoreId locked = kErrorCore;
    uint64_t previous = 0, id = 0;
    StatusCode mapped = StatusCode::OK;
    void* buffer = nullptr;
    uint64_t address = 0;

    driver.failCall(DriverCall::WriteMemory, 2);
    EXPECT_EQ(driver.writeMemoryBuffer(block, 0, 64, host.data()), 64u) << "the first goes through";
    EXPECT_EQ(driver.writeMemoryBuffer(block, 0, 64, host.data()), failedTransfer);
    EXPECT_EQ(driver.writeMemoryBuffer(block, 0, 64, host.data()), 64u) << "once only";
    driver.shortenTransfer(DriverCall::ReadMemory, 1, 10);
    EXPECT_EQ(driver.readMemoryBuffer(block, 0, 64, host.data()), 10u);
    driver.failCall(DriverCall::ReadMemory, 1);
    EXPECT_EQ(driver.readMemoryBuffer(block, 0, 64, host.data()), failedTransfer);
    driver.failCall(DriverCall::AllocateHostMemory, 1);
    EXPECT_EQ(driver.allocateHostMemory(&buffer, 16), StatusCode::Driver_FailedToAllocateHostMemory);
    driver.failCall(DriverCall::AllocateModelMemory, 1);
    EXPECT_EQ(driver.allocateModelMemory(16, &address, 0),
              bellmir ? StatusCode::Driver_FailedToAllocateModelMemory : StatusCode::BadAlloc);
    driver.failCall(DriverCall::FreeModelMemory, 1);
    EXPECT_EQ(driver.freeModelMemory(block), StatusCode::Driver_FailedToFreeModelMemory);
    driver.failCall(DriverCall::PostInfer, 1);
    EXPECT_EQ(driver.postInfer({core}), StatusCode::Driver_FailedToPostInfer);
    driver.failCall(DriverCall::LockCore, 1);
    EXPECT_EQ(driver.lockCore({core}, &locked, 0, &previous, &id), StatusCode::Driver_FailedToLockCore);
    ASSERT_EQ(driver.lockCore({core}, &locked, 0, &previous, &id), StatusCode::OK);
    driver.failCall(DriverCall::UnlockCore, 1);
    EXPECT_EQ(driver.unlockCore(core, 0), StatusCode::Driver_FailedToUnlockCore);
    EXPECT_EQ(driver.unlockCore(core, 0), StatusCode::OK) << "the claim was kept";
    driver.failCall(DriverCall::GetMappedMemory, 1);
    EXPECT_EQ(driver.getMappedMemory(block, 16, mapped), nullptr);
    EXPECT_NE(mapped, StatusCode::OK);
    driver.failCall(DriverCall::SyncMappedMemory, 1);
    EXPECT_EQ(driver.syncMappedMemory(block, 0, 16, true), StatusCode::Driver_FailedToSyncMappedMemory);
    ASSERT_EQ(driver.postInfer({core}), StatusCode::OK);
    driver.failCall(DriverCall::WaitCore, 1);
    EXPECT_FALSE(driver.waitCore(core, kTimeout, status));
    EXPECT_TRUE(driver.waitCore(core, kTimeout, status));
    EXPECT_EQ(driver.callCount(DriverCall::WaitCore), 2u);
    EXPECT_EQ(driver.callCount(DriverCall::WriteMemory), 3u);
    EXPECT_EQ(driver.freeModelMemory(block), StatusCode::OK);
  }
}

// The register road a polling device takes: 8, 1, 0 on the control
// register start the core; bit 15 of the status register reports the end.
TEST(CardDriverTest, ControlRegisterWritesStartTheCore) {
  EmulatedAccelerator emulated("tarsa-rb", {.interrupts = false});
  auto& card = emulated.card();
  auto& driver = emulated.cardDriver();
  uint64_t in = 0, out = 0;
  ASSERT_EQ(driver.allocateModelMemory(16, &in, 0), StatusCode::OK);
  ASSERT_EQ(driver.allocateModelMemory(sizeof(emu::programs::EchoRecord), &out, 0), StatusCode::OK);
  const uint64_t status = 0x10301200, control = 0x10301208;  // cluster1 core2
  card.attachProgram(c12, emu::programs::addOne(in, out, 16));
  constexpr auto kLatency = std::chrono::milliseconds(30);
  card.setLatency(c12, kLatency);
  const std::vector<uint8_t> input(16, 41);
  ASSERT_TRUE(card.write(in, input.data(), 16));

  EXPECT_FALSE(driver.waitCore(c12, 0, status)) << "not started";
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t word : {8u, 1u, 0u}) ASSERT_EQ(driver.writeRegister32(control, word), 4u);
  EXPECT_EQ(card.runCount(c12), 1u);
  const uint32_t early = driver.readRegister32(status);
  // Only a read that surely came before the latency ran out may see the run going.
  if (std::chrono::steady_clock::now() - start < kLatency) {
    EXPECT_EQ(early & 0x8000, 0u) << "still running";
  }
  EXPECT_TRUE(driver.waitCore(c12, kTimeout, status));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kLatency);
  uint8_t back[16];
  ASSERT_TRUE(card.read(out, back, 16));
  EXPECT_EQ(back[15], 42);

  // Through the command queue: 0x80 on control, then 0xC1, the address and 0
  // on the command register; the program sees the address.
  card.attachProgram(c12, emu::programs::echo(out));
  card.setLatency(c12, std::chrono::microseconds(0));
  ASSERT_EQ(driver.postInferCQ({c12}, 0x1234000), StatusCode::OK);
  EXPECT_TRUE(driver.waitCore(c12, kTimeout, status));
  emu::programs::EchoRecord record;
  ASSERT_TRUE(card.read(out, &record, sizeof record));
  EXPECT_EQ(record.commandQueueAddress, 0x1234000u);
  EXPECT_EQ(record.runIndex, 2u);

  // Stopping clears the status word.
  ASSERT_EQ(driver.writeRegister32(control, 8), 4u);
  EXPECT_EQ(driver.readRegister32(status), 0u);
  EXPECT_EQ(driver.freeModelMemory(in), StatusCode::OK);
  EXPECT_EQ(driver.freeModelMemory(out), StatusCode::OK);
}

// The road of a device that maps the register file and writes it directly:
// the card takes the words when it is serviced.
TEST(CardDriverTest, RegisterFileWordsAreTakenWhenServiced) {
  EmulatedAccelerator emulated("tarsa-rb");
  auto& card = emulated.card();
  auto& driver = emulated.cardDriver();
  uint64_t in = 0, out = 0;
  ASSERT_EQ(driver.allocateModelMemory(16, &in, 0), StatusCode::OK);
  ASSERT_EQ(driver.allocateModelMemory(16, &out, 0), StatusCode::OK);
  card.attachProgram(c01, emu::programs::addOne(in, out, 16));
  const std::vector<uint8_t> input(16, 0xFF);
  ASSERT_TRUE(card.write(in, input.data(), 16));

  auto* window = reinterpret_cast<uint32_t*>(card.memory().hostPointer(0x10300000, 0x3000));
  ASSERT_NE(window, nullptr);
  uint32_t* control = window + (0x108 / 4);  // cluster0 core1
  uint32_t* status = window + (0x100 / 4);
  EXPECT_EQ(__atomic_load_n(control, __ATOMIC_ACQUIRE), emu::CardModel::kControlTaken);

  // Only the last word between two services counts: 8 then 1 then 0 starts once.
  for (uint32_t word : {8u, 1u, 0u}) __atomic_store_n(control, word, __ATOMIC_RELEASE);
  EXPECT_EQ(card.runCount(c01), 0u);
  card.serviceRegisters();
  EXPECT_EQ(card.runCount(c01), 1u);
  EXPECT_EQ(__atomic_load_n(control, __ATOMIC_ACQUIRE), emu::CardModel::kControlTaken);
  card.serviceRegisters();
  EXPECT_EQ(card.runCount(c01), 1u) << "a taken word does not start again";
  EXPECT_EQ(__atomic_load_n(status, __ATOMIC_ACQUIRE) & 0x8000, 0x8000u);
  uint8_t back[16];
  ASSERT_TRUE(card.read(out, back, 16));
  EXPECT_EQ(back[0], 0);

  // A stop word clears the status; the end of a run with latency shows in
  // the status word once the card is serviced after it.
  __atomic_store_n(control, 8u, __ATOMIC_RELEASE);
  card.serviceRegisters();
  EXPECT_EQ(__atomic_load_n(status, __ATOMIC_ACQUIRE), 0u);
  constexpr auto kLatency = std::chrono::milliseconds(30);
  card.setLatency(c01, kLatency);
  const auto start = std::chrono::steady_clock::now();
  __atomic_store_n(control, 0u, __ATOMIC_RELEASE);
  card.serviceRegisters();
  const uint32_t early = __atomic_load_n(status, __ATOMIC_ACQUIRE);
  if (std::chrono::steady_clock::now() - start < kLatency) {
    EXPECT_EQ(early, 0u) << "still running";
  }
  // The latency counts from the end of the run's program, a little after
  // the word was taken: on a busy machine, more than a little.
  std::this_thread::sleep_until(start + kLatency + std::chrono::milliseconds(1));
  card.serviceRegisters();
  for (const auto giveUp = start + std::chrono::seconds(5);
       __atomic_load_n(status, __ATOMIC_ACQUIRE) == 0 && std::chrono::steady_clock::now() < giveUp;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    card.serviceRegisters();
  }
  EXPECT_EQ(__atomic_load_n(status, __ATOMIC_ACQUIRE), 0x8000u);
  EXPECT_EQ(card.runCount(c01), 2u);
  EXPECT_EQ(driver.freeModelMemory(in), StatusCode::OK);
  EXPECT_EQ(driver.freeModelMemory(out), StatusCode::OK);
}

TEST(CardDriverTest, StartingACoreTheCardLacksFails) {
  struct Case {
    const char* device;
    std::vector<CoreId> cores;
    StatusCode status;
    std::string message;
  };
  const Case cases[] = {
      {"tarsa-rb", {c00, {Cluster::Cluster0, Core::All}}, StatusCode::Model_NoTargetCores,
       "Unexpected core, 65532"},
      {"tarsa-rb", {}, StatusCode::Driver_FailedToPostInfer, "Failed to post infer command. (retval: -1)"},
      {"bellmir-rb", {c00, c01}, StatusCode::Driver_FailedToPostInfer,
       "Expected exactly one target core, got 2."},
      {"bellmir-rb", {c01}, StatusCode::Driver_FailedToPostInfer, "Failed to post infer command. retval: -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EmulatedAccelerator emulated(c.device);
    zktest::LogCapture logs;
    EXPECT_EQ(emulated.cardDriver().postInfer(c.cores), c.status);
    EXPECT_EQ(logs.messages(err), std::vector<std::string>{c.message});
    EXPECT_EQ(emulated.card().runCount(c00), 0u);
  }
}

TEST(CardDriverTest, SeveralThreadsRunOnSeveralCores) {
  EmulatedAccelerator emulated("tarsa-rb");
  auto& card = emulated.card();
  auto& driver = emulated.cardDriver();
  const std::vector<CoreId> cores = {c00, c01, c12};
  std::vector<uint64_t> ins, outs;
  for (size_t i = 0; i < cores.size(); ++i) {
    uint64_t in = 0, out = 0;
    ASSERT_EQ(driver.allocateModelMemory(32, &in, 0), StatusCode::OK);
    ASSERT_EQ(driver.allocateModelMemory(32, &out, 0), StatusCode::OK);
    card.attachProgram(cores[i], emu::programs::addOne(in, out, 32));
    card.setLatency(cores[i], std::chrono::microseconds(200));
    ins.push_back(in);
    outs.push_back(out);
  }
  std::vector<std::thread> threads;
  for (size_t i = 0; i < cores.size(); ++i) {
    threads.emplace_back([&, i] {
      HostBuffer input(driver, 32), output(driver, 32);
      for (int round = 0; round < 20; ++round) {
        std::memset(input.data(), round + 10 * static_cast<int>(i), 32);
        ASSERT_TRUE(runOnce(driver, cores[i], ins[i], outs[i], input, output));
        EXPECT_EQ(output.data()[31], static_cast<uint8_t>(input.data()[31] + 1));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < cores.size(); ++i) {
    EXPECT_EQ(driver.freeModelMemory(ins[i]), StatusCode::OK);
    EXPECT_EQ(driver.freeModelMemory(outs[i]), StatusCode::OK);
  }
}

// A bellmir block's transfers go through the host's view of it; each is one
// transfer all the same, as on a card whose mapping is its memory. One
// thread writes the bytes of a block again and again while another reads
// them and a third synchronises the view from the card: no write is lost
// (the card holds each one once it returned) and no read sees one half
// done. The writer goes on until the synchronisations have had as many
// turns as it, and the reader one.
TEST(CardDriverTest, BellmirTransfersThroughTheViewAreWhole) {
  EmulatedAccelerator emulated("bellmir-rb");
  auto& card = emulated.card();
  auto& driver = emulated.cardDriver();
  constexpr uint64_t kBytes = 1 << 20;
  constexpr int kTurns = 40;
  constexpr int kMostWrites = 100000;
  uint64_t block = 0;
  ASSERT_EQ(driver.allocateModelMemory(kBytes, &block, 0), StatusCode::OK);
  std::atomic<bool> written{false};
  std::atomic<int> reads{0}, syncs{0}, torn{0}, failed{0};
  // Each write gives the syncer a few more turns at the transfer lock:
  // taking them back to back without a bound, it left the writer waiting
  // tens of seconds for forty turns of its own on two processors.
  constexpr int kSyncsPerWrite = 4;
  std::atomic<int> writesDone{0};
  std::thread reader([&] {
    std::vector<uint8_t> seen(kBytes);
    while (!written.load()) {
      if (driver.readMemoryBuffer(block, 0, kBytes, seen.data()) != kBytes) ++failed;
      else if (std::count(seen.begin(), seen.end(), seen.front()) != static_cast<ptrdiff_t>(kBytes)) ++torn;
      ++reads;
    }
  });
  std::thread syncer([&] {
    while (!written.load()) {
      const int done = writesDone.load();
      if (syncs.load() >= (done + 1) * kSyncsPerWrite) {
        writesDone.wait(done);
        continue;
      }
      if (driver.syncMappedMemory(block, 0, kBytes, false) != StatusCode::OK) ++failed;
      ++syncs;
    }
  });
  int writes = 0, lost = 0;
  std::vector<uint8_t> bytes(kBytes), onCard(kBytes);
  while (writes < kMostWrites && (writes < kTurns || reads.load() < 1 || syncs.load() < kTurns)) {
    std::fill(bytes.begin(), bytes.end(), static_cast<uint8_t>(++writes));
    if (driver.writeMemoryBuffer(block, 0, kBytes, bytes.data()) != kBytes) ++failed;
    if (!card.read(block, onCard.data(), kBytes)) ++failed;
    else if (onCard != bytes) ++lost;
    ++writesDone;
    writesDone.notify_all();
  }
  written = true;
  ++writesDone;
  writesDone.notify_all();
  reader.join();
  syncer.join();
  EXPECT_EQ(lost, 0) << "of " << writes << " writes, beside " << reads.load() << " reads and " << syncs.load()
                     << " synchronisations";
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(driver.freeModelMemory(block), StatusCode::OK);
}

}  // namespace
