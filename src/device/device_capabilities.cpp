/*
 * Answers capability questions by exact name or driver family, as pure lookups that keep no state.
 */
#include "device/device_capabilities.h"

namespace quenlark {

DeviceCapabilities deviceCapabilities(std::string_view deviceName) {
  const bool pcieBellmir = deviceName == "bellmir-ra" || deviceName == "bellmir-rb";
  return {.directRoad = pcieBellmir, .pinnedMemory = pcieBellmir, .commandQueueStart = deviceName == "tarsa-rb"};
}

// The family can only take a capability away: "tarsa-rb" under Sleep loses the command-queue
// start, while "bellmir-ra" under Sleep keeps its direct road and pinned memory.
DeviceCapabilities deviceCapabilities(std::string_view deviceName, DeviceFamily family) {
  DeviceCapabilities capabilities = deviceCapabilities(deviceName);
  if (family == DeviceFamily::Sleep) capabilities.commandQueueStart = false;
  return capabilities;
}

DriverCapabilities driverCapabilities(DeviceFamily family) {
  const bool bellmir = family == DeviceFamily::Bellmir;
  return {.inPlaceTransfers = bellmir, .managedActivationSlots = bellmir, .fixedAddressRelocation = bellmir};
}

HardwareCapabilities hardwareCapabilities(std::string_view hardwareName) {
  return {.implicitDramBaseOffset = hardwareName == "bellmir-ra"};
}

}  // namespace quenlark
