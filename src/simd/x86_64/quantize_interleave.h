#pragma once

#include <cstdint>

#include "simd/x86_64/simd_level.h"

// float32 planes of three channels (an image as CHW) to int8 pixels with
// the channels side by side (HWC), quantised and interleaved in one pass:
// dst[3 i + c] = quantizeInt8Element(src[c * planeStride + i]) for i in
// [0, pixels). The bytes are those of the uniform int8 quantisation of
// each plane followed by the three-channel interleave; one kernel writes
// them without a planar int8 copy between the two. Source and destination
// must not overlap and need no alignment; pixels <= 0 writes nothing.
namespace quenlark {
namespace simd {

using QuantizeInterleave3ToInt8Fn = void (*)(int8_t* dst, const float* src, int64_t planeStride, int32_t pixels,
                                             int8_t zeroPoint, bool isAsymmetric, float scale);

// Rows of such planes into interleaved rows at a stride: row r's
// `rowPixels` pixels from src + r * srcRowStride (in each plane) to
// dst + r * dstRowStride, the bytes quantizeInterleave3ToInt8 writes for
// them; the bytes between rows are not touched. Rows must not overlap each
// other or the source. Image rows padded to the NPU row are written by one
// call, with no stage between the kernel and the rows.
using QuantizeInterleave3RowsToInt8Fn = void (*)(int8_t* dst, int64_t dstRowStride, const float* src,
                                                 int64_t planeStride, int64_t srcRowStride, int32_t rows,
                                                 int32_t rowPixels, int8_t zeroPoint, bool isAsymmetric,
                                                 float scale);

namespace sse2 {
void quantizeInterleave3ToInt8(int8_t* dst, const float* src, int64_t planeStride, int32_t pixels, int8_t zeroPoint,
                               bool isAsymmetric, float scale);
}  // namespace sse2
namespace avx2 {
void quantizeInterleave3ToInt8(int8_t* dst, const float* src, int64_t planeStride, int32_t pixels, int8_t zeroPoint,
                               bool isAsymmetric, float scale);
void quantizeInterleave3RowsToInt8(int8_t* dst, int64_t dstRowStride, const float* src, int64_t planeStride,
                                   int64_t srcRowStride, int32_t rows, int32_t rowPixels, int8_t zeroPoint,
                                   bool isAsymmetric, float scale);
}  // namespace avx2
namespace avx512 {
// Needs AVX-512 VBMI (byte permutes across the register).
void quantizeInterleave3ToInt8(int8_t* dst, const float* src, int64_t planeStride, int32_t pixels, int8_t zeroPoint,
                               bool isAsymmetric, float scale);
void quantizeInterleave3RowsToInt8(int8_t* dst, int64_t dstRowStride, const float* src, int64_t planeStride,
                                   int64_t srcRowStride, int32_t rows, int32_t rowPixels, int8_t zeroPoint,
                                   bool isAsymmetric, float scale);
}  // namespace avx512

// The kernel of a level on this processor: the Avx512 level takes the
// 256-bit kernel where the processor has no byte permutes.
QuantizeInterleave3ToInt8Fn quantizeInterleave3ToInt8At(SimdLevel level);

// The rows kernel of a level on this processor, or null for the 128-bit
// level, which has none: there one conversion of a chunk of rows into a
// stage and copies of its rows take the place of rows converted one by one.
QuantizeInterleave3RowsToInt8Fn quantizeInterleave3RowsToInt8At(SimdLevel level);

}  // namespace simd

// The rows kernel at the process's level, chosen at the first call; null
// where the level has none.
simd::QuantizeInterleave3RowsToInt8Fn quantizeInterleave3RowsToInt8Kernel();

// At the process's level, chosen at the first call.
void quantizeInterleave3ToInt8(int8_t* dst, const float* src, int64_t planeStride, int32_t pixels, int8_t zeroPoint,
                               bool isAsymmetric, float scale);

}  // namespace quenlark
