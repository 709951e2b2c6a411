// Opening a bellmir card: revision checks, variants, scans and numbering.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "device/bellmir.h"
#include "bellmir_card.h"
#include "log_capture.h"

namespace {

using quenlark::BellmirDevice;
using quenlark::StatusCode;
using zktest::BellmirCard;

struct OpenCase {
  const char* name;
  bool usb;
  emu::BellmirCardInfo info;
  emu::BellmirUsbInfo usbInfo;
  // An empty value leaves the card's requests alone. failingNth counts from 1, so 2 lets the first
  // use of the request through and fails the next.
  std::optional<unsigned long> failing;  // request whose first use fails
  uint64_t failingNth;
  bool opens;
  std::vector<std::string> errors;  // in order
};

emu::BellmirCardInfo revision(uint16_t r) {
  emu::BellmirCardInfo info;
  info.npuRevision = r;
  return info;
}

emu::BellmirCardInfo reportedVariant(uint8_t v) {
  emu::BellmirCardInfo info;
  info.variant = v;
  return info;
}

// Turns off the reported variant, so the kind has to come from page 0. Class 128 gives ra, class 4
// gives rb only together with id 0x17045B66, and a PCIe page that cannot be mapped counts as ra
// even with the rb values in it.
emu::BellmirCardInfo page0(uint32_t cls, uint32_t id, bool mappable = true) {
  emu::BellmirCardInfo info;
  info.reportsVariant = false;
  info.page0Class = cls;
  info.page0Id = id;
  info.page0Mappable = mappable;
  return info;
}

// Each row gets a fresh card, and its settings go in before the device is built because the checks
// run in the constructor. Revision rows blame the side that is behind: a card at 2 against a
// required 1 blames the runtime, a card at 0 the NPU driver. On USB the host driver supplies the
// required number, so card 1 with host {0, 2} expects 2. A refusal can also be silent: the failed
// USB host request leaves the device closed with no error logged.
TEST(BellmirOpen, ConstructorChecksGiveTheirMessagesAndLeaveNothingOpen) {
  const std::string tooOld = " is too old, please update to latest version.";
  const std::vector<OpenCase> cases = {
      {"current", false, {}, {}, std::nullopt, 0, true, {}},
      {"newer npu driver", false, revision(2), {}, std::nullopt, 0, false,
       {"NPU Driver revision number(2) is not matched. (Required : 1)", "zk Runtime" + tooOld}},
      {"older npu driver", false, revision(0), {}, std::nullopt, 0, false,
       {"NPU Driver revision number(0) is not matched. (Required : 1)", "NPU Driver" + tooOld}},
      {"usb current", true, {}, {}, std::nullopt, 0, true, {}},
      {"usb host driver revision", true, {}, {1, 1}, std::nullopt, 0, false,
       {"Host USB Driver revision number(1) is not matched. (Required : 0)", "zk Runtime" + tooOld}},
      {"usb host wants newer npu driver", true, {}, {0, 2}, std::nullopt, 0, false,
       {"NPU Driver revision number(1) is not matched. (Required : 2)", "NPU Driver" + tooOld}},
      {"usb host wants older npu driver", true, {}, {0, 0}, std::nullopt, 0, false,
       {"NPU Driver revision number(1) is not matched. (Required : 0)", "Host USB Driver" + tooOld}},
      {"usb host information fails", true, {}, {}, quenlark::bellmir::kHostUsbInfo, 1, false, {}},
      {"unknown reported variant", false, reportedVariant(2), {}, std::nullopt, 0, false,
       {"Unknown BELLMIR target device detected."}},
      {"unknown page 0", false, page0(4, 0x1234), {}, std::nullopt, 0, false,
       {"Unknown BELLMIR target device detected."}},
      {"second information request fails", false, {}, {}, quenlark::bellmir::kDeviceInfo, 2, false,
       {"Unknown BELLMIR target device detected."}},
      // A first request that fails skips the revision checks.
      {"first information request fails", false, revision(0), {}, quenlark::bellmir::kDeviceInfo, 1, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BellmirCard card("bellmir-ra", c.usb, c.info);
    if (c.usb) card.driver->setUsbInfo(c.usbInfo);
    if (c.failing) card.driver->failRequest(*c.failing, c.failingNth, EIO);
    zktest::LogCapture log;
    {
      // The inner scope ends the device's life before the ledger is read again: an open device
      // holds one OpenFile entry inside it and must have given that back afterwards. A refused
      // device holds none even while the object exists.
      BellmirDevice device(0, c.usb);
      EXPECT_EQ(device.isOpen(), c.opens);
      // Interrupt mode comes with passing the revision checks, before the
      // variant is known.
      const bool unknownVariant = c.errors == std::vector<std::string>{"Unknown BELLMIR target device detected."};
      EXPECT_EQ(device.isInterruptMode(), c.opens || unknownVariant);
      EXPECT_EQ(log.messages(spdlog::level::err), c.errors);
      EXPECT_EQ(card.card.ledger().count(emu::LedgerKind::OpenFile), c.opens ? 1u : 0u);
    }
    EXPECT_TRUE(card.card.ledger().empty());
  }
}

TEST(BellmirOpen, MissingFileIsReportedWithItsNumber) {
  BellmirCard card;
  zktest::LogCapture log;
  BellmirDevice device(7, false);
  EXPECT_FALSE(device.isOpen());
  EXPECT_FALSE(device.isInterruptMode());
  EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"Failed to open device file (dev_no: 7)"});
  // The path follows the kind: a USB device file is not a PCIe one.
  BellmirDevice usb(0, true);
  EXPECT_FALSE(usb.isOpen());
  EXPECT_TRUE(card.card.ledger().empty());
}

TEST(BellmirOpen, ScanSortsFilesByVariantAcrossGaps) {
  struct VariantCase {
    const char* name;
    bool usb;
    emu::BellmirCardInfo info;
    std::optional<uint32_t> kind;  // none: ignored as unknown
  };
  // The same page 0 values give rb on PCIe and ra on USB: without a reported variant a USB card
  // counts as ra, and its page 0 has no say.
  const std::vector<VariantCase> cases = {
      {"reported ra", false, reportedVariant(0), 0u},
      {"reported rb", false, reportedVariant(1), 1u},
      {"reported unknown", false, reportedVariant(3), std::nullopt},
      {"page 0 ra", false, page0(128, 0), 0u},
      {"page 0 rb", false, page0(4, 0x17045B66), 1u},
      {"page 0 class 4 without the rb id", false, page0(4, 0x17045B67), std::nullopt},
      {"page 0 cannot be mapped", false, page0(4, 0x17045B66, false), 0u},
      {"usb without variant", true, page0(4, 0x17045B66), 0u},
      {"usb reported rb", true, reportedVariant(1), 1u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BellmirCard card("bellmir-ra", c.usb);
    card.addNode(1, c.info);
    // File 3 is an rb card in every case; finding it shows that the scan goes on past an ignored
    // file 1 and the gap at 2.
    card.addNode(3, reportedVariant(1));
    zktest::LogCapture log;
    const uint64_t opensBefore = card.files.callCount(emu::SeamCall::Open);
    const auto found = BellmirDevice::scanByDeviceType(c.usb);
    // 0 to 10: eight failed opens in total (2, 4 .. 10) end the scan.
    EXPECT_EQ(card.files.callCount(emu::SeamCall::Open) - opensBefore, 11u);
    std::map<uint32_t, std::vector<int>> expected{{0, {0}}, {1, {3}}};
    // Keeps each list in ascending file order: an ra card 1 goes after 0 and gives {0, 1}, an rb
    // card 1 goes before 3 and gives {1, 3}.
    if (c.kind) expected[*c.kind].insert(expected[*c.kind].begin() + (*c.kind == 0 ? 1 : 0), 1);
    EXPECT_EQ(found, expected);
    const std::string warning = zktest::bellmirPath(1, c.usb) + " is unknown BELLMIR target device; ignoring.";
    EXPECT_EQ(log.contains(spdlog::level::warn, warning), !c.kind);
    EXPECT_TRUE(card.card.ledger().empty());
  }
}

TEST(BellmirOpen, ScanIgnoresFilesWhoseInformationFails) {
  BellmirCard card;
  card.addNode(1);
  // Only the first information request fails, and that is file 0's because the scan starts there.
  // File 0 stays out of the result although a second try would succeed, so an interrupted request
  // is not repeated.
  card.driver->failRequest(quenlark::bellmir::kDeviceInfo, 1, EINTR);
  zktest::LogCapture log;
  const auto found = BellmirDevice::scanByDeviceType(false);
  EXPECT_EQ(found, (std::map<uint32_t, std::vector<int>>{{0, {1}}}));
  EXPECT_TRUE(log.contains(spdlog::level::warn, "/dev/bellmir-npu0 is unknown BELLMIR target device; ignoring."));
  EXPECT_TRUE(card.card.ledger().empty());
}

TEST(BellmirOpen, DeviceNumbersAndCreateFollowTheScan) {
  BellmirCard card("bellmir-rb", false, {}, 2);
  card.addNode(5, reportedVariant(1));
  // Seven of the numbers below 9 have no file, one short of the eight failed opens that end a
  // scan, so file 9 is still reached.
  card.addNode(9, revision(2));  // an ra card with a driver that is too new
  // Numbers are positions in the list of one kind, not file numbers: the rb card at file 5 is
  // number 1 and the ra card at file 9 is number 0. An unknown kind, or the wrong bus, gives an
  // empty list.
  EXPECT_EQ(BellmirDevice::getDeviceNumbers(false, 1), (std::vector<int>{0, 1}));
  EXPECT_EQ(BellmirDevice::getDeviceNumbers(false, 0), (std::vector<int>{0}));
  EXPECT_TRUE(BellmirDevice::getDeviceNumbers(false, 7).empty());
  EXPECT_TRUE(BellmirDevice::getDeviceNumbers(true, 1).empty());

  StatusCode status = StatusCode::InternalError;
  {
    auto device = BellmirDevice::create(1, 1, false, status);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(status, StatusCode::OK);
    EXPECT_TRUE(device->isOpen());
    EXPECT_EQ(card.card.ledger().count(emu::LedgerKind::OpenFile), 1u);
  }
  struct Missing {
    uint32_t kind;
    int index;
  };
  // Kind 1 has numbers 0 and 1, so 2 is the first beyond its list; a negative index and a kind
  // with no cards end the same way. status is set to OK each time, so the error must have been
  // written by create().
  for (const auto& m : {Missing{1, 2}, Missing{1, -1}, Missing{3, 0}}) {
    SCOPED_TRACE(m.index);
    zktest::LogCapture log;
    status = StatusCode::OK;
    EXPECT_EQ(BellmirDevice::create(m.kind, m.index, false, status), nullptr);
    EXPECT_EQ(status, StatusCode::Driver_NotInitialized);
    EXPECT_EQ(log.messages(spdlog::level::err),
              std::vector<std::string>{"BELLMIR device #" + std::to_string(m.index) + " not found."});
  }
  // Found by the scan but refused by the constructor: its own messages only.
  zktest::LogCapture log;
  status = StatusCode::OK;
  EXPECT_EQ(BellmirDevice::create(0, 0, false, status), nullptr);
  EXPECT_EQ(status, StatusCode::Driver_NotInitialized);
  EXPECT_EQ(log.messages(spdlog::level::err),
            (std::vector<std::string>{"NPU Driver revision number(2) is not matched. (Required : 1)",
                                      "zk Runtime is too old, please update to latest version."}));
  EXPECT_TRUE(card.card.ledger().empty());
}

}  // namespace
