// float32 -> BInt16: v = clamp(floor(x * s + 0.5), -32768, 32639), written
// as the signed byte pair h = (v + 128) >> 8 (high plane) and l = v - 256 h
// (low plane, planeOffset bytes after the high one).
#include <immintrin.h>

#include <cstdint>

#include "simd/x86_64/channel_registers.h"
#include "simd/x86_64/channel_window.h"
#include "simd/x86_64/conversion_kernels.h"
#include "simd/x86_64/element_math.h"
#include "simd/x86_64/floor_conversion.h"
#include "simd/x86_64/simd_level.h"
#include "simd/x86_64/simd_target.h"
#include "simd/x86_64/streaming_stores.h"
#include "simd/x86_64/wide_entries.h"

namespace quenlark::simd {

namespace {

// Built for the kernels' processors, as the int8 element loops are.
ZK_TARGET_AVX2 void quantizeBInt16Elements(int8_t* dst, const float* src, int32_t begin, int32_t end,
                                           int64_t planeOffset, float scale) {
  for (int32_t i = begin; i < end; ++i) quantizeBInt16Element(src[i], scale, dst + i, dst + planeOffset + i);
}

ZK_TARGET_AVX2 void quantizeBInt16ElementsHWC(int8_t* dst, const float* src, int32_t begin, int32_t end,
                                              int64_t planeOffset, const float* scaleList, int32_t channels) {
  int32_t c = begin % channels;
  for (int32_t i = begin; i < end; ++i) {
    quantizeBInt16Element(src[i], scaleList[c], dst + i, dst + planeOffset + i);
    if (++c == channels) c = 0;
  }
}

// In the 128-bit loop the grid value v is bounded to the int16 range
// first (only the top in float: a NaN, -inf and everything below -2^31
// convert to INT32_MIN, which the saturating pack takes to -32768). Adding
// 128 with saturation and shifting gives h; 32640..32767 then leave a low
// byte above 127, which the saturating narrowing turns into 127: the same
// pair (127, 127) as the element clamp to 32639.

// ---- 128-bit: 16 elements per block ---------------------------------------

ZK_INLINE_AVX2 __m128i grid128(__m128 x, __m128 s) {
  const __m128 r = _mm_floor_ps(_mm_fmadd_ps(x, s, _mm_set1_ps(0.5f)));
  // min returns its second operand when either is a NaN: the NaN stays.
  return _mm_cvtps_epi32(_mm_min_ps(_mm_set1_ps(32767.0f), r));
}

ZK_INLINE_AVX2 void bint16Block128(int8_t* high, int8_t* low, const float* src, const float* scales) {
  const __m128i v0 = _mm_packs_epi32(grid128(_mm_loadu_ps(src), _mm_loadu_ps(scales)),
                                     grid128(_mm_loadu_ps(src + 4), _mm_loadu_ps(scales + 4)));
  const __m128i v1 = _mm_packs_epi32(grid128(_mm_loadu_ps(src + 8), _mm_loadu_ps(scales + 8)),
                                     grid128(_mm_loadu_ps(src + 12), _mm_loadu_ps(scales + 12)));
  const __m128i bias = _mm_set1_epi16(128);
  const __m128i h0 = _mm_srai_epi16(_mm_adds_epi16(v0, bias), 8);
  const __m128i h1 = _mm_srai_epi16(_mm_adds_epi16(v1, bias), 8);
  const __m128i l0 = _mm_sub_epi16(v0, _mm_slli_epi16(h0, 8));
  const __m128i l1 = _mm_sub_epi16(v1, _mm_slli_epi16(h1, 8));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(high), _mm_packs_epi16(h0, h1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(low), _mm_packs_epi16(l0, l1));
}

ZK_INLINE_AVX2 void bint16Range128(int8_t* dst, const float* src, int32_t begin, int32_t end, int64_t planeOffset,
                                   float scale) {
  float scales[16];
  for (float& s : scales) s = scale;
  const int32_t n = end - begin;
  const int32_t blockEnd = begin + (n - n % 16);
  for (int32_t i = begin; i < blockEnd; i += 16) bint16Block128(dst + i, dst + planeOffset + i, src + i, scales);
  quantizeBInt16Elements(dst, src, blockEnd, end, planeOffset, scale);
}

// ---- 256-bit: 32 elements per block ---------------------------------------

// The wide loops bound the grid value to 32639 already in float (a NaN
// stays and ends at -32768, as above), so every value has its element
// pair: h is the high byte of v + 128, which cannot overflow int16, and l
// the low byte of v, i.e. the low byte of v + 128 with its top bit flipped.
// One byte shuffle per vector then splits both planes.
ZK_INLINE_AVX2 __m256i gridTo32639x256(__m256 x, __m256 s) {
  const __m256 r = _mm256_floor_ps(_mm256_fmadd_ps(x, s, _mm256_set1_ps(0.5f)));
  return _mm256_cvtps_epi32(_mm256_min_ps(_mm256_set1_ps(static_cast<float>(kBInt16Max)), r));
}

template <bool kStream>
ZK_INLINE_AVX2 void store256(int8_t* p, __m256i v) {
  if constexpr (kStream) _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v);
  else _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// Grid values bounded to 32639 (t0: elements 0..15, t1: 16..31, after the
// lane-wise packs) to both planes of a block.
template <bool kStream>
ZK_INLINE_AVX2 void bint16Planes256(int8_t* high, int8_t* low, __m256i v0, __m256i v1, __m256i v2, __m256i v3) {
  const __m256i bias = _mm256_set1_epi16(128);
  const __m256i t0 = _mm256_add_epi16(_mm256_packs_epi32(v0, v1), bias);
  const __m256i t1 = _mm256_add_epi16(_mm256_packs_epi32(v2, v3), bias);
  // Per 128-bit lane: the eight low bytes first, then the eight high ones.
  const __m256i split = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15,  //
                                         0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  const __m256i p0 = _mm256_shuffle_epi8(t0, split), p1 = _mm256_shuffle_epi8(t1, split);
  // As after two lane-wise packs, 32-bit group g of lane L holds elements
  // 8 g + 4 L .. +3.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  store256<kStream>(high, _mm256_permutevar8x32_epi32(_mm256_unpackhi_epi64(p0, p1), order));
  store256<kStream>(
      low, _mm256_permutevar8x32_epi32(_mm256_xor_si256(_mm256_unpacklo_epi64(p0, p1), _mm256_set1_epi8(-128)), order));
}

// s0..s3 scale elements 8 k .. 8 k + 7 of the block.
template <bool kStream>
ZK_INLINE_AVX2 void bint16Block256(int8_t* high, int8_t* low, const float* src, __m256 s0, __m256 s1, __m256 s2,
                                   __m256 s3) {
  bint16Planes256<kStream>(high, low, gridTo32639x256(_mm256_loadu_ps(src), s0),
                           gridTo32639x256(_mm256_loadu_ps(src + 8), s1), gridTo32639x256(_mm256_loadu_ps(src + 16), s2),
                           gridTo32639x256(_mm256_loadu_ps(src + 24), s3));
}

// Three blocks at once, floored by the conversion (floor_conversion.h);
// vector k of the chunk is scaled by s[k % P].
template <bool kStream, int P>
ZK_INLINE_AVX2 void bint16Chunk256(int8_t* high, int8_t* low, const float* src, const RoundingModes& modes,
                                   const __m256 (&s)[P]) {
  __m256i q[kFloorChunk];
  gridChunk256(src, s, modes, _mm256_set1_ps(static_cast<float>(kBInt16Max)), q);
  #pragma GCC unroll 3
  for (int b = 0; b < kFloorChunk / 4; ++b)
    bint16Planes256<kStream>(high + 32 * b, low + 32 * b, q[4 * b], q[4 * b + 1], q[4 * b + 2], q[4 * b + 3]);
}

// Blocks [begin, end) whose vector k of every repetition of P vectors is
// scaled by s[k] (P = 1: uniform data); the end lies a whole number of
// repetitions after begin.
template <bool kStream, int P>
ZK_INLINE_AVX2 void bint16Loop256(int8_t* dst, const float* src, int32_t begin, int32_t end, int64_t planeOffset,
                                  const __m256 (&s)[P]) {
  int32_t i = begin;
  // A chunk holds whole repetitions of periods 1, 3 and 4 only; a pattern
  // of 8 vectors rounds per vector.
  if (!kStream && kFloorChunk % P == 0 &&
      floorForm(P == 1 ? FloorLoop::BInt16 : FloorLoop::BInt16Channels) == FloorForm::ModeSwitch) {
    const RoundingModes modes = roundingModes();
    for (; end - i >= 8 * kFloorChunk; i += 8 * kFloorChunk)
      bint16Chunk256<kStream>(dst + i, dst + planeOffset + i, src + i, modes, s);
  }
  for (; i < end; i += 32 * kRepeatingBlocks<P>)
    #pragma GCC unroll 3
    for (int b = 0; b < kRepeatingBlocks<P>; ++b) {
      const int32_t at = i + 32 * b;
      bint16Block256<kStream>(dst + at, dst + planeOffset + at, src + at, s[(4 * b) % P], s[(4 * b + 1) % P],
                              s[(4 * b + 2) % P], s[(4 * b + 3) % P]);
    }
}

// ---- 512-bit: 64 elements per block ---------------------------------------

ZK_INLINE_AVX512 __m512i grid512(__m512 x, __m512 s) {
  // The conversion floors by itself; the bound is that of the 256-bit loop.
  const __m512 y =
      _mm512_min_ps(_mm512_set1_ps(static_cast<float>(kBInt16Max)), _mm512_fmadd_ps(x, s, _mm512_set1_ps(0.5f)));
  return _mm512_cvt_roundps_epi32(y, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
}

template <bool kStream>
ZK_INLINE_AVX512 void store512(int8_t* p, __m512i v) {
  if constexpr (kStream) _mm512_stream_si512(reinterpret_cast<__m512i*>(p), v);
  else _mm512_storeu_si512(p, v);
}

// The planes split as in the 256-bit loop; s0..s3 scale elements
// 16 k .. 16 k + 15.
template <bool kStream>
ZK_INLINE_AVX512 void bint16Block512(int8_t* high, int8_t* low, const float* src, __m512 s0, __m512 s1, __m512 s2,
                                     __m512 s3) {
  const __m512i bias = _mm512_set1_epi16(128);
  const __m512i t0 = _mm512_add_epi16(
      _mm512_packs_epi32(grid512(_mm512_loadu_ps(src), s0), grid512(_mm512_loadu_ps(src + 16), s1)), bias);
  const __m512i t1 = _mm512_add_epi16(
      _mm512_packs_epi32(grid512(_mm512_loadu_ps(src + 32), s2), grid512(_mm512_loadu_ps(src + 48), s3)), bias);
  const __m512i split = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15));
  const __m512i p0 = _mm512_shuffle_epi8(t0, split), p1 = _mm512_shuffle_epi8(t1, split);
  // 32-bit group g of lane L holds elements 16 g + 4 L .. +3.
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  store512<kStream>(high, _mm512_permutexvar_epi32(order, _mm512_unpackhi_epi64(p0, p1)));
  store512<kStream>(
      low, _mm512_permutexvar_epi32(order, _mm512_xor_si512(_mm512_unpacklo_epi64(p0, p1), _mm512_set1_epi8(-128))));
}

// As bint16Loop256.
template <bool kStream, int P>
ZK_INLINE_AVX512 void bint16Loop512(int8_t* dst, const float* src, int32_t begin, int32_t end, int64_t planeOffset,
                                    const __m512 (&s)[P]) {
  for (int32_t i = begin; i < end; i += 64 * kRepeatingBlocks<P>)
    #pragma GCC unroll 3
    for (int b = 0; b < kRepeatingBlocks<P>; ++b) {
      const int32_t at = i + 64 * b;
      bint16Block512<kStream>(dst + at, dst + planeOffset + at, src + at, s[(4 * b) % P], s[(4 * b + 1) % P],
                              s[(4 * b + 2) % P], s[(4 * b + 3) % P]);
    }
}

// ---- 512-bit with byte permutes across the register (AVX-512 VBMI) ------

// Byte indices that take, from the two vectors of grid values left by the
// lane-wise packs (elements 0..31 in the first, 32..63 in the second),
// byte `half` of element e's int16 into byte e of a plane.
struct PlaneIndices {
  alignas(64) uint8_t low[64];
  alignas(64) uint8_t high[64];
  constexpr PlaneIndices() : low(), high() {
    for (int e = 0; e < 64; ++e) {
      // Vector k = e / 16 of the block went to pack e / 32, first or
      // second operand; each 128-bit lane L of a pack holds four elements
      // of each operand: words 8 L .. 8 L + 3 and 8 L + 4 .. 8 L + 7.
      const int k = e / 16, lane = e % 16 / 4;
      const int word = 8 * lane + 4 * (k % 2) + e % 4;
      low[e] = static_cast<uint8_t>(64 * (k / 2) + 2 * word);
      high[e] = static_cast<uint8_t>(low[e] + 1);
    }
  }
};
inline constexpr PlaneIndices kPlaneIndices{};

// One two-source byte permute per plane where the 512-bit loop needs two
// byte shuffles, two unpacks, two dword permutes and a flip. l is the low
// byte of v itself (v = 256 h + l, l = v mod 256 as a signed byte), so only
// the high plane takes the bias.
template <bool kStream>
ZK_INLINE_AVX512_VBMI void bint16Block512Vbmi(int8_t* high, int8_t* low, const float* src, __m512i lowIndex,
                                              __m512i highIndex, __m512 s0, __m512 s1, __m512 s2, __m512 s3) {
  const __m512i bias = _mm512_set1_epi16(128);
  const __m512i v0 = _mm512_packs_epi32(grid512(_mm512_loadu_ps(src), s0), grid512(_mm512_loadu_ps(src + 16), s1));
  const __m512i v1 =
      _mm512_packs_epi32(grid512(_mm512_loadu_ps(src + 32), s2), grid512(_mm512_loadu_ps(src + 48), s3));
  store512<kStream>(high, _mm512_permutex2var_epi8(_mm512_add_epi16(v0, bias), highIndex, _mm512_add_epi16(v1, bias)));
  store512<kStream>(low, _mm512_permutex2var_epi8(v0, lowIndex, v1));
}

// As bint16Loop512.
template <bool kStream, int P>
ZK_INLINE_AVX512_VBMI void bint16Loop512Vbmi(int8_t* dst, const float* src, int32_t begin, int32_t end,
                                             int64_t planeOffset, const __m512 (&s)[P]) {
  const __m512i lowIndex = _mm512_load_si512(kPlaneIndices.low), highIndex = _mm512_load_si512(kPlaneIndices.high);
  for (int32_t i = begin; i < end; i += 64 * kRepeatingBlocks<P>)
    #pragma GCC unroll 3
    for (int b = 0; b < kRepeatingBlocks<P>; ++b) {
      const int32_t at = i + 64 * b;
      bint16Block512Vbmi<kStream>(dst + at, dst + planeOffset + at, src + at, lowIndex, highIndex, s[(4 * b) % P],
                                  s[(4 * b + 1) % P], s[(4 * b + 2) % P], s[(4 * b + 3) % P]);
    }
}

// The loops of the two wide levels (see wide_entries.h).
template <int32_t kBytes>
struct BInt16Quantizing : WideShape<kBytes, 1, 2>, PlaneOffsetExtra<2> {
  static void elements(int8_t* dst, const float* src, int32_t begin, int32_t end, float scale, int64_t planeOffset) {
    quantizeBInt16Elements(dst, src, begin, end, planeOffset, scale);
  }
  static void elementsHWC(int8_t* dst, const float* src, int32_t begin, int32_t end, const float* scaleList,
                          int32_t channels, int64_t planeOffset) {
    quantizeBInt16ElementsHWC(dst, src, begin, end, planeOffset, scaleList, channels);
  }
};

struct Wide256 : BInt16Quantizing<32> {
  using Channels = RepeatingChannels<8>;

  template <bool kStream, bool>
  ZK_TARGET_AVX2 static void blocks(int8_t* dst, const float* src, int32_t begin, int32_t end, float scale,
                                    int64_t planeOffset) {
    const __m256 s[1] = {_mm256_set1_ps(scale)};
    bint16Loop256<kStream>(dst, src, begin, end, planeOffset, s);
  }
  template <bool kStream, bool>
  ZK_TARGET_AVX2 static void window(int8_t* dst, const float* src, int32_t begin, int32_t end, const float* scaleList,
                                    int32_t channels, int64_t planeOffset) {
    ChannelWindow<32> window(scaleList, nullptr, channels);
    for (int32_t i = begin, d = begin % channels; i < end; i += 32, d = window.advance(d)) {
      const float* s = window.at(d).scales;
      bint16Block256<kStream>(dst + i, dst + planeOffset + i, src + i, _mm256_loadu_ps(s), _mm256_loadu_ps(s + 8),
                              _mm256_loadu_ps(s + 16), _mm256_loadu_ps(s + 24));
    }
  }
  // The P scale vectors of one repetition stay in registers.
  template <bool kStream, bool, int P>
  ZK_TARGET_AVX2 static void repeating(int8_t* dst, const float* src, int32_t begin, int32_t end,
                                       const Channels& pattern, int64_t planeOffset) {
    __m256 s[P];
    #pragma GCC unroll 8
    for (int p = 0; p < P; ++p) s[p] = _mm256_loadu_ps(pattern.scalesOf(p));
    bint16Loop256<kStream>(dst, src, begin, end, planeOffset, s);
  }
};

struct Wide512 : BInt16Quantizing<64> {
  using Channels = RepeatingChannels<16>;

  template <bool kStream, bool>
  ZK_TARGET_AVX512 static void blocks(int8_t* dst, const float* src, int32_t begin, int32_t end, float scale,
                                      int64_t planeOffset) {
    const __m512 s[1] = {_mm512_set1_ps(scale)};
    bint16Loop512<kStream>(dst, src, begin, end, planeOffset, s);
  }
  template <bool kStream, bool>
  ZK_TARGET_AVX512 static void window(int8_t* dst, const float* src, int32_t begin, int32_t end,
                                      const float* scaleList, int32_t channels, int64_t planeOffset) {
    ChannelWindow<64> window(scaleList, nullptr, channels);
    for (int32_t i = begin, d = begin % channels; i < end; i += 64, d = window.advance(d)) {
      const float* s = window.at(d).scales;
      bint16Block512<kStream>(dst + i, dst + planeOffset + i, src + i, _mm512_loadu_ps(s), _mm512_loadu_ps(s + 16),
                              _mm512_loadu_ps(s + 32), _mm512_loadu_ps(s + 48));
    }
  }
  template <bool kStream, bool, int P>
  ZK_TARGET_AVX512 static void repeating(int8_t* dst, const float* src, int32_t begin, int32_t end,
                                         const Channels& pattern, int64_t planeOffset) {
    __m512 s[P];
    #pragma GCC unroll 8
    for (int p = 0; p < P; ++p) s[p] = _mm512_loadu_ps(pattern.scalesOf(p));
    bint16Loop512<kStream>(dst, src, begin, end, planeOffset, s);
  }
};

struct Wide512Vbmi : Wide512 {
  template <bool kStream, bool>
  ZK_TARGET_AVX512_VBMI static void blocks(int8_t* dst, const float* src, int32_t begin, int32_t end, float scale,
                                           int64_t planeOffset) {
    const __m512 s[1] = {_mm512_set1_ps(scale)};
    bint16Loop512Vbmi<kStream>(dst, src, begin, end, planeOffset, s);
  }
  template <bool kStream, bool>
  ZK_TARGET_AVX512_VBMI static void window(int8_t* dst, const float* src, int32_t begin, int32_t end,
                                           const float* scaleList, int32_t channels, int64_t planeOffset) {
    const __m512i lowIndex = _mm512_load_si512(kPlaneIndices.low), highIndex = _mm512_load_si512(kPlaneIndices.high);
    ChannelWindow<64> window(scaleList, nullptr, channels);
    for (int32_t i = begin, d = begin % channels; i < end; i += 64, d = window.advance(d)) {
      const float* s = window.at(d).scales;
      bint16Block512Vbmi<kStream>(dst + i, dst + planeOffset + i, src + i, lowIndex, highIndex, _mm512_loadu_ps(s),
                                  _mm512_loadu_ps(s + 16), _mm512_loadu_ps(s + 32), _mm512_loadu_ps(s + 48));
    }
  }
  template <bool kStream, bool, int P>
  ZK_TARGET_AVX512_VBMI static void repeating(int8_t* dst, const float* src, int32_t begin, int32_t end,
                                              const Channels& pattern, int64_t planeOffset) {
    __m512 s[P];
    #pragma GCC unroll 8
    for (int p = 0; p < P; ++p) s[p] = _mm512_loadu_ps(pattern.scalesOf(p));
    bint16Loop512Vbmi<kStream>(dst, src, begin, end, planeOffset, s);
  }
};

}  // namespace

// ---- entries ---------------------------------------------------------------

namespace sse2 {

ZK_TARGET_AVX2 void quantizeToBInt16(int8_t* dst, const float* src, int32_t count, int64_t planeOffset, float scale) {
  if (count <= 0) return;
  bint16Range128(dst, src, 0, count, planeOffset, scale);
}

ZK_TARGET_AVX2 void quantizeToBInt16PerChannelCHW(int8_t* dst, const float* src, const float* scaleList,
                                                  int32_t channels, int32_t count, int64_t planeOffset) {
  if (count <= 0 || channels <= 0) return;
  const int32_t run = count / channels;
  for (int32_t c = 0; c < channels; ++c) bint16Range128(dst, src, c * run, (c + 1) * run, planeOffset, scaleList[c]);
}

ZK_TARGET_AVX2 void quantizeToBInt16PerChannelHWC(int8_t* dst, const float* src, const float* scaleList,
                                                  int32_t channels, int32_t count, int64_t planeOffset) {
  if (count <= 0 || channels <= 0) return;
  ChannelWindow<16> window(scaleList, nullptr, channels);
  const int32_t blockEnd = count - count % 16;
  for (int32_t i = 0, d = 0; i < blockEnd; i += 16, d = window.advance(d)) {
    bint16Block128(dst + i, dst + planeOffset + i, src + i, window.at(d).scales);
  }
  quantizeBInt16ElementsHWC(dst, src, blockEnd, count, planeOffset, scaleList, channels);
}

}  // namespace sse2

namespace avx2 {

ZK_TARGET_AVX2 void quantizeToBInt16Range(int8_t* dst, const float* src, int32_t begin, int32_t end,
                                          int64_t planeOffset, float scale) {
  rangeWide<Wide256>(dst, src, begin, end, scale, planeOffset);
}

ZK_TARGET_AVX2 void quantizeToBInt16(int8_t* dst, const float* src, int32_t count, int64_t planeOffset, float scale) {
  if (count <= 0) return;
  rangeWide<Wide256>(dst, src, 0, count, scale, planeOffset);
}

ZK_TARGET_AVX2 void quantizeToBInt16PerChannelCHW(int8_t* dst, const float* src, const float* scaleList,
                                                  int32_t channels, int32_t count, int64_t planeOffset) {
  perChannelCHWWide<Wide256>(dst, src, scaleList, channels, count, [planeOffset](int32_t) { return planeOffset; });
}

ZK_TARGET_AVX2 void quantizeToBInt16PerChannelHWC(int8_t* dst, const float* src, const float* scaleList,
                                                  int32_t channels, int32_t count, int64_t planeOffset) {
  perChannelHWCWide<Wide256>(dst, src, scaleList, channels, count, planeOffset);
}

}  // namespace avx2

namespace avx512 {

// Processors with byte permutes across the register take the VBMI loops.
ZK_TARGET_AVX512 void quantizeToBInt16Range(int8_t* dst, const float* src, int32_t begin, int32_t end,
                                            int64_t planeOffset, float scale) {
  if (hasAvx512Vbmi()) rangeWide<Wide512Vbmi>(dst, src, begin, end, scale, planeOffset);
  else rangeWide<Wide512>(dst, src, begin, end, scale, planeOffset);
}

ZK_TARGET_AVX512 void quantizeToBInt16(int8_t* dst, const float* src, int32_t count, int64_t planeOffset, float scale) {
  if (count <= 0) return;
  quantizeToBInt16Range(dst, src, 0, count, planeOffset, scale);
}

ZK_TARGET_AVX512 void quantizeToBInt16PerChannelCHW(int8_t* dst, const float* src, const float* scaleList,
                                                    int32_t channels, int32_t count, int64_t planeOffset) {
  const auto offsetOf = [planeOffset](int32_t) { return planeOffset; };
  if (hasAvx512Vbmi()) perChannelCHWWide<Wide512Vbmi>(dst, src, scaleList, channels, count, offsetOf);
  else perChannelCHWWide<Wide512>(dst, src, scaleList, channels, count, offsetOf);
}

ZK_TARGET_AVX512 void quantizeToBInt16PerChannelHWC(int8_t* dst, const float* src, const float* scaleList,
                                                    int32_t channels, int32_t count, int64_t planeOffset) {
  if (hasAvx512Vbmi()) perChannelHWCWide<Wide512Vbmi>(dst, src, scaleList, channels, count, planeOffset);
  else perChannelHWCWide<Wide512>(dst, src, scaleList, channels, count, planeOffset);
}

}  // namespace avx512

}  // namespace quenlark::simd
