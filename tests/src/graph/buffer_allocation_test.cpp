// NPU-layout buffers per input or output of a bundle: their sizes, the
// placeholders of data that stays on the card, and a call that fails part
// way giving back what it took.

#include "graph/buffer_allocation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "hwdep/hw_dep.h"
#include "kpx_model_builder.h"
#include "log_capture.h"

namespace {

using namespace quenlark;
using namespace zktest;
using spdlog::level::err;

class CountingAllocator : public HostAllocator {
 public:
  StatusCode allocateHostMemory(void** buffer, uint64_t size) override {
    if (allocations == failAt) return StatusCode::Driver_FailedToAllocateHostMemory;
    ++allocations;
    *buffer = std::malloc(size == 0 ? 1 : size);
    return StatusCode::OK;
  }
  StatusCode freeHostMemory(void* buffer) override {
    std::free(buffer);
    return StatusCode::OK;
  }
  int allocations = 0;
  int failAt = -1;
};

class BufferAllocation : public ::testing::Test {
 protected:
  const Platform platform{"bellmir-ra"};
  const kpx::CoreConfig core = makeCore(kpx::kCluster0, kpx::kCore0, kpx::CoreMode::Single, 8, 8);

  // Inputs: float32 2 x 3 x 4; int8 1 x 1 x 5 whose channels follow a
  // sequence length (so they round up to the PE size of 8); an int8 input
  // that stays on the card. One BInt16 output with rows of 6 pixels, its
  // width following the same sequence length (rows of up to 4 x 4 pixels).
  const NPUOpDesc& desc() {
    kpx::Bundle b = makeBundle({core});
    kpx::Input floats = makeInput({2, 3, 4}, {2, 3, 4}, {2, 3, 4});
    floats.npuDataType = kpx::DataType::Float32;
    kpx::Input channels = makeInput({1, 1, 5}, {1, 1, 5}, {1, 1, 5});
    channels.seqLenIndex = {-1, -1, 0};
    kpx::Input onCard = makeInput({1, 2, 8}, {1, 2, 8}, {1, 2, 8});
    onCard.ioType = kpx::IOType::InNPU;
    b.setInputs({floats, channels, onCard});
    kpx::Output output = makeOutput({1, 4, 8}, {1, 4, 8}, {1, 4, 8});
    output.npuDataType = kpx::DataType::BInt16;
    output.maxBatchDataSize = 6;
    output.seqLenIndex = {-1, 0, -1};
    b.setOutputs({output});
    kpx::SequenceLength s;
    s.type = kpx::SequenceLengthType::Default;
    s.maxSeqLen = 4;
    s.inputAxes[1] = {makeAxis(kpx::SequenceLengthAxisType::SequenceLength, kpx::Axis::Channel)};
    s.outputAxes[0] = {makeAxis(kpx::SequenceLengthAxisType::SequenceLength, kpx::Axis::Width)};
    b.setSequenceLengths({s});
    bundles.push_back(b);
    StatusCode status = StatusCode::InternalError;
    descs.push_back(std::make_unique<NPUOpDesc>(bundles.back(), platform, status));
    EXPECT_EQ(status, StatusCode::OK);
    return *descs.back();
  }

  CountingAllocator allocator;
  MemoryPool pool{&allocator};
  std::deque<kpx::Bundle> bundles;
  std::vector<std::unique_ptr<NPUOpDesc>> descs;
  LogCapture log;
};

std::vector<uint64_t> sizesOf(const std::vector<std::vector<Buffer>>& lists) {
  std::vector<uint64_t> sizes;
  for (const auto& list : lists)
    for (const Buffer& b : list) sizes.push_back(b.size);
  return sizes;
}

TEST_F(BufferAllocation, SizesFollowTheDescriptorsAndTheCounts) {
  const NPUOpDesc& d = desc();
  StatusCode status = StatusCode::InternalError;
  auto inputs = acquireBufferss(pool, d, {}, true, status);
  ASSERT_EQ(status, StatusCode::OK);
  // 2 x 3 x 4 float32; 5 channels rounded to 8; 16 bytes that stay on the card.
  EXPECT_EQ(sizesOf(inputs), (std::vector<uint64_t>{96, 8, 16}));
  EXPECT_NE(inputs[0][0].data, nullptr);
  EXPECT_EQ(inputs[2][0].data, nullptr) << "a placeholder";
  EXPECT_EQ(allocator.allocations, 2) << "placeholders take nothing from the pool";

  // Counts (h, w, c): the channel count 2 gives 10 channels, rounded to 16;
  // rows of an output keep their 6 pixels whatever the width count.
  auto scaled = acquireBufferss(pool, d, {{2, 1, 1}, {1, 1, 2}, {1, 1, 1}}, true, status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(sizesOf(scaled), (std::vector<uint64_t>{192, 16, 16}));
  auto outputs = acquireBufferss<Buffer>(pool, d, 3, {{1, 5, 1}}, false, status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(sizesOf(outputs), (std::vector<uint64_t>{6 * 8 * 2, 6 * 8 * 2, 6 * 8 * 2})) << "two BInt16 planes";

  // A count of 0 gives one empty list per input.
  auto none = acquireBufferss<Buffer>(pool, d, 0, {}, true, status);
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_EQ(none.size(), 3u);
  for (const auto& list : none) EXPECT_TRUE(list.empty());

  for (auto* lists : {&inputs, &scaled, &outputs}) EXPECT_EQ(pool.freeHostMemory(*lists), StatusCode::OK);
  EXPECT_EQ(pool.freeBufferCount(), pool.bufferCount());
  EXPECT_EQ(log.count(err), 0u);
}

TEST_F(BufferAllocation, TrackedBuffersEachHaveAStatusAndPlaceholdersShareOne) {
  const NPUOpDesc& d = desc();
  StatusCode status = StatusCode::InternalError;
  auto tracked = acquireBufferss<TrackedBuffer>(pool, d, 2, {}, true, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(tracked.size(), 3u);
  EXPECT_NE(tracked[0][0].status, tracked[0][1].status);
  EXPECT_EQ(tracked[2][0].status, tracked[2][1].status);
  for (const auto& list : tracked)
    for (const TrackedBuffer& b : list) {
      ASSERT_NE(b.status, nullptr);
      EXPECT_EQ(b.status->state, BufferStatus::kPending);
    }
  EXPECT_EQ(pool.freeHostMemory(tracked), StatusCode::OK);
}

// A call that cannot finish gives back what it took and returns nothing.
TEST_F(BufferAllocation, FailuresGiveBackWhatTheCallTook) {
  const NPUOpDesc& d = desc();
  struct Row {
    const char* what;
    int32_t count;
    std::vector<std::vector<int32_t>> seqlens;
    int failAt;
    StatusCode expected;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"an entry of two counts", 2, {{1, 1, 1}, {1, 1}}, -1, StatusCode::Model_ShapeMismatched,
       "Failed to acquire a Buffer - seqlens_hwc[1].size() != 3 (actual: 2)."},
      {"too few entries", 1, {{1, 1, 1}}, -1, StatusCode::Model_ShapeMismatched,
       "Failed to acquire a Buffer - seqlens_hwc has 1 entries, none for index 1."},
      {"a count of 0", 1, {{1, 1, 1}, {1, 1, 0}, {1, 1, 1}}, -1, StatusCode::Model_ShapeMismatched,
       "Failed to acquire a Buffer - no NPU buffer for seqlens_hwc[1] = (1, 1, 0)."},
      {"a size beyond 63 bits", 1, {{1 << 30, 1 << 30, 1 << 30}, {1, 1, 1}, {1, 1, 1}}, -1,
       StatusCode::Model_ShapeMismatched,
       "Failed to acquire a Buffer - no NPU buffer for seqlens_hwc[0] = (1073741824, 1073741824, 1073741824)."},
      {"a negative number of buffers", -1, {}, -1, StatusCode::Model_ShapeMismatched,
       "Failed to acquire a Buffer - a count of -1 buffers."},
      {"the allocator failing at the third buffer", 2, {}, 2, StatusCode::Driver_FailedToAllocateHostMemory, ""},
  };
  for (const Row& row : rows) {
    log.clear();
    allocator.allocations = 0;
    allocator.failAt = row.failAt;
    MemoryPool fresh(&allocator);
    StatusCode status = StatusCode::InternalError;
    const auto lists = acquireBufferss<TrackedBuffer>(fresh, d, row.count, row.seqlens, true, status);
    EXPECT_EQ(status, row.expected) << row.what;
    EXPECT_TRUE(lists.empty()) << row.what;
    EXPECT_EQ(fresh.freeBufferCount(), fresh.bufferCount()) << row.what << ": every buffer taken is back";
    if (row.failAt >= 0) {
      EXPECT_EQ(fresh.bufferCount(), 2u) << "the two buffers taken before the failure";
    }
    EXPECT_EQ(log.messages(err), row.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.message})
        << row.what;
  }

  // Without an allocator nothing can be had.
  MemoryPool empty;
  StatusCode status = StatusCode::InternalError;
  EXPECT_TRUE(acquireBufferss(empty, d, {}, false, status).empty());
  EXPECT_EQ(status, StatusCode::MemoryPool_AllocatorNotSet);
}

// Caller buffers wrapped for the cores: the lists keep their shape and their
// buffers, each with a status of its own, done for data that is ready and
// pending for data the cores are still to write.
TEST_F(BufferAllocation, TrackedWrappingKeepsTheListsAndGivesEachBufferItsStatus) {
  int8_t storage[4] = {};
  const std::vector<std::vector<Buffer>> lists = {{{storage, 1}, {storage + 1, 2}}, {}, {{nullptr, 16}}};
  for (const bool done : {true, false}) {
    const auto tracked = makeTrackedBuffers(lists, done);
    ASSERT_EQ(tracked.size(), lists.size());
    for (size_t i = 0; i < lists.size(); ++i) {
      ASSERT_EQ(tracked[i].size(), lists[i].size());
      for (size_t j = 0; j < lists[i].size(); ++j) {
        EXPECT_EQ(tracked[i][j].buffer.data, lists[i][j].data);
        EXPECT_EQ(tracked[i][j].buffer.size, lists[i][j].size);
        ASSERT_NE(tracked[i][j].status, nullptr);
        EXPECT_EQ(tracked[i][j].status->state, done ? BufferStatus::kDone : BufferStatus::kPending);
      }
    }
    EXPECT_NE(tracked[0][0].status, tracked[0][1].status) << "one status per buffer";
  }
}

}  // namespace
