// Whole requests on the card's global-core executor: a model of two NPU
// layers runs end to end and equals the same model scheduled from the
// host; the card sees the patched programs and the start block; every way
// a run fails gives back the slot, the pool's buffers, the scenario images
// and the claim.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <iterator>
#include <optional>

#include "emu/scenario_decoder.h"
#include "gc_fixture.h"
#include "graph/tensor_utils.h"
#include "relocation/initstart_rmem.h"

namespace gctest {
namespace {

using emu::DriverCall;
using emu::EventKind;
using emu::LedgerKind;
using emu::Origin;
using spdlog::level::err;

std::vector<float> valuesOf(const NDArray<float>& array) { return {array.data(), array.data() + array.size()}; }

TEST(GcRun, TwoLayersEqualTheHostScheduledRun) {
  LaunchedGcModel launched;
  ModelImpl& model = launched.model();
  ASSERT_TRUE(model.runsByGC());
  for (const float offset : {0.0f, 3.0f}) {
    const std::vector<NDArray<float>> inputs = LaunchedGcModel::request(offset);
    const Held before = Held::of(launched);
    std::vector<NDArray<float>> outputs;
    ASSERT_EQ(launched.infer(inputs, outputs), StatusCode::OK);
    EXPECT_EQ(Held::of(launched), before);
    EXPECT_EQ(launched.card().ledger().count(LedgerKind::Claim), 0u);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].shape(), (std::vector<int64_t>{1, kShape[0], kShape[1], kShape[2]}));

    // Each layer adds one NPU step of the shared scale: the value plus one.
    const std::vector<float> values = valuesOf(outputs[0]);
    std::vector<float> expected = valuesOf(inputs[0]);
    for (float& v : expected) v += 1.0f;
    EXPECT_EQ(values, expected);
    EXPECT_EQ(values, hostScheduled(model, inputs[0], 2));
  }
  EXPECT_EQ(launched.executor().finishedRuns(c0g), 2u);
}

// Bundles of the global core modes: a Global4 layer runs on the global
// core its row falls to, itself loading the program built for it, while the
// other global core (if any) runs an empty scenario; the results equal the
// same requests scheduled from the host. A Global8 layer needs a program
// for each cluster's global core, and a model file that passes creation has
// one for Cluster0's alone: the road refuses it before it claims the cores,
// naming the program it lacks, and gives everything back.
TEST(GcRun, GlobalModesOnTheExecutors) {
  struct Case {
    const char* name;
    kpx::CoreMode mode;
    std::vector<CoreId> cores;
    std::vector<CoreId> globalCores;
    StatusCode status;
  };
  const Case cases[] = {
      {"Global4 on Cluster0", kpx::CoreMode::Global4, kTarsaCluster0, {c0g}, StatusCode::OK},
      {"Global4 on both clusters", kpx::CoreMode::Global4, kTarsaCores, {c0g, c1g}, StatusCode::OK},
      {"Global8", kpx::CoreMode::Global8, kTarsaCores, {c0g, c1g}, StatusCode::Model_NoTargetCores},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GcModelSpec spec;
    spec.mode = c.mode;
    spec.cores = c.cores;
    LaunchedGcModel launched(spec);
    ModelImpl& model = launched.model();
    ASSERT_TRUE(model.runsByGC());
    EXPECT_EQ(model.getGlobalCoreIds(), c.globalCores);
    const std::vector<NDArray<float>> inputs = LaunchedGcModel::request(1.0f);
    const Held before = Held::of(launched);
    launched.card().journal().clear();
    std::vector<NDArray<float>> outputs;
    LogCapture log;
    ASSERT_EQ(launched.infer(inputs, outputs), c.status) << statusCodeToString(c.status);
    EXPECT_EQ(Held::of(launched), before);
    if (c.status != StatusCode::OK) {
      EXPECT_TRUE(log.contains(err, fmt::format("Bundle 0 has no INITSTART binary at 0x{:x}, the IMEM of core 0x2fffe.",
                                                addressOf(c1g, Section::IMEM))))
          << testing::PrintToString(log.messages(err));
      EXPECT_EQ(launched.driver().callCount(DriverCall::LockCore), 0u);
      continue;
    }
    for (const CoreId& gc : c.globalCores) EXPECT_EQ(launched.executor().finishedRuns(gc), 1u);
    // Cluster0's executor ran each layer's program itself.
    emu::EventFilter ops;
    ops.kind = EventKind::ScenarioOp;
    ops.core = c0g;
    size_t layers = 0;
    for (const emu::Event& event : launched.card().journal().select(ops))
      if (event.detail.rfind("RUN_GLOBAL", 0) == 0) ++layers;
    EXPECT_EQ(layers, 2u) << testing::PrintToString(launched.card().journal().describe());

    ASSERT_EQ(outputs.size(), 1u);
    const std::vector<float> values = valuesOf(outputs[0]);
    std::vector<float> expected = valuesOf(inputs[0]);
    for (float& v : expected) v += 1.0f;
    EXPECT_EQ(values, expected);
    EXPECT_EQ(values, hostScheduled(model, inputs[0], 2));
  }
}

// The INITSTART image a run gives core, of the bundle, patched with the
// values the request sets.
std::vector<uint8_t> patchedImage(ModelImpl& model, size_t bundle, CoreId core, uint32_t seq = 0) {
  for (const BinaryChunk& chunk : Peer::watchdogView(model).programs.at(bundle).chunks) {
    if (chunk.core != core) continue;
    std::vector<uint8_t> image(chunk.data, chunk.data + chunk.size);
    EXPECT_EQ(updateInitstartRmem(image.data(), image.size(), {{kSeqWord, seq}, {kInWord, 0}, {kOutWord, 0}},
                                  "tarsa-rb"),
              kInitStartOk);
    return image;
  }
  ADD_FAILURE() << "no program of bundle " << bundle;
  return {};
}

bool startsWith(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The card loads each layer's program with the request's RMEM values in
// place of the compiled ones, and finds the start block where the
// interface says; the dump holds what was uploaded.
TEST(GcRun, TheCardSeesPatchedProgramsAndTheStartBlock) {
  const std::string dump = std::filesystem::temp_directory_path() / ("zk_gc_dump_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dump);
  const ScopedEnv env("ZKRUNTIME_DEV_DUMP_GC_SCENARIO", dump);
  LaunchedGcModel launched;
  ModelImpl& model = launched.model();
  const GCExecutorState& state = *Peer::gcState(model);
  launched.card().journal().clear();
  std::vector<NDArray<float>> outputs;
  ASSERT_EQ(launched.infer(LaunchedGcModel::request(), outputs), StatusCode::OK);

  // The programs ran patched: the sequence word holds the request's value.
  const uint64_t rmem = addressOf(c00, Section::RMEM);
  uint32_t seq = 1;
  ASSERT_TRUE(launched.card().read(rmem + 4 * kSeqWord, &seq, 4));
  EXPECT_EQ(seq, 0u);
  const std::vector<uint8_t> last = patchedImage(model, 1, c00);
  std::vector<uint8_t> imem(last.size());
  ASSERT_TRUE(launched.card().read(addressOf(c00, Section::IMEM), imem.data(), imem.size()));
  EXPECT_EQ(imem, last);
  emu::EventFilter loads;
  loads.kind = EventKind::Write;
  loads.origin = Origin::Executor;
  loads.region = "cluster0.core0.IMEM";
  EXPECT_EQ(launched.card().journal().count(loads), 2u) << testing::PrintToString(launched.card().journal().describe());

  // The start block, written by the host before the global core started.
  const uint64_t blockAddress = addressOf(c0g, Section::RMEM) + 4 * uint64_t{state.scenarioDramInfo};
  uint32_t block[3] = {};
  ASSERT_TRUE(launched.card().read(blockAddress, block, sizeof block));
  emu::EventFilter scenarios;
  scenarios.kind = EventKind::BlockAllocate;
  const std::optional<emu::Event> scenario = launched.card().journal().first(scenarios);
  ASSERT_TRUE(scenario.has_value());
  EXPECT_EQ(block[0], scenario->address >> 4);
  EXPECT_EQ(block[1], state.executorDeviceAddress >> 4);
  EXPECT_EQ(block[2], 0u);
  emu::EventFilter blockWrite;
  blockWrite.kind = EventKind::Write;
  blockWrite.origin = Origin::Host;
  blockWrite.address = blockAddress;
  emu::EventFilter start;
  start.kind = EventKind::Start;
  start.core = c0g;
  const std::optional<emu::Event> written = launched.card().journal().last(blockWrite);
  const std::optional<emu::Event> started = launched.card().journal().first(start);
  ASSERT_TRUE(written && started);
  EXPECT_EQ(written->size, 12u);
  EXPECT_LT(written->seq, started->seq);

  // The dump: one scenario, both layers on core 0, each closed by a Sync.
  ASSERT_TRUE(std::filesystem::exists(dump + "/gc0.bin"));
  EXPECT_FALSE(std::filesystem::exists(dump + "/gc1.bin"));
  const emu::gc::DecodedScenario decoded = emu::gc::decodeScenario(readFile(dump + "/gc0.bin"), state.abi);
  using Kind = gc_scenario::HLOp::Kind;
  ASSERT_EQ(decoded.hlops.size(), 4u);
  EXPECT_EQ(decoded.hlops[0].kind, Kind::RunLocalOnCore);
  EXPECT_EQ(decoded.hlops[0].core, 0u);
  EXPECT_TRUE(startsWith(decoded.hlops[0].payload, patchedImage(model, 0, c00)));
  EXPECT_EQ(decoded.hlops[1].kind, Kind::Sync);
  EXPECT_TRUE(startsWith(decoded.hlops[2].payload, last));
  EXPECT_EQ(decoded.hlops[3].kind, Kind::Sync);
  std::filesystem::remove_all(dump);
}

struct FaultCase {
  const char* name;
  DriverCall call;
  uint64_t nth;  // counted from the start of the run, after a first run
  std::optional<uint64_t> shortBytes;
  std::optional<StatusCode> status;  // none: the driver's own code
  const char* message = nullptr;
  // A release the card refused leaves the claim: nothing on the host can
  // take it back but another release.
  bool claimStays = false;
};

// Every call of a run that the card can refuse, in the order a run makes
// them: inputs written, scenario uploaded, cores claimed, executor and
// start block written, global cores started, claim released, outputs read.
std::vector<FaultCase> faultCases() {
  const auto w = StatusCode::Driver_FailedToWriteMemoryBuffer;
  return {
      {"input write short", DriverCall::WriteMemory, 1, 8, w},
      {"scenario memory", DriverCall::AllocateModelMemory, 1, std::nullopt, std::nullopt},
      {"scenario host buffer", DriverCall::AllocateHostMemory, 1, std::nullopt, std::nullopt},
      {"scenario write short", DriverCall::WriteMemory, 2, 8, w},
      {"claim", DriverCall::LockCore, 1, std::nullopt, std::nullopt},
      {"executor write short", DriverCall::WriteMemory, 3, 8, w},
      {"start block buffer", DriverCall::AllocateHostMemory, 2, std::nullopt, std::nullopt,
       "Failed to allocate host memory for rmem upload"},
      {"start block short", DriverCall::WriteMemory, 4, 4, w},
      {"start", DriverCall::PostInferCQ, 1, std::nullopt, std::nullopt},
      {"release", DriverCall::UnlockCore, 1, std::nullopt, std::nullopt, nullptr, true},
      {"output read short", DriverCall::ReadMemory, 1, 8, StatusCode::Driver_FailedToReadMemoryBuffer},
  };
}

TEST(GcRun, EveryRefusalOfTheCardEndsTheRunAndGivesAllBack) {
  for (const FaultCase& c : faultCases()) {
    SCOPED_TRACE(c.name);
    LaunchedGcModel launched;
    std::vector<NDArray<float>> outputs;
    // The first run fills the pool, so that the faulted one takes its
    // buffers from there and the card's calls are the run's own.
    ASSERT_EQ(launched.infer(LaunchedGcModel::request(), outputs), StatusCode::OK);
    const Held before = Held::of(launched);
    if (c.shortBytes) {
      launched.driver().shortenTransfer(c.call, c.nth, *c.shortBytes);
    } else {
      launched.driver().failCall(c.call, c.nth);
    }
    LogCapture log;
    const StatusCode status = launched.infer(LaunchedGcModel::request(), outputs);
    EXPECT_NE(status, StatusCode::OK);
    if (c.status) {
      EXPECT_EQ(status, *c.status) << statusCodeToString(status);
    }
    if (c.message) {
      EXPECT_TRUE(log.contains(err, c.message)) << testing::PrintToString(log.messages(err));
    }
    if (c.claimStays) {
      EXPECT_EQ(launched.card().ledger().count(LedgerKind::Claim), 10u);
      EXPECT_EQ(launched.driver().unlockCore(c0g, 4), StatusCode::OK);
    }
    EXPECT_EQ(Held::of(launched), before);
    // The slot came back: the next run has one.
    EXPECT_EQ(launched.infer(LaunchedGcModel::request(), outputs), StatusCode::OK);
  }
}

// Every transfer of the road stays in the device memory held for the
// model: an input (or output) whose placed target would have the transfer
// run past the end of the model's last piece of memory (as a target moved
// wrongly would) is refused before that transfer, nothing of it reaches
// the card, and the run gives everything back.
TEST(GcRun, ATransferPastTheModelsMemoryIsRefused) {
  struct Case {
    const char* name;
    bool input;
    StatusCode status;
    const char* what;
  };
  const Case cases[] = {{"input", true, StatusCode::Driver_FailedToWriteMemoryBuffer, "An input"},
                        {"output", false, StatusCode::Driver_FailedToReadMemoryBuffer, "An output"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchedGcModel launched;
    ModelImpl& model = launched.model();
    std::vector<NDArray<float>> outputs;
    ASSERT_EQ(launched.infer(LaunchedGcModel::request(), outputs), StatusCode::OK);
    const Held before = Held::of(launched);

    // The first layer's input, or the last layer's output, as the launch
    // placed it; one slot, so no activation offset moves it.
    std::vector<kpx::Bundle>& placed = Peer::movedBundles(model).empty()
                                           ? Peer::kpxModel(Peer::description(model)).getBundles()
                                           : Peer::movedBundles(model);
    kpx::Bundle& bundle = c.input ? placed.front() : placed.back();
    const NPUOpDesc& desc = Peer::indexTables(model).operation(c.input ? 0 : placed.size() - 1);
    const uint64_t bytes = (c.input ? desc.inputs : desc.outputs)[0].info.size();
    uint64_t end = 0;
    for (const MemoryRecord& record : launched.acc().acc().modelMemory(&model))
      end = std::max(end, record.address + record.size);
    const uint64_t address = end - bytes / 2;
    const std::vector<kpx::Input> keptInputs = bundle.getInputs();
    const std::vector<kpx::Output> keptOutputs = bundle.getOutputs();
    if (c.input) {
      std::vector<kpx::Input> inputs = keptInputs;
      inputs[0].targets[0].address = address;
      bundle.setInputs(inputs);
    } else {
      std::vector<kpx::Output> moved = keptOutputs;
      moved[0].targets[0].address = address;
      bundle.setOutputs(moved);
    }
    emu::EventFilter hostWrites;
    hostWrites.kind = EventKind::Write;
    hostWrites.origin = Origin::Host;
    const size_t writesBefore = launched.card().journal().count(hostWrites);

    LogCapture log;
    EXPECT_EQ(launched.infer(LaunchedGcModel::request(), outputs), c.status);
    EXPECT_TRUE(log.contains(
        err, fmt::format("{} of {} bytes at 0x{:x} lies outside the device memory held for the model.", c.what, bytes,
                         address)))
        << testing::PrintToString(log.messages(err));
    if (c.input) {
      EXPECT_EQ(launched.card().journal().count(hostWrites), writesBefore) << "the run wrote nothing to the card";
    }
    EXPECT_EQ(Held::of(launched), before);
    bundle.setInputs(keptInputs);
    bundle.setOutputs(keptOutputs);
    EXPECT_EQ(launched.infer(LaunchedGcModel::request(), outputs), StatusCode::OK);
  }
}

// One global core never reports its end: the other is still waited for,
// the late one is named once, and the run gives back the slot, the pool's
// buffers and the claim. The scenario images stay allocated, as the late
// executor may still read them, until the model is disposed.
TEST(GcRun, OneExecutorTimingOutStillWaitsForTheOther) {
  GcModelSpec spec;
  spec.cores = {c00, c10};
  LaunchedGcModel launched(spec);
  ASSERT_EQ(launched.model().getGlobalCoreIds(), (std::vector<CoreId>{c0g, c1g}));
  std::vector<NDArray<float>> outputs;
  ASSERT_EQ(launched.infer(LaunchedGcModel::request(), outputs), StatusCode::OK);
  const Held before = Held::of(launched);
  const uint64_t otherRuns = launched.executor().finishedRuns(c1g);
  launched.executor().setEndFate(c0g, 1, emu::CoreFate::Hang);
  // The hung executor's wait ends at the card's cap, not after the ten
  // seconds the runtime asks for, which the card's journal keeps.
  launched.card().setWaitCap(std::chrono::seconds(1));
  LogCapture log;
  EXPECT_EQ(launched.infer(LaunchedGcModel::request(), outputs), StatusCode::Acc_NPUTimeout);
  EXPECT_EQ(launched.executor().finishedRuns(c1g), otherRuns + 1);
  emu::EventFilter hungWait;
  hungWait.kind = EventKind::Wait;
  hungWait.core = c0g;
  const std::optional<emu::Event> wait = launched.card().journal().last(hungWait);
  ASSERT_TRUE(wait.has_value());
  EXPECT_EQ(wait->value, 10'000'000'000u) << "the timeout the runtime asked for";
  EXPECT_EQ(wait->size, static_cast<uint64_t>(emu::WaitResult::TimedOut));
  launched.card().setWaitCap(std::nullopt);
  const std::vector<std::string> errors = log.messages(err);
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                          [](const std::string& m) { return m.find("Timeout occurred while running the GC executor.") !=
                                                            std::string::npos; }),
            1);
  EXPECT_TRUE(log.contains(err, "[1fffe] Timeout occurred while running the GC executor."));
  Held kept = before;
  kept.blocks += 2;  // one scenario image per global core
  EXPECT_EQ(Held::of(launched), kept);
  EXPECT_EQ(launched.card().ledger().count(LedgerKind::Claim), 0u);

  // The next run goes as ever and frees its own images; dispose frees the
  // kept ones with everything else of the model.
  EXPECT_EQ(launched.infer(LaunchedGcModel::request(), outputs), StatusCode::OK);
  EXPECT_EQ(Held::of(launched), kept);
  ASSERT_EQ(launched.model().dispose(), StatusCode::OK);
  EXPECT_EQ(launched.card().ledger().count(LedgerKind::Block), 0u)
      << testing::PrintToString(launched.card().ledger().describe());
}

// What a request cannot take to the executor is refused before the card is
// asked anything, a host layer after NPU layers too: the run sizes every
// layer before it writes the first one's input.
TEST(GcRun, RequestsTheExecutorCannotRunAreRefused) {
  {
    SCOPED_TRACE("batch of two");
    LaunchedGcModel launched;
    StatusCode status = StatusCode::OK;
    NDArray<float> input({2, kShape[0], kShape[1], kShape[2]}, status);
    std::fill(input.data(), input.data() + input.size(), 1.0f);
    std::vector<NDArray<float>> inputs;
    inputs.push_back(std::move(input));
    std::vector<NDArray<float>> outputs;
    LogCapture log;
    EXPECT_EQ(launched.infer(inputs, outputs), StatusCode::NotImplemented);
    // A request of several layers with a batch is refused before any road
    // is chosen.
    EXPECT_TRUE(log.contains(err, "Batched inference is not implemented yet for CPU-offload"));
    EXPECT_EQ(launched.driver().callCount(DriverCall::LockCore), 0u);
  }
  {
    SCOPED_TRACE("a host layer between the NPU layers");
    GcModelSpec spec;
    zktest::LayerGraph graph;
    graph.input("in0").output("out").npu("layer0", {"in0"}, {"in1"}).host("relu", "Relu", {"in1"}).npu(
        "layer1", {"relu"}, {"out"});
    spec.graph = graph;
    spec.tensors = {"in0", "in1", "relu"};
    LaunchedGcModel launched(spec);
    std::vector<NDArray<float>> outputs;
    ASSERT_EQ(launched.infer(LaunchedGcModel::request(), outputs), StatusCode::NotImplemented);
    const Held before = Held::of(launched);
    const uint64_t writes = launched.driver().callCount(DriverCall::WriteMemory);
    LogCapture log;
    EXPECT_EQ(launched.infer(LaunchedGcModel::request(), outputs), StatusCode::NotImplemented);
    EXPECT_TRUE(log.contains(err, "BatchLLM model should not include CPU Operators"));
    EXPECT_EQ(launched.driver().callCount(DriverCall::WriteMemory), writes);
    EXPECT_EQ(launched.driver().callCount(DriverCall::LockCore), 0u);
    EXPECT_EQ(Held::of(launched), before);
  }
  {
    // Named for its type, as on an input whose layout takes user data.
    SCOPED_TRACE("float data on an input that takes Int8 alone and no user data");
    GcModelSpec spec;
    spec.inputTypes = {kpx::DataType::Int8};
    spec.editBundle = [](size_t b, kpx::Bundle& bundle, zktest::ModelFiles&) {
      if (b != 0) return;
      std::vector<kpx::Input> inputs = bundle.getInputs();
      inputs[0].repositionType = kpx::RepositionType::RuntimeSequentialPadding;
      bundle.setInputs(inputs);
    };
    LaunchedGcModel launched(spec);
    const uint64_t writes = launched.driver().callCount(DriverCall::WriteMemory);
    std::vector<NDArray<float>> outputs;
    LogCapture log;
    EXPECT_EQ(launched.infer(LaunchedGcModel::request(), outputs), StatusCode::Model_DtypeMismatched);
    EXPECT_TRUE(log.contains(err, "Invalid input[0] data type - Requested: Float32, Supported: Int8"))
        << testing::PrintToString(log.messages(err));
    const std::vector<std::string> errors = log.messages(err);
    EXPECT_TRUE(std::none_of(errors.begin(), errors.end(), [](const std::string& message) {
      return message.find("only data in the NPU's layout") != std::string::npos;
    })) << testing::PrintToString(errors);
    EXPECT_EQ(launched.driver().callCount(DriverCall::WriteMemory), writes);
  }
  {
    SCOPED_TRACE("an output the last layer does not write");
    GcModelSpec spec;
    spec.editGraph = [](zktest::LayerGraph& graph) { graph.output("in1"); };
    LaunchedGcModel launched(spec);
    std::vector<NDArray<float>> outputs;
    LogCapture log;
    EXPECT_EQ(launched.infer(LaunchedGcModel::request(), outputs), StatusCode::Model_NotSupported);
    EXPECT_EQ(launched.driver().callCount(DriverCall::LockCore), 0u);
  }
  {
    SCOPED_TRACE("no executor prepared, no scenario");
    for (const bool prepared : {false, true}) {
      GcModelSpec spec;
      spec.supportBatchLLM = !prepared;
      LaunchedGcModel launched(spec);
      if (!prepared) Peer::gcExecutor(launched.model()).releaseGCExecutorManager(Peer::placement(launched.model()));
      LogCapture log;
      StatusCode status = StatusCode::OK;
      SharedLockGuard use(Peer::placement(launched.model()).useMutex());
      const std::vector<NDArray<float>> inputs = LaunchedGcModel::request();
      kestrel::Tensor view(inputs[0].data(), std::vector<int64_t>(inputs[0].shape()), kestrel::kF32);
      EXPECT_TRUE(launched.model().runModelByGC({view}, 0, {}, 0, status).empty());
      EXPECT_EQ(status, StatusCode::Model_NotSupported);
      EXPECT_TRUE(log.contains(err, prepared ? "The KPX has no scenario to run global core scheduling"
                                             : "The KPX has no GC executor to run the model with."));
    }
  }
}

// The last layer's output in a layout that takes no user data (Efficient
// without a reference), of a user shape no host can hold: (4095, 2048, 64)
// values a step, 2^19 steps of 64 NPU bytes a request by its sequence
// length, 2^48 values in all (UserLayouts has the same output on the other
// roads). The executor's road refuses the request by name before it makes
// the host tensor of that output, which must fail whatever the host, and
// before it takes or writes anything for the first layer: no core runs,
// nothing reaches the card.
TEST(GcRun, AHugeLastOutputThatTakesNoUserDataIsRefusedBeforeItIsMade) {
  constexpr int32_t kSteps = 1 << 19;
  using AxisType = kpx::SequenceLengthAxisType;
  GcModelSpec spec;
  spec.editBundle = [&spec](size_t b, kpx::Bundle& bundle, zktest::ModelFiles&) {
    if (b + 1 != spec.layers) return;
    std::vector<kpx::Input> inputs = bundle.getInputs();
    inputs[0].seqLenIndex = {0, -1, -1};
    bundle.setInputs(inputs);
    std::vector<kpx::Output> outputs = bundle.getOutputs();
    outputs[0].repositionType = kpx::RepositionType::Efficient;
    outputs[0].references.clear();
    outputs[0].shape = {1, 1, 64};
    outputs[0].originalShape = outputs[0].reshapedShape = {4095, 2048, 64};
    outputs[0].seqLenIndex = {0, -1, -1};
    // Its 32 MiB past the program section the bundle keeps in device memory.
    for (kpx::Target& target : outputs[0].targets) target.address += 0x4000000;
    bundle.setOutputs(outputs);
    kpx::SequenceLength steps;
    steps.type = kpx::SequenceLengthType::Default;
    steps.maxSeqLen = 1;
    steps.inputAxes[0] = {zktest::makeAxis(AxisType::SequenceLength, kpx::Axis::Height)};
    steps.outputAxes[0] = {zktest::makeAxis(AxisType::SequenceLength, kpx::Axis::Height, kSteps)};
    bundle.setSequenceLengths({steps});
  };
  spec.editGraph = [](zktest::LayerGraph& graph) { graph.shape("out", {1, -4095, 2048, 64}); };
  LaunchedGcModel launched(spec);
  ASSERT_TRUE(Peer::launched(launched.model()));
  const Held before = Held::of(launched);
  const uint64_t writes = launched.driver().callCount(DriverCall::WriteMemory);
  std::vector<NDArray<float>> outputs;
  LogCapture log;
  EXPECT_EQ(launched.infer(LaunchedGcModel::request(), outputs), StatusCode::Model_BrokenKPX);
  EXPECT_TRUE(log.contains(err, "Original shape (4095, 2048, 64) cannot be laid out in NPU shape (1, 1, 64): only "
                                "data in the NPU's layout can be given to this buffer."))
      << testing::PrintToString(log.messages(err));
  EXPECT_EQ(launched.driver().callCount(DriverCall::WriteMemory), writes);
  EXPECT_EQ(launched.driver().callCount(DriverCall::LockCore), 0u);
  EXPECT_EQ(Held::of(launched), before);
}

// The same output as the first layer's, which stays on the card as the
// second layer's input: that layer reads it at the user shape the first
// one gives it, (4095 * 2^19, 2048, 64), by its own sequence length. The
// host never reads nor writes it, so it gets no host tensor: the request
// runs, each layer adding one as ever, where making a host tensor of that
// shape, as a run that made one for every layer did, fails whatever the
// host (a refusal of another kind, or the sanitizer's allocator ending the
// run).
TEST(GcRun, AHugeEarlierOutputThatTakesNoUserDataGetsNoHostTensor) {
  constexpr int32_t kSteps = 1 << 19;
  constexpr kpx::Shape3 kHuge{4095, 2048, 64};
  // The hand-over's 32 MiB past the program sections the bundles keep in
  // device memory, and the second layer's output past it.
  constexpr uint64_t kHandOver = 0x4000000;
  constexpr uint64_t kLastOutput = 0x6000000;
  using AxisType = kpx::SequenceLengthAxisType;
  const auto takesNoUserData = [&](auto& io) {
    io.repositionType = kpx::RepositionType::Efficient;
    io.references.clear();
    io.shape = {1, 1, 64};
    io.originalShape = io.reshapedShape = kHuge;
    io.seqLenIndex = {0, -1, -1};
  };
  const auto moved = [](std::vector<kpx::Target>& targets, uint64_t by) {
    for (kpx::Target& target : targets) target.address += by;
  };
  GcModelSpec spec;
  spec.editBundle = [&](size_t b, kpx::Bundle& bundle, zktest::ModelFiles& files) {
    const uint32_t bytes = npuBytes(bundle, spec.hardware.name);
    std::vector<kpx::Input> inputs = bundle.getInputs();
    std::vector<kpx::Output> outputs = bundle.getOutputs();
    kpx::SequenceLength steps;
    steps.type = kpx::SequenceLengthType::Default;
    steps.inputAxes[0] = {zktest::makeAxis(AxisType::SequenceLength, kpx::Axis::Height)};
    if (b == 0) {
      inputs[0].seqLenIndex = {0, -1, -1};
      takesNoUserData(outputs[0]);
      moved(outputs[0].targets, kHandOver);
      steps.maxSeqLen = 1;
      steps.outputAxes[0] = {zktest::makeAxis(AxisType::SequenceLength, kpx::Axis::Height, kSteps)};
    } else {
      takesNoUserData(inputs[0]);
      moved(inputs[0].targets, kHandOver);
      moved(outputs[0].targets, kLastOutput);
      steps.maxSeqLen = kSteps;
    }
    bundle.setInputs(inputs);
    bundle.setOutputs(outputs);
    bundle.setSequenceLengths({steps});
    // The program adds one to the model's bytes, from and to the places
    // moved.
    std::vector<kpx::SectionBinary> sections = bundle.getSectionBinaries();
    for (kpx::SectionBinary& section : sections)
      if (section.sectionIdentifier == kpx::SectionIdentifier::IMEM_INITSTART)
        section = files.section(section.sectionIdentifier,
                                addOneProgram(inputs[0].targets[0].address, outputs[0].targets[0].address, bytes),
                                section.targets);
    bundle.setSectionBinaries(sections);
  };
  spec.editGraph = [&](zktest::LayerGraph& graph) { graph.shape("in1", {1, -kHuge[0], kHuge[1], kHuge[2]}); };
  LaunchedGcModel launched(spec);
  ASSERT_TRUE(Peer::launched(launched.model()));
  const Held before = Held::of(launched);
  const std::vector<NDArray<float>> inputs = LaunchedGcModel::request();
  std::vector<NDArray<float>> outputs;
  LogCapture log;
  ASSERT_EQ(launched.infer(inputs, outputs), StatusCode::OK) << testing::PrintToString(log.messages(err));
  EXPECT_TRUE(log.messages(err).empty()) << testing::PrintToString(log.messages(err));
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].shape(), (std::vector<int64_t>{1, kShape[0], kShape[1], kShape[2]}));
  // Each layer adds one NPU step of the shared scale.
  std::vector<float> expected = valuesOf(inputs[0]);
  for (float& v : expected) v += 1.0f;
  EXPECT_EQ(valuesOf(outputs[0]), expected);
  EXPECT_EQ(Held::of(launched), before);
  EXPECT_EQ(launched.executor().finishedRuns(c0g), 1u);
}

// A bundle whose RMEM ids name a type the executor road cannot fill fails
// the run before any program is built for it.
TEST(GcRun, AnInvalidRmemTypeFailsTheRun) {
  for (const kpx::RmemType type : {kpx::RmemType::SkipLastLayers, kpx::RmemType::Error}) {
    GcModelSpec spec;
    spec.extraRmemIds = {{type, 50, 1.0f, 0.0f}};
    LaunchedGcModel launched(spec);
    std::vector<NDArray<float>> outputs;
    const Held before = Held::of(launched);
    LogCapture log;
    EXPECT_EQ(launched.infer(LaunchedGcModel::request(), outputs), StatusCode::Model_InvalidRmemType);
    EXPECT_TRUE(log.contains(err, fmt::format("Failed to write RMEM: Invalid RmemType, 0x{:x}",
                                              static_cast<uint8_t>(type))));
    EXPECT_EQ(Held::of(launched), before);
  }
}

}  // namespace
}  // namespace gctest
