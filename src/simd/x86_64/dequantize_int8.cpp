// int8 -> float32: out = float(x - z) * s. The difference is exact in
// integers, its conversion is exact, and the product is rounded once. The
// register-held loops of the wide levels subtract in integers, as the
// formula does: the integer units have spare issue slots there, while the
// conversion and a float subtraction would share the same two. The other
// loops subtract in float, which is just as exact for int8 values.
#include <immintrin.h>

#include <cstdint>

#include "simd/x86_64/channel_registers.h"
#include "simd/x86_64/channel_window.h"
#include "simd/x86_64/conversion_kernels.h"
#include "simd/x86_64/element_math.h"
#include "simd/x86_64/simd_target.h"
#include "simd/x86_64/streaming_stores.h"
#include "simd/x86_64/wide_entries.h"

namespace quenlark::simd {

namespace {

// Handles the elements that whole vector blocks leave over. begin and end index both arrays from
// their start, so a caller passes the full pointers plus a sub-range, and begin >= end does
// nothing. With x = -3, zero point 5 and scale 0.5 the result is (-3 - 5) * 0.5 = -4.0.
void dequantizeInt8Elements(float* dst, const int8_t* src, int32_t begin, int32_t end, float scale,
                            int32_t zeroPoint) {
  for (int32_t i = begin; i < end; ++i) dst[i] = dequantizeInt8Element(src[i], scale, zeroPoint);
}

// Interleaved layout: element i belongs to channel i % channels, so channels must be positive. A
// null zeroPoints stands for zero in every channel.
void dequantizeInt8ElementsHWC(float* dst, const int8_t* src, int32_t begin, int32_t end, const float* scaleList,
                               int32_t channels, const int8_t* zeroPoints) {
  // The division is done once; after that the channel advances by increment and wrap. For begin =
  // 32 and 3 channels the first element uses channel 2, the next channel 0.
  int32_t c = begin % channels;
  for (int32_t i = begin; i < end; ++i) {
    dst[i] = dequantizeInt8Element(src[i], scaleList[c], zeroPoints ? zeroPoints[c] : 0);
    if (++c == channels) c = 0;
  }
}

// ---- 128-bit: 16 elements per block ---------------------------------------

// Four int8 at p as int32 lanes.
ZK_INLINE_AVX2 __m128i load4x8(const int8_t* p) {
  int32_t bits;
  // memcpy reads exactly four bytes and asks nothing of p's alignment, so a block at the very end
  // of the input does not read past it. The widening that follows keeps the sign.
  __builtin_memcpy(&bits, p, 4);
  return _mm_cvtepi8_epi32(_mm_cvtsi32_si128(bits));
}

// zeroPoints: 16 values, or null.
ZK_INLINE_AVX2 void int8Block128(float* dst, const int8_t* src, const float* scales, const float* zeroPoints) {
  #pragma GCC unroll 4
  for (int k = 0; k < 16; k += 4) {
    __m128 x = _mm_cvtepi32_ps(load4x8(src + k));
    // Both operands are whole numbers and their difference stays within -255..255, which a float
    // holds exactly. The only rounding is therefore in the multiplication below, and the result
    // matches the scalar formula.
    if (zeroPoints) x = _mm_sub_ps(x, _mm_loadu_ps(zeroPoints + k));
    _mm_storeu_ps(dst + k, _mm_mul_ps(x, _mm_loadu_ps(scales + k)));
  }
}

// One scale and one zero point for all n elements. They are spread into 16-entry arrays so that
// the per-channel block kernel serves uniform data too.
ZK_INLINE_AVX2 void int8Range128(float* dst, const int8_t* src, int32_t n, float scale, int32_t zeroPoint) {
  float scales[16], zeroPoints[16];
  for (int k = 0; k < 16; ++k) {
    scales[k] = scale;
    zeroPoints[k] = static_cast<float>(zeroPoint);
  }
  // Whole blocks stop here and the scalar loop takes the rest: n = 37 gives blockEnd = 32 and
  // leaves elements 32 to 36. Below 16 elements blockEnd is 0 and everything is done by the scalar
  // loop.
  const int32_t blockEnd = n - n % 16;
  for (int32_t i = 0; i < blockEnd; i += 16) int8Block128(dst + i, src + i, scales, zeroPoints);
  dequantizeInt8Elements(dst, src, blockEnd, n, scale, zeroPoint);
}

// ---- 256-bit: 32 elements per block ---------------------------------------

ZK_INLINE_AVX2 __m256i load8x8(const int8_t* p) {
  // Loads only the low eight bytes, exactly what the eight int32 lanes need, so nothing beyond p +
  // 7 is touched.
  return _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// With kStream the store is non-temporal and p must lie on a 32-byte boundary, or the instruction
// faults. Without it any address will do.
template <bool kStream>
ZK_INLINE_AVX2 void storePs256(float* p, __m256 v) {
  if constexpr (kStream) _mm256_stream_ps(p, v);
  else _mm256_storeu_ps(p, v);
}

// Blocks [begin, end) whose vector k of every repetition of P vectors has
// scales s[k] and zero points z[k] (P = 1: uniform data): a vector of
// output costs one narrow load, the scales and zero points stay in
// registers. The end lies a whole number of repetitions after begin.
template <bool kStream, bool kZeroPoint, int P>
ZK_INLINE_AVX2 void int8Loop256(float* dst, const int8_t* src, int32_t begin, int32_t end, const __m256 (&s)[P],
                                const __m256i (&z)[P]) {
  // k % P restarts at zero with each pass of the outer loop, so kVectors has to be a multiple of
  // P. With P = 3, twelve vectors hold four full repetitions, whereas four vectors would end one
  // vector into the next and break the pattern at the seam.
  constexpr int kVectors = 4 * kRepeatingBlocks<P>;
  // There is no remainder handling: each pass writes 8 * kVectors floats, 96 for twelve vectors. A
  // range that is not a multiple of that would be overrun.
  for (int32_t i = begin; i < end; i += 8 * kVectors) {
    #pragma GCC unroll 12
    for (int k = 0; k < kVectors; ++k) {
      __m256i x = load8x8(src + i + 8 * k);
      // Subtracting after widening to int32 cannot wrap: the extremes are -128 - 127 = -255 and
      // 127 + 128 = 255. In 8 bits both would overflow.
      if constexpr (kZeroPoint) x = _mm256_sub_epi32(x, z[k % P]);
      storePs256<kStream>(dst + i + 8 * k, _mm256_mul_ps(_mm256_cvtepi32_ps(x), s[k % P]));
    }
  }
}

// ---- 512-bit: 64 elements per block ---------------------------------------

ZK_INLINE_AVX512 __m512i load16x8(const int8_t* p) {
  return _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The streaming form needs p on a 64-byte boundary here, twice the alignment of the 256-bit
// version.
template <bool kStream>
ZK_INLINE_AVX512 void storePs512(float* p, __m512 v) {
  if constexpr (kStream) _mm512_stream_ps(p, v);
  else _mm512_storeu_ps(p, v);
}

// As int8Loop256.
template <bool kStream, bool kZeroPoint, int P>
ZK_INLINE_AVX512 void int8Loop512(float* dst, const int8_t* src, int32_t begin, int32_t end, const __m512 (&s)[P],
                                  const __m512i (&z)[P]) {
  constexpr int kVectors = 4 * kRepeatingBlocks<P>;
  // A pass covers 16 * kVectors elements, 192 for twelve vectors, and end - begin must be a
  // multiple of it.
  for (int32_t i = begin; i < end; i += 16 * kVectors) {
    #pragma GCC unroll 12
    for (int k = 0; k < kVectors; ++k) {
      __m512i x = load16x8(src + i + 16 * k);
      if constexpr (kZeroPoint) x = _mm512_sub_epi32(x, z[k % P]);
      storePs512<kStream>(dst + i + 16 * k, _mm512_mul_ps(_mm512_cvtepi32_ps(x), s[k % P]));
    }
  }
}

// The loops of the two wide levels (see wide_entries.h). Aligned float
// outputs stream: the caller does not read them back at once.
template <int32_t kElements>
struct Int8Dequantizing : WideShape<kElements, sizeof(float), 1>, ZeroPointExtra {
  static void elements(float* dst, const int8_t* src, int32_t begin, int32_t end, float scale, int32_t zeroPoint) {
    dequantizeInt8Elements(dst, src, begin, end, scale, zeroPoint);
  }
  // Hands zeroPoints through unchanged, so null keeps its meaning of no zero points.
  static void elementsHWC(float* dst, const int8_t* src, int32_t begin, int32_t end, const float* scaleList,
                          int32_t channels, const int8_t* zeroPoints) {
    dequantizeInt8ElementsHWC(dst, src, begin, end, scaleList, channels, zeroPoints);
  }
};

// The 256-bit kernels, in three forms by where the factors live: blocks broadcasts a single scale,
// repeating keeps a short channel pattern in P registers, and window reloads scales from memory
// for each block of 32.
struct Wide256 : Int8Dequantizing<32> {
  using Channels = RepeatingChannels<8>;

  // zeroPoint takes effect only when kZeroPoint is true; with false it is ignored, so that choice
  // is right only for a zero point of 0. The one-element arrays make P = 1, and k % P then always
  // picks entry 0.
  template <bool kStream, bool kZeroPoint>
  ZK_TARGET_AVX2 static void blocks(float* dst, const int8_t* src, int32_t begin, int32_t end, float scale,
                                    int32_t zeroPoint) {
    const __m256 s[1] = {_mm256_set1_ps(scale)};
    const __m256i z[1] = {_mm256_set1_epi32(zeroPoint)};
    int8Loop256<kStream, kZeroPoint>(dst, src, begin, end, s, z);
  }
  // For channel lists not held in registers. The zero points are read from the window as floats,
  // hence the float subtraction here instead of the integer one in int8Loop256.
  template <bool kStream, bool kZeroPoint>
  ZK_TARGET_AVX2 static void window(float* dst, const int8_t* src, int32_t begin, int32_t end, const float* scaleList,
                                    int32_t channels, const int8_t* zeroPoints) {
    ChannelWindow<32> window(scaleList, zeroPoints, channels);
    // d must stay equal to i % channels, the channel of the block's first element. With 5 channels
    // and begin = 32 it starts at 2, and the next block, at element 64, needs 4.
    for (int32_t i = begin, d = begin % channels; i < end; i += 32, d = window.advance(d)) {
      const auto block = window.at(d);
      #pragma GCC unroll 4
      for (int k = 0; k < 32; k += 8) {
        __m256 x = _mm256_cvtepi32_ps(load8x8(src + i + k));
        if constexpr (kZeroPoint) x = _mm256_sub_ps(x, _mm256_loadu_ps(block.zeroPoints + k));
        storePs256<kStream>(dst + i + k, _mm256_mul_ps(x, _mm256_loadu_ps(block.scales + k)));
      }
    }
  }
  // Vector p of each repetition uses s[p] and z[p], so the pattern has to start at the channel of
  // element begin. Three channels over eight lanes line up again after 24 elements, which is P =
  // 3. The unnamed last parameter is not needed because the pattern carries the zero points.
  template <bool kStream, bool kZeroPoint, int P>
  ZK_TARGET_AVX2 static void repeating(float* dst, const int8_t* src, int32_t begin, int32_t end,
                                       const Channels& pattern, const int8_t*) {
    __m256 s[P];
    __m256i z[P];
    #pragma GCC unroll 8
    for (int p = 0; p < P; ++p) {
      s[p] = _mm256_loadu_ps(pattern.scalesOf(p));
      // The pattern stores zero points as floats while the loop subtracts integers. They are whole
      // int8 values, so converting them back is exact in any rounding mode.
      z[p] = _mm256_cvtps_epi32(_mm256_loadu_ps(pattern.zeroPointsOf(p)));
    }
    int8Loop256<kStream, kZeroPoint>(dst, src, begin, end, s, z);
  }
};

// The 512-bit counterpart of Wide256, with 16 lanes per vector and 64 elements per block.
struct Wide512 : Int8Dequantizing<64> {
  using Channels = RepeatingChannels<16>;

  template <bool kStream, bool kZeroPoint>
  ZK_TARGET_AVX512 static void blocks(float* dst, const int8_t* src, int32_t begin, int32_t end, float scale,
                                      int32_t zeroPoint) {
    const __m512 s[1] = {_mm512_set1_ps(scale)};
    const __m512i z[1] = {_mm512_set1_epi32(zeroPoint)};
    int8Loop512<kStream, kZeroPoint>(dst, src, begin, end, s, z);
  }
  template <bool kStream, bool kZeroPoint>
  ZK_TARGET_AVX512 static void window(float* dst, const int8_t* src, int32_t begin, int32_t end,
                                      const float* scaleList, int32_t channels, const int8_t* zeroPoints) {
    ChannelWindow<64> window(scaleList, zeroPoints, channels);
    // Same rule as in the 256-bit window: d is the channel of element i, now moved on by 64
    // elements per block. With 5 channels it goes 0, 4, 3, 2, 1 from element 0.
    for (int32_t i = begin, d = begin % channels; i < end; i += 64, d = window.advance(d)) {
      const auto block = window.at(d);
      #pragma GCC unroll 4
      for (int k = 0; k < 64; k += 16) {
        __m512 x = _mm512_cvtepi32_ps(load16x8(src + i + k));
        if constexpr (kZeroPoint) x = _mm512_sub_ps(x, _mm512_loadu_ps(block.zeroPoints + k));
        storePs512<kStream>(dst + i + k, _mm512_mul_ps(x, _mm512_loadu_ps(block.scales + k)));
      }
    }
  }
  // With 16 lanes, three channels repeat after 48 elements, again three vectors, so P = 3 covers
  // them here as well.
  template <bool kStream, bool kZeroPoint, int P>
  ZK_TARGET_AVX512 static void repeating(float* dst, const int8_t* src, int32_t begin, int32_t end,
                                         const Channels& pattern, const int8_t*) {
    __m512 s[P];
    __m512i z[P];
    #pragma GCC unroll 8
    for (int p = 0; p < P; ++p) {
      s[p] = _mm512_loadu_ps(pattern.scalesOf(p));
      z[p] = _mm512_cvtps_epi32(_mm512_loadu_ps(pattern.zeroPointsOf(p)));
    }
    int8Loop512<kStream, kZeroPoint>(dst, src, begin, end, s, z);
  }
};

// Planar layout, where each channel has one zero point for its whole run. The lambda looks it up
// per channel and does not touch zeroPoints when isAsymmetric is false, so the pointer may then be
// null.
template <class Level>
void int8PerChannelCHWWide(float* dst, const int8_t* src, const float* scaleList, int32_t channels, int32_t count,
                           const int8_t* zeroPoints, bool isAsymmetric) {
  perChannelCHWWide<Level>(dst, src, scaleList, channels, count,
                           [&](int32_t c) { return isAsymmetric ? int32_t{zeroPoints[c]} : 0; });
}

template <class Level>
void int8PerChannelHWCWide(float* dst, const int8_t* src, const float* scaleList, int32_t channels, int32_t count,
                           const int8_t* zeroPoints, bool isAsymmetric) {
  // The flag is folded into the pointer: from here on null means symmetric, the convention
  // dequantizeInt8ElementsHWC follows.
  perChannelHWCWide<Level>(dst, src, scaleList, channels, count, isAsymmetric ? zeroPoints : nullptr);
}

}  // namespace

// ---- entries ---------------------------------------------------------------

namespace sse2 {

ZK_TARGET_AVX2 void dequantizeFromInt8(float* dst, const int8_t* src, int32_t count, int8_t zeroPoint,
                                       bool isAsymmetric, float scale) {
  if (count <= 0) return;
  // For symmetric data the zeroPoint argument is ignored, whatever it holds.
  int8Range128(dst, src, count, scale, isAsymmetric ? zeroPoint : 0);
}

ZK_TARGET_AVX2 void dequantizeFromInt8PerChannelCHW(float* dst, const int8_t* src, const float* scaleList,
                                                    int32_t channels, int32_t count, const int8_t* zeroPoints,
                                                    bool isAsymmetric) {
  // The check on channels also protects the division below from a zero divisor.
  if (count <= 0 || channels <= 0) return;
  // count is the total over all channels and is expected to divide evenly: 12 elements in 3
  // channels give runs of 4, starting at 0, 4 and 8. Each run is split into blocks and remainder
  // by itself, so runs shorter than 16 are entirely scalar.
  const int32_t run = count / channels;
  for (int32_t c = 0; c < channels; ++c) {
    const int64_t start = static_cast<int64_t>(c) * run;
    int8Range128(dst + start, src + start, run, scaleList[c], isAsymmetric ? zeroPoints[c] : 0);
  }
}

ZK_TARGET_AVX2 void dequantizeFromInt8PerChannelHWC(float* dst, const int8_t* src, const float* scaleList,
                                                    int32_t channels, int32_t count, const int8_t* zeroPoints,
                                                    bool isAsymmetric) {
  if (count <= 0 || channels <= 0) return;
  const int8_t* zps = isAsymmetric ? zeroPoints : nullptr;
  ChannelWindow<16> window(scaleList, zps, channels);
  const int32_t blockEnd = count - count % 16;
  // Element 0 is channel 0. From then on d follows the first element of each block, so with 3
  // channels the second block starts at channel 16 % 3 = 1.
  int32_t d = 0;
  for (int32_t i = 0; i < blockEnd; i += 16) {
    const auto block = window.at(d);
    int8Block128(dst + i, src + i, block.scales, block.zeroPoints);
    d = window.advance(d);
  }
  // The remainder works out its own channel from blockEnd and does not depend on d. For 20
  // elements and 3 channels it covers 16 to 19, starting at channel 1.
  dequantizeInt8ElementsHWC(dst, src, blockEnd, count, scaleList, channels, zps);
}

}  // namespace sse2

namespace avx2 {

// Has no isAsymmetric flag, so symmetric callers must pass a zero point of 0. Note that zeroPoint
// sits between begin and end: all three are integers, and swapped arguments would convert
// silently.
ZK_TARGET_AVX2 void dequantizeFromInt8Range(float* dst, const int8_t* src, int32_t begin, int8_t zeroPoint, int32_t end,
                                            float scale) {
  rangeWide<Wide256>(dst, src, begin, end, scale, int32_t{zeroPoint});
}

ZK_TARGET_AVX2 void dequantizeFromInt8(float* dst, const int8_t* src, int32_t count, int8_t zeroPoint,
                                       bool isAsymmetric, float scale) {
  if (count <= 0) return;
  // The whole array is simply the range from 0 to count, with the zero point forced to 0 for
  // symmetric data.
  rangeWide<Wide256>(dst, src, 0, count, scale, isAsymmetric ? int32_t{zeroPoint} : 0);
}

ZK_TARGET_AVX2 void dequantizeFromInt8PerChannelCHW(float* dst, const int8_t* src, const float* scaleList,
                                                    int32_t channels, int32_t count, const int8_t* zeroPoints,
                                                    bool isAsymmetric) {
  int8PerChannelCHWWide<Wide256>(dst, src, scaleList, channels, count, zeroPoints, isAsymmetric);
}

ZK_TARGET_AVX2 void dequantizeFromInt8PerChannelHWC(float* dst, const int8_t* src, const float* scaleList,
                                                    int32_t channels, int32_t count, const int8_t* zeroPoints,
                                                    bool isAsymmetric) {
  int8PerChannelHWCWide<Wide256>(dst, src, scaleList, channels, count, zeroPoints, isAsymmetric);
}

}  // namespace avx2

namespace avx512 {

// Same argument order as the avx2 entry, zeroPoint between begin and end; keep the two signatures
// in step.
ZK_TARGET_AVX512 void dequantizeFromInt8Range(float* dst, const int8_t* src, int32_t begin, int8_t zeroPoint,
                                              int32_t end, float scale) {
  rangeWide<Wide512>(dst, src, begin, end, scale, int32_t{zeroPoint});
}

ZK_TARGET_AVX512 void dequantizeFromInt8(float* dst, const int8_t* src, int32_t count, int8_t zeroPoint,
                                         bool isAsymmetric, float scale) {
  if (count <= 0) return;
  rangeWide<Wide512>(dst, src, 0, count, scale, isAsymmetric ? int32_t{zeroPoint} : 0);
}

ZK_TARGET_AVX512 void dequantizeFromInt8PerChannelCHW(float* dst, const int8_t* src, const float* scaleList,
                                                      int32_t channels, int32_t count, const int8_t* zeroPoints,
                                                      bool isAsymmetric) {
  int8PerChannelCHWWide<Wide512>(dst, src, scaleList, channels, count, zeroPoints, isAsymmetric);
}

// zeroPoints is read only when isAsymmetric is set; otherwise the helper replaces it with null.
ZK_TARGET_AVX512 void dequantizeFromInt8PerChannelHWC(float* dst, const int8_t* src, const float* scaleList,
                                                      int32_t channels, int32_t count, const int8_t* zeroPoints,
                                                      bool isAsymmetric) {
  int8PerChannelHWCWide<Wide512>(dst, src, scaleList, channels, count, zeroPoints, isAsymmetric);
}

}  // namespace avx512

}  // namespace quenlark::simd
