#pragma once

#include <memory>
#include <string>

#include "device/bellmir.h"
#include "emu/bellmir_kernel_driver.h"
#include "emu/card_model.h"
#include "emu/emulated_device_files.h"
#include "emulated_card.h"

namespace zktest {

// One emulated bellmir card of the shared emulated machine, whose device
// files stand in for the system's while the object lives; the machine
// checks at the end that the card holds nothing and saw no fault. Further
// device files can share the card.
struct BellmirCard {
  explicit BellmirCard(const std::string& hardwareName = "bellmir-ra", bool overUsb = false,
                       emu::BellmirCardInfo info = {}, int devNo = 0)
      : card(machine.addCard(hardwareName)), files(machine.files()), usb(overUsb) {
    if (hardwareName != "bellmir-ra") info.variant = 1;
    driver = addNode(devNo, info);
  }

  std::shared_ptr<emu::BellmirKernelDriver> addNode(int n, emu::BellmirCardInfo info = {}) {
    return machine.addBellmirFile(card, n, usb, info);
  }

  EmulatedMachine machine;
  emu::CardModel& card;
  emu::EmulatedDeviceFiles& files;
  bool usb;
  std::shared_ptr<emu::BellmirKernelDriver> driver;
};

inline const quenlark::CoreId kBellmirCore{quenlark::Cluster::Cluster0, quenlark::Core::Core0};

}  // namespace zktest
