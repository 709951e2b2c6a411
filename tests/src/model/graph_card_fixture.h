#pragma once

// Models whose layer graph mixes NPU bundles and host layers, launched on an
// emulated card. Every bundle is a fixed-address program on core 0 of
// cluster 0 with one int8 input and one int8 output of one geometry. Its
// instruction memory names the bundle; the core runs the card's addOne or
// copy program of that bundle over the input and output where the launch
// placed them (a bellmir card moves a fixed-address model to the memory it
// grants), so that a wrong bundle, address, scale or hand-over between
// layers shows as a wrong value against a reference computed on the host.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emu/isa.h"
#include <optional>
#include "emu/programs.h"
#include "emulated_card.h"
#include "hwdep/hw_dep.h"
#include "kestrel/functional.h"
#include "kestrel/tensor.h"
#include "kpx_model_builder.h"
#include "model/model_impl.h"
#include "model/request/host_requests.h"
#include "model_on_card.h"
#include "model_test_support.h"
#include "reposition/npu_buffer_size.h"

namespace graphtest {

using namespace quenlark;
using namespace modeltest;
using zktest::Hardware;

enum class Program : uint8_t { AddOne, Copy };

// One bundle: what its program does, and the scales of its input (user
// value per NPU step) and output.
struct GraphBundle {
  Program program = Program::AddOne;
  float inScale = 0.5f;
  float outScale = 0.5f;
};

inline constexpr kpx::Shape3 kShape{2, 3, 64};
inline const std::vector<int64_t> kDims{1, 2, 3, 64};
inline constexpr int64_t kElements = 2 * 3 * 64;

inline uint64_t sectionOf(const Hardware& hardware, CoreId core, constant::platform::MemorySection section) {
  Platform platform(hardware.name);
  Platform::ClusterInfo cluster = platform.getClusterInfo(static_cast<Platform::Cluster>(core.cluster));
  return cluster.getOrAddCoreInfo(static_cast<Platform::Core>(core.core)).getAddress(section);
}

// The input of bundle k in the core's DDR window; its output follows.
// A placement at a device address (absolute), as fixed-address models
// name theirs.
inline kpx::Target absoluteTarget(const kpx::CoreConfig& core, uint64_t address) {
  kpx::Target target = zktest::makeTarget(core, address);
  target.absolute = true;
  return target;
}

inline uint64_t inputOffset(size_t k) { return 0x100000 + 0x40000 * k; }
inline constexpr uint64_t kOutputGap = 0x10000;
inline constexpr uint64_t kDdrSectionOffset = 0x400000;

class GraphCard {
 public:
  GraphCard(const Hardware& hardware, const std::vector<GraphBundle>& bundles, const LayerGraph& graph)
      : GraphCard(hardware, bundles, std::vector<LayerGraph>{graph}, false) {}
  // One model variant per layer graph, in order; with the asynchronous
  // pipeline when asked.
  GraphCard(const Hardware& hardware, const std::vector<GraphBundle>& bundles, const std::vector<LayerGraph>& variants,
            bool asyncPipeline)
      : hardware_(hardware), acc_(hardware.name), bundles_(bundles) {
    std::vector<kpx::Bundle> list;
    for (size_t k = 0; k < bundles.size(); ++k) list.push_back(bundle(k));
    std::vector<nlohmann::json> documents;
    for (const LayerGraph& graph : variants) documents.push_back(graph.document());
    const std::string path = files_.write(modelFor(hardware, list, documents));
    ModelConfig config = singleConfig({c00});
    config.setAsyncPipelineEnabled(asyncPipeline);
    if (!model_.create(path, config)) return;
    acc_.card().attachProgram(c00, [this](emu::ProgramContext& context) { return run(context); });
    model_.launch(acc_);
  }

  // Null (and the test failed) when the model did not launch.
  ModelImpl* model() { return model_.model(); }
  zktest::EmulatedAccelerator& acc() { return acc_; }
  const std::string& directory() const { return files_.directory(); }

  // One float request of the values as [1, 2, 3, 64]; the outputs' values.
  StatusCode infer(const std::vector<float>& values, std::vector<std::vector<float>>& results) {
    std::vector<float> input = values;
    std::vector<NDArray<float>> outputs;
    const StatusCode status =
        model_->infer<float, float>({NDArray<float>(input.data(), kDims)}, outputs, MemoryFormat::HWC, 0, {});
    results.clear();
    for (const NDArray<float>& output : outputs)
      results.emplace_back(output.data(), output.data() + output.size());
    return status;
  }

  // What bundle k makes of user values: each quantised with the input
  // scale, changed by the program on the card and taken back with the
  // output scale.
  std::vector<float> npu(size_t k, const std::vector<float>& values) const {
    const GraphBundle& b = bundles_.at(k);
    std::vector<float> out;
    for (const float v : values) {
      const float q = std::nearbyint(v / b.inScale);
      EXPECT_EQ(q * b.inScale, v) << "the reference needs values the scale holds exactly";
      const float changed = b.program == Program::AddOne ? q + 1 : q;
      out.push_back(changed * b.outScale);
    }
    return out;
  }

 private:
  kpx::SectionBinary payloadSection(const std::vector<uint8_t>& bytes, kpx::Target target) {
    return files_.section(kpx::SectionIdentifier::IMEM, bytes, {target});
  }

  kpx::Bundle bundle(size_t k) {
    const GraphBundle& spec = bundles_[k];
    const std::vector<kpx::CoreConfig> cores = designate(kpx::CoreMode::Single, {c00});
    kpx::Bundle bundle = zktest::makeBundle(cores);
    const uint64_t ddr = sectionOf(hardware_, c00, constant::platform::MemorySection::DDR);
    const uint64_t in = ddr + inputOffset(k);
    const uint64_t out = in + kOutputGap;
    kpx::Input input = zktest::makeInput(kShape, kShape, kShape, {absoluteTarget(cores[0], in)});
    input.scales = {spec.inScale};
    kpx::Output output = zktest::makeOutput(kShape, kShape, kShape, {absoluteTarget(cores[0], out)});
    output.scales = {spec.outScale};
    bundle.setInputs({input});
    bundle.setOutputs({output});

    // The program moves exactly the NPU buffer the runtime lays out.
    StatusCode status = StatusCode::InternalError;
    const Platform platform(hardware_.name);
    const NPUOpDesc desc(bundle, platform, status);
    EXPECT_EQ(status, StatusCode::OK);
    int64_t bytes = 0;
    EXPECT_TRUE(npuElementCount(desc.inputs[0], 1, 1, 1, bytes));
    bytes_.push_back(static_cast<uint64_t>(bytes));
    const std::vector<uint64_t> program{0x5A5A000000000000 | k};
    const uint64_t imem = sectionOf(hardware_, c00, constant::platform::MemorySection::IMEM);
    // A DDR section past every bundle's buffers, as compiled models carry
    // one: the model's device memory spans from its lowest input to there.
    kpx::SectionBinary ddrSection = zktest::makeSection(kpx::SectionIdentifier::DDR_IMEM, 0x1000,
                                                 {absoluteTarget(cores[0], ddr + kDdrSectionOffset)});
    bundle.setSectionBinaries(
        {payloadSection(emu::isa::bytesOf(program), absoluteTarget(cores[0], imem)), ddrSection});
    return bundle;
  }

  // The run of the bundle the core's instruction memory names.
  bool run(emu::ProgramContext& context) const {
    const std::optional<emu::MemorySpan> imem = context.section("IMEM");
    uint64_t word = 0;
    if (!imem || !context.read(imem->address, &word, sizeof(word)) || (word >> 48) != 0x5A5A) {
      context.fault(imem ? imem->address : 0, "no bundle's program in IMEM");
      return false;
    }
    const size_t k = static_cast<size_t>(word & 0xFFFF);
    if (k >= bundles_.size()) return false;
    const kpx::Bundle& bundle = Peer::placedBundles(*model_)[k];
    const uint64_t in = bundle.getInputs()[0].targets[0].address;
    const uint64_t out = bundle.getOutputs()[0].targets[0].address;
    const emu::Program program = bundles_[k].program == Program::AddOne ? emu::programs::addOne(in, out, bytes_[k])
                                                                        : emu::programs::copy(in, out, bytes_[k]);
    return program(context);
  }

  Hardware hardware_;
  zktest::ModelFiles files_;
  zktest::EmulatedAccelerator acc_;
  std::vector<GraphBundle> bundles_;
  std::vector<uint64_t> bytes_;  // of each bundle's NPU buffers
  ModelOnCard model_;
};

// Values -20, -19.5, ..., every one a whole number of half steps, so that
// every scale of the fixture holds them exactly.
inline std::vector<float> requestValues() {
  std::vector<float> values(static_cast<size_t>(kElements));
  for (size_t e = 0; e < values.size(); ++e) values[e] = static_cast<float>(static_cast<int>((e * 7) % 81) - 40) / 2;
  return values;
}

// The values through a host operation of the tensor library, as [1, 2, 3, 64].
template <typename Op>
std::vector<float> onHost(std::vector<float> values, Op op) {
  const kestrel::Tensor tensor(values.data(), kDims, kestrel::kF32);
  const kestrel::Tensor result = op(tensor).contiguous();
  EXPECT_TRUE(result.defined());
  const float* data = result.template data_ptr<float>();
  return std::vector<float>(data, data + result.numel());
}

// Layer graphs of one input "x" and one output, each with the model's
// output for the request's values.
struct GraphCase {
  const char* name;
  std::vector<GraphBundle> bundles;
  std::function<LayerGraph()> graph;
  // The model's output for the request's values.
  std::function<std::vector<float>(const GraphCard&, const std::vector<float>&)> reference;
};

inline LayerGraph shaped(LayerGraph graph, const std::vector<std::string>& names) {
  for (const std::string& name : names) graph.shape(name, kDims);
  return graph;
}

inline std::vector<GraphCase> graphCases() {
  return {
      // The host layer's result goes on under its layer name; the name its
      // output list gives is nobody's.
      {"NpuHostNpu",
       {{Program::AddOne, 0.5f, 0.5f}, {Program::Copy, 0.25f, 0.5f}},
       [] {
         LayerGraph graph;
         graph.input("x").output("y").npu("first", {"x"}, {"mid"}, 0).host("act", "Relu", {"mid"});
         graph.lastLayer()["outputList"] = {"unused"};
         graph.npu("second", {"act"}, {"y"}, 1);
         return shaped(graph, {"x", "mid", "y"});
       },
       [](const GraphCard& card, const std::vector<float>& x) {
         return card.npu(1, onHost(card.npu(0, x), [](const kestrel::Tensor& t) { return t.relu(); }));
       }},
      {"EndsInSoftmax",
       {{Program::AddOne, 0.5f, 0.5f}},
       [] {
         LayerGraph graph;
         graph.input("x").output("prob").npu("net", {"x"}, {"mid"}, 0).host("prob", "Softmax", {"mid"});
         graph.lastLayer()["axis"] = 3;
         return shaped(graph, {"x", "mid", "prob"});
       },
       [](const GraphCard& card, const std::vector<float>& x) {
         return onHost(card.npu(0, x), [](const kestrel::Tensor& t) { return kestrel::softmax(t, 3); });
       }},
      {"StartsOnHost",
       {{Program::AddOne, 0.5f, 0.25f}},
       [] {
         LayerGraph graph;
         graph.input("x").output("y").host("act", "Relu", {"x"}).npu("net", {"act"}, {"y"}, 0);
         return shaped(graph, {"x", "y"});
       },
       [](const GraphCard& card, const std::vector<float>& x) {
         return card.npu(0, onHost(x, [](const kestrel::Tensor& t) { return t.relu(); }));
       }},
  };
}

}  // namespace graphtest
