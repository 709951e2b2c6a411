// Results of synchronous inference against the host-side reference, for
// every body, both layouts, single items and batches, on the pooled road
// (tarsa) and the direct road (bellmir-ra); the NPU side is a stand-in
// thread that runs the card program on what the Tasks carry.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "emulated_card.h"
#include "infer_fixture.h"

namespace infertest {
namespace {

// One point of the test grid. resultCases sets batchDimension to false only with a batch of 1, so
// a batch of six always goes in with its batch dimension.
struct ResultCase {
  Hardware hardware;
  kpx::CoreMode mode;
  Users users;
  MemoryFormat format;
  int64_t batch;
  bool batchDimension;
  bool pointers;
};

// Each field goes into the name, since Google Test needs the names within a suite to be distinct;
// a field added to ResultCase has to be added here too.
std::string nameOf(const ResultCase& c) {
  std::string name = std::string(c.hardware.name) + (c.mode == kpx::CoreMode::Multi ? "Multi" : "Single") +
                     toString(c.users) + (c.format == MemoryFormat::HWC ? "Hwc" : "Chw") + "Batch" +
                     std::to_string(c.batch) + (c.batchDimension ? "Nd4" : "Nd3") +
                     (c.pointers ? "Pointers" : "Arrays");
  // Google Test takes only letters, digits and underscores in a parameterised test's name, so the
  // hyphens of a card's name are replaced.
  for (char& ch : name)
    if (ch == '-') ch = '_';
  return name;
}

// Google Test finds this by argument-dependent lookup and prints the readable name when a case
// fails, instead of the struct's raw bytes.
void PrintTo(const ResultCase& c, std::ostream* out) { *out << nameOf(c); }

std::vector<ResultCase> resultCases() {
  std::vector<ResultCase> cases;
  const struct {
    Hardware hardware;
    kpx::CoreMode mode;
  } cards[] = {{zktest::kTarsaRB, kpx::CoreMode::Single},
               {zktest::kTarsaRB, kpx::CoreMode::Multi},
               {zktest::kBellmirRA, kpx::CoreMode::Single}};
  // 3 cards, 4 user types, 2 formats, 3 batch forms and 2 container forms give 144 cases. Six is
  // not a multiple of four, so a multi-core run gets a full Task and a partly filled one.
  for (const auto& card : cards)
    for (const Users users : {Users::Float, Users::Int8, Users::Int8ToFloat, Users::Uint8})
      for (const MemoryFormat format : {MemoryFormat::HWC, MemoryFormat::CHW})
        for (const auto& [batch, dimension] : {std::pair<int64_t, bool>{1, false}, {1, true}, {6, true}})
          for (const bool pointers : {false, true})
            cases.push_back({card.hardware, card.mode, users, format, batch, dimension, pointers});
  return cases;
}

class InferResults : public ::testing::TestWithParam<ResultCase> {};

TEST_P(InferResults, EqualTheReference) {
  const ResultCase& c = GetParam();
  ModelSpec spec;
  spec.hardware = c.hardware;
  spec.mode = c.mode;
  if (c.mode == kpx::CoreMode::Multi) spec.cores = kTarsaCluster0;
  zktest::ModelFiles files;
  std::unique_ptr<ModelImpl> model = createInferModel(files, spec);
  ASSERT_TRUE(model);
  // Locals are destroyed in reverse order, so the card goes before the accelerator and the model
  // it is built on.
  zktest::EmulatedAccelerator acc(c.hardware.name);
  FakeCard card(*model, acc.acc());

  const Request request = makeRequest(spec, c.users, c.format, c.batch, c.batchDimension);
  const Outcome outcome = runRequest(*model, request, c.users, c.format, c.pointers);
  ASSERT_EQ(outcome.status, StatusCode::OK) << statusCodeToString(outcome.status);
  ASSERT_EQ(outcome.values.size(), 1u);
  EXPECT_EQ(outcome.values[0], expectedOutput(Peer::indexTables(*model).operation(0), request, c.users, c.format));
  if (!c.pointers) {
    // The outputs keep the request's rank.
    EXPECT_EQ(outcome.shapes.at(0), request.shapes[0]);
  }
  // Multi-core bundles take up to four items per Task.
  const size_t expectedTasks = c.mode == kpx::CoreMode::Multi ? static_cast<size_t>((c.batch + 3) / 4)
                                                              : static_cast<size_t>(c.batch);
  // Adding 3 before dividing by 4 rounds up: on multi-core, six items give 9 / 4 = 2 Tasks and one
  // item gives 4 / 4 = 1. On a single core six items give six Tasks.
  EXPECT_EQ(card.tasksTaken(), expectedTasks);
}

INSTANTIATE_TEST_SUITE_P(Bodies, InferResults, ::testing::ValuesIn(resultCases()),
                         [](const ::testing::TestParamInfo<ResultCase>& param) { return nameOf(param.param); });

// Outputs the caller keeps between requests are written in place; outputs
// of another shape are replaced.
TEST(InferOutputs, ArraysOfTheExpectedShapeAreReused) {
  ModelSpec spec;
  zktest::ModelFiles files;
  std::unique_ptr<ModelImpl> model = createInferModel(files, spec);
  ASSERT_TRUE(model);
  zktest::EmulatedAccelerator acc("tarsa-rb");
  FakeCard card(*model, acc.acc());
  const Request request = makeRequest(spec, Users::Float, MemoryFormat::HWC, 2, true);
  // The arrays need a mutable pointer and the request is const, so they view this copy, which has
  // to outlive them.
  std::vector<float> in = request.values[0];
  const std::vector<NDArray<float>> inputs{NDArray<float>(in.data(), request.shapes[0])};

  // The filler makes an element the request failed to write show up in the comparison with the
  // reference.
  std::vector<float> kept(in.size(), -99.0f);
  std::vector<NDArray<float>> outputs{NDArray<float>(kept.data(), request.shapes[0])};
  ASSERT_EQ((model->infer<float, float>(inputs, outputs, MemoryFormat::HWC, 0, {})), StatusCode::OK);
  // The same address shows that the caller's memory was kept; the comparison after it reads kept
  // itself, so the values must have landed there.
  EXPECT_EQ(outputs[0].data(), kept.data());
  EXPECT_EQ(kept, expectedOutput(Peer::indexTables(*model).operation(0), request, Users::Float, MemoryFormat::HWC));

  // One of another shape, and a surplus array, go.
  std::vector<float> small(4);
  // Both arrays view the same four floats, and neither has the request's shape, so the first must
  // be replaced and the second dropped.
  outputs = {NDArray<float>(small.data(), {2, 2}), NDArray<float>(small.data(), {4})};
  ASSERT_EQ((model->infer<float, float>(inputs, outputs, MemoryFormat::HWC, 0, {})), StatusCode::OK);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_NE(outputs[0].data(), small.data());
  EXPECT_EQ(outputs[0].shape(), request.shapes[0]);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(outputs[0].data()) % 32, 0u);

  // Lists are resized to the batched shape.
  std::vector<float*> pointers{in.data()};
  std::vector<std::vector<float>> lists{std::vector<float>(3), std::vector<float>(5)};
  ASSERT_EQ((model->infer<float, float>(pointers, lists, request.shapes, MemoryFormat::HWC, 0, {})), StatusCode::OK);
  ASSERT_EQ(lists.size(), 1u);
  // Since outputs was pointed elsewhere, no request has written to kept, so it still holds the
  // values checked against the reference above.
  EXPECT_EQ(lists[0], kept);
}

}  // namespace
}  // namespace infertest
