/*
 * Computes how many elements and bytes an NPU buffer needs, for given step counts or for the
 * largest request. The byte functions build on the element count, and its multiplications are
 * checked so that an oversized shape is reported as false.
 */
#include "reposition/npu_buffer_size.h"

#include <algorithm>

#include "reposition/detail/checked_math.h"

namespace quenlark {

bool npuElementCount(const BufferDescriptor& desc, int64_t sh, int64_t sw, int64_t sc, int64_t& count) {
  if (sh < 1 || sw < 1 || sc < 1) return false;
  const BufferInfo& info = desc.info;
  int64_t rows = 0, pixels = 0, channels = 0;
  if (!detail::mulChecked(info.height, sh, rows)) return false;
  if (desc.maxBatchDataSize < 0) return false;
  // A fixed row length replaces width x sw, so sw then has no effect beyond having to be positive.
  if (desc.maxBatchDataSize != 0) pixels = desc.maxBatchDataSize;
  else if (!detail::mulChecked(info.width, sw, pixels)) return false;
  if (!detail::mulChecked(info.channel, sc, channels)) return false;
  if (info.max_channel != 0) {
    if (desc.sizePE < 1) return false;
    // Rounds up to whole channel blocks: 3 channels with sizePE 8 give (3 + 7) / 8 * 8 = 8.
    channels = (channels + desc.sizePE - 1) / desc.sizePE * desc.sizePE;
  }
  int64_t rowElements = 0;
  return detail::mulChecked(rows, pixels, rowElements) && detail::mulChecked(rowElements, channels, count);
}

bool npuBufferBytes(const BufferDescriptor& desc, int64_t sh, int64_t sw, int64_t sc, uint64_t& bytes) {
  int64_t count = 0, total = 0;
  if (!npuElementCount(desc, sh, sw, sc, count) ||
      !detail::mulChecked(count, int64_t{npuElementBytes(desc.npuDataType)}, total))
    return false;
  // Set only on success; a failed count leaves bytes as the caller had it.
  bytes = static_cast<uint64_t>(total);
  return true;
}

int npuElementBytes(kpx::DataType type) {
  switch (type) {
    case kpx::DataType::Float32:
      return 4;
    case kpx::DataType::Float16:
    case kpx::DataType::BInt16:
      return 2;
    default:
      return 1;
  }
}

int64_t largestSteps(uint32_t largest, uint32_t original) {
  // Division rounds down: 512 over 128 gives 4 steps, while a largest of 0 is raised to 1.
  return original == 0 ? 1 : std::max<int64_t>(1, largest / original);
}

bool largestNpuBufferBytes(const BufferDescriptor& desc, uint64_t& bytes) {
  const BufferInfo& info = desc.info;
  return npuBufferBytes(desc, largestSteps(info.max_height, info.original_height),
                        largestSteps(info.max_width, info.original_width),
                        largestSteps(info.max_channel, info.original_channel), bytes);
}

}  // namespace quenlark
