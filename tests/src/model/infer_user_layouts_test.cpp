// Output layouts on every road a request's outputs take out of the card:
// infer of float and int8 arrays and of pointers (on bellmir-rb the direct
// road, converted straight out of the card's mapped memory), inference on
// NPU-layout buffers converted to float, the conversion of NPU-layout
// buffers, NPU-resident data moved to the host and data kept on the host,
// and asynchronous requests. A layout whose runs leave user elements
// without a place (no runs at all for the types whose files carry none)
// answers no request, whatever the road, while requests on data in the
// NPU's layout still run; it is refused before the request makes its
// outputs, of whatever size the file declares them, also on the walks of
// layer graphs. A layout that places every element gives every road the
// card's values at the places its runs say. An output the card keeps comes
// back as zeros on every road.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "infer_async_fixture.h"
#include "log_capture.h"
#include "model/npu_data/npu_data_impl.h"
#include "model_core_peer.h"
#include "model_on_card.h"

namespace infertest {
namespace layouts {

using RT = kpx::RepositionType;

// The input: (2, 3, 64) in the NPU's Default layout, which is the user's
// order. The card program turns NPU byte k of the input into byte k of the
// output (programOf), over the 384 bytes of both NPU buffers.
constexpr int64_t kPixel = 64;
constexpr size_t kNpuElements = 2 * 3 * 64;

// Runs of an output's reference: NPU sources, counts, user destinations.
kpx::RepositionReference pixelsInReverse() {
  kpx::RepositionReference runs;
  for (int32_t p = 0; p < 6; ++p) {
    runs.src.push_back((5 - p) * 64);
    runs.num.push_back(64);
    runs.dst.push_back(p * 64);
  }
  return runs;
}

// One layout of the output (or of the input), as a compiler writes it: the
// NPU shape stays (2, 3, 64); the user's shape is the input's unless given.
struct Layout {
  const char* what;
  RT type;
  std::vector<kpx::RepositionReference> references;
  bool onInput = false;
  kpx::Shape3 userOutput{2, 3, 64};
  // The NPU position of user output element e; null for a layout that
  // leaves elements out.
  int64_t (*position)(int64_t e) = nullptr;
};

void apply(const Layout& layout, kpx::Bundle& bundle) {
  if (layout.onInput) {
    std::vector<kpx::Input> inputs = bundle.getInputs();
    inputs[0].repositionType = layout.type;
    inputs[0].references = layout.references;
    bundle.setInputs(inputs);
    return;
  }
  std::vector<kpx::Output> outputs = bundle.getOutputs();
  outputs[0].repositionType = layout.type;
  outputs[0].references = layout.references;
  outputs[0].originalShape = outputs[0].reshapedShape = layout.userOutput;
  bundle.setOutputs(outputs);
}

// A relocatable model of the inference fixture's bundle with the layout,
// and with what `change` changes besides, under the layer graphs given
// (none: the bundle alone), created with the asynchronous pipeline,
// launched on Core0 of Cluster0 of a card of its own whose cores run the
// card program.
class LayoutModel {
 public:
  LayoutModel(const Hardware& hardware, const Layout& layout,
              const std::function<void(kpx::Bundle&)>& change = {},
              const std::vector<nlohmann::json>& documents = {})
      : acc_(hardware.name) {
    ModelSpec spec;
    spec.hardware = hardware;
    spec.relocatable = true;
    kpx::Bundle bundle = inferBundle(spec);
    apply(layout, bundle);
    if (change) change(bundle);
    ModelConfig config = singleConfig({c00});
    config.setAsyncPipelineEnabled(true);
    StatusCode status = StatusCode::InternalError;
    {
      zktest::LogCapture log;
      model_ = ModelImpl::create(files_.write(modelFor(hardware, {bundle}, documents)), config, status);
      for (const std::string& line : log.messages(spdlog::level::warn))
        if (line.find("NPU's layout") != std::string::npos) warnings_.push_back(line);
    }
    EXPECT_EQ(status, StatusCode::OK) << statusCodeToString(status);
    if (!model_) return;
    programs_ = std::make_unique<GatedCardPrograms>(acc_.card(), *model_, zktest::coresOf(hardware));
    const StatusCode launched = model_->launch(acc_.acc());
    EXPECT_EQ(launched, StatusCode::OK) << statusCodeToString(launched);
  }
  ~LayoutModel() {
    if (model_) {
      EXPECT_EQ(model_->dispose(), StatusCode::OK);
    }
  }
  LayoutModel(const LayoutModel&) = delete;
  LayoutModel& operator=(const LayoutModel&) = delete;

  bool ready() const { return model_ && Peer::launched(*model_); }
  ModelImpl& model() { return *model_; }
  zktest::EmulatedAccelerator& acc() { return acc_; }
  // The warnings that speak of the NPU's layout.
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  zktest::ModelFiles files_;
  zktest::EmulatedAccelerator acc_;
  std::unique_ptr<ModelImpl> model_;
  std::unique_ptr<GatedCardPrograms> programs_;
  std::vector<std::string> warnings_;
};

// The input's values as floats, ready for the float forms.
std::vector<float*> pointersTo(std::vector<float>& values) { return {values.data()}; }

// Raw buffers of one item: the request's input converted into them.
Outcome convertedInputs(ModelImpl& model, const Request& request, std::vector<std::vector<Buffer>>& inputs) {
  inputs = model.acquireInputBuffers(0, 1, {});
  std::vector<float> values = request.values[0];
  Outcome outcome;
  outcome.status = inputs.size() == 1 ? model.repositionInputs(0, pointersTo(values), inputs, {})
                                      : StatusCode::InternalError;
  return outcome;
}

Outcome bufferToFloat(LayoutModel& m, const Request& request) {
  ModelImpl& model = m.model();
  std::vector<std::vector<Buffer>> inputs;
  Outcome outcome = convertedInputs(model, request, inputs);
  if (outcome.status == StatusCode::OK) outcome.status = model.inferBufferToFloat(inputs, outcome.values, {}, 0);
  EXPECT_EQ(model.releaseBuffers(inputs), StatusCode::OK);
  return outcome;
}

Outcome repositionedOutputs(LayoutModel& m, const Request& request) {
  ModelImpl& model = m.model();
  std::vector<std::vector<Buffer>> inputs, outputs = model.acquireOutputBuffers(0, 1, {});
  Outcome outcome = convertedInputs(model, request, inputs);
  if (outcome.status == StatusCode::OK) outcome.status = model.inferBuffer(inputs, outputs, {}, 0);
  if (outcome.status == StatusCode::OK) outcome.status = model.repositionOutputs(0, outputs, outcome.values, {});
  EXPECT_EQ(model.releaseBuffers(inputs), StatusCode::OK);
  EXPECT_EQ(model.releaseBuffers(outputs), StatusCode::OK);
  return outcome;
}

// Host-resident NPU data for the request's input, holding its values; null
// with the status when it cannot be had.
std::shared_ptr<NPUDataImpl> hostInput(ModelImpl& model, const Request& request, StatusCode& status) {
  std::shared_ptr<NPUDataImpl> in = model.acquireNPUData(0, request.shapes[0], true, 0, false, DataType::Float32, status);
  if (status != StatusCode::OK) return nullptr;
  auto* host = static_cast<float*>(in->rawData(status));
  if (host == nullptr) return nullptr;
  std::memcpy(host, request.values[0].data(), request.values[0].size() * sizeof(float));
  return in;
}

// NPU-resident data: the input moved to the card (converted into the
// NPU's layout there), the card's output made from it as the card program
// makes it, and the output moved to the host (converted out of it).
Outcome residentData(LayoutModel& m, const Request& request) {
  ModelImpl& model = m.model();
  Outcome outcome;
  const std::shared_ptr<NPUDataImpl> in = hostInput(model, request, outcome.status);
  if (in == nullptr) return outcome;
  outcome.status = in->launch(m.acc().acc());
  if (outcome.status != StatusCode::OK) return outcome;
  const std::vector<int64_t> outputShape = model.description().modelDescs().at(0).getOutputShapes().at(0);
  std::shared_ptr<NPUDataImpl> out =
      model.acquireNPUData(0, outputShape, false, 0, true, DataType::Float32, outcome.status);
  if (outcome.status != StatusCode::OK) return outcome;
  Driver& driver = m.acc().driver();
  zktest::HostBuffer bytes(driver, kNpuElements);
  EXPECT_EQ(driver.readMemoryBuffer(in->deviceAddress(), 0, kNpuElements, bytes.data()), uint64_t{kNpuElements});
  for (size_t k = 0; k < kNpuElements; ++k)
    bytes.data()[k] = static_cast<uint8_t>(programOf(static_cast<int8_t>(bytes.data()[k]), k));
  EXPECT_EQ(driver.writeMemoryBuffer(out->deviceAddress(), 0, kNpuElements, bytes.data()), uint64_t{kNpuElements});
  outcome.status = out->cpu();
  if (outcome.status != StatusCode::OK) return outcome;
  const auto* values = static_cast<const float*>(out->rawData(outcome.status));
  if (values != nullptr) outcome.values.emplace_back(values, values + out->dataSize() / sizeof(float));
  return outcome;
}

// One request on data kept on the host: the task queue's road, the
// conversions done by the scheduler and the card's watchdog.
Outcome hostData(LayoutModel& m, const Request& request) {
  ModelImpl& model = m.model();
  Outcome outcome;
  const std::shared_ptr<NPUDataImpl> in = hostInput(model, request, outcome.status);
  if (in == nullptr) return outcome;
  const std::vector<NPUData> outputs = model.inferNPUData({NPUData(in)}, 0, false, outcome.status);
  if (outcome.status != StatusCode::OK || outputs.size() != 1) return outcome;
  const auto* values = static_cast<const float*>(outputs[0].getImpl()->rawData(outcome.status));
  if (values != nullptr) outcome.values.emplace_back(values, values + outputs[0].getImpl()->dataSize() / sizeof(float));
  return outcome;
}

struct Road {
  const char* name;
  Users users;
  std::function<Outcome(LayoutModel&, const Request&)> run;
};

std::vector<Road> roads() {
  return {
      {"infer, float arrays", Users::Float,
       [](LayoutModel& m, const Request& r) { return runRequest(m.model(), r, Users::Float, MemoryFormat::HWC, false); }},
      {"infer, float pointers", Users::Float,
       [](LayoutModel& m, const Request& r) { return runRequest(m.model(), r, Users::Float, MemoryFormat::HWC, true); }},
      {"infer, int8 arrays", Users::Int8,
       [](LayoutModel& m, const Request& r) { return runRequest(m.model(), r, Users::Int8, MemoryFormat::HWC, false); }},
      {"inferBufferToFloat", Users::Float, bufferToFloat},
      {"repositionOutputs", Users::Float, repositionedOutputs},
      {"NPU-resident data, launch and cpu()", Users::Float, residentData},
      {"NPUData on the host", Users::Float, hostData},
      {"inferAsync, float", Users::Float,
       [](LayoutModel& m, const Request& r) { return runAsyncRequest(m.model(), r, Users::Float, MemoryFormat::HWC); }},
      {"inferAsync, int8", Users::Int8,
       [](LayoutModel& m, const Request& r) { return runAsyncRequest(m.model(), r, Users::Int8, MemoryFormat::HWC); }},
  };
}

// bellmir-rb serves infer on the direct road, tarsa-rb through the pool.
const Hardware kCards[] = {zktest::kTarsaRB, zktest::kBellmirRB};

Request requestOf(const Hardware& hardware, Users users) {
  ModelSpec spec;
  spec.hardware = hardware;
  return makeRequest(spec, users, MemoryFormat::HWC, 1, true);
}

// What the card gives at user output element e: the NPU byte at the
// layout's position, made from the input's byte there (the input goes in
// the user's order), at the user's type.
std::vector<float> expectedOf(const Layout& layout, const Request& request, Users users) {
  const kpx::Shape3& shape = layout.userOutput;
  std::vector<float> out(static_cast<size_t>(shape[0] * shape[1] * shape[2]));
  for (size_t e = 0; e < out.size(); ++e) {
    const auto p = static_cast<size_t>(layout.position(static_cast<int64_t>(e)));
    const float in = request.values[0][p];
    const int8_t npu = programOf(static_cast<int8_t>(users == Users::Int8 ? in : in / kInputScale), p);
    out[e] = users == Users::Int8 ? static_cast<float>(npu) : static_cast<float>(npu) * kOutputScale;
  }
  return out;
}

constexpr const char* kRefusal =
    "Original shape (2, 3, 64) cannot be laid out in NPU shape (2, 3, 64): only data in the NPU's layout can be "
    "given to this buffer.";

// A RuntimeSequentialPadding buffer carries no reference, nor do the
// unnamed types and Error, and an Efficient one may lack it or leave
// pixels out: each loads with its warning and answers no request on any
// road, rather than hand over what the host's memory held. Requests on
// data in the NPU's layout run: the output comes back as the card wrote it,
// and an input of such a layout takes the NPU's bytes to a right output.
TEST(UserLayouts, ThoseThatLeaveElementsOutAnswerNoRequestOnAnyRoad) {
  kpx::RepositionReference fivePixels = pixelsInReverse();
  fivePixels.src.pop_back();
  fivePixels.num.pop_back();
  fivePixels.dst.pop_back();
  const Layout layouts[] = {
      {"RuntimeSequentialPadding", RT::RuntimeSequentialPadding, {pixelsInReverse()}},
      {"Efficient without a reference", RT::Efficient, {}},
      {"an unnamed type", static_cast<RT>(11), {pixelsInReverse()}},
      {"Error", RT::Error, {pixelsInReverse()}},
      {"Efficient, five pixels of six", RT::Efficient, {fivePixels}},
      {"an input of RuntimeSequentialPadding", RT::RuntimeSequentialPadding, {}, true},
  };
  for (const Hardware& hardware : kCards)
    for (const Layout& layout : layouts) {
      SCOPED_TRACE(testing::Message() << hardware.name << ", " << layout.what);
      LayoutModel m(hardware, layout);
      ASSERT_TRUE(m.ready());
      EXPECT_EQ(m.warnings().size(), 1u) << testing::PrintToString(m.warnings());
      for (const Road& road : roads()) {
        SCOPED_TRACE(road.name);
        zktest::LogCapture log;
        const Outcome outcome = road.run(m, requestOf(hardware, road.users));
        // The conversion's own code, or the request's failed Task's when
        // the scheduler had taken it up.
        EXPECT_NE(outcome.status, StatusCode::OK);
        const std::vector<std::string> errors = log.messages(spdlog::level::err);
        EXPECT_NE(std::find(errors.begin(), errors.end(), kRefusal), errors.end()) << testing::PrintToString(errors);
      }

      // Data in the NPU's layout: the input's bytes as the card reads them.
      ModelImpl& model = m.model();
      std::vector<std::vector<Buffer>> inputs = model.acquireInputBuffers(0, 1, {});
      std::vector<std::vector<Buffer>> outputs = model.acquireOutputBuffers(0, 1, {});
      ASSERT_EQ(inputs.size(), 1u);
      ASSERT_EQ(outputs.size(), 1u);
      ASSERT_GE(inputs[0][0].size, kNpuElements);
      ASSERT_GE(outputs[0][0].size, kNpuElements);
      auto* npuIn = static_cast<int8_t*>(inputs[0][0].data);
      for (size_t k = 0; k < kNpuElements; ++k) npuIn[k] = static_cast<int8_t>(static_cast<int>(k % 77) - 38);
      if (layout.onInput) {
        // The output's layout is whole: the card's values come back converted.
        std::vector<std::vector<float>> values;
        ASSERT_EQ(model.inferBufferToFloat(inputs, values, {}, 0), StatusCode::OK);
        ASSERT_EQ(values.size(), 1u);
        ASSERT_EQ(values[0].size(), kNpuElements);
        for (size_t k = 0; k < values[0].size(); ++k)
          EXPECT_EQ(values[0][k], programOf(npuIn[k], k) * kOutputScale) << k;
      } else {
        ASSERT_EQ(model.inferBuffer(inputs, outputs, {}, 0), StatusCode::OK);
        const auto* npuOut = static_cast<const int8_t*>(outputs[0][0].data);
        for (size_t k = 0; k < kNpuElements; ++k) EXPECT_EQ(npuOut[k], programOf(npuIn[k], k)) << k;
      }
      EXPECT_EQ(model.releaseBuffers(inputs), StatusCode::OK);
      EXPECT_EQ(model.releaseBuffers(outputs), StatusCode::OK);
    }
}

// The same output with runs that place every element, each type that
// carries runs, the NPU's own order (no runs: the user's order, also for
// int8 data), and one run of the whole output that starts past the NPU
// buffer's start (the output's user shape (2, 2, 64) read from NPU
// element 128 on): every road gives the card's values from the places the
// layout says.
TEST(UserLayouts, ThoseThatPlaceEveryElementGiveTheCardsValuesOnEveryRoad) {
  const auto reversed = [](int64_t e) { return (5 - e / kPixel) * kPixel + e % kPixel; };
  const Layout layouts[] = {
      {"Efficient, pixels in reverse", RT::Efficient, {pixelsInReverse()}, false, {2, 3, 64}, reversed},
      {"EfficientInterleave, pixels in reverse", RT::EfficientInterleave, {pixelsInReverse()}, false, {2, 3, 64},
       reversed},
      {"EfficientRuntimeInterleave, pixels in reverse", RT::EfficientRuntimeInterleave, {pixelsInReverse()}, false,
       {2, 3, 64}, reversed},
      {"NPUReposition", RT::NPUReposition, {}, false, {2, 3, 64}, [](int64_t e) { return e; }},
      {"Efficient, one run from NPU element 128", RT::Efficient, {{{128}, {256}, {0}}}, false, {2, 2, 64},
       [](int64_t e) { return 128 + e; }},
  };
  for (const Hardware& hardware : kCards)
    for (const Layout& layout : layouts) {
      SCOPED_TRACE(testing::Message() << hardware.name << ", " << layout.what);
      LayoutModel m(hardware, layout);
      ASSERT_TRUE(m.ready());
      EXPECT_TRUE(m.warnings().empty()) << testing::PrintToString(m.warnings());
      const std::vector<int32_t>& in = Peer::indexTables(m.model()).operation(0).inputs[0].hwcIndices;
      for (size_t e = 0; e < in.size(); ++e) ASSERT_EQ(in[e], static_cast<int32_t>(e)) << "the input's order";
      for (const Road& road : roads()) {
        SCOPED_TRACE(road.name);
        const Request request = requestOf(hardware, road.users);
        const Outcome outcome = road.run(m, request);
        ASSERT_EQ(outcome.status, StatusCode::OK) << statusCodeToString(outcome.status);
        ASSERT_EQ(outcome.values.size(), 1u);
        EXPECT_EQ(outcome.values[0], expectedOf(layout, request, road.users));
      }
    }
}

// An output whose data stays on the card (IO type InNPU) brings nothing
// back, on any road: the arrays and vectors handed back for it hold zeros,
// never what their memory held before the request, also when the caller's
// own containers, still holding an earlier request's values, are reused.
TEST(OutputsKeptOnTheCard, ComeBackAsZerosOnEveryRoad) {
  constexpr float kEarlier = 7.0f;
  const auto zeros = [](const std::vector<float>& values) {
    return !values.empty() && std::all_of(values.begin(), values.end(), [](float v) { return v == 0.0f; });
  };
  for (const Hardware& hardware : kCards) {
    SCOPED_TRACE(hardware.name);
    ModelSpec spec;
    spec.hardware = hardware;
    spec.relocatable = true;
    kpx::Bundle bundle = inferBundle(spec);
    std::vector<kpx::Output> outputs = bundle.getOutputs();
    outputs[0].ioType = kpx::IOType::InNPU;
    bundle.setOutputs(outputs);
    zktest::ModelFiles files;
    zktest::EmulatedAccelerator acc(hardware.name);
    ModelConfig config = singleConfig({c00});
    config.setAsyncPipelineEnabled(true);
    StatusCode status = StatusCode::InternalError;
    ModelOnCard model;
    ASSERT_TRUE(model.adopt(ModelImpl::create(files.write(modelFor(hardware, {bundle})), config, status)));
    GatedCardPrograms programs(acc.card(), *model, zktest::coresOf(hardware));
    model.launch(acc);
    ASSERT_TRUE(model.ready());
    const Request request = makeRequest(spec, Users::Float, MemoryFormat::HWC, 1, true);
    std::vector<float> in = request.values[0];

    // Arrays the caller hands back in, as a loop of requests does.
    std::vector<NDArray<float>> arrays;
    const std::vector<NDArray<float>> inputs{NDArray<float>(in.data(), request.shapes[0])};
    const auto inferArrays = [&] { return model->infer<float, float>(inputs, arrays, MemoryFormat::HWC, 0, {}); };
    ASSERT_EQ(inferArrays(), StatusCode::OK);
    ASSERT_EQ(arrays.size(), 1u);
    std::fill_n(arrays[0].data(), arrays[0].size(), kEarlier);
    ASSERT_EQ(inferArrays(), StatusCode::OK);
    EXPECT_TRUE(zeros(std::vector<float>(arrays[0].data(), arrays[0].data() + arrays[0].size()))) << "infer, arrays";

    const std::vector<float> earlier(static_cast<size_t>(kNpuElements), kEarlier);
    std::vector<std::vector<float>> lists{earlier};
    const std::vector<float*> pointers{in.data()};
    const auto inferPointers = [&] {
      return model->infer<float, float>(pointers, lists, request.shapes, MemoryFormat::HWC, 0, {});
    };
    ASSERT_EQ(inferPointers(), StatusCode::OK);
    EXPECT_TRUE(zeros(lists.at(0))) << "infer, pointers";

    std::vector<std::vector<Buffer>> buffers;
    ASSERT_EQ(convertedInputs(*model, request, buffers).status, StatusCode::OK);
    lists = {earlier};
    ASSERT_EQ(model->inferBufferToFloat(buffers, lists, {}, 0), StatusCode::OK);
    EXPECT_TRUE(zeros(lists.at(0))) << "inferBufferToFloat";
    std::vector<std::vector<Buffer>> placeholders = model->acquireOutputBuffers(0, 1, {});
    ASSERT_EQ(model->inferBuffer(buffers, placeholders, {}, 0), StatusCode::OK);
    lists = {earlier};
    ASSERT_EQ(model->repositionOutputs(0, placeholders, lists, {}), StatusCode::OK);
    EXPECT_TRUE(zeros(lists.at(0))) << "repositionOutputs";
    EXPECT_EQ(model->releaseBuffers(buffers), StatusCode::OK);
    EXPECT_EQ(model->releaseBuffers(placeholders), StatusCode::OK);

    const Outcome async = runAsyncRequest(*model, request, Users::Float, MemoryFormat::HWC);
    ASSERT_EQ(async.status, StatusCode::OK);
    EXPECT_TRUE(zeros(async.values.at(0))) << "inferAsync";
  }
}

// The roads of a request's user arrays (or raw pointers) through infer,
// and through inferAsync, for the tables of roads below.
using RoadRun = std::function<Outcome(LayoutModel&, const Request&)>;
RoadRun inferRoad(Users users, bool pointers = false) {
  return [users, pointers](LayoutModel& m, const Request& r) {
    return runRequest(m.model(), r, users, MemoryFormat::HWC, pointers);
  };
}
RoadRun asyncRoad(Users users) {
  return [users](LayoutModel& m, const Request& r) { return runAsyncRequest(m.model(), r, users, MemoryFormat::HWC); };
}

// The layer graph of a one-layer bundle with a host layer after it: the
// bundle's input "in0" of (1, 2, 3, 64), its output "mid" of `mid`, which
// the host layer reads.
zktest::LayerGraph hostLayerAfter(std::vector<int64_t> mid) {
  zktest::LayerGraph document;
  document.input("in0").output("out");
  document.npu("layer0", {"in0"}, {"mid"}, 0);
  document.host("out", "Input", {"mid"});
  document.shape("in0", {1, 2, 3, 64});
  document.shape("mid", std::move(mid));
  return document;
}

// An output that takes no user data (Efficient without a reference) whose
// user shape no host can hold: (4095, 2048, 64) values a step, in steps of
// 64 NPU bytes, of which every request takes 2^19 by its sequence length
// (or two items of 2^18 by a Batch one): 2^48 values, more than a process
// can address, where the card holds 32 MiB in the output's relocation
// block. Making such an output fails, whatever the host and its allocator
// (a road that made it before it refused the layout answered BadAlloc or
// another failure to allocate, or the sanitizer's allocator ended the
// run): every road that converts user data refuses the request by name,
// Model_BrokenKPX, before it makes the outputs or anything else.
namespace huge {

constexpr int32_t kSteps = 1 << 19;
constexpr uint64_t kOutputBase = 0x4000000;
constexpr int64_t kUserHeight = 4095;

// The layer graph over the bundle, if any: a host layer after it, and with
// it BatchParam items for batched language models.
enum class Graph : uint8_t { None, HostLayer, BatchedItems };

void grow(kpx::Bundle& bundle, Graph graph) {
  using AxisType = kpx::SequenceLengthAxisType;
  std::vector<kpx::Output> outputs = bundle.getOutputs();
  outputs[0].shape = {1, 1, 64};
  outputs[0].seqLenIndex = {0, -1, -1};
  for (kpx::Target& target : outputs[0].targets) target.address = kOutputBase;
  bundle.setOutputs(outputs);
  kpx::SequenceLength steps;
  if (graph == Graph::BatchedItems) {
    steps.type = kpx::SequenceLengthType::Batch;
    steps.maxSeqLen = 2;
    steps.outputAxes[0] = {zktest::makeAxis(AxisType::Batch, kpx::Axis::Height, kSteps / 2)};
    bundle.setRmemIds({{kpx::RmemType::BatchOutputOffset, 7, 1.0f, 0.0f}, {kpx::RmemType::BatchId, 8, 1.0f, 0.0f}});
  } else {
    std::vector<kpx::Input> inputs = bundle.getInputs();
    inputs[0].seqLenIndex = {0, -1, -1};
    bundle.setInputs(inputs);
    steps.type = kpx::SequenceLengthType::Default;
    steps.maxSeqLen = 1;
    steps.inputAxes[0] = {zktest::makeAxis(AxisType::SequenceLength, kpx::Axis::Height)};
    steps.outputAxes[0] = {zktest::makeAxis(AxisType::SequenceLength, kpx::Axis::Height, kSteps)};
  }
  bundle.setSequenceLengths({steps});
  bundle.setRelocationInfo({zktest::makeRelocation({{zktest::kInputBase, zktest::kIoStride, 1},
                                                    {kOutputBase, uint64_t{kSteps} * 64, 2},
                                                    {zktest::kSectionBase, zktest::kSectionSize, 0}})});
}

std::vector<nlohmann::json> documentsOf(Graph graph) {
  if (graph == Graph::None) return {};
  zktest::LayerGraph document = hostLayerAfter({1, -kUserHeight, 2048, 64});
  if (graph == Graph::BatchedItems) document.info("supportBatchLLM", true);
  return {document.document()};
}

// The output's user shape at the request's steps, and its counts.
const std::vector<int64_t> kOutputShape{kUserHeight * kSteps, 2048, 64};
const std::vector<std::vector<int32_t>> kOutputSteps{{kSteps, 1, 1}};

// The request's input converted into NPU-layout buffers, run with the
// request's shapes (a sequence length leaves the variant's own open) and
// its output converted back.
Outcome bufferToFloat(LayoutModel& m, const Request& request) {
  ModelImpl& model = m.model();
  std::vector<std::vector<Buffer>> inputs;
  Outcome outcome = convertedInputs(model, request, inputs);
  if (outcome.status == StatusCode::OK)
    outcome.status = model.inferBufferToFloat(inputs, outcome.values, request.shapes, 0);
  EXPECT_EQ(model.releaseBuffers(inputs), StatusCode::OK);
  return outcome;
}

// The output's NPU buffer, made for the request's steps, converted back.
Outcome repositionedOutput(LayoutModel& m, const Request&) {
  ModelImpl& model = m.model();
  std::vector<std::vector<Buffer>> outputs = model.acquireOutputBuffers(0, 1, kOutputSteps);
  Outcome outcome;
  outcome.status =
      outputs.size() == 1 ? model.repositionOutputs(0, outputs, outcome.values, kOutputSteps) : StatusCode::InternalError;
  EXPECT_EQ(model.releaseBuffers(outputs), StatusCode::OK);
  return outcome;
}

// NPUData of the output at the request's steps, held on the host (made
// with its host memory) or on the card (given host memory by cpu()).
Outcome outputData(LayoutModel& m, bool onCard) {
  Outcome outcome;
  const std::shared_ptr<NPUDataImpl> out =
      m.model().acquireNPUData(0, kOutputShape, false, 0, onCard, DataType::Float32, outcome.status);
  if (out != nullptr && onCard) outcome.status = out->cpu();
  return outcome;
}

// Two items, one of them of no positions, as a batched language model's
// request brings them.
Outcome items(LayoutModel& m, const Request& request) {
  std::vector<float> values = request.values[0];
  const std::vector<NDArray<float>> inputs{NDArray<float>(values.data(), request.shapes[0])};
  std::vector<NDArray<float>> outputs;
  Outcome outcome;
  outcome.status = m.model().infer<float, float>(inputs, outputs, MemoryFormat::HWC, 0, {{1, 0, 0}, {0, 0, 1}});
  return outcome;
}

struct HugeRoad {
  const char* name;
  Graph graph;
  Users users;
  RoadRun run;
};

std::vector<HugeRoad> roads() {
  const auto arrays = [](Users users) { return inferRoad(users); };
  const auto async = asyncRoad;
  return {
      {"infer, float arrays", Graph::None, Users::Float, arrays(Users::Float)},
      {"infer, float pointers", Graph::None, Users::Float, inferRoad(Users::Float, true)},
      {"infer, int8 arrays", Graph::None, Users::Int8, arrays(Users::Int8)},
      {"inferBufferToFloat", Graph::None, Users::Float, bufferToFloat},
      {"repositionOutputs", Graph::None, Users::Float, repositionedOutput},
      {"NPUData of the output on the host", Graph::None, Users::Float,
       [](LayoutModel& m, const Request&) { return outputData(m, false); }},
      {"NPU-resident NPUData of the output, cpu()", Graph::None, Users::Float,
       [](LayoutModel& m, const Request&) { return outputData(m, true); }},
      {"inferNPUData on the host, outputs made by the model", Graph::None, Users::Float, hostData},
      {"inferAsync, float", Graph::None, Users::Float, async(Users::Float)},
      {"inferAsync, int8", Graph::None, Users::Int8, async(Users::Int8)},
      {"infer through a host layer", Graph::HostLayer, Users::Float, arrays(Users::Float)},
      {"inferAsync through a host layer", Graph::HostLayer, Users::Float, async(Users::Float)},
      {"infer of BatchParam items", Graph::BatchedItems, Users::Float, items},
  };
}

}  // namespace huge

// Every road on both cards, and the walks of the two layer graphs.
TEST(UserLayouts, AHugeOutputThatTakesNoUserDataIsRefusedBeforeItIsMade) {
  const Layout layout{"Efficient without a reference", RT::Efficient, {}, false, {huge::kUserHeight, 2048, 64}};
  const std::string refusal = fmt::format(
      "Original shape ({}, 2048, 64) cannot be laid out in NPU shape (1, 1, 64): only data in the NPU's layout can "
      "be given to this buffer.",
      huge::kUserHeight);
  for (const Hardware& hardware : kCards)
    for (const huge::Graph graph : {huge::Graph::None, huge::Graph::HostLayer, huge::Graph::BatchedItems}) {
      SCOPED_TRACE(testing::Message() << hardware.name << ", layer graph " << static_cast<int>(graph));
      LayoutModel m(hardware, layout, [graph](kpx::Bundle& bundle) { huge::grow(bundle, graph); },
                    huge::documentsOf(graph));
      ASSERT_TRUE(m.ready());
      for (const huge::HugeRoad& road : huge::roads()) {
        if (road.graph != graph) continue;
        SCOPED_TRACE(road.name);
        zktest::LogCapture log;
        const Outcome outcome = road.run(m, requestOf(hardware, road.users));
        EXPECT_EQ(outcome.status, StatusCode::Model_BrokenKPX) << statusCodeToString(outcome.status);
        EXPECT_TRUE(log.contains(spdlog::level::err, refusal))
            << testing::PrintToString(log.messages(spdlog::level::err));
      }
    }
}

// An input that takes no user data (RuntimeSequentialPadding) and a request
// of an element type it does not accept: the type is refused first, by name,
// on every road that asks both, as a request of that type is on an input
// whose layout takes it; the layout is asked only of data of a type the
// input takes.
namespace types {

// The layer graph over the bundle: none, or a host layer after it (whose
// roads take float data only, so there the input accepts Int8 alone).
enum class Graph : uint8_t { None, HostLayer };

std::vector<nlohmann::json> documentsOf(Graph graph) {
  if (graph == Graph::None) return {};
  return {hostLayerAfter({1, 2, 3, 64}).document()};
}

// What the input accepts from the user besides the NPU's own Int8.
std::vector<kpx::DataType> acceptedOn(Graph graph) {
  if (graph == Graph::HostLayer) return {kpx::DataType::Int8};
  return {kpx::DataType::Float32, kpx::DataType::Int8};
}

// Uint8 data in the input's own NPUData, asked of the model.
Outcome inputData(LayoutModel& m, const Request& request) {
  Outcome outcome;
  static_cast<void>(m.model().acquireNPUData(0, request.shapes[0], true, 0, false, DataType::Uint8, outcome.status));
  return outcome;
}

// The uint8 form of repositionInputs, which the Part has refuse the type
// without a message of its own.
Outcome repositionedUint8(LayoutModel& m, const Request& request) {
  ModelImpl& model = m.model();
  std::vector<std::vector<Buffer>> inputs = model.acquireInputBuffers(0, 1, {});
  std::vector<uint8_t> values(request.values[0].size());
  for (size_t e = 0; e < values.size(); ++e) values[e] = static_cast<uint8_t>(request.values[0][e] + 20.0f);
  Outcome outcome;
  outcome.status = model.repositionInputs(0, std::vector<uint8_t*>{values.data()}, inputs, {});
  EXPECT_EQ(model.releaseBuffers(inputs), StatusCode::OK);
  return outcome;
}

struct TypeRoad {
  const char* name;
  Graph graph;
  Users users;
  RoadRun run;
  // The refusal's message; none where the road refuses the type silently.
  const char* message;
};

constexpr const char* kUint8Refused = "Invalid input[0] data type - Requested: Uint8, Supported: Float32/Int8";
constexpr const char* kFloatRefused = "Invalid input[0] data type - Requested: Float32, Supported: Int8";

std::vector<TypeRoad> roads() {
  const auto arrays = [](Users users) { return inferRoad(users); };
  const auto async = asyncRoad;
  return {
      {"infer, uint8 arrays", Graph::None, Users::Uint8, arrays(Users::Uint8), kUint8Refused},
      {"infer, uint8 pointers", Graph::None, Users::Uint8, inferRoad(Users::Uint8, true), kUint8Refused},
      {"inferAsync, uint8", Graph::None, Users::Uint8, async(Users::Uint8), kUint8Refused},
      {"NPUData of the input", Graph::None, Users::Uint8, inputData, kUint8Refused},
      {"repositionInputs, uint8", Graph::None, Users::Uint8, repositionedUint8, nullptr},
      {"infer through a host layer", Graph::HostLayer, Users::Float, arrays(Users::Float), kFloatRefused},
      {"inferAsync through a host layer", Graph::HostLayer, Users::Float, async(Users::Float), kFloatRefused},
  };
}

}  // namespace types

TEST(UserLayouts, ARefusedDataTypeIsNamedBeforeTheLayout) {
  const Layout layout{"an input of RuntimeSequentialPadding", RT::RuntimeSequentialPadding, {}, true};
  for (const Hardware& hardware : kCards)
    for (const types::Graph graph : {types::Graph::None, types::Graph::HostLayer}) {
      SCOPED_TRACE(testing::Message() << hardware.name << ", layer graph " << static_cast<int>(graph));
      const auto accept = [graph](kpx::Bundle& bundle) {
        std::vector<kpx::Input> inputs = bundle.getInputs();
        inputs[0].userDataTypes = types::acceptedOn(graph);
        bundle.setInputs(inputs);
      };
      LayoutModel m(hardware, layout, accept, types::documentsOf(graph));
      ASSERT_TRUE(m.ready());
      for (const types::TypeRoad& road : types::roads()) {
        if (road.graph != graph) continue;
        SCOPED_TRACE(road.name);
        zktest::LogCapture log;
        const Outcome outcome = road.run(m, requestOf(hardware, road.users));
        EXPECT_EQ(outcome.status, StatusCode::Model_DtypeMismatched) << statusCodeToString(outcome.status);
        const std::vector<std::string> errors = log.messages(spdlog::level::err);
        const auto logged = [&errors](const char* text) {
          return std::find(errors.begin(), errors.end(), text) != errors.end();
        };
        if (road.message != nullptr) {
          EXPECT_TRUE(logged(road.message)) << testing::PrintToString(errors);
        }
        EXPECT_FALSE(logged(kRefusal)) << testing::PrintToString(errors);
      }
    }
}

}  // namespace layouts
}  // namespace infertest
