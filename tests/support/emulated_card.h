#pragma once

// The emulated card as tests meet it: an emulated accelerator (a card, the
// card's Driver and an AcceleratorImpl over it) for tests above the device
// classes, and an emulated machine (cards behind device files that stand in
// for the system's) for tests of the device classes and of discovery. Both
// check when they go that every card they made holds nothing and saw no
// fault, so each test that uses them checks that too.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/acc_impl.h"
#include "device/driver.h"
#include "emu/bellmir_kernel_driver.h"
#include "emu/card_driver.h"
#include "emu/card_model.h"
#include "emu/emulated_device_files.h"
#include "emu/tarsa_kernel_driver.h"
#include "quenlark/type.h"

namespace zktest {

// A host buffer of a Driver's own, as the runtime takes them for every
// transfer, given back when it goes.
class HostBuffer {
 public:
  HostBuffer(quenlark::Driver& driver, size_t size);
  ~HostBuffer();
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;

  uint8_t* data() const { return static_cast<uint8_t*>(data_); }
  size_t size() const { return size_; }
  void fill(const std::vector<uint8_t>& bytes) const;
  std::vector<uint8_t> bytes(size_t count) const { return {data(), data() + count}; }

 private:
  quenlark::Driver& driver_;
  void* data_ = nullptr;
  size_t size_;
};

// The address of the core's status register on the card.
uint64_t statusRegisterOf(const emu::CardModel& card, quenlark::CoreId core);

// Bytes that differ from their neighbours and from another seed's.
std::vector<uint8_t> pattern(size_t size, uint8_t seed);

// Fails the running test, with the details, for each resource still held
// on the card and each fault it recorded.
void expectCardClean(emu::CardModel& card, const std::string& what = "card");

// The two ways a test reaches the emulated card: the card's own Driver, or
// the device class of the card's family over emulated device files.
enum class WayIn : uint8_t { CardDriver = 0, DeviceFiles = 1 };
const char* toString(WayIn way);

class EmulatedMachine;

// An accelerator of one device (an exact device name of the catalogue:
// "tarsa-rb", "bellmir-ra", "bellmir-rb", "bellmir-ra-usb",
// "bellmir-rb-usb") on an emulated card: the AcceleratorImpl owns either
// the card's Driver in the device's family, or, the other way in, the
// device class opened on the card's device file. The options choose the
// tarsa completion profile and transfers both ways (the device files carry
// them as the kernel driver's interrupt probe and version).
class EmulatedAccelerator {
 public:
  explicit EmulatedAccelerator(const std::string& deviceName, emu::CardDriverOptions options = {},
                               WayIn way = WayIn::CardDriver);
  // Destroys the accelerator (and with it the driver), then checks the card.
  ~EmulatedAccelerator();
  EmulatedAccelerator(const EmulatedAccelerator&) = delete;
  EmulatedAccelerator& operator=(const EmulatedAccelerator&) = delete;

  WayIn way() const { return way_; }
  emu::CardModel& card() { return *cardPtr_; }
  quenlark::Driver& driver() { return acc_->driver(); }
  // The card's Driver; only the CardDriver way has one.
  emu::CardDriver& cardDriver();
  quenlark::AcceleratorImpl& acc() { return *acc_; }
  // The kernel drivers behind the device file, the other way in (null otherwise).
  std::shared_ptr<emu::TarsaKernelDriver> tarsaKernel() const { return tarsaKernel_; }
  std::shared_ptr<emu::BellmirKernelDriver> bellmirKernel() const { return bellmirKernel_; }
  // Destroys the accelerator and its driver before the final check, for a
  // test of what they leave behind.
  void close();
  // Takes the faults recorded so far: a test that causes faults on purpose
  // checks them and hands them over, so the final check passes.
  std::vector<emu::AccessFault> takeFaults();

 private:
  WayIn way_;
  std::unique_ptr<EmulatedMachine> machine_;  // the device files' way
  std::unique_ptr<emu::CardModel> card_;      // the card Driver's way
  emu::CardModel* cardPtr_ = nullptr;
  emu::CardDriver* cardDriver_ = nullptr;
  std::shared_ptr<emu::TarsaKernelDriver> tarsaKernel_;
  std::shared_ptr<emu::BellmirKernelDriver> bellmirKernel_;
  std::unique_ptr<quenlark::AcceleratorImpl> acc_;
};

// Another user of the card holds the cores while this lives. It waits for
// each to come free under the card's claim policy, as another process waits
// for a core the runtime holds a moment longer: a lock attempt the
// scheduler made for a request that another place served may take its core
// just after that request has ended, and give it straight back. held()
// false when one could not be had within the policy's cap.
class HeldByAnotherUser {
 public:
  HeldByAnotherUser(emu::CardModel& card, std::vector<quenlark::CoreId> cores);
  ~HeldByAnotherUser();
  HeldByAnotherUser(const HeldByAnotherUser&) = delete;
  HeldByAnotherUser& operator=(const HeldByAnotherUser&) = delete;

  bool held() const { return held_; }

 private:
  emu::CardModel& card_;
  uint64_t owner_;
  std::vector<quenlark::CoreId> cores_;  // those it holds
  bool held_ = true;
};

// Device files of emulated cards in place of the system's for the
// machine's lifetime. Cards are added first, then device files over them
// (several files may share one card).
class EmulatedMachine {
 public:
  EmulatedMachine();
  // Checks every card, then puts the system's device files back.
  ~EmulatedMachine();
  EmulatedMachine(const EmulatedMachine&) = delete;
  EmulatedMachine& operator=(const EmulatedMachine&) = delete;

  // A card of the hardware ("tarsa-rb", "bellmir-ra", "bellmir-rb",
  // "bellmir-rb-usb"), without device files yet.
  emu::CardModel& addCard(const std::string& hardwareName);
  // "/dev/tarsa<number>" over the card.
  std::shared_ptr<emu::TarsaKernelDriver> addTarsaFile(emu::CardModel& card, int number,
                                                       const emu::TarsaCardInfo& info = {});
  // "/dev/bellmir-npu<number>", or "/dev/bellmir-usb<number>" for a USB
  // card, over the card; the information reports the card's own variant.
  std::shared_ptr<emu::BellmirKernelDriver> addBellmirFile(emu::CardModel& card, int number, bool usb = false);
  std::shared_ptr<emu::BellmirKernelDriver> addBellmirFile(emu::CardModel& card, int number, bool usb,
                                                           const emu::BellmirCardInfo& info);

  emu::CardModel& card(size_t index = 0) { return *cards_.at(index); }
  size_t cardCount() const { return cards_.size(); }
  emu::EmulatedDeviceFiles& files() { return files_; }

  // Every card's faults so far, taken (see EmulatedAccelerator::takeFaults).
  std::vector<emu::AccessFault> takeFaults();
  // The check of the end, now.
  void expectClean();

 private:
  emu::Ledger seamLedger_;  // for files whose node has no card
  std::vector<std::unique_ptr<emu::CardModel>> cards_;
  emu::EmulatedDeviceFiles files_;
  emu::ScopedDeviceFiles scope_;
};

// The information a bellmir card of the hardware reports about itself.
emu::BellmirCardInfo bellmirInfoFor(const std::string& hardwareName);
std::string bellmirPath(int number, bool usb);

}  // namespace zktest
