#pragma once

#include <memory>
#include <optional>
#include <string>

#include "device/bellmir.h"
#include "emu/address_map.h"
#include "emu/bellmir_kernel_driver.h"
#include "emu/card_model.h"
#include "emu/emulated_device_files.h"

namespace zktest {

inline std::string bellmirPath(int n, bool usb) {
  return std::string(usb ? "/dev/bellmir-usb" : "/dev/bellmir-npu") + std::to_string(n);
}

// One emulated bellmir card whose device files stand in for the system's
// while the object lives. Further device files can share the card.
struct BellmirCard {
  explicit BellmirCard(const std::string& hardwareName = "bellmir-ra", bool usb = false,
                       emu::BellmirCardInfo info = {}, int devNo = 0)
      : card(emu::addressMapFor(hardwareName)), files(card.ledger()), scope(files), usb(usb) {
    if (hardwareName != "bellmir-ra") info.variant = 1;
    driver = addNode(devNo, info);
  }

  std::shared_ptr<emu::BellmirKernelDriver> addNode(int n, emu::BellmirCardInfo info = {}) {
    auto node = std::make_shared<emu::BellmirKernelDriver>(
        card, info, usb ? std::optional<emu::BellmirUsbInfo>(emu::BellmirUsbInfo{}) : std::nullopt);
    files.addNode(bellmirPath(n, usb), node);
    return node;
  }

  emu::CardModel card;
  emu::EmulatedDeviceFiles files;
  emu::ScopedDeviceFiles scope;
  bool usb;
  std::shared_ptr<emu::BellmirKernelDriver> driver;
};

inline const quenlark::CoreId kBellmirCore{quenlark::Cluster::Cluster0, quenlark::Core::Core0};

}  // namespace zktest
