// Requests on models whose layer graph mixes NPU bundles and host layers,
// end to end on the emulated card of each family: the layers run in order,
// each NPU layer on its own bundle's program, each host layer on the tensor
// library, and the results equal a reference computed on the host.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "graph_card_fixture.h"
#include "log_capture.h"
#include "scoped_env.h"

namespace graphtest {
namespace {

struct FamilyCase {
  Hardware hardware;
  GraphCase graph;
};

std::vector<FamilyCase> familyCases() {
  std::vector<FamilyCase> cases;
  for (const Hardware& hardware : {zktest::kTarsaRB, zktest::kBellmirRA, zktest::kBellmirRB})
    for (const GraphCase& graph : graphCases()) cases.push_back({hardware, graph});
  return cases;
}

std::string nameOf(const FamilyCase& c) {
  std::string name = std::string(c.hardware.name) + "_" + c.graph.name;
  for (char& ch : name)
    if (ch == '-') ch = '_';
  return name;
}

class GraphResults : public ::testing::TestWithParam<FamilyCase> {};

// Twice on one launched model: the second request finds the bundles'
// programs as the first left them and must still get its own results.
TEST_P(GraphResults, EqualTheReference) {
  const FamilyCase& c = GetParam();
  GraphCard card(c.hardware, c.graph.bundles, c.graph.graph());
  ASSERT_NE(card.model(), nullptr);
  for (const float shift : {0.0f, 1.5f}) {
    std::vector<float> x = requestValues();
    for (float& v : x) v += shift;
    std::vector<std::vector<float>> outputs;
    ASSERT_EQ(card.infer(x, outputs), StatusCode::OK);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0], c.graph.reference(card, x));
  }
}

INSTANTIATE_TEST_SUITE_P(Families, GraphResults, ::testing::ValuesIn(familyCases()),
                         [](const ::testing::TestParamInfo<FamilyCase>& param) { return nameOf(param.param); });

}  // namespace
}  // namespace graphtest

namespace graphtest {
namespace {

// The working directory for the scope.
class InDirectory {
 public:
  explicit InDirectory(const std::string& directory) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(directory);
  }
  ~InDirectory() { std::filesystem::current_path(previous_); }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

std::vector<float> floatsOf(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<float> values(static_cast<size_t>(std::filesystem::file_size(path) / sizeof(float)));
  file.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
  return values;
}

// With the switch on, each NPU layer's outputs and each host layer's result
// land in layer/ of the working directory, named after the tensor (NPU) or
// the layer (host) with "/" made "_", as raw float32 values; each NPU output
// is announced. With the switch off nothing is written or announced, and a
// missing directory fails nothing.
TEST(GraphDumps, EveryLayerResultGoesToTheLayerDirectoryWhenAsked) {
  LayerGraph graph;
  graph.input("x").output("y").npu("first", {"x"}, {"a/b"}, 0).host("act/relu", "Relu", {"a/b"});
  graph.npu("second", {"act/relu"}, {"y"}, 1);
  GraphCard card(zktest::kTarsaRB, {{Program::AddOne, 0.5f, 0.5f}, {Program::Copy, 0.25f, 0.5f}},
                 shaped(graph, {"x", "a/b", "y"}));
  ASSERT_NE(card.model(), nullptr);
  const InDirectory here(card.directory());
  const std::filesystem::path layer = std::filesystem::path(card.directory()) / "layer";
  const std::vector<float> x = requestValues();
  const std::vector<float> first = card.npu(0, x);
  const std::vector<float> relu = onHost(first, [](const kestrel::Tensor& t) { return t.relu(); });

  for (const std::optional<std::string>& value : {std::optional<std::string>("1"), std::optional<std::string>(),
                                                 std::optional<std::string>(""), std::optional<std::string>("0")}) {
    SCOPED_TRACE(value ? "\"" + *value + "\"" : "unset");
    std::filesystem::remove_all(layer);
    std::filesystem::create_directory(layer);
    const zktest::ScopedEnv dump("ZKRUNTIME_DEV_DUMP_LAYER_BIN", value);
    zktest::LogCapture logs;
    std::vector<std::vector<float>> outputs;
    ASSERT_EQ(card.infer(x, outputs), StatusCode::OK);
    if (value == std::optional<std::string>("1")) {
      EXPECT_EQ(floatsOf(layer / "a_b.bin"), first);
      EXPECT_EQ(floatsOf(layer / "act_relu.bin"), relu);
      EXPECT_EQ(floatsOf(layer / "y.bin"), outputs.at(0));
      EXPECT_EQ(logs.messages(err), (std::vector<std::string>{"saving a_b...", "saving y..."}));
    } else {
      EXPECT_TRUE(std::filesystem::is_empty(layer));
      EXPECT_TRUE(logs.messages(err).empty()) << ::testing::PrintToString(logs.messages(err));
    }
  }
  std::filesystem::remove_all(layer);
  const zktest::ScopedEnv dump("ZKRUNTIME_DEV_DUMP_LAYER_BIN", "1");
  zktest::LogCapture logs;
  std::vector<std::vector<float>> outputs;
  EXPECT_EQ(card.infer(x, outputs), StatusCode::OK);
  EXPECT_TRUE(logs.contains(err, "Failed to open file, layer/a_b.bin")) << ::testing::PrintToString(logs.messages(err));
}

}  // namespace
}  // namespace graphtest

namespace graphtest {
namespace {

// Runs the body on a thread of its own and gives up on the whole program
// when it has not finished in time: a request that waits for ever for an
// activation slot must fail the run, not stall it.
template <typename Body>
void withinSeconds(int seconds, Body body) {
  std::packaged_task<void()> task(body);
  std::future<void> done = task.get_future();
  std::thread thread(std::move(task));
  if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    std::fprintf(stderr, "hang guard: the test did not finish within %d s\n", seconds);
    std::abort();
  }
  thread.join();
  done.get();
}

// A relocatable bundle on core 0 of the kit's placements, its activations
// and its program moved by the shifts.
kpx::Bundle relocatableBundle(kpx::Shape3 shape, uint64_t activationShift, uint64_t programShift) {
  zktest::BundleIo io;
  io.inputs = {shape};
  io.outputs = {shape};
  kpx::Bundle bundle = placedBundle(designate(kpx::CoreMode::Single, {c00}), io);
  std::vector<kpx::Input> inputs = bundle.getInputs();
  for (kpx::Target& target : inputs[0].targets) {
    target.address += activationShift;
    target.absolute = true;
  }
  bundle.setInputs(inputs);
  std::vector<kpx::Output> outputs = bundle.getOutputs();
  for (kpx::Target& target : outputs[0].targets) {
    target.address += activationShift;
    target.absolute = true;
  }
  bundle.setOutputs(outputs);
  std::vector<kpx::SectionBinary> sections = bundle.getSectionBinaries();
  for (kpx::SectionBinary& section : sections)
    for (kpx::Target& target : section.targets) target.address += programShift;
  bundle.setSectionBinaries(sections);
  // The kit's blocks, moved with what they hold.
  std::vector<kpx::RelocationBlock> blocks = zktest::placementBlocks(bundle);
  blocks[0].start += activationShift;
  blocks[1].start += activationShift;
  blocks[2].start += programShift;
  bundle.setRelocationInfo({zktest::makeRelocation(blocks, kpx::CoreMode::Single, 0)});
  return bundle;
}

// The bundles of a request pass their activations on through one slot,
// which the scheduler keeps for the request until its last bundle has run.
// A request whose host layer fails between its bundles never gets there:
// it gives the slot back itself. More such requests than the model has
// slots leave the slot free for the next request.
TEST(GraphFailures, RequestsThatStopBetweenBundlesGiveTheirActivationSlotBack) {
  // Bundles 0 and 1 share their activations' placement; bundle 2 lies
  // apart and serves a variant of its own, of another input shape.
  const std::vector<kpx::Bundle> bundles{relocatableBundle(kShape, 0, 0),
                                         relocatableBundle(kShape, 0, 2 * zktest::kSectionSize),
                                         relocatableBundle({3, 2, 64}, 0x400000, 0x400000)};
  LayerGraph failing;
  failing.input("x").output("y").npu("first", {"x"}, {"mid"}, 0).host("bad", "MatMul", {"mid", "mid"});
  failing.npu("second", {"bad"}, {"y"}, 1);
  LayerGraph other;
  other.input("z").output("out").npu("only", {"z"}, {"out"}, 2);
  other.shape("z", {1, 3, 2, 64}).shape("out", {1, 3, 2, 64});
  zktest::ModelFiles files;
  const std::string path =
      files.write(modelFor(zktest::kBellmirRB, bundles, {shaped(failing, {"x", "mid", "y"}).document(), other.document()}));
  StatusCode status = StatusCode::InternalError;
  std::unique_ptr<ModelImpl> model = ModelImpl::create(path, singleConfig({c00}), status);
  ASSERT_EQ(status, StatusCode::OK) << statusCodeToString(status);
  ASSERT_TRUE(Peer::activationLayout(*model).isSharedActivation());
  const int32_t slots = Peer::activationLayout(*model).getSlotCount();
  ASSERT_GE(slots, 1);
  zktest::EmulatedAccelerator acc(zktest::kBellmirRB.name);
  acc.card().attachProgram(c00, [](emu::ProgramContext&) { return true; });
  ASSERT_EQ(model->launch(acc.acc()), StatusCode::OK);

  withinSeconds(60, [&] {
    std::vector<float> x = requestValues();
    for (int32_t i = 0; i < slots + 2; ++i) {
      zktest::LogCapture logs;
      std::vector<NDArray<float>> outputs;
      const StatusCode failed =
          model->infer<float, float>({NDArray<float>(x.data(), kDims)}, outputs, MemoryFormat::HWC, 0, {});
      EXPECT_EQ(failed, StatusCode::Model_PredictError) << statusCodeToString(failed);
      EXPECT_TRUE(logs.contains(err, "Layer bad of type MatMul gave no result."))
          << ::testing::PrintToString(logs.messages(err));
    }
    std::vector<float> z(3 * 2 * 64, 1.0f);
    std::vector<NDArray<float>> outputs;
    const StatusCode served =
        model->infer<float, float>({NDArray<float>(z.data(), {1, 3, 2, 64})}, outputs, MemoryFormat::HWC, 0, {});
    EXPECT_EQ(served, StatusCode::OK) << statusCodeToString(served);
  });
  EXPECT_EQ(model->dispose(), StatusCode::OK);
}

}  // namespace
}  // namespace graphtest
