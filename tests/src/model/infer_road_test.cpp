// Which road a request takes on which kind of card: the direct road (the
// Tasks carry slices of the caller's own arrays, converted into and out of
// the card's mapped memory, and the model's pool is never touched) where the
// accelerator offers it and for the scenarios it serves; the pooled road
// everywhere else, the USB forms of the bellmir cards included. The NPU side
// is a stand-in thread.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "emulated_card.h"
#include "infer_fixture.h"
#include "model_core_peer.h"

namespace infertest {
namespace {

constexpr Hardware kBellmirRBUsb{"bellmir-rb-usb", kpx::HardwareVersion::BellmirRBUsb};

struct RoadCase {
  const char* device;
  Hardware hardware;  // of the model, which the card must run
  kpx::InferenceScenario scenario;
  bool direct;
};

TEST(InferRoad, FollowsTheCardsCapabilityAndTheScenario) {
  using S = kpx::InferenceScenario;
  const RoadCase cases[] = {
      {"bellmir-ra", zktest::kBellmirRA, S::Normal, true},
      {"bellmir-ra", zktest::kBellmirRA, S::LLM, true},
      {"bellmir-rb", zktest::kBellmirRB, S::CollectiveNormal, true},
      {"bellmir-rb", zktest::kBellmirRB, S::RNN, false},
      {"bellmir-ra-usb", zktest::kBellmirRA, S::LLM, false},
      {"bellmir-ra-usb", zktest::kBellmirRA, S::Normal, false},
      {"bellmir-rb-usb", kBellmirRBUsb, S::Normal, false},
      {"tarsa-rb", zktest::kTarsaRB, S::Normal, false},
  };
  for (const RoadCase& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " scenario " + std::to_string(static_cast<uint32_t>(c.scenario)));
    ModelSpec spec;
    spec.hardware = c.hardware;
    spec.scenario = c.scenario;
    zktest::ModelFiles files;
    std::unique_ptr<ModelImpl> model = createInferModel(files, spec);
    ASSERT_TRUE(model);
    zktest::EmulatedAccelerator acc(c.device);
    FakeCard card(*model, acc.acc());

    const Request request = makeRequest(spec, Users::Float, MemoryFormat::HWC, 1, true);
    const Outcome outcome = runRequest(*model, request, Users::Float, MemoryFormat::HWC, false);
    ASSERT_EQ(outcome.status, StatusCode::OK) << statusCodeToString(outcome.status);
    EXPECT_GT(card.tasksTaken(), 0u);
    const MemoryPool& pool = Peer::memoryPool(*model);
    EXPECT_EQ(pool.bufferCount() == 0, c.direct) << pool.bufferCount() << " pooled buffers";
    // A scenario of several runs per request is about the road only here.
    if (c.scenario != S::RNN) {
      ASSERT_EQ(outcome.values.size(), 1u);
      EXPECT_EQ(outcome.values[0],
                expectedOutput(Peer::indexTables(*model).operation(0), request, Users::Float, MemoryFormat::HWC));
    }
  }
}

}  // namespace
}  // namespace infertest
