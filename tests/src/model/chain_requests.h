// Requests of a chain model on a stepping card, as its users would send
// them: one at a time, from four threads at once, beside another user who
// takes one core after another, and with every core's first activation
// slot held, so that each request runs in the second.

#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "chain_fixture.h"
#include "exec/slot_handout.h"
#include "slot_requests.h"

namespace chaintest {

enum class OtherUser { Beside, None };

// Thread t's request alone gives expected(t); requests of four threads at
// once (and, unless told otherwise, beside another user taking the cores)
// give those lone values; with slot 0 held on every core, each request
// gives them again in the second slot. The card's journal is cleared
// before those last requests, so that it then holds only what they did.
template <typename Expected>
void expectLoneValuesThenTheSecondSlot(ChainCard& card, Expected expected, OtherUser other = OtherUser::Beside) {
  ModelImpl* model = card.model();
  ASSERT_NE(model, nullptr);
  const auto request = [&card](int t, int) {
    slottest::Outcome outcome;
    outcome.status = card.infer(valuesOf(t), outcome.values);
    return outcome;
  };
  std::vector<std::vector<float>> lone;
  for (int t = 0; t < 4; ++t) {
    const slottest::Outcome outcome = request(t, 0);
    ASSERT_EQ(outcome.status, StatusCode::OK);
    ASSERT_EQ(outcome.values, expected(t)) << "thread " << t << "'s request alone";
    lone.push_back(outcome.values);
  }
  const auto loneOf = [&lone](int t, int) { return lone[static_cast<size_t>(t)]; };
  slottest::expectLoneValuesBeside(4, 30, request, loneOf, [](int, int r) { return fmt::format("request {}", r); });
  if (other == OtherUser::Beside) {
    // Requests wait for the other user or run on the other cores, never
    // where their producers did not write.
    const slottest::AnotherUser another(card.acc().card(), {c00, c01, c02, c03, c0g});
    slottest::expectLoneValuesBeside(4, 10, request, loneOf,
                                     [](int, int r) { return fmt::format("request {} beside another user", r); });
  }

  card.acc().card().journal().clear();
  const HeldSlot held(Peer::slotHandout(*model), {{}, 0, false});
  ASSERT_TRUE(held.slot());
  for (int t = 0; t < 4; ++t) {
    const slottest::Outcome outcome = request(t, 0);
    EXPECT_EQ(outcome.status, StatusCode::OK);
    EXPECT_EQ(outcome.values, loneOf(t, 0)) << "thread " << t << "'s request in the second slot";
  }
}

}  // namespace chaintest
