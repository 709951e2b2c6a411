// How much memory finding a file's hand-overs holds at once: what the
// finding does is counted against its bound before it is done, so that a
// file that asks for work by the square of its records is refused holding
// little, and one within the bound holds what its reads share, cut once. A
// program of its own: it counts what operator new hands out, process-wide
// (allocation_peak.h).

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "activation_layout_peer.h"
#include "allocation_peak.h"
#include "core_ids.h"
#include "entangled_files.h"
#include "graph/activation_layout.h"
#include "graph/detail/hand_over_check.h"
#include "hwdep/hw_dep.h"
#include "kpx_model_builder.h"
#include "log_capture.h"

namespace {

using namespace quenlark;
using namespace zktest;
using devtest::c00;

struct Found {
  bool found = false;
  size_t work = 0;
  int64_t held = 0;
  int64_t handedOut = 0;
  int64_t blocks = 0;
  // Then the check over every place of the file, and what it took.
  StatusCode checked = StatusCode::InternalError;
  Allocations check;
};

// findHandOvers within `bound` steps, of the roads given (by default, a
// request may begin at any bundle), the most it held on the way, what it
// handed out in all and the blocks it asked for; and where it finds them,
// the same of the check that follows at creation.
Found find(const kpx::Model& model, size_t bound, const std::optional<std::vector<RequestRoad>>& roads = {}) {
  const Platform platform("tarsa-rb");
  const IoRooms rooms = ActivationLayoutTestPeer::describedRooms(model, platform);
  Found result;
  ActivationLayout layout;
  zktest::LogCapture log;
  const Allocations made = allocationsOf([&] {
    result.found = ActivationLayoutTestPeer::findHandOvers(layout, model, rooms, platform, bound, result.work, roads);
  });
  result.held = made.peak;
  result.handedOut = made.handedOut;
  result.blocks = made.blocks;
  if (result.found)
    result.check = allocationsOf(
        [&] { result.checked = ActivationLayoutTestPeer::checkEveryPlace(layout, detail::kMostHandOverStates); });
  return result;
}

// The road of the files that run their writer and then their reader
// `steps` times.
std::vector<RequestRoad> readerAgain(size_t steps) {
  RequestRoad road;
  road.bundles.assign(steps + 1, 1);
  road.bundles.front() = 0;
  return {road};
}

// A writer of 400 spans and a reader of 400 on-card inputs, each across all
// of them, on one core (a file of about 100 KB): cutting every read apart
// would hold 320,000 pieces, some 10 MB, before the bound could refuse it.
// Counted as it is cut, the file is refused at a bound of 2^16 steps
// holding what one cut of the reads holds, and found within 2^20 holding
// no more: the inputs' placements hold their writer alike, and share one
// cut.
TEST(HandOverPeak, FindingHoldsWhatTheReadsShareAndStopsAtTheBound) {
  const kpx::Model model = writeAndRead(wideInputsModel(400, {c00}));
  const Found refused = find(model, size_t{1} << 16);
  EXPECT_FALSE(refused.found);
  EXPECT_GT(refused.work, size_t{1} << 16);
  EXPECT_LT(refused.held, 512 * 1024) << "bytes held before the refusal";
  const Found found = find(model, size_t{1} << 20);
  EXPECT_TRUE(found.found);
  EXPECT_LE(found.work, size_t{1} << 20);
  EXPECT_LT(found.held, 512 * 1024) << "bytes held to find the hand-overs";
}

// The 49 KB file of 1,000 spans read by 1,000 placements, each across all
// of them: cut apart, they made two million pieces and 130 MB. Its
// placements read the same bytes, and the run reads them once: found in a
// few thousand steps. Each placement a byte further on, none reads the
// same bytes as another, and their pieces are counted, two million within
// the bound: found holding what one cut of them holds, and what the
// writer's offsets come to once joined.
TEST(HandOverPeak, PlacementsOverTheSameSpansAreCutOnce) {
  const Found same = find(writeAndRead(spreadOutputModel(1000)), size_t{1} << 23);
  EXPECT_TRUE(same.found);
  EXPECT_LT(same.work, size_t{10000});
  EXPECT_LT(same.held, 512 * 1024) << "bytes held to find the hand-overs";
  const Found shifted = find(writeAndRead(spreadOutputModel(1000, true, 1)), size_t{1} << 23);
  EXPECT_TRUE(shifted.found);
  EXPECT_GT(shifted.work, size_t{2000000});
  EXPECT_LT(shifted.held, 2 * 1024 * 1024) << "bytes held to find the hand-overs";
}

// A road that runs one reader again and again: a relay of 20,000 steps,
// each reading what the one before wrote, and 2,000 runs of a reader of
// one placement copied 2,000 times. A step does what it reads and writes
// asks, a few steps counted, and no more: not again for every step before
// it on the road (1.6 GB handed out over the relay), nor for each copy of
// its placement (some 200 MB over the copies' road).
TEST(HandOverPeak, AStepOfALongRoadDoesWhatItsOwnReadsAsk) {
  const Found relay = find(relayModel(20000), size_t{1} << 23, readerAgain(20000));
  EXPECT_TRUE(relay.found);
  EXPECT_LT(relay.work, size_t{20000} * 16);
  EXPECT_LT(relay.handedOut, 32 * 1024 * 1024) << "bytes handed out to find the hand-overs";
  const Found copies = find(repeatedReaderModel(2000, 2000), size_t{1} << 23, readerAgain(2000));
  EXPECT_TRUE(copies.found);
  EXPECT_LT(copies.work, size_t{2000} * 16);
  EXPECT_LT(copies.handedOut, 32 * 1024 * 1024) << "bytes handed out to find the hand-overs";
}

// The check of a long road, which creation runs over the whole road and,
// while the road is found, over its steps so far each time their count
// doubles: the relay of 20,000 steps and the 2,000 runs of the reader of
// 2,000 copies, every step a reader. It keeps a few words of a step (its
// bundle's places once for all the steps of it, its hand-overs flat) and
// judges a reader without asking for memory of its own, and the early
// checks make only the steps found since the one before: not lists, masks
// and maps for every step, made again by every check (some 190 bytes held
// a step and a dozen blocks asked for, each check). A step's finding cuts
// its reads in lists kept from the step before: the finding with its
// early checks asked for some 35 blocks a step.
TEST(HandOverPeak, CheckingALongRoadKeepsAFewWordsAStep) {
  struct Case {
    const char* what;
    kpx::Model model;
    size_t steps;
  };
  const Case cases[] = {{"a relay", relayModel(20000), 20000},
                        {"a reader of copies", repeatedReaderModel(2000, 2000), 2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Found found = find(c.model, size_t{1} << 23, readerAgain(c.steps));
    ASSERT_TRUE(found.found);
    EXPECT_EQ(found.checked, StatusCode::OK);
    const auto steps = static_cast<int64_t>(c.steps);
    EXPECT_LT(found.check.peak, steps * 128) << "bytes held by the check";
    EXPECT_LT(found.check.blocks, steps / 8 + 100) << "blocks the check asked for";
    EXPECT_LT(found.held, steps * 128) << "bytes held by the finding and its early checks";
    EXPECT_LT(found.blocks, steps * 8) << "blocks the finding and its early checks asked for";
  }
}

}  // namespace
