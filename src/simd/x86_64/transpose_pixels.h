#pragma once

// Float32 images of 8 m + 1 channels (17 foremost) between planes and
// packed pixels, in one pass over the pixels. Include after
// transpose_tile.h, whose ZK_TILE_TARGET the code takes.
//
// Per eight pixels every block of eight channels is two 4 x 4 transposes
// within the 128-bit lanes of 256-bit registers: each register is loaded as
// two 16-byte pieces, one per lane, chosen so that the lanes come out whole
// (interleaving: planes k and k + 4 of four pixels; deinterleaving: pixels
// j and j + 4 of four channels). No shuffle crosses lanes: those issue one
// per cycle on some processors, where the in-lane unpacks issue two. The
// last channel moves element by element, a load and a store each. Every
// output line is written whole while it is in the first-level cache, once:
// the band order of the tile kernels went over the packed image once per
// band, each pass a part of every pixel.
namespace quenlark::simd {
namespace {

// Lane 0 from lo, lane 1 from hi.
ZK_TILE_INLINE __m256 loadLanes(const float* lo, const float* hi) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)), _mm_loadu_ps(hi), 1);
}

// The 4 x 4 transpose of r[0..3] within each lane.
ZK_TILE_INLINE void transposeLanes4x4(__m256* r) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  r[0] = _mm256_shuffle_ps(t0, t2, 0x44);
  r[1] = _mm256_shuffle_ps(t0, t2, 0xEE);
  r[2] = _mm256_shuffle_ps(t1, t3, 0x44);
  r[3] = _mm256_shuffle_ps(t1, t3, 0xEE);
}

// packed[(p + j) C + k] = planar[k n + p + j] for j in [0, 8), every k.
template <int C>
ZK_TILE_INLINE void interleavePixels8(float* packed, const float* planar, int64_t n, int64_t p) {
  unroll<C / 8>([&](auto t) ZK_TILE_LAMBDA {
    constexpr int k0 = 8 * t.value;
    unroll<2>([&](auto h) ZK_TILE_LAMBDA {
      constexpr int j0 = 4 * h.value;
      __m256 r[4];
      unroll<4>([&](auto i) ZK_TILE_LAMBDA {
        r[i.value] = loadLanes(planar + (k0 + i.value) * n + p + j0, planar + (k0 + 4 + i.value) * n + p + j0);
      });
      transposeLanes4x4(r);
      unroll<4>([&](auto j) ZK_TILE_LAMBDA { _mm256_storeu_ps(packed + (p + j0 + j.value) * C + k0, r[j.value]); });
    });
  });
  unroll<8>([&](auto j) ZK_TILE_LAMBDA {
    std::memcpy(packed + (p + j.value) * C + C - 1, planar + (C - 1) * n + p + j.value, 4);
  });
}

// planar[k n + p + j] = packed[(p + j) C + k] for j in [0, 8), every k.
template <int C>
ZK_TILE_INLINE void deinterleavePixels8(float* planar, const float* packed, int64_t n, int64_t p) {
  unroll<C / 8>([&](auto t) ZK_TILE_LAMBDA {
    unroll<2>([&](auto h) ZK_TILE_LAMBDA {
      constexpr int k0 = 8 * t.value + 4 * h.value;
      __m256 r[4];
      unroll<4>([&](auto j) ZK_TILE_LAMBDA {
        r[j.value] = loadLanes(packed + (p + j.value) * C + k0, packed + (p + 4 + j.value) * C + k0);
      });
      transposeLanes4x4(r);
      unroll<4>([&](auto i) ZK_TILE_LAMBDA { _mm256_storeu_ps(planar + (k0 + i.value) * n + p, r[i.value]); });
    });
  });
  unroll<8>([&](auto j) ZK_TILE_LAMBDA {
    std::memcpy(planar + (C - 1) * n + p + j.value, packed + (p + j.value) * C + C - 1, 4);
  });
}

// Pixels [begin, end) element by element.
template <int C, bool kToPacked>
ZK_TILE_INLINE void pixelsOneByOne(float* dst, const float* src, int64_t n, int64_t begin, int64_t end) {
  for (int64_t p = begin; p < end; ++p)
    for (int k = 0; k < C; ++k) {
      if constexpr (kToPacked) std::memcpy(dst + p * C + k, src + k * n + p, 4);
      else std::memcpy(dst + k * n + p, src + p * C + k, 4);
    }
}

template <int C, bool kToPacked>
ZK_TILE_INLINE void pixelPass(float* dst, const float* src, int64_t n) {
  static_assert(C % 8 == 1 && C > 8);
  const int64_t n8 = n - n % 8;
  for (int64_t p = 0; p < n8; p += 8) {
    if constexpr (kToPacked) interleavePixels8<C>(dst, src, n, p);
    else deinterleavePixels8<C>(dst, src, n, p);
  }
  pixelsOneByOne<C, kToPacked>(dst, src, n, n8, n);
}

}  // namespace
}  // namespace quenlark::simd
