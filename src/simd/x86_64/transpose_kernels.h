#pragma once

#include <cstdint>

#include "simd/x86_64/simd_target.h"

// Matrix transposes of elements of W = 1, 2 or 4 bytes, copied as opaque
// units. The source is a dense rows x cols row-major matrix, the
// destination the dense cols x rows one: source (r, k) goes to destination
// (k, r). Buffers must not overlap and need no alignment. Every kernel
// gives exactly the transpose; they differ in the tiles they use.
//
// Region forms transpose source rows [rowBegin, rowEnd) x columns
// [colBegin, colEnd) of a matrix with row stride srcStride into one with
// row stride dstStride, keeping absolute indices: the element at
// r * srcStride + k goes to k * dstStride + r.
namespace quenlark::simd {

// 128-bit level: 4x4 tiles; 8x8 tiles with 4x4 fringes (1 and 2 bytes).
template <int W>
ZK_TARGET_AVX2 void transposeSse2Block4(void* dst, const void* src, int32_t rows, int32_t cols);
template <int W>
ZK_TARGET_AVX2 void transposeSse2Block8(void* dst, const void* src, int32_t rows, int32_t cols);

// 256-bit level: 4x4 tiles; 8x8 tiles with 4x4 fringes.
template <int W>
ZK_TARGET_AVX2 void transposeAvx2Block4(void* dst, const void* src, int32_t rows, int32_t cols);
template <int W>
ZK_TARGET_AVX2 void transposeAvx2Block8(void* dst, const void* src, int32_t rows, int32_t cols);

// 512-bit level: 4 x 16 tiles with 4x4 fringes; 8-row tiles (32 columns,
// 16 for 4 bytes) over Block4; 16-row tiles (64, 32 or 16 columns) over
// Block8.
template <int W>
ZK_TARGET_AVX512 void transposeAvx512Block4(void* dst, const void* src, int32_t rows, int32_t cols);
template <int W>
ZK_TARGET_AVX512 void transposeAvx512Block8(void* dst, const void* src, int32_t rows, int32_t cols);
template <int W>
ZK_TARGET_AVX512 void transposeAvx512Block16(void* dst, const void* src, int32_t rows, int32_t cols);

// Float32 images of C = 8 m + 1 channels, n pixels: planes (channel k at
// k * n) to packed pixels, and back, in one pass over the pixels with
// 256-bit registers (transpose_pixels.h); the 512-bit level has its own
// for 17 channels.
template <int C>
ZK_TARGET_AVX2 void interleavePixelsAvx2(float* packed, const float* planar, int64_t n);
template <int C>
ZK_TARGET_AVX2 void deinterleavePixelsAvx2(float* planar, const float* packed, int64_t n);
template <int C>
ZK_TARGET_AVX512 void interleavePixelsAvx512(float* packed, const float* planar, int64_t n);  // C = 17
template <int C>
ZK_TARGET_AVX512 void deinterleavePixelsAvx512(float* planar, const float* packed, int64_t n);  // C = 17

template <int W>
ZK_TARGET_AVX512 void transposeAvx512Block4Region(void* dst, const void* src, int64_t dstStride, int64_t srcStride, int64_t rowBegin,
                                 int64_t colBegin, int64_t rowEnd, int64_t colEnd);
template <int W>
ZK_TARGET_AVX512 void transposeAvx512Block8Region(void* dst, const void* src, int64_t dstStride, int64_t srcStride, int64_t rowBegin,
                                 int64_t colBegin, int64_t rowEnd, int64_t colEnd);

}  // namespace quenlark::simd
