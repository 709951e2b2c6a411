#pragma once

// The names of the devices that run a model, from the hardware version the
// model file was compiled for.

#include <string>
#include <vector>

#include "kpx/enums.h"

namespace quenlark {

// The device name of a model file's target hardware; empty for a hardware
// version no device runs.
std::string hardwareVersionToDeviceName(kpx::HardwareVersion version);

// Every device name that can run a model built for the hardware version;
// empty when none can.
std::vector<std::string> getCompatibleDeviceNames(kpx::HardwareVersion version);

}  // namespace quenlark
