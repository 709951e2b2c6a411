// Opening a tarsa card: the checks of the kernel driver and the firmware,
// the windows, the interrupt probe, and the scan of the device files.

#include <cerrno>
#include <string>
#include <vector>

#include "emu/tarsa_kernel_driver.h"
#include "log_capture.h"
#include "tarsa_test_support.h"

namespace {

using namespace tarsatest;
using emu::SeamCall;
using spdlog::level::err;
using spdlog::level::warn;

// Opens emulated tarsa cards through TarsaDevice and checks which are accepted, what is logged,
// and what the card still holds afterwards. A test first puts one or more device files in place,
// with a changed card description or an injected failure, and then opens or scans them. The result
// is judged by status codes, captured log messages and the card's ledger of open files and
// mappings. A log capture has to exist before the device is made, because refusals are logged
// during opening.
struct RefusedCase {
  std::string name;
  emu::TarsaCardInfo info;
  std::vector<std::string> messages;
};

// Starts from the default card description, which opens without error, so a row that changes one
// field is refused for that field alone.
emu::TarsaCardInfo modified(void (*change)(emu::TarsaCardInfo&)) {
  emu::TarsaCardInfo info;
  change(info);
  return info;
}

class TarsaOpenTest : public TarsaCardTest {};

TEST_F(TarsaOpenTest, RefusedCardsLogTheirCauseAndLeaveNothingOpen) {
  // For a revision mismatch the second message depends on the direction. Firmware 2 against the
  // required 3 blames the firmware, while firmware 4 blames the driver. The two messages are
  // compared in this order.
  const std::vector<RefusedCase> cases = {
      {"old driver revision", modified([](emu::TarsaCardInfo& i) { i.driverRevision = 0; }),
       {"Driver revision number(0) is not matched. (Required : 1)",
        "Driver is too old, please update to latest version."}},
      {"newer driver revision", modified([](emu::TarsaCardInfo& i) { i.driverRevision = 2; }),
       {"Driver revision number(2) is not matched. (Required : 1)",
        "zk Runtime is too old, please update to latest version."}},
      {"older firmware", modified([](emu::TarsaCardInfo& i) { i.firmwareRevision = 2; }),
       {"Firmware revision number(2) is not matched. (Required : 3)",
        "Firmware is too old, please update to latest version."}},
      {"newer firmware", modified([](emu::TarsaCardInfo& i) { i.firmwareRevision = 4; }),
       {"Firmware revision number(4) is not matched. (Required : 3)",
        "Driver is too old, please update to latest version."}},
      {"deprecated kind", modified([](emu::TarsaCardInfo& i) { i.kind = 0; }),
       {"Unknown TARSA target device detected."}},
      {"unknown kind", modified([](emu::TarsaCardInfo& i) { i.kind = 2; }), {"Unknown TARSA target device detected."}},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is reused by every case, so the node of the previous one has to go first. On the
    // first pass there is nothing to remove.
    files.removeNode("/dev/tarsa0");
    install(c.info);
    zktest::LogCapture logs;
    // Built directly and not through create, which hands back null for a refused device. Here the
    // object has to stay alive so that the ledger can be read before its destructor runs.
    TarsaDevice device(0);
    EXPECT_FALSE(device.isUsable());
    EXPECT_EQ(logs.messages(err), c.messages);
    // The file is closed at once, not left for the destructor.
    EXPECT_EQ(card.ledger().count(emu::LedgerKind::OpenFile), 0u);
    EXPECT_EQ(card.ledger().count(emu::LedgerKind::Mapping), 0u);
  }
  expectNothingHeld();
}

TEST_F(TarsaOpenTest, FailuresBeforeTheWindowsCloseTheFile) {
  install();
  {
    zktest::LogCapture logs;
    TarsaDevice device(7);  // no such file
    EXPECT_FALSE(device.isUsable());
    EXPECT_EQ(logs.messages(err), std::vector<std::string>{"Failed to open device file (dev_no: 7)"});
  }
  {
    // Makes the next information request fail with ENOTTY. The device reports that as a driver
    // that is too old, without the revision message that a readable but wrong revision gets.
    kernel->failRequest(quenlark::tarsa::kGetInfo, 1, ENOTTY);
    zktest::LogCapture logs;
    TarsaDevice device(0);
    EXPECT_FALSE(device.isUsable());
    EXPECT_EQ(logs.messages(err), std::vector<std::string>{"Driver is too old, please update to latest version."});
    EXPECT_EQ(card.ledger().count(emu::LedgerKind::OpenFile), 0u);
  }
  expectNothingHeld();
}

TEST_F(TarsaOpenTest, AFailedWindowRefusesTheDeviceAndItsDestructionClosesTheFile) {
  install();
  struct Case {
    uint64_t failingMmap;  // 1: the register window, 2: the internal RAM
    std::string message;
  };
  for (const Case& c : {Case{1, "Failed to mmap NPU register (dev_no: 0)"},
                        Case{2, "Failed to mmap NPU Internal Ram (dev_no: 0)"}}) {
    SCOPED_TRACE(c.message);
    // The count starts at this call, so 2 lets the register window be mapped and fails the
    // internal RAM. In that case the destructor has a mapping to undo as well as a file to close.
    files.failCall(SeamCall::Mmap, c.failingMmap, ENOMEM);
    {
      zktest::LogCapture logs;
      auto device = std::make_unique<TarsaDevice>(0);
      EXPECT_FALSE(device->isUsable());
      EXPECT_EQ(logs.messages(err), std::vector<std::string>{c.message});
      // Left open until the device goes.
      EXPECT_EQ(card.ledger().count(emu::LedgerKind::OpenFile), 1u);
    }
    expectNothingHeld();

    // The first injection was used up by the device above, so it is armed again for create, which
    // turns the unusable device into null and a status.
    files.failCall(SeamCall::Mmap, c.failingMmap, ENOMEM);
    StatusCode status = StatusCode::OK;
    EXPECT_EQ(TarsaDevice::create(1, 0, status), nullptr);
    EXPECT_EQ(status, StatusCode::Driver_NotInitialized);
    expectNothingHeld();
  }
}

TEST_F(TarsaOpenTest, VersionAndInterruptProbeSetTheWayOfWorking) {
  struct Case {
    emu::TarsaCardInfo info;
    uint32_t version;
    bool interrupts;
  };
  // The version packs major, minor and patch as major * 0x10000 + minor * 0x100 + patch: 1.12.0
  // gives 0x10000 + 0xC00 = 0x10C00, and patch 255 still fits its byte. A probe result of 0
  // selects interrupts; 1 and -1 both select polling.
  for (const Case& c : {Case{withVersion(1, 12, 0, 0), 0x10C00, true}, Case{withVersion(1, 12, 1, 1), 0x10C01, false},
                        Case{withVersion(2, 0, 255, -1), 0x200FF, false}}) {
    SCOPED_TRACE(c.version);
    files.removeNode("/dev/tarsa0");
    auto device = open(c.info);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->version(), c.version);
    EXPECT_EQ(device->isInterruptMode(), c.interrupts);
    EXPECT_EQ(device->getMemoryAlignment(), 4096u);
    // One mapping is the register window, the other the internal RAM.
    EXPECT_EQ(card.ledger().count(emu::LedgerKind::Mapping), 2u);
    device.reset();
    expectNothingHeld();
  }
}

TEST_F(TarsaOpenTest, ScanSkipsOtherKindsAndStopsAtTheFirstGap) {
  auto withKind = [](uint8_t kind) {
    emu::TarsaCardInfo info;
    info.kind = kind;
    return info;
  };
  install(withKind(1), 0);
  install(withKind(0), 1);
  install(withKind(2), 2);
  // Its information request fails in each of the four scans below.
  auto third = install(withKind(1), 3);
  // The four are the direct scan, the two getDeviceNumbers calls and the scan inside create.
  // Adding another scan to this test needs one more injection, or file 3 would join the list.
  for (uint64_t nth = 1; nth <= 4; ++nth) third->failRequest(quenlark::tarsa::kGetInfo, nth, EIO);
  auto fourth = install(withKind(1), 4);
  install(withKind(1), 6);  // beyond the gap at 5: never seen

  zktest::LogCapture logs;
  const auto scan = TarsaDevice::scanByDeviceType();
  // The map goes from kind to device file numbers. Files 1 and 2 have other kinds, 3 fails its
  // request, and 6 lies behind the gap, which leaves 0 and 4.
  EXPECT_EQ(scan, (std::map<int, std::vector<int>>{{1, {0, 4}}}));
  EXPECT_EQ(logs.messages(warn), (std::vector<std::string>{"/dev/tarsa1 is a deprecated tarsa-ra device; ignoring.",
                                                          "/dev/tarsa2 is unknown TARSA target device; ignoring.",
                                                          "/dev/tarsa3 is unknown TARSA target device; ignoring."}));
  EXPECT_TRUE(logs.messages(err).empty());
  expectNothingHeld();  // every probe closed its file

  // These are logical numbers, counted from 0 within a kind, not file numbers: files 0 and 4
  // become 0 and 1.
  EXPECT_EQ(TarsaDevice::getDeviceNumbers(1), (std::vector<int>{0, 1}));
  EXPECT_TRUE(TarsaDevice::getDeviceNumbers(0).empty());

  // Logical number 1 is the fifth file.
  const uint64_t infoBefore = fourth->requestCount(quenlark::tarsa::kGetInfo);
  StatusCode status = StatusCode::InternalError;
  auto device = TarsaDevice::create(1, 1, status);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_EQ(fourth->requestCount(quenlark::tarsa::kGetInfo), infoBefore + 2);  // the scan's and the device's
  device.reset();
  expectNothingHeld();
}

TEST_F(TarsaOpenTest, CreateRefusesMissingKindsAndIndices) {
  install();
  struct Case {
    int kind;
    int index;
  };
  // With one card of kind 1 installed, these are an index past the end, a negative index, and two
  // kinds that no file has.
  for (const Case& c : {Case{1, 1}, Case{1, -1}, Case{0, 0}, Case{2, 0}}) {
    SCOPED_TRACE(c.kind * 100 + c.index);
    zktest::LogCapture logs;
    StatusCode status = StatusCode::OK;
    EXPECT_EQ(TarsaDevice::create(c.kind, c.index, status), nullptr);
    EXPECT_EQ(status, StatusCode::Driver_NotInitialized);
    EXPECT_EQ(logs.messages(err), std::vector<std::string>{"TARSA device #" + std::to_string(c.index) + " not found."});
  }
  // No device file at all: the scan finds nothing.
  files.removeNode("/dev/tarsa0");
  StatusCode status = StatusCode::OK;
  EXPECT_EQ(TarsaDevice::create(1, 0, status), nullptr);
  EXPECT_EQ(status, StatusCode::Driver_NotInitialized);
  EXPECT_TRUE(TarsaDevice::scanByDeviceType().empty());
  expectNothingHeld();
}

}  // namespace
