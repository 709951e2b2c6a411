// The per-request scenarios: which local core each row of an operation
// runs on, in which order, with which program, and the ways the build
// refuses a request.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "emu/scenario_decoder.h"
#include "gc_fixture.h"
#include "global_core/link_error.h"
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
    launched_ = std::make_unique<LaunchedGcModel>(spec);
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

}  // namespace
}  // namespace gctest
