#include "reposition/reposition_index.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/int128.h"

namespace quenlark {

namespace {

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// Calls position(h, w, c) for every element of an H x W x K tensor in the
// element order of the format and stores the results in that order. Walking
// the coordinates in nested loops gives the same (h, w, c) as dividing each
// element index, without a division per element.
template <typename Position>
std::vector<int32_t> tabulate(int64_t H, int64_t W, int64_t K, MemoryFormat format, Position position) {
  std::vector<int32_t> table(static_cast<size_t>(H * W * K));
  int32_t* out = table.data();
  if (format == MemoryFormat::HWC) {
    for (int64_t h = 0; h < H; ++h)
      for (int64_t w = 0; w < W; ++w)
        for (int64_t c = 0; c < K; ++c) *out++ = static_cast<int32_t>(position(h, w, c));
  } else if (format == MemoryFormat::CHW) {
    for (int64_t c = 0; c < K; ++c)
      for (int64_t h = 0; h < H; ++h)
        for (int64_t w = 0; w < W; ++w) *out++ = static_cast<int32_t>(position(h, w, c));
  } else {
    // Every element keeps the coordinates of the one before it, and the
    // first has none to keep: all of them sit at (0, 0, 0).
    for (int32_t& entry : table) {
      SPDLOG_ERROR("Invalid MemoryFormat: 0x{:x}", static_cast<uint32_t>(format));
      entry = static_cast<int32_t>(position(0, 0, 0));
    }
  }
  return table;
}

bool isSmallChannelInput(const BufferInfo& info, bool input) {
  return input && info.original_channel <= 3 && info.channel <= 3;
}

struct Dims {
  int64_t oH, oW, oC, rH, rW, rC, width, channel;
  explicit Dims(const BufferInfo& info)
      : oH(info.original_height),
        oW(info.original_width),
        oC(info.original_channel),
        rH(info.reshaped_height),
        rW(info.reshaped_width),
        rC(info.reshaped_channel),
        width(info.width),
        channel(info.channel) {}
  bool equalCounts() const {
    return static_cast<Int128>(oH) * oW * oC == static_cast<Int128>(rH) * rW * rC;
  }
};

}  // namespace

std::vector<int32_t> calcReposIndicesDefaultBase(const BufferInfo& info, int32_t blockSize, MemoryFormat format) {
  const Dims d(info);
  const int64_t B = blockSize;
  if (d.equalCounts()) {
    // One plane per block of B channels, rH x rW pixel slots of B each. The
    // channel's share of the position is looked up, not divided out per
    // element.
    const int64_t plane = d.rH * d.rW * B;
    std::vector<int64_t> channelOffset(static_cast<size_t>(d.rC));
    for (int64_t c = 0; c < d.rC; ++c) channelOffset[static_cast<size_t>(c)] = (c / B) * plane + c % B;
    return tabulate(d.rH, d.rW, d.rC, format, [&](int64_t h, int64_t w, int64_t c) {
      return channelOffset[static_cast<size_t>(c)] + (h * d.rW + w) * B;
    });
  }
  if (d.rC > d.oC) {
    // k = rC / oC neighbouring user pixels of a row share one NPU pixel slot.
    const int64_t k = d.rC / d.oC;
    std::vector<int64_t> pixelOffset(static_cast<size_t>(d.oW));
    for (int64_t w = 0; w < d.oW; ++w) pixelOffset[static_cast<size_t>(w)] = (w * d.oC) / d.rC * B + (w % k) * d.oC;
    return tabulate(d.oH, d.oW, d.oC, format, [&](int64_t h, int64_t w, int64_t c) {
      return c + d.rW * h * B + pixelOffset[static_cast<size_t>(w)];
    });
  }
  // The channels of a user pixel spread over m consecutive NPU pixel slots.
  const int64_t m = (d.oC + d.rC - 1) / d.rC;
  return tabulate(d.oH, d.oW, d.oC, format,
                  [&](int64_t h, int64_t w, int64_t c) { return (d.rW * h + m * w) * B + c; });
}

std::vector<int32_t> calcHWC(const BufferInfo& info, int32_t blockSize, MemoryFormat format, bool input) {
  const Dims d(info);
  if (isSmallChannelInput(info, input)) {
    // Plain HWC on the NPU side, `width` pixels per row, `channel` per pixel.
    return tabulate(d.oH, d.oW, d.oC, format,
                    [&](int64_t h, int64_t w, int64_t c) { return (h * d.width + w) * d.channel + c; });
  }
  if (format == MemoryFormat::CHW && d.oC != d.rC) {
    // The reshape moves channels between pixels, so CHW order is the HWC
    // table read plane by plane.
    const std::vector<int32_t> hwc = calcReposIndicesDefaultBase(info, blockSize, MemoryFormat::HWC);
    const int64_t pixels = d.oH * d.oW;
    std::vector<int32_t> table(static_cast<size_t>(pixels * d.oC));
    int32_t* out = table.data();
    for (int64_t c = 0; c < d.oC; ++c)
      for (int64_t p = 0; p < pixels; ++p) *out++ = hwc[static_cast<size_t>(p * d.oC + c)];
    return table;
  }
  return calcReposIndicesDefaultBase(info, blockSize, format);
}

RunIndex buildRunLengthIndex(const std::vector<int32_t>& table, bool input) {
  RunIndex runs;
  if (table.empty()) return runs;
  auto close = [&](size_t start, size_t length) {
    const int32_t user = static_cast<int32_t>(start);
    const int32_t npu = table[start];
    runs.runSrcStarts.push_back(input ? user : npu);
    runs.runLengths.push_back(static_cast<int32_t>(length));
    runs.runDstStarts.push_back(input ? npu : user);
  };
  size_t start = 0;
  for (size_t j = 0; j + 1 < table.size(); ++j) {
    if (static_cast<int64_t>(table[j + 1]) - table[j] != 1) {
      close(start, j + 1 - start);
      start = j + 1;
    }
  }
  close(start, table.size() - start);
  return runs;
}

void buildIndexTables(BufferDescriptor& desc, bool input) {
  if (desc.refusesUserData) return;
  std::vector<int32_t> hwc = calcHWC(desc.info, desc.sizePE, MemoryFormat::HWC, input);
  std::vector<int32_t> chw = calcHWC(desc.info, desc.sizePE, MemoryFormat::CHW, input);
  RunIndex runs = buildRunLengthIndex(hwc, input);
  desc.hwcIndices = std::move(hwc);
  desc.chwIndices = std::move(chw);
  desc.runSrcStarts = std::move(runs.runSrcStarts);
  desc.runLengths = std::move(runs.runLengths);
  desc.runDstStarts = std::move(runs.runDstStarts);
  desc.runGroup = findRunGroup(desc.runSrcStarts, desc.runLengths, desc.runDstStarts, input);
}

RunGroup findRunGroup(const std::vector<int32_t>& srcStarts, const std::vector<int32_t>& lengths,
                      const std::vector<int32_t>& dstStarts, bool input) {
  const size_t count = lengths.size();
  if (count == 0 || srcStarts.size() != count || dstStarts.size() != count || lengths[0] <= 0) return {};
  const std::vector<int32_t>& user = input ? srcStarts : dstStarts;
  const std::vector<int32_t>& npu = input ? dstStarts : srcStarts;
  const int64_t length = lengths[0], runs = static_cast<int64_t>(count);
  auto follows = [&](int64_t planes, int64_t rowStride, int64_t planeStride) {
    for (int64_t j = 0; j < runs; ++j) {
      const auto r = static_cast<size_t>(j);
      if (lengths[r] != length || user[r] != j * length || npu[r] != j % planes * planeStride + j / planes * rowStride)
        return false;
    }
    return true;
  };
  // Rows of one plane; else channel blocks, the second pixel's first slot
  // right after the first pixel's.
  int64_t planes = 1, rowStride = count > 1 ? int64_t{npu[1]} - npu[0] : length, planeStride = 0;
  if (rowStride < length || !follows(planes, rowStride, planeStride)) {
    planes = 0;
    for (size_t j = 1; j < count && planes == 0; ++j)
      if (npu[j] == length) planes = static_cast<int64_t>(j);
    if (planes < 2 || runs % planes != 0) return {};
    rowStride = length;
    planeStride = runs / planes * length;
    if (!follows(planes, rowStride, planeStride)) return {};
  }
  RunGroup group;
  group.pixels = static_cast<int32_t>(runs / planes);
  group.planes = static_cast<int32_t>(planes);
  group.length = static_cast<int32_t>(length);
  group.rowStride = static_cast<int32_t>(rowStride);
  group.planeStride = static_cast<int32_t>(planeStride);
  return group;
}

namespace {

// a x b x c when it stays within int32, else -1.
int64_t product32(int64_t a, int64_t b, int64_t c) {
  const Int128 p = static_cast<Int128>(a) * b * c;
  return p > kInt32Max ? -1 : static_cast<int64_t>(p);
}

bool positiveInt32(int64_t value) { return value >= 1 && value <= kInt32Max; }

// One past the furthest position of the table, computed wide.
Int128 positionBound(const Dims& d, int64_t B, bool smallChannel) {
  using W = Int128;
  // Every coefficient is positive: the last coordinates reach furthest.
  if (smallChannel) return ((W(d.oH) - 1) * d.width + d.oW - 1) * d.channel + d.oC;
  if (d.equalCounts()) {
    // The last channel's block is the furthest plane, its last pixel slot
    // the furthest there; a slot holds only the channels the block has.
    const W pixels = W(d.rH) * d.rW;
    return (W(d.rC) - 1) / B * pixels * B + (pixels - 1) * B + (d.rC - 1) % B + 1;
  }
  if (d.rC > d.oC) {
    // A pixel's offset grows with its slot and its place in the slot, and
    // the place starts again every k pixels: the furthest pixel is the
    // last, or the last before the place starts again, or the last before
    // the slot moves on for the final time. (A pixel k places further on
    // lies no nearer, so only the last k pixels count, and among them the
    // slot moves on once at most.)
    const W k = d.rC / d.oC;
    const auto offset = [&](W w) { return w * d.oC / d.rC * B + w % k * d.oC; };
    W furthest = offset(W(d.oW) - 1);
    const W beforeRestart = W(d.oW) / k * k - 1;
    if (beforeRestart >= 0) furthest = std::max(furthest, offset(beforeRestart));
    const W lastSlot = (W(d.oW) - 1) * d.oC / d.rC;
    const W firstOfLastSlot = (lastSlot * d.rC + d.oC - 1) / d.oC;
    if (firstOfLastSlot >= 1) furthest = std::max(furthest, offset(firstOfLastSlot - 1));
    return W(d.rW) * (d.oH - 1) * B + furthest + d.oC;
  }
  const int64_t m = (d.oC + d.rC - 1) / d.rC;
  return (W(d.rW) * (d.oH - 1) + W(m) * (d.oW - 1)) * B + d.oC;
}

}  // namespace

std::string checkIndexGeometry(const BufferInfo& info, int32_t blockSize, bool input) {
  const Dims d(info);
  if (!positiveInt32(d.oH) || !positiveInt32(d.oW) || !positiveInt32(d.oC))
    return fmt::format("original shape ({}, {}, {}) has a dimension that is not positive", d.oH, d.oW, d.oC);
  if (product32(d.oH, d.oW, d.oC) < 0)
    return fmt::format("original shape ({}, {}, {}) holds more than {} elements", d.oH, d.oW, d.oC, kInt32Max);
  const bool smallChannel = isSmallChannelInput(info, input);
  if (!smallChannel) {
    if (blockSize < 1) return fmt::format("channel block {} is not positive", blockSize);
    if (!positiveInt32(d.rH) || !positiveInt32(d.rW) || !positiveInt32(d.rC))
      return fmt::format("reshaped shape ({}, {}, {}) has a dimension that is not positive", d.rH, d.rW, d.rC);
  }
  if (positionBound(d, blockSize, smallChannel) > static_cast<Int128>(kInt32Max) + 1)
    return "its NPU positions do not fit in 32 bits";
  return {};
}

int64_t reachedNpuElements(const BufferInfo& info, int32_t blockSize, bool input) {
  const Dims d(info);
  return static_cast<int64_t>(positionBound(d, blockSize, isSmallChannelInput(info, input)));
}

bool isOneRun(const BufferInfo& info, int32_t blockSize, bool input) {
  const Dims d(info);
  const Int128 B = blockSize;
  // Each axis of more than one element must step by what the axes inside
  // it hold, as a dense tensor's do.
  const auto rowsFollow = [&](Int128 rowStride) { return d.oH == 1 || rowStride == Int128(d.oW) * d.oC; };
  if (isSmallChannelInput(info, input))
    return (d.oW == 1 || d.channel == d.oC) && rowsFollow(Int128(d.width) * d.channel);
  if (d.equalCounts()) {
    // Pixel slots of B channels, a plane per block of them.
    return Int128(d.rH) * d.rW == 1 || d.rC == B;
  }
  if (d.rC > d.oC) {
    // The first k pixels of a row fill one slot in order; a second slot
    // follows them only when they fill it whole.
    const int64_t k = d.rC / d.oC;
    return (d.oW <= k || (Int128(k) * d.oC == d.rC && d.rC == B)) && rowsFollow(Int128(d.rW) * B);
  }
  const int64_t m = (d.oC + d.rC - 1) / d.rC;
  return (d.oW == 1 || Int128(m) * B == d.oC) && rowsFollow(Int128(d.rW) * B);
}

std::string checkRunIndex(const RunIndex& runs, int64_t srcSize, int64_t dstSize) {
  const size_t n = runs.runLengths.size();
  if (runs.runSrcStarts.size() != n || runs.runDstStarts.size() != n)
    return fmt::format("run lists of different lengths ({}, {}, {})", runs.runSrcStarts.size(), n,
                       runs.runDstStarts.size());
  for (size_t r = 0; r < n; ++r) {
    const int64_t src = runs.runSrcStarts[r], length = runs.runLengths[r], dst = runs.runDstStarts[r];
    if (src < 0 || length < 0 || dst < 0 || src + length > srcSize || dst + length > dstSize)
      return fmt::format("run {} (source {}, length {}, destination {}) lies outside blocks of {} and {} elements", r,
                         src, length, dst, srcSize, dstSize);
  }
  return {};
}

int64_t placedUserElements(const RunIndex& runs, bool input) {
  const std::vector<int32_t>& starts = input ? runs.runSrcStarts : runs.runDstStarts;
  std::vector<std::pair<int64_t, int64_t>> spans;
  spans.reserve(runs.runLengths.size());
  for (size_t r = 0; r < runs.runLengths.size(); ++r)
    if (runs.runLengths[r] > 0) spans.emplace_back(starts[r], int64_t{starts[r]} + runs.runLengths[r]);
  std::sort(spans.begin(), spans.end());
  int64_t placed = 0, end = 0;
  for (const auto& [begin, stop] : spans) {
    if (stop <= end) continue;
    placed += stop - std::max(begin, end);
    end = stop;
  }
  return placed;
}

}  // namespace quenlark
