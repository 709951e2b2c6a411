#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <nlohmann/json.hpp>

#include "../kpx/temp_dir.h"
#include "graph/detail/metadata_document.h"
#include "graph/model_desc.h"
#include "graph/model_graph_dump.h"
#include "layer_documents.h"
#include "log_capture.h"
#include "scoped_env.h"

namespace {

using namespace quenlark;
using nlohmann::json;
using spdlog::level::err;
using namespace std::string_literals;
using graphtest::hostLayer;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string golden(const std::string& name) { return slurp(std::string(ZK_GRAPH_GOLDEN_DIR) + "/" + name); }

TEST(GraphDumpColour, ExamplesAndTheStandardLibrarysHash) {
  EXPECT_EQ(layerTypeColour("DeepLearning"), "0dd423");
  EXPECT_EQ(layerTypeColour("Softmax"), "241f25");
  EXPECT_EQ(layerTypeColour("Reshape"), "e1d408");
  // Case is kept.
  EXPECT_EQ(layerTypeColour("inputConstant"), "4c4761");
  EXPECT_EQ(layerTypeColour("InputConstant"), "25cca7");
  EXPECT_EQ(layerTypeColour(""), "462a6e");
#ifdef __GLIBCXX__
  // Whole groups of eight bytes and every length of tail.
  std::string text;
  for (int length = 0; length <= 24; ++length) {
    EXPECT_EQ(hashBytes(text), std::hash<std::string>{}(text)) << text;
    text += static_cast<char>(0x41 + length * 7);
  }
  const std::string high = "\xff\x80\x7f\x00\xfe"s;
  EXPECT_EQ(hashBytes(high), std::hash<std::string>{}(high));
#endif
}

// A description dumped while it is read, into the file the variable names.
class GraphDumpFile : public ::testing::Test {
 protected:
  StatusCode read(const json& document, const std::vector<ModelDesc::BundleIo>& bundles) {
    ModelDesc desc;
    std::vector<ModelDesc::BundleBinding> bindings;
    return desc.initFromDocument(document, bundles, bindings);
  }

  kpxtest::TempDir dir_;
  std::string path_ = dir_.file("graph.dot");
};

// The example of one NPU layer, byte for byte.
TEST_F(GraphDumpFile, SingleLayer) {
  json document = metadata::makeDefaultDocument({BufferInfo{224, 224, 3}}, {BufferInfo{1, 1, 1000}});
  document["info"]["srcShapeMap"]["output_0"] = {1, 1000};
  zktest::ScopedEnv env("ZKRUNTIME_DEV_DUMP_GRAPH", path_);
  EXPECT_EQ(read(document, {{1, 1}}), StatusCode::OK);
  EXPECT_EQ(slurp(path_), golden("single_layer.dot"));
}

json threeLayers() {
  return {
      {"info",
       {{"modelInputList", {"image"}},
        {"modelOutputList", {"logits", "post"}},
        {"layerOrder", {"image", "prep", "npu0", "post"}},
        {"srcShapeMap",
         {{"image", {1, -64, 64, 3}},
          {"mask", json::array()},
          {"prep", {1, 3}},
          {"feat", {1, 8}},
          {"logits", {1, 1000}},
          {"post", {2, 5}}}}}},
      // The model's own input layers are neither dumped nor counted.
      {"image", hostLayer("image", "input", {})},
      // A layer making a constant has no tensors flowing in, unless its
      // type is spelt otherwise.
      {"prep", hostLayer("prep", "inputConstant", {"image", "mask"})},
      {"npu0", graphtest::npuLayer("npu0", {"prep"}, {"feat", "logits"})},
      {"post", hostLayer("post", "InputConstant", {"feat"})},
  };
}

TEST_F(GraphDumpFile, HostAndNpuLayers) {
  zktest::ScopedEnv env("ZKRUNTIME_DEV_DUMP_GRAPH", path_);
  EXPECT_EQ(read(threeLayers(), {{1, 2}}), StatusCode::OK);
  EXPECT_EQ(slurp(path_), golden("three_layers.dot"));
}

TEST_F(GraphDumpFile, WhenItIsWritten) {
  {
    zktest::ScopedEnv env("ZKRUNTIME_DEV_DUMP_GRAPH", std::nullopt);
    EXPECT_EQ(read(threeLayers(), {{1, 2}}), StatusCode::OK);
    EXPECT_FALSE(std::filesystem::exists(path_));
  }
  zktest::ScopedEnv env("ZKRUNTIME_DEV_DUMP_GRAPH", path_);
  // A layer that cannot be read: nothing is written.
  json unreadable = threeLayers();
  unreadable["post"]["layerType"] = "Floor";
  EXPECT_EQ(read(unreadable, {{1, 2}}), StatusCode::NotImplemented);
  EXPECT_FALSE(std::filesystem::exists(path_));

  // A graph refused after its walk is still written, for a look at it.
  json noNpuLayer = threeLayers();
  noNpuLayer["npu0"]["isUnsupported"] = true;
  noNpuLayer["npu0"]["srcShape"] = {1, 8};
  EXPECT_EQ(read(noNpuLayer, {{1, 2}}), StatusCode::Model_BrokenKPX);
  EXPECT_NE(slurp(path_).find("\"op_npu0\" -> \"tensor_npu0\"\n"), std::string::npos);

  // An older file is replaced.
  EXPECT_EQ(read(threeLayers(), {{1, 2}}), StatusCode::OK);
  EXPECT_EQ(slurp(path_), golden("three_layers.dot"));
}

TEST_F(GraphDumpFile, AnEmptyValueSwitchesItOnAndAFileThatCannotBeOpenedIsLogged) {
  const std::string missing = dir_.file("missing/graph.dot");
  for (const std::string& value : {std::string(""), missing}) {
    zktest::ScopedEnv env("ZKRUNTIME_DEV_DUMP_GRAPH", value);
    zktest::LogCapture log;
    EXPECT_EQ(read(threeLayers(), {{1, 2}}), StatusCode::OK);
    EXPECT_EQ(log.messages(err), std::vector<std::string>{"Failed to open a file, " + value});
    EXPECT_EQ(log.records()[0].function, "writeFile");
  }
}

}  // namespace
