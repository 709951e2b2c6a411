#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device/tarsa.h"
#include "emu/card_model.h"
#include "emu/emulated_device_files.h"
#include "emu/tarsa_kernel_driver.h"
#include "emulated_card.h"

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

// One emulated tarsa card of the shared emulated machine, whose device files
// stand in for the system's for the fixture's lifetime; the machine checks
// at the end that the card holds nothing and saw no fault.
class TarsaCardTest : public ::testing::Test {
 protected:
  TarsaCardTest() : card(machine.addCard("tarsa-rb")), files(machine.files()) {}

  // Puts a kernel driver over the card behind "/dev/tarsa<n>".
  std::shared_ptr<emu::TarsaKernelDriver> install(const emu::TarsaCardInfo& info = {}, int n = 0) {
    auto node = machine.addTarsaFile(card, n, info);
    if (n == 0) kernel = node;
    return node;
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

  // Nothing left on the card (no open file, mapping, block, registration
  // or claim) and no fault, now.
  void expectNothingHeld() { machine.expectClean(); }

  zktest::EmulatedMachine machine;
  emu::CardModel& card;
  emu::EmulatedDeviceFiles& files;
  std::shared_ptr<emu::TarsaKernelDriver> kernel;
};

using zktest::pattern;

}  // namespace tarsatest
