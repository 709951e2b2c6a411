#pragma once

#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include "simd/x86_64/channel_registers.h"
#include "simd/x86_64/streaming_stores.h"

// The entries of the 256- and 512-bit levels, written once for every
// conversion in either direction. L is one conversion at one width:
//   L::kBlock                       elements per block;
//   L::kAlign                       bytes a streaming store needs aligned;
//   L::kOutBytes, L::kOutPlanes     bytes per element of each output plane,
//                                   and the planes (two for BInt16 output);
//   L::outPlaneOffset(extra)        the distance between output planes;
//   L::kZeroPoints                  whether its loops have a form with zero
//                                   points and one without;
//   L::zeroPointOf(extra)           whether a uniform range applies one;
//   L::zeroPointsOf(extra)          the per-channel zero points, or null;
//   L::Channels                     the register-held pattern of few channels;
//   L::blocks<kStream, kZeroPoint>(dst, src, begin, end, scale, extra)
//   L::window<kStream, kZeroPoint>(dst, src, begin, end, scaleList, channels, extra)
//   L::repeating<kStream, kZeroPoint, P>(dst, src, begin, end, pattern, extra)
//                                   the block loops (uniform, many channels,
//                                   few channels) over elements [begin, end);
//   L::elements(dst, src, begin, end, scale, extra)
//   L::elementsHWC(dst, src, begin, end, scaleList, channels, extra)
//                                   the element-by-element head and tail.
// `extra` is what a conversion needs besides: the plane offset of BInt16,
// the zero point (uniform) or the zero points (per channel) of int8. The
// block loops carry the level's instruction set; these entries only choose
// their forms, place the blocks, fence, and do the rest element by element.
namespace quenlark::simd {

// The shape of a conversion's blocks and output at one width: blocks of as
// many elements as the registers have bytes (32 or 64), and a streaming
// store aligned to the register.
template <int32_t kElements, size_t kBytesOut, int kPlanesOut>
struct WideShape {
  static constexpr int32_t kBlock = kElements;
  static constexpr size_t kAlign = kElements;
  static constexpr size_t kOutBytes = kBytesOut;
  static constexpr int kOutPlanes = kPlanesOut;
};

// What the extra argument of an int8 conversion says: its zero point
// (uniform ranges) or zero points (per channel, null for none).
struct ZeroPointExtra {
  static constexpr bool kZeroPoints = true;
  static int64_t outPlaneOffset(int32_t) { return 0; }
  static int64_t outPlaneOffset(const int8_t*) { return 0; }
  static bool zeroPointOf(int32_t zeroPoint) { return zeroPoint != 0; }
  static const int8_t* zeroPointsOf(const int8_t* zeroPoints) { return zeroPoints; }
};

// That of a BInt16 conversion: the plane offset, which places the output's
// second plane when the output has two.
template <int kPlanesOut>
struct PlaneOffsetExtra {
  static constexpr bool kZeroPoints = false;
  static int64_t outPlaneOffset(int64_t planeOffset) { return kPlanesOut == 2 ? planeOffset : 0; }
  static bool zeroPointOf(int64_t) { return false; }
  static const int8_t* zeroPointsOf(int64_t) { return nullptr; }
};

// Calls f(stream, zeroPoint) with both as compile-time constants.
template <class L, class F>
void withLoopForm(bool stream, bool zeroPoint, F&& f) {
  auto withStream = [&](auto s) {
    if constexpr (L::kZeroPoints) {
      if (zeroPoint) return f(s, std::true_type{});
    }
    f(s, std::false_type{});
  };
  if (stream) withStream(std::true_type{});
  else withStream(std::false_type{});
}

template <class L, class Dst>
BlockSpan wideSpan(Dst dst, int64_t begin, int64_t end, int64_t step, int64_t planeOffset) {
  return blockSpan(dst + begin, begin, end, step, L::kOutBytes, L::kAlign, L::kOutPlanes, planeOffset);
}

template <class L, class Dst, class Src, class Extra>
void rangeWide(Dst dst, Src src, int32_t begin, int32_t end, float scale, Extra extra) {
  if (end <= begin) return;
  const BlockSpan span = wideSpan<L>(dst, begin, end, L::kBlock, L::outPlaneOffset(extra));
  const auto blocksBegin = static_cast<int32_t>(span.begin), blocksEnd = static_cast<int32_t>(span.end);
  L::elements(dst, src, begin, blocksBegin, scale, extra);
  withLoopForm<L>(span.stream, L::zeroPointOf(extra), [&](auto stream, auto zeroPoint) {
    L::template blocks<stream.value, zeroPoint.value>(dst, src, blocksBegin, blocksEnd, scale, extra);
  });
  if (span.stream) _mm_sfence();
  L::elements(dst, src, blocksEnd, end, scale, extra);
}

// Channel-major data: one range per channel run, extraOf(c) being what
// channel c needs besides its scale.
template <class L, class Dst, class Src, class ExtraOf>
void perChannelCHWWide(Dst dst, Src src, const float* scaleList, int32_t channels, int32_t count, ExtraOf extraOf) {
  if (count <= 0 || channels <= 0) return;
  const int32_t run = count / channels;
  for (int32_t c = 0; c < channels; ++c) rangeWide<L>(dst, src, c * run, (c + 1) * run, scaleList[c], extraOf(c));
}

// Channel-interleaved data: few channels keep their pattern in registers,
// and blocks then come in whole repetitions of it; more channels read a
// window of scales beside every block. Either starts at the channel of the
// first block, which a streaming head may have moved.
template <class L, class Dst, class Src, class Extra>
void perChannelHWCWide(Dst dst, Src src, const float* scaleList, int32_t channels, int32_t count, Extra extra) {
  if (count <= 0 || channels <= 0) return;
  const int period = L::Channels::period(channels);
  const int32_t step = period ? L::kBlock * repeatingBlocks(period) : L::kBlock;
  const BlockSpan span = wideSpan<L>(dst, 0, count, step, L::outPlaneOffset(extra));
  const auto blocksBegin = static_cast<int32_t>(span.begin), blocksEnd = static_cast<int32_t>(span.end);
  L::elementsHWC(dst, src, 0, blocksBegin, scaleList, channels, extra);
  const int8_t* zeroPoints = L::zeroPointsOf(extra);
  withLoopForm<L>(span.stream, zeroPoints != nullptr, [&](auto stream, auto zeroPoint) {
    constexpr bool kStream = stream.value, kZeroPoint = zeroPoint.value;
    if (!period) {
      L::template window<kStream, kZeroPoint>(dst, src, blocksBegin, blocksEnd, scaleList, channels, extra);
      return;
    }
    const typename L::Channels pattern(scaleList, zeroPoints, channels, blocksBegin % channels);
    if (period == 4) L::template repeating<kStream, kZeroPoint, 4>(dst, src, blocksBegin, blocksEnd, pattern, extra);
    else if (period == 3) L::template repeating<kStream, kZeroPoint, 3>(dst, src, blocksBegin, blocksEnd, pattern, extra);
    else L::template repeating<kStream, kZeroPoint, 8>(dst, src, blocksBegin, blocksEnd, pattern, extra);
  });
  if (span.stream) _mm_sfence();
  L::elementsHWC(dst, src, blocksEnd, count, scaleList, channels, extra);
}

}  // namespace quenlark::simd
