// Batched requests on a relocatable model whose two variants read their
// input from one block, so that its bundles share an activation block and
// a request's Tasks meet in its slots: every batch item of every request
// runs in a slot of its own, whatever the batch, the cores and the number
// of threads. Each request runs alone first, then on several threads at
// once, on the layer's road and on the raw-buffer road; every result that
// comes back OK equals the lone request's, which equals what the card
// program (one added to every NPU byte) makes of the input, and the card
// records no access outside the memory it handed out.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "add_one_model.h"
#include "emu/programs.h"
#include "emulated_card.h"
#include "graph/activation_layout.h"
#include "model/model_impl.h"
#include "model_test_support.h"
#include "slot_requests.h"

namespace slotitems {
namespace {

using namespace quenlark;
using namespace modeltest;
using slottest::Outcome;
using zktest::Hardware;

// Variant 0 and variant 1 read the same input block; the input's shape
// picks the variant.
constexpr kpx::Shape3 kShapes[2] = {{2, 4, 64}, {2, 2, 64}};
constexpr float kInputScale = 4.0f;
constexpr float kOutputScale = 0.5f;
constexpr int kThreads = 4;
constexpr int kRequestsPerThread = 16;

struct Request {
  int variant = 0;
  int seed = 0;
  int64_t batch = 1;
  bool buffers = false;  // the raw-buffer road, else the layer's
  bool operator<(const Request& other) const {
    return std::tie(variant, seed, batch, buffers) < std::tie(other.variant, other.seed, other.batch, other.buffers);
  }
};

size_t itemSize(int variant) {
  const kpx::Shape3& s = kShapes[variant];
  return size_t{s[0]} * s[1] * s[2];
}

std::vector<int64_t> dimsOf(const Request& request) {
  const kpx::Shape3& s = kShapes[request.variant];
  return {request.batch, s[0], s[1], s[2]};
}

// User values the scales carry exactly, different for each seed and item.
std::vector<float> valuesOf(const Request& request) {
  std::vector<float> values;
  for (int64_t item = 0; item < request.batch; ++item)
    for (size_t e = 0; e < itemSize(request.variant); ++e)
      values.push_back(kInputScale *
                       static_cast<float>(static_cast<int>((e * 7 + static_cast<size_t>(request.seed * 5 + item)) % 41) - 20));
  return values;
}

std::vector<float> expectedOf(const std::vector<float>& values) {
  std::vector<float> out(values.size());
  for (size_t e = 0; e < values.size(); ++e) out[e] = (values[e] / kInputScale + 1.0f) * kOutputScale;
  return out;
}

std::string describe(const Request& request) {
  return fmt::format("variant {}, seed {}, batch {}, {}", request.variant, request.seed, request.batch,
                     request.buffers ? "buffers" : "layer");
}

// The model with two activation slots, launched on its own emulated card
// whose cores run its programs.
class SharedBlockModel : public slottest::LaunchedModel {
 public:
  SharedBlockModel(const Hardware& hardware, const std::vector<CoreId>& cores) : LaunchedModel(hardware) {
    const std::vector<zktest::AddOneVariant> variants{
        {.shape = kShapes[0], .inputScale = kInputScale, .outputScale = kOutputScale, .activationOffsets = true},
        {.shape = kShapes[1],
         .inputScale = kInputScale,
         .outputScale = kOutputScale,
         .activationOffsets = true,
         .readsFirstInput = true}};
    const kpx::Model file = zktest::addOneModel(hardware.name, hardware.version, variants, files().directory());
    EXPECT_FALSE(file.getBundles().empty()) << "the add-one model's payloads were not written";
    launch(files().write(file), withSlots(singleConfig(cores), 2), emu::programs::interpreter());
  }

  Outcome run(const Request& request) {
    return request.buffers ? slottest::throughBuffers(model(), request.variant, valuesOf(request), dimsOf(request))
                           : slottest::throughLayer(model(), valuesOf(request), dimsOf(request));
  }
};

// Thread t's requests: both variants, both roads, batches of two to four.
std::vector<Request> planFor(int thread) {
  std::vector<Request> plan;
  for (int r = 0; r < kRequestsPerThread; ++r) {
    const int k = r + thread;
    plan.push_back({k % 2, k % 7, 2 + k % 3, (k / 2) % 2 == 1});
  }
  return plan;
}

struct Case {
  const char* name;
  Hardware hardware;
  std::vector<CoreId> cores;
};

TEST(SlotItems, EachItemOfABatchRunsInASlotOfItsOwn) {
  const Case cases[] = {
      {"tarsa-rb, one core", zktest::kTarsaRB, {c00}},
      {"tarsa-rb, four cores", zktest::kTarsaRB, {c00, c01, c10, c11}},
      {"bellmir-ra", zktest::kBellmirRA, {c00}},
      {"bellmir-rb", zktest::kBellmirRB, {c00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedBlockModel subject(c.hardware, c.cores);
    ASSERT_TRUE(subject.ready());
    const ActivationLayout& activations = Peer::activationLayout(subject.model());
    ASSERT_TRUE(activations.isSharedActivation());
    ASSERT_EQ(activations.getSlotCount(), 2);

    // Alone, one request at a time: a batch's items already run beside
    // each other.
    std::map<Request, std::vector<float>> lone;
    for (int t = 0; t < kThreads; ++t) {
      for (const Request& request : planFor(t)) {
        if (lone.count(request) != 0) continue;
        SCOPED_TRACE("alone: " + describe(request));
        const Outcome outcome = subject.run(request);
        ASSERT_EQ(outcome.status, StatusCode::OK) << statusCodeToString(outcome.status);
        ASSERT_EQ(outcome.values, expectedOf(valuesOf(request)));
        lone[request] = outcome.values;
      }
    }
    EXPECT_EQ(slottest::takeFaults(subject.acc()), "") << "faults of the lone requests";

    slottest::expectLoneValuesBeside(
        kThreads, kRequestsPerThread, [&](int t, int r) { return subject.run(planFor(t)[static_cast<size_t>(r)]); },
        [&](int t, int r) -> const std::vector<float>& { return lone.at(planFor(t)[static_cast<size_t>(r)]); },
        [](int t, int r) { return describe(planFor(t)[static_cast<size_t>(r)]); });
    EXPECT_EQ(slottest::takeFaults(subject.acc()), "") << "faults of the concurrent requests";
  }
}

}  // namespace
}  // namespace slotitems
