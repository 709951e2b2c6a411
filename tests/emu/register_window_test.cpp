// The register file as the host maps it: stores reach the card before the
// host's next instruction, in every form a 32-bit register store takes.

#include "emu/register_window.h"

#include <gtest/gtest.h>

#include <chrono>

#include "emu/address_map.h"
#include "emu/card_model.h"
#include "core_ids.h"
#include "emulated_card.h"

namespace {

using namespace devtest;
using emu::CardModel;
using quenlark::Cluster;
using quenlark::Core;
using quenlark::CoreId;
using namespace std::chrono_literals;

constexpr uint64_t kBase = 0x10300000;

volatile uint32_t* word(emu::RegisterWindow& window, uint64_t address) {
  return reinterpret_cast<volatile uint32_t*>(static_cast<uint8_t*>(window.host()) + (address - kBase));
}

TEST(RegisterWindowTest, StoresReachTheCardAtOnce) {
  CardModel card(emu::addressMapFor("tarsa-rb"));
  emu::RegisterWindow window(card, kBase, 0x3000);
  ASSERT_NE(window.host(), nullptr);
  const uint64_t scratch = 0x10302000;
  uint32_t onCard = 0;
  // A release store, a plain one, a constant and an exchange.
  __atomic_store_n(word(window, scratch), 0x11111111u, __ATOMIC_RELEASE);
  ASSERT_TRUE(card.readRegister32(scratch, onCard));
  EXPECT_EQ(onCard, 0x11111111u);
  *word(window, scratch + 4) = 0x22222222u;
  ASSERT_TRUE(card.readRegister32(scratch + 4, onCard));
  EXPECT_EQ(onCard, 0x22222222u);
  *word(window, scratch + 8) = 0;
  ASSERT_TRUE(card.readRegister32(scratch + 8, onCard));
  EXPECT_EQ(onCard, 0u);
  EXPECT_EQ(__atomic_exchange_n(word(window, scratch), 0x33333333u, __ATOMIC_SEQ_CST), 0x11111111u);
  ASSERT_TRUE(card.readRegister32(scratch, onCard));
  EXPECT_EQ(onCard, 0x33333333u);
  // Reads come straight from the card's registers.
  ASSERT_TRUE(card.writeRegister32(scratch + 12, 0x44444444u));
  EXPECT_EQ(*word(window, scratch + 12), 0x44444444u);
}

TEST(RegisterWindowTest, AControlWordClearsTheStatusBeforeTheCardIsServiced) {
  CardModel card(emu::addressMapFor("tarsa-rb"));
  emu::RegisterWindow window(card, kBase, 0x3000);
  const auto& registers = *card.registersOf(c01);
  ASSERT_TRUE(card.start(c01));
  ASSERT_EQ(card.wait(c01, 1s), emu::WaitResult::Done);
  EXPECT_EQ(*word(window, registers.status), CardModel::kDoneBit);
  // The start words: the status clears with the first, before any service.
  for (uint32_t value : {8u, 1u, 0u}) __atomic_store_n(word(window, registers.control), value, __ATOMIC_RELEASE);
  EXPECT_EQ(*word(window, registers.status), 0u);
  EXPECT_EQ(card.runCount(c01), 1u) << "the start itself waits for the card";
  card.serviceRegisters();
  EXPECT_EQ(card.runCount(c01), 2u);
  EXPECT_EQ(*word(window, registers.status), CardModel::kDoneBit);

  // A start through the command queue, handed over by the window.
  __atomic_store_n(word(window, registers.control), 0x80u, __ATOMIC_RELEASE);
  for (uint32_t value : {0x88u, 0xC1u, 0x4400u, 0u})
    __atomic_store_n(word(window, registers.control + 4), value, __ATOMIC_RELEASE);
  EXPECT_EQ(*word(window, registers.status), 0u);
  const auto starts = window.takeQueueStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].first, c01);
  EXPECT_EQ(starts[0].second, 0x4400u);
  EXPECT_TRUE(window.takeQueueStarts().empty());
  // A control word after the queue words takes the queued start back.
  for (uint32_t value : {0xC1u, 0x5500u, 0u})
    __atomic_store_n(word(window, registers.control + 4), value, __ATOMIC_RELEASE);
  __atomic_store_n(word(window, registers.control), 8u, __ATOMIC_RELEASE);
  EXPECT_TRUE(window.takeQueueStarts().empty());
  zktest::expectCardClean(card);
}

}  // namespace
