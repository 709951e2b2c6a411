#include "base/spin_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

TEST(SpinWaitTest, SeesAStoreOfAnotherThread) {
  if (!spinningPays()) GTEST_SKIP() << "too few CPUs for spinning here";
  // Retried: the other thread may not be scheduled within one budget.
  bool seen = false;
  for (int attempt = 0; attempt < 100 && !seen; ++attempt) {
    std::atomic<bool> flag{false};
    std::thread setter([&flag] { flag.store(true, std::memory_order_release); });
    seen = spinUntil([&flag] { return flag.load(std::memory_order_acquire); });
    setter.join();
  }
  EXPECT_TRUE(seen);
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
