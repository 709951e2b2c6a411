#include "graph/npu_op_desc_bounds.h"

#include <algorithm>
#include <limits>

#include <spdlog/spdlog.h>

#include "base/int128.h"
#include "reposition/npu_buffer_size.h"
#include "reposition/reposition_index.h"

namespace quenlark {

namespace {

constexpr Int128 kInt64Max = std::numeric_limits<int64_t>::max();
// Sequential-normal areas pad their channels to a multiple of 64, whatever
// the channel block.
constexpr Int128 kSequentialChannelBlock = 64;

Int128 roundUp(Int128 value, Int128 block) { return block <= 0 ? value : (value + block - 1) / block * block; }

// The elements one step of a layout reaches for the original shape, where
// the layout alone places every element: the Default layout's tables and
// the sequential planes. -1 for the layouts whose NPU side the model
// compiler arranges (the runs of the file, or the NPU's own repositioning):
// their buffers may hold what that arrangement needs beyond the user's
// elements, which the file alone says.
Int128 layoutReach(const BufferDescriptor& desc, bool input) {
  const BufferInfo& info = desc.info;
  switch (desc.repositionType) {
    case kpx::RepositionType::Default:
      return reachedNpuElements(info, desc.sizePE, input);
    case kpx::RepositionType::RuntimeSequential:
      // Planes of sizePE channels, rows of the user's pixels (a longer row
      // length is bounded on its own).
      return roundUp(info.original_channel, desc.sizePE) * info.original_height * info.original_width;
    default:
      return -1;
  }
}

Int128 userElements(const BufferInfo& info) {
  return static_cast<Int128>(info.original_height) * info.original_width * info.original_channel;
}

}  // namespace

int64_t largestNpuStepElements(const BufferDescriptor& desc, kpx::IOType ioType, bool input) {
  const BufferInfo& info = desc.info;
  const Int128 row = static_cast<Int128>(info.width) * info.channel;
  // However a layout pads pixels, rows and planes, it gives a user element
  // no more than one whole channel block; where the layout places every
  // element, the buffer ends with the row that holds the last one it
  // reaches.
  Int128 step = userElements(info) * desc.sizePE;
  const Int128 reach = layoutReach(desc, input);
  if (reach >= 0) step = std::min(step, roundUp(reach, row));
  if (ioType == kpx::IOType::SequentialNormal) {
    const Int128 area = static_cast<Int128>(info.original_height) * info.original_width *
                        roundUp(info.original_channel, kSequentialChannelBlock);
    step = std::max(step, area);
  }
  return static_cast<int64_t>(std::min(step, kInt64Max));
}

StatusCode checkBufferCeiling(const BufferDescriptor& desc, kpx::IOType ioType, bool input, const char* name,
                              size_t index) {
  if (ioType == kpx::IOType::InNPU) return StatusCode::OK;
  const BufferInfo& info = desc.info;
  const Int128 largest = largestNpuStepElements(desc, ioType, input);
  const Int128 step = static_cast<Int128>(info.height) * info.width * info.channel;
  if (step > largest) {
    SPDLOG_ERROR(
        "{}[{}] shape ({}, {}, {}) holds {} elements a step, more than its layout needs for original shape ({}, {}, "
        "{}): {}.",
        name, index, info.height, info.width, info.channel, static_cast<int64_t>(step), info.original_height,
        info.original_width, info.original_channel, static_cast<int64_t>(largest));
    return StatusCode::Model_BrokenKPX;
  }
  // Rows of maxBatchDataSize pixels stand in for the shape's width, whatever
  // the request's width: no longer than the longest row a request brings.
  const Int128 longestRow = largest * largestSteps(info.max_width, info.original_width);
  const Int128 rows = static_cast<Int128>(info.height) * desc.maxBatchDataSize * info.channel;
  if (desc.maxBatchDataSize != 0 && rows > longestRow) {
    SPDLOG_ERROR(
        "{}[{}] max batch data size {} makes a step of {} x {} x {} elements, more than its layout needs for original "
        "shape ({}, {}, {}): {}.",
        name, index, desc.maxBatchDataSize, info.height, desc.maxBatchDataSize, info.channel, info.original_height,
        info.original_width, info.original_channel, static_cast<int64_t>(std::min(longestRow, kInt64Max)));
    return StatusCode::Model_BrokenKPX;
  }
  // What a request of one step moves, the fixed row length and the channels
  // a sequence length pads to whole blocks included. A request of more
  // steps moves each step's share no larger (the fixed rows do not grow
  // with the width, the padding is once per row), and brings each step's
  // user elements, so this bounds every request the buffer serves.
  int64_t elements = 0;
  const Int128 allowed = userElements(info) * kNpuBytesPerUserElement;
  const Int128 moved = npuElementCount(desc, 1, 1, 1, elements)
                           ? static_cast<Int128>(elements) * npuElementBytes(desc.npuDataType)
                           : kInt64Max + 1;
  if (moved > allowed) {
    const Int128 user = userElements(info);
    if (desc.maxBatchDataSize != 0) {
      SPDLOG_ERROR(
          "{}[{}] max batch data size {} makes a request of one step move {} bytes for {} user elements of original "
          "shape ({}, {}, {}), more than {} bytes each.",
          name, index, desc.maxBatchDataSize, static_cast<int64_t>(std::min(moved, kInt64Max)),
          static_cast<int64_t>(user), info.original_height, info.original_width, info.original_channel,
          kNpuBytesPerUserElement);
    } else {
      SPDLOG_ERROR(
          "{}[{}] shape ({}, {}, {}) makes a request of one step move {} bytes for {} user elements of original "
          "shape ({}, {}, {}), more than {} bytes each.",
          name, index, info.height, info.width, info.channel, static_cast<int64_t>(std::min(moved, kInt64Max)),
          static_cast<int64_t>(user), info.original_height, info.original_width, info.original_channel,
          kNpuBytesPerUserElement);
    }
    return StatusCode::Model_BrokenKPX;
  }
  return StatusCode::OK;
}

}  // namespace quenlark
