// Pinned memory: device memory of a card mapped into the process, handed to
// users, counted while requests use it, and released by its last handle or
// by the accelerator's destruction, whichever comes first.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/acc_impl.h"
#include "device/pinned_memory_impl.h"
#include "emu/card_driver.h"
#include "emu/ledger.h"
#include "emulated_card.h"
#include "log_capture.h"
#include "quenlark/accelerator.h"
#include "quenlark/pinned_memory.h"

namespace {

using emu::DriverCall;
using emu::LedgerKind;
using quenlark::AcceleratorImpl;
using quenlark::PinnedMemory;
using quenlark::PinnedMemoryImpl;
using quenlark::StatusCode;
using zktest::EmulatedAccelerator;

template <typename T>
void expectUnavailable(const PinnedMemory<T>& memory) {
  EXPECT_FALSE(memory.isAvailable());
  EXPECT_EQ(memory.data(), nullptr);
  EXPECT_EQ(memory.size(), 0u);
  EXPECT_TRUE(memory.shape().empty());
}

// Every refusal gives an unavailable buffer (an implementation all the
// same, carrying the shape asked for), says why, and keeps nothing.
TEST(PinnedMemoryAllocation, RefusalsLeaveNothingBehind) {
  struct Case {
    const char* device;
    std::vector<int64_t> shape;
    std::optional<DriverCall> failing;
    StatusCode expected;
    const char* message;
  };
  const Case cases[] = {
      {"tarsa-rb", {2, 3}, {}, StatusCode::Model_IsNotSupportedHardware,
       "Failed to allocate pinned memory - not supported device"},
      {"bellmir-ra-usb", {2, 3}, {}, StatusCode::Model_IsNotSupportedHardware,
       "Failed to allocate pinned memory - not supported device"},
      {"bellmir-rb-usb", {2, 3}, {}, StatusCode::Model_IsNotSupportedHardware,
       "Failed to allocate pinned memory - not supported device"},
      {"bellmir-ra", {1, 0, 3}, {}, StatusCode::Model_ShapeMismatched,
       "Failed to allocate pinned memory - shape must have positive dimensions, got 0"},
      {"bellmir-rb", {4, -2}, {}, StatusCode::Model_ShapeMismatched,
       "Failed to allocate pinned memory - shape must have positive dimensions, got -2"},
      {"bellmir-ra", {1LL << 40, 1LL << 40}, {}, StatusCode::Model_ShapeMismatched,
       "Failed to allocate pinned memory - the shape's byte count does not fit 64 bits"},
      {"bellmir-ra", {2, 3}, DriverCall::AllocateModelMemory, StatusCode::Driver_FailedToAllocateModelMemory,
       "Failed to allocate pinned memory - not enough memory"},
      {"bellmir-rb", {2, 3}, DriverCall::GetMappedMemory, StatusCode::Driver_FailedToBuildCmaIoReq,
       "Failed to allocate pinned memory - mmap failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " " + c.message);
    EmulatedAccelerator acc(c.device);
    if (c.failing) acc.cardDriver().failCall(*c.failing, 1);
    zktest::LogCapture log;
    StatusCode status = StatusCode::OK;
    const PinnedMemory<float> memory = acc.acc().allocatePinnedMemory<float>(c.shape, status);
    EXPECT_EQ(status, c.expected);
    EXPECT_TRUE(log.contains(spdlog::level::err, c.message));
    expectUnavailable(memory);
    ASSERT_NE(memory.getImpl(), nullptr);
    EXPECT_EQ(memory.getImpl()->shape(), c.shape);
    EXPECT_EQ(memory.getImpl()->dataType(), quenlark::DataType::Error);
    EXPECT_EQ(acc.acc().pinnedMemoryCount(), 0u);
    EXPECT_EQ(acc.card().ledger().count(LedgerKind::Block), 0u);
  }
}

// The byte size is the element count (1 for an empty shape) times the
// element's size; the memory is the card's, mapped, and goes back with the
// last of the handles that share it.
TEST(PinnedMemoryAllocation, SizesAndSharedHandles) {
  for (const char* device : {"bellmir-ra", "bellmir-rb"}) {
    SCOPED_TRACE(device);
    EmulatedAccelerator acc(device);
    StatusCode status = StatusCode::InternalError;
    PinnedMemory<float> floats = acc.acc().allocatePinnedMemory<float>({2, 3}, status);
    ASSERT_EQ(status, StatusCode::OK);
    EXPECT_TRUE(floats.isAvailable());
    EXPECT_EQ(floats.size(), 24u);
    EXPECT_EQ(floats.shape(), (std::vector<int64_t>{2, 3}));
    ASSERT_NE(floats.data(), nullptr);
    EXPECT_EQ(floats.getImpl()->dataType(), quenlark::DataType::Float32);
    EXPECT_FALSE(floats.getImpl()->isExternal());

    const PinnedMemory<uint8_t> single = acc.acc().allocatePinnedMemory<uint8_t>({}, status);
    ASSERT_EQ(status, StatusCode::OK);
    EXPECT_EQ(single.size(), 1u);
    EXPECT_EQ(single.getImpl()->dataType(), quenlark::DataType::Uint8);

    // What the host writes reaches the card once synchronised.
    const float values[6] = {1, 2, 3, 4, 5, 6};
    std::memcpy(floats.data(), values, sizeof values);
    const uint64_t address = floats.getImpl()->deviceAddress();
    ASSERT_EQ(acc.driver().syncMappedMemory(address, 0, 24, true), StatusCode::OK);
    float back[6] = {};
    ASSERT_EQ(acc.driver().readMemoryBuffer(address, 0, 24, back), 24u);
    EXPECT_EQ(std::memcmp(back, values, sizeof values), 0);

    EXPECT_EQ(acc.acc().pinnedMemoryCount(), 2u);
    EXPECT_EQ(acc.card().ledger().count(LedgerKind::Block), 2u);
    {
      PinnedMemory<float> copy = floats;
      floats = PinnedMemory<float>();
      expectUnavailable(floats);
      EXPECT_EQ(copy.data()[5], 6.0f);
      EXPECT_EQ(acc.card().ledger().count(LedgerKind::Block), 2u);
    }
    EXPECT_EQ(acc.acc().pinnedMemoryCount(), 1u);
    EXPECT_EQ(acc.card().ledger().count(LedgerKind::Block), 1u);
  }
}

// Memory the caller mapped: reported as given, never synchronised nor
// freed by the runtime.
TEST(PinnedMemoryExternal, TheCallersMemoryAsGiven) {
  float values[4] = {};
  {
    const PinnedMemory<float> memory({4}, 0x5000, values);
    EXPECT_TRUE(memory.isAvailable());
    EXPECT_EQ(memory.data(), values);
    EXPECT_EQ(memory.size(), 16u);
    EXPECT_EQ(memory.shape(), std::vector<int64_t>{4});
    EXPECT_TRUE(memory.getImpl()->isExternal());
    EXPECT_EQ(memory.getImpl()->owner(), nullptr);
    EXPECT_EQ(memory.getImpl()->deviceAddress(), 0x5000u);
  }
  uint8_t bytes[6] = {};
  EXPECT_EQ(PinnedMemory<uint8_t>({2, 3}, 0x6000, bytes).size(), 6u);
  // A negative dimension would make a size no memory has.
  zktest::LogCapture log;
  expectUnavailable(PinnedMemory<float>({4, -1}, 0x5000, values));
  EXPECT_EQ(log.count(spdlog::level::err), 1u);
  expectUnavailable(PinnedMemory<float>());
}

// Several users at once; invalidation returns only once the last has
// released, and no acquisition succeeds after it.
TEST(PinnedMemoryUse, InvalidationWaitsForEveryUser) {
  uint8_t bytes[8] = {};
  const PinnedMemory<uint8_t> memory({8}, 0x7000, bytes);
  PinnedMemoryImpl& impl = *memory.getImpl();
  std::optional<quenlark::PinnedMemoryGuard> first(impl.acquire());
  std::optional<quenlark::PinnedMemoryGuard> second(impl.acquire());
  ASSERT_TRUE(first->acquired());
  ASSERT_TRUE(second->acquired());
  EXPECT_EQ(impl.userCount(), 2u);

  std::atomic<bool> invalidated{false};
  std::thread invalidating([&] {
    impl.invalidate();
    invalidated = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(invalidated);
  first.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(invalidated);
  second.reset();
  invalidating.join();
  EXPECT_TRUE(invalidated);
  EXPECT_FALSE(memory.isAvailable());
  EXPECT_FALSE(impl.tryAcquire());
  EXPECT_FALSE(impl.acquire().acquired());
  EXPECT_EQ(impl.userCount(), 0u);
}

// The last handle going waits for the request that holds the buffer before
// the memory goes back to the card.
TEST(PinnedMemoryUse, ReleaseWaitsForTheHolder) {
  EmulatedAccelerator acc("bellmir-ra");
  StatusCode status = StatusCode::InternalError;
  auto memory = std::make_unique<PinnedMemory<float>>(acc.acc().allocatePinnedMemory<float>({16}, status));
  ASSERT_EQ(status, StatusCode::OK);
  std::optional<quenlark::PinnedMemoryGuard> held(memory->getImpl()->acquire());
  ASSERT_TRUE(held->acquired());
  std::atomic<bool> released{false};
  std::thread releasing([&] {
    memory.reset();
    released = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(released);
  EXPECT_EQ(acc.card().ledger().count(LedgerKind::Block), 1u);
  held.reset();
  releasing.join();
  EXPECT_EQ(acc.card().ledger().count(LedgerKind::Block), 0u);
  EXPECT_EQ(acc.acc().pinnedMemoryCount(), 0u);
}

// Destroying the accelerator ends the buffers still alive: a warning counts
// them, every copy reports itself unavailable, and the card holds nothing.
TEST(PinnedMemoryUse, AcceleratorDestructionEndsLiveBuffers) {
  EmulatedAccelerator acc("bellmir-rb");
  StatusCode status = StatusCode::InternalError;
  const PinnedMemory<float> memory = acc.acc().allocatePinnedMemory<float>({2, 2}, status);
  ASSERT_EQ(status, StatusCode::OK);
  const PinnedMemory<float> copy = memory;
  zktest::LogCapture log;
  acc.close();
  EXPECT_TRUE(log.contains(spdlog::level::warn,
                           "Accelerator destroyed with 1 pinned memory buffer(s) still alive; they are no longer "
                           "usable."));
  expectUnavailable(memory);
  expectUnavailable(copy);
}

// Last handles going while the accelerator is destroyed: each buffer is
// freed once, by one side or the other, and the destruction waits for the
// releases under way.
TEST(PinnedMemoryUse, ReleasesRaceTheAcceleratorsEnd) {
  for (int round = 0; round < 20; ++round) {
    EmulatedAccelerator acc(round % 2 == 0 ? "bellmir-ra" : "bellmir-rb");
    std::vector<PinnedMemory<uint8_t>> buffers;
    for (int i = 0; i < 8; ++i) {
      StatusCode status = StatusCode::InternalError;
      buffers.push_back(acc.acc().allocatePinnedMemory<uint8_t>({64}, status));
      ASSERT_EQ(status, StatusCode::OK);
    }
    std::atomic<bool> go{false};
    std::thread dropping([&] {
      while (!go) std::this_thread::yield();
      while (!buffers.empty()) buffers.pop_back();
    });
    go = true;
    // Later and later, so that the last handles go before, during and after
    // the destruction's take-over.
    for (int i = 0; i < round * 100; ++i) std::this_thread::yield();
    acc.close();
    dropping.join();
  }
}

// The exported accelerator forwards to its card.
TEST(PinnedMemoryExported, AcceleratorAllocates) {
  zktest::EmulatedMachine machine;
  machine.addBellmirFile(machine.addCard("bellmir-rb"), 0);
  machine.addTarsaFile(machine.addCard("tarsa-rb"), 0);
  StatusCode status = StatusCode::InternalError;
  std::unique_ptr<quenlark::Accelerator> bellmir = quenlark::Accelerator::create("bellmir-rb", 0, status);
  ASSERT_NE(bellmir, nullptr);
  const PinnedMemory<uint8_t> memory = bellmir->allocatePinnedMemory<uint8_t>({3, 5}, status);
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_EQ(memory.size(), 15u);
  ASSERT_NE(memory.data(), nullptr);
  memory.data()[14] = 7;

  std::unique_ptr<quenlark::Accelerator> tarsa = quenlark::Accelerator::create("tarsa", 0, status);
  ASSERT_NE(tarsa, nullptr);
  expectUnavailable(tarsa->allocatePinnedMemory<float>({3, 5}, status));
  EXPECT_EQ(status, StatusCode::Model_IsNotSupportedHardware);
}

}  // namespace
