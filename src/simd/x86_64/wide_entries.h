#pragma once

#include <immintrin.h>

#include <cstdint>

#include "simd/x86_64/channel_registers.h"

// The entries of the 256- and 512-bit levels, written once for every
// conversion. K is one conversion at one level:
//   K::kBlock                      elements per block;
//   K::Channels                    the register-held pattern of few channels;
//   K::streams(dst, begin, blockEnd, extra)
//                                  whether blocks [begin, blockEnd) stream;
//   K::blocks(stream, dst, src, begin, blockEnd, scale, extra)
//   K::window(stream, dst, src, blockEnd, scaleList, channels, extra)
//   K::repeating(stream, period, dst, src, blockEnd, pattern, extra)
//                                  the block loops (uniform, many channels,
//                                  few channels);
//   K::elements(dst, src, begin, end, scale, extra)
//   K::elementsHWC(dst, src, begin, end, scaleList, channels, extra)
//                                  the element-by-element remainders;
//   K::zeroPointsOf(extra)         the zero points the pattern holds, or null.
// `extra` is what a conversion needs besides: the plane offset of BInt16,
// the zero point (uniform) or the zero points (per channel) of int8. The
// block loops carry the level's instruction set behind K's plain calls; the
// entries here only choose, fence and finish element by element.
namespace quenlark::simd {

template <class K, class Dst, class Src, class Extra>
void rangeWide(Dst dst, Src src, int32_t begin, int32_t end, float scale, Extra extra) {
  const int32_t n = end - begin;
  const int32_t blockEnd = begin + (n - n % K::kBlock);
  const bool stream = K::streams(dst, begin, blockEnd, extra);
  K::blocks(stream, dst, src, begin, blockEnd, scale, extra);
  if (stream) _mm_sfence();
  K::elements(dst, src, blockEnd, end, scale, extra);
}

// Channel-major data: one range per channel run, extraOf(c) being what
// channel c needs besides its scale.
template <class K, class Dst, class Src, class ExtraOf>
void perChannelCHWWide(Dst dst, Src src, const float* scaleList, int32_t channels, int32_t count, ExtraOf extraOf) {
  if (count <= 0 || channels <= 0) return;
  const int32_t run = count / channels;
  for (int32_t c = 0; c < channels; ++c) rangeWide<K>(dst, src, c * run, (c + 1) * run, scaleList[c], extraOf(c));
}

// Channel-interleaved data: few channels keep their pattern in registers,
// and blocks then come in whole repetitions of it; more channels read a
// window of scales beside every block.
template <class K, class Dst, class Src, class Extra>
void perChannelHWCWide(Dst dst, Src src, const float* scaleList, int32_t channels, int32_t count, Extra extra) {
  if (count <= 0 || channels <= 0) return;
  const int period = K::Channels::period(channels);
  const int32_t step = period ? K::kBlock * repeatingBlocks(period) : K::kBlock;
  const int32_t blockEnd = count - count % step;
  const bool stream = K::streams(dst, 0, blockEnd, extra);
  if (period)
    K::repeating(stream, period, dst, src, blockEnd,
                 typename K::Channels(scaleList, K::zeroPointsOf(extra), channels), extra);
  else
    K::window(stream, dst, src, blockEnd, scaleList, channels, extra);
  if (stream) _mm_sfence();
  K::elementsHWC(dst, src, blockEnd, count, scaleList, channels, extra);
}

}  // namespace quenlark::simd
