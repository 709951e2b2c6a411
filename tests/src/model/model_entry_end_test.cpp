// Whatever a model's creation, launch or dispose throws, std::exception or
// not, it answers with a status and the runtime's one line for it, and
// what it took goes back: a launch thrown out of after it claimed its
// cores and device memory leaves none of them held, so the next launch
// gets them; a dispose thrown out of half-way still gives the pool and the
// accelerator's record back, so the model launches again; and when every
// error line throws, the handler's own too, a launch gives everything back
// before it logs. (Requests are the entries of infer_request_end_test.cpp,
// the pipeline's stages those of tests/src/async/pipeline_failure_test.cpp.)

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "gc_fixture.h"
#include "launch_fixture.h"
#include "throw_on_error_lines.h"

namespace {

using namespace launchtest;
using emu::DriverCall;
using zktest::ThrowOnErrorLines;

// The handler's line for what is no std::exception.
std::string unknown(const std::string& what) { return what + " failed: an exception of unknown type."; }

class ModelEntryEnd : public LaunchFixture {};

TEST_F(ModelEntryEnd, CreationAnswersWithAStatus) {
  createModel(zktest::kTarsaRB, {c00});
  const std::string missing = path_ + ".missing";
  zktest::LogCapture log;
  StatusCode status = StatusCode::OK;
  std::unique_ptr<ModelImpl> model;
  {
    const ThrowOnErrorLines throwing;
    EXPECT_NO_THROW(model = ModelImpl::create(missing, ModelConfig(), status));
  }
  EXPECT_EQ(model, nullptr);
  EXPECT_EQ(status, StatusCode::InternalError) << statusCodeToString(status);
  EXPECT_TRUE(log.contains(err, unknown("The creation of the model \"" + missing + "\"")))
      << ::testing::PrintToString(log.messages(err));
}

// A fixed-address model claims its core's memory at its compiled address;
// the first section write then fails, and its error line throws. Both
// families.
TEST_F(ModelEntryEnd, ALaunchThrownOutOfGivesBackItsCoresAndMemory) {
  for (const Hardware& hardware : {zktest::kTarsaRB, zktest::kBellmirRB}) {
    SCOPED_TRACE(hardware.name);
    ModelOptions options;
    options.relocatable = false;
    auto model = createModel(hardware, {c00}, options);
    ASSERT_NE(model, nullptr);
    EmulatedAccelerator acc(hardware.name);
    const LaunchState before = LaunchState::of(acc, *model);
    acc.cardDriver().failCall(DriverCall::WriteMemory, 1);
    {
      zktest::LogCapture log;
      StatusCode status = StatusCode::OK;
      {
        const ThrowOnErrorLines throwing;
        EXPECT_NO_THROW(status = model->launch(acc.acc()));
      }
      EXPECT_EQ(status, StatusCode::InternalError) << statusCodeToString(status);
      EXPECT_TRUE(log.contains(err, unknown("The launch of the model \"" + path_ + "\"")))
          << ::testing::PrintToString(log.messages(err));
    }
    EXPECT_EQ(LaunchState::of(acc, *model), before) << "nothing of the launch stays held";
    EXPECT_FALSE(Peer::launched(*model));
    EXPECT_EQ(model->dispose(), StatusCode::OK);
    ASSERT_EQ(model->launch(acc.acc()), StatusCode::OK) << "the cores and their memory are free again";
    EXPECT_EQ(model->dispose(), StatusCode::OK);
  }
}

// The card's release of the model's memory fails, and its error line
// throws: the dispose answers with a status, and everything else of the
// launch goes back all the same.
TEST_F(ModelEntryEnd, ADisposeThrownOutOfGivesBackTheRest) {
  ModelOptions options;
  options.relocatable = false;
  auto model = createModel(zktest::kTarsaRB, {c00}, options);
  ASSERT_NE(model, nullptr);
  EmulatedAccelerator acc("tarsa-rb");
  ASSERT_EQ(model->launch(acc.acc()), StatusCode::OK);
  ASSERT_EQ(model->dispose(), StatusCode::OK);
  const LaunchState disposed = LaunchState::of(acc, *model);

  ASSERT_EQ(model->launch(acc.acc()), StatusCode::OK);
  const std::vector<MemoryRecord> memory = acc.acc().modelMemory(model.get());
  ASSERT_EQ(memory.size(), 1u);
  acc.cardDriver().failCall(DriverCall::FreeModelMemory, 1);
  {
    zktest::LogCapture log;
    StatusCode status = StatusCode::OK;
    {
      const ThrowOnErrorLines throwing;
      EXPECT_NO_THROW(status = model->dispose());
    }
    EXPECT_EQ(status, StatusCode::InternalError) << statusCodeToString(status);
    EXPECT_TRUE(log.contains(err, unknown("The release of the model from its accelerator")))
        << ::testing::PrintToString(log.messages(err));
  }
  // The card kept the piece whose release failed; nothing else stays.
  EXPECT_EQ(acc.acc().freeModelMemory(memory[0].address), StatusCode::OK);
  EXPECT_EQ(LaunchState::of(acc, *model), disposed);
  EXPECT_FALSE(Peer::launched(*model));
  ASSERT_EQ(model->launch(acc.acc()), StatusCode::OK);
  EXPECT_EQ(model->dispose(), StatusCode::OK);
}

// A launch that fails while every error line throws, the handler's own
// among them: the sink's exception, which nothing can be reported through,
// may leave the launch, but only once everything the launch took is back.
// The model's launch takes its cores' memory at fixed addresses, a
// registration with a scheduler, pool buffers (a program for each of its
// two cores in each bundle, so a failure can come between the two) and the
// card's executor.
class GivenBackFirst : public ::testing::Test {
 protected:
  GivenBackFirst() : launched_(spec(), 1, false), model_(launched_.model()) {}

  static gctest::GcModelSpec spec() {
    gctest::GcModelSpec spec;
    spec.cores = {c00, c01};
    return spec;
  }

  void SetUp() override {
    ASSERT_FALSE(model_.description().relocatable());
    before_ = LaunchState::of(launched_.acc(), model_);
  }

  // The launch while every error line throws: whether the sink's exception
  // came out of it (after the handler's line), else its status.
  std::pair<bool, StatusCode> launchWhileEveryErrorLineThrows() {
    zktest::LogCapture log;
    StatusCode status = StatusCode::OK;
    bool thrown = false;
    {
      const ThrowOnErrorLines throwing(ThrowOnErrorLines::Spared::kNone);
      try {
        status = model_.launch(launched_.acc().acc());
      } catch (const zktest::NotAStdException&) {
        thrown = true;
      }
    }
    if (thrown) {
      EXPECT_TRUE(log.contains(err, unknown("The launch of the model \"" + model_.description().modelPath + "\"")))
          << ::testing::PrintToString(log.messages(err));
    }
    return {thrown, status};
  }

  // A launch on the same cores, and a request whose values are right: each
  // of the two layers adds one step of the scale.
  void launchesAndRunsRight() {
    ASSERT_EQ(model_.launch(launched_.acc().acc()), StatusCode::OK) << "the cores and their memory are free again";
    const std::vector<NDArray<float>> request = gctest::LaunchedGcModel::request();
    std::vector<NDArray<float>> outputs;
    ASSERT_EQ(launched_.infer(request, outputs), StatusCode::OK);
    ASSERT_EQ(outputs.size(), 1u);
    ASSERT_EQ(outputs[0].size(), request[0].size());
    for (int64_t e = 0; e < request[0].size(); ++e)
      ASSERT_EQ(outputs[0][e], request[0][e] + 2 * gctest::kScale) << "value " << e;
    ASSERT_EQ(model_.dispose(), StatusCode::OK);
  }

  gctest::LaunchedGcModel launched_;
  ModelImpl& model_;
  LaunchState before_;
};

// Every call a launch makes of the card fails in turn (but its releases:
// what the card refuses to take back stays with the card): after each,
// nothing of the launch is held, and the next launch takes the same cores
// again and runs right.
TEST_F(GivenBackFirst, ALaunchGivesEverythingBackBeforeItLogsItsFailure) {
  emu::CardDriver& driver = launched_.driver();
  std::vector<std::pair<DriverCall, uint64_t>> calls;
  {
    std::vector<uint64_t> counts;
    for (uint8_t kind = 0; kind <= static_cast<uint8_t>(DriverCall::WaitCore); ++kind)
      counts.push_back(driver.callCount(static_cast<DriverCall>(kind)));
    ASSERT_EQ(model_.launch(launched_.acc().acc()), StatusCode::OK);
    ASSERT_TRUE(Peer::gcState(model_).has_value()) << "the launch prepares the card's executor";
    for (uint8_t kind = 0; kind < counts.size(); ++kind) {
      const auto call = static_cast<DriverCall>(kind);
      const uint64_t made = driver.callCount(call) - counts[kind];
      if (made != 0 && call != DriverCall::FreeHostMemory && call != DriverCall::FreeModelMemory)
        calls.emplace_back(call, made);
    }
    ASSERT_EQ(model_.dispose(), StatusCode::OK);
  }

  size_t thrownOut = 0;
  for (const auto& [kind, count] : calls) {
    for (uint64_t nth = 1; nth <= count; ++nth) {
      SCOPED_TRACE(::testing::Message() << "call kind " << static_cast<int>(kind) << ", call " << nth);
      driver.failCall(kind, nth);
      const auto [thrown, status] = launchWhileEveryErrorLineThrows();
      LaunchState expected = before_;
      if (thrown) {
        ++thrownOut;
      } else if (status == StatusCode::OK) {
        // A call whose failure the launch rides out; its dispose leaves the
        // model its accelerator, as ever.
        EXPECT_EQ(model_.dispose(), StatusCode::OK);
        expected.accelerator = true;
      }
      EXPECT_EQ(LaunchState::of(launched_.acc(), model_), expected) << "nothing of the launch stays held";
      EXPECT_FALSE(Peer::gcState(model_).has_value());
      EXPECT_FALSE(Peer::launched(model_));
      EXPECT_EQ(model_.dispose(), StatusCode::OK);
      launchesAndRunsRight();
    }
  }
  EXPECT_GT(thrownOut, 0u) << "no call's failure reached the handler";
}

// The launch fails at its last step (the card refuses to take the
// executor), and then the card refuses one of the releases that follow,
// whose line throws as well: that piece of memory stays with the card, as
// any refused release does, and everything else still goes back.
TEST_F(GivenBackFirst, AReleaseTheCardRefusesLeavesOnlyItsPieceBehind) {
  emu::CardDriver& driver = launched_.driver();
  // The blocks a launch takes: each core's memory, and the executor's.
  std::vector<uint64_t> blocks;
  ASSERT_EQ(model_.launch(launched_.acc().acc()), StatusCode::OK);
  for (const MemoryRecord& record : launched_.acc().acc().modelMemory(&model_)) blocks.push_back(record.address);
  ASSERT_TRUE(Peer::gcState(model_).has_value());
  blocks.push_back(Peer::gcState(model_)->executorDeviceAddress);
  ASSERT_EQ(model_.dispose(), StatusCode::OK);
  ASSERT_EQ(blocks.size(), 3u);
  // The releases of the failed launch, each of them once.
  const uint64_t frees = driver.callCount(DriverCall::FreeModelMemory);
  driver.failCall(DriverCall::WriteMemory, 1);
  ASSERT_TRUE(launchWhileEveryErrorLineThrows().first);
  const uint64_t releases = driver.callCount(DriverCall::FreeModelMemory) - frees;
  ASSERT_EQ(releases, blocks.size());
  ASSERT_EQ(LaunchState::of(launched_.acc(), model_), before_);

  for (uint64_t nth = 1; nth <= releases; ++nth) {
    SCOPED_TRACE(::testing::Message() << "release " << nth << " refused");
    driver.failCall(DriverCall::WriteMemory, 1);
    driver.failCall(DriverCall::FreeModelMemory, nth);
    EXPECT_TRUE(launchWhileEveryErrorLineThrows().first);
    std::vector<uint64_t> kept;
    for (const uint64_t block : blocks)
      if (launched_.card().ledger().holds(emu::LedgerKind::Block, block)) kept.push_back(block);
    ASSERT_EQ(kept.size(), 1u) << ::testing::PrintToString(launched_.card().ledger().describe());
    ASSERT_EQ(launched_.acc().driver().freeModelMemory(kept[0]), StatusCode::OK);
    EXPECT_EQ(LaunchState::of(launched_.acc(), model_), before_) << "nothing else stays held";
    EXPECT_FALSE(Peer::gcState(model_).has_value());
    EXPECT_EQ(model_.dispose(), StatusCode::OK);
    launchesAndRunsRight();
  }
}

}  // namespace
