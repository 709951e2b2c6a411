// Discovery and opening against emulated machines: the device files of the
// process answered by emulated kernel drivers, found by the device classes'
// own scans.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/acc_impl.h"
#include "device/device.h"
#include "emu/card_model.h"
#include "emulated_card.h"
#include "log_capture.h"
#include "quenlark/accelerator.h"
#include "scoped_env.h"

using quenlark::Accelerator;
using quenlark::StatusCode;

namespace {

// Each value stands for a card model together with the kind of device file it sits behind. UsbRA
// uses the same bellmir-ra model as BellmirRA and differs only in its file, while UsbRB has a
// model of its own.
enum class Card { Tarsa, BellmirRA, BellmirRB, UsbRA, UsbRB };

// Puts the given cards on the shared emulated machine, each behind its own
// device file, numbered per kind of file in the order given.
void addCards(zktest::EmulatedMachine& machine, const std::vector<Card>& cards) {
  // One counter per kind of file, so numbers start at 0 within each kind: a tarsa followed by two
  // bellmirs gives tarsa file 0 and bellmir files 0 and 1. USB cards count apart from the others,
  // though both go through addBellmirFile.
  int tarsa = 0, pcie = 0, usb = 0;
  for (Card card : cards) {
    switch (card) {
      case Card::Tarsa: machine.addTarsaFile(machine.addCard("tarsa-rb"), tarsa++); break;
      case Card::BellmirRA: machine.addBellmirFile(machine.addCard("bellmir-ra"), pcie++); break;
      case Card::BellmirRB: machine.addBellmirFile(machine.addCard("bellmir-rb"), pcie++); break;
      case Card::UsbRA: machine.addBellmirFile(machine.addCard("bellmir-ra"), usb++, true); break;
      case Card::UsbRB: machine.addBellmirFile(machine.addCard("bellmir-rb-usb"), usb++, true); break;
    }
  }
}

// Compares three views of one machine: the list of types, the resolution of names and the numbers
// for automatic choice. The short name tarsa needs a matching card, while the full name tarsa-rb
// resolves even on an empty machine. With two types present, auto is ambiguous.
TEST(AcceleratorEmulatedTest, DiscoveryAndResolutionFollowTheCardsPresent) {
  struct Case {
    const char* what;
    std::vector<Card> cards;
    std::vector<std::string> devices;
    // name → status of resolution
    std::vector<std::pair<std::string, StatusCode>> names;
    // Empty without cards, and also when two types are present and auto has no single type to
    // settle on.
    std::vector<int> autoNumbers;
  };
  const Case cases[] = {
      {"no cards",
       {},
       {},
       {{"auto", StatusCode::Acc_DeviceNotFound},
        {"tarsa", StatusCode::Acc_DeviceNotFound},
        {"bellmir", StatusCode::Acc_DeviceNotFound},
        {"tarsa-rb", StatusCode::OK}},
       {}},
      {"one tarsa",
       {Card::Tarsa},
       {"tarsa-rb"},
       {{"auto", StatusCode::OK}, {"Tarsa", StatusCode::OK}, {"bellmir", StatusCode::Acc_DeviceNotFound}},
       {0}},
      {"two tarsa",
       {Card::Tarsa, Card::Tarsa},
       {"tarsa-rb"},
       {{"auto", StatusCode::OK}},
       {0, 1}},
      {"two kinds of bellmir",
       {Card::BellmirRB, Card::BellmirRA},
       {"bellmir-ra", "bellmir-rb"},
       {{"auto", StatusCode::Acc_AmbiguousDevice},
        {"bellmir", StatusCode::Acc_AmbiguousDevice},
        {"bellmir-ra", StatusCode::OK},
        {"bellmir-usb", StatusCode::Acc_DeviceNotFound}},
       {}},
      {"usb only",
       {Card::UsbRA},
       {"bellmir-ra-usb"},
       {{"auto", StatusCode::OK}, {"bellmir", StatusCode::Acc_DeviceNotFound}, {"BELLMIR-USB", StatusCode::OK}},
       {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew in each round, so no case sees the cards of the one before.
    zktest::EmulatedMachine machine;
    addCards(machine, c.cards);
    // Without this, a list set in the environment of the test run could change the numbers
    // expected below.
    zktest::ScopedEnv env("ZKRUNTIME_VISIBLE_DEVICES", std::nullopt);
    // A type is listed once however many cards carry it, and in name order, not file order: a
    // bellmir-rb added before a bellmir-ra still comes second.
    EXPECT_EQ(quenlark::getAvailableDevices(), c.devices);
    for (const auto& [name, expected] : c.names) {
      // Starts from a status no case expects, so a call that left it unwritten would fail the
      // comparison.
      StatusCode status = StatusCode::InternalError;
      quenlark::resolveDeviceConfig(name, status);
      EXPECT_EQ(status, expected) << name;
    }
    EXPECT_EQ(quenlark::getAvailableDeviceNumbers(), c.autoNumbers);
  }
}

TEST(AcceleratorEmulatedTest, OpensEachKindOfCard) {
  struct Case {
    const char* what;
    std::vector<Card> cards;
    std::string name;
    // Counts cards of the named type, not device files: beside a bellmir-ra on file 0, the
    // bellmir-rb sits on file 1 and is still opened as number 0.
    int devNo;
    StatusCode status;
  };
  const Case cases[] = {
      {"tarsa", {Card::Tarsa}, "auto", 0, StatusCode::OK},
      {"second tarsa", {Card::Tarsa, Card::Tarsa}, "tarsa", 1, StatusCode::OK},
      {"bellmir-ra", {Card::BellmirRA}, "bellmir", 0, StatusCode::OK},
      {"bellmir-rb beside bellmir-ra", {Card::BellmirRA, Card::BellmirRB}, "bellmir-rb", 0, StatusCode::OK},
      {"usb bellmir-ra", {Card::UsbRA}, "bellmir-ra-usb", 0, StatusCode::OK},
      {"tarsa-rb without a card", {}, "tarsa-rb", 0, StatusCode::Driver_NotInitialized},
      {"past the last card", {Card::Tarsa}, "tarsa-rb", 1, StatusCode::Driver_NotInitialized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zktest::EmulatedMachine machine;
    addCards(machine, c.cards);
    zktest::ScopedEnv env("ZKRUNTIME_VISIBLE_DEVICES", std::nullopt);
    StatusCode status = StatusCode::InternalError;
    auto acc = Accelerator::create(c.name, c.devNo, status);
    EXPECT_EQ(status, c.status);
    // A failed creation must return null as well as a status, so callers may test either one.
    EXPECT_EQ(acc != nullptr, c.status == StatusCode::OK);
    if (acc) {
      std::string expected = c.name;
      // Short names come back as the full name of the card that was opened. The mapping of bellmir
      // holds because the only case using that name has a bellmir-ra alone.
      if (expected == "auto" || expected == "tarsa") expected = "tarsa-rb";
      if (expected == "bellmir") expected = "bellmir-ra";
      EXPECT_EQ(acc->getDeviceName(), expected);
      EXPECT_NE(acc->getImpl()->platform(), nullptr);
    }
  }
}

TEST(AcceleratorEmulatedTest, OpeningATarsaCardClearsItsStartUpRegister) {
  zktest::EmulatedMachine machine;
  addCards(machine, {Card::Tarsa});
  emu::CardModel& card = machine.card(0);
  const uint64_t kRegister = quenlark::AcceleratorImpl::kTarsaStartupRegister;
  // Puts a nonzero value in place first, since a register that was already zero would prove
  // nothing about the opening.
  ASSERT_TRUE(card.writeRegister32(kRegister, 0x5A5A5A5A));
  StatusCode status = StatusCode::InternalError;
  auto acc = Accelerator::create("tarsa-rb", status);
  ASSERT_NE(acc, nullptr);
  // Starts at 1 so that a read which did not fill it in cannot pass for a cleared register.
  uint32_t value = 1;
  ASSERT_TRUE(card.readRegister32(kRegister, value));
  EXPECT_EQ(value, 0u);
}

// The list turns a requested number into a card by position. With "2,0" over cards 0 and 1,
// position 0 names the absent card 2 and position 1 names card 0, so only number 1 is offered. A
// repeated entry, as in "1,1", leaves nothing to open, while a lone "0" hides neither card.
TEST(AcceleratorEmulatedTest, TheVisibleListMapsNumbersOnTheMachine) {
  struct Case {
    const char* what;
    std::vector<Card> cards;
    std::string visible;
    std::vector<int> numbers;
    int open;
    StatusCode status;
  };
  const Case cases[] = {
      {"2,0 over two cards", {Card::Tarsa, Card::Tarsa}, "2,0", {1}, 1, StatusCode::OK},
      {"2,0, position 0 names an absent card", {Card::Tarsa, Card::Tarsa}, "2,0", {1}, 0,
       StatusCode::Driver_NotInitialized},
      {"1,1", {Card::Tarsa, Card::Tarsa}, "1,1", {}, 0, StatusCode::Driver_NotInitialized},
      {"0", {Card::Tarsa, Card::Tarsa}, "0", {0, 1}, 1, StatusCode::OK},
      {"two types", {Card::Tarsa, Card::BellmirRB}, "0", {}, 0, StatusCode::OK},
      {"two types with a list", {Card::Tarsa, Card::BellmirRB}, "0,1", {}, 0, StatusCode::Driver_NotInitialized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zktest::EmulatedMachine machine;
    addCards(machine, c.cards);
    zktest::ScopedEnv env("ZKRUNTIME_VISIBLE_DEVICES", c.visible);
    EXPECT_EQ(quenlark::getAvailableDeviceNumbers(), c.numbers);
    StatusCode status = StatusCode::InternalError;
    auto acc = Accelerator::create("tarsa-rb", c.open, status);
    EXPECT_EQ(status, c.status);
    if (acc) {
      // The accelerator reports the number it was asked for, not the card behind it: under "2,0",
      // number 1 opens card 0 and still reads 1.
      EXPECT_EQ(acc->getImpl()->deviceNumber(), c.open);
    }
  }
}

}  // namespace
