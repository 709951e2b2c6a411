#include "base/spin_wait.h"

#include <gtest/gtest.h>

#include <chrono>

using quenlark::SpinnerSlot;
using quenlark::spinningPays;
using quenlark::spinUntil;

namespace {

TEST(SpinWaitTest, ReadyAtOnceIsTrueWithoutSpinning) {
  int polls = 0;
  EXPECT_TRUE(spinUntil([&] { return ++polls > 0; }));
  EXPECT_EQ(polls, 1);
}

TEST(SpinWaitTest, GivesUpAfterItsBudgetOrAtOnceWhenSpinningDoesNotPay) {
  int polls = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(spinUntil([&] {
    ++polls;
    return false;
  }));
  const auto spent = std::chrono::steady_clock::now() - start;
  if (spinningPays()) {
    EXPECT_GE(spent, quenlark::kSpinBudget);
    EXPECT_GT(polls, 1);
  } else {
    EXPECT_EQ(polls, 1) << "a machine without CPUs to spare must not spin";
  }
}

TEST(SpinWaitTest, KeepsPollingUntilReadyWhenSpinningPays) {
  int polls = 0;
  const bool ready = spinUntil([&] { return ++polls == 5; });
  EXPECT_EQ(ready, spinningPays());
  EXPECT_EQ(polls, spinningPays() ? 5 : 1);
}

TEST(SpinWaitTest, OnlyOneWaiterOfASlotSpins) {
  SpinnerSlot slot;
  int innerPolls = 0;
  bool innerResult = true;
  int outerPolls = 0;
  // While the first waiter spins (its second poll onwards), a second one
  // arrives: it polls once and must not spin.
  EXPECT_FALSE(slot.spinUntil([&] {
    if (++outerPolls == 2) {
      innerResult = slot.spinUntil([&] {
        ++innerPolls;
        return false;
      });
    }
    return false;
  }));
  EXPECT_FALSE(innerResult);
  EXPECT_EQ(innerPolls, 1);
  // Once the first has given up, the slot is free again.
  int laterPolls = 0;
  EXPECT_FALSE(slot.spinUntil([&] {
    ++laterPolls;
    return false;
  }));
  EXPECT_EQ(laterPolls > 1, spinningPays());
}

}  // namespace
