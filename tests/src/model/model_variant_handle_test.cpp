// Handles to one variant of a model, through the library's own interface on
// an emulated tarsa-rb card. The model has three variants: 0 runs bundle 0,
// 1 runs bundle 1 (another geometry and other scales), 2 runs bundle 0 and
// then a softmax on the host (so its data types are float32, where the
// others' are uint8 in and int8 out). Each call of
// Model and of a handle is compared with what the model core answers for
// the variant the call must reach: variant 0 for Model, the handle's index
// for a handle. The variants differ in every answer the table reads, so a
// call that reaches another variant, or drops an argument, shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "exported_model_fixture.h"
#include "layer_graph.h"
#include "model/model_impl.h"
#include "quenlark/model_variant_handle.h"

namespace apitest {
namespace varianthandletest {
namespace {

using Seqlens = std::vector<std::vector<int32_t>>;

constexpr kpx::Shape3 kSmall{2, 4, 64};
constexpr kpx::Shape3 kLarge{4, 4, 64};
constexpr int32_t kVariants = 3;

// Bundle `k` of the shape and scales, at fixed device addresses in Core0's
// DDR window, `shift` past the kit's offsets so the bundles keep apart.
kpx::Bundle variantBundle(kpx::Shape3 shape, float inScale, float outScale, uint64_t shift) {
  Platform::ClusterInfo cluster = Platform("tarsa-rb").getClusterInfo(Platform::Cluster::Cluster0);
  const uint64_t ddr = cluster.getOrAddCoreInfo(Platform::Core::Core0).getAddress(Platform::MemorySection::DDR);
  const auto placed = [&](std::vector<kpx::Target> targets) {
    for (kpx::Target& target : targets) {
      target.address += ddr + shift;
      target.absolute = true;
    }
    return targets;
  };
  kpx::Bundle bundle = placedBundle(designate(kpx::CoreMode::Single, {c00}), {{shape}, {shape}});
  std::vector<kpx::Input> inputs = bundle.getInputs();
  inputs[0].scales = {inScale};
  // No float32: the variants that run on the NPU alone take uint8, the
  // one with a host layer float32.
  inputs[0].userDataTypes = {kpx::DataType::Int8, kpx::DataType::Uint8};
  inputs[0].targets = placed(inputs[0].targets);
  bundle.setInputs(inputs);
  std::vector<kpx::Output> outputs = bundle.getOutputs();
  outputs[0].scales = {outScale};
  outputs[0].userDataTypes = {kpx::DataType::Int8};
  outputs[0].targets = placed(outputs[0].targets);
  bundle.setOutputs(outputs);
  std::vector<kpx::SectionBinary> sections = bundle.getSectionBinaries();
  for (kpx::SectionBinary& section : sections) section.targets = placed(section.targets);
  bundle.setSectionBinaries(sections);
  return bundle;
}

std::vector<int64_t> dims(kpx::Shape3 shape) { return {1, shape[0], shape[1], shape[2]}; }

kpx::Model threeVariants() {
  LayerGraph onSmall;
  onSmall.input("x").output("y").npu("net", {"x"}, {"y"}, 0).shape("x", dims(kSmall)).shape("y", dims(kSmall));
  LayerGraph onLarge;
  onLarge.input("x").output("y").npu("net", {"x"}, {"y"}, 1).shape("x", dims(kLarge)).shape("y", dims(kLarge));
  LayerGraph withSoftmax;
  withSoftmax.input("x").output("p").npu("net", {"x"}, {"mid"}, 0).host("p", "Softmax", {"mid"});
  withSoftmax.lastLayer()["axis"] = 3;
  for (const char* name : {"x", "mid", "p"}) withSoftmax.shape(name, dims(kSmall));
  return modelFor(kTarsaRB,
                  {variantBundle(kSmall, 0.5f, 0.25f, 0), variantBundle(kLarge, 0.125f, 2.0f, 0x200000)},
                  {onSmall.document(), onLarge.document(), withSoftmax.document()});
}

// What a call gave, as numbers: its status (when it has one) and the
// values that show what it reached (sizes, bytes, shapes, scales, types).
struct Outcome {
  StatusCode status = StatusCode::OK;
  std::vector<double> values;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << statusCodeToString(outcome.status) << " [";
  for (size_t i = 0; i < outcome.values.size() && i < 24; ++i) *out << (i ? " " : "") << outcome.values[i];
  *out << (outcome.values.size() > 24 ? " ...]" : "]");
}

// The handle's calls and Model's share their names: the rows are written
// once for both.
struct Subject {
  Model* model = nullptr;
  const ModelVariantHandle* handle = nullptr;

  template <typename F>
  Outcome on(F&& call) const {
    return handle != nullptr ? call(*handle) : call(*model);
  }
};

// What the rows work with: the model core, to release what they acquire
// and to make the reference, and user data big enough for any variant.
struct Context {
  ModelImpl* impl = nullptr;
  std::vector<float> floats;
  std::vector<uint8_t> bytes;
  std::vector<float> out;
  Seqlens seqlens;
};

Outcome ofBuffers(ModelImpl& impl, std::vector<Buffer> buffers, StatusCode status = StatusCode::OK) {
  Outcome outcome{status, {}};
  for (const Buffer& buffer : buffers) outcome.values.push_back(static_cast<double>(buffer.size));
  if (!buffers.empty()) {
    EXPECT_EQ(impl.releaseBuffer(buffers), StatusCode::OK);
  }
  return outcome;
}

Outcome ofBufferLists(ModelImpl& impl, std::vector<std::vector<Buffer>> lists) {
  Outcome outcome;
  for (const std::vector<Buffer>& list : lists)
    for (const Buffer& buffer : list) outcome.values.push_back(static_cast<double>(buffer.size));
  if (!lists.empty()) {
    EXPECT_EQ(impl.releaseBuffers(lists), StatusCode::OK);
  }
  return outcome;
}

// The NPU bytes of the buffers, then the buffers given back.
Outcome ofContents(ModelImpl& impl, StatusCode status, std::vector<std::vector<Buffer>> lists) {
  Outcome outcome{status, {}};
  for (const std::vector<Buffer>& list : lists)
    for (const Buffer& buffer : list)
      for (uint64_t i = 0; i < buffer.size; ++i) outcome.values.push_back(static_cast<int8_t>(buffer.data[i]));
  EXPECT_EQ(impl.releaseBuffers(lists), StatusCode::OK);
  return outcome;
}

Outcome ofFloats(StatusCode status, const std::vector<float>& values) {
  Outcome outcome{status, {}};
  for (const float value : values) outcome.values.push_back(value);
  return outcome;
}

// Output buffers of the variant, acquired through the model core, holding
// NPU values that every scale turns into something else.
std::vector<std::vector<Buffer>> filledOutputs(ModelImpl& impl, int32_t variant) {
  std::vector<std::vector<Buffer>> lists = impl.acquireOutputBuffers(variant, 1, {});
  for (std::vector<Buffer>& list : lists)
    for (Buffer& buffer : list)
      for (uint64_t i = 0; i < buffer.size; ++i) buffer.data[i] = static_cast<int8_t>(i % 37);
  return lists;
}

std::vector<Buffer> single(std::vector<std::vector<Buffer>> lists) {
  std::vector<Buffer> buffers;
  for (std::vector<Buffer>& list : lists) buffers.push_back(list.at(0));
  return buffers;
}

Outcome ofShapes(const std::vector<std::vector<int64_t>>& shapes) {
  Outcome outcome;
  for (const std::vector<int64_t>& shape : shapes) {
    outcome.values.push_back(-1);
    for (const int64_t d : shape) outcome.values.push_back(static_cast<double>(d));
  }
  return outcome;
}

Outcome ofInfos(const std::vector<BufferInfo>& infos) {
  Outcome outcome;
  for (const BufferInfo& info : infos)
    outcome.values.insert(outcome.values.end(), {static_cast<double>(info.original_height),
                                                 static_cast<double>(info.original_width),
                                                 static_cast<double>(info.original_channel),
                                                 static_cast<double>(info.reshaped_channel)});
  return outcome;
}

Outcome ofScales(const std::vector<Scale>& scales) {
  Outcome outcome;
  for (const Scale& scale : scales) outcome.values.push_back(scale.scale);
  return outcome;
}

Outcome ofData(StatusCode status, const NPUData& data) {
  Outcome outcome{status, {}};
  for (const int64_t d : data.shape()) outcome.values.push_back(static_cast<double>(d));
  outcome.values.push_back(static_cast<double>(data.dataType()));
  return outcome;
}

// One forwarder: the call through Model or a handle, and the model core's
// own operation for a variant.
struct Row {
  std::string name;
  std::function<Outcome(const Subject&, Context&)> forwarded;
  std::function<Outcome(ModelImpl&, int32_t, Context&)> direct;
};

// The shape of an NPUData of input (output) 0 of the variant.
std::vector<int64_t> dataShape(ModelImpl& impl, int32_t variant) {
  const std::vector<int64_t>& shape =
      impl.description().modelDescs().at(static_cast<size_t>(variant)).getInputShapes()[0];
  return {shape[0], shape[1], shape[2]};
}

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      // Answers about the variant.
      {"getModelInputShape", [](const Subject& s, Context&) { return s.on([](auto& x) { return ofShapes(x.getModelInputShape()); }); },
       [](ModelImpl& m, int32_t v, Context&) { return ofShapes(m.description().modelDescs()[static_cast<size_t>(v)].getInputShapes()); }},
      {"getModelOutputShape", [](const Subject& s, Context&) { return s.on([](auto& x) { return ofShapes(x.getModelOutputShape()); }); },
       [](ModelImpl& m, int32_t v, Context&) { return ofShapes(m.description().modelDescs()[static_cast<size_t>(v)].getOutputShapes()); }},
      {"getInputBufferInfo", [](const Subject& s, Context&) { return s.on([](auto& x) { return ofInfos(x.getInputBufferInfo()); }); },
       [](ModelImpl& m, int32_t v, Context&) { return ofInfos(m.description().inputBufferInfos()[static_cast<size_t>(v)]); }},
      {"getOutputBufferInfo", [](const Subject& s, Context&) { return s.on([](auto& x) { return ofInfos(x.getOutputBufferInfo()); }); },
       [](ModelImpl& m, int32_t v, Context&) { return ofInfos(m.description().outputBufferInfos()[static_cast<size_t>(v)]); }},
      {"getInputScale", [](const Subject& s, Context&) { return s.on([](auto& x) { return ofScales(x.getInputScale()); }); },
       [](ModelImpl& m, int32_t v, Context&) { return ofScales(m.description().getInputScale(static_cast<size_t>(v))); }},
      {"getOutputScale", [](const Subject& s, Context&) { return s.on([](auto& x) { return ofScales(x.getOutputScale()); }); },
       [](ModelImpl& m, int32_t v, Context&) { return ofScales(m.description().getOutputScale(static_cast<size_t>(v))); }},
      {"getModelInputDataType", [](const Subject& s, Context&) { return s.on([](auto& x) { return Outcome{StatusCode::OK, {static_cast<double>(x.getModelInputDataType())}}; }); },
       [](ModelImpl& m, int32_t v, Context&) { return Outcome{StatusCode::OK, {static_cast<double>(m.description().inputDataTypes()[static_cast<size_t>(v)])}}; }},
      {"getModelOutputDataType", [](const Subject& s, Context&) { return s.on([](auto& x) { return Outcome{StatusCode::OK, {static_cast<double>(x.getModelOutputDataType())}}; }); },
       [](ModelImpl& m, int32_t v, Context&) { return Outcome{StatusCode::OK, {static_cast<double>(m.description().outputDataTypes()[static_cast<size_t>(v)])}}; }},

      // Buffers: their sizes, and with the seqlens and the count handed on.
      {"acquireInputBuffer", [](const Subject& s, Context& c) { return s.on([&](auto& x) { return ofBuffers(*c.impl, x.acquireInputBuffer()); }); },
       [](ModelImpl& m, int32_t v, Context&) { return ofBuffers(m, m.acquireInputBuffer(v, {})); }},
      {"acquireOutputBuffer(seqlens)", [](const Subject& s, Context& c) { return s.on([&](auto& x) { return ofBuffers(*c.impl, x.acquireOutputBuffer(c.seqlens)); }); },
       [](ModelImpl& m, int32_t v, Context& c) { return ofBuffers(m, m.acquireOutputBuffer(v, c.seqlens)); }},
      {"acquireInputBuffers(3)", [](const Subject& s, Context& c) { return s.on([&](auto& x) { return ofBufferLists(*c.impl, x.acquireInputBuffers(3)); }); },
       [](ModelImpl& m, int32_t v, Context&) { return ofBufferLists(m, m.acquireInputBuffers(v, 3, {})); }},
      {"acquireOutputBuffers(2,seqlens)", [](const Subject& s, Context& c) { return s.on([&](auto& x) { return ofBufferLists(*c.impl, x.acquireOutputBuffers(2, c.seqlens)); }); },
       [](ModelImpl& m, int32_t v, Context& c) { return ofBufferLists(m, m.acquireOutputBuffers(v, 2, c.seqlens)); }},

      // Repositioning: the NPU bytes made of the same user data, and the
      // user values made of the same NPU bytes.
      {"repositionInputs(f32*,lists)", [](const Subject& s, Context& c) { return s.on([&](auto& x) { const int32_t v = s.handle ? s.handle->getVariantIdx() : 0; auto b = c.impl->acquireInputBuffers(v, 1, {}); const StatusCode sc = x.repositionInputs(std::vector<float*>{c.floats.data()}, b); return ofContents(*c.impl, sc, b); }); },
       [](ModelImpl& m, int32_t v, Context& c) { auto b = m.acquireInputBuffers(v, 1, {}); const StatusCode sc = m.repositionInputs(v, std::vector<float*>{c.floats.data()}, b, {}); return ofContents(m, sc, b); }},
      {"repositionInputs(u8*,lists)", [](const Subject& s, Context& c) { return s.on([&](auto& x) { const int32_t v = s.handle ? s.handle->getVariantIdx() : 0; auto b = c.impl->acquireInputBuffers(v, 1, {}); const StatusCode sc = x.repositionInputs(std::vector<uint8_t*>{c.bytes.data()}, b); return ofContents(*c.impl, sc, b); }); },
       [](ModelImpl& m, int32_t v, Context& c) { auto b = m.acquireInputBuffers(v, 1, {}); const StatusCode sc = m.repositionInputs(v, std::vector<uint8_t*>{c.bytes.data()}, b, {}); return ofContents(m, sc, b); }},
      {"repositionInputs(f32*,single)", [](const Subject& s, Context& c) { return s.on([&](auto& x) { const int32_t v = s.handle ? s.handle->getVariantIdx() : 0; auto b = c.impl->acquireInputBuffers(v, 1, {}); std::vector<Buffer> one = single(b); const StatusCode sc = x.repositionInputs(std::vector<float*>{c.floats.data()}, one); return ofContents(*c.impl, sc, b); }); },
       [](ModelImpl& m, int32_t v, Context& c) { auto b = m.acquireInputBuffers(v, 1, {}); const StatusCode sc = m.repositionInputs(v, std::vector<float*>{c.floats.data()}, b, {}); return ofContents(m, sc, b); }},
      {"repositionInputs(u8*,single)", [](const Subject& s, Context& c) { return s.on([&](auto& x) { const int32_t v = s.handle ? s.handle->getVariantIdx() : 0; auto b = c.impl->acquireInputBuffers(v, 1, {}); std::vector<Buffer> one = single(b); const StatusCode sc = x.repositionInputs(std::vector<uint8_t*>{c.bytes.data()}, one); return ofContents(*c.impl, sc, b); }); },
       [](ModelImpl& m, int32_t v, Context& c) { auto b = m.acquireInputBuffers(v, 1, {}); const StatusCode sc = m.repositionInputs(v, std::vector<uint8_t*>{c.bytes.data()}, b, {}); return ofContents(m, sc, b); }},
      {"repositionOutputs(lists,f32*)", [](const Subject& s, Context& c) { return s.on([&](auto& x) { const int32_t v = s.handle ? s.handle->getVariantIdx() : 0; auto b = filledOutputs(*c.impl, v); std::fill(c.out.begin(), c.out.end(), -7.0f); std::vector<float*> p{c.out.data()}; const StatusCode sc = x.repositionOutputs(b, p); EXPECT_EQ(c.impl->releaseBuffers(b), StatusCode::OK); return ofFloats(sc, c.out); }); },
       [](ModelImpl& m, int32_t v, Context& c) { auto b = filledOutputs(m, v); std::fill(c.out.begin(), c.out.end(), -7.0f); std::vector<float*> p{c.out.data()}; const StatusCode sc = m.repositionOutputs(v, b, p, {}); EXPECT_EQ(m.releaseBuffers(b), StatusCode::OK); return ofFloats(sc, c.out); }},
      {"repositionOutputs(lists,vectors)", [](const Subject& s, Context& c) { return s.on([&](auto& x) { const int32_t v = s.handle ? s.handle->getVariantIdx() : 0; auto b = filledOutputs(*c.impl, v); std::vector<std::vector<float>> o; const StatusCode sc = x.repositionOutputs(b, o); EXPECT_EQ(c.impl->releaseBuffers(b), StatusCode::OK); return ofFloats(sc, o.empty() ? std::vector<float>{} : o[0]); }); },
       [](ModelImpl& m, int32_t v, Context&) { auto b = filledOutputs(m, v); std::vector<std::vector<float>> o; const StatusCode sc = m.repositionOutputs(v, b, o, {}); EXPECT_EQ(m.releaseBuffers(b), StatusCode::OK); return ofFloats(sc, o.empty() ? std::vector<float>{} : o[0]); }},
      {"repositionOutputs(single,f32*)", [](const Subject& s, Context& c) { return s.on([&](auto& x) { const int32_t v = s.handle ? s.handle->getVariantIdx() : 0; auto b = filledOutputs(*c.impl, v); std::fill(c.out.begin(), c.out.end(), -7.0f); std::vector<float*> p{c.out.data()}; const StatusCode sc = x.repositionOutputs(single(b), p); EXPECT_EQ(c.impl->releaseBuffers(b), StatusCode::OK); return ofFloats(sc, c.out); }); },
       [](ModelImpl& m, int32_t v, Context& c) { auto b = filledOutputs(m, v); std::fill(c.out.begin(), c.out.end(), -7.0f); std::vector<float*> p{c.out.data()}; const StatusCode sc = m.repositionOutputs(v, b, p, {}); EXPECT_EQ(m.releaseBuffers(b), StatusCode::OK); return ofFloats(sc, c.out); }},
      {"repositionOutputs(single,vectors)", [](const Subject& s, Context& c) { return s.on([&](auto& x) { const int32_t v = s.handle ? s.handle->getVariantIdx() : 0; auto b = filledOutputs(*c.impl, v); std::vector<std::vector<float>> o; const StatusCode sc = x.repositionOutputs(single(b), o); EXPECT_EQ(c.impl->releaseBuffers(b), StatusCode::OK); return ofFloats(sc, o.empty() ? std::vector<float>{} : o[0]); }); },
       [](ModelImpl& m, int32_t v, Context&) { auto b = filledOutputs(m, v); std::vector<std::vector<float>> o; const StatusCode sc = m.repositionOutputs(v, b, o, {}); EXPECT_EQ(m.releaseBuffers(b), StatusCode::OK); return ofFloats(sc, o.empty() ? std::vector<float>{} : o[0]); }},

      // NPU-resident data on the host, of variant 0's shape: a call for
      // another variant refuses it or makes it for that variant's layer.
      {"acquireInputNPUData", [](const Subject& s, Context& c) { return s.on([&](auto& x) { StatusCode sc = StatusCode::InternalError; NPUData d = x.acquireInputNPUData(dataShape(*c.impl, 0), 0, false, DataType::Int8, sc); return ofData(sc, d); }); },
       [](ModelImpl& m, int32_t v, Context&) { StatusCode sc = StatusCode::InternalError; NPUData d(m.acquireNPUData(v, dataShape(m, 0), true, 0, false, DataType::Int8, sc)); return ofData(sc, d); }},
      {"acquireOutputNPUData", [](const Subject& s, Context& c) { return s.on([&](auto& x) { StatusCode sc = StatusCode::InternalError; NPUData d = x.acquireOutputNPUData(dataShape(*c.impl, 1), 0, false, DataType::Int8, sc); return ofData(sc, d); }); },
       [](ModelImpl& m, int32_t v, Context&) { StatusCode sc = StatusCode::InternalError; NPUData d(m.acquireNPUData(v, dataShape(m, 1), false, 0, false, DataType::Int8, sc)); return ofData(sc, d); }},
  };
  return table;
}

class ModelVariantHandles : public EmulatedTarsa {
 protected:
  void SetUp() override {
    EmulatedTarsa::SetUp();
    model_ = create(threeVariants());
    ASSERT_NE(model_, nullptr);
    ASSERT_EQ(model_->getNumModelVariants(), kVariants);
    ASSERT_EQ(model_->launch(*acc_), StatusCode::OK);
  }
  void TearDown() override { model_.reset(); }

  std::unique_ptr<ModelVariantHandle> handle(int32_t index) {
    StatusCode status = StatusCode::InternalError;
    std::unique_ptr<ModelVariantHandle> made = model_->getModelVariantHandle(index, status);
    EXPECT_EQ(status, StatusCode::OK);
    return made;
  }

  std::unique_ptr<Model> model_;
};

TEST_F(ModelVariantHandles, EveryForwarderReachesItsVariant) {
  ModelImpl& impl = *model_->getImpl();
  Context context;
  context.impl = &impl;
  const size_t most = static_cast<size_t>(kLarge[0] * kLarge[1] * kLarge[2] * 4);
  for (size_t i = 0; i < most; ++i) {
    context.floats.push_back(static_cast<float>(static_cast<int>(i % 29) - 14));
    context.bytes.push_back(static_cast<uint8_t>(i * 11 % 251));
  }
  context.out.resize(most);
  context.seqlens = {{2, 1, 1}};

  std::vector<std::unique_ptr<ModelVariantHandle>> handles;
  for (int32_t v = 0; v < kVariants; ++v) handles.push_back(handle(v));
  std::vector<std::pair<Subject, int32_t>> subjects{{Subject{model_.get(), nullptr}, 0}};
  for (int32_t v = 0; v < kVariants; ++v) subjects.push_back({Subject{nullptr, handles[static_cast<size_t>(v)].get()}, v});

  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    std::vector<Outcome> reference;
    for (int32_t v = 0; v < kVariants; ++v) reference.push_back(row.direct(impl, v, context));
    // The row tells the variants apart, so reaching the wrong one shows.
    EXPECT_TRUE(std::any_of(reference.begin(), reference.end(),
                            [&](const Outcome& o) { return !(o == reference.front()); }));
    for (const auto& [subject, variant] : subjects) {
      SCOPED_TRACE(subject.handle != nullptr ? "handle " + std::to_string(variant) : std::string("Model"));
      EXPECT_EQ(row.forwarded(subject, context), reference[static_cast<size_t>(variant)]);
    }
  }
  // Every buffer a row took went back.
  EXPECT_EQ(Peer::memoryPool(impl).freeBufferCount(), Peer::memoryPool(impl).bufferCount());
}

// The model has one pool: a buffer goes back through Model or any handle,
// whichever acquired it, and the next request of its size gets it again.
TEST_F(ModelVariantHandles, BuffersGoBackToTheModelsOnePool) {
  const std::unique_ptr<ModelVariantHandle> large = handle(1);
  ASSERT_NE(large, nullptr);
  std::vector<Buffer> fromHandle = large->acquireInputBuffer();
  ASSERT_EQ(fromHandle.size(), 1u);
  int8_t* const handleMemory = fromHandle[0].data;
  ASSERT_EQ(model_->releaseBuffer(fromHandle), StatusCode::OK);
  EXPECT_TRUE(fromHandle.empty());
  std::vector<Buffer> again = large->acquireInputBuffer();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].data, handleMemory);

  std::vector<std::vector<Buffer>> fromModel = model_->acquireOutputBuffers(2);
  ASSERT_EQ(fromModel.size(), 1u);
  ASSERT_EQ(fromModel[0].size(), 2u);
  std::vector<std::vector<Buffer>> copy = fromModel;
  EXPECT_EQ(large->releaseBuffers(fromModel), StatusCode::OK);
  // Given back once: the pool knows them no more as taken, skips them and
  // keeps them free.
  EXPECT_EQ(model_->releaseBuffers(copy), StatusCode::OK);
  EXPECT_EQ(large->releaseBuffer(again), StatusCode::OK);
  ModelImpl& impl = *model_->getImpl();
  EXPECT_EQ(Peer::memoryPool(impl).freeBufferCount(), Peer::memoryPool(impl).bufferCount());
}

// Indices outside the variants give no handle, with the code and the
// message; a Model without a model gives none either.
TEST_F(ModelVariantHandles, IndicesOutsideTheVariantsAreRefused) {
  for (const int32_t index : {-1, kVariants, INT32_MIN}) {
    SCOPED_TRACE(index);
    zktest::LogCapture log;
    StatusCode status = StatusCode::OK;
    EXPECT_EQ(model_->getModelVariantHandle(index, status), nullptr);
    EXPECT_EQ(status, StatusCode::Model_InvalidVariantIdx);
    EXPECT_TRUE(log.contains(err, "The specified model variant index (" + std::to_string(index) +
                                      ") is out of range. Please use a value between 0 and 2 (inclusive)."));
  }
  Model empty;
  StatusCode status = StatusCode::OK;
  EXPECT_EQ(empty.getModelVariantHandle(0, status), nullptr);
  EXPECT_EQ(status, StatusCode::Model_NotLaunched);
}

// Every call of a handle whose model has gone fails with Model_NotAlive or
// answers empty, logged, and touches nothing of the model (AddressSanitizer
// would see it); a handle moved from answers alike.
void expectNoModel(const ModelVariantHandle& handle) {
  zktest::LogCapture log;
  EXPECT_TRUE(handle.getModelInputShape().empty());
  EXPECT_TRUE(handle.getModelOutputShape().empty());
  EXPECT_TRUE(handle.getInputBufferInfo().empty());
  EXPECT_TRUE(handle.getOutputBufferInfo().empty());
  EXPECT_TRUE(handle.getInputScale().empty());
  EXPECT_TRUE(handle.getOutputScale().empty());
  EXPECT_EQ(handle.getModelInputDataType(), DataType::Error);
  EXPECT_EQ(handle.getModelOutputDataType(), DataType::Error);
  EXPECT_TRUE(handle.acquireInputBuffer().empty());
  EXPECT_TRUE(handle.acquireOutputBuffer().empty());
  EXPECT_TRUE(handle.acquireInputBuffers(2).empty());
  EXPECT_TRUE(handle.acquireOutputBuffers(2).empty());
  std::vector<Buffer> buffers;
  std::vector<std::vector<Buffer>> lists;
  std::vector<float> values(16);
  std::vector<uint8_t> bytes(16);
  std::vector<float*> floatOut{values.data()};
  std::vector<std::vector<float>> vectorOut;
  EXPECT_EQ(handle.releaseBuffer(buffers), StatusCode::Model_NotAlive);
  EXPECT_EQ(handle.releaseBuffers(lists), StatusCode::Model_NotAlive);
  EXPECT_EQ(handle.repositionInputs(std::vector<float*>{values.data()}, lists), StatusCode::Model_NotAlive);
  EXPECT_EQ(handle.repositionInputs(std::vector<uint8_t*>{bytes.data()}, lists), StatusCode::Model_NotAlive);
  EXPECT_EQ(handle.repositionOutputs(lists, floatOut), StatusCode::Model_NotAlive);
  EXPECT_EQ(handle.repositionOutputs(lists, vectorOut), StatusCode::Model_NotAlive);
  EXPECT_EQ(handle.repositionInputs(std::vector<float*>{values.data()}, buffers), StatusCode::Model_NotAlive);
  EXPECT_EQ(handle.repositionInputs(std::vector<uint8_t*>{bytes.data()}, buffers), StatusCode::Model_NotAlive);
  EXPECT_EQ(handle.repositionOutputs(buffers, floatOut), StatusCode::Model_NotAlive);
  EXPECT_EQ(handle.repositionOutputs(buffers, vectorOut), StatusCode::Model_NotAlive);
  StatusCode status = StatusCode::OK;
  EXPECT_EQ(handle.acquireInputNPUData({2, 4, 64}, 0, false, DataType::Float32, status).getImpl(), nullptr);
  EXPECT_EQ(status, StatusCode::Model_NotAlive);
  status = StatusCode::OK;
  EXPECT_EQ(handle.acquireOutputNPUData({2, 4, 64}, 0, false, DataType::Float32, status).getImpl(), nullptr);
  EXPECT_EQ(status, StatusCode::Model_NotAlive);
  EXPECT_EQ(log.count(err), 24u);  // one line per call
  EXPECT_TRUE(
      log.contains(err, "This variant handle reaches no model: its Model has gone, or the handle was moved from."));
}

TEST_F(ModelVariantHandles, AHandleWhoseModelWentFailsWithAStatus) {
  std::unique_ptr<ModelVariantHandle> first = handle(1);
  ASSERT_NE(first, nullptr);
  ModelVariantHandle copy = *first;
  EXPECT_EQ(copy.getModelInputShape(), (std::vector<std::vector<int64_t>>{{4, 4, 64}}));

  // Moving the Model keeps its model, and the handles with it.
  Model moved(std::move(*model_));
  EXPECT_EQ(first->getModelInputShape(), (std::vector<std::vector<int64_t>>{{4, 4, 64}}));
  std::unique_ptr<Model> other = create(threeVariants());
  ASSERT_NE(other, nullptr);
  StatusCode status = StatusCode::InternalError;
  std::unique_ptr<ModelVariantHandle> second = other->getModelVariantHandle(2, status);
  ASSERT_NE(second, nullptr);

  // Another model assigned over the first one ends it.
  moved = std::move(*other);
  EXPECT_EQ(first->getVariantIdx(), 1);
  expectNoModel(*first);
  expectNoModel(copy);
  EXPECT_EQ(second->getModelInputDataType(), DataType::Float32);

  ModelVariantHandle taken(std::move(*second));
  expectNoModel(*second);
  EXPECT_EQ(taken.getModelInputDataType(), DataType::Float32);
  {
    Model gone(std::move(moved));
  }
  expectNoModel(taken);
}

}  // namespace
}  // namespace varianthandletest
}  // namespace apitest
