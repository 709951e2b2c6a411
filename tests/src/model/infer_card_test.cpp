// Synchronous inference end to end on the emulated card: the model launched
// on an accelerator, its Tasks run by the scheduler's watchdogs, and the
// card's cores running a program that changes each NPU byte by its place
// (infer_fixture.h), so that a wrong address, layout, scale or batch item
// shows as a wrong value against the host-side reference.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "card_program.h"
#include "emulated_card.h"
#include "exec/npu_watchdog.h"
#include "infer_fixture.h"
#include "log_capture.h"
#include "model_on_card.h"
#include "reposition/npu_buffer_size.h"
#include "scoped_env.h"

namespace infertest {
namespace {

// The card program (card_program.h) on the given cores.
class CardPrograms {
 public:
  CardPrograms(emu::CardModel& card, const ModelImpl& model, const std::vector<CoreId>& cores) : model_(model) {
    for (const CoreId& core : cores)
      card.attachProgram(core, [this](emu::ProgramContext& context) { return run(context); });
  }

 private:
  bool run(emu::ProgramContext& context) const {
    return runCardProgram(Peer::indexTables(model_).operation(0), Peer::placedBundles(model_)[0], context);
  }

  const ModelImpl& model_;
};

struct CardCase {
  Hardware hardware;
  kpx::CoreMode mode;
  std::vector<CoreId> cores;
  bool relocatable;
};

std::string nameOf(const CardCase& c) {
  std::string name = std::string(c.hardware.name) + (c.mode == kpx::CoreMode::Multi ? "Multi" : "Single") +
                     std::to_string(c.cores.size()) + (c.relocatable ? "Relocatable" : "Fixed");
  for (char& ch : name)
    if (ch == '-') ch = '_';
  return name;
}

void PrintTo(const CardCase& c, std::ostream* out) { *out << nameOf(c); }

// One launched model on its own card.
class LaunchedModel {
 public:
  LaunchedModel(const CardCase& c, const ModelSpec& base = {}) : acc_(c.hardware.name) {
    spec_ = base;
    spec_.hardware = c.hardware;
    spec_.mode = c.mode;
    spec_.cores = c.cores;
    spec_.relocatable = c.relocatable;
    if (!model_.adopt(createInferModel(files_, spec_))) return;
    model_.launch(acc_);
    programs_ = std::make_unique<CardPrograms>(acc_.card(), *model_, zktest::coresOf(c.hardware));
  }

  ModelImpl* model() { return model_.model(); }
  ModelImpl& created() { return *model_; }
  // Takes the model off the card and puts it on again.
  StatusCode relaunch() {
    const StatusCode disposed = model_->dispose();
    return disposed != StatusCode::OK ? disposed : model_->launch(acc_.acc());
  }
  const ModelSpec& spec() const { return spec_; }
  zktest::EmulatedAccelerator& acc() { return acc_; }

 private:
  ModelSpec spec_;
  zktest::ModelFiles files_;
  zktest::EmulatedAccelerator acc_;
  std::unique_ptr<CardPrograms> programs_;  // runs the model's programs until the model is gone
  ModelOnCard model_;
};

std::vector<CardCase> cardCases() {
  return {
      {zktest::kTarsaRB, kpx::CoreMode::Single, {c00}, false},
      {zktest::kTarsaRB, kpx::CoreMode::Single, {c00, c01, c02}, false},
      {zktest::kTarsaRB, kpx::CoreMode::Multi, kTarsaCluster0, false},
      {zktest::kBellmirRA, kpx::CoreMode::Single, {c00}, false},
      {zktest::kBellmirRB, kpx::CoreMode::Single, {c00}, false},
      {zktest::kTarsaRB, kpx::CoreMode::Single, {c00}, true},
      {zktest::kTarsaRB, kpx::CoreMode::Single, {c00, c01, c02}, true},
      {zktest::kTarsaRB, kpx::CoreMode::Multi, kTarsaCluster0, true},
      {zktest::kBellmirRA, kpx::CoreMode::Single, {c00}, true},
      {zktest::kBellmirRB, kpx::CoreMode::Single, {c00}, true},
  };
}

class CardResults : public ::testing::TestWithParam<CardCase> {};

// Every body, both layouts, single items and batches, on one launched
// model: the results equal the reference.
TEST_P(CardResults, EqualTheReferenceForEveryBody) {
  LaunchedModel launched(GetParam());
  ModelImpl* model = launched.model();
  ASSERT_NE(model, nullptr);
  for (const Users users : {Users::Float, Users::Int8, Users::Int8ToFloat, Users::Uint8})
    for (const MemoryFormat format : {MemoryFormat::HWC, MemoryFormat::CHW})
      for (const auto& [batch, dimension] : {std::pair<int64_t, bool>{1, false}, {5, true}})
        for (const bool pointers : {false, true}) {
          SCOPED_TRACE(testing::Message() << toString(users) << (format == MemoryFormat::HWC ? " HWC" : " CHW")
                                          << " batch " << batch << (pointers ? " pointers" : " arrays"));
          const Request request = makeRequest(launched.spec(), users, format, batch, dimension);
          const Outcome outcome = runRequest(*model, request, users, format, pointers);
          ASSERT_EQ(outcome.status, StatusCode::OK) << statusCodeToString(outcome.status);
          EXPECT_EQ(outcome.values.at(0),
                    expectedOutput(Peer::indexTables(*model).operation(0), request, users, format));
        }
}

INSTANTIATE_TEST_SUITE_P(Cards, CardResults, ::testing::ValuesIn(cardCases()),
                         [](const ::testing::TestParamInfo<CardCase>& param) { return nameOf(param.param); });


// One float request of a batch of two; OK only with the reference's values.
StatusCode requestOnce(ModelImpl& model, const ModelSpec& spec) {
  const Request request = makeRequest(spec, Users::Float, MemoryFormat::HWC, 2, true);
  const Outcome outcome = runRequest(model, request, Users::Float, MemoryFormat::HWC, false);
  if (outcome.status == StatusCode::OK) {
    EXPECT_EQ(outcome.values.at(0),
              expectedOutput(Peer::indexTables(model).operation(0), request, Users::Float, MemoryFormat::HWC));
  }
  return outcome.status;
}

// Runs the body on a thread of its own and gives up on the whole program
// when it has not finished in time: a hang must fail the run, not stall it.
template <typename Body>
void withinSeconds(int seconds, Body body) {
  std::packaged_task<void()> task(body);
  std::future<void> done = task.get_future();
  std::thread thread(std::move(task));
  if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    std::fprintf(stderr, "hang guard: the test did not finish within %d s\n", seconds);
    std::abort();
  }
  thread.join();
  done.get();
}

// The failure table of submission on the card: a core that hangs past the
// timeout and a core whose run fails both fail the request with
// Model_NotAlive; the model then refuses requests with a status, without
// waiting, and serves again once relaunched.
TEST(CardFailures, TimeoutAndFailingCoreGiveNotAliveAndTheModelServesAfterARelaunch) {
  const zktest::ScopedEnv timeout{"ZKRUNTIME_NPU_TIMEOUT_MS", "100"};
  const struct {
    const char* name;
    emu::CoreFate fate;
  } cases[] = {{"timeout", emu::CoreFate::Hang}, {"failing core", emu::CoreFate::Fail}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchedModel launched({zktest::kTarsaRB, kpx::CoreMode::Single, {c00}, false});
    ModelImpl* model = launched.model();
    ASSERT_NE(model, nullptr);
    withinSeconds(30, [&] {
      EXPECT_EQ(requestOnce(*model, launched.spec()), StatusCode::OK);
      launched.acc().card().setRunFate(c00, 1, c.fate);
      EXPECT_EQ(requestOnce(*model, launched.spec()), StatusCode::Model_NotAlive);
      const StatusCode after = requestOnce(*model, launched.spec());
      EXPECT_TRUE(after == StatusCode::OK || after == StatusCode::Model_NotLaunched) << statusCodeToString(after);
      EXPECT_EQ(Peer::memoryPool(*model).freeBufferCount(), Peer::memoryPool(*model).bufferCount());
      ASSERT_EQ(launched.relaunch(), StatusCode::OK);
      EXPECT_EQ(requestOnce(*model, launched.spec()), StatusCode::OK);
    });
    static_cast<void>(launched.acc().takeFaults());
  }
}

// A launch never fails on the length of the time-out: one past what 64 bits
// of nanoseconds hold, however many digits it has, waits the longest they
// hold, and requests run as with any other.
TEST(CardTimeouts, ATimeOutPastTheClockLaunchesAndWaitsTheLongestThatFits) {
  const struct {
    std::string value;
    uint64_t ns;
  } cases[] = {{"18446744073709", 18'446'744'073'709'000'000ull},
               {"18446744073710", UINT64_MAX},
               {"18446744073709551615", UINT64_MAX},
               {"18446744073709551616", UINT64_MAX},
               {std::string(40, '9'), UINT64_MAX}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const zktest::ScopedEnv timeout{"ZKRUNTIME_NPU_TIMEOUT_MS", c.value};
    LaunchedModel launched({zktest::kTarsaRB, kpx::CoreMode::Single, {c00}, false});
    ModelImpl* model = launched.model();
    ASSERT_NE(model, nullptr);
    const NPUWatchdog* watchdog = launched.acc().acc().findWatchdog(model, c00, 0);
    ASSERT_NE(watchdog, nullptr);
    EXPECT_TRUE(watchdog->timeoutOverridden());
    EXPECT_EQ(watchdog->timeoutNs(), c.ns);
    EXPECT_EQ(requestOnce(*model, launched.spec()), StatusCode::OK);
  }
}

// A model in use while another thread disposes it, or destroys the
// accelerator it runs on: every request ends with the reference's values
// or a status, none crashes or waits for ever, and the model is off the
// card afterwards.
// A fixed-address model whose input lies past its program section, so that
// the section and the output lie below it: the launch claims all three, at
// their largest, and a request stays inside the claim on either road (the
// staged copies of tarsa, the mapped memory of bellmir). The card checks
// every access against its live blocks when the accelerator goes.
TEST(CardClaims, InputPastTheSectionsIsHeldOnEveryRoad) {
  const struct {
    Hardware hardware;
    const char* road;
  } cases[] = {{zktest::kTarsaRB, "staged"}, {zktest::kBellmirRA, "mapped"}, {zktest::kBellmirRB, "mapped"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hardware.name) + ", " + c.road);
    ModelSpec spec;
    spec.hardware = c.hardware;
    kpx::Bundle bundle = inferBundle(spec);
    constexpr uint64_t kPastSections = zktest::kSectionBase + zktest::kSectionSize + 0x10000;
    std::vector<kpx::Input> inputs = bundle.getInputs();
    for (kpx::Target& target : inputs[0].targets) target.address += kPastSections - zktest::kInputBase;
    bundle.setInputs(inputs);

    zktest::ModelFiles files;
    const std::string path = files.write(modelFor(spec.hardware, {bundle}), kpx::kVersion6);
    StatusCode status = StatusCode::InternalError;
    std::unique_ptr<ModelImpl> model = ModelImpl::create(path, configFor(spec), status);
    ASSERT_EQ(status, StatusCode::OK) << statusCodeToString(status);
    zktest::EmulatedAccelerator acc(c.hardware.name);
    ASSERT_EQ(model->launch(acc.acc()), StatusCode::OK);
    const CardPrograms programs(acc.card(), *model, zktest::coresOf(c.hardware));
    const kpx::Bundle& placed = Peer::placedBundles(*model)[0];
    const uint64_t input = placed.getInputs()[0].targets[0].address;
    const uint64_t bytes = Peer::indexTables(*model).operation(0).inputs[0].info.size();
    EXPECT_TRUE(acc.card().findBlock(input, bytes).has_value()) << fmt::format("input at 0x{:x}", input);
    EXPECT_EQ(requestOnce(*model, spec), StatusCode::OK);
    EXPECT_EQ(model->dispose(), StatusCode::OK);
  }
}

// A request the card has no room for is refused before anything moves, by
// name, and the model serves the next one. The input takes up to 8 steps
// of rows; its output's rows also count the positions a cache holds, 16 at
// the most the file declares: a cache size the request gives grows the
// output past what the card holds for it, its extent at its largest
// request (16 steps), whether the launch claims it at its fixed address or
// its relocation block holds more. Kept up to there, refused one step past.
TEST(CardClaims, ARequestPastWhatTheCardHoldsIsRefusedAndTheModelServesTheNext) {
  const struct {
    bool relocatable;
    uint32_t keptCache;
    std::string refusal;
  } cases[] = {
      {false, 15, "Outputs[0] of the request takes 6528 bytes at counts (17, 1, 1), more than the 6144 the card holds "
                  "for it."},
      {true, 15, "Outputs[0] of the request takes 6528 bytes at counts (17, 1, 1), more than the 6144 the card holds "
                 "for it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relocatable ? "relocatable" : "fixed addresses");
    ModelSpec spec;
    spec.relocatable = c.relocatable;
    kpx::Bundle bundle = inferBundle(spec);
    kpx::SequenceLength rows;
    rows.type = kpx::SequenceLengthType::Default;
    rows.maxSeqLen = 8;
    rows.maxCache = 16;
    rows.inputAxes[0] = {{kpx::SequenceLengthAxisType::SequenceLength, kpx::Axis::Height, 1.0f, 0.0f}};
    rows.outputAxes[0] = {{kpx::SequenceLengthAxisType::Cache, kpx::Axis::Height, 1.0f, 0.0f}};
    bundle.setSequenceLengths({rows});
    std::vector<kpx::Input> inputs = bundle.getInputs();
    inputs[0].seqLenIndex = {0, -1, -1};
    bundle.setInputs(inputs);
    std::vector<kpx::Output> outputs = bundle.getOutputs();
    outputs[0].seqLenIndex = {0, -1, -1};
    bundle.setOutputs(outputs);

    zktest::ModelFiles files;
    const std::string path =
        files.write(modelFor(spec.hardware, {bundle}), c.relocatable ? kpx::kVersion7_1 : kpx::kVersion6);
    StatusCode status = StatusCode::InternalError;
    std::unique_ptr<ModelImpl> model = ModelImpl::create(path, configFor(spec), status);
    ASSERT_EQ(status, StatusCode::OK) << statusCodeToString(status);
    zktest::EmulatedAccelerator acc(spec.hardware.name);
    ASSERT_EQ(model->launch(acc.acc()), StatusCode::OK);
    const CardPrograms programs(acc.card(), *model, zktest::coresOf(spec.hardware));
    // One item of one step of rows, with `cache` positions held.
    std::vector<float> item(2 * 3 * 64, 1.0f);
    const auto request = [&](uint32_t cache) {
      std::vector<NDArray<float>> results;
      return model->infer<float, float>({NDArray<float>(item.data(), {1, 2, 3, 64})}, results, MemoryFormat::HWC,
                                        cache, {});
    };
    EXPECT_EQ(request(c.keptCache), StatusCode::OK);
    zktest::LogCapture log;
    const uint64_t before = acc.card().journal().count({});
    EXPECT_EQ(request(c.keptCache + 1), StatusCode::Model_ShapeMismatched);
    EXPECT_EQ(log.messages(err), std::vector<std::string>{c.refusal});
    EXPECT_EQ(acc.card().journal().count({}), before) << "the refused request reached the card";
    EXPECT_EQ(request(0), StatusCode::OK);
    EXPECT_EQ(model->dispose(), StatusCode::OK);
    EXPECT_TRUE(acc.takeFaults().empty());
  }
}

TEST(CardConcurrency, RequestsMeetADisposeOrADestroyedAccelerator) {
  for (const bool destroyAccelerator : {false, true}) {
    SCOPED_TRACE(destroyAccelerator ? "accelerator destroyed" : "model disposed");
    LaunchedModel launched({zktest::kTarsaRB, kpx::CoreMode::Single, {c00, c01}, false});
    ModelImpl* model = launched.model();
    ASSERT_NE(model, nullptr);
    withinSeconds(60, [&] {
      constexpr int kThreads = 3;
      constexpr int kRequests = 12;
      std::vector<std::vector<StatusCode>> results(kThreads);
      std::atomic<int> started{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          ++started;
          for (int r = 0; r < kRequests; ++r) results[static_cast<size_t>(t)].push_back(requestOnce(*model, launched.spec()));
        });
      }
      while (started.load() < kThreads) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (destroyAccelerator) {
        launched.acc().close();
      } else {
        EXPECT_EQ(model->dispose(), StatusCode::OK);
      }
      for (std::thread& thread : threads) thread.join();
      for (const std::vector<StatusCode>& statuses : results)
        for (const StatusCode status : statuses)
          EXPECT_TRUE(status == StatusCode::OK || status == StatusCode::Model_NotLaunched ||
                      status == StatusCode::Model_NotAlive)
              << statusCodeToString(status);
      EXPECT_FALSE(Peer::launched(*model));
      EXPECT_EQ(requestOnce(*model, launched.spec()), StatusCode::Model_NotLaunched);
    });
  }
}

// Requests that follow one another without a pause on several threads do
// not keep a dispose waiting: the dispose holds off the requests that come
// after it, and they find the model not launched.
TEST(CardConcurrency, ASteadyStreamOfRequestsDoesNotHoldOffADispose) {
  LaunchedModel launched({zktest::kTarsaRB, kpx::CoreMode::Single, {c00, c01}, false});
  ModelImpl* model = launched.model();
  ASSERT_NE(model, nullptr);
  withinSeconds(60, [&] {
    constexpr int kThreads = 4;
    std::atomic<int> running{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        ++running;
        while (requestOnce(*model, launched.spec()) != StatusCode::Model_NotLaunched) {
        }
      });
    }
    while (running.load() < kThreads) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(model->dispose(), StatusCode::OK);
    for (std::thread& thread : threads) thread.join();
  });
}

// The answers a launch may change (target cores, KV caches), asked while
// another thread launches and disposes the model again and again, beside
// requests: each answer is the model's, each request runs, finds the model
// not launched, or fails because a dispose began while its Task still
// waited for the core (the scheduler starts no lock from then on), never
// on the card; and nothing races the launch, which rebuilds the KV-cache
// list (ThreadSanitizer).
TEST(CardConcurrency, GettersAndRequestsMeetLaunchesAndDisposes) {
  ModelSpec spec;
  spec.kvCache = true;
  LaunchedModel launched({zktest::kTarsaRB, kpx::CoreMode::Single, {c00}, false}, spec);
  ASSERT_NE(launched.model(), nullptr);
  ModelImpl& model = launched.created();
  const std::vector<CoreId> cores = model.getTargetCoreIds();
  const size_t caches = model.getCacheInfos().size();
  ASSERT_EQ(caches, 1u);
  withinSeconds(60, [&] {
    std::atomic<bool> done{false};
    std::thread asker([&] {
      while (!done.load()) {
        EXPECT_EQ(model.getTargetCoreIds(), cores);
        EXPECT_TRUE(model.isTarget(c00));
        EXPECT_EQ(model.getCacheInfos().size(), caches);
        const StatusCode status = requestOnce(model, launched.spec());
        EXPECT_TRUE(status == StatusCode::OK || status == StatusCode::Model_NotLaunched ||
                    status == StatusCode::Model_NotAlive)
            << statusCodeToString(status);
      }
    });
    for (int round = 0; round < 20; ++round) EXPECT_EQ(launched.relaunch(), StatusCode::OK);
    done = true;
    asker.join();
    emu::EventFilter completions;
    completions.kind = emu::EventKind::Complete;
    for (const emu::Event& run : launched.acc().card().journal().select(completions))
      EXPECT_EQ(run.size, 1u) << "run " << run.value << " failed on the card";
  });
}

}  // namespace
}  // namespace infertest
