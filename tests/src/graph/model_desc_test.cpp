#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include <nlohmann/json.hpp>

#include "graph/detail/metadata_document.h"
#include "graph/model_desc.h"
#include "layer_documents.h"
#include "log_capture.h"
#include "scoped_env.h"

namespace {

using namespace quenlark;
using nlohmann::json;
using spdlog::level::err;
using Shape = std::vector<int64_t>;
using Names = std::vector<std::string>;
using graphtest::hostLayer;
using graphtest::npuLayer;
using graphtest::with;

// The walk of one document, with what it told the bundles.
struct Walk {
  ModelDesc desc;
  std::vector<ModelDesc::BundleBinding> bindings;
  StatusCode status = StatusCode::InternalError;
};

Walk walk(const json& document, const std::vector<ModelDesc::BundleIo>& bundles) {
  // No dump file from these tests, whatever the environment says.
  zktest::ScopedEnv noDump("ZKRUNTIME_DEV_DUMP_GRAPH", std::nullopt);
  Walk w;
  w.status = w.desc.initFromDocument(document, bundles, w.bindings);
  return w;
}

// The made-up description of a model without metadata: its only bundle's
// inputs and outputs, one layer.
TEST(ModelDescDocument, DefaultDescription) {
  BufferInfo image{8, 64, 3};
  image.max_width = 128;  // a width of any multiple of 64
  BufferInfo mask{8, 8, 1};
  BufferInfo out{1, 1, 10};
  out.max_height = 4;
  out.max_channel = 20;
  const json document = metadata::makeDefaultDocument({image, mask}, {out});
  EXPECT_EQ(document["info"]["source"], "zkruntime");

  zktest::LogCapture log;
  const Walk w = walk(document, {{2, 1}});
  ASSERT_EQ(w.status, StatusCode::OK);
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(w.desc.getPath(), "");
  EXPECT_EQ(w.desc.getModelInputList(), (Names{"input_0", "input_1"}));
  EXPECT_EQ(w.desc.getModelOutputList(), Names{"output_0"});
  EXPECT_EQ(w.desc.getSrcShapes(), (std::vector<Shape>{{1, 8, -64, 3}, {1, 8, 8, 1}}));
  EXPECT_EQ(w.desc.getInputShapes(), (std::vector<Shape>{{8, -64, 3}, {8, 8, 1}}));
  EXPECT_EQ(w.desc.getOutputShapes(), (std::vector<Shape>{{-1, 1, -10}}));
  ASSERT_EQ(w.desc.getOpDescs().size(), 1u);
  const OpDesc& layer = w.desc.getOpDescs()[0];
  EXPECT_EQ(layer.layerName, "model");
  EXPECT_EQ(layer.layerType, "DeepLearning");
  EXPECT_FALSE(layer.isUnsupported);
  EXPECT_EQ(layer.bundleIndex, 0);
  EXPECT_EQ(&w.desc.getFirstSupportedOpDesc(), &layer);
  EXPECT_EQ(&w.desc.getLastSupportedOpDesc(), &layer);
  EXPECT_TRUE(w.desc.isNpuOnly());
  EXPECT_FALSE(w.desc.getSupportBatchLLM());

  ASSERT_EQ(w.bindings.size(), 1u);
  EXPECT_EQ(w.bindings[0].bundleIndex, 0u);
  EXPECT_EQ(w.bindings[0].inputNames, (Names{"input_0", "input_1"}));
  EXPECT_EQ(w.bindings[0].outputNames, Names{"output_0"});
  EXPECT_EQ(w.bindings[0].outputSrcShapes, (std::vector<Shape>{{1, -1, 1, -10}}));
}

json oneLayerDocument(Names inputs, Names outputs, json shapes) {
  return {{"info",
           {{"modelInputList", inputs},
            {"modelOutputList", outputs},
            {"srcShapeMap", shapes},
            {"layerOrder", {"npu"}}}},
          {"npu", npuLayer("npu", inputs, outputs)}};
}

TEST(ModelDescDocument, ShapesOfInputsAndOutputs) {
  struct Case {
    Shape stored;
    Shape input;   // as a model input
    Shape output;  // as a model output
  };
  const Case cases[] = {
      {{1, 224, 224, 3}, {224, 224, 3}, {224, 224, 3}},
      {{2, 224, 224, 3}, {224, 224, 3}, {2, 224, 224, 3}},
      {{224, 224, 3}, {224, 224, 3}, {224, 224, 3}},
      {{1, 3, 8, 8, 8}, {1, 3, 8, 8, 8}, {3, 8, 8, 8}},
      {{1, 1000}, {1, 1000}, {1000}},
      {{2, 1000}, {2, 1000}, {2, 1000}},
      {{1, 1, 5}, {1, 1, 5}, {1, 5}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    const Walk w = walk(oneLayerDocument({"x"}, {"y"}, {{"x", c.stored}, {"y", c.stored}}), {{1, 1}});
    ASSERT_EQ(w.status, StatusCode::OK);
    EXPECT_EQ(w.desc.getSrcShapes(), std::vector<Shape>{c.stored});
    EXPECT_EQ(w.desc.getInputShapes(), std::vector<Shape>{c.input});
    EXPECT_EQ(w.desc.getOutputShapes(), std::vector<Shape>{c.output});
    // The bundle learns its outputs' shapes unchanged.
    EXPECT_EQ(w.bindings[0].outputSrcShapes, std::vector<Shape>{c.stored});
  }
}

// Layers of host and NPU: the model's own input layers are dropped, NPU
// layers without an index take the bundles in order, and each tells its
// bundle its tensors.
TEST(ModelDescDocument, LayerWalk) {
  json document = {
      {"info",
       {{"modelInputList", {"image"}},
        {"modelOutputList", {"out"}},
        {"layerOrder", {"image", "Image", "pre", "first", "second", "third", "post"}},
        {"supportBatchLLM", true},
        {"srcShapeMap", {{"image", {1, 4}}, {"a", {1, 8}}, {"b", {2, 2}}, {"c", {1, 3}}, {"d", {5}}, {"e", {6}}, {"out", {1, 4}}}}}},
      {"image", with(npuLayer("image", {}, {"image"}), {{"layerType", "input"}})},
      {"Image", hostLayer("Image", "Input", {"image"})},
      {"pre", hostLayer("pre", "Relu", {"Image"})},
      {"first", npuLayer("first", {"pre"}, {"a", "b"})},
      {"second", npuLayer("second", {"a"}, {"c"})},
      {"third", with(npuLayer("third", {"c"}, {"d", "e"}), {{"bundleIndex", 0}})},
      {"post", hostLayer("post", "Relu", {"d"})},
  };
  const Walk w = walk(document, {{1, 2}, {1, 1}});
  ASSERT_EQ(w.status, StatusCode::OK);
  Names names;
  for (const OpDesc& layer : w.desc.getOpDescs()) names.push_back(layer.layerName);
  // Only the exact lower-case "input" marks an input layer.
  EXPECT_EQ(names, (Names{"Image", "pre", "first", "second", "third", "post"}));
  const LayerList& layers = w.desc.getOpDescs();
  EXPECT_EQ(layers[2].bundleIndex, 0);
  EXPECT_EQ(layers[3].bundleIndex, 1);
  EXPECT_EQ(layers[4].bundleIndex, 0);
  EXPECT_EQ(&w.desc.getFirstSupportedOpDesc(), &layers[2]);
  EXPECT_EQ(&w.desc.getLastSupportedOpDesc(), &layers[4]);
  EXPECT_FALSE(w.desc.isNpuOnly());
  EXPECT_TRUE(w.desc.getSupportBatchLLM());

  // A bundle learns the names of the last layer that runs it.
  ASSERT_EQ(w.bindings.size(), 2u);
  EXPECT_EQ(w.bindings[0].bundleIndex, 0u);
  EXPECT_EQ(w.bindings[0].inputNames, Names{"c"});
  EXPECT_EQ(w.bindings[0].outputNames, (Names{"d", "e"}));
  EXPECT_EQ(w.bindings[0].outputSrcShapes, (std::vector<Shape>{{5}, {6}}));
  EXPECT_EQ(w.bindings[1].bundleIndex, 1u);
  EXPECT_EQ(w.bindings[1].inputNames, Names{"a"});
  EXPECT_EQ(w.bindings[1].outputSrcShapes, (std::vector<Shape>{{1, 3}}));

  // The references stay with the description when it is copied.
  const ModelDesc copy = w.desc;
  EXPECT_EQ(&copy.getFirstSupportedOpDesc(), &copy.getOpDescs()[2]);
  EXPECT_EQ(&copy.getLastSupportedOpDesc(), &copy.getOpDescs()[4]);

  // Without a layer order there are no layers, and so no NPU layer.
  json noOrder = document;
  noOrder["info"].erase("layerOrder");
  zktest::LogCapture log;
  EXPECT_EQ(walk(noOrder, {{1, 2}, {1, 1}}).status, StatusCode::Model_BrokenKPX);
  EXPECT_EQ(log.messages(err),
            Names{"The KPX file must contain at least one supported OpDesc, but none were found."});
}

// A layer the order names again runs again, and is kept once: the same
// object at each of its places. Each bundle learns the names of the last
// NPU layer that runs it, once, however often the order switches between
// its layers. An NPU layer without a bundle index takes the count of NPU
// layers before it, so each of its runs is a layer of its own.
TEST(ModelDescDocument, ALayerNamedAgainIsKeptOnce) {
  const auto document = [](const json& order) {
    return json{
        {"info",
         {{"modelInputList", {"in"}},
          {"modelOutputList", {"y"}},
          {"layerOrder", order},
          {"srcShapeMap", {{"in", {1, 4}}, {"x", {1, 4}}, {"y", {1, 4}}}}}},
        {"w", with(npuLayer("w", {"in"}, {"x"}), {{"bundleIndex", 0}})},
        {"r", with(npuLayer("r", {"x"}, {"y"}), {{"bundleIndex", 1}})},
        {"s", with(npuLayer("s", {"y"}, {"x"}), {{"bundleIndex", 1}})},
        {"n", npuLayer("n", {"x"}, {"y"})},
    };
  };
  const std::vector<ModelDesc::BundleIo> seven(7, {1, 1});
  const Walk w = walk(document({"w", "r", "r", "s", "r", "n", "n"}), seven);
  ASSERT_EQ(w.status, StatusCode::OK);
  const LayerList& layers = w.desc.getOpDescs();
  Names names;
  std::vector<int32_t> bundles;
  for (const OpDesc& layer : layers) {
    names.push_back(layer.layerName);
    bundles.push_back(layer.bundleIndex);
  }
  EXPECT_EQ(names, (Names{"w", "r", "r", "s", "r", "n", "n"}));
  EXPECT_EQ(bundles, (std::vector<int32_t>{0, 1, 1, 1, 1, 5, 6}));
  EXPECT_EQ(&layers[1], &layers[2]);
  EXPECT_EQ(&layers[1], &layers[4]);
  EXPECT_NE(&layers[5], &layers[6]);
  EXPECT_EQ(&w.desc.getLastSupportedOpDesc(), &layers[6]);

  using Told = std::vector<std::tuple<size_t, Names, Names>>;
  struct Case {
    json order;
    StatusCode status;
    Told told;  // by bundle
  };
  const Case cases[] = {
      {{"w", "r", "r", "s", "r", "n", "n"},
       StatusCode::OK,
       {{0, {"in"}, {"x"}}, {1, {"x"}, {"y"}}, {5, {"x"}, {"y"}}, {6, {"x"}, {"y"}}}},
      // The last of the bundle's layers, not the first.
      {{"w", "r", "s", "r", "s"}, StatusCode::OK, {{0, {"in"}, {"x"}}, {1, {"y"}, {"x"}}}},
      // A walk that fails has told the bundles of the layers read before.
      {{"w", "r", "s", "ghost", "r"}, StatusCode::Model_BrokenKPX, {{0, {"in"}, {"x"}}, {1, {"y"}, {"x"}}}},
  };
  for (const Case& c : cases) {
    const Walk run = walk(document(c.order), seven);
    EXPECT_EQ(run.status, c.status) << c.order;
    Told told;
    for (const ModelDesc::BundleBinding& binding : run.bindings) {
      told.emplace_back(binding.bundleIndex, binding.inputNames, binding.outputNames);
      EXPECT_EQ(binding.outputSrcShapes, (std::vector<Shape>{{1, 4}})) << c.order;
    }
    EXPECT_EQ(told, c.told) << c.order;
  }

  // A hundred thousand runs of two layers in turn: two layers kept, one
  // binding of their bundle.
  json order = json::array({"w"});
  for (size_t k = 0; k < 100000; ++k) order.push_back(k % 2 == 0 ? "r" : "s");
  const Walk many = walk(document(order), seven);
  ASSERT_EQ(many.status, StatusCode::OK);
  EXPECT_EQ(many.desc.getOpDescs().size(), 100001u);
  EXPECT_EQ(&many.desc.getOpDescs()[1], &many.desc.getOpDescs()[99999]);
  EXPECT_EQ(many.desc.getOpDescs().layerCount(), 3u);
  EXPECT_EQ(many.bindings.size(), 2u);
}

TEST(ModelDescDocument, NpuOnlyGraphs) {
  const json shapes = {{"a", {1}}, {"b", {1}}, {"y", {1}}, {"z", {1}}};
  struct Case {
    Names modelInputs, modelOutputs, layerInputs, layerOutputs;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {{"a", "b"}, {"y", "z"}, {"a", "b"}, {"y", "z"}, ""},
      {{"a", "b"}, {"y", "z"}, {"b", "a"}, {"y", "z"},
       "NPU-only model input order mismatch: the model input order does not match the order expected by the NPU "
       "operation."},
      {{"a"}, {"y", "z"}, {"a", "b"}, {"y", "z"},
       "NPU-only model input order mismatch: the model input order does not match the order expected by the NPU "
       "operation."},
      {{"a", "b"}, {"y", "z"}, {"a", "b"}, {"z", "y"},
       "NPU-only model output order mismatch: the model output order does not match the order expected by the NPU "
       "operation."},
  };
  for (const Case& c : cases) {
    json document = oneLayerDocument(c.modelInputs, c.modelOutputs, shapes);
    document["npu"] = npuLayer("npu", c.layerInputs, c.layerOutputs);
    zktest::LogCapture log;
    const Walk w = walk(document, {{c.layerInputs.size(), c.layerOutputs.size()}});
    EXPECT_EQ(w.status, c.message.empty() ? StatusCode::OK : StatusCode::Model_BrokenKPX) << c.message;
    EXPECT_EQ(log.messages(err), c.message.empty() ? Names{} : Names{c.message});
    if (c.message.empty()) {
      EXPECT_TRUE(w.desc.isNpuOnly());
    }
  }

  // One NPU layer beside a host layer is no NPU-only graph: the orders are
  // not compared.
  json document = oneLayerDocument({"b", "a"}, {"y"}, shapes);
  document["npu"] = npuLayer("npu", {"a", "b"}, {"y"});
  document["info"]["layerOrder"] = {"npu", "host"};
  document["host"] = hostLayer("host", "Relu", {"y"});
  const Walk w = walk(document, {{2, 1}});
  EXPECT_EQ(w.status, StatusCode::OK);
  EXPECT_FALSE(w.desc.isNpuOnly());
}

// Metadata comes from files: whatever a document lacks, or holds of the
// wrong kind, refuses the description with a status and a message.
TEST(ModelDescDocument, BrokenDocuments) {
  const json good = oneLayerDocument({"x"}, {"y"}, {{"x", {1, 2}}, {"y", {3}}});
  const auto edit = [&](const std::function<void(json&)>& change) {
    json document = good;
    change(document);
    return document;
  };
  const std::string broken = "Broken model description metadata: ";
  struct Case {
    json document;
    std::vector<ModelDesc::BundleIo> bundles;
    std::string message;
  };
  const Case cases[] = {
      {json::array(), {{1, 1}}, broken + "the model description metadata is not a map"},
      {edit([](json& d) { d.erase("info"); }), {{1, 1}}, broken + "\"info\" of the model description metadata is missing"},
      {edit([](json& d) { d["info"] = 5; }), {{1, 1}}, broken + "\"info\" is not a map"},
      {edit([](json& d) { d["info"].erase("modelInputList"); }), {{1, 1}},
       broken + "\"modelInputList\" of \"info\" is missing"},
      {edit([](json& d) { d["info"]["modelOutputList"] = {"y", 2}; }), {{1, 1}},
       broken + "element 1 of \"modelOutputList\" of \"info\" is not a string"},
      {edit([](json& d) { d["info"].erase("srcShapeMap"); }), {{1, 1}},
       broken + "\"srcShapeMap\" of \"info\" is missing"},
      {edit([](json& d) { d["info"]["srcShapeMap"] = {1, 2}; }), {{1, 1}},
       broken + "\"srcShapeMap\" of \"info\" is not a map"},
      {edit([](json& d) { d["info"]["srcShapeMap"]["z"] = "1x2"; }), {{1, 1}},
       broken + "\"z\" of \"srcShapeMap\" is not an array"},
      {edit([](json& d) { d["info"]["srcShapeMap"].erase("x"); }), {{1, 1}},
       broken + "\"srcShapeMap\" holds no shape of model input x"},
      {edit([](json& d) { d["info"]["srcShapeMap"].erase("y"); }), {{1, 1}},
       broken + "\"srcShapeMap\" holds no shape of model output y"},
      {edit([](json& d) {
         d["info"]["modelOutputList"] = {"x"};
         d["npu"]["outputList"] = {"w"};
       }),
       {{1, 1}}, broken + "\"srcShapeMap\" holds no shape of output w of layer npu"},
      {edit([](json& d) { d["info"]["layerOrder"] = {"npu", 3}; }), {{1, 1}},
       broken + "element 1 of \"layerOrder\" of \"info\" is not a string"},
      {edit([](json& d) { d["info"]["layerOrder"] = "npu"; }), {{1, 1}},
       broken + "\"layerOrder\" of \"info\" is not an array"},
      {edit([](json& d) { d["info"]["layerOrder"] = {"gone"}; }), {{1, 1}},
       broken + "layer gone of \"layerOrder\" has no descriptor"},
      {edit([](json& d) { d["info"]["supportBatchLLM"] = 1; }), {{1, 1}},
       broken + "\"supportBatchLLM\" of \"info\" is not a boolean"},
      {edit([](json& d) { d["npu"]["inputList"] = 1; }), {{1, 1}},
       broken + "\"inputList\" of layer npu is not an array"},
      // Bundles the model does not have, and tensors its bundle does not have.
      {good, {}, "Layer npu names bundle 0, but the model has 0 bundle(s)"},
      {edit([](json& d) { d["npu"]["bundleIndex"] = 1; }), {{1, 1}},
       "Layer npu names bundle 1, but the model has 1 bundle(s)"},
      {edit([](json& d) { d["npu"]["bundleIndex"] = -1; }), {{1, 1}},
       "Layer npu names bundle -1, but the model has 1 bundle(s)"},
      {good, {{2, 1}}, "Layer npu has 1 input(s) and 1 output(s), but bundle 0 has 2 and 1"},
      {good, {{1, 0}}, "Layer npu has 1 input(s) and 1 output(s), but bundle 0 has 1 and 0"},
  };
  for (const Case& c : cases) {
    zktest::LogCapture log;
    const Walk w = walk(c.document, c.bundles);
    EXPECT_EQ(w.status, StatusCode::Model_BrokenKPX) << c.message;
    EXPECT_EQ(log.messages(err), Names{c.message});
  }

  // A layer the host cannot run keeps its own status.
  zktest::LogCapture log;
  EXPECT_EQ(walk(edit([](json& d) { d["npu"]["layerType"] = "GemmConstant"; }), {{1, 1}}).status,
            StatusCode::NotImplemented);
  EXPECT_EQ(log.messages(err), Names{"Layer GemmConstant is not implemented yet in cpp."});
}

// A description whose model inputs have the given shapes.
ModelDesc withInputs(const std::vector<Shape>& shapes) {
  json document = oneLayerDocument({}, {"y"}, {{"y", {1}}});
  Names names;
  for (size_t i = 0; i < shapes.size(); ++i) {
    names.push_back("x" + std::to_string(i));
    document["info"]["srcShapeMap"][names.back()] = shapes[i];
  }
  document["info"]["modelInputList"] = names;
  document["npu"]["inputList"] = names;
  Walk w = walk(document, {{names.size(), 1}});
  EXPECT_EQ(w.status, StatusCode::OK);
  return w.desc;
}

TEST(ModelDescShapes, DoesInputShapeMatch) {
  constexpr MemoryFormat HWC = MemoryFormat::HWC;
  constexpr MemoryFormat CHW = MemoryFormat::CHW;
  struct Case {
    Shape model;  // as stored, batch included
    Shape user;
    MemoryFormat format;
    bool match;
  };
  const Case cases[] = {
      {{1, 224, 224, 3}, {224, 224, 3}, HWC, true},
      {{1, 224, 224, 3}, {1, 224, 224, 3}, HWC, true},
      {{1, 224, 224, 3}, {4, 224, 224, 3}, HWC, true},  // the batch is not compared
      {{1, 224, 224, 3}, {1, 3, 224, 224}, CHW, true},
      {{1, 224, 224, 3}, {3, 224, 224}, CHW, true},
      {{1, 224, 224, 3}, {1, 3, 224, 224}, HWC, false},
      {{1, 224, 224, 3}, {224, 224, 4}, HWC, false},
      {{1, 224, 224, 3}, {223, 224, 3}, HWC, false},
      // A negative dimension takes every whole multiple of its size.
      {{1, 8, -64, 3}, {8, 0, 3}, HWC, true},
      {{1, 8, -64, 3}, {8, 64, 3}, HWC, true},
      {{1, 8, -64, 3}, {8, 128, 3}, HWC, true},
      {{1, 8, -64, 3}, {8, 192, 3}, HWC, true},
      {{1, 8, -64, 3}, {8, 100, 3}, HWC, false},
      {{1, 8, INT64_MIN, 3}, {8, 0, 3}, HWC, true},
      {{1, 8, INT64_MIN, 3}, {8, 64, 3}, HWC, false},
      // Dimensions are compared whole: no wrap into 32 bits, no negative
      // user sizes.
      {{1, 224, 224, 3}, {224, 4294967520, 3}, HWC, false},
      {{1, 8, -64, 3}, {8, -64, 3}, HWC, false},
      {{1, 8, -64, 3}, {8, -4294967296, 3}, HWC, false},
      // Shapes that name no height, width and channel.
      {{1, 224, 224, 3}, {224, 224}, HWC, false},
      {{1, 224, 224, 3}, {1, 1, 224, 224, 3}, HWC, false},
      {{1, 224, 224, 3}, {}, HWC, false},
      {{224, 3}, {1, 224, 3}, HWC, false},
      {{1, 3, 8, 8, 8}, {3, 8, 8}, HWC, false},
      {{1, 3, 8, 8, 8}, {1, 3, 8}, HWC, true},  // five stored dimensions stay: the first three count
  };
  for (const Case& c : cases) {
    const ModelDesc desc = withInputs({c.model});
    EXPECT_EQ(desc.doesInputShapeMatch({c.user}, c.format), c.match)
        << testing::PrintToString(c.model) << " " << testing::PrintToString(c.user);
  }

  const ModelDesc two = withInputs({{1, 4, 4, 3}, {1, 2, 2, 1}});
  EXPECT_TRUE(two.doesInputShapeMatch({{4, 4, 3}, {2, 2, 1}}, HWC));
  EXPECT_FALSE(two.doesInputShapeMatch({{4, 4, 3}, {2, 2, 2}}, HWC));
  EXPECT_FALSE(two.doesInputShapeMatch({{4, 4, 3}}, HWC));
  EXPECT_TRUE(withInputs({}).doesInputShapeMatch({}, static_cast<MemoryFormat>(0x7f)));

  zktest::LogCapture log;
  EXPECT_FALSE(two.doesInputShapeMatch({{4, 4, 3}, {2, 2, 1}}, MemoryFormat::Undetermined));
  EXPECT_EQ(log.messages(err), Names{"Invalid memory format 0x7f"});
  EXPECT_EQ(log.records()[0].function, "doesInputShapeMatch");
}

// Every prefix of a metadata document and every byte of it changed: each
// is read to a status, never an exception or a crash.
TEST(ModelDescDocument, TruncatedAndMutatedDocuments) {
  const json document = {
      {"info",
       {{"modelInputList", {"image"}},
        {"modelOutputList", {"out"}},
        {"layerOrder", {"scale", "npu", "shape"}},
        {"supportBatchLLM", false},
        {"srcShapeMap", {{"image", {1, 4, 4, 3}}, {"feat", {1, -2, 2, 8}}, {"out", {1, 32}}}}}},
      {"scale", with(hostLayer("scale", "MultiplyConstant", {"image"}),
                     {{"constant", {0.5, 2}}, {"constant_shape", {1, 2}}, {"is_const_second", true}})},
      {"npu", npuLayer("npu", {"scale"}, {"feat"})},
      {"shape", with(hostLayer("shape", "Reshape", {"feat"}), {{"allowzero", false}, {"newShape", {1, -1}}})},
  };
  const std::vector<uint8_t> bytes = json::to_msgpack(document);
  ASSERT_EQ(walk(document, {{1, 1}}).status, StatusCode::OK);

  size_t accepted = 0;
  const auto read = [&](const std::vector<uint8_t>& candidate) {
    json decoded;
    std::string reason;
    if (!metadata::decodeMessagePack(candidate, decoded, reason)) return;
    zktest::LogCapture log;
    const Walk w = walk(decoded, {{1, 1}});
    if (w.status == StatusCode::OK) {
      ++accepted;
    } else {
      EXPECT_GT(log.count(err), 0u) << "a refusal without a message";
    }
  };
  for (size_t size = 0; size < bytes.size(); ++size) read(std::vector<uint8_t>(bytes.begin(), bytes.begin() + size));
  for (size_t i = 0; i < bytes.size(); ++i) {
    for (const uint8_t value : {uint8_t(bytes[i] ^ 0x01), uint8_t(0x00), uint8_t(0xff)}) {
      std::vector<uint8_t> mutated = bytes;
      mutated[i] = value;
      read(mutated);
    }
  }
  // Some changes keep the document valid (another number, another letter).
  EXPECT_GT(accepted, 0u);
}

}  // namespace
