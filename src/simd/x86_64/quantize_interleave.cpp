// float32 planes -> interleaved int8 pixels: each level quantises a block of
// pixels of the three planes into three registers of bytes, as the uniform
// int8 kernels do (floor of the fused multiply-add, top bound in float, the
// rest by the conversion and the saturating packs, the zero point added to
// the int16 values between the packs or to the floored value in float), and
// interleaves the registers before the only store.
#include "simd/x86_64/quantize_interleave.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "simd/x86_64/element_math.h"
#include "simd/x86_64/floor_conversion.h"
#include "simd/x86_64/floor_form.h"
#include "simd/x86_64/simd_target.h"

namespace quenlark {
namespace simd {

namespace {

int32_t effectiveZeroPoint(int8_t zeroPoint, bool isAsymmetric) { return isAsymmetric ? zeroPoint : 0; }

ZK_TARGET_AVX2 void pixelElements(int8_t* dst, const float* src, int64_t planeStride, int64_t begin, int64_t end,
                                  float scale, int32_t zeroPoint) {
  for (int64_t i = begin; i < end; ++i)
    for (int c = 0; c < 3; ++c) dst[3 * i + c] = quantizeInt8Element(src[c * planeStride + i], scale, zeroPoint);
}

// Byte shuffles of the 128-bit interleave: packed chunk k (16 bytes) is the
// OR of plane c's chunk shuffled by kShuffles.mask[k][c] (0x80 writes zero).
struct Shuffles3 {
  alignas(16) uint8_t mask[3][3][16];
  constexpr Shuffles3() : mask() {
    for (int k = 0; k < 3; ++k)
      for (int c = 0; c < 3; ++c)
        for (int j = 0; j < 16; ++j) {
          const int g = 16 * k + j;
          mask[k][c][j] = g % 3 == c ? static_cast<uint8_t>(g / 3) : 0x80;
        }
  }
};
inline constexpr Shuffles3 kShuffles3{};

// ---- 128-bit: 16 pixels per block ------------------------------------------

ZK_INLINE_AVX2 __m128i planeBytes128(const float* p, __m128 s, __m128 z) {
  __m128i q[4];
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    // Exact: the floored value and the zero point are integers, and
    // anything large enough to round saturates anyway.
    const __m128 r = _mm_add_ps(_mm_floor_ps(_mm_fmadd_ps(_mm_loadu_ps(p + 4 * k), s, _mm_set1_ps(0.5f))), z);
    // min returns its second operand when either is a NaN: the NaN stays
    // and converts to INT32_MIN, which the packs take to -128.
    q[k] = _mm_cvtps_epi32(_mm_min_ps(_mm_set1_ps(32767.0f), r));
  }
  return _mm_packs_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3]));
}

ZK_INLINE_AVX2 __m128i mask128(const uint8_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }

ZK_INLINE_AVX2 __m128i merge128(const __m128i (&in)[3], int k) {
  const auto& m = kShuffles3.mask[k];
  return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(in[0], mask128(m[0])), _mm_shuffle_epi8(in[1], mask128(m[1]))),
                      _mm_shuffle_epi8(in[2], mask128(m[2])));
}

ZK_INLINE_AVX2 void block128(int8_t* dst, const float* src, int64_t planeStride, int64_t i, __m128 s, __m128 z) {
  const __m128i in[3] = {planeBytes128(src + i, s, z), planeBytes128(src + planeStride + i, s, z),
                         planeBytes128(src + 2 * planeStride + i, s, z)};
#pragma GCC unroll 3
  for (int k = 0; k < 3; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * i + 16 * k), merge128(in, k));
}

// Pixels [begin, end) in blocks of 16 and one by one; returns nothing left.
ZK_INLINE_AVX2 void range128(int8_t* dst, const float* src, int64_t planeStride, int64_t begin, int64_t end,
                             float scale, int32_t zeroPoint) {
  const __m128 s = _mm_set1_ps(scale), z = _mm_set1_ps(static_cast<float>(zeroPoint));
  int64_t i = begin;
  for (; end - i >= 16; i += 16) block128(dst, src, planeStride, i, s, z);
  pixelElements(dst, src, planeStride, i, end, scale, zeroPoint);
}

// ---- 256-bit: 32 pixels per block ------------------------------------------

// Four vectors of int32 grid values of one plane to its 32 bytes, in
// order. The grid value already lies in the int16 range, so adding the
// zero point to the int16 values with saturation gives the element path's
// clamp8(v + z).
template <bool kZeroPoint>
ZK_INLINE_AVX2 __m256i planePack256(const __m256i* q, __m256i z) {
  __m256i ab = _mm256_packs_epi32(q[0], q[1]), cd = _mm256_packs_epi32(q[2], q[3]);
  if constexpr (kZeroPoint) {
    ab = _mm256_adds_epi16(ab, z);
    cd = _mm256_adds_epi16(cd, z);
  }
  // The packs work per 128-bit lane: 32-bit group g of lane L holds
  // pixels 8 g + 4 L .. +3, which one permute puts in order.
  return _mm256_permutevar8x32_epi32(_mm256_packs_epi16(ab, cd), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

template <bool kZeroPoint>
ZK_INLINE_AVX2 __m256i planeBytes256(const float* p, __m256 s, __m256i z) {
  __m256i q[4];
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    const __m256 r = _mm256_floor_ps(_mm256_fmadd_ps(_mm256_loadu_ps(p + 8 * k), s, _mm256_set1_ps(0.5f)));
    q[k] = _mm256_cvtps_epi32(_mm256_min_ps(_mm256_set1_ps(32767.0f), r));
  }
  return planePack256<kZeroPoint>(q, z);
}

// Within a lane, byte position j of the three packed chunks 3 L + k
// (k = 0, 1, 2) holds channel (k + j) % 3: each plane is wanted at every
// position by exactly one of the chunks. So one shuffle of each plane puts
// every byte where its chunk wants it, and each chunk is two blends of the
// three shuffled planes: three shuffles and six blends per 96 bytes, where
// shuffling each plane for each chunk takes nine shuffles and six ORs.
struct Rotations3 {
  alignas(16) uint8_t toPacked[3][16];        // shuffle of plane c
  alignas(16) uint8_t packedTakes[3][2][16];  // chunk k: 0x80 where plane 1 (then plane 2) gives the byte
  constexpr Rotations3() : toPacked(), packedTakes() {
    for (int k = 0; k < 3; ++k)
      for (int j = 0; j < 16; ++j) {
        const int g = 16 * k + j, c = g % 3;
        toPacked[c][j] = static_cast<uint8_t>(g / 3);
        if (c > 0) packedTakes[k][c - 1][j] = 0x80;
      }
  }
};
inline constexpr Rotations3 kRotations3{};

ZK_INLINE_AVX2 __m256i mask256(const uint8_t* p) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(p)));
}

// The three planes' bytes interleaved and stored. Lane L of r[k] is packed
// chunk 3 L + k; output vector m holds chunks 2 m and 2 m + 1.
ZK_INLINE_AVX2 void store256(int8_t* dst, const __m256i (&in)[3]) {
  const Rotations3& m = kRotations3;
  const __m256i a = _mm256_shuffle_epi8(in[0], mask256(m.toPacked[0])),
                b = _mm256_shuffle_epi8(in[1], mask256(m.toPacked[1])),
                c = _mm256_shuffle_epi8(in[2], mask256(m.toPacked[2]));
  __m256i r[3];
#pragma GCC unroll 3
  for (int k = 0; k < 3; ++k)
    r[k] = _mm256_blendv_epi8(_mm256_blendv_epi8(a, b, mask256(m.packedTakes[k][0])), c,
                              mask256(m.packedTakes[k][1]));
  auto* out = reinterpret_cast<__m256i*>(dst);
  _mm256_storeu_si256(out, _mm256_permute2x128_si256(r[0], r[1], 0x20));
  _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(r[2], r[0], 0x30));
  _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(r[1], r[2], 0x31));
}

template <bool kZeroPoint>
ZK_INLINE_AVX2 void block256(int8_t* dst, const float* src, int64_t planeStride, int64_t i, __m256 s, __m256i z) {
  const __m256i in[3] = {planeBytes256<kZeroPoint>(src + i, s, z),
                         planeBytes256<kZeroPoint>(src + planeStride + i, s, z),
                         planeBytes256<kZeroPoint>(src + 2 * planeStride + i, s, z)};
  store256(dst + 3 * i, in);
}

// The same block floored by the conversion under a switched rounding mode
// (floor_conversion.h): the three planes' four vectors are one chunk.
static_assert(kFloorChunk == 3 * 4);
template <bool kZeroPoint>
ZK_INLINE_AVX2 void block256Switched(int8_t* dst, const float* src, int64_t planeStride, int64_t i, __m256 s,
                                     __m256i z, const RoundingModes& modes) {
  __m256 y[kFloorChunk];
  __m256i q[kFloorChunk];
#pragma GCC unroll 12
  for (int k = 0; k < kFloorChunk; ++k)
    y[k] = _mm256_fmadd_ps(_mm256_loadu_ps(src + (k / 4) * planeStride + i + 8 * (k % 4)), s, _mm256_set1_ps(0.5f));
  floorConvertChunk(modes, _mm256_set1_ps(32767.0f), y, q);
  const __m256i in[3] = {planePack256<kZeroPoint>(q, z), planePack256<kZeroPoint>(q + 4, z),
                         planePack256<kZeroPoint>(q + 8, z)};
  store256(dst + 3 * i, in);
}

template <bool kZeroPoint>
ZK_TARGET_AVX2 void range256(int8_t* dst, const float* src, int64_t planeStride, int64_t n, float scale,
                             int32_t zeroPoint) {
  const __m256 s = _mm256_set1_ps(scale);
  const __m256i z = _mm256_set1_epi16(static_cast<int16_t>(zeroPoint));
  int64_t i = 0;
  // The form the plain 256-bit int8 loop found faster on this processor.
  if (n >= 32 && floorForm(FloorLoop::Int8) == FloorForm::ModeSwitch) {
    const RoundingModes modes = roundingModes();
    for (; n - i >= 32; i += 32) block256Switched<kZeroPoint>(dst, src, planeStride, i, s, z, modes);
  }
  for (; n - i >= 32; i += 32) block256<kZeroPoint>(dst, src, planeStride, i, s, z);
  range128(dst, src, planeStride, i, n, scale, zeroPoint);
}

// Rows of at least one block: whole blocks, and the row's last 32 pixels
// once more where the blocks leave a few (the same bytes written twice,
// instead of a narrower tail in every row). Shorter rows as range256.
template <bool kZeroPoint, bool kSwitched>
ZK_INLINE_AVX2 void rows256(int8_t* dst, int64_t dstRowStride, const float* src, int64_t planeStride,
                            int64_t srcRowStride, int32_t rows, int64_t n, __m256 s, __m256i z) {
  const RoundingModes modes = roundingModes();
  for (int32_t r = 0; r < rows; ++r, dst += dstRowStride, src += srcRowStride) {
    for (int64_t i = 0; i < n; i += 32) {
      const int64_t at = std::min(i, n - 32);
      if constexpr (kSwitched) block256Switched<kZeroPoint>(dst, src, planeStride, at, s, z, modes);
      else block256<kZeroPoint>(dst, src, planeStride, at, s, z);
    }
  }
}

template <bool kZeroPoint>
ZK_TARGET_AVX2 void rowRange256(int8_t* dst, int64_t dstRowStride, const float* src, int64_t planeStride,
                                int64_t srcRowStride, int32_t rows, int64_t n, float scale, int32_t zeroPoint) {
  if (n < 32) {
    for (int32_t r = 0; r < rows; ++r)
      range256<kZeroPoint>(dst + r * dstRowStride, src + r * srcRowStride, planeStride, n, scale, zeroPoint);
    return;
  }
  const __m256 s = _mm256_set1_ps(scale);
  const __m256i z = _mm256_set1_epi16(static_cast<int16_t>(zeroPoint));
  if (floorForm(FloorLoop::Int8) == FloorForm::ModeSwitch)
    rows256<kZeroPoint, true>(dst, dstRowStride, src, planeStride, srcRowStride, rows, n, s, z);
  else rows256<kZeroPoint, false>(dst, dstRowStride, src, planeStride, srcRowStride, rows, n, s, z);
}

// ---- 512-bit with byte permutes: 64 pixels per block -----------------------

// Byte e of a plane's 64 pixels sits, after the lane-wise packs and
// without a permute to put it in order, at position 16 L + 4 g + j where
// e = 16 g + 4 L + j; the interleave permutes read it from there.
constexpr int packedPosition(int e) { return 16 * ((e / 4) % 4) + 4 * (e / 16) + e % 4; }

// Output vector k (bytes 64 k .. 64 k + 63) takes the bytes of planes 0
// and 1 by one two-source permute and those of plane 2 by a masked permute
// over it.
struct Permutes3 {
  alignas(64) uint8_t pair[3][64];   // index into plane 0 | plane 1
  alignas(64) uint8_t third[3][64];  // index into plane 2
  uint64_t thirdMask[3];             // the bytes plane 2 gives
  constexpr Permutes3() : pair(), third(), thirdMask() {
    for (int k = 0; k < 3; ++k)
      for (int j = 0; j < 64; ++j) {
        const int g = 64 * k + j, pixel = g / 3, channel = g % 3;
        if (channel == 2) {
          third[k][j] = static_cast<uint8_t>(packedPosition(pixel));
          thirdMask[k] |= uint64_t{1} << j;
        } else {
          pair[k][j] = static_cast<uint8_t>(64 * channel + packedPosition(pixel));
        }
      }
  }
};
inline constexpr Permutes3 kPermutes3{};

// 64 pixels of one plane (lanes beyond `lanes` read as zero where masked),
// in the packs' order.
template <bool kZeroPoint>
ZK_INLINE_AVX512 __m512i planeBytes512(const float* p, __m512 s, __m512i z, const __mmask16 (&lanes)[4]) {
  __m512i q[4];
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    // Without the zero point only the top needs a bound: a NaN, -inf and
    // everything below -2^31 convert to INT32_MIN, which the packs saturate.
    const __m512 y = _mm512_min_ps(_mm512_set1_ps(32767.0f),
                                   _mm512_fmadd_ps(_mm512_maskz_loadu_ps(lanes[k], p + 16 * k), s, _mm512_set1_ps(0.5f)));
    q[k] = _mm512_cvt_roundps_epi32(y, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  }
  __m512i ab = _mm512_packs_epi32(q[0], q[1]), cd = _mm512_packs_epi32(q[2], q[3]);
  if constexpr (kZeroPoint) {
    ab = _mm512_adds_epi16(ab, z);
    cd = _mm512_adds_epi16(cd, z);
  }
  return _mm512_packs_epi16(ab, cd);
}

ZK_INLINE_AVX512 __m512i table512(const uint8_t* p) { return _mm512_load_si512(p); }

// Pixels [i, i + count), count <= 64: the three output vectors stored
// under byte masks (whole for a full block).
template <bool kZeroPoint>
ZK_TARGET_AVX512_VBMI inline __attribute__((always_inline)) void block512(int8_t* dst, const float* src,
                                                                          int64_t planeStride, int64_t i,
                                                                          int64_t count, __m512 s, __m512i z) {
  __mmask16 lanes[4];
  for (int k = 0; k < 4; ++k) {
    const int64_t left = count - 16 * k;
    lanes[k] = left >= 16 ? __mmask16(0xFFFF) : left <= 0 ? __mmask16(0) : __mmask16((1u << left) - 1);
  }
  const __m512i a = planeBytes512<kZeroPoint>(src + i, s, z, lanes),
                b = planeBytes512<kZeroPoint>(src + planeStride + i, s, z, lanes),
                c = planeBytes512<kZeroPoint>(src + 2 * planeStride + i, s, z, lanes);
  const Permutes3& m = kPermutes3;
  const int64_t bytes = 3 * count;
#pragma GCC unroll 3
  for (int k = 0; k < 3; ++k) {
    const __m512i pair = _mm512_permutex2var_epi8(a, table512(m.pair[k]), b);
    const __m512i v = _mm512_mask_permutexvar_epi8(pair, m.thirdMask[k], table512(m.third[k]), c);
    const int64_t left = bytes - 64 * k;
    if (left >= 64) _mm512_storeu_si512(dst + 3 * i + 64 * k, v);
    else if (left > 0) _mm512_mask_storeu_epi8(dst + 3 * i + 64 * k, (uint64_t{1} << left) - 1, v);
  }
}

// The pixels after the last whole block go through one masked block.
template <bool kZeroPoint>
ZK_TARGET_AVX512_VBMI void pixels512(int8_t* dst, const float* src, int64_t planeStride, int64_t pixels, float scale,
                                     int32_t zeroPoint) {
  const __m512 s = _mm512_set1_ps(scale);
  const __m512i z = _mm512_set1_epi16(static_cast<int16_t>(zeroPoint));
  int64_t i = 0;
  for (; pixels - i >= 64; i += 64) block512<kZeroPoint>(dst, src, planeStride, i, 64, s, z);
  if (i < pixels) block512<kZeroPoint>(dst, src, planeStride, i, pixels - i, s, z);
}

// Rows as rows256 does them: whole blocks, the row's last 64 pixels once
// more where the blocks leave a few; rows shorter than a block in one
// masked block.
template <bool kZeroPoint>
ZK_TARGET_AVX512_VBMI void rows512(int8_t* dst, int64_t dstRowStride, const float* src, int64_t planeStride,
                                   int64_t srcRowStride, int32_t rows, int64_t n, float scale, int32_t zeroPoint) {
  const __m512 s = _mm512_set1_ps(scale);
  const __m512i z = _mm512_set1_epi16(static_cast<int16_t>(zeroPoint));
  for (int32_t r = 0; r < rows; ++r, dst += dstRowStride, src += srcRowStride) {
    if (n < 64) {
      block512<kZeroPoint>(dst, src, planeStride, 0, n, s, z);
      continue;
    }
    for (int64_t i = 0; i < n; i += 64) block512<kZeroPoint>(dst, src, planeStride, std::min(i, n - 64), 64, s, z);
  }
}

}  // namespace

namespace sse2 {

ZK_TARGET_AVX2 void quantizeInterleave3ToInt8(int8_t* dst, const float* src, int64_t planeStride, int32_t pixels,
                                              int8_t zeroPoint, bool isAsymmetric, float scale) {
  if (pixels <= 0) return;
  range128(dst, src, planeStride, 0, pixels, scale, effectiveZeroPoint(zeroPoint, isAsymmetric));
}

}  // namespace sse2

namespace avx2 {

ZK_TARGET_AVX2 void quantizeInterleave3ToInt8(int8_t* dst, const float* src, int64_t planeStride, int32_t pixels,
                                              int8_t zeroPoint, bool isAsymmetric, float scale) {
  if (pixels <= 0) return;
  const int32_t z = effectiveZeroPoint(zeroPoint, isAsymmetric);
  if (z != 0) range256<true>(dst, src, planeStride, pixels, scale, z);
  else range256<false>(dst, src, planeStride, pixels, scale, z);
}

ZK_TARGET_AVX2 void quantizeInterleave3RowsToInt8(int8_t* dst, int64_t dstRowStride, const float* src,
                                                  int64_t planeStride, int64_t srcRowStride, int32_t rows,
                                                  int32_t rowPixels, int8_t zeroPoint, bool isAsymmetric,
                                                  float scale) {
  if (rows <= 0 || rowPixels <= 0) return;
  const int32_t z = effectiveZeroPoint(zeroPoint, isAsymmetric);
  if (z != 0) rowRange256<true>(dst, dstRowStride, src, planeStride, srcRowStride, rows, rowPixels, scale, z);
  else rowRange256<false>(dst, dstRowStride, src, planeStride, srcRowStride, rows, rowPixels, scale, z);
}

}  // namespace avx2

namespace avx512 {

ZK_TARGET_AVX512_VBMI void quantizeInterleave3ToInt8(int8_t* dst, const float* src, int64_t planeStride,
                                                     int32_t pixels, int8_t zeroPoint, bool isAsymmetric,
                                                     float scale) {
  if (pixels <= 0) return;
  const int32_t z = effectiveZeroPoint(zeroPoint, isAsymmetric);
  if (z != 0) pixels512<true>(dst, src, planeStride, pixels, scale, z);
  else pixels512<false>(dst, src, planeStride, pixels, scale, z);
}

ZK_TARGET_AVX512_VBMI void quantizeInterleave3RowsToInt8(int8_t* dst, int64_t dstRowStride, const float* src,
                                                         int64_t planeStride, int64_t srcRowStride, int32_t rows,
                                                         int32_t rowPixels, int8_t zeroPoint, bool isAsymmetric,
                                                         float scale) {
  if (rows <= 0 || rowPixels <= 0) return;
  const int32_t z = effectiveZeroPoint(zeroPoint, isAsymmetric);
  if (z != 0) rows512<true>(dst, dstRowStride, src, planeStride, srcRowStride, rows, rowPixels, scale, z);
  else rows512<false>(dst, dstRowStride, src, planeStride, srcRowStride, rows, rowPixels, scale, z);
}

}  // namespace avx512

QuantizeInterleave3ToInt8Fn quantizeInterleave3ToInt8At(SimdLevel level) {
  switch (level) {
    case SimdLevel::Avx512: return hasAvx512Vbmi() ? avx512::quantizeInterleave3ToInt8 : avx2::quantizeInterleave3ToInt8;
    case SimdLevel::Avx2: return avx2::quantizeInterleave3ToInt8;
    default: return sse2::quantizeInterleave3ToInt8;
  }
}

QuantizeInterleave3RowsToInt8Fn quantizeInterleave3RowsToInt8At(SimdLevel level) {
  switch (level) {
    case SimdLevel::Avx512:
      return hasAvx512Vbmi() ? avx512::quantizeInterleave3RowsToInt8 : avx2::quantizeInterleave3RowsToInt8;
    case SimdLevel::Avx2: return avx2::quantizeInterleave3RowsToInt8;
    default: return nullptr;
  }
}

}  // namespace simd

simd::QuantizeInterleave3RowsToInt8Fn quantizeInterleave3RowsToInt8Kernel() {
  static const simd::QuantizeInterleave3RowsToInt8Fn kernel = simd::quantizeInterleave3RowsToInt8At(resolve());
  return kernel;
}

void quantizeInterleave3ToInt8(int8_t* dst, const float* src, int64_t planeStride, int32_t pixels, int8_t zeroPoint,
                               bool isAsymmetric, float scale) {
  static const simd::QuantizeInterleave3ToInt8Fn kernel = simd::quantizeInterleave3ToInt8At(resolve());
  kernel(dst, src, planeStride, pixels, zeroPoint, isAsymmetric, scale);
}

}  // namespace quenlark
