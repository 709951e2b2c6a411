// The entry points' choices and refusals: when a layout stage is needed,
// which NPU types each user type takes, sizes that cannot be served, scratch
// buffers and their reuse, the trace events, and the BInt16 plane distance.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "qcommon/tracer.h"
#include "reposition/npu_buffer_size.h"
#include "reposition/reposition.h"
#include "reposition_oracle.h"

namespace {

using namespace rptest;
using kpx::DataType;
using kpx::RepositionType;
using spdlog::level::err;


Scale uniform(float s) {
  Scale scale;
  scale.is_uniform = true;
  scale.scale = s;
  return scale;
}

// An input of 2 x 3 x 4 whose NPU rows are one pixel longer: a layout stage
// is needed in both directions.
const Geometry kPadded{"padded", {2, 3, 4}, {2, 4, 4}, {2, 4, 4}, 4};
// The same without padding: the data goes straight in.
const Geometry kPlain{"plain", {2, 3, 4}, {2, 3, 4}, {2, 3, 4}, 4};

bool untouched(const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes)
    if (b != kMarker) return false;
  return true;
}

TEST(RepositionEntryTest, NeedsRepositionFollowsTheLayout) {
  struct Row {
    Geometry g;
    bool input, output;
  };
  using RT = RepositionType;
  const std::vector<Row> rows = {
      {{"one run, no steps", {2, 3, 4}, {2, 3, 4}, {2, 3, 4}, 4}, false, false},
      {{"rows padded", {2, 3, 4}, {2, 4, 4}, {2, 4, 4}, 4}, true, true},
      {{"steps into equal blocks", {2, 3, 4}, {2, 3, 4}, {2, 3, 4}, 4, RT::Default, 0, {2, 1, 3}}, false, false},
      {{"steps into longer blocks", {1, 3, 4}, {1, 3, 4}, {1, 4, 4}, 4, RT::Default, 0, {2, 1, 1},
        false, {}},
       true,
       true},
      {{"one channel per pixel", {2, 3, 1}, {2, 3, 1}, {2, 3, 1}, 1}, true, false},
      {{"rows folded", {2, 4, 4}, {1, 8, 4}, {1, 8, 4}, 4}, true, false},
      {{"NPU order", {2, 3, 4}, {2, 3, 4}, {2, 3, 4}, 4, RT::NPUReposition, 0, {1, 1, 1}, false, {{0, 9, 0}}},
       false,
       false},
      {{"sequential", {1, 3, 4}, {1, 3, 4}, {1, 3, 4}, 4, RT::RuntimeSequential}, true, true},
      {{"efficient interleave", {1, 3, 4}, {1, 3, 4}, {1, 3, 4}, 4, RT::EfficientInterleave}, true, true},
      {{"efficient, one run", {1, 3, 4}, {1, 3, 4}, {1, 3, 4}, 4, RT::Efficient, 0, {1, 1, 1}, false, {{0, 12, 0}}},
       false,
       false},
      {{"efficient, no runs", {1, 3, 4}, {1, 3, 4}, {1, 3, 4}, 4, RT::Efficient}, true, true},
      // The whole block in one run, but moved: not the user's order.
      {{"efficient, one run at an offset", {1, 3, 4}, {1, 3, 4}, {1, 4, 4}, 4, RT::Efficient, 0, {1, 1, 1}, false,
        {{0, 12, 4}}},
       true,
       true},
  };
  for (const Row& row : rows) {
    for (const bool input : {true, false}) {
      const BufferDescriptor d = describe(row.g, input, DataType::Int8, uniform(1));
      EXPECT_EQ(needsReposition(d, input, row.g.seqlens), input ? row.input : row.output)
          << row.g.name << (input ? " input" : " output");
    }
  }
}

TEST(RepositionEntryTest, UserTypesTakeOnlyTheirNpuTypes) {
  zktest::LogCapture log;
  const float floats[24] = {};
  const uint8_t bytes[24] = {};
  for (const Geometry& g : {kPlain, kPadded}) {
    // float32 never goes to or comes from a Uint8 buffer, laid out or not.
    BufferDescriptor d = describe(g, true, DataType::Uint8, uniform(1));
    std::vector<uint8_t> npu(64, kMarker), user(24 * 4, kMarker);
    EXPECT_EQ(repositionFloatInput(npu.data(), floats, d, MemoryFormat::HWC, kUnitSeqlens),
              StatusCode::Model_InvalidNPUDtype);
    EXPECT_EQ(repositionFloatOutput(user.data(), npu.data(), d, MemoryFormat::HWC, kUnitSeqlens),
              StatusCode::Model_InvalidNPUDtype);
    EXPECT_EQ(log.count(err), 0u) << "refused without a log line";

    // uint8 only for Int8 and Uint8 buffers; only the input direction says so.
    d.npuDataType = DataType::Float16;
    EXPECT_EQ(repositionUintInput(npu.data(), bytes, d, MemoryFormat::CHW, kUnitSeqlens),
              StatusCode::Model_InvalidNPUDtype);
    d.npuDataType = DataType::Float32;
    EXPECT_EQ(repositionUintOutput(user.data(), npu.data(), d, MemoryFormat::HWC, kUnitSeqlens),
              StatusCode::Model_InvalidNPUDtype);
    EXPECT_EQ(log.messages(err),
              (std::vector<std::string>{"UINT8 input is supported only for INT8 or UINT8 NPU data types."}));
    EXPECT_TRUE(untouched(npu));
    EXPECT_TRUE(untouched(user));
    log.clear();
  }

  // uint8 u is the NPU's int8 u - 128, and back.
  const uint8_t in[4] = {0, 128, 255, 1};
  int8_t npu[4];
  uint8_t back[4];
  const Geometry g{"four bytes", {1, 1, 4}, {1, 1, 4}, {1, 1, 4}, 4};
  ASSERT_EQ(repositionUintInput(npu, in, describe(g, true, DataType::Int8, {}), MemoryFormat::HWC, kUnitSeqlens),
            StatusCode::OK);
  EXPECT_EQ(std::vector<int>(npu, npu + 4), (std::vector<int>{-128, 0, 127, -127}));
  ASSERT_EQ(repositionUintOutput(back, npu, describe(g, false, DataType::Int8, {}), MemoryFormat::HWC, kUnitSeqlens),
            StatusCode::OK);
  EXPECT_EQ(std::vector<int>(back, back + 4), (std::vector<int>{0, 128, 255, 1}));
}

// Sizes that cannot be served are refused before anything is written.
TEST(RepositionEntryTest, RefusesRequestsThatDoNotFit) {
  zktest::LogCapture log;
  std::vector<uint8_t> npu(4096, kMarker);
  const std::vector<float> user(4096, 1.0f);
  struct Row {
    const char* what;
    Geometry g;
    std::vector<int32_t> seqlens;
    StatusCode expected;
  };
  using RT = RepositionType;
  const std::vector<Row> rows = {
      {"a count of 0", kPadded, {1, 0, 1}, StatusCode::Model_ShapeMismatched},
      {"a negative count", kPadded, {1, 1, -2}, StatusCode::Model_ShapeMismatched},
      {"two counts", kPadded, {1, 1}, StatusCode::Model_ShapeMismatched},
      {"more than 2^31 elements", kPadded, {65536, 65536, 1}, StatusCode::Model_ShapeMismatched},
      // Steps of 12 elements into blocks of 16 in a buffer whose rows hold
      // only 2 pixels: the blocks would run past it.
      {"steps past the buffer", {"short rows", {1, 3, 4}, {1, 3, 4}, {1, 4, 4}, 4, RT::Default, 2}, {2, 1, 1},
       StatusCode::Model_ShapeMismatched},
      {"sequential rows longer than the NPU's",
       {"sequential", {1, 6, 4}, {1, 6, 4}, {1, 6, 4}, 4, RT::RuntimeSequential, 4}, {1, 1, 1},
       StatusCode::Model_ShapeMismatched},
      // The channel-blocked table reaches position 23 of an NPU block of
      // 2 x 4 x 1 elements.
      {"runs past the NPU block", {"runs outside", {2, 3, 4}, {2, 3, 4}, {2, 4, 1}, 4}, {1, 1, 1},
       StatusCode::Model_BrokenKPX},
  };
  for (const Row& row : rows) {
    log.clear();
    const BufferDescriptor d = describe(row.g, true, DataType::Int8, uniform(1));
    EXPECT_EQ(repositionFloatInput(npu.data(), user.data(), d, MemoryFormat::HWC, row.seqlens), row.expected)
        << row.what;
    EXPECT_EQ(log.count(err), 1u) << row.what;
    EXPECT_TRUE(untouched(npu)) << row.what;
    std::fill(npu.begin(), npu.end(), kMarker);
  }

  // A BInt16 routine told of planes a negative distance apart.
  log.clear();
  const BufferDescriptor d = describe(kPadded, true, DataType::BInt16, uniform(1));
  EXPECT_EQ(repositionBInt16Input(npu.data(), user.data(), d, MemoryFormat::HWC, -1, kUnitSeqlens),
            StatusCode::Model_ShapeMismatched);
  EXPECT_EQ(log.count(err), 1u);
  EXPECT_TRUE(untouched(npu));
}

// The low plane of a BInt16 buffer starts npuCount bytes after the high
// plane on every path, also where the blocks of a laid-out request end
// before that.
TEST(RepositionEntryTest, BInt16LowPlaneSitsAtTheNpuCount) {
  const Geometry g{"steps in long rows", {1, 2, 8}, {1, 2, 8}, {1, 2, 16}, 8, RepositionType::Default, 4, {2, 1, 1}};
  const BufferDescriptor d = describe(g, true, DataType::BInt16, uniform(1));
  int64_t npuCount = 0;
  ASSERT_TRUE(npuElementCount(d, 2, 1, 1, npuCount));
  ASSERT_EQ(npuCount, 2 * 4 * 16);
  ASSERT_LT(2 * 16 * 2, npuCount) << "the blocks end before the NPU count";
  std::vector<float> user(32);
  for (size_t i = 0; i < user.size(); ++i) user[i] = 200.0f + static_cast<float>(i);  // high byte 1, low byte varies
  std::vector<int8_t> npu(size_t(npuCount) * 2, 0x5a);
  ASSERT_EQ(repositionFloatInput(npu.data(), user.data(), d, MemoryFormat::HWC, g.seqlens), StatusCode::OK);
  // Element 0 of step 1 lies at NPU block 1 = element 32 of each plane.
  EXPECT_EQ(npu[32], 1);
  EXPECT_EQ(npu[size_t(npuCount) + 32], static_cast<int8_t>(216 - 256));
  EXPECT_EQ(npu[size_t(2 * 32) + 32], 0x5a) << "nothing where the spec's steps x block would put the low plane";

  // The per-type routine with a given distance reads the scratch planes
  // total elements apart and writes the NPU planes that far apart.
  std::vector<int8_t> planes(64);
  for (int i = 0; i < 32; ++i) {
    planes[size_t(i)] = static_cast<int8_t>(i);
    planes[size_t(32 + i)] = static_cast<int8_t>(-i);
  }
  std::vector<int8_t> routed(300, 0x5a);
  ASSERT_EQ(repositionBInt16Input(routed.data(), planes.data(), d, MemoryFormat::HWC, 150, g.seqlens),
            StatusCode::OK);
  EXPECT_EQ(routed[33], 17);
  EXPECT_EQ(routed[150 + 33], -17);
}

// Scratch buffers come from the process-wide pool, by exact size, and are
// back in it when the call returns; no scratch at all where the data goes
// straight.
TEST(RepositionEntryTest, ScratchBuffersAreReusedByExactSize) {
  MemoryPool& pool = getReposScratchPool();
  std::vector<float> user(4096, 0.5f);
  std::vector<uint8_t> npu(4096);
  auto convert = [&](const Geometry& g, std::vector<int32_t> seqlens) {
    const BufferDescriptor d = describe(g, true, DataType::Float32, uniform(1));
    ASSERT_EQ(repositionFloatInput(npu.data(), user.data(), d, MemoryFormat::HWC, seqlens), StatusCode::OK);
  };
  const size_t before = pool.bufferCount();
  convert(kPlain, {1, 1, 1});
  EXPECT_EQ(pool.bufferCount(), before) << "straight into the NPU buffer";
  // 2 x 3 x 4 float32: 96 bytes of scratch.
  convert(kPadded, {1, 1, 1});
  const size_t warm = pool.bufferCount();
  EXPECT_LE(warm, before + 1);
  for (int i = 0; i < 5; ++i) convert(kPadded, {1, 1, 1});
  EXPECT_EQ(pool.bufferCount(), warm) << "no scratch allocated after the first call of a shape";
  EXPECT_EQ(pool.freeBufferCount(), pool.bufferCount()) << "every scratch buffer is back";

  // uint8 data for an Int8 buffer takes total bytes of scratch: sizes one
  // byte apart (sizes no other test here uses) are two buffers, both kept.
  const size_t beforeBytes = pool.bufferCount();
  for (const uint32_t width : {101u, 102u, 101u, 102u}) {
    const Geometry g{"one channel", {1, width, 1}, {1, width, 1}, {1, width + 1, 1}, 4};
    const BufferDescriptor d = describe(g, true, DataType::Int8, {});
    ASSERT_EQ(repositionUintInput(npu.data(), user.data(), d, MemoryFormat::HWC, kUnitSeqlens), StatusCode::OK);
  }
  EXPECT_EQ(pool.bufferCount(), beforeBytes + 2);
}

// Where the pool cannot supply scratch, the conversion reports it instead of
// converting into memory it does not have. The process-wide pool gets an
// allocator that can be told to fail; it serves the other tests as the usual
// one does.
class SwitchableAllocator : public HostAllocator {
 public:
  StatusCode allocateHostMemory(void** buffer, uint64_t size) override {
    if (failing) return StatusCode::Driver_FailedToAllocateHostMemory;
    void* block = nullptr;
    if (posix_memalign(&block, 32, size) != 0) return StatusCode::Driver_FailedToAllocateHostMemory;
    *buffer = block;
    return StatusCode::OK;
  }
  StatusCode freeHostMemory(void* buffer) override {
    std::free(buffer);
    return StatusCode::OK;
  }
  bool failing = false;
};

TEST(RepositionEntryTest, ScratchShortageIsReported) {
  static auto* allocator = new SwitchableAllocator;  // outlives the pool
  getReposScratchPool().reset(allocator);
  allocator->failing = true;
  std::vector<float> user(64, 1.0f);
  std::vector<uint8_t> npu(256, kMarker);
  // BInt16 goes through a scratch buffer; a channel-major per-channel int8
  // input too.
  const BufferDescriptor bint16 = describe(kPadded, true, DataType::BInt16, uniform(1));
  EXPECT_EQ(repositionFloatInput(npu.data(), user.data(), bint16, MemoryFormat::HWC, kUnitSeqlens),
            StatusCode::Driver_FailedToAllocateHostMemory);
  EXPECT_EQ(repositionFloatOutput(user.data(), npu.data(), describe(kPadded, false, DataType::BInt16, uniform(1)),
                                  MemoryFormat::HWC, kUnitSeqlens),
            StatusCode::Driver_FailedToAllocateHostMemory);
  Scale channels;
  channels.scale_list = {0.5f, 1.0f, 2.0f, 4.0f};
  const BufferDescriptor perChannel = describe(kPadded, true, DataType::Int8, channels);
  EXPECT_EQ(repositionFloatInput(npu.data(), user.data(), perChannel, MemoryFormat::CHW, kUnitSeqlens),
            StatusCode::Driver_FailedToAllocateHostMemory);
  EXPECT_TRUE(untouched(npu));
  // Int8 with a uniform scale goes in one pass and needs no scratch buffer.
  const BufferDescriptor d = describe(kPadded, true, DataType::Int8, uniform(1));
  EXPECT_EQ(repositionFloatInput(npu.data(), user.data(), d, MemoryFormat::HWC, kUnitSeqlens), StatusCode::OK);
  allocator->failing = false;
  EXPECT_EQ(repositionFloatInput(npu.data(), user.data(), bint16, MemoryFormat::HWC, kUnitSeqlens), StatusCode::OK);
}

// A float input that is laid out records, inside "reposition input", first
// "scale input" and then "reposition acc input".
TEST(RepositionEntryTest, TraceEventsNestInOrder) {
  char path[] = "/tmp/zk_reposition_traceXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(qcommon::globalEventTracer.start(path));
  std::vector<float> user(24, 1.0f);
  std::vector<uint8_t> npu(64);
  const BufferDescriptor d = describe(kPadded, true, DataType::Int8, uniform(1));
  ASSERT_EQ(repositionFloatInput(npu.data(), user.data(), d, MemoryFormat::HWC, kUnitSeqlens), StatusCode::OK);
  qcommon::globalEventTracer.stop();
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  std::remove(path);
  std::vector<std::string> events;
  const std::string body = text.str();
  for (size_t at = body.find("\"name\":\""); at != std::string::npos; at = body.find("\"name\":\"", at + 1)) {
    const size_t start = at + 8, end = body.find('"', start);
    const size_t phase = body.find("\"ph\":\"", end) + 6;
    events.push_back(body.substr(start, end - start) + " " + body[phase]);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"reposition input B", "scale input B", "scale input E",
                                              "reposition acc input B", "reposition acc input E",
                                              "reposition input E"}));
}

// A layout without runs moves no user data: with zero fill the NPU block is
// cleared, otherwise nothing is written; reading it back writes nothing.
TEST(RepositionEntryTest, AnEmptyRunIndexMovesNothing) {
  const Geometry oneChannel{"no runs", {1, 4, 1}, {1, 4, 1}, {1, 8, 1}, 4, RepositionType::Efficient};
  const Geometry fourChannels{"no runs", {1, 4, 4}, {1, 4, 4}, {1, 4, 4}, 4, RepositionType::Efficient};
  const std::vector<int8_t> user(16, 3);
  std::vector<uint8_t> npu(16, kMarker);
  const BufferDescriptor cleared = describe(oneChannel, true, DataType::Int8, {});
  ASSERT_EQ(repositionInt8Input(npu.data(), user.data(), cleared, MemoryFormat::HWC, kUnitSeqlens), StatusCode::OK);
  EXPECT_EQ(std::vector<uint8_t>(npu.begin(), npu.begin() + 8), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(npu[8], kMarker);

  std::fill(npu.begin(), npu.end(), kMarker);
  ASSERT_EQ(repositionInt8Input(npu.data(), user.data(), describe(fourChannels, true, DataType::Int8, {}),
                                MemoryFormat::HWC, kUnitSeqlens),
            StatusCode::OK);
  EXPECT_TRUE(untouched(npu));
  std::vector<uint8_t> back(16, kMarker);
  ASSERT_EQ(repositionInt8Output(back.data(), npu.data(), describe(fourChannels, false, DataType::Int8, {}),
                                 MemoryFormat::HWC, kUnitSeqlens),
            StatusCode::OK);
  EXPECT_TRUE(untouched(back));
}

}  // namespace
