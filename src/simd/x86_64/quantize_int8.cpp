// float32 -> int8: q = clamp(floor(x * s + 0.5) + z, -128, 127), with the
// product-plus-half rounded once (fused multiply-add).
#include <immintrin.h>

#include <cstdint>

#include "simd/x86_64/channel_window.h"
#include "simd/x86_64/conversion_kernels.h"
#include "simd/x86_64/element_math.h"
#include "simd/x86_64/simd_target.h"

namespace quenlark::simd {

namespace {

void quantizeInt8Elements(int8_t* dst, const float* src, int32_t begin, int32_t end, float scale, int32_t zeroPoint) {
  for (int32_t i = begin; i < end; ++i) dst[i] = quantizeInt8Element(src[i], scale, zeroPoint);
}

// Element-by-element, channel-interleaved.
void quantizeInt8ElementsHWC(int8_t* dst, const float* src, int32_t begin, int32_t end, const float* scaleList,
                             int32_t channels, const int8_t* zeroPoints) {
  int32_t c = begin % channels;
  for (int32_t i = begin; i < end; ++i) {
    dst[i] = quantizeInt8Element(src[i], scaleList[c], zeroPoints ? zeroPoints[c] : 0);
    if (++c == channels) c = 0;
  }
}

// ---- 128-bit: 16 elements per block ---------------------------------------

// The grid value as int32 lanes; NaN and -inf take the lower bound (max
// returns its second operand for a NaN).
ZK_INLINE_AVX2 __m128i grid128(__m128 x, __m128 s) {
  const __m128 y = _mm_fmadd_ps(x, s, _mm_set1_ps(0.5f));
  __m128 r = _mm_floor_ps(y);
  r = _mm_max_ps(r, _mm_set1_ps(-32768.0f));
  r = _mm_min_ps(r, _mm_set1_ps(32767.0f));
  return _mm_cvtps_epi32(r);
}

// zp0 and zp1 are the int16 zero points of elements 0-7 and 8-15.
ZK_INLINE_AVX2 __m128i int8Block128(const float* src, const float* scales, __m128i zp0, __m128i zp1) {
  const __m128i a = grid128(_mm_loadu_ps(src), _mm_loadu_ps(scales));
  const __m128i b = grid128(_mm_loadu_ps(src + 4), _mm_loadu_ps(scales + 4));
  const __m128i c = grid128(_mm_loadu_ps(src + 8), _mm_loadu_ps(scales + 8));
  const __m128i d = grid128(_mm_loadu_ps(src + 12), _mm_loadu_ps(scales + 12));
  const __m128i ab = _mm_adds_epi16(_mm_packs_epi32(a, b), zp0);
  const __m128i cd = _mm_adds_epi16(_mm_packs_epi32(c, d), zp1);
  return _mm_packs_epi16(ab, cd);
}

ZK_INLINE_AVX2 void int8Range128(int8_t* dst, const float* src, int32_t n, float scale, int32_t zeroPoint) {
  float scales[16];
  for (float& s : scales) s = scale;
  const __m128i zp = _mm_set1_epi16(static_cast<int16_t>(zeroPoint));
  const int32_t blockEnd = n - n % 16;
  for (int32_t i = 0; i < blockEnd; i += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), int8Block128(src + i, scales, zp, zp));
  quantizeInt8Elements(dst, src, blockEnd, n, scale, zeroPoint);
}

// ---- 256-bit: 32 elements per block ---------------------------------------

ZK_INLINE_AVX2 __m256i grid256(__m256 x, __m256 s) {
  const __m256 y = _mm256_fmadd_ps(x, s, _mm256_set1_ps(0.5f));
  __m256 r = _mm256_floor_ps(y);
  r = _mm256_max_ps(r, _mm256_set1_ps(-32768.0f));
  r = _mm256_min_ps(r, _mm256_set1_ps(32767.0f));
  return _mm256_cvtps_epi32(r);
}

// Packs four int32 vectors of elements 0-7, 8-15, 16-23, 24-31 into 32
// int8 in element order, adding zp0 (elements 0-15) and zp1 (16-31) as
// int16 with saturation.
ZK_INLINE_AVX2 __m256i pack256(__m256i a, __m256i b, __m256i c, __m256i d, __m256i zp0, __m256i zp1) {
  // packs works per 128-bit lane; the permutes restore element order.
  const __m256i ab = _mm256_adds_epi16(_mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8), zp0);
  const __m256i cd = _mm256_adds_epi16(_mm256_permute4x64_epi64(_mm256_packs_epi32(c, d), 0xD8), zp1);
  return _mm256_permute4x64_epi64(_mm256_packs_epi16(ab, cd), 0xD8);
}

ZK_INLINE_AVX2 __m256i int8Block256(const float* src, __m256 s0, __m256 s1, __m256 s2, __m256 s3, __m256i zp0,
                                    __m256i zp1) {
  return pack256(grid256(_mm256_loadu_ps(src), s0), grid256(_mm256_loadu_ps(src + 8), s1),
                 grid256(_mm256_loadu_ps(src + 16), s2), grid256(_mm256_loadu_ps(src + 24), s3), zp0, zp1);
}

template <bool kStream>
ZK_INLINE_AVX2 void store256(int8_t* p, __m256i v) {
  if constexpr (kStream) _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v);
  else _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

template <bool kStream>
ZK_INLINE_AVX2 void int8Blocks256(int8_t* dst, const float* src, int32_t blockEnd, float scale, int32_t zeroPoint) {
  const __m256 s = _mm256_set1_ps(scale);
  const __m256i zp = _mm256_set1_epi16(static_cast<int16_t>(zeroPoint));
  for (int32_t i = 0; i < blockEnd; i += 32) store256<kStream>(dst + i, int8Block256(src + i, s, s, s, s, zp, zp));
}

ZK_INLINE_AVX2 void int8Range256(int8_t* dst, const float* src, int32_t n, float scale, int32_t zeroPoint) {
  const int32_t blockEnd = n - n % 32;
  // An aligned destination gets streaming stores: the NPU buffer is not
  // read back by the host soon.
  if (reinterpret_cast<uintptr_t>(dst) % 32 == 0) {
    int8Blocks256<true>(dst, src, blockEnd, scale, zeroPoint);
    _mm_sfence();
  } else {
    int8Blocks256<false>(dst, src, blockEnd, scale, zeroPoint);
  }
  quantizeInt8Elements(dst, src, blockEnd, n, scale, zeroPoint);
}

template <bool kStream>
ZK_INLINE_AVX2 void int8BlocksHWC256(int8_t* dst, const float* src, int32_t blockEnd, const float* scaleList,
                                     int32_t channels, const int8_t* zeroPoints) {
  ChannelWindow<32> window(scaleList, zeroPoints, channels);
  int32_t d = 0;
  for (int32_t i = 0; i < blockEnd; i += 32) {
    window.select(d);
    const float* s = window.scales();
    __m256i zp0 = _mm256_setzero_si256(), zp1 = _mm256_setzero_si256();
    if (zeroPoints) {
      const int8_t* z = window.zeroPoints();
      zp0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(z)));
      zp1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(z + 16)));
    }
    store256<kStream>(dst + i, int8Block256(src + i, _mm256_loadu_ps(s), _mm256_loadu_ps(s + 8),
                                            _mm256_loadu_ps(s + 16), _mm256_loadu_ps(s + 24), zp0, zp1));
    d = window.advance(d);
  }
}

// ---- 512-bit: 64 elements per block ---------------------------------------

ZK_INLINE_AVX512 __m512i grid512(__m512 x, __m512 s) {
  const __m512 y = _mm512_fmadd_ps(x, s, _mm512_set1_ps(0.5f));
  __m512 r = _mm512_roundscale_ps(y, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  r = _mm512_max_ps(r, _mm512_set1_ps(-32768.0f));
  r = _mm512_min_ps(r, _mm512_set1_ps(32767.0f));
  return _mm512_cvtps_epi32(r);
}

// Four int32 vectors (elements 0-15, ..., 48-63) to 64 int8 in order, with
// int16 zero points zp0 (elements 0-31) and zp1 (32-63).
ZK_INLINE_AVX512 __m512i pack512(__m512i a, __m512i b, __m512i c, __m512i d, __m512i zp0, __m512i zp1) {
  // packs works per 128-bit lane: after two packs, 32-bit group g of lane L
  // holds elements 16 * g + 4 * L .. +3; one permute puts them in order.
  const __m512i ab = _mm512_packs_epi32(a, b);
  const __m512i cd = _mm512_packs_epi32(c, d);
  const __m512i order16 = _mm512_set_epi64(7, 5, 3, 1, 6, 4, 2, 0);
  const __m512i abOrdered = _mm512_adds_epi16(_mm512_permutexvar_epi64(order16, ab), zp0);
  const __m512i cdOrdered = _mm512_adds_epi16(_mm512_permutexvar_epi64(order16, cd), zp1);
  return _mm512_permutexvar_epi64(order16, _mm512_packs_epi16(abOrdered, cdOrdered));
}

ZK_INLINE_AVX512 __m512i int8Block512(const float* src, __m512 s0, __m512 s1, __m512 s2, __m512 s3, __m512i zp0,
                                      __m512i zp1) {
  return pack512(grid512(_mm512_loadu_ps(src), s0), grid512(_mm512_loadu_ps(src + 16), s1),
                 grid512(_mm512_loadu_ps(src + 32), s2), grid512(_mm512_loadu_ps(src + 48), s3), zp0, zp1);
}

template <bool kStream>
ZK_INLINE_AVX512 void store512(int8_t* p, __m512i v) {
  if constexpr (kStream) _mm512_stream_si512(reinterpret_cast<__m512i*>(p), v);
  else _mm512_storeu_si512(p, v);
}

template <bool kStream>
ZK_INLINE_AVX512 void int8Blocks512(int8_t* dst, const float* src, int32_t blockEnd, float scale,
                                    int32_t zeroPoint) {
  const __m512 s = _mm512_set1_ps(scale);
  const __m512i zp = _mm512_set1_epi16(static_cast<int16_t>(zeroPoint));
  for (int32_t i = 0; i < blockEnd; i += 64) store512<kStream>(dst + i, int8Block512(src + i, s, s, s, s, zp, zp));
}

ZK_INLINE_AVX512 void int8Range512(int8_t* dst, const float* src, int32_t n, float scale, int32_t zeroPoint) {
  const int32_t blockEnd = n - n % 64;
  if (reinterpret_cast<uintptr_t>(dst) % 64 == 0) {
    int8Blocks512<true>(dst, src, blockEnd, scale, zeroPoint);
    _mm_sfence();
  } else {
    int8Blocks512<false>(dst, src, blockEnd, scale, zeroPoint);
  }
  quantizeInt8Elements(dst, src, blockEnd, n, scale, zeroPoint);
}

template <bool kStream>
ZK_INLINE_AVX512 void int8BlocksHWC512(int8_t* dst, const float* src, int32_t blockEnd, const float* scaleList,
                                       int32_t channels, const int8_t* zeroPoints) {
  ChannelWindow<64> window(scaleList, zeroPoints, channels);
  int32_t d = 0;
  for (int32_t i = 0; i < blockEnd; i += 64) {
    window.select(d);
    const float* s = window.scales();
    __m512i zp0 = _mm512_setzero_si512(), zp1 = _mm512_setzero_si512();
    if (zeroPoints) {
      const int8_t* z = window.zeroPoints();
      zp0 = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(z)));
      zp1 = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(z + 32)));
    }
    store512<kStream>(dst + i, int8Block512(src + i, _mm512_loadu_ps(s), _mm512_loadu_ps(s + 16),
                                            _mm512_loadu_ps(s + 32), _mm512_loadu_ps(s + 48), zp0, zp1));
    d = window.advance(d);
  }
}

int32_t effectiveZeroPoint(int8_t zeroPoint, bool isAsymmetric) { return isAsymmetric ? zeroPoint : 0; }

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
  if (channels == 1) return quantizeToInt8(dst, src, count, isAsymmetric ? zeroPoints[0] : 0, isAsymmetric, scaleList[0]);
  const int8_t* zps = isAsymmetric ? zeroPoints : nullptr;
  ChannelWindow<16> window(scaleList, zps, channels);
  const int32_t blockEnd = count - count % 16;
  int32_t d = 0;
  for (int32_t i = 0; i < blockEnd; i += 16) {
    window.select(d);
    __m128i zp0 = _mm_setzero_si128(), zp1 = _mm_setzero_si128();
    if (zps) {
      const __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window.zeroPoints()));
      zp0 = _mm_cvtepi8_epi16(z);
      zp1 = _mm_cvtepi8_epi16(_mm_srli_si128(z, 8));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), int8Block128(src + i, window.scales(), zp0, zp1));
    d = window.advance(d);
  }
  quantizeInt8ElementsHWC(dst, src, blockEnd, count, scaleList, channels, zps);
}

}  // namespace sse2

namespace avx2 {

ZK_TARGET_AVX2 void quantizeToInt8(int8_t* dst, const float* src, int32_t count, int8_t zeroPoint, bool isAsymmetric,
                                   float scale) {
  if (count <= 0) return;
  int8Range256(dst, src, count, scale, effectiveZeroPoint(zeroPoint, isAsymmetric));
}

ZK_TARGET_AVX2 void quantizeToInt8PerChannelCHW(int8_t* dst, const float* src, const float* scaleList,
                                                int32_t channels, int32_t count, const int8_t* zeroPoints,
                                                bool isAsymmetric) {
  if (count <= 0 || channels <= 0) return;
  const int32_t run = count / channels;
  for (int32_t c = 0; c < channels; ++c) {
    const int64_t start = static_cast<int64_t>(c) * run;
    int8Range256(dst + start, src + start, run, scaleList[c], isAsymmetric ? zeroPoints[c] : 0);
  }
}

ZK_TARGET_AVX2 void quantizeToInt8PerChannelHWC(int8_t* dst, const float* src, const float* scaleList,
                                                int32_t channels, int32_t count, const int8_t* zeroPoints,
                                                bool isAsymmetric) {
  if (count <= 0 || channels <= 0) return;
  if (channels == 1) return quantizeToInt8(dst, src, count, isAsymmetric ? zeroPoints[0] : 0, isAsymmetric, scaleList[0]);
  const int8_t* zps = isAsymmetric ? zeroPoints : nullptr;
  const int32_t blockEnd = count - count % 32;
  if (reinterpret_cast<uintptr_t>(dst) % 32 == 0) {
    int8BlocksHWC256<true>(dst, src, blockEnd, scaleList, channels, zps);
    _mm_sfence();
  } else {
    int8BlocksHWC256<false>(dst, src, blockEnd, scaleList, channels, zps);
  }
  quantizeInt8ElementsHWC(dst, src, blockEnd, count, scaleList, channels, zps);
}

}  // namespace avx2

namespace avx512 {

ZK_TARGET_AVX512 void quantizeToInt8(int8_t* dst, const float* src, int32_t count, int8_t zeroPoint,
                                     bool isAsymmetric, float scale) {
  if (count <= 0) return;
  int8Range512(dst, src, count, scale, effectiveZeroPoint(zeroPoint, isAsymmetric));
}

ZK_TARGET_AVX512 void quantizeToInt8PerChannelCHW(int8_t* dst, const float* src, const float* scaleList,
                                                  int32_t channels, int32_t count, const int8_t* zeroPoints,
                                                  bool isAsymmetric) {
  if (count <= 0 || channels <= 0) return;
  const int32_t run = count / channels;
  for (int32_t c = 0; c < channels; ++c) {
    const int64_t start = static_cast<int64_t>(c) * run;
    int8Range512(dst + start, src + start, run, scaleList[c], isAsymmetric ? zeroPoints[c] : 0);
  }
}

ZK_TARGET_AVX512 void quantizeToInt8PerChannelHWC(int8_t* dst, const float* src, const float* scaleList,
                                                  int32_t channels, int32_t count, const int8_t* zeroPoints,
                                                  bool isAsymmetric) {
  if (count <= 0 || channels <= 0) return;
  if (channels == 1) return quantizeToInt8(dst, src, count, isAsymmetric ? zeroPoints[0] : 0, isAsymmetric, scaleList[0]);
  const int8_t* zps = isAsymmetric ? zeroPoints : nullptr;
  const int32_t blockEnd = count - count % 64;
  if (reinterpret_cast<uintptr_t>(dst) % 64 == 0) {
    int8BlocksHWC512<true>(dst, src, blockEnd, scaleList, channels, zps);
    _mm_sfence();
  } else {
    int8BlocksHWC512<false>(dst, src, blockEnd, scaleList, channels, zps);
  }
  quantizeInt8ElementsHWC(dst, src, blockEnd, count, scaleList, channels, zps);
}

}  // namespace avx512

}  // namespace quenlark::simd
