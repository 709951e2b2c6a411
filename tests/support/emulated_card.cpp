/*
 * Builds emulated cards for tests and checks them at teardown, recording leftover resources and
 * access faults as test failures instead of throwing. An accelerator either runs the card's Driver
 * directly over a card it owns, or has a machine register a kernel driver node under a device path
 * and then opens that device as the runtime would. Both ways end in the same card pointer, so
 * tests read registers and faults alike. Teardown order matters: the accelerator must go before
 * its card is checked, and the card must outlive it.
 */
#include "emulated_card.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "device/device.h"
#include "emu/address_map.h"

namespace zktest {

// A failed allocation fails the test but does not stop it. The size stays as asked even then, so
// size() is no proof that data() can be used.
HostBuffer::HostBuffer(quenlark::Driver& driver, size_t size) : driver_(driver), size_(size) {
  EXPECT_EQ(driver.allocateHostMemory(&data_, size), quenlark::StatusCode::OK);
}

HostBuffer::~HostBuffer() {
  if (data_ != nullptr) {
    EXPECT_EQ(driver_.freeHostMemory(data_), quenlark::StatusCode::OK);
  }
}

// Copies the shorter of the two lengths: 10 bytes into a buffer of 16 leave the last 6 as they
// were, and 20 bytes lose their last 4.
void HostBuffer::fill(const std::vector<uint8_t>& bytes) const {
  std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), size_)), data());
}

// Gives 0 for a core that has no registers on this card.
uint64_t statusRegisterOf(const emu::CardModel& card, quenlark::CoreId core) {
  const emu::CoreRegisters* registers = card.registersOf(core);
  return registers == nullptr ? 0 : registers->status;
}

// Steps of 7 alone would repeat every 256 bytes, as 256 * 7 is 0 modulo 256; the added i >> 8
// shifts each further block. With seed 1 the bytes begin 1, 8, 15, and byte 256 is 2 rather than 1
// again.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return bytes;
}

void expectCardClean(emu::CardModel& card, const std::string& what) {
  EXPECT_TRUE(card.ledger().empty()) << what << " still holds:\n  "
                                     << fmt::format("{}", fmt::join(card.ledger().describe(), "\n  "));
  // Reads the faults without clearing them, so a second check of the same card reports them again.
  const auto faults = card.faults();
  std::vector<std::string> lines;
  for (const emu::AccessFault& fault : faults)
    lines.push_back(fmt::format("{} 0x{:x}+0x{:x}: {}", fault.write ? "write" : "read", fault.address, fault.size,
                                fault.reason));
  EXPECT_TRUE(faults.empty()) << what << " recorded faults:\n  " << fmt::format("{}", fmt::join(lines, "\n  "));
}

const char* toString(WayIn way) { return way == WayIn::CardDriver ? "card Driver" : "device files"; }

EmulatedAccelerator::EmulatedAccelerator(const std::string& deviceName, emu::CardDriverOptions options, WayIn way)
    : way_(way) {
  quenlark::StatusCode status = quenlark::StatusCode::OK;
  const quenlark::DeviceConfig config = quenlark::resolveDeviceConfig(deviceName, status);
  if (status != quenlark::StatusCode::OK) throw std::invalid_argument("not a device name: " + deviceName);
  const std::string hardware(config.hardwareName);
  const bool bellmir = config.family == quenlark::DeviceFamily::Bellmir;
  if (way == WayIn::CardDriver) {
    card_ = std::make_unique<emu::CardModel>(emu::addressMapFor(hardware));
    cardPtr_ = card_.get();
    // The device name decides the family; whatever the caller set in the options is overwritten.
    options.family = bellmir ? emu::CardFamily::Bellmir : emu::CardFamily::Tarsa;
    auto driver = std::make_unique<emu::CardDriver>(*card_, options);
    // Taken before the move below, after which the accelerator owns the driver and this pointer
    // only borrows it.
    cardDriver_ = driver.get();
    acc_ = std::make_unique<quenlark::AcceleratorImpl>(deviceName, std::move(driver), config.family);
    return;
  }
  // The machine has to exist, with its node added, before create() below looks for device 0.
  machine_ = std::make_unique<EmulatedMachine>();
  cardPtr_ = &machine_->addCard(hardware);
  if (bellmir) {
    const bool usb = quenlark::isUsbDevice(config.type);
    bellmirKernel_ = machine_->addBellmirFile(*cardPtr_, 0, usb);
    bellmirKernel_->setMappingLimit(options.mappingLimit);
  } else {
    emu::TarsaCardInfo info;
    info.interruptProbe = options.interrupts ? 0 : 1;
    // DMA from 1.12.1 on; positioned reads and writes up to 1.12.0.
    info.minor = 12;
    info.patch = options.dma ? 1 : 0;
    tarsaKernel_ = machine_->addTarsaFile(*cardPtr_, 0, info);
  }
  acc_ = quenlark::AcceleratorImpl::create(deviceName, 0, status);
  if (!acc_) throw std::runtime_error("the emulated " + deviceName + " did not open");
}

EmulatedAccelerator::~EmulatedAccelerator() {
  // Closing first lets the accelerator give back what it holds; checked earlier, the card would
  // report that as leftover.
  close();
  if (card_) expectCardClean(*card_, "the accelerator's card");
  // The machine checks its card as it goes.
}

// Throws after close() as well, since the borrowed pointer is cleared along with its owner.
emu::CardDriver& EmulatedAccelerator::cardDriver() {
  if (cardDriver_ == nullptr) throw std::logic_error("no card Driver the device-file way");
  return *cardDriver_;
}

// Leaves the card in place for inspection, but acc() and driver() have nothing to refer to
// afterwards. A second call, such as the destructor's, changes nothing.
void EmulatedAccelerator::close() {
  acc_.reset();
  cardDriver_ = nullptr;
}

std::vector<emu::AccessFault> EmulatedAccelerator::takeFaults() {
  auto faults = cardPtr_->faults();
  cardPtr_->clearFaults();
  return faults;
}

// The members' order of declaration counts: files_ is built on the ledger and scope_ on files_,
// and destruction runs the other way, ending the scope first.
EmulatedMachine::EmulatedMachine() : files_(seamLedger_), scope_(files_) {}

EmulatedMachine::~EmulatedMachine() { expectClean(); }

// Cards are held by pointer, so references handed out earlier stay valid when the vector grows.
emu::CardModel& EmulatedMachine::addCard(const std::string& hardwareName) {
  cards_.push_back(std::make_unique<emu::CardModel>(emu::addressMapFor(hardwareName)));
  return *cards_.back();
}

std::shared_ptr<emu::TarsaKernelDriver> EmulatedMachine::addTarsaFile(emu::CardModel& card, int number,
                                                                      const emu::TarsaCardInfo& info) {
  auto node = std::make_shared<emu::TarsaKernelDriver>(card, info);
  files_.addNode("/dev/tarsa" + std::to_string(number), node);
  return node;
}

std::shared_ptr<emu::BellmirKernelDriver> EmulatedMachine::addBellmirFile(emu::CardModel& card, int number, bool usb) {
  return addBellmirFile(card, number, usb, bellmirInfoFor(card.addressMap().hardwareName));
}

std::shared_ptr<emu::BellmirKernelDriver> EmulatedMachine::addBellmirFile(emu::CardModel& card, int number, bool usb,
                                                                          const emu::BellmirCardInfo& info) {
  auto node = std::make_shared<emu::BellmirKernelDriver>(
      card, info, usb ? std::optional<emu::BellmirUsbInfo>(emu::BellmirUsbInfo{}) : std::nullopt);
  files_.addNode(bellmirPath(number, usb), node);
  return node;
}

std::vector<emu::AccessFault> EmulatedMachine::takeFaults() {
  std::vector<emu::AccessFault> all;
  for (auto& card : cards_) {
    const auto faults = card->faults();
    all.insert(all.end(), faults.begin(), faults.end());
    card->clearFaults();
  }
  return all;
}

void EmulatedMachine::expectClean() {
  EXPECT_TRUE(seamLedger_.empty()) << fmt::format("{}", fmt::join(seamLedger_.describe(), "\n"));
  for (size_t i = 0; i < cards_.size(); ++i)
    expectCardClean(*cards_[i], fmt::format("card {} ({})", i, cards_[i]->addressMap().hardwareName));
}

emu::BellmirCardInfo bellmirInfoFor(const std::string& hardwareName) {
  emu::BellmirCardInfo info;
  // Only the exact name "bellmir-ra" gives 0; "bellmir-rb-usb", like any other name, gives 1.
  info.variant = hardwareName == "bellmir-ra" ? 0 : 1;
  return info;
}

std::string bellmirPath(int number, bool usb) {
  return std::string(usb ? "/dev/bellmir-usb" : "/dev/bellmir-npu") + std::to_string(number);
}

HeldByAnotherUser::HeldByAnotherUser(emu::CardModel& card, std::vector<quenlark::CoreId> cores)
    : card_(card), owner_(card.newOwner()) {
  for (const quenlark::CoreId& core : cores) {
    // Each core is claimed by itself, so a refusal does not undo the others: with the second of
    // three refused, two stay held and held() is false.
    if (card_.claimFirst({{core}}, owner_)) cores_.push_back(core);
    else held_ = false;
  }
}

HeldByAnotherUser::~HeldByAnotherUser() {
  for (const quenlark::CoreId& core : cores_) card_.releaseFor(core, owner_);
}

}  // namespace zktest
