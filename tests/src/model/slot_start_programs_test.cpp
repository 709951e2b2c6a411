// A fixed-address model whose start-up programs write RMEM words themselves,
// as a compiler may make them: a value word and an RMEM write per word, with
// the compiled value, run as the program starts and over whatever the host
// wrote into RMEM before. Each core's program reads its length and its
// activation offsets from RMEM and adds one to that many NPU bytes, from
// the input's copy in the run's slot to the output's. Requests of every
// length in either activation slot give their lone values: the programs
// carry each run's values in their own writes, and the words a program
// does not write reach RMEM from the host. Alone, each request runs in the
// slot the test leaves free, as the card's journal shows; then two threads
// run at once, on a card that steps its writes, each request of another
// length than the one before. On the card's executor, where a run's values
// reach a program only through its own writes, a model whose programs do
// not write their length keeps to the host's road. ThreadSanitizer runs
// this program.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "emu/isa.h"
#include "emu/journal.h"
#include "gc_fixture.h"
#include "slot_handout_peer.h"
#include "slot_requests.h"

namespace slotstartprograms {
namespace {

using namespace gctest;
using slottest::Outcome;

// The longest request: this many times the height of the stored shape.
constexpr int64_t kSteps = 4;
constexpr int kThreads = 2;
constexpr int kRequestsPerThread = 12;
// The pause after each write of the stepping card's programs.
constexpr std::chrono::microseconds kStepPause{100};

// The RMEM words each program writes itself, with the compiled values: one
// step's bytes for the length, slot 0's offsets (0) for the activations.
struct Writes {
  bool length = false;
  bool input = false;
  bool output = false;
};

std::vector<uint8_t> startProgram(const std::string& hardware, Writes writes, uint64_t from, uint64_t to,
                                  uint32_t stepBytes) {
  emu::isa::ProgramBuilder program(hardware);
  if (writes.length) program.rmem(kSeqWord, stepBytes);
  if (writes.input) program.rmem(kInWord, 0);
  if (writes.output) program.rmem(kOutWord, 0);
  program.source(from)
      .addRmemToSource(kInWord)
      .target(to)
      .addRmemToTarget(kOutWord)
      .lengthFromRmem(kSeqWord)
      .addOne(0)
      .marker();
  return emu::isa::bytesOf(program.close());
}

// The height of input 0 and output 0 in steps of the stored shape, up to
// kSteps, its RMEM word holding the request's NPU bytes.
void governHeight(kpx::Bundle& bundle, const std::string& hardware) {
  const uint32_t stepBytes = npuBytes(bundle, hardware);
  zktest::governHeightByLength(bundle, kSteps, 0);
  bundle.setRmemIds({{kpx::RmemType::SequenceLength, kSeqWord, static_cast<float>(stepBytes), 0.0f},
                     {kpx::RmemType::InputActivationOffset, kInWord, 1.0f, 0.0f},
                     {kpx::RmemType::OutputActivationOffset, kOutWord, 1.0f, 0.0f}});
}

struct Case {
  std::string name;
  zktest::Hardware hardware;
  std::vector<CoreId> cores;
  Writes writes;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::string nameOf(const ::testing::TestParamInfo<Case>& param) { return param.param.name; }

GcModelSpec specOf(const Case& c) {
  GcModelSpec spec;
  spec.hardware = c.hardware;
  spec.cores = c.cores;
  spec.layers = 1;
  spec.executor = false;
  spec.supportBatchLLM = false;
  const std::string hardware = c.hardware.name;
  const Writes writes = c.writes;
  spec.program = [hardware, writes](uint64_t from, uint64_t to, uint32_t bytes) {
    return startProgram(hardware, writes, from, to, bytes);
  };
  spec.editBundle = [hardware](size_t, kpx::Bundle& bundle, zktest::ModelFiles&) { governHeight(bundle, hardware); };
  return spec;
}

// The user values of a request of `steps` steps, different for each seed,
// which the scale carries exactly.
std::vector<float> valuesOf(int seed, int64_t steps) {
  std::vector<float> values(static_cast<size_t>(steps * kShape[0] * kShape[1] * kShape[2]));
  for (size_t e = 0; e < values.size(); ++e)
    values[e] = static_cast<float>(static_cast<int>((e * 7 + static_cast<size_t>(seed) * 5) % 41) - 20);
  return values;
}

// What the programs make of them: one NPU step more.
std::vector<float> expectedOf(std::vector<float> values) {
  for (float& v : values) v += kScale;
  return values;
}

// A request of the model's one NPU operation, as the walk of the layer
// graph makes it: sized for the tensor's length and run through the task
// queue.
Outcome request(ModelImpl& model, int seed, int64_t steps) {
  std::vector<float> values = valuesOf(seed, steps);
  LaunchPlacement& placement = Peer::placement(model);
  SharedLockGuard use(placement.useMutex());
  const kestrel::Tensor input(values.data(), {1, steps * kShape[0], kShape[1], kShape[2]}, kestrel::kF32);
  const NPUOpDesc& desc = Peer::indexTables(model).operation(0);
  Outcome outcome;
  InferInfo info = desc.acquireInferInfo(std::vector<kestrel::Tensor>{input}, MemoryFormat::HWC, 0, outcome.status);
  if (outcome.status != StatusCode::OK) return outcome;
  std::vector<kestrel::Tensor> outputs = createOutputTensors(desc, 1, info.outputSeqlensHwc, kestrel::kF32, false);
  outcome.status = Peer::requests(model).runNPUOp(placement, {input}, outputs, 0, MemoryFormat::HWC, &info, RoadStep{},
                                                  Peer::requests(model).nextRequestId());
  if (outcome.status == StatusCode::OK) outcome.status = tensorToVector(outputs.front(), outcome.values);
  return outcome;
}

class SlotStartPrograms : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    launched_ = std::make_unique<LaunchedGcModel>(specOf(GetParam()), 2);
    ASSERT_TRUE(ModelCoreTestPeer::launched(model()));
    ASSERT_EQ(Peer::activationLayout(model()).getSlotCount(), 2);
    const BundleProgram& program = Peer::watchdogView(model()).programs.at(0);
    ASSERT_EQ(program.kind, BundleProgram::kImemInitStart);
    // The launch marks the compiler's RMEM writes as it marks its own.
    EXPECT_TRUE(program.initStartCarriesRmem);
    launched_->card().setStepping(kStepPause);
  }
  void TearDown() override { launched_.reset(); }

  ModelImpl& model() { return launched_->model(); }

  // Whether the card's journal, after event `after`, shows a core's program
  // writing `steps` steps into the slot's copy of that core's output.
  bool wroteOutputIn(int32_t slot, int64_t steps, uint64_t after) {
    int64_t stepBytes = 0;
    EXPECT_TRUE(npuElementCount(Peer::indexTables(model()).operation(0).inputs[0], 1, 1, 1, stepBytes));
    const uint64_t offset = Peer::activationLayout(model()).getActivationOffset(0, slot, false);
    const std::vector<kpx::Target>& targets = Peer::placedBundles(model())[0].getOutputs()[0].targets;
    const std::vector<emu::Event> writes = launched_->card().journal().select(
        {.kind = emu::EventKind::Write, .origin = emu::Origin::Program, .after = after});
    for (const emu::Event& event : writes) {
      for (const kpx::Target& target : targets) {
        const CoreId core{static_cast<Cluster>(target.placementCluster()), static_cast<Core>(target.placementCore())};
        if (event.byCore == core && event.address == target.address + offset &&
            event.size == static_cast<uint64_t>(steps * stepBytes))
          return true;
      }
    }
    return false;
  }

  std::unique_ptr<LaunchedGcModel> launched_;
};

TEST_P(SlotStartPrograms, RequestsOfEveryLengthGiveTheirLoneValuesInEitherSlot) {
  SlotHandout& slots = Peer::slotHandout(model());
  int seed = 0;
  for (const int32_t slot : {0, 1}) {
    for (int64_t steps = 1; steps <= kSteps; ++steps, ++seed) {
      SCOPED_TRACE(testing::Message() << "slot " << slot << ", " << steps << " steps");
      // The other slot held: the request runs in this one, without waiting.
      std::optional<HeldSlot> other;
      other.emplace(slots, SlotHandout::Ask{{}, 1 - slot, false});
      ASSERT_TRUE(other->slot());
      const std::optional<emu::Event> last = launched_->card().journal().last({});
      const uint64_t mark = last ? last->seq : 0;
      std::atomic<bool> done{false};
      std::future<Outcome> running = std::async(std::launch::async, [&] {
        Outcome outcome = request(model(), seed, steps);
        done = true;
        return outcome;
      });
      EXPECT_FALSE(SlotHandoutTestPeer::awaitWaitersUnless(slots, 1, done)) << "it waited for the held slot";
      other.reset();
      const Outcome outcome = running.get();
      ASSERT_EQ(outcome.status, StatusCode::OK) << statusCodeToString(outcome.status);
      EXPECT_EQ(outcome.values, expectedOf(valuesOf(seed, steps)));
      EXPECT_TRUE(wroteOutputIn(slot, steps, mark)) << "no output of the request's length written in the slot";
    }
  }
  EXPECT_EQ(slottest::takeFaults(launched_->acc()), "") << "faults of the lone requests";

  // Threads at once, each request of another length than the one before.
  const auto seedOf = [](int t, int r) { return 100 + t * kRequestsPerThread + r; };
  const auto stepsOf = [](int t, int r) { return 1 + (r + t) % kSteps; };
  slottest::expectLoneValuesBeside(
      kThreads, kRequestsPerThread, [&](int t, int r) { return request(model(), seedOf(t, r), stepsOf(t, r)); },
      [&](int t, int r) { return expectedOf(valuesOf(seedOf(t, r), stepsOf(t, r))); },
      [&](int t, int r) { return fmt::format("seed {}, {} steps", seedOf(t, r), stepsOf(t, r)); });
  EXPECT_EQ(slottest::takeFaults(launched_->acc()), "") << "faults of the concurrent requests";
}

// On the card's executor a run's values reach a program only through its
// own RMEM writes, which the scenario rewrites: a length the programs do
// not write would be whatever RMEM last held. Such a model keeps to the
// host's road, which writes the length into RMEM, and says so once; one
// whose programs write the length runs on the executor. Either way,
// requests of every length, one after another, give their lone values.
TEST(ExecutorStartPrograms, ALengthNoProgramWritesKeepsTheModelToTheHostsRoad) {
  const struct {
    const char* name;
    Writes writes;
    bool onExecutor;
    const char* message;
  } rows[] = {
      {"programs that write the length", {.length = true, .input = true, .output = true}, true, nullptr},
      {"programs without a write of the length", {.input = true, .output = true}, false,
       "The start-up program of bundle 0 on core 0x10001 writes no RMEM word 40 of type SequenceLength, whose "
       "value each request gives and the card's executor sets only by rewriting the program's own writes. "
       "Falling back to host scheduling."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    zktest::LogCapture log;
    GcModelSpec spec = specOf({row.name, zktest::kTarsaRB, {c00, c01}, row.writes});
    spec.executor = true;
    spec.supportBatchLLM = true;
    // Two layers: a model of one NPU layer alone runs on the host's road.
    spec.layers = 2;
    // A batched request of one item carries the whole length.
    spec.editBundle = [governed = spec.editBundle](size_t b, kpx::Bundle& bundle, zktest::ModelFiles& files) {
      governed(b, bundle, files);
      std::vector<kpx::Input> inputs = bundle.getInputs();
      inputs[0].maxBatchDataSize = kSteps;
      bundle.setInputs(inputs);
    };
    // The graph takes any whole number of steps.
    spec.editGraph = [](zktest::LayerGraph& graph) {
      for (const char* name : {"in0", "in1", "out"})
        graph.shape(name, {1, -static_cast<int64_t>(kShape[0]), kShape[1], kShape[2]});
    };
    LaunchedGcModel launched(spec, 2);
    ASSERT_TRUE(ModelCoreTestPeer::launched(launched.model()));
    EXPECT_EQ(launched.model().runsByGC(), row.onExecutor);
    int seed = 0;
    for (const int64_t steps : {3, 1, 4, 2, 4, 1}) {
      SCOPED_TRACE(testing::Message() << steps << " steps");
      ++seed;
      const std::vector<float> values = valuesOf(seed, steps);
      std::vector<NDArray<float>> inputs;
      inputs.push_back(NDArray<float>(const_cast<float*>(values.data()), {1, steps * kShape[0], kShape[1], kShape[2]}));
      std::vector<NDArray<float>> outputs;
      // A batched model's request names its sequences, on either road.
      const std::vector<BatchParam> params{{static_cast<int32_t>(steps), 0, 0}};
      const StatusCode status = launched.model().infer<float, float>(inputs, outputs, MemoryFormat::HWC, 0, params);
      ASSERT_EQ(status, StatusCode::OK) << statusCodeToString(status);
      ASSERT_EQ(outputs.size(), 1u);
      EXPECT_EQ(std::vector<float>(outputs[0].data(), outputs[0].data() + outputs[0].size()),
                expectedOf(expectedOf(values)));
    }
    EXPECT_EQ(launched.executor().finishedRuns(c0g), row.onExecutor ? 6u : 0u);
    EXPECT_EQ(slottest::takeFaults(launched.acc()), "");
    const std::vector<std::string> warnings = log.messages(spdlog::level::warn);
    const auto fallBacks = std::count_if(warnings.begin(), warnings.end(), [](const std::string& line) {
      return line.find("Falling back to host scheduling") != std::string::npos;
    });
    EXPECT_EQ(fallBacks, row.message != nullptr ? 1 : 0) << fmt::format("{}", fmt::join(warnings, "\n"));
    if (row.message != nullptr) {
      EXPECT_EQ(std::count(warnings.begin(), warnings.end(), row.message), 1);
    }
  }
}

std::vector<Case> cases() {
  const struct {
    const char* name;
    Writes writes;
  } programs[] = {
      {"length", {.length = true}},
      {"offsets", {.input = true, .output = true}},
      {"length_and_input_offset", {.length = true, .input = true}},
  };
  std::vector<Case> all;
  for (const auto& program : programs) {
    all.push_back({fmt::format("tarsa_rb_{}", program.name), zktest::kTarsaRB, {c00, c01}, program.writes});
    all.push_back({fmt::format("bellmir_ra_{}", program.name), zktest::kBellmirRA, {c00}, program.writes});
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Programs, SlotStartPrograms, ::testing::ValuesIn(cases()), nameOf);

}  // namespace
}  // namespace slotstartprograms
