// Fixed-address files of a few layers drawn at random from fixed seeds:
// layers of every core mode on random cores, whose inputs take the model's
// input, one earlier layer's output (on the card, or carried by the host to
// the place it was read from or to one of the reader's own), two earlier
// layers' outputs in an input each, or one input spanning two outputs;
// now and then a layer's output lies where an earlier one's lay, whose
// readers are done. Each file is either refused at creation or launch,
// with an error logged, or each of its requests gives the values the same
// request gives alone: from four threads at once, beside another user of
// the card who claims and releases a core, on a card that steps its
// programs' writes, so that a reader that runs where its writer's run did
// not write reads another request's values.
//
// A share of the files is swept again with a second layer-graph variant of
// its own input shape, whose road runs the layers in another order that
// keeps each reader after its writers, leaves a layer and its readers out,
// or runs a layer again at a later step, wherever that keeps every read as
// the graph names it. Each variant's requests give the values of its road,
// beside the other's.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "chain_fixture.h"
#include "log_capture.h"
#include "slot_requests.h"

namespace handoversweeptest {
namespace {

using namespace chaintest;
// Beside this file's own, for the hand-overs.
using chaintest::nameOf;
using Mode = kpx::CoreMode;

// Five layers' places at this distance stay below the cluster's programs.
constexpr uint64_t kSweepStride = 0x4000;

// The draws of a file: mt19937's outputs are the same on every standard
// library, where its distributions are not.
class Draw {
 public:
  explicit Draw(uint32_t seed) : engine_(seed) {}
  // Below n.
  size_t below(size_t n) { return static_cast<size_t>(engine_() % n); }
  // True in `percent` of the draws.
  bool chance(size_t percent) { return below(100) < percent; }

 private:
  std::mt19937 engine_;
};

const char* nameOf(HandOver handOver) {
  switch (handOver) {
    case HandOver::OnCard: return "on card";
    case HandOver::HostSamePlace: return "host, same place";
    case HandOver::HostOwnPlace: return "host, own place";
  }
  return "?";
}

// The file in one line, to find it again from a failure.
std::string describe(const ChainSpec& spec) {
  std::string text = fmt::format("{} layers{}{}{}", spec.layers, spec.words == Words::Whole ? ", one word" : "",
                                 spec.multiIoOnGlobal ? ", Multi places on global" : "",
                                 spec.outputsApart ? ", outputs apart" : "");
  for (size_t b = 0; b < spec.layers; ++b) {
    text += fmt::format("; {}: {}", b, nameOf(modeOf(spec, b)));
    if (modeOf(spec, b) == Mode::Single) {
      std::vector<int> cores;
      for (const CoreId& core : coresOf(spec, b)) cores.push_back(static_cast<int>(core.core));
      text += fmt::format(" on {}", cores);
    }
    if (wordsOf(spec, b) == Words::None) text += " of no words";
    if (b < spec.outputSteps.size() && spec.outputSteps[b] != b)
      text += fmt::format(" at step {}", spec.outputSteps[b]);
    for (const auto& [layer, over] : spec.outputsAt)
      if (layer == b) text += fmt::format(" at {}'s place", over);
    text += " <-";
    for (const LayerInput& input : inputsOf(spec, b)) {
      if (input.writers.empty()) text += " model input";
      else text += fmt::format(" {} ({})", input.writers, nameOf(input.handOver));
    }
  }
  for (const std::vector<size_t>& road : spec.roads) text += fmt::format("; road {}", road);
  return text;
}

HandOver anyHandOver(Draw& draw) {
  static constexpr HandOver kAll[] = {HandOver::OnCard, HandOver::HostSamePlace, HandOver::HostOwnPlace};
  return kAll[draw.below(3)];
}

// Whether `second` may write right after `first`'s output: it writes right
// after no other, no other writes right after `first`, and `first` does not
// (by a chain of such) lie after it.
bool mayFollow(const Inputs& inputs, size_t first, size_t second) {
  for (const std::vector<LayerInput>& layer : inputs)
    for (const LayerInput& input : layer)
      if (input.writers.size() == 2 && (input.writers[1] == second || input.writers[0] == first))
        return input.writers[0] == first && input.writers[1] == second;
  for (size_t at = first;;) {
    if (at == second) return false;
    bool found = false;
    for (const std::vector<LayerInput>& layer : inputs)
      for (const LayerInput& input : layer)
        if (!found && input.writers.size() == 2 && input.writers[1] == at) {
          at = input.writers[0];
          found = true;
        }
    if (!found) return true;
  }
}

// Layer `later` writes its output where layer `earlier` wrote its own,
// two or more layers before it, as a compiler reuses memory: the inputs
// are redrawn so that the earlier output's readers all run before the
// later layer, and a layer after it reads its output on the card. Neither
// writes one half of an input spanning two outputs, whose places follow
// each other.
void reuseOutput(ChainSpec& spec, Draw& draw) {
  const size_t layers = spec.layers;
  const size_t later = 2 + draw.below(layers - 3);
  const size_t earlier = draw.below(later - 1);
  Inputs& inputs = spec.layerInputs;
  const auto reads = [](const LayerInput& input, size_t writer) {
    return std::find(input.writers.begin(), input.writers.end(), writer) != input.writers.end();
  };
  // Whether a layer from `from` up to `to` has an input that passes the test.
  const auto anyInput = [&inputs](size_t from, size_t to, const auto& test) {
    for (size_t r = from; r < to; ++r)
      if (std::any_of(inputs[r].begin(), inputs[r].end(), test)) return true;
    return false;
  };
  for (size_t r = 0; r < layers; ++r)
    for (LayerInput& input : inputs[r]) {
      if (input.writers.size() == 2 && (reads(input, earlier) || reads(input, later))) input.writers.resize(1);
      if (r == later && reads(input, earlier)) input = kModelInput;
      else if (r > later && reads(input, earlier)) input = {{later}, HandOver::OnCard};
    }
  if (!anyInput(earlier + 1, later, [&](const LayerInput& input) { return reads(input, earlier); }))
    inputs[earlier + 1 + draw.below(later - earlier - 1)] = {{{earlier}, anyHandOver(draw)}};
  if (!anyInput(later + 1, layers,
                [&](const LayerInput& input) { return input.handOver == HandOver::OnCard && reads(input, later); }))
    inputs[later + 1 + draw.below(layers - later - 1)] = {{{later}, HandOver::OnCard}};
  spec.outputsAt = {{later, earlier}};
}

// A file of 2 to 5 layers, drawn from the seed.
ChainSpec drawFile(uint32_t seed) {
  Draw draw(seed);
  const size_t layers = 2 + draw.below(4);
  ChainSpec spec{"drawn", zktest::kTarsaRB, false, draw.chance(15) ? Words::Whole : Words::Split, layers, false,
                 kLocalCores};
  spec.stride = kSweepStride;
  spec.multiIoOnGlobal = draw.chance(20);
  spec.outputsApart = draw.chance(15);
  // Now and then a layer whose program never learns where a slot puts it.
  if (draw.chance(10)) {
    spec.layerWords.assign(layers, spec.words);
    spec.layerWords[draw.below(layers)] = Words::None;
  }
  // The Single layers' cores: mostly one set for all, as the launch refuses
  // a layer without a program for a core another layer brings.
  const auto someCores = [&draw] {
    std::vector<CoreId> cores;
    const size_t mask = 1 + draw.below(15);
    for (size_t c = 0; c < kLocalCores.size(); ++c)
      if ((mask >> c) & 1) cores.push_back(kLocalCores[c]);
    return cores;
  };
  for (size_t b = 0; b < layers; ++b) {
    const size_t m = draw.below(10);
    spec.modes.push_back(m < 6 ? Mode::Single : m < 8 ? Mode::Multi : Mode::Global4);
  }
  // A layer of a cluster mode brings every local core of its cluster.
  const bool cluster =
      std::any_of(spec.modes.begin(), spec.modes.end(), [](Mode mode) { return mode != Mode::Single; });
  const std::vector<CoreId> shared = cluster && !draw.chance(10) ? kLocalCores : someCores();
  for (size_t b = 0; b < layers; ++b) spec.layerCores.push_back(draw.chance(5) ? someCores() : shared);
  Inputs inputs{{kModelInput}};
  for (size_t b = 1; b < layers; ++b) {
    const size_t kind = draw.below(20);
    if (kind < 3) {
      inputs.push_back({kModelInput});
    } else if (kind < 14 || b < 2) {
      inputs.push_back({{{draw.below(b)}, anyHandOver(draw)}});
    } else {
      size_t first = draw.below(b);
      size_t second = draw.below(b - 1);
      if (second >= first) ++second;
      if (kind < 18) {
        // One input over both outputs, read on the card; the file's places
        // allow only some pairs.
        if (!mayFollow(inputs, first, second)) std::swap(first, second);
        if (mayFollow(inputs, first, second)) inputs.push_back({{{first, second}, HandOver::OnCard}});
        else inputs.push_back({{{first}, HandOver::OnCard}});
      } else {
        inputs.push_back({{{first}, anyHandOver(draw)}, {{second}, anyHandOver(draw)}});
      }
    }
  }
  spec.layerInputs = std::move(inputs);
  // Now and then a later layer writes again where an earlier one wrote.
  // Then the host carries every hand-over of the file that is not read on
  // the card to a place of the reader's own, and the later layer takes its
  // inputs so. The host's write of a layer's input over an output that
  // waits there for a reader on the card is no write the creation check
  // counts, and the reader would find it or not by where the layers ran;
  // and a Multi layer's program that writes its output over its own input
  // reads the first core's input after writing it, giving each core other
  // values.
  if (layers > 2 && draw.chance(10)) {
    spec.outputSteps.resize(layers);
    for (size_t b = 0; b < layers; ++b) spec.outputSteps[b] = b;
    const size_t later = 1 + draw.below(layers - 1);
    spec.outputSteps[later] = draw.below(later);
    for (std::vector<LayerInput>& layer : spec.layerInputs)
      for (LayerInput& input : layer)
        if (input.handOver == HandOver::HostSamePlace) input.handOver = HandOver::HostOwnPlace;
    for (LayerInput& input : spec.layerInputs[later]) {
      if (input.writers.empty()) continue;
      input.writers.resize(1);
      input.handOver = HandOver::HostOwnPlace;
    }
  }
  // Outputs apart only where every layer is Single: a layer of a cluster
  // mode keeps its places in its cores' own memories, so a Single layer
  // reading on the card from it (or it from a Single layer) would read
  // where no layer before it writes, but perhaps a later one does, or the
  // host for a later one: the creation check counts neither, and such a
  // read gives whatever another request left there.
  spec.outputsApart = spec.outputsApart && std::all_of(spec.modes.begin(), spec.modes.end(),
                                                         [](Mode mode) { return mode == Mode::Single; });
  // Now and then a layer writes its output where an earlier one's lay,
  // whose readers are done: the values stay the graph's, but on the cores
  // the later layer's run does not write, the earlier one's bytes still lie
  // where a reader of the later one looks.
  if (spec.outputSteps.empty() && layers >= 4 && draw.chance(30)) reuseOutput(spec, draw);
  return spec;
}

// Whether the file's places are those its layer graph says, so that a
// request alone gives what resultOf makes of its values: not so where a
// later layer writes again over an earlier one's output, which a reader
// after both finds in place of the earlier one's.
bool placesAsGraphed(const ChainSpec& spec) { return spec.outputSteps.empty(); }

// The layers in index order: the road of a file's one variant.
std::vector<size_t> indexRoad(size_t layers) {
  std::vector<size_t> road(layers);
  for (size_t b = 0; b < layers; ++b) road[b] = b;
  return road;
}

// Whether the road reads every input as the layer graph names it: each
// input's writer ran before it, and what an input reads on the card lies
// at the writer's place untouched since the writer's latest run, by
// another layer's output or by the host carrying an input to the place its
// writer wrote.
bool roadKeepsItsReads(const ChainSpec& spec, const std::vector<size_t>& road) {
  // Whether step m writes at the place where layer w writes its output.
  const auto writesAt = [&](size_t m, size_t w) {
    if (samePlace(spec, road[m], w)) return true;
    for (const LayerInput& input : inputsOf(spec, road[m]))
      if (input.handOver == HandOver::HostSamePlace && !input.writers.empty() &&
          samePlace(spec, input.writers.front(), w))
        return true;
    return false;
  };
  for (size_t k = 0; k < road.size(); ++k)
    for (const LayerInput& input : inputsOf(spec, road[k]))
      for (const size_t writer : input.writers) {
        size_t j = k;
        while (j > 0 && road[j - 1] != writer) --j;
        if (j == 0) return false;
        if (input.handOver != HandOver::OnCard) continue;
        for (size_t m = j; m < k; ++m)
          if (writesAt(m, writer)) return false;
      }
  return true;
}

// Per layer, the layers whose outputs it takes, by any hand-over.
std::vector<std::vector<size_t>> writersOfLayers(const ChainSpec& spec) {
  std::vector<std::vector<size_t>> writers(spec.layers);
  for (size_t b = 0; b < spec.layers; ++b)
    for (const LayerInput& input : inputsOf(spec, b))
      writers[b].insert(writers[b].end(), input.writers.begin(), input.writers.end());
  return writers;
}

// A road for a second variant of the file: its layers in another order
// that keeps each reader after its writers; the index road without a layer
// and every layer that takes its output, directly or through others; or the
// index road with a layer run again at a later step. None when the draws
// find none that keeps its reads (roadKeepsItsReads).
std::optional<std::vector<size_t>> drawRoad(const ChainSpec& spec, Draw& draw) {
  const size_t layers = spec.layers;
  const std::vector<std::vector<size_t>> writers = writersOfLayers(spec);
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::vector<size_t> road;
    const size_t kind = draw.below(3);
    if (kind == 0) {
      // Each step one of the layers whose writers all ran.
      std::vector<bool> ran(layers, false);
      while (road.size() < layers) {
        std::vector<size_t> ready;
        for (size_t b = 0; b < layers; ++b)
          if (!ran[b] && std::all_of(writers[b].begin(), writers[b].end(), [&ran](size_t w) { return ran[w]; }))
            ready.push_back(b);
        const size_t next = ready[draw.below(ready.size())];
        ran[next] = true;
        road.push_back(next);
      }
      if (road == indexRoad(layers)) continue;
    } else if (kind == 1) {
      std::vector<bool> left(layers, false);
      left[draw.below(layers)] = true;
      for (size_t b = 0; b < layers; ++b)
        if (std::any_of(writers[b].begin(), writers[b].end(), [&left](size_t w) { return left[w]; })) left[b] = true;
      for (size_t b = 0; b < layers; ++b)
        if (!left[b]) road.push_back(b);
      if (road.empty()) continue;
    } else {
      road = indexRoad(layers);
      const size_t again = draw.below(layers);
      const size_t at = again + 1 + draw.below(layers - again);
      road.insert(road.begin() + static_cast<std::ptrdiff_t>(at), again);
    }
    if (roadKeepsItsReads(spec, road)) return road;
  }
  return std::nullopt;
}

// A second variant for a share of the files, drawn apart from the file so
// that the file's own draws stay those of its seed: the file with the index
// road and the drawn one, or none.
std::optional<ChainSpec> drawVariants(const ChainSpec& spec, uint32_t seed) {
  Draw draw(~seed);
  if (!placesAsGraphed(spec) || !draw.chance(30)) return std::nullopt;
  ChainSpec variants = spec;
  variants.roads = {indexRoad(spec.layers)};
  if (!roadKeepsItsReads(spec, variants.roads.front())) return std::nullopt;
  const std::optional<std::vector<size_t>> road = drawRoad(spec, draw);
  if (!road) return std::nullopt;
  variants.roads.push_back(*road);
  return variants;
}

// A drawn file on an emulated card of its own, as ChainCard launches one,
// but whose creation or launch may be refused.
class SweptCard {
 public:
  SweptCard(const ChainSpec& spec, std::chrono::microseconds stepping) : acc_(spec.hardware.name) {
    for (const CoreId& core : kLocalCores) acc_.card().attachProgram(core, emu::programs::interpreter());
    acc_.card().attachProgram(c0g, emu::programs::interpreterAt(sectionOf(spec.hardware.name, c0g, Section::IMEM)));
    acc_.card().setStepping(stepping);
    for (size_t v = 0; v < std::max<size_t>(spec.roads.size(), 1); ++v) variantDims_.push_back(variantDimsOf(spec, v));
    zktest::LogCapture log;
    created_ = ModelImpl::create(files_.write(spec), withSlots(ModelConfig{}, 2), status_);
    if (status_ == StatusCode::OK && created_) {
      model_.adopt(std::move(created_));
      status_ = model_.tryLaunch(acc_);
      launchRefused_ = status_ != StatusCode::OK;
    }
    errors_ = log.messages(spdlog::level::err);
  }

  StatusCode status() const { return status_; }
  bool launchRefused() const { return launchRefused_; }
  // The model created but not kept: none unless the creation failed.
  bool strayModel() const { return created_ != nullptr; }
  const std::vector<std::string>& errors() const { return errors_; }
  ModelImpl* model() { return model_.model(); }
  zktest::EmulatedAccelerator& acc() { return acc_; }

  // Thread t's request of the variant.
  slottest::Outcome infer(size_t variant, int t) {
    slottest::Outcome outcome;
    outcome.status = inferValues(*model_, valuesOf(t), variantDims_.at(variant), {}, outcome.values);
    return outcome;
  }
  size_t variants() const { return variantDims_.size(); }

 private:
  // Per variant, the dimensions of its model input.
  std::vector<std::vector<int64_t>> variantDims_;
  ChainFiles files_;
  zktest::EmulatedAccelerator acc_;
  StatusCode status_ = StatusCode::InternalError;
  bool launchRefused_ = false;
  std::unique_ptr<ModelImpl> created_;
  std::vector<std::string> errors_;
  // Last: disposes the model while the card is there.
  ModelOnCard model_;
};

struct Tally {
  int loaded = 0;
  // Of them, files whose output lies where an earlier one's lay.
  int loadedOverOlder = 0;
  int refusedAtCreation = 0;
  int refusedAtLaunch = 0;
};

// The file is refused with an error logged and no model, or its requests
// give their lone values: alone, and from four threads at once beside
// another user who claims and releases one core over and over.
void sweepOne(const ChainSpec& spec, uint32_t seed, Tally& tally) {
  SweptCard card(spec, kStepPause);
  if (card.status() != StatusCode::OK) {
    ++(card.launchRefused() ? tally.refusedAtLaunch : tally.refusedAtCreation);
    EXPECT_FALSE(card.strayModel());
    EXPECT_FALSE(card.errors().empty()) << "refused with " << statusCodeToString(card.status())
                                        << " and no error logged";
    // The error names what it refuses: a bundle, or a core.
    EXPECT_TRUE(std::any_of(card.errors().begin(), card.errors().end(), [](const std::string& error) {
      return error.find("undle") != std::string::npos || error.find("core") != std::string::npos;
    })) << ::testing::PrintToString(card.errors());
    return;
  }
  ++tally.loaded;
  if (!spec.outputsAt.empty()) ++tally.loadedOverOlder;
  ModelImpl* model = card.model();
  ASSERT_NE(model, nullptr);
  // Per variant, per thread; thread t's r-th request beside the others is
  // of variant (t + r) modulo the variants.
  const size_t variants = card.variants();
  const auto variantOf = [variants](int t, int r) { return static_cast<size_t>(t + r) % variants; };
  std::vector<std::vector<std::vector<float>>> lone(variants);
  for (size_t v = 0; v < variants; ++v)
    for (int t = 0; t < 4; ++t) {
      SCOPED_TRACE(variants > 1 ? fmt::format("variant {}", v) : std::string());
      const slottest::Outcome outcome = card.infer(v, t);
      ASSERT_EQ(outcome.status, StatusCode::OK) << "thread " << t << "'s request alone";
      if (placesAsGraphed(spec)) {
        ASSERT_EQ(outcome.values, resultOf(spec, v, valuesOf(t))) << "thread " << t << "'s request alone";
      }
      lone[v].push_back(outcome.values);
    }
  const auto request = [&card, &variantOf](int t, int r) { return card.infer(variantOf(t, r), t); };
  const auto loneOf = [&lone, &variantOf](int t, int r) { return lone[variantOf(t, r)][static_cast<size_t>(t)]; };
  slottest::expectLoneValuesBeside(4, 3, request, loneOf, [](int, int r) { return fmt::format("request {}", r); });
  {
    const slottest::AnotherUser another(card.acc().card(), {(seed & 1) != 0 ? c01 : c00});
    slottest::expectLoneValuesBeside(4, 4, request, loneOf,
                                     [](int, int r) { return fmt::format("request {} beside another user", r); });
  }
  EXPECT_EQ(slottest::takeFaults(card.acc()), "");
}

// The sweep's seeds: fixed, unless ZK_HAND_OVER_SWEEP_SEED (the first) and
// ZK_HAND_OVER_SWEEP_FILES (how many) say otherwise, to run others by hand.
uint32_t fromEnv(const char* name, uint32_t otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? static_cast<uint32_t>(std::strtoul(value, nullptr, 0)) : otherwise;
}

TEST(HandOverSweep, EveryDrawnFileIsRefusedOrGivesTheLoneValues) {
  const uint32_t first = fromEnv("ZK_HAND_OVER_SWEEP_SEED", 1);
  const uint32_t files = fromEnv("ZK_HAND_OVER_SWEEP_FILES", 48);
  Tally tally;
  // The files swept again with a second variant, counted apart.
  Tally withVariants;
  for (uint32_t seed = first; seed < first + files; ++seed) {
    const ChainSpec spec = drawFile(seed);
    {
      SCOPED_TRACE(fmt::format("seed {}: {}", seed, describe(spec)));
      sweepOne(spec, seed, tally);
    }
    if (const std::optional<ChainSpec> variants = drawVariants(spec, seed)) {
      SCOPED_TRACE(fmt::format("seed {} with two variants: {}", seed, describe(*variants)));
      sweepOne(*variants, seed, withVariants);
    }
  }
  std::printf(
      "hand-over sweep from seed %u: %d files loaded (%d of an output over an older one's), %d refused at creation, "
      "%d at launch; of two variants, %d loaded, %d refused at creation, %d at launch\n",
      first, tally.loaded, tally.loadedOverOlder, tally.refusedAtCreation, tally.refusedAtLaunch,
      withVariants.loaded, withVariants.refusedAtCreation, withVariants.refusedAtLaunch);
  RecordProperty("loaded", tally.loaded);
  RecordProperty("loadedOverOlder", tally.loadedOverOlder);
  RecordProperty("refusedAtCreation", tally.refusedAtCreation);
  RecordProperty("refusedAtLaunch", tally.refusedAtLaunch);
  RecordProperty("loadedWithVariants", withVariants.loaded);
  RecordProperty("refusedWithVariants", withVariants.refusedAtCreation + withVariants.refusedAtLaunch);
  // A sweep that loads too few files says little of the requests.
  EXPECT_GE(3 * tally.loaded, static_cast<int>(files)) << "too few files loaded";
  EXPECT_GT(tally.loadedOverOlder, 0) << "no file of an output over an older one's loaded";
  EXPECT_GT(withVariants.loaded, 0) << "no file of two variants loaded";
}

}  // namespace
}  // namespace handoversweeptest
