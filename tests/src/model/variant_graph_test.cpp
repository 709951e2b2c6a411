// Layer graphs that could not be run are refused when the model is
// created, whatever kind of model carries them.

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "kpx_model_builder.h"
#include "model/model_impl.h"
#include "model_test_support.h"

namespace {

using namespace quenlark;
using namespace modeltest;

// Three bundles: two of one input and one output, the third with an output
// alone.
std::vector<kpx::Bundle> threeBundles(const std::vector<kpx::CoreConfig>& designations) {
  return {zktest::placedBundle(designations), zktest::placedBundle(designations),
          zktest::placedBundle(designations, {{}, {{2, 2, 8}}})};
}

struct ModelKind {
  const char* name;
  zktest::Hardware hardware;
  std::vector<kpx::CoreConfig> designations;
  bool relocatable;
  uint32_t version;
  ModelConfig config;
};

const ModelKind kKinds[] = {
    {"FixedSingleV6", zktest::kBellmirRA, zktest::designate(kpx::CoreMode::Single, {c00}), false,
     kpx::kVersion6, singleConfig({c00})},
    {"FixedMultiV6", zktest::kTarsaRB, zktest::designate(kpx::CoreMode::Multi, kTarsaCluster0), false,
     kpx::kVersion6, multiConfig({Cluster::Cluster0})},
    {"RelocatableAutoV7", zktest::kTarsaRB, zktest::designate(kpx::CoreMode::Single, {c11}), true,
     kpx::kVersion7_1, ModelConfig{}},
};

struct GraphCase {
  const char* name;
  std::function<std::vector<LayerGraph>()> graphs;
  std::string message;  // empty: the graphs are sound
  // Which of the bundles' inputs and outputs the file keeps on the card:
  // {bundle, input or output index}.
  std::vector<std::pair<size_t, size_t>> inputsOnCard{};
  std::vector<std::pair<size_t, size_t>> outputsOnCard{};
};

// in -> a (bundle 0) -> mid -> host relu -> b (bundle 1) -> out
LayerGraph soundGraph() {
  LayerGraph graph;
  graph.input("in").output("out").npu("a", {"in"}, {"mid"}, 0).host("relu", "Relu", {"mid"}).npu("b", {"relu"},
                                                                                                   {"out"}, 1);
  return graph;
}

const GraphCase kGraphs[] = {
    {"Sound", [] { return std::vector<LayerGraph>{soundGraph(), zktest::npuChain(2)}; }, ""},
    {"BundleOutOfRange",
     [] {
       LayerGraph graph = soundGraph();
       graph.npu("c", {"out"}, {"late"}, 3);
       return std::vector<LayerGraph>{graph};
     },
     "Layer c names bundle 3, but the model has 3 bundle(s)"},
    {"NegativeBundle",
     [] {
       LayerGraph graph;
       graph.input("in").output("out").npu("a", {"in"}, {"out"}, -1);
       return std::vector<LayerGraph>{graph};
     },
     "Layer a names bundle -1, but the model has 3 bundle(s)"},
    {"NoNpuLayer",
     [] {
       LayerGraph graph;
       graph.input("in").output("relu").host("relu", "Relu", {"in"});
       return std::vector<LayerGraph>{graph};
     },
     "The KPX file must contain at least one supported OpDesc, but none were found."},
    {"OutputCountOtherThanTheBundles",
     [] {
       LayerGraph graph;
       graph.input("in").output("out").npu("a", {"in"}, {"out", "extra"}, 0);
       return std::vector<LayerGraph>{graph};
     },
     "Layer a has 1 input(s) and 2 output(s), but bundle 0 has 1 and 1"},
    {"DanglingName",
     [] {
       LayerGraph graph = soundGraph();
       graph.host("late", "Relu", {"ghost"});
       return std::vector<LayerGraph>{graph};
     },
     "Model variant 0: layer late reads tensor \"ghost\", which no earlier layer provides."},
    {"HostResultTakenByItsOutputName",
     [] {
       LayerGraph graph;
       graph.input("in").output("out").npu("a", {"in"}, {"mid"}, 0).host("relu", "Relu", {"mid"});
       graph.lastLayer()["outputList"] = {"activated"};
       graph.npu("b", {"activated"}, {"out"}, 1);
       return std::vector<LayerGraph>{graph};
     },
     "Model variant 0: layer b reads tensor \"activated\", which no earlier layer provides."},
    {"ReleasedBeforeItsLastUse",
     [] {
       LayerGraph graph;
       graph.input("in").output("out").npu("a", {"in"}, {"mid"}, 0).host("relu", "Relu", {"mid"}).releasing({"mid"});
       graph.npu("b", {"mid"}, {"out"}, 1);
       return std::vector<LayerGraph>{graph};
     },
     "Model variant 0: layer b reads tensor \"mid\", which no earlier layer provides."},
    {"ModelOutputNobodyProvides",
     [] {
       LayerGraph graph = soundGraph();
       graph.output("nowhere");
       return std::vector<LayerGraph>{graph};
     },
     "Model variant 0: model output \"nowhere\" is provided by no layer."},
    {"NpuLayerWithoutInput",
     [] {
       LayerGraph graph = soundGraph();
       graph.npu("source", {}, {"extra"}, 2).output("extra");
       return std::vector<LayerGraph>{graph};
     },
     "Model variant 0: NPU layer source has no input."},
    // A layer graph moves its tensors through the host, but for those the
    // file keeps on the card between two NPU layers.
    {"HandedOverOnTheCard", [] { return std::vector<LayerGraph>{zktest::npuChain(2)}; }, "", {{1, 0}}, {{0, 0}}},
    {"OnCardInputOfTheModel", [] { return std::vector<LayerGraph>{zktest::npuChain(2)}; },
     "Model variant 0: layer layer0 reads tensor \"in0\" on the card, where its bundle 0 keeps input 0, but no "
     "earlier NPU layer of the variant writes it there, and the host writes no input kept on the card.",
     {{0, 0}, {1, 0}}, {{0, 0}}},
    {"HostLayerTakesATensorKeptOnTheCard", [] { return std::vector<LayerGraph>{soundGraph()}; },
     "Model variant 0: layer relu takes tensor \"mid\" on the host, but the NPU layer that writes it keeps it on the "
     "card.",
     {}, {{0, 0}}},
    {"HostFedInputKeptOnTheCardBefore", [] { return std::vector<LayerGraph>{zktest::npuChain(2)}; },
     "Model variant 0: layer layer1 takes tensor \"in1\" on the host, but the NPU layer that writes it keeps it on "
     "the card.",
     {}, {{0, 0}}},
    {"ModelOutputKeptOnTheCard", [] { return std::vector<LayerGraph>{soundGraph()}; },
     "Model variant 0: model output \"out\" is kept on the card by the NPU layer that writes it, and the host reads "
     "back no output kept there.",
     {}, {{1, 0}}},
    {"SecondVariantBroken",
     [] {
       LayerGraph broken = soundGraph();
       broken.output("nowhere");
       return std::vector<LayerGraph>{soundGraph(), broken};
     },
     "Model variant 1: model output \"nowhere\" is provided by no layer."},
};

void PrintTo(const ModelKind& kind, std::ostream* os) { *os << kind.name; }
void PrintTo(const GraphCase& graph, std::ostream* os) { *os << graph.name; }

class BrokenGraph : public ::testing::TestWithParam<std::tuple<ModelKind, GraphCase>> {
 protected:
  zktest::ScopedEnv noGraphDump_{"ZKRUNTIME_DEV_DUMP_GRAPH", std::nullopt};
  zktest::ModelFiles files_;
};

TEST_P(BrokenGraph, IsRefusedAtCreation) {
  const auto& [kind, graph] = GetParam();
  std::vector<kpx::Bundle> bundles = threeBundles(kind.designations);
  for (const auto& [b, i] : graph.inputsOnCard) bundles.at(b).getInputs().at(i).ioType = kpx::IOType::InNPU;
  for (const auto& [b, o] : graph.outputsOnCard) bundles.at(b).getOutputs().at(o).ioType = kpx::IOType::InNPU;
  if (kind.relocatable)
    for (kpx::Bundle& bundle : bundles) zktest::addRelocation(bundle, kpx::CoreMode::Single, 1);
  std::vector<nlohmann::json> documents;
  for (const LayerGraph& g : graph.graphs()) documents.push_back(g.document());
  const std::string path = files_.write(zktest::modelFor(kind.hardware, bundles, documents), kind.version);

  zktest::LogCapture log;
  StatusCode status = StatusCode::InternalError;
  const std::unique_ptr<ModelImpl> model = ModelImpl::create(path, kind.config, status);
  if (graph.message.empty()) {
    ASSERT_NE(model, nullptr) << statusCodeToString(status);
    EXPECT_EQ(model->description().relocatable(), kind.relocatable);
    EXPECT_EQ(model->description().modelDescs().size(), documents.size());
    return;
  }
  EXPECT_EQ(model, nullptr);
  EXPECT_EQ(status, StatusCode::Model_BrokenKPX) << statusCodeToString(status);
  EXPECT_TRUE(log.contains(err, graph.message)) << ::testing::PrintToString(log.messages(err));
}

INSTANTIATE_TEST_SUITE_P(EveryModelKind, BrokenGraph,
                         ::testing::Combine(::testing::ValuesIn(kKinds), ::testing::ValuesIn(kGraphs)),
                         [](const ::testing::TestParamInfo<std::tuple<ModelKind, GraphCase>>& p) {
                           return std::string(std::get<0>(p.param).name) + "_" + std::get<1>(p.param).name;
                         });

}  // namespace
