// Requests on NPU-resident data against infer: the same item through
// infer and through inferNPUData, on data kept on the host (the task
// queue's road) and on the card (a core locked on the caller's thread),
// with the outputs given or acquired, gives the same values; outputs of
// one request serve as the inputs of the next; on a model copied for
// several cores, every core runs them. The card runs the relocatable
// add-one model through its interpreter on every core.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "infer_fixture.h"
#include "log_capture.h"
#include "npu_data_fixture.h"

namespace npudatatest {
namespace {

enum class Road : uint8_t { Host, Card };
enum class Form : uint8_t { GivenOutputs, AcquiredOutputs };

const char* toString(Road road) { return road == Road::Host ? "host" : "card"; }
const char* toString(Form form) { return form == Form::GivenOutputs ? "given outputs" : "acquired outputs"; }

constexpr int64_t kH = kShape[0];
constexpr int64_t kW = kShape[1];
constexpr int64_t kC = kShape[2];

std::vector<int64_t> shapeOf(MemoryFormat format) {
  return format == MemoryFormat::HWC ? std::vector<int64_t>{1, kH, kW, kC} : std::vector<int64_t>{1, kC, kH, kW};
}

// The item's HWC values in the format's order.
std::vector<float> inFormat(const std::vector<float>& hwc, MemoryFormat format) {
  if (format == MemoryFormat::HWC) return hwc;
  std::vector<float> chw(hwc.size());
  for (int64_t h = 0; h < kH; ++h)
    for (int64_t w = 0; w < kW; ++w)
      for (int64_t c = 0; c < kC; ++c)
        chw[static_cast<size_t>((c * kH + h) * kW + w)] = hwc[static_cast<size_t>((h * kW + w) * kC + c)];
  return chw;
}

// One item through infer; its only output's values.
template <typename In, typename Out>
std::vector<float> inferValues(ModelImpl& model, const std::vector<float>& values, MemoryFormat format) {
  std::vector<In> data(values.begin(), values.end());
  const std::vector<NDArray<In>> inputs{NDArray<In>(data.data(), shapeOf(format))};
  std::vector<NDArray<Out>> outputs;
  const StatusCode status = model.infer<In, Out>(inputs, outputs, format, 0, {});
  EXPECT_EQ(status, StatusCode::OK) << statusCodeToString(status);
  if (status != StatusCode::OK || outputs.size() != 1) return {};
  return std::vector<float>(outputs[0].data(), outputs[0].data() + outputs[0].size());
}

// Data for input or output 0 in the format, on the host or the card; an
// input carries the values.
std::shared_ptr<NPUDataImpl> dataFor(LaunchedAddOne& launched, bool isInput, Road road, MemoryFormat format,
                                     const std::vector<float>& values = {}) {
  StatusCode status = StatusCode::InternalError;
  std::shared_ptr<NPUDataImpl> data = launched.model().acquireNPUData(
      0, shapeOf(format), isInput, 0, road == Road::Card && !isInput, DataType::Float32, status);
  EXPECT_EQ(status, StatusCode::OK) << statusCodeToString(status);
  if (!data) return nullptr;
  EXPECT_EQ(data->memoryFormat(), format);
  if (isInput) {
    setHostValues(*data, values);
    if (road == Road::Card) {
      EXPECT_EQ(data->launch(launched.acc().acc()), StatusCode::OK);
    }
  }
  return data;
}

// One request on the item's values in the format, on the road and in the
// form; the output's values, read back to the host.
std::vector<float> inferData(LaunchedAddOne& launched, const std::vector<float>& values, Road road, Form form,
                             MemoryFormat format) {
  ModelImpl& model = launched.model();
  const bool chw = format == MemoryFormat::CHW;
  const NPUData input(dataFor(launched, true, road, format, values));
  NPUData output;
  if (form == Form::GivenOutputs) {
    output = NPUData(dataFor(launched, false, road, format));
    const StatusCode status = model.inferNPUData({input}, {output}, 0, chw);
    EXPECT_EQ(status, StatusCode::OK) << statusCodeToString(status);
    if (status != StatusCode::OK) return {};
  } else {
    StatusCode status = StatusCode::InternalError;
    const std::vector<NPUData> outputs = model.inferNPUData({input}, 0, chw, status);
    EXPECT_EQ(status, StatusCode::OK) << statusCodeToString(status);
    if (outputs.size() != 1) return {};
    output = outputs[0];
    const std::vector<int64_t> item = shapeOf(format);
    EXPECT_EQ(output.shape(), std::vector<int64_t>(item.begin() + 1, item.end()));
  }
  NPUDataImpl& out = *output.getImpl();
  EXPECT_EQ(out.currentPlacement(), road == Road::Card ? NPUDataStatus::InNPU : NPUDataStatus::InCPU);
  EXPECT_EQ(out.cpu(), StatusCode::OK);
  return hostValues(out);
}

struct RoadCase {
  const char* name;
  Hardware hardware;
  std::vector<CoreId> cores;
};

void PrintTo(const RoadCase& c, std::ostream* out) { *out << c.name; }

class NPUDataRoads : public ::testing::TestWithParam<RoadCase> {
 protected:
  void SetUp() override {
    launched_ = std::make_unique<LaunchedAddOne>(GetParam().hardware, singleConfig(GetParam().cores));
    ASSERT_TRUE(launched_->ready());
  }
  void TearDown() override { launched_.reset(); }

  ModelImpl& model() { return launched_->model(); }

  std::unique_ptr<LaunchedAddOne> launched_;
};

// Every road, form and format gives what infer gives on the same values,
// and infer gives what the card program must.
TEST_P(NPUDataRoads, EachRoadAndFormGivesWhatInferGives) {
  for (const MemoryFormat format : {MemoryFormat::HWC, MemoryFormat::CHW}) {
    const std::vector<float> values = inFormat(itemValues(5), format);
    const std::vector<float> reference = inferValues<float, float>(model(), values, format);
    ASSERT_EQ(reference, expectedOf(values)) << (format == MemoryFormat::HWC ? "HWC" : "CHW");
    for (const Road road : {Road::Host, Road::Card}) {
      for (const Form form : {Form::GivenOutputs, Form::AcquiredOutputs}) {
        SCOPED_TRACE(testing::Message() << (format == MemoryFormat::HWC ? "HWC" : "CHW") << ", " << toString(road)
                                        << ", " << toString(form));
        EXPECT_EQ(inferData(*launched_, values, road, form, format), reference);
      }
    }
  }
  EXPECT_EQ(launched_->acc().acc().npuDataCount(), 0u);
}

// Requests in a row on the same data see each other's values: an input
// changed on the host between requests, and outputs written over.
TEST_P(NPUDataRoads, RequestsInARowFollowTheirInputs) {
  for (const Road road : {Road::Host, Road::Card}) {
    SCOPED_TRACE(toString(road));
    const std::shared_ptr<NPUDataImpl> in = dataFor(*launched_, true, Road::Host, MemoryFormat::HWC, itemValues(0));
    const std::shared_ptr<NPUDataImpl> out = dataFor(*launched_, false, road, MemoryFormat::HWC);
    for (const int seed : {1, 2, 3}) {
      const std::vector<float> values = itemValues(seed);
      ASSERT_EQ(in->cpu(), StatusCode::OK);
      setHostValues(*in, values);
      if (road == Road::Card) {
        ASSERT_EQ(in->launch(launched_->acc().acc()), StatusCode::OK);
      }
      ASSERT_EQ(model().inferNPUData({NPUData(in)}, {NPUData(out)}, 0, false), StatusCode::OK);
      if (road == Road::Card) {
        // Read where it lies, so that the card keeps the output.
        const std::shared_ptr<NPUDataImpl> copy = dataFor(*launched_, false, Road::Host, MemoryFormat::HWC);
        ASSERT_EQ(copy->copyFrom(*out), StatusCode::OK);
        EXPECT_EQ(hostValues(*copy), (inferValues<float, float>(model(), values, MemoryFormat::HWC)));
      } else {
        EXPECT_EQ(hostValues(*out), (inferValues<float, float>(model(), values, MemoryFormat::HWC)));
      }
    }
  }
}

// The output of one request is the input of the next. On the card the
// next request reads the NPU values the first wrote, as an int8 request
// of infer hands them over; on the host it reads the user's values, as a
// second infer of the first one's outputs.
TEST_P(NPUDataRoads, OutputsFeedTheNextRequest) {
  const std::vector<float> values = itemValues(9);
  for (const Road road : {Road::Host, Road::Card}) {
    SCOPED_TRACE(toString(road));
    const NPUData in(dataFor(*launched_, true, road, MemoryFormat::HWC, values));
    const NPUData middle(dataFor(*launched_, false, road, MemoryFormat::HWC));
    const NPUData out(dataFor(*launched_, false, road, MemoryFormat::HWC));
    ASSERT_EQ(model().inferNPUData({in}, {middle}, 0, false), StatusCode::OK);
    ASSERT_EQ(model().inferNPUData({middle}, {out}, 0, false), StatusCode::OK);
    std::vector<float> reference;
    if (road == Road::Card) {
      std::vector<float> npu(values.size());
      std::transform(values.begin(), values.end(), npu.begin(), [](float v) { return v / kInputScale; });
      reference = inferValues<int8_t, float>(
          model(), inferValues<int8_t, int8_t>(model(), npu, MemoryFormat::HWC), MemoryFormat::HWC);
    } else {
      reference = inferValues<float, float>(model(), inferValues<float, float>(model(), values, MemoryFormat::HWC),
                                            MemoryFormat::HWC);
    }
    ASSERT_EQ(out.getImpl()->cpu(), StatusCode::OK);
    EXPECT_EQ(hostValues(*out.getImpl()), reference);
    // The returning form chains the same way.
    StatusCode status = StatusCode::InternalError;
    const std::vector<NPUData> first = model().inferNPUData({in}, 0, false, status);
    ASSERT_EQ(status, StatusCode::OK);
    const std::vector<NPUData> second = model().inferNPUData(first, 0, false, status);
    ASSERT_EQ(status, StatusCode::OK);
    ASSERT_EQ(second.at(0).getImpl()->cpu(), StatusCode::OK);
    EXPECT_EQ(hostValues(*second.at(0).getImpl()), reference);
  }
}

INSTANTIATE_TEST_SUITE_P(Cards, NPUDataRoads,
                         ::testing::Values(RoadCase{"TarsaOneCore", zktest::kTarsaRB, {c00}},
                                           RoadCase{"TarsaThreeCores", zktest::kTarsaRB, {c00, c01, c02}},
                                           RoadCase{"BellmirRA", zktest::kBellmirRA, {c00}},
                                           RoadCase{"BellmirRB", zktest::kBellmirRB, {c00}}),
                         [](const ::testing::TestParamInfo<RoadCase>& param) { return std::string(param.param.name); });

// On several cores, a request on the card runs on whichever core it
// locks, each reading and writing the data through that core's copy of the
// program: with the other cores held by another user of the card, each
// core in turn gives the values infer gives.
TEST(NPUDataCores, EachCoreRunsRequestsOnCardData) {
  const std::vector<CoreId> cores{c00, c01, c02};
  LaunchedAddOne launched(zktest::kTarsaRB, singleConfig(cores));
  ASSERT_TRUE(launched.ready());
  emu::CardModel& card = launched.acc().card();
  for (const CoreId& core : cores) {
    SCOPED_TRACE(testing::Message() << "core 0x" << std::hex << packedCoreId(core));
    std::vector<CoreId> others;
    for (const CoreId& other : cores)
      if (!(other == core)) others.push_back(other);
    const zktest::HeldByAnotherUser held(card, others);
    ASSERT_TRUE(held.held());
    const std::vector<float> values = itemValues(static_cast<int>(core.core) * 3);
    emu::EventFilter starts;
    starts.kind = emu::EventKind::Start;
    starts.core = core;
    const size_t before = card.journal().count(starts);
    EXPECT_EQ(inferData(launched, values, Road::Card, Form::GivenOutputs, MemoryFormat::HWC), expectedOf(values));
    EXPECT_EQ(card.journal().count(starts), before + 1);
  }
}

// Requests on card data from several threads at once, each on data of its
// own, beside requests of infer: each gets its own item's values.
TEST(NPUDataCores, ThreadsShareTheCores) {
  LaunchedAddOne launched(zktest::kTarsaRB, singleConfig({c00, c01, c02}));
  ASSERT_TRUE(launched.ready());
  constexpr int kThreads = 4;
  constexpr int kRounds = 6;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::vector<float> values = itemValues(t * kRounds + round);
        const std::vector<float> got =
            t == 0 ? inferValues<float, float>(launched.model(), values, MemoryFormat::HWC)
                   : inferData(launched, values, round % 2 == 0 ? Road::Card : Road::Host,
                               round % 4 < 2 ? Form::GivenOutputs : Form::AcquiredOutputs, MemoryFormat::HWC);
        if (got != expectedOf(values)) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(launched.acc().acc().npuDataCount(), 0u);
}

// Data on the card whose NPU layout is smaller than the one the request
// reads or writes (data made for another model of the same shapes) are
// refused before the card runs: the core would read and write past their
// memory.
TEST(NPUDataCores, CardDataTooSmallForTheRequestAreRefused) {
  LaunchedAddOne launched(zktest::kTarsaRB);
  ASSERT_TRUE(launched.ready());
  ModelImpl& model = launched.model();
  AcceleratorImpl& acc = launched.acc().acc();
  const NPUOpDesc& desc = Peer::indexTables(model).operation(0);
  // The user's shape is the model's, the NPU layout half of it.
  BufferDescriptor halfIn = desc.inputs[0];
  halfIn.info.height = 1;
  BufferDescriptor halfOut = desc.outputs[0];
  halfOut.info.height = 1;
  StatusCode status = StatusCode::InternalError;
  const NPUData smallIn(NPUDataImpl::create({1, 2, 4, 64}, halfIn, DescriptorDirection::Input, DataType::Float32, &acc,
                                            status));
  ASSERT_EQ(status, StatusCode::OK);
  const NPUData smallOut(NPUDataImpl::create({1, 2, 4, 64}, halfOut, DescriptorDirection::Output, DataType::Float32,
                                             &acc, status));
  ASSERT_EQ(status, StatusCode::OK);
  const NPUData in(dataFor(launched, true, Road::Card, MemoryFormat::HWC, itemValues(1)));
  const NPUData out(dataFor(launched, false, Road::Card, MemoryFormat::HWC));
  emu::EventFilter starts;
  starts.kind = emu::EventKind::Start;
  const size_t before = launched.acc().card().journal().count(starts);
  const struct {
    const char* name;
    NPUData input;
    NPUData output;
    const char* message;
  } cases[] = {
      {"input", smallIn, out, "Input NPUData 0 holds 256 bytes on the card; the request reads 512."},
      {"output", in, smallOut, "Output NPUData 0 holds 256 bytes on the card; the request writes 512."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zktest::LogCapture log;
    EXPECT_EQ(model.inferNPUData({c.input}, {c.output}, 0, false), StatusCode::Model_ShapeMismatched);
    EXPECT_TRUE(log.contains(err, c.message));
  }
  EXPECT_EQ(launched.acc().card().journal().count(starts), before);
}

// A model of fixed addresses runs no request on NPUData, on either road
// and in either form, whatever the data.
TEST(NPUDataFixedModel, EveryRequestIsRefused) {
  infertest::ModelSpec spec;
  spec.hardware = zktest::kTarsaRB;
  zktest::ModelFiles files;
  const std::unique_ptr<ModelImpl> model = infertest::createInferModel(files, spec);
  ASSERT_NE(model, nullptr);
  ASSERT_FALSE(model->description().relocatable());
  EmulatedAccelerator acc(spec.hardware.name);
  ASSERT_EQ(model->launch(acc.acc()), StatusCode::OK);
  for (const bool onCard : {false, true}) {
    SCOPED_TRACE(onCard ? "card" : "host");
    StatusCode status = StatusCode::InternalError;
    const NPUData in(model->acquireNPUData(0, {1, 2, 3, 64}, true, 0, onCard, DataType::Float32, status));
    ASSERT_EQ(status, StatusCode::OK);
    const NPUData out(model->acquireNPUData(0, {1, 2, 3, 64}, false, 0, onCard, DataType::Float32, status));
    ASSERT_EQ(status, StatusCode::OK);
    const std::string message = "inferNPUData is not supported for model whose version is lower than KPXv7.";
    {
      zktest::LogCapture log;
      EXPECT_EQ(model->inferNPUData({in}, {out}, 0, false), StatusCode::Model_NotSupported);
      EXPECT_TRUE(log.contains(err, message));
    }
    zktest::LogCapture log;
    EXPECT_TRUE(model->inferNPUData({in}, 0, false, status).empty());
    EXPECT_EQ(status, StatusCode::Model_NotSupported);
    EXPECT_TRUE(log.contains(err, message));
  }
  EXPECT_EQ(model->dispose(), StatusCode::OK);
}

}  // namespace
}  // namespace npudatatest
