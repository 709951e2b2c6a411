// Every way a job can fail in the pipeline, one case per stage and cause,
// each made to happen: the caller's Future reads the stage's code, no Task
// is posted for a job that failed before the NPU, and every buffer the job
// took is back in the pool.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "async/pipeline/async_pipeline.h"
#include "async_test_support.h"
#include "log_capture.h"

namespace {

using namespace quenlark;
using namespace zktest;

struct FailureCase {
  const char* name;
  // Makes the failure happen; may change the request.
  std::function<void(FakeModelCore&, FakeCard&, AsyncRequest<float>&)> inject;
  StatusCode expected;
  int tasksPosted;
  // The line of the runtime's handler, for a stage that throws.
  const char* line = nullptr;
};

std::string caseName(const testing::TestParamInfo<FailureCase>& param) { return param.param.name; }

class PipelineFailureTest : public ::testing::TestWithParam<FailureCase> {};

// Views over the values, for op 0 (one input) or op 1 (a second input of
// 1 x 2 x 64).
struct Inputs {
  std::vector<float> first = sampleValues<float>(2 * 3 * 64, 1);
  std::vector<float> second = sampleValues<float>(1 * 2 * 64, 2);
  std::vector<double> wide = sampleValues<double>(1 * 2 * 64, 3);
};

const FailureCase kCases[] = {
    {"InputBuffersCannotBeHad",
     [](FakeModelCore& core, FakeCard&, AsyncRequest<float>&) { core.allocator.failAt = 0; },
     StatusCode::Driver_FailedToAllocateHostMemory, 0},
    {"SecondInputCannotBeConverted",
     [](FakeModelCore&, FakeCard&, AsyncRequest<float>& request) {
       // Float64 is no user type: the first input's buffer was filled and
       // goes back too.
       request.opIndex = 1;
     },
     StatusCode::Model_DtypeMismatched, 0},
    {"RequestDoesNotFitTheOperation",
     [](FakeModelCore&, FakeCard&, AsyncRequest<float>& request) {
       request.inputs[0] = request.inputs[0].view({1, 3, 2, 64});
     },
     StatusCode::Model_ShapeMismatched, 0},
    {"UnknownOperation", [](FakeModelCore&, FakeCard&, AsyncRequest<float>& request) { request.opIndex = 7; },
     StatusCode::InternalError, 0},
    {"OutputBuffersCannotBeHad",
     [](FakeModelCore& core, FakeCard&, AsyncRequest<float>&) { core.allocator.failAt = 1; },
     StatusCode::Driver_FailedToAllocateHostMemory, 0},
    {"TaskQueueClosed", [](FakeModelCore& core, FakeCard&, AsyncRequest<float>&) { core.queue.close(); },
     StatusCode::Model_NotLaunched, 0},
    {"PostingThrows", [](FakeModelCore& core, FakeCard&, AsyncRequest<float>&) { core.throwOnPost = true; },
     StatusCode::InternalError, 0, "The posting of an asynchronous job's Tasks failed: injected failure"},
    // The job's Task is on the card when the stage throws: the job ends
    // once it has.
    {"PostingThrowsWhatIsNoStdException",
     [](FakeModelCore& core, FakeCard&, AsyncRequest<float>&) { core.throwAfterPost = true; },
     StatusCode::InternalError, 1, "The posting of an asynchronous job's Tasks failed: an exception of unknown type."},
    {"NoCompletionToWaitFor", [](FakeModelCore& core, FakeCard&, AsyncRequest<float>&) { core.postNothing = true; },
     StatusCode::InternalError, 0},
    {"TaskFails", [](FakeModelCore&, FakeCard& card, AsyncRequest<float>&) { card.setFault(FakeCard::Fault::kFail); },
     StatusCode::Model_AsyncPipelineNotAlive, 1},
    {"TaskDroppedWithoutAnswer",
     [](FakeModelCore&, FakeCard& card, AsyncRequest<float>&) { card.setFault(FakeCard::Fault::kDrop); },
     StatusCode::Model_AsyncPipelineNotAlive, 1},
    {"OutputsCannotBeReadBack",
     [](FakeModelCore&, FakeCard& card, AsyncRequest<float>&) { card.setFault(FakeCard::Fault::kLoseOutputs); },
     StatusCode::Driver_FailedToReadMemoryBuffer, 1},
    {"HostLayerRoadFails",
     [](FakeModelCore& core, FakeCard&, AsyncRequest<float>& request) {
       core.layerGraphStatus.store(StatusCode::NotImplemented);
       request.opIndex = -1;
       request.variantIndex = 0;
     },
     StatusCode::NotImplemented, 0},
};

TEST_P(PipelineFailureTest, TheFutureReadsTheStagesCodeAndThePoolHasEveryBufferBack) {
  const FailureCase& c = GetParam();
  FakeModelCore core;
  FakeCard card(core);
  Result<std::unique_ptr<AsyncPipeline>> pipeline = AsyncPipeline::create(core);
  ASSERT_TRUE(pipeline.ok());

  Inputs inputs;
  AsyncRequest<float> request;
  request.opIndex = 0;
  request.memoryFormat = MemoryFormat::HWC;
  request.inputs.push_back(viewOf(inputs.first, {1, 2, 3, 64}));
  request.arrays.emplace_back(inputs.first.data(), std::vector<int64_t>{2, 3, 64});
  c.inject(core, card, request);
  if (request.opIndex == 1) request.inputs.push_back(viewOf(inputs.wide, {1, 1, 2, 64}));

  LogCapture log;
  Result<Future<float>> future = (*pipeline)->inferAsync<float>(std::move(request));
  ASSERT_TRUE(future.ok()) << "the request is accepted; its job fails on the way";
  StatusCode sc = StatusCode::OK;
  EXPECT_TRUE(future->get(sc).empty());
  EXPECT_EQ(sc, c.expected) << statusCodeToString(sc);
  EXPECT_EQ(core.tasksPosted.load(), c.tasksPosted);
  EXPECT_EQ(core.buffersInUse(), 0u);
  EXPECT_GE(log.count(spdlog::level::err), 1u) << "every failure is logged";
  if (c.line != nullptr) {
    EXPECT_TRUE(log.contains(spdlog::level::err, c.line)) << ::testing::PrintToString(log.messages(spdlog::level::err));
  }

  // The pipeline goes on serving: the next request gets its outputs.
  core.allocator.failAt = -1;
  core.throwOnPost = false;
  core.throwAfterPost = false;
  core.postNothing = false;
  card.setFault(FakeCard::Fault::kNone);
  if (c.expected != StatusCode::Model_NotLaunched) {
    AsyncRequest<float> next;
    next.opIndex = 0;
    next.memoryFormat = MemoryFormat::HWC;
    next.inputs.push_back(viewOf(inputs.first, {1, 2, 3, 64}));
    Result<Future<float>> again = (*pipeline)->inferAsync<float>(std::move(next));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->get(sc).size(), 1u);
    EXPECT_EQ(sc, StatusCode::OK);
  }
  (*pipeline)->stop();
  EXPECT_EQ(core.buffersInUse(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Stages, PipelineFailureTest, testing::ValuesIn(kCases), caseName);

}  // namespace
