// Fixed-address files whose variants run long roads over a few bundles:
// two places on the card, A and B, and bundles that read one on the card
// and write the other, so that a road runs them back and forth for dozens
// of steps, each reading what the step before it left. The bundles mix
// core modes (a Multi run writes every local core's place and reads the
// first core's; a Global4 run the memory the global core shares with the
// first core), a host hand-over now and then lets a request move to
// another core mid-road, and two variants run the same bundles in other
// orders. Every file loads, and every variant's requests give the values
// of their road: alone, from four threads at once beside another user
// taking the cores, with slot 0 held, and with one slot; none fails for
// want of a core.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "chain_fixture.h"
#include "chain_requests.h"
#include "slot_requests.h"

namespace slotlongroadstest {
namespace {

using namespace chaintest;
using Mode = kpx::CoreMode;

LayerInput onCard(size_t writer) { return {{writer}, HandOver::OnCard}; }
LayerInput throughHost(size_t writer) { return {{writer}, HandOver::HostOwnPlace}; }

// `head`, then `pattern` over and over until the road has `steps` steps,
// then `tail`. Each step adds one to an int8 the card wraps: a road keeps
// to a few dozen steps past the values' range.
std::vector<size_t> roadOf(std::vector<size_t> head, const std::vector<size_t>& pattern, size_t steps,
                           const std::vector<size_t>& tail = {}) {
  for (size_t k = 0; head.size() + tail.size() < steps; ++k) head.push_back(pattern[k % pattern.size()]);
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

struct Row {
  std::string name;
  size_t layers;
  Inputs inputs;
  std::vector<std::vector<size_t>> roads;
  std::vector<std::pair<size_t, size_t>> outputsAt{};
  std::vector<Mode> modes{};
  // Per bundle, its cores where not c00-c03.
  std::vector<std::vector<CoreId>> layerCores{};
  // Per bundle, how its program learns where a slot puts it.
  std::vector<Words> layerWords{};
};

ChainSpec specOf(const Row& row) {
  ChainSpec spec{"long roads", zktest::kTarsaRB, false, Words::Split, row.layers, false, kLocalCores};
  spec.layerInputs = row.inputs;
  spec.roads = row.roads;
  spec.outputsAt = row.outputsAt;
  spec.modes = row.modes;
  spec.layerCores = row.layerCores;
  spec.layerWords = row.layerWords;
  return spec;
}

void expectRoadValuesOf(const Row& row) {
  SCOPED_TRACE(row.name);
  // A bundle whose program never learns where a slot puts it keeps its
  // requests to slot 0, which the test would hold.
  const bool followed = std::find(row.layerWords.begin(), row.layerWords.end(), Words::None) == row.layerWords.end();
  expectRoadValues(specOf(row), followed ? SecondSlot::Held : SecondSlot::None);
}

const std::vector<CoreId> kEightCores{c00, c01, c02, c03, c10, c11, c12, c13};

// Bundle 0 writes A from the model's input; 1 reads A and writes B; 2
// reads B and writes A (over 0's place); 3 reads A and writes B (over 1's).
const Inputs kPingPong{{kModelInput}, {onCard(0)}, {onCard(1)}, {onCard(0)}};
const std::vector<std::pair<size_t, size_t>> kPingPongPlaces{{2, 0}, {3, 1}};

std::vector<Row> longRoads() {
  return {
      // Each step reads what the one before it left: a request that moved
      // to another core or slot mid-road, or let another request's step run
      // between two of its own there, reads other values. Variant 0 ends by
      // running its head again, over the place whose last value it gives.
      {"back and forth on c00-c03, the head again last", 3, {kPingPong[0], kPingPong[1], kPingPong[2]},
       {roadOf({0}, {1, 2}, 51, {0}), roadOf({0, 1}, {2, 1}, 40)}, {{2, 0}}},
      // Bundle 3 takes 0's output through the host, so it runs on any of
      // eight cores, two clusters apart, and 2 must follow it there; the
      // variants share the bundles in two orders.
      {"back and forth on c00-c07 through a host hand-over, two orders", 4,
       {{kModelInput}, {onCard(0)}, {onCard(1)}, {throughHost(0)}},
       {roadOf({0}, {1, 2, 3, 2}, 51), roadOf({0}, {3, 2, 1, 2}, 51)}, kPingPongPlaces, {},
       {kEightCores, kEightCores, kEightCores, kEightCores}},
      // A Multi head writes every local core's A; a Multi bundle mid-road
      // writes every core's B, after which 2 may run anywhere.
      {"Multi head and a Multi step among Single ones", 4,
       {{kModelInput}, {onCard(0)}, {onCard(1)}, {throughHost(0)}},
       {roadOf({0}, {1, 2, 3, 2}, 51), roadOf({0}, {3, 2, 1, 2}, 51, {0})}, kPingPongPlaces,
       {Mode::Multi, Mode::Single, Mode::Single, Mode::Multi}},
      // A Global4 run writes the memory the global core shares with c00:
      // every step after the head is held to c00 or the global core.
      {"Global4 head and a Global4 step among Single ones", 4, kPingPong,
       {roadOf({0}, {1, 2, 3, 2}, 51), roadOf({0}, {3, 2, 1, 2}, 50)}, kPingPongPlaces,
       {Mode::Global4, Mode::Single, Mode::Global4, Mode::Single}},
      {"Multi and Global4 mixed, each in the middle of the other road", 4,
       {{kModelInput}, {throughHost(0)}, {onCard(1)}, {onCard(0)}},
       {roadOf({0}, {1, 2, 3}, 51), roadOf({0}, {3, 1, 2}, 50, {1})}, kPingPongPlaces,
       {Mode::Single, Mode::Multi, Mode::Global4, Mode::Single}},
      // Bundle 1 reads and writes A: each run reads its own last run's.
      {"a bundle that reads and writes one place, run again and again", 3,
       {{kModelInput}, {onCard(0)}, {onCard(0)}}, {roadOf({0}, {1}, 50), roadOf({0}, {1, 1, 2}, 51, {0})},
       {{1, 0}, {2, 0}}},
      // Bundle 3 reads and writes slot 0's places in every slot: a request
      // that runs it keeps slot 0 from its first step to its last.
      {"a bundle of no offset words in the middle of a long road", 4,
       {{kModelInput}, {onCard(0)}, {onCard(1)}, {throughHost(0)}},
       {roadOf({0}, {1, 2, 3, 2}, 51), roadOf({0}, {1, 2}, 30, {3, 2})}, kPingPongPlaces, {},
       {kEightCores, kEightCores, kEightCores, kEightCores},
       {Words::Split, Words::Split, Words::Split, Words::None}},
      // The head takes the model's input again every third step, which the
      // host writes again for it.
      {"the model's input again in the middle of the road", 3, {kPingPong[0], kPingPong[1], kPingPong[2]},
       {roadOf({}, {0, 1, 2}, 50), roadOf({0}, {1, 2}, 51)}, {{2, 0}}},
  };
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// A row a test, so that the rows run apart.
class SlotLongRoads : public ::testing::TestWithParam<Row> {};

TEST_P(SlotLongRoads, EveryVariantOfALongRoadGivesTheValuesOfItsRoad) { expectRoadValuesOf(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Rows, SlotLongRoads, ::testing::ValuesIn(longRoads()),
                         [](const ::testing::TestParamInfo<Row>& p) {
                           std::string name;
                           for (const char c : p.param.name)
                             name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
                           return name;
                         });

}  // namespace
}  // namespace slotlongroadstest
