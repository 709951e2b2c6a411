#pragma once

// Float32 images of 8 m + 1 channels (17 foremost) between planes and
// packed pixels, in one pass over the pixels, for the 256- and 512-bit
// levels alike. Include after transpose_tile.h, whose ZK_TILE_TARGET the
// code takes.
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

// P pixels (8 or 16), pointers at the first: packed[j C + k] =
// planar[k stride + j] for j in [0, P), every k. A block of eight planes
// is read for all P pixels before the next. The streamed pass takes 16, so
// that each plane's line is read whole, four loads close together, which
// matters when the planes fall into one set of the caches (a multiple of
// 4 KiB apart): read half a line at a time, the 17 planes' lines were
// evicted between the halves and fetched again (256 x 256 image: 28 to 30
// GB/s, with 16 pixels 34 to 37). In the caches eight went as fast.
//
// With kPart >= 0 only the planes of block kPart are moved (the last block
// with plane C - 1): see pixelsByParts.
template <int C, int P = 8, int kPart = -1>
ZK_TILE_INLINE void interleavePixels(float* packed, const float* planar, int64_t stride) {
  static_assert(P == 8 || P == 16);
  unroll<C / 8>([&](auto t) ZK_TILE_LAMBDA {
    constexpr int k0 = 8 * t.value;
    if constexpr (kPart < 0 || t.value == kPart) unroll<P / 4>([&](auto h) ZK_TILE_LAMBDA {
      constexpr int j0 = 4 * h.value;
      __m256 r[4];
      unroll<4>([&](auto i) ZK_TILE_LAMBDA {
        r[i.value] = loadLanes(planar + (k0 + i.value) * stride + j0, planar + (k0 + 4 + i.value) * stride + j0);
      });
      transposeLanes4x4(r);
      unroll<4>([&](auto j) ZK_TILE_LAMBDA { _mm256_storeu_ps(packed + (j0 + j.value) * C + k0, r[j.value]); });
    });
  });
  if constexpr (kPart < 0 || kPart == C / 8 - 1)
    unroll<P>([&](auto j) ZK_TILE_LAMBDA {
      std::memcpy(packed + j.value * C + C - 1, planar + (C - 1) * stride + j.value, 4);
    });
}

// Channels k0 to k0 + 3 of eight packed pixels, register i holding
// channel k0 + i of the eight in order.
template <int C, int k0>
ZK_TILE_INLINE void loadChannels4(__m256* r, const float* packed) {
  unroll<4>([&](auto j) ZK_TILE_LAMBDA {
    r[j.value] = loadLanes(packed + j.value * C + k0, packed + (4 + j.value) * C + k0);
  });
  transposeLanes4x4(r);
}

// The reverse: planar[k stride + j] = packed[j C + k]. Four planes at a
// time; with kPart >= 0 only the four planes kPart * 4 on (the last four
// with plane C - 1): see pixelsByParts.
template <int C, int kPart = -1>
ZK_TILE_INLINE void deinterleavePixels8(float* planar, int64_t stride, const float* packed) {
  unroll<C / 4>([&](auto q) ZK_TILE_LAMBDA {
    constexpr int k0 = 4 * q.value;
    if constexpr (kPart < 0 || q.value == kPart) {
      __m256 r[4];
      loadChannels4<C, k0>(r, packed);
      unroll<4>([&](auto i) ZK_TILE_LAMBDA { _mm256_storeu_ps(planar + (k0 + i.value) * stride, r[i.value]); });
    }
  });
  if constexpr (kPart < 0 || kPart == C / 4 - 1)
    unroll<8>([&](auto j) ZK_TILE_LAMBDA {
      std::memcpy(planar + (C - 1) * stride + j.value, packed + j.value * C + C - 1, 4);
    });
}

// Sixteen pixels deinterleaved straight into streamed planes: each block
// of four planes is transposed for pixels 0 to 7 and 8 to 15, and each
// plane's line is stored as its two halves back to back, so that the line
// is written whole while it is being combined. Channel C - 1 gathers its
// sixteen elements on the stack first. Planes must be a whole number of
// lines apart, planar at a line.
template <int C>
ZK_TILE_INLINE void deinterleave16PixelsStreamed(float* planar, int64_t stride, const float* packed) {
  unroll<C / 4>([&](auto q) ZK_TILE_LAMBDA {
    constexpr int k0 = 4 * q.value;
    __m256 lo[4], hi[4];
    loadChannels4<C, k0>(lo, packed);
    loadChannels4<C, k0>(hi, packed + 8 * C);
    unroll<4>([&](auto i) ZK_TILE_LAMBDA {
      _mm256_stream_ps(planar + (k0 + i.value) * stride, lo[i.value]);
      _mm256_stream_ps(planar + (k0 + i.value) * stride + 8, hi[i.value]);
    });
  });
  alignas(32) float last[16];
  unroll<16>([&](auto j) ZK_TILE_LAMBDA { std::memcpy(last + j.value, packed + j.value * C + C - 1, 4); });
  _mm256_stream_ps(planar + (C - 1) * stride, _mm256_load_ps(last));
  _mm256_stream_ps(planar + (C - 1) * stride + 8, _mm256_load_ps(last + 8));
}

// Pixels [begin, end) of n, eight at a time and the rest one by one.
template <int C, bool kToPacked>
ZK_TILE_INLINE void pixelRange(float* dst, const float* src, int64_t n, int64_t begin, int64_t end) {
  int64_t p = begin;
  for (; p + 8 <= end; p += 8) {
    if constexpr (kToPacked) interleavePixels<C>(dst + p * C, src + p, n);
    else deinterleavePixels8<C>(dst + p, n, src + p * C);
  }
  for (; p < end; ++p)
    for (int k = 0; k < C; ++k) {
      if constexpr (kToPacked) std::memcpy(dst + p * C + k, src + k * n + p, 4);
      else std::memcpy(dst + k * n + p, src + p * C + k, 4);
    }
}

// Whole lines from an aligned stage, around the caches.
ZK_TILE_INLINE void streamStage(float* to, const float* from, int64_t floats) {
  for (int64_t i = 0; i < floats; i += 8) _mm256_stream_ps(to + i, _mm256_load_ps(from + i));
}

// A large image goes in groups of 16 pixels streamed out, every output
// line written whole, once, and none read first. 16 pixels of any channel
// count are whole lines on either side, so once the first group's output is
// aligned every group's is; deinterleaving, every plane's must be at once:
// planes a whole number of lines apart. Interleaving transposes a group
// into a stage in the first-level cache and streams the stage out (packed
// pixels do not start lines): with groups of 32 to 128 the interleave of
// 17 channels ran at 50 % to 76 % of a plain copy's speed out of cache,
// with 16 at 73 % to 100 % (its reads of 17 planes, it seems, wait behind
// longer bursts of streamed stores). Prefetching the planes' next lines
// made the interleave no faster (to the second-level cache) or slower (to
// the first). Deinterleaving streams each plane's line straight from its
// registers (deinterleave16PixelsStreamed) and asks for its packed input
// ahead (below): through a stage of 32 pixels it ran at 79 % to 82 % of
// the 256-bit loop out of cache, straight at 84 % to 102 %.
template <int C, bool kToPacked>
struct PixelGroups {
  static constexpr int64_t kLinePixels = 16;
  static constexpr int64_t kPixels = 16;

  // The pixels before the first group whose output starts a line, or -1
  // when no group can.
  static int64_t head(const float* dst, int64_t n) {
    const auto address = reinterpret_cast<uintptr_t>(dst);
    if (address % 4 != 0 || (!kToPacked && n % kLinePixels != 0)) return -1;
    const int64_t perPixel = kToPacked ? C * 4 : 4;
    for (int64_t h = 0; h < kLinePixels; ++h)
      if ((address + static_cast<uintptr_t>(h * perPixel)) % 64 == 0) return h;
    return -1;
  }
};

// Pixels of packed input asked for ahead of the deinterleave out of cache,
// every line of them: its one read stream fell behind the planes' streamed
// writes, as at the 512-bit level (17 channels: 71 % to 79 % of the
// 256-bit loop).
inline constexpr int64_t kAheadPixels = 128;

// Asks for every line of the G packed pixels kAheadPixels after pixel g
// (the last group's near the end of the image, lastGroup its first pixel).
template <int C, int64_t G>
ZK_TILE_INLINE void askForPackedAhead(const float* packed, int64_t g, int64_t lastGroup) {
  const float* next = packed + std::min(g + kAheadPixels, lastGroup) * C;
  unroll<static_cast<int>((G * C + 15) / 16)>([&](auto line) ZK_TILE_LAMBDA {
    _mm_prefetch(reinterpret_cast<const char*>(next + 16 * line.value), _MM_HINT_T0);
  });
}

// Planes whose stride is within half a line of a multiple of 1 KiB put a
// group's C lines into at most four sets of the first-level cache (64 sets
// of 64-byte lines, 4 KiB a way), five planes or more to a set: a 64 x 64
// image of 17 channels deinterleaved at a fifth to a quarter of the
// same-traffic loop at 512 bits, at a sixth at 256.
inline bool planesShareSets(int64_t n) { return ((4 * n + 32) / 64) % 16 == 0; }

// Such images, unless they stream, go a tile at a time, the tile once per
// part of the planes (four planes deinterleaving, eight interleaving; the
// last part with plane C - 1): a part's lines fit the ways of one set, so
// a plane's line stays in the first-level cache from its first half to its
// second, and the tile's packed pixels stay there from one part to the
// next. The 512-bit deinterleave takes these 256-bit parts too: its own
// 16 x 16 transpose needs every plane at once. 64 x 64 image of 17 channels,
// deinterleaving, against 88 to 117 GB/s with planes 64 bytes further
// apart: 46 to 59 through a stage (each tile transposed into rows in
// distinct sets, each plane's run then copied out; at 512 bits 63 to 89
// with the runs asked for ahead), 59 to 66 by blocks of eight planes, 87
// to 92 by four, at either level; tiles of 128 and 512 pixels no faster.
// Interleaving at 256 bits, by blocks of eight: 78 to 91 against 57 to 82
// directly; at 512 bits by blocks slower than the whole-line loads (89 to
// 91 against 98 to 101). Returns the pixels done.
inline constexpr int64_t kPartTilePixels = 256;

template <int C, bool kToPacked>
ZK_TILE_INLINE int64_t pixelsByParts(float* dst, const float* src, int64_t n) {
  constexpr int kParts = kToPacked ? C / 8 : C / 4;
  const int64_t whole = n / 8 * 8;
  for (int64_t g = 0; g < whole; g += kPartTilePixels) {
    const int64_t end = std::min(g + kPartTilePixels, whole);
    unroll<kParts>([&](auto part) ZK_TILE_LAMBDA {
      for (int64_t p = g; p < end; p += 8) {
        if constexpr (kToPacked) interleavePixels<C, 8, part.value>(dst + p * C, src + p, n);
        else deinterleavePixels8<C, part.value>(dst + p, n, src + p * C);
      }
    });
  }
  return whole;
}

template <int C, bool kToPacked>
ZK_TILE_INLINE void pixelPass(float* dst, const float* src, int64_t n) {
  static_assert(C % 8 == 1 && C > 8);
  using Groups = PixelGroups<C, kToPacked>;
  constexpr int64_t G = Groups::kPixels;
  const int64_t head = static_cast<size_t>(n) * C * 4 >= kStreamingMinBytes ? Groups::head(dst, n) : -1;
  if (head < 0) {
    const int64_t done = planesShareSets(n) ? pixelsByParts<C, kToPacked>(dst, src, n) : 0;
    return pixelRange<C, kToPacked>(dst, src, n, done, n);
  }
  pixelRange<C, kToPacked>(dst, src, n, 0, head);
  int64_t g = head;
  if constexpr (kToPacked) {
    alignas(64) float stage[G * C];
    for (; g + G <= n; g += G) {
      interleavePixels<C, G>(stage, src + g, n);
      streamStage(dst + g * C, stage, G * C);
    }
  } else {
    const int64_t lastGroup = n - G;
    for (; g + G <= n; g += G) {
      askForPackedAhead<C, G>(src, g, lastGroup);
      deinterleave16PixelsStreamed<C>(dst + g, n, src + g * C);
    }
  }
  _mm_sfence();
  pixelRange<C, kToPacked>(dst, src, n, g, n);
}

}  // namespace
}  // namespace quenlark::simd
