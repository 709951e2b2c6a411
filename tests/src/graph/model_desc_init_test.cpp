/*
 * Tests how ModelDesc::init turns a model file's metadata into the layer graph and fills in the
 * descriptors of the NPU bundles. The fixture builds bundles, writes them with MessagePack
 * documents to a temporary file, loads that file again and makes one NPUOpDesc per bundle. init
 * then gets the file's path, the descriptors and the byte range of one document, and writes tensor
 * names and output shapes into the descriptors it was handed. Because init changes them, every
 * attempt starts from newly made descriptors. The fixture's path_ names the file written last.
 */
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "../kpx/temp_dir.h"
#include "kpx/format.h"
#include "graph/model_desc.h"
#include "graph/npu_op_desc.h"
#include "hwdep/hw_dep.h"
#include "kpx_model_builder.h"
#include "layer_documents.h"
#include "log_capture.h"
#include "scoped_env.h"

namespace {

using namespace quenlark;
using nlohmann::json;
using spdlog::level::err;
using Shape = std::vector<int64_t>;
using Names = std::vector<std::string>;
using graphtest::npuLayer;

// One NPU layer per bundle, in order: bundle b reads "in<b>" and writes
// "out<b>", the model's input is in0 and its output the last bundle's.
json chain(size_t bundles) {
  json document;
  Names order;
  json shapes;
  for (size_t b = 0; b < bundles; ++b) {
    const std::string name = "layer" + std::to_string(b);
    const std::string in = "in" + std::to_string(b);
    // The output of one layer is the input of the next: chain(2) runs in0, layer0, in1, layer1,
    // out.
    const std::string out = b + 1 < bundles ? "in" + std::to_string(b + 1) : "out";
    document[name] = npuLayer(name, {in}, {out});
    order.push_back(name);
    shapes[in] = {1, 4, 4, 16};
    // For every bundle but the last this entry is replaced in the next round, where the same
    // tensor is an input and gets [1, 4, 4, 16]. So in chain(2) in1 ends as [1, 4, 4, 16], and
    // only out keeps its own shape, [1, 2, 2, 9].
    shapes[out] = {1, 2, 2, 8 + static_cast<int64_t>(b)};
  }
  document["info"] = {{"modelInputList", {"in0"}}, {"modelOutputList", {"out"}}, {"layerOrder", order},
                      {"srcShapeMap", shapes}};
  return document;
}

// Models written by the kpx writer with their metadata, read back in place
// as the model core reads them, and described for bellmir-ra.
class ModelDescInit : public ::testing::Test {
 protected:
  // Each tensor gets its own address on the one core: inputs at 0x10000, 0x20000 and so on,
  // outputs from 0x100000. One shape is passed for all three shape arguments of makeInput and
  // makeOutput.
  kpx::Bundle bundle(std::vector<kpx::Shape3> inputs, std::vector<kpx::Shape3> outputs) const {
    kpx::Bundle b = zktest::makeBundle({core0_});
    std::vector<kpx::Input> ins;
    for (size_t i = 0; i < inputs.size(); ++i)
      ins.push_back(zktest::makeInput(inputs[i], inputs[i], inputs[i], {zktest::makeTarget(core0_, 0x10000 * (i + 1))}));
    std::vector<kpx::Output> outs;
    for (size_t i = 0; i < outputs.size(); ++i)
      outs.push_back(
          zktest::makeOutput(outputs[i], outputs[i], outputs[i], {zktest::makeTarget(core0_, 0x100000 * (i + 1))}));
    b.setInputs(ins);
    b.setOutputs(outs);
    return b;
  }

  // The model file with one metadata entry per document.
  const kpx::Model& write(std::vector<kpx::Bundle> bundles, const std::vector<json>& documents) {
    kpx::Model model = zktest::makeModel(std::move(bundles));
    std::vector<kpx::Metadatum> metadata;
    for (const json& document : documents) {
      kpx::Metadatum entry;
      entry.payload = json::to_msgpack(document);
      metadata.push_back(entry);
    }
    model.setMetadata(metadata);
    // The number of models written so far is part of the name, so a second write in the same test
    // leaves the first file as it was.
    path_ = dir_.file("model" + std::to_string(models_.size()) + ".kpx");
    EXPECT_TRUE(model.save(path_, kpx::kVersion7_1));
    models_.emplace_back();
    // Tests use the loaded model, not the one built above, since loading is what gives the
    // metadata entries their path, offset and size in the file.
    EXPECT_TRUE(models_.back().load(path_, true));
    return models_.back();
  }

  std::vector<NPUOpDesc> describe(const kpx::Model& model) const {
    std::vector<NPUOpDesc> descs;
    for (const kpx::Bundle& b : model.getBundles()) {
      // Starts as a failure, so the check below passes only if the constructor itself reports OK.
      StatusCode status = StatusCode::InternalError;
      // Descriptors follow the order of the bundles, so descs[b] belongs to bundle b, the index
      // that layers refer to.
      descs.emplace_back(b, bellmir_, status);
      EXPECT_EQ(status, StatusCode::OK);
    }
    return descs;
  }

  zktest::ScopedEnv noDump_{"ZKRUNTIME_DEV_DUMP_GRAPH", std::nullopt};
  const Platform bellmir_{"bellmir-ra"};
  const kpx::CoreConfig core0_ = zktest::makeCore(kpx::kCluster0, kpx::kCore0);
  kpxtest::TempDir dir_;
  std::string path_;
  // A deque, because appending to it leaves references to its elements valid: a test may keep the
  // model from one write while it makes another.
  std::deque<kpx::Model> models_;
};

// Each NPU layer tells its bundle's descriptor its tensors and the shapes
// of its outputs.
TEST_F(ModelDescInit, FromTheModelFile) {
  const kpx::Model& model = write({bundle({{4, 4, 16}}, {{2, 2, 8}}), bundle({{4, 4, 16}}, {{2, 2, 9}})}, {chain(2)});
  std::vector<NPUOpDesc> descs = describe(model);
  const kpx::Metadatum& entry = model.getMetadata().at(0);
  // The entry points into the model file itself, so init opens that file and reads only the
  // entry's range.
  ASSERT_EQ(entry.payloadPath, path_);

  ModelDesc desc;
  zktest::LogCapture log;
  ASSERT_EQ(desc.init(entry.payloadPath, descs, entry.offset, entry.size), StatusCode::OK);
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(desc.getPath(), path_);
  EXPECT_EQ(desc.getOpDescs().size(), 2u);
  // False although both layers run on the NPU. The single bundle without metadata, in
  // WithoutMetadata, gives true.
  EXPECT_FALSE(desc.isNpuOnly());
  // The layers from npuLayer carry no bundleIndex, so they take the bundles in layer order, 0 and
  // then 1.
  EXPECT_EQ(desc.getFirstSupportedOpDesc().bundleIndex, 0);
  EXPECT_EQ(desc.getLastSupportedOpDesc().bundleIndex, 1);
  EXPECT_EQ(descs[0].inputNames, Names{"in0"});
  EXPECT_EQ(descs[0].outputNames, Names{"in1"});
  // This is the shape recorded for in1 in the document, not the bundle's own output shape of 2 by
  // 2 by 8.
  EXPECT_EQ(descs[0].outputSrcShapes, (std::vector<Shape>{{1, 4, 4, 16}}));
  EXPECT_EQ(descs[1].inputNames, Names{"in1"});
  EXPECT_EQ(descs[1].outputNames, Names{"out"});
  EXPECT_EQ(descs[1].outputSrcShapes, (std::vector<Shape>{{1, 2, 2, 9}}));
}

// The metadata range is checked against the file before anything is read,
// without forming an offset + size that may not fit in 64 bits.
TEST_F(ModelDescInit, MetadataRange) {
  write({bundle({{4, 4, 16}}, {{2, 2, 8}})}, {});
  // The document as the last bytes of the model file.
  const std::vector<uint8_t> bytes = json::to_msgpack(chain(1));
  // Taken before the document is appended, so the old file size is the offset at which the
  // document starts.
  const uint64_t at = std::filesystem::file_size(path_);
  {
    std::ofstream out(path_, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const uint64_t size = bytes.size();
  const uint64_t fileSize = at + size;
  const std::string missing = dir_.file("missing.kpx");
  // The end is passed as text because some of the ends below do not fit in 64 bits and could not
  // be computed here.
  const auto outside = [&](uint64_t offset, const std::string& end) {
    return "Model description metadata range [" + std::to_string(offset) + ", " + end +
           ") is out of the KPX file size " + std::to_string(fileSize) + ", " + path_;
  };
  struct Case {
    std::string path;
    uint64_t offset;
    uint64_t size;
    StatusCode status;
    std::string message;
  };
  // The wrapping cases matter most: UINT64_MAX - 4 plus 16 would wrap to 11, and 16 plus
  // UINT64_MAX to 15, both of which look like ends inside the file. The message must show the true
  // sum. The last two rows are ranges within the file: one begins a byte early and loses the
  // document's last byte, the other just stops a byte short.
  const Case cases[] = {
      {path_, at, size, StatusCode::OK, ""},
      {path_, at, 0, StatusCode::Model_BrokenKPX, "Metadata size should be larger than 0"},
      // Not even opened.
      {missing, at, 0, StatusCode::Model_BrokenKPX, "Metadata size should be larger than 0"},
      {missing, at, size, StatusCode::Model_FailedToOpenModelDescFile,
       "Failed to open model description JSON file, " + missing},
      {path_, at + 1, size, StatusCode::Model_BrokenKPX, outside(at + 1, std::to_string(fileSize + 1))},
      {path_, at, size + 1, StatusCode::Model_BrokenKPX, outside(at, std::to_string(fileSize + 1))},
      {path_, fileSize + 1, 1, StatusCode::Model_BrokenKPX, outside(fileSize + 1, std::to_string(fileSize + 2))},
      {path_, UINT64_MAX - 4, 16, StatusCode::Model_BrokenKPX,
       outside(UINT64_MAX - 4, "18446744073709551627")},
      {path_, 16, UINT64_MAX, StatusCode::Model_BrokenKPX, outside(16, "18446744073709551631")},
      // A range inside the file that is not the document.
      {path_, at - 1, size, StatusCode::Model_BrokenKPX, "not a MessagePack document"},
      {path_, at, size - 1, StatusCode::Model_BrokenKPX, "not a MessagePack document"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Made anew for each case, since the successful one writes names into its descriptors and the
    // check for empty names would otherwise see them.
    std::vector<NPUOpDesc> descs = describe(models_.back());
    ModelDesc desc;
    zktest::LogCapture log;
    EXPECT_EQ(desc.init(c.path, descs, c.offset, c.size), c.status);
    const std::vector<std::string> errors = log.messages(err);
    if (c.message.empty()) {
      EXPECT_TRUE(errors.empty());
      EXPECT_EQ(descs[0].outputNames, Names{"out"});
    } else {
      ASSERT_EQ(errors.size(), 1u);
      // This text marks a case and is not the whole message. The real one goes on with a reason
      // after the path, so only its beginning is compared; rfind with position 0 matches at the
      // start or not at all.
      if (c.message == "not a MessagePack document") {
        EXPECT_EQ(errors[0].rfind("Model description metadata is not a MessagePack document, " + path_ + ": ", 0), 0u)
            << errors[0];
      } else {
        EXPECT_EQ(errors[0], c.message);
      }
      // A range that is refused must leave the descriptors untouched.
      EXPECT_TRUE(descs[0].outputNames.empty());
    }
  }
}

// Without metadata the model is its only bundle, run as one NPU operation.
TEST_F(ModelDescInit, WithoutMetadata) {
  const kpx::Model& model = write({bundle({{8, 64, 3}, {8, 8, 1}}, {{1, 1, 10}})}, {});
  std::vector<NPUOpDesc> descs = describe(model);
  ModelDesc desc;
  zktest::LogCapture log;
  ASSERT_EQ(desc.init(std::nullopt, descs, 0, 0), StatusCode::OK);
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(desc.getPath(), "");
  // With no document to name them, tensors are numbered by their position in the bundle.
  EXPECT_EQ(desc.getModelInputList(), (Names{"input_0", "input_1"}));
  EXPECT_EQ(desc.getModelOutputList(), Names{"output_0"});
  EXPECT_EQ(desc.getInputShapes(), (std::vector<Shape>{{8, 64, 3}, {8, 8, 1}}));
  EXPECT_EQ(desc.getOutputShapes(), (std::vector<Shape>{{1, 1, 10}}));
  ASSERT_EQ(desc.getOpDescs().size(), 1u);
  EXPECT_EQ(desc.getOpDescs()[0].layerName, "model");
  EXPECT_EQ(desc.getOpDescs()[0].layerType, "DeepLearning");
  EXPECT_TRUE(desc.isNpuOnly());
  EXPECT_FALSE(desc.getSupportBatchLLM());
  EXPECT_EQ(descs[0].inputNames, (Names{"input_0", "input_1"}));
  EXPECT_EQ(descs[0].outputNames, Names{"output_0"});
  // The descriptor's source shape has four dimensions, a leading 1 before the bundle's [1, 1, 10],
  // while getOutputShapes above reports the three as they are.
  EXPECT_EQ(descs[0].outputSrcShapes, (std::vector<Shape>{{1, 1, 1, 10}}));

  // Two bundles need metadata to say how they connect.
  const kpx::Model& two = write({bundle({{4, 4, 16}}, {{2, 2, 8}}), bundle({{4, 4, 16}}, {{2, 2, 8}})}, {});
  std::vector<NPUOpDesc> twoDescs = describe(two);
  ModelDesc refused;
  // The capture is shared with the first half of the test, so it is emptied to leave only the
  // refusal's message.
  log.clear();
  EXPECT_EQ(refused.init(std::nullopt, twoDescs, 0, 0), StatusCode::Model_BrokenKPX);
  EXPECT_EQ(log.messages(err), Names{"If metadata is not given, the number of bundle has to be 1, but it is 2"});
}

// A later layer on the same bundle has the last word; the layers read before
// a failure have told their bundles already.
TEST_F(ModelDescInit, LaterLayersAndFailures) {
  json document = chain(2);
  // The added layer comes last in the order and names bundle 0 outright, which layer0 already took
  // by position. Its input is out instead of in0, so the descriptor shows which of the two layers
  // wrote last.
  document["info"]["layerOrder"].push_back("again");
  document["again"] = npuLayer("again", {"out"}, {"in1"});
  document["again"]["bundleIndex"] = 0;
  json failing = document;
  // The bundles are 0 and 1, so 2 is the first index outside.
  failing["again"]["bundleIndex"] = 2;
  // Both documents go into one file as separate entries, and each init below picks one by its
  // offset and size.
  const kpx::Model& model =
      write({bundle({{4, 4, 16}}, {{2, 2, 8}}), bundle({{4, 4, 16}}, {{2, 2, 9}})}, {document, failing});

  std::vector<NPUOpDesc> descs = describe(model);
  const kpx::Metadatum& entry = model.getMetadata()[0];
  ModelDesc desc;
  ASSERT_EQ(desc.init(entry.payloadPath, descs, entry.offset, entry.size), StatusCode::OK);
  EXPECT_EQ(descs[0].inputNames, Names{"out"});
  EXPECT_EQ(descs[0].outputNames, Names{"in1"});

  // The first init has already filled descs, so the names checked after the failure must come from
  // descriptors that were empty before it.
  std::vector<NPUOpDesc> fresh = describe(model);
  const kpx::Metadatum& second = model.getMetadata()[1];
  ModelDesc refused;
  zktest::LogCapture log;
  EXPECT_EQ(refused.init(second.payloadPath, fresh, second.offset, second.size), StatusCode::Model_BrokenKPX);
  EXPECT_EQ(log.messages(err), Names{"Layer again names bundle 2, but the model has 2 bundle(s)"});
  // Both layers of the chain come before the failing one, so their names are in place although
  // init returned an error: a caller cannot take a failed init to have changed nothing.
  EXPECT_EQ(fresh[0].inputNames, Names{"in0"});
  EXPECT_EQ(fresh[1].inputNames, Names{"in1"});
}

}  // namespace
