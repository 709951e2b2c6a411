// float32 <-> IEEE binary16, rounding to nearest with ties to even. The
// vector blocks use F16C; the rest (all of it at the 128-bit level) goes
// through the scalar routines, which give the same words and values for
// everything that is not a NaN.
#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include "base/fp16.h"
#include "simd/x86_64/conversion_kernels.h"
#include "simd/x86_64/simd_target.h"
#include "simd/x86_64/streaming_stores.h"

namespace quenlark::simd {

namespace {

// Blocks of `step` elements through `block` (streaming or not), the head
// and the tail through `element`: the shape of every wide float16 kernel.
template <class Dst, class Src, class Element, class Block>
void halfRange(Dst* dst, const Src* src, int32_t count, int64_t step, size_t alignment, Element element, Block block) {
  if (count <= 0) return;
  const BlockSpan span = blockSpan(dst, 0, count, step, sizeof(Dst), alignment);
  element(dst, src, static_cast<int32_t>(span.begin));
  if (span.stream) block(std::true_type{}, span.begin, span.end);
  else block(std::false_type{}, span.begin, span.end);
  if (span.stream) _mm_sfence();
  element(dst + span.end, src + span.end, static_cast<int32_t>(count - span.end));
}

}  // namespace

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
  halfRange(dst, src, count, 8, 16, convertFloat32ToFloat16, [dst, src](auto stream, int64_t begin, int64_t end) ZK_TARGET_AVX2 {
    // Locals, which no store can alias, rather than the closure's copies.
    auto* const to = dst;
    const auto* const from = src;
    for (int64_t i = begin; i < end; i += 8) {
      const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(from + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      if constexpr (stream.value) _mm_stream_si128(reinterpret_cast<__m128i*>(to + i), h);
      else _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), h);
    }
  });
}

ZK_TARGET_AVX2 void dequantizeFromFloat16(float* dst, const uint16_t* src, int32_t count) {
  halfRange(dst, src, count, 8, 32, convertFloat16ToFloat32, [dst, src](auto stream, int64_t begin, int64_t end) ZK_TARGET_AVX2 {
    // Locals, which no store can alias, rather than the closure's copies.
    auto* const to = dst;
    const auto* const from = src;
    for (int64_t i = begin; i < end; i += 8) {
      const __m256 f = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
      if constexpr (stream.value) _mm256_stream_ps(to + i, f);
      else _mm256_storeu_ps(to + i, f);
    }
  });
}

}  // namespace avx2

namespace avx512 {

ZK_TARGET_AVX512 void quantizeToFloat16(uint16_t* dst, const float* src, int32_t count) {
  halfRange(dst, src, count, 16, 32, convertFloat32ToFloat16, [dst, src](auto stream, int64_t begin, int64_t end) ZK_TARGET_AVX512 {
    // Locals, which no store can alias, rather than the closure's copies.
    auto* const to = dst;
    const auto* const from = src;
    for (int64_t i = begin; i < end; i += 16) {
      const __m256i h = _mm512_cvtps_ph(_mm512_loadu_ps(from + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      if constexpr (stream.value) _mm256_stream_si256(reinterpret_cast<__m256i*>(to + i), h);
      else _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i), h);
    }
  });
}

ZK_TARGET_AVX512 void dequantizeFromFloat16(float* dst, const uint16_t* src, int32_t count) {
  halfRange(dst, src, count, 16, 64, convertFloat16ToFloat32, [dst, src](auto stream, int64_t begin, int64_t end) ZK_TARGET_AVX512 {
    // Locals, which no store can alias, rather than the closure's copies.
    auto* const to = dst;
    const auto* const from = src;
    for (int64_t i = begin; i < end; i += 16) {
      const __m512 f = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i)));
      if constexpr (stream.value) _mm512_stream_ps(to + i, f);
      else _mm512_storeu_ps(to + i, f);
    }
  });
}

}  // namespace avx512

}  // namespace quenlark::simd
