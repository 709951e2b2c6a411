#pragma once

// The kinds of NPU card the runtime drives, the names users give them, what
// is present on this machine, and the device names of a model file's target
// hardware.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "device/driver.h"
#include "kpx/enums.h"
#include "quenlark/status_code.h"

namespace quenlark {

// The selectable device types; also the row of the catalogue.
enum class DevType : uint8_t {
  TarsaRB = 0,
  BellmirRA = 1,
  BellmirRB = 2,
  BellmirRAUsb = 3,
  BellmirRBUsb = 4,
};

// Which Driver class serves a device.
enum class DeviceFamily : uint8_t { Tarsa = 0, Bellmir = 1, Sleep = 2 };

// One row of the catalogue. The texts view constant text; a value with every
// field zero (empty names) is what a failed resolution gives.
struct DeviceConfig {
  DevType type{};
  std::string_view deviceName{};
  // The hardware description built for the device.
  std::string_view hardwareName{};
  // The chip generation the model core prepares start-up programs for.
  std::string_view chipName{};
  DeviceFamily family{};
  // The device kind the family's scan reports for this device.
  int32_t kind = 0;
};

constexpr size_t kDevTypeCount = 5;

// The catalogue row of a type; the type must be one of the five.
const DeviceConfig& catalogueEntry(DevType type);

// Types 3 and 4 are the USB forms of the bellmir cards.
bool isUsbDevice(DevType type);

// How the catalogue reaches the device classes: their scans (device-file
// numbers by device kind), their per-kind numbering and their factories.
// The defaults call the device classes; tests put other machines in place
// with ScopedDeviceProbes.
struct DeviceProbes {
  using Scan = std::map<int, std::vector<int>>;
  std::function<Scan()> scanTarsa;
  std::function<Scan(bool usb)> scanBellmir;
  std::function<std::vector<int>(int kind)> tarsaNumbers;
  std::function<std::vector<int>(bool usb, int kind)> bellmirNumbers;
  std::function<std::unique_ptr<Driver>(int kind, int index, StatusCode& status)> createTarsa;
  std::function<std::unique_ptr<Driver>(int kind, int index, bool usb, StatusCode& status)> createBellmir;
};

// The probes in use: the device classes unless a ScopedDeviceProbes lives.
const DeviceProbes& deviceProbes();

// Puts other probes in place for its lifetime; empty members fall back to
// the device classes. Not meant for concurrent installation.
class ScopedDeviceProbes {
 public:
  explicit ScopedDeviceProbes(DeviceProbes probes);
  ~ScopedDeviceProbes();
  ScopedDeviceProbes(const ScopedDeviceProbes&) = delete;
  ScopedDeviceProbes& operator=(const ScopedDeviceProbes&) = delete;

 private:
  DeviceProbes saved_;
};

// The device types present on the machine, ascending. Probes anew each call.
std::vector<DevType> scanDevTypes();

// The device names of the present types, in the order of scanDevTypes.
std::vector<std::string> listAvailableDevices();

// The catalogue row of the type when this build carries its hardware
// description; otherwise logged, Acc_UnknownDevice and the all-zero config.
// The status is left untouched on success.
DeviceConfig makeDeviceConfig(DevType type, StatusCode& status);

// The config of the single present type among the candidates; Acc_DeviceNotFound
// when none is present, Acc_AmbiguousDevice when several are.
DeviceConfig resolveDeviceFamily(std::string_view label, const std::vector<DevType>& candidates,
                                 StatusCode& status);

// What a device name ("auto", a family name or a device name, in any case)
// selects; the all-zero config with a failure status otherwise.
DeviceConfig resolveDeviceConfig(const std::string& name, StatusCode& status);

// A new Driver for device number `devNo` of the config's kind; null with the
// factory's status when the card cannot be opened.
std::unique_ptr<Driver> makeDriver(const DeviceConfig& config, int devNo, StatusCode& status);

// The device numbers (0 to n-1) of the present cards the name selects; empty
// when the name does not resolve.
std::vector<int> getDeviceNumbers(const std::string& name);

// The device name of a model file's target hardware; empty for a hardware
// version no device runs.
std::string hardwareVersionToDeviceName(kpx::HardwareVersion version);

// Every device name that can run a model built for the hardware version;
// empty when none can.
std::vector<std::string> getCompatibleDeviceNames(kpx::HardwareVersion version);

}  // namespace quenlark
