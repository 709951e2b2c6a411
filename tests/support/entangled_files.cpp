#include "entangled_files.h"

#include <string>
#include <utility>

#include "hwdep/hw_dep.h"
#include "kpx_model_builder.h"
#include "layer_graph.h"

namespace zktest {

namespace {

using quenlark::CoreId;

constexpr uint64_t kProgramSize = 0x1000;
// The reader's own output, which the host reads back, past the writer's
// input.
constexpr uint64_t kReaderOutput = kEntangledHostInput + 0x1000;

kpx::CoreConfig configOf(CoreId core) {
  return makeCore(static_cast<uint32_t>(core.cluster), static_cast<uint32_t>(core.core));
}

// A tensor of `spans` spans' bytes, rows of 256 bytes (4 x 64), in the
// NPU's layout; the layer graph's shape of one span.
kpx::Shape3 shapeOver(uint64_t spans) { return {static_cast<uint32_t>(spans), 4, 64}; }
const std::vector<int64_t> kSpanDims{1, 1, 4, 64};

// A placement at the device address, as a compiler names it.
kpx::Target placement(CoreId core, uint64_t offset) {
  kpx::Target target = makeTarget(configOf(core), entangledAddress(core, offset));
  target.absolute = true;
  return target;
}

std::vector<kpx::Target> targetsAt(const std::vector<CoreId>& cores, uint64_t offset) {
  std::vector<kpx::Target> targets;
  for (const CoreId& core : cores) targets.push_back(placement(core, offset));
  return targets;
}

// A Single bundle on the cores, the index-th program section on each.
kpx::Bundle bundleOn(const std::vector<CoreId>& cores, size_t index) {
  std::vector<kpx::CoreConfig> configs;
  for (const CoreId& core : cores) configs.push_back(configOf(core));
  kpx::Bundle bundle = makeBundle(std::move(configs));
  bundle.setSectionBinaries({makeSection(kpx::SectionIdentifier::DDR_IMEM, kProgramSize,
                                         targetsAt(cores, kEntangledPrograms + index * kProgramSize))});
  return bundle;
}

kpx::Input hostInput(const std::vector<CoreId>& cores) {
  const kpx::Shape3 shape = shapeOver(1);
  return makeInput(shape, shape, shape, targetsAt(cores, kEntangledHostInput));
}

kpx::Output onCardOutput(std::vector<kpx::Target> targets) {
  const kpx::Shape3 shape = shapeOver(1);
  kpx::Output output = makeOutput(shape, shape, shape, std::move(targets));
  output.ioType = kpx::IOType::InNPU;
  return output;
}

// An input that takes one span's tensor, in a room of `spans` spans.
kpx::Input onCardInput(uint64_t spans, std::vector<kpx::Target> targets) {
  const kpx::Shape3 room = shapeOver(spans);
  kpx::Input input = makeInput(shapeOver(1), room, room, std::move(targets));
  input.ioType = kpx::IOType::InNPU;
  return input;
}

// The writer's outputs x0, x1, ... and the reader's inputs, input i taking
// tensor x<taken[i]>, in a layer graph from the model's input "in" to its
// output "out".
// With readerSteps past one, the layer order names the reader that many
// times after the writer (the layers "w" and "r"): a road that runs the
// reader again and again, at two bytes of file a step; with readerLayers,
// the road is as many layers of the reader's bundle, "r0", "r1" and so on.
kpx::Model twoBundles(const std::vector<CoreId>& cores, std::vector<kpx::Output> written,
                      std::vector<kpx::Input> read, const std::vector<size_t>& taken, size_t readerSteps = 1,
                      bool readerLayers = false) {
  LayerGraph graph;
  graph.input("in").output("out").shape("in", kSpanDims).shape("out", kSpanDims);
  std::vector<std::string> outputs, inputs;
  for (size_t o = 0; o < written.size(); ++o) {
    outputs.push_back("x" + std::to_string(o));
    graph.shape(outputs.back(), kSpanDims);
  }
  for (const size_t t : taken) inputs.push_back(outputs[t]);
  const bool repeated = readerSteps > 1;
  // A layer named again runs its own bundle again.
  graph.npu(repeated ? "w" : "writer", {"in"}, std::move(outputs), repeated ? std::optional<int32_t>(0) : std::nullopt);
  if (readerLayers) {
    for (size_t k = 0; k < readerSteps; ++k) graph.npu("r" + std::to_string(k), inputs, {"out"}, 1);
  } else {
    graph.npu(repeated ? "r" : "reader", std::move(inputs), {"out"},
              repeated ? std::optional<int32_t>(1) : std::nullopt);
  }

  kpx::Bundle writer = bundleOn(cores, 0);
  writer.setInputs({hostInput(cores)});
  writer.setOutputs(std::move(written));
  kpx::Bundle reader = bundleOn(cores, 1);
  reader.setInputs(std::move(read));
  const kpx::Shape3 shape = shapeOver(1);
  reader.setOutputs({makeOutput(shape, shape, shape, targetsAt(cores, kReaderOutput))});
  std::vector<kpx::Bundle> bundles;
  bundles.push_back(std::move(writer));
  bundles.push_back(std::move(reader));
  kpx::Model model = makeModel(std::move(bundles), kpx::HardwareVersion::TarsaRB);
  if (!repeated || readerLayers) {
    model.setMetadata({graph.metadatum()});
    return model;
  }
  nlohmann::json document = graph.document();
  nlohmann::json order = nlohmann::json::array({"w"});
  for (size_t k = 0; k < readerSteps; ++k) order.push_back("r");
  document["info"]["layerOrder"] = std::move(order);
  model.setMetadata({makeMetadatum(document)});
  return model;
}

// A writer's outputs one span each, kSpanStride apart from the first.
std::vector<kpx::Output> spreadOutputs(size_t count, const std::vector<CoreId>& cores) {
  std::vector<kpx::Output> outputs;
  outputs.reserve(count);
  for (size_t o = 0; o < count; ++o) outputs.push_back(onCardOutput(targetsAt(cores, kEntangledSpans + o * kSpanStride)));
  return outputs;
}

}  // namespace

uint64_t entangledAddress(CoreId core, uint64_t offset) {
  static const quenlark::Platform tarsa("tarsa-rb");
  return tarsa.getClusterInfo(static_cast<quenlark::Platform::Cluster>(core.cluster))
             .getCoreInfo(static_cast<quenlark::Platform::Core>(core.core))
             .getAddress(quenlark::Platform::MemorySection::DDR) +
         offset;
}

kpx::Model spreadOutputModel(size_t spans, bool acrossAll, uint64_t shift) {
  const CoreId c00{quenlark::Cluster::Cluster0, quenlark::Core::Core0};
  std::vector<kpx::Target> written, read;
  written.reserve(spans);
  read.reserve(spans);
  for (size_t s = 0; s < spans; ++s) {
    written.push_back(placement(c00, kEntangledSpans + s * kSpanStride));
    read.push_back(placement(c00, kEntangledSpans + (acrossAll ? s * shift : s * kSpanStride)));
  }
  return twoBundles({c00}, {onCardOutput(std::move(written))}, {onCardInput(acrossAll ? 2 * spans : 1, std::move(read))},
                    {0});
}

kpx::Model wideInputsModel(size_t tensors, const std::vector<CoreId>& cores) {
  std::vector<kpx::Input> inputs;
  inputs.reserve(tensors);
  for (size_t i = 0; i < tensors; ++i) inputs.push_back(onCardInput(2 * tensors, targetsAt(cores, kEntangledSpans)));
  // Each takes the first output's tensor, where it starts.
  return twoBundles(cores, spreadOutputs(tensors, cores), std::move(inputs), std::vector<size_t>(tensors, 0));
}

kpx::Model manyInputsModel(size_t inputs, const std::vector<CoreId>& cores) {
  std::vector<kpx::Input> read;
  read.reserve(inputs);
  std::vector<size_t> taken(inputs);
  for (size_t i = 0; i < inputs; ++i) {
    read.push_back(onCardInput(1, targetsAt(cores, kEntangledSpans + i * kSpanStride)));
    taken[i] = i;
  }
  return twoBundles(cores, spreadOutputs(inputs, cores), std::move(read), taken);
}

kpx::Model repeatedReaderModel(size_t steps, size_t copies, bool layers) {
  const CoreId c00{quenlark::Cluster::Cluster0, quenlark::Core::Core0};
  std::vector<kpx::Target> read(copies, placement(c00, kEntangledSpans));
  return twoBundles({c00}, spreadOutputs(1, {c00}), {onCardInput(1, std::move(read))}, {0}, steps, layers);
}

kpx::Model relayModel(size_t steps) {
  const CoreId c00{quenlark::Cluster::Cluster0, quenlark::Core::Core0};
  kpx::Model model = twoBundles({c00}, spreadOutputs(1, {c00}), {onCardInput(1, targetsAt({c00}, kEntangledSpans))},
                                {0}, steps);
  std::vector<kpx::Bundle> bundles = model.getBundles();
  // Read back as well: the last run's is the model's output.
  kpx::Output output = onCardOutput(targetsAt({c00}, kEntangledSpans));
  output.ioType = kpx::IOType::Normal;
  bundles[1].setOutputs({std::move(output)});
  model.setBundles(std::move(bundles));
  return model;
}

namespace {

// A layer of the cycle files: its input placements at the offsets, each a
// span, on the card or fed by the host, and its output at `output`, on
// every local core of `cores`.
kpx::Bundle cycleLayer(kpx::CoreMode mode, const std::vector<CoreId>& cores, size_t index,
                       const std::vector<uint64_t>& inputs, bool onCard, uint64_t output) {
  std::vector<kpx::CoreConfig> configs;
  std::vector<std::vector<kpx::Target>> ins(inputs.size());
  std::vector<kpx::Target> outs, programs;
  for (const CoreId& core : cores) {
    configs.push_back(makeCore(static_cast<uint32_t>(core.cluster), static_cast<uint32_t>(core.core), mode));
    // A Multi layer's program lies on its global core, its tensors on the
    // local ones.
    const bool global = core.core == quenlark::Core::GlobalCore;
    if (global == (mode == kpx::CoreMode::Multi))
      programs.push_back(makeTarget(configs.back(), entangledAddress(core, kEntangledPrograms + index * kProgramSize)));
    if (global) continue;
    for (size_t i = 0; i < inputs.size(); ++i)
      ins[i].push_back(makeTarget(configs.back(), entangledAddress(core, inputs[i])));
    outs.push_back(makeTarget(configs.back(), entangledAddress(core, output)));
  }
  kpx::Bundle bundle = makeBundle(std::move(configs));
  bundle.setSectionBinaries({makeSection(kpx::SectionIdentifier::DDR_IMEM, kProgramSize, std::move(programs))});
  const kpx::Shape3 shape = shapeOver(1);
  std::vector<kpx::Input> read;
  for (std::vector<kpx::Target>& targets : ins) {
    read.push_back(makeInput(shape, shape, shape, std::move(targets)));
    if (onCard) read.back().ioType = kpx::IOType::InNPU;
  }
  bundle.setInputs(std::move(read));
  bundle.setOutputs({makeOutput(shape, shape, shape, std::move(outs))});
  bundle.setRmemIds({{kpx::RmemType::DramActivationOffset, 0, 1.0f, 0.0f}});
  return bundle;
}

}  // namespace

kpx::Model cycleRoadsModel(size_t roads, size_t steps) {
  using quenlark::Cluster;
  using quenlark::Core;
  const std::vector<CoreId> locals{{Cluster::Cluster0, Core::Core0}, {Cluster::Cluster0, Core::Core1},
                                   {Cluster::Cluster0, Core::Core2}, {Cluster::Cluster0, Core::Core3}};
  std::vector<CoreId> multi = locals;
  multi.push_back({Cluster::Cluster0, Core::GlobalCore});
  constexpr size_t kCycle = 9;
  const auto outputOf = [](size_t j) { return kEntangledSpans + j * kSpanStride; };
  std::vector<kpx::Bundle> bundles;
  bundles.push_back(
      cycleLayer(kpx::CoreMode::Multi, multi, 0, {kEntangledHostInput}, false, kEntangledHostInput + 0x1000));
  for (size_t j = 0; j < kCycle; ++j)
    bundles.push_back(cycleLayer(kpx::CoreMode::Single, locals, j + 1,
                                 {outputOf((j + kCycle - 1) % kCycle), outputOf((j + 1) % kCycle)}, true, outputOf(j)));
  kpx::Model model = makeModel(std::move(bundles), kpx::HardwareVersion::TarsaRB);
  // The layers' tensors after the Multi one are named alike: what a step
  // reads is found by its addresses.
  LayerGraph graph;
  graph.input("in").output("t").shape("in", kSpanDims).shape("t", kSpanDims);
  graph.npu("m", {"in"}, {"t"}, 0);
  for (size_t j = 0; j < kCycle; ++j)
    graph.npu("s" + std::to_string(j), {"t", "t"}, {"t"}, static_cast<int32_t>(j + 1));
  const nlohmann::json document = graph.document();
  std::vector<kpx::Metadatum> metadata;
  for (size_t d = 0; d < roads; ++d) {
    nlohmann::json variant = document;
    nlohmann::json order = nlohmann::json::array({"m"});
    for (size_t k = 0; k < steps + d; ++k) order.push_back("s" + std::to_string(k % kCycle));
    variant["info"]["layerOrder"] = std::move(order);
    metadata.push_back(makeMetadatum(variant));
  }
  model.setMetadata(metadata);
  return model;
}

std::vector<CoreId> entangledCores(const std::string& count) {
  using quenlark::Cluster;
  using quenlark::Core;
  const std::vector<CoreId> eight{{Cluster::Cluster0, Core::Core0}, {Cluster::Cluster0, Core::Core1},
                                  {Cluster::Cluster0, Core::Core2}, {Cluster::Cluster0, Core::Core3},
                                  {Cluster::Cluster1, Core::Core0}, {Cluster::Cluster1, Core::Core1},
                                  {Cluster::Cluster1, Core::Core2}, {Cluster::Cluster1, Core::Core3}};
  for (const size_t n : {1, 2, 4, 8})
    if (count == std::to_string(n)) return {eight.begin(), eight.begin() + static_cast<std::ptrdiff_t>(n)};
  return {};
}

bool saveEntangled(const kpx::Model& model, const std::string& path) { return model.save(path, kpx::kVersion7_1); }

}  // namespace zktest
