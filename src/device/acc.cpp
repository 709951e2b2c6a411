/*
 * Opens cards for callers and lists the device numbers they may pass. The create overloads fill in
 * a default name or number and end in the one that builds an AcceleratorImpl, which the
 * Accelerator then owns. Listing and opening must read the visible-device list alike, so that a
 * number stands for the same card in both.
 */
#include <algorithm>
#include <utility>

#include <spdlog/spdlog.h>

#include "device/acc_impl.h"
#include "device/device.h"
#include "base/env_var.h"
#include "quenlark/accelerator.h"

namespace quenlark {

std::unique_ptr<Accelerator> Accelerator::create(const std::string& name, int devNo, StatusCode& sc) {
  std::unique_ptr<AcceleratorImpl> impl = AcceleratorImpl::create(name, devNo, sc);
  // The status decides, not the pointer: a failure in AcceleratorImpl::create returns null with a
  // status other than OK.
  if (sc != StatusCode::OK) {
    SPDLOG_ERROR("Accelerator not created.");
    return nullptr;
  }
  return std::make_unique<Accelerator>(std::move(impl));
}

std::unique_ptr<Accelerator> Accelerator::create(const std::string& name, StatusCode& sc) {
  return create(name, 0, sc);
}

std::unique_ptr<Accelerator> Accelerator::create(StatusCode& sc) { return create("auto", 0, sc); }

std::unique_ptr<Accelerator> Accelerator::create(int devNo, StatusCode& sc) { return create("auto", devNo, sc); }

std::unique_ptr<Accelerator> Accelerator::create(int devNo, bool /*verbose*/, StatusCode& sc) {
  SPDLOG_WARN(
      "Deprecated: `Accelerator::create(int dev_no, bool verbose, StatusCode& sc)`. Use "
      "`Accelerator::create(int dev_no, StatusCode& sc)` instead.");
  return create(devNo, sc);
}

Accelerator::Accelerator() = default;
Accelerator::Accelerator(std::unique_ptr<AcceleratorImpl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying impl_ needs the complete AcceleratorImpl.
Accelerator::~Accelerator() = default;
Accelerator::Accelerator(Accelerator&& other) noexcept = default;
Accelerator& Accelerator::operator=(Accelerator&& other) noexcept = default;

std::string Accelerator::getDeviceName() const { return std::string(impl_->config().deviceName); }

std::vector<std::string> getAvailableDevices() { return listAvailableDevices(); }

std::vector<int> getAvailableDeviceNumbers(const std::string& name) {
  const std::vector<int> present = getDeviceNumbers(name);
  if (!getEnvBool("ZKRUNTIME_VISIBLE_DEVICES")) return present;
  StatusCode status = StatusCode::OK;
  const std::vector<int> visible = getVisibleDevicesFromEnv(status);
  // Matches create, which refuses a device number when the list cannot be read.
  if (status != StatusCode::OK) return {};
  // Positions in the visible list, which Accelerator::create maps back to
  // the entries; entries naming absent cards are skipped.
  std::vector<int> positions;
  // With visible {3, 7, 1} and present {0, 1, 2, 3} this gives {0, 2}; create(2) then opens driver
  // index 1.
  for (size_t i = 0; i < visible.size(); ++i)
    if (std::find(present.begin(), present.end(), visible[i]) != present.end())
      positions.push_back(static_cast<int>(i));
  return positions;
}

std::vector<int> getAvailableDeviceNumbers() { return getAvailableDeviceNumbers("auto"); }

}  // namespace quenlark
