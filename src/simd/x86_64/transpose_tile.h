#pragma once

// In-register transposes of small tiles, shared by the transpose kernels of
// every level. Include after defining ZK_TILE_TARGET to the including
// kernel's target attribute; everything here has internal linkage, so the
// 128-bit and the 512-bit kernels each get their own copy compiled for
// their own instructions.
//
// A tile is TR source rows of TC elements of W bytes. The rows go into
// vector registers and an unpack network interleaves them: stage s merges
// register pairs with units of W << s bytes. Within every 128-bit lane this
// is the classic butterfly, and after log2(rows) stages register i, lane j
// holds, in order, the columns N j + P i .. N j + P i + P - 1 of all rows,
// where N = 16 / W is the number of elements in a lane and P = N / rows the
// number of columns a register carries per lane. Tiles of more rows than N
// are done as groups of N rows whose lanes are then joined.
#ifndef ZK_TILE_TARGET
#error "define ZK_TILE_TARGET before including transpose_tile.h"
#endif

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "simd/x86_64/streaming_stores.h"

#define ZK_TILE_INLINE inline __attribute__((always_inline)) ZK_TILE_TARGET
// The same for a lambda, whose attributes follow its parameter list. Only
// when optimising: unoptimised (sanitizer) builds would pay for forcing it
// in compile time, many times over, and gain nothing.
#ifdef __OPTIMIZE__
#define ZK_TILE_LAMBDA __attribute__((always_inline)) ZK_TILE_TARGET
#else
#define ZK_TILE_LAMBDA ZK_TILE_TARGET
#endif

namespace quenlark::simd {
namespace {

template <class F, int... I>
ZK_TILE_INLINE void unrollImpl(F& f, std::integer_sequence<int, I...>) {
  (f(std::integral_constant<int, I>{}), ...);
}

// Calls f(integral_constant<int, i>) for i in [0, n): lane and byte
// indices must be immediates.
template <int N, class F>
ZK_TILE_INLINE void unroll(F&& f) {
  unrollImpl(f, std::make_integer_sequence<int, N>{});
}

struct Xmm {
  using V = __m128i;
  static constexpr int kLanes = 1;
  static ZK_TILE_INLINE V load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  template <int U>
  static ZK_TILE_INLINE V unpackLo(V a, V b) {
    if constexpr (U == 1) return _mm_unpacklo_epi8(a, b);
    else if constexpr (U == 2) return _mm_unpacklo_epi16(a, b);
    else if constexpr (U == 4) return _mm_unpacklo_epi32(a, b);
    else return _mm_unpacklo_epi64(a, b);
  }
  template <int U>
  static ZK_TILE_INLINE V unpackHi(V a, V b) {
    if constexpr (U == 1) return _mm_unpackhi_epi8(a, b);
    else if constexpr (U == 2) return _mm_unpackhi_epi16(a, b);
    else if constexpr (U == 4) return _mm_unpackhi_epi32(a, b);
    else return _mm_unpackhi_epi64(a, b);
  }
  template <int J>
  static ZK_TILE_INLINE __m128i lane(V v) {
    return v;
  }
};

struct Ymm {
  using V = __m256i;
  static constexpr int kLanes = 2;
  static ZK_TILE_INLINE V load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  template <int U>
  static ZK_TILE_INLINE V unpackLo(V a, V b) {
    if constexpr (U == 1) return _mm256_unpacklo_epi8(a, b);
    else if constexpr (U == 2) return _mm256_unpacklo_epi16(a, b);
    else if constexpr (U == 4) return _mm256_unpacklo_epi32(a, b);
    else return _mm256_unpacklo_epi64(a, b);
  }
  template <int U>
  static ZK_TILE_INLINE V unpackHi(V a, V b) {
    if constexpr (U == 1) return _mm256_unpackhi_epi8(a, b);
    else if constexpr (U == 2) return _mm256_unpackhi_epi16(a, b);
    else if constexpr (U == 4) return _mm256_unpackhi_epi32(a, b);
    else return _mm256_unpackhi_epi64(a, b);
  }
  template <int J>
  static ZK_TILE_INLINE __m128i lane(V v) {
    if constexpr (J == 0) return _mm256_castsi256_si128(v);
    else return _mm256_extracti128_si256(v, 1);
  }
  // Lane J of a followed by lane J of b.
  template <int J>
  static ZK_TILE_INLINE void storeJoined2(uint8_t* p, V a, V b) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_permute2x128_si256(a, b, J == 0 ? 0x20 : 0x31));
  }
};

// Loads `bytes` (4, 8 or a whole register) of one source row.
template <class T, int kBytes>
ZK_TILE_INLINE typename T::V loadRow(const uint8_t* p) {
  if constexpr (kBytes == static_cast<int>(sizeof(typename T::V))) {
    return T::load(p);
  } else if constexpr (kBytes == 8) {
    static_assert(std::is_same_v<T, Xmm>);
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  } else {
    static_assert(std::is_same_v<T, Xmm> && kBytes == 4);
    int32_t bits;
    std::memcpy(&bits, p, 4);
    return _mm_cvtsi32_si128(bits);
  }
}

// Stores bytes [t * kBytes, (t + 1) * kBytes) of x.
template <int kBytes, int t>
ZK_TILE_INLINE void storeChunk(uint8_t* p, __m128i x) {
  if constexpr (kBytes == 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x);
  } else if constexpr (kBytes == 8) {
    const int64_t bits = _mm_extract_epi64(x, t);
    std::memcpy(p, &bits, 8);
  } else {
    const int32_t bits = _mm_extract_epi32(x, t);
    std::memcpy(p, &bits, 4);
  }
}

// One butterfly stage: units of U bytes, pairs within groups of G registers.
template <class T, int U, int G, int RG>
ZK_TILE_INLINE void unpackStage(typename T::V* r) {
  // Indices are constants throughout, so the registers never go to memory.
  typename T::V out[RG];
  unroll<RG / G>([&](auto g) ZK_TILE_LAMBDA {
    constexpr int base = g.value * G;
    unroll<G / 2>([&](auto i) ZK_TILE_LAMBDA {
      out[base + i.value] = T::template unpackLo<U>(r[base + 2 * i.value], r[base + 2 * i.value + 1]);
      out[base + i.value + G / 2] = T::template unpackHi<U>(r[base + 2 * i.value], r[base + 2 * i.value + 1]);
    });
  });
  unroll<RG>([&](auto i) ZK_TILE_LAMBDA { r[i.value] = out[i.value]; });
}

template <class T, int U, int G, int RG>
ZK_TILE_INLINE void unpackNetwork(typename T::V* r) {
  if constexpr (G >= 2) {
    unpackStage<T, U, G, RG>(r);
    unpackNetwork<T, U * 2, G / 2, RG>(r);
  }
}

// Transposes the TR x TC tile whose top-left source element is (row, col):
// source element (row + i, col + c) goes to destination (col + c, row + i).
// Strides are in elements.
template <class T, int W, int TR, int TC>
ZK_TILE_INLINE void transposeTile(uint8_t* dst, const uint8_t* src, int64_t dstStride, int64_t srcStride,
                                  int64_t row, int64_t col) {
  using V = typename T::V;
  constexpr int N = 16 / W;                        // elements per lane
  constexpr int RG = TR < N ? TR : N;              // rows per group
  constexpr int G = TR / RG;                       // groups
  constexpr int P = N / RG;                        // columns per register and lane
  constexpr int kChunk = RG * W;                   // bytes of one column of a group
  static_assert(TR % RG == 0 && (G == 1 || P == 1));
  static_assert(TC * W <= static_cast<int>(sizeof(V)));

  V r[TR];
  unroll<TR>([&](auto i) ZK_TILE_LAMBDA { r[i.value] = loadRow<T, TC * W>(src + ((row + i.value) * srcStride + col) * W); });
  unroll<G>([&](auto g) ZK_TILE_LAMBDA { unpackNetwork<T, W, RG, RG>(r + g.value * RG); });

  uint8_t* out = dst + (col * dstStride + row) * W;
  const int64_t colBytes = dstStride * W;
  if constexpr (G == 1) {
    unroll<RG>([&](auto i) ZK_TILE_LAMBDA {
      unroll<T::kLanes>([&](auto j) ZK_TILE_LAMBDA {
        const __m128i x = T::template lane<j.value>(r[i.value]);
        unroll<P>([&](auto t) ZK_TILE_LAMBDA {
          constexpr int c = N * j.value + P * i.value + t.value;
          if constexpr (c < TC) storeChunk<kChunk, t.value>(out + c * colBytes, x);
        });
      });
    });
  } else {
    // One column is a lane from each group, joined.
    unroll<RG>([&](auto i) ZK_TILE_LAMBDA {
      if constexpr (G == 2) {
        unroll<T::kLanes>([&](auto j) ZK_TILE_LAMBDA {
          T::template storeJoined2<j.value>(out + (N * j.value + i.value) * colBytes, r[i.value], r[RG + i.value]);
        });
      } else {
        static_assert(G == 4 && T::kLanes == 4);
        T::storeJoined4(out + i.value * colBytes, N * colBytes, r[i.value], r[RG + i.value], r[2 * RG + i.value],
                        r[3 * RG + i.value]);
      }
    });
  }
}

// Calls f(r, c) for r in [r0, r1) by DR and c in [c0, c1) by DC, the inner
// loop along the longer side: a band across a channel image then streams
// the few planes of that band (or writes them), rather than all of them at
// once.
template <int DR, int DC, class F>
ZK_TILE_INLINE void forEachInBands(int64_t r0, int64_t c0, int64_t r1, int64_t c1, F&& f) {
  if (r1 - r0 > c1 - c0) {
    for (int64_t c = c0; c < c1; c += DC)
      for (int64_t r = r0; r < r1; r += DR) f(r, c);
  } else {
    for (int64_t r = r0; r < r1; r += DR)
      for (int64_t c = c0; c < c1; c += DC) f(r, c);
  }
}

// Copies rows [r0, r1) x columns [c0, c1) element by element.
template <int W>
ZK_TILE_INLINE void transposeElements(uint8_t* dst, const uint8_t* src, int64_t dstStride, int64_t srcStride,
                                      int64_t r0, int64_t c0, int64_t r1, int64_t c1) {
  forEachInBands<1, 1>(r0, c0, r1, c1, [&](int64_t r, int64_t c) ZK_TILE_LAMBDA {
    std::memcpy(dst + (c * dstStride + r) * W, src + (r * srcStride + c) * W, W);
  });
}

// Tiles of TR x TC over rows [r0, r1) x columns [c0, c1), both spans
// multiples of the tile.
template <class T, int W, int TR, int TC>
ZK_TILE_INLINE void transposeTiles(uint8_t* dst, const uint8_t* src, int64_t dstStride, int64_t srcStride,
                                   int64_t r0, int64_t c0, int64_t r1, int64_t c1) {
  forEachInBands<TR, TC>(r0, c0, r1, c1, [&](int64_t r, int64_t c) ZK_TILE_LAMBDA {
    transposeTile<T, W, TR, TC>(dst, src, dstStride, srcStride, r, c);
  });
}

inline int64_t roundDown(int64_t value, int64_t multiple) { return value - value % multiple; }

// 4x4 tiles over a region, the rest element by element. Bounds are
// absolute and the tiles start at the region's top-left corner.
template <int W>
ZK_TILE_INLINE void block4x4Region(uint8_t* dst, const uint8_t* src, int64_t dstStride, int64_t srcStride,
                                   int64_t r0, int64_t c0, int64_t r1, int64_t c1) {
  const int64_t r4 = r0 + roundDown(r1 - r0, 4), c4 = c0 + roundDown(c1 - c0, 4);
  transposeTiles<Xmm, W, 4, 4>(dst, src, dstStride, srcStride, r0, c0, r4, c4);
  transposeElements<W>(dst, src, dstStride, srcStride, r4, c0, r1, c4);
  transposeElements<W>(dst, src, dstStride, srcStride, r0, c4, r1, c1);
}

// 8x8 tiles in registers of type T over a region, a strip of 4x4 tiles
// below and right of them, the rest element by element.
template <class T, int W>
ZK_TILE_INLINE void block8x8Region(uint8_t* dst, const uint8_t* src, int64_t dstStride, int64_t srcStride,
                                   int64_t r0, int64_t c0, int64_t r1, int64_t c1) {
  const int64_t r8 = r0 + roundDown(r1 - r0, 8), c8 = c0 + roundDown(c1 - c0, 8);
  const int64_t r4 = r0 + roundDown(r1 - r0, 4), c4 = c0 + roundDown(c1 - c0, 4);
  transposeTiles<T, W, 8, 8>(dst, src, dstStride, srcStride, r0, c0, r8, c8);
  if (r1 - r8 >= 4) transposeTiles<Xmm, W, 4, 4>(dst, src, dstStride, srcStride, r8, c0, r8 + 4, c8);
  transposeElements<W>(dst, src, dstStride, srcStride, r4, c0, r1, c8);
  if (c1 - c8 >= 4) transposeTiles<Xmm, W, 4, 4>(dst, src, dstStride, srcStride, r0, c8, r4, c8 + 4);
  transposeElements<W>(dst, src, dstStride, srcStride, r4, c8, r1, c4);
  transposeElements<W>(dst, src, dstStride, srcStride, r0, c4, r1, c1);
}

// One call of a region function: the rows [r0, r1) x columns [c0, c1) of
// the source at src (row stride srcStride), into dst (row stride
// dstStride), indices as the region function takes them.
struct StripPiece {
  uint8_t* dst;
  const uint8_t* src;
  int64_t dstStride, srcStride, r0, c0, r1, c1;
  bool staged;  // dst is the stage; finish() streams it out
};

// The pieces a rows x cols transpose of W-byte elements goes in.
//
// A channel conversion has few rows (or columns) and a great many of the
// other. A region over all of it goes through the packed image once per
// band of tiles, and once more for the element fringe, each pass writing (or
// reading) a part of every pixel. In cache that is the fastest order: each
// pass streams only the planes of one band, so small matrices go whole.
//
// Large ones go in one pass per group of pixels: 64 bytes of every plane,
// transposed into a stage in the first-level cache and streamed out from
// there, so that every output line is written whole, once, around the
// caches, and none is read first. That needs the output's lines to come
// aligned (when deinterleaving, every plane's, so the planes must lie a
// whole number of lines apart): a head of pixels up to the first aligned
// group goes as a region of its own, as does the tail. Large matrices that
// cannot stream (planes not 64-byte multiples apart, too many channels for
// the stage) go in strips of kStrip, whose pixels are finished while they
// are in cache. Groups and strips are multiples of every tile's extent
// along the long side, so each of them cuts no tile.
class StripPlan {
 public:
  static constexpr int64_t kStrip = 256;
  static constexpr int64_t kGroupBytes = 64;
  static constexpr int64_t kMaxStagedChannels = 256;
  static constexpr int64_t kStageBytes = kGroupBytes * kMaxStagedChannels;

  StripPlan(uint8_t* dst, const uint8_t* src, int64_t rows, int64_t cols, int w)
      : dst_(dst), src_(src), rows_(rows), cols_(cols), w_(w), group_(kGroupBytes / w),
        acrossColumns_(cols >= rows), length_(acrossColumns_ ? cols : rows) {
    if (rows <= 0 || cols <= 0) {
      mode_ = Mode::Done;
      return;
    }
    if (static_cast<size_t>(rows * cols * w) < kStreamingMinBytes) {
      mode_ = Mode::Whole;
      return;
    }
    mode_ = Mode::Strips;
    const int64_t channels = acrossColumns_ ? rows : cols;
    // Planes a whole number of lines apart (the packed side is one block).
    if (channels > kMaxStagedChannels || (!acrossColumns_ && (rows * w) % kGroupBytes != 0)) return;
    // Bytes the output moves per pixel: the packed pixel when interleaving,
    // one element of the first plane when deinterleaving.
    const int64_t perPixel = acrossColumns_ ? channels * w : w;
    for (int64_t h = 0; h < group_ && h < length_; ++h)
      if ((reinterpret_cast<uintptr_t>(dst) + static_cast<uintptr_t>(h * perPixel)) % kGroupBytes == 0) {
        mode_ = Mode::Head;
        head_ = h;
        return;
      }
  }

  // The next piece, or false when there is none.
  bool next(StripPiece& piece, uint8_t* stage) {
    switch (mode_) {
      case Mode::Done:
        return false;
      case Mode::Whole:
        mode_ = Mode::Done;
        piece = plain(0, length_);
        return true;
      case Mode::Strips: {
        if (at_ >= length_) return false;
        const int64_t end = std::min(at_ + kStrip, length_);
        piece = plain(at_, end);
        at_ = end;
        return true;
      }
      case Mode::Head:
        mode_ = Mode::Groups;
        at_ = head_;
        streamed_ = true;
        if (head_ > 0) {
          piece = plain(0, head_);
          return true;
        }
        [[fallthrough]];
      case Mode::Groups:
        if (at_ + group_ <= length_) {
          piece = staged(at_, stage);
          at_ += group_;
          return true;
        }
        mode_ = Mode::Done;
        if (at_ >= length_) return false;
        piece = plain(at_, length_);
        return true;
    }
    return false;
  }

  // Streams a staged group out of the stage.
  void finish(const StripPiece& piece) const {
    if (!piece.staged) return;
    const int64_t g = at_ - group_;
    if (acrossColumns_) {
      streamLines(dst_ + g * rows_ * w_, piece.dst, group_ * rows_ * w_);
    } else {
      for (int64_t k = 0; k < cols_; ++k)
        streamLines(dst_ + (k * rows_ + g) * w_, piece.dst + k * kGroupBytes, kGroupBytes);
    }
  }

  // Orders the streamed stores before whatever follows.
  void fence() const {
    if (streamed_) _mm_sfence();
  }

 private:
  enum class Mode { Done, Whole, Strips, Head, Groups };

  // Long-side elements [begin, end) straight into the destination.
  StripPiece plain(int64_t begin, int64_t end) const {
    if (acrossColumns_) return {dst_, src_, rows_, cols_, 0, begin, rows_, end, false};
    return {dst_, src_, rows_, cols_, begin, 0, end, cols_, false};
  }

  // One group from `begin` into the stage: packed pixels side by side when
  // interleaving, each plane's 64 bytes side by side when deinterleaving.
  // Interleaving reads a line of every plane per group, more streams than
  // the processor's prefetchers follow: those lines are asked for a few
  // groups ahead.
  StripPiece staged(int64_t begin, uint8_t* stage) const {
    constexpr int64_t kAhead = 4;
    if (acrossColumns_ && begin + kAhead * group_ < length_)
      for (int64_t k = 0; k < rows_; ++k)
        _mm_prefetch(reinterpret_cast<const char*>(src_ + (k * cols_ + begin + kAhead * group_) * w_), _MM_HINT_T0);
    if (acrossColumns_) return {stage, src_ + begin * w_, rows_, cols_, 0, 0, rows_, group_, true};
    return {stage, src_ + begin * cols_ * w_, group_, cols_, 0, 0, group_, cols_, true};
  }

  static void streamLines(uint8_t* to, const uint8_t* from, int64_t bytes) {
    for (int64_t i = 0; i < bytes; i += 16)
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + i), _mm_load_si128(reinterpret_cast<const __m128i*>(from + i)));
  }

  uint8_t* dst_;
  const uint8_t* src_;
  int64_t rows_, cols_;
  int64_t w_, group_;
  bool acrossColumns_;
  int64_t length_;
  Mode mode_ = Mode::Done;
  int64_t head_ = 0, at_ = 0;
  bool streamed_ = false;
};

// Runs region(dst, src, dstStride, srcStride, r0, c0, r1, c1) over a
// rows x cols matrix of W-byte elements, in the pieces of StripPlan. One
// call site for every piece: each call site inlines the whole region.
template <int W, class Region>
ZK_TILE_INLINE void forEachStrip(uint8_t* dst, const uint8_t* src, int64_t rows, int64_t cols, Region&& region) {
  StripPlan plan(dst, src, rows, cols, W);
  alignas(64) uint8_t stage[StripPlan::kStageBytes];
  StripPiece piece;
  while (plan.next(piece, stage)) {
    region(piece.dst, piece.src, piece.dstStride, piece.srcStride, piece.r0, piece.c0, piece.r1, piece.c1);
    plan.finish(piece);
  }
  plan.fence();
}

}  // namespace
}  // namespace quenlark::simd
