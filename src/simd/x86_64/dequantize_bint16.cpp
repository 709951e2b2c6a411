// BInt16 -> float32: v = 256 h + l wrapped to 16 bits (h from the high
// plane, l from the low plane planeOffset bytes later, both signed), then
// out = float(v) * s. No zero point applies.
#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "simd/x86_64/channel_registers.h"
#include "simd/x86_64/channel_window.h"
#include "simd/x86_64/conversion_kernels.h"
#include "simd/x86_64/element_math.h"
#include "simd/x86_64/simd_level.h"
#include "simd/x86_64/simd_target.h"
#include "simd/x86_64/streaming_stores.h"
#include "simd/x86_64/wide_entries.h"

namespace quenlark::simd {

namespace {

void dequantizeBInt16Elements(float* dst, const int8_t* src, int32_t begin, int32_t end, int64_t planeOffset,
                              float scale) {
  for (int32_t i = begin; i < end; ++i) dst[i] = dequantizeBInt16Element(src[i], src[planeOffset + i], scale);
}

void dequantizeBInt16ElementsHWC(float* dst, const int8_t* src, int32_t begin, int32_t end, int64_t planeOffset,
                                 const float* scaleList, int32_t channels) {
  int32_t c = begin % channels;
  for (int32_t i = begin; i < end; ++i) {
    dst[i] = dequantizeBInt16Element(src[i], src[planeOffset + i], scaleList[c]);
    if (++c == channels) c = 0;
  }
}

// ---- 128-bit: 16 elements per block ---------------------------------------

// 16 int16 values (two vectors of 8) from 16 high and 16 low bytes; the
// 16-bit add wraps like the element formula.
ZK_INLINE_AVX2 void bint16Values128(const int8_t* high, const int8_t* low, __m128i* v0, __m128i* v1) {
  const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(high));
  const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(low));
  *v0 = _mm_add_epi16(_mm_slli_epi16(_mm_cvtepi8_epi16(h), 8), _mm_cvtepi8_epi16(l));
  *v1 = _mm_add_epi16(_mm_slli_epi16(_mm_cvtepi8_epi16(_mm_srli_si128(h, 8)), 8),
                      _mm_cvtepi8_epi16(_mm_srli_si128(l, 8)));
}

ZK_INLINE_AVX2 void bint16Block128(float* dst, const int8_t* high, const int8_t* low, const float* scales) {
  __m128i v0, v1;
  bint16Values128(high, low, &v0, &v1);
  const __m128i parts[4] = {_mm_cvtepi16_epi32(v0), _mm_cvtepi16_epi32(_mm_srli_si128(v0, 8)),
                            _mm_cvtepi16_epi32(v1), _mm_cvtepi16_epi32(_mm_srli_si128(v1, 8))};
  #pragma GCC unroll 4
  for (int k = 0; k < 4; ++k)
    _mm_storeu_ps(dst + 4 * k, _mm_mul_ps(_mm_cvtepi32_ps(parts[k]), _mm_loadu_ps(scales + 4 * k)));
}

ZK_INLINE_AVX2 void bint16Range128(float* dst, const int8_t* src, int32_t begin, int32_t end, int64_t planeOffset,
                                   float scale) {
  float scales[16];
  for (float& s : scales) s = scale;
  const int32_t n = end - begin;
  const int32_t blockEnd = begin + (n - n % 16);
  for (int32_t i = begin; i < blockEnd; i += 16) bint16Block128(dst + i, src + i, src + planeOffset + i, scales);
  dequantizeBInt16Elements(dst, src, blockEnd, end, planeOffset, scale);
}

// A scale s the loops may apply as s / 2^16 to the value times 2^16: both
// are exact (the value has 16 bits, the factor is a power of two), so the
// product rounds the same exact number v s once, as float(v) * s does,
// whenever s / 2^16 is itself exact: every scale but those below about
// 2^-110, and zero, infinities and NaN (whose payload both keep).
inline bool scalesDownExactly(float s) {
  return std::isnan(s) || (s * 0x1p-16f) * 0x1p16f == s;
}

// Whether every one of the count scales does.
inline bool allScaleDownExactly(const float* scales, int count) {
  for (int i = 0; i < count; ++i)
    if (!scalesDownExactly(scales[i])) return false;
  return true;
}

// ---- 256-bit: 32 elements per block ---------------------------------------

template <bool kStream>
ZK_INLINE_AVX2 void storePs256(float* p, __m256 v) {
  if constexpr (kStream) _mm256_stream_ps(p, v);
  else _mm256_storeu_ps(p, v);
}

// The 32 values of the pair planes at high/low as four vectors of int32,
// elements 8 k .. 8 k + 7 in vector k. The byte pair (l, h) read as one
// little-endian int16 is 256 h + (l mod 256); taking one from h where l is
// negative makes it 256 h + l, wrapped like the element formula. The
// interleaving unpacks work per 128-bit lane, so one dword permute of each
// plane first puts the groups of four where the unpacks leave them in
// order: this costs two permutes where widening every eight bytes on its
// own took three shuffles per vector. kScaledDown: each value goes into
// the high half of its group, below it zeros: v 2^16, exact as an int32
// and in its conversion, with no sign to spread (18 vector instructions
// per 32 elements where the sign compares make 20).
template <bool kScaledDown>
ZK_INLINE_AVX2 void bint16Values256(const int8_t* high, const int8_t* low, __m256i out[4]) {
  const __m256i order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const __m256i l = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(low)), order);
  __m256i h = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(high)), order);
  const __m256i zero = _mm256_setzero_si256();
  h = _mm256_add_epi8(h, _mm256_cmpgt_epi8(zero, l));
  const __m256i v0 = _mm256_unpacklo_epi8(l, h), v1 = _mm256_unpackhi_epi8(l, h);
  if constexpr (kScaledDown) {
    out[0] = _mm256_unpacklo_epi16(zero, v0);
    out[1] = _mm256_unpackhi_epi16(zero, v0);
    out[2] = _mm256_unpacklo_epi16(zero, v1);
    out[3] = _mm256_unpackhi_epi16(zero, v1);
  } else {
    const __m256i s0 = _mm256_cmpgt_epi16(zero, v0), s1 = _mm256_cmpgt_epi16(zero, v1);
    out[0] = _mm256_unpacklo_epi16(v0, s0);
    out[1] = _mm256_unpackhi_epi16(v0, s0);
    out[2] = _mm256_unpacklo_epi16(v1, s1);
    out[3] = _mm256_unpackhi_epi16(v1, s1);
  }
}

// s0..s3 scale elements 8 k .. 8 k + 7 of the block (divided by 2^16 when
// kScaledDown).
template <bool kStream, bool kScaledDown = false>
ZK_INLINE_AVX2 void bint16Block256(float* dst, const int8_t* high, const int8_t* low, __m256 s0, __m256 s1, __m256 s2,
                                   __m256 s3) {
  __m256i v[4];
  bint16Values256<kScaledDown>(high, low, v);
  storePs256<kStream>(dst, _mm256_mul_ps(_mm256_cvtepi32_ps(v[0]), s0));
  storePs256<kStream>(dst + 8, _mm256_mul_ps(_mm256_cvtepi32_ps(v[1]), s1));
  storePs256<kStream>(dst + 16, _mm256_mul_ps(_mm256_cvtepi32_ps(v[2]), s2));
  storePs256<kStream>(dst + 24, _mm256_mul_ps(_mm256_cvtepi32_ps(v[3]), s3));
}

// Blocks [begin, end) whose vector k of every repetition of P vectors is
// scaled by s[k] (P = 1: uniform data); the end lies a whole number of
// repetitions after begin.
template <bool kStream, bool kScaledDown, int P>
ZK_INLINE_AVX2 void bint16Loop256(float* dst, const int8_t* src, int32_t begin, int32_t end, int64_t planeOffset,
                                  const __m256 (&s)[P]) {
  for (int32_t i = begin; i < end; i += 32 * kRepeatingBlocks<P>)
    #pragma GCC unroll 3
    for (int b = 0; b < kRepeatingBlocks<P>; ++b) {
      const int32_t at = i + 32 * b;
      bint16Block256<kStream, kScaledDown>(dst + at, src + at, src + planeOffset + at, s[(4 * b) % P],
                                           s[(4 * b + 1) % P], s[(4 * b + 2) % P], s[(4 * b + 3) % P]);
    }
}

// The register-held scales s[0..P) (lane k of s[p] is scales[8 p + k]),
// scaled down where every one allows it; `uniform`: all are scales[0],
// which alone is checked.
template <bool kStream, int P>
ZK_INLINE_AVX2 void bint16Loop256Scaling(float* dst, const int8_t* src, int32_t begin, int32_t end,
                                         int64_t planeOffset, const float* scales, bool uniform) {
  const bool down = allScaleDownExactly(scales, uniform ? 1 : 8 * P);
  __m256 s[P];
  #pragma GCC unroll 8
  for (int p = 0; p < P; ++p) s[p] = uniform ? _mm256_set1_ps(scales[0]) : _mm256_loadu_ps(scales + 8 * p);
  if (!down) return bint16Loop256<kStream, false>(dst, src, begin, end, planeOffset, s);
  #pragma GCC unroll 8
  for (int p = 0; p < P; ++p) s[p] = _mm256_mul_ps(s[p], _mm256_set1_ps(0x1p-16f));
  bint16Loop256<kStream, true>(dst, src, begin, end, planeOffset, s);
}

// ---- 512-bit: 64 elements per block ---------------------------------------

template <bool kStream>
ZK_INLINE_AVX512 void storePs512(float* p, __m512 v) {
  if constexpr (kStream) _mm512_stream_ps(p, v);
  else _mm512_storeu_ps(p, v);
}

ZK_INLINE_AVX512 __m512i bint16Values512(const int8_t* high, const int8_t* low) {
  const __m256i h = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(high)));
  const __m256i l = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low)));
  return _mm512_cvtepi16_epi32(_mm256_add_epi16(_mm256_slli_epi16(h, 8), l));
}

// s0..s3 scale elements 16 k .. 16 k + 15 of the block.
template <bool kStream>
ZK_INLINE_AVX512 void bint16Block512(float* dst, const int8_t* high, const int8_t* low, __m512 s0, __m512 s1, __m512 s2,
                                     __m512 s3) {
  storePs512<kStream>(dst, _mm512_mul_ps(_mm512_cvtepi32_ps(bint16Values512(high, low)), s0));
  storePs512<kStream>(dst + 16, _mm512_mul_ps(_mm512_cvtepi32_ps(bint16Values512(high + 16, low + 16)), s1));
  storePs512<kStream>(dst + 32, _mm512_mul_ps(_mm512_cvtepi32_ps(bint16Values512(high + 32, low + 32)), s2));
  storePs512<kStream>(dst + 48, _mm512_mul_ps(_mm512_cvtepi32_ps(bint16Values512(high + 48, low + 48)), s3));
}

// As bint16Loop256.
template <bool kStream, int P>
ZK_INLINE_AVX512 void bint16Loop512(float* dst, const int8_t* src, int32_t begin, int32_t end, int64_t planeOffset,
                                    const __m512 (&s)[P]) {
  for (int32_t i = begin; i < end; i += 64 * kRepeatingBlocks<P>)
    #pragma GCC unroll 3
    for (int b = 0; b < kRepeatingBlocks<P>; ++b) {
      const int32_t at = i + 64 * b;
      bint16Block512<kStream>(dst + at, src + at, src + planeOffset + at, s[(4 * b) % P], s[(4 * b + 1) % P],
                              s[(4 * b + 2) % P], s[(4 * b + 3) % P]);
    }
}

// ---- 512-bit with byte permutes across the register (AVX-512 VBMI) ------

// Byte indices that put, in 32-bit group e of vector g, the low byte of
// element 16 g + e (from the first source) into byte 2 and its high byte
// (from the second) into byte 3: the group is then the pair's int16 value
// times 2^16, and one arithmetic shift widens it. Bytes 0 and 1 are
// shifted out; they repeat byte 2.
struct PairIndices {
  alignas(64) uint8_t bytes[4][64];
  constexpr PairIndices() : bytes() {
    for (int g = 0; g < 4; ++g)
      for (int e = 0; e < 16; ++e) {
        const auto at = static_cast<uint8_t>(16 * g + e);
        bytes[g][4 * e] = bytes[g][4 * e + 1] = bytes[g][4 * e + 2] = at;
        bytes[g][4 * e + 3] = static_cast<uint8_t>(64 + at);
      }
  }
};
inline constexpr PairIndices kPairIndices{};


// 64 elements with one load per plane and one two-source permute per 16,
// where widening each plane on its own takes two widenings, a shift and
// an add per 16. As in the 256-bit loop, taking one from h where l is
// negative makes the pair 256 h + l. kScaledDown: the scales are s / 2^16
// and the permute zeroes the two low bytes of each group, leaving v 2^16,
// whose conversion is exact: no shift (20 instructions per 64 elements
// where the shift makes 24).
template <bool kStream, bool kScaledDown = false>
ZK_INLINE_AVX512_VBMI void bint16Block512Vbmi(float* dst, const int8_t* high, const int8_t* low,
                                              const __m512i (&index)[4], __m512 s0, __m512 s1, __m512 s2, __m512 s3) {
  const __m512i l = _mm512_loadu_si512(low);
  __m512i h = _mm512_loadu_si512(high);
  h = _mm512_mask_sub_epi8(h, _mm512_movepi8_mask(l), h, _mm512_set1_epi8(1));
  const __m512 s[4] = {s0, s1, s2, s3};
  #pragma GCC unroll 4
  for (int g = 0; g < 4; ++g) {
    __m512i v;
    if constexpr (kScaledDown)
      v = _mm512_maskz_permutex2var_epi8(0xCCCCCCCCCCCCCCCCull, l, index[g], h);
    else
      v = _mm512_srai_epi32(_mm512_permutex2var_epi8(l, index[g], h), 16);
    storePs512<kStream>(dst + 16 * g, _mm512_mul_ps(_mm512_cvtepi32_ps(v), s[g]));
  }
}

ZK_INLINE_AVX512_VBMI void loadPairIndices(__m512i (&index)[4]) {
  #pragma GCC unroll 4
  for (int g = 0; g < 4; ++g) index[g] = _mm512_load_si512(kPairIndices.bytes[g]);
}

// As bint16Loop512.
template <bool kStream, bool kScaledDown, int P>
ZK_INLINE_AVX512_VBMI void bint16Loop512Vbmi(float* dst, const int8_t* src, int32_t begin, int32_t end,
                                             int64_t planeOffset, const __m512 (&s)[P]) {
  __m512i index[4];
  loadPairIndices(index);
  for (int32_t i = begin; i < end; i += 64 * kRepeatingBlocks<P>)
    #pragma GCC unroll 3
    for (int b = 0; b < kRepeatingBlocks<P>; ++b) {
      const int32_t at = i + 64 * b;
      bint16Block512Vbmi<kStream, kScaledDown>(dst + at, src + at, src + planeOffset + at, index, s[(4 * b) % P],
                                               s[(4 * b + 1) % P], s[(4 * b + 2) % P], s[(4 * b + 3) % P]);
    }
}

// The register-held scales s[0..P) (lane k of s[p] is scales[16 p + k]),
// scaled down where every one allows it; `uniform`: all are scales[0],
// which alone is checked (a channel-major run of few elements pays for
// every check).
template <bool kStream, int P>
ZK_INLINE_AVX512_VBMI void bint16Loop512VbmiScaling(float* dst, const int8_t* src, int32_t begin, int32_t end,
                                                    int64_t planeOffset, const float* scales, bool uniform) {
  const bool down = allScaleDownExactly(scales, uniform ? 1 : 16 * P);
  __m512 s[P];
  #pragma GCC unroll 8
  for (int p = 0; p < P; ++p)
    s[p] = uniform ? _mm512_set1_ps(scales[0]) : _mm512_loadu_ps(scales + 16 * p);
  if (!down) return bint16Loop512Vbmi<kStream, false>(dst, src, begin, end, planeOffset, s);
  #pragma GCC unroll 8
  for (int p = 0; p < P; ++p) s[p] = _mm512_mul_ps(s[p], _mm512_set1_ps(0x1p-16f));
  bint16Loop512Vbmi<kStream, true>(dst, src, begin, end, planeOffset, s);
}

// The loops of the two wide levels (see wide_entries.h).
template <int32_t kElements>
struct BInt16Dequantizing : WideShape<kElements, sizeof(float), 1>, PlaneOffsetExtra<1> {
  static void elements(float* dst, const int8_t* src, int32_t begin, int32_t end, float scale, int64_t planeOffset) {
    dequantizeBInt16Elements(dst, src, begin, end, planeOffset, scale);
  }
  static void elementsHWC(float* dst, const int8_t* src, int32_t begin, int32_t end, const float* scaleList,
                          int32_t channels, int64_t planeOffset) {
    dequantizeBInt16ElementsHWC(dst, src, begin, end, planeOffset, scaleList, channels);
  }
};

struct Wide256 : BInt16Dequantizing<32> {
  using Channels = RepeatingChannels<8>;

  template <bool kStream, bool>
  ZK_TARGET_AVX2 static void blocks(float* dst, const int8_t* src, int32_t begin, int32_t end, float scale,
                                    int64_t planeOffset) {
    bint16Loop256Scaling<kStream, 1>(dst, src, begin, end, planeOffset, &scale, true);
  }
  template <bool kStream, bool>
  ZK_TARGET_AVX2 static void window(float* dst, const int8_t* src, int32_t begin, int32_t end, const float* scaleList,
                                    int32_t channels, int64_t planeOffset) {
    ChannelWindow<32> window(scaleList, nullptr, channels);
    for (int32_t i = begin, d = begin % channels; i < end; i += 32, d = window.advance(d)) {
      const float* s = window.at(d).scales;
      bint16Block256<kStream>(dst + i, src + i, src + planeOffset + i, _mm256_loadu_ps(s), _mm256_loadu_ps(s + 8),
                              _mm256_loadu_ps(s + 16), _mm256_loadu_ps(s + 24));
    }
  }
  // The P scale vectors of one repetition stay in registers; the window of
  // many channels keeps the sign compares (a check per block would cost
  // what they do).
  template <bool kStream, bool, int P>
  ZK_TARGET_AVX2 static void repeating(float* dst, const int8_t* src, int32_t begin, int32_t end,
                                       const Channels& pattern, int64_t planeOffset) {
    bint16Loop256Scaling<kStream, P>(dst, src, begin, end, planeOffset, pattern.scalesOf(0), false);
  }
};

struct Wide512 : BInt16Dequantizing<64> {
  using Channels = RepeatingChannels<16>;

  template <bool kStream, bool>
  ZK_TARGET_AVX512 static void blocks(float* dst, const int8_t* src, int32_t begin, int32_t end, float scale,
                                      int64_t planeOffset) {
    const __m512 s[1] = {_mm512_set1_ps(scale)};
    bint16Loop512<kStream>(dst, src, begin, end, planeOffset, s);
  }
  template <bool kStream, bool>
  ZK_TARGET_AVX512 static void window(float* dst, const int8_t* src, int32_t begin, int32_t end,
                                      const float* scaleList, int32_t channels, int64_t planeOffset) {
    ChannelWindow<64> window(scaleList, nullptr, channels);
    for (int32_t i = begin, d = begin % channels; i < end; i += 64, d = window.advance(d)) {
      const float* s = window.at(d).scales;
      bint16Block512<kStream>(dst + i, src + i, src + planeOffset + i, _mm512_loadu_ps(s), _mm512_loadu_ps(s + 16),
                              _mm512_loadu_ps(s + 32), _mm512_loadu_ps(s + 48));
    }
  }
  template <bool kStream, bool, int P>
  ZK_TARGET_AVX512 static void repeating(float* dst, const int8_t* src, int32_t begin, int32_t end,
                                         const Channels& pattern, int64_t planeOffset) {
    __m512 s[P];
    #pragma GCC unroll 8
    for (int p = 0; p < P; ++p) s[p] = _mm512_loadu_ps(pattern.scalesOf(p));
    bint16Loop512<kStream>(dst, src, begin, end, planeOffset, s);
  }
};

struct Wide512Vbmi : Wide512 {
  template <bool kStream, bool>
  ZK_TARGET_AVX512_VBMI static void blocks(float* dst, const int8_t* src, int32_t begin, int32_t end, float scale,
                                           int64_t planeOffset) {
    bint16Loop512VbmiScaling<kStream, 1>(dst, src, begin, end, planeOffset, &scale, true);
  }
  template <bool kStream, bool>
  ZK_TARGET_AVX512_VBMI static void window(float* dst, const int8_t* src, int32_t begin, int32_t end,
                                           const float* scaleList, int32_t channels, int64_t planeOffset) {
    __m512i index[4];
    loadPairIndices(index);
    ChannelWindow<64> window(scaleList, nullptr, channels);
    for (int32_t i = begin, d = begin % channels; i < end; i += 64, d = window.advance(d)) {
      const float* s = window.at(d).scales;
      bint16Block512Vbmi<kStream>(dst + i, src + i, src + planeOffset + i, index, _mm512_loadu_ps(s),
                                  _mm512_loadu_ps(s + 16), _mm512_loadu_ps(s + 32), _mm512_loadu_ps(s + 48));
    }
  }
  template <bool kStream, bool, int P>
  ZK_TARGET_AVX512_VBMI static void repeating(float* dst, const int8_t* src, int32_t begin, int32_t end,
                                              const Channels& pattern, int64_t planeOffset) {
    bint16Loop512VbmiScaling<kStream, P>(dst, src, begin, end, planeOffset, pattern.scalesOf(0), false);
  }
};

}  // namespace

// ---- entries ---------------------------------------------------------------

namespace sse2 {

ZK_TARGET_AVX2 void dequantizeFromBInt16(float* dst, const int8_t* src, int32_t count, int64_t planeOffset,
                                         float scale) {
  if (count <= 0) return;
  bint16Range128(dst, src, 0, count, planeOffset, scale);
}

ZK_TARGET_AVX2 void dequantizeFromBInt16PerChannelCHW(float* dst, const int8_t* src, const float* scaleList,
                                                      int32_t channels, int32_t count, int64_t planeOffset) {
  if (count <= 0 || channels <= 0) return;
  const int32_t run = count / channels;
  for (int32_t c = 0; c < channels; ++c) bint16Range128(dst, src, c * run, (c + 1) * run, planeOffset, scaleList[c]);
}

ZK_TARGET_AVX2 void dequantizeFromBInt16PerChannelHWC(float* dst, const int8_t* src, const float* scaleList,
                                                      int32_t channels, int32_t count, int64_t planeOffset) {
  if (count <= 0 || channels <= 0) return;
  ChannelWindow<16> window(scaleList, nullptr, channels);
  const int32_t blockEnd = count - count % 16;
  for (int32_t i = 0, d = 0; i < blockEnd; i += 16, d = window.advance(d)) {
    bint16Block128(dst + i, src + i, src + planeOffset + i, window.at(d).scales);
  }
  dequantizeBInt16ElementsHWC(dst, src, blockEnd, count, planeOffset, scaleList, channels);
}

}  // namespace sse2

namespace avx2 {

ZK_TARGET_AVX2 void dequantizeFromBInt16Range(float* dst, const int8_t* src, int32_t begin, int32_t end,
                                              int64_t planeOffset, float scale) {
  rangeWide<Wide256>(dst, src, begin, end, scale, planeOffset);
}

ZK_TARGET_AVX2 void dequantizeFromBInt16(float* dst, const int8_t* src, int32_t count, int64_t planeOffset,
                                         float scale) {
  if (count <= 0) return;
  rangeWide<Wide256>(dst, src, 0, count, scale, planeOffset);
}

ZK_TARGET_AVX2 void dequantizeFromBInt16PerChannelCHW(float* dst, const int8_t* src, const float* scaleList,
                                                      int32_t channels, int32_t count, int64_t planeOffset) {
  perChannelCHWWide<Wide256>(dst, src, scaleList, channels, count, [planeOffset](int32_t) { return planeOffset; });
}

ZK_TARGET_AVX2 void dequantizeFromBInt16PerChannelHWC(float* dst, const int8_t* src, const float* scaleList,
                                                      int32_t channels, int32_t count, int64_t planeOffset) {
  perChannelHWCWide<Wide256>(dst, src, scaleList, channels, count, planeOffset);
}

}  // namespace avx2

namespace avx512 {

// Processors with byte permutes across the register take the VBMI loops.
ZK_TARGET_AVX512 void dequantizeFromBInt16Range(float* dst, const int8_t* src, int32_t begin, int32_t end,
                                                int64_t planeOffset, float scale) {
  if (hasAvx512Vbmi()) rangeWide<Wide512Vbmi>(dst, src, begin, end, scale, planeOffset);
  else rangeWide<Wide512>(dst, src, begin, end, scale, planeOffset);
}

ZK_TARGET_AVX512 void dequantizeFromBInt16(float* dst, const int8_t* src, int32_t count, int64_t planeOffset,
                                           float scale) {
  if (count <= 0) return;
  dequantizeFromBInt16Range(dst, src, 0, count, planeOffset, scale);
}

ZK_TARGET_AVX512 void dequantizeFromBInt16PerChannelCHW(float* dst, const int8_t* src, const float* scaleList,
                                                        int32_t channels, int32_t count, int64_t planeOffset) {
  const auto offsetOf = [planeOffset](int32_t) { return planeOffset; };
  if (hasAvx512Vbmi()) perChannelCHWWide<Wide512Vbmi>(dst, src, scaleList, channels, count, offsetOf);
  else perChannelCHWWide<Wide512>(dst, src, scaleList, channels, count, offsetOf);
}

ZK_TARGET_AVX512 void dequantizeFromBInt16PerChannelHWC(float* dst, const int8_t* src, const float* scaleList,
                                                        int32_t channels, int32_t count, int64_t planeOffset) {
  if (hasAvx512Vbmi()) perChannelHWCWide<Wide512Vbmi>(dst, src, scaleList, channels, count, planeOffset);
  else perChannelHWCWide<Wide512>(dst, src, scaleList, channels, count, planeOffset);
}

}  // namespace avx512

}  // namespace quenlark::simd
