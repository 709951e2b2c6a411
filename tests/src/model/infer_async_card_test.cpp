// Asynchronous inference end to end on the emulated card: requests handed
// to the model's pipeline, their Tasks run by the scheduler's watchdogs on
// cores that change each NPU byte by its place (infer_fixture.h), and the
// Futures' outputs compared with the same requests run synchronously.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "async/pipeline/async_pipeline.h"
#include "infer_async_fixture.h"
#include "log_capture.h"
#include "quenlark/model.h"
#include "scoped_env.h"

namespace infertest {
namespace {

std::vector<AsyncCardCase> asyncCardCases() {
  return {
      {zktest::kTarsaRB, kpx::CoreMode::Single, {c00}, false},
      {zktest::kTarsaRB, kpx::CoreMode::Single, {c00, c01, c02}, true},
      {zktest::kTarsaRB, kpx::CoreMode::Multi, kTarsaCluster0, false},
      {zktest::kBellmirRA, kpx::CoreMode::Single, {c00}, false},
      {zktest::kBellmirRB, kpx::CoreMode::Single, {c00}, true},
  };
}

const AsyncCardCase kOneTarsaCore{zktest::kTarsaRB, kpx::CoreMode::Single, {c00}, false};

class AsyncCardResults : public ::testing::TestWithParam<AsyncCardCase> {};

// Every user type, both layouts, an item with and without its batch
// dimension: the Future's arrays equal the synchronous request's, shapes
// included, and the pool has every buffer back.
TEST_P(AsyncCardResults, EqualSynchronousInference) {
  AsyncLaunchedModel launched(GetParam());
  ModelImpl* model = launched.model();
  ASSERT_NE(model, nullptr);
  for (const Users users : {Users::Float, Users::Int8, Users::Int8ToFloat, Users::Uint8})
    for (const MemoryFormat format : {MemoryFormat::HWC, MemoryFormat::CHW})
      for (const bool dimension : {false, true}) {
        SCOPED_TRACE(testing::Message() << toString(users) << (format == MemoryFormat::HWC ? " HWC" : " CHW")
                                        << (dimension ? " [1, ...]" : " 3-D"));
        const Request request = makeRequest(launched.spec(), users, format, 1, dimension);
        const Outcome sync = runRequest(*model, request, users, format, false);
        ASSERT_EQ(sync.status, StatusCode::OK) << statusCodeToString(sync.status);
        const Outcome async = runAsyncRequest(*model, request, users, format);
        ASSERT_EQ(async.status, StatusCode::OK) << statusCodeToString(async.status);
        EXPECT_EQ(async.values, sync.values);
        EXPECT_EQ(async.shapes, sync.shapes);
        EXPECT_EQ(async.shapes.at(0).size(), dimension ? 4u : 3u);
        EXPECT_EQ(async.values.at(0), expectedOutput(Peer::indexTables(*model).operation(0), request, users, format));
        EXPECT_EQ(launched.buffersInUse(), 0u);
      }
}

// Many requests in flight at once, collected in the reverse order: each
// Future holds its own request's outputs.
TEST_P(AsyncCardResults, RequestsInFlightEachGetTheirOwnOutputs) {
  AsyncLaunchedModel launched(GetParam());
  ModelImpl* model = launched.model();
  ASSERT_NE(model, nullptr);
  constexpr int kRequests = 12;
  std::vector<Request> requests;
  std::vector<std::unique_ptr<InFlight<float, float>>> flights;
  for (int r = 0; r < kRequests; ++r) {
    Request request = makeRequest(launched.spec(), Users::Float, MemoryFormat::HWC, 1, false);
    for (float& value : request.values[0]) value = static_cast<float>((static_cast<int>(value) + 3 * r) % 21);
    flights.push_back(submit<float, float>(*model, request, MemoryFormat::HWC));
    ASSERT_EQ(flights.back()->handedOver, StatusCode::OK);
    requests.push_back(std::move(request));
  }
  for (int r = kRequests - 1; r >= 0; --r) {
    const Outcome outcome = collect(*flights[static_cast<size_t>(r)]);
    ASSERT_EQ(outcome.status, StatusCode::OK) << "request " << r << ": " << statusCodeToString(outcome.status);
    EXPECT_EQ(outcome.values.at(0), expectedOutput(Peer::indexTables(*model).operation(0),
                                                   requests[static_cast<size_t>(r)], Users::Float, MemoryFormat::HWC))
        << "request " << r;
  }
  EXPECT_EQ(launched.buffersInUse(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cards, AsyncCardResults, ::testing::ValuesIn(asyncCardCases()),
                         [](const ::testing::TestParamInfo<AsyncCardCase>& param) { return nameOf(param.param); });

// The requests the model refuses before they become jobs: an empty Future
// (get gives Future_NotValid) and the reason; the request number is used up
// once the model is known to be launched with a pipeline.
TEST(AsyncRequests, RefusedRequestsGetAnEmptyFutureAndTheReason) {
  ModelSpec float32Output;
  float32Output.outputNpuType = kpx::DataType::Float32;
  ModelSpec noUint8;
  noUint8.acceptUint8 = false;
  const std::string kNoPipeline =
      "Async pipeline is not enabled. To use `Model::inferAsync` family, including `Model::inferAsyncCHW`, "
      "`Model::inferAsyncToFloat` and `Model::inferAsyncCHWToFloat`, please ensure that the async pipeline is set to "
      "be enabled in the `ModelConfig` object. For example, create a `ModelConfig` instance named `config`, call "
      "`config.setAsyncPipelineEnabled(true)`, and create the model using `Model::create(kpx_path, config, sc)`.";
  const struct {
    const char* name;
    ModelSpec spec;
    bool asyncPipeline;
    bool disposed;
    Users users;
    int64_t batch;
    bool transposed;  // the item's first two dimensions swapped
    StatusCode status;
    bool usesRequestNumber;
    std::string message;
  } cases[] = {
      {"not launched", {}, true, true, Users::Float, 1, false, StatusCode::Model_NotLaunched, false, ""},
      {"no pipeline", {}, false, false, Users::Float, 1, false, StatusCode::Model_AsyncPipelineNotAlive, false,
       kNoPipeline},
      {"two items", {}, true, false, Users::Float, 2, false, StatusCode::NotImplemented, true,
       "Batched inference is not supported for inferAsync"},
      {"no variant of that shape", {}, true, false, Users::Float, 1, true, StatusCode::Model_ShapeMismatched, true, ""},
      {"uint8 the input does not take", noUint8, true, false, Users::Uint8, 1, false, StatusCode::Model_DtypeMismatched,
       true, ""},
      {"int8 outputs of a float32 output", float32Output, true, false, Users::Int8, 1, false,
       StatusCode::Model_DtypeMismatched, true, "Int8 Output is not supported for a model with non-Int8 NPU DataType."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncLaunchedModel launched(kOneTarsaCore, c.spec, c.asyncPipeline);
    ModelImpl& model = launched.created();
    if (c.disposed) {
      ASSERT_EQ(model.dispose(), StatusCode::OK);
    }
    Request request = makeRequest(launched.spec(), c.users, MemoryFormat::HWC, c.batch, c.batch != 1);
    if (c.transposed) std::swap(request.shapes[0][0], request.shapes[0][1]);
    const uint64_t before = Peer::requests(model).requestCount();
    zktest::LogCapture log;
    const Outcome outcome = runAsyncRequest(model, request, c.users, MemoryFormat::HWC);
    EXPECT_EQ(outcome.status, c.status) << statusCodeToString(outcome.status);
    EXPECT_EQ(Peer::requests(model).requestCount() - before, c.usesRequestNumber ? 1u : 0u);
    if (!c.message.empty()) {
      EXPECT_TRUE(log.contains(spdlog::level::err, c.message));
    }
    if (c.status == StatusCode::Model_NotLaunched) {
      EXPECT_EQ(log.count(spdlog::level::err), 0u);
    }
  }
}

// The handed-back Future of a refused request is empty: get answers
// Future_NotValid and waitFor false, once the refusal is reported.
TEST(AsyncRequests, TheFutureOfARefusedRequestIsEmpty) {
  AsyncLaunchedModel launched(kOneTarsaCore);
  ModelImpl* model = launched.model();
  ASSERT_NE(model, nullptr);
  const Request request = makeRequest(launched.spec(), Users::Float, MemoryFormat::HWC, 2, true);
  std::unique_ptr<InFlight<float, float>> flight = submit<float, float>(*model, request, MemoryFormat::HWC);
  EXPECT_EQ(flight->handedOver, StatusCode::NotImplemented);
  EXPECT_FALSE(flight->future.waitFor(0));
  StatusCode status = StatusCode::OK;
  EXPECT_TRUE(flight->future.get(status).empty());
  EXPECT_EQ(status, StatusCode::Future_NotValid);
}

// The exported forms, each against its synchronous counterpart: the layout
// each passes and the element type of what comes back.
TEST(AsyncRequests, ExportedFormsMatchTheirSynchronousCounterparts) {
  AsyncLaunchedModel launched(kOneTarsaCore);
  ASSERT_NE(launched.model(), nullptr);
  Model& handle = launched.handle();
  const ModelSpec& spec = launched.spec();
  auto arrays = [](const Request& request, auto element, auto& storage) {
    using T = decltype(element);
    std::vector<NDArray<T>> inputs;
    storage = as<T>(request.values[0]);
    inputs.emplace_back(storage.data(), request.shapes[0]);
    return inputs;
  };
  auto values = [](auto&& outputs) {
    std::vector<std::vector<float>> out;
    for (const auto& output : outputs) out.push_back(asFloat(output.data(), static_cast<size_t>(output.size())));
    return out;
  };
  for (const MemoryFormat format : {MemoryFormat::HWC, MemoryFormat::CHW}) {
    const bool chw = format == MemoryFormat::CHW;
    SCOPED_TRACE(chw ? "CHW" : "HWC");
    StatusCode sc = StatusCode::InternalError;
    StatusCode got = StatusCode::InternalError;
    {
      std::vector<float> storage;
      const auto inputs = arrays(makeRequest(spec, Users::Float, format, 1, false), 0.0f, storage);
      Future<float> future = chw ? handle.inferAsyncCHW(inputs, sc) : handle.inferAsync(inputs, sc);
      ASSERT_EQ(sc, StatusCode::OK);
      const auto expected = values(chw ? handle.inferCHW(inputs, got) : handle.infer(inputs, got));
      EXPECT_EQ(values(future.get(sc)), expected);
      EXPECT_EQ(sc, StatusCode::OK);
    }
    {
      std::vector<int8_t> storage;
      const auto inputs = arrays(makeRequest(spec, Users::Int8, format, 1, false), int8_t{0}, storage);
      Future<int8_t> future = chw ? handle.inferAsyncCHW(inputs, sc) : handle.inferAsync(inputs, sc);
      ASSERT_EQ(sc, StatusCode::OK);
      const auto expected = values(chw ? handle.inferCHW(inputs, got) : handle.infer(inputs, got));
      EXPECT_EQ(values(future.get(sc)), expected);
      EXPECT_EQ(sc, StatusCode::OK);
    }
    {
      std::vector<int8_t> storage;
      const auto inputs = arrays(makeRequest(spec, Users::Int8ToFloat, format, 1, false), int8_t{0}, storage);
      Future<float> future = chw ? handle.inferAsyncCHWToFloat(inputs, sc) : handle.inferAsyncToFloat(inputs, sc);
      ASSERT_EQ(sc, StatusCode::OK);
      const auto expected = values(chw ? handle.inferCHWToFloat(inputs, got) : handle.inferToFloat(inputs, got));
      EXPECT_EQ(values(future.get(sc)), expected);
      EXPECT_EQ(sc, StatusCode::OK);
    }
    {
      std::vector<uint8_t> storage;
      const auto inputs = arrays(makeRequest(spec, Users::Uint8, format, 1, false), uint8_t{0}, storage);
      Future<float> future = chw ? handle.inferAsyncCHW(inputs, sc) : handle.inferAsync(inputs, sc);
      ASSERT_EQ(sc, StatusCode::OK);
      const auto expected = values(chw ? handle.inferCHW(inputs, got) : handle.infer(inputs, got));
      EXPECT_EQ(values(future.get(sc)), expected);
      EXPECT_EQ(sc, StatusCode::OK);
    }
  }
  Model empty;
  StatusCode sc = StatusCode::OK;
  std::vector<float> storage(10);
  Future<float> future = empty.inferAsync(std::vector<NDArray<float>>{NDArray<float>(storage.data(), {10})}, sc);
  EXPECT_EQ(sc, StatusCode::Model_NotLaunched);
  EXPECT_FALSE(future.waitFor(0));
}

// With one target core each queue holds one waiting job: while the card
// holds the first job's run, the first worker holds a job it cannot pass
// on, and the fifth caller waits inside inferAsync until the card lets go.
TEST(AsyncBackPressure, ACallerWaitsWhileTheFirstQueueIsFull) {
  AsyncLaunchedModel launched(kOneTarsaCore);
  ModelImpl* model = launched.model();
  ASSERT_NE(model, nullptr);
  const Request request = makeRequest(launched.spec(), Users::Float, MemoryFormat::HWC, 1, false);
  const std::vector<float> expected = expectedOutput(Peer::indexTables(*model).operation(0), request, Users::Float,
                                                     MemoryFormat::HWC);
  guardedFor(60, [&] {
    constexpr int kRequests = 7;
    launched.gate().hold();
    std::atomic<int> handedOver{0};
    std::vector<std::unique_ptr<InFlight<float, float>>> flights(kRequests);
    std::thread caller([&] {
      for (int r = 0; r < kRequests; ++r) {
        flights[static_cast<size_t>(r)] = submit<float, float>(*model, request, MemoryFormat::HWC);
        ++handedOver;
      }
    });
    // The job on the card, one in the second queue, one held by the first
    // worker, one in the first queue.
    EXPECT_TRUE(eventually([&] { return handedOver.load() == 4 && launched.gate().waiting() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(handedOver.load(), 4);
    launched.gate().open();
    caller.join();
    for (int r = 0; r < kRequests; ++r) {
      const Outcome outcome = collect(*flights[static_cast<size_t>(r)]);
      ASSERT_EQ(outcome.status, StatusCode::OK) << "request " << r;
      EXPECT_EQ(outcome.values.at(0), expected) << "request " << r;
    }
    EXPECT_EQ(launched.buffersInUse(), 0u);
  });
}

// What ends the pipeline while requests are in it: a dispose, a relaunch
// (its dispose) or the model's destruction. Each drains the accepted jobs:
// the one the card runs ends there, and the others, whose Tasks had locked
// no core when the dispose began, fail without reaching the card. Each
// reads Model_AsyncPipelineNotAlive with one line from the last element;
// the Futures answer after the model is gone too.
TEST(AsyncLifecycle, DisposeRelaunchAndDestructionDrainEveryAcceptedRequest) {
  enum class End : uint8_t { Dispose, Relaunch, Destroy };
  const struct {
    const char* name;
    End end;
  } cases[] = {{"dispose", End::Dispose}, {"relaunch", End::Relaunch}, {"destruction", End::Destroy}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncLaunchedModel launched(kOneTarsaCore);
    ModelImpl* model = launched.model();
    ASSERT_NE(model, nullptr);
    const Request request = makeRequest(launched.spec(), Users::Float, MemoryFormat::HWC, 1, false);
    guardedFor(60, [&] {
      constexpr int kRequests = 4;
      AsyncInferJobManager& jobs = Peer::async(*model).asyncPipeline(Peer::placement(*model))->jobManager();
      const uint64_t runsBefore = launched.acc().card().runCount(c00);
      launched.gate().hold();
      std::vector<std::unique_ptr<InFlight<float, float>>> flights;
      for (int r = 0; r < kRequests; ++r) {
        flights.push_back(submit<float, float>(*model, request, MemoryFormat::HWC));
        ASSERT_EQ(flights.back()->handedOver, StatusCode::OK);
      }
      ASSERT_TRUE(eventually([&] { return launched.gate().waiting() == 1; }));
      zktest::LogCapture log;
      std::thread ender([&] {
        switch (c.end) {
          case End::Dispose: EXPECT_EQ(launched.created().dispose(), StatusCode::OK); break;
          case End::Relaunch: EXPECT_EQ(launched.relaunch(), StatusCode::OK); break;
          case End::Destroy: launched.destroy(); break;
        }
      });
      // The card lets go only once the pipeline refuses new jobs: none of
      // those accepted may finish before the stop began. The pipeline says
      // it stops once the scheduler has stopped too.
      EXPECT_TRUE(eventually([&] {
        const Result<int32_t> probe = jobs.newJob();
        if (probe) jobs.discardJob(*probe);
        return !probe.ok();
      }));
      EXPECT_TRUE(eventually(
          [&] { return log.contains(spdlog::level::info, "The async pipeline takes no new jobs and is stopping."); }));
      launched.gate().open();
      ender.join();
      for (int r = 0; r < kRequests; ++r) {
        const Outcome outcome = collect(*flights[static_cast<size_t>(r)]);
        EXPECT_EQ(outcome.status, StatusCode::Model_AsyncPipelineNotAlive) << "request " << r;
        EXPECT_TRUE(outcome.values.empty());
      }
      size_t dropped = 0, failed = 0;
      for (const std::string& line : log.messages(spdlog::level::err)) {
        if (line.starts_with("Failed to set outputs for job_id ")) ++dropped;
        if (line.starts_with("Failed to set error for job_id ")) ++failed;
      }
      EXPECT_EQ(dropped, 1u);
      EXPECT_EQ(failed, static_cast<size_t>(kRequests - 1));
      EXPECT_EQ(launched.acc().card().runCount(c00) - runsBefore, 1u);
      for (const std::string& line : log.messages(spdlog::level::err))
        EXPECT_FALSE(line.starts_with("`MemoryPool::reset` called with")) << line;
    });
    if (c.end == End::Relaunch) {
      // The new pipeline serves.
      const Outcome outcome = runAsyncRequest(launched.created(), request, Users::Float, MemoryFormat::HWC);
      EXPECT_EQ(outcome.status, StatusCode::OK) << statusCodeToString(outcome.status);
    }
  }
}

// The stages' failures, each injected on the card or in the model: the
// Future reads the code the stage carries, the pool has every buffer of the
// request back by then, and a later launch serves again.
TEST(AsyncFailures, EachStageCarriesItsCodeAndGivesEveryBufferBack) {
  const zktest::ScopedEnv timeout{"ZKRUNTIME_NPU_TIMEOUT_MS", "100"};
  const struct {
    const char* name;
    std::function<void(AsyncLaunchedModel&)> inject;
    // The code; OK: the one a synchronous request gets under the same fault.
    StatusCode status;
  } cases[] = {
      {"input: no host memory for the input buffer",
       [](AsyncLaunchedModel& m) { m.acc().cardDriver().failCall(emu::DriverCall::AllocateHostMemory, 1); },
       StatusCode::OK},
      {"NPU: no host memory for the output buffer",
       [](AsyncLaunchedModel& m) { m.acc().cardDriver().failCall(emu::DriverCall::AllocateHostMemory, 2); },
       StatusCode::OK},
      {"NPU: the task queue refuses the Task",
       [](AsyncLaunchedModel& m) { Peer::taskQueue(m.created())->close(); }, StatusCode::Model_NotLaunched},
      {"output: the core's run fails",
       [](AsyncLaunchedModel& m) { m.acc().card().setRunFate(c00, 1, emu::CoreFate::Fail); },
       StatusCode::Model_AsyncPipelineNotAlive},
      {"output: the core hangs past the time-out",
       [](AsyncLaunchedModel& m) { m.acc().card().setRunFate(c00, 1, emu::CoreFate::Hang); },
       StatusCode::Model_AsyncPipelineNotAlive},
      {"output: the outputs cannot be read back",
       [](AsyncLaunchedModel& m) { m.acc().cardDriver().failCall(emu::DriverCall::ReadMemory, 1); },
       StatusCode::Model_AsyncPipelineNotAlive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusCode expected = c.status;
    if (expected == StatusCode::OK) {
      // The synchronous request's code under the same fault, on a launch of
      // its own (a fresh pool, which allocates again).
      AsyncLaunchedModel launched(kOneTarsaCore);
      ASSERT_NE(launched.model(), nullptr);
      c.inject(launched);
      const Request request = makeRequest(launched.spec(), Users::Float, MemoryFormat::HWC, 1, false);
      expected = runRequest(launched.created(), request, Users::Float, MemoryFormat::HWC, false).status;
      ASSERT_NE(expected, StatusCode::OK);
    }
    AsyncLaunchedModel launched(kOneTarsaCore);
    ModelImpl* model = launched.model();
    ASSERT_NE(model, nullptr);
    const Request request = makeRequest(launched.spec(), Users::Float, MemoryFormat::HWC, 1, false);
    guardedFor(30, [&] {
      c.inject(launched);
      const Outcome outcome = runAsyncRequest(*model, request, Users::Float, MemoryFormat::HWC);
      EXPECT_EQ(outcome.status, expected) << statusCodeToString(outcome.status);
      EXPECT_EQ(launched.buffersInUse(), 0u);
      ASSERT_EQ(launched.relaunch(), StatusCode::OK);
      const Outcome after = runAsyncRequest(launched.created(), request, Users::Float, MemoryFormat::HWC);
      EXPECT_EQ(after.status, StatusCode::OK) << statusCodeToString(after.status);
    });
    static_cast<void>(launched.acc().takeFaults());
  }
}

}  // namespace
}  // namespace infertest
