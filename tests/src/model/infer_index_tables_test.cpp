// The index tables of a model's buffers live apart from its description:
// built once per bundle, by the first launch, under their own lock, while
// the description stays as creation made it and a dispose or a launch again
// moves nothing of them. A conversion before any launch has no buffer the
// model's pool holds, so it builds nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// The float input of one item converted into one of the model's input
// buffers: the buffer's bytes. The buffer comes from the model's pool and
// goes back to it.
std::vector<int8_t> converted(ModelImpl& model, std::vector<float> values) {
  Lists lists = model.acquireInputBuffers(0, 1, {});
  if (lists.size() != 1 || lists[0].size() != 1) {
    ADD_FAILURE() << "no buffer";
    return {};
  }
  std::vector<float*> pointers{values.data()};
  EXPECT_EQ(model.repositionInputs(0, pointers, lists, {}), StatusCode::OK);
  std::vector<int8_t> bytes(lists[0][0].data, lists[0][0].data + lists[0][0].size);
  EXPECT_EQ(model.releaseBuffers(lists), StatusCode::OK);
  return bytes;
}

// Before any launch a conversion is refused for its buffer and builds
// nothing; the first launch builds the tables where requests find them,
// not in the description; a dispose and a launch again neither build them
// again nor move them, and leave the description's operations without
// tables.
TEST(IndexTables, BuiltOnceByTheLaunchApartFromTheDescription) {
  zktest::ModelFiles files;
  std::unique_ptr<ModelImpl> model = createInferModel(files, {});
  ASSERT_TRUE(model);
  const NPUOpDesc& described = model->description().npuOpDescs()[0];
  const IndexTables& tables = Peer::indexTables(*model);
  ASSERT_EQ(described.inputs[0].repositionType, kpx::RepositionType::Default);
  EXPECT_FALSE(tables.built(0));
  EXPECT_TRUE(tables.operation(0).inputs[0].hwcIndices.empty());

  const Request request = makeRequest({}, Users::Float, MemoryFormat::HWC, 1, false);
  std::vector<float> values = request.values[0];
  std::vector<int8_t> own(bytesOf(described.inputs[0]), int8_t{0x5a});
  Lists lists{{Buffer{own.data(), own.size()}}};
  std::vector<float*> pointers{values.data()};
  EXPECT_EQ(model->repositionInputs(0, pointers, lists, {}), StatusCode::MemoryPool_BufNotFound);
  EXPECT_FALSE(tables.built(0));
  EXPECT_EQ(own, std::vector<int8_t>(own.size(), 0x5a));

  zktest::EmulatedAccelerator acc("tarsa-rb");
  ASSERT_EQ(model->launch(acc.acc()), StatusCode::OK);
  ASSERT_TRUE(tables.built(0));
  const std::vector<int32_t>& hwc = tables.operation(0).inputs[0].hwcIndices;
  ASSERT_FALSE(hwc.empty());
  const int32_t* const built = hwc.data();
  const std::vector<int8_t> first = converted(*model, values);
  ASSERT_FALSE(first.empty());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "the first launch" : "a launch after a dispose");
    EXPECT_EQ(tables.operation(0).inputs[0].hwcIndices.data(), built);
    EXPECT_EQ(Peer::watchdogView(*model).opDescs.data(), tables.operations().data());
    for (const BufferDescriptor* io : {&described.inputs[0], &described.outputs[0]}) {
      EXPECT_TRUE(io->hwcIndices.empty());
      EXPECT_TRUE(io->chwIndices.empty());
      EXPECT_TRUE(io->runLengths.empty());
    }
    EXPECT_EQ(converted(*model, values), first);
    ASSERT_EQ(model->dispose(), StatusCode::OK);
    EXPECT_TRUE(tables.built(0));
    EXPECT_EQ(tables.operation(0).inputs[0].hwcIndices.data(), built);
    if (round == 0) {
      ASSERT_EQ(model->launch(acc.acc()), StatusCode::OK);
    }
  }
}

// Threads that wait for buffers of a model while another thread launches
// it: until the launch there are none to convert into (each try is logged,
// so they try now and then); the launch builds the tables beside them, and
// from then on each conversion gives what a model converting alone, on a
// card of its own, gives. ThreadSanitizer watches the tables being built
// beside the threads that wait.
TEST(IndexTables, ConversionsBesideTheLaunchThatBuildsTheTables) {
  zktest::ModelFiles files;
  std::unique_ptr<ModelImpl> reference = createInferModel(files, {});
  std::unique_ptr<ModelImpl> model = createInferModel(files, {});
  ASSERT_TRUE(reference && model);
  zktest::EmulatedAccelerator acc("tarsa-rb"), referenceAcc("tarsa-rb");
  ASSERT_EQ(reference->launch(referenceAcc.acc()), StatusCode::OK);
  std::vector<std::vector<float>> inputs;
  std::vector<std::vector<int8_t>> expected;
  for (int k = 0; k < 4; ++k) {
    Request request = makeRequest({}, k % 2 == 0 ? Users::Float : Users::Int8, MemoryFormat::HWC, 1, false);
    for (float& value : request.values[0]) value += static_cast<float>(k);
    inputs.push_back(request.values[0]);
    expected.push_back(converted(*reference, inputs.back()));
  }

  constexpr size_t kThreads = 4;
  constexpr int kConversions = 25;
  std::atomic<bool> launchReturned{false};
  std::vector<std::vector<std::vector<int8_t>>> seen(kThreads);
  std::vector<std::thread> converters;
  for (size_t t = 0; t < kThreads; ++t) {
    converters.emplace_back([&, t] {
      // Buffers come once the launch has made the pool: the threads try
      // while it runs (pausing, since each try logs), and once more after
      // it returned, however long it took.
      Lists lists;
      for (bool last = false; lists.empty() && !last;) {
        last = launchReturned.load();
        lists = model->acquireInputBuffers(0, 1, {});
        if (lists.empty() && !last) std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      if (lists.empty()) return;
      for (int n = 0; n < kConversions; ++n) {
        std::vector<float> values = inputs[(t + static_cast<size_t>(n)) % inputs.size()];
        std::vector<float*> pointers{values.data()};
        if (model->repositionInputs(0, pointers, lists, {}) != StatusCode::OK) break;
        seen[t].emplace_back(lists[0][0].data, lists[0][0].data + lists[0][0].size);
      }
      EXPECT_EQ(model->releaseBuffers(lists), StatusCode::OK);
    });
  }
  // The threads end also when it fails.
  EXPECT_EQ(model->launch(acc.acc()), StatusCode::OK);
  launchReturned = true;
  for (std::thread& thread : converters) thread.join();

  EXPECT_TRUE(Peer::indexTables(*model).built(0));
  for (size_t t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kConversions)) << "thread " << t;
    for (size_t n = 0; n < seen[t].size(); ++n)
      EXPECT_EQ(seen[t][n], expected[(t + n) % inputs.size()]) << "thread " << t << ", conversion " << n;
  }
  EXPECT_EQ(model->dispose(), StatusCode::OK);
  EXPECT_EQ(reference->dispose(), StatusCode::OK);
}

}  // namespace
}  // namespace tables
}  // namespace infertest
