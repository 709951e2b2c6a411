// Requests on NPU-layout buffers against a stand-in for the card: what
// inferBuffer, inferBufferToFloat and the speed run refuse before anything
// is posted, what a failing or breaking card gives, the speed run's Task,
// and that a request returns only once every Task of it has ended.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emulated_card.h"
#include "infer_fixture.h"
#include "log_capture.h"
#include "reposition/npu_buffer_size.h"

namespace infertest::buffer_requests {
namespace {

using Lists = std::vector<std::vector<Buffer>>;
using Shapes = std::vector<std::vector<int64_t>>;

// The bytes of one item's NPU buffer of input (output) 0.
uint64_t itemBytes(const ModelImpl& model, bool input) {
  const NPUOpDesc& desc = Peer::indexTables(model).operation(0);
  const BufferDescriptor& d = input ? desc.inputs[0] : desc.outputs[0];
  int64_t elements = 0;
  // A function that returns a value can't use ASSERT_TRUE, so a failed count is only recorded here
  // and the function goes on with whatever `elements` then holds.
  EXPECT_TRUE(npuElementCount(d, 1, 1, 1, elements));
  return static_cast<uint64_t>(elements) * static_cast<uint64_t>(npuElementBytes(d.npuDataType));
}

// An NPU-layout layer followed by a host layer: a variant with CPU offload.
ModelSpec withHostLayer() {
  // The graph runs x -> net -> mid -> Relu -> y. Since the last step belongs to the host, the
  // model's output y is not what the NPU layer leaves, and all three raw-buffer roads refuse such
  // a model.
  ModelSpec spec;
  LayerGraph graph;
  graph.input("x").output("y").npu("net", {"x"}, {"mid"}, 0).host("y", "Relu", {"mid"});
  graph.shape("x", {1, 2, 3, 64}).shape("mid", {1, 2, 3, 64}).shape("y", {1, 2, 3, 64});
  spec.documents = {graph.document()};
  return spec;
}

// With a second input, one input's list can be made shorter than the other's; a model of one input
// has nothing to compare input 0 with.
ModelSpec twoInputs() {
  ModelSpec spec;
  spec.inputs = 2;
  return spec;
}

// What a refused call is handed: the model's own buffers for `items` batch
// items, which the call may alter (its copies); the pool's are given back
// afterwards.
struct Call {
  // Rows that spoil or miscount batch item 1 set this to 2; the others leave one item, so that the
  // refusal can only concern item 0.
  int32_t items = 1;
  // Receives copies of the records, not of the storage: clearing a list or changing a pointer or a
  // size here leaves the originals fit for giving back.
  std::function<StatusCode(ModelImpl&, Lists& inputs, Lists& outputs)> run;
};

struct Refusal {
  // Becomes the name of the generated test, so it must be unique in the table and hold only
  // letters, digits and underscores, as GoogleTest demands.
  const char* name;
  ModelSpec spec;
  // When false, no card is attached, the pool hands out nothing and `run` receives empty lists.
  bool launched;
  Call call;
  StatusCode expected;
  // The error line; none: nothing logged at error level.
  std::function<std::string(const ModelImpl&)> message;
};

// Wraps a fixed line in the signature that the byte-counting rows need. The text is captured by
// value because the returned function outlives the parameter.
std::function<std::string(const ModelImpl&)> says(std::string text) {
  return [text](const ModelImpl&) { return text; };
}

// The float values are dropped on return: the callers compare the status alone.
StatusCode toFloat(ModelImpl& m, Lists& inputs) {
  std::vector<std::vector<float>> outputs;
  return m.inferBufferToFloat(inputs, outputs, {}, 0);
}

// Builds the whole table before a test body runs, so no row can ask a model for anything yet. Both
// the call and a line that depends on buffer sizes are therefore functions, which the test applies
// to the model it has created.
std::vector<Refusal> refusals() {
  const auto inferBuffer = [](ModelImpl& m, Lists& in, Lists& out) { return m.inferBuffer(in, out, {}, 0); };
  const auto toFloatList = [](ModelImpl& m, Lists& in, Lists&) { return toFloat(m, in); };
  // The NDArray overload of the float road; `toFloatList` goes through the one that fills plain
  // vectors.
  const auto toFloatArrays = [](ModelImpl& m, Lists& in, Lists&) {
    std::vector<NDArray<float>> outputs;
    return m.inferBufferToFloat(in, outputs, {}, 0);
  };
  // The inner lambda keeps its own copy of `variant`, which is gone by the time the row runs. It
  // hands over no output buffers, so only the launch state, the host layers or the index can be
  // the reason for a refusal.
  const auto speedRun = [](int32_t variant) {
    return [variant](ModelImpl& m, Lists&, Lists&) { return m.runNPUModelTest(variant, {}); };
  };
  // Shortens the record by one byte, the least shortfall there is, and leaves the storage as it
  // was. An item that needs 1024 bytes would be announced with 1023.
  const auto shorter = [](Buffer& b) { b.size -= 1; };
  return {
      {"NotLaunchedInferBuffer", {}, false, {1, inferBuffer}, StatusCode::Model_NotLaunched, nullptr},
      {"NotLaunchedToFloat", {}, false, {1, toFloatArrays}, StatusCode::Model_NotLaunched, nullptr},
      {"NotLaunchedSpeedRun", {}, false, {1, speedRun(0)}, StatusCode::Model_NotLaunched, nullptr},
      {"HostLayersInferBuffer", withHostLayer(), true, {1, inferBuffer}, StatusCode::Model_DtypeMismatched,
       says("inferBuffer is not supported for a model with CPU-offload.")},
      {"HostLayersToFloat", withHostLayer(), true, {1, toFloatList}, StatusCode::Model_DtypeMismatched,
       says("inferBufferToFloat is not supported for a model with CPU-offload.")},
      {"HostLayersSpeedRun", withHostLayer(), true, {1, speedRun(0)}, StatusCode::Model_DtypeMismatched,
       says("inferSpeedrun is not supported for a model with CPU-offload.")},
      {"SpeedRunVariantPastTheLast", {}, true, {1, speedRun(1)}, StatusCode::Model_InvalidVariantIdx,
       says("The specified model variant index (1) is out of range. Please use a value between 0 and 0 "
            "(inclusive).")},
      {"SpeedRunNegativeVariant", {}, true, {1, speedRun(-1)}, StatusCode::Model_InvalidVariantIdx,
       says("The specified model variant index (-1) is out of range. Please use a value between 0 and 0 "
            "(inclusive).")},
      {"ShapesOfNoVariant", {}, true,
       {1, [](ModelImpl& m, Lists& in, Lists& out) { return m.inferBuffer(in, out, Shapes{{1, 9, 9, 9}}, 0); }},
       StatusCode::Model_ShapeMismatched, says("Input shape [(1, 9, 9, 9)] is invalid.")},
      {"NoInputLists", {}, true,
       {1, [](ModelImpl& m, Lists&, Lists& out) {
          // The output lists stay right, so the count in the expected line, 0 against the model's
          // 1, comes from the inputs alone.
          Lists none;
          return m.inferBuffer(none, out, {}, 0);
        }},
       StatusCode::Model_ShapeMismatched, says("0 input buffer list(s) handed over; the model has 1 input(s).")},
      {"ToFloatWithoutInputLists", {}, true,
       {1, [](ModelImpl& m, Lists&, Lists&) {
          Lists none;
          return toFloat(m, none);
        }},
       StatusCode::Model_ShapeMismatched, says("0 input buffer list(s) handed over; the model has 1 input(s).")},
      {"ToFloatWithoutBatchItems", {}, true,
       {1, [](ModelImpl& m, Lists& in, Lists&) {
          // The list of input 0 remains but is empty: one list for one input passes the count of
          // lists, and the refusal comes from the number of batch items instead.
          in[0].clear();
          return toFloat(m, in);
        }},
       StatusCode::Model_ShapeMismatched, says("0 buffers per input: a request needs 1 to 2147483647 batch items.")},
      {"UndersizedInput", {}, true,
       {2, [shorter](ModelImpl& m, Lists& in, Lists& out) {
          // Item 0 keeps its full size, so the check has to go past it, and the line has to name
          // batch item 1.
          shorter(in[0][1]);
          return m.inferBuffer(in, out, {}, 0);
        }},
       StatusCode::Model_ShapeMismatched,
       [](const ModelImpl& m) {
         // The needed size is computed from the model's own descriptor, and the size held is one
         // less, matching what `shorter` did to the record.
         const uint64_t bytes = itemBytes(m, true);
         return "The buffer of input 0 for batch item 1 holds " + std::to_string(bytes - 1) +
                " bytes; the request needs " + std::to_string(bytes) + ".";
       }},
      {"UndersizedInputToFloat", {}, true,
       {1, [shorter](ModelImpl& m, Lists& in, Lists&) {
          // The float road is given no output lists, but it must measure the inputs just as
          // inferBuffer does and word the refusal the same way.
          shorter(in[0][0]);
          return toFloat(m, in);
        }},
       StatusCode::Model_ShapeMismatched,
       [](const ModelImpl& m) {
         const uint64_t bytes = itemBytes(m, true);
         return "The buffer of input 0 for batch item 0 holds " + std::to_string(bytes - 1) +
                " bytes; the request needs " + std::to_string(bytes) + ".";
       }},
      {"InputWithoutStorage", {}, true,
       {1, [](ModelImpl& m, Lists& in, Lists& out) {
          // The size stays right and only the pointer is null. This gets a line and a status of
          // its own, Model_ShapeMismatched, unlike a non-null pointer the pool does not know,
          // which gives MemoryPool_BufNotFound.
          in[0][0].data = nullptr;
          return m.inferBuffer(in, out, {}, 0);
        }},
       StatusCode::Model_ShapeMismatched, says("The buffer of input 0 for batch item 0 has no storage.")},
      {"UndersizedOutput", {}, true,
       {1, [shorter](ModelImpl& m, Lists& in, Lists& out) {
          shorter(out[0][0]);
          return m.inferBuffer(in, out, {}, 0);
        }},
       StatusCode::Model_ShapeMismatched,
       [](const ModelImpl& m) {
         const uint64_t bytes = itemBytes(m, false);
         return "The buffer of output 0 for batch item 0 holds " + std::to_string(bytes - 1) +
                " bytes; the request needs " + std::to_string(bytes) + ".";
       }},
      {"InputsOfUnequalBatches", twoInputs(), true,
       {2, [](ModelImpl& m, Lists& in, Lists& out) {
          // Input 0 keeps 2 buffers and input 1 is left with 1; the line measures input 1 against
          // input 0.
          in[1].pop_back();
          return m.inferBuffer(in, out, {}, 0);
        }},
       StatusCode::Model_ShapeMismatched, says("Input 1 has 1 buffer(s), input 0 has 2: one per batch item is needed.")},
      // What the pool does not hold, or holds smaller: memory of the
      // caller's own, a buffer given back, a record stretched over a smaller
      // buffer of the pool.
      {"InputNotFromThePool", {}, true,
       {1, [](ModelImpl& m, Lists& in, Lists& out) {
          // The caller's memory is as large as the pool's buffer and lives until the call returns,
          // so neither size nor storage can be the reason: only the pool's own records tell the
          // two apart.
          std::vector<int8_t> own(in[0][0].size);
          in[0][0].data = own.data();
          return m.inferBuffer(in, out, {}, 0);
        }},
       StatusCode::MemoryPool_BufNotFound,
       says("The buffer of input 0 for batch item 0 is not one the model's pool has handed out.")},
      {"OutputGivenBack", {}, true,
       {2, [](ModelImpl& m, Lists& in, Lists& out) {
          // The spare's record is copied into the list before the buffer is given back. It still
          // has a non-null address and the full size, but the pool no longer counts it as handed
          // out. Using item 1 leaves a good buffer in front of it.
          std::vector<Buffer> spare = m.acquireOutputBuffer(0, {});
          out[0][1] = spare.at(0);
          EXPECT_EQ(m.releaseBuffer(spare), StatusCode::OK);
          return m.inferBuffer(in, out, {}, 0);
        }},
       StatusCode::MemoryPool_BufNotFound,
       says("The buffer of output 0 for batch item 1 is not one the model's pool has handed out.")},
      {"InputOverASmallerPoolBuffer", {}, true,
       {1, [](ModelImpl& m, Lists& in, Lists& out) {
          // The record keeps the size of a whole item while its address now belongs to a 16-byte
          // block of the pool. The size written in the record passes, and so does a lookup by
          // address alone; the refusal needs the size the pool itself holds.
          MemoryPool& pool = Peer::memoryPool(m);
          void* small = nullptr;
          EXPECT_EQ(pool.allocateHostMemory(&small, 16), StatusCode::OK);
          in[0][0].data = static_cast<int8_t*>(small);
          // The status is kept so that the small block can be freed before returning. The test
          // gives back only the lists it acquired, and a block left out would make its final count
          // of free buffers fall short.
          const StatusCode status = m.inferBuffer(in, out, {}, 0);
          EXPECT_EQ(pool.freeHostMemory(small), StatusCode::OK);
          return status;
        }},
       StatusCode::MemoryPool_BufNotFound,
       says("The buffer of input 0 for batch item 0 is not one the model's pool has handed out.")},
      {"ToFloatInputGivenBack", {}, true,
       {1, [](ModelImpl& m, Lists& in, Lists&) {
          // An extra buffer is acquired and returned, rather than the one in the list, because the
          // test itself gives back the buffers of the original lists later.
          std::vector<Buffer> spare = m.acquireInputBuffer(0, {});
          in[0][0] = spare.at(0);
          EXPECT_EQ(m.releaseBuffer(spare), StatusCode::OK);
          return toFloat(m, in);
        }},
       StatusCode::MemoryPool_BufNotFound,
       says("The buffer of input 0 for batch item 0 is not one the model's pool has handed out.")},
      {"SpeedRunOutputNotFromThePool", {}, true,
       {1, [](ModelImpl& m, Lists&, Lists& out) {
          // Sized like the pool's output buffer, so that the speed run can't refuse it for being
          // too small.
          std::vector<int8_t> own(out[0][0].size);
          return m.runNPUModelTest(0, {Buffer{own.data(), own.size()}});
        }},
       StatusCode::MemoryPool_BufNotFound,
       says("The buffer of output 0 for batch item 0 is not one the model's pool has handed out.")},
      {"OutputsOfAnotherBatch", {}, true,
       {2, [](ModelImpl& m, Lists& in, Lists& out) {
          // The inputs still make a batch of 2 while the output has 1 buffer left, the two numbers
          // in the expected line.
          out[0].pop_back();
          return m.inferBuffer(in, out, {}, 0);
        }},
       StatusCode::Model_ShapeMismatched, says("1 output buffer(s) per output for 2 batch item(s) of input.")},
      {"SpeedRunOutputsMiscounted", {}, true,
       {1, [](ModelImpl& m, Lists&, Lists& out) { return m.runNPUModelTest(0, {out[0][0], out[0][0]}); }},
       StatusCode::Model_ShapeMismatched, says("2 output buffer list(s) handed over; the model has 1 output(s).")},
      {"SpeedRunUndersizedOutput", {}, true,
       {1, [shorter](ModelImpl& m, Lists&, Lists& out) {
          // The record is shortened first and then copied into the flat list of the speed run,
          // which takes one buffer per output.
          shorter(out[0][0]);
          return m.runNPUModelTest(0, {out[0][0]});
        }},
       StatusCode::Model_ShapeMismatched,
       [](const ModelImpl& m) {
         const uint64_t bytes = itemBytes(m, false);
         return "The buffer of output 0 for batch item 0 holds " + std::to_string(bytes - 1) +
                " bytes; the request needs " + std::to_string(bytes) + ".";
       }},
  };
}

class RawBufferRefusals : public ::testing::TestWithParam<Refusal> {};

// Each refusal has its status and its line (or none), takes a request
// number, posts nothing and leaves every pool buffer free.
TEST_P(RawBufferRefusals, StatusAndLineBeforeAnythingIsPosted) {
  const Refusal& r = GetParam();
  zktest::ModelFiles files;
  std::unique_ptr<ModelImpl> model = createInferModel(files, r.spec);
  ASSERT_TRUE(model);
  zktest::EmulatedAccelerator acc("tarsa-rb");
  std::unique_ptr<FakeCard> card;
  // Declared after the model and the accelerator, the card is destroyed before both. A row that
  // isn't launched leaves the pointer null, which later also skips the checks on Tasks and the
  // pool.
  if (r.launched) card = std::make_unique<FakeCard>(*model, acc.acc());
  Lists inputs = model->acquireInputBuffers(0, r.call.items, {});
  Lists outputs = model->acquireOutputBuffers(0, r.call.items, {});
  ASSERT_EQ(inputs.empty(), !r.launched) << "the pool serves a launched model only";
  // Read after the buffers are acquired, so that the difference checked below is the refused
  // call's alone.
  const uint64_t before = Peer::requestIdCounter(*model).load();
  Lists inputCopies = inputs, outputCopies = outputs;
  // Capturing starts only now: an error line from creating the model or acquiring buffers would
  // otherwise spoil the rows that expect none.
  zktest::LogCapture logs;
  EXPECT_EQ(r.call.run(*model, inputCopies, outputCopies), r.expected);
  // A row built with nullptr holds an empty function, which tests as false and selects the check
  // for no error line at all.
  if (r.message) {
    EXPECT_TRUE(logs.contains(err, r.message(*model))) << ::testing::PrintToString(logs.messages(err));
  } else {
    EXPECT_EQ(logs.count(err), 0u) << ::testing::PrintToString(logs.messages(err));
  }
  // Exactly one number is used up by a refusal, also when the model was never launched.
  EXPECT_EQ(Peer::requestIdCounter(*model).load(), before + 1);
  if (card) {
    EXPECT_EQ(card->tasksTaken(), 0u);
    EXPECT_EQ(model->releaseBuffers(inputs), StatusCode::OK);
    EXPECT_EQ(model->releaseBuffers(outputs), StatusCode::OK);
    // Equal counts mean nothing is still handed out, neither by the refused call nor by a row that
    // took a spare buffer of its own.
    EXPECT_EQ(Peer::memoryPool(*model).freeBufferCount(), Peer::memoryPool(*model).bufferCount());
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, RawBufferRefusals, ::testing::ValuesIn(refusals()),
                         [](const ::testing::TestParamInfo<Refusal>& param) { return std::string(param.param.name); });

// A card whose Tasks fail gives Model_NotAlive, and one whose Tasks end
// without a word InternalError, on every road; the float road's buffers go
// back to the pool all the same.
TEST(RawBufferFailures, FailingAndBreakingCardsGiveTheirStatus) {
  zktest::ModelFiles files;
  std::unique_ptr<ModelImpl> model = createInferModel(files, {});
  ASSERT_TRUE(model);
  zktest::EmulatedAccelerator acc("tarsa-rb");
  FakeCard card(*model, acc.acc());
  Lists inputs = model->acquireInputBuffers(0, 3, {});
  Lists outputs = model->acquireOutputBuffers(0, 3, {});
  std::vector<Buffer> single = model->acquireOutputBuffer(0, {});
  const struct {
    FakeCard::Behaviour behaviour;
    StatusCode expected;
  } cases[] = {{FakeCard::Behaviour::Fail, StatusCode::Model_NotAlive},
               {FakeCard::Behaviour::Break, StatusCode::InternalError}};
  for (const auto& c : cases) {
    SCOPED_TRACE(statusCodeToString(c.expected));
    // Model and card are the same in both cases, so a failed request must leave the model launched
    // and able to post: the second case could not reach InternalError otherwise.
    card.setBehaviour(c.behaviour);
    EXPECT_EQ(model->inferBuffer(inputs, outputs, {}, 0), c.expected);
    std::vector<std::vector<float>> values;
    const StatusCode toFloat = model->inferBufferToFloat(inputs, values, {}, 0);
    // The conversion of an output that never came back fails first; the
    // Tasks' own word comes after it.
    EXPECT_EQ(toFloat, c.expected) << statusCodeToString(toFloat);
    EXPECT_EQ(model->runNPUModelTest(0, single), c.expected);
  }
  EXPECT_EQ(model->releaseBuffers(inputs), StatusCode::OK);
  EXPECT_EQ(model->releaseBuffers(outputs), StatusCode::OK);
  EXPECT_EQ(model->releaseBuffer(single), StatusCode::OK);
  // The test gave back 7 buffers: 3 inputs, 3 outputs and the single one. Anything still missing
  // from the free count would be a buffer the float road had kept.
  EXPECT_EQ(Peer::memoryPool(*model).freeBufferCount(), Peer::memoryPool(*model).bufferCount());
}

// A stand-in for the scheduler and the card that hands each Task, in the
// order it was posted, to the script with its position.
class ScriptedCard {
 public:
  using Script = std::function<void(Task&, size_t)>;

  // Does by hand what a request needs from a launch: accelerator, pool, queue and index tables are
  // put in place before the model is marked launched, and only then does the thread start. Model
  // and accelerator are borrowed and must outlive this object.
  ScriptedCard(ModelImpl& model, AcceleratorImpl& acc, Script script) : model_(model), script_(std::move(script)) {
    Peer::accelerator(model) = &acc;
    Peer::memoryPool(model).reset(&acc);
    Peer::taskQueue(model) = &queue_;
    Peer::indexTables(model).buildAll();  // as a launch does
    Peer::launched(model) = true;
    thread_ = std::thread([this] {
      Task task;
      // The loop waits in pop and ends with the first status other than OK, which closing the
      // queue brings about. `n` counts over the card's whole life and does not start again with
      // each request.
      for (size_t n = 0; queue_.pop(task) == StatusCode::OK; ++n) {
        script_(task, n);
        // Drops what the finished Task holds, its promise and buffer lists, before waiting again;
        // they would otherwise live on until the next Task replaced them.
        task = Task{};
      }
    });
  }
  ~ScriptedCard() {
    // Closing must come before the join, or the thread would stay in pop and the join would never
    // return. The model's pointers are cleared after that, because the queue dies with this object
    // and the accelerator may follow. No request may be under way by then.
    queue_.close();
    thread_.join();
    Peer::launched(model_) = false;
    Peer::taskQueue(model_) = nullptr;
    Peer::memoryPool(model_).reset(nullptr);
    Peer::accelerator(model_) = nullptr;
  }
  // The model points at this object's queue and the thread has captured `this`, so the object must
  // stay where it was built.
  ScriptedCard(const ScriptedCard&) = delete;
  ScriptedCard& operator=(const ScriptedCard&) = delete;

 private:
  ModelImpl& model_;
  Script script_;
  TaskQueue<Task> queue_;
  std::thread thread_;
};

// The first Task of a request fails at once while the second is still
// busy with the caller's buffers: the request returns only after the
// second has written its output and ended. (Under AddressSanitizer a
// late write would also land in memory freed once the caller has given
// the buffers back.)
TEST(RawBufferWaits, EveryTaskEndsBeforeTheRequestReturns) {
  // Each road gets a new model and card, so the Task count starts at 0 again.
  for (const bool toFloat : {false, true}) {
    SCOPED_TRACE(toFloat ? "inferBufferToFloat" : "inferBuffer");
    zktest::ModelFiles files;
    std::unique_ptr<ModelImpl> model = createInferModel(files, {});
    ASSERT_TRUE(model);
    zktest::EmulatedAccelerator acc("tarsa-rb");
    // Written by the card's thread and read by the test's, hence atomic. It is declared before the
    // card, whose destructor joins the thread, so it outlives its last use there.
    std::atomic<bool> lateWriteDone{false};
    ScriptedCard card(*model, acc.acc(), [&](Task& task, size_t n) {
      // The request has two batch items: Task 0 fails at once, and Task 1 goes on to the slow
      // write.
      if (n % 2 == 0) {
        failTask(task);
        return;
      }
      // Leaves a request that gave up at the first failure ample time to return, so that the check
      // below would find the flag still false.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      for (const auto& list : task.outputBuffers)
        for (const TrackedBuffer& buffer : list) std::memset(buffer.buffer.data, 0x11, buffer.buffer.size);
      // Set before the Task is answered: once the completion is signalled, the request may return
      // and the test may read the flag.
      lateWriteDone = true;
      completeBufferStatuses(task.outputBuffers, true);
      task.completion.set_value(true);
    });
    Lists inputs = model->acquireInputBuffers(0, 2, {});
    Lists outputs = model->acquireOutputBuffers(0, 2, {});
    StatusCode status = StatusCode::OK;
    if (toFloat) {
      std::vector<std::vector<float>> values;
      status = model->inferBufferToFloat(inputs, values, {}, 0);
    } else {
      status = model->inferBuffer(inputs, outputs, {}, 0);
    }
    EXPECT_TRUE(lateWriteDone.load()) << "returned while a Task still held the buffers";
    // The failed Task's own status and that of an output that could not be read are both accepted;
    // this test is about when the request returns, not which of the two it reports.
    EXPECT_TRUE(status == StatusCode::Model_NotAlive || status == StatusCode::Driver_FailedToReadMemoryBuffer)
        << statusCodeToString(status);
    // The caller lets go of the buffers at once, and their memory goes back
    // to the allocator.
    EXPECT_EQ(model->releaseBuffers(inputs), StatusCode::OK);
    EXPECT_EQ(model->releaseBuffers(outputs), StatusCode::OK);
    EXPECT_EQ(Peer::memoryPool(*model).freeBufferCount(), Peer::memoryPool(*model).bufferCount());
    // Giving back only marks the buffers as free in the pool. Resetting it lets go of their memory
    // while the card's thread still runs, so a write that came too late would be caught.
    Peer::memoryPool(*model).reset(&acc.acc());
  }
}

// What a speed run posts: one Task of the variant's bundle without inputs,
// the caller's buffers one per output list under one shared pending state,
// a single part, and per RMEM id 1 for the counts a request sets and 0 for
// the rest.
TEST(SpeedRunTask, CarriesNoInputsAndTheRequestCountsOfOne) {
  // The expected values follow the order of the ids, one each: cache size 1, DRAM base 0 and batch
  // length 1 give {1, 0, 1}. A bundle without ids gives an empty list, not zeros.
  const struct {
    const char* name;
    std::vector<kpx::RmemId> ids;
    std::vector<uint32_t> values;
  } rows[] = {
      {"none", {}, {}},
      {"cache size, DRAM base, batch length",
       {{kpx::RmemType::CacheSize, 1}, {kpx::RmemType::DramBaseOffset, 2}, {kpx::RmemType::BatchLen, 3}},
       {1, 0, 1}},
      {"sequence length, batch sequence length, input activation",
       {{kpx::RmemType::SequenceLength, 1}, {kpx::RmemType::BatchSeqLen, 2}, {kpx::RmemType::InputActivationOffset, 3}},
       {1, 1, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    zktest::ModelFiles files;
    ModelSpec spec;
    // Two cores, so that the check on the Task's candidates shows that it may go to either, not
    // just to the first.
    spec.cores = {c00, c01};
    std::unique_ptr<ModelImpl> model = createInferModel(files, spec);
    ASSERT_TRUE(model);
    // The ids are the bundle's; the Task is all that is looked at.
    Peer::kpxModel(Peer::description(*model)).getBundles()[0].setRmemIds(row.ids);
    zktest::EmulatedAccelerator acc("tarsa-rb");
    // Many fields start at a value their check would reject, such as -1 for the bundles and false
    // for `pending`, so a Task that never arrived can't pass for a right one.
    struct Seen {
      size_t tasks = 0;
      size_t inputLists = 0;
      std::vector<size_t> outputItems;
      bool pending = false;
      std::vector<uint32_t> rmem;
      int32_t bundle = -1, lastBundle = -1, parts = 0, expectedParts = 0;
      uint8_t coreMode = 15;
      std::vector<CoreId> cores;
      bool noInfo = false;
    } seen;
    // Runs on the card's thread, while the test reads `seen` without a lock once the speed run has
    // returned. Everything must therefore be recorded before the completion is set, which is what
    // orders the two threads.
    ScriptedCard card(*model, acc.acc(), [&](Task& task, size_t) {
      ++seen.tasks;
      seen.inputLists = task.inputBuffers.size();
      for (const auto& list : task.outputBuffers) seen.outputItems.push_back(list.size());
      // Looked at before completeBufferStatuses changes the state. The test for emptiness comes
      // first because the run without buffers has no [0][0] to read.
      seen.pending = !task.outputBuffers.empty() &&
                     task.outputBuffers[0][0].status->state.load() == BufferStatus::kPending;
      seen.rmem = task.requestRmemValues;
      seen.bundle = task.bundleIndex;
      seen.lastBundle = task.lastBundleIndex;
      seen.parts = task.partCount;
      {
        // The part count shared through dmaSync is read under its mutex, in a block that lets go
        // of the lock before the Task is answered.
        LockGuard lock(task.dmaSync->mutex);
        seen.expectedParts = task.dmaSync->expectedParts;
      }
      seen.coreMode = task.coreMode;
      seen.cores = task.candidateCores;
      seen.noInfo = task.inferInfo == nullptr;
      completeBufferStatuses(task.outputBuffers, true);
      task.completion.set_value(true);
    });
    std::vector<Buffer> outputs = model->acquireOutputBuffer(0, {});
    ASSERT_EQ(model->runNPUModelTest(0, outputs), StatusCode::OK);
    EXPECT_EQ(seen.tasks, 1u);
    EXPECT_EQ(seen.inputLists, 0u);
    // One list holding one buffer: the flat list handed over has been turned into one list per
    // output with a single batch item.
    EXPECT_EQ(seen.outputItems, std::vector<size_t>{1});
    EXPECT_TRUE(seen.pending);
    EXPECT_EQ(seen.rmem, row.values);
    EXPECT_EQ(seen.bundle, 0);
    EXPECT_EQ(seen.lastBundle, 0);
    EXPECT_EQ(seen.parts, 1);
    EXPECT_EQ(seen.expectedParts, 1);
    EXPECT_EQ(seen.coreMode, static_cast<uint8_t>(InternalCoreMode::Single));
    EXPECT_EQ(seen.cores, (std::vector<CoreId>{c00, c01}));
    EXPECT_TRUE(seen.noInfo);
    EXPECT_EQ(model->releaseBuffer(outputs), StatusCode::OK);

    // Without buffers nothing is read back.
    seen = {};
    // With `seen` emptied, the count is 1 again; otherwise it would read 2, and `outputItems`
    // would still hold the entry of the first run.
    ASSERT_EQ(model->runNPUModelTest(0, {}), StatusCode::OK);
    EXPECT_EQ(seen.tasks, 1u);
    EXPECT_TRUE(seen.outputItems.empty());
  }
}

}  // namespace
}  // namespace infertest::buffer_requests
