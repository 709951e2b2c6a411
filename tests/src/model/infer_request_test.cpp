// What a synchronous request refuses before anything is posted, with the
// status and the line it logs: shapes that fit no variant, element types a
// bundle does not take, caller lists that do not match, and the roads a
// variant with host layers cannot take, and the one it takes.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emulated_card.h"
#include "infer_fixture.h"
#include "log_capture.h"
#include "model/request/user_views.h"

namespace infertest {
namespace {

struct Refusal {
  const char* name;
  ModelSpec spec;
  // Runs the request; its status.
  std::function<StatusCode(ModelImpl&)> run;
  StatusCode expected;
  std::string message;
};

std::vector<float> values(size_t count) { return std::vector<float>(count, 1.0f); }

template <typename In, typename Out>
StatusCode arrays(ModelImpl& model, const std::vector<std::vector<int64_t>>& shapes,
                  MemoryFormat format = MemoryFormat::HWC) {
  std::vector<std::vector<In>> storage;
  std::vector<NDArray<In>> inputs;
  for (const auto& shape : shapes) {
    int64_t count = 0;
    EXPECT_TRUE(internal::elementCount(shape, count));
    storage.emplace_back(static_cast<size_t>(count), In{1});
  }
  for (size_t i = 0; i < shapes.size(); ++i) inputs.emplace_back(storage[i].data(), shapes[i]);
  std::vector<NDArray<Out>> outputs;
  return model.infer<In, Out>(inputs, outputs, format, 0, {});
}

ModelSpec withFloatOutput() {
  ModelSpec spec;
  spec.outputNpuType = kpx::DataType::Float32;
  return spec;
}

ModelSpec twoInputs() {
  ModelSpec spec;
  spec.inputs = 2;
  return spec;
}

ModelSpec withoutUint8() {
  ModelSpec spec;
  spec.acceptUint8 = false;
  return spec;
}

// An NPU layer followed by a host layer: a variant with CPU offload.
ModelSpec withHostLayer() {
  ModelSpec spec;
  LayerGraph graph;
  graph.input("x").output("y").npu("net", {"x"}, {"mid"}, 0).host("y", "Relu", {"mid"});
  graph.shape("x", {1, 2, 3, 64}).shape("mid", {1, 2, 3, 64}).shape("y", {1, 2, 3, 64});
  spec.documents = {graph.document()};
  return spec;
}

const std::vector<int64_t> kItem{2, 3, 64};
const std::vector<int64_t> kBatch2{2, 2, 3, 64};

std::vector<Refusal> refusals() {
  return {
      {"NoInputs", {}, [](ModelImpl& m) { return arrays<float, float>(m, {}); }, StatusCode::Model_ShapeMismatched,
       "Input shape [] (empty input shape) is invalid."},
      {"NoVariantFits", {}, [](ModelImpl& m) { return arrays<float, float>(m, {{1, 9, 9, 9}}); },
       StatusCode::Model_ShapeMismatched, "Input shape [(1, 9, 9, 9)] is invalid."},
      {"TwoBatches", twoInputs(),
       [](ModelImpl& m) { return arrays<float, float>(m, {kBatch2, {1, 2, 3, 64}}); },
       StatusCode::Model_ShapeMismatched, "Batch size is not the same for 1th input tensor."},
      {"NegativeBatch", {}, [](ModelImpl& m) {
         std::vector<float> data = values(384);
         std::vector<std::vector<float>> outputs;
         return m.infer<float, float>(std::vector<float*>{data.data()}, outputs, {{-1, 2, 3, 64}},
                                      MemoryFormat::HWC, 0, {});
       },
       StatusCode::Model_ShapeMismatched, "Input shape [(-1, 2, 3, 64)] is invalid."},
      {"PointersWithoutShapes", twoInputs(), [](ModelImpl& m) {
         std::vector<float> data = values(384);
         std::vector<std::vector<float>> outputs;
         // The shapes fit the variant; the second pointer is missing.
         return m.infer<float, float>(std::vector<float*>{data.data()}, outputs, {kItem, kItem}, MemoryFormat::HWC,
                                      0, {});
       },
       StatusCode::Model_ShapeMismatched, "1 input pointers handed over with 2 shapes."},
      {"NullPointer", {}, [](ModelImpl& m) {
         std::vector<std::vector<float>> outputs;
         return m.infer<float, float>(std::vector<float*>{nullptr}, outputs, {kItem}, MemoryFormat::HWC, 0, {});
       },
       StatusCode::Model_ShapeMismatched, "Input 0 has no memory."},
      {"Int8ResultsOfAFloatBundle", withFloatOutput(), [](ModelImpl& m) { return arrays<int8_t, int8_t>(m, {kItem}); },
       StatusCode::Model_DtypeMismatched, "Int8 Output is not supported for a model with non-Int8 NPU DataType."},
      {"Uint8NotAccepted", withoutUint8(), [](ModelImpl& m) { return arrays<uint8_t, float>(m, {kItem}); },
       StatusCode::Model_DtypeMismatched, "Invalid input[0] data type - Requested: Uint8, Supported: Float32/Int8"},
      {"HostLayersInt8", withHostLayer(), [](ModelImpl& m) { return arrays<int8_t, float>(m, {kItem}); },
       StatusCode::Model_DtypeMismatched, "Int8 inference is not supported for a model with CPU-offload."},
      {"HostLayersUint8", withHostLayer(), [](ModelImpl& m) { return arrays<uint8_t, float>(m, {kItem}); },
       StatusCode::Model_DtypeMismatched, "Uint8 inference is not supported for a model with CPU-offload."},
      {"HostLayersChw", withHostLayer(),
       [](ModelImpl& m) { return arrays<float, float>(m, {{64, 2, 3}}, MemoryFormat::CHW); },
       StatusCode::Model_ShapeMismatched, "CHW parameter is not expected for a model with CPU-offload."},
      {"HostLayersBatched", withHostLayer(), [](ModelImpl& m) { return arrays<float, float>(m, {kBatch2}); },
       StatusCode::NotImplemented, "Batched inference is not implemented yet for CPU-offload"},
  };
}

class InferRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(InferRefusals, StatusAndLineBeforeAnythingIsPosted) {
  const Refusal& r = GetParam();
  zktest::ModelFiles files;
  std::unique_ptr<ModelImpl> model = createInferModel(files, r.spec);
  ASSERT_TRUE(model);
  zktest::EmulatedAccelerator acc("tarsa-rb");
  FakeCard card(*model, acc.acc());
  const uint64_t before = Peer::requestIdCounter(*model).load();
  zktest::LogCapture logs;
  EXPECT_EQ(r.run(*model), r.expected);
  EXPECT_TRUE(logs.contains(err, r.message)) << ::testing::PrintToString(logs.messages(err));
  EXPECT_EQ(card.tasksTaken(), 0u);
  EXPECT_EQ(Peer::requestIdCounter(*model).load(), before + 1);
}

INSTANTIATE_TEST_SUITE_P(Requests, InferRefusals, ::testing::ValuesIn(refusals()),
                         [](const ::testing::TestParamInfo<Refusal>& param) { return std::string(param.param.name); });

// The float request the refusals above turn away from a variant with host
// layers runs through its layers: the NPU layer on the card, then the host
// layer on its result, into arrays of the model output's shape; the list
// form gives the same values.
TEST(InferHostLayers, AFloatItemRunsThroughTheLayers) {
  zktest::ModelFiles files;
  const ModelSpec spec = withHostLayer();
  std::unique_ptr<ModelImpl> model = createInferModel(files, spec);
  ASSERT_TRUE(model);
  zktest::EmulatedAccelerator acc("tarsa-rb");
  FakeCard card(*model, acc.acc());
  const Request request = makeRequest(spec, Users::Float, MemoryFormat::HWC, 1, true);
  std::vector<float> expected = expectedOutput(Peer::indexTables(*model).operation(0), request, Users::Float,
                                               MemoryFormat::HWC);
  for (float& v : expected) v = std::max(v, 0.0f);
  const Outcome arrays = runRequest(*model, request, Users::Float, MemoryFormat::HWC, false);
  ASSERT_EQ(arrays.status, StatusCode::OK) << statusCodeToString(arrays.status);
  ASSERT_EQ(arrays.values.size(), 1u);
  EXPECT_EQ(arrays.shapes[0], (std::vector<int64_t>{1, 2, 3, 64}));
  EXPECT_EQ(arrays.values[0], expected);
  const Outcome lists = runRequest(*model, request, Users::Float, MemoryFormat::HWC, true);
  ASSERT_EQ(lists.status, StatusCode::OK) << statusCodeToString(lists.status);
  EXPECT_EQ(lists.values, arrays.values);
  EXPECT_EQ(card.tasksTaken(), 2u);
}

TEST(InferViews, ShapesText) {
  EXPECT_EQ(shapesToString({}), "[]");
  EXPECT_EQ(shapesToString({{1, 224, 224, 3}, {1, 10}}), "[(1, 224, 224, 3), (1, 10)]");
  EXPECT_EQ(shapesToString({{}}), "[()]");
}

// A view takes a leading 1 or loses one to match the variant's source
// shape, and never copies the caller's memory.
TEST(InferViews, RankFollowsTheSourceShape) {
  LayerGraph four;
  four.input("x").output("y").npu("net", {"x"}, {"y"}, 0).shape("x", {1, 2, 3, 64}).shape("y", {1, 2, 3, 64});
  LayerGraph three;
  three.input("x").output("y").npu("net", {"x"}, {"y"}, 0).shape("x", {2, 3, 64}).shape("y", {2, 3, 64});
  const struct {
    LayerGraph graph;
    std::vector<int64_t> given;
    std::vector<int64_t> viewed;
  } cases[] = {
      {four, {2, 3, 64}, {1, 2, 3, 64}},
      {four, {2, 2, 3, 64}, {2, 2, 3, 64}},
      {three, {1, 2, 3, 64}, {2, 3, 64}},
      {three, {2, 2, 3, 64}, {2, 2, 3, 64}},
      {three, {2, 3, 64}, {2, 3, 64}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shapesToString({c.given}));
    ModelDesc variant;
    std::vector<NPUOpDesc> none;
    ModelDesc::BundleIo io{1, 1};
    std::vector<ModelDesc::BundleBinding> bindings;
    ASSERT_EQ(variant.initFromDocument(c.graph.document(), {io}, bindings), StatusCode::OK);
    std::vector<float> data(static_cast<size_t>(2 * 2 * 3 * 64));
    const Result<std::vector<kestrel::Tensor>> built =
        buildInputTensorViews(variant, std::vector<NDArray<float>>{NDArray<float>(data.data(), c.given)});
    ASSERT_EQ(built.status(), StatusCode::OK);
    const std::vector<kestrel::Tensor>& views = *built;
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(std::vector<int64_t>(views[0].sizes().begin(), views[0].sizes().end()), c.viewed);
    EXPECT_EQ(views[0].data_ptr<float>(), data.data());
    EXPECT_EQ(views[0].dtype(), kestrel::kF32);
  }
}

}  // namespace
}  // namespace infertest
