// The 128-bit transposes. Like every level they run on AVX2 processors;
// only the register width is narrow.
#include "simd/x86_64/simd_target.h"
#define ZK_TILE_TARGET __attribute__((target("avx2,fma,f16c")))
#include "simd/x86_64/transpose_tile.h"
#include "simd/x86_64/transpose_kernels.h"

namespace quenlark::simd {

namespace {

template <int W>
ZK_TILE_INLINE void block4(uint8_t* dst, const uint8_t* src, int64_t rows, int64_t cols) {
  const int64_t r4 = rows & ~int64_t{3}, c4 = cols & ~int64_t{3};
  transposeTiles<Xmm, W, 4, 4>(dst, src, rows, cols, 0, 0, r4, c4);
  transposeElements<W>(dst, src, rows, cols, r4, 0, rows, c4);
  transposeElements<W>(dst, src, rows, cols, 0, c4, rows, cols);
}

template <int W>
ZK_TILE_INLINE void block8(uint8_t* dst, const uint8_t* src, int64_t rows, int64_t cols) {
  const int64_t r8 = rows & ~int64_t{7}, c8 = cols & ~int64_t{7};
  const int64_t r4 = rows & ~int64_t{3}, c4 = cols & ~int64_t{3};
  transposeTiles<Xmm, W, 8, 8>(dst, src, rows, cols, 0, 0, r8, c8);
  if (rows - r8 >= 4) transposeTiles<Xmm, W, 4, 4>(dst, src, rows, cols, r8, 0, r8 + 4, c8);
  transposeElements<W>(dst, src, rows, cols, r4, 0, rows, c8);
  if (cols - c8 >= 4) transposeTiles<Xmm, W, 4, 4>(dst, src, rows, cols, 0, c8, r4, c8 + 4);
  transposeElements<W>(dst, src, rows, cols, r4, c8, rows, c4);
  transposeElements<W>(dst, src, rows, cols, 0, c4, rows, cols);
}

}  // namespace

template <int W>
ZK_TARGET_AVX2 void transposeSse2Block4(void* dst, const void* src, int32_t rows, int32_t cols) {
  if (rows <= 0 || cols <= 0) return;
  block4<W>(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), rows, cols);
}

template <int W>
ZK_TARGET_AVX2 void transposeSse2Block8(void* dst, const void* src, int32_t rows, int32_t cols) {
  static_assert(W == 1 || W == 2, "4-byte elements have only the 4x4 kernel at this level");
  if (rows <= 0 || cols <= 0) return;
  block8<W>(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), rows, cols);
}

template void transposeSse2Block4<1>(void*, const void*, int32_t, int32_t);
template void transposeSse2Block4<2>(void*, const void*, int32_t, int32_t);
template void transposeSse2Block4<4>(void*, const void*, int32_t, int32_t);
template void transposeSse2Block8<1>(void*, const void*, int32_t, int32_t);
template void transposeSse2Block8<2>(void*, const void*, int32_t, int32_t);

}  // namespace quenlark::simd
