#pragma once

// What the layout stage and the one-pass conversions both read of a
// descriptor's layout: its run lists and the sequential layout's offsets.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <spdlog/spdlog.h>

#include "kpx/model.h"
#include "quenlark/status_code.h"
#include "reposition/buffer_descriptor.h"
#include "reposition/detail/reposition_geometry.h"

namespace quenlark::detail {

inline bool isSequential(const BufferDescriptor& desc) {
  return desc.repositionType == kpx::RepositionType::RuntimeSequential;
}

// The run lists, read as three arrays of one length.
struct Runs {
  const int32_t* src;
  const int32_t* length;
  const int32_t* dst;
  size_t count;

  explicit Runs(const BufferDescriptor& desc)
      : src(desc.runSrcStarts.data()),
        length(desc.runLengths.data()),
        dst(desc.runDstStarts.data()),
        count(std::min({desc.runSrcStarts.size(), desc.runLengths.size(), desc.runDstStarts.size()})) {}

  bool inside(size_t r, int64_t srcBlock, int64_t dstBlock) const {
    return runInside(src[r], length[r], dst[r], srcBlock, dstBlock);
  }
  static bool runInside(int32_t s, int32_t l, int32_t d, int64_t srcBlock, int64_t dstBlock) {
    return (s | l | d) >= 0 && int64_t{s} + l <= srcBlock && int64_t{d} + l <= dstBlock;
  }
};

// Model_BrokenKPX, logged, for run r that leaves its blocks.
inline StatusCode badRun(const Runs& runs, size_t r, int64_t srcBlock, int64_t dstBlock) {
  SPDLOG_ERROR("Reposition run {} (source {}, length {}, destination {}) lies outside blocks of {} and {} elements.",
               r, runs.src[r], runs.length[r], runs.dst[r], srcBlock, dstBlock);
  return StatusCode::Model_BrokenKPX;
}

// Calls f with the element width as a compile-time constant.
template <typename F>
auto byElementBytes(int elementBytes, F&& f) {
  switch (elementBytes) {
    case 4:
      return f(std::integral_constant<int, 4>{});
    case 2:
      return f(std::integral_constant<int, 2>{});
    default:
      return f(std::integral_constant<int, 1>{});
  }
}

// Offsets of the sequential layout, in elements.
struct SequentialLayout {
  int64_t block;      // channels per pixel slot
  int64_t rowPixels;  // L
  int64_t blocks;     // channel blocks, ceil(Cr / block)

  SequentialLayout(const BufferDescriptor& desc, const ReposGeometry& g)
      : block(desc.sizePE),
        rowPixels(desc.maxBatchDataSize != 0 ? desc.maxBatchDataSize : g.wr),
        blocks((g.cr + block - 1) / block) {}
};

}  // namespace quenlark::detail
