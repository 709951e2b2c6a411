// The 128-bit transposes. Like every level they run on AVX2 processors;
// only the register width is narrow.
#include "simd/x86_64/simd_target.h"
// Must precede transpose_tile.h, which stops with an error without it and puts this target on its
// always_inline helpers.
#define ZK_TILE_TARGET __attribute__((target("avx2,fma,f16c")))
#include "simd/x86_64/transpose_tile.h"
#include "simd/x86_64/transpose_kernels.h"

namespace quenlark::simd {

// A 6 x 10 region becomes two 4x4 tiles; rows 4 to 5 and columns 8 to 9 are copied by element.
template <int W>
ZK_TARGET_AVX2 void transposeSse2Block4(void* dst, const void* src, int32_t rows, int32_t cols) {
  // Strides come with each piece: a staged one, when rows exceed cols, has a dstStride of 64 / W,
  // not rows.
  forEachStrip<W>(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), rows, cols,
                  [](uint8_t* d, const uint8_t* s, int64_t dstStride, int64_t srcStride, int64_t r0, int64_t c0,
                     int64_t r1, int64_t c1) ZK_TILE_LAMBDA {
    block4x4Region<W>(d, s, dstStride, srcStride, r0, c0, r1, c1);
  });
}

// A 13 x 8 region takes one 8x8 tile, two 4x4 tiles for rows 8 to 11, and single elements for row
// 12.
template <int W>
ZK_TARGET_AVX2 void transposeSse2Block8(void* dst, const void* src, int32_t rows, int32_t cols) {
  // Eight 4-byte elements are 32 bytes, twice what an Xmm row load holds.
  static_assert(W == 1 || W == 2, "4-byte elements have only the 4x4 kernel at this level");
  forEachStrip<W>(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), rows, cols,
                  [](uint8_t* d, const uint8_t* s, int64_t dstStride, int64_t srcStride, int64_t r0, int64_t c0,
                     int64_t r1, int64_t c1) ZK_TILE_LAMBDA {
    block8x8Region<Xmm, W>(d, s, dstStride, srcStride, r0, c0, r1, c1);
  });
}

// The template bodies live here, so other translation units can link only to the widths
// instantiated below.
template void transposeSse2Block4<1>(void*, const void*, int32_t, int32_t);
template void transposeSse2Block4<2>(void*, const void*, int32_t, int32_t);
template void transposeSse2Block4<4>(void*, const void*, int32_t, int32_t);
template void transposeSse2Block8<1>(void*, const void*, int32_t, int32_t);
template void transposeSse2Block8<2>(void*, const void*, int32_t, int32_t);

}  // namespace quenlark::simd
