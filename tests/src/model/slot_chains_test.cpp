// Requests whose NPU layers hand a tensor over on the card, run from
// several threads at once: every result a request reports as OK equals what
// the same request gives alone, and the card sees no access outside the
// model's memory. The layers run as the host walks the layer graph, and,
// for a model that carries the card's executor, as one scenario on the
// global cores (chain_fixture.h). After the threads, each activation slot
// but one is held by the test, so that the requests run in the second slot
// of every core the model runs on, one core after another: the card's
// journal shows the last layer writing there, and the values are the lone
// request's.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chain_fixture.h"
#include "gc_fixture.h"
#include "graph/activation_manager.h"

namespace slotchainstest {
namespace {

using namespace chaintest;

// The values of thread t's requests: whole steps of the scale, apart from
// every other thread's, in the int8 range after every layer.
std::vector<float> valuesOf(int t) {
  std::vector<float> values(kBytes);
  for (size_t e = 0; e < values.size(); ++e)
    values[e] = static_cast<float>(static_cast<int>((e * 7 + static_cast<size_t>(t) * 11) % 61) - 30) * kScale;
  return values;
}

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
  const uint64_t offset = Peer::activationManager(model).getActivationOffset(last, 1, false);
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
// core, where the cores keep their activations apart), or, for a road that
// takes its slot on every lane at once, once with the first slot held.
void inEverySecondSlot(ActivationManager& activations, bool perLane, const std::function<void()>& request) {
  ASSERT_EQ(activations.getSlotCount(), 2);
  const size_t lanes = perLane ? activations.laneCount() : 1;
  for (size_t lane = 0; lane < lanes; ++lane) {
    SCOPED_TRACE(testing::Message() << "only the second slot of lane " << lane << " free");
    const int32_t first = activations.acquire();
    ASSERT_EQ(first, 0);
    std::vector<ActivationManager::LaneSlot> others;
    for (size_t other = 0; perLane && other < activations.laneCount(); ++other)
      if (other != lane) others.push_back(activations.acquireOnLanes({static_cast<int32_t>(other)}));
    request();
    for (const ActivationManager::LaneSlot& held : others) activations.releaseOnLane(held);
    activations.release(first);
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
  // Where nothing stays on the card between layers, the requests take no
  // slot from the manager: the watchdogs' own keep them apart.
  ActivationManager& activations = Peer::activationManager(model);
  if (activations.getSlotCount() > 1 && activations.isSharedActivation()) {
    acc.card().journal().clear();
    inEverySecondSlot(activations, perLane, [&] {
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

TEST(SlotChains, TheLayersOfARequestMeetInOneSlot) {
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
  };
  for (const ChainSpec& spec : cases) {
    SCOPED_TRACE(spec.name);
    ChainCard card(spec);
    ModelImpl* model = card.model();
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(model->runsByGC(), spec.onExecutor);
    ASSERT_EQ(Peer::activationManager(*model).getSlotCount(), spec.words == Words::None ? 1 : 2);
    const auto expected = [&spec](int t) {
      std::vector<float> values = valuesOf(t);
      for (float& v : values) v += static_cast<float>(spec.layers) * kScale;
      return values;
    };
    checkChain(*model, card.acc(), spec.cores, !spec.onExecutor,
               [&card](int t, std::vector<float>& result) { return card.infer(valuesOf(t), result); }, expected);
  }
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
  // Thread t's items: lengths of one or two rows.
  const auto itemsOf = [](int t) {
    std::vector<BatchParam> items(static_cast<size_t>(2 + t % 3));
    for (size_t i = 0; i < items.size(); ++i)
      items[i] = {static_cast<int32_t>(1 + (static_cast<size_t>(t) + i) % 2), 0, static_cast<int32_t>(i)};
    return items;
  };
  const auto rowValues = [&itemsOf](int t) {
    size_t rows = 0;
    for (const BatchParam& item : itemsOf(t)) rows += static_cast<size_t>(item.sequence_length);
    std::vector<float> values = valuesOf(t);
    values.resize(rows * kRowBytes);
    return values;
  };
  for (ChainSpec spec : cases) {
    SCOPED_TRACE(spec.name);
    spec.rows = true;
    ChainCard card(spec);
    ModelImpl* model = card.model();
    ASSERT_NE(model, nullptr);
    ASSERT_TRUE(Peer::activationManager(*model).isSharedActivation());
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
    ASSERT_TRUE(launched.model().runsByGC());
    ASSERT_EQ(Peer::activationManager(launched.model()).getSlotCount(), 2);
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
