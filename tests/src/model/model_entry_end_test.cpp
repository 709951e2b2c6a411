// Whatever a model's creation, launch or dispose throws, std::exception or
// not, it answers with a status and the runtime's one line for it, and
// what it took goes back: a launch thrown out of after it claimed its
// cores and device memory leaves none of them held, so the next launch
// gets them; a dispose thrown out of half-way still gives the pool and the
// accelerator's record back, so the model launches again. (Requests are
// the entries of infer_request_end_test.cpp, the pipeline's stages those
// of tests/src/async/pipeline_failure_test.cpp.)

#include <gtest/gtest.h>

#include <string>

#include "launch_fixture.h"
#include "throw_on_error_lines.h"

namespace {

using namespace launchtest;
using emu::DriverCall;
using zktest::ThrowOnErrorLines;

class ModelEntryEnd : public LaunchFixture {
 protected:
  static std::string unknown(const std::string& what) { return what + " failed: an exception of unknown type."; }
};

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

}  // namespace
