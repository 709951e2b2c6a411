// float32 -> int8: q = clamp(floor(x * s + 0.5) + z, -128, 127), with the
// product-plus-half rounded once (fused multiply-add).
//
// The vector loops bound only the top of the grid value before the int32
// conversion and let the conversion and the saturating packs do the rest: a
// NaN, -inf and everything below -2^31 convert to INT32_MIN and so end at
// -128, like the element path. The zero point is added either to the
// floored value in float (exact: both are integers far inside float's
// exact range, and anything large enough to round saturates anyway) or,
// with saturation, to the int16 values between the two packs.
#include <immintrin.h>

#include <cstdint>

#include "simd/x86_64/channel_registers.h"
#include "simd/x86_64/channel_window.h"
#include "simd/x86_64/conversion_kernels.h"
#include "simd/x86_64/element_math.h"
#include "simd/x86_64/floor_conversion.h"
#include "simd/x86_64/simd_target.h"
#include "simd/x86_64/streaming_stores.h"
#include "simd/x86_64/wide_entries.h"

namespace quenlark::simd {

namespace {

// The element loops of heads and tails carry the kernels' instruction set
// (every level needs FMA and SSE4.1), so that std::fma and std::floor are
// one instruction each, not calls into the C library.
ZK_TARGET_AVX2 void quantizeInt8Elements(int8_t* dst, const float* src, int32_t begin, int32_t end, float scale,
                                         int32_t zeroPoint) {
  for (int32_t i = begin; i < end; ++i) dst[i] = quantizeInt8Element(src[i], scale, zeroPoint);
}

// Element-by-element, channel-interleaved.
ZK_TARGET_AVX2 void quantizeInt8ElementsHWC(int8_t* dst, const float* src, int32_t begin, int32_t end,
                                            const float* scaleList, int32_t channels, const int8_t* zeroPoints) {
  int32_t c = begin % channels;
  for (int32_t i = begin; i < end; ++i) {
    dst[i] = quantizeInt8Element(src[i], scaleList[c], zeroPoints ? zeroPoints[c] : 0);
    if (++c == channels) c = 0;
  }
}

// ---- 128-bit: 16 elements per block ---------------------------------------

template <bool kZeroPoint>
ZK_INLINE_AVX2 __m128i grid128(__m128 x, __m128 s, __m128 z) {
  __m128 r = _mm_floor_ps(_mm_fmadd_ps(x, s, _mm_set1_ps(0.5f)));
  if constexpr (kZeroPoint) r = _mm_add_ps(r, z);
  // min returns its second operand when either is a NaN: the NaN stays.
  return _mm_cvtps_epi32(_mm_min_ps(_mm_set1_ps(32767.0f), r));
}

// Scales and zero points of the 16 lanes are read from memory (z only
// with kZeroPoint): a pattern for per-channel data, a filled array for
// uniform data.
template <bool kZeroPoint>
ZK_INLINE_AVX2 __m128i int8Block128(const float* src, const float* s, const float* z) {
  __m128i q[4];
  #pragma GCC unroll 4
  for (int k = 0; k < 4; ++k)
    q[k] = grid128<kZeroPoint>(_mm_loadu_ps(src + 4 * k), _mm_loadu_ps(s + 4 * k),
                               kZeroPoint ? _mm_loadu_ps(z + 4 * k) : _mm_setzero_ps());
  return _mm_packs_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3]));
}

// Uniform data: one scale and zero point for every lane, kept in registers.
template <bool kZeroPoint>
ZK_INLINE_AVX2 __m128i int8Block128(const float* src, __m128 s, __m128 z) {
  __m128i q[4];
  #pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) q[k] = grid128<kZeroPoint>(_mm_loadu_ps(src + 4 * k), s, z);
  return _mm_packs_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3]));
}

template <bool kZeroPoint>
ZK_INLINE_AVX2 void int8Blocks128(int8_t* dst, const float* src, int32_t blockEnd, float scale, int32_t zeroPoint) {
  const __m128 s = _mm_set1_ps(scale), z = _mm_set1_ps(static_cast<float>(zeroPoint));
  for (int32_t i = 0; i < blockEnd; i += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), int8Block128<kZeroPoint>(src + i, s, z));
}

ZK_INLINE_AVX2 void int8Range128(int8_t* dst, const float* src, int32_t n, float scale, int32_t zeroPoint) {
  const int32_t blockEnd = n - n % 16;
  if (zeroPoint != 0) int8Blocks128<true>(dst, src, blockEnd, scale, zeroPoint);
  else int8Blocks128<false>(dst, src, blockEnd, scale, zeroPoint);
  quantizeInt8Elements(dst, src, blockEnd, n, scale, zeroPoint);
}

template <bool kZeroPoint>
ZK_INLINE_AVX2 void int8BlocksHWC128(int8_t* dst, const float* src, int32_t blockEnd, const float* scaleList,
                                     int32_t channels, const int8_t* zeroPoints) {
  ChannelWindow<16> window(scaleList, zeroPoints, channels);
  int32_t d = 0;
  for (int32_t i = 0; i < blockEnd; i += 16) {
    const auto block = window.at(d);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), int8Block128<kZeroPoint>(src + i, block.scales, block.zeroPoints));
    d = window.advance(d);
  }
}

// ---- 256-bit: 32 elements per block ---------------------------------------

// Grid value as int32, floored by a rounding instruction; the zero point,
// if any, comes later (in float on the window path, in int16 on the
// others).
template <bool kZeroPoint>
ZK_INLINE_AVX2 __m256i grid256(__m256 x, __m256 s, __m256 z) {
  __m256 r = _mm256_floor_ps(_mm256_fmadd_ps(x, s, _mm256_set1_ps(0.5f)));
  if constexpr (kZeroPoint) r = _mm256_add_ps(r, z);
  return _mm256_cvtps_epi32(_mm256_min_ps(_mm256_set1_ps(32767.0f), r));
}

// Four vectors of int32 to 32 int8. With kZeroPoint, z01 and z23 are the
// zero points as int16 in the order the first packs leave the lanes of
// a, b and of c, d: adding them there with saturation costs one integer
// add per 16 elements rather than a float add per 8 on the units the
// floor and conversion need, and gives the element path's result, since
// the grid value already sits in the int16 range and
// clamp8(clamp16(v + z)) = clamp8(v + z).
template <bool kZeroPoint>
ZK_INLINE_AVX2 __m256i pack256(__m256i a, __m256i b, __m256i c, __m256i d, __m256i z01, __m256i z23) {
  __m256i ab = _mm256_packs_epi32(a, b), cd = _mm256_packs_epi32(c, d);
  if constexpr (kZeroPoint) {
    ab = _mm256_adds_epi16(ab, z01);
    cd = _mm256_adds_epi16(cd, z23);
  }
  // The packs work per 128-bit lane: 32-bit group g of lane L ends up
  // holding elements 8 g + 4 L .. +3, which one permute puts in order.
  return _mm256_permutevar8x32_epi32(_mm256_packs_epi16(ab, cd), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Window path (many channels): scales and float zero points from memory.
template <bool kZeroPoint>
ZK_INLINE_AVX2 __m256i int8Block256(const float* src, const float* s, const float* z) {
  __m256i q[4];
  #pragma GCC unroll 4
  for (int k = 0; k < 4; ++k)
    q[k] = grid256<kZeroPoint>(_mm256_loadu_ps(src + 8 * k), _mm256_loadu_ps(s + 8 * k),
                               kZeroPoint ? _mm256_loadu_ps(z + 8 * k) : _mm256_setzero_ps());
  return pack256<false>(q[0], q[1], q[2], q[3], _mm256_setzero_si256(), _mm256_setzero_si256());
}

template <bool kStream>
ZK_INLINE_AVX2 void store256(int8_t* p, __m256i v) {
  if constexpr (kStream) _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v);
  else _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// Three blocks at once, floored by the conversion (floor_conversion.h);
// vector k of the chunk is scaled by s[k % P].
template <bool kStream, bool kZeroPoint, int P>
ZK_INLINE_AVX2 void int8Chunk256(int8_t* dst, const float* src, const RoundingModes& modes, const __m256 (&s)[P],
                                 const __m256i (&z)[P]) {
  __m256i q[kFloorChunk];
  gridChunk256(src, s, modes, _mm256_set1_ps(32767.0f), q);
  #pragma GCC unroll 3
  for (int b = 0; b < kFloorChunk / 4; ++b)
    store256<kStream>(dst + 32 * b, pack256<kZeroPoint>(q[4 * b], q[4 * b + 1], q[4 * b + 2], q[4 * b + 3],
                                                        z[(4 * b) % P], z[(4 * b + 2) % P]));
}

// Blocks [begin, end) whose vector k of every repetition of P vectors is
// scaled by s[k] (P = 1: uniform data), with zero points as int16 pairs
// (z[p] for vectors p and p + 1). The end lies a whole number of
// repetitions after begin.
template <bool kStream, bool kZeroPoint, int P>
ZK_INLINE_AVX2 void int8Loop256(int8_t* dst, const float* src, int32_t begin, int32_t end, const __m256 (&s)[P],
                                const __m256i (&z)[P]) {
  int32_t i = begin;
  // A chunk holds whole repetitions of periods 1, 3 and 4 only; a pattern
  // of 8 vectors rounds per vector.
  if (!kStream && kFloorChunk % P == 0 &&
      floorForm(P == 1 ? FloorLoop::Int8 : FloorLoop::Int8Channels) == FloorForm::ModeSwitch) {
    const RoundingModes modes = roundingModes();
    for (; end - i >= 8 * kFloorChunk; i += 8 * kFloorChunk)
      int8Chunk256<kStream, kZeroPoint>(dst + i, src + i, modes, s, z);
  }
  const __m256 none = _mm256_setzero_ps();
  for (; i < end; i += 32 * kRepeatingBlocks<P>) {
    #pragma GCC unroll 3
    for (int b = 0; b < kRepeatingBlocks<P>; ++b) {
      __m256i q[4];
      #pragma GCC unroll 4
      for (int k = 0; k < 4; ++k)
        q[k] = grid256<false>(_mm256_loadu_ps(src + i + 32 * b + 8 * k), s[(4 * b + k) % P], none);
      store256<kStream>(dst + i + 32 * b,
                        pack256<kZeroPoint>(q[0], q[1], q[2], q[3], z[(4 * b) % P], z[(4 * b + 2) % P]));
    }
  }
}

// ---- 512-bit: 64 elements per block ---------------------------------------

// Here the conversion floors by itself; the bounds come first, in float,
// so that the int32 zero-point add cannot overflow (a NaN takes the lower
// bound: max returns its second operand).
template <bool kZeroPoint>
ZK_INLINE_AVX512 __m512i grid512(__m512 x, __m512 s, __m512i z) {
  __m512 y = _mm512_fmadd_ps(x, s, _mm512_set1_ps(0.5f));
  y = _mm512_min_ps(_mm512_max_ps(y, _mm512_set1_ps(-32768.0f)), _mm512_set1_ps(32767.0f));
  const __m512i r = _mm512_cvt_roundps_epi32(y, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  if constexpr (kZeroPoint) return _mm512_add_epi32(r, z);
  else return r;
}

// Without the zero point only the top needs a bound: a NaN, -inf and
// everything below -2^31 convert to INT32_MIN, which the packs saturate.
ZK_INLINE_AVX512 __m512i grid512(__m512 x, __m512 s) {
  const __m512 y = _mm512_min_ps(_mm512_set1_ps(32767.0f), _mm512_fmadd_ps(x, s, _mm512_set1_ps(0.5f)));
  return _mm512_cvt_roundps_epi32(y, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
}

// As pack256: z01 and z23 are int16 zero points in the order the first
// packs leave the lanes, added with saturation.
template <bool kZeroPoint>
ZK_INLINE_AVX512 __m512i pack512(__m512i a, __m512i b, __m512i c, __m512i d, __m512i z01, __m512i z23) {
  __m512i ab = _mm512_packs_epi32(a, b), cd = _mm512_packs_epi32(c, d);
  if constexpr (kZeroPoint) {
    ab = _mm512_adds_epi16(ab, z01);
    cd = _mm512_adds_epi16(cd, z23);
  }
  // After two lane-wise packs, 32-bit group g of lane L holds elements
  // 16 g + 4 L .. +3.
  return _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15),
                                  _mm512_packs_epi16(ab, cd));
}

// Window path (many channels). Zero points as floats; the conversion to
// int32 is exact.
template <bool kZeroPoint>
ZK_INLINE_AVX512 __m512i int8Block512(const float* src, const float* s, const float* z) {
  __m512i q[4];
  #pragma GCC unroll 4
  for (int k = 0; k < 4; ++k)
    q[k] = grid512<kZeroPoint>(_mm512_loadu_ps(src + 16 * k), _mm512_loadu_ps(s + 16 * k),
                               kZeroPoint ? _mm512_cvtps_epi32(_mm512_loadu_ps(z + 16 * k)) : _mm512_setzero_si512());
  return pack512<false>(q[0], q[1], q[2], q[3], _mm512_setzero_si512(), _mm512_setzero_si512());
}

template <bool kStream>
ZK_INLINE_AVX512 void store512(int8_t* p, __m512i v) {
  if constexpr (kStream) _mm512_stream_si512(reinterpret_cast<__m512i*>(p), v);
  else _mm512_storeu_si512(p, v);
}

// As int8Loop256.
template <bool kStream, bool kZeroPoint, int P>
ZK_INLINE_AVX512 void int8Loop512(int8_t* dst, const float* src, int32_t begin, int32_t end, const __m512 (&s)[P],
                                  const __m512i (&z)[P]) {
  for (int32_t i = begin; i < end; i += 64 * kRepeatingBlocks<P>) {
    #pragma GCC unroll 3
    for (int b = 0; b < kRepeatingBlocks<P>; ++b) {
      __m512i q[4];
      #pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) q[k] = grid512(_mm512_loadu_ps(src + i + 64 * b + 16 * k), s[(4 * b + k) % P]);
      store512<kStream>(dst + i + 64 * b,
                        pack512<kZeroPoint>(q[0], q[1], q[2], q[3], z[(4 * b) % P], z[(4 * b + 2) % P]));
    }
  }
}

// The loops of the two wide levels (see wide_entries.h).
template <int32_t kBytes>
struct Int8Quantizing : WideShape<kBytes, 1, 1>, ZeroPointExtra {
  static void elements(int8_t* dst, const float* src, int32_t begin, int32_t end, float scale, int32_t zeroPoint) {
    quantizeInt8Elements(dst, src, begin, end, scale, zeroPoint);
  }
  static void elementsHWC(int8_t* dst, const float* src, int32_t begin, int32_t end, const float* scaleList,
                          int32_t channels, const int8_t* zeroPoints) {
    quantizeInt8ElementsHWC(dst, src, begin, end, scaleList, channels, zeroPoints);
  }
};

struct Wide256 : Int8Quantizing<32> {
  using Channels = RepeatingChannels<8>;

  template <bool kStream, bool kZeroPoint>
  ZK_TARGET_AVX2 static void blocks(int8_t* dst, const float* src, int32_t begin, int32_t end, float scale,
                                    int32_t zeroPoint) {
    const __m256 s[1] = {_mm256_set1_ps(scale)};
    const __m256i z[1] = {_mm256_set1_epi16(static_cast<int16_t>(zeroPoint))};
    int8Loop256<kStream, kZeroPoint>(dst, src, begin, end, s, z);
  }
  template <bool kStream, bool kZeroPoint>
  ZK_TARGET_AVX2 static void window(int8_t* dst, const float* src, int32_t begin, int32_t end, const float* scaleList,
                                    int32_t channels, const int8_t* zeroPoints) {
    ChannelWindow<32> window(scaleList, zeroPoints, channels);
    for (int32_t i = begin, d = begin % channels; i < end; i += 32, d = window.advance(d)) {
      const auto block = window.at(d);
      store256<kStream>(dst + i, int8Block256<kZeroPoint>(src + i, block.scales, block.zeroPoints));
    }
  }
  // The P vectors of scales (and int16 zero-point pairs) of one repetition
  // stay in registers.
  template <bool kStream, bool kZeroPoint, int P>
  ZK_TARGET_AVX2 static void repeating(int8_t* dst, const float* src, int32_t begin, int32_t end,
                                       const Channels& pattern, const int8_t*) {
    __m256 s[P];
    __m256i z[P];
    #pragma GCC unroll 8
    for (int p = 0; p < P; ++p) {
      s[p] = _mm256_loadu_ps(pattern.scalesOf(p));
      z[p] = _mm256_packs_epi32(_mm256_cvtps_epi32(_mm256_loadu_ps(pattern.zeroPointsOf(p))),
                                _mm256_cvtps_epi32(_mm256_loadu_ps(pattern.zeroPointsOf((p + 1) % P))));
    }
    int8Loop256<kStream, kZeroPoint>(dst, src, begin, end, s, z);
  }
};

struct Wide512 : Int8Quantizing<64> {
  using Channels = RepeatingChannels<16>;

  // Heads and tails of one scale through the block with masked loads and
  // stores: the same bytes as element by element, without a scalar
  // multiply-add, floor and bound per element.
  ZK_TARGET_AVX512 static void elements(int8_t* dst, const float* src, int32_t begin, int32_t end, float scale,
                                        int32_t zeroPoint) {
    const __m512 s = _mm512_set1_ps(scale);
    const __m512i z = _mm512_set1_epi16(static_cast<int16_t>(zeroPoint));
    for (int32_t i = begin; i < end; i += 64) {
      const int32_t n = end - i < 64 ? end - i : 64;
      __m512i q[4];
      #pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) {
        const int32_t lanes = n - 16 * k <= 0 ? 0 : n - 16 * k >= 16 ? 16 : n - 16 * k;
        const auto mask = static_cast<__mmask16>((uint32_t{1} << lanes) - 1);
        q[k] = grid512(_mm512_maskz_loadu_ps(mask, src + i + 16 * k), s);
      }
      const __m512i v = zeroPoint != 0 ? pack512<true>(q[0], q[1], q[2], q[3], z, z)
                                       : pack512<false>(q[0], q[1], q[2], q[3], z, z);
      _mm512_mask_storeu_epi8(dst + i, n == 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1, v);
    }
  }

  template <bool kStream, bool kZeroPoint>
  ZK_TARGET_AVX512 static void blocks(int8_t* dst, const float* src, int32_t begin, int32_t end, float scale,
                                      int32_t zeroPoint) {
    const __m512 s[1] = {_mm512_set1_ps(scale)};
    const __m512i z[1] = {_mm512_set1_epi16(static_cast<int16_t>(zeroPoint))};
    int8Loop512<kStream, kZeroPoint>(dst, src, begin, end, s, z);
  }
  template <bool kStream, bool kZeroPoint>
  ZK_TARGET_AVX512 static void window(int8_t* dst, const float* src, int32_t begin, int32_t end,
                                      const float* scaleList, int32_t channels, const int8_t* zeroPoints) {
    ChannelWindow<64> window(scaleList, zeroPoints, channels);
    for (int32_t i = begin, d = begin % channels; i < end; i += 64, d = window.advance(d)) {
      const auto block = window.at(d);
      store512<kStream>(dst + i, int8Block512<kZeroPoint>(src + i, block.scales, block.zeroPoints));
    }
  }
  template <bool kStream, bool kZeroPoint, int P>
  ZK_TARGET_AVX512 static void repeating(int8_t* dst, const float* src, int32_t begin, int32_t end,
                                         const Channels& pattern, const int8_t*) {
    __m512 s[P];
    __m512i z[P];
    #pragma GCC unroll 8
    for (int p = 0; p < P; ++p) {
      s[p] = _mm512_loadu_ps(pattern.scalesOf(p));
      z[p] = _mm512_packs_epi32(_mm512_cvtps_epi32(_mm512_loadu_ps(pattern.zeroPointsOf(p))),
                                _mm512_cvtps_epi32(_mm512_loadu_ps(pattern.zeroPointsOf((p + 1) % P))));
    }
    int8Loop512<kStream, kZeroPoint>(dst, src, begin, end, s, z);
  }
};

int32_t effectiveZeroPoint(int8_t zeroPoint, bool isAsymmetric) { return isAsymmetric ? zeroPoint : 0; }

template <class Level>
void int8PerChannelCHWWide(int8_t* dst, const float* src, const float* scaleList, int32_t channels, int32_t count,
                           const int8_t* zeroPoints, bool isAsymmetric) {
  perChannelCHWWide<Level>(dst, src, scaleList, channels, count,
                           [&](int32_t c) { return isAsymmetric ? int32_t{zeroPoints[c]} : 0; });
}

template <class Level>
void int8PerChannelHWCWide(int8_t* dst, const float* src, const float* scaleList, int32_t channels, int32_t count,
                           const int8_t* zeroPoints, bool isAsymmetric) {
  if (count <= 0 || channels <= 0) return;
  if (channels == 1)
    return rangeWide<Level>(dst, src, 0, count, scaleList[0], isAsymmetric ? int32_t{zeroPoints[0]} : 0);
  perChannelHWCWide<Level>(dst, src, scaleList, channels, count, isAsymmetric ? zeroPoints : nullptr);
}

}  // namespace

// ---- entries ---------------------------------------------------------------

namespace sse2 {

ZK_TARGET_AVX2 void quantizeToInt8(int8_t* dst, const float* src, int32_t count, int8_t zeroPoint, bool isAsymmetric,
                                   float scale) {
  if (count <= 0) return;
  int8Range128(dst, src, count, scale, effectiveZeroPoint(zeroPoint, isAsymmetric));
}

ZK_TARGET_AVX2 void quantizeToInt8PerChannelCHW(int8_t* dst, const float* src, const float* scaleList,
                                                int32_t channels, int32_t count, const int8_t* zeroPoints,
                                                bool isAsymmetric) {
  if (count <= 0 || channels <= 0) return;
  const int32_t run = count / channels;
  for (int32_t c = 0; c < channels; ++c) {
    const int64_t start = static_cast<int64_t>(c) * run;
    int8Range128(dst + start, src + start, run, scaleList[c], isAsymmetric ? zeroPoints[c] : 0);
  }
}

ZK_TARGET_AVX2 void quantizeToInt8PerChannelHWC(int8_t* dst, const float* src, const float* scaleList,
                                                int32_t channels, int32_t count, const int8_t* zeroPoints,
                                                bool isAsymmetric) {
  if (count <= 0 || channels <= 0) return;
  if (channels == 1)
    return quantizeToInt8(dst, src, count, isAsymmetric ? zeroPoints[0] : 0, isAsymmetric, scaleList[0]);
  const int8_t* zps = isAsymmetric ? zeroPoints : nullptr;
  const int32_t blockEnd = count - count % 16;
  if (zps) int8BlocksHWC128<true>(dst, src, blockEnd, scaleList, channels, zps);
  else int8BlocksHWC128<false>(dst, src, blockEnd, scaleList, channels, zps);
  quantizeInt8ElementsHWC(dst, src, blockEnd, count, scaleList, channels, zps);
}

}  // namespace sse2

namespace avx2 {

ZK_TARGET_AVX2 void quantizeToInt8(int8_t* dst, const float* src, int32_t count, int8_t zeroPoint, bool isAsymmetric,
                                   float scale) {
  if (count <= 0) return;
  rangeWide<Wide256>(dst, src, 0, count, scale, effectiveZeroPoint(zeroPoint, isAsymmetric));
}

ZK_TARGET_AVX2 void quantizeToInt8PerChannelCHW(int8_t* dst, const float* src, const float* scaleList,
                                                int32_t channels, int32_t count, const int8_t* zeroPoints,
                                                bool isAsymmetric) {
  int8PerChannelCHWWide<Wide256>(dst, src, scaleList, channels, count, zeroPoints, isAsymmetric);
}

ZK_TARGET_AVX2 void quantizeToInt8PerChannelHWC(int8_t* dst, const float* src, const float* scaleList,
                                                int32_t channels, int32_t count, const int8_t* zeroPoints,
                                                bool isAsymmetric) {
  int8PerChannelHWCWide<Wide256>(dst, src, scaleList, channels, count, zeroPoints, isAsymmetric);
}

}  // namespace avx2

namespace avx512 {

ZK_TARGET_AVX512 void quantizeToInt8(int8_t* dst, const float* src, int32_t count, int8_t zeroPoint,
                                     bool isAsymmetric, float scale) {
  if (count <= 0) return;
  rangeWide<Wide512>(dst, src, 0, count, scale, effectiveZeroPoint(zeroPoint, isAsymmetric));
}

ZK_TARGET_AVX512 void quantizeToInt8PerChannelCHW(int8_t* dst, const float* src, const float* scaleList,
                                                  int32_t channels, int32_t count, const int8_t* zeroPoints,
                                                  bool isAsymmetric) {
  int8PerChannelCHWWide<Wide512>(dst, src, scaleList, channels, count, zeroPoints, isAsymmetric);
}

ZK_TARGET_AVX512 void quantizeToInt8PerChannelHWC(int8_t* dst, const float* src, const float* scaleList,
                                                  int32_t channels, int32_t count, const int8_t* zeroPoints,
                                                  bool isAsymmetric) {
  int8PerChannelHWCWide<Wide512>(dst, src, scaleList, channels, count, zeroPoints, isAsymmetric);
}

}  // namespace avx512

}  // namespace quenlark::simd
