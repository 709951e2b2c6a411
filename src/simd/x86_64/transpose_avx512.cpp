// The 512-bit transposes: 16-row tiles cascade to 8-row tiles, 4-row tiles,
// 4x4 tiles and single elements, so the remainders stay vectorised. The
// interleave of 17 float32 channels stores whole aligned vectors of pixels.
#include "simd/x86_64/simd_target.h"
#define ZK_TILE_TARGET __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512dq,avx512vl")))
#include "simd/x86_64/transpose_tile.h"
#include "simd/x86_64/transpose_pixels.h"
#include "simd/x86_64/transpose_kernels.h"

#include <array>

namespace quenlark::simd {

namespace {

struct Zmm {
  using V = __m512i;
  static constexpr int kLanes = 4;
  static ZK_TILE_INLINE V load(const uint8_t* p) { return _mm512_loadu_si512(p); }
  template <int U>
  static ZK_TILE_INLINE V unpackLo(V a, V b) {
    if constexpr (U == 1) return _mm512_unpacklo_epi8(a, b);
    else if constexpr (U == 2) return _mm512_unpacklo_epi16(a, b);
    else if constexpr (U == 4) return _mm512_unpacklo_epi32(a, b);
    else return _mm512_unpacklo_epi64(a, b);
  }
  template <int U>
  static ZK_TILE_INLINE V unpackHi(V a, V b) {
    if constexpr (U == 1) return _mm512_unpackhi_epi8(a, b);
    else if constexpr (U == 2) return _mm512_unpackhi_epi16(a, b);
    else if constexpr (U == 4) return _mm512_unpackhi_epi32(a, b);
    else return _mm512_unpackhi_epi64(a, b);
  }
  template <int J>
  static ZK_TILE_INLINE __m128i lane(V v) {
    if constexpr (J == 0) return _mm512_castsi512_si128(v);
    else return _mm512_maskz_extracti32x4_epi32(0xF, v, J);
  }
  // Lane J of a followed by lane J of b: 32 bytes.
  template <int J>
  static ZK_TILE_INLINE void storeJoined2(uint8_t* p, V a, V b) {
    const __m512i index = _mm512_setr_epi64(2 * J, 2 * J + 1, 8 + 2 * J, 9 + 2 * J, 0, 0, 0, 0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p),
                        _mm512_castsi512_si256(_mm512_permutex2var_epi64(a, index, b)));
  }
  // Lane j of a, b, c and d, 64 bytes, for j = 0..3 at p + j * stride.
  static ZK_TILE_INLINE void storeJoined4(uint8_t* p, int64_t stride, V a, V b, V c, V d) {
    const __m512i lowPairs = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
    const __m512i highPairs = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
    const __m512i ab01 = _mm512_permutex2var_epi64(a, lowPairs, b);   // a0 b0 a1 b1
    const __m512i ab23 = _mm512_permutex2var_epi64(a, highPairs, b);  // a2 b2 a3 b3
    const __m512i cd01 = _mm512_permutex2var_epi64(c, lowPairs, d);
    const __m512i cd23 = _mm512_permutex2var_epi64(c, highPairs, d);
    _mm512_storeu_si512(p, _mm512_shuffle_i64x2(ab01, cd01, _MM_SHUFFLE(1, 0, 1, 0)));
    _mm512_storeu_si512(p + stride, _mm512_shuffle_i64x2(ab01, cd01, _MM_SHUFFLE(3, 2, 3, 2)));
    _mm512_storeu_si512(p + 2 * stride, _mm512_shuffle_i64x2(ab23, cd23, _MM_SHUFFLE(1, 0, 1, 0)));
    _mm512_storeu_si512(p + 3 * stride, _mm512_shuffle_i64x2(ab23, cd23, _MM_SHUFFLE(3, 2, 3, 2)));
  }
};

// Registers holding one 16-column row of the 4-row tile, and one row of
// the 8-row tile, per element width.
template <int W>
using Rows16 = std::conditional_t<W == 1, Xmm, std::conditional_t<W == 2, Ymm, Zmm>>;
template <int W>
using Rows8Tile = std::conditional_t<W == 1, Ymm, Zmm>;

template <int W>
constexpr int kBlock8Width = W == 4 ? 16 : 32;
template <int W>
constexpr int kBlock16Width = 64 / W;

template <int W>
ZK_TILE_INLINE void block4Region(uint8_t* dst, const uint8_t* src, int64_t dstStride, int64_t srcStride, int64_t r0,
                                 int64_t c0, int64_t r1, int64_t c1) {
  if (r1 <= r0 || c1 <= c0) return;
  const int64_t h4 = roundDown(r1 - r0, 4), w4 = roundDown(c1 - c0, 4), w16 = roundDown(c1 - c0, 16);
  transposeTiles<Rows16<W>, W, 4, 16>(dst, src, dstStride, srcStride, r0, c0, r0 + h4, c0 + w16);
  transposeTiles<Xmm, W, 4, 4>(dst, src, dstStride, srcStride, r0, c0 + w16, r0 + h4, c0 + w4);
  transposeElements<W>(dst, src, dstStride, srcStride, r0 + h4, c0, r1, c0 + w4);
  transposeElements<W>(dst, src, dstStride, srcStride, r0, c0 + w4, r1, c1);
}

template <int W>
ZK_TILE_INLINE void block8Region(uint8_t* dst, const uint8_t* src, int64_t dstStride, int64_t srcStride, int64_t r0,
                                 int64_t c0, int64_t r1, int64_t c1) {
  if (r1 <= r0 || c1 <= c0) return;
  constexpr int T = kBlock8Width<W>;
  const int64_t h8 = roundDown(r1 - r0, 8), wT = roundDown(c1 - c0, T);
  transposeTiles<Rows8Tile<W>, W, 8, T>(dst, src, dstStride, srcStride, r0, c0, r0 + h8, c0 + wT);
  block4Region<W>(dst, src, dstStride, srcStride, r0 + h8, c0, r1, c0 + wT);
  block4Region<W>(dst, src, dstStride, srcStride, r0, c0 + wT, r1, c1);
}

// Sixteen pixels of 17 channels are 17 whole vectors of 16 floats, and
// pixel j starts in vector j at lane j: vector v holds channels 17 - v and
// up of pixel v - 1 (channel 16 in lane v - 1), then pixel v's channels
// from 0. So once the group's output is aligned, each vector is one permute
// of two pixels' first 16 channels with the 17th blended in and one
// aligned store: the 256-bit kernel's stores at the 68-byte pixel
// stride split lines, and a stage in the first-level cache copied out as
// whole lines was slower still.
constexpr std::array<std::array<int32_t, 16>, 17> pixel17Index() {
  std::array<std::array<int32_t, 16>, 17> index{};
  for (int v = 1; v < 17; ++v)
    for (int i = 0; i < 16; ++i) index[v][i] = i < v - 1 ? i + 17 - v : i == v - 1 ? 0 : 16 + i - v;
  return index;
}
alignas(64) constexpr auto kPixel17Index = pixel17Index();

// Plane k of 17 from two bases (planes 0 and 8) and multiples of the plane
// stride an address can scale: a handful of registers where 17 pointers
// spilled.
struct Planes17 {
  const char* lo;
  const char* hi;
  int64_t s1, s3, s5, s7;
  ZK_TILE_INLINE Planes17(const float* planar, int64_t stride)
      : lo(reinterpret_cast<const char*>(planar)), hi(lo + 32 * stride), s1(4 * stride), s3(3 * s1), s5(5 * s1),
        s7(7 * s1) {}
  template <int K>
  ZK_TILE_INLINE const float* at(int64_t j) const {
    const char* b = K >= 8 ? hi : lo;
    const int64_t offsets[8] = {0, s1, 2 * s1, s3, 4 * s1, s5, 2 * s3, s7};
    return reinterpret_cast<const float*>(b + (K == 16 ? 8 * s1 : offsets[K & 7])) + j;
  }
};

// The 4 x 4 transpose of r[0..3] within each 128-bit lane, into out[0..3].
ZK_TILE_INLINE void transposeLanes4x4(const __m512* r, __m512* out) {
  const __m512 t0 = _mm512_unpacklo_ps(r[0], r[1]), t1 = _mm512_unpackhi_ps(r[0], r[1]);
  const __m512 t2 = _mm512_unpacklo_ps(r[2], r[3]), t3 = _mm512_unpackhi_ps(r[2], r[3]);
  out[0] = _mm512_shuffle_ps(t0, t2, 0x44);
  out[1] = _mm512_shuffle_ps(t0, t2, 0xEE);
  out[2] = _mm512_shuffle_ps(t1, t3, 0x44);
  out[3] = _mm512_shuffle_ps(t1, t3, 0xEE);
}

// out[j] = column j of the 16 x 16 floats whose row i is r[i]. Within the
// lanes first (register 4 a + m then holds, in lane L, element 4 L + m of
// rows 4 a .. 4 a + 3), then the lanes of each four such registers as a
// 4 x 4 transpose of 128-bit pieces: 32 in-lane shuffles and 32 lane
// shuffles, where building the registers from 16-byte pieces took 48 lane
// inserts besides the 32 in-lane shuffles, and four loads for one.
ZK_TILE_INLINE void transpose16x16(const __m512* r, __m512* out) {
  __m512 u[16];
  unroll<4>([&](auto a) ZK_TILE_LAMBDA { transposeLanes4x4(r + 4 * a.value, u + 4 * a.value); });
  unroll<4>([&](auto m) ZK_TILE_LAMBDA {
    constexpr int i = m.value;
    const __m512 x0 = _mm512_shuffle_f32x4(u[i], u[4 + i], 0x44);       // lanes 0, 1 of each
    const __m512 x1 = _mm512_shuffle_f32x4(u[i], u[4 + i], 0xEE);       // lanes 2, 3
    const __m512 x2 = _mm512_shuffle_f32x4(u[8 + i], u[12 + i], 0x44);
    const __m512 x3 = _mm512_shuffle_f32x4(u[8 + i], u[12 + i], 0xEE);
    out[i] = _mm512_shuffle_f32x4(x0, x2, 0x88);       // lane 0 of the four
    out[4 + i] = _mm512_shuffle_f32x4(x0, x2, 0xDD);   // lane 1
    out[8 + i] = _mm512_shuffle_f32x4(x1, x3, 0x88);   // lane 2
    out[12 + i] = _mm512_shuffle_f32x4(x1, x3, 0xDD);  // lane 3
  });
}

template <bool kStream>
ZK_TILE_INLINE void interleave16Pixels17(float* packed, const float* planar, int64_t stride) {
  const Planes17 planes(planar, stride);
  // Channels 0 to 15 of each pixel: one whole load per plane, transposed.
  __m512 r[16], p[16];
  unroll<16>([&](auto k) ZK_TILE_LAMBDA { r[k.value] = _mm512_loadu_ps(planes.at<k.value>(0)); });
  transpose16x16(r, p);
  // Channel 16 of pixel v - 1 sits in lane v - 1 of vector v, as in the
  // plane's own vector of the 16 pixels: one load and a blend per vector.
  const __m512 last = _mm512_loadu_ps(planes.at<16>(0));
  auto store = [&](int v, __m512 x) ZK_TILE_LAMBDA {
    if constexpr (kStream) _mm512_stream_ps(packed + 16 * v, x);
    else _mm512_store_ps(packed + 16 * v, x);
  };
  store(0, p[0]);
  unroll<15>([&](auto w) ZK_TILE_LAMBDA {
    constexpr int v = w.value + 1;
    const __m512 x = _mm512_permutex2var_ps(p[v - 1], _mm512_load_si512(kPixel17Index[v].data()), p[v]);
    store(v, _mm512_mask_mov_ps(x, static_cast<__mmask16>(1u << (v - 1)), last));
  });
  const __m512i x = _mm512_alignr_epi32(_mm512_castps_si512(p[15]), _mm512_castps_si512(p[15]), 1);
  store(16, _mm512_mask_mov_ps(_mm512_castsi512_ps(x), 0x8000, last));
}

// Pixels up to the first whose output is aligned, and the tail, go eight at
// a time as at the 256-bit level; the groups between are stored whole,
// streamed from a mebibyte on (no stage as at the 256-bit level: the
// vectors are whole lines already).
template <int C>
ZK_TILE_INLINE void interleavePixels512(float* packed, const float* planar, int64_t n) {
  static_assert(C == 17);
  const int64_t head = PixelGroups<C, true>::head(packed, n);
  if (head < 0 || head + 16 > n) return pixelRange<C, true>(packed, planar, n, 0, n);
  pixelRange<C, true>(packed, planar, n, 0, head);
  int64_t g = head;
  if (static_cast<size_t>(n) * C * 4 >= kStreamingMinBytes) {
    for (; g + 16 <= n; g += 16) interleave16Pixels17<true>(packed + g * C, planar + g, n);
    _mm_sfence();
  } else {
    for (; g + 16 <= n; g += 16) interleave16Pixels17<false>(packed + g * C, planar + g, n);
  }
  pixelRange<C, true>(packed, planar, n, g, n);
}

// The reverse, 16 pixels from their 17 packed vectors, each loaded whole:
// pixel j's channels 0 to 15 are lanes j .. j + 15 of vectors j and j + 1
// side by side (one alignment), and the 16 x 16 transpose leaves register k
// holding channel k of the 16 pixels in order: one whole store per plane.
// Channel 16 of pixel j is lane j of packed vector j + 1, merged into one
// register under a mask. 32 lane shuffles and 15 alignments on the two
// units that cross lanes, 32 in-lane shuffles and 15 blends, 17 loads;
// building the registers from 16-byte pieces took 64 loads, 48 of them
// merged under a mask.
template <bool kStream>
ZK_TILE_INLINE void deinterleave16Pixels17(float* planar, int64_t stride, const float* packed) {
  __m512 v[17], p[16], planes[16];
  unroll<17>([&](auto j) ZK_TILE_LAMBDA { v[j.value] = _mm512_loadu_ps(packed + 16 * j.value); });
  p[0] = v[0];
  unroll<15>([&](auto w) ZK_TILE_LAMBDA {
    constexpr int j = w.value + 1;
    p[j] = _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(v[j + 1]), _mm512_castps_si512(v[j]), j));
  });
  transpose16x16(p, planes);
  auto store = [&](float* at, __m512 x) ZK_TILE_LAMBDA {
    if constexpr (kStream) _mm512_stream_ps(at, x);
    else _mm512_storeu_ps(at, x);
  };
  unroll<16>([&](auto k) ZK_TILE_LAMBDA { store(planar + k.value * stride, planes[k.value]); });
  // A tree of blends (a chain of 16 would wait on each blend in turn).
  __m512 last[16];
  unroll<8>([&](auto j) ZK_TILE_LAMBDA {
    last[2 * j.value] = _mm512_mask_mov_ps(v[2 * j.value + 1], 0xAAAA, v[2 * j.value + 2]);
  });
  unroll<4>([&](auto j) ZK_TILE_LAMBDA {
    last[4 * j.value] = _mm512_mask_mov_ps(last[4 * j.value], 0xCCCC, last[4 * j.value + 2]);
  });
  last[0] = _mm512_mask_mov_ps(last[0], 0xF0F0, last[4]);
  last[8] = _mm512_mask_mov_ps(last[8], 0xF0F0, last[12]);
  store(planar + 16 * stride, _mm512_mask_mov_ps(last[0], 0xFF00, last[8]));
}

// The groups between the head and the tail go 16 pixels at a time; a large
// image's planes are streamed when every plane's group starts a line
// (planes a whole number of lines apart), each store a whole line, so no
// stage is needed. Otherwise the stores are plain, and images whose planes
// share cache sets go by parts of the planes (pixelsByParts). Streaming,
// every line of the packed input kAheadPixels on is asked for
// (askForPackedAhead): without, the 17-channel deinterleave ran at 74 % to
// 83 % of the 512-bit loop out of cache; with a line per group, little
// faster.
template <int C>
ZK_TILE_INLINE void deinterleavePixels512(float* planar, const float* packed, int64_t n) {
  static_assert(C == 17);
  const bool large = static_cast<size_t>(n) * C * 4 >= kStreamingMinBytes;
  const int64_t aligned = large ? PixelGroups<C, false>::head(planar, n) : -1;
  const int64_t head = aligned < 0 ? 0 : aligned;
  if (head + 16 > n) return pixelRange<C, false>(planar, packed, n, 0, n);
  pixelRange<C, false>(planar, packed, n, 0, head);
  int64_t g = head;
  if (aligned >= 0) {
    const int64_t lastGroup = n - 16;
    for (; g + 16 <= n; g += 16) {
      askForPackedAhead<C, 16>(packed, g, lastGroup);
      deinterleave16Pixels17<true>(planar + g, n, packed + g * C);
    }
    _mm_sfence();
  } else if (planesShareSets(n)) {
    g = pixelsByParts<C, false>(planar, packed, n);
  } else {
    for (; g + 16 <= n; g += 16) deinterleave16Pixels17<false>(planar + g, n, packed + g * C);
  }
  pixelRange<C, false>(planar, packed, n, g, n);
}

}  // namespace

template <int C>
ZK_TARGET_AVX512 void deinterleavePixelsAvx512(float* planar, const float* packed, int64_t n) {
  deinterleavePixels512<C>(planar, packed, n);
}
template void deinterleavePixelsAvx512<17>(float*, const float*, int64_t);

template <int C>
ZK_TARGET_AVX512 void interleavePixelsAvx512(float* packed, const float* planar, int64_t n) {
  interleavePixels512<C>(packed, planar, n);
}
template void interleavePixelsAvx512<17>(float*, const float*, int64_t);

template <int W>
ZK_TARGET_AVX512 void transposeAvx512Block4Region(void* dst, const void* src, int64_t dstStride, int64_t srcStride,
                                                  int64_t rowBegin, int64_t colBegin, int64_t rowEnd,
                                                  int64_t colEnd) {
  block4Region<W>(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), dstStride, srcStride, rowBegin,
                  colBegin, rowEnd, colEnd);
}

template <int W>
ZK_TARGET_AVX512 void transposeAvx512Block8Region(void* dst, const void* src, int64_t dstStride, int64_t srcStride,
                                                  int64_t rowBegin, int64_t colBegin, int64_t rowEnd,
                                                  int64_t colEnd) {
  block8Region<W>(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), dstStride, srcStride, rowBegin,
                  colBegin, rowEnd, colEnd);
}

template <int W>
ZK_TARGET_AVX512 void transposeAvx512Block4(void* dst, const void* src, int32_t rows, int32_t cols) {
  forEachStrip<W>(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), rows, cols,
                  [](uint8_t* d, const uint8_t* s, int64_t dstStride, int64_t srcStride, int64_t r0, int64_t c0,
                     int64_t r1, int64_t c1) ZK_TILE_LAMBDA {
    block4Region<W>(d, s, dstStride, srcStride, r0, c0, r1, c1);
  });
}

template <int W>
ZK_TARGET_AVX512 void transposeAvx512Block8(void* dst, const void* src, int32_t rows, int32_t cols) {
  forEachStrip<W>(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), rows, cols,
                  [](uint8_t* d, const uint8_t* s, int64_t dstStride, int64_t srcStride, int64_t r0, int64_t c0,
                     int64_t r1, int64_t c1) ZK_TILE_LAMBDA {
    block8Region<W>(d, s, dstStride, srcStride, r0, c0, r1, c1);
  });
}

template <int W>
ZK_TARGET_AVX512 void transposeAvx512Block16(void* dst, const void* src, int32_t rows, int32_t cols) {
  constexpr int T = kBlock16Width<W>;
  forEachStrip<W>(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), rows, cols,
                  [](uint8_t* d, const uint8_t* s, int64_t dstStride, int64_t srcStride, int64_t r0, int64_t c0,
                     int64_t r1, int64_t c1) ZK_TILE_LAMBDA {
    const int64_t r16 = r0 + roundDown(r1 - r0, 16), cT = c0 + roundDown(c1 - c0, T);
    transposeTiles<Zmm, W, 16, T>(d, s, dstStride, srcStride, r0, c0, r16, cT);
    // With 4-byte elements these are an 8 x 16 strip and 4-row tiles below
    // it, and 4-row tiles right of the 16-column ones: Block8's own cascade.
    block8Region<W>(d, s, dstStride, srcStride, r16, c0, r1, cT);
    block8Region<W>(d, s, dstStride, srcStride, r0, cT, r1, c1);
  });
}

#define ZK_INSTANTIATE_AVX512_TRANSPOSES(W)                                                                     \
  template void transposeAvx512Block4<W>(void*, const void*, int32_t, int32_t);                               \
  template void transposeAvx512Block8<W>(void*, const void*, int32_t, int32_t);                               \
  template void transposeAvx512Block16<W>(void*, const void*, int32_t, int32_t);                              \
  template void transposeAvx512Block4Region<W>(void*, const void*, int64_t, int64_t, int64_t, int64_t, int64_t, \
                                               int64_t);                                                       \
  template void transposeAvx512Block8Region<W>(void*, const void*, int64_t, int64_t, int64_t, int64_t, int64_t, \
                                               int64_t);
ZK_INSTANTIATE_AVX512_TRANSPOSES(1)
ZK_INSTANTIATE_AVX512_TRANSPOSES(2)
ZK_INSTANTIATE_AVX512_TRANSPOSES(4)
#undef ZK_INSTANTIATE_AVX512_TRANSPOSES

}  // namespace quenlark::simd
