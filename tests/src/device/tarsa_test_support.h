#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "emu/card_model.h"
#include "emu/emulated_device_files.h"
#include "emu/tarsa_kernel_driver.h"
#include "device/tarsa.h"

namespace tarsatest {

using quenlark::Cluster;
using quenlark::Core;
using quenlark::CoreId;
using quenlark::StatusCode;
using quenlark::TarsaDevice;

// A card address in the emulated card's main memory.
inline constexpr uint64_t kRam = 0x100000000;

// Versions on either side of the first driver that moves data by DMA.
inline emu::TarsaCardInfo withVersion(uint16_t major, uint16_t minor, uint16_t patch, int probe = 0) {
  emu::TarsaCardInfo info;
  info.major = major;
  info.minor = minor;
  info.patch = patch;
  info.interruptProbe = probe;
  return info;
}
inline emu::TarsaCardInfo dmaCard(int probe = 0) { return withVersion(1, 12, 1, probe); }
inline emu::TarsaCardInfo positionedCard(int probe = 0) { return withVersion(1, 12, 0, probe); }

// One emulated tarsa card behind "/dev/tarsa0", with the device files of
// the process pointed at it for the fixture's lifetime.
class TarsaCardTest : public ::testing::Test {
 protected:
  TarsaCardTest() : card(emu::addressMapFor("tarsa-rb")), files(card.ledger()), scoped(files) {}

  // Puts a kernel driver behind "/dev/tarsa<n>".
  std::shared_ptr<emu::TarsaKernelDriver> install(const emu::TarsaCardInfo& info = {}, int n = 0) {
    auto kernel = std::make_shared<emu::TarsaKernelDriver>(card, info);
    files.addNode("/dev/tarsa" + std::to_string(n), kernel);
    if (n == 0) this->kernel = kernel;
    return kernel;
  }

  // The device on "/dev/tarsa0", which must open cleanly.
  std::unique_ptr<TarsaDevice> open(const emu::TarsaCardInfo& info = {}) {
    install(info);
    StatusCode status = StatusCode::InternalError;
    auto device = TarsaDevice::create(1, 0, status);
    EXPECT_EQ(status, StatusCode::OK);
    EXPECT_NE(device, nullptr);
    return device;
  }

  // Nothing left on the card: no open file, mapping, block, registration
  // or claim.
  void expectNothingHeld() {
    EXPECT_TRUE(card.ledger().empty()) << ::testing::PrintToString(card.ledger().describe());
  }

  emu::CardModel card;
  emu::EmulatedDeviceFiles files;
  emu::ScopedDeviceFiles scoped;
  std::shared_ptr<emu::TarsaKernelDriver> kernel;
};

inline std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return bytes;
}

}  // namespace tarsatest
