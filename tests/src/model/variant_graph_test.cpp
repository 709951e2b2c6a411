// Layer graphs that could not be run are refused when the model is
// created, whatever kind of model carries them.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "graph/model_desc.h"
#include "graph/npu_op_desc.h"
#include "hwdep/hw_dep.h"
#include "kpx_model_builder.h"
#include "model/description/variant_graph_check.h"
#include "model/model_impl.h"
#include "model_test_support.h"

namespace {

using namespace quenlark;
using namespace modeltest;

// Three bundles: two of one input and one output, the third with an output
// alone.
std::vector<kpx::Bundle> threeBundles(const std::vector<kpx::CoreConfig>& designations) {
  // The third bundle's lack of inputs lets a layer without inputs match its bundle's counts (0 and
  // 1), which the NpuLayerWithoutInput case needs to get past the count check.
  return {zktest::placedBundle(designations), zktest::placedBundle(designations),
          zktest::placedBundle(designations, {{}, {{2, 2, 8}}})};
}

// One half of the test parameter: how the file is built and with which configuration it is opened.
// The relocatable flag both adds the relocation records and is the answer a loaded model must then
// give, so it has to agree with the version and the configuration.
struct ModelKind {
  const char* name;
  zktest::Hardware hardware;
  std::vector<kpx::CoreConfig> designations;
  bool relocatable;
  uint32_t version;
  ModelConfig config;
};

// Only the version 7 kind is marked relocatable, since a version 6 file carries no relocation
// records.
const ModelKind kKinds[] = {
    {"FixedSingleV6", zktest::kBellmirRA, zktest::designate(kpx::CoreMode::Single, {c00}), false,
     kpx::kVersion6, singleConfig({c00})},
    {"FixedMultiV6", zktest::kTarsaRB, zktest::designate(kpx::CoreMode::Multi, kTarsaCluster0), false,
     kpx::kVersion6, multiConfig({Cluster::Cluster0})},
    {"RelocatableAutoV7", zktest::kTarsaRB, zktest::designate(kpx::CoreMode::Single, {c11}), true,
     kpx::kVersion7_1, ModelConfig{}},
};

// The other half of the parameter. Each graph the function returns becomes one variant of the
// model, numbered from 0 in the messages. The on-card pairs name bundles, not layers, so two
// layers that run the same bundle share the setting.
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
  // A host layer's result goes by the layer's own name, which is why b reads "relu"; an NPU layer
  // names its outputs itself.
  LayerGraph graph;
  graph.input("in").output("out").npu("a", {"in"}, {"mid"}, 0).host("relu", "Relu", {"mid"}).npu("b", {"relu"},
                                                                                                   {"out"}, 1);
  return graph;
}

const GraphCase kGraphs[] = {
    {"Sound", [] { return std::vector<LayerGraph>{soundGraph(), zktest::npuChain(2)}; }, ""},
    {"BundleOutOfRange",
     [] {
       // The bundles are 0 to 2, so 3 is the first index out of range.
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
       // Bundle 0 has one output, and the layer lists two.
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
       // The output name written into the host layer's entry provides nothing: the result is still
       // held as "relu", so b finds no "activated".
       LayerGraph graph;
       graph.input("in").output("out").npu("a", {"in"}, {"mid"}, 0).host("relu", "Relu", {"mid"});
       graph.lastLayer()["outputList"] = {"activated"};
       graph.npu("b", {"activated"}, {"out"}, 1);
       return std::vector<LayerGraph>{graph};
     },
     "Model variant 0: layer b reads tensor \"activated\", which no earlier layer provides."},
    {"ReleasedBeforeItsLastUse",
     [] {
       // The release takes effect once relu has run, so relu itself may still read "mid", but b,
       // which comes after it, may not.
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
       // Bundle 2 has no input and one output, as this layer does, so the counts agree and the
       // refusal comes from the missing input alone.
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
    // A layer the order names again runs again, over what its inputs hold
    // then.
    {"NamedAgainOverManyInputs",
     [] {
       // The order is a, h, h, h, a, h, b, with h reading the same tensor fifty times in each
       // entry. Repeated names within one input list and repeated entries are both sound as long
       // as "mid" is held.
       LayerGraph graph;
       graph.input("in").output("out").npu("a", {"in"}, {"mid"}, 0);
       const std::vector<std::string> mids(50, "mid");
       for (int k = 0; k < 3; ++k) graph.host("h", "Relu", mids);
       graph.npu("a", {"in"}, {"mid"}, 0).host("h", "Relu", mids).npu("b", {"h"}, {"out"}, 1);
       return std::vector<LayerGraph>{graph};
     },
     ""},
    {"NamedAgainAfterItsInputWasLetGo",
     [] {
       // The first h passes, then g lets go of "mid", so the second h must be refused although the
       // same layer was sound earlier in the order.
       LayerGraph graph;
       graph.input("in").output("out").npu("a", {"in"}, {"mid"}, 0).host("h", "Relu", {"in", "mid"});
       graph.host("g", "Relu", {"in"}).releasing({"mid"});
       graph.host("h", "Relu", {"in", "mid"}).npu("b", {"h"}, {"out"}, 1);
       return std::vector<LayerGraph>{graph};
     },
     "Model variant 0: layer h reads tensor \"mid\", which no earlier layer provides."},
    {"NamedAgainAfterLettingGoOfWhatItReads",
     [] {
       // Here the layer spoils its own next run: the first h reads "mid" and then lets it go, so
       // the second h finds nothing.
       LayerGraph graph;
       graph.input("in").output("out").npu("a", {"in"}, {"mid"}, 0);
       for (int k = 0; k < 2; ++k) graph.host("h", "Relu", {"mid"}).releasing({"mid"});
       graph.npu("b", {"h"}, {"out"}, 1);
       return std::vector<LayerGraph>{graph};
     },
     "Model variant 0: layer h reads tensor \"mid\", which no earlier layer provides."},
    {"NamedAgainAfterItsInputWasKeptOnTheCard",
     [] {
       // Bundle 1 keeps its output on the card, so c replaces the host's copy of "mid" that a had
       // provided. The first h passes and the second is refused: what counts is the latest write
       // of a name, not that the host once held it.
       LayerGraph graph;
       graph.input("in").output("out").npu("a", {"in"}, {"mid"}, 0).host("h", "Relu", {"mid"});
       graph.npu("c", {"in"}, {"mid"}, 1).host("h", "Relu", {"mid"}).npu("b", {"h"}, {"out"}, 1);
       return std::vector<LayerGraph>{graph};
     },
     "Model variant 0: layer h takes tensor \"mid\" on the host, but the NPU layer that writes it keeps it on the "
     "card.",
     {}, {{1, 0}}},
    {"NamedAgainAfterItsInputCameBack",
     [] {
       // The counterpart of the refused cases: g lets go of "mid", but a runs again and writes it
       // anew before h reads it, so the order is sound.
       LayerGraph graph;
       graph.input("in").output("out").npu("a", {"in"}, {"mid"}, 0).host("h", "Relu", {"mid"});
       graph.host("g", "Relu", {"in"}).releasing({"mid"});
       graph.npu("a", {"in"}, {"mid"}, 0).host("h", "Relu", {"mid"}).npu("b", {"h"}, {"out"}, 1);
       return std::vector<LayerGraph>{graph};
     },
     ""},
    {"SecondVariantBroken",
     [] {
       // The first variant is sound, so the message must carry index 1; a check that stopped after
       // variant 0 would load this model.
       LayerGraph broken = soundGraph();
       broken.output("nowhere");
       return std::vector<LayerGraph>{soundGraph(), broken};
     },
     "Model variant 1: model output \"nowhere\" is provided by no layer."},
};

// GoogleTest finds these overloads by argument-dependent lookup and prints the case's name;
// without them it would print the raw bytes of the struct.
void PrintTo(const ModelKind& kind, std::ostream* os) { *os << kind.name; }
void PrintTo(const GraphCase& graph, std::ostream* os) { *os << graph.name; }

class BrokenGraph : public ::testing::TestWithParam<std::tuple<ModelKind, GraphCase>> {
 protected:
  zktest::ScopedEnv noGraphDump_{"ZKRUNTIME_DEV_DUMP_GRAPH", std::nullopt};
  zktest::ModelFiles files_;
};

// Writes the bundles and graphs to a file, creates a model from it and compares the outcome with
// the case's message. Sound graphs run here too, so that a check refusing everything would also
// fail.
TEST_P(BrokenGraph, IsRefusedAtCreation) {
  const auto& [kind, graph] = GetParam();
  // The bundles are built anew for each test because the lines below edit where they keep their
  // tensors.
  std::vector<kpx::Bundle> bundles = threeBundles(kind.designations);
  for (const auto& [b, i] : graph.inputsOnCard) bundles.at(b).getInputs().at(i).ioType = kpx::IOType::InNPU;
  for (const auto& [b, o] : graph.outputsOnCard) bundles.at(b).getOutputs().at(o).ioType = kpx::IOType::InNPU;
  // Every bundle gets exactly one Single main program: a model is relocatable only if all its
  // bundles are, and two records in one bundle would count as little as none.
  if (kind.relocatable)
    for (kpx::Bundle& bundle : bundles) zktest::addRelocation(bundle, kpx::CoreMode::Single, 1);
  std::vector<nlohmann::json> documents;
  for (const LayerGraph& g : graph.graphs()) documents.push_back(g.document());
  const std::string path = files_.write(zktest::modelFor(kind.hardware, bundles, documents), kind.version);

  // The capture has to be in place before the model is created, as the refusal's message is logged
  // during creation.
  zktest::LogCapture log;
  // Starts as a failure other than the expected one, so a creation that returned no model without
  // setting the status would not pass.
  StatusCode status = StatusCode::InternalError;
  const std::unique_ptr<ModelImpl> model = ModelImpl::create(path, kind.config, status);
  if (graph.message.empty()) {
    // An assertion rather than an expectation, since the lines below dereference the model.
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
                           // Joins the two names, as in FixedSingleV6_Sound. GoogleTest requires
                           // the names to be unique and made of letters, digits and underscores,
                           // so new table entries must keep to that.
                           return std::string(std::get<0>(p.param).name) + "_" + std::get<1>(p.param).name;
                         });

// The check of a variant as a plain walk of every entry of its order: what
// the check the model makes must say of every file, message for message,
// however it spares itself the entries that cannot change its verdict.
std::string plainWalk(const ModelDesc& desc, const std::vector<kpx::Bundle>& bundles) {
  // Where a provided tensor can be read. Both flags may be set at once, and a name absent from the
  // map is provided nowhere.
  struct Held {
    bool host = false;
    bool card = false;
  };
  std::map<std::string, Held> available;
  // Model inputs begin on the host alone, so an input kept on the card cannot be served by one.
  for (const std::string& name : desc.getModelInputList()) available[name] = {true, false};
  // The rules on where a tensor lies hold for layer graphs only; for a model of NPU layers alone
  // the walk just checks that the names are provided.
  const bool graph = !desc.isNpuOnly();
  // Gives an empty string when the host can read the tensor. The caller must have checked that the
  // name is provided, as the lookup throws otherwise.
  const auto onCardOnly = [&](const std::string& layer, const std::string& name) {
    if (!graph || available.at(name).host) return std::string();
    return fmt::format("Model variant 0: layer {} takes tensor \"{}\" on the host, but the NPU layer that writes it "
                       "keeps it on the card.",
                       layer, name);
  };
  for (const OpDesc& op : desc.getOpDescs()) {
    // All names are looked up before any tensor's place is judged, which fixes which fault is
    // reported first: a layer reading one tensor kept on the card and then a missing one is
    // refused for the missing one.
    for (const std::string& name : op.inputList)
      if (available.count(name) == 0)
        return fmt::format("Model variant 0: layer {} reads tensor \"{}\", which no earlier layer provides.",
                           op.layerName, name);
    if (op.isUnsupported) {
      for (const std::string& name : op.inputList)
        if (std::string fault = onCardOnly(op.layerName, name); !fault.empty()) return fault;
      // The entry is replaced whole, so a tensor of the same name written earlier by another layer
      // no longer counts, on the host or on the card.
      available[op.layerName] = {true, false};
    } else {
      const kpx::Bundle& bundle = bundles.at(static_cast<size_t>(op.bundleIndex));
      for (size_t i = 0; i < op.inputList.size(); ++i) {
        const std::string& name = op.inputList[i];
        // An input not kept on the card is fed by the host and needs a host copy; one kept there
        // needs a card copy, and a host copy does not make up for it.
        if (bundle.getInputs().at(i).ioType != kpx::IOType::InNPU) {
          if (std::string fault = onCardOnly(op.layerName, name); !fault.empty()) return fault;
        } else if (graph && !available.at(name).card) {
          return fmt::format("Model variant 0: layer {} reads tensor \"{}\" on the card, where its bundle {} keeps "
                             "input {}, but no earlier NPU layer of the variant writes it there, and the host writes "
                             "no input kept on the card.",
                             op.layerName, name, op.bundleIndex, i);
        }
      }
      // The card holds a copy of each output either way, while the host holds one only if the
      // bundle does not keep it on the card. If a layer names the same tensor for both outputs,
      // the later output decides.
      for (size_t o = 0; o < op.outputList.size(); ++o)
        available[op.outputList[o]] = {bundle.getOutputs().at(o).ioType != kpx::IOType::InNPU, true};
    }
    // Done after the layer's reads and writes, so a layer may let go of its own inputs and even of
    // its own result. Erasing a name that is not held does nothing.
    for (const std::string& name : op.removeActList) available.erase(name);
  }
  // Judged only after the last entry, so an output that was written but then let go counts as
  // provided by no layer.
  for (const std::string& name : desc.getModelOutputList()) {
    if (available.count(name) == 0)
      return fmt::format("Model variant 0: model output \"{}\" is provided by no layer.", name);
    if (graph && !available.at(name).host)
      return fmt::format("Model variant 0: model output \"{}\" is kept on the card by the NPU layer that writes it, "
                         "and the host reads back no output kept there.",
                         name);
  }
  return "";
}

// Random graphs of a few tensors, host layers and NPU layers on three
// bundles that keep some of their inputs and outputs on the card, layers
// letting go of tensors, run in random orders that name layers again and
// again: the check gives each the plain walk's verdict and message.
TEST(VariantGraphCheck, EveryOrderGetsTheVerdictOfAWalkOfEveryEntry) {
  zktest::ScopedEnv noGraphDump{"ZKRUNTIME_DEV_DUMP_GRAPH", std::nullopt};
  const Platform platform("bellmir-ra");
  // The fixed seed makes each run of the program draw the same rounds, so a failing round can be
  // met again.
  std::mt19937 random(20261218);
  const auto pick = [&random](size_t n) { return static_cast<size_t>(random() % n); };
  // The pool for the stray draws. It holds names that may be unwritten at that point or never
  // written in a round, which gives the missing-tensor faults.
  const std::vector<std::string> tensors{"in", "t0", "t1", "t2", "t3", "h0", "h1", "h2"};
  size_t refused = 0;
  size_t loaded = 0;
  // Three bundles of two inputs and two outputs: the check asks their
  // descriptions for their counts alone, and the file for where it keeps
  // each input and output.
  const kpx::Bundle shape =
      zktest::placedBundle(zktest::designate(kpx::CoreMode::Single, {c00}), {{{4, 4, 16}, {4, 4, 16}}, {{2, 2, 8}, {2, 2, 8}}});
  // Made once for all rounds, because the rounds change only where the bundles keep their inputs
  // and outputs, not the counts read from the descriptions.
  std::vector<NPUOpDesc> descs;
  {
    zktest::LogCapture quiet;
    for (int b = 0; b < 3; ++b) {
      StatusCode status = StatusCode::InternalError;
      descs.emplace_back(shape, platform, status);
      ASSERT_EQ(status, StatusCode::OK);
    }
  }
  for (int round = 0; round < 1500; ++round) {
    // A third of the rounds let go of tensors and keep more on the card:
    // most of those orders meet a fault, where the others mostly load.
    const bool lettingGo = round % 3 == 0;
    // The odds that an input or output is kept on the card: one in 4 where tensors are let go, one
    // in 12 elsewhere.
    const size_t onCard = lettingGo ? 4 : 12;
    std::vector<kpx::Bundle> bundles(3, shape);
    for (kpx::Bundle& bundle : bundles) {
      for (kpx::Input& input : bundle.getInputs()) input.ioType = pick(onCard) == 0 ? kpx::IOType::InNPU : kpx::IOType::Normal;
      for (kpx::Output& output : bundle.getOutputs())
        output.ioType = pick(onCard) == 0 ? kpx::IOType::InNPU : kpx::IOType::Normal;
    }

    // Layers h0-h2 on the host and n0-n2 on the NPU, named in a random
    // order. Each reads, mostly, tensors that the layers named before its
    // first entry write: so most orders run a while before any fault, and
    // what faults they meet come of later entries and what they let go.
    std::vector<std::string> order;
    // Up to 40 entries over only six layer names, so the longer orders must name layers again.
    const size_t entries = 1 + pick(40);
    for (size_t e = 0; e < entries; ++e) order.push_back((pick(2) == 0 ? "h" : "n") + std::to_string(pick(3)));
    // Tensors provided so far, if nothing is let go. Starting with the model's input keeps it from
    // ever being empty, which the draw below needs: a remainder by zero is undefined.
    std::vector<std::string> known{"in"};
    const auto some = [&](size_t count) {
      std::vector<std::string> names;
      // One name in 10 (one in 60 where nothing is let go) is drawn from the whole pool, whether
      // or not it is provided; the others come from the known tensors.
      for (size_t k = 0; k < count; ++k)
        names.push_back(pick(lettingGo ? 10 : 60) == 0 ? tensors[pick(tensors.size())] : known[pick(known.size())]);
      return names;
    };
    LayerGraph graph;
    std::map<std::string, bool> defined;
    for (const std::string& name : order) {
      // The layer gets its inputs and outputs at its first entry only; later entries of the order
      // run that same layer again.
      if (defined[name]) continue;
      defined[name] = true;
      if (name[0] == 'h') {
        graph.host(name, "Relu", some(1 + pick(3)));
        known.push_back(name);
      } else {
        // Index 0 of the pool is the model's input, so the draw covers t0 to t3. Both outputs may
        // be the same tensor, and NPU layers may overwrite each other's.
        std::vector<std::string> outputs{tensors[1 + pick(4)], tensors[1 + pick(4)]};
        graph.npu(name, some(2), outputs, static_cast<int32_t>(pick(3)));
        known.insert(known.end(), outputs.begin(), outputs.end());
      }
      // Drawn after the layer's own results became known, so it may let go of what it has just
      // written.
      if (lettingGo && pick(3) == 0) graph.releasing(some(1 + pick(2)));
    }
    graph.input("in").output(known[pick(known.size())]);
    nlohmann::json document = graph.document();
    // Puts in the order with its repeats. Each name in it was given a layer by the loop above.
    document["info"]["layerOrder"] = order;
    const nlohmann::json& named = document["info"]["layerOrder"];

    ModelDesc desc;
    // Two inputs and two outputs for each bundle, in agreement with the shape the descriptions
    // were made from.
    std::vector<ModelDesc::BundleIo> io(3, {2, 2});
    std::vector<ModelDesc::BundleBinding> bindings;
    {
      zktest::LogCapture quiet;
      // A document refused at this stage leaves no description to compare, so the round is dropped
      // and counts toward neither verdict.
      if (desc.initFromDocument(document, io, bindings) != StatusCode::OK) continue;
    }
    const std::string expected = plainWalk(desc, bundles);
    zktest::LogCapture log;
    // The last argument is the variant's index, which has to be 0 because the plain walk writes
    // "Model variant 0" into its messages.
    const StatusCode status = checkVariantGraph(desc, descs, bundles, 0);
    ASSERT_EQ(status, expected.empty() ? StatusCode::OK : StatusCode::Model_BrokenKPX) << named << " " << expected;
    // The whole list of error lines is compared, so a second line beside the right one fails, as
    // does any error line for a sound order.
    ASSERT_EQ(log.messages(err), expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected})
        << named;
    (expected.empty() ? loaded : refused) += 1;
  }
  // Both verdicts, many times each.
  EXPECT_GT(loaded, 200u);
  // Guards the generator as well: if changed odds left nearly all orders sound, or most rounds
  // dropped, the comparison above would pass while showing little.
  EXPECT_GT(refused, 200u);
}

}  // namespace
