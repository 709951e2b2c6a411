// Requests of NPU layers in a chain, whose layers hand a tensor over on the
// card or through the host, run from several threads at once on a card that
// steps its programs' writes (two runs in one activation area read each
// other's values): every result a request reports as OK equals what the
// same request gives alone, and the card sees no access outside the
// model's memory. The layers run as the
// host walks the layer graph, and, for a model that carries the card's
// executor, as one scenario on the global cores (chain_fixture.h). After
// the threads, each activation slot but one is held by the test, so that
// the requests run in the second slot of every core the model runs on, one
// core after another: the card's journal shows the last layer writing
// there, and the values are the lone request's. Requests of several
// BatchParam items show from the journal that the items of each layer ran
// in one slot of one core.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chain_fixture.h"
#include "gc_fixture.h"
#include "graph/activation_layout.h"
#include "slot_handout_peer.h"
#include "slot_requests.h"

namespace slotchainstest {
namespace {

using namespace chaintest;

constexpr int kThreads = 4;
constexpr int kRounds = 60;

struct Tally {
  int ok = 0;
  int wrong = 0;
  int failed = 0;
};

// Runs `rounds` requests on each of kThreads threads, `infer(t, result)`
// thread t's, each OK result checked against the lone one.
template <typename Infer>
Tally runConcurrently(const std::vector<std::vector<float>>& lone, Infer infer, int rounds = kRounds) {
  std::atomic<int> ok{0};
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      std::vector<float> result;
      for (int r = 0; r < rounds; ++r) {
        if (infer(t, result) != StatusCode::OK) ++failed;
        else if (result == lone[static_cast<size_t>(t)]) ++ok;
        else ++wrong;
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  return {ok.load(), wrong.load(), failed.load()};
}

// The cores on which a program wrote the last layer's output into its
// place in the second slot, by the card's journal.
std::set<CoreId> coresWhoseSecondSlotServed(ModelImpl& model, zktest::EmulatedAccelerator& acc) {
  const std::vector<kpx::Bundle>& bundles = Peer::placedBundles(model);
  const auto last = static_cast<int32_t>(bundles.size() - 1);
  const uint64_t offset = Peer::activationLayout(model).getActivationOffset(last, 1, false);
  std::set<CoreId> cores;
  for (const kpx::Output& output : bundles.back().getOutputs()) {
    for (const kpx::Target& target : output.targets) {
      emu::EventFilter filter;
      filter.kind = emu::EventKind::Write;
      filter.address = target.address + offset;
      for (const emu::Event& event : acc.card().journal().select(filter))
        if (event.origin != emu::Origin::Host)
          cores.insert({static_cast<Cluster>(target.placementCluster()), static_cast<Core>(target.placementCore())});
    }
  }
  return cores;
}

// Runs `request` while the test holds every activation slot but the second
// one of a lane, so that it can run there only: each lane in turn (each
// core, where the cores keep their activations apart: lane k is the memory
// of cores[k]), or, for a road that takes its slot on every lane at once,
// once with the first slot held. Another user holds the other lanes' cores
// meanwhile: a request is granted the first free core, and would wait there
// for the test's slots.
void inEverySecondSlot(SlotHandout& handout, zktest::EmulatedAccelerator& acc, const std::vector<CoreId>& cores,
                       bool perLane, const std::function<void()>& request) {
  const size_t lanes = perLane ? SlotHandoutTestPeer::lanes(handout) : 1;
  if (perLane) {
    ASSERT_EQ(lanes, cores.size());
  }
  for (size_t lane = 0; lane < lanes; ++lane) {
    SCOPED_TRACE(testing::Message() << "only the second slot of lane " << lane << " free");
    std::vector<SlotHandout::Slot> held;
    std::vector<CoreId> others;
    const std::optional<SlotHandout::Slot> first = handout.take({{}, 0, false});
    ASSERT_TRUE(first);
    held.push_back(*first);
    for (size_t other = 0; perLane && other < lanes; ++other) {
      if (other == lane) continue;
      const std::optional<SlotHandout::Slot> second =
          handout.take({{SlotHandout::lane(other)}, SlotHandout::kAnySlot, false});
      ASSERT_TRUE(second);
      held.push_back(*second);
      others.push_back(cores[other]);
    }
    {
      const zktest::HeldByAnotherUser claimed(acc.card(), others);
      ASSERT_TRUE(claimed.held());
      request();
    }
    for (const SlotHandout::Slot& slot : held) handout.giveBack(slot);
  }
}

void expectNoFaults(zktest::EmulatedAccelerator& acc) {
  for (const emu::AccessFault& fault : acc.takeFaults())
    ADD_FAILURE() << (fault.write ? "write" : "read") << " 0x" << std::hex << fault.address << "+0x" << fault.size
                  << ": " << fault.reason;
}

// The lone results of every thread's request, the threads' requests beside
// each other, then each in every second slot: all give the lone values.
void checkChain(ModelImpl& model, zktest::EmulatedAccelerator& acc, const std::vector<CoreId>& cores, bool perLane,
                const std::function<StatusCode(int, std::vector<float>&)>& infer,
                const std::function<std::vector<float>(int)>& expected, int rounds = kRounds) {
  std::vector<std::vector<float>> lone;
  for (int t = 0; t < kThreads; ++t) {
    std::vector<float> result;
    ASSERT_EQ(infer(t, result), StatusCode::OK);
    ASSERT_EQ(result, expected(t));
    lone.push_back(result);
  }
  const Tally tally = runConcurrently(lone, infer, rounds);
  EXPECT_EQ(tally.wrong, 0) << tally.ok << " right";
  EXPECT_EQ(tally.failed, 0);
  {
    // Another user takes the model's cores one after another meanwhile.
    const slottest::AnotherUser another(acc.card(), cores);
    const Tally beside = runConcurrently(lone, infer, std::max(rounds / 4, 1));
    EXPECT_EQ(beside.wrong, 0) << beside.ok << " right beside another user";
    EXPECT_EQ(beside.failed, 0) << "beside another user";
  }
  if (Peer::activationLayout(model).getSlotCount() > 1) {
    acc.card().journal().clear();
    inEverySecondSlot(Peer::slotHandout(model), acc, cores, perLane, [&] {
      for (int t = 0; t < kThreads; ++t) {
        std::vector<float> result;
        EXPECT_EQ(infer(t, result), StatusCode::OK);
        EXPECT_EQ(result, lone[static_cast<size_t>(t)]);
      }
    });
    EXPECT_EQ(coresWhoseSecondSlotServed(model, acc), std::set<CoreId>(cores.begin(), cores.end()));
  }
  expectNoFaults(acc);
}

// The spec with its Single layers' programs where `programs` says.
ChainSpec withPrograms(ChainSpec spec, Programs programs) {
  spec.programs = programs;
  return spec;
}

// With the programs in the pages just below the first input, or far below
// it, the second slot lies past them and past every place of slot 0, in
// each core's memory.
TEST(SlotChains, TheLayersOfARequestMeetInOneSlot) {
  const std::vector<CoreId> fourCores{c00, c01, c02, c03};
  const ChainSpec cases[] = {
      {"tarsa-rb, fixed, split words", zktest::kTarsaRB, false, Words::Split},
      {"tarsa-rb, fixed, one word", zktest::kTarsaRB, false, Words::Whole},
      {"tarsa-rb, fixed, three layers", zktest::kTarsaRB, false, Words::Split, 3},
      {"tarsa-rb, fixed, one slot", zktest::kTarsaRB, false, Words::None},
      {"tarsa-rb, relocatable, one slot", zktest::kTarsaRB, true, Words::None},
      {"tarsa-rb, fixed, four cores", zktest::kTarsaRB, false, Words::Split, 2, false, {c00, c01, c10, c11}},
      {"tarsa-rb, fixed, four cores, memory reused through the host", zktest::kTarsaRB, false, Words::Split, 2, false,
       {c00, c01, c10, c11}, HandOver::HostSamePlace},
      {"bellmir-ra, fixed, split words", zktest::kBellmirRA, false, Words::Split},
      {"bellmir-rb, fixed, one word", zktest::kBellmirRB, false, Words::Whole, 3},
      {"bellmir-ra, relocatable, one slot", zktest::kBellmirRA, true, Words::None},
      {"tarsa-rb, relocatable, split words", zktest::kTarsaRB, true, Words::Split},
      {"tarsa-rb, relocatable, one word, three layers", zktest::kTarsaRB, true, Words::Whole, 3},
      {"bellmir-ra, relocatable, split words", zktest::kBellmirRA, true, Words::Split},
      {"bellmir-rb, relocatable, one word", zktest::kBellmirRB, true, Words::Whole},
      {"tarsa-rb, relocatable, on the executor", zktest::kTarsaRB, true, Words::Split, 2, true},
      {"tarsa-rb, relocatable, one word, on the executor", zktest::kTarsaRB, true, Words::Whole, 3, true},
      withPrograms({"tarsa-rb, fixed, programs just below", zktest::kTarsaRB, false, Words::Split, 1},
                   Programs::JustBelow),
      withPrograms({"tarsa-rb, fixed, one word, three layers, programs just below", zktest::kTarsaRB, false,
                    Words::Whole, 3},
                   Programs::JustBelow),
      withPrograms({"tarsa-rb, fixed, programs far below", zktest::kTarsaRB, false, Words::Split},
                   Programs::FarBelow),
      withPrograms({"tarsa-rb, fixed, four cores, programs just below", zktest::kTarsaRB, false, Words::Split, 2,
                    false, fourCores},
                   Programs::JustBelow),
      withPrograms({"tarsa-rb, fixed, four cores of two clusters, programs far below", zktest::kTarsaRB, false,
                    Words::Whole, 2, false, {c00, c01, c10, c11}},
                   Programs::FarBelow),
      withPrograms({"tarsa-rb, fixed, four cores, memory reused through the host, programs just below",
                    zktest::kTarsaRB, false, Words::Split, 2, false, fourCores, HandOver::HostSamePlace},
                   Programs::JustBelow),
      withPrograms({"bellmir-ra, fixed, split words, programs just below", zktest::kBellmirRA, false, Words::Split},
                   Programs::JustBelow),
      withPrograms({"bellmir-rb, fixed, one word, programs far below", zktest::kBellmirRB, false, Words::Whole, 3},
                   Programs::FarBelow),
  };
  for (const ChainSpec& spec : cases) {
    SCOPED_TRACE(spec.name);
    ChainCard card(spec, 2, kStepPause);
    ModelImpl* model = card.model();
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(model->runsByGC(), spec.onExecutor);
    ASSERT_EQ(Peer::activationLayout(*model).getSlotCount(), spec.words == Words::None ? 1 : 2);
    const auto expected = [&spec](int t) {
      std::vector<float> values = valuesOf(t);
      for (float& v : values) v += static_cast<float>(spec.layers) * kScale;
      return values;
    };
    checkChain(*model, card.acc(), spec.cores, !spec.onExecutor,
               [&card](int t, std::vector<float>& result) { return card.infer(valuesOf(t), result); }, expected);
  }
}

// A layer whose program takes no offset word reads and writes its compiled
// places in every slot: the requests whose holds run it keep to slot 0 (a
// request whose layers hand over on the card holds one slot for all of
// them, and so does one on the executor), and the model keeps its second
// slot for the others. Threads on a stepping card get the lone values.
TEST(SlotChains, ALayerWithoutOffsetWordsKeepsTheRequestsThatRunItToSlotZero) {
  struct Case {
    ChainSpec spec;
    std::vector<Words> layerWords;
    std::vector<kpx::CoreMode> modes{};
  };
  const Case cases[] = {
      {{"tarsa-rb, fixed, on the card, the middle layer", zktest::kTarsaRB, false, Words::Split, 3},
       {Words::Split, Words::None, Words::Split}},
      {{"tarsa-rb, fixed, four cores, on the card, the first layer", zktest::kTarsaRB, false, Words::Whole, 2, false,
        {c00, c01, c10, c11}},
       {Words::None, Words::Whole}},
      {{"tarsa-rb, fixed, the host carries to a place of its own, the last layer", zktest::kTarsaRB, false,
        Words::Split, 2, false, {c00, c01}, HandOver::HostOwnPlace},
       {Words::Split, Words::None}},
      {{"bellmir-ra, fixed, one word, the last layer", zktest::kBellmirRA, false, Words::Whole, 2},
       {Words::Whole, Words::None}},
      {{"tarsa-rb, relocatable, the last layer", zktest::kTarsaRB, true, Words::Split, 2},
       {Words::Split, Words::None}},
      {{"tarsa-rb, relocatable, on the executor, the first layer", zktest::kTarsaRB, true, Words::Split, 2, true},
       {Words::None, Words::Split}},
      {{"tarsa-rb, Single then Single on the card, the host carries to Multi, the Multi layer", zktest::kTarsaRB,
        false, Words::Split, 3, false, {c00, c01, c02, c03}},
       {Words::Split, Words::Split, Words::None},
       {kpx::CoreMode::Single, kpx::CoreMode::Single, kpx::CoreMode::Multi}},
  };
  for (const Case& c : cases) {
    ChainSpec spec = c.spec;
    spec.layerWords = c.layerWords;
    spec.modes = c.modes;
    SCOPED_TRACE(spec.name);
    ChainCard card(spec, 2, kStepPause);
    ModelImpl* model = card.model();
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(model->runsByGC(), spec.onExecutor);
    ASSERT_EQ(Peer::activationLayout(*model).getSlotCount(), 2);
    std::vector<std::vector<float>> lone;
    const auto infer = [&card](int t, std::vector<float>& result) { return card.infer(valuesOf(t), result); };
    for (int t = 0; t < kThreads; ++t) {
      std::vector<float> expected = valuesOf(t);
      for (float& v : expected) v += static_cast<float>(spec.layers) * kScale;
      std::vector<float> result;
      ASSERT_EQ(infer(t, result), StatusCode::OK);
      ASSERT_EQ(result, expected);
      lone.push_back(expected);
    }
    const Tally tally = runConcurrently(lone, infer);
    EXPECT_EQ(tally.wrong, 0) << tally.ok << " right";
    EXPECT_EQ(tally.failed, 0);
    expectNoFaults(card.acc());
  }
}

// Thread t's items: two to four of one or two rows each.
std::vector<BatchParam> itemsOf(int t) {
  std::vector<BatchParam> items(static_cast<size_t>(2 + t % 3));
  for (size_t i = 0; i < items.size(); ++i)
    items[i] = {static_cast<int32_t>(1 + (static_cast<size_t>(t) + i) % 2), 0, static_cast<int32_t>(i)};
  return items;
}

// Thread t's values, as many rows as its items bring.
std::vector<float> rowValues(int t) {
  size_t rows = 0;
  for (const BatchParam& item : itemsOf(t)) rows += static_cast<size_t>(item.sequence_length);
  std::vector<float> values = valuesOf(t);
  values.resize(rows * kRowBytes);
  return values;
}

// A request of several BatchParam items on a chain of rows whose layers hand
// over on the card: each item runs each layer once, on its own rows, and
// the items of a request run their layers on one core, where the first
// layer left the rows the second reads. Each thread's requests have two to
// four items.
TEST(SlotChains, TheItemsOfARequestRunItsLayersOnOneCore) {
  const ChainSpec cases[] = {
      {"tarsa-rb, two cores", zktest::kTarsaRB, false, Words::Split, 2, false, {c00, c01}},
      {"tarsa-rb, four cores, one word", zktest::kTarsaRB, false, Words::Whole, 2, false, {c00, c01, c10, c11}},
      {"tarsa-rb, four cores, three layers", zktest::kTarsaRB, false, Words::Split, 3, false, {c00, c01, c10, c11}},
      {"bellmir-ra", zktest::kBellmirRA, false, Words::Split},
      {"bellmir-rb, one word", zktest::kBellmirRB, false, Words::Whole},
  };
  for (ChainSpec spec : cases) {
    SCOPED_TRACE(spec.name);
    spec.rows = true;
    ChainCard card(spec, 2, kStepPause);
    ModelImpl* model = card.model();
    ASSERT_NE(model, nullptr);
    ASSERT_TRUE(Peer::activationLayout(*model).isSharedActivation());
    const auto expected = [&](int t) {
      std::vector<float> values = rowValues(t);
      for (float& v : values) v += static_cast<float>(spec.layers) * kScale;
      return values;
    };
    // Each request runs two to four items a layer: fewer rounds meet as
    // often.
    checkChain(
        *model, card.acc(), spec.cores, true,
        [&](int t, std::vector<float>& result) { return card.inferRows(rowValues(t), itemsOf(t), result); }, expected,
        kRounds / 3);
  }
}

// Where the card's journal shows the items of one request run a layer: the
// core and slot whose copy of the layer's output each item's rows were
// written into by a program after event `mark`, the host having written the
// layer's input into that copy and read its output from there. A layer
// whose items ran apart, or whose host transfers missed them, fails the
// test and gives nothing.
struct RanIn {
  CoreId core;
  int32_t slot = -1;
  bool operator==(const RanIn&) const = default;
};

void PrintTo(const RanIn& ran, std::ostream* out) {
  *out << "slot " << ran.slot << " of core 0x" << std::hex << packedCoreId(ran.core) << std::dec;
}

std::vector<std::optional<RanIn>> whereTheItemsRan(ModelImpl& model, zktest::EmulatedAccelerator& acc,
                                                   const std::vector<BatchParam>& items, uint64_t mark) {
  const std::vector<kpx::Bundle>& bundles = Peer::placedBundles(model);
  const ActivationLayout& activations = Peer::activationLayout(model);
  const std::vector<emu::Event> events =
      acc.card().journal().select({.after = mark});
  const auto holds = [](const emu::Event& event, uint64_t address) {
    return event.address <= address && address < event.address + event.size;
  };
  std::vector<std::optional<RanIn>> layers;
  for (size_t b = 0; b < bundles.size(); ++b) {
    SCOPED_TRACE(testing::Message() << "layer " << b);
    const auto bundle = static_cast<int32_t>(b);
    std::optional<RanIn> where;
    const auto& outs = bundles[b].getOutputs().front().targets;
    const auto& ins = bundles[b].getInputs().front().targets;
    for (size_t t = 0; t < outs.size(); ++t) {
      const CoreId core{static_cast<Cluster>(outs[t].placementCluster()), static_cast<Core>(outs[t].placementCore())};
      for (int32_t slot = 0; slot < activations.getSlotCount(); ++slot) {
        const uint64_t out = outs[t].address + activations.getActivationOffset(bundle, slot, false);
        const uint64_t in = ins[t].address + activations.getActivationOffset(bundle, slot, true);
        size_t written = 0;
        uint64_t row = 0;
        for (const BatchParam& item : items) {
          const uint64_t at = out + row * kRowBytes;
          const uint64_t size = static_cast<uint64_t>(item.sequence_length) * kRowBytes;
          written += static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const emu::Event& event) {
            return event.kind == emu::EventKind::Write && event.origin == emu::Origin::Program &&
                   event.byCore == core && event.address == at && event.size == size;
          }));
          row += static_cast<uint64_t>(item.sequence_length);
        }
        if (written == 0) continue;
        EXPECT_EQ(written, items.size())
            << "of the items wrote their rows in slot " << slot << " of core 0x" << std::hex << packedCoreId(core);
        EXPECT_FALSE(where.has_value()) << "the items ran in more than one slot or core";
        const bool hostWrote = std::any_of(events.begin(), events.end(), [&](const emu::Event& event) {
          return event.kind == emu::EventKind::Write && event.origin != emu::Origin::Program && holds(event, in);
        });
        const bool hostRead = std::any_of(events.begin(), events.end(), [&](const emu::Event& event) {
          return event.kind == emu::EventKind::Read && event.origin != emu::Origin::Program && holds(event, out);
        });
        EXPECT_TRUE(hostWrote) << "the layer's input was not written where its items read it";
        EXPECT_TRUE(hostRead) << "the layer's output was not read where its items wrote it";
        if (written == items.size() && hostWrote && hostRead) where = RanIn{core, slot};
      }
    }
    EXPECT_TRUE(where.has_value()) << "no core and slot holds the items' rows";
    layers.push_back(where);
  }
  return layers;
}

// A request of several BatchParam items on a chain of rows whose layers
// hand their tensors over through the host: the items share the layer's
// input and output buffers (the first run writes the input, the last one
// reads the output), so all of them run each layer on one core, in one
// slot, whatever the cores, threads and slots. The card's journal shows
// where each lone request's items ran; requests of one and of four threads
// at once give the lone values; and with every slot but the second of one
// core held, on each core in turn, the items run there.
TEST(SlotChains, TheItemsOfARequestMeetInOneSlotOfOneCoreWhenTheHostCarriesTheLayers) {
  const ChainSpec cases[] = {
      {"tarsa-rb, one core, own place", zktest::kTarsaRB, false, Words::Split, 2, false, {c00},
       HandOver::HostOwnPlace},
      {"tarsa-rb, one core, one address", zktest::kTarsaRB, false, Words::Whole, 2, false, {c00},
       HandOver::HostSamePlace},
      {"tarsa-rb, two cores, own place", zktest::kTarsaRB, false, Words::Split, 2, false, {c00, c01},
       HandOver::HostOwnPlace},
      {"tarsa-rb, two cores, one address", zktest::kTarsaRB, false, Words::Split, 2, false, {c00, c01},
       HandOver::HostSamePlace},
      {"tarsa-rb, two cores, one slot", zktest::kTarsaRB, false, Words::None, 2, false, {c00, c01},
       HandOver::HostOwnPlace},
      {"tarsa-rb, four cores, own place", zktest::kTarsaRB, false, Words::Whole, 2, false, {c00, c01, c10, c11},
       HandOver::HostOwnPlace},
      {"tarsa-rb, four cores, one address", zktest::kTarsaRB, false, Words::Split, 3, false, {c00, c01, c10, c11},
       HandOver::HostSamePlace},
      {"bellmir-ra, own place", zktest::kBellmirRA, false, Words::Split, 2, false, {c00}, HandOver::HostOwnPlace},
      {"bellmir-rb, one address", zktest::kBellmirRB, false, Words::Whole, 2, false, {c00}, HandOver::HostSamePlace},
  };
  for (ChainSpec spec : cases) {
    SCOPED_TRACE(spec.name);
    spec.rows = true;
    ChainCard card(spec, 2, kStepPause);
    ModelImpl* model = card.model();
    ASSERT_NE(model, nullptr);
    ActivationLayout& activations = Peer::activationLayout(*model);
    ASSERT_FALSE(activations.isSharedActivation());
    ASSERT_EQ(activations.getSlotCount(), spec.words == Words::None ? 1 : 2);
    emu::Journal& journal = card.acc().card().journal();
    const auto lastEvent = [&journal] {
      const std::optional<emu::Event> last = journal.last({});
      return last ? last->seq : 0;
    };
    const auto infer = [&](int t, std::vector<float>& result) {
      return card.inferRows(rowValues(t), itemsOf(t), result);
    };
    std::vector<std::vector<float>> lone;
    for (int t = 0; t < kThreads; ++t) {
      SCOPED_TRACE(testing::Message() << "alone, thread " << t << "'s request");
      std::vector<float> expected = rowValues(t);
      for (float& v : expected) v += static_cast<float>(spec.layers) * kScale;
      const uint64_t mark = lastEvent();
      std::vector<float> result;
      ASSERT_EQ(infer(t, result), StatusCode::OK);
      EXPECT_EQ(result, expected);
      for (const std::optional<RanIn>& layer : whereTheItemsRan(*model, card.acc(), itemsOf(t), mark))
        EXPECT_TRUE(layer.has_value());
      lone.push_back(expected);
    }
    for (const int threads : {1, kThreads}) {
      SCOPED_TRACE(testing::Message() << threads << " thread(s)");
      std::atomic<int> wrong{0}, failed{0};
      std::vector<std::thread> workers;
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
          std::vector<float> result;
          for (int r = 0; r < kRounds / 3; ++r) {
            if (infer(t, result) != StatusCode::OK) ++failed;
            else if (result != lone[static_cast<size_t>(t)]) ++wrong;
          }
        });
      }
      for (std::thread& worker : workers) worker.join();
      EXPECT_EQ(wrong.load(), 0) << "of " << threads * kRounds / 3;
      EXPECT_EQ(failed.load(), 0);
    }
    // Only the last slot of one core free at a time: each request's items
    // run there, and give the lone values.
    const int32_t last = activations.getSlotCount() - 1;
    SlotHandout& handout = Peer::slotHandout(*model);
    ASSERT_EQ(SlotHandoutTestPeer::lanes(handout), spec.cores.size());
    for (const CoreId& core : spec.cores) {
      SCOPED_TRACE(testing::Message() << "only slot " << last << " of core 0x" << std::hex << packedCoreId(core)
                                      << " free");
      // Another user holds the other cores: the request is granted this
      // one.
      std::vector<SlotHandout::Slot> held;
      std::vector<CoreId> others;
      for (size_t lane = 0; lane < spec.cores.size(); ++lane) {
        const bool free = spec.cores[lane] == core;
        for (int32_t slot = 0; slot < (free ? last : activations.getSlotCount()); ++slot) {
          const std::optional<SlotHandout::Slot> taken =
              handout.take({{SlotHandout::lane(lane)}, SlotHandout::kAnySlot, false});
          ASSERT_TRUE(taken);
          held.push_back(*taken);
        }
        if (!free) others.push_back(spec.cores[lane]);
      }
      {
        const zktest::HeldByAnotherUser claimed(card.acc().card(), others);
        ASSERT_TRUE(claimed.held());
        for (int t = 0; t < kThreads; ++t) {
          const uint64_t mark = lastEvent();
          std::vector<float> result;
          EXPECT_EQ(infer(t, result), StatusCode::OK);
          EXPECT_EQ(result, lone[static_cast<size_t>(t)]);
          for (const std::optional<RanIn>& layer : whereTheItemsRan(*model, card.acc(), itemsOf(t), mark))
            EXPECT_EQ(layer, (RanIn{core, last}));
        }
      }
      for (const SlotHandout::Slot& slot : held) handout.giveBack(slot);
    }
    expectNoFaults(card.acc());
  }
}

// The executor's own test models, whose programs carry the RMEM writes the
// road patches: a fixed-address chain of Single or Global4 layers.
TEST(SlotChains, TheExecutorRunsEveryLayerOfARequestInItsSlot) {
  struct Case {
    const char* name;
    gctest::GcModelSpec spec;
    // The cores the last layer's output names.
    std::vector<CoreId> servedCores{c00};
  };
  gctest::GcModelSpec threeLayers;
  threeLayers.layers = 3;
  gctest::GcModelSpec global4;
  global4.mode = kpx::CoreMode::Global4;
  global4.cores = kTarsaCluster0;
  // Only tarsa cards start the executor.
  const Case cases[] = {{"Single, two layers", {}},
                        {"Single, three layers", threeLayers},
                        {"Global4, two layers", global4, {c0g}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gctest::LaunchedGcModel launched(c.spec, 2);
    launched.card().setStepping(kStepPause);
    ASSERT_TRUE(launched.model().runsByGC());
    ASSERT_EQ(Peer::activationLayout(launched.model()).getSlotCount(), 2);
    const auto infer = [&launched](int t, std::vector<float>& result) {
      std::vector<NDArray<float>> outputs;
      const StatusCode status = launched.infer(gctest::LaunchedGcModel::request(static_cast<float>(t)), outputs);
      result.clear();
      if (status == StatusCode::OK && outputs.size() == 1)
        result.assign(outputs[0].data(), outputs[0].data() + outputs[0].size());
      return status;
    };
    const auto expected = [&c](int t) {
      const std::vector<NDArray<float>> inputs = gctest::LaunchedGcModel::request(static_cast<float>(t));
      std::vector<float> values(inputs[0].data(), inputs[0].data() + inputs[0].size());
      for (float& v : values) v += static_cast<float>(c.spec.layers) * gctest::kScale;
      return values;
    };
    // The executor's road takes its slot on every core at once.
    checkChain(launched.model(), launched.acc(), c.servedCores, false, infer, expected);
  }
}

}  // namespace
}  // namespace slotchainstest
