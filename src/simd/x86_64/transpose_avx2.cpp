// The 256-bit transposes: 128-bit byte shuffles for 1- and 2-byte
// elements, 256-bit registers for 4-byte ones.
#include "simd/x86_64/simd_target.h"
#define ZK_TILE_TARGET __attribute__((target("avx2,fma,f16c")))
#include "simd/x86_64/transpose_tile.h"
#include "simd/x86_64/transpose_kernels.h"

namespace quenlark::simd {

namespace {

// The 8x8 tile: 4-byte rows fill a 256-bit register.
template <int W>
using Block8Regs = std::conditional_t<W == 4, Ymm, Xmm>;

}  // namespace

template <int W>
ZK_TARGET_AVX2 void transposeAvx2Block4(void* dst, const void* src, int32_t rows, int32_t cols) {
  if (rows <= 0 || cols <= 0) return;
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  const int64_t r4 = rows & ~3, c4 = cols & ~3;
  transposeTiles<Xmm, W, 4, 4>(d, s, rows, cols, 0, 0, r4, c4);
  transposeElements<W>(d, s, rows, cols, r4, 0, rows, c4);
  transposeElements<W>(d, s, rows, cols, 0, c4, rows, cols);
}

template <int W>
ZK_TARGET_AVX2 void transposeAvx2Block8(void* dst, const void* src, int32_t rows, int32_t cols) {
  if (rows <= 0 || cols <= 0) return;
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  const int64_t r8 = rows & ~7, c8 = cols & ~7;
  const int64_t r4 = rows & ~3, c4 = cols & ~3;
  transposeTiles<Block8Regs<W>, W, 8, 8>(d, s, rows, cols, 0, 0, r8, c8);
  if (rows - r8 >= 4) transposeTiles<Xmm, W, 4, 4>(d, s, rows, cols, r8, 0, r8 + 4, c8);
  transposeElements<W>(d, s, rows, cols, r4, 0, rows, c8);
  if (cols - c8 >= 4) transposeTiles<Xmm, W, 4, 4>(d, s, rows, cols, 0, c8, r4, c8 + 4);
  transposeElements<W>(d, s, rows, cols, r4, c8, rows, c4);
  transposeElements<W>(d, s, rows, cols, 0, c4, rows, cols);
}

template void transposeAvx2Block4<1>(void*, const void*, int32_t, int32_t);
template void transposeAvx2Block4<2>(void*, const void*, int32_t, int32_t);
template void transposeAvx2Block4<4>(void*, const void*, int32_t, int32_t);
template void transposeAvx2Block8<1>(void*, const void*, int32_t, int32_t);
template void transposeAvx2Block8<2>(void*, const void*, int32_t, int32_t);
template void transposeAvx2Block8<4>(void*, const void*, int32_t, int32_t);

}  // namespace quenlark::simd
