/*
 * Checks how device names and card scans lead to catalogue rows, card numbers and drivers, and how
 * hardware versions map to names. A Machine holds what three scans would find, each a map from a
 * card kind to its file numbers; probesOf() makes callbacks from it, and a ScopedDeviceProbes
 * object puts these in place of the real scans while it lives. It therefore has to be a named
 * local that outlives the calls under test. A failed name resolution is judged by three things
 * together: the status, an all-zero DeviceConfig and the logged message.
 */
#include "device/device.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "quenlark/accelerator.h"
#include "scoped_env.h"
#include "machine_scan.h"

using quenlark::DeviceConfig;
using quenlark::DeviceFamily;
using quenlark::DeviceProbes;
using quenlark::DevType;
using quenlark::StatusCode;

namespace {

using namespace devtest;

// The three maps are tarsa, bellmir and USB bellmir, in that order. Kinds count within a family,
// so kind 1 is tarsa-rb in the first map and bellmir-rb in the second.
const Machine kOneTarsa{{{1, {0}}}, {}, {}};
const Machine kTwoBellmirKinds{{}, {{0, {0}}, {1, {1}}}, {}};
const Machine kUsbOnly{{}, {}, {{0, {0, 1}}}};
const Machine kTwoTarsaOneBellmir{{{1, {0, 1}}}, {{1, {2}}}, {}};

// Numbers 0 to n-1 of the kind's list, as the device classes number them.
std::vector<int> numbersOf(const DeviceProbes::Scan& scan, int kind) {
  std::vector<int> numbers;
  // The file numbers themselves are dropped: files {4, 7} give {0, 1}. A kind that the scan lacks
  // gives an empty list, as does one whose own list is empty.
  if (const auto it = scan.find(kind); it != scan.end())
    for (size_t i = 0; i < it->second.size(); ++i) numbers.push_back(static_cast<int>(i));
  return numbers;
}

// Each callback keeps its own copy of the machine, so the probes do not depend on how long the
// caller's object lives. The two create callbacks stay unset; the test that makes drivers fills
// those in itself.
DeviceProbes probesOf(const Machine& machine) {
  DeviceProbes probes;
  probes.scanTarsa = [machine] { return machine.tarsa; };
  probes.scanBellmir = [machine](bool usb) { return usb ? machine.usb : machine.bellmir; };
  probes.tarsaNumbers = [machine](int kind) { return numbersOf(machine.tarsa, kind); };
  probes.bellmirNumbers = [machine](bool usb, int kind) { return numbersOf(usb ? machine.usb : machine.bellmir, kind); };
  return probes;
}

// What a failed resolution must return. Type 0 is a catalogue row of its own, so the type alone
// cannot tell failure from success; the empty names do.
bool isAllZero(const DeviceConfig& c) {
  return static_cast<int>(c.type) == 0 && c.deviceName.empty() && c.hardwareName.empty() && c.chipName.empty() &&
         static_cast<int>(c.family) == 0 && c.kind == 0;
}

// kind repeats between the PCIe and USB forms, so family and kind do not identify a row without
// the USB flag. Hardware and chip names also part ways: bellmir-ra-usb shares the bellmir-ra
// description, while bellmir-rb-usb has a description of its own on the bellmir-rb chip.
TEST(DeviceCatalogueTest, RowsNameTheirHardwareChipFamilyAndKind) {
  struct Row {
    DevType type;
    const char* device;
    const char* hardware;
    const char* chip;
    DeviceFamily family;
    int kind;
    bool usb;
  };
  const Row rows[] = {
      {DevType::TarsaRB, "tarsa-rb", "tarsa-rb", "tarsa-rb", DeviceFamily::Tarsa, 1, false},
      {DevType::BellmirRA, "bellmir-ra", "bellmir-ra", "bellmir-ra", DeviceFamily::Bellmir, 0, false},
      {DevType::BellmirRB, "bellmir-rb", "bellmir-rb", "bellmir-rb", DeviceFamily::Bellmir, 1, false},
      {DevType::BellmirRAUsb, "bellmir-ra-usb", "bellmir-ra", "bellmir-ra", DeviceFamily::Bellmir, 0, true},
      {DevType::BellmirRBUsb, "bellmir-rb-usb", "bellmir-rb-usb", "bellmir-rb", DeviceFamily::Bellmir, 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.device);
    const DeviceConfig& entry = quenlark::catalogueEntry(row.type);
    EXPECT_EQ(entry.type, row.type);
    EXPECT_EQ(entry.deviceName, row.device);
    EXPECT_EQ(entry.hardwareName, row.hardware);
    EXPECT_EQ(entry.chipName, row.chip);
    EXPECT_EQ(entry.family, row.family);
    EXPECT_EQ(entry.kind, row.kind);
    EXPECT_EQ(quenlark::isUsbDevice(row.type), row.usb);
    // Every row's description is carried by this build.
    StatusCode status = StatusCode::InternalError;
    // A success leaves status as it was, so a caller has to set it beforehand;
    // resolveDeviceConfig() differs and writes OK.
    const DeviceConfig made = quenlark::makeDeviceConfig(row.type, status);
    EXPECT_EQ(status, StatusCode::InternalError) << "left untouched on success";
    EXPECT_EQ(made.deviceName, row.device);
  }
}

// Types come out in catalogue order, tarsa first and USB last, and each appears once however many
// cards it has: tarsa files 0 and 1 of kind 1 give a single tarsa-rb. A type is present only if
// its kind has a row and its list holds a number, so tarsa kinds 0 and 2 add nothing.
TEST(DeviceCatalogueTest, ScansGiveThePresentTypesAscendingAndIgnoreOtherKinds) {
  struct Case {
    const char* what;
    Machine machine;
    std::vector<std::string> devices;
  };
  const Case cases[] = {
      {"none", kNoCards, {}},
      {"one tarsa", kOneTarsa, {"tarsa-rb"}},
      {"two bellmir kinds", kTwoBellmirKinds, {"bellmir-ra", "bellmir-rb"}},
      {"usb only", kUsbOnly, {"bellmir-ra-usb"}},
      {"tarsa and bellmir", kTwoTarsaOneBellmir, {"tarsa-rb", "bellmir-rb"}},
      {"every type", {{{1, {0}}}, {{1, {3}}, {0, {0}}}, {{1, {0}}, {0, {1}}}},
       {"tarsa-rb", "bellmir-ra", "bellmir-rb", "bellmir-ra-usb", "bellmir-rb-usb"}},
      // Empty lists and kinds without a row count as absent.
      {"empty lists and unknown kinds", {{{1, {}}, {0, {0}}, {2, {0}}}, {{0, {}}, {5, {0}}}, {{7, {0}}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quenlark::ScopedDeviceProbes machine(probesOf(c.machine));
    EXPECT_EQ(quenlark::listAvailableDevices(), c.devices);
    EXPECT_EQ(quenlark::getAvailableDevices(), c.devices);
  }
}

// auto weighs every type present, a family name only its own candidates, and both need exactly one
// match. bellmir covers only the PCIe types and bellmir-usb only the USB ones, so a machine with
// just USB cards has no bellmir. Matching ignores case but not blanks, and an unknown name is
// logged as the caller wrote it.
TEST(DeviceCatalogueTest, NamesResolveAgainstThePresentCardsWithTheirMessages) {
  struct Case {
    const char* what;
    Machine machine;
    std::string name;
    StatusCode status;
    const char* device;   // on success
    // For Acc_UnknownDevice this holds just the name to put into kUnknown; for the other failures
    // it is the whole text.
    const char* message;  // on failure
  };
  const char* const kUnknown =
      "Unknown or unsupported device \"{}\". Supported: [auto, tarsa, tarsa-rb, bellmir, bellmir-ra, bellmir-rb, "
      "bellmir-usb, bellmir-ra-usb, bellmir-rb-usb].";
  const Case cases[] = {
      {"auto, none", kNoCards, "auto", StatusCode::Acc_DeviceNotFound, nullptr, "No NPU device found in the system."},
      {"auto, one tarsa", kOneTarsa, "auto", StatusCode::OK, "tarsa-rb", nullptr},
      {"AUTO, one tarsa", kOneTarsa, "AUTO", StatusCode::OK, "tarsa-rb", nullptr},
      {"auto, two kinds", kTwoBellmirKinds, "Auto", StatusCode::Acc_AmbiguousDevice, nullptr,
       "Multiple NPU types found: [bellmir-ra, bellmir-rb]. Please specify one explicitly."},
      {"auto, usb only", kUsbOnly, "auto", StatusCode::OK, "bellmir-ra-usb", nullptr},
      {"auto, two families", kTwoTarsaOneBellmir, "auto", StatusCode::Acc_AmbiguousDevice, nullptr,
       "Multiple NPU types found: [tarsa-rb, bellmir-rb]. Please specify one explicitly."},
      {"tarsa, none", kNoCards, "tarsa", StatusCode::Acc_DeviceNotFound, nullptr, "No TARSA device found in the system."},
      {"TARSA, one tarsa", kOneTarsa, "TARSA", StatusCode::OK, "tarsa-rb", nullptr},
      {"bellmir, two kinds", kTwoBellmirKinds, "bellmir", StatusCode::Acc_AmbiguousDevice, nullptr,
       "Multiple kinds of BELLMIR target devices are present. Please specify the exact target device name, e.g. "
       "bellmir-ra, bellmir-rb."},
      {"BELLMIR, two families", kTwoTarsaOneBellmir, "BELLMIR", StatusCode::OK, "bellmir-rb", nullptr},
      {"bellmir, usb only", kUsbOnly, "bellmir", StatusCode::Acc_DeviceNotFound, nullptr,
       "No BELLMIR device found in the system."},
      {"bellmir-usb, usb only", kUsbOnly, "bellmir-usb", StatusCode::OK, "bellmir-ra-usb", nullptr},
      {"bellmir-usb, none", kOneTarsa, "bellmir-usb", StatusCode::Acc_DeviceNotFound, nullptr,
       "No BELLMIR-usb device found in the system."},
      // Exact names do not ask whether the card is there.
      {"tarsa-rb, none", kNoCards, "Tarsa-RB", StatusCode::OK, "tarsa-rb", nullptr},
      {"bellmir-ra, two kinds", kTwoBellmirKinds, "bellmir-ra", StatusCode::OK, "bellmir-ra", nullptr},
      {"bellmir-rb, none", kNoCards, "bellmir-rb", StatusCode::OK, "bellmir-rb", nullptr},
      {"bellmir-ra-usb, none", kNoCards, "BELLMIR-RA-USB", StatusCode::OK, "bellmir-ra-usb", nullptr},
      {"bellmir-rb-usb, none", kNoCards, "bellmir-rb-usb", StatusCode::OK, "bellmir-rb-usb", nullptr},
      // Names outside the catalogue, printed as written.
      {"bellmir-rc", kOneTarsa, "Bellmir-RC", StatusCode::Acc_UnknownDevice, nullptr, "Bellmir-RC"},
      {"tarsa-rc", kOneTarsa, "tarsa-rc", StatusCode::Acc_UnknownDevice, nullptr, "tarsa-rc"},
      {"empty", kOneTarsa, "", StatusCode::Acc_UnknownDevice, nullptr, ""},
      {"blank around", kOneTarsa, " auto", StatusCode::Acc_UnknownDevice, nullptr, " auto"},
      {"sleep", kOneTarsa, "sleep", StatusCode::Acc_UnknownDevice, nullptr, "sleep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quenlark::ScopedDeviceProbes machine(probesOf(c.machine));
    zktest::LogCapture log;
    StatusCode status = StatusCode::InternalError;
    const DeviceConfig config = quenlark::resolveDeviceConfig(c.name, status);
    EXPECT_EQ(status, c.status);
    if (c.device != nullptr) {
      EXPECT_EQ(config.deviceName, c.device);
      EXPECT_EQ(log.count(spdlog::level::err), 0u);
    } else {
      EXPECT_TRUE(isAllZero(config));
      const std::string expected = c.status == StatusCode::Acc_UnknownDevice
                                       ? fmt::format(fmt::runtime(kUnknown), c.message)
                                       : std::string(c.message);
      EXPECT_TRUE(log.contains(spdlog::level::err, expected)) << expected;
      EXPECT_EQ(log.count(spdlog::level::err), 1u);
    }
  }
}

TEST(DeviceCatalogueTest, FamilyResolutionKeepsOnlyPresentCandidates) {
  quenlark::ScopedDeviceProbes machine(probesOf(kTwoTarsaOneBellmir));
  StatusCode status = StatusCode::OK;
  // The first argument is a label for messages; the candidate list decides. Of the two candidates
  // just BellmirRB is on this machine, so one match is left and the result is not ambiguous.
  EXPECT_EQ(quenlark::resolveDeviceFamily("ANY", {DevType::BellmirRB, DevType::BellmirRA}, status).deviceName,
            "bellmir-rb");
  EXPECT_EQ(status, StatusCode::OK);
  zktest::LogCapture log;
  const DeviceConfig none = quenlark::resolveDeviceFamily("NONE", {}, status);
  EXPECT_EQ(status, StatusCode::Acc_DeviceNotFound);
  EXPECT_TRUE(isAllZero(none));
  EXPECT_TRUE(log.contains(spdlog::level::err, "No NONE device found in the system."));
  const DeviceConfig both = quenlark::resolveDeviceFamily("BOTH", {DevType::BellmirRB, DevType::TarsaRB}, status);
  EXPECT_EQ(status, StatusCode::Acc_AmbiguousDevice);
  EXPECT_TRUE(isAllZero(both));
  // Listed in scan order, not in candidate order.
  EXPECT_TRUE(log.contains(spdlog::level::err,
                           "Multiple kinds of BOTH target devices are present. Please specify the exact target "
                           "device name, e.g. tarsa-rb, bellmir-rb."));
}

// Fake factories record their arguments and refuse, which shows what makeDriver() passes on
// without needing a card. The row supplies family, kind and the USB flag, the caller the index:
// BellmirRAUsb with device 1 calls the bellmir factory with kind 0, index 1 and usb true. The
// factory's status reaches the caller.
TEST(DeviceCatalogueTest, DriversComeFromTheFamilyFactories) {
  struct Call {
    std::string family;
    int kind = -1;
    int index = -1;
    bool usb = false;
  };
  // Declared before the probes and the scope object, because the fake factories write to it by
  // reference and it has to outlive them.
  std::optional<Call> call;
  DeviceProbes probes;
  probes.createTarsa = [&](int kind, int index, StatusCode& status) -> std::unique_ptr<quenlark::Driver> {
    call = Call{"tarsa", kind, index, false};
    status = StatusCode::Driver_NotInitialized;
    return nullptr;
  };
  probes.createBellmir = [&](int kind, int index, bool usb, StatusCode& status) -> std::unique_ptr<quenlark::Driver> {
    call = Call{"bellmir", kind, index, usb};
    status = StatusCode::Driver_NotInitialized;
    return nullptr;
  };
  quenlark::ScopedDeviceProbes machine(probes);

  struct Case {
    DevType type;
    int devNo;
    Call expected;
  };
  const Case cases[] = {
      {DevType::TarsaRB, 3, {"tarsa", 1, 3, false}},      {DevType::BellmirRA, 0, {"bellmir", 0, 0, false}},
      {DevType::BellmirRB, 2, {"bellmir", 1, 2, false}},  {DevType::BellmirRAUsb, 1, {"bellmir", 0, 1, true}},
      {DevType::BellmirRBUsb, 0, {"bellmir", 1, 0, true}},
  };
  for (const Case& c : cases) {
    call.reset();
    StatusCode status = StatusCode::OK;
    EXPECT_EQ(quenlark::makeDriver(quenlark::catalogueEntry(c.type), c.devNo, status), nullptr);
    EXPECT_EQ(status, StatusCode::Driver_NotInitialized);
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->family, c.expected.family);
    EXPECT_EQ(call->kind, c.expected.kind);
    EXPECT_EQ(call->index, c.expected.index);
    EXPECT_EQ(call->usb, c.expected.usb);
  }

  DeviceConfig sleep{};
  sleep.family = DeviceFamily::Sleep;
  StatusCode status = StatusCode::InternalError;
  EXPECT_NE(quenlark::makeDriver(sleep, 0, status), nullptr);
  EXPECT_EQ(status, StatusCode::OK);

  DeviceConfig other = quenlark::catalogueEntry(DevType::TarsaRB);
  // Only the family changes; the rest is still the tarsa-rb row. The result has to be null, with
  // Driver_NotInitialized written over the OK set just before.
  other.family = static_cast<DeviceFamily>(3);
  status = StatusCode::OK;
  EXPECT_EQ(quenlark::makeDriver(other, 0, status), nullptr);
  EXPECT_EQ(status, StatusCode::Driver_NotInitialized);
}

TEST(DeviceCatalogueTest, WithoutCardsNothingIsFoundAndOpeningFails) {
  // The machine as the catalogue sees it when no device class finds a card.
  quenlark::ScopedDeviceProbes machine(probesOf(kNoCards));
  EXPECT_TRUE(quenlark::getAvailableDevices().empty());
  EXPECT_TRUE(quenlark::getAvailableDeviceNumbers().empty());
  // The exact name resolves even with no card present, so the empty result here comes from the
  // numbering, not from a failed lookup.
  EXPECT_TRUE(quenlark::getAvailableDeviceNumbers("tarsa-rb").empty());
}

// With a visible list set, the numbers returned are positions in that list, not the card numbers
// written there. For "2,0" with two cards, entry 2 names no card and entry 0 sits at position 1,
// giving {1}; "2,9,0" with three cards gives {0, 2}. A bad token cuts the list, so "1,x,0" keeps
// just position 0, while a repeated entry empties the result. A plain "0" hides nothing.
TEST(DeviceCatalogueTest, DeviceNumbersFollowTheNameAndTheVisibleList) {
  const Machine twoTarsa{{{1, {4, 7}}}, {}, {}};
  const Machine bellmirs{{}, {{1, {0, 1, 2}}}, {{0, {5}}}};
  struct Case {
    const char* what;
    Machine machine;
    std::string name;
    std::optional<std::string> visible;
    std::vector<int> numbers;
  };
  const Case cases[] = {
      {"unset", twoTarsa, "auto", std::nullopt, {0, 1}},
      {"no arguments means auto", twoTarsa, "", std::nullopt, {0, 1}},
      {"empty value", twoTarsa, "tarsa", "", {0, 1}},
      {"0 leaves every card visible", twoTarsa, "tarsa-rb", "0", {0, 1}},
      {"positions of present entries", twoTarsa, "auto", "2,0", {1}},
      {"every entry present", twoTarsa, "auto", "1,0", {0, 1}},
      {"duplicates hide everything", twoTarsa, "auto", "1,1", {}},
      {"reading stops at a bad token", twoTarsa, "auto", "1,x,0", {0}},
      {"negative entries are absent", twoTarsa, "auto", "-1,1", {1}},
      {"name that does not resolve", twoTarsa, "bellmir", std::nullopt, {}},
      {"unknown name", twoTarsa, "npu", "0,1", {}},
      {"pcie bellmir", bellmirs, "bellmir", std::nullopt, {0, 1, 2}},
      {"usb bellmir", bellmirs, "BELLMIR-USB", std::nullopt, {0}},
      {"exact name of an absent card", bellmirs, "bellmir-ra", std::nullopt, {}},
      // More than one type present does not matter here.
      {"several types with a list", bellmirs, "bellmir-rb", "2,9,0", {0, 2}},
      {"auto over several types", bellmirs, "auto", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quenlark::ScopedDeviceProbes machine(probesOf(c.machine));
    zktest::ScopedEnv env("ZKRUNTIME_VISIBLE_DEVICES", c.visible);
    // The row is picked by its text, so the two strings have to stay equal. Passing its empty name
    // instead would not do: an empty name is unknown and does not mean auto.
    if (std::string(c.what) == "no arguments means auto") {
      EXPECT_EQ(quenlark::getAvailableDeviceNumbers(), c.numbers);
    } else {
      EXPECT_EQ(quenlark::getAvailableDeviceNumbers(c.name), c.numbers);
    }
  }
}

// A version can have a name yet no compatible device: BellmirRC gives bellmir-rc and an empty
// list, as the catalogue has no such row. The lists follow the hardware description, not the chip,
// so bellmir-ra brings its USB form along and bellmir-rb does not. The three cast values at the
// end give empty results.
TEST(DeviceCatalogueTest, HardwareVersionsMapToDeviceNames) {
  using kpx::HardwareVersion;
  struct Case {
    HardwareVersion version;
    const char* name;
    std::vector<std::string> compatible;
  };
  const Case cases[] = {
      {HardwareVersion::K302M, "bellmir-ra", {"bellmir-ra", "bellmir-ra-usb"}},
      {HardwareVersion::TarsaRA, "", {}},
      {HardwareVersion::BellmirRA, "bellmir-ra", {"bellmir-ra", "bellmir-ra-usb"}},
      {HardwareVersion::TarsaRB, "tarsa-rb", {"tarsa-rb"}},
      {HardwareVersion::BellmirRB, "bellmir-rb", {"bellmir-rb"}},
      {HardwareVersion::BellmirRC, "bellmir-rc", {}},
      {HardwareVersion::TarsaRC, "tarsa-rc", {}},
      {HardwareVersion::BellmirRBUsb, "bellmir-rb-usb", {"bellmir-rb-usb"}},
      {static_cast<HardwareVersion>(8), "", {}},
      {static_cast<HardwareVersion>(0x7ffffffe), "", {}},
      {static_cast<HardwareVersion>(0x7fffffff), "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.version));
    EXPECT_EQ(quenlark::hardwareVersionToDeviceName(c.version), c.name);
    EXPECT_EQ(quenlark::getCompatibleDeviceNames(c.version), c.compatible);
  }
}

}  // namespace
