// Requests beside each other in both activation slots, on every road that
// runs one NPU layer: the layer itself (infer), NPU-layout buffers, NPU
// data on the host and on the card, and pinned memory, each alone and all
// of them at once on one model. The models have two activation slots: a
// fixed-address one whose one RMEM word moves its whole activation area,
// and relocatable ones whose RMEM words move input and output apart; their
// card programs read those words as compiled ones do, and keep an inner
// activation in their activation area between two layers. The card steps
// its programs (each write lands as it is made, with a pause after it), so
// two runs in one activation area at once read each other's inner values.
// Each road runs its requests alone first, then on several threads at once
// with batches of one to four where the road takes them: every result that
// comes back OK equals the lone request's, which equals what the card
// program makes of the input, and the card records no access outside the
// memory it handed out. One request per core with slot 0 held shows from
// the card's journal that the second slot serves the road on every core.
// Runs on NPU data on the card and on pinned memory always run in slot 0's
// area (their addresses name it): they hold slot 0 while they run, and the
// values of on-card runs beside other requests on two cores show that they
// do. A relocatable model without activation offsets has slot 0 alone, a
// copy per core, which every run holds while it runs.
// ThreadSanitizer runs this program.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "add_one_model.h"
#include "card_program.h"
#include "emu/journal.h"
#include "emu/programs.h"
#include "graph/activation_layout.h"
#include "emulated_card.h"
#include "infer_fixture.h"
#include "npu_data_fixture.h"
#include "pinned_fixture.h"
#include "program_gate.h"
#include "slot_requests.h"

namespace slotroads {
namespace {

using namespace quenlark;
using namespace modeltest;
using slottest::Outcome;
using zktest::Hardware;

constexpr kpx::Shape3 kShape{2, 4, 64};
constexpr size_t kItem = 2 * 4 * 64;
const std::vector<int64_t> kItemShape{kShape[0], kShape[1], kShape[2]};
// The fixed-address model's RMEM word of its activation offset.
constexpr uint32_t kActivationWord = 12;
constexpr int kThreads = 4;
// Per thread and road: a few dozen requests, enough to meet the other
// threads' in both slots many times over.
constexpr int kRequestsPerThread = 12;
// The pause after each write of a stepping card's program: long enough for
// a run on another core to write in between.
constexpr std::chrono::microseconds kStepPause{100};

// Relocatable models name their input and output activation offsets in
// RMEM words (two slots), or none (one slot, at the compiled placement).
enum class Placement : uint8_t { Fixed, Relocatable, RelocatableOneSlot };

// One request of a road: the model, the input values of its items (HWC,
// item after item) and the number of items.
using Road = std::function<Outcome(ModelImpl&, zktest::EmulatedAccelerator&, const std::vector<float>&, int64_t)>;

// A model of one int8 input and one int8 output of kShape with two
// activation slots, launched on its own emulated card whose cores run the
// model's program, one move at a time.
class SlotModel : public slottest::LaunchedModel {
 public:
  SlotModel(const Hardware& hardware, Placement placement, const std::vector<CoreId>& cores)
      : LaunchedModel(hardware), placement_(placement), cores_(cores) {
    const std::string path = placement == Placement::Fixed ? writeFixed(hardware, cores) : writeRelocatable(hardware);
    launch(path, withSlots(singleConfig(cores), 2), program(), kStepPause);
  }

  const std::vector<CoreId>& cores() const { return cores_; }
  ActivationLayout& activations() { return Peer::activationLayout(model()); }
  SlotHandout& slots() { return Peer::slotHandout(model()); }
  int32_t slotCount() const { return Peer::activationLayout(model()).getSlotCount(); }

  // What each core runs: the interpreter of the relocatable model's
  // instruction words, or the fixed model's program at the addresses where
  // the launch placed its bundle, read at each run.
  emu::Program program() {
    if (placement_ != Placement::Fixed) return emu::programs::interpreter();
    return [this](emu::ProgramContext& context) {
      return infertest::runCardProgram(Peer::indexTables(model()).operation(0), Peer::placedBundles(model())[0],
                                       context);
    };
  }

  // Whether the card's journal, after event `after`, shows the core's
  // program writing an item's output into the slot's copy of its output.
  bool wroteOutputIn(CoreId core, int32_t slot, uint64_t after) {
    const uint64_t offset = activations().getActivationOffset(0, slot, false);
    const std::vector<kpx::Target>& targets = Peer::placedBundles(model())[0].getOutputs()[0].targets;
    std::vector<uint64_t> starts;
    for (const kpx::Target& target : targets)
      if (infertest::placedOn(target, core)) starts.push_back(target.address + offset);
    // A relocated model's copies for each core share one output.
    if (starts.empty() && !targets.empty()) starts.push_back(targets.front().address + offset);
    const std::vector<emu::Event> writes =
        acc().card().journal().select({.kind = emu::EventKind::Write, .origin = emu::Origin::Program, .after = after});
    return std::any_of(writes.begin(), writes.end(), [&](const emu::Event& event) {
      return event.byCore == core && std::any_of(starts.begin(), starts.end(), [&](uint64_t start) {
               return event.address < start + kItem && start < event.address + event.size;
             });
    });
  }

  // User values of `batch` items that the scales carry exactly, different
  // for each seed.
  std::vector<float> values(int seed, int64_t batch) const {
    std::vector<float> all;
    for (int64_t item = 0; item < batch; ++item) {
      if (placement_ != Placement::Fixed) {
        const std::vector<float> one = npudatatest::itemValues(seed * 5 + static_cast<int>(item));
        all.insert(all.end(), one.begin(), one.end());
        continue;
      }
      for (size_t e = 0; e < kItem; ++e)
        all.push_back(static_cast<float>(static_cast<int>((e * 7 + static_cast<size_t>(seed * 5 + item)) % 41) - 20));
    }
    return all;
  }

  // What the card's program makes of them.
  std::vector<float> expected(const std::vector<float>& values) const {
    if (placement_ != Placement::Fixed) return npudatatest::expectedOf(values);
    infertest::Request request;
    request.values = {values};
    return infertest::expectedOutput(Peer::indexTables(model()).operation(0), request, infertest::Users::Float,
                                     MemoryFormat::HWC);
  }

 private:
  // The inference fixture's bundle in each core's own memory, with an RMEM
  // word of its activation offset: two slots, the second past the model's
  // sections.
  std::string writeFixed(const Hardware& hardware, const std::vector<CoreId>& cores) {
    infertest::ModelSpec spec;
    spec.hardware = hardware;
    spec.cores = cores;
    spec.shape = kShape;
    kpx::Bundle bundle = infertest::inferBundle(spec);
    bundle.setRmemIds({{kpx::RmemType::DramActivationOffset, kActivationWord, 1.0f, 0.0f}});
    return files().write(modelFor(hardware, {bundle}));
  }
  // The add-one model with an inner activation, with RMEM words of its
  // input and output offsets or without, copied at launch for each core.
  std::string writeRelocatable(const Hardware& hardware) {
    const zktest::AddOneVariant variant{.shape = kShape,
                                        .inputScale = npudatatest::kInputScale,
                                        .outputScale = npudatatest::kOutputScale,
                                        .activationOffsets = placement_ == Placement::Relocatable,
                                        .innerActivation = true};
    const kpx::Model file = zktest::addOneModel(hardware.name, hardware.version, {variant}, files().directory());
    EXPECT_FALSE(file.getBundles().empty()) << "the add-one model's payloads were not written";
    return files().write(file);
  }

  Placement placement_;
  std::vector<CoreId> cores_;
  zktest::ScopedEnv noGlobalCore_{"ZKRUNTIME_DEV_GLOBAL_CORE_SCHEDULING", std::nullopt};
};

// A road and the largest batch it takes.
struct RoadSpec {
  Road road;
  int64_t maxBatch = 1;
};

// The requests of one thread: seeds 0 to kRequestsPerThread - 1, each
// thread starting elsewhere, with batches of one to maxBatch.
std::vector<std::pair<int, int64_t>> planFor(int thread, int64_t maxBatch) {
  std::vector<std::pair<int, int64_t>> plan;
  for (int r = 0; r < kRequestsPerThread; ++r) {
    const int seed = (r + 3 * thread) % kRequestsPerThread;
    plan.push_back({seed, 1 + seed % maxBatch});
  }
  return plan;
}

// Runs the requests of each road alone, then on kThreads threads at once,
// thread t on road t modulo their number: each lone result is what the
// program makes of the input (whatever the road), each concurrent one
// equals the lone one, and the card saw nothing amiss.
void runRoads(SlotModel& subject, const std::vector<RoadSpec>& roads) {
  std::map<std::pair<int, int64_t>, std::vector<float>> lone;
  for (const RoadSpec& spec : roads) {
    for (const auto& [seed, batch] : planFor(0, spec.maxBatch)) {
      SCOPED_TRACE(testing::Message() << "alone: seed " << seed << ", batch " << batch);
      const std::vector<float> values = subject.values(seed, batch);
      const Outcome outcome = spec.road(subject.model(), subject.acc(), values, batch);
      ASSERT_EQ(outcome.status, StatusCode::OK) << statusCodeToString(outcome.status);
      ASSERT_EQ(outcome.values, subject.expected(values));
      lone[{seed, batch}] = outcome.values;
    }
  }
  EXPECT_EQ(slottest::takeFaults(subject.acc()), "") << "faults of the lone requests";

  const auto requestOf = [&](int t, int r) {
    const RoadSpec& spec = roads[static_cast<size_t>(t) % roads.size()];
    return std::make_pair(&spec, planFor(t, spec.maxBatch)[static_cast<size_t>(r)]);
  };
  slottest::expectLoneValuesBeside(
      kThreads, kRequestsPerThread,
      [&](int t, int r) {
        const auto [spec, request] = requestOf(t, r);
        return spec->road(subject.model(), subject.acc(), subject.values(request.first, request.second),
                          request.second);
      },
      [&](int t, int r) -> const std::vector<float>& { return lone.at(requestOf(t, r).second); },
      [&](int t, int r) {
        const auto request = requestOf(t, r).second;
        return fmt::format("seed {}, batch {}", request.first, request.second);
      });
  EXPECT_EQ(slottest::takeFaults(subject.acc()), "") << "faults of the concurrent requests";
}

// The roads that take batches.
std::vector<int64_t> dimsOf(int64_t batch) { return {batch, kShape[0], kShape[1], kShape[2]}; }

Outcome throughLayer(ModelImpl& model, zktest::EmulatedAccelerator&, const std::vector<float>& values,
                     int64_t batch) {
  return slottest::throughLayer(model, values, dimsOf(batch));
}

Outcome throughBuffers(ModelImpl& model, zktest::EmulatedAccelerator&, const std::vector<float>& values,
                       int64_t batch) {
  return slottest::throughBuffers(model, 0, values, dimsOf(batch));
}

// NPU data of one item: on the host, or on the card (the input moved there
// from the host, the output made there).
Outcome throughNPUData(ModelImpl& model, zktest::EmulatedAccelerator& acc, const std::vector<float>& values,
                       bool onCard) {
  const std::vector<int64_t> shape{1, kShape[0], kShape[1], kShape[2]};
  Outcome outcome;
  const std::shared_ptr<NPUDataImpl> in =
      model.acquireNPUData(0, shape, true, 0, false, DataType::Float32, outcome.status);
  if (!in) return outcome;
  npudatatest::setHostValues(*in, values);
  if (onCard && (outcome.status = in->launch(acc.acc())) != StatusCode::OK) return outcome;
  const std::shared_ptr<NPUDataImpl> out =
      model.acquireNPUData(0, shape, false, 0, onCard, DataType::Float32, outcome.status);
  if (!out) return outcome;
  outcome.status = model.inferNPUData({NPUData(in)}, {NPUData(out)}, 0, false);
  if (outcome.status == StatusCode::OK) outcome.status = out->cpu();
  if (outcome.status == StatusCode::OK) outcome.values = npudatatest::hostValues(*out);
  return outcome;
}

Outcome onHostData(ModelImpl& model, zktest::EmulatedAccelerator& acc, const std::vector<float>& values, int64_t) {
  return throughNPUData(model, acc, values, false);
}

Outcome onCardData(ModelImpl& model, zktest::EmulatedAccelerator& acc, const std::vector<float>& values, int64_t) {
  return throughNPUData(model, acc, values, true);
}

// One request of the road on each core of the model in turn, while the
// test holds slot 0 and another user of the card holds the other cores: its
// values are right, and the card's journal shows that core's program
// writing the output into the second slot.
void expectSecondSlotServes(SlotModel& subject, const Road& road) {
  emu::CardModel& card = subject.acc().card();
  for (const CoreId& core : subject.cores()) {
    SCOPED_TRACE(testing::Message() << "core 0x" << std::hex << packedCoreId(core));
    const HeldSlot first(subject.slots(), {{}, 0, false});
    ASSERT_EQ(first.slot(), (SlotHandout::Slot{SlotHandout::kEveryLane, 0}));
    std::vector<CoreId> others;
    for (const CoreId& other : subject.cores())
      if (!(other == core)) others.push_back(other);
    std::optional<zktest::HeldByAnotherUser> held;
    held.emplace(card, others);
    ASSERT_TRUE(held->held());
    const std::optional<emu::Event> last = card.journal().last({});
    const uint64_t mark = last ? last->seq : 0;
    const std::vector<float> values = subject.values(kRequestsPerThread, 1);
    const Outcome outcome = road(subject.model(), subject.acc(), values, 1);
    held.reset();
    ASSERT_EQ(outcome.status, StatusCode::OK) << statusCodeToString(outcome.status);
    EXPECT_EQ(outcome.values, subject.expected(values));
    EXPECT_TRUE(subject.wroteOutputIn(core, 1, mark)) << "no output written in the second slot";
  }
  EXPECT_EQ(slottest::takeFaults(subject.acc()), "");
}

// While one request of the road is on the card, slot 0, whose area it uses,
// is taken: the handout hands out another one, if it has one. `run` makes
// the request; the gate holds its program.
void expectSlotHeldWhileOnTheCard(zktest::EmulatedAccelerator& acc, SlotHandout& slots,
                                  const std::vector<CoreId>& cores, const emu::Program& program,
                                  const std::function<StatusCode()>& run) {
  zktest::ProgramGate gate;
  for (const CoreId& core : cores) acc.card().attachProgram(core, gate.around(program));
  StatusCode status = StatusCode::InternalError;
  std::thread request([&] { status = run(); });
  gate.awaitArrival();
  const std::optional<SlotHandout::Slot> other = slots.take({{}, SlotHandout::kAnySlot, false});
  EXPECT_TRUE(!other || other->slot != 0) << "slot 0 was free while the run used its activations";
  if (other) slots.giveBack(*other);
  gate.open();
  request.join();
  EXPECT_EQ(status, StatusCode::OK) << statusCodeToString(status);
  for (const CoreId& core : cores) acc.card().attachProgram(core, program);
}

struct Case {
  const char* name;
  Hardware hardware;
  Placement placement;
  std::vector<CoreId> cores;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::vector<Case> cases(bool relocatableOnly) {
  std::vector<Case> all{
      {"tarsa_rb_fixed", zktest::kTarsaRB, Placement::Fixed, {c00, c01}},
      {"tarsa_rb_relocatable", zktest::kTarsaRB, Placement::Relocatable, {c00, c01}},
      {"bellmir_ra_fixed", zktest::kBellmirRA, Placement::Fixed, {c00}},
      {"bellmir_ra_relocatable", zktest::kBellmirRA, Placement::Relocatable, {c00}},
      {"bellmir_rb_relocatable", zktest::kBellmirRB, Placement::Relocatable, {c00}},
  };
  if (relocatableOnly) std::erase_if(all, [](const Case& c) { return c.placement != Placement::Relocatable; });
  return all;
}

std::string nameOf(const ::testing::TestParamInfo<Case>& param) { return param.param.name; }

class SlotRoads : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    subject_ = std::make_unique<SlotModel>(GetParam().hardware, GetParam().placement, GetParam().cores);
    ASSERT_TRUE(subject_->ready());
    ASSERT_EQ(subject_->slotCount(), GetParam().placement == Placement::RelocatableOneSlot ? 1 : 2);
  }
  void TearDown() override { subject_.reset(); }

  std::unique_ptr<SlotModel> subject_;
};

TEST_P(SlotRoads, TheLayerGivesTheLoneRequestsValues) {
  runRoads(*subject_, {{throughLayer, 4}});
  expectSecondSlotServes(*subject_, throughLayer);
}

TEST_P(SlotRoads, BuffersGiveTheLoneRequestsValues) {
  runRoads(*subject_, {{throughBuffers, 4}});
  expectSecondSlotServes(*subject_, throughBuffers);
}

INSTANTIATE_TEST_SUITE_P(Cards, SlotRoads, ::testing::ValuesIn(cases(false)), nameOf);

// NPU data need a relocatable model.
class RelocatableSlotRoads : public SlotRoads {};

TEST_P(RelocatableSlotRoads, NPUDataOnTheHostGiveTheLoneRequestsValues) {
  runRoads(*subject_, {{onHostData}});
  expectSecondSlotServes(*subject_, onHostData);
}

// Data on the card run in slot 0's activation area whatever slot is free:
// their program copies name the data's addresses, and the activations
// between (the inner one) where the launch placed slot 0's.
TEST_P(RelocatableSlotRoads, NPUDataOnTheCardGiveTheLoneRequestsValues) { runRoads(*subject_, {{onCardData}}); }

TEST_P(RelocatableSlotRoads, NPUDataOnTheCardHoldSlotZeroWhileTheyRun) {
  SlotModel& subject = *subject_;
  const std::vector<float> values = subject.values(0, 1);
  expectSlotHeldWhileOnTheCard(subject.acc(), subject.slots(), subject.cores(), subject.program(), [&] {
    const Outcome outcome = onCardData(subject.model(), subject.acc(), values, 1);
    EXPECT_EQ(outcome.values, subject.expected(values));
    return outcome.status;
  });
}

// Requests through the layer, in either slot, beside runs on data on the
// card in slot 0, on the other core as often as on the same one.
TEST_P(RelocatableSlotRoads, FloatRequestsAndNPUDataOnTheCardGiveTheLoneRequestsValues) {
  runRoads(*subject_, {{throughLayer, 4}, {onCardData}});
}

// Every road at once on one model: the cores switch between the regular
// program and the images relocated for data on the card from run to run.
TEST_P(RelocatableSlotRoads, RoadsSideBySideGiveTheLoneRequestsValues) {
  runRoads(*subject_, {{throughLayer, 4}, {onCardData}, {throughBuffers, 4}, {onHostData}});
}

INSTANTIATE_TEST_SUITE_P(Cards, RelocatableSlotRoads, ::testing::ValuesIn(cases(true)), nameOf);

// A relocatable model without activation offsets has slot 0 alone, one
// copy of it per core: a regular request holds slot 0 of the core it runs
// on, a run on data on the card holds it on every core, and the two take
// turns.
class OneSlotRoads : public SlotRoads {};

TEST_P(OneSlotRoads, FloatRequestsAndNPUDataOnTheCardGiveTheLoneRequestsValues) {
  runRoads(*subject_, {{throughLayer, 4}, {onCardData}});
}

TEST_P(OneSlotRoads, RoadsSideBySideGiveTheLoneRequestsValues) {
  runRoads(*subject_, {{throughLayer, 4}, {onCardData}, {throughBuffers, 4}, {onHostData}});
}

// A request through the layer holds slot 0 while it runs, as one on data on
// the card does: neither starts in that area while the other is there.
TEST_P(OneSlotRoads, EveryRunHoldsSlotZeroWhileItRuns) {
  SlotModel& subject = *subject_;
  const std::vector<float> values = subject.values(0, 1);
  for (const Road& road : {Road(throughLayer), Road(onCardData)}) {
    expectSlotHeldWhileOnTheCard(subject.acc(), subject.slots(), subject.cores(), subject.program(), [&] {
      const Outcome outcome = road(subject.model(), subject.acc(), values, 1);
      EXPECT_EQ(outcome.values, subject.expected(values));
      return outcome.status;
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Cards, OneSlotRoads,
                         ::testing::Values(Case{"tarsa_rb", zktest::kTarsaRB, Placement::RelocatableOneSlot,
                                                {c00, c01}}),
                         nameOf);

// Pinned memory: the in-place model with RMEM words of its input and output
// offsets, whose program adds one to every byte; each thread runs on its own
// buffers, so each has a program copy of its own. Pinned runs, like those on
// data on the card, run in slot 0's area; the cards that take pinned memory
// have one core for the model, so no two runs are on the card at once.
// Runs `body` on each card that takes pinned memory, with the in-place
// model of two slots launched on it.
void onPinnedCards(const std::function<void(pinnedtest::LaunchedPinned&, const pinnedtest::PinnedModelSpec&)>& body) {
  for (const Hardware& hardware : {zktest::kBellmirRA, zktest::kBellmirRB}) {
    SCOPED_TRACE(hardware.name);
    pinnedtest::PinnedModelSpec spec;
    spec.activationOffsets = true;
    pinnedtest::LaunchedPinned launched(hardware, spec);
    ASSERT_TRUE(launched.ready());
    ASSERT_EQ(Peer::activationLayout(launched.model()).getSlotCount(), 2);
    body(launched, spec);
  }
}

TEST(PinnedSlotRoad, PinnedMemoryGivesTheLoneRequestsValues) {
  onPinnedCards([](pinnedtest::LaunchedPinned& launched, const pinnedtest::PinnedModelSpec& spec) {
    launched.acc().card().setStepping(kStepPause);
    const std::vector<int64_t> shape{spec.shape[0], spec.shape[1], spec.shape[2]};
    struct Buffers {
      PinnedMemory<float> input;
      std::vector<PinnedMemory<float>> outputs;
    };
    std::vector<Buffers> buffers;
    for (int t = 0; t < kThreads; ++t)
      buffers.push_back({launched.allocate<float>(shape), {launched.allocate<float>(shape)}});
    const size_t outputBytes = pinnedtest::bytesOf(spec, kpx::DataType::Float32);
    // One request on the thread's buffers: its status, and the output's
    // bytes when it succeeded.
    const auto run = [&](Buffers& own, uint8_t seed, std::vector<uint8_t>& bytes) {
      pinnedtest::fill(own.input, pinnedtest::inputBytes(own.input.size(), seed));
      const StatusCode status =
          launched.pinned().inferPinnedMemory(std::vector<PinnedMemory<float>>{own.input}, own.outputs, 0);
      if (status == StatusCode::OK) bytes = pinnedtest::bytesIn(own.outputs[0]);
      return status;
    };
    std::vector<std::vector<uint8_t>> lone(kRequestsPerThread);
    for (int seed = 0; seed < kRequestsPerThread; ++seed) {
      const auto s = static_cast<size_t>(seed);
      ASSERT_EQ(run(buffers[s % buffers.size()], static_cast<uint8_t>(seed), lone[s]), StatusCode::OK);
      ASSERT_EQ(lone[s], pinnedtest::expectedBytes(
                             pinnedtest::inputBytes(buffers[0].input.size(), static_cast<uint8_t>(seed)), outputBytes));
    }
    EXPECT_EQ(slottest::takeFaults(launched.acc()), "") << "faults of the lone requests";

    struct Bytes {
      StatusCode status = StatusCode::InternalError;
      std::vector<uint8_t> values;
    };
    const auto seedOf = [](int t, int r) { return (r + 3 * t) % kRequestsPerThread; };
    slottest::expectLoneValuesBeside(
        kThreads, kRequestsPerThread,
        [&](int t, int r) {
          Bytes outcome;
          outcome.status = run(buffers[static_cast<size_t>(t)], static_cast<uint8_t>(seedOf(t, r)), outcome.values);
          return outcome;
        },
        [&](int t, int r) -> const std::vector<uint8_t>& { return lone[static_cast<size_t>(seedOf(t, r))]; },
        [&](int t, int r) { return fmt::format("seed {}", seedOf(t, r)); });
    EXPECT_EQ(slottest::takeFaults(launched.acc()), "") << "faults of the concurrent requests";
  });
}

TEST(PinnedSlotRoad, PinnedRunsHoldSlotZeroWhileTheyRun) {
  onPinnedCards([](pinnedtest::LaunchedPinned& launched, const pinnedtest::PinnedModelSpec& spec) {
    const std::vector<int64_t> shape{spec.shape[0], spec.shape[1], spec.shape[2]};
    const PinnedMemory<float> input = launched.allocate<float>(shape);
    std::vector<PinnedMemory<float>> outputs{launched.allocate<float>(shape)};
    const std::vector<uint8_t> bytes = pinnedtest::inputBytes(input.size(), 7);
    pinnedtest::fill(input, bytes);
    expectSlotHeldWhileOnTheCard(launched.acc(), Peer::slotHandout(launched.model()), {c00},
                                 emu::programs::interpreter(), [&] {
                                   return launched.pinned().inferPinnedMemory(std::vector<PinnedMemory<float>>{input},
                                                                              outputs, 0);
                                 });
    EXPECT_EQ(pinnedtest::bytesIn(outputs[0]),
              pinnedtest::expectedBytes(bytes, pinnedtest::bytesOf(spec, kpx::DataType::Float32)));
    EXPECT_EQ(slottest::takeFaults(launched.acc()), "");
  });
}

}  // namespace
}  // namespace slotroads
