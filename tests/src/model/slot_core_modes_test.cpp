// Requests of a fixed-address model whose bundles the Auto core mode
// resolves to different core modes (Single layers on local cores, then a
// Multi or Global4 layer on cluster 0's global core), run from several
// threads at once on a card that steps its programs' writes: every result
// equals the lone request's, whichever cores and slots the layers ran in.
// With slot 0 held on every core, the card's journal shows each layer
// written in its second slot by a core of its own mode.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "chain_fixture.h"
#include "chain_requests.h"
#include "device/platform_cores.h"
#include "graph/activation_layout.h"
#include "log_capture.h"
#include "slot_requests.h"

namespace slotcoremodestest {
namespace {

using namespace chaintest;
using Mode = kpx::CoreMode;

// Per layer, the cores whose programs wrote its output into its copy in
// `slot`, by the card's journal.
std::vector<std::set<CoreId>> writersIn(ModelImpl& model, zktest::EmulatedAccelerator& acc, int32_t slot) {
  const std::vector<kpx::Bundle>& bundles = Peer::placedBundles(model);
  const ActivationLayout& activations = Peer::activationLayout(model);
  std::vector<std::set<CoreId>> writers(bundles.size());
  for (size_t b = 0; b < bundles.size(); ++b) {
    const uint64_t offset = activations.getActivationOffset(static_cast<int32_t>(b), slot, false);
    for (const kpx::Target& target : bundles[b].getOutputs().front().targets) {
      emu::EventFilter filter;
      filter.kind = emu::EventKind::Write;
      filter.origin = emu::Origin::Program;
      filter.address = target.address + offset;
      for (const emu::Event& event : acc.card().journal().select(filter)) writers[b].insert(event.byCore);
    }
  }
  return writers;
}

struct Case {
  std::string name;
  std::vector<Mode> modes;
  // How layers of one mode hand over, and how a layer gets the output of
  // one of another mode.
  HandOver handOver = HandOver::OnCard;
  HandOver modeChange = HandOver::HostOwnPlace;
  Programs programs = Programs::Above;
  // Per layer, where it differs from the two above.
  std::vector<HandOver> layerHandOvers{};
  std::vector<size_t> outputSteps{};
  std::vector<CoreId> cores = kLocalCores;
  std::vector<std::vector<CoreId>> layerCores{};
  std::vector<std::pair<size_t, size_t>> outputsAt{};
  // Per layer, its inputs, where they are not a chain's.
  Inputs layerInputs{};
  uint64_t stride = kStride;
};

ChainSpec specOf(const Case& c) {
  ChainSpec spec{"mixed modes", zktest::kTarsaRB, false, Words::Split, c.modes.size(), false, c.cores, c.handOver};
  spec.modes = c.modes;
  spec.modeChange = c.modeChange;
  spec.programs = c.programs;
  spec.layerHandOvers = c.layerHandOvers;
  spec.outputSteps = c.outputSteps;
  spec.layerCores = c.layerCores;
  spec.outputsAt = c.outputsAt;
  spec.layerInputs = c.layerInputs;
  spec.stride = c.stride;
  return spec;
}

// Whether the core may write layer b's output place: a core of the mode of
// a layer that writes that place, its own or one that writes it again.
bool writesPlaceOf(const ChainSpec& spec, size_t b, CoreId core) {
  for (size_t other = 0; other < spec.layers; ++other) {
    if (outPlaceOf(spec, other) != outPlaceOf(spec, b)) continue;
    const bool local = std::find(kLocalCores.begin(), kLocalCores.end(), core) != kLocalCores.end();
    if (modeOf(spec, other) == Mode::Single ? local : core == c0g) return true;
  }
  return false;
}

// Single layers that hand over on the card, but for one of `mode` at
// `cluster`, to which the host carries the output of the layer before it;
// outputsAt as the ChainSpec's.
Case overOlder(std::string name, size_t layers, size_t cluster, Mode mode,
               std::vector<std::pair<size_t, size_t>> outputsAt) {
  Case c{std::move(name), std::vector<Mode>(layers, Mode::Single)};
  c.modes[cluster] = mode;
  c.layerHandOvers.assign(layers, HandOver::OnCard);
  c.layerHandOvers[cluster] = HandOver::HostOwnPlace;
  c.outputsAt = std::move(outputsAt);
  return c;
}

LayerInput onCard(std::vector<size_t> writers) { return {std::move(writers), HandOver::OnCard}; }

// Places closer than a chain's: at a chain's distance the input the host
// writes for a Global4 layer three layers after another would lie where
// that one wrote its output.
constexpr uint64_t kCloserStride = 0x4000;

// Layers Global4, Single, Single, Global4, Single on cluster 0, which a
// request runs from the first on: the Single layers read on the card the
// layer before them, the first from the Global4 layer's run, which writes
// only in the global core's memory, the one the cluster's first core
// shares. The second Global4 layer, to which the host carries layer 2's
// output, writes its own where layer 1 wrote its, which layer 2 has read by
// then; the last layer reads on the card layers 3 and 2, in `last`. Each of
// the request's Single layers has one core, c00, where the first layer's
// output leaves it. A request that began at a later layer could run layer 1
// off c00 and leave the last no core where both its writers wrote, but no
// road begins a request there.
Case fromTheGlobalCore(std::string name, std::vector<LayerInput> last) {
  Case c{std::move(name), {Mode::Global4, Mode::Single, Mode::Single, Mode::Global4, Mode::Single}};
  c.layerInputs = {{kModelInput}, {onCard({0})}, {onCard({1})}, {{{2}, HandOver::HostOwnPlace}}, std::move(last)};
  c.outputsAt = {{3, 1}};
  c.stride = kCloserStride;
  return c;
}

// The file of the row loads; its requests give the lone values alone, from
// threads beside another user and in the second slot, and each layer's
// second slot is written by a core of a layer that writes that place. A
// row that fails leaves the later rows to run.
void expectLoneValuesOf(const Case& c) {
  SCOPED_TRACE(c.name);
  const ChainSpec spec = specOf(c);
  ChainCard card(spec, 2, kStepPause);
  ModelImpl* model = card.model();
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(Peer::activationLayout(*model).getSlotCount(), 2);
  expectLoneValuesThenTheSecondSlot(card, [&spec](int t) { return resultOf(spec, valuesOf(t)); });
  const std::vector<std::set<CoreId>> writers = writersIn(*model, card.acc(), 1);
  ASSERT_EQ(writers.size(), c.modes.size());
  for (size_t b = 0; b < writers.size(); ++b) {
    SCOPED_TRACE(testing::Message() << "layer " << b);
    EXPECT_FALSE(writers[b].empty()) << "no core wrote the layer's second slot";
    for (const CoreId& core : writers[b])
      EXPECT_TRUE(writesPlaceOf(spec, b, core)) << "core 0x" << std::hex << packedCoreId(core);
  }
  EXPECT_EQ(slottest::takeFaults(card.acc()), "");
}

// A Multi layer's span is measured in each core's memory, where its inputs
// and outputs lie: a layer after it has room, and the cluster's programs
// below the Single layers' places push no copy into them.
TEST(SlotCoreModes, EveryMixOfModesGivesTheLoneValuesInEveryCoreAndSlot) {
  const Case cases[] = {
      {"Single, Single on the card, the host carries to Multi", {Mode::Single, Mode::Single, Mode::Multi}},
      {"Single, Single on the card, the host carries to Global4", {Mode::Single, Mode::Single, Mode::Global4}},
      {"Single, the host carries to Multi", {Mode::Single, Mode::Multi}},
      {"Single, the host carries to Multi at the place it read from",
       {Mode::Single, Mode::Multi},
       HandOver::OnCard,
       HandOver::HostSamePlace},
      {"all Single, on the card", {Mode::Single, Mode::Single, Mode::Single}},
      {"all Single, on the card, programs just below",
       {Mode::Single, Mode::Single},
       HandOver::OnCard,
       HandOver::HostOwnPlace,
       Programs::JustBelow},
      {"Single, Single on the card, the host carries to Global4, programs just below",
       {Mode::Single, Mode::Single, Mode::Global4},
       HandOver::OnCard,
       HandOver::HostOwnPlace,
       Programs::JustBelow},
      {"Single, Single on the card, the host carries to Global4, programs far below",
       {Mode::Single, Mode::Single, Mode::Global4},
       HandOver::OnCard,
       HandOver::HostOwnPlace,
       Programs::FarBelow},
      {"Single, Single on the card, the host carries to Multi, programs far below",
       {Mode::Single, Mode::Single, Mode::Multi},
       HandOver::OnCard,
       HandOver::HostOwnPlace,
       Programs::FarBelow},
      {"Multi, the host carries to Single", {Mode::Multi, Mode::Single}},
      {"Multi, Multi on the card", {Mode::Multi, Mode::Multi}},
      {"Multi, Single on the card", {Mode::Multi, Mode::Single}, HandOver::OnCard, HandOver::OnCard},
      // A Single layer reads what the request's own run of the layer
      // before it wrote, on whichever core that ran: the Multi run wrote
      // every core's place, a Single run its own core's.
      {"Multi, Single on the card, Single on the card",
       {Mode::Multi, Mode::Single, Mode::Single},
       HandOver::OnCard,
       HandOver::OnCard},
      {"Multi, the host carries to Single at the place it read from, Single on the card",
       {Mode::Multi, Mode::Single, Mode::Single},
       HandOver::OnCard,
       HandOver::HostSamePlace},
      {"Multi, the host carries to Single, Single on the card", {Mode::Multi, Mode::Single, Mode::Single}},
      {"Global4, Single on the card", {Mode::Global4, Mode::Single}, HandOver::OnCard, HandOver::OnCard},
      {"Global4, Single on the card, Single on the card",
       {Mode::Global4, Mode::Single, Mode::Single},
       HandOver::OnCard,
       HandOver::OnCard},
      // The Global4 run writes the place of core 0 alone: the last layer
      // runs there, wherever the request's first ran.
      {"Single, the host carries to Global4, Single on the card",
       {Mode::Single, Mode::Global4, Mode::Single},
       HandOver::OnCard,
       HandOver::OnCard,
       Programs::Above,
       {HandOver::OnCard, HandOver::HostOwnPlace, HandOver::OnCard}},
      // The last layer writes again the place the second read: it never
      // runs before the second in a request, and is no writer of its.
      {"Multi, Multi on the card, the host carries to Single, which writes where the second read",
       {Mode::Multi, Mode::Multi, Mode::Single},
       HandOver::OnCard,
       HandOver::HostOwnPlace,
       Programs::Above,
       {},
       {0, 1, 0}},
      // A layer of a cluster mode writes its output where a Single layer's
      // output lay, whose reader is done, and a Single layer reads it on
      // the card: on the cores a Global4 run does not write, the older
      // layer's bytes still lie, and the reader runs on core 0. A Multi run
      // writes every core's place. Without the reuse the reader finds
      // nothing written off core 0.
      overOlder("Single, Single on the card twice, the host carries to Global4, which writes where the second wrote, "
                "Single on the card",
                5, 3, Mode::Global4, {{3, 1}}),
      overOlder("Single, Single on the card twice, the host carries to Multi, which writes where the second wrote, "
                "Single on the card",
                5, 3, Mode::Multi, {{3, 1}}),
      overOlder("Single, Single on the card twice, the host carries to Global4, Single on the card", 5, 3,
                Mode::Global4, {}),
      overOlder("Single, Single on the card, which writes where Global4 will, the host carries to Global4, Single on "
                "the card",
                4, 2, Mode::Global4, {{1, 2}}),
      overOlder("Single, Single on the card, which writes where Multi will, the host carries to Multi, Single on the "
                "card",
                4, 2, Mode::Multi, {{1, 2}}),
      fromTheGlobalCore("Global4, Single on the card twice, the host carries to Global4, which writes where the "
                        "second wrote, Single reading the fourth and the third on the card",
                        {onCard({3}), onCard({2})}),
      // The fourth layer's output lies right before the third's, in one
      // input of the last layer over both.
      fromTheGlobalCore("Global4, Single on the card twice, the host carries to Global4, which writes where the "
                        "second wrote, Single reading on the card one input over the fourth's and the third's",
                        {onCard({3, 2})}),
      // The last layer reads on the card, on the global core, what the
      // Single layer wrote in the memory it shares with c00: a request
      // from the first layer runs the Single one there.
      {"Global4, Single on the card, Global4 on the card",
       {Mode::Global4, Mode::Single, Mode::Global4},
       HandOver::OnCard,
       HandOver::OnCard},
  };
  for (const Case& c : cases) expectLoneValuesOf(c);
}

// A compiler reuses an output's memory once its readers are done, whatever
// the core modes of the two layers: layer 0 (of the first mode) is read by
// a Single layer through the host, layer 2 (of the second mode, fed by the
// host) writes its output where layer 0 wrote its own, and a Single layer
// reads it on the card. Where layer 2's run does not write a core's place,
// layer 0's bytes still lie there, and the reader never runs there after
// it: each pair of modes gives the lone values under threads beside
// another user and in the second slot.
TEST(SlotCoreModes, AnOutputOverAnOlderOneIsReadWhereItsRunWroteInEveryPairOfModes) {
  for (const Mode older : {Mode::Single, Mode::Multi, Mode::Global4})
    for (const Mode later : {Mode::Single, Mode::Multi, Mode::Global4}) {
      Case c{fmt::format("{} then {}", nameOf(older), nameOf(later)),
             {older, Mode::Single, later, Mode::Single}};
      c.layerHandOvers = {HandOver::OnCard, HandOver::HostOwnPlace, HandOver::HostOwnPlace, HandOver::OnCard};
      c.outputsAt = {{2, 0}};
      SCOPED_TRACE(c.name);
      ChainCard card(specOf(c), 2, kStepPause);
      ASSERT_NE(card.model(), nullptr);
      expectLoneValuesThenTheSecondSlot(card, [](int t) {
        std::vector<float> expected = valuesOf(t);
        for (float& v : expected) v += 4 * kScale;
        return expected;
      });
      EXPECT_EQ(slottest::takeFaults(card.acc()), "");
    }
}

// A layer that reads on the card what a layer of another mode leaves there
// needs the bytes it reads written by the one run of the writer that its
// request ran. A Single layer writes its own core's place, and a Multi
// layer reads every core's: a request would read what other requests left
// on the other cores (with another user holding core 0, every one did), so
// the file is refused at creation, naming the bundles and cores. So is a
// Single layer whose cores are not its writer's, which a request that ran
// the writer on a core of its own leaves no core. One
// Multi run writes every core's place: Multi handing over to Single on the
// card runs, and gives the lone values under threads and in the second
// slot.
TEST(SlotCoreModes, AHandOverOnTheCardThatOneRunLeavesUnwrittenIsRefused) {
  const uint64_t c01Ddr = sectionOf(zktest::kTarsaRB.name, c01, Section::DDR);
  const uint64_t c02Ddr = sectionOf(zktest::kTarsaRB.name, c02, Section::DDR);
  struct Refused {
    Case layout;
    std::string error;
  };
  const std::string tail = ". It would read on the card what its own bundles did not write.";
  const Refused refused[] = {
      {{"Single, Multi on the card", {Mode::Single, Mode::Multi}, HandOver::OnCard, HandOver::OnCard},
       fmt::format("A request that runs bundle 0 on core 0x10001 leaves bundle 1 no core to run on: on core 0x1fffe "
                   "it reads input 0 from the card at 0x{:x} on core 0x10002, which bundle 0 does not write in its "
                   "run on core 0x10001{}",
                   c01Ddr + kFirstOutput, tail)},
      {{"Single, Single on the card, Multi on the card",
        {Mode::Single, Mode::Single, Mode::Multi},
        HandOver::OnCard,
        HandOver::OnCard},
       fmt::format("A request that runs bundle 1 on core 0x10001 leaves bundle 2 no core to run on: on core 0x1fffe "
                   "it reads input 0 from the card at 0x{:x} on core 0x10002, which bundle 1 does not write in its "
                   "run on core 0x10001{}",
                   c01Ddr + kFirstOutput + kStride, tail)},
      // A Single layer whose cores are not its writer's: on core 1 it reads
      // what the writer's run there wrote, on core 2 what nobody wrote, and a
      // request that ran the writer on core 0 has neither.
      {{"Single on cores 0 and 1, Single on the card on cores 1 and 2",
        {Mode::Single, Mode::Single},
        HandOver::OnCard,
        HandOver::OnCard,
        Programs::Above,
        {},
        {},
        kLocalCores,
        {{c00, c01}, {c01, c02}}},
       fmt::format("A request that runs bundle 0 on core 0x10001 leaves bundle 1 no core to run on: on core 0x10002 "
                   "it reads input 0 from the card at 0x{:x} on core 0x10002, which bundle 0 does not write in its "
                   "run on core 0x10001; on core 0x10003 it reads input 0 from the card at 0x{:x} on core 0x10003, "
                   "which bundle 0 does not write in its run on core 0x10001{}",
                   c01Ddr + kFirstOutput, c02Ddr + kFirstOutput, tail)},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.layout.name);
    zktest::EmulatedAccelerator acc(zktest::kTarsaRB.name);
    // Another user holds core 0, as when every request read another's.
    ASSERT_TRUE(acc.card().claim(c00));
    ChainFiles files;
    zktest::LogCapture log;
    StatusCode status = StatusCode::InternalError;
    const std::unique_ptr<ModelImpl> model =
        ModelImpl::create(files.write(specOf(r.layout)), withSlots(ModelConfig{}, 2), status);
    EXPECT_EQ(model, nullptr);
    EXPECT_EQ(status, StatusCode::Model_BrokenKPX);
    EXPECT_TRUE(log.contains(spdlog::level::err, r.error)) << ::testing::PrintToString(log.messages(spdlog::level::err));
    acc.card().release(c00);
  }

  const Case runs{"Multi, Single on the card", {Mode::Multi, Mode::Single}, HandOver::OnCard, HandOver::OnCard};
  ChainCard card(specOf(runs), 2, kStepPause);
  ModelImpl* model = card.model();
  ASSERT_NE(model, nullptr);
  ASSERT_TRUE(Peer::activationLayout(*model).isSharedActivation());
  ASSERT_EQ(Peer::activationLayout(*model).getSlotCount(), 2);
  // In the second slot the Single layer reads, on whichever core runs it,
  // what the Multi run wrote there.
  expectLoneValuesThenTheSecondSlot(
      card,
      [](int t) {
        std::vector<float> expected = valuesOf(t);
        for (float& v : expected) v += 2 * kScale;
        return expected;
      },
      OtherUser::None);
  const std::vector<std::set<CoreId>> writers = writersIn(*model, card.acc(), 1);
  ASSERT_EQ(writers.size(), 2u);
  EXPECT_EQ(writers[0], std::set<CoreId>{c0g});
  EXPECT_FALSE(writers[1].empty());
  EXPECT_EQ(slottest::takeFaults(card.acc()), "");
}

}  // namespace
}  // namespace slotcoremodestest
