#include "reposition/npu_buffer_size.h"

#include "reposition/detail/checked_math.h"

namespace quenlark {

bool npuElementCount(const BufferDescriptor& desc, int64_t sh, int64_t sw, int64_t sc, int64_t& count) {
  if (sh < 1 || sw < 1 || sc < 1) return false;
  const BufferInfo& info = desc.info;
  int64_t rows = 0, pixels = 0, channels = 0;
  if (!detail::mulChecked(info.height, sh, rows)) return false;
  if (desc.maxBatchDataSize < 0) return false;
  if (desc.maxBatchDataSize != 0) pixels = desc.maxBatchDataSize;
  else if (!detail::mulChecked(info.width, sw, pixels)) return false;
  if (!detail::mulChecked(info.channel, sc, channels)) return false;
  if (info.max_channel != 0) {
    if (desc.sizePE < 1) return false;
    channels = (channels + desc.sizePE - 1) / desc.sizePE * desc.sizePE;
  }
  int64_t rowElements = 0;
  return detail::mulChecked(rows, pixels, rowElements) && detail::mulChecked(rowElements, channels, count);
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

}  // namespace quenlark
