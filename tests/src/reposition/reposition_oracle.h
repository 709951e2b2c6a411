#pragma once

// A naive, element-by-element model of repositioning for the tests: where
// each user element of a request lands in the NPU buffer, which NPU elements
// a conversion clears, and the value formulas of each data type. It is
// written from the layout formulas and knows nothing of runs except those a
// model file gives for layouts other than Default.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/fp16.h"
#include "reposition/buffer_descriptor.h"
#include "reposition/memory_format.h"
#include "reposition/reposition_index.h"

namespace rptest {

using namespace quenlark;

// What destinations hold before a conversion, so that bytes it should not
// write show.
inline constexpr uint8_t kMarker = 0x5a;

// One NPU geometry: BufferInfo's original, reshaped and NPU shapes as
// (height, width, channel), the channel block, the layout, and a request.
struct Geometry {
  const char* name;
  std::array<uint32_t, 3> original, reshaped, shape;
  int32_t sizePE;
  kpx::RepositionType type = kpx::RepositionType::Default;
  int32_t maxBatchDataSize = 0;
  std::array<int32_t, 3> seqlens{1, 1, 1};
  bool channelSeqLen = false;  // max_channel != 0: NPU channels rounded to sizePE
  // Runs of a layout other than Default, as the model file gives them for
  // the input direction (user offset, length, NPU offset).
  std::vector<std::array<int32_t, 3>> fileRuns{};
};

inline BufferInfo infoOf(const Geometry& g) {
  BufferInfo info;
  info.original_height = g.original[0];
  info.original_width = g.original[1];
  info.original_channel = g.original[2];
  info.reshaped_height = g.reshaped[0];
  info.reshaped_width = g.reshaped[1];
  info.reshaped_channel = g.reshaped[2];
  info.height = g.shape[0];
  info.width = g.shape[1];
  info.channel = g.shape[2];
  info.max_channel = g.channelSeqLen ? g.original[2] * 16 : 0;
  return info;
}

// The descriptor of the geometry for one direction, with its runs built the
// way the operation descriptor builds them.
inline BufferDescriptor describe(const Geometry& g, bool input, kpx::DataType npuType, const Scale& scale) {
  BufferDescriptor d;
  d.info = infoOf(g);
  d.scale = scale;
  d.repositionType = g.type;
  d.npuDataType = npuType;
  d.sizePE = g.sizePE;
  d.maxBatchDataSize = g.maxBatchDataSize;
  if (g.type == kpx::RepositionType::Default) {
    d.hwcIndices = calcHWC(d.info, g.sizePE, MemoryFormat::HWC, input);
    d.chwIndices = calcHWC(d.info, g.sizePE, MemoryFormat::CHW, input);
    const RunIndex runs = buildRunLengthIndex(d.hwcIndices, input);
    d.runSrcStarts = runs.runSrcStarts;
    d.runLengths = runs.runLengths;
    d.runDstStarts = runs.runDstStarts;
    d.runGroup = findRunGroup(d.runSrcStarts, d.runLengths, d.runDstStarts, input);
  } else {
    for (const auto& [user, length, npu] : g.fileRuns) {
      d.runSrcStarts.push_back(input ? user : npu);
      d.runLengths.push_back(length);
      d.runDstStarts.push_back(input ? npu : user);
    }
  }
  return d;
}

// The sizes of a request, from the size table of the layouts.
struct Sizes {
  int64_t hr, wr, cr, total, steps, userBlock, npuBlock, npuCount;

  explicit Sizes(const Geometry& g) {
    const auto& [sh, sw, sc] = g.seqlens;
    hr = int64_t{g.original[0]} * sh;
    wr = int64_t{g.original[1]} * sw;
    cr = int64_t{g.original[2]} * sc;
    total = hr * wr * cr;
    steps = int64_t{sh} * sw * sc;
    userBlock = int64_t{g.original[0]} * g.original[1] * g.original[2];
    npuBlock = int64_t{g.shape[0]} * g.shape[1] * g.shape[2];
    const int64_t rowPixels = g.maxBatchDataSize != 0 ? g.maxBatchDataSize : int64_t{sw} * g.shape[1];
    int64_t channels = int64_t{sc} * g.shape[2];
    if (g.channelSeqLen) channels = (channels + g.sizePE - 1) / g.sizePE * g.sizePE;
    npuCount = int64_t{sh} * g.shape[0] * rowPixels * channels;
  }
  // The request's element (h, w, c) in the user's order.
  int64_t userIndex(MemoryFormat f, int64_t h, int64_t w, int64_t c) const {
    return f == MemoryFormat::HWC ? (h * wr + w) * cr + c : c * hr * wr + h * wr + w;
  }
};

// The needsReposition rule, restated.
inline bool needsLayout(const Geometry& g, bool input) {
  if (static_cast<int>(g.type) > 1) return g.type != kpx::RepositionType::NPUReposition;
  const BufferDescriptor d = describe(g, input, kpx::DataType::Int8, {});
  const int64_t n = int64_t{g.original[0]} * g.original[1] * g.original[2];
  if (d.runLengths.empty() || d.runLengths[0] != n || d.runSrcStarts[0] != 0 || d.runDstStarts[0] != 0) return true;
  const bool steps = g.seqlens != std::array<int32_t, 3>{1, 1, 1};
  if (steps && n != int64_t{g.shape[0]} * g.shape[1] * g.shape[2]) return true;
  if (!input) return false;
  if (g.shape[2] == 1) return true;
  return int64_t{g.original[1]} * g.original[2] != int64_t{g.reshaped[1]} * g.reshaped[2];
}

// The Default index table's position of element i of one step (HWC order
// over the original shape).
inline int64_t defaultPosition(const Geometry& g, bool input, int64_t i) {
  const int64_t oH = g.original[0], oW = g.original[1], oC = g.original[2];
  const int64_t rH = g.reshaped[0], rW = g.reshaped[1], rC = g.reshaped[2];
  const int64_t width = g.shape[1], channel = g.shape[2], B = g.sizePE;
  const int64_t c = i % oC, w = i / oC % oW, h = i / (oW * oC);
  if (input && oC <= 3 && channel <= 3) return (h * width + w) * channel + c;
  if (oH * oW * oC == rH * rW * rC) {
    const int64_t rc = i % rC, rw = i / rC % rW, rh = i / (rW * rC);
    return rc / B * (rH * rW * B) + (rh * rW + rw) * B + rc % B;
  }
  if (rC > oC) return c + (rW * h + w * oC / rC) * B + w % (rC / oC) * oC;
  const int64_t m = (oC + rC - 1) / rC;
  return (rW * h + m * w) * B + c;
}

// Where user element e (HWC order over the request) goes in (comes from)
// the NPU buffer. layoutStage says whether the conversion lays the data out
// or moves it in HWC order.
inline int64_t npuPosition(const Geometry& g, const Sizes& s, bool input, bool layoutStage, int64_t e) {
  if (!layoutStage) return e;
  if (g.type == kpx::RepositionType::RuntimeSequential) {
    const int64_t B = g.sizePE, L = g.maxBatchDataSize != 0 ? g.maxBatchDataSize : s.wr;
    const int64_t c = e % s.cr, w = e / s.cr % s.wr, h = e / (s.wr * s.cr);
    return c / B * s.hr * L * B + (h * L + w) * B + c % B;
  }
  const int64_t step = e / s.userBlock, local = e % s.userBlock;
  if (g.type == kpx::RepositionType::Default) return step * s.npuBlock + defaultPosition(g, input, local);
  for (const auto& [user, length, npu] : g.fileRuns)
    if (local >= user && local < user + length) return step * s.npuBlock + npu + (local - user);
  return -1;
}

// How far from the start of the NPU buffer an input conversion clears what
// it does not write: the whole blocks of a zero-filled run layout, the whole
// extent of the sequential layout, nothing otherwise.
inline int64_t clearedExtent(const Geometry& g, const Sizes& s, bool layoutStage) {
  if (!layoutStage) return 0;
  if (g.type == kpx::RepositionType::RuntimeSequential) {
    const int64_t B = g.sizePE, L = g.maxBatchDataSize != 0 ? g.maxBatchDataSize : s.wr;
    return (s.cr + B - 1) / B * s.hr * L * B;
  }
  const bool zeroFill =
      g.shape[2] == 1 || int64_t{g.reshaped[1]} * g.reshaped[2] != int64_t{g.original[1]} * g.original[2];
  return zeroFill ? s.steps * s.npuBlock : 0;
}

// The data-type formulas.
inline int8_t quantizeInt8(float x, float scale, int zeroPoint) {
  const float r = std::floor(std::fmaf(x, scale, 0.5f));
  return static_cast<int8_t>(std::clamp(r + static_cast<float>(zeroPoint), -128.0f, 127.0f));
}
inline std::array<int8_t, 2> quantizeBInt16(float x, float scale) {
  const auto v = static_cast<int32_t>(std::clamp(std::floor(std::fmaf(x, scale, 0.5f)), -32768.0f, 32639.0f));
  const int32_t h = (v + 128) >> 8;
  return {static_cast<int8_t>(h), static_cast<int8_t>(v - 256 * h)};
}
inline float dequantizeInt8(int8_t x, float scale, int zeroPoint) {
  return static_cast<float>(x - zeroPoint) * scale;
}
inline float dequantizeBInt16(int8_t high, int8_t low, float scale) {
  return static_cast<float>(static_cast<int16_t>(256 * high + low)) * scale;
}
inline uint16_t toHalf(float x) {
  uint16_t h;
  convertFloat32ToFloat16(&h, &x, 1);
  return h;
}
inline float fromHalf(uint16_t h) {
  float x;
  convertFloat16ToFloat32(&x, &h, 1);
  return x;
}

// The scale and zero point of the request's channel c: a model carries them
// for its original channels only.
inline float scaleOf(const Scale& s, int64_t c, int64_t modelChannels) {
  return s.is_uniform ? s.scale : s.scale_list[static_cast<size_t>(c % modelChannels)];
}
inline int zeroPointOf(const Scale& s, int64_t c, int64_t modelChannels) {
  if (!s.is_asymmetric) return 0;
  return s.is_uniform ? s.zero_point : s.zero_points[static_cast<size_t>(c % modelChannels)];
}

}  // namespace rptest
