// Inference on NPU-layout buffers: the model's buffers acquired from its
// pool and given back, user data repositioned into them and out of them,
// requests run on them, and the speed run that writes no input. On the
// emulated card the raw-buffer road must give what infer gives; with a
// stand-in for the card, what each call refuses, what it posts, and that
// it never returns while a Task still holds the caller's buffers.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emu/programs.h"
#include "emulated_card.h"
#include "graph/buffer_allocation.h"
#include "infer_fixture.h"
#include "log_capture.h"
#include "model_on_card.h"
#include "reposition/npu_buffer_size.h"

namespace infertest::buffer {
namespace {

using Lists = std::vector<std::vector<Buffer>>;
using Seqlens = std::vector<std::vector<int32_t>>;
using Shapes = std::vector<std::vector<int64_t>>;

// The bytes of one item's NPU buffer of the fixture's input or output.
uint64_t itemBytes(const ModelImpl& model, bool input) {
  const NPUOpDesc& desc = Peer::indexTables(model).operation(0);
  int64_t elements = 0;
  EXPECT_TRUE(npuElementCount(input ? desc.inputs[0] : desc.outputs[0], 1, 1, 1, elements));
  return static_cast<uint64_t>(elements) *
         static_cast<uint64_t>(npuElementBytes((input ? desc.inputs[0] : desc.outputs[0]).npuDataType));
}

// The request's values as the float pointers the repositioning takes.
struct FloatInputs {
  explicit FloatInputs(const Request& request) : values(request.values) {
    for (std::vector<float>& input : values) pointers.push_back(input.data());
  }
  std::vector<std::vector<float>> values;
  std::vector<float*> pointers;
};

// The raw-buffer road for a float request of `batch` items: buffers from
// the model, the inputs repositioned into them, inferBuffer, the outputs
// repositioned out, the buffers given back.
Outcome runRawBuffers(ModelImpl& model, const Request& request, int32_t batch,
                      const std::vector<std::vector<int64_t>>& shapes) {
  Outcome outcome;
  Lists inputs = model.acquireInputBuffers(0, batch, {});
  Lists outputs = model.acquireOutputBuffers(0, batch, {});
  EXPECT_EQ(inputs.size(), request.values.size());
  EXPECT_EQ(outputs.size(), 1u);
  FloatInputs data(request);
  outcome.status = model.repositionInputs(0, data.pointers, inputs, {});
  if (outcome.status == StatusCode::OK) outcome.status = model.inferBuffer(inputs, outputs, shapes, 0);
  if (outcome.status == StatusCode::OK) outcome.status = model.repositionOutputs(0, outputs, outcome.values, {});
  EXPECT_EQ(model.releaseBuffers(inputs), StatusCode::OK);
  EXPECT_EQ(model.releaseBuffers(outputs), StatusCode::OK);
  return outcome;
}

// The same request through inferBufferToFloat, both output forms: they must
// agree; the list form's values are returned.
Outcome runToFloat(ModelImpl& model, const Request& request, int32_t batch) {
  Outcome outcome;
  Lists inputs = model.acquireInputBuffers(0, batch, {});
  FloatInputs data(request);
  outcome.status = model.repositionInputs(0, data.pointers, inputs, {});
  std::vector<NDArray<float>> arrays;
  if (outcome.status == StatusCode::OK) outcome.status = model.inferBufferToFloat(inputs, outcome.values, {}, 0);
  if (outcome.status == StatusCode::OK) outcome.status = model.inferBufferToFloat(inputs, arrays, {}, 0);
  if (outcome.status == StatusCode::OK) {
    EXPECT_EQ(arrays.size(), 1u);
    const std::vector<int64_t> item{2, 3, 64};
    std::vector<int64_t> shape = item;
    if (batch > 1) shape.insert(shape.begin(), batch);
    EXPECT_EQ(arrays.at(0).shape(), shape);
    EXPECT_EQ(asFloat(arrays.at(0).data(), static_cast<size_t>(arrays.at(0).size())), outcome.values.at(0));
  }
  EXPECT_EQ(model.releaseBuffers(inputs), StatusCode::OK);
  return outcome;
}

// The card program: each core adds one to every NPU byte of the input
// placed on it and writes the result to the output placed there, at the
// addresses of the launched model.
void attachAddOne(emu::CardModel& card, const ModelImpl& model) {
  const kpx::Bundle& bundle = Peer::placedBundles(model)[0];
  const std::vector<kpx::Target>& inputs = bundle.getInputs()[0].targets;
  const std::vector<kpx::Target>& outputs = bundle.getOutputs()[0].targets;
  ASSERT_EQ(inputs.size(), outputs.size());
  for (size_t t = 0; t < inputs.size(); ++t) {
    const CoreId core{static_cast<Cluster>(inputs[t].placementCluster()), static_cast<Core>(inputs[t].placementCore())};
    card.attachProgram(core, emu::programs::addOne(inputs[t].address, outputs[t].address, itemBytes(model, true)));
  }
}

struct CardCase {
  const char* name;
  Hardware hardware;
  std::vector<CoreId> cores;
  bool relocatable;
};

class RawBuffersOnTheCard : public ::testing::TestWithParam<CardCase> {
 protected:
  void SetUp() override {
    const CardCase& c = GetParam();
    spec_.hardware = c.hardware;
    spec_.cores = c.cores;
    spec_.relocatable = c.relocatable;
    acc_ = std::make_unique<zktest::EmulatedAccelerator>(c.hardware.name);
    ASSERT_TRUE(model_.adopt(createInferModel(files_, spec_)));
    model_.launch(*acc_);
    ASSERT_TRUE(model_.ready());
    attachAddOne(acc_->card(), *model_);
  }

  // The pool holds every buffer it ever handed out again.
  void expectPoolIdle() const {
    const MemoryPool& pool = Peer::memoryPool(*model_);
    EXPECT_EQ(pool.freeBufferCount(), pool.bufferCount());
  }

  ModelSpec spec_;
  zktest::ModelFiles files_;
  std::unique_ptr<zktest::EmulatedAccelerator> acc_;
  ModelOnCard model_;
};

// Single items and batches, with the variant's own shapes or the caller's:
// repositionInputs -> inferBuffer -> repositionOutputs, and
// inferBufferToFloat, give what infer gives, and every buffer is back in
// the pool afterwards.
TEST_P(RawBuffersOnTheCard, RoundTripEqualsInfer) {
  for (const int32_t batch : {1, 3}) {
    for (const bool withShapes : {false, true}) {
      if (batch > 1 && !withShapes) continue;  // without shapes the variant's single item is asked for
      SCOPED_TRACE(testing::Message() << "batch " << batch << (withShapes ? " with shapes" : ""));
      const Request request = makeRequest(spec_, Users::Float, MemoryFormat::HWC, batch, true);
      const Outcome reference = runRequest(*model_, request, Users::Float, MemoryFormat::HWC, true);
      ASSERT_EQ(reference.status, StatusCode::OK) << statusCodeToString(reference.status);
      const Outcome raw = runRawBuffers(*model_, request, batch, withShapes ? request.shapes : Shapes{});
      ASSERT_EQ(raw.status, StatusCode::OK) << statusCodeToString(raw.status);
      EXPECT_EQ(raw.values, reference.values);
      const Outcome toFloat = runToFloat(*model_, request, batch);
      ASSERT_EQ(toFloat.status, StatusCode::OK) << statusCodeToString(toFloat.status);
      EXPECT_EQ(toFloat.values, reference.values);
      expectPoolIdle();
    }
  }
}

// uint8 user data takes the same road as float data.
TEST_P(RawBuffersOnTheCard, Uint8InputsRoundTripAsInfer) {
  const Request request = makeRequest(spec_, Users::Uint8, MemoryFormat::HWC, 2, true);
  const Outcome reference = runRequest(*model_, request, Users::Uint8, MemoryFormat::HWC, true);
  ASSERT_EQ(reference.status, StatusCode::OK);
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<uint8_t*> pointers;
  for (const std::vector<float>& values : request.values) bytes.push_back(as<uint8_t>(values));
  for (std::vector<uint8_t>& input : bytes) pointers.push_back(input.data());
  Lists inputs = model_->acquireInputBuffers(0, 2, {});
  Lists outputs = model_->acquireOutputBuffers(0, 2, {});
  ASSERT_EQ(model_->repositionInputs(0, pointers, inputs, {}), StatusCode::OK);
  ASSERT_EQ(model_->inferBuffer(inputs, outputs, request.shapes, 0), StatusCode::OK);
  std::vector<std::vector<float>> values;
  ASSERT_EQ(model_->repositionOutputs(0, outputs, values, {}), StatusCode::OK);
  EXPECT_EQ(values, reference.values);
  EXPECT_EQ(model_->releaseBuffers(inputs), StatusCode::OK);
  EXPECT_EQ(model_->releaseBuffers(outputs), StatusCode::OK);
  expectPoolIdle();
}

// A speed run starts the program and writes nothing to the input's device
// memory; with output buffers it reads back what the program made of the
// input the last request left there.
TEST_P(RawBuffersOnTheCard, SpeedRunWritesNoInput) {
  const Request request = makeRequest(spec_, Users::Float, MemoryFormat::HWC, 1, true);
  const Outcome reference = runRequest(*model_, request, Users::Float, MemoryFormat::HWC, true);
  ASSERT_EQ(reference.status, StatusCode::OK);
  emu::Journal& journal = acc_->card().journal();
  const std::vector<kpx::Target>& inputTargets =
      Peer::placedBundles(*model_)[0].getInputs()[0].targets;
  const auto inputWrites = [&] {
    size_t writes = 0;
    for (const kpx::Target& target : inputTargets) {
      for (const emu::EventKind kind : {emu::EventKind::Write, emu::EventKind::Sync}) {
        emu::EventFilter filter;
        filter.kind = kind;
        filter.address = target.address;
        // Towards the card only: a sync of the outputs goes the other way.
        for (const emu::Event& event : journal.select(filter))
          if (event.origin != emu::Origin::Program && (kind == emu::EventKind::Write || event.value == 1)) ++writes;
      }
    }
    return writes;
  };
  ASSERT_GT(inputWrites(), 0u) << "the reference request wrote its input";

  for (const bool withOutputs : {false, true}) {
    SCOPED_TRACE(withOutputs ? "with output buffers" : "without output buffers");
    journal.clear();
    std::vector<Buffer> outputs;
    if (withOutputs) outputs = model_->acquireOutputBuffer(0, {});
    ASSERT_EQ(model_->runNPUModelTest(0, outputs), StatusCode::OK);
    EXPECT_EQ(inputWrites(), 0u) << ::testing::PrintToString(journal.describe());
    emu::EventFilter starts;
    starts.kind = emu::EventKind::Start;
    EXPECT_EQ(journal.count(starts), 1u);
    // On one core the program ran on the input of the reference request.
    if (withOutputs && spec_.cores.size() == 1) {
      std::vector<std::vector<float>> values;
      ASSERT_EQ(model_->repositionOutputs(0, Lists{{outputs.at(0)}}, values, {}), StatusCode::OK);
      EXPECT_EQ(values, reference.values);
    }
    EXPECT_EQ(model_->releaseBuffer(outputs), StatusCode::OK);
  }
  expectPoolIdle();
}

// Buffer records kept past their accelerator's end name memory its card
// driver freed. Conversions into and out of them, from threads that go on
// while the accelerator ends, each either convert (before the end's
// dispose of the model) or are refused with MemoryPool_BufNotFound, and
// once refused stay refused; none reaches the freed memory, which
// AddressSanitizer and ThreadSanitizer would see.
TEST_P(RawBuffersOnTheCard, ConversionsOnBuffersKeptPastTheAcceleratorsEnd) {
  Lists inputs = model_->acquireInputBuffers(0, 1, {});
  Lists outputs = model_->acquireOutputBuffers(0, 1, {});
  ASSERT_EQ(inputs.size(), 1u);
  ASSERT_EQ(outputs.size(), 1u);
  const Request request = makeRequest(spec_, Users::Float, MemoryFormat::HWC, 1, false);
  // Each thread stops once it has been refused this often, or once it has
  // made this many conversions after the end: however long the end takes
  // on a busy machine, a thread never stops before it, and a runtime that
  // goes on converting after it still lets the test end.
  constexpr int kRefusals = 20;
  constexpr int kMostAfterTheEnd = 1000;
  std::atomic<int> converted{0}, finished{0};
  std::atomic<bool> ended{false};
  std::vector<std::vector<StatusCode>> seen(2);
  const auto converting = [&](size_t which) {
    FloatInputs data(request);
    std::vector<std::vector<float>> values;
    int refused = 0, afterTheEnd = 0;
    while (refused < kRefusals && (!ended.load() || afterTheEnd++ < kMostAfterTheEnd)) {
      const StatusCode status = which == 0 ? model_->repositionInputs(0, data.pointers, inputs, {})
                                           : model_->repositionOutputs(0, outputs, values, {});
      seen[which].push_back(status);
      if (status == StatusCode::OK) ++converted;
      else ++refused;
    }
    ++finished;
  };
  std::thread in(converting, 0), out(converting, 1);
  // The end comes once the threads are converting.
  while (converted.load() < 4 && finished.load() < 2) std::this_thread::yield();
  acc_->close();
  ended = true;
  in.join();
  out.join();

  for (const std::vector<StatusCode>& statuses : seen) {
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), StatusCode::MemoryPool_BufNotFound);
    const auto refusal = std::find(statuses.begin(), statuses.end(), StatusCode::MemoryPool_BufNotFound);
    EXPECT_TRUE(std::all_of(statuses.begin(), refusal, [](StatusCode s) { return s == StatusCode::OK; }));
    EXPECT_TRUE(std::all_of(refusal, statuses.end(), [](StatusCode s) { return s == StatusCode::MemoryPool_BufNotFound; }));
  }
  EXPECT_GE(converted.load(), 4);
  // The buffers never went back, so the pool let go of them unfreed and the
  // driver's end freed them: the card's ledger keeps them as the leak they
  // were, which the test takes over.
  for (const Lists* lists : {&inputs, &outputs}) {
    const auto host = reinterpret_cast<uint64_t>((*lists)[0][0].data);
    EXPECT_TRUE(acc_->card().ledger().remove(emu::LedgerKind::HostBuffer, host));
  }
  zktest::LogCapture logs;
  FloatInputs data(request);
  EXPECT_EQ(model_->repositionInputs(0, data.pointers, inputs, {}), StatusCode::MemoryPool_BufNotFound);
  EXPECT_TRUE(logs.contains(err, "The buffer of input 0 for batch item 0 is not one the model's pool has handed out."));
}

INSTANTIATE_TEST_SUITE_P(Cards, RawBuffersOnTheCard,
                         ::testing::Values(CardCase{"TarsaFixed", zktest::kTarsaRB, {c00}, false},
                                           CardCase{"TarsaThreeCoresRelocatable", zktest::kTarsaRB,
                                                    {c00, c01, c02}, true},
                                           CardCase{"BellmirRAFixed", zktest::kBellmirRA, {c00}, false},
                                           CardCase{"BellmirRBFixed", zktest::kBellmirRB, {c00}, false},
                                           CardCase{"BellmirRBRelocatable", zktest::kBellmirRB, {c00}, true}),
                         [](const ::testing::TestParamInfo<CardCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace infertest::buffer
