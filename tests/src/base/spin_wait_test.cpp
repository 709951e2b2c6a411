#include "base/spin_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

using quenlark::SpinBackoff;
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
  if (!spinningPays()) {
    EXPECT_EQ(outerPolls, 1) << "a machine without CPUs to spare must not spin";
    EXPECT_EQ(innerPolls, 0);
    return;
  }
  EXPECT_FALSE(innerResult);
  EXPECT_EQ(innerPolls, 1);
  EXPECT_FALSE(slot.spinning());
}

// Counts the polls of one wait that never sees its hand-over.
int pollsOfAWaitThatRunsOut(SpinnerSlot& slot) {
  int polls = 0;
  EXPECT_FALSE(slot.spinUntil([&] {
    ++polls;
    return false;
  }));
  return polls;
}

TEST(SpinWaitTest, ASlotBacksOffAfterSpinsThatRunOutAndResumesAfterOneThatPays) {
  if (!spinningPays()) GTEST_SKIP() << "waits never spin with fewer than " << quenlark::kMinSpinningCpus << " CPUs";
  SpinnerSlot slot;
  // Three spins in a row run out: one, then two, then four waits block at
  // once, each after a single poll.
  std::vector<int> polls;
  for (int wait = 0; wait < 1 + 1 + 1 + 2 + 1 + 4 + 1; ++wait) polls.push_back(pollsOfAWaitThatRunsOut(slot));
  const std::vector<bool> spun = {true, false, true, false, false, true, false, false, false, false, true};
  ASSERT_EQ(polls.size(), spun.size());
  for (size_t i = 0; i < polls.size(); ++i) EXPECT_EQ(polls[i] > 1, spun[i]) << "wait " << i;

  // Now eight waits block at once; ride them out, then let a spin see its
  // hand-over on its third poll: the history is cleared and the next wait
  // that runs out is followed by one blocking wait only.
  for (int wait = 0; wait < 8; ++wait) EXPECT_EQ(pollsOfAWaitThatRunsOut(slot), 1);
  int polls3 = 0;
  EXPECT_TRUE(slot.spinUntil([&] { return ++polls3 == 3; }));
  EXPECT_GT(pollsOfAWaitThatRunsOut(slot), 1);
  EXPECT_EQ(pollsOfAWaitThatRunsOut(slot), 1);
  EXPECT_GT(pollsOfAWaitThatRunsOut(slot), 1);
}

TEST(SpinWaitTest, BackOffIsBoundedAndKeptPerPlace) {
  SpinBackoff backoff;
  for (int failure = 0; failure < 20; ++failure) {
    // Spin now, after the skips that the failures so far have earned.
    while (!backoff.shouldSpin()) {
    }
    backoff.record(false);
  }
  uint32_t skipped = 0;
  while (!backoff.shouldSpin()) ++skipped;
  EXPECT_EQ(skipped, quenlark::kMaxSpinSkips);

  // Another place's history is its own.
  SpinBackoff other;
  EXPECT_TRUE(other.shouldSpin());
  other.record(true);
  EXPECT_TRUE(other.shouldSpin());
}

}  // namespace
