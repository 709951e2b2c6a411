// Asynchronous requests on models whose layer graph mixes NPU bundles and
// host layers, on the emulated card of each family: the pipeline's second
// worker walks each request's layer graph, and every request gets what the
// synchronous road gives for the same inputs, with other requests of the
// same pipeline (NPU-only ones among them) in flight. A dispose waits for
// the walks in progress and every Future answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "graph_card_fixture.h"
#include "infer_async_fixture.h"
#include "quenlark/future.h"

namespace graphtest {
namespace {

// One request in flight: the caller's arrays, kept until its Future has
// answered, and the Future.
struct Flight {
  std::vector<std::vector<float>> values;
  std::vector<NDArray<float>> inputs;
  StatusCode handedOver = StatusCode::InternalError;
  Future<float> future;
};

std::unique_ptr<Flight> submit(ModelImpl& model, std::vector<std::vector<float>> values,
                               const std::vector<int64_t>& shape = kDims) {
  auto flight = std::make_unique<Flight>();
  flight->values = std::move(values);
  for (std::vector<float>& input : flight->values) flight->inputs.emplace_back(input.data(), shape);
  flight->future = model.inferAsync<float, float>(flight->inputs, MemoryFormat::HWC, flight->handedOver);
  return flight;
}

struct Results {
  StatusCode status = StatusCode::InternalError;
  std::vector<std::vector<int64_t>> shapes;
  std::vector<std::vector<float>> values;
};

Results collect(Flight& flight) {
  Results results;
  results.status = flight.handedOver;
  if (flight.handedOver != StatusCode::OK) return results;
  for (const NDArray<float>& output : flight.future.get(results.status)) {
    results.shapes.push_back(output.shape());
    results.values.emplace_back(output.data(), output.data() + output.size());
  }
  return results;
}

Results runSync(ModelImpl& model, std::vector<std::vector<float>> values, const std::vector<int64_t>& shape = kDims) {
  std::vector<NDArray<float>> inputs;
  for (std::vector<float>& input : values) inputs.emplace_back(input.data(), shape);
  std::vector<NDArray<float>> outputs;
  Results results;
  results.status = model.infer<float, float>(inputs, outputs, MemoryFormat::HWC, 0, {});
  for (const NDArray<float>& output : outputs) {
    results.shapes.push_back(output.shape());
    results.values.emplace_back(output.data(), output.data() + output.size());
  }
  return results;
}

std::vector<float> shifted(float shift) {
  std::vector<float> values = requestValues();
  for (float& v : values) v += shift;
  return values;
}

// Pool buffers handed out and not back yet (the launch keeps some for
// itself).
size_t buffersInUse(const ModelImpl& model) {
  const MemoryPool& pool = Peer::memoryPool(model);
  return pool.bufferCount() - pool.freeBufferCount();
}

struct FamilyGraph {
  Hardware hardware;
  GraphCase graph;
};

std::string nameOf(const Hardware& hardware, const std::string& rest) {
  std::string name = std::string(hardware.name) + "_" + rest;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

std::vector<FamilyGraph> familyGraphs() {
  std::vector<FamilyGraph> cases;
  for (const Hardware& hardware : {zktest::kTarsaRB, zktest::kBellmirRA, zktest::kBellmirRB})
    for (const GraphCase& graph : graphCases()) cases.push_back({hardware, graph});
  return cases;
}

class AsyncGraphResults : public ::testing::TestWithParam<FamilyGraph> {};

// Requests in flight together, collected last first: each gets its own
// outputs, equal to the synchronous request's (values and shapes, a request
// of [H, W, C] inputs as well) and to the reference. Every buffer the walks
// took is back in the pool once the Futures have answered.
TEST_P(AsyncGraphResults, EqualSynchronousInference) {
  const FamilyGraph& c = GetParam();
  GraphCard card(c.hardware, c.graph.bundles, {c.graph.graph()}, true);
  ModelImpl* model = card.model();
  ASSERT_NE(model, nullptr);
  const size_t launchBuffers = buffersInUse(*model);
  const std::vector<float> shifts{0.0f, 1.5f, -2.0f, 0.5f, 3.0f};
  const std::vector<int64_t> itemShape(kDims.begin() + 1, kDims.end());
  std::vector<std::unique_ptr<Flight>> flights;
  for (size_t r = 0; r < shifts.size(); ++r)
    flights.push_back(submit(*model, {shifted(shifts[r])}, r % 2 == 0 ? kDims : itemShape));
  for (size_t r = shifts.size(); r-- > 0;) {
    SCOPED_TRACE("request " + std::to_string(r));
    const std::vector<int64_t>& shape = r % 2 == 0 ? kDims : itemShape;
    const Results async = collect(*flights[r]);
    ASSERT_EQ(async.status, StatusCode::OK) << statusCodeToString(async.status);
    const Results sync = runSync(*model, {shifted(shifts[r])}, shape);
    ASSERT_EQ(sync.status, StatusCode::OK) << statusCodeToString(sync.status);
    EXPECT_EQ(async.shapes, sync.shapes);
    EXPECT_EQ(async.values, sync.values);
    ASSERT_EQ(async.values.size(), 1u);
    EXPECT_EQ(async.values[0], c.graph.reference(card, shifted(shifts[r])));
  }
  EXPECT_EQ(buffersInUse(*model), launchBuffers);
}

INSTANTIATE_TEST_SUITE_P(Families, AsyncGraphResults, ::testing::ValuesIn(familyGraphs()),
                         [](const ::testing::TestParamInfo<FamilyGraph>& param) {
                           return nameOf(param.param.hardware, param.param.graph.name);
                         });

// What the synchronous road refuses of a variant with host layers, the
// asynchronous one refuses up front with the same code and an empty Future.
TEST(AsyncGraphRequests, RefusedAsTheSynchronousRoadRefuses) {
  const GraphCase graph = graphCases().front();
  GraphCard card(zktest::kTarsaRB, graph.bundles, {graph.graph()}, true);
  ModelImpl* model = card.model();
  ASSERT_NE(model, nullptr);
  std::vector<float> values = requestValues();
  std::vector<int8_t> bytes(values.size());
  std::vector<uint8_t> ubytes(values.size());
  std::vector<float> two(values.size() * 2);
  struct Refusal {
    const char* name;
    std::function<Future<float>(StatusCode&)> call;
    StatusCode expected;
  };
  const std::vector<Refusal> refusals{
      {"int8 inputs",
       [&](StatusCode& sc) {
         return model->inferAsync<float, int8_t>({NDArray<int8_t>(bytes.data(), kDims)}, MemoryFormat::HWC, sc);
       },
       StatusCode::Model_DtypeMismatched},
      {"uint8 inputs",
       [&](StatusCode& sc) {
         return model->inferAsync<float, uint8_t>({NDArray<uint8_t>(ubytes.data(), kDims)}, MemoryFormat::HWC, sc);
       },
       StatusCode::Model_DtypeMismatched},
      {"CHW inputs",
       [&](StatusCode& sc) {
         return model->inferAsync<float, float>({NDArray<float>(values.data(), {1, 64, 2, 3})}, MemoryFormat::CHW, sc);
       },
       StatusCode::Model_ShapeMismatched},
      {"two items",
       [&](StatusCode& sc) {
         return model->inferAsync<float, float>({NDArray<float>(two.data(), {2, 2, 3, 64})}, MemoryFormat::HWC, sc);
       },
       StatusCode::NotImplemented},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    StatusCode sc = StatusCode::OK;
    Future<float> future = refusal.call(sc);
    EXPECT_EQ(sc, refusal.expected) << statusCodeToString(sc);
    // An empty Future: nothing to wait for or collect.
    EXPECT_FALSE(future.waitFor(0));
    static_cast<void>(future.get(sc));
    EXPECT_EQ(sc, StatusCode::Future_NotValid);
  }
}

// A model with an NPU-only variant (x on bundle 0) and a variant whose host
// layer adds its two inputs before bundle 1: the two kinds of request in
// flight together in one pipeline, each with its own outputs.
TEST(AsyncGraphRequests, InFlightWithNpuOnlyRequestsOfTheSamePipeline) {
  for (const Hardware& hardware : {zktest::kTarsaRB, zktest::kBellmirRA}) {
    SCOPED_TRACE(hardware.name);
    LayerGraph npuOnly;
    npuOnly.input("x").output("y").npu("net", {"x"}, {"y"}, 0);
    LayerGraph withHost;
    withHost.input("a").input("b").output("y").host("sum", "Adding", {"a", "b"}).npu("net", {"sum"}, {"y"}, 1);
    GraphCard card(hardware, {{Program::AddOne, 0.5f, 0.5f}, {Program::Copy, 0.5f, 0.25f}},
                   {shaped(npuOnly, {"x", "y"}), shaped(withHost, {"a", "b", "sum", "y"})}, true);
    ModelImpl* model = card.model();
    ASSERT_NE(model, nullptr);
    const size_t launchBuffers = buffersInUse(*model);
    std::vector<std::unique_ptr<Flight>> flights;
    std::vector<std::vector<float>> expected;
    for (int r = 0; r < 8; ++r) {
      const std::vector<float> a = shifted(static_cast<float>(r) / 2), b = shifted(-1.0f);
      if (r % 2 == 0) {
        flights.push_back(submit(*model, {a}));
        expected.push_back(card.npu(0, a));
      } else {
        std::vector<float> sum(a.size());
        std::transform(a.begin(), a.end(), b.begin(), sum.begin(), [](float x, float y) { return x + y; });
        flights.push_back(submit(*model, {a, b}));
        expected.push_back(card.npu(1, sum));
      }
    }
    for (size_t r = 0; r < flights.size(); ++r) {
      SCOPED_TRACE("request " + std::to_string(r));
      const Results async = collect(*flights[r]);
      ASSERT_EQ(async.status, StatusCode::OK) << statusCodeToString(async.status);
      ASSERT_EQ(async.values.size(), 1u);
      EXPECT_EQ(async.values[0], expected[r]);
      EXPECT_EQ(async.shapes[0], kDims);
    }
    EXPECT_EQ(buffersInUse(*model), launchBuffers);
  }
}

// Dispose while layer-graph requests walk and more are handed over from
// another thread, on cards whose runs take a while: dispose waits for the
// walks, every request is either refused up front or answered (OK with
// the right outputs, or Model_AsyncPipelineNotAlive), and a relaunch runs
// requests again.
TEST(AsyncGraphRequests, DisposeWhileLayerGraphsRun) {
  for (const Hardware& hardware : {zktest::kTarsaRB, zktest::kBellmirRA}) {
    SCOPED_TRACE(hardware.name);
    const GraphCase graph = graphCases().front();  // NPU, host, NPU
    GraphCard card(hardware, graph.bundles, {graph.graph()}, true);
    ModelImpl* model = card.model();
    ASSERT_NE(model, nullptr);
    card.acc().card().setLatency(c00, std::chrono::milliseconds(3));
    infertest::guardedFor(120, [&] {
      std::vector<std::unique_ptr<Flight>> flights;
      std::vector<float> shifts;
      for (int r = 0; r < 3; ++r) {
        shifts.push_back(static_cast<float>(r));
        flights.push_back(submit(*model, {shifted(shifts.back())}));
        ASSERT_EQ(flights.back()->handedOver, StatusCode::OK);
      }
      std::atomic<bool> stop{false};
      std::vector<std::unique_ptr<Flight>> late;
      std::thread submitter([&] {
        for (int r = 0; !stop.load() && r < 50; ++r) late.push_back(submit(*model, {shifted(0.5f)}));
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
      EXPECT_EQ(model->dispose(), StatusCode::OK);
      stop = true;
      submitter.join();
      for (size_t r = 0; r < flights.size(); ++r) {
        const Results results = collect(*flights[r]);
        if (results.status == StatusCode::OK) {
          EXPECT_EQ(results.values.at(0), graph.reference(card, shifted(shifts[r])));
        } else {
          EXPECT_EQ(results.status, StatusCode::Model_AsyncPipelineNotAlive) << statusCodeToString(results.status);
        }
      }
      for (const std::unique_ptr<Flight>& flight : late) {
        const Results results = collect(*flight);
        const std::vector<StatusCode> allowed{StatusCode::OK, StatusCode::Model_NotLaunched,
                                              StatusCode::Model_AsyncPipelineNotAlive};
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), results.status), allowed.end())
            << statusCodeToString(results.status);
      }
      ASSERT_EQ(model->launch(card.acc().acc()), StatusCode::OK);
      const size_t launchBuffers = buffersInUse(*model);
      card.acc().card().setLatency(c00, std::chrono::microseconds(0));
      const std::unique_ptr<Flight> again = submit(*model, {shifted(1.0f)});
      const Results results = collect(*again);
      ASSERT_EQ(results.status, StatusCode::OK) << statusCodeToString(results.status);
      EXPECT_EQ(results.values.at(0), graph.reference(card, shifted(1.0f)));
      EXPECT_EQ(buffersInUse(*model), launchBuffers);
    });
  }
}

}  // namespace
}  // namespace graphtest
