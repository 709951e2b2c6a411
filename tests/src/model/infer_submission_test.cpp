// Request submission: how a request's buffers are cut into Tasks, what each
// Task carries, and what a request gives when the Tasks fail, break or are
// refused; the NPU side is a stand-in thread here.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <set>
#include <vector>

#include "emulated_card.h"
#include "infer_fixture.h"
#include "log_capture.h"
#include "model/request/data_type_check.h"

namespace infertest {
namespace {

using Lists = std::vector<std::vector<TrackedBuffer>>;

// count placeholder buffers for each of n lists, each with its own status.
Lists placeholders(size_t lists, size_t count) {
  // The buffers have no memory behind them, which is enough where no card runs the Tasks. Each has
  // its own status object, and the address of that object tells the tests which buffer a Task
  // carries.
  Lists result(lists);
  for (auto& list : result)
    for (size_t i = 0; i < count; ++i) list.push_back({Buffer{nullptr, 16}, std::make_shared<BufferStatus>()});
  return result;
}

// Every Task the queue holds, in posting order.
std::vector<Task> drain(TaskQueue<Task>& queue) {
  // Closing comes first so that pop reports an end once the queue is empty; what was posted before
  // still comes out. The queue refuses further Tasks afterwards, so a test can drain it only when
  // it is done posting.
  queue.close();
  std::vector<Task> tasks;
  Task task;
  while (queue.pop(task) == StatusCode::OK) tasks.push_back(std::move(task));
  return tasks;
}

// The model's submission of one request's buffers.
// A request of the bundle alone.
StatusCode enqueue(ModelImpl& model, const Lists& inputs, const Lists& outputs, int32_t bundle, InferInfo* info,
                   uint64_t requestId, PostedTasks& posted) {
  return Peer::requests(model).enqueueNPUTasks(Peer::placement(model), inputs, outputs, bundle, info, RoadStep{},
                                               requestId, posted);
}

// A created model whose Tasks go to a queue the test reads.
struct QueuedModel {
  // The model's queue pointer is redirected to this object's own queue, so posted Tasks stay there
  // for the test to read. When creation fails the model stays null, and each test asserts on it
  // before going on.
  explicit QueuedModel(const ModelSpec& spec) : model(createInferModel(files, spec)) {
    if (model) Peer::taskQueue(*model) = &queue;
  }
  // The pointer is cleared before the members go, so the model is not destroyed while still
  // pointing at the test's queue.
  ~QueuedModel() {
    if (model) Peer::taskQueue(*model) = nullptr;
  }
  // The model holds the address of this object's queue, so the object must stay where it is;
  // deleting the copy operations also rules out implicit moves.
  QueuedModel(const QueuedModel&) = delete;
  QueuedModel& operator=(const QueuedModel&) = delete;

  // The order of these members matters: the model is created from files, so files must be built
  // first, and the model, declared last, is destroyed first.
  zktest::ModelFiles files;
  TaskQueue<Task> queue;
  std::unique_ptr<ModelImpl> model;
};

// A request's shape and the cut expected of it. The items are split into groups, and each group is
// posted as one or more parts, each part being one Task. Five items with three rmem sets on
// multi-core give groups of 4 and 1 with three parts each, so six Tasks.
struct CuttingCase {
  const char* name;
  kpx::CoreMode mode;
  kpx::InferenceScenario scenario;
  size_t batch;
  size_t rmemSets;
  // The sizes add up to batch, as the test walks the request's items by them.
  std::vector<size_t> itemsPerGroup;
  size_t partsPerGroup;
  // Expected in each Task's partCount, which is separate from partsPerGroup: ThreeRmemSets has
  // three parts per group but a partCount of 1, and RnnSteps has one part and a partCount of 6.
  int32_t steps;
};

class TaskCutting : public ::testing::TestWithParam<CuttingCase> {};

TEST_P(TaskCutting, GroupsPartsAndWhatEachTaskCarries) {
  const CuttingCase& c = GetParam();
  ModelSpec spec;
  spec.mode = c.mode;
  spec.scenario = c.scenario;
  spec.inputs = 2;
  if (c.mode == kpx::CoreMode::Multi) spec.cores = kTarsaCluster0;
  QueuedModel queued(spec);
  ModelImpl* model = queued.model.get();
  ASSERT_TRUE(model);
  TaskQueue<Task>& queue = queued.queue;

  InferInfo info;
  info.inputSeqlensHwc = {{4, 1, 1}, {2, 3, 1}};
  // Each set holds one value, 100 plus its index, so the value found in a Task tells which set it
  // was given.
  for (size_t s = 0; s < c.rmemSets; ++s) info.rmemValues.push_back({static_cast<uint32_t>(100 + s)});
  const Lists inputs = placeholders(2, c.batch);
  const Lists outputs = placeholders(1, c.batch);
  PostedTasks posted;
  ASSERT_EQ(enqueue(*model, inputs, outputs, 0, &info, 77, posted), StatusCode::OK);

  std::vector<Task> tasks = drain(queue);
  ASSERT_EQ(tasks.size(), c.itemsPerGroup.size() * c.partsPerGroup);
  EXPECT_EQ(posted.size(), tasks.size());
  // Index in the request of the current group's first item. For MultiBatch10 it goes 0, 4, 8, so
  // the last group must carry items 8 and 9.
  size_t item = 0;
  // Coordinators are compared by address. The drained Tasks keep them alive, so an address cannot
  // be reused by a later group.
  std::set<const DmaSyncManager*> groups;
  for (size_t g = 0; g < c.itemsPerGroup.size(); ++g) {
    // Tasks come out group by group, so part p of group g sits at g * partsPerGroup + p: with
    // three parts, part 2 of group 1 is Task 5.
    const DmaSyncManager* shared = tasks[g * c.partsPerGroup].dmaSync.get();
    EXPECT_TRUE(groups.insert(shared).second) << "group " << g << " shares another group's coordinator";
    for (size_t p = 0; p < c.partsPerGroup; ++p) {
      Task& task = tasks[g * c.partsPerGroup + p];
      SCOPED_TRACE(testing::Message() << "group " << g << " part " << p);
      EXPECT_EQ(task.requestId, 77u);
      EXPECT_EQ(task.bundleIndex, 0);
      EXPECT_EQ(task.lastBundleIndex, 0);
      EXPECT_EQ(task.partCount, c.steps);
      EXPECT_EQ(task.coreMode, static_cast<uint8_t>(c.mode));
      EXPECT_EQ(task.candidateCores, model->description().targetCoreIds());
      EXPECT_EQ(task.inferInfo, &info);
      EXPECT_EQ(task.dmaSync.get(), shared);
      {
        // The coordinator's fields are read under its mutex, and the inner block releases it
        // before the other checks.
        LockGuard lock(task.dmaSync->mutex);
        EXPECT_EQ(task.dmaSync->expectedParts, static_cast<int32_t>(c.partsPerGroup));
        EXPECT_EQ(task.dmaSync->completedParts, 0);
        EXPECT_FALSE(task.dmaSync->inputsDispatched);
      }
      // MultiBatch3 passes no sets at all yet still gets one part, so there is nothing to compare
      // there.
      if (c.rmemSets > p) {
        EXPECT_EQ(task.requestRmemValues, std::vector<uint32_t>{static_cast<uint32_t>(100 + p)});
      }
      ASSERT_EQ(task.inputBuffers.size(), 2u);
      ASSERT_EQ(task.outputBuffers.size(), 1u);
      // Both inputs must be cut at the same items, or a Task would pair one item's first input
      // with another item's second.
      for (size_t k = 0; k < 2; ++k) {
        ASSERT_EQ(task.inputBuffers[k].size(), c.itemsPerGroup[g]);
        for (size_t j = 0; j < c.itemsPerGroup[g]; ++j)
          EXPECT_EQ(task.inputBuffers[k][j].status, inputs[k][item + j].status) << "input " << k << " item " << j;
      }
      EXPECT_EQ(task.outputBuffers[0][0].status, outputs[0][item].status);
      // No card runs these Tasks, so the test completes each one itself; awaitAll below depends on
      // it.
      task.completion.set_value(true);
    }
    item += c.itemsPerGroup[g];
  }
  EXPECT_EQ(posted.awaitAll(StatusCode::OK), StatusCode::OK) << "every Task ran";
}

// On multi-core ten items are cut 4, 4, 2. Three rmem sets triple the Tasks in the Normal
// scenario, while the RNN and LLM cases keep one part however many sets they bring.
INSTANTIATE_TEST_SUITE_P(
    Requests, TaskCutting,
    ::testing::Values(
        CuttingCase{"SingleBatch3", kpx::CoreMode::Single, kpx::InferenceScenario::Normal, 3, 1, {1, 1, 1}, 1, 1},
        CuttingCase{"SingleBatch10", kpx::CoreMode::Single, kpx::InferenceScenario::Normal, 10, 1,
                    std::vector<size_t>(10, 1), 1, 1},
        CuttingCase{"MultiBatch10", kpx::CoreMode::Multi, kpx::InferenceScenario::Normal, 10, 1, {4, 4, 2}, 1, 1},
        CuttingCase{"MultiBatch3", kpx::CoreMode::Multi, kpx::InferenceScenario::Normal, 3, 0, {3}, 1, 1},
        CuttingCase{"ThreeRmemSets", kpx::CoreMode::Single, kpx::InferenceScenario::Normal, 2, 3, {1, 1}, 3, 1},
        CuttingCase{"MultiThreeRmemSets", kpx::CoreMode::Multi, kpx::InferenceScenario::Normal, 5, 3, {4, 1}, 3,
                    1},
        CuttingCase{"RnnSteps", kpx::CoreMode::Single, kpx::InferenceScenario::RNN, 2, 3, {1, 1}, 1, 6},
        CuttingCase{"BackwardLstmSteps", kpx::CoreMode::Single, kpx::InferenceScenario::BackwardLSTM, 1, 1, {1}, 1,
                    6},
        CuttingCase{"LlmOnePart", kpx::CoreMode::Single, kpx::InferenceScenario::LLM, 1, 2, {1}, 1, 1}),
    [](const ::testing::TestParamInfo<CuttingCase>& param) { return std::string(param.param.name); });

TEST(TaskCuttingFlags, InputsKeptOnTheCardAreDispatchedAlready) {
  ModelSpec spec;
  spec.inputsInNpu = true;
  QueuedModel queued(spec);
  ModelImpl* model = queued.model.get();
  ASSERT_TRUE(model);
  TaskQueue<Task>& queue = queued.queue;
  InferInfo info;
  // One set without values, which still makes one part.
  info.rmemValues = {{}};
  PostedTasks posted;
  ASSERT_EQ(enqueue(*model, placeholders(1, 1), placeholders(1, 1), 0, &info, 1, posted), StatusCode::OK);
  std::vector<Task> tasks = drain(queue);
  ASSERT_EQ(tasks.size(), 1u);
  {
    // Only the input side starts as done; the outputs still have to be fetched from the card.
    LockGuard lock(tasks[0].dmaSync->mutex);
    EXPECT_TRUE(tasks[0].dmaSync->inputsDispatched);
    EXPECT_FALSE(tasks[0].dmaSync->outputsRetrieved);
  }
}

// Lists that do not fit the bundle are refused before anything is posted:
// the card's side would index past them.
TEST(TaskCuttingRefusals, ListsThatDoNotFitTheBundle) {
  ModelSpec spec;
  spec.inputs = 2;
  QueuedModel queued(spec);
  ModelImpl* model = queued.model.get();
  ASSERT_TRUE(model);
  TaskQueue<Task>& queue = queued.queue;
  InferInfo info;
  info.rmemValues = {{}};

  Lists shortSecond = placeholders(2, 3);
  // The second input now has two buffers against three in the first.
  shortSecond[1].pop_back();
  Lists longOutput = placeholders(1, 4);
  const struct {
    const char* name;
    Lists inputs;
    Lists outputs;
  } cases[] = {
      {"second input shorter", shortSecond, placeholders(1, 3)},
      {"output longer", placeholders(2, 3), longOutput},
      {"one input list missing", placeholders(1, 3), placeholders(1, 3)},
      {"no output list", placeholders(2, 3), {}},
      {"no input at all", {}, placeholders(1, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so the count below covers this refusal alone.
    zktest::LogCapture logs;
    PostedTasks posted;
    EXPECT_EQ(enqueue(*model, c.inputs, c.outputs, 0, &info, 1, posted),
              StatusCode::Model_ShapeMismatched);
    EXPECT_TRUE(posted.empty());
    EXPECT_EQ(logs.count(err), 1u);
  }
  PostedTasks posted;
  // Lists of length zero agree with each other, so this is no mismatch.
  EXPECT_EQ(enqueue(*model, placeholders(2, 0), placeholders(1, 0), 0, &info, 1, posted), StatusCode::OK)
      << "an empty request posts nothing";
  EXPECT_EQ(enqueue(*model, placeholders(2, 1), placeholders(1, 1), 5, &info, 1, posted),
            StatusCode::InternalError)
      << "a bundle the model does not have";
  EXPECT_TRUE(posted.empty());
  // This shows that none of the refused requests left a Task behind, and draining also closes the
  // queue, which the last request here relies on.
  EXPECT_TRUE(drain(queue).empty());

  // A closed queue refuses: no completion for the refused Task.
  EXPECT_EQ(enqueue(*model, placeholders(2, 2), placeholders(1, 2), 0, &info, 1, posted),
            StatusCode::Model_NotLaunched);
  EXPECT_TRUE(posted.empty());
}

TEST(ElementTypes, RefusalNamesTheRequestAndTheAcceptedTypes) {
  zktest::LogCapture logs;
  const std::set<kpx::DataType> accepted{kpx::DataType::Int8, kpx::DataType::Float32};
  EXPECT_TRUE(isDataTypeSupported(accepted, DataType::Int8, "input", 0));
  EXPECT_EQ(logs.count(err), 0u);
  EXPECT_FALSE(isDataTypeSupported(accepted, DataType::Uint8, "input", 0));
  EXPECT_TRUE(logs.contains(err, "Invalid input[0] data type - Requested: Uint8, Supported: Float32/Int8"));
  // With no accepted types the refusal still names the request, and the list after "Supported: "
  // is empty.
  EXPECT_FALSE(isDataTypeSupported({}, DataType::Float32, "output", 3));
  EXPECT_TRUE(logs.contains(err, "Invalid output[3] data type - Requested: Float32, Supported: "));

  // The two refusals above logged errors, so the capture is emptied before silence is checked
  // again.
  logs.clear();
  EXPECT_EQ(getScalarType(DataType::Float32), kestrel::kF32);
  EXPECT_EQ(getScalarType(DataType::Int8), kestrel::kI8);
  EXPECT_EQ(getScalarType(DataType::Uint8), kestrel::kU8);
  EXPECT_EQ(logs.count(err), 0u);
  // A type without a counterpart falls back to kF32 and logs an error; the returned value alone
  // does not tell a caller that the conversion failed.
  EXPECT_EQ(getScalarType(DataType::BInt16), kestrel::kF32);
  EXPECT_TRUE(logs.contains(err, "Unsupported DataType 4 for torch::ScalarType conversion."));

  EXPECT_EQ(dataTypeOf(kestrel::kU8), DataType::Uint8);
  EXPECT_EQ(dataTypeOf(kestrel::kI8), DataType::Int8);
  EXPECT_EQ(dataTypeOf(kestrel::kF32), DataType::Float32);
  // In this direction an unmatched type is reported by the result itself, DataType::Error.
  for (const kestrel::ScalarType other : {kestrel::kI16, kestrel::kI32, kestrel::kI64, kestrel::kF64,
                                          kestrel::kBool, kestrel::kUndefined})
    EXPECT_EQ(dataTypeOf(other), DataType::Error);
}

// The failure table of a request with the NPU side standing in: each way a
// Task can end gives its code, and the model serves the next request.
class SubmissionFailures : public ::testing::Test {
 protected:
  // A failed assertion here makes Google Test skip the test body, so the tests can use model_ and
  // card_ without checking them.
  void SetUp() override {
    model_ = createInferModel(files_, spec_);
    ASSERT_TRUE(model_);
    card_ = std::make_unique<FakeCard>(*model_, acc_.acc());
  }
  // The card is built on the model, so it goes first.
  void TearDown() override {
    card_.reset();
    model_.reset();
  }

  // One float request; OK only with the reference's values.
  StatusCode request() {
    const Request req = makeRequest(spec_, Users::Float, MemoryFormat::HWC, 2, true);
    const Outcome outcome = runRequest(*model_, req, Users::Float, MemoryFormat::HWC, false);
    // A failing status is handed back without looking at the values, since the tests below expect
    // some requests to fail.
    if (outcome.status == StatusCode::OK) {
      EXPECT_EQ(outcome.values.at(0),
                expectedOutput(Peer::indexTables(*model_).operation(0), req, Users::Float, MemoryFormat::HWC));
    }
    return outcome.status;
  }

  ModelSpec spec_;
  zktest::EmulatedAccelerator acc_{"tarsa-rb"};
  zktest::ModelFiles files_;
  std::unique_ptr<ModelImpl> model_;
  std::unique_ptr<FakeCard> card_;
};

TEST_F(SubmissionFailures, EachEndOfATaskGivesItsCodeAndTheModelServesOn) {
  const struct {
    FakeCard::Behaviour behaviour;
    StatusCode expected;
  } cases[] = {
      {FakeCard::Behaviour::Fail, StatusCode::Model_NotAlive},
      {FakeCard::Behaviour::Break, StatusCode::InternalError},
  };
  // A good request first, so that the pool holds what one request needs before its size is noted.
  ASSERT_EQ(request(), StatusCode::OK);
  const size_t pooled = Peer::memoryPool(*model_).bufferCount();
  for (const auto& c : cases) {
    card_->setBehaviour(c.behaviour);
    EXPECT_EQ(request(), c.expected);
    // Equal counts mean that the failed request gave back each buffer it took.
    EXPECT_EQ(Peer::memoryPool(*model_).freeBufferCount(), Peer::memoryPool(*model_).bufferCount())
        << "every buffer is back in the pool";
    // The behaviour set above lasts until it is changed, so the card is put back to normal before
    // the model is asked to serve again.
    card_->setBehaviour(FakeCard::Behaviour::Run);
    EXPECT_EQ(request(), StatusCode::OK);
  }
  EXPECT_EQ(Peer::memoryPool(*model_).bufferCount(), pooled) << "later requests reuse the pool's buffers";
}

TEST_F(SubmissionFailures, AClosedQueueGivesNotLaunchedAndNothingWaits) {
  card_->close();
  EXPECT_EQ(request(), StatusCode::Model_NotLaunched);
  // A request refused at the queue must also return the buffers it had taken.
  EXPECT_EQ(Peer::memoryPool(*model_).freeBufferCount(), Peer::memoryPool(*model_).bufferCount());
}

TEST_F(SubmissionFailures, ARequestOnAModelNotLaunchedStillTakesARequestId) {
  // Peer gives a reference to the model's own flag, so this alone makes the model look not
  // launched while the card stays in place.
  Peer::launched(*model_) = false;
  const uint64_t before = Peer::requestIdCounter(*model_).load();
  zktest::LogCapture logs;
  EXPECT_EQ(request(), StatusCode::Model_NotLaunched);
  // The id is taken before the refusal, so the counter moves by exactly one although no Task ran.
  EXPECT_EQ(Peer::requestIdCounter(*model_).load(), before + 1);
  // The caller learns of the refusal from the status code only; no error is logged.
  EXPECT_EQ(logs.count(err), 0u);
  // Restored so that TearDown meets the model as SetUp left it.
  Peer::launched(*model_) = true;
}

}  // namespace
}  // namespace infertest
