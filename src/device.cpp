#include "device.h"

namespace quenlark {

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
