#pragma once

#include <immintrin.h>

#include "simd/x86_64/floor_form.h"
#include "simd/x86_64/simd_target.h"

// Floor-and-convert for the 256-bit quantisation loops without a separate
// rounding instruction. AVX2 has no per-instruction rounding control, so
// the conversion floors only while MXCSR rounds down; but the multiply-add
// before it must round in the caller's mode (to nearest: 0.49999997 * 1 +
// 0.5 must give 1.0, not the 0.99999994 rounding down would give). So the
// loops work in chunks: the multiply-adds of a chunk in the caller's mode,
// then one switch to rounding down, the bound and conversion of the whole
// chunk, and a switch back. The switches cost about as much as a few
// vectors, which is why a chunk is as many vectors as the registers hold.
//
// The caller's MXCSR is what every chunk returns to, so it is in force
// again after each chunk; only the sticky exception flags the chunk raised
// are dropped with it (nothing here reads them).
namespace quenlark::simd {

// Vectors of eight per rounding-mode switch: three blocks of four, which
// is also a whole number of repetitions of every register-held channel
// pattern (periods 3 and 4).
inline constexpr int kFloorChunk = 12;

struct RoundingModes {
  unsigned caller;  // as found, restored after every chunk
  unsigned down;    // the same with rounding control set to toward -inf
};

ZK_INLINE_AVX2 RoundingModes roundingModes() {
  const unsigned caller = _mm_getcsr();
  return {caller, (caller & ~0x6000u) | 0x2000u};
}

// q[k] = the int32 conversion of floor(min(bound, y[k])), bound being an
// integer: the same as converting min(bound, floor(y[k])), which is what
// the per-vector loops compute. A NaN, -inf and everything below -2^31
// give INT32_MIN. Each switch is a single statement that also takes the
// chunk's vectors in and out, so no conversion can be moved to the wrong
// side of it; the memory clobber keeps the next chunk's loads (and so its
// multiply-adds) after the switch back.
ZK_INLINE_AVX2 void floorConvertChunk(const RoundingModes& modes, __m256 bound, __m256 (&y)[kFloorChunk],
                                      __m256i (&q)[kFloorChunk]) {
  asm volatile("ldmxcsr %12"
               : "+x"(y[0]), "+x"(y[1]), "+x"(y[2]), "+x"(y[3]), "+x"(y[4]), "+x"(y[5]), "+x"(y[6]), "+x"(y[7]),
                 "+x"(y[8]), "+x"(y[9]), "+x"(y[10]), "+x"(y[11])
               : "m"(modes.down)
               : "memory");
  #pragma GCC unroll 12
  for (int k = 0; k < kFloorChunk; ++k) q[k] = _mm256_cvtps_epi32(_mm256_min_ps(bound, y[k]));
  asm volatile("ldmxcsr %12"
               : "+x"(q[0]), "+x"(q[1]), "+x"(q[2]), "+x"(q[3]), "+x"(q[4]), "+x"(q[5]), "+x"(q[6]), "+x"(q[7]),
                 "+x"(q[8]), "+x"(q[9]), "+x"(q[10]), "+x"(q[11])
               : "m"(modes.caller)
               : "memory");
}

// The grid values of kFloorChunk vectors from src, vector k scaled by
// s[k % P]: q[k] = floor(min(bound, x * s + 0.5)) as int32, the multiply-add
// rounded once in the caller's mode.
template <int P>
ZK_INLINE_AVX2 void gridChunk256(const float* src, const __m256 (&s)[P], const RoundingModes& modes, __m256 bound,
                                 __m256i (&q)[kFloorChunk]) {
  __m256 y[kFloorChunk];
  #pragma GCC unroll 12
  for (int k = 0; k < kFloorChunk; ++k)
    y[k] = _mm256_fmadd_ps(_mm256_loadu_ps(src + 8 * k), s[k % P], _mm256_set1_ps(0.5f));
  floorConvertChunk(modes, bound, y, q);
}

}  // namespace quenlark::simd
