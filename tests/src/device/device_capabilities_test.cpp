// Which kinds of card and which hardware descriptions have which capability.
// The device layer decides it from the exact names; the layers above only
// ask, so these tables are the one place a kind of card's rules are pinned.

#include "device/device_capabilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "device/acc_impl.h"
#include "device/device.h"
#include "device/sleep_device.h"
#include "hwdep/hw_dep.h"
#include "log_capture.h"

namespace {

using quenlark::AcceleratorImpl;
using quenlark::DeviceCapabilities;
using quenlark::DeviceFamily;
using quenlark::DevType;
using quenlark::HardwareCapabilities;
using quenlark::StatusCode;

constexpr DeviceCapabilities kNone{};
constexpr DeviceCapabilities kPcieBellmir{.directRoad = true, .pinnedMemory = true};
constexpr DeviceCapabilities kTarsa{.commandQueueStart = true};

struct DeviceRow {
  const char* name;
  DeviceCapabilities expected;
};

// Every catalogue device name, then texts that are not one.
const std::vector<DeviceRow> kDeviceRows = {
    {"tarsa-rb", kTarsa},
    {"bellmir-ra", kPcieBellmir},
    {"bellmir-rb", kPcieBellmir},
    // The USB forms share the chips, not the roads.
    {"bellmir-ra-usb", kNone},
    {"bellmir-rb-usb", kNone},
    // What a failed resolution leaves.
    {"", kNone},
    // Only the catalogue's own text qualifies: no other case, no family, no
    // hardware without a device, nothing near the name.
    {"BELLMIR-RA", kNone},
    {"Bellmir-Rb", kNone},
    {"bellmir", kNone},
    {"bellmir-usb", kNone},
    {"bellmir-rc", kNone},
    {"tarsa-rc", kNone},
    {"bellmir-r", kNone},
    {"bellmir-ra ", kNone},
    {"bellmir-rbx", kNone},
};

TEST(DeviceCapabilitiesTest, ByExactDeviceName) {
  for (const DeviceRow& row : kDeviceRows) {
    SCOPED_TRACE(std::string("\"") + row.name + "\"");
    const DeviceCapabilities got = quenlark::deviceCapabilities(row.name);
    EXPECT_EQ(got.directRoad, row.expected.directRoad);
    EXPECT_EQ(got.pinnedMemory, row.expected.pinnedMemory);
    EXPECT_EQ(got.commandQueueStart, row.expected.commandQueueStart);
  }
}

// The driver that serves a card decides whether a command-queue start
// starts anything: the simulated device stands in for every card but
// starts nothing that way; the other roads follow the card's name alone.
TEST(DeviceCapabilitiesTest, CommandQueueStartFollowsTheDriverFamily) {
  struct Row {
    const char* name;
    DeviceFamily family;
    DeviceCapabilities expected;
  };
  const Row rows[] = {
      {"tarsa-rb", DeviceFamily::Tarsa, kTarsa},
      {"tarsa-rb", DeviceFamily::Sleep, kNone},
      {"bellmir-ra", DeviceFamily::Bellmir, kPcieBellmir},
      {"bellmir-ra", DeviceFamily::Sleep, kPcieBellmir},
      {"bellmir-rb-usb", DeviceFamily::Bellmir, kNone},
      {"", DeviceFamily::Tarsa, kNone},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("\"") + row.name + "\" family " + std::to_string(static_cast<int>(row.family)));
    EXPECT_EQ(quenlark::deviceCapabilities(row.name, row.family), row.expected);
  }
}

// A new kind of card in the catalogue needs a decision here too.
TEST(DeviceCapabilitiesTest, EveryCatalogueDeviceIsInTheTable) {
  for (size_t t = 0; t < quenlark::kDevTypeCount; ++t) {
    const std::string name(quenlark::catalogueEntry(static_cast<DevType>(t)).deviceName);
    EXPECT_TRUE(std::any_of(kDeviceRows.begin(), kDeviceRows.end(), [&](const DeviceRow& row) { return row.name == name; }))
        << name;
  }
}

// What the driver serving a card does differently follows its family alone.
TEST(DeviceCapabilitiesTest, ByDriverFamily) {
  struct Row {
    DeviceFamily family;
    quenlark::DriverCapabilities expected;
  };
  const Row rows[] = {
      {DeviceFamily::Tarsa, {}},
      {DeviceFamily::Bellmir, {.inPlaceTransfers = true, .managedActivationSlots = true, .fixedAddressRelocation = true}},
      // The simulated device stands in for any card, and drives none of them.
      {DeviceFamily::Sleep, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("family " + std::to_string(static_cast<int>(row.family)));
    const quenlark::DriverCapabilities got = quenlark::driverCapabilities(row.family);
    EXPECT_EQ(got.inPlaceTransfers, row.expected.inPlaceTransfers);
    EXPECT_EQ(got.managedActivationSlots, row.expected.managedActivationSlots);
    EXPECT_EQ(got.fixedAddressRelocation, row.expected.fixedAddressRelocation);
  }
}

// An accelerator reports its driver's family, whatever the card is called:
// every bellmir card, on USB too, and no card the simulated device serves.
TEST(DeviceCapabilitiesTest, AnAcceleratorReportsItsDriversFamily) {
  constexpr quenlark::DriverCapabilities kBellmirDriver{
      .inPlaceTransfers = true, .managedActivationSlots = true, .fixedAddressRelocation = true};
  struct Case {
    const char* opened;
    DeviceFamily family;
    quenlark::DriverCapabilities expected;
  };
  const Case cases[] = {
      {"bellmir-ra", DeviceFamily::Bellmir, kBellmirDriver}, {"bellmir-rb-usb", DeviceFamily::Bellmir, kBellmirDriver},
      {"bellmir-ra", DeviceFamily::Sleep, {}},               {"tarsa-rb", DeviceFamily::Tarsa, {}},
      {"tarsa-rb", DeviceFamily::Sleep, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.opened) + " family " + std::to_string(static_cast<int>(c.family)));
    StatusCode status = StatusCode::InternalError;
    AcceleratorImpl acc(c.opened, quenlark::SleepDevice::create(1.0, status), c.family);
    EXPECT_EQ(acc.driverCapabilities(), c.expected);
  }
}

struct HardwareRow {
  const char* name;
  bool implicitDramBaseOffset;
};

// Every hardware description carried, then texts that are not one.
const std::vector<HardwareRow> kHardwareRows = {
    {"tarsa-rb", false},   {"tarsa-rc", false},       {"bellmir-ra", true},
    {"bellmir-rb", false}, {"bellmir-rb-usb", false}, {"bellmir-rc", false},
    // A device name with no description of its own, other cases, nothing.
    {"bellmir-ra-usb", false}, {"BELLMIR-RA", false}, {"", false},
};

TEST(DeviceCapabilitiesTest, ByExactHardwareName) {
  for (const HardwareRow& row : kHardwareRows) {
    SCOPED_TRACE(std::string("\"") + row.name + "\"");
    EXPECT_EQ(quenlark::hardwareCapabilities(row.name).implicitDramBaseOffset, row.implicitDramBaseOffset);
  }
  for (const std::string& name : quenlark::Platform::getAvailableHardwareNames())
    EXPECT_TRUE(std::any_of(kHardwareRows.begin(), kHardwareRows.end(),
                            [&](const HardwareRow& row) { return row.name == name; }))
        << name;
}

// What an accelerator reports follows its catalogue row, whatever the user
// called the card, and its hardware's rules follow its description: a
// bellmir-ra-usb card has no direct road but runs the bellmir-ra hardware.
TEST(DeviceCapabilitiesTest, AnAcceleratorReportsItsCatalogueRow) {
  struct Case {
    const char* opened;
    DeviceCapabilities device;
    bool implicitDramBaseOffset;
  };
  const Case cases[] = {
      {"bellmir-ra", kPcieBellmir, true},      {"BELLMIR-RB", kPcieBellmir, false},
      {"bellmir-ra-usb", kNone, true},         {"Bellmir-RB-USB", kNone, false},
      {"tarsa-rb", kNone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opened);
    StatusCode status = StatusCode::InternalError;
    AcceleratorImpl acc(c.opened, quenlark::SleepDevice::create(1.0, status), DeviceFamily::Sleep);
    ASSERT_NE(acc.platform(), nullptr);
    EXPECT_EQ(acc.capabilities(), c.device);
    EXPECT_EQ(quenlark::hardwareCapabilities(acc.platform()->getHardwareName()).implicitDramBaseOffset,
              c.implicitDramBaseOffset);
  }
  // A name that resolves to nothing leaves an accelerator that offers nothing.
  zktest::LogCapture log;
  StatusCode status = StatusCode::InternalError;
  AcceleratorImpl unknown("no-such-card", quenlark::SleepDevice::create(1.0, status), DeviceFamily::Sleep);
  EXPECT_EQ(unknown.capabilities(), kNone);
}

}  // namespace
