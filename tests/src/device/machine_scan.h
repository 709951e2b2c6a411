#pragma once

// A machine as the device classes' scans report it: device-file numbers by
// device kind, per family and bus.

#include "device/device.h"

namespace devtest {

struct Machine {
  quenlark::DeviceProbes::Scan tarsa;
  quenlark::DeviceProbes::Scan bellmir;
  quenlark::DeviceProbes::Scan usb;
};

inline const Machine kNoCards{};

}  // namespace devtest
