// Chains of NPU layers on a card whose global cores run the card's
// executor, the second layer taking the first one's output on the card,
// through the host where the first one wrote it, or through the host at a
// place of its own. The executor's scenario writes only the user's inputs:
// the first two run there, while the third would have its layer read what
// no one wrote, so its model keeps to the host after one warning at launch.
// Every request gives its values with one step of the scale added per layer.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "chain_fixture.h"
#include "log_capture.h"

namespace gchandovertest {
namespace {

using namespace chaintest;
using spdlog::level::warn;

// A request of one BatchParam item, as the model's requests come whichever
// road takes them.
StatusCode infer(ModelImpl& model, std::vector<float> values, std::vector<float>& result) {
  std::vector<NDArray<float>> outputs;
  const StatusCode status = model.infer<float, float>({NDArray<float>(values.data(), kDims)}, outputs,
                                                      MemoryFormat::HWC, 0, {BatchParam{}});
  result.clear();
  if (status == StatusCode::OK && outputs.size() == 1)
    result.assign(outputs[0].data(), outputs[0].data() + outputs[0].size());
  return status;
}

size_t fallbacksLogged(const zktest::LogCapture& log) {
  const std::string ending = "Falling back to host scheduling.";
  const std::vector<std::string> messages = log.messages(warn);
  return static_cast<size_t>(std::count_if(messages.begin(), messages.end(),
                                           [&](const std::string& message) { return message.ends_with(ending); }));
}

TEST(GcHandOver, AnInputTheHostWouldCarryToAPlaceOfItsOwnKeepsTheModelOnTheHost) {
  struct Case {
    const char* name;
    bool relocatable;
    HandOver handOver;
    std::vector<CoreId> cores;
    size_t layers;
    bool onExecutor;
  };
  const Case cases[] = {
      {"fixed, on the card", false, HandOver::OnCard, {c00}, 2, true},
      {"fixed, through the host in the output's place", false, HandOver::HostSamePlace, {c00}, 2, true},
      {"fixed, through the host in a place of its own", false, HandOver::HostOwnPlace, {c00}, 2, false},
      {"fixed, two cores, through the host in a place of its own", false, HandOver::HostOwnPlace, {c00, c01}, 2,
       false},
      {"fixed, three layers, through the host in places of their own", false, HandOver::HostOwnPlace, {c00}, 3,
       false},
      {"relocatable, on the card", true, HandOver::OnCard, {c00}, 2, true},
      {"relocatable, through the host in the output's block", true, HandOver::HostSamePlace, {c00}, 2, true},
      {"relocatable, through the host in a block of its own", true, HandOver::HostOwnPlace, {c00}, 2, false},
  };
  constexpr int kRequests = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChainSpec spec{c.name, zktest::kTarsaRB, c.relocatable, Words::Split, c.layers, true, c.cores, c.handOver};
    zktest::LogCapture log;
    ChainCard card(spec);
    ModelImpl* model = card.model();
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->runsByGC(), c.onExecutor);
    for (int r = 0; r < kRequests; ++r) {
      SCOPED_TRACE(testing::Message() << "request " << r);
      std::vector<float> expected = valuesOf(r);
      for (float& v : expected) v += static_cast<float>(c.layers) * kScale;
      std::vector<float> result;
      ASSERT_EQ(infer(*model, valuesOf(r), result), StatusCode::OK);
      EXPECT_EQ(result, expected);
    }
    // The executor ran each request, or none.
    emu::EventFilter starts;
    starts.kind = emu::EventKind::Start;
    starts.core = c0g;
    EXPECT_EQ(card.acc().card().journal().select(starts).size(), c.onExecutor ? size_t{kRequests} : 0u);
    // Said once, at launch, naming the first input the host would carry.
    EXPECT_EQ(fallbacksLogged(log), c.onExecutor ? 0u : 1u) << testing::PrintToString(log.messages(warn));
    if (!c.onExecutor) {
      EXPECT_TRUE(log.contains(warn, "Input 0 of bundle 1 takes output 0 of bundle 0 through the host, at a place of "
                                     "its own, where the card's executor, which writes only the user's inputs, "
                                     "would leave it unfilled. Falling back to host scheduling."));
    }
  }
}

}  // namespace
}  // namespace gchandovertest
