// How a request ends when something fails on its way. A conversion that
// throws half-way (an allocation that fails while the cores already hold
// the request's Tasks) ends those Tasks first: its pending inputs fail,
// every Task is waited for, the pool has every buffer back, and the model
// serves the next request without a new launch and goes at dispose. A card
// that fails or hangs ends the launch before the request that met it hears
// of it. And whatever a call on the model throws, std::exception or not,
// it answers with a status and a log line.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "card_program.h"
#include "emulated_card.h"
#include "infer_fixture.h"
#include "log_capture.h"
#include "reposition/reposition.h"
#include "scoped_env.h"
#include "throw_on_error_lines.h"

namespace infertest::requestend {
namespace {

using zktest::ThrowOnErrorLines;

// The conversions' scratch pool (reposition.h) takes its buffers from this
// allocator while a test has it installed; the n-th buffer asked of it
// after arm(n) throws std::bad_alloc. Disarmed it serves as the pool's own
// does, so it may stay installed for the tests that follow.
class FailingScratch final : public HostAllocator {
 public:
  StatusCode allocateHostMemory(void** buffer, uint64_t size) override {
    if (calls_.fetch_add(1) + 1 == failAt_.load()) {
      thrown_ = true;
      throw std::bad_alloc();
    }
    void* block = nullptr;
    if (posix_memalign(&block, 32, size == 0 ? 1 : size) != 0) return StatusCode::Driver_FailedToAllocateHostMemory;
    *buffer = block;
    return StatusCode::OK;
  }
  StatusCode freeHostMemory(void* buffer) override {
    std::free(buffer);
    return StatusCode::OK;
  }
  // The pool is emptied, so that the first buffer of every size the next
  // request converts through is asked of this allocator, in that order.
  void arm(int failAt) {
    getReposScratchPool().reset(this);
    calls_ = 0;
    thrown_ = false;
    failAt_ = failAt;
  }
  bool thrown() const { return thrown_.load(); }

 private:
  std::atomic<int> calls_{0};
  std::atomic<int> failAt_{0};
  std::atomic<bool> thrown_{false};
};

// Outlives the pool, which gives its buffers back through it at exit.
FailingScratch& failingScratch() {
  static auto* allocator = new FailingScratch;
  return *allocator;
}

// The fixture's model; with `padded`, the NPU keeps each pixel's channels
// in a block of its own, padded to the PE size (64), as it does for a user
// shape of fewer channels.
std::unique_ptr<ModelImpl> createModel(zktest::ModelFiles& files, const ModelSpec& spec, bool padded) {
  kpx::Bundle bundle = inferBundle(spec);
  if (padded) {
    const kpx::Shape3 npu{spec.shape[0], spec.shape[1], 64};
    std::vector<kpx::Input> inputs = bundle.getInputs();
    for (kpx::Input& input : inputs) input.shape = npu;
    bundle.setInputs(inputs);
    std::vector<kpx::Output> outputs = bundle.getOutputs();
    for (kpx::Output& output : outputs) output.shape = npu;
    bundle.setOutputs(outputs);
  }
  StatusCode status = StatusCode::InternalError;
  std::unique_ptr<ModelImpl> model =
      ModelImpl::create(files.write(modelFor(spec.hardware, {bundle})), configFor(spec), status);
  EXPECT_EQ(status, StatusCode::OK) << statusCodeToString(status);
  return model;
}

// A model launched on its own emulated card (of the hardware's name unless
// another device is named), every core running the fixture's card program.
class LaunchedModel {
 public:
  explicit LaunchedModel(const ModelSpec& spec, bool padded = false, const char* device = nullptr)
      : acc_(device != nullptr ? device : spec.hardware.name) {
    model_ = createModel(files_, spec, padded);
    if (!model_) return;
    EXPECT_EQ(model_->launch(acc_.acc()), StatusCode::OK);
    for (const CoreId& core : zktest::coresOf(spec.hardware)) {
      acc_.card().attachProgram(core, [this](emu::ProgramContext& context) {
        return runCardProgram(Peer::indexTables(*model_).operation(0), Peer::placedBundles(*model_)[0], context);
      });
    }
  }
  ~LaunchedModel() {
    if (model_) {
      EXPECT_EQ(model_->dispose(), StatusCode::OK);
    }
  }
  LaunchedModel(const LaunchedModel&) = delete;
  LaunchedModel& operator=(const LaunchedModel&) = delete;

  ModelImpl* model() { return model_ && Peer::launched(*model_) ? model_.get() : nullptr; }
  emu::CardModel& card() { return acc_.card(); }
  // Takes the model off the card and puts it on again.
  StatusCode relaunch() {
    const StatusCode disposed = model_->dispose();
    return disposed != StatusCode::OK ? disposed : model_->launch(acc_.acc());
  }

 private:
  zktest::ModelFiles files_;
  zktest::EmulatedAccelerator acc_;  // checks when it goes that the card holds nothing and saw no fault
  std::unique_ptr<ModelImpl> model_;
};

struct EndCase {
  const char* name;
  zktest::Hardware hardware;
  const char* device;  // the card's, when it is not the hardware's name
  kpx::CoreMode mode;
  std::vector<CoreId> cores;
  bool relocatable;
  // The scratch buffer whose allocation throws: the first is the inputs'
  // (item 0, with every Task of the request posted and waiting for its
  // inputs), the second the outputs' (item 0, with the later items' Tasks
  // on the cores). On the direct road the workers convert, each its own
  // item, in no fixed order.
  int failAt;
  // The line that shows which road met the failure.
  const char* roadLine;
};

// uint8 data into an Int8 NPU buffer of padded channels, and a BInt16 NPU
// buffer of the same layout into float data: both conversions go through
// a scratch buffer.
ModelSpec scratchSpec(const EndCase& c) {
  ModelSpec spec;
  spec.hardware = c.hardware;
  spec.mode = c.mode;
  spec.cores = c.cores;
  spec.relocatable = c.relocatable;
  spec.shape = {2, 3, 5};
  spec.outputNpuType = kpx::DataType::BInt16;
  return spec;
}

// The request whose conversion runs out of memory fails alone: its Tasks
// end with their cores and slots given back, and the model serves the next
// request as it served the one before, without a new launch.
TEST(RequestEnd, AConversionThatThrowsEndsTheRequestsTasksFirst) {
  constexpr const char* kWatchdogMet = "Input 0 (buffer 0) of bundle 0 failed before it could be written.";
  constexpr const char* kPreUploadMet = "Failed to preupload inputs for relocatable model";
  constexpr const char* kOnRequestThread = "Out of memory during inference.";
  const EndCase cases[] = {
      // Three items on three cores, a Task each.
      {"InputOfThreeTasks", zktest::kTarsaRB, nullptr, kpx::CoreMode::Single, {c00, c01, c02}, false, 1,
       kWatchdogMet},
      {"OutputOfThreeTasks", zktest::kTarsaRB, nullptr, kpx::CoreMode::Single, {c00, c01, c02}, false, 2,
       kOnRequestThread},
      // Three items of one group: one Task, which the scheduler may hand
      // back for the request's own thread to run.
      {"InputOfOneGroup", zktest::kTarsaRB, nullptr, kpx::CoreMode::Multi, kTarsaCluster0, false, 1, kWatchdogMet},
      {"OutputOfOneGroup", zktest::kTarsaRB, nullptr, kpx::CoreMode::Multi, kTarsaCluster0, false, 2,
       kOnRequestThread},
      // A card that manages activation slots: the worker writes the inputs
      // into the Task's slot before it locks a core, and meets the failed
      // input there.
      {"InputIntoASlot", zktest::kBellmirRA, "bellmir-ra-usb", kpx::CoreMode::Single, {c00}, true, 1,
       kPreUploadMet},
      // The workers convert straight into and out of the card's mapping.
      {"DirectRoad", zktest::kBellmirRA, nullptr, kpx::CoreMode::Single, {c00}, false, 2,
       "Out of memory while converting the request's data on the direct road."},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ModelSpec spec = scratchSpec(c);
    LaunchedModel launched(spec, true, c.device);
    ModelImpl* model = launched.model();
    ASSERT_NE(model, nullptr);
    const Request request = makeRequest(spec, Users::Uint8, MemoryFormat::HWC, 3, true);
    failingScratch().arm(0);
    const Outcome alone = runRequest(*model, request, Users::Uint8, MemoryFormat::HWC, false);
    ASSERT_EQ(alone.status, StatusCode::OK);

    failingScratch().arm(c.failAt);
    {
      zktest::LogCapture log;
      Outcome failed;
      EXPECT_NO_THROW(failed = runRequest(*model, request, Users::Uint8, MemoryFormat::HWC, false));
      ASSERT_TRUE(failingScratch().thrown()) << "no conversion went through the scratch pool";
      EXPECT_NE(failed.status, StatusCode::OK);
      if (c.hardware.name != zktest::kBellmirRA.name || c.device != nullptr) {
        EXPECT_EQ(failed.status, StatusCode::BadAlloc);
        EXPECT_TRUE(log.contains(err, kOnRequestThread)) << ::testing::PrintToString(log.messages(err));
      }
      EXPECT_TRUE(log.contains(err, c.roadLine)) << ::testing::PrintToString(log.messages(err));
      EXPECT_FALSE(log.contains(err, "A fatal error occurred while executing the NPU task. Please dispose of the "
                                     "model and relaunch it"));
    }
    failingScratch().arm(0);
    const MemoryPool& pool = Peer::memoryPool(*model);
    EXPECT_EQ(pool.freeBufferCount(), pool.bufferCount()) << "every buffer of the request is back in the pool";
    for (int next = 0; next < 2; ++next) {
      const Outcome served = runRequest(*model, request, Users::Uint8, MemoryFormat::HWC, false);
      EXPECT_EQ(served.status, StatusCode::OK) << statusCodeToString(served.status);
      EXPECT_EQ(served.values, alone.values) << "the next request gives what a lone one does";
    }
    // Dispose takes the pool's memory away under no Task, and a new launch
    // serves as the first did.
    ASSERT_EQ(launched.relaunch(), StatusCode::OK);
    const Outcome relaunched = runRequest(*model, request, Users::Uint8, MemoryFormat::HWC, false);
    EXPECT_EQ(relaunched.status, StatusCode::OK);
    EXPECT_EQ(relaunched.values, alone.values);
  }
}

// A card that fails a run, or never ends it, ends the model's launch, and
// the launch has ended (its queue closed, the line logged) by the time the
// request that met the failure returns: the next request is refused on
// every round, however soon it follows. Launched again, the model serves.
TEST(RequestEnd, ACardsFailureEndsTheLaunchBeforeTheRequestHears) {
  constexpr const char* kFatal =
      "A fatal error occurred while executing the NPU task. Please dispose of the model and relaunch it";
  struct FateCase {
    const char* name;
    emu::CoreFate fate;
    int rounds;
  };
  const FateCase cases[] = {{"Fails", emu::CoreFate::Fail, 50}, {"Hangs", emu::CoreFate::Hang, 10}};
  // A hung run is given up soon.
  const zktest::ScopedEnv timeout{"ZKRUNTIME_NPU_TIMEOUT_MS", "5"};
  for (const FateCase& c : cases) {
    SCOPED_TRACE(c.name);
    ModelSpec spec;
    spec.cores = {c00, c01};
    LaunchedModel launched(spec);
    ModelImpl* model = launched.model();
    ASSERT_NE(model, nullptr);
    const Request request = makeRequest(spec, Users::Float, MemoryFormat::HWC, 1, true);
    const Outcome alone = runRequest(*model, request, Users::Float, MemoryFormat::HWC, false);
    ASSERT_EQ(alone.status, StatusCode::OK);
    for (const CoreId& core : spec.cores) launched.card().setFate(core, c.fate);
    int lineLate = 0;
    int nextServed = 0;
    for (int round = 0; round < c.rounds; ++round) {
      {
        zktest::LogCapture log;
        const Outcome failed = runRequest(*model, request, Users::Float, MemoryFormat::HWC, false);
        ASSERT_NE(failed.status, StatusCode::OK);
        lineLate += !log.contains(err, kFatal);
      }
      nextServed += runRequest(*model, request, Users::Float, MemoryFormat::HWC, false).status !=
                    StatusCode::Model_NotLaunched;
      ASSERT_EQ(launched.relaunch(), StatusCode::OK);
    }
    EXPECT_EQ(lineLate, 0) << "rounds whose request returned before the launch's end was logged";
    EXPECT_EQ(nextServed, 0) << "rounds whose next request was not refused";
    for (const CoreId& core : spec.cores) launched.card().setFate(core, emu::CoreFate::Finish);
    const Outcome relaunched = runRequest(*model, request, Users::Float, MemoryFormat::HWC, false);
    EXPECT_EQ(relaunched.status, StatusCode::OK);
    EXPECT_EQ(relaunched.values, alone.values);
  }
}

// Every request entry of the model, each made to log an error on its way,
// which throws what is no std::exception: the call answers InternalError
// with the line of the model core's handler, and the model serves on.
TEST(RequestEnd, WhatIsNoStdExceptionBecomesAStatus) {
  ModelSpec spec;
  spec.relocatable = true;
  LaunchedModel launched(spec);
  ASSERT_NE(launched.model(), nullptr);
  ModelImpl& impl = *launched.model();

  std::vector<float> values(2 * 3 * 64, 1.0f);
  const NDArray<float> wrongShape(values.data(), {1, 3, 2, 64});
  const auto unknown = [](const std::string& what) { return what + " failed: an exception of unknown type."; };
  struct Entry {
    const char* name;
    std::function<StatusCode()> call;
    std::string line;
  };
  const std::vector<Entry> entries = {
      {"infer",
       [&] {
         std::vector<NDArray<float>> outputs;
         return impl.infer<float, float>({wrongShape}, outputs, MemoryFormat::HWC, 0, {});
       },
       unknown("Inference")},
      {"inferBuffer",
       [&] {
         std::vector<std::vector<Buffer>> outputs;
         return impl.inferBuffer({}, outputs, {}, 0);
       },
       unknown("A call on NPU buffers")},
      {"acquireNPUData",
       [&] {
         StatusCode sc = StatusCode::OK;
         const std::shared_ptr<NPUDataImpl> data =
             impl.acquireNPUData(0, {2, 3, 64}, true, 5, false, DataType::Float32, sc);
         EXPECT_EQ(data, nullptr);
         return sc;
       },
       unknown("The acquisition of NPU data")},
      {"inferNPUData with its own outputs",
       [&] {
         StatusCode sc = StatusCode::OK;
         EXPECT_TRUE(impl.inferNPUData({}, 0, false, sc).empty());
         return sc;
       },
       unknown("Inference")},
      {"inferAsync",
       [&] {
         StatusCode sc = StatusCode::OK;
         Future<float> future = impl.inferAsync<float, float>({wrongShape}, MemoryFormat::HWC, sc);
         EXPECT_FALSE(future.waitFor(0)) << "an empty Future";
         return sc;
       },
       unknown("The hand-over of an asynchronous request")},
      {"inferPinnedMemory",
       [&] {
         std::vector<PinnedMemory<float>> outputs;
         return impl.pinnedRequests().inferPinnedMemory(std::vector<PinnedMemory<float>>{}, outputs, 0);
       },
       unknown("Inference on pinned memory")},
  };
  for (const Entry& entry : entries) {
    SCOPED_TRACE(entry.name);
    zktest::LogCapture log;
    StatusCode status = StatusCode::OK;
    {
      const ThrowOnErrorLines throwing;
      EXPECT_NO_THROW(status = entry.call());
    }
    EXPECT_EQ(status, StatusCode::InternalError) << statusCodeToString(status);
    EXPECT_TRUE(log.contains(err, entry.line)) << ::testing::PrintToString(log.messages(err));
  }
  const Request request = makeRequest(spec, Users::Float, MemoryFormat::HWC, 2, true);
  const Outcome next = runRequest(impl, request, Users::Float, MemoryFormat::HWC, false);
  EXPECT_EQ(next.status, StatusCode::OK);
  EXPECT_EQ(next.values.at(0),
            expectedOutput(Peer::indexTables(impl).operation(0), request, Users::Float, MemoryFormat::HWC));
}

}  // namespace
}  // namespace infertest::requestend
