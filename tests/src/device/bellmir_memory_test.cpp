// Model memory and transfers of a bellmir card: mapped (PCIe), by request
// (USB) and on-chip, each checked through another path to the card.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "device/bellmir.h"
#include "bellmir_card.h"
#include "log_capture.h"

namespace {

using quenlark::BellmirDevice;
using quenlark::StatusCode;
using zktest::BellmirCard;
namespace req = quenlark::bellmir;

// The tests allocate blocks through a BellmirDevice, move bytes with its write, read, sync and
// mapping calls, and compare them with what the emulated card holds. Going around the device for
// one side of each comparison keeps a write and a read that are wrong in the same way from hiding
// each other. Failures are injected into the driver or the file calls right before the call they
// should hit, and the card's ledger then tells whether a block or mapping was left behind.
// kAllOnes is what a failed transfer returns in place of its byte count.
constexpr uint64_t kAllOnes = ~uint64_t{0};

// Successive bytes differ by 7 modulo 256, so seed 3 gives 3, 10, 17 and so on. The sequence
// repeats only after 256 bytes, which makes data shifted by a smaller distance visible.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// Reads straight from the card model, not through the device. If that read fails the test is
// marked failed, but the caller still gets n bytes and carries on.
std::vector<uint8_t> cardBytes(emu::CardModel& card, uint64_t address, size_t n) {
  std::vector<uint8_t> v(n);
  EXPECT_TRUE(card.read(address, v.data(), n));
  return v;
}

// The parameter is true for USB and false for PCIe, and it must be given to both the card and the
// device.
class BellmirMemory : public ::testing::TestWithParam<bool> {};

TEST_P(BellmirMemory, WritesReachTheCardAndReadsComeBack) {
  const bool usb = GetParam();
  BellmirCard card("bellmir-rb", usb);
  {
    BellmirDevice device(0, usb);
    ASSERT_TRUE(device.isOpen());
    uint64_t block = 0;
    ASSERT_EQ(device.allocateModelMemory(0x10000, &block, 0x123000), StatusCode::OK);
    EXPECT_GE(block, BellmirDevice::kDdrBase);
    // The address handed out has to be one the card itself knows as a block, not just a number in
    // the right range.
    EXPECT_TRUE(card.card.ledger().holds(emu::LedgerKind::Block, block));

    const auto data = pattern(300, 3);
    EXPECT_EQ(device.writeMemoryBuffer(block, 0x100, data.size(), data.data()), data.size());
    EXPECT_EQ(cardBytes(card.card, block + 0x100, data.size()), data);
    // The base need not be the block's start.
    const auto more = pattern(64, 90);
    // Base and offset simply add up: block + 0x1000 with offset 8 lands at block + 0x1008.
    EXPECT_EQ(device.writeMemoryBuffer(block + 0x1000, 8, more.size(), more.data()), more.size());
    EXPECT_EQ(cardBytes(card.card, block + 0x1008, more.size()), more);

    // What the card holds comes back, also after the card changed it.
    const auto fromCard = pattern(200, 41);
    // Writing behind the device's back shows that a read fetches the card's current bytes rather
    // than a host copy that has gone stale.
    ASSERT_TRUE(card.card.write(block + 0x2000, fromCard.data(), fromCard.size()));
    std::vector<uint8_t> back(200);
    EXPECT_EQ(device.readMemoryBuffer(block + 0x2000, 0, back.size(), back.data()), back.size());
    EXPECT_EQ(back, fromCard);
    back.assign(300, 0);
    EXPECT_EQ(device.readMemoryBuffer(block, 0x100, back.size(), back.data()), back.size());
    EXPECT_EQ(back, data);

    // Count 0 makes no request.
    const uint64_t syncs = card.driver->requestCount(req::kSyncMappedMemory);
    // Both counters are taken before the calls with count 0, so the comparison after them shows
    // whether those calls sent anything.
    const uint64_t writes = card.driver->requestCount(req::kWriteModelMemory);
    EXPECT_EQ(device.writeMemoryBuffer(block, 0, 0, data.data()), 0u);
    EXPECT_EQ(device.readMemoryBuffer(block, 0, 0, back.data()), 0u);
    EXPECT_EQ(card.driver->requestCount(req::kSyncMappedMemory), syncs);
    EXPECT_EQ(card.driver->requestCount(req::kWriteModelMemory), writes);
    // The path follows the bus: copies and synchronisation, or requests.
    EXPECT_EQ(syncs, usb ? 0u : 4u);
    // On PCIe each of the two writes and two reads above needed one synchronisation, which makes
    // 4. On USB the two writes went out as two write requests and nothing was synchronised.
    EXPECT_EQ(writes, usb ? 2u : 0u);

    EXPECT_EQ(device.freeModelMemory(block), StatusCode::OK);
  }
  EXPECT_TRUE(card.card.ledger().empty()) << ::testing::PrintToString(card.card.ledger().describe());
}

TEST_P(BellmirMemory, TransfersOutsideEveryBlockAreRefusedSilently) {
  const bool usb = GetParam();
  BellmirCard card("bellmir-rb", usb);
  BellmirDevice device(0, usb);
  uint64_t block = 0;
  ASSERT_EQ(device.allocateModelMemory(0x1000, &block, 0), StatusCode::OK);
  std::vector<uint8_t> buf(0x200, 0xAB);
  // The block's content is recorded first, so that the check at the end can show that no refused
  // write changed even a part of it.
  const auto before = cardBytes(card.card, block, 0x1000);
  struct Case {
    const char* name;
    uint64_t base;
    uint64_t offset;
    uint64_t count;
  };
  // The block is 0x1000 long, so 0xF00 + 0x200 = 0x1100 is too far whether the 0xF00 comes in the
  // base or the offset. In the last case the offset is 2^64 - 5: adding 16 wraps to 11, so a plain
  // end check would see block + 11 and accept it.
  const std::vector<Case> cases = {
      {"no block there", block + 0x100000, 0, 16},
      {"runs past the end", block + 0xF00, 0, 0x200},
      {"the offset carries it past the end", block, 0xF00, 0x200},
      {"the offset wraps around", block, ~uint64_t{0} - 4, 16},
  };
  zktest::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(device.writeMemoryBuffer(c.base, c.offset, c.count, buf.data()), kAllOnes);
    EXPECT_EQ(device.readMemoryBuffer(c.base, c.offset, c.count, buf.data()), kAllOnes);
    // The explicit synchronisation checks its range by the same rules, but answers with a status
    // rather than with all ones.
    EXPECT_EQ(device.syncMappedMemory(c.base, c.offset, c.count, true), StatusCode::Driver_FailedToBuildCmaIoReq);
  }
  // Nothing may be logged at any level, since the return value alone tells of a bad range.
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(cardBytes(card.card, block, 0x1000), before);
  EXPECT_EQ(device.freeModelMemory(block), StatusCode::OK);
}

INSTANTIATE_TEST_SUITE_P(Bus, BellmirMemory, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Usb" : "Pcie"; });

TEST(BellmirMapped, MappedMemoryIsSynchronisedOnRequest) {
  BellmirCard card;
  BellmirDevice device(0, false);
  uint64_t block = 0;
  ASSERT_EQ(device.allocateModelMemory(0x4000, &block, 0), StatusCode::OK);
  // Starting from an error shows that the call really sets the status on success.
  StatusCode status = StatusCode::InternalError;
  auto* host = static_cast<uint8_t*>(device.getMappedMemory(block + 0x800, 0x100, status));
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_NE(host, nullptr);

  // Host to card: invisible to the card until synchronised.
  const auto in = pattern(0x100, 5);
  std::memcpy(host, in.data(), in.size());
  // The mapping is not coherent with the card: the copy above stays on the host side until the
  // next call passes it on with true, the direction towards the card.
  EXPECT_NE(cardBytes(card.card, block + 0x800, 0x100), in);
  EXPECT_EQ(device.syncMappedMemory(block, 0x800, 0x100, true), StatusCode::OK);
  EXPECT_EQ(cardBytes(card.card, block + 0x800, 0x100), in);

  // Card to host, read through the mapping at an inner address.
  const auto out = pattern(0x40, 77);
  ASSERT_TRUE(card.card.write(block + 0x880, out.data(), out.size()));
  // The inner base and the offset meet at the bytes just written: 0x80 + 0x800 = 0x880. The last
  // argument is false for the direction from card to host.
  EXPECT_EQ(device.syncMappedMemory(block + 0x80, 0x800, 0x40, false), StatusCode::OK);
  // The pointer stands for block + 0x800, so the card's bytes at block + 0x880 appear 0x80 further
  // on and end at 0xC0.
  EXPECT_EQ(std::vector<uint8_t>(host + 0x80, host + 0xC0), out);

  // The same bytes through the device's read path.
  std::vector<uint8_t> back(0x40);
  EXPECT_EQ(device.readMemoryBuffer(block + 0x880, 0, back.size(), back.data()), back.size());
  EXPECT_EQ(back, out);

  // 0x3F00 + 0x200 = 0x4100 runs past the 0x4000 bytes of the block, so no partial mapping is
  // given.
  EXPECT_EQ(device.getMappedMemory(block + 0x3F00, 0x200, status), nullptr);
  EXPECT_EQ(status, StatusCode::Driver_FailedToBuildCmaIoReq);

  card.driver->failRequest(req::kSyncMappedMemory, 1, EIO);
  // A range that is fine but whose request fails has a status of its own, distinct from the one
  // for a range outside the block.
  EXPECT_EQ(device.syncMappedMemory(block, 0, 0x10, true), StatusCode::Driver_FailedToSyncMappedMemory);
  EXPECT_EQ(device.freeModelMemory(block), StatusCode::OK);
  // Freeing ends the lookup as well: even one byte at the old address is no longer found. Pointers
  // taken earlier must not be used after this.
  EXPECT_EQ(device.getMappedMemory(block, 1, status), nullptr);
  EXPECT_EQ(status, StatusCode::Driver_FailedToBuildCmaIoReq);
}

TEST(BellmirMapped, MappingsArePageAlignedAndLimitedInSize) {
  BellmirCard card;
  BellmirDevice device(0, false);
  uint64_t small = 0;
  // The size is deliberately no multiple of the page size, yet the mapping must start on a page
  // boundary.
  ASSERT_EQ(device.allocateModelMemory(100, &small, 0), StatusCode::OK);
  StatusCode status = StatusCode::InternalError;
  void* mapping = device.getMappedMemory(small, 100, status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(mapping) % 4096, 0u);

  // A block whose mapping the kernel refuses goes back at once.
  card.driver->setMappingLimit(0x10000);
  uint64_t refused = 0;
  // One byte above the limit is refused, while exactly 0x10000 is accepted further down.
  EXPECT_EQ(device.allocateModelMemory(0x10001, &refused, 0), StatusCode::Driver_FailedToAllocateModelMemory);
  // Only the small block is left, so the refused one was returned at once and not kept until the
  // device closes.
  EXPECT_EQ(card.card.ledger().count(emu::LedgerKind::Block), 1u);
  uint64_t fits = 0;
  ASSERT_EQ(device.allocateModelMemory(0x10000, &fits, 0), StatusCode::OK);
  EXPECT_EQ(device.freeModelMemory(fits), StatusCode::OK);
  EXPECT_EQ(device.freeModelMemory(small), StatusCode::OK);
}

TEST(BellmirMapped, UsbBlocksHaveNoHostAddress) {
  BellmirCard card("bellmir-ra", true);
  BellmirDevice device(0, true);
  uint64_t block = 0;
  ASSERT_EQ(device.allocateModelMemory(0x1000, &block, 0), StatusCode::OK);
  EXPECT_EQ(card.card.ledger().count(emu::LedgerKind::Mapping), 0u);
  // Starting from OK shows that the refusal overwrites the status; a null pointer with a good
  // status would mislead the caller.
  StatusCode status = StatusCode::OK;
  EXPECT_EQ(device.getMappedMemory(block, 0x10, status), nullptr);
  EXPECT_EQ(status, StatusCode::Driver_FailedToBuildCmaIoReq);
  EXPECT_EQ(device.freeModelMemory(block), StatusCode::OK);
}

TEST(BellmirOnChip, WritesGoToTheRegionByKind) {
  BellmirCard card;
  BellmirDevice device(0, false);
  struct Region {
    const char* name;
    uint64_t address;
    uint32_t kind;
  };
  const std::vector<Region> regions = {
      {"IMEM", 0x100800000, 1}, {"CLMEM", 0x100900000, 2}, {"DLMEM", 0x100A00000, 3},
      {"WMEM", 0x100B00000, 4}, {"RMEM", 0x100C00000, 5},  {"SRAM", 0x109000000, 6},
  };
  for (const auto& r : regions) {
    SCOPED_TRACE(r.name);
    // The kind serves as the seed, so each region gets different bytes and a write that went to
    // the wrong region would not match.
    const auto data = pattern(16, static_cast<uint8_t>(r.kind));
    zktest::LogCapture log;
    // The base may point into the region; the region is found by its
    // megabyte and the rest of the base joins the offset.
    EXPECT_EQ(device.writeMemoryBuffer(r.address + 0x40, 0x20, data.size(), data.data()), data.size());
    const auto sent = card.driver->lastOnChipWrite();
    EXPECT_EQ(sent.regionKind, r.kind);
    // The driver gets the region's kind and one offset. For IMEM the base 0x100800040 splits into
    // the region at 0x100800000 and 0x40, and 0x40 + 0x20 = 0x60.
    EXPECT_EQ(sent.offset, 0x60u);
    EXPECT_EQ(sent.size, 16u);
    EXPECT_EQ(cardBytes(card.card, r.address + 0x60, 16), data);

    std::vector<uint8_t> back(16);
    // These regions can only be written through the device: a read fails and logs an error even
    // where a write has just succeeded. That is why the bytes were checked on the card instead.
    EXPECT_EQ(device.readMemoryBuffer(r.address + 0x40, 0x20, back.size(), back.data()), kAllOnes);
    EXPECT_EQ(log.messages(spdlog::level::err),
              std::vector<std::string>{"Not available to read IMEM|CMEM|DMEM|L2SRAM"});
  }

  zktest::LogCapture log;
  const auto data = pattern(16, 1);
  // An address that belongs to neither a block nor a region is refused with a message, unlike the
  // silent refusals for ranges near a block.
  EXPECT_EQ(device.writeMemoryBuffer(0x200000010, 0, 16, data.data()), kAllOnes);
  EXPECT_TRUE(log.contains(spdlog::level::err, "Not allowed non DDR base address, 0x200000010"));
  // The kernel refuses a write past the region's end.
  EXPECT_EQ(device.writeMemoryBuffer(0x100800000, 0xFFFF8, 16, data.data()), kAllOnes);
  // The write would end at 0xFFFF8 + 16 = 0x100008, 8 bytes too far. The device passes it on, and
  // the kernel's refusal comes back as -1.
  EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to writeMemoryBuffer, -1"));
}

TEST(BellmirFaults, FailedRequestsGiveTheirStatusAndLeakNothing) {
  BellmirCard card;
  zktest::LogCapture log;
  {
    BellmirDevice device(0, false);
    uint64_t block = 0;

    card.driver->failRequest(req::kAllocateModelMemory, 1, ENOMEM);
    EXPECT_EQ(device.allocateModelMemory(0x1000, &block, 0), StatusCode::Driver_FailedToAllocateModelMemory);
    EXPECT_EQ(card.card.ledger().count(emu::LedgerKind::Block), 0u);

    // A block that cannot be mapped goes back to the kernel.
    card.files.failCall(emu::SeamCall::Mmap, 1, ENOMEM);
    EXPECT_EQ(device.allocateModelMemory(0x1000, &block, 0), StatusCode::Driver_FailedToAllocateModelMemory);
    // The allocation itself had succeeded this time, so a count of 0 means the device gave the
    // block back after the mapping failed.
    EXPECT_EQ(card.card.ledger().count(emu::LedgerKind::Block), 0u);

    ASSERT_EQ(device.allocateModelMemory(0x1000, &block, 0), StatusCode::OK);
    const auto data = pattern(32, 9);

    // An interrupted synchronisation fails the write.
    card.driver->failRequest(req::kSyncMappedMemory, 1, EINTR);
    log.clear();
    // The bytes were meant for the card, so a write whose synchronisation failed must not report
    // 32 bytes as written.
    EXPECT_EQ(device.writeMemoryBuffer(block, 0, 32, data.data()), kAllOnes);
    EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"Failed to writeMemoryBuffer, -1"});
    card.driver->failRequest(req::kSyncMappedMemory, 1, EIO);
    std::vector<uint8_t> back(32);
    EXPECT_EQ(device.readMemoryBuffer(block, 0, 32, back.data()), kAllOnes);
    EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to readMemoryBuffer, -1"));

    // A failed release keeps the block, still mapped and usable.
    card.driver->failRequest(req::kFreeModelMemory, 1, EINTR);
    log.clear();
    EXPECT_EQ(device.freeModelMemory(block), StatusCode::Driver_FailedToFreeModelMemory);
    EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"Failed to free Model Memory, -1"});
    // Had the device unmapped or forgotten the block before the kernel agreed to release it, this
    // write would fail. The failed release therefore has to leave the device's own record
    // untouched, so that freeing can be tried again.
    EXPECT_EQ(device.writeMemoryBuffer(block, 0, 32, data.data()), 32u);
    EXPECT_EQ(cardBytes(card.card, block, 32), data);

    EXPECT_EQ(device.freeModelMemory(block), StatusCode::OK);
    log.clear();
    // A second release finds no block and says so with another status than a release the kernel
    // refused, so a caller can tell whether trying again makes sense.
    EXPECT_EQ(device.freeModelMemory(block), StatusCode::Driver_WrongBaseAddress);
    EXPECT_EQ(log.messages(spdlog::level::err),
              std::vector<std::string>{fmt::format("No model memory for mem_addr=0x{:x}", block)});
  }
  EXPECT_TRUE(card.card.ledger().empty()) << ::testing::PrintToString(card.card.ledger().describe());
}

TEST(BellmirFaults, UsbRequestsThatFailAreReported) {
  BellmirCard card("bellmir-ra", true);
  BellmirDevice device(0, true);
  uint64_t block = 0;
  ASSERT_EQ(device.allocateModelMemory(0x1000, &block, 0), StatusCode::OK);
  const auto data = pattern(64, 2);
  zktest::LogCapture log;
  card.driver->failRequest(req::kWriteModelMemory, 1, EINTR);
  EXPECT_EQ(device.writeMemoryBuffer(block, 0, 64, data.data()), kAllOnes);
  card.driver->failRequest(req::kReadModelMemory, 1, EFAULT);
  std::vector<uint8_t> back(64);
  EXPECT_EQ(device.readMemoryBuffer(block, 0, 64, back.data()), kAllOnes);
  // The two failures were injected with different error codes, yet both messages show -1, the
  // result of the call. They come in the order of the calls, with nothing between them.
  EXPECT_EQ(log.messages(spdlog::level::err),
            (std::vector<std::string>{"Failed to writeMemoryBuffer, -1", "Failed to readMemoryBuffer, -1"}));
  // Failed transfers do not affect the block itself, which can still be released.
  EXPECT_EQ(device.freeModelMemory(block), StatusCode::OK);
}

TEST(BellmirFaults, BlocksLeftAllocatedStayWithTheKernel) {
  BellmirCard card;
  uint64_t block = 0;
  {
    BellmirDevice device(0, false);
    ASSERT_EQ(device.allocateModelMemory(0x2000, &block, 0), StatusCode::OK);
  }
  // The device closes its file but neither frees nor unmaps what it still
  // holds: the kernel reclaims both with the file.
  EXPECT_TRUE(card.card.ledger().empty()) << ::testing::PrintToString(card.card.ledger().describe());
  // The ledger is empty in either case, so these counts are what tells a block reclaimed by the
  // kernel from one the device had freed.
  EXPECT_EQ(card.card.ledger().leftToKernel(emu::LedgerKind::Block), 1u);
  EXPECT_EQ(card.card.ledger().leftToKernel(emu::LedgerKind::Mapping), 1u);
  EXPECT_FALSE(card.card.findBlock(block, 1).has_value());
}

}  // namespace
