/*
 * Turns a device name typed by a user into a catalogue row, and that row into an open driver. A
 * name is resolved against the fixed catalogue and, for "auto" and family names, against a fresh
 * scan of the machine; makeDriver then picks the factory by the row's family. Scans, numbering and
 * the card factories go through one process-wide set of probes, which ScopedDeviceProbes swaps,
 * while the Sleep device is created directly. The last functions map a model file's hardware
 * version to device names without touching the machine.
 */
#include "device/device.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "hwdep/hw_dep.h"
#include "device/bellmir.h"
#include "device/sleep_device.h"
#include "device/tarsa.h"

namespace quenlark {

namespace {

// Row order must follow the DevType values, because catalogueEntry indexes by them: BellmirRBUsb
// is 4 and sits in row 4. The three texts are device, hardware description and chip name; the last
// number is the kind that the family's scan reports.
constexpr std::array<DeviceConfig, kDevTypeCount> kCatalogue{{
    {DevType::TarsaRB, "tarsa-rb", "tarsa-rb", "tarsa-rb", DeviceFamily::Tarsa, 1},
    {DevType::BellmirRA, "bellmir-ra", "bellmir-ra", "bellmir-ra", DeviceFamily::Bellmir, 0},
    {DevType::BellmirRB, "bellmir-rb", "bellmir-rb", "bellmir-rb", DeviceFamily::Bellmir, 1},
    // The USB form of bellmir-ra runs the PCIe card's description; the USB
    // form of bellmir-rb has a description of its own.
    {DevType::BellmirRAUsb, "bellmir-ra-usb", "bellmir-ra", "bellmir-ra", DeviceFamily::Bellmir, 0},
    {DevType::BellmirRBUsb, "bellmir-rb-usb", "bellmir-rb-usb", "bellmir-rb", DeviceFamily::Bellmir, 1},
}};

// The name is compared with lower-cased input, so it must be lower case itself; the label only
// appears in log messages.
struct FamilyGroup {
  std::string_view name;
  std::string_view label;
  std::vector<DevType> types;
};

const std::array<FamilyGroup, 3>& familyGroups() {
  static const std::array<FamilyGroup, 3> groups{{
      {"tarsa", "TARSA", {DevType::TarsaRB}},
      {"bellmir", "BELLMIR", {DevType::BellmirRA, DevType::BellmirRB}},
      {"bellmir-usb", "BELLMIR-usb", {DevType::BellmirRAUsb, DevType::BellmirRBUsb}},
  }};
  return groups;
}

// Only printed when a name is unknown, never matched against. A new catalogue row or family has to
// be added here by hand.
constexpr std::string_view kSupportedNames =
    "auto, tarsa, tarsa-rb, bellmir, bellmir-ra, bellmir-rb, bellmir-usb, bellmir-ra-usb, bellmir-rb-usb";

// The device classes themselves: what they scan is what is present.
DeviceProbes defaultProbes() {
  DeviceProbes probes;
  probes.scanTarsa = [] { return TarsaDevice::scanByDeviceType(); };
  probes.scanBellmir = [](bool usb) {
    DeviceProbes::Scan scan;
    // The driver keys its scan by unsigned kind, the probes by int, so the map is rebuilt entry by
    // entry.
    for (auto& [kind, numbers] : BellmirDevice::scanByDeviceType(usb)) scan[static_cast<int>(kind)] = numbers;
    return scan;
  };
  probes.tarsaNumbers = [](int kind) { return TarsaDevice::getDeviceNumbers(kind); };
  probes.bellmirNumbers = [](bool usb, int kind) {
    return BellmirDevice::getDeviceNumbers(usb, static_cast<uint32_t>(kind));
  };
  probes.createTarsa = [](int kind, int index, StatusCode& status) -> std::unique_ptr<Driver> {
    return TarsaDevice::create(kind, index, status);
  };
  probes.createBellmir = [](int kind, int index, bool usb, StatusCode& status) -> std::unique_ptr<Driver> {
    return BellmirDevice::create(static_cast<uint32_t>(kind), index, usb, status);
  };
  return probes;
}

// The single slot that every lookup reads and ScopedDeviceProbes overwrites. It is filled on first
// use, so it does not depend on the order of static initialisation; no lock guards later
// replacement.
DeviceProbes& currentProbes() {
  static DeviceProbes probes = defaultProbes();
  return probes;
}

// A kind that is missing from the scan and one listed with no device files both count as absent.
bool hasDevices(const DeviceProbes::Scan& scan, int kind) {
  const auto it = scan.find(kind);
  return it != scan.end() && !it->second.empty();
}

std::string joinNames(const std::vector<DevType>& types) {
  std::vector<std::string_view> names;
  for (DevType type : types) names.push_back(catalogueEntry(type).deviceName);
  return fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

// The checked access throws std::out_of_range for a value outside the catalogue instead of reading
// past it.
const DeviceConfig& catalogueEntry(DevType type) { return kCatalogue.at(static_cast<size_t>(type)); }

bool isUsbDevice(DevType type) { return type == DevType::BellmirRAUsb || type == DevType::BellmirRBUsb; }

const DeviceProbes& deviceProbes() { return currentProbes(); }

// The probes in use are saved before any change. Empty members are filled from the device classes,
// not from an enclosing scope's probes, so a nested scope does not inherit the outer one's
// replacements.
ScopedDeviceProbes::ScopedDeviceProbes(DeviceProbes probes) : saved_(currentProbes()) {
  const DeviceProbes fallback = defaultProbes();
  if (!probes.scanTarsa) probes.scanTarsa = fallback.scanTarsa;
  if (!probes.scanBellmir) probes.scanBellmir = fallback.scanBellmir;
  if (!probes.tarsaNumbers) probes.tarsaNumbers = fallback.tarsaNumbers;
  if (!probes.bellmirNumbers) probes.bellmirNumbers = fallback.bellmirNumbers;
  if (!probes.createTarsa) probes.createTarsa = fallback.createTarsa;
  if (!probes.createBellmir) probes.createBellmir = fallback.createBellmir;
  currentProbes() = std::move(probes);
}

// Nested scopes must end in reverse order of creation; otherwise an earlier scope's saved probes
// would be overwritten by a later one's.
ScopedDeviceProbes::~ScopedDeviceProbes() { currentProbes() = std::move(saved_); }

std::vector<DevType> scanDevTypes() {
  const DeviceProbes& probes = deviceProbes();
  const auto tarsa = probes.scanTarsa();
  const auto bellmir = probes.scanBellmir(false);
  const auto usb = probes.scanBellmir(true);
  std::vector<DevType> present;
  // Kind 1 is the rb card and kind 0 the ra card; other kinds are ignored. The checks run in
  // DevType order, which keeps the result ascending. A PCIe bellmir scan of {1: [0, 2]} with
  // nothing else present yields just BellmirRB.
  if (hasDevices(tarsa, 1)) present.push_back(DevType::TarsaRB);
  if (hasDevices(bellmir, 0)) present.push_back(DevType::BellmirRA);
  if (hasDevices(bellmir, 1)) present.push_back(DevType::BellmirRB);
  if (hasDevices(usb, 0)) present.push_back(DevType::BellmirRAUsb);
  if (hasDevices(usb, 1)) present.push_back(DevType::BellmirRBUsb);
  return present;
}

std::vector<std::string> listAvailableDevices() {
  std::vector<std::string> names;
  for (DevType type : scanDevTypes()) names.emplace_back(catalogueEntry(type).deviceName);
  return names;
}

DeviceConfig makeDeviceConfig(DevType type, StatusCode& status) {
  const DeviceConfig& entry = catalogueEntry(type);
  const std::vector<std::string> carried = Platform::getAvailableHardwareNames();
  // The hardware description is compared, not the device name, so "bellmir-ra-usb" is accepted
  // wherever "bellmir-ra" is carried.
  if (std::find(carried.begin(), carried.end(), entry.hardwareName) != carried.end()) return entry;
  SPDLOG_ERROR("Device \"{}\" is not included in this build. Available: [{}].", entry.deviceName,
               fmt::join(carried, ", "));
  status = StatusCode::Acc_UnknownDevice;
  return DeviceConfig{};
}

DeviceConfig resolveDeviceFamily(std::string_view label, const std::vector<DevType>& candidates,
                                 StatusCode& status) {
  std::vector<DevType> kept;
  for (DevType type : scanDevTypes())
    if (std::find(candidates.begin(), candidates.end(), type) != candidates.end()) kept.push_back(type);
  if (kept.empty()) {
    SPDLOG_ERROR("No {} device found in the system.", label);
    status = StatusCode::Acc_DeviceNotFound;
    return DeviceConfig{};
  }
  // This counts types, not cards: two bellmir-ra cards resolve without ambiguity, whereas one
  // bellmir-ra beside one bellmir-rb does not.
  if (kept.size() > 1) {
    SPDLOG_ERROR(
        "Multiple kinds of {} target devices are present. Please specify the exact target device name, e.g. {}.",
        label, joinNames(kept));
    status = StatusCode::Acc_AmbiguousDevice;
    return DeviceConfig{};
  }
  return makeDeviceConfig(kept.front(), status);
}

DeviceConfig resolveDeviceConfig(const std::string& name, StatusCode& status) {
  // The helpers write the status only on failure, so it has to be reset here for success to read
  // as OK.
  status = StatusCode::OK;
  std::string lower = name;
  // Only ASCII letters are folded, whatever the locale: "Bellmir-RA" becomes "bellmir-ra".
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });

  // Unlike a family name, "auto" weighs every type, so a PCIe card and a USB card together are
  // ambiguous.
  if (lower == "auto") {
    const std::vector<DevType> present = scanDevTypes();
    if (present.empty()) {
      SPDLOG_ERROR("No NPU device found in the system.");
      status = StatusCode::Acc_DeviceNotFound;
      return DeviceConfig{};
    }
    if (present.size() > 1) {
      SPDLOG_ERROR("Multiple NPU types found: [{}]. Please specify one explicitly.", joinNames(present));
      status = StatusCode::Acc_AmbiguousDevice;
      return DeviceConfig{};
    }
    return makeDeviceConfig(present.front(), status);
  }
  // Whole names are compared, so "bellmir-ra" does not fall into the "bellmir" group. That group
  // holds the PCIe types alone; USB cards need "bellmir-usb" or their exact name.
  for (const FamilyGroup& group : familyGroups())
    if (lower == group.name) return resolveDeviceFamily(group.label, group.types, status);
  // An exact name selects its row whether or not such a card is present;
  // opening it reports an absent card.
  for (const DeviceConfig& entry : kCatalogue)
    if (lower == entry.deviceName) return makeDeviceConfig(entry.type, status);

  SPDLOG_ERROR("Unknown or unsupported device \"{}\". Supported: [{}].", name, kSupportedNames);
  status = StatusCode::Acc_UnknownDevice;
  return DeviceConfig{};
}

// Check the resolution status before calling: the all-zero config of a failed resolution reads as
// family Tarsa, kind 0, and would reach that factory. The Sleep family ignores the device number.
std::unique_ptr<Driver> makeDriver(const DeviceConfig& config, int devNo, StatusCode& status) {
  const DeviceProbes& probes = deviceProbes();
  switch (config.family) {
    case DeviceFamily::Tarsa: return probes.createTarsa(config.kind, devNo, status);
    case DeviceFamily::Bellmir: return probes.createBellmir(config.kind, devNo, isUsbDevice(config.type), status);
    case DeviceFamily::Sleep: return SleepDevice::create(status);
  }
  // Reached only when the family holds a value outside the enumeration.
  status = StatusCode::Driver_NotInitialized;
  return nullptr;
}

std::vector<int> getDeviceNumbers(const std::string& name) {
  StatusCode status = StatusCode::OK;
  const DeviceConfig config = resolveDeviceConfig(name, status);
  // An ambiguous "auto" or family name ends here too, so an empty list does not prove that no card
  // is present.
  if (status != StatusCode::OK) return {};
  const DeviceProbes& probes = deviceProbes();
  switch (config.family) {
    case DeviceFamily::Tarsa: return probes.tarsaNumbers(config.kind);
    case DeviceFamily::Bellmir: return probes.bellmirNumbers(isUsbDevice(config.type), config.kind);
    default: return {};
  }
}

// Some names given here, "bellmir-rc" and "tarsa-rc", have no catalogue row, so
// resolveDeviceConfig rejects them as unknown.
std::string hardwareVersionToDeviceName(kpx::HardwareVersion version) {
  switch (version) {
    // The oldest hardware runs on the first bellmir devices.
    case kpx::HardwareVersion::K302M:
    case kpx::HardwareVersion::BellmirRA: return "bellmir-ra";
    case kpx::HardwareVersion::TarsaRB: return "tarsa-rb";
    case kpx::HardwareVersion::BellmirRB: return "bellmir-rb";
    case kpx::HardwareVersion::BellmirRC: return "bellmir-rc";
    case kpx::HardwareVersion::TarsaRC: return "tarsa-rc";
    case kpx::HardwareVersion::BellmirRBUsb: return "bellmir-rb-usb";
    default: return "";
  }
}

// Works from the name, so K302M models get the same two devices as BellmirRA ones. The rb pair is
// not interchangeable, and the rc names fall through to the empty list.
std::vector<std::string> getCompatibleDeviceNames(kpx::HardwareVersion version) {
  const std::string name = hardwareVersionToDeviceName(version);
  if (name == "tarsa-rb") return {"tarsa-rb"};
  // A bellmir-ra model also runs on the USB form of the same card.
  if (name == "bellmir-ra") return {"bellmir-ra", "bellmir-ra-usb"};
  if (name == "bellmir-rb") return {"bellmir-rb"};
  if (name == "bellmir-rb-usb") return {"bellmir-rb-usb"};
  return {};
}

}  // namespace quenlark
