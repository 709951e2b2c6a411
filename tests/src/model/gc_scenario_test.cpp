// The per-request scenarios: which core each row of an operation runs on
// (local cores, or one or both global cores by the core mode), in which
// order, with which program, and the ways the build refuses a request; the
// ops of the interface description that the builder cannot encode; the
// trace events a request on the executor road records.

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <numeric>
#include <set>

#include "emu/scenario_decoder.h"
#include "gc_fixture.h"
#include "global_core/link_error.h"
#include "qcommon/tracer.h"
#include "relocation/initstart_rmem.h"

namespace gctest {
namespace {

using Kind = gc_scenario::HLOp::Kind;
using spdlog::level::err;

TEST(GcCoreEntries, InterleaveTheLocalCoresOfEachGlobalCore) {
  const std::vector<GCCoreEntry> entries = buildGCCoreEntries({c00, c01, c02, c03, c0g, c10, c11}, {c0g, c1g});
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {0, 3}};
  ASSERT_EQ(entries.size(), expected.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].gcIndex, expected[i].first) << i;
    EXPECT_EQ(entries[i].localCore, expected[i].second) << i;
  }
  EXPECT_EQ(entries[1].coreId, c10);
  EXPECT_TRUE(buildGCCoreEntries({c00, c01}, {c1g}).empty());
  EXPECT_TRUE(buildGCCoreEntries({c0g}, {c0g}).empty());
}

std::vector<size_t> orderOf(const std::vector<std::vector<uint32_t>>& rows, int64_t seq, int64_t cache) {
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return compareGCRows(rows[a], rows[b], seq, cache); });
  return order;
}

TEST(GcRowOrder, LongerSequencesThenLargerCachesFirst) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint32_t>> rows;
    int64_t seq;
    int64_t cache;
    std::vector<size_t> order;
  };
  const Case cases[] = {
      {"both keys", {{5, 1}, {9, 0}, {5, 7}}, 0, 1, {1, 2, 0}},
      {"cache key alone", {{5, 1}, {9, 0}, {5, 7}}, -1, 1, {2, 0, 1}},
      {"no key keeps the order", {{5, 1}, {9, 0}, {5, 7}}, -1, -1, {0, 1, 2}},
      {"a short row counts as 0", {{3}, {}, {3, 4}}, 0, 1, {2, 0, 1}},
      {"unsigned values", {{1}, {0x80000000u}}, 0, -1, {1, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(orderOf(c.rows, c.seq, c.cache), c.order) << c.name;
}

// A launched model whose scenarios a test builds from requests of its own.
class GcScenarioBuild : public ::testing::Test {
 protected:
  void launch(std::vector<CoreId> cores) {
    GcModelSpec spec;
    spec.cores = std::move(cores);
    launch(spec);
  }
  void launch(const GcModelSpec& spec) { launched_ = std::make_unique<LaunchedGcModel>(spec); }
  // A model whose bundles run in Global4 on both clusters: each global core
  // has a program of its own, at its own IMEM.
  void launchOnBothGlobalCores() {
    GcModelSpec spec;
    spec.mode = kpx::CoreMode::Global4;
    spec.cores = kTarsaCores;
    launch(spec);
    ASSERT_EQ(model().getGlobalCoreIds(), (std::vector<CoreId>{c0g, c1g}));
  }
  ModelImpl& model() { return launched_->model(); }

  // One operation of bundle 0 with these sequence-length values, one row
  // each.
  GCOpRequest request(const std::vector<uint32_t>& seqs) {
    GCOpRequest op;
    op.bundleIndex = 0;
    for (const uint32_t s : seqs) op.inferInfo.rmemValues.push_back({s, 0, 0});
    return op;
  }

  StatusCode build(const std::vector<GCOpRequest>& requests, const std::vector<CoreId>& gcs,
                   std::vector<gc_scenario::LinkedScenario>& scenarios) {
    SharedLockGuard use(Peer::placement(model()).useMutex());
    return Peer::gcExecutor(model()).buildGCScenarios(Peer::placement(model()), requests, gcs, 0, scenarios);
  }

  std::vector<emu::gc::DecodedScenario> decoded(const std::vector<gc_scenario::LinkedScenario>& scenarios) {
    std::vector<emu::gc::DecodedScenario> out;
    for (const gc_scenario::LinkedScenario& s : scenarios)
      out.push_back(emu::gc::decodeScenario(s.blob, Peer::gcState(model())->abi));
    return out;
  }

  // The program of bundle 0 for the core, with the sequence value patched.
  std::vector<uint8_t> program(CoreId core, uint32_t seq) {
    for (const BinaryChunk& chunk : Peer::watchdogView(model()).programs.at(0).chunks) {
      if (chunk.core != core) continue;
      std::vector<uint8_t> image(chunk.data, chunk.data + chunk.size);
      EXPECT_EQ(updateInitstartRmem(image.data(), image.size(), {{kSeqWord, seq}, {kInWord, 0}, {kOutWord, 0}},
                                    "tarsa-rb"),
                kInitStartOk);
      return image;
    }
    return {};
  }

  static std::vector<Kind> kindsOf(const emu::gc::DecodedScenario& scenario) {
    std::vector<Kind> kinds;
    for (const gc_scenario::HLOp& op : scenario.hlops) kinds.push_back(op.kind);
    return kinds;
  }

  static bool startsWith(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& prefix) {
    return !prefix.empty() && bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
  }

  std::unique_ptr<LaunchedGcModel> launched_;
};

// Three rows over four local cores of one global core: the longest
// sequence first, on core 0, then the others on cores 1 and 2, each with
// its own row's values, and one Sync to close the operation.
TEST_F(GcScenarioBuild, SingleRowsGoToTheLocalCoresInTurn) {
  launch({c00, c01, c02, c03});
  std::vector<gc_scenario::LinkedScenario> scenarios;
  ASSERT_EQ(build({request({5, 9, 7})}, {c0g}, scenarios), StatusCode::OK);
  ASSERT_EQ(scenarios.size(), 1u);
  const std::vector<gc_scenario::HLOp> ops = decoded(scenarios)[0].hlops;
  ASSERT_EQ(ops.size(), 4u);
  const std::vector<std::pair<CoreId, uint32_t>> runs = {{c00, 9}, {c01, 7}, {c02, 5}};
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(ops[i].kind, Kind::RunLocalOnCore) << i;
    EXPECT_EQ(ops[i].core, i);
    EXPECT_TRUE(startsWith(ops[i].payload, program(runs[i].first, runs[i].second))) << i;
  }
  EXPECT_EQ(ops[3].kind, Kind::Sync);
}

// Two global cores: the rows alternate between the clusters' local cores,
// and every operation's Sync reaches both lists. An operation without rows
// adds only its Sync.
TEST_F(GcScenarioBuild, TwoGlobalCoresShareTheRowsAndEverySync) {
  launch({c00, c01, c10});
  std::vector<gc_scenario::LinkedScenario> scenarios;
  ASSERT_EQ(build({request({1, 1, 1}), request({})}, {c0g, c1g}, scenarios), StatusCode::OK);
  const std::vector<emu::gc::DecodedScenario> both = decoded(scenarios);
  ASSERT_EQ(both.size(), 2u);
  std::vector<Kind> first, second;
  for (const auto& op : both[0].hlops) first.push_back(op.kind);
  for (const auto& op : both[1].hlops) second.push_back(op.kind);
  EXPECT_EQ(first, (std::vector<Kind>{Kind::RunLocalOnCore, Kind::RunLocalOnCore, Kind::Sync, Kind::Sync}));
  EXPECT_EQ(second, (std::vector<Kind>{Kind::RunLocalOnCore, Kind::Sync, Kind::Sync}));
  EXPECT_TRUE(startsWith(both[0].hlops[0].payload, program(c00, 1)));
  EXPECT_TRUE(startsWith(both[1].hlops[0].payload, program(c10, 1)));
  EXPECT_TRUE(startsWith(both[0].hlops[1].payload, program(c01, 1)));
  EXPECT_EQ(both[0].hlops[1].core, 1u);
}

// Two global cores and a Global4 operation of three rows: the rows, in
// sorted order, take turns between the global cores, so positions 0 and 2
// go to the first and position 1 to the second, each with the program of
// the global core that runs it. No Sync follows a Global4 operation; the
// pair meets only at the trailing sync the builder adds.
TEST_F(GcScenarioBuild, Global4RowsTakeTurnsOverTwoGlobalCores) {
  launchOnBothGlobalCores();
  std::vector<gc_scenario::LinkedScenario> scenarios;
  ASSERT_EQ(build({request({5, 9, 7})}, {c0g, c1g}, scenarios), StatusCode::OK);
  const std::vector<emu::gc::DecodedScenario> both = decoded(scenarios);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(kindsOf(both[0]), (std::vector<Kind>{Kind::RunGlobal, Kind::RunGlobal, Kind::Sync}));
  EXPECT_EQ(kindsOf(both[1]), (std::vector<Kind>{Kind::RunGlobal, Kind::Sync}));
  EXPECT_EQ(both[0].origins.back(), "SYNC_CLUSTER");
  EXPECT_EQ(both[1].origins.back(), "SYNC_CLUSTER");
  ASSERT_NE(program(c0g, 9), program(c1g, 9)) << "the global cores' programs must differ to tell them apart";
  EXPECT_TRUE(startsWith(both[0].hlops[0].payload, program(c0g, 9)));
  EXPECT_TRUE(startsWith(both[1].hlops[0].payload, program(c1g, 7)));
  EXPECT_TRUE(startsWith(both[0].hlops[1].payload, program(c0g, 5)));
}

// Two global cores and a Global8 operation of two rows: every row goes to
// both lists, as a ClusterRun whose image is the program of that list's
// own global core, patched with the row's values; the rows keep their
// sorted order in both.
TEST_F(GcScenarioBuild, Global8GivesEachGlobalCoreItsOwnClusterRunImage) {
  launchOnBothGlobalCores();
  Peer::resolvedConfigs(Peer::description(model()))[0].coreMode = InternalCoreMode::Global8;
  std::vector<gc_scenario::LinkedScenario> scenarios;
  ASSERT_EQ(build({request({3, 8})}, {c0g, c1g}, scenarios), StatusCode::OK);
  const std::vector<emu::gc::DecodedScenario> both = decoded(scenarios);
  ASSERT_EQ(both.size(), 2u);
  ASSERT_NE(program(c0g, 8), program(c1g, 8));
  const CoreId gcs[] = {c0g, c1g};
  for (size_t gc = 0; gc < 2; ++gc) {
    SCOPED_TRACE(gc);
    EXPECT_EQ(kindsOf(both[gc]), (std::vector<Kind>{Kind::ClusterRun, Kind::ClusterRun, Kind::Sync}));
    ASSERT_GE(both[gc].hlops.size(), 2u);
    EXPECT_TRUE(startsWith(both[gc].hlops[0].payload, program(gcs[gc], 8)));
    EXPECT_TRUE(startsWith(both[gc].hlops[1].payload, program(gcs[gc], 3)));
  }
}

TEST_F(GcScenarioBuild, RefusedRequestsSayWhy) {
  launch({c00});
  std::vector<gc_scenario::LinkedScenario> scenarios;
  struct Case {
    const char* name;
    std::vector<CoreId> gcs;
    StatusCode status;
    const char* message;
  };
  const Case cases[] = {
      {"no global core", {}, StatusCode::Model_NoTargetCores,
       "No GlobalCore is available to run the model by the GC executor."},
      {"no local core", {c1g}, StatusCode::Model_NoTargetCores,
       "No local core is available to run the model by the GC executor."},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(build({request({1})}, c.gcs, scenarios), c.status) << c.name;
    EXPECT_TRUE(log.contains(err, c.message)) << c.name;
    EXPECT_TRUE(scenarios.empty());
  }
  EXPECT_THROW(static_cast<void>(build({request({1})}, {c0g, c1g, c0g}, scenarios)), gc_scenario::LinkError);

  // A row shorter than the bundle's RMEM ids is not read past its end.
  GCOpRequest shortRow = request({1});
  shortRow.inferInfo.rmemValues[0].clear();
  EXPECT_EQ(build({shortRow}, {c0g}, scenarios), StatusCode::InternalError);
}

// Core modes the executor road has no op for, and a program that is not
// where the mode needs it or cannot be patched.
TEST_F(GcScenarioBuild, ModesAndProgramsItCannotUse) {
  launch({c00});
  std::vector<gc_scenario::LinkedScenario> scenarios;
  InternalCoreMode& mode = Peer::resolvedConfigs(Peer::description(model()))[0].coreMode;
  {
    mode = InternalCoreMode::Multi;
    LogCapture log;
    EXPECT_EQ(build({request({1})}, {c0g}, scenarios), StatusCode::NotImplemented);
    EXPECT_TRUE(log.contains(err, "Core mode 0x1 of bundle 0 is not supported by the GC executor."));
    // Without rows nothing asks the mode.
    EXPECT_EQ(build({request({})}, {c0g}, scenarios), StatusCode::OK);
  }
  {
    // Global4 runs on the global core, whose IMEM holds no program of the
    // bundle.
    mode = InternalCoreMode::Global4;
    LogCapture log;
    EXPECT_EQ(build({request({1})}, {c0g}, scenarios), StatusCode::Model_NoTargetCores);
    const uint64_t imem = addressOf(c0g, Section::IMEM);
    EXPECT_TRUE(log.contains(err, fmt::format("Bundle 0 has no INITSTART binary at 0x{:x}, the IMEM of core 0x1fffe.",
                                              imem)));
    EXPECT_TRUE(log.contains(
        err, fmt::format("  the bundle has a binary for core 0x1 at 0x{:x}.", addressOf(c00, Section::IMEM))));
  }
  {
    mode = InternalCoreMode::Single;
    // The program loses its closing word: its RMEM writes cannot be found.
    BinaryChunk& chunk = Peer::watchdogView(model()).programs.at(0).chunks.at(0);
    const uint64_t size = chunk.size;
    chunk.size = 4;
    LogCapture log;
    EXPECT_EQ(build({request({1})}, {c0g}, scenarios), StatusCode::Driver_FailedToWriteMemoryBuffer);
    EXPECT_TRUE(log.contains(err, "[10001] Failed to update RMEM into initstart (rc=1)") ||
                log.contains(err, "[10001] Failed to update RMEM into initstart (rc=2)"))
        << testing::PrintToString(log.messages(err));
    chunk.size = size;
  }
}

// An interface description may describe ops the builder cannot encode (of
// no words, or of more than it encodes): launch keeps them as written, a
// request whose scenarios do not use them runs, and one whose core mode
// needs one is refused by the builder, before anything is claimed.
TEST(GcInterfaceOps, OnlyTheRequestsThatNeedAnOpTheBuilderCannotEncodeAreRefused) {
  const std::vector<uint8_t> abi = abiWith([](nlohmann::json& d) {
    for (nlohmann::json& op : d["ops"]) {
      if (op["name"] == "RUN_GLOBAL") op["words"] = 0;
      if (op["name"] == "RUN_CLUSTER") op["words"] = 257;
      if (op["name"] == "COPY_DATA") op["words"] = 4294967295u;
    }
  });
  {
    SCOPED_TRACE("Single layers use none of them");
    GcModelSpec spec;
    spec.abi = abi;
    LaunchedGcModel launched(spec);
    ASSERT_TRUE(launched.model().runsByGC());
    const gc_scenario::GcAbi& stored = Peer::gcState(launched.model())->abi;
    EXPECT_EQ(stored.ops.at("RUN_GLOBAL").words, 0u);
    EXPECT_EQ(stored.ops.at("RUN_CLUSTER").words, 257u);
    EXPECT_EQ(stored.ops.at("COPY_DATA").words, 4294967295u);
    const std::vector<NDArray<float>> inputs = LaunchedGcModel::request();
    std::vector<NDArray<float>> outputs;
    ASSERT_EQ(launched.infer(inputs, outputs), StatusCode::OK);
    ASSERT_EQ(outputs.size(), 1u);
    for (int64_t e = 0; e < inputs[0].size(); ++e) ASSERT_EQ(outputs[0][e], inputs[0][e] + 1.0f) << e;
  }
  {
    SCOPED_TRACE("Global4 layers need RUN_GLOBAL");
    GcModelSpec spec;
    spec.abi = abi;
    spec.mode = kpx::CoreMode::Global4;
    spec.cores = kTarsaCluster0;
    LaunchedGcModel launched(spec);
    ASSERT_TRUE(launched.model().runsByGC());
    const Held before = Held::of(launched);
    std::vector<NDArray<float>> outputs;
    LogCapture log;
    EXPECT_EQ(launched.infer(LaunchedGcModel::request(), outputs), StatusCode::InternalError);
    EXPECT_TRUE(log.contains(err, "Inference failed: RUN_GLOBAL: op of 0 words — cannot encode (1 to 256)"))
        << testing::PrintToString(log.messages(err));
    EXPECT_EQ(launched.driver().callCount(emu::DriverCall::LockCore), 0u);
    EXPECT_EQ(Held::of(launched), before);
  }
}

// The steps of a request on the executor road as the event tracer records
// them: "name B" or "name E", in order, of the road's own scopes (the
// conversions inside record scopes of their own, left out here). Every
// event must have the empty category and come from the calling thread.
class GcRoadTrace {
 public:
  explicit GcRoadTrace(std::string path) : path_(std::move(path)) {
    EXPECT_TRUE(qcommon::globalEventTracer.start(path_));
  }
  ~GcRoadTrace() { qcommon::globalEventTracer.stop(); }
  GcRoadTrace(const GcRoadTrace&) = delete;
  GcRoadTrace& operator=(const GcRoadTrace&) = delete;

  std::vector<std::string> stop() {
    qcommon::globalEventTracer.stop();
    std::ifstream in(path_);
    const nlohmann::json events = nlohmann::json::parse(in, nullptr, false);
    if (!events.is_array()) {
      ADD_FAILURE() << "no trace in " << path_;
      return {};
    }
    static const std::set<std::string> road = {"calculate shape", "copy to npu", "build gc scenario", "run npu",
                                               "copy from npu"};
    const int caller = static_cast<int>(::syscall(SYS_gettid));
    std::vector<std::string> steps;
    for (const nlohmann::json& event : events) {
      const std::string name = event.value("name", "");
      if (road.count(name) == 0) continue;
      EXPECT_EQ(event.value("cat", "?"), "") << name;
      EXPECT_EQ(event.value("tid", 0), caller) << name;
      steps.push_back(name + " " + event.value("ph", "?"));
    }
    return steps;
  }

 private:
  std::string path_;
};

using Steps = std::vector<std::string>;

// A request: the shapes and the user's input placed on the card in one
// scope, the scenarios built, the executors started (one scope however many
// global cores), the last operation's outputs read back. The intermediate
// stays on the card, so a chain of two layers writes its input once.
TEST(GcTrace, ARequestRecordsTheRoadsStepsInOrder) {
  const Steps request = {"calculate shape B", "copy to npu B",  "copy to npu E",   "calculate shape E",
                         "build gc scenario B", "build gc scenario E", "run npu B", "run npu E",
                         "copy from npu B",     "copy from npu E"};
  struct Case {
    const char* name;
    kpx::CoreMode mode;
    std::vector<CoreId> cores;
  };
  const Case cases[] = {
      {"one global core", kpx::CoreMode::Single, {c00}},
      {"two global cores", kpx::CoreMode::Global4, kTarsaCores},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GcModelSpec spec;
    spec.mode = c.mode;
    spec.cores = c.cores;
    LaunchedGcModel launched(spec);
    ASSERT_TRUE(launched.model().runsByGC());
    std::vector<NDArray<float>> outputs;
    GcRoadTrace trace(launched.files().directory() + "/trace.json");
    ASSERT_EQ(launched.infer(LaunchedGcModel::request(), outputs), StatusCode::OK);
    EXPECT_EQ(trace.stop(), request);
  }
}

// A request the road ends early closes every scope it opened: a build the
// core mode refuses ends the build's scope and starts nothing, and one
// refused before any operation is sized records nothing.
TEST(GcTrace, RefusedRequestsCloseTheirScopes) {
  LaunchedGcModel launched;
  ModelImpl& model = launched.model();
  std::vector<NDArray<float>> outputs;
  {
    InternalCoreMode& mode = Peer::resolvedConfigs(Peer::description(model))[0].coreMode;
    mode = InternalCoreMode::Multi;
    GcRoadTrace trace(launched.files().directory() + "/refused.json");
    EXPECT_EQ(launched.infer(LaunchedGcModel::request(), outputs), StatusCode::NotImplemented);
    EXPECT_EQ(trace.stop(), (Steps{"calculate shape B", "copy to npu B", "copy to npu E", "calculate shape E",
                                   "build gc scenario B", "build gc scenario E"}));
    mode = InternalCoreMode::Single;
  }
  {
    GcRoadTrace trace(launched.files().directory() + "/batch.json");
    StatusCode status = StatusCode::OK;
    SharedLockGuard use(Peer::placement(model).useMutex());
    kestrel::Tensor two(std::vector<int64_t>{2, kShape[0], kShape[1], kShape[2]}, kestrel::kF32);
    EXPECT_TRUE(model.runModelByGC({two}, 0, {}, 0, status).empty());
    EXPECT_EQ(status, StatusCode::NotImplemented);
    EXPECT_EQ(trace.stop(), Steps{});
  }
}

}  // namespace
}  // namespace gctest
