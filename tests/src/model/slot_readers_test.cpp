// Requests of fixed-address models whose layers read on the card what
// several earlier layers wrote, run alone, from several threads at once and
// beside another user taking the cores, on a card that steps its programs'
// writes: every result equals the lone request's. A reader of two writers
// or more (two inputs, or one over their outputs) writes half its output
// from the first and half from the last, so that a read of either where its
// writer's run did not write shows as a wrong value. With slot 0 held on every core, the card's journal shows
// each reader reading each part where its writer wrote it in the second
// slot.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "chain_fixture.h"
#include "chain_requests.h"
#include "graph/activation_layout.h"
#include "log_capture.h"
#include "slot_requests.h"

namespace slotreaderstest {
namespace {

using namespace chaintest;
using Mode = kpx::CoreMode;

// A long chain's places, closer than a short one's.
constexpr uint64_t kCloseStride = 0x1000;

LayerInput carried(size_t writer) { return {{writer}, HandOver::HostOwnPlace}; }
LayerInput onCard(std::vector<size_t> writers) { return {std::move(writers), HandOver::OnCard}; }

// Layers 0 and 1 take the model's input and layer 0's output through the
// host, layer 2 layer 1's, and layer 3 reads on the card what layers 0 and
// 1 wrote, in an input each.
const Inputs kFourSingles{{kModelInput}, {carried(0)}, {carried(1)}, {onCard({0}), onCard({1})}};

// Twenty layers: the first ten each take the one before it through the
// host (the first, the model's input), and layer i of the last ten reads on
// the card what layer i - 10 wrote.
Inputs skipChain() {
  Inputs inputs{{kModelInput}};
  for (size_t i = 1; i < 10; ++i) inputs.push_back({carried(i - 1)});
  for (size_t i = 10; i < 20; ++i) inputs.push_back({onCard({i - 10})});
  return inputs;
}

// Single layers of these inputs on the four local cores of cluster 0, and
// where a mode is given a layer of it on the cluster that takes the model's
// input, first or last.
ChainSpec specOf(const char* name, Inputs singles, std::optional<Mode> extra = std::nullopt, bool extraFirst = false,
                 Words words = Words::Split, uint64_t stride = kStride) {
  std::vector<Mode> modes(singles.size(), Mode::Single);
  if (extra && extraFirst) {
    for (std::vector<LayerInput>& inputs : singles)
      for (LayerInput& input : inputs)
        for (size_t& writer : input.writers) ++writer;
    singles.insert(singles.begin(), {kModelInput});
    modes.insert(modes.begin(), *extra);
  } else if (extra) {
    singles.push_back({kModelInput});
    modes.push_back(*extra);
  }
  ChainSpec spec{name, zktest::kTarsaRB, false, words, singles.size(), false, kLocalCores};
  spec.modes = std::move(modes);
  spec.layerInputs = std::move(singles);
  spec.stride = stride;
  return spec;
}

// Where the card's journal misses a reader reading on the card where its
// writer's run wrote in `slot`: per part that a layer reads on the card (an
// input of one writer; of a layer of two writers or more, the first half of
// the first's output and the second half of the second's, or the last's of
// an input over several), a program that read the part's bytes at the
// writer's output place in the slot, where a program wrote. One line per
// part missed.
std::string readsMissedIn(ModelImpl& model, zktest::EmulatedAccelerator& acc, const ChainSpec& spec, int32_t slot) {
  const std::vector<kpx::Bundle>& bundles = Peer::placedBundles(model);
  const ActivationLayout& activations = Peer::activationLayout(model);
  const auto programEvents = [&acc](emu::EventKind kind, uint64_t address) {
    emu::EventFilter filter;
    filter.kind = kind;
    filter.origin = emu::Origin::Program;
    filter.address = address;
    return acc.card().journal().select(filter);
  };
  const auto readWhereWritten = [&](size_t writer, uint64_t from, uint64_t size) {
    const uint64_t offset = activations.getActivationOffset(static_cast<int32_t>(writer), slot, false);
    for (const kpx::Target& target : bundles[writer].getOutputs().front().targets) {
      const uint64_t at = target.address + offset + from;
      bool read = false;
      for (const emu::Event& event : programEvents(emu::EventKind::Read, at))
        read = read || (event.address <= at && at + size <= event.address + event.size);
      if (read && !programEvents(emu::EventKind::Write, at).empty()) return true;
    }
    return false;
  };
  std::string missed;
  for (size_t r = 0; r < spec.layers; ++r) {
    const std::vector<LayerInput> inputs = inputsOf(spec, r);
    struct Part {
      size_t writer;
      uint64_t from;
      uint64_t size;
    };
    std::vector<Part> parts;
    if (!readsTwoWriters(inputs)) {
      if (!inputs.front().writers.empty() && inputs.front().handOver == HandOver::OnCard)
        parts.push_back({inputs.front().writers.front(), 0, kBytes});
    } else {
      const size_t second = inputs.size() > 1 ? inputs[1].writers.front() : inputs.front().writers.back();
      parts.push_back({inputs.front().writers.front(), 0, kBytes / 2});
      parts.push_back({second, kBytes / 2, kBytes / 2});
    }
    for (const Part& part : parts)
      if (!readWhereWritten(part.writer, part.from, part.size))
        missed += fmt::format("\n  layer {} did not read bytes {}+{} of layer {}'s output where it wrote them", r,
                              part.from, part.size, part.writer);
  }
  return missed;
}

// What the layers' programs make of a request's values: each adds one to
// every int8 byte, which wraps past the int8 range on a chain longer than
// the values leave room for.
std::vector<float> programsResultOf(const ChainSpec& spec, int t) {
  std::vector<float> result = resultOf(spec, valuesOf(t));
  for (float& value : result) {
    const auto steps = static_cast<int>(value / kScale);
    value = static_cast<float>(((steps + 128) % 256 + 256) % 256 - 128) * kScale;
  }
  return result;
}

// The file loads with two slots. Each request alone gives what the
// layers' programs make of its values; requests of four threads at once,
// and beside another user who takes one core after another, give the lone
// values; with slot 0 held on every core, each request runs in the second
// slot, gives the lone values there, and each reader reads there where its
// writers wrote. No access leaves the model's memory. The card steps its
// programs' writes with the pause given, or makes each at once.
void expectLoneValuesEverywhere(const ChainSpec& spec,
                                std::optional<std::chrono::microseconds> stepping = kStepPause) {
  ChainCard card(spec, 2, stepping);
  ModelImpl* model = card.model();
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(Peer::activationLayout(*model).getSlotCount(), 2);
  ASSERT_NO_FATAL_FAILURE(
      expectLoneValuesThenTheSecondSlot(card, [&spec](int t) { return programsResultOf(spec, t); }));
  EXPECT_EQ(readsMissedIn(*model, card.acc(), spec, 1), "");
  EXPECT_EQ(slottest::takeFaults(card.acc()), "");
}

// Where a core's device memory starts on the chains' card.
uint64_t ddr(CoreId core) { return sectionOf(zktest::kTarsaRB.name, core, Section::DDR); }

// The file is refused at creation with the error, which names the bundles
// and cores.
void expectRefusedAtCreation(const ChainSpec& spec, const std::string& error) {
  ChainFiles files;
  zktest::LogCapture log;
  StatusCode status = StatusCode::InternalError;
  const std::unique_ptr<ModelImpl> model =
      ModelImpl::create(files.write(spec), withSlots(ModelConfig{}, 2), status);
  EXPECT_EQ(model, nullptr);
  EXPECT_EQ(status, StatusCode::Model_BrokenKPX);
  EXPECT_TRUE(log.contains(spdlog::level::err, error)) << ::testing::PrintToString(log.messages(spdlog::level::err));
}

// Layer 3 reads on the card what layers 0 and 1 wrote, which a request
// may run on different cores where nothing kept it together. In a file of
// one core mode a request's layers keep beside its first one's core before
// the hand-overs choose; in a file of several (a host-fed Multi or Global4
// layer after them, or a Global4 layer before them, whose home is its
// cluster's first core's memory) among the places the hand-overs leave:
// the reader always finds both writers where they wrote.
TEST(SlotReaders, AReaderOfTwoWritersGetsTheLoneValuesInEveryMixOfModes) {
  const ChainSpec cases[] = {
      specOf("four Single layers", kFourSingles),
      specOf("four Single layers, then a host-fed Multi layer", kFourSingles, Mode::Multi),
      specOf("four Single layers, then a host-fed Global4 layer", kFourSingles, Mode::Global4),
      specOf("a host-fed Global4 layer, then four Single layers", kFourSingles, Mode::Global4, true),
  };
  for (const ChainSpec& spec : cases) {
    SCOPED_TRACE(spec.name);
    expectLoneValuesEverywhere(spec);
  }
}

// One word moves each layer's inputs and outputs: the second slot's copies
// move a reader by the offset of each of its writers, whether it reads
// them in two inputs or in one that spans their outputs (the first part
// written by one writer, the rest by the others): over two, or over the
// three before it, each layer's output right after the one before's.
TEST(SlotReaders, TheSecondSlotMovesAReaderWithEachOfItsWriters) {
  const ChainSpec cases[] = {
      specOf("one input over both writers' outputs", {{kModelInput}, {carried(0)}, {onCard({0, 1})}}, std::nullopt,
             false, Words::Whole),
      specOf("an input of each writer", {{kModelInput}, {carried(0)}, {onCard({0}), onCard({1})}}, std::nullopt,
             false, Words::Whole),
      specOf("one input over three writers' outputs",
             {{kModelInput}, {onCard({0})}, {onCard({0, 1})}, {onCard({0, 1, 2})}}, std::nullopt, false, Words::Whole,
             kBytes),
  };
  for (const ChainSpec& spec : cases) {
    SCOPED_TRACE(spec.name);
    expectLoneValuesEverywhere(spec);
  }
}

// A layer whose one input spans two earlier layers' outputs reads each
// half where its writer wrote it. A host-fed Global4 layer writes its half
// only in its global core's memory, which the cluster's first core shares:
// of a Single reader's four cores only c00 reads that half where it was
// written, though the other cores read the first half's bytes written.
// Over two Single layers, or over a Multi layer (which writes on every
// local core) and a Global4 layer, each request finds a core where both
// its writers wrote, and the file loads and gives the lone values. Over a
// Single and a Global4 layer, a request that runs the Single layer off c00
// leaves the reader no such core, and the file is refused, naming the
// bundles and cores: a core that lacks the Global4 layer's half is named
// for that layer, whatever else it lacks.
ChainSpec spanOf(const char* name, Mode first, Mode second) {
  ChainSpec spec{name, zktest::kTarsaRB, false, Words::Split, 3, false, kLocalCores};
  spec.modes = {first, second, Mode::Single};
  spec.layerInputs = {{kModelInput}, {second == Mode::Single ? carried(0) : kModelInput}, {onCard({0, 1})}};
  return spec;
}

// A compiler may put the second writer's output where a layer before both
// wrote its own, whose reader is done: on the cores where a Global4 run
// does not write, that older layer's bytes still lie, no more the second
// writer's than unwritten ones, and the file is refused as the same span
// without the reuse is. A Multi run writes over them on every core, and
// the file loads.
ChainSpec reusedSpanOf(const char* name, Mode second) {
  ChainSpec spec{name, zktest::kTarsaRB, false, Words::Split, 4, false, kLocalCores};
  spec.modes = {Mode::Single, Mode::Single, second, Mode::Single};
  spec.layerInputs = {{kModelInput}, {onCard({0})}, {kModelInput}, {onCard({1, 2})}};
  spec.outputsAt = {{0, 2}};
  return spec;
}

TEST(SlotReaders, AReadSpanningTwoOutputsReadsEachWhereItWasWritten) {
  for (const ChainSpec& spec : {spanOf("over two Single layers", Mode::Single, Mode::Single),
                                spanOf("over a Multi and a Global4 layer", Mode::Multi, Mode::Global4),
                                reusedSpanOf("over a Single and a Multi layer, over an older output", Mode::Multi)}) {
    SCOPED_TRACE(spec.name);
    expectLoneValuesEverywhere(spec);
  }
  const ChainSpec spec = spanOf("over a Single and a Global4 layer", Mode::Single, Mode::Global4);
  const uint64_t first = outPlaceOf(spec, 0);
  const uint64_t second = first + kBytes;
  const std::string error = fmt::format(
      "A request that runs bundle 0 on core 0x10002, bundle 1 on core 0x{0:x} leaves bundle 2 no core to run on: on "
      "core 0x10001 it reads input 0 from the card at 0x{1:x} on core 0x10001, which bundle 0 does not write in its "
      "run on core 0x10002; on core 0x10002 it reads input 0 from the card at 0x{2:x} on core 0x10002, which bundle 1 "
      "does not write in its run on core 0x{0:x}; on core 0x10003 it reads input 0 from the card at 0x{3:x} on core "
      "0x10003, which bundle 1 does not write in its run on core 0x{0:x}; on core 0x10004 it reads input 0 from the "
      "card at 0x{4:x} on core 0x10004, which bundle 1 does not write in its run on core 0x{0:x}. It would read on "
      "the card what its own bundles did not write.",
      packedCoreId(c0g), ddr(c00) + first, ddr(c01) + second, ddr(c02) + second, ddr(c03) + second);
  expectRefusedAtCreation(spec, error);

  const ChainSpec reused = reusedSpanOf("over a Single and a Global4 layer, over an older output", Mode::Global4);
  // Off core 0 the second half holds layer 0's bytes, not layer 2's: a
  // request that ran layer 1 on core 1 finds no core where both halves
  // are its own, and each core off core 0 is named for layer 2, whose half
  // it lacks, not for layer 0, whose bytes lie there.
  const uint64_t ownHalf = outPlaceOf(reused, 1);
  const uint64_t olderHalf = outPlaceOf(reused, 2);
  const std::string reusedError = fmt::format(
      "A request that runs bundle 0 on core 0x10002, bundle 1 on core 0x10002, bundle 2 on core 0x{0:x} leaves "
      "bundle 3 no core to run on: on core 0x10001 it reads input 0 from the card at 0x{1:x} on core 0x10001, which "
      "bundle 1 does not write in its run on core 0x10002; on core 0x10002 it reads input 0 from the card at 0x{2:x} "
      "on core 0x10002, which bundle 2 does not write in its run on core 0x{0:x}; on core 0x10003 it reads input 0 "
      "from the card at 0x{3:x} on core 0x10003, which bundle 2 does not write in its run on core 0x{0:x}; on core "
      "0x10004 it reads input 0 from the card at 0x{4:x} on core 0x10004, which bundle 2 does not write in its run "
      "on core 0x{0:x}. It would read on the card what its own bundles did not write.",
      packedCoreId(c0g), ddr(c00) + ownHalf, ddr(c01) + olderHalf, ddr(c02) + olderHalf, ddr(c03) + olderHalf);
  expectRefusedAtCreation(reused, reusedError);
}

// Twenty Single layers, each of the last ten reading what the one ten
// before wrote, beside a host-fed Multi layer: a request may place the ten
// layers in between on the cores in many ways, and the file still loads at
// once and runs.
TEST(SlotReaders, ALongSkipChainBesideAMultiLayerGivesTheLoneValues) {
  const ChainSpec cases[] = {
      specOf("then the Multi layer", skipChain(), Mode::Multi, false, Words::Split, kCloseStride),
      specOf("after the Multi layer", skipChain(), Mode::Multi, true, Words::Split, kCloseStride),
  };
  for (const ChainSpec& spec : cases) {
    SCOPED_TRACE(spec.name);
    expectLoneValuesEverywhere(spec);
  }
}

// A host-fed Multi layer on cluster 0, then `singles` Single layers on its
// four local cores, layer i reading on the card, in an input each, what
// layers i - 1 and i - 8 wrote (the Multi layer's output, where i is 1 or
// 8): a request that begins at the Multi layer may run the rest on any
// core, and every reader from layer 9 on depends on every layer before it.
// The places lie a kilobyte apart, below the programs.
ChainSpec multiFirstChain(const char* name, size_t singles) {
  Inputs inputs{{kModelInput}};
  for (size_t i = 1; i <= singles; ++i) {
    inputs.push_back({onCard({i - 1})});
    if (i >= 8) inputs.back().push_back(onCard({i - 8}));
  }
  ChainSpec spec{name, zktest::kTarsaRB, false, Words::Split, inputs.size(), false, kLocalCores};
  spec.modes.assign(inputs.size(), Mode::Single);
  spec.modes.front() = Mode::Multi;
  spec.layerInputs = std::move(inputs);
  spec.stride = 0x400;
  return spec;
}

// The Multi-first chain of 140 Single layers (long enough that a check
// walking each reader's requests back to the file's start would refuse it
// as too entangled) loads with two slots, and its requests give the lone
// values alone, from four threads at once beside another user, and in the
// second slot, each reader reading where its writers wrote; on a card that
// makes each program's writes at once, which keeps the test short (the
// tests of the shorter chains here step them).
TEST(SlotReaders, ALongMultiFirstChainOfReadersOfTwoWritersGivesTheLoneValues) {
  const ChainSpec spec = multiFirstChain("a host-fed Multi layer, then 140 Single layers", 140);
  expectLoneValuesEverywhere(spec, std::nullopt);
}

// A host-fed Multi layer before the four Single layers makes a request's
// home its whole cluster: the Single layers after it may run on any core
// of it, and a request that runs the reader's two writers on two cores
// leaves the reader none where both wrote. The file is refused at
// creation, naming the bundles and cores. (The skip chain after a Multi
// layer loads: each of its readers has one writer, whose core serves it.)
TEST(SlotReaders, AReaderOfTwoWritersAfterAMultiLayerIsRefused) {
  const ChainSpec spec = specOf("a host-fed Multi layer, then the four Single layers", kFourSingles, Mode::Multi, true);
  const std::string error = fmt::format(
      "A request that runs bundle 1 on core 0x10001, bundle 2 on core 0x10002 leaves bundle 4 no core to run on: on "
      "core 0x10001 it reads input 1 from the card at 0x{:x} on core 0x10001, which bundle 2 does not write in its "
      "run on core 0x10002; on core 0x10002 it reads input 0 from the card at 0x{:x} on core 0x10002, which bundle 1 "
      "does not write in its run on core 0x10001; on core 0x10003 it reads input 0 from the card at 0x{:x} on core "
      "0x10003, which bundle 1 does not write in its run on core 0x10001; on core 0x10004 it reads input 0 from the "
      "card at 0x{:x} on core 0x10004, which bundle 1 does not write in its run on core 0x10001. It would read on "
      "the card what its own bundles did not write.",
      ddr(c00) + outPlaceOf(spec, 2), ddr(c01) + outPlaceOf(spec, 1), ddr(c02) + outPlaceOf(spec, 1),
      ddr(c03) + outPlaceOf(spec, 1));
  expectRefusedAtCreation(spec, error);
}

}  // namespace
}  // namespace slotreaderstest
