#include "simd/x86_64/channel_interleave.h"

#include <immintrin.h>

#include <cstring>
#include <type_traits>

#include "simd/x86_64/simd_target.h"
#include "simd/x86_64/streaming_stores.h"
#include "simd/x86_64/transpose_kernels.h"

namespace quenlark {
namespace simd {

namespace {

// ---- straight loops for the frequent channel counts ------------------------

// packed[i * C + k] = planar[k * n + i]
template <class E, int C>
ZK_TARGET_AVX2 void gatherPixels(E* packed, const E* planar, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    for (int k = 0; k < C; ++k) packed[i * C + k] = planar[k * n + i];
}

// Two, three and four channels, 16 / W pixels at a time: each 16-byte
// chunk of the packed pixels is C byte shuffles of the C planes' chunks
// (and the reverse for planar), merged by OR; a shuffle index of 0x80
// writes a zero.
template <int C, int W>
struct ChannelShuffles {
  // interleave[k][c]: bytes of plane c that go to packed chunk k.
  // deinterleave[c][k]: bytes of packed chunk k that go to plane c.
  alignas(16) uint8_t interleave[C][C][16];
  alignas(16) uint8_t deinterleave[C][C][16];
  constexpr ChannelShuffles() : interleave(), deinterleave() {
    for (int k = 0; k < C; ++k)
      for (int c = 0; c < C; ++c)
        for (int j = 0; j < 16; ++j) {
          // Packed byte 16 k + j: byte b of element e.
          const int e = (16 * k + j) / W, b = (16 * k + j) % W;
          interleave[k][c][j] = e % C == c ? static_cast<uint8_t>((e / C) * W + b) : 0x80;
          // Byte j of plane c's chunk is packed byte C W p + W c + b.
          const int packedByte = (j / W) * C * W + c * W + j % W;
          deinterleave[c][k][j] = packedByte / 16 == k ? static_cast<uint8_t>(packedByte % 16) : 0x80;
        }
  }
};

template <int C, int W>
inline constexpr ChannelShuffles<C, W> kChannelShuffles{};

ZK_INLINE_AVX2 __m128i loadMask(const uint8_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }

// One output chunk: the OR of C shuffled input chunks.
template <int C>
ZK_INLINE_AVX2 __m128i mergeShuffled(const __m128i* in, const uint8_t (*masks)[16]) {
  __m128i chunk = _mm_shuffle_epi8(in[0], loadMask(masks[0]));
#pragma GCC unroll 4
  for (int i = 1; i < C; ++i) chunk = _mm_or_si128(chunk, _mm_shuffle_epi8(in[i], loadMask(masks[i])));
  return chunk;
}

// packed[C i + k] = planar[k n + i], W-byte elements.
// Pixels [begin, end) of n.
template <int C, int W>
ZK_TARGET_AVX2 void gatherPixelsShuffled(uint8_t* packed, const uint8_t* planar, int64_t n, int64_t begin,
                                         int64_t end) {
  const auto& m = kChannelShuffles<C, W>;
  constexpr int64_t kPixels = 16 / W;
  int64_t i = begin;
  for (; i + kPixels <= end; i += kPixels) {
    __m128i in[C];
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) in[c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planar + (c * n + i) * W));
#pragma GCC unroll 4
    for (int k = 0; k < C; ++k)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(packed + C * i * W + 16 * k), mergeShuffled<C>(in, m.interleave[k]));
  }
  for (; i < end; ++i)
    for (int c = 0; c < C; ++c) std::memcpy(packed + (C * i + c) * W, planar + (c * n + i) * W, W);
}

// planar[k n + i] = packed[C i + k], W-byte elements.
// Pixels [begin, end) of n.
template <int C, int W>
ZK_TARGET_AVX2 void scatterPixelsShuffled(uint8_t* planar, const uint8_t* packed, int64_t n, int64_t begin,
                                          int64_t end) {
  const auto& m = kChannelShuffles<C, W>;
  constexpr int64_t kPixels = 16 / W;
  int64_t i = begin;
  for (; i + kPixels <= end; i += kPixels) {
    __m128i in[C];
#pragma GCC unroll 4
    for (int k = 0; k < C; ++k)
      in[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(packed + C * i * W + 16 * k));
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(planar + (c * n + i) * W), mergeShuffled<C>(in, m.deinterleave[c]));
  }
  for (; i < end; ++i)
    for (int c = 0; c < C; ++c) std::memcpy(planar + (c * n + i) * W, packed + (C * i + c) * W, W);
}

// A 256-bit store, plain or streamed around the caches.
template <bool kStream>
ZK_INLINE_AVX2 void store256(__m256i* p, __m256i v) {
  if constexpr (kStream) _mm256_stream_si256(p, v);
  else _mm256_storeu_si256(p, v);
}

// The same at 256 bits: the byte shuffles stay within 128-bit lanes, so
// each lane handles its own 16 bytes of every plane with the masks above,
// and whole lanes are moved into place around them.
ZK_INLINE_AVX2 __m256i loadMask2(const uint8_t* p) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(p)));
}

template <int C>
ZK_INLINE_AVX2 __m256i mergeShuffled2(const __m256i* in, const uint8_t (*masks)[16]) {
  __m256i chunk = _mm256_shuffle_epi8(in[0], loadMask2(masks[0]));
#pragma GCC unroll 4
  for (int i = 1; i < C; ++i) chunk = _mm256_or_si256(chunk, _mm256_shuffle_epi8(in[i], loadMask2(masks[i])));
  return chunk;
}

// Three channels at 256 bits need fewer steps: since 16 / W is prime to 3,
// every byte position j of the three packed chunks of a lane belongs to
// channel c in exactly one of them. So one shuffle of plane c's chunk puts
// each of its bytes at the position where its chunk wants it, and each
// packed chunk is two blends of the three shuffled planes; deinterleaving
// blends first and shuffles after. Three shuffles and six blends per
// register of each plane, where the general loop takes nine shuffles and
// six merges.
template <int W>
struct Rotations3 {
  alignas(16) uint8_t toPacked[3][16];    // shuffle of plane c
  alignas(16) uint8_t toPlanar[3][16];    // its inverse
  alignas(16) uint8_t packedTakes[3][2][16];  // chunk k: 0x80 where plane 1 (then plane 2) gives the byte
  alignas(16) uint8_t planeTakes[3][2][16];   // plane c: 0x80 where chunk 1 (then chunk 2) gives the byte
  constexpr Rotations3() : toPacked(), toPlanar(), packedTakes(), planeTakes() {
    constexpr int kPerChunk = 16 / W;
    for (int k = 0; k < 3; ++k)
      for (int j = 0; j < 16; ++j) {
        // Byte j of packed chunk k: byte j % W of packed element g.
        const int g = kPerChunk * k + j / W, c = g % 3, byte = (g / 3) * W + j % W;
        toPacked[c][j] = static_cast<uint8_t>(byte);
        toPlanar[c][byte] = static_cast<uint8_t>(j);
        if (c > 0) packedTakes[k][c - 1][j] = 0x80;
        if (k > 0) planeTakes[c][k - 1][j] = 0x80;
      }
  }
};

template <int W>
inline constexpr Rotations3<W> kRotations3{};

ZK_INLINE_AVX2 __m256i blend3(const __m256i* v, const uint8_t (*takes)[16]) {
  return _mm256_blendv_epi8(_mm256_blendv_epi8(v[0], v[1], loadMask2(takes[0])), v[2], loadMask2(takes[1]));
}

// Lane L of r[k] holds packed 16-byte chunk C L + k; output vector m holds
// chunks 2 m and 2 m + 1.
template <int C, int M>
ZK_INLINE_AVX2 __m256i packedPair(const __m256i* r) {
  constexpr int j0 = 2 * M, j1 = 2 * M + 1;
  return _mm256_permute2x128_si256(r[j0 % C], r[j1 % C], (j0 / C) | ((2 + j1 / C) << 4));
}

// Pixels [begin, end) (whole groups of 32 / W), stored as they are or
// streamed.
template <int C, int W, bool kStream>
ZK_TARGET_AVX2 void gatherPixelsShuffled256(uint8_t* packed, const uint8_t* planar, int64_t n, int64_t begin,
                                            int64_t end) {
  const auto& m = kChannelShuffles<C, W>;
  constexpr int64_t kPixels = 32 / W;
  for (int64_t i = begin; i + kPixels <= end; i += kPixels) {
    __m256i in[C], r[C];
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) in[c] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(planar + (c * n + i) * W));
    if constexpr (C == 3) {
      const Rotations3<W>& rot = kRotations3<W>;
#pragma GCC unroll 3
      for (int c = 0; c < 3; ++c) in[c] = _mm256_shuffle_epi8(in[c], loadMask2(rot.toPacked[c]));
#pragma GCC unroll 3
      for (int k = 0; k < 3; ++k) r[k] = blend3(in, rot.packedTakes[k]);
    } else {
#pragma GCC unroll 4
      for (int k = 0; k < C; ++k) r[k] = mergeShuffled2<C>(in, m.interleave[k]);
    }
    auto* out = reinterpret_cast<__m256i*>(packed + C * i * W);
    store256<kStream>(out, packedPair<C, 0>(r));
    store256<kStream>(out + 1, packedPair<C, 1>(r));
    if constexpr (C >= 3) store256<kStream>(out + 2, packedPair<C, 2>(r));
    if constexpr (C >= 4) store256<kStream>(out + 3, packedPair<C, 3>(r));
  }
}

template <int C, int W, bool kStream>
ZK_TARGET_AVX2 void scatterPixelsShuffled256(uint8_t* planar, const uint8_t* packed, int64_t n, int64_t begin,
                                             int64_t end) {
  const auto& m = kChannelShuffles<C, W>;
  constexpr int64_t kPixels = 32 / W;
  for (int64_t i = begin; i + kPixels <= end; i += kPixels) {
    // Lane L of in[k]: packed chunk C L + k.
    const auto* chunks = reinterpret_cast<const __m128i*>(packed + C * i * W);
    __m256i in[C];
#pragma GCC unroll 4
    for (int k = 0; k < C; ++k) in[k] = _mm256_loadu2_m128i(chunks + C + k, chunks + k);
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) {
      __m256i plane;
      if constexpr (C == 3)
        plane = _mm256_shuffle_epi8(blend3(in, kRotations3<W>.planeTakes[c]), loadMask2(kRotations3<W>.toPlanar[c]));
      else
        plane = mergeShuffled2<C>(in, m.deinterleave[c]);
      store256<kStream>(reinterpret_cast<__m256i*>(planar + (c * n + i) * W), plane);
    }
  }
}

// The 256-bit straight loops over all n pixels: a large output streams,
// from the first pixel whose output is aligned (when deinterleaving, every
// plane's must be: the planes lie whole vectors apart), the pixels before
// it and after the last group going through the 128-bit loop.
template <int C, int W, bool kToPacked>
void straightPixels256(uint8_t* dst, const uint8_t* src, int64_t n) {
  constexpr int64_t kPixels = 32 / W;
  // Output bytes per pixel step: a packed pixel, or an element of a plane.
  constexpr int64_t kStepBytes = kToPacked ? C * W : W;
  int64_t begin = 0;
  bool stream = static_cast<size_t>(C * n * W) >= kStreamingMinBytes && (kToPacked || (n * W) % 32 == 0);
  if (stream) {
    const auto address = reinterpret_cast<uintptr_t>(dst);
    while (begin < kPixels && (address + static_cast<uintptr_t>(begin * kStepBytes)) % 32 != 0) ++begin;
    stream = begin < kPixels && begin <= n;
    if (!stream) begin = 0;
  }
  const int64_t end = begin + (n - begin) / kPixels * kPixels;
  if (kToPacked) {
    gatherPixelsShuffled<C, W>(dst, src, n, 0, begin);
    if (stream) gatherPixelsShuffled256<C, W, true>(dst, src, n, begin, end);
    else gatherPixelsShuffled256<C, W, false>(dst, src, n, begin, end);
  } else {
    scatterPixelsShuffled<C, W>(dst, src, n, 0, begin);
    if (stream) scatterPixelsShuffled256<C, W, true>(dst, src, n, begin, end);
    else scatterPixelsShuffled256<C, W, false>(dst, src, n, begin, end);
  }
  if (stream) _mm_sfence();
  if (kToPacked) gatherPixelsShuffled<C, W>(dst, src, n, end, n);
  else scatterPixelsShuffled<C, W>(dst, src, n, end, n);
}

// ---- three channels with permutes across 512 bits ---------------------------

// 64 / W pixels a step. Interleaving, packed vector k takes the elements of
// planes 0 and 1 by one two-source permute and those of plane 2 by a masked
// permute over it; deinterleaving, plane c takes the elements of packed
// vectors 0 and 1 the same way and those of vector 2 by a masked permute.
// Six permutes per 192 bytes, where the 256-bit loop takes twelve
// shuffles, blends and lane moves per 96.
template <int W>
struct Permutes3 {
  static constexpr int kLanes = 64 / W;
  using Index = std::conditional_t<W == 1, uint8_t, std::conditional_t<W == 2, uint16_t, uint32_t>>;
  alignas(64) Index toPackedPair[3][kLanes];   // index into plane 0 | plane 1
  alignas(64) Index toPackedThird[3][kLanes];  // index into plane 2
  uint64_t toPackedMask[3];                    // the elements plane 2 gives
  alignas(64) Index toPlanarPair[3][kLanes];   // index into packed vector 0 | 1
  alignas(64) Index toPlanarThird[3][kLanes];  // index into packed vector 2
  uint64_t toPlanarMask[3];                    // the elements vector 2 gives
  constexpr Permutes3()
      : toPackedPair(), toPackedThird(), toPackedMask(), toPlanarPair(), toPlanarThird(), toPlanarMask() {
    for (int k = 0; k < 3; ++k)
      for (int j = 0; j < kLanes; ++j) {
        // Packed element g is channel g % 3 of pixel g / 3.
        const int g = kLanes * k + j, pixel = g / 3, channel = g % 3;
        if (channel == 2) {
          toPackedThird[k][j] = static_cast<Index>(pixel);
          toPackedMask[k] |= uint64_t{1} << j;
        } else {
          toPackedPair[k][j] = static_cast<Index>(kLanes * channel + pixel);
        }
        // Element j of plane k is packed element 3 j + k.
        const int from = 3 * j + k;
        if (from >= 2 * kLanes) {
          toPlanarThird[k][j] = static_cast<Index>(from - 2 * kLanes);
          toPlanarMask[k] |= uint64_t{1} << j;
        } else {
          toPlanarPair[k][j] = static_cast<Index>(from);
        }
      }
  }
};

template <int W>
inline constexpr Permutes3<W> kPermutes3{};

ZK_INLINE_AVX512 __m512i loadTable(const void* p) { return _mm512_load_si512(p); }

template <bool kStream>
ZK_INLINE_AVX512 void store512(void* p, __m512i v) {
  if constexpr (kStream) _mm512_stream_si512(static_cast<__m512i*>(p), v);
  else _mm512_storeu_si512(p, v);
}

// The two permutes of each element width: bytes need VBMI, words and
// dwords do not.
template <int W>
struct Permute3;
template <>
struct Permute3<1> {
  static ZK_INLINE_AVX512_VBMI __m512i pair(__m512i a, __m512i index, __m512i b) {
    return _mm512_permutex2var_epi8(a, index, b);
  }
  static ZK_INLINE_AVX512_VBMI __m512i third(__m512i pair, uint64_t mask, __m512i index, __m512i c) {
    return _mm512_mask_permutexvar_epi8(pair, mask, index, c);
  }
};
template <>
struct Permute3<2> {
  static ZK_INLINE_AVX512 __m512i pair(__m512i a, __m512i index, __m512i b) {
    return _mm512_permutex2var_epi16(a, index, b);
  }
  static ZK_INLINE_AVX512 __m512i third(__m512i pair, uint64_t mask, __m512i index, __m512i c) {
    return _mm512_mask_permutexvar_epi16(pair, static_cast<__mmask32>(mask), index, c);
  }
};
template <>
struct Permute3<4> {
  static ZK_INLINE_AVX512 __m512i pair(__m512i a, __m512i index, __m512i b) {
    return _mm512_permutex2var_epi32(a, index, b);
  }
  static ZK_INLINE_AVX512 __m512i third(__m512i pair, uint64_t mask, __m512i index, __m512i c) {
    return _mm512_mask_permutexvar_epi32(pair, static_cast<__mmask16>(mask), index, c);
  }
};

// Pixels [begin, end), whole groups of 64 / W, one body for both
// instruction sets: the permutes of bytes inline only into a VBMI function.
#define ZK_PIXELS3_PERMUTED_LOOP                                                                          \
  const Permutes3<W>& m = kPermutes3<W>;                                                                  \
  constexpr int64_t kPixels = 64 / W;                                                                     \
  for (int64_t i = begin; i + kPixels <= end; i += kPixels) {                                             \
    if constexpr (kToPacked) {                                                                            \
      const __m512i a = _mm512_loadu_si512(src + i * W), b = _mm512_loadu_si512(src + (n + i) * W),       \
                    c = _mm512_loadu_si512(src + (2 * n + i) * W);                                        \
      _Pragma("GCC unroll 3") for (int k = 0; k < 3; ++k) {                                               \
        const __m512i pair = Permute3<W>::pair(a, loadTable(m.toPackedPair[k]), b);                       \
        store512<kStream>(dst + 3 * i * W + 64 * k,                                                       \
                          Permute3<W>::third(pair, m.toPackedMask[k], loadTable(m.toPackedThird[k]), c)); \
      }                                                                                                   \
    } else {                                                                                              \
      const uint8_t* from = src + 3 * i * W;                                                              \
      const __m512i v0 = _mm512_loadu_si512(from), v1 = _mm512_loadu_si512(from + 64),                    \
                    v2 = _mm512_loadu_si512(from + 128);                                                  \
      _Pragma("GCC unroll 3") for (int k = 0; k < 3; ++k) {                                               \
        const __m512i pair = Permute3<W>::pair(v0, loadTable(m.toPlanarPair[k]), v1);                     \
        store512<kStream>(dst + (k * n + i) * W,                                                          \
                          Permute3<W>::third(pair, m.toPlanarMask[k], loadTable(m.toPlanarThird[k]), v2)); \
      }                                                                                                   \
    }                                                                                                     \
  }

template <int W, bool kToPacked, bool kStream>
ZK_TARGET_AVX512_VBMI void pixels3Vbmi(uint8_t* dst, const uint8_t* src, int64_t n, int64_t begin, int64_t end) {
  ZK_PIXELS3_PERMUTED_LOOP
}
template <int W, bool kToPacked, bool kStream>
ZK_TARGET_AVX512 void pixels3Avx512(uint8_t* dst, const uint8_t* src, int64_t n, int64_t begin, int64_t end) {
  ZK_PIXELS3_PERMUTED_LOOP
}
#undef ZK_PIXELS3_PERMUTED_LOOP

template <int W, bool kToPacked, bool kStream>
void pixels3Permuted(uint8_t* dst, const uint8_t* src, int64_t n, int64_t begin, int64_t end) {
  if constexpr (W == 1) pixels3Vbmi<W, kToPacked, kStream>(dst, src, n, begin, end);
  else pixels3Avx512<W, kToPacked, kStream>(dst, src, n, begin, end);
}

// All n pixels, placed and streamed as the 256-bit straight loops place
// them, in groups of 64 bytes per plane aligned to 64 bytes.
template <int W, bool kToPacked>
void straightPixels3Permuted(uint8_t* dst, const uint8_t* src, int64_t n) {
  constexpr int64_t kPixels = 64 / W;
  constexpr int64_t kStepBytes = kToPacked ? 3 * W : W;
  int64_t begin = 0;
  bool stream = static_cast<size_t>(3 * n * W) >= kStreamingMinBytes && (kToPacked || (n * W) % 64 == 0);
  if (stream) {
    const auto address = reinterpret_cast<uintptr_t>(dst);
    while (begin < kPixels && (address + static_cast<uintptr_t>(begin * kStepBytes)) % 64 != 0) ++begin;
    stream = begin < kPixels && begin <= n;
    if (!stream) begin = 0;
  }
  const int64_t end = begin + (n - begin) / kPixels * kPixels;
  if (kToPacked) gatherPixelsShuffled<3, W>(dst, src, n, 0, begin);
  else scatterPixelsShuffled<3, W>(dst, src, n, 0, begin);
  if (stream) pixels3Permuted<W, kToPacked, true>(dst, src, n, begin, end);
  else pixels3Permuted<W, kToPacked, false>(dst, src, n, begin, end);
  if (stream) _mm_sfence();
  if (kToPacked) gatherPixelsShuffled<3, W>(dst, src, n, end, n);
  else scatterPixelsShuffled<3, W>(dst, src, n, end, n);
}

// Three channels at the 512-bit level, by permutes across the register
// (bytes only where the processor has VBMI).
template <int W>
bool permutes3At(SimdLevel level) {
  return level == SimdLevel::Avx512 && (W != 1 || hasAvx512Vbmi());
}

// Two, three and four channels at the level's width. The 512-bit level
// takes the 256-bit loops for two and four channels (without permutes
// across lanes it would spend more on moving lanes than it saves).
template <int C, int W>
void gatherPixelsAt(SimdLevel level, void* dst, const void* src, int64_t n) {
  auto* packed = static_cast<uint8_t*>(dst);
  const auto* planar = static_cast<const uint8_t*>(src);
  if (level == SimdLevel::Sse2) return gatherPixelsShuffled<C, W>(packed, planar, n, 0, n);
  if constexpr (C == 3)
    if (permutes3At<W>(level)) return straightPixels3Permuted<W, true>(packed, planar, n);
  return straightPixels256<C, W, true>(packed, planar, n);
}

template <int C, int W>
void scatterPixelsAt(SimdLevel level, void* dst, const void* src, int64_t n) {
  auto* planar = static_cast<uint8_t*>(dst);
  const auto* packed = static_cast<const uint8_t*>(src);
  if (level == SimdLevel::Sse2) return scatterPixelsShuffled<C, W>(planar, packed, n, 0, n);
  if constexpr (C == 3)
    if (permutes3At<W>(level)) return straightPixels3Permuted<W, false>(planar, packed, n);
  return straightPixels256<C, W, false>(planar, packed, n);
}

// 16 one-byte channels: each pixel assembled in one 128-bit register.
ZK_TARGET_AVX2 void gatherPixels16x8(uint8_t* packed, const uint8_t* p, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    const __m128i pixel = _mm_setr_epi8(
        static_cast<char>(p[i]), static_cast<char>(p[n + i]), static_cast<char>(p[2 * n + i]),
        static_cast<char>(p[3 * n + i]), static_cast<char>(p[4 * n + i]), static_cast<char>(p[5 * n + i]),
        static_cast<char>(p[6 * n + i]), static_cast<char>(p[7 * n + i]), static_cast<char>(p[8 * n + i]),
        static_cast<char>(p[9 * n + i]), static_cast<char>(p[10 * n + i]), static_cast<char>(p[11 * n + i]),
        static_cast<char>(p[12 * n + i]), static_cast<char>(p[13 * n + i]), static_cast<char>(p[14 * n + i]),
        static_cast<char>(p[15 * n + i]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(packed + 16 * i), pixel);
  }
}

// Eight 2-byte channels starting at plane k0 as one 128-bit value.
ZK_INLINE_AVX2 __m128i pixel8x16(const uint16_t* p, int64_t n, int64_t i, int k0) {
  const uint16_t* q = p + k0 * n + i;
  return _mm_setr_epi16(static_cast<short>(q[0]), static_cast<short>(q[n]), static_cast<short>(q[2 * n]),
                        static_cast<short>(q[3 * n]), static_cast<short>(q[4 * n]), static_cast<short>(q[5 * n]),
                        static_cast<short>(q[6 * n]), static_cast<short>(q[7 * n]));
}

ZK_TARGET_AVX2 void gatherPixels8x16(uint16_t* packed, const uint16_t* p, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(packed + 8 * i), pixel8x16(p, n, i, 0));
}

// 16 two-byte channels: each pixel assembled in one 256-bit register.
ZK_TARGET_AVX2 void gatherPixels16x16(uint16_t* packed, const uint16_t* p, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(packed + 16 * i),
                        _mm256_set_m128i(pixel8x16(p, n, i, 8), pixel8x16(p, n, i, 0)));
}

// Four 4-byte channels starting at plane k0 as one 128-bit value.
ZK_INLINE_AVX2 __m128i pixel4x32(const uint32_t* p, int64_t n, int64_t i, int k0) {
  const uint32_t* q = p + k0 * n + i;
  return _mm_setr_epi32(static_cast<int>(q[0]), static_cast<int>(q[n]), static_cast<int>(q[2 * n]),
                        static_cast<int>(q[3 * n]));
}

template <int C>
ZK_TARGET_AVX2 void gatherPixelsWide32(uint32_t* packed, const uint32_t* p, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    for (int k = 0; k < C; k += 4)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(packed + C * i + k), pixel4x32(p, n, i, k));
}

template <int W>
using Element = std::conditional_t<W == 1, uint8_t, std::conditional_t<W == 2, uint16_t, uint32_t>>;

// ---- kernels of each level -------------------------------------------------

template <int W>
void block4At(SimdLevel level, void* dst, const void* src, int32_t rows, int32_t cols) {
  switch (level) {
    case SimdLevel::Avx512: return transposeAvx512Block4<W>(dst, src, rows, cols);
    case SimdLevel::Avx2: return transposeAvx2Block4<W>(dst, src, rows, cols);
    default: return transposeSse2Block4<W>(dst, src, rows, cols);
  }
}

// The general kernel; `channels` is the row count when interleaving and
// the column count when deinterleaving.
template <int W>
void generalAt(SimdLevel level, void* dst, const void* src, int32_t rows, int32_t cols, int32_t channels) {
  switch (level) {
    case SimdLevel::Avx512:
      if (channels <= 15) return transposeAvx512Block8<W>(dst, src, rows, cols);
      return transposeAvx512Block16<W>(dst, src, rows, cols);
    case SimdLevel::Avx2: return transposeAvx2Block8<W>(dst, src, rows, cols);
    default:
      if constexpr (W == 4) return transposeSse2Block4<W>(dst, src, rows, cols);
      else return transposeSse2Block8<W>(dst, src, rows, cols);
  }
}

// 17 float32 channels in one pass over the pixels at the wide levels; false
// where that kernel does not apply. The 512-bit level has kernels of its
// own: interleaving joins each pixel's channels in one register and stores
// whole aligned vectors of the packed image; deinterleaving stores one
// whole vector per plane for every 16 pixels.
template <int W>
bool pixelPassAt(SimdLevel level, bool toPacked, void* dst, const void* src, int64_t n, int32_t channels) {
  if constexpr (W != 4) {
    return false;
  } else {
    if (channels != 17 || level == SimdLevel::Sse2) return false;
    if (toPacked && level == SimdLevel::Avx512)
      interleavePixelsAvx512<17>(static_cast<float*>(dst), static_cast<const float*>(src), n);
    else if (toPacked) interleavePixelsAvx2<17>(static_cast<float*>(dst), static_cast<const float*>(src), n);
    else if (level == SimdLevel::Avx512)
      deinterleavePixelsAvx512<17>(static_cast<float*>(dst), static_cast<const float*>(src), n);
    else deinterleavePixelsAvx2<17>(static_cast<float*>(dst), static_cast<const float*>(src), n);
    return true;
  }
}

SimdLevel processLevel() {
  if (isAvx512()) return SimdLevel::Avx512;
  if (isAvx2()) return SimdLevel::Avx2;
  return SimdLevel::Sse2;
}

}  // namespace

template <int W>
void interleaveChannelsAt(SimdLevel level, void* dst, const void* src, int32_t height, int32_t width,
                          int32_t channels) {
  using E = Element<W>;
  const int64_t n64 = static_cast<int64_t>(height) * width;
  if (channels <= 0 || n64 <= 0) return;
  const auto n = static_cast<int32_t>(n64);
  auto* packed = static_cast<E*>(dst);
  const auto* planar = static_cast<const E*>(src);
  if (pixelPassAt<W>(level, true, dst, src, n64, channels)) return;
  switch (channels) {
    case 1: std::memcpy(dst, src, static_cast<size_t>(n64) * W); return;
    case 2: return gatherPixelsAt<2, W>(level, dst, src, n64);
    case 3: return gatherPixelsAt<3, W>(level, dst, src, n64);
    case 4: return gatherPixelsAt<4, W>(level, dst, src, n64);
    case 8:
      if constexpr (W == 2) return gatherPixels8x16(packed, planar, n64);
      else if constexpr (W == 4) return gatherPixelsWide32<8>(packed, planar, n64);
      else return gatherPixels<E, 8>(packed, planar, n64);
    case 16:
      if constexpr (W == 1) return gatherPixels16x8(packed, planar, n64);
      else if constexpr (W == 2) return gatherPixels16x16(packed, planar, n64);
      else return gatherPixelsWide32<16>(packed, planar, n64);
    case 5:
    case 6:
    case 7: return block4At<W>(level, dst, src, channels, n);
    default: return generalAt<W>(level, dst, src, channels, n, channels);
  }
}

template <int W>
void deinterleaveChannelsAt(SimdLevel level, void* dst, const void* src, int32_t height, int32_t width,
                            int32_t channels) {
  const int64_t n64 = static_cast<int64_t>(height) * width;
  if (channels <= 0 || n64 <= 0) return;
  const auto n = static_cast<int32_t>(n64);
  if (pixelPassAt<W>(level, false, dst, src, n64, channels)) return;
  switch (channels) {
    case 1: std::memcpy(dst, src, static_cast<size_t>(n64) * W); return;
    case 2: return scatterPixelsAt<2, W>(level, dst, src, n64);
    case 3: return scatterPixelsAt<3, W>(level, dst, src, n64);
    case 4: return scatterPixelsAt<4, W>(level, dst, src, n64);
    case 5:
    case 6:
    case 7: return block4At<W>(level, dst, src, n, channels);
    default: return generalAt<W>(level, dst, src, n, channels, channels);
  }
}

template void interleaveChannelsAt<1>(SimdLevel, void*, const void*, int32_t, int32_t, int32_t);
template void interleaveChannelsAt<2>(SimdLevel, void*, const void*, int32_t, int32_t, int32_t);
template void interleaveChannelsAt<4>(SimdLevel, void*, const void*, int32_t, int32_t, int32_t);
template void deinterleaveChannelsAt<1>(SimdLevel, void*, const void*, int32_t, int32_t, int32_t);
template void deinterleaveChannelsAt<2>(SimdLevel, void*, const void*, int32_t, int32_t, int32_t);
template void deinterleaveChannelsAt<4>(SimdLevel, void*, const void*, int32_t, int32_t, int32_t);

}  // namespace simd

void interleaveChannels8(void* dst, const void* src, int32_t height, int32_t width, int32_t channels) {
  simd::interleaveChannelsAt<1>(simd::processLevel(), dst, src, height, width, channels);
}
void interleaveChannels16(void* dst, const void* src, int32_t height, int32_t width, int32_t channels) {
  simd::interleaveChannelsAt<2>(simd::processLevel(), dst, src, height, width, channels);
}
void interleaveChannels32(void* dst, const void* src, int32_t height, int32_t width, int32_t channels) {
  simd::interleaveChannelsAt<4>(simd::processLevel(), dst, src, height, width, channels);
}
void deinterleaveChannels8(void* dst, const void* src, int32_t height, int32_t width, int32_t channels) {
  simd::deinterleaveChannelsAt<1>(simd::processLevel(), dst, src, height, width, channels);
}
void deinterleaveChannels16(void* dst, const void* src, int32_t height, int32_t width, int32_t channels) {
  simd::deinterleaveChannelsAt<2>(simd::processLevel(), dst, src, height, width, channels);
}
void deinterleaveChannels32(void* dst, const void* src, int32_t height, int32_t width, int32_t channels) {
  simd::deinterleaveChannelsAt<4>(simd::processLevel(), dst, src, height, width, channels);
}

}  // namespace quenlark
