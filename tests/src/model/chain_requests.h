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
#include "log_capture.h"
#include "slot_requests.h"

namespace chaintest {

enum class OtherUser { Beside, None };
// Whether the requests then run with slot 0 held on every core, so that
// each takes the second: not on a model of one slot.
enum class SecondSlot { Held, None };

// Each variant's requests alone, then beside each other: thread t's
// request of variant v alone gives expected(v, t); requests of four threads
// at once (and, unless told otherwise, beside another user taking the
// cores) give those lone values, thread t's r-th of variant (t + r) modulo
// the variants, so that every variant's requests run beside the others';
// and, asked to, with slot 0 held on every core, each request of each
// variant gives them again in the second slot. The card's journal is
// cleared before those last requests, so that it then holds only what they
// did.
template <typename Expected>
void expectLoneValuesOfEveryVariant(ChainCard& card, Expected expected, OtherUser other, SecondSlot second) {
  ModelImpl* model = card.model();
  ASSERT_NE(model, nullptr);
  const size_t variants = card.variants();
  const auto variantOf = [variants](int t, int r) { return static_cast<size_t>(t + r) % variants; };
  const auto request = [&card, &variantOf](int t, int r) {
    slottest::Outcome outcome;
    outcome.status = card.infer(variantOf(t, r), valuesOf(t), outcome.values);
    return outcome;
  };
  const auto which = [variants](size_t v, int t) {
    return variants > 1 ? fmt::format("variant {}, thread {}", v, t) : fmt::format("thread {}", t);
  };
  // Per variant, per thread.
  std::vector<std::vector<std::vector<float>>> lone(variants);
  for (size_t v = 0; v < variants; ++v)
    for (int t = 0; t < 4; ++t) {
      slottest::Outcome outcome;
      outcome.status = card.infer(v, valuesOf(t), outcome.values);
      ASSERT_EQ(outcome.status, StatusCode::OK) << which(v, t) << "'s request alone";
      ASSERT_EQ(outcome.values, expected(v, t)) << which(v, t) << "'s request alone";
      lone[v].push_back(outcome.values);
    }
  const auto loneOf = [&lone, &variantOf](int t, int r) { return lone[variantOf(t, r)][static_cast<size_t>(t)]; };
  slottest::expectLoneValuesBeside(4, 30, request, loneOf, [](int, int r) { return fmt::format("request {}", r); });
  if (other == OtherUser::Beside) {
    // Requests wait for the other user or run on the other cores, never
    // where their producers did not write.
    const slottest::AnotherUser another(card.acc().card(), {c00, c01, c02, c03, c0g});
    slottest::expectLoneValuesBeside(4, 10, request, loneOf,
                                     [](int, int r) { return fmt::format("request {} beside another user", r); });
  }
  if (second == SecondSlot::None) return;

  card.acc().card().journal().clear();
  const HeldSlot held(Peer::slotHandout(*model), {{}, 0, false});
  ASSERT_TRUE(held.slot());
  for (size_t v = 0; v < variants; ++v)
    for (int t = 0; t < 4; ++t) {
      slottest::Outcome outcome;
      outcome.status = card.infer(v, valuesOf(t), outcome.values);
      EXPECT_EQ(outcome.status, StatusCode::OK) << which(v, t) << "'s request in the second slot";
      EXPECT_EQ(outcome.values, lone[v][static_cast<size_t>(t)]) << which(v, t) << "'s request in the second slot";
    }
}

// Thread t's request alone gives expected(t); requests of four threads at
// once (and, unless told otherwise, beside another user taking the cores)
// give those lone values; with slot 0 held on every core, each request
// gives them again in the second slot. The card's journal is cleared
// before those last requests, so that it then holds only what they did.
template <typename Expected>
void expectLoneValuesThenTheSecondSlot(ChainCard& card, Expected expected, OtherUser other = OtherUser::Beside) {
  expectLoneValuesOfEveryVariant(
      card, [&expected](size_t, int t) { return expected(t); }, other, SecondSlot::Held);
}

// The errors the log holds that say a request found no core to run a
// bundle at.
inline std::vector<std::string> corelessErrors(const zktest::LogCapture& log) {
  std::vector<std::string> found;
  for (const std::string& error : log.messages(spdlog::level::err))
    if (error.find("has no core left to run at") != std::string::npos) found.push_back(error);
  return found;
}

// A file of the spec, whose variants run roads of their own, loads with two
// activation slots and with one, and every variant's requests give the
// values of its road (expectLoneValuesOfEveryVariant, beside another user;
// with two slots, in the second too where `second` says so), none failing
// for want of a core, and the card sees no fault.
inline void expectRoadValues(const ChainSpec& spec, SecondSlot second = SecondSlot::Held) {
  const auto expected = [&spec](size_t v, int t) { return resultOf(spec, v, valuesOf(t)); };
  for (const int slots : {2, 1}) {
    SCOPED_TRACE(testing::Message() << slots << " activation slot(s)");
    zktest::LogCapture log;
    ChainCard card(spec, slots, kStepPause);
    ASSERT_NE(card.model(), nullptr);
    ASSERT_EQ(card.variants(), spec.roads.size());
    expectLoneValuesOfEveryVariant(card, expected, OtherUser::Beside, slots > 1 ? second : SecondSlot::None);
    EXPECT_EQ(corelessErrors(log), std::vector<std::string>{});
    EXPECT_EQ(slottest::takeFaults(card.acc()), "");
  }
}

}  // namespace chaintest
