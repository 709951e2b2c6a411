// The asynchronous pipeline over a fake model core and a fake card: its
// wiring, the outputs of every element-type pair and layout, the road of a
// variant with host layers, back-pressure, and stopping with jobs in
// flight.

#include "async/pipeline/async_pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async/pipeline/element_derived.h"
#include "async/pipeline/queue_element.h"
#include "async_test_support.h"
#include "graph/buffer_allocation.h"
#include "log_capture.h"
#include "log_gate.h"
#include "reposition/buffer_tensor_conversion.h"

namespace pipeline_test {
namespace {

using namespace quenlark;
using namespace zktest;
using namespace std::chrono_literals;
using spdlog::level::err;

// The four shapes hold the same 2 x 3 x 64 = 384 elements, so one vector of kElements values fits
// behind any of them, with or without the batch dimension and in either layout.
const std::vector<int64_t> kHwc{2, 3, 64};
const std::vector<int64_t> kBatchedHwc{1, 2, 3, 64};
const std::vector<int64_t> kChw{64, 2, 3};
const std::vector<int64_t> kBatchedChw{1, 64, 2, 3};
constexpr size_t kElements = 2 * 3 * 64;


// A request of op 0 over the values: the model core's view has the batch
// dimension, the caller's array the shape given.
template <typename In>
AsyncRequest<In> requestOver(std::vector<In>& values, const std::vector<int64_t>& arrayShape, uint64_t requestId = 0,
                             MemoryFormat format = MemoryFormat::HWC) {
  AsyncRequest<In> request;
  request.requestId = requestId;
  request.opIndex = 0;
  request.memoryFormat = format;
  // A shape of four dimensions is used as it is; a shorter one gets a leading 1, so {2, 3, 64} is
  // viewed as {1, 2, 3, 64}. The array below keeps the caller's rank, which the outputs are later
  // checked against.
  const std::vector<int64_t> viewShape = arrayShape.size() == 4 ? arrayShape : [&] {
    std::vector<int64_t> shape{1};
    shape.insert(shape.end(), arrayShape.begin(), arrayShape.end());
    return shape;
  }();
  // The view and the array are built over the caller's own values, so the vector has to outlive
  // the job: it may go only once the job's Future has answered.
  request.inputs.push_back(viewOf(values, viewShape));
  request.arrays.emplace_back(values.data(), arrayShape);
  return request;
}

// What op 0 is expected to give. The sum is computed as int and cast back to T, so for int8_t a
// 127 becomes -128, the same wrap as in an int8 buffer on the card.
template <typename T>
std::vector<T> plusOne(const std::vector<T>& values) {
  std::vector<T> result(values);
  for (T& v : result) v = static_cast<T>(v + 1);
  return result;
}

// Copies the elements in memory order and drops the shape, so that arrays of different rank can be
// compared as plain vectors; tests that care about the shape check it apart.
template <typename T>
std::vector<T> elementsOf(const NDArray<T>& array) {
  return std::vector<T>(array.data(), array.data() + array.size());
}

// What the stop logs once it takes no new jobs.
constexpr const char* kStopLine = "The async pipeline takes no new jobs and is stopping.";

// Gives each test its own core, card and pipeline. Members are destroyed in reverse order, so the
// pipeline goes before the card and the card before the core they both work on. A test that holds
// the card must release it before it ends, or the stop in TearDown would wait for jobs that cannot
// finish.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<AsyncPipeline>> made = AsyncPipeline::create(core);
    ASSERT_TRUE(made.ok());
    pipeline = std::move(made).value();
  }

  void TearDown() override {
    // The pointer is null when a test destroyed the pipeline itself or SetUp failed. The stop has
    // to come before the count, since jobs still in flight may hold buffers; stopping again after
    // a test's own stop does nothing more.
    if (pipeline) pipeline->stop();
    EXPECT_EQ(core.buffersInUse(), 0u) << "every buffer is back in the pool";
  }

  // For requests that must be accepted. A refusal is recorded as a test failure and an empty
  // Future returned, so tests that expect a refusal call inferAsync directly. R has to be named by
  // the caller, while In follows from the values.
  template <typename R, typename In>
  Future<R> submit(std::vector<In>& values, const std::vector<int64_t>& shape = kHwc, uint64_t requestId = 0) {
    Result<Future<R>> future = pipeline->inferAsync<R>(requestOver(values, shape, requestId));
    EXPECT_TRUE(future.ok()) << statusCodeToString(future.status());
    return future.ok() ? std::move(future).value() : Future<R>();
  }

  template <typename T>
  static std::vector<NDArray<T>> collect(Future<T>& future, StatusCode expected = StatusCode::OK) {
    // Starts as an error so that a get which left the status untouched could not pass for success.
    StatusCode sc = StatusCode::InternalError;
    std::vector<NDArray<T>> arrays = future.get(sc);
    EXPECT_EQ(sc, expected) << statusCodeToString(sc);
    return arrays;
  }

  // Holds the card and fills the pipeline of capacity 1 as far as it goes
  // without blocking the caller: one job waits for the card on the second
  // worker, one in the second queue, one on the first worker, one in the
  // first queue.
  std::vector<Future<float>> fillHeldPipeline(std::vector<std::vector<float>>& inputs) {
    // Needs at least four inputs, which must outlive the jobs. The card is held before the first
    // submission; otherwise jobs could finish and leave room in the queues. It is still held on
    // return, so the caller has to release it.
    pipeline->setQueueCapacity(1);
    card.hold();
    // Counted from here because a test may have run jobs before: with one already posted, the wait
    // below is for 4, not 3.
    const int posted = core.tasksPosted.load();
    std::vector<Future<float>> futures;
    for (size_t i = 0; i < 4; ++i) futures.push_back(submit<float>(inputs[i], kHwc, i));
    // Jobs 0, 1 and 2 have passed the posting stage, while job 3 stays unposted in the first
    // queue. Only when the third Task is posted has the first worker taken job 2, which leaves job
    // 3 filling the queue, so that a fifth request must block.
    EXPECT_TRUE(eventually([&] { return core.tasksPosted.load() == posted + 3; }));
    return futures;
  }

  FakeModelCore core;
  FakeCard card{core};
  std::unique_ptr<AsyncPipeline> pipeline;
};

// Checks the chain in both directions, with null at its two ends, and then each element's type,
// since a name alone would not show it. The two queues mark where the work passes from the caller
// to the first worker and from the first worker to the second.
TEST_F(PipelineTest, CreateWiresSixElementsInOrder) {
  const std::vector<std::unique_ptr<PipelineElement>>& elements = pipeline->elements();
  ASSERT_EQ(elements.size(), 6u);
  const std::vector<std::string> names{"queue_elem_0",  "input_repos_elem",  "npu_op_elem",
                                       "queue_elem_1",  "output_repos_elem", "last_elem"};
  for (size_t i = 0; i < elements.size(); ++i) {
    EXPECT_EQ(elements[i]->name(), names[i]);
    EXPECT_EQ(elements[i]->prev(), i == 0 ? nullptr : elements[i - 1].get());
    EXPECT_EQ(elements[i]->next(), i + 1 == elements.size() ? nullptr : elements[i + 1].get());
  }
  EXPECT_NE(dynamic_cast<QueueElement*>(elements[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<InputRepositionElement*>(elements[1].get()), nullptr);
  EXPECT_NE(dynamic_cast<NPUOpElement*>(elements[2].get()), nullptr);
  EXPECT_NE(dynamic_cast<QueueElement*>(elements[3].get()), nullptr);
  EXPECT_NE(dynamic_cast<OutputRepositionElement*>(elements[4].get()), nullptr);
  EXPECT_NE(dynamic_cast<LastElement*>(elements[5].get()), nullptr);
  EXPECT_TRUE(pipeline->check());
}

// Wires elements by hand, without a pipeline, to reach orders that create does not produce. The
// capture is set up before the checks so that it sees the lines they log.
TEST(PipelineElementTest, RepositioningElementsRefuseToBeWiredAwayFromTheNPUElement) {
  FakeModelCore core;
  AsyncInferJobManager manager;
  LogCapture log;

  InputRepositionElement input("input_repos_elem");
  LastElement last("last_elem", manager);
  // A LastElement directly behind the input element is the wrong neighbour: its check looks one
  // place ahead for the NPU element.
  input.setNext(last);
  EXPECT_FALSE(input.check());
  EXPECT_TRUE(log.contains(err, "Next element of input reposition element must be NPUOpElement type. But it is not."));

  NPUOpElement npu("npu_op_elem", core);
  InputRepositionElement between("input_repos_elem");
  OutputRepositionElement output("output_repos_elem");
  // Output repositioning looks two places back, past the element that is a queue in the real
  // chain. Any element may fill that place here, as the accepted wiring shows. Only setNext is
  // called, so it has to record the way back as well.
  npu.setNext(between);
  between.setNext(output);
  EXPECT_TRUE(output.check());
  OutputRepositionElement adjacent("output_repos_elem");
  // Wires the NPU element anew, now with the output element right behind it: one step away instead
  // of two, which the check refuses.
  npu.setNext(adjacent);
  EXPECT_FALSE(adjacent.check());
  EXPECT_TRUE(log.contains(err,
                           "Previous element of previous element of output reposition element must be NPUOpElement "
                           "type. But it is not."));
}

TEST_F(PipelineTest, OutputsAreTheCardsResultInTheRequestsLayoutAndRank) {
  // A request of three dimensions gets outputs of three, one with the batch
  // dimension outputs with it; each in the request's layout.
  const struct {
    std::vector<int64_t> shape;
    MemoryFormat format;
  } cases[] = {{kHwc, MemoryFormat::HWC},
               {kBatchedHwc, MemoryFormat::HWC},
               {kChw, MemoryFormat::CHW},
               {kBatchedChw, MemoryFormat::CHW}};
  // Raised before each use, so the requests all have their own seed: 1 and 2 for the first shape,
  // 7 and 8 for the last.
  int seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "rank " << c.shape.size() << ", format " << static_cast<int>(c.format));
    std::vector<float> floats = sampleValues<float>(kElements, ++seed);
    // Both requests are submitted before either is collected, so jobs of different element types
    // are in the pipeline together.
    Result<Future<float>> floatFuture = pipeline->inferAsync<float>(requestOver(floats, c.shape, 0, c.format));
    std::vector<int8_t> bytes = sampleValues<int8_t>(kElements, ++seed);
    Result<Future<int8_t>> byteFuture = pipeline->inferAsync<int8_t>(requestOver(bytes, c.shape, 1, c.format));
    ASSERT_TRUE(floatFuture.ok() && byteFuture.ok());

    std::vector<NDArray<float>> floatOut = collect(*floatFuture);
    ASSERT_EQ(floatOut.size(), 1u);
    EXPECT_EQ(floatOut[0].shape(), c.shape);
    // Adding one does not depend on where an element lies, so the values match in order only if
    // the conversion to the card's layout and the one back undo each other. A slip in one of them
    // would show as values out of place.
    EXPECT_EQ(elementsOf(floatOut[0]), plusOne(floats));
    std::vector<NDArray<int8_t>> byteOut = collect(*byteFuture);
    ASSERT_EQ(byteOut.size(), 1u);
    EXPECT_EQ(byteOut[0].shape(), c.shape);
    EXPECT_EQ(elementsOf(byteOut[0]), plusOne(bytes));
  }
}

TEST_F(PipelineTest, Int8AndUint8InputsGiveFloatOutputsOnRequest) {
  std::vector<int8_t> bytes = sampleValues<int8_t>(kElements, 3);
  Future<float> fromInt8 = submit<float>(bytes);
  std::vector<NDArray<float>> out = collect(fromInt8);
  ASSERT_EQ(out.size(), 1u);
  std::vector<float> expected;
  // The one is added in int8 and the sum widened afterwards, as the card computes before the
  // output is converted: a 127 is expected as -128.0f, not 128.0f.
  for (int8_t v : plusOne(bytes)) expected.push_back(static_cast<float>(v));
  EXPECT_EQ(elementsOf(out[0]), expected);

  // uint8 values go through the input's own conversion: the reference is
  // the same conversions done here, around the card's program.
  std::vector<uint8_t> unsignedBytes = sampleValues<uint8_t>(kElements, 4);
  Future<float> fromUint8 = submit<float>(unsignedBytes);
  out = collect(fromUint8);
  ASSERT_EQ(out.size(), 1u);

  const NPUOpDesc& desc = *core.npuOpDesc(0);
  // The reference uses a pool of its own, apart from the core's, and gives its buffers back at the
  // end of the test.
  TestAllocator allocator;
  MemoryPool pool(&allocator);
  StatusCode status = StatusCode::OK;
  const kestrel::Tensor view = viewOf(unsignedBytes, kBatchedHwc);
  const InferInfo info = desc.acquireInferInfo(std::vector<kestrel::Tensor>{view}, MemoryFormat::HWC, 0, status);
  auto in = acquireBufferss<TrackedBuffer>(pool, desc, 1, info.inputSeqlensHwc, true, status);
  auto made = acquireBufferss<TrackedBuffer>(pool, desc, 1, info.outputSeqlensHwc, false, status);
  ASSERT_EQ(status, StatusCode::OK);
  // First of three steps: the uint8 view goes into an input buffer, the loop below does the card's
  // work, and buffersToTensor turns the result into float.
  ASSERT_EQ(tensorToBuffer(in[0][0], view, "", desc.inputs[0], MemoryFormat::HWC, 0, info.inputSeqlensHwc[0]),
            StatusCode::OK);
  const auto* from = static_cast<const int8_t*>(in[0][0].buffer.data);
  auto* to = static_cast<int8_t*>(made[0][0].buffer.data);
  // Runs over the bytes of the whole buffer, not just kElements of them, and stops at the smaller
  // size so that neither buffer is overrun.
  for (uint64_t i = 0; i < std::min(in[0][0].buffer.size, made[0][0].buffer.size); ++i)
    to[i] = static_cast<int8_t>(from[i] + 1);
  // No card works on these buffers, so their completion is settled by hand before they are read
  // back.
  made[0][0].status->settle(BufferStatus::kDone);
  kestrel::Tensor reference(kBatchedHwc, kestrel::TensorOptions(kestrel::kF32));
  ASSERT_EQ(buffersToTensor(reference, made[0], "", desc.outputs[0], MemoryFormat::HWC, info.outputSeqlensHwc[0]),
            StatusCode::OK);
  // The reference has a batch dimension and the output does not, but a leading 1 leaves the order
  // of elements alone, so the flat values can be compared.
  EXPECT_EQ(elementsOf(out[0]),
            std::vector<float>(reference.data_ptr<float>(), reference.data_ptr<float>() + kElements));
  ASSERT_EQ(pool.freeHostMemory(in), StatusCode::OK);
  ASSERT_EQ(pool.freeHostMemory(made), StatusCode::OK);
}

// The model core's outputs are handed over as it shaped them: the fake's
// have a batch dimension whatever the request had, and keep it.
TEST_F(PipelineTest, AVariantWithHostLayersRunsThroughTheModelCore) {
  std::vector<float> values = sampleValues<float>(kElements, 5);
  for (const std::vector<int64_t>& shape : {kHwc, kBatchedHwc}) {
    AsyncRequest<float> request = requestOver(values, shape);
    // An op index of -1 together with a variant index sends the request down the model core's road
    // instead of posting op 0.
    request.opIndex = -1;
    request.variantIndex = 0;
    Result<Future<float>> future = pipeline->inferAsync<float>(std::move(request));
    ASSERT_TRUE(future.ok());
    std::vector<NDArray<float>> out = collect(*future);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].shape(), kBatchedHwc);
    std::vector<float> doubled(values);
    // This road doubles where op 0 adds one, so the values tell which one ran: a 3 comes back as
    // 6, not 4.
    for (float& v : doubled) v *= 2.0f;
    EXPECT_EQ(elementsOf(out[0]), doubled);
  }
  EXPECT_EQ(core.tasksPosted.load(), 0) << "the model core's road posts its own Tasks";
}

TEST_F(PipelineTest, AFullFirstQueueHoldsTheCallerUntilTheFirstWorkerTakesAJob) {
  std::vector<std::vector<float>> inputs;
  for (int i = 0; i < 5; ++i) inputs.push_back(sampleValues<float>(kElements, i));
  std::vector<Future<float>> futures = fillHeldPipeline(inputs);

  // Submitted from another thread because the call itself is expected to block; on this thread the
  // test would never get to release the card.
  std::future<Future<float>> blocked =
      std::async(std::launch::async, [&] { return submit<float>(inputs[4], kHwc, 4); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout) << "the fifth request waits for room";
  card.release();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  futures.push_back(blocked.get());
  for (size_t i = 0; i < futures.size(); ++i) {
    std::vector<NDArray<float>> out = collect(futures[i]);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(elementsOf(out[0]), plusOne(inputs[i]));
  }
}

TEST_F(PipelineTest, UnboundedQueuesNeverHoldTheCaller) {
  // No capacity is set, so the pipeline runs with its default. If a submission did wait for room,
  // the loop would not reach the release and the test would hang rather than fail.
  card.hold();
  std::vector<std::vector<float>> inputs;
  std::vector<Future<float>> futures;
  for (int i = 0; i < 24; ++i) inputs.push_back(sampleValues<float>(kElements, i));
  for (int i = 0; i < 24; ++i) futures.push_back(submit<float>(inputs[static_cast<size_t>(i)]));
  card.release();
  // The at(0) throws on an empty result, so a failed job ends the test with an error instead of a
  // read out of bounds.
  for (size_t i = 0; i < futures.size(); ++i) EXPECT_EQ(elementsOf(collect(futures[i]).at(0)), plusOne(inputs[i]));
}

TEST_F(PipelineTest, StopLetsEveryAcceptedJobLeaveAndFailsThoseUnfinished) {
  // One job finishes before the stop and stays collectable.
  std::vector<float> early = sampleValues<float>(kElements, 9);
  // This job takes number 0 and posts one Task, which is why the held jobs below are numbered 1 to
  // 4 and the final count is 5.
  Future<float> finished = submit<float>(early);
  ASSERT_TRUE(finished.waitFor(10000));

  // Kept on the heap so that the test can free the callers' arrays while the pipeline object still
  // exists.
  auto inputs = std::make_unique<std::vector<std::vector<float>>>();
  for (int i = 0; i < 4; ++i) inputs->push_back(sampleValues<float>(kElements, i));
  std::vector<Future<float>> inFlight = fillHeldPipeline(*inputs);
  LogCapture log;
  // The card is let go only once the stop takes no new jobs: from then on
  // every job still running answers that the pipeline is gone.
  LogGate stopTaken(kStopLine);
  // The stop blocks until the held jobs have left, so it runs on its own thread while this one
  // watches it and releases the card.
  std::future<void> stopping = std::async(std::launch::async, [&] { pipeline->stop(); });
  stopTaken.waitUntilReached();
  stopTaken.open();
  // The queued job has not been read yet, so its Future does not answer;
  // the stop waits for the card.
  EXPECT_FALSE(inFlight[3].waitFor(50));
  EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout);

  card.release();
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
  for (Future<float>& future : inFlight) EXPECT_TRUE(collect(future, StatusCode::Model_AsyncPipelineNotAlive).empty());
  // Answered means read: the caller may let its arrays go now (a read
  // after this would be a use after free).
  inputs.reset();
  EXPECT_EQ(core.tasksPosted.load(), 5) << "queued jobs are still repositioned and submitted";
  std::vector<std::string> reports;
  for (int i = 1; i <= 4; ++i)
    reports.push_back("Failed to set outputs for job_id " + std::to_string(i) + ". Maybe Model was disposed prematurely.");
  // Compares the whole list: one error line for each held job, in the order they were submitted,
  // and no other error.
  EXPECT_EQ(log.messages(err), reports);

  EXPECT_EQ(elementsOf(collect(finished).at(0)), plusOne(early));
}

TEST_F(PipelineTest, ARequestTheStoppingPipelineRefusesFailsAtOnce) {
  std::vector<std::vector<float>> inputs;
  for (int i = 0; i < 5; ++i) inputs.push_back(sampleValues<float>(kElements, i));
  std::vector<Future<float>> inFlight = fillHeldPipeline(inputs);
  LogCapture log;
  // Calls inferAsync rather than submit, which would count the expected refusal as a test failure.
  std::future<Result<Future<float>>> blocked = std::async(std::launch::async, [&] {
    return pipeline->inferAsync<float>(requestOver(inputs[4], kHwc, 4));
  });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  // The stop begins while the fifth caller is blocked on the full first queue. Closing that queue
  // has to end the wait, as no worker can make room while the card is held.
  std::future<void> stopping = std::async(std::launch::async, [&] { pipeline->stop(); });

  // Refused while the stop still waits for the card: no Future, a status.
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  Result<Future<float>> refused = blocked.get();
  EXPECT_EQ(refused.status(), StatusCode::Model_AsyncPipelineNotAlive);
  EXPECT_TRUE(log.contains(err, "queue_elem_0: mQueue is closed but tried to push to it."));
  EXPECT_EQ(stopping.wait_for(0ms), std::future_status::timeout);

  card.release();
  stopping.get();
  for (Future<float>& future : inFlight) collect(future, StatusCode::Model_AsyncPipelineNotAlive);
  EXPECT_EQ(core.tasksPosted.load(), 4) << "the refused request was never run";
}

TEST_F(PipelineTest, AStoppedPipelineRefusesRequests) {
  pipeline->stop();
  pipeline->stop();  // again: nothing more happens
  // Here no future can be made at all, so the request gets as far as no queue. The log line tells
  // this refusal from the one of a caller already waiting when the queue closes.
  LogCapture log;
  std::vector<float> values = sampleValues<float>(kElements, 1);
  Result<Future<float>> refused = pipeline->inferAsync<float>(requestOver(values, kHwc));
  EXPECT_EQ(refused.status(), StatusCode::Model_AsyncPipelineNotAlive);
  EXPECT_TRUE(log.contains(
      err, "Failed to generate a future and an invalid future is returned. Maybe Model was disposed prematurely."));
  EXPECT_EQ(core.tasksPosted.load(), 0);
}

TEST_F(PipelineTest, FuturesOutliveThePipeline) {
  std::vector<float> early = sampleValues<float>(kElements, 1);
  Future<float> finished = submit<float>(early);
  ASSERT_TRUE(finished.waitFor(10000));

  card.hold();
  std::vector<float> late = sampleValues<float>(kElements, 2);
  Future<float> running = submit<float>(late);
  LogGate stopTaken(kStopLine);
  // Destroying the pipeline has to wait for its jobs just as a stop does, so it also runs on a
  // thread of its own.
  std::future<void> destroyed = std::async(std::launch::async, [&] { pipeline.reset(); });
  stopTaken.waitUntilReached();
  stopTaken.open();
  EXPECT_EQ(destroyed.wait_for(50ms), std::future_status::timeout) << "the job in flight leaves first";
  card.release();
  // Joins the destruction before the fixture looks at the pointer again: TearDown then finds it
  // null and only checks the buffers.
  destroyed.get();

  // Both Futures are read after the pipeline is gone. The early job still hands over its output;
  // the late one was run by the card but reported after the stop, so it has only a status.
  EXPECT_EQ(elementsOf(collect(finished).at(0)), plusOne(early));
  collect(running, StatusCode::Model_AsyncPipelineNotAlive);
}

}  // namespace
}  // namespace pipeline_test
