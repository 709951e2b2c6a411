// float32 <-> IEEE binary16, rounding to nearest with ties to even. The
// vector blocks use F16C; the rest (all of it at the 128-bit level) goes
// through the scalar routines, which give the same words and values for
// everything that is not a NaN.
#include <immintrin.h>

#include <cstdint>

#include "base/fp16.h"
#include "simd/x86_64/conversion_kernels.h"
#include "simd/x86_64/simd_target.h"

namespace quenlark::simd {

namespace sse2 {

void quantizeToFloat16(uint16_t* dst, const float* src, int32_t count) {
  convertFloat32ToFloat16(dst, src, count);
}

void dequantizeFromFloat16(float* dst, const uint16_t* src, int32_t count) {
  convertFloat16ToFloat32(dst, src, count);
}

}  // namespace sse2

namespace avx2 {

ZK_TARGET_AVX2 void quantizeToFloat16(uint16_t* dst, const float* src, int32_t count) {
  if (count <= 0) return;
  const int32_t blockEnd = count - count % 8;
  for (int32_t i = 0; i < blockEnd; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  convertFloat32ToFloat16(dst + blockEnd, src + blockEnd, count - blockEnd);
}

ZK_TARGET_AVX2 void dequantizeFromFloat16(float* dst, const uint16_t* src, int32_t count) {
  if (count <= 0) return;
  const int32_t blockEnd = count - count % 8;
  for (int32_t i = 0; i < blockEnd; i += 8)
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
  convertFloat16ToFloat32(dst + blockEnd, src + blockEnd, count - blockEnd);
}

}  // namespace avx2

namespace avx512 {

ZK_TARGET_AVX512 void quantizeToFloat16(uint16_t* dst, const float* src, int32_t count) {
  if (count <= 0) return;
  const int32_t blockEnd = count - count % 16;
  for (int32_t i = 0; i < blockEnd; i += 16)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm512_cvtps_ph(_mm512_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  convertFloat32ToFloat16(dst + blockEnd, src + blockEnd, count - blockEnd);
}

ZK_TARGET_AVX512 void dequantizeFromFloat16(float* dst, const uint16_t* src, int32_t count) {
  if (count <= 0) return;
  const int32_t blockEnd = count - count % 16;
  for (int32_t i = 0; i < blockEnd; i += 16)
    _mm512_storeu_ps(dst + i, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i))));
  convertFloat16ToFloat32(dst + blockEnd, src + blockEnd, count - blockEnd);
}

}  // namespace avx512

}  // namespace quenlark::simd
