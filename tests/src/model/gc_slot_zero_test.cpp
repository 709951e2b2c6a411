// A model whose programs cannot follow an activation slot runs its requests
// in slot 0 only, whose copy the programs name, and says so once; the file
// loads with the slots it asks for. The card's executor sets the offsets by
// rewriting the start-up program's own RMEM writes, so a program without
// such writes keeps whatever RMEM holds, and every road keeps to slot 0.
// A program that writes its offsets itself follows a slot on every road:
// the executor rewrites its writes, and so does the host's road, whose runs
// would otherwise have their offsets in RMEM undone by the compiled ones.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gc_fixture.h"
#include "slot_handout_peer.h"

namespace gcslotzero {
namespace {

using namespace gctest;

std::vector<float> valuesOf(const NDArray<float>& array) { return {array.data(), array.data() + array.size()}; }

// One request of the model on a road, from its input values; its outputs,
// empty when it failed.
using Road = std::function<std::vector<float>(LaunchedGcModel&, const NDArray<float>&)>;

std::vector<float> onTheExecutor(LaunchedGcModel& launched, const NDArray<float>& input) {
  std::vector<NDArray<float>> inputs;
  inputs.push_back(NDArray<float>(const_cast<float*>(input.data()), input.shape()));
  std::vector<NDArray<float>> outputs;
  if (launched.infer(inputs, outputs) != StatusCode::OK || outputs.size() != 1) return {};
  return valuesOf(outputs[0]);
}

std::vector<float> fromTheHost(LaunchedGcModel& launched, const NDArray<float>& input) {
  return hostScheduled(launched.model(), input, 2);
}

size_t linesWith(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(part) != line.npos; }));
}

TEST(GcSlotZero, ARoadWhoseProgramsCannotFollowASlotRunsInSlotZeroOnly) {
  struct Case {
    const char* name;
    bool offsetWrites;
    // The roads that keep to slot 0, and those that run in the second slot
    // while slot 0 is held.
    std::vector<Road> slotZeroOnly;
    std::vector<Road> followSlots;
    // The warning said once; none when there is none of slot 0 alone.
    const char* message;
  };
  const Case cases[] = {
      // Each road's runs write their own offsets into the program's writes:
      // what the other road left in RMEM does not reach them.
      {"programs that write their offsets: no road", true, {}, {onTheExecutor, fromTheHost}, nullptr},
      // The executor's runs read the offsets that the last run of any road
      // left in RMEM: every road keeps to slot 0.
      {"programs without writes of their offsets: every road", false, {onTheExecutor, fromTheHost}, {},
       "The start-up program of bundle 0 on core 0x10001 writes no activation offset into RMEM word 41, which the "
       "card's executor sets by rewriting the program's own writes: the model runs in activation slot 0 only."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zktest::LogCapture log;
    GcModelSpec spec;
    spec.cores = {c00, c01};
    spec.offsetWrites = c.offsetWrites;
    LaunchedGcModel launched(spec, 2);
    // Each write of a program lands as it is made: two runs in one area
    // read each other's values.
    launched.card().setStepping(std::chrono::microseconds(100));
    ASSERT_TRUE(launched.model().runsByGC());
    ASSERT_EQ(Peer::activationLayout(launched.model()).getSlotCount(), 2);
    SlotHandout& slots = Peer::slotHandout(launched.model());
    const auto input = [](int t) { return std::move(LaunchedGcModel::request(static_cast<float>(t))[0]); };
    const auto expected = [&input](int t) {
      std::vector<float> values = valuesOf(input(t));
      for (float& v : values) v += 2 * kScale;
      return values;
    };
    std::vector<Road> roads = c.slotZeroOnly;
    roads.insert(roads.end(), c.followSlots.begin(), c.followSlots.end());
    for (const Road& road : roads) EXPECT_EQ(road(launched, input(0)), expected(0));

    // With slot 0 held, the roads that follow run in the second slot; the
    // others wait for slot 0, and run once it comes back. A request of the
    // road beside the holder of slot 0, which lets it go once the request
    // has run or waits: whether it waited, and its values.
    const auto besideSlotZero = [&](const Road& road, int seed, bool& waited, std::vector<float>& values) {
      std::optional<HeldSlot> first;
      first.emplace(slots, SlotHandout::Ask{{}, 0, false});
      ASSERT_TRUE(first->slot());
      std::atomic<bool> done{false};
      std::future<std::vector<float>> request = std::async(std::launch::async, [&] {
        std::vector<float> made = road(launched, input(seed));
        done = true;
        return made;
      });
      waited = SlotHandoutTestPeer::awaitWaitersUnless(slots, 1, done);
      first.reset();
      values = request.get();
    };
    for (const Road& road : c.followSlots) {
      bool waited = false;
      std::vector<float> values;
      besideSlotZero(road, 1, waited, values);
      EXPECT_FALSE(waited) << "it waited for slot 0";
      EXPECT_EQ(values, expected(1));
    }
    for (const Road& road : c.slotZeroOnly) {
      bool waited = false;
      std::vector<float> values;
      besideSlotZero(road, 2, waited, values);
      EXPECT_TRUE(waited) << "it ran beside the holder of slot 0";
      EXPECT_EQ(values, expected(2));
    }

    // Requests of every road on threads at once, each against its lone
    // values.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 2 * roads.size(); ++t) {
      threads.emplace_back([&, t] {
        const Road& road = roads[t % roads.size()];
        const int seed = static_cast<int>(t);
        for (int r = 0; r < 20; ++r)
          if (road(launched, input(seed)) != expected(seed)) ++wrong;
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0) << "of " << 40 * roads.size();
    const std::vector<std::string> warnings = log.messages(spdlog::level::warn);
    EXPECT_EQ(linesWith(warnings, c.message != nullptr ? c.message : "activation slot 0 only"),
              c.message != nullptr ? 1u : 0u)
        << fmt::format("{}", fmt::join(warnings, "\n"));
  }
}

}  // namespace
}  // namespace gcslotzero
