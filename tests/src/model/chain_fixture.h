#pragma once

// Models of NPU layers in a chain, run as the host walks the layer graph or
// as one scenario of the card's executor, and their launched form on an
// emulated card whose cores run their programs: what the slot chains' tests
// and the benchmark of the chains' layouts share.
//
// Each layer's card program adds one to every NPU byte of its input and
// writes its output where the next layer reads it (or, in the layouts the
// host carries between layers, where the host reads it back); it finds its
// input and output through the RMEM words of the activation offsets, as a
// compiled program does. A request whose layers ran in different slots, or
// whose intermediate another request overwrote, ends with a wrong value.
//
// A chain of rows takes the batched language-model requests of several
// BatchParam items: each item's rows lie one after another along the
// width, and each run of a layer (one per item) adds one to its item's
// rows, found through the RMEM words of the item's offsets and length.
//
// A fixed-address model may also read on the card what several earlier
// layers wrote (ChainSpec::layerInputs): a layer of several writers writes
// half its output from the first and half from the last, so that a wrong
// read of either shows as a wrong value, and the outputs no layer takes are
// the model's.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "add_one_model.h"
#include "emu/gc_executor.h"
#include "emu/gc_executor_image.h"
#include "emu/isa.h"
#include "emu/programs.h"
#include "emulated_card.h"
#include "hwdep/hw_dep.h"
#include "kpx_model_builder.h"
#include "model/model_impl.h"
#include "model_on_card.h"
#include "model_test_support.h"

namespace chaintest {

using namespace quenlark;
using namespace modeltest;
using Section = constant::platform::MemorySection;

inline constexpr kpx::Shape3 kShape{2, 4, 64};
inline const std::vector<int64_t> kDims{1, 2, 4, 64};
inline constexpr uint32_t kBytes = 2 * 4 * 64;
// The NPU layout of an input that spans `writers` layers' outputs, each
// right after the one before; the layer graph hands it the first's tensor,
// of the layers' shape.
inline constexpr kpx::Shape3 spanShapeOf(size_t writers) {
  return {static_cast<uint32_t>(2 * writers), 4, 64};
}
inline constexpr float kScale = 0.5f;
// The RMEM words through which the programs find their activations.
inline constexpr uint32_t kInWord = 41;
inline constexpr uint32_t kOutWord = 42;
// A chain of rows: one row of kRowBytes per position, at most kMaxRows of
// them, and the RMEM words of an item's length in bytes and of its first
// input and output position.
inline constexpr uint32_t kRowBytes = 64;
inline constexpr uint32_t kMaxRows = 8;
inline constexpr uint32_t kLengthWord = 43;
inline constexpr uint32_t kItemInWord = 44;
inline constexpr uint32_t kItemOutWord = 45;

// Compile-time places of a chain's layers: the first input, then each
// layer's output one stride further, where the next layer reads it.
inline constexpr uint64_t kFirstInput = 0x100000;
inline constexpr uint64_t kFirstOutput = 0x180000;
inline constexpr uint64_t kStride = 0x10000;
inline constexpr uint64_t kPrograms = 0x200000;
inline constexpr uint64_t kProgramSize = 0x1000;
// Programs far below the first input: below the places of the cluster
// modes' layers too.
inline constexpr uint64_t kFarBelowPrograms = 0x8000;
// Programs far above the first output: past the places of a chain of
// thousands of layers a tensor apart, which run past kPrograms.
inline constexpr uint64_t kFarAbovePrograms = 0x1000000;
// A cluster's global core shares its memory window with the cluster's first
// core: a layer of a cluster mode keeps its programs (and a Global4 layer
// its inputs and outputs, which lie on the global core) below the places
// of the Single layers.
inline constexpr uint64_t kClusterFirstInput = 0x20000;
inline constexpr uint64_t kClusterFirstOutput = 0x50000;
inline constexpr uint64_t kClusterPrograms = 0x80000;

// How the programs learn where a slot puts them: not at all (the model has
// one slot), one word that moves the whole activation area, or a word each
// for inputs and outputs.
enum class Words : uint8_t { None, Whole, Split };

// Where a fixed-address chain's Single layers keep their programs: past
// every place of theirs, in the pages that end where the first input starts,
// far below it, or far above the places of a long chain.
enum class Programs : uint8_t { Above, JustBelow, FarBelow, FarAbove };

// How a layer gets the previous one's output: it reads it on the card
// where that one wrote it (InNPU); the host reads it back and writes it to
// the same place (Normal, memory reused between layers); or the host
// writes it to an input place of the layer's own (Normal).
enum class HandOver : uint8_t { OnCard, HostSamePlace, HostOwnPlace };

// One input of a layer whose inputs are not a chain's: the layers whose
// outputs it reads (none: the model's input), and how they reach it. An
// input of several writers spans their outputs, each lying right after the
// one before, and reads them on the card: the second of two lies there
// whatever the stride, more where their own places put them (back to back
// at a stride of kBytes).
struct LayerInput {
  std::vector<size_t> writers{};
  HandOver handOver = HandOver::OnCard;
};

// The layer inputs of a chain whose inputs are not a chain's, per layer.
using Inputs = std::vector<std::vector<LayerInput>>;
// An input that takes the model's input.
inline const LayerInput kModelInput{{}, HandOver::HostOwnPlace};
// The local cores of cluster 0.
inline const std::vector<CoreId> kLocalCores{c00, c01, c02, c03};

struct ChainSpec {
  const char* name;
  zktest::Hardware hardware;
  bool relocatable = false;
  Words words = Words::Split;
  size_t layers = 2;
  // The model carries the card's executor, which runs its requests.
  bool onExecutor = false;
  // The cores of a fixed-address model, each with its own placements.
  std::vector<CoreId> cores{c00};
  HandOver handOver = HandOver::OnCard;
  // A fixed-address chain of rows, which takes requests of BatchParam items.
  bool rows = false;
  // The core mode of each layer of a fixed-address chain; none: every layer
  // Single on `cores`. A layer of another mode runs on cluster 0 (its
  // program on the cluster's global core), and the model is created under
  // the Auto core mode, which gives each bundle the mode it was compiled
  // for.
  std::vector<kpx::CoreMode> modes{};
  // How a layer gets the output of a layer of another core mode.
  HandOver modeChange = HandOver::HostOwnPlace;
  // The words of each layer, where they differ from `words`: a layer of
  // None has a program that never learns where a slot puts it.
  std::vector<Words> layerWords{};
  Programs programs = Programs::Above;
  // Whether the layers after the first of a fixed-address chain carry
  // programs of their own: without, only the first layer's sections are in
  // the file, so that the creation of a file of thousands of layers shows
  // what its programs add.
  bool laterPrograms = true;
  // How each layer gets the previous one's output, where it differs from
  // handOver and modeChange (entry 0 is not read).
  std::vector<HandOver> layerHandOvers{};
  // Per layer of a fixed-address chain, the step from the first output at
  // which it writes its output, where that is not its own index: a later
  // layer that writes again what an earlier one handed over.
  std::vector<size_t> outputSteps{};
  // Pairs {a, b} of a fixed-address model: layer a writes its output where
  // layer b writes its own, at the same place of each of its cores'
  // memories, as a compiler reuses the memory of an output whose readers
  // are done. A Global4 layer's place lies in the memory the cluster's
  // global core shares with its first core: a Single layer's over it
  // takes that place on each of its cores.
  std::vector<std::pair<size_t, size_t>> outputsAt{};
  // The cores of each Single layer of a fixed-address chain, where they
  // are not `cores`.
  std::vector<std::vector<CoreId>> layerCores{};
  // A Multi layer keeps its cores' inputs and outputs side by side at the
  // cluster's places in the cluster's global core's memory, where the
  // Single layers keep theirs each in its core's own: a local core's
  // places lie in two memories.
  bool multiIoOnGlobal = false;
  // A Single layer's outputs lie in the device memory that follows its
  // core's own, where a layer after it reads them on the card: the core's
  // places lie in two memories, the second shared with the core whose
  // memory it is.
  bool outputsApart = false;
  // Where a core's outputs apart lie, where not kApartOutputs into the
  // memory after its own: the device address from which its places there
  // count (its first output at kFirstOutput past it), so that several
  // cores' places may share a memory, or a page of it.
  std::vector<std::pair<CoreId, uint64_t>> apartFrom{};
  // Per layer of a fixed-address model, its inputs, where they are not a
  // chain's (the model's input into the first layer, the output of the
  // layer before into each later one). A layer of two writers in two
  // inputs, or of one input spanning several outputs, writes the first half
  // of its output from the first's first half plus one and the second half
  // from the second's (the last's) second half. The outputs no layer takes
  // are the model's, in layer order.
  std::vector<std::vector<LayerInput>> layerInputs{};
  // The distance between two layers' places in a fixed-address model: a
  // long chain keeps its places closer, below its programs.
  uint64_t stride = kStride;
  // Where the programs of the layers on a global core start, each layer's
  // at its index: a layer of a cluster mode after hundreds of Single layers
  // keeps its program past theirs, in the memory the cluster's first core
  // shares with the global core.
  uint64_t clusterPrograms = kClusterPrograms;
  // Per layer-graph variant of a fixed-address model, its road: the layers
  // its NPU layers run, in order, a layer possibly more than once and
  // another not at all. None: one variant that runs every layer once, in
  // index order. Variant v takes a model input of its own shape,
  // variantShapeOf(v), which its first layer takes (roadInputShapeOf).
  // On a road, an input read on the card takes what the latest step before
  // it left where its writer writes: the writer's latest run, or that of a
  // layer that writes the same place (outputsAt), as each of two heads
  // does for one tail they share. An input the host carries takes its
  // writer's latest run. The outputs no later step of the road reads are
  // the variant's, in road order.
  std::vector<std::vector<size_t>> roads{};
  // Whether a road may begin at a layer that reads on the card what
  // another road's earlier layer writes: no step of its own wrote those
  // bytes, and its layer graph gives the layer the variant's model input
  // there, which is what a request of it reads. Elsewhere a road whose step
  // reads a layer no step before it ran is the test's mistake.
  bool headsReadTheUser = false;
  // Bundles whose output the file keeps on the card (kpx::IOType::InNPU)
  // though a road gives it to the user: the layer graph says what a
  // request of that road gives.
  std::vector<size_t> keptOnCard{};
};

inline const std::vector<CoreId>& coresOf(const ChainSpec& spec, size_t layer) {
  return layer < spec.layerCores.size() ? spec.layerCores[layer] : spec.cores;
}

// Where the Single layers' programs of a fixed-address chain start.
inline uint64_t programsOf(const ChainSpec& spec) {
  switch (spec.programs) {
    case Programs::Above: return kPrograms;
    case Programs::JustBelow: return kFirstInput - spec.layers * kProgramSize;
    case Programs::FarBelow: return kFarBelowPrograms;
    case Programs::FarAbove: return kFarAbovePrograms;
  }
  return kPrograms;
}

inline Words wordsOf(const ChainSpec& spec, size_t layer) {
  return layer < spec.layerWords.size() ? spec.layerWords[layer] : spec.words;
}

// The name of a core mode a chain's layer may have, for the tests' traces.
inline const char* nameOf(kpx::CoreMode mode) {
  switch (mode) {
    case kpx::CoreMode::Single: return "Single";
    case kpx::CoreMode::Multi: return "Multi";
    case kpx::CoreMode::Global4: return "Global4";
    default: return "?";
  }
}

inline kpx::CoreMode modeOf(const ChainSpec& spec, size_t layer) {
  return layer < spec.modes.size() ? spec.modes[layer] : kpx::CoreMode::Single;
}

// How layer b (above 0) gets the output of the layer before it.
inline HandOver handOverInto(const ChainSpec& spec, size_t b) {
  if (b < spec.layerHandOvers.size()) return spec.layerHandOvers[b];
  return modeOf(spec, b) == modeOf(spec, b - 1) ? spec.handOver : spec.modeChange;
}

// Whether layer b keeps its places at the cluster's places: a layer on the
// global core, and a Multi layer whose inputs and outputs lie in the global
// core's memory.
inline bool clusterPlacesOf(const ChainSpec& spec, size_t b) {
  const kpx::CoreMode mode = modeOf(spec, b);
  const bool onGlobal = mode != kpx::CoreMode::Single && mode != kpx::CoreMode::Multi;
  return onGlobal || (mode == kpx::CoreMode::Multi && spec.multiIoOnGlobal);
}

// Where layer b of a fixed-address chain writes its output, from the start
// of a core's memory: a layer on a global core below the Single layers'
// places.
inline uint64_t outPlaceOf(const ChainSpec& spec, size_t b) {
  for (const auto& [layer, over] : spec.outputsAt)
    if (layer == b) return outPlaceOf(spec, over);
  // The second writer of an input that spans two writes right after the
  // first.
  for (const std::vector<LayerInput>& inputs : spec.layerInputs)
    for (const LayerInput& input : inputs)
      if (input.writers.size() == 2 && input.writers[1] == b) return outPlaceOf(spec, input.writers[0]) + kBytes;
  const size_t step = b < spec.outputSteps.size() ? spec.outputSteps[b] : b;
  return (clusterPlacesOf(spec, b) ? kClusterFirstOutput : kFirstOutput) + step * spec.stride;
}

// The inputs of layer b: the spec's, or a chain's.
inline std::vector<LayerInput> inputsOf(const ChainSpec& spec, size_t b) {
  if (b < spec.layerInputs.size()) return spec.layerInputs[b];
  if (b == 0) return {{{}, HandOver::HostOwnPlace}};
  return {{{b - 1}, handOverInto(spec, b)}};
}

// How the layers after each layer take its output: per layer, one entry
// per input that reads it, in the readers' order. One walk over the inputs:
// a chain of thousands of layers, each reading all those before it, names
// millions of writers.
inline std::vector<std::vector<HandOver>> readsOfLayers(const ChainSpec& spec) {
  std::vector<std::vector<HandOver>> reads(spec.layers);
  // The last input that counted each layer: an input that names a writer
  // twice reads it once.
  std::vector<size_t> countedBy(spec.layers, 0);
  size_t counting = 0;
  for (size_t r = 1; r < spec.layers; ++r)
    for (const LayerInput& input : inputsOf(spec, r)) {
      ++counting;
      for (const size_t writer : input.writers)
        if (writer < r && countedBy[writer] != counting) {
          countedBy[writer] = counting;
          reads[writer].push_back(input.handOver);
        }
    }
  return reads;
}

// The model inputs of a model's variants, one shape each: one byte count,
// and whole lines of channels the NPU keeps as the user's array lies, so
// that each variant's input reaches the card byte for byte as its values
// come, and the programs add one to the bytes the expected values assume.
inline constexpr kpx::Shape3 kVariantShapes[] = {{2, 4, 64}, {4, 2, 64}, {1, 8, 64}, {8, 1, 64}};
static_assert(kVariantShapes[0] == kShape);

inline kpx::Shape3 variantShapeOf(size_t variant) {
  constexpr size_t kCount = sizeof(kVariantShapes) / sizeof(kVariantShapes[0]);
  EXPECT_LT(variant, kCount) << "no input shape for so many variants";
  return kVariantShapes[variant < kCount ? variant : 0];
}

inline std::vector<int64_t> dimsOf(kpx::Shape3 shape) { return {1, shape[0], shape[1], shape[2]}; }

// The dimensions of variant v's model input.
inline std::vector<int64_t> variantDimsOf(const ChainSpec& spec, size_t variant) {
  return spec.roads.empty() ? kDims : dimsOf(variantShapeOf(variant));
}

// The shape of the model input that layer b takes: that of the first
// variant whose road runs it.
inline kpx::Shape3 roadInputShapeOf(const ChainSpec& spec, size_t b) {
  for (size_t v = 0; v < spec.roads.size(); ++v)
    if (std::find(spec.roads[v].begin(), spec.roads[v].end(), b) != spec.roads[v].end()) return variantShapeOf(v);
  return kShape;
}

// Whether layers a and b write their outputs at one place of their cores'
// memories (a global core's is its cluster's first core's), so that a
// reader of one reads what the later of them left.
inline bool samePlace(const ChainSpec& spec, size_t a, size_t b) {
  return a == b || outPlaceOf(spec, a) == outPlaceOf(spec, b);
}

// What step `step` of the road reads: per input of its layer, per writer
// of it, the step whose output it takes (road.size() for the model's
// input). On the card, the latest step before it that wrote where the
// writer writes; through the host, the writer's latest run.
inline std::vector<std::vector<size_t>> stepsReadAt(const ChainSpec& spec, const std::vector<size_t>& road,
                                                    size_t step) {
  std::vector<std::vector<size_t>> steps;
  for (const LayerInput& input : inputsOf(spec, road[step])) {
    std::vector<size_t>& writers = steps.emplace_back();
    if (input.writers.empty()) writers.push_back(road.size());
    for (const size_t writer : input.writers) {
      std::optional<size_t> found;
      for (size_t k = step; k-- > 0 && !found;)
        if (road[k] == writer || (input.handOver == HandOver::OnCard && samePlace(spec, road[k], writer))) found = k;
      EXPECT_TRUE(found || (spec.headsReadTheUser && input.handOver == HandOver::OnCard))
          << "step " << step << " of a road reads layer " << writer << ", which no step before it ran";
      writers.push_back(found.value_or(road.size()));
    }
  }
  return steps;
}

// stepsReadAt of every step of the road.
inline std::vector<std::vector<std::vector<size_t>>> stepsReadOf(const ChainSpec& spec,
                                                                 const std::vector<size_t>& road) {
  std::vector<std::vector<std::vector<size_t>>> steps;
  for (size_t k = 0; k < road.size(); ++k) steps.push_back(stepsReadAt(spec, road, k));
  return steps;
}

// Per step of the road, whether a later step reads its output: those no
// step reads are the variant's.
inline std::vector<bool> stepsTaken(const std::vector<std::vector<std::vector<size_t>>>& read) {
  std::vector<bool> taken(read.size(), false);
  for (const std::vector<std::vector<size_t>>& inputs : read)
    for (const std::vector<size_t>& writers : inputs)
      for (const size_t step : writers)
        if (step < taken.size()) taken[step] = true;
  return taken;
}

// How each layer's output is taken, as readsOfLayers, over every step of
// every road: an output that some variant gives its user, which the host
// reads back, counts as read through the host.
inline std::vector<std::vector<HandOver>> readsOfBundles(const ChainSpec& spec) {
  if (spec.roads.empty()) return readsOfLayers(spec);
  std::vector<std::vector<HandOver>> reads(spec.layers);
  for (const std::vector<size_t>& road : spec.roads) {
    const std::vector<std::vector<std::vector<size_t>>> read = stepsReadOf(spec, road);
    for (size_t k = 0; k < road.size(); ++k) {
      const std::vector<LayerInput> inputs = inputsOf(spec, road[k]);
      for (size_t i = 0; i < inputs.size(); ++i)
        for (const size_t step : read[k][i])
          if (step < road.size()) reads[road[step]].push_back(inputs[i].handOver);
    }
    const std::vector<bool> taken = stepsTaken(read);
    for (size_t k = 0; k < road.size(); ++k)
      if (!taken[k]) reads[road[k]].push_back(HandOver::HostOwnPlace);
  }
  return reads;
}

// Whether a layer of these inputs reads two writers or more, in two inputs
// or in one over their outputs.
inline bool readsTwoWriters(const std::vector<LayerInput>& inputs) {
  return inputs.size() > 1 || inputs.front().writers.size() > 1;
}

// Request t's values for a chain: whole steps of the scale, apart from
// every other t's, in the int8 range after every layer.
inline std::vector<float> valuesOf(int t) {
  std::vector<float> values(kBytes);
  for (size_t e = 0; e < values.size(); ++e)
    values[e] = static_cast<float>(static_cast<int>((e * 7 + static_cast<size_t>(t) * 11) % 61) - 30) * kScale;
  return values;
}

// What a request of these values gives on a model that is no chain of
// rows, by what each layer's program does: the outputs no layer takes, in
// layer order, one after another.
inline std::vector<float> resultOf(const ChainSpec& spec, const std::vector<float>& values) {
  std::vector<std::vector<float>> outputs;
  for (size_t b = 0; b < spec.layers; ++b) {
    const std::vector<LayerInput> inputs = inputsOf(spec, b);
    const auto from = [&](const LayerInput& input, size_t writer) -> const std::vector<float>& {
      return input.writers.empty() ? values : outputs[input.writers[writer]];
    };
    const std::vector<float>& first = from(inputs.front(), 0);
    const size_t spanned = inputs.front().writers.size();
    const std::vector<float>& second =
        inputs.size() > 1 ? from(inputs[1], 0) : from(inputs.front(), spanned > 1 ? spanned - 1 : 0);
    std::vector<float> out(kBytes);
    for (size_t e = 0; e < kBytes; ++e) out[e] = (e < kBytes / 2 ? first[e] : second[e]) + kScale;
    outputs.push_back(std::move(out));
  }
  std::vector<float> result;
  const std::vector<std::vector<HandOver>> reads = readsOfLayers(spec);
  for (size_t b = 0; b < spec.layers; ++b)
    if (reads[b].empty()) result.insert(result.end(), outputs[b].begin(), outputs[b].end());
  return result;
}

// What a request of variant v gives, of these values, by what each step of
// its road does (as resultOf for the layers of a chain): the outputs no
// later step reads, in road order.
inline std::vector<float> resultOf(const ChainSpec& spec, size_t variant, const std::vector<float>& values) {
  if (spec.roads.empty()) {
    EXPECT_EQ(variant, 0u) << "a model of one variant";
    return resultOf(spec, values);
  }
  const std::vector<size_t>& road = spec.roads.at(variant);
  const std::vector<std::vector<std::vector<size_t>>> read = stepsReadOf(spec, road);
  std::vector<std::vector<float>> outputs;
  for (size_t k = 0; k < road.size(); ++k) {
    const auto from = [&](size_t input, size_t writer) -> const std::vector<float>& {
      const size_t step = read[k][input][writer];
      return step < road.size() ? outputs[step] : values;
    };
    const std::vector<float>& first = from(0, 0);
    const std::vector<float>& second = read[k].size() > 1 ? from(1, 0) : from(0, read[k][0].size() - 1);
    std::vector<float> out(kBytes);
    for (size_t e = 0; e < kBytes; ++e) out[e] = (e < kBytes / 2 ? first[e] : second[e]) + kScale;
    outputs.push_back(std::move(out));
  }
  std::vector<float> result;
  const std::vector<bool> taken = stepsTaken(read);
  for (size_t k = 0; k < road.size(); ++k)
    if (!taken[k]) result.insert(result.end(), outputs[k].begin(), outputs[k].end());
  return result;
}

inline uint64_t sectionOf(const std::string& hardware, CoreId core, Section section) {
  const Platform platform(hardware);
  return platform.getClusterInfo(static_cast<Platform::Cluster>(core.cluster))
      .getCoreInfo(static_cast<Platform::Core>(core.core))
      .getAddress(section);
}

// Where the device memory after the core's own starts: the lowest start
// of a core's memory above the core's; 0 (and the test failed) on a card
// whose memory the core's is the last.
inline uint64_t nextMemoryOf(const std::string& hardware, CoreId core) {
  const Platform platform(hardware);
  const uint64_t own = sectionOf(hardware, core, Section::DDR);
  uint64_t next = 0;
  for (const Platform::Cluster cluster : platform.getClusters())
    for (const Platform::Core other : platform.getClusterInfo(cluster).getCores()) {
      const uint64_t start = platform.getClusterInfo(cluster).getCoreInfo(other).getAddress(Section::DDR);
      if (start > own && (next == 0 || start < next)) next = start;
    }
  EXPECT_NE(next, 0u) << "no device memory follows core 0x" << std::hex << packedCoreId(core) << "'s on " << hardware;
  return next;
}

// A layer's outputs apart from its core's memory lie this far into the next
// one, past every place of that memory's own core.
inline constexpr uint64_t kApartOutputs = 0x400000;
// A Multi layer's places in the global core's memory: each core's a slice
// further.
inline constexpr uint64_t kCoreSlice = 0x1000;

inline bool isBellmir(const zktest::Hardware& hardware) {
  return std::string(hardware.name).rfind("bellmir", 0) == 0;
}

inline kpx::Target deviceTarget(const kpx::CoreConfig& core, uint64_t address) {
  kpx::Target target = zktest::makeTarget(core, address);
  target.absolute = true;
  return target;
}

inline std::vector<kpx::RmemId> offsetWords(Words words) {
  switch (words) {
    case Words::None: return {};
    case Words::Whole: return {{kpx::RmemType::DramActivationOffset, kInWord, 1.0f, 0.0f}};
    case Words::Split:
      return {{kpx::RmemType::InputActivationOffset, kInWord, 1.0f, 0.0f},
              {kpx::RmemType::OutputActivationOffset, kOutWord, 1.0f, 0.0f}};
  }
  return {};
}

// The moves of one layer: its input and output, each moved by its RMEM
// word, `bytes` of them; a layer of rows moves on to its item's rows and
// adds one to as many bytes as the item has.
inline void addOneThroughWords(emu::isa::ProgramBuilder& program, uint64_t in, uint64_t out, Words words, bool rows,
                               uint32_t bytes = kBytes) {
  program.sourceAndTarget(in, out);
  if (words != Words::None)
    program.addRmemToSource(kInWord).addRmemToTarget(words == Words::Whole ? kInWord : kOutWord);
  if (!rows) {
    program.addOne(bytes);
    return;
  }
  // Positions to bytes: the card only adds.
  for (uint32_t i = 0; i < kRowBytes; ++i) program.addRmemToSource(kItemInWord).addRmemToTarget(kItemOutWord);
  program.lengthFromRmem(kLengthWord).addOne(0);
}

// The moves of a layer whose inputs lie at `in` (one address each) and
// whose output lies at `out`: a layer of two writers takes the first half
// of the first's output and the second half of the second's (the last's),
// which an input spanning them holds an output before its end.
inline void addLayerThroughWords(emu::isa::ProgramBuilder& program, const std::vector<LayerInput>& inputs,
                                 const std::vector<uint64_t>& in, uint64_t out, Words words, bool rows) {
  if (!readsTwoWriters(inputs)) {
    addOneThroughWords(program, in.front(), out, words, rows);
    return;
  }
  constexpr uint32_t kHalf = kBytes / 2;
  const uint64_t second = inputs.size() > 1 ? in[1] : in.front() + (inputs.front().writers.size() - 1) * kBytes;
  addOneThroughWords(program, in.front(), out, words, false, kHalf);
  addOneThroughWords(program, second + kHalf, out + kHalf, words, false, kHalf);
}

// Model files of layer chains, their payloads in the files' directory.
class ChainFiles {
 public:
  std::string write(const ChainSpec& spec) {
    const std::vector<std::vector<HandOver>> reads = readsOfBundles(spec);
    std::vector<kpx::Bundle> bundles;
    for (size_t b = 0; b < spec.layers; ++b)
      bundles.push_back(spec.relocatable ? movable(spec, b, reads[b]) : fixed(spec, b, reads[b]));
    std::vector<zktest::LayerGraph> graphs;
    if (spec.roads.empty()) graphs.push_back(graphOf(spec, reads));
    for (size_t v = 0; v < spec.roads.size(); ++v) graphs.push_back(roadGraphOf(spec, v));
    std::vector<nlohmann::json> documents;
    for (zktest::LayerGraph& graph : graphs) {
      if (spec.onExecutor || spec.rows) graph.info("supportBatchLLM", true);
      documents.push_back(graph.document());
    }
    kpx::Model model = zktest::modelFor(spec.hardware, std::move(bundles), documents);
    if (spec.onExecutor) {
      kpx::GcExecutor record;
      record.executor = emu::gc::executorImage();
      record.executorSize = static_cast<uint32_t>(record.executor.size());
      record.abi = emu::gc::executorAbiMessagePack();
      record.abiSize = static_cast<uint32_t>(record.abi.size());
      record.is_present = true;
      model.setGcExecutor(record);
    }
    return files_.write(model);
  }

 private:
  // The layer graph of a chain: the model's input "in0" into the first
  // layer, each layer's output into the next, the last one's the model's
  // "out". Of a model of the spec's inputs: layer b's output "x<b>" into
  // the layers that read it (an input over several outputs names the
  // first), the outputs no layer takes (`reads`, per layer) the model's.
  static zktest::LayerGraph graphOf(const ChainSpec& spec, const std::vector<std::vector<HandOver>>& reads) {
    const std::vector<int64_t> dims = spec.rows ? std::vector<int64_t>{1, 1, -1, kRowBytes} : kDims;
    if (spec.layerInputs.empty()) {
      zktest::LayerGraph graph = zktest::npuChain(spec.layers);
      for (size_t b = 0; b < spec.layers; ++b) graph.shape("in" + std::to_string(b), dims);
      graph.shape("out", dims);
      return graph;
    }
    const auto outputOf = [](size_t b) { return "x" + std::to_string(b); };
    zktest::LayerGraph graph;
    graph.input("in0").shape("in0", dims);
    for (size_t b = 0; b < spec.layers; ++b) {
      std::vector<std::string> names;
      for (const LayerInput& input : inputsOf(spec, b))
        names.push_back(input.writers.empty() ? "in0" : outputOf(input.writers.front()));
      graph.npu("layer" + std::to_string(b), names, {outputOf(b)}).shape(outputOf(b), dims);
      if (reads[b].empty()) graph.output(outputOf(b));
    }
    return graph;
  }

  // The layer graph of variant v: its model input "in0" of the variant's
  // shape, step k of its road a layer on its bundle whose output "y<k>"
  // the steps that read it take (an input over several outputs names the
  // first's), the outputs no step takes the variant's. A layer that runs
  // again is named again: "layer<b>", then "layer<b>.1", ... A bundle that
  // takes the model input in an earlier variant's shape (a head two
  // variants share) takes it reshaped on the host, "in0.<h>x<w>x<c>": the
  // same bytes in the same order.
  static zktest::LayerGraph roadGraphOf(const ChainSpec& spec, size_t v) {
    const std::vector<size_t>& road = spec.roads[v];
    const std::vector<std::vector<std::vector<size_t>>> read = stepsReadOf(spec, road);
    const std::vector<bool> taken = stepsTaken(read);
    const auto outputOf = [](size_t k) { return "y" + std::to_string(k); };
    zktest::LayerGraph graph;
    graph.input("in0").shape("in0", variantDimsOf(spec, v));
    std::vector<std::string> reshaped;
    const auto modelInputOf = [&](size_t b) -> std::string {
      const kpx::Shape3 shape = roadInputShapeOf(spec, b);
      if (shape == variantShapeOf(v)) return "in0";
      const std::string name = fmt::format("in0.{}x{}x{}", shape[0], shape[1], shape[2]);
      if (std::find(reshaped.begin(), reshaped.end(), name) != reshaped.end()) return name;
      reshaped.push_back(name);
      graph.host(name, "Reshape", {"in0"}).shape(name, dimsOf(shape));
      graph.lastLayer()["allowzero"] = false;
      graph.lastLayer()["newShape"] = dimsOf(shape);
      graph.lastLayer()["srcShape"] = variantDimsOf(spec, v);
      return name;
    };
    std::vector<size_t> runs(spec.layers, 0);
    for (size_t k = 0; k < road.size(); ++k) {
      const size_t b = road[k];
      std::vector<std::string> names;
      for (const std::vector<size_t>& writers : read[k])
        names.push_back(writers.front() < road.size() ? outputOf(writers.front()) : modelInputOf(b));
      const size_t run = runs[b]++;
      const std::string name = "layer" + std::to_string(b) + (run > 0 ? "." + std::to_string(run) : "");
      graph.npu(name, names, {outputOf(k)}, static_cast<int32_t>(b)).shape(outputOf(k), kDims);
      if (!taken[k]) graph.output(outputOf(k));
    }
    return graph;
  }

  // An input reads on the card what its writers left there, unless the
  // host carries it; an output stays there when every input that takes it
  // reads it there. `reads` says how the later layers take the output,
  // `ins` holds each input's placements.
  static void setIo(kpx::Bundle& bundle, const ChainSpec& spec, size_t b, const std::vector<HandOver>& reads,
                    std::vector<std::vector<kpx::Target>> ins, std::vector<kpx::Target> out) {
    const kpx::Shape3 shape = spec.rows ? kpx::Shape3{1, 1, kRowBytes} : kShape;
    const std::vector<LayerInput> sources = inputsOf(spec, b);
    std::vector<kpx::Input> inputs;
    for (size_t i = 0; i < ins.size(); ++i) {
      const size_t spanned = sources[i].writers.size();
      // A variant's model input has the variant's shape.
      const kpx::Shape3 own = spanned == 0 && !spec.roads.empty() ? roadInputShapeOf(spec, b) : shape;
      const kpx::Shape3 npuShape = spanned > 1 ? spanShapeOf(spanned) : own;
      kpx::Input input = zktest::makeInput(own, npuShape, npuShape, std::move(ins[i]));
      input.scales = {kScale};
      if (!sources[i].writers.empty() && sources[i].handOver == HandOver::OnCard) input.ioType = kpx::IOType::InNPU;
      inputs.push_back(std::move(input));
    }
    kpx::Output output = zktest::makeOutput(shape, shape, shape, std::move(out));
    output.scales = {kScale};
    if (!reads.empty() && std::all_of(reads.begin(), reads.end(), [](HandOver h) { return h == HandOver::OnCard; }))
      output.ioType = kpx::IOType::InNPU;
    if (std::find(spec.keptOnCard.begin(), spec.keptOnCard.end(), b) != spec.keptOnCard.end())
      output.ioType = kpx::IOType::InNPU;
    std::vector<kpx::RmemId> words = offsetWords(wordsOf(spec, b));
    if (spec.rows) {
      // The positions lie along the width, each item's after the ones
      // before it: a chain of rows has one input a layer.
      kpx::Input& input = inputs.front();
      input.seqLenIndex = {-1, 0, -1};
      output.seqLenIndex = {-1, 0, -1};
      input.maxBatchDataSize = kMaxRows;
      output.maxBatchDataSize = kMaxRows;
      kpx::SequenceLength lengths;
      lengths.type = kpx::SequenceLengthType::Default;
      lengths.maxSeqLen = kMaxRows;
      lengths.inputAxes[0] = {zktest::makeAxis(kpx::SequenceLengthAxisType::SequenceLength, kpx::Axis::Width)};
      lengths.outputAxes[0] = {zktest::makeAxis(kpx::SequenceLengthAxisType::SequenceLength, kpx::Axis::Width)};
      lengths.rmemsSeqLen = {static_cast<uint32_t>(words.size())};
      bundle.setSequenceLengths({lengths});
      words.push_back({kpx::RmemType::SequenceLength, kLengthWord, static_cast<float>(kRowBytes), 0.0f});
      words.push_back({kpx::RmemType::BatchInputOffset, kItemInWord, 1.0f, 0.0f});
      words.push_back({kpx::RmemType::BatchOutputOffset, kItemOutWord, 1.0f, 0.0f});
    }
    bundle.setInputs(inputs);
    bundle.setOutputs({output});
    bundle.setRmemIds(words);
  }

  // A layer that stays where it was compiled, in its cores' own memory;
  // its program starts from the instruction memory of the core that runs
  // it. A Single layer has inputs, outputs and program on each of its
  // cores; a Multi layer its inputs and outputs on the cluster's cores and
  // its program on the global core, which reads the first core's input and
  // writes every core's output, as the cores of one Multi run write each
  // their own; a Global4 layer everything on the global core.
  kpx::Bundle fixed(const ChainSpec& spec, size_t b, const std::vector<HandOver>& reads) {
    const std::string hardware = spec.hardware.name;
    const kpx::CoreMode mode = modeOf(spec, b);
    const bool single = mode == kpx::CoreMode::Single;
    const std::vector<CoreId> designated =
        single ? coresOf(spec, b) : zktest::coresOf(spec.hardware, {Cluster::Cluster0});
    const std::vector<kpx::CoreConfig> cores = zktest::designate(mode, designated);
    kpx::Bundle bundle = zktest::makeBundle(cores);
    const bool clusterPlaces = clusterPlacesOf(spec, b);
    const uint64_t firstInput = clusterPlaces ? kClusterFirstInput : kFirstInput;
    // An input of its own (the model's, or one the host writes to a place
    // of the layer's) lies between the first input and the outputs; a layer
    // that takes a writer's output where it lies reads it at that layer's
    // place, of whichever mode.
    const std::vector<LayerInput> inputs = inputsOf(spec, b);
    std::vector<bool> readsOutputPlace;
    std::vector<uint64_t> inPlaces;
    for (size_t i = 0; i < inputs.size(); ++i) {
      const bool ownPlace = inputs[i].writers.empty() || inputs[i].handOver == HandOver::HostOwnPlace;
      readsOutputPlace.push_back(!ownPlace);
      inPlaces.push_back(ownPlace ? firstInput + b * spec.stride + i * kBytes : outPlaceOf(spec, inputs[i].writers[0]));
    }
    const uint64_t outPlace = outPlaceOf(spec, b);
    // Where the layer keeps a core's inputs or outputs from: the core's
    // memory, unless the ChainSpec puts them elsewhere.
    const bool multiOnGlobal = mode == kpx::CoreMode::Multi && spec.multiIoOnGlobal;
    const auto ioMemory = [&](CoreId core, bool outputs) {
      if (multiOnGlobal)
        return sectionOf(hardware, {core.cluster, Core::GlobalCore}, Section::DDR) +
               (static_cast<uint64_t>(core.core) - 1) * kCoreSlice;
      if (single && spec.outputsApart && outputs) {
        for (const auto& [apart, from] : spec.apartFrom)
          if (apart == core) return from;
        return nextMemoryOf(hardware, core) + kApartOutputs;
      }
      return sectionOf(hardware, core, Section::DDR);
    };
    // A bellmir card grants the model memory where it likes, and the
    // runtime moves the model so that its lowest address (the first input,
    // or the programs below it) opens that block, which the emulated card
    // puts at the start of its memory: the compiler's programs address the
    // block.
    const uint64_t moved = isBellmir(spec.hardware) ? std::min(kFirstInput, programsOf(spec)) : 0;
    std::vector<std::vector<kpx::Target>> ins(inputs.size());
    std::vector<kpx::Target> outs, sections;
    std::vector<kpx::SectionBinary> binaries;
    for (size_t c = 0; c < cores.size(); ++c) {
      const bool global = designated[c].core == Core::GlobalCore;
      if (!(single || (mode == kpx::CoreMode::Multi ? !global : global))) continue;
      for (size_t i = 0; i < inputs.size(); ++i)
        ins[i].push_back(deviceTarget(cores[c], ioMemory(designated[c], readsOutputPlace[i]) + inPlaces[i]));
      outs.push_back(deviceTarget(cores[c], ioMemory(designated[c], true) + outPlace));
    }
    setIo(bundle, spec, b, reads, ins, outs);
    if (b > 0 && !spec.laterPrograms) return bundle;
    for (size_t c = 0; c < cores.size(); ++c) {
      if (!(single || designated[c].core == Core::GlobalCore)) continue;
      const uint64_t programs = single ? programsOf(spec) : spec.clusterPrograms;
      sections.push_back(
          deviceTarget(cores[c], sectionOf(hardware, designated[c], Section::DDR) + programs + b * kProgramSize));
      emu::isa::ProgramBuilder program(hardware);
      program.marker();
      // A Single run reads and writes its own core's places; a run on the
      // global core reads the first core's input, and a Multi one writes
      // every core's output.
      const size_t own = single ? c : 0;
      std::vector<uint64_t> in;
      for (const std::vector<kpx::Target>& input : ins) in.push_back(input[own].address - moved);
      if (mode != kpx::CoreMode::Multi) {
        addLayerThroughWords(program, inputs, in, outs[own].address - moved, wordsOf(spec, b), spec.rows);
      } else {
        for (const kpx::Target& out : outs)
          addLayerThroughWords(program, inputs, in, out.address - moved, wordsOf(spec, b), spec.rows);
      }
      binaries.push_back(payload(kpx::SectionIdentifier::IMEM_INITSTART, emu::isa::bytesOf(program.close()),
                                 deviceTarget(cores[c], sectionOf(hardware, designated[c], Section::IMEM))));
    }
    binaries.insert(binaries.begin(), zktest::makeSection(kpx::SectionIdentifier::DDR_IMEM, kProgramSize, sections));
    bundle.setSectionBinaries(binaries);
    return bundle;
  }

  // A layer whose blocks the launch places: its program in a block of its
  // own, started from the core's instruction memory; the output block of
  // one layer is the input block of the next, unless the host carries the
  // tensor to an input block of the layer's own.
  kpx::Bundle movable(const ChainSpec& spec, size_t b, const std::vector<HandOver>& reads) {
    const std::string hardware = spec.hardware.name;
    const std::vector<kpx::CoreConfig> cores = zktest::designate(kpx::CoreMode::Single, {c00});
    kpx::Bundle bundle = zktest::makeBundle(cores);
    const bool ownInput = b == 0 || spec.handOver == HandOver::HostOwnPlace;
    const uint64_t in = ownInput ? kFirstInput + b * kStride : kFirstOutput + (b - 1) * kStride;
    const uint64_t out = kFirstOutput + b * kStride;
    const uint64_t main = kPrograms + b * kProgramSize;
    setIo(bundle, spec, b, reads, {{deviceTarget(cores[0], in)}}, {deviceTarget(cores[0], out)});
    emu::isa::ProgramBuilder program(hardware);
    program.marker();
    addOneThroughWords(program, in, out, wordsOf(spec, b), false);
    // It names the program and hands the core over to it at its closing
    // word, after the RMEM writes the runtime puts in front of that word.
    emu::isa::ProgramBuilder initStart(hardware);
    initStart.marker().sourceAndTarget(main, main).start();
    const uint64_t imem = sectionOf(hardware, c00, Section::IMEM);
    bundle.setSectionBinaries({payload(kpx::SectionIdentifier::DDR_IMEM, emu::isa::bytesOf(program.close()),
                                       zktest::makeTarget(cores[0], main)),
                               payload(kpx::SectionIdentifier::IMEM_INITSTART, emu::isa::bytesOf(initStart.close()),
                                       zktest::makeTarget(cores[0], imem))});
    const std::vector<kpx::RelocationBlock> blocks{
        {in, kStride, static_cast<uint8_t>(ownInput ? 1 : 2)}, {out, kStride, 2}, {main, kProgramSize, 0}};
    zktest::relocatePrograms(bundle, blocks, program, main, initStart, imem);
    return bundle;
  }

  kpx::SectionBinary payload(kpx::SectionIdentifier id, const std::vector<uint8_t>& bytes, kpx::Target target) {
    return files_.section(id, bytes, {target});
  }

  zktest::ModelFiles files_;
};

// The pause after each write of a stepping card's program: long enough for
// a run on another core to write in between.
inline constexpr std::chrono::microseconds kStepPause{100};

// A chain model launched, with the activation slots asked for, on an
// emulated card whose cores run the programs they are given (and whose
// global cores run the executor, for a model that carries one). With
// `stepping`, the programs make their writes one at a time, each landing
// as it is made with that pause after it, so that two runs in one
// activation area read each other's values.
// One float request of the model: its outputs one after another, none when
// it failed.
inline StatusCode inferValues(ModelImpl& model, const std::vector<float>& values, const std::vector<int64_t>& dims,
                              const std::vector<BatchParam>& items, std::vector<float>& result) {
  std::vector<float> input = values;
  std::vector<NDArray<float>> outputs;
  const StatusCode status =
      model.infer<float, float>({NDArray<float>(input.data(), dims)}, outputs, MemoryFormat::HWC, 0, items);
  result.clear();
  if (status == StatusCode::OK)
    for (const NDArray<float>& output : outputs) result.insert(result.end(), output.data(), output.data() + output.size());
  return status;
}

class ChainCard {
 public:
  explicit ChainCard(const ChainSpec& spec, int slots = 2,
                     std::optional<std::chrono::microseconds> stepping = std::nullopt)
      : acc_(spec.hardware.name) {
    if (spec.onExecutor) {
      executorScheduling_.emplace("ZKRUNTIME_DEV_GLOBAL_CORE_SCHEDULING", "1");
      executor_.emplace(acc_.card());
    }
    std::vector<CoreId> cores = spec.cores;
    for (const std::vector<CoreId>& layer : spec.layerCores) cores.insert(cores.end(), layer.begin(), layer.end());
    std::sort(cores.begin(), cores.end());
    cores.erase(std::unique(cores.begin(), cores.end()), cores.end());
    for (const CoreId& core : cores) acc_.card().attachProgram(core, emu::programs::interpreter());
    // The global core's instruction memory is the cluster's, which the
    // card names after the cluster's first core.
    if (!spec.modes.empty())
      acc_.card().attachProgram(c0g, emu::programs::interpreterAt(sectionOf(spec.hardware.name, c0g, Section::IMEM)));
    if (stepping) acc_.card().setStepping(*stepping);
    const ModelConfig config = spec.modes.empty() ? singleConfig(spec.cores) : ModelConfig{};
    for (size_t v = 0; v < std::max<size_t>(spec.roads.size(), 1); ++v) variantDims_.push_back(variantDimsOf(spec, v));
    if (model_.create(files_.write(spec), withSlots(config, slots))) model_.launch(acc_);
  }

  // Null (the test failed) when the model did not launch.
  ModelImpl* model() { return model_.model(); }
  zktest::EmulatedAccelerator& acc() { return acc_; }

  StatusCode infer(const std::vector<float>& values, std::vector<float>& result) {
    return infer(values, kDims, {}, result);
  }
  // A request of the variant, of its input's shape.
  StatusCode infer(size_t variant, const std::vector<float>& values, std::vector<float>& result) {
    return infer(values, variantDims_.at(variant), {}, result);
  }
  size_t variants() const { return variantDims_.size(); }
  // A chain of rows: the items' rows one after another, items.size() items.
  StatusCode inferRows(const std::vector<float>& values, const std::vector<BatchParam>& items,
                       std::vector<float>& result) {
    const auto rows = static_cast<int64_t>(values.size() / kRowBytes);
    return infer(values, {1, 1, rows, kRowBytes}, items, result);
  }

 private:
  StatusCode infer(const std::vector<float>& values, const std::vector<int64_t>& dims,
                   const std::vector<BatchParam>& items, std::vector<float>& result) {
    return inferValues(*model_, values, dims, items, result);
  }

  std::optional<zktest::ScopedEnv> executorScheduling_;
  // Per variant, the dimensions of its model input.
  std::vector<std::vector<int64_t>> variantDims_;
  ChainFiles files_;
  zktest::EmulatedAccelerator acc_;
  std::optional<emu::gc::Executor> executor_;
  ModelOnCard model_;
};

}  // namespace chaintest
