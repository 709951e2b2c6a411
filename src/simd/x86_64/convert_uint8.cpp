// uint8 <-> int8: flipping the top bit maps u to u - 128 and back, so one
// kernel serves both directions.
#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include "simd/x86_64/conversion_kernels.h"
#include "simd/x86_64/simd_target.h"
#include "simd/x86_64/streaming_stores.h"

namespace quenlark::simd {

namespace {

void flipElements(uint8_t* dst, const uint8_t* src, int64_t begin, int64_t end) {
  for (int64_t i = begin; i < end; ++i) dst[i] = static_cast<uint8_t>(src[i] ^ 0x80u);
}

// Blocks of the register width through `block` (streaming or not), the
// head and the tail element by element.
template <int kBytes, class Block>
void flipRange(uint8_t* dst, const uint8_t* src, int32_t count, Block block) {
  if (count <= 0) return;
  const BlockSpan span = blockSpan(dst, 0, count, kBytes, 1, kBytes);
  flipElements(dst, src, 0, span.begin);
  if (span.stream) block(std::true_type{}, span.begin, span.end);
  else block(std::false_type{}, span.begin, span.end);
  if (span.stream) _mm_sfence();
  flipElements(dst, src, span.end, count);
}

}  // namespace

namespace sse2 {

ZK_TARGET_AVX2 void convertUint8Int8(uint8_t* dst, const uint8_t* src, int32_t count) {
  if (count <= 0) return;
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  const int32_t blockEnd = count - count % 16;
  for (int32_t i = 0; i < blockEnd; i += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)), flip));
  flipElements(dst, src, blockEnd, count);
}

}  // namespace sse2

namespace avx2 {

ZK_TARGET_AVX2 void convertUint8Int8(uint8_t* dst, const uint8_t* src, int32_t count) {
  flipRange<32>(dst, src, count, [dst, src](auto stream, int64_t begin, int64_t end) ZK_TARGET_AVX2 {
    // Locals, which no store can alias, rather than the closure's copies.
    auto* const to = dst;
    const auto* const from = src;
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    for (int64_t i = begin; i < end; i += 32) {
      const __m256i v = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i)), flip);
      if constexpr (stream.value) _mm256_stream_si256(reinterpret_cast<__m256i*>(to + i), v);
      else _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i), v);
    }
  });
}

}  // namespace avx2

namespace avx512 {

ZK_TARGET_AVX512 void convertUint8Int8(uint8_t* dst, const uint8_t* src, int32_t count) {
  flipRange<64>(dst, src, count, [dst, src](auto stream, int64_t begin, int64_t end) ZK_TARGET_AVX512 {
    // Locals, which no store can alias, rather than the closure's copies.
    auto* const to = dst;
    const auto* const from = src;
    const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
    for (int64_t i = begin; i < end; i += 64) {
      const __m512i v = _mm512_xor_si512(_mm512_loadu_si512(from + i), flip);
      if constexpr (stream.value) _mm512_stream_si512(reinterpret_cast<__m512i*>(to + i), v);
      else _mm512_storeu_si512(to + i, v);
    }
  });
}

}  // namespace avx512

}  // namespace quenlark::simd
