// Moving bytes to and from a tarsa card: the internal-RAM window, DMA from
// registered host buffers, positioned reads and writes, the register window,
// host buffers and model memory.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "log_capture.h"
#include "tarsa_test_support.h"

namespace {

using namespace tarsatest;
namespace t = quenlark::tarsa;
using emu::LedgerKind;
using emu::SeamCall;
using spdlog::level::err;


using zktest::HostBuffer;

// Moves bytes between the host and an emulated card along each path of TarsaDevice, and checks
// both the bytes and the path taken. Which path is used depends on the driver version, the size
// and the address: a copy through the mapped internal RAM, a DMA request, or a positioned read or
// write on the file. Request and call counts tell the paths apart, while the card's own memory and
// ledger show the result independently of the device. Failures are injected into the kernel driver
// or the file calls just before the call that should meet them. Memory obtained from a device is
// normally given back before the device is reset, and the last test checks what happens when it is
// not.
class TarsaTransferTest : public TarsaCardTest {
 protected:
  // Stays unchanged when a write is a window copy. Compare it only between two moments of the same
  // device: installing a new file 0 replaces the kernel driver and its count, while the file call
  // count belongs to the shared files.
  uint64_t requestsOut() { return kernel->requestCount(t::kDmaTransfer) + files.callCount(SeamCall::Pwrite); }
};

TEST_F(TarsaTransferTest, SmallWritesIntoTheInternalRamAreWindowCopies) {
  struct Case {
    uint64_t address;
    uint64_t count;
    bool window;
  };
  // The window takes writes of at most 2048 bytes that start at kRam or above and end below
  // 0x11D000000. 0x11CFFFFEF + 16 is 0x11CFFFFFF and qualifies; 0x11CFFFFF0 + 16 is 0x11D000000
  // and does not.
  const std::vector<Case> cases = {
      {kRam, 2048, true},
      {kRam + 0x10000, 1, true},
      {kRam, 2049, false},
      {kRam - 16, 16, false},
      {0x11CFFFFFF - 16, 16, true},  // ends one byte short of the window's end
      {0x11D000000 - 16, 16, false},
  };
  // Both driver versions must choose the window alike. They differ in where the other writes go,
  // to DMA or to a positioned write.
  for (const emu::TarsaCardInfo& info : {dmaCard(), positionedCard()}) {
    files.removeNode("/dev/tarsa0");
    auto device = open(info);
    // Declared after the device, so it is destroyed first and can still give its memory back.
    HostBuffer host(*device, 4096);
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("0x{:x}+{} minor {}", c.address, c.count, info.minor));
      const auto bytes = pattern(c.count, static_cast<uint8_t>(c.address + c.count));
      host.fill(bytes);
      const uint64_t before = requestsOut();
      zktest::LogCapture logs;
      const uint64_t written = device->writeMemoryBuffer(c.address, 0, c.count, host.data());
      // A write that misses the window must cost exactly one request or file call, whichever of
      // the two this card uses.
      EXPECT_EQ(requestsOut(), before + (c.window ? 0 : 1));
      // The bytes of the other writes are not compared: one of them aims below the card's memory
      // and cannot land.
      if (!c.window) continue;
      EXPECT_EQ(written, c.count);
      // The card's own view of the window, gaps between regions included.
      const uint8_t* onCard = card.memory().hostPointer(c.address, c.count);
      ASSERT_NE(onCard, nullptr);
      EXPECT_EQ(std::vector<uint8_t>(onCard, onCard + c.count), bytes);
    }
    // Reads never use the window.
    const uint64_t before = requestsOut() + files.callCount(SeamCall::Pread);
    EXPECT_EQ(device->readMemoryBuffer(kRam, 0, 16, host.data()), 16u);
    EXPECT_EQ(requestsOut() + files.callCount(SeamCall::Pread), before + 1);
    // Of the writes that miss the window, the one below the card's first
    // memory misses every region; the one at the window's end lies in the
    // last core's SRAM, which runs on up to device memory.
    const auto faults = machine.takeFaults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].address, kRam - 16);
  }
}

TEST_F(TarsaTransferTest, TransfersReachTheRightAddressByDmaOrPositionedIo) {
  struct Case {
    emu::TarsaCardInfo info;
    bool dma;
  };
  for (const Case& c : {Case{dmaCard(), true}, Case{positionedCard(), false}}) {
    SCOPED_TRACE(c.dma ? "dma" : "positioned");
    files.removeNode("/dev/tarsa0");
    auto device = open(c.info);
    uint64_t block = 0;
    ASSERT_EQ(device->allocateModelMemory(0x40000, &block, 0), StatusCode::OK);
    {
      // The inner scope ends the buffer's life, and with it the DMA registration, before the
      // device is reset below.
      HostBuffer host(*device, 0x20000);
      EXPECT_EQ(card.ledger().count(LedgerKind::DmaRegistration), c.dma ? 1u : 0u);
      const auto bytes = pattern(0x20000, 3);
      host.fill(bytes);

      const uint64_t dmaBefore = kernel->requestCount(t::kDmaTransfer);
      const uint64_t pwriteBefore = files.callCount(SeamCall::Pwrite);
      // 0x20000 bytes from offset 0x1000 end at 0x21000, inside the block of 0x40000. The size is
      // far above the window limit, so the write has to use the card's own path.
      EXPECT_EQ(device->writeMemoryBuffer(block, 0x1000, bytes.size(), host.data()), bytes.size());
      EXPECT_EQ(kernel->requestCount(t::kDmaTransfer) - dmaBefore, c.dma ? 1u : 0u);
      EXPECT_EQ(files.callCount(SeamCall::Pwrite) - pwriteBefore, c.dma ? 0u : 1u);

      // The offset is added to the base: read back through the card.
      std::vector<uint8_t> back(bytes.size());
      ASSERT_TRUE(card.read(block + 0x1000, back.data(), back.size()));
      EXPECT_EQ(back, bytes);

      // And the other way: bytes the card holds come back through the device.
      const auto other = pattern(0x8000, 99);
      ASSERT_TRUE(card.write(block + 0x30000, other.data(), other.size()));
      // Cleared first, so that bytes left from the write cannot pass for a successful read.
      std::memset(host.data(), 0, 0x20000);
      EXPECT_EQ(device->readMemoryBuffer(block + 0x30000, 0, other.size(), host.data()), other.size());
      EXPECT_EQ(std::vector<uint8_t>(host.data(), host.data() + other.size()), other);

      // A window copy is seen by a read through the kernel driver.
      const auto small = pattern(512, 42);
      host.fill(small);
      // 512 bytes are few enough for a window copy. Base and offset are split differently in the
      // read below, but both add up to kRam + 0x800100.
      EXPECT_EQ(device->writeMemoryBuffer(kRam + 0x800000, 0x100, small.size(), host.data()), small.size());
      std::memset(host.data(), 0, small.size());
      EXPECT_EQ(device->readMemoryBuffer(kRam + 0x800100, 0, small.size(), host.data()), small.size());
      EXPECT_EQ(std::vector<uint8_t>(host.data(), host.data() + small.size()), small);

      // A transfer of no bytes returns 0, the same value as a failed one, so callers cannot tell
      // them apart by the count.
      EXPECT_EQ(device->writeMemoryBuffer(block, 0, 0, host.data()), 0u);
      EXPECT_EQ(device->readMemoryBuffer(block, 0, 0, host.data()), 0u);
    }
    EXPECT_EQ(device->freeModelMemory(block), StatusCode::OK);
    device.reset();
    expectNothingHeld();
  }
}

TEST_F(TarsaTransferTest, DmaNeedsTheStartOfARegisteredBufferAndASucceedingRequest) {
  auto device = open(dmaCard());
  uint64_t block = 0;
  ASSERT_EQ(device->allocateModelMemory(0x10000, &block, 0), StatusCode::OK);
  {
    HostBuffer host(*device, 0x4000);
    std::vector<uint8_t> unregistered(64);
    struct Case {
      std::string name;
      uint8_t* host;
      bool write;
      // Zero arms no failure: the first two cases have to be refused on the buffer's address
      // alone.
      unsigned long failingRequest;
      std::string message;
    };
    // A buffer is found by its start address, so a pointer 64 bytes into a registered one is
    // refused like a foreign one. The failing requests report the sum of base and offset, the size
    // 64 as 0x40, and EIO as 5.
    const std::vector<Case> cases = {
        {"middle of a buffer", host.data() + 64, true, 0,
         fmt::format("Buffer 0x{:x} is not DMA-registered.", reinterpret_cast<uintptr_t>(host.data() + 64))},
        {"foreign buffer", unregistered.data(), false, 0,
         fmt::format("Buffer 0x{:x} is not DMA-registered.", reinterpret_cast<uintptr_t>(unregistered.data()))},
        {"failing write", host.data(), true, t::kDmaTransfer,
         fmt::format("DMA write failed (dev_addr: 0x{:x}, size: 0x40, user_ptr: 0x{:x}, errno: 5)", block + 0x100,
                     reinterpret_cast<uintptr_t>(host.data()))},
        {"failing read", host.data(), false, t::kDmaTransfer,
         fmt::format("DMA read failed (dev_addr: 0x{:x}, size: 0x40, user_ptr: 0x{:x}, errno: 5)", block + 0x100,
                     reinterpret_cast<uintptr_t>(host.data()))},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.failingRequest != 0) kernel->failRequest(c.failingRequest, 1, EIO);
      zktest::LogCapture logs;
      // The block is outside the internal RAM, so even these 64 bytes need DMA. A refused or
      // failed transfer counts as nothing moved.
      const uint64_t moved = c.write ? device->writeMemoryBuffer(block, 0x100, 64, c.host)
                                     : device->readMemoryBuffer(block, 0x100, 64, c.host);
      EXPECT_EQ(moved, 0u);
      EXPECT_EQ(logs.messages(err), std::vector<std::string>{c.message});
    }
  }
  EXPECT_EQ(device->freeModelMemory(block), StatusCode::OK);
  device.reset();
  expectNothingHeld();
}

TEST_F(TarsaTransferTest, PositionedIoRetriesInterruptionsAndReportsWhatMoved) {
  auto device = open(positionedCard());
  uint64_t block = 0;
  ASSERT_EQ(device->allocateModelMemory(0x10000, &block, 0), StatusCode::OK);
  struct Case {
    std::string name;
    SeamCall call;
    std::vector<std::pair<int, size_t>> injections;  // (error or 0 for a short call, bytes) per call from now
    uint64_t expected;
    std::string message;  // "{}" stands for the block address
  };
  // Transfers go on from where a short call stopped: after 100 and 1000 bytes a third call writes
  // the remaining 2996. An error ends the loop, and the bytes moved so far are returned. An empty
  // call means different things by direction: for a read it is the end of the data and not an
  // error, for a write it is a failure with errno 0.
  const std::vector<Case> cases = {
      {"write interrupted", SeamCall::Pwrite, {{EINTR, 0}, {EINTR, 0}}, 4096, ""},
      {"write short", SeamCall::Pwrite, {{0, 100}, {0, 1000}}, 4096, ""},
      {"write failing", SeamCall::Pwrite, {{EIO, 0}}, 0, "Failed to write memory buffer @ 0x{:x} (errno: 5)"},
      {"write short then failing", SeamCall::Pwrite, {{0, 100}, {EIO, 0}}, 100,
       "Failed to write memory buffer @ 0x{:x} (errno: 5)"},
      // A call that writes nothing is not tried again: it would be for ever.
      {"write of nothing", SeamCall::Pwrite, {{0, 0}}, 0, "Failed to write memory buffer @ 0x{:x} (errno: 0)"},
      {"read interrupted", SeamCall::Pread, {{EINTR, 0}}, 4096, ""},
      {"read short", SeamCall::Pread, {{0, 4000}}, 4096, ""},
      {"read failing after a short call", SeamCall::Pread, {{0, 96}, {EFAULT, 0}}, 96,
       "Failed to read memory buffer @ 0x{:x} (errno: 14)"},
      {"read at the end of the data", SeamCall::Pread, {{0, 500}, {0, 0}}, 500, ""},
  };
  // An ordinary vector will do, because positioned transfers need no registered buffer. 4096 bytes
  // are also above the limit for window copies.
  std::vector<uint8_t> host = pattern(4096, 17);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Zeroes the block so that bytes of an earlier case cannot be taken for those of this one.
    ASSERT_TRUE(card.write(block, std::vector<uint8_t>(4096, 0).data(), 4096));
    const auto bytes = pattern(4096, static_cast<uint8_t>(c.name.size()));
    if (c.call == SeamCall::Pread) {
      ASSERT_TRUE(card.write(block, bytes.data(), bytes.size()));
    }
    host = c.call == SeamCall::Pwrite ? bytes : std::vector<uint8_t>(4096, 0);
    // Entry i applies to call i + 1 from now: for a short write then an error, call 1 moves 100
    // bytes and call 2 fails with EIO. Calls past the list run normally.
    for (size_t i = 0; i < c.injections.size(); ++i) {
      const auto [error, size] = c.injections[i];
      if (error != 0)
        files.failCall(c.call, i + 1, error);
      else
        files.shortenTransfer(c.call, i + 1, size);
    }
    zktest::LogCapture logs;
    const uint64_t moved = c.call == SeamCall::Pwrite ? device->writeMemoryBuffer(block, 0, 4096, host.data())
                                                      : device->readMemoryBuffer(block, 0, 4096, host.data());
    EXPECT_EQ(moved, c.expected);
    EXPECT_EQ(logs.messages(err), c.message.empty() ? std::vector<std::string>{}
                                                    : std::vector<std::string>{fmt::format(
                                                          fmt::runtime(c.message), block)});
    // What was reported as moved is what moved.
    std::vector<uint8_t> onCard(4096);
    ASSERT_TRUE(card.read(block, onCard.data(), onCard.size()));
    // A write is judged by what the card holds, a read by what arrived in the host buffer. Only
    // the reported number of bytes is compared, 100 in the case that fails after a short call.
    const std::vector<uint8_t>& landed = c.call == SeamCall::Pwrite ? onCard : host;
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + static_cast<long>(moved), landed.begin()));
  }
  EXPECT_EQ(device->freeModelMemory(block), StatusCode::OK);
  device.reset();
  expectNothingHeld();
}

TEST_F(TarsaTransferTest, RegistersAreWholeWordsInsideTheWindow) {
  auto device = open();
  struct Case {
    uint64_t address;
    bool inside;
  };
  // 0x10302FFD to 0x10302FFF would reach past the end of the mapping.
  for (const Case& c : {Case{0x10300000, true}, Case{0x1030206C, true}, Case{0x10302FFC, true},
                        Case{0x10303000, false}, Case{0x10302FFD, false}, Case{0x10302FFF, false},
                        Case{0x102FFFFC, false}, Case{0x10300002, false}, Case{0x1000000010300000, false}}) {
    SCOPED_TRACE(fmt::format("0x{:x}", c.address));
    zktest::LogCapture logs;
    // Multiplying by an odd number and keeping 32 bits gives addresses with different low halves
    // different values, so a word that lands in the wrong register shows.
    const uint32_t value = static_cast<uint32_t>(c.address * 2654435761u);
    EXPECT_EQ(device->writeRegister32(c.address, value), c.inside ? 4u : 0u);
    // A refused read has no status of its own: it returns all ones, which a register could hold as
    // well. The log message tells the two apart.
    EXPECT_EQ(device->readRegister32(c.address), c.inside ? value : 0xFFFFFFFF);
    if (c.inside) {
      uint32_t onCard = 0;
      ASSERT_TRUE(card.read(c.address, &onCard, 4));
      EXPECT_EQ(onCard, value);
      EXPECT_TRUE(logs.messages(err).empty());
    } else {
      const std::string message = fmt::format("Unexpected address, 0x{:x}", c.address);
      // Two messages, one from the write and one from the read.
      EXPECT_EQ(logs.messages(err), (std::vector<std::string>{message, message}));
    }
  }
}

TEST_F(TarsaTransferTest, HostBuffersAreRegisteredForDmaOnce) {
  auto device = open(dmaCard());
  void* buffer = nullptr;
  ASSERT_EQ(device->allocateHostMemory(&buffer, 0x3000), StatusCode::OK);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 4096, 0u);
  // The ledger knows a registration by the buffer's host address.
  EXPECT_TRUE(card.ledger().holds(LedgerKind::DmaRegistration, reinterpret_cast<uintptr_t>(buffer)));
  EXPECT_EQ(device->freeHostMemory(buffer), StatusCode::OK);
  EXPECT_EQ(card.ledger().count(LedgerKind::DmaRegistration), 0u);

  // Never registered here, or freed already: left alone.
  std::vector<uint8_t> foreign(16);
  // The address is looked up among the buffers this device handed out; without a match nothing is
  // released and the call fails. The null pointer below is treated the same way, unlike with
  // std::free.
  EXPECT_EQ(device->freeHostMemory(foreign.data()), StatusCode::Driver_FailedToFreeHostMemory);
  EXPECT_EQ(device->freeHostMemory(nullptr), StatusCode::Driver_FailedToFreeHostMemory);

  {
    kernel->failRequest(t::kRegisterDmaBuffer, 1, ENOMEM);
    zktest::LogCapture logs;
    // Starts as a pointer that is not null, to show that a failed allocation clears it.
    void* refused = reinterpret_cast<void*>(1);
    EXPECT_EQ(device->allocateHostMemory(&refused, 0x2000), StatusCode::Driver_FailedToAllocateHostMemory);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(logs.messages(err), std::vector<std::string>{"DMA allocation failed (size: 0x2000, errno: 12)."});
  }
  {
    ASSERT_EQ(device->allocateHostMemory(&buffer, 0x1000), StatusCode::OK);
    const uintptr_t address = reinterpret_cast<uintptr_t>(buffer);
    // Fails one unregister request only, so that the later try with the same buffer can succeed.
    kernel->failRequest(t::kUnregisterDmaBuffer, 1, EIO);
    zktest::LogCapture logs;
    EXPECT_EQ(device->freeHostMemory(buffer), StatusCode::Driver_FailedToFreeHostMemory);
    EXPECT_EQ(logs.messages(err),
              std::vector<std::string>{fmt::format("DMA free ioctl failed (ptr: 0x{:x}, errno: 5).", address)});
    EXPECT_EQ(logs.messages(spdlog::level::warn),
              std::vector<std::string>{
                  fmt::format("Host buffer 0x{:x} is kept: the card may still write into it.", address)});
    // Still registered with the kernel, so still the card's to write into:
    // the buffer was not freed (the sanitizer build would see a write into
    // freed memory), and it still takes part in transfers.
    EXPECT_TRUE(card.ledger().holds(LedgerKind::DmaRegistration, address));
    uint64_t block = 0;
    ASSERT_EQ(device->allocateModelMemory(0x1000, &block, 0), StatusCode::OK);
    const auto bytes = pattern(0x1000, 5);
    ASSERT_TRUE(card.write(block, bytes.data(), bytes.size()));
    EXPECT_EQ(device->readMemoryBuffer(block, 0, bytes.size(), buffer), bytes.size());
    EXPECT_EQ(std::memcmp(buffer, bytes.data(), bytes.size()), 0);
    EXPECT_EQ(device->freeModelMemory(block), StatusCode::OK);
    // Once the registration can be removed, the buffer goes.
    EXPECT_EQ(device->freeHostMemory(buffer), StatusCode::OK);
    EXPECT_FALSE(card.ledger().holds(LedgerKind::DmaRegistration, address));
    // After the successful free the record is gone, so a repeated free is refused by its address
    // instead of releasing the memory twice.
    EXPECT_EQ(device->freeHostMemory(buffer), StatusCode::Driver_FailedToFreeHostMemory);
  }
  device.reset();
  // The second try removed the registration: nothing was left to the kernel.
  EXPECT_EQ(card.ledger().leftToKernel(LedgerKind::DmaRegistration), 0u);
  expectNothingHeld();

  // Up to 1.12.0 buffers are plain aligned memory.
  files.removeNode("/dev/tarsa0");
  device = open(positionedCard());
  ASSERT_EQ(device->allocateHostMemory(&buffer, 0x1000), StatusCode::OK);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 4096, 0u);
  // Opening the new file replaced the driver object, so this count starts at zero and the
  // registrations made above are not in it.
  EXPECT_EQ(kernel->requestCount(t::kRegisterDmaBuffer), 0u);
  EXPECT_EQ(device->freeHostMemory(buffer), StatusCode::OK);
  device.reset();
  expectNothingHeld();
}

TEST_F(TarsaTransferTest, ModelMemoryIsAllocatedAndFreedByRequest) {
  auto device = open();
  uint64_t any = 0;
  // An address of 0 leaves the choice to the driver. The alignment is passed as a shift: 12 stands
  // for 1 << 12 = 4096 bytes.
  ASSERT_EQ(device->allocateModelMemory(5000, &any, 0), StatusCode::OK);
  EXPECT_EQ(kernel->lastAlignmentShift(), 12);
  EXPECT_EQ(any % 4096, 0u);
  EXPECT_TRUE(card.findBlock(any, 5000).has_value());

  const uint64_t wanted = 0xA00000000;
  uint64_t fixed = 0;
  // An address other than 0 asks for exactly that place. The block has to start there, and a later
  // request for the same address fails while it is held.
  ASSERT_EQ(device->allocateModelMemory(0x100000, &fixed, wanted), StatusCode::OK);
  EXPECT_EQ(fixed, wanted);

  {
    zktest::LogCapture logs;
    // A value that no allocation would return, to show that the output is left alone on failure.
    // allocateHostMemory behaves differently and clears its pointer.
    uint64_t untouched = 77;
    // Taken already; and far more than the card holds. Both silent.
    EXPECT_EQ(device->allocateModelMemory(4096, &untouched, wanted), StatusCode::BadAlloc);
    EXPECT_EQ(device->allocateModelMemory(uint64_t{1} << 40, &untouched, 0), StatusCode::BadAlloc);
    EXPECT_EQ(untouched, 77u);
    EXPECT_TRUE(logs.records().empty());
  }
  {
    zktest::LogCapture logs;
    // The address lies inside the first block, as 4096 is less than 5000, but a block can be freed
    // by its start address only.
    EXPECT_EQ(device->freeModelMemory(any + 4096), StatusCode::Driver_FailedToFreeModelMemory);
    EXPECT_EQ(logs.messages(err), std::vector<std::string>{
                                      fmt::format("Trying to free not-allocated memory address 0x{:x}", any + 4096)});
  }
  {
    // The record must outlive a failed request. If it were dropped, the block could not be freed
    // through this device any more.
    kernel->failRequest(t::kFreeMemory, 1, EIO);
    zktest::LogCapture logs;
    EXPECT_EQ(device->freeModelMemory(fixed), StatusCode::Driver_FailedToFreeModelMemory);
    EXPECT_EQ(logs.messages(err), std::vector<std::string>{fmt::format("Failed to free 0x{:x}", fixed)});
    // Kept, so a second try with the same record succeeds.
    EXPECT_EQ(device->freeModelMemory(fixed), StatusCode::OK);
  }
  // Model memory is never mapped into the process on this card.
  StatusCode mapped = StatusCode::OK;
  EXPECT_EQ(device->getMappedMemory(any, 5000, mapped), nullptr);
  EXPECT_EQ(mapped, StatusCode::Driver_WrongBaseAddress);
  // Syncing succeeds although there is no mapping, so callers can use the same sequence without
  // asking whether the memory is mapped.
  EXPECT_EQ(device->syncMappedMemory(any, 0, 5000, true), StatusCode::OK);

  EXPECT_EQ(device->freeModelMemory(any), StatusCode::OK);
  EXPECT_EQ(device->freeModelMemory(any), StatusCode::Driver_FailedToFreeModelMemory);
  device.reset();
  expectNothingHeld();
}

TEST_F(TarsaTransferTest, BlocksAndRegistrationsStillHeldAreLeftToTheKernel) {
  auto device = open(dmaCard());
  uint64_t block = 0;
  ASSERT_EQ(device->allocateModelMemory(4096, &block, 0), StatusCode::OK);
  void* buffer = nullptr;
  ASSERT_EQ(device->allocateHostMemory(&buffer, 4096), StatusCode::OK);
  // The device goes without the block or the buffer having been freed. Its destructor closes the
  // file and releases neither by a request of its own.
  device.reset();
  // The file and both mappings went with the device; the block and the
  // registration were the kernel's to release with the file, which it did.
  EXPECT_TRUE(card.ledger().empty()) << ::testing::PrintToString(card.ledger().describe());
  // Read after the reset, since the kernel takes over these entries when the file closes. The
  // ledger keeps them apart from what the device released itself.
  EXPECT_EQ(card.ledger().describeLeftToKernel(),
            (std::vector<std::string>{fmt::format("block 0x{:x}: 4096 bytes", block),
                                      fmt::format("DMA registration 0x{:x}: 4096 bytes",
                                                  reinterpret_cast<uintptr_t>(buffer))}));
  EXPECT_FALSE(card.findBlock(block, 1).has_value());
  // The device dropped the registration but not the memory itself, so the test has to free it.
  // This comes after the reset, when the card can no longer write into it.
  std::free(buffer);
  expectNothingHeld();
}

}  // namespace
