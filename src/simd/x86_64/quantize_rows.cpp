// float32 rows -> int8 rows and slots at a stride. The 512-bit level quantises as the
// uniform int8 kernels do (the top bound in float, the floor by the
// conversion's own rounding, the rest by the saturating packs, the zero
// point added to the int16 values between the packs), a row in blocks of
// 64 elements and its end in one block of 16, 32 or 64 under masks, so a
// slot of one or two vectors (of a channel block) costs no more than its
// vectors.
#include "simd/x86_64/quantize_rows.h"

#include <immintrin.h>

#include <cstdint>

#include "simd/x86_64/simd_target.h"

namespace quenlark {
namespace simd {

namespace {

// Lanes of vector k of a block whose first `left` elements are wanted.
inline __mmask16 laneMask(int64_t left, int k) {
  const int64_t n = left - 16 * k;
  return n >= 16 ? __mmask16(0xFFFF) : n <= 0 ? __mmask16(0) : __mmask16((1u << n) - 1);
}

template <int V>
ZK_INLINE_AVX512 void gridVectors(__m512i (&q)[4], const float* src, int64_t left, __m512 s) {
#pragma GCC unroll 4
  for (int k = 0; k < V; ++k) {
    // min returns its second operand when either is a NaN: the NaN stays
    // and converts to INT32_MIN, as do -inf and everything below -2^31,
    // which the packs take to -128.
    const __m512 y = _mm512_min_ps(_mm512_set1_ps(32767.0f),
                                   _mm512_fmadd_ps(_mm512_maskz_loadu_ps(laneMask(left, k), src + 16 * k), s,
                                                   _mm512_set1_ps(0.5f)));
    q[k] = _mm512_cvt_roundps_epi32(y, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  }
}

template <bool kZeroPoint>
ZK_INLINE_AVX512 __m512i pack16(__m512i a, __m512i b, __m512i z) {
  const __m512i ab = _mm512_packs_epi32(a, b);
  return kZeroPoint ? _mm512_adds_epi16(ab, z) : ab;
}

// The first min(left, 16 V) elements of src to dst, V vectors of 16; the
// stores cover exactly those bytes. After the packs, 32-bit group g of
// 128-bit lane L holds elements 4 L .. 4 L + 3 of vector g, which one
// permute puts in order.
template <int V, bool kZeroPoint>
ZK_INLINE_AVX512 void block(int8_t* dst, const float* src, int64_t left, __m512 s, __m512i z) {
  __m512i q[4];
  gridVectors<V>(q, src, left, s);
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  if constexpr (V == 4) {
    const __m512i v = _mm512_permutexvar_epi32(
        order, _mm512_packs_epi16(pack16<kZeroPoint>(q[0], q[1], z), pack16<kZeroPoint>(q[2], q[3], z)));
    if (left >= 64) _mm512_storeu_si512(dst, v);
    else _mm512_mask_storeu_epi8(dst, (uint64_t{1} << left) - 1, v);
  } else if constexpr (V == 2) {
    const __m512i ab = pack16<kZeroPoint>(q[0], q[1], z);
    const __m256i v = _mm512_castsi512_si256(_mm512_permutexvar_epi32(order, _mm512_packs_epi16(ab, ab)));
    if (left >= 32) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v);
    else _mm256_mask_storeu_epi8(dst, (uint32_t{1} << left) - 1, v);
  } else {
    const __m512i a = pack16<kZeroPoint>(q[0], q[0], z);
    const __m128i v = _mm512_castsi512_si128(_mm512_permutexvar_epi32(order, _mm512_packs_epi16(a, a)));
    if (left >= 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
    else _mm_mask_storeu_epi8(dst, static_cast<__mmask16>((1u << left) - 1), v);
  }
}

// One slot of `length` elements: blocks of 64, its end in one block.
template <bool kZeroPoint>
ZK_INLINE_AVX512 void slot512(int8_t* dst, const float* src, int64_t length, __m512 s, __m512i z) {
  int64_t i = 0;
  for (; length - i >= 64; i += 64) block<4, kZeroPoint>(dst + i, src + i, 64, s, z);
  const int64_t left = length - i;
  if (left > 32) block<4, kZeroPoint>(dst + i, src + i, left, s, z);
  else if (left > 16) block<2, kZeroPoint>(dst + i, src + i, left, s, z);
  else if (left > 0) block<1, kZeroPoint>(dst + i, src + i, left, s, z);
}

template <bool kZeroPoint>
ZK_TARGET_AVX512 void rows512(int8_t* dst, int64_t dstStride, int64_t planeStride, const float* src,
                              int64_t srcStride, int32_t rows, int32_t planes, int64_t length, float scale,
                              int32_t zeroPoint) {
  const __m512 s = _mm512_set1_ps(scale);
  const __m512i z = _mm512_set1_epi16(static_cast<int16_t>(zeroPoint));
  for (int32_t r = 0; r < rows; ++r, dst += dstStride, src += srcStride)
    for (int32_t k = 0; k < planes; ++k) slot512<kZeroPoint>(dst + k * planeStride, src + k * length, length, s, z);
}

}  // namespace

namespace avx512 {

ZK_TARGET_AVX512 void quantizeRowsToInt8(int8_t* dst, int64_t dstStride, int64_t planeStride, const float* src,
                                         int64_t srcStride, int32_t rows, int32_t planes, int32_t length,
                                         int8_t zeroPoint, bool isAsymmetric, float scale) {
  if (rows <= 0 || planes <= 0 || length <= 0) return;
  const int32_t z = isAsymmetric ? zeroPoint : 0;
  if (z != 0) rows512<true>(dst, dstStride, planeStride, src, srcStride, rows, planes, length, scale, z);
  else rows512<false>(dst, dstStride, planeStride, src, srcStride, rows, planes, length, scale, z);
}

}  // namespace avx512

QuantizeRowsToInt8Fn quantizeRowsToInt8At(SimdLevel level) {
  return level == SimdLevel::Avx512 ? avx512::quantizeRowsToInt8 : nullptr;
}

}  // namespace simd

simd::QuantizeRowsToInt8Fn quantizeRowsToInt8Kernel() {
  static const simd::QuantizeRowsToInt8Fn kernel = simd::quantizeRowsToInt8At(resolve());
  return kernel;
}

}  // namespace quenlark
