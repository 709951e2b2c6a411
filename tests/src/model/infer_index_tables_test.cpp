// The index tables of a model's buffers live apart from its description:
// built once per bundle, by the first conversion that needs them or by the
// first launch, under their own lock, while the description stays as
// creation made it and a launch or a dispose moves nothing of them.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "emulated_card.h"
#include "infer_fixture.h"
#include "reposition/npu_buffer_size.h"

namespace infertest {
namespace tables {
namespace {

using Lists = std::vector<std::vector<Buffer>>;

uint64_t bytesOf(const BufferDescriptor& desc) {
  int64_t elements = 0;
  EXPECT_TRUE(npuElementCount(desc, 1, 1, 1, elements));
  return static_cast<uint64_t>(elements) * static_cast<uint64_t>(npuElementBytes(desc.npuDataType));
}

// One input buffer of the model's first input, and its storage.
struct InputBuffer {
  explicit InputBuffer(const BufferDescriptor& desc) : bytes(bytesOf(desc), int8_t{0x5a}) {
    lists = {{Buffer{bytes.data(), bytes.size()}}};
  }
  std::vector<int8_t> bytes;
  Lists lists;
};

// The float input of one item, converted into the model's NPU layout.
std::vector<int8_t> convert(ModelImpl& model, std::vector<float> values) {
  InputBuffer buffer(model.description().npuOpDescs()[0].inputs[0]);
  std::vector<float*> pointers{values.data()};
  EXPECT_EQ(model.repositionInputs(0, pointers, buffer.lists, {}), StatusCode::OK);
  return buffer.bytes;
}

// A conversion before any launch builds its bundle's tables where requests
// find them, not in the description; a launch and a dispose neither build
// them again nor move them, and leave the description's operations
// without tables.
TEST(IndexTables, BuiltOnceApartFromTheDescription) {
  zktest::ModelFiles files;
  std::unique_ptr<ModelImpl> model = createInferModel(files, {});
  ASSERT_TRUE(model);
  const NPUOpDesc& described = model->description().npuOpDescs()[0];
  const IndexTables& tables = Peer::indexTables(*model);
  ASSERT_EQ(described.inputs[0].repositionType, kpx::RepositionType::Default);
  EXPECT_FALSE(tables.built(0));
  EXPECT_TRUE(tables.operation(0).inputs[0].hwcIndices.empty());

  const Request request = makeRequest({}, Users::Float, MemoryFormat::HWC, 1, false);
  const std::vector<int8_t> converted = convert(*model, request.values[0]);
  ASSERT_TRUE(tables.built(0));
  const std::vector<int32_t>& hwc = tables.operation(0).inputs[0].hwcIndices;
  ASSERT_FALSE(hwc.empty());
  const int32_t* const built = hwc.data();
  for (const BufferDescriptor* io : {&described.inputs[0], &described.outputs[0]}) {
    EXPECT_TRUE(io->hwcIndices.empty());
    EXPECT_TRUE(io->chwIndices.empty());
    EXPECT_TRUE(io->runLengths.empty());
  }

  zktest::EmulatedAccelerator acc("tarsa-rb");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first launch" : "launch after dispose");
    ASSERT_EQ(model->launch(acc.acc()), StatusCode::OK);
    EXPECT_EQ(tables.operation(0).inputs[0].hwcIndices.data(), built);
    EXPECT_EQ(Peer::watchdogView(*model).opDescs.data(), tables.operations().data());
    EXPECT_TRUE(described.inputs[0].hwcIndices.empty());
    EXPECT_EQ(convert(*model, request.values[0]), converted);
    ASSERT_EQ(model->dispose(), StatusCode::OK);
    EXPECT_TRUE(tables.built(0));
    EXPECT_EQ(tables.operation(0).inputs[0].hwcIndices.data(), built);
  }
}

// Conversions on a model not launched yet, from several threads at once,
// while another thread launches and disposes it: each gives what it gives
// alone, the first ones building the tables they need (or finding the
// launch's), none waiting for the launch's or the dispose's hold of the
// model. ThreadSanitizer watches the tables being built beside readers.
TEST(IndexTables, ConversionsBesideLaunchesAndDisposes) {
  zktest::ModelFiles files;
  std::unique_ptr<ModelImpl> reference = createInferModel(files, {});
  std::unique_ptr<ModelImpl> model = createInferModel(files, {});
  ASSERT_TRUE(reference && model);
  std::vector<std::vector<float>> inputs;
  std::vector<std::vector<int8_t>> expected;
  for (int k = 0; k < 4; ++k) {
    Request request = makeRequest({}, k % 2 == 0 ? Users::Float : Users::Int8, MemoryFormat::HWC, 1, false);
    for (float& value : request.values[0]) value += static_cast<float>(k);
    inputs.push_back(request.values[0]);
    expected.push_back(convert(*reference, inputs.back()));
  }

  zktest::EmulatedAccelerator acc("tarsa-rb");
  std::atomic<bool> stop{false};
  std::atomic<int> launchFailures{0};
  std::thread launcher([&] {
    for (int round = 0; round < 20 && !stop.load(); ++round) {
      if (model->launch(acc.acc()) != StatusCode::OK) ++launchFailures;
      if (model->dispose() != StatusCode::OK) ++launchFailures;
    }
  });
  constexpr size_t kThreads = 4;
  std::vector<std::vector<std::vector<int8_t>>> seen(kThreads);
  std::vector<std::thread> converters;
  for (size_t t = 0; t < kThreads; ++t) {
    converters.emplace_back([&, t] {
      for (int n = 0; n < 25; ++n) seen[t].push_back(convert(*model, inputs[(t + n) % inputs.size()]));
    });
  }
  for (std::thread& thread : converters) thread.join();
  stop = true;
  launcher.join();

  EXPECT_EQ(launchFailures.load(), 0);
  EXPECT_TRUE(Peer::indexTables(*model).built(0));
  for (size_t t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), 25u);
    for (size_t n = 0; n < seen[t].size(); ++n)
      EXPECT_EQ(seen[t][n], expected[(t + n) % inputs.size()]) << "thread " << t << ", conversion " << n;
  }
}

}  // namespace
}  // namespace tables
}  // namespace infertest
