// The 256-bit transposes: 128-bit byte shuffles for 1- and 2-byte
// elements, 256-bit registers for 4-byte ones.
#include "simd/x86_64/simd_target.h"
// Has to be defined before the tile headers, whose helpers take their target from it; it repeats
// the ZK_TARGET_AVX2 list so that those helpers can be inlined into the kernels below.
#define ZK_TILE_TARGET __attribute__((target("avx2,fma,f16c")))
#include "simd/x86_64/transpose_tile.h"
#include "simd/x86_64/transpose_pixels.h"
#include "simd/x86_64/transpose_kernels.h"

namespace quenlark::simd {

namespace {

// The 8x8 tile: 4-byte rows fill a 256-bit register.
template <int W>
using Block8Regs = std::conditional_t<W == 4, Ymm, Xmm>;

}  // namespace

template <int W>
ZK_TARGET_AVX2 void transposeAvx2Block4(void* dst, const void* src, int32_t rows, int32_t cols) {
  forEachStrip<W>(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), rows, cols,
                  [](uint8_t* d, const uint8_t* s, int64_t dstStride, int64_t srcStride, int64_t r0, int64_t c0,
                     int64_t r1, int64_t c1) ZK_TILE_LAMBDA {
    block4x4Region<W>(d, s, dstStride, srcStride, r0, c0, r1, c1);
  });
}

template <int W>
ZK_TARGET_AVX2 void transposeAvx2Block8(void* dst, const void* src, int32_t rows, int32_t cols) {
  forEachStrip<W>(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), rows, cols,
                  [](uint8_t* d, const uint8_t* s, int64_t dstStride, int64_t srcStride, int64_t r0, int64_t c0,
                     int64_t r1, int64_t c1) ZK_TILE_LAMBDA {
    // Eight elements of 1 or 2 bytes take 8 or 16 bytes, so those widths stay in 128-bit
    // registers.
    block8x8Region<Block8Regs<W>, W>(d, s, dstStride, srcStride, r0, c0, r1, c1);
  });
}

// Streams from 15421 pixels on (68 bytes each reach 1 MiB) if packed is 4-byte aligned; smaller
// images use ordinary stores.
template <int C>
ZK_TARGET_AVX2 void interleavePixelsAvx2(float* packed, const float* planar, int64_t n) {
  pixelPass<C, true>(packed, planar, n);
}

// Streaming also needs n to be a multiple of 16, so that all planes reach a line start together:
// 15424 pixels can stream, 15421 cannot.
template <int C>
ZK_TARGET_AVX2 void deinterleavePixelsAvx2(float* planar, const float* packed, int64_t n) {
  pixelPass<C, false>(planar, packed, n);
}

// The template bodies are visible only in this file, so another channel count or element width
// needs its own instantiation here.
template void interleavePixelsAvx2<17>(float*, const float*, int64_t);
template void deinterleavePixelsAvx2<17>(float*, const float*, int64_t);
template void transposeAvx2Block4<1>(void*, const void*, int32_t, int32_t);
template void transposeAvx2Block4<2>(void*, const void*, int32_t, int32_t);
template void transposeAvx2Block4<4>(void*, const void*, int32_t, int32_t);
template void transposeAvx2Block8<1>(void*, const void*, int32_t, int32_t);
template void transposeAvx2Block8<2>(void*, const void*, int32_t, int32_t);
template void transposeAvx2Block8<4>(void*, const void*, int32_t, int32_t);

}  // namespace quenlark::simd
