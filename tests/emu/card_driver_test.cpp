#include "emu/card_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "emu/address_map.h"
#include "emu/card_model.h"
#include "log_capture.h"

using emu::CardDriver;
using emu::CardModel;
using emu::CoreFate;
using emu::LedgerKind;
using quenlark::CoreId;
using quenlark::StatusCode;

namespace {

constexpr CoreId kErrorCore{quenlark::Cluster::Error, quenlark::Core::Error};
constexpr CoreId kC0Core0{quenlark::Cluster::Cluster0, quenlark::Core::Core0};
constexpr CoreId kC0Core1{quenlark::Cluster::Cluster0, quenlark::Core::Core1};
constexpr CoreId kC1Core2{quenlark::Cluster::Cluster1, quenlark::Core::Core2};
constexpr uint64_t kTimeout = 10000000000ull;  // 10 s

// Adds one to every int8 of `size` bytes at `in` and stores them at `out`.
emu::Program addOne(uint64_t in, uint64_t out, uint64_t size) {
  return [=](emu::ProgramContext& ctx) {
    std::vector<int8_t> bytes(size);
    if (!ctx.card.read(in, bytes.data(), size)) return false;
    for (auto& b : bytes) b = static_cast<int8_t>(b + 1);
    return ctx.card.write(out, bytes.data(), size);
  };
}

class CardDriverTest : public ::testing::Test {
 protected:
  CardDriverTest() : card(emu::addressMapFor("tarsa-rb")), driver(std::make_unique<CardDriver>(card)) {}

  // What a task executor does for one request on one core: claim, write the
  // inputs, start, wait, read the outputs, let go.
  bool runOnce(CoreId core, uint64_t in, uint64_t out, const std::vector<int8_t>& input, std::vector<int8_t>& output,
               uint64_t timeoutNs = kTimeout) {
    CoreId locked = kErrorCore;
    uint64_t previous = 0, id = 0;
    EXPECT_EQ(driver->lockCore({core}, &locked, 0, &previous, &id), StatusCode::OK);
    EXPECT_EQ(locked, core);
    EXPECT_EQ(driver->writeMemoryBuffer(in, 0, input.size(), input.data()), input.size());
    EXPECT_EQ(driver->postInfer({locked}), StatusCode::OK);
    const bool done = driver->waitCore(locked, timeoutNs, 0);
    if (done) {
      EXPECT_EQ(driver->readMemoryBuffer(out, 0, output.size(), output.data()), output.size());
    }
    EXPECT_EQ(driver->unlockCore(locked, 0), StatusCode::OK);
    return done;
  }

  CardModel card;
  std::unique_ptr<CardDriver> driver;
};

TEST_F(CardDriverTest, ProgramTransformsInputsIntoOutputs) {
  uint64_t in = 0, out = 0;
  ASSERT_EQ(driver->allocateModelMemory(0x1000, &in, 0), StatusCode::OK);
  ASSERT_EQ(driver->allocateModelMemory(0x1000, &out, 0), StatusCode::OK);
  card.attachProgram(kC1Core2, addOne(in, out, 64));
  card.setLatency(kC1Core2, std::chrono::milliseconds(5));

  std::vector<int8_t> input(64), output(64, 0);
  for (int i = 0; i < 64; ++i) input[i] = static_cast<int8_t>(i * 5 - 100);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(runOnce(kC1Core2, in, out, input, output));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5));
  for (int i = 0; i < 64; ++i) EXPECT_EQ(output[i], static_cast<int8_t>(input[i] + 1)) << i;
  EXPECT_EQ(card.runCount(kC1Core2), 1u);

  // Teardown as a careful caller does it leaves nothing behind.
  EXPECT_EQ(driver->freeModelMemory(in), StatusCode::OK);
  EXPECT_EQ(driver->freeModelMemory(out), StatusCode::OK);
  driver.reset();
  EXPECT_TRUE(card.ledger().empty()) << ::testing::PrintToString(card.ledger().describe());
  EXPECT_TRUE(card.faults().empty());
}

TEST_F(CardDriverTest, HangingOrFailingCoresDoNotComplete) {
  uint64_t in = 0, out = 0;
  ASSERT_EQ(driver->allocateModelMemory(64, &in, 0), StatusCode::OK);
  ASSERT_EQ(driver->allocateModelMemory(64, &out, 0), StatusCode::OK);
  const struct {
    CoreFate fate;
    const char* message;
  } cases[] = {
      {CoreFate::Hang, "Timeout. (cluster 0x10000, core 0x1)"},
      {CoreFate::Fail, "Failed to wait until done interrupt. (cluster 0x10000, core 0x1)"},
  };
  for (const auto& c : cases) {
    card.attachProgram(kC0Core0, addOne(in, out, 64));
    card.setFate(kC0Core0, c.fate);
    zktest::LogCapture logs;
    std::vector<int8_t> input(64, 7), output(64, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(runOnce(kC0Core0, in, out, input, output, 20000000));  // 20 ms
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(3));
    if (c.fate == CoreFate::Hang) {
      EXPECT_GE(elapsed, std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(logs.contains(spdlog::level::err, c.message));
    // The program did not run: the outputs are as they were.
    std::vector<int8_t> back(64, 1);
    ASSERT_EQ(driver->readMemoryBuffer(out, 0, 64, back.data()), 64u);
    for (int8_t b : back) EXPECT_EQ(b, 0);
  }
  // A program that reports failure fails the run too.
  card.setFate(kC0Core0, CoreFate::Finish);
  card.attachProgram(kC0Core0, [](emu::ProgramContext&) { return false; });
  std::vector<int8_t> input(4), output(4);
  EXPECT_FALSE(runOnce(kC0Core0, in, out, input, output));
  // A core never started times out.
  EXPECT_FALSE(driver->waitCore(kC0Core1, 1000000, 0));
}

TEST_F(CardDriverTest, AccessOutsideEveryRegionFailsAndIsRecorded) {
  zktest::LogCapture logs;
  uint8_t data[16] = {};
  const struct {
    uint64_t base, offset, count;
  } cases[] = {
      {0x0, 0, 16},                 // nothing at the bottom
      {0x100C00000, 0xFFFF8, 16},   // from cluster0 core0's RMEM into the gap after it
      {0xC00000000, 0, 1},          // past the last DDR region
      {UINT64_MAX, 1, 4},           // base + offset wraps
  };
  for (const auto& c : cases) {
    EXPECT_EQ(driver->writeMemoryBuffer(c.base, c.offset, c.count, data), 0u) << std::hex << c.base;
    EXPECT_EQ(driver->readMemoryBuffer(c.base, c.offset, c.count, data), 0u);
  }
  const auto faults = card.faults();
  ASSERT_EQ(faults.size(), 6u) << "the wrapping address never reaches the card";
  EXPECT_EQ(faults[0].address, 0u);
  EXPECT_TRUE(faults[0].write);
  EXPECT_EQ(faults[2].address, 0x100CFFFF8u);
  EXPECT_EQ(faults[2].size, 16u);
  EXPECT_FALSE(faults[5].write);
  EXPECT_EQ(logs.count(spdlog::level::err), 8u);

  // Registers: only aligned words inside the register file.
  EXPECT_EQ(driver->writeRegister32(0x10303000, 1), 0u);
  EXPECT_EQ(driver->readRegister32(0x10302FFE), 0xFFFFFFFFu);
  EXPECT_EQ(driver->writeRegister32(0x1030206C, 0), 4u);
  EXPECT_EQ(driver->readRegister32(0x10302FFC), 0u);
  EXPECT_EQ(card.faults().size(), 8u);

  // Inside a region, a transfer of zero bytes moves nothing.
  EXPECT_EQ(driver->writeMemoryBuffer(0x100800000, 0, 0, data), 0u);
}

TEST_F(CardDriverTest, ModelMemoryBlocks) {
  zktest::LogCapture logs;
  uint64_t a = 0, b = 0, c = 0;
  ASSERT_EQ(driver->allocateModelMemory(100, &a, 0), StatusCode::OK);
  ASSERT_EQ(driver->allocateModelMemory(0x1001, &b, 0), StatusCode::OK);
  EXPECT_EQ(a, 0x800000000u) << "first fit from the start of DDR";
  EXPECT_EQ(b, 0x800001000u) << "blocks are 4096-aligned";
  ASSERT_EQ(driver->allocateModelMemory(16, &c, 0), StatusCode::OK);
  EXPECT_EQ(c, 0x800003000u);
  EXPECT_EQ(card.ledger().count(LedgerKind::Block), 3u);

  // A requested address is granted exactly, when it is free DDR.
  uint64_t fixed = 0;
  ASSERT_EQ(driver->allocateModelMemory(0x100000000, &fixed, 0x900000000), StatusCode::OK);
  EXPECT_EQ(fixed, 0x900000000u);
  for (uint64_t taken : {a, b + 0x800, uint64_t{0x9FFFFF000}, uint64_t{0x100800000}, uint64_t{0xBFFFFF000}}) {
    uint64_t untouched = 5;
    const uint64_t size = taken == 0xBFFFFF000 ? 0x2000 : 0x10;
    EXPECT_EQ(driver->allocateModelMemory(size, &untouched, taken), StatusCode::Driver_FailedToAllocateModelMemory)
        << std::hex << taken;
    EXPECT_EQ(untouched, 5u);
  }

  // Mapped memory is the block's bytes, shared with transfers.
  StatusCode status = StatusCode::InternalError;
  auto* p = static_cast<uint8_t*>(driver->getMappedMemory(b + 0x10, 0xFF1, status));
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_NE(p, nullptr);
  p[0] = 0x42;
  ASSERT_EQ(driver->syncMappedMemory(b, 0x10, 0xFF1, true), StatusCode::OK);
  uint8_t back = 0;
  ASSERT_EQ(driver->readMemoryBuffer(b, 0x10, 1, &back), 1u);
  EXPECT_EQ(back, 0x42);
  EXPECT_EQ(driver->getMappedMemory(b + 0x10, 0xFF2, status), nullptr) << "one byte past the block";
  EXPECT_EQ(status, StatusCode::Driver_WrongBaseAddress);
  EXPECT_EQ(driver->syncMappedMemory(b, 0x10, 0xFF2, false), StatusCode::Driver_FailedToSyncMappedMemory);

  // A block may cross from one core's DDR region into the next and is
  // still mapped in one piece.
  uint64_t across = 0;
  ASSERT_EQ(driver->allocateModelMemory(0x2000, &across, 0x87FFFF000), StatusCode::OK);
  auto* q = static_cast<uint8_t*>(driver->getMappedMemory(across, 0x2000, status));
  ASSERT_EQ(status, StatusCode::OK);
  q[0x1FFF] = 0x24;
  ASSERT_EQ(driver->readMemoryBuffer(0x880000000, 0xFFF, 1, &back), 1u);
  EXPECT_EQ(back, 0x24);
  ASSERT_EQ(driver->freeModelMemory(across), StatusCode::OK);

  // Freed space is found again; a freed address cannot be freed twice.
  ASSERT_EQ(driver->freeModelMemory(b), StatusCode::OK);
  EXPECT_EQ(driver->freeModelMemory(b), StatusCode::Driver_FailedToFreeModelMemory);
  EXPECT_EQ(driver->freeModelMemory(a + 1), StatusCode::Driver_FailedToFreeModelMemory);
  uint64_t again = 0;
  ASSERT_EQ(driver->allocateModelMemory(0x2000, &again, 0), StatusCode::OK);
  EXPECT_EQ(again, 0x800001000u);
  for (uint64_t address : {a, c, fixed, again}) EXPECT_EQ(driver->freeModelMemory(address), StatusCode::OK);
  EXPECT_TRUE(card.ledger().empty());
}

TEST_F(CardDriverTest, ClaimsCarryLockIdsAndAreLedgered) {
  CoreId locked = kErrorCore;
  uint64_t previous = 99, id = 99;
  ASSERT_EQ(driver->lockCore({kC0Core0, kC0Core1}, &locked, 0, &previous, &id), StatusCode::OK);
  EXPECT_EQ(locked, kC0Core0);
  EXPECT_EQ(previous, 0u) << "nobody held the core before";
  const uint64_t first = id;

  ASSERT_EQ(driver->lockCore({kC0Core0, kC0Core1}, &locked, 0, &previous, &id), StatusCode::OK);
  EXPECT_EQ(locked, kC0Core1) << "core0 is held, so core1 is granted";
  EXPECT_EQ(card.ledger().count(LedgerKind::Claim), 2u);

  // A claim that cannot be had fails at once.
  {
    zktest::LogCapture logs;
    locked = kErrorCore;
    EXPECT_EQ(driver->lockCore({kC0Core1, kC0Core0}, &locked, 0, &previous, &id), StatusCode::Driver_FailedToLockCore);
    EXPECT_EQ(locked, kErrorCore);
    EXPECT_EQ(driver->lockCore({}, &locked, 0, &previous, &id), StatusCode::Driver_FailedToLockCore);
    const CoreId unknown{quenlark::Cluster::Cluster0, quenlark::Core::All};
    EXPECT_EQ(driver->lockCore({unknown}, &locked, 0, &previous, &id), StatusCode::Driver_FailedToLockCore);
    EXPECT_EQ(logs.count(spdlog::level::err), 3u);
  }

  // Someone else ran on core0 in between: the previous id tells.
  ASSERT_EQ(driver->unlockCore(kC0Core0, 0), StatusCode::OK);
  ASSERT_EQ(driver->lockCore({kC0Core0}, &locked, 0, &previous, &id), StatusCode::OK);
  EXPECT_EQ(previous, first);
  const uint64_t second = id;
  EXPECT_GT(second, first);
  ASSERT_EQ(driver->unlockCore(kC0Core0, 0), StatusCode::OK);
  ASSERT_TRUE(card.claim(kC0Core0).has_value());  // another user
  ASSERT_TRUE(card.release(kC0Core0));
  ASSERT_EQ(driver->lockCore({kC0Core0}, &locked, 0, &previous, &id), StatusCode::OK);
  EXPECT_NE(previous, second);

  EXPECT_EQ(driver->unlockCore(kC0Core0, 0), StatusCode::OK);
  EXPECT_EQ(driver->unlockCore(kC0Core0, 0), StatusCode::Driver_FailedToUnlockCore);
  EXPECT_EQ(driver->unlockCore(kC0Core1, 0), StatusCode::OK);
  EXPECT_TRUE(card.ledger().empty());
}

TEST_F(CardDriverTest, CoreModesClaimCoreGroups) {
  constexpr CoreId kC0Global{quenlark::Cluster::Cluster0, quenlark::Core::GlobalCore};
  constexpr CoreId kC1Global{quenlark::Cluster::Cluster1, quenlark::Core::GlobalCore};
  constexpr CoreId kC1Core3{quenlark::Cluster::Cluster1, quenlark::Core::Core3};
  std::vector<CoreId> ten;
  for (auto cluster : {quenlark::Cluster::Cluster0, quenlark::Cluster::Cluster1})
    for (auto core : {quenlark::Core::Core0, quenlark::Core::Core1, quenlark::Core::Core2, quenlark::Core::Core3,
                      quenlark::Core::GlobalCore})
      ten.push_back({cluster, core});
  const std::vector<CoreId> globals = {kC0Global, kC1Global};
  zktest::LogCapture logs;
  CoreId locked = kErrorCore;
  uint64_t previous = 0, id = 0;
  const auto claims = [this] { return card.ledger().count(LedgerKind::Claim); };

  // Multi and global-4: one whole cluster per call, reported by its global core.
  for (uint8_t mode : {1, 3}) {
    ASSERT_EQ(driver->lockCore(globals, &locked, mode, &previous, &id), StatusCode::OK);
    EXPECT_EQ(locked, kC0Global);
    EXPECT_EQ(claims(), 5u);
    ASSERT_EQ(driver->lockCore(globals, &locked, mode, &previous, &id), StatusCode::OK);
    EXPECT_EQ(locked, kC1Global);
    EXPECT_EQ(driver->lockCore(globals, &locked, mode, &previous, &id), StatusCode::Driver_FailedToLockCore);
    EXPECT_EQ(driver->unlockCore(kC1Global, mode), StatusCode::OK);
    EXPECT_EQ(claims(), 5u);
    EXPECT_EQ(driver->unlockCore(kC0Global, mode), StatusCode::OK);
    EXPECT_EQ(claims(), 0u);
  }

  // Global: every listed core's cluster at once; each global core's unlock
  // releases its cluster.
  ASSERT_EQ(driver->lockCore(globals, &locked, 2, &previous, &id), StatusCode::OK);
  EXPECT_EQ(locked, kC0Global);
  EXPECT_EQ(claims(), 10u);
  EXPECT_EQ(driver->unlockCore(kC0Global, 2), StatusCode::OK);
  EXPECT_EQ(claims(), 5u);
  EXPECT_TRUE(card.isClaimed(kC1Core3));
  EXPECT_EQ(driver->unlockCore(kC1Global, 2), StatusCode::OK);

  // Global-8: all ten cores in one call, released by one unlock; a claim on
  // any of them meanwhile fails, and one busy core makes the whole call fail.
  ASSERT_EQ(driver->lockCore(ten, &locked, 4, &previous, &id), StatusCode::OK);
  EXPECT_EQ(locked, kC0Global);
  const uint64_t global8 = id;
  EXPECT_EQ(claims(), 10u);
  EXPECT_EQ(driver->lockCore({kC1Core3}, &locked, 0, &previous, &id), StatusCode::Driver_FailedToLockCore);
  EXPECT_EQ(driver->unlockCore(kC0Global, 4), StatusCode::OK);
  EXPECT_EQ(claims(), 0u);
  ASSERT_EQ(driver->lockCore({kC1Core3}, &locked, 0, &previous, &id), StatusCode::OK);
  EXPECT_EQ(previous, global8) << "the core's last claim was the global-8 one";
  EXPECT_EQ(driver->lockCore(ten, &locked, 4, &previous, &id), StatusCode::Driver_FailedToLockCore);
  EXPECT_EQ(claims(), 1u) << "a failed group claim takes nothing";
  EXPECT_EQ(driver->unlockCore(kC1Core3, 0), StatusCode::OK);
  ASSERT_EQ(driver->lockCore(ten, &locked, 4, &previous, &id), StatusCode::OK);
  EXPECT_EQ(previous, 0u) << "the cores' last claims differ, so no common previous claim";
  EXPECT_EQ(driver->unlockCore(kC0Global, 4), StatusCode::OK);

  // Unknown modes and clusters are refused.
  EXPECT_EQ(driver->lockCore(globals, &locked, 5, &previous, &id), StatusCode::Driver_FailedToLockCore);
  EXPECT_TRUE(logs.contains(spdlog::level::err, "Not supported core mode 5 for lock core"));
  const CoreId stray{static_cast<quenlark::Cluster>(0x30000), quenlark::Core::GlobalCore};
  EXPECT_EQ(driver->lockCore({kC0Global, stray}, &locked, 2, &previous, &id), StatusCode::Driver_FailedToLockCore);
  EXPECT_EQ(driver->lockCore({stray}, &locked, 1, &previous, &id), StatusCode::Driver_FailedToLockCore);
  EXPECT_TRUE(card.ledger().empty()) << ::testing::PrintToString(card.ledger().describe());

  // A card whose cluster has no global core reports the listed core.
  emu::CardModel small(emu::addressMapFor("bellmir-rb"));
  CardDriver smallDriver(small);
  ASSERT_EQ(smallDriver.lockCore({kC0Core0}, &locked, 1, &previous, &id), StatusCode::OK);
  EXPECT_EQ(locked, kC0Core0);
  EXPECT_EQ(smallDriver.unlockCore(kC0Core0, 1), StatusCode::OK);
  EXPECT_TRUE(small.ledger().empty());
}

TEST_F(CardDriverTest, LeaksShowInTheLedger) {
  uint64_t block = 0;
  ASSERT_EQ(driver->allocateModelMemory(64, &block, 0), StatusCode::OK);
  ASSERT_EQ(driver->lockCore({kC1Core2}, nullptr, 0, nullptr, nullptr), StatusCode::OK);
  driver.reset();
  EXPECT_EQ(card.ledger().count(LedgerKind::Block), 1u);
  EXPECT_EQ(card.ledger().count(LedgerKind::Claim), 1u);
  const auto lines = card.ledger().describe();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "block 0x800000000: 64 bytes");
  EXPECT_EQ(lines[1], "claim 0x2000000000003: cluster 0x20000 core 0x3");
}

// The register road a polling device takes: 8, 1, 0 on the control
// register start the core; bit 15 of the status register reports the end.
TEST_F(CardDriverTest, ControlRegisterWritesStartTheCore) {
  uint64_t in = 0, out = 0;
  ASSERT_EQ(driver->allocateModelMemory(16, &in, 0), StatusCode::OK);
  ASSERT_EQ(driver->allocateModelMemory(16, &out, 0), StatusCode::OK);
  const uint64_t status = 0x10301200, control = 0x10301208;  // cluster1 core2
  card.attachProgram(kC1Core2, addOne(in, out, 16));
  constexpr auto kLatency = std::chrono::milliseconds(30);
  card.setLatency(kC1Core2, kLatency);
  std::vector<int8_t> input(16, 41);
  ASSERT_EQ(driver->writeMemoryBuffer(in, 0, 16, input.data()), 16u);

  EXPECT_FALSE(driver->Driver::waitCore(kC1Core2, 0, status)) << "not started";
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t word : {8u, 1u, 0u}) ASSERT_EQ(driver->writeRegister32(control, word), 4u);
  EXPECT_EQ(card.runCount(kC1Core2), 1u);
  const uint32_t early = driver->readRegister32(status);
  // Only a read that surely came before the latency ran out may see the run going.
  if (std::chrono::steady_clock::now() - start < kLatency) {
    EXPECT_EQ(early & 0x8000, 0u) << "still running";
  }
  EXPECT_TRUE(driver->Driver::waitCore(kC1Core2, kTimeout, status));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kLatency);
  int8_t back[16];
  ASSERT_EQ(driver->readMemoryBuffer(out, 0, 16, back), 16u);
  EXPECT_EQ(back[15], 42);

  // Through the command queue: 0x80 on control, then 0xC1, the address and 0
  // on the command register; the program sees the address.
  std::atomic<uint32_t> seen{0};
  card.attachProgram(kC1Core2, [&seen](emu::ProgramContext& ctx) {
    seen = ctx.commandQueueAddress;
    return true;
  });
  card.setLatency(kC1Core2, std::chrono::microseconds(0));
  ASSERT_EQ(driver->writeRegister32(control, 0x80), 4u);
  for (uint32_t word : {0x88u, 0xC1u, 0x1234000u, 0u}) ASSERT_EQ(driver->writeRegister32(control + 4, word), 4u);
  EXPECT_TRUE(driver->Driver::waitCore(kC1Core2, kTimeout, status));
  EXPECT_EQ(seen.load(), 0x1234000u);
  EXPECT_EQ(card.runCount(kC1Core2), 2u);

  // Stopping clears the status word.
  ASSERT_EQ(driver->writeRegister32(control, 8), 4u);
  EXPECT_EQ(driver->readRegister32(status), 0u);
  ASSERT_EQ(driver->postInferCQ({kC1Core2}, 0x55000), StatusCode::OK);
  EXPECT_TRUE(driver->waitCore(kC1Core2, kTimeout, status));
  EXPECT_EQ(seen.load(), 0x55000u);
  EXPECT_EQ(driver->freeModelMemory(in), StatusCode::OK);
  EXPECT_EQ(driver->freeModelMemory(out), StatusCode::OK);
}

// The road of a device that maps the register file and writes it directly:
// the card takes the words when it is serviced.
TEST_F(CardDriverTest, MappedRegisterWritesAreTakenWhenServiced) {
  uint64_t in = 0, out = 0;
  ASSERT_EQ(driver->allocateModelMemory(16, &in, 0), StatusCode::OK);
  ASSERT_EQ(driver->allocateModelMemory(16, &out, 0), StatusCode::OK);
  card.attachProgram(kC0Core1, addOne(in, out, 16));
  std::vector<int8_t> input(16, -1);
  ASSERT_EQ(driver->writeMemoryBuffer(in, 0, 16, input.data()), 16u);

  auto* window = reinterpret_cast<uint32_t*>(card.memory().hostPointer(0x10300000, 0x3000));
  ASSERT_NE(window, nullptr);
  uint32_t* control = window + (0x108 / 4);  // cluster0 core1
  uint32_t* status = window + (0x100 / 4);
  EXPECT_EQ(__atomic_load_n(control, __ATOMIC_ACQUIRE), CardModel::kControlTaken);

  // Only the last word between two services counts: 8 then 1 then 0 starts once.
  for (uint32_t word : {8u, 1u, 0u}) __atomic_store_n(control, word, __ATOMIC_RELEASE);
  EXPECT_EQ(card.runCount(kC0Core1), 0u);
  card.serviceRegisters();
  EXPECT_EQ(card.runCount(kC0Core1), 1u);
  EXPECT_EQ(__atomic_load_n(control, __ATOMIC_ACQUIRE), CardModel::kControlTaken);
  card.serviceRegisters();
  EXPECT_EQ(card.runCount(kC0Core1), 1u) << "a taken word does not start again";
  EXPECT_EQ(__atomic_load_n(status, __ATOMIC_ACQUIRE) & 0x8000, 0x8000u);
  int8_t back[16];
  ASSERT_EQ(driver->readMemoryBuffer(out, 0, 16, back), 16u);
  EXPECT_EQ(back[0], 0);

  // A stop word clears the status; the end of a run with latency shows in
  // the mapped status word once the card is serviced after it.
  __atomic_store_n(control, 8u, __ATOMIC_RELEASE);
  card.serviceRegisters();
  EXPECT_EQ(__atomic_load_n(status, __ATOMIC_ACQUIRE), 0u);
  constexpr auto kLatency = std::chrono::milliseconds(30);
  card.setLatency(kC0Core1, kLatency);
  const auto start = std::chrono::steady_clock::now();
  __atomic_store_n(control, 0u, __ATOMIC_RELEASE);
  card.serviceRegisters();
  const uint32_t early = __atomic_load_n(status, __ATOMIC_ACQUIRE);
  if (std::chrono::steady_clock::now() - start < kLatency) {
    EXPECT_EQ(early, 0u) << "still running";
  }
  std::this_thread::sleep_until(start + kLatency + std::chrono::milliseconds(1));
  card.serviceRegisters();
  EXPECT_EQ(__atomic_load_n(status, __ATOMIC_ACQUIRE), 0x8000u);
  EXPECT_EQ(card.runCount(kC0Core1), 2u);
  EXPECT_EQ(driver->freeModelMemory(in), StatusCode::OK);
  EXPECT_EQ(driver->freeModelMemory(out), StatusCode::OK);
}

TEST_F(CardDriverTest, StartingACoreTheCardLacksFails) {
  zktest::LogCapture logs;
  const CoreId unknown{quenlark::Cluster::Error, quenlark::Core::Core0};
  EXPECT_EQ(driver->postInfer({kC0Core0, unknown}), StatusCode::Driver_FailedToPostInfer);
  EXPECT_EQ(driver->postInfer({}), StatusCode::Driver_FailedToPostInfer);
  EXPECT_EQ(logs.count(spdlog::level::err), 2u);
  EXPECT_FALSE(driver->waitCore(unknown, 0, 0));
}

TEST_F(CardDriverTest, SeveralThreadsRunOnSeveralCores) {
  const std::vector<CoreId> cores = {kC0Core0, kC0Core1, kC1Core2};
  std::vector<uint64_t> ins, outs;
  for (size_t i = 0; i < cores.size(); ++i) {
    uint64_t in = 0, out = 0;
    ASSERT_EQ(driver->allocateModelMemory(32, &in, 0), StatusCode::OK);
    ASSERT_EQ(driver->allocateModelMemory(32, &out, 0), StatusCode::OK);
    card.attachProgram(cores[i], addOne(in, out, 32));
    card.setLatency(cores[i], std::chrono::microseconds(200));
    ins.push_back(in);
    outs.push_back(out);
  }
  std::vector<std::thread> threads;
  for (size_t i = 0; i < cores.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        std::vector<int8_t> input(32, static_cast<int8_t>(round + 10 * static_cast<int>(i))), output(32);
        ASSERT_TRUE(runOnce(cores[i], ins[i], outs[i], input, output));
        EXPECT_EQ(output[31], static_cast<int8_t>(input[31] + 1));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < cores.size(); ++i) {
    EXPECT_EQ(driver->freeModelMemory(ins[i]), StatusCode::OK);
    EXPECT_EQ(driver->freeModelMemory(outs[i]), StatusCode::OK);
  }
  EXPECT_TRUE(card.ledger().empty());
}

}  // namespace
