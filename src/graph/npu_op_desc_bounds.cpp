#include "graph/npu_op_desc_bounds.h"

#include <algorithm>
#include <limits>

#include <spdlog/spdlog.h>

#include "base/int128.h"
#include "reposition/reposition_index.h"

namespace quenlark {

namespace {

constexpr Int128 kInt64Max = std::numeric_limits<int64_t>::max();
// Sequential-normal areas pad their channels to a multiple of 64, whatever
// the channel block.
constexpr Int128 kSequentialChannelBlock = 64;

Int128 roundUp(Int128 value, Int128 block) { return block <= 0 ? value : (value + block - 1) / block * block; }

// Sequence steps along an axis at the largest request: 1 without a
// sequence length.
Int128 largestSteps(uint32_t largest, uint32_t original) {
  return original == 0 ? 1 : std::max<Int128>(1, largest / original);
}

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

}  // namespace

int64_t largestNpuStepElements(const BufferDescriptor& desc, kpx::IOType ioType, bool input) {
  const BufferInfo& info = desc.info;
  const Int128 userBlock = static_cast<Int128>(info.original_height) * info.original_width * info.original_channel;
  const Int128 row = static_cast<Int128>(info.width) * info.channel;
  // However a layout pads pixels, rows and planes, it gives a user element
  // no more than one whole channel block; where the layout places every
  // element, the buffer ends with the row that holds the last one it
  // reaches.
  Int128 step = userBlock * desc.sizePE;
  const Int128 reach = layoutReach(desc, input);
  if (reach >= 0) step = std::min(step, roundUp(reach, row));
  const Int128 stepsH = largestSteps(info.max_height, info.original_height);
  const Int128 stepsW = largestSteps(info.max_width, info.original_width);
  const Int128 stepsC = largestSteps(info.max_channel, info.original_channel);
  // A buffer of a sequence length may be sized for its largest request. The
  // step counts are each a 32-bit maximum over an original dimension, so
  // with the user elements below 2^31 the products stay far inside 128
  // bits.
  Int128 largest = step * stepsH * stepsW * stepsC;
  if (ioType == kpx::IOType::SequentialNormal) {
    const Int128 area = info.original_height * stepsH * info.original_width * stepsW *
                        roundUp(info.original_channel * stepsC, kSequentialChannelBlock);
    largest = std::max(largest, area);
  }
  return static_cast<int64_t>(std::min(largest, kInt64Max));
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
  // Rows of maxBatchDataSize pixels stand in for the shape's width.
  const Int128 rows = static_cast<Int128>(info.height) * desc.maxBatchDataSize * info.channel;
  if (desc.maxBatchDataSize != 0 && rows > largest) {
    SPDLOG_ERROR(
        "{}[{}] max batch data size {} makes a step of {} x {} x {} elements, more than its layout needs for original "
        "shape ({}, {}, {}): {}.",
        name, index, desc.maxBatchDataSize, info.height, desc.maxBatchDataSize, info.channel, info.original_height,
        info.original_width, info.original_channel, static_cast<int64_t>(largest));
    return StatusCode::Model_BrokenKPX;
  }
  return StatusCode::OK;
}

}  // namespace quenlark
