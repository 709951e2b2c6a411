/*
 * Works out the sizes of one repositioning request and refuses requests that cannot be converted.
 * makeReposGeometry comes first: it scales the user shape by the sequence counts and fills a
 * ReposGeometry with the request's dimensions, step count and block sizes. checkNpuBufferFits then
 * compares what a conversion would reach with the NPU element count stored there. zeroFillsRuns
 * needs the descriptor alone.
 */
#include "reposition/detail/reposition_geometry.h"

#include <limits>

#include <spdlog/spdlog.h>

#include "reposition/detail/checked_math.h"
#include "reposition/npu_buffer_size.h"
#include "reposition/reposition.h"

namespace quenlark::detail {

namespace {

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

}  // namespace

// On a refusal g may be partly filled, so it is usable only after OK. For a 2 x 3 x 4 step with
// counts (2, 1, 1), hr is 4, total 48, steps 2 and userBlock 24.
StatusCode makeReposGeometry(const BufferDescriptor& desc, MemoryFormat format, SeqlensHwc seqlens,
                             ReposGeometry& g) {
  if (seqlens.size() != 3 || seqlens[0] < 1 || seqlens[1] < 1 || seqlens[2] < 1) {
    SPDLOG_ERROR("seqlens_hwc must be three positive counts (got {} values: {}, {}, {}).", seqlens.size(),
                 seqlens.size() > 0 ? seqlens[0] : 0, seqlens.size() > 1 ? seqlens[1] : 0,
                 seqlens.size() > 2 ? seqlens[2] : 0);
    return StatusCode::Model_ShapeMismatched;
  }
  // The roads refuse such a buffer before they allocate for the request;
  // the conversion itself never places what its layout leaves out.
  if (const StatusCode layout = checkUserLayout(desc); layout != StatusCode::OK) return layout;
  const BufferInfo& info = desc.info;
  const int64_t sh = seqlens[0], sw = seqlens[1], sc = seqlens[2];
  // Each factor is below 2^32, so the three dimensions cannot overflow.
  g.hr = int64_t{info.original_height} * sh;
  g.wr = int64_t{info.original_width} * sw;
  g.cr = int64_t{info.original_channel} * sc;
  g.sc = sc;
  int64_t plane = 0;
  // Each dimension is tested by itself too, because a zero in another would hide it in the
  // product; interleave and deinterleave narrow all three to int32.
  if (g.hr > kInt32Max || g.wr > kInt32Max || g.cr > kInt32Max || !mulChecked(g.hr, g.wr, plane) ||
      !mulChecked(plane, g.cr, g.total) || g.total > kInt32Max) {
    SPDLOG_ERROR("A request of {} x {} x {} user elements exceeds {} elements.", g.hr, g.wr, g.cr, kInt32Max);
    return StatusCode::Model_ShapeMismatched;
  }
  int64_t stepsHw = 0, npuPlane = 0;
  g.userBlock = int64_t{info.original_height} * info.original_width * info.original_channel;  // <= total
  if (!mulChecked(sh, sw, stepsHw) || !mulChecked(stepsHw, sc, g.steps) ||
      !mulChecked(int64_t{info.height}, int64_t{info.width}, npuPlane) ||
      !mulChecked(npuPlane, int64_t{info.channel}, g.npuBlock) ||
      !npuElementCount(desc, sh, sw, sc, g.npuCount)) {
    SPDLOG_ERROR("The NPU buffer for counts ({}, {}, {}) of an NPU block of {} x {} x {} exceeds 63 bits.", sh, sw,
                 sc, info.height, info.width, info.channel);
    return StatusCode::Model_ShapeMismatched;
  }
  g.chw = format == MemoryFormat::CHW;
  // With one channel, or a single pixel (total equal to cr), CHW and HWC order the elements alike.
  g.interleave = g.chw && g.cr != 1 && g.total != g.cr;
  return StatusCode::OK;
}

// Outside the layout stage the buffer must hold just the user elements; within it, padding counts
// too.
StatusCode checkNpuBufferFits(const BufferDescriptor& desc, const ReposGeometry& g, bool layoutStage) {
  int64_t need = g.total;
  if (layoutStage && desc.repositionType == kpx::RepositionType::RuntimeSequential) {
    const int64_t block = desc.sizePE;
    const int64_t rowPixels = desc.maxBatchDataSize != 0 ? desc.maxBatchDataSize : g.wr;
    if (block < 1) {
      SPDLOG_ERROR("The channel block {} of a sequential layout is not positive.", block);
      return StatusCode::Model_ShapeMismatched;
    }
    if (rowPixels < g.wr) {
      SPDLOG_ERROR("Rows of {} pixels do not fit in NPU rows of {} pixels.", g.wr, rowPixels);
      return StatusCode::Model_ShapeMismatched;
    }
    // Rounded up, since a partly filled last block still takes full slots: 5 channels in blocks of
    // 4 make 2 blocks, so 2 rows of 3 pixels need 2 x 2 x 3 x 4 = 48 elements for 30 user
    // elements.
    const int64_t blocks = (g.cr + block - 1) / block;
    int64_t rows = 0, pixels = 0;
    if (!mulChecked(blocks, g.hr, rows) || !mulChecked(rows, rowPixels, pixels) || !mulChecked(pixels, block, need))
      need = std::numeric_limits<int64_t>::max();
  } else if (layoutStage && !mulChecked(g.steps, g.npuBlock, need)) {
    need = std::numeric_limits<int64_t>::max();
  }
  if (need > g.npuCount) {
    SPDLOG_ERROR("The conversion reaches {} NPU elements, but the NPU buffer holds {}.", need, g.npuCount);
    return StatusCode::Model_ShapeMismatched;
  }
  return StatusCode::OK;
}

// True for one NPU channel, or when the reshape changes the elements per row: 6 x 4 into 3 x 8
// keeps 24, into 3 x 16 does not.
bool zeroFillsRuns(const BufferDescriptor& desc) {
  const BufferInfo& info = desc.info;
  return info.channel == 1 || uint64_t{info.reshaped_width} * info.reshaped_channel !=
                                  uint64_t{info.original_width} * info.original_channel;
}

}  // namespace quenlark::detail
