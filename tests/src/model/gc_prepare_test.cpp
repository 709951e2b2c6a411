// The global-core executor at launch and dispose: read only when switched
// on, checked, placed in model memory and given back; every way the
// preparation fails leaves the card, the pool and the model as they were
// before the launch.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "device/sleep_device.h"
#include "gc_fixture.h"

namespace gctest {
namespace {

using emu::DriverCall;
using emu::LedgerKind;
using spdlog::level::err;
using spdlog::level::warn;

// Nothing of the model on the card or in its pool, and no executor state.
void expectNothingHeld(zktest::EmulatedAccelerator& acc, ModelImpl& model) {
  EXPECT_EQ(acc.card().ledger().count(LedgerKind::Block), 0u) << testing::PrintToString(acc.card().ledger().describe());
  EXPECT_EQ(acc.card().ledger().count(LedgerKind::HostBuffer), 0u);
  EXPECT_EQ(Peer::memoryPool(model).bufferCount(), 0u);
  EXPECT_FALSE(Peer::gcState(model).has_value());
  EXPECT_FALSE(Peer::launched(model));
}

// An error message that begins with the text.
bool loggedFrom(const LogCapture& log, const std::string& start) {
  for (const std::string& message : log.messages(err))
    if (message.rfind(start, 0) == 0) return true;
  return false;
}

struct SwitchCase {
  const char* name;
  std::optional<std::string> value;
  bool on;
};

// Off, the model's executor payloads are not even read: a description that
// cannot be decoded launches all the same. On, even as the word "false",
// the executor is prepared.
TEST(GcPrepare, TheSwitchDecidesWhetherPayloadsAreRead) {
  const SwitchCase cases[] = {{"unset", std::nullopt, false}, {"empty", "", false},   {"zero", "0", false},
                              {"one", "1", true},             {"false", "false", true}};
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.name);
    GcModelFiles files;
    GcModelSpec spec;
    if (!c.on) spec.abi = {0xc1, 0xc1, 0xc1};  // no MessagePack document
    const std::string path = files.write(spec);
    const ScopedEnv env("ZKRUNTIME_DEV_GLOBAL_CORE_SCHEDULING", c.value);
    zktest::EmulatedAccelerator acc("tarsa-rb");
    StatusCode status = StatusCode::InternalError;
    auto model = ModelImpl::create(path, singleConfig({c00}), status);
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(model->launch(acc.acc()), StatusCode::OK);
    EXPECT_EQ(Peer::gcState(*model).has_value(), c.on);
    EXPECT_EQ(model->runsByGC(), c.on);
    if (c.on) {
      const GCExecutorState& state = *Peer::gcState(*model);
      const std::vector<uint8_t> image = emu::gc::executorImage();
      EXPECT_EQ(state.executorSize, image.size());
      EXPECT_EQ(std::vector<uint8_t>(state.executorHostBuffer, state.executorHostBuffer + image.size()), image);
      std::vector<uint8_t> placed(image.size());
      ASSERT_TRUE(acc.card().read(state.executorDeviceAddress, placed.data(), placed.size()));
      EXPECT_EQ(placed, image);
      EXPECT_EQ(state.scenarioDramInfo, emu::gc::kStartBlockIndex);
      EXPECT_EQ(state.imemDramInfo, emu::gc::kImemDramInfo);
      EXPECT_EQ(state.mode, emu::gc::kMode);
      EXPECT_EQ(state.abi.addr_shift, 4u);
    }
    EXPECT_EQ(model->dispose(), StatusCode::OK);
    expectNothingHeld(acc, *model);
  }
}

// A model without executor launches on host scheduling after one warning;
// so does one whose variants carry no scenario, which keeps away from the
// executor even though it is prepared.
TEST(GcPrepare, ModelsWithoutExecutorOrScenarioKeepToTheHost) {
  const ScopedEnv env("ZKRUNTIME_DEV_GLOBAL_CORE_SCHEDULING", "false");
  for (const bool executor : {false, true}) {
    SCOPED_TRACE(executor ? "executor without scenario" : "no executor");
    GcModelFiles files;
    GcModelSpec spec;
    spec.executor = executor;
    spec.supportBatchLLM = executor ? false : true;
    zktest::EmulatedAccelerator acc("tarsa-rb");
    auto model = files.create(spec);
    ASSERT_NE(model, nullptr);
    LogCapture log;
    ASSERT_EQ(model->launch(acc.acc()), StatusCode::OK);
    EXPECT_EQ(log.contains(warn, "GlobalCore scheduling is enabled, but this KPX does not support it. Falling back "
                                 "to host scheduling."),
              !executor);
    EXPECT_EQ(Peer::gcState(*model).has_value(), executor);
    EXPECT_FALSE(model->runsByGC());
    EXPECT_EQ(model->dispose(), StatusCode::OK);
  }
}

// A device whose command-queue start starts nothing cannot run the
// executor: the bellmir card and the simulated device. The model keeps to
// the host after one warning, without reading the executor's payloads (a
// description that cannot be decoded launches all the same), and its
// requests run their layers on the local core.
TEST(GcPrepare, DevicesThatCannotStartTheExecutorKeepToTheHost) {
  const char* const warning =
      "GlobalCore scheduling is enabled, but this device cannot start the GC executor. Falling back to host "
      "scheduling.";
  {
    SCOPED_TRACE("emulated bellmir-ra card");
    GcModelSpec spec;
    spec.hardware = zktest::kBellmirRA;
    spec.abi = {0xc1, 0xc1};
    LaunchedGcModel launched(spec, 1, false);
    LogCapture log;
    ASSERT_EQ(launched.model().launch(launched.acc().acc()), StatusCode::OK);
    EXPECT_TRUE(log.contains(warn, warning)) << testing::PrintToString(log.messages(warn));
    EXPECT_FALSE(Peer::gcState(launched.model()).has_value());
    EXPECT_FALSE(launched.model().runsByGC());
    const std::vector<NDArray<float>> inputs = LaunchedGcModel::request();
    std::vector<NDArray<float>> outputs;
    // The host walks a model with a scenario one batch parameter per item.
    const StatusCode status =
        launched.model().infer<float, float>(inputs, outputs, MemoryFormat::HWC, 0, {BatchParam{}});
    ASSERT_EQ(status, StatusCode::OK) << statusCodeToString(status);
    ASSERT_EQ(outputs.size(), 1u);
    // Each layer adds one NPU step of the shared scale: the value plus one.
    std::vector<float> expected(inputs[0].data(), inputs[0].data() + inputs[0].size());
    for (float& v : expected) v += 1.0f;
    EXPECT_EQ(std::vector<float>(outputs[0].data(), outputs[0].data() + outputs[0].size()), expected);
    // Each layer's program started on the local core, none on the global one.
    emu::EventFilter starts;
    starts.kind = emu::EventKind::Start;
    starts.core = c00;
    EXPECT_EQ(launched.card().journal().select(starts).size(), 2u);
    starts.core = c0g;
    EXPECT_TRUE(launched.card().journal().select(starts).empty());
    EXPECT_EQ(launched.executor().finishedRuns(c0g), 0u);
  }
  {
    SCOPED_TRACE("simulated device as tarsa-rb");
    const ScopedEnv env("ZKRUNTIME_DEV_GLOBAL_CORE_SCHEDULING", "1");
    GcModelFiles files;
    GcModelSpec spec;
    spec.abi = {0xc1, 0xc1};
    StatusCode status = StatusCode::InternalError;
    AcceleratorImpl acc("tarsa-rb", SleepDevice::create(1.0, status), DeviceFamily::Sleep);
    ASSERT_EQ(status, StatusCode::OK);
    auto model = files.create(spec);
    ASSERT_NE(model, nullptr);
    LogCapture log;
    ASSERT_EQ(model->launch(acc), StatusCode::OK);
    EXPECT_TRUE(log.contains(warn, warning)) << testing::PrintToString(log.messages(warn));
    EXPECT_FALSE(Peer::gcState(*model).has_value());
    EXPECT_FALSE(model->runsByGC());
    EXPECT_EQ(model->dispose(), StatusCode::OK);
  }
}

struct AbiCase {
  const char* name;
  std::vector<uint8_t> abi;
  const char* message;
};

std::vector<AbiCase> abiCases() {
  const auto rmemValue = [](const char* key, nlohmann::json value) {
    return abiWith([=](nlohmann::json& d) { d["rmem"][key] = value; });
  };
  std::vector<uint8_t> badUtf8 = abiWith([](nlohmann::json& d) { d["abi_version"] = "QQQQ"; });
  // The version's first character made a lone continuation byte.
  const std::string mark = "QQQQ";
  const auto at = std::search(badUtf8.begin(), badUtf8.end(), mark.begin(), mark.end());
  if (at != badUtf8.end()) *at = 0x80;
  return {
      {"garbage", {0xc1, 0x00}, "Failed to parse the GC executor ABI as msgpack."},
      {"empty", {}, "Failed to parse the GC executor ABI as msgpack."},
      {"two documents",
       [] {
         std::vector<uint8_t> twice = emu::gc::executorAbiMessagePack();
         twice.push_back(0xc0);
         return twice;
       }(),
       "Failed to parse the GC executor ABI as msgpack."},
      // The reader needs "rmem" itself, and it reads first.
      {"no rmem", abiWith([](nlohmann::json& d) { d.erase("rmem"); }), "The GC executor ABI is not valid: "},
      {"rmem not a map", abiWith([](nlohmann::json& d) { d["rmem"] = 5; }), "The GC executor ABI is not valid: "},
      {"no mode", abiWith([](nlohmann::json& d) { d["rmem"].erase("mode"); }),
       "The GC executor ABI has no valid \"rmem.mode\" entry."},
      {"negative", rmemValue("imem_dram_info", -1), "The GC executor ABI has no valid \"rmem.imem_dram_info\" entry."},
      {"fraction", rmemValue("imem_dram_info", 1.5),
       "The GC executor ABI has no valid \"rmem.imem_dram_info\" entry."},
      {"text", rmemValue("mode", "0"), "The GC executor ABI has no valid \"rmem.mode\" entry."},
      {"beyond 32 bits", rmemValue("scenario_dram_info", uint64_t{1} << 32),
       "The GC executor ABI has no valid \"rmem.scenario_dram_info\" entry."},
      {"start block past the RMEM", rmemValue("scenario_dram_info", 262142),
       "The GC executor ABI has no valid \"rmem.scenario_dram_info\" entry."},
      // An ABI that gives no size of its RMEM is held to the card's.
      {"start block past the card's RMEM", abiWith([](nlohmann::json& d) {
         d["rmem"].erase("total_words");
         d["rmem"]["scenario_dram_info"] = 4'000'000;
       }),
       "The GC executor's start block at RMEM word 4000000 lies past the RMEM of core 0x"},
      {"refused by the reader", abiWith([](nlohmann::json& d) { d.erase("ops"); }),
       "The GC executor ABI is not valid: "},
      {"not UTF-8", badUtf8, "The GC executor ABI is not valid: "},
  };
}

// What the model file says about the executor is checked whole before any
// memory is taken for it: each fault fails the launch as a broken file.
TEST(GcPrepare, ABrokenDescriptionFailsTheLaunch) {
  for (const AbiCase& c : abiCases()) {
    SCOPED_TRACE(c.name);
    GcModelSpec spec;
    spec.abi = c.abi;
    LaunchedGcModel launched(spec, 1, false);
    LogCapture log;
    EXPECT_EQ(launched.model().launch(launched.acc().acc()), StatusCode::Model_BrokenKPX);
    EXPECT_TRUE(loggedFrom(log, c.message)) << testing::PrintToString(log.messages(err));
    expectNothingHeld(launched.acc(), launched.model());
  }
}

TEST(GcPrepare, AnEmptyExecutorFailsTheLaunch) {
  GcModelSpec spec;
  spec.executorImage.clear();
  LaunchedGcModel launched(spec, 1, false);
  EXPECT_EQ(launched.model().launch(launched.acc().acc()), StatusCode::Model_BrokenKPX);
  expectNothingHeld(launched.acc(), launched.model());
}

// The payloads are read at launch from where the model file's record
// says: a file that is not there, or that ends before the payload does,
// fails it with the payload's name in the message.
TEST(GcPrepare, APayloadThatCannotBeReadFailsTheLaunch) {
  struct Case {
    const char* name;
    bool executor;  // the executor's payload, else the description's
    bool missing;   // no file, else one that ends a byte into the payload
    const char* message;
  };
  const Case cases[] = {
      {"description missing", false, true, "Failed to open the GC executor ABI file"},
      {"description short", false, false, "Failed to read the GC executor ABI payload from the file"},
      {"executor missing", true, true, "Failed to open the GC executor file"},
      {"executor short", true, false, "Failed to read the GC executor payload from the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchedGcModel launched({}, 1, false);
    kpx::GcExecutor& record = Peer::kpxModel(Peer::description(launched.model())).getGcExecutor();
    std::string& path = c.executor ? record.executorPath : record.abiPath;
    uint64_t& offset = c.executor ? record.executorOffset : record.abiOffset;
    if (c.missing) {
      path = launched.files().directory() + "/none.bin";
    } else {
      offset = std::filesystem::file_size(path) - 1;
    }
    LogCapture log;
    EXPECT_EQ(launched.model().launch(launched.acc().acc()), StatusCode::Model_BrokenKPX);
    EXPECT_TRUE(loggedFrom(log, c.message)) << testing::PrintToString(log.messages(err));
    expectNothingHeld(launched.acc(), launched.model());
  }
}

// The card refuses what the preparation asks of it, each thing in turn:
// the launch fails with the card's word and gives everything back, and the
// next launch, the fault spent, succeeds.
TEST(GcPrepare, TheCardRefusingFailsTheLaunchAndGivesAllBack) {
  struct Case {
    const char* name;
    DriverCall call;
    bool shorten;
    std::optional<StatusCode> status;  // none: the driver's own code
  };
  const Case cases[] = {
      {"host buffer", DriverCall::AllocateHostMemory, false, std::nullopt},
      {"model memory", DriverCall::AllocateModelMemory, false, std::nullopt},
      {"short write", DriverCall::WriteMemory, true, StatusCode::Driver_FailedToWriteMemoryBuffer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchedGcModel launched({}, 1, false);
    ModelImpl& model = launched.model();
    // The executor's calls are the last of their kinds in a launch.
    const uint64_t before = launched.driver().callCount(c.call);
    ASSERT_EQ(model.launch(launched.acc().acc()), StatusCode::OK);
    const uint64_t calls = launched.driver().callCount(c.call) - before;
    ASSERT_EQ(model.dispose(), StatusCode::OK);
    if (c.shorten) {
      launched.driver().shortenTransfer(c.call, calls, 8);
    } else {
      launched.driver().failCall(c.call, calls);
    }
    const StatusCode status = model.launch(launched.acc().acc());
    EXPECT_NE(status, StatusCode::OK);
    if (c.status) {
      EXPECT_EQ(status, *c.status);
    }
    expectNothingHeld(launched.acc(), model);
    EXPECT_EQ(model.launch(launched.acc().acc()), StatusCode::OK);
    EXPECT_TRUE(Peer::gcState(model).has_value());
  }
}

// Dispose gives the executor's memory and buffer back once; a second
// dispose, and a launch after it, start from nothing.
TEST(GcPrepare, DisposeGivesTheExecutorBackOnce) {
  LaunchedGcModel launched;
  ModelImpl& model = launched.model();
  ASSERT_TRUE(Peer::gcState(model).has_value());
  const uint64_t address = Peer::gcState(model)->executorDeviceAddress;
  EXPECT_TRUE(launched.card().ledger().holds(LedgerKind::Block, address));
  const uint64_t frees = launched.driver().callCount(DriverCall::FreeModelMemory);
  ASSERT_EQ(model.dispose(), StatusCode::OK);
  EXPECT_GE(launched.driver().callCount(DriverCall::FreeModelMemory), frees + 1);
  expectNothingHeld(launched.acc(), model);
  const uint64_t afterDispose = launched.driver().callCount(DriverCall::FreeModelMemory);
  EXPECT_EQ(model.dispose(), StatusCode::OK);
  EXPECT_EQ(launched.driver().callCount(DriverCall::FreeModelMemory), afterDispose);
  ASSERT_EQ(model.launch(launched.acc().acc()), StatusCode::OK);
  EXPECT_TRUE(Peer::gcState(model).has_value());
}

struct GlobalCoreCase {
  const char* name;
  std::vector<CoreId> cores;
  std::vector<CoreId> expected;
};

TEST(GcPrepare, GlobalCoresAreThoseOfTheModelsClusters) {
  const GlobalCoreCase cases[] = {
      {"cluster 0", {c00, c02}, {c0g}},
      {"cluster 1", {c11}, {c1g}},
      {"both", {c00, c13}, {c0g, c1g}},
  };
  for (const GlobalCoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    GcModelFiles files;
    GcModelSpec spec;
    spec.cores = c.cores;
    auto model = files.create(spec);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->getGlobalCoreIds(), c.expected);
  }
  // Hardware whose cluster has no global core gives none.
  zktest::ModelFiles files;
  const std::string path = files.write(zktest::modelFor(
      zktest::kBellmirRB, {zktest::placedBundle(zktest::designate(kpx::CoreMode::Single, {c00}))}));
  StatusCode status = StatusCode::InternalError;
  auto model = ModelImpl::create(path, singleConfig({c00}), status);
  ASSERT_NE(model, nullptr) << statusCodeToString(status);
  EXPECT_TRUE(model->getGlobalCoreIds().empty());
}

}  // namespace
}  // namespace gctest
