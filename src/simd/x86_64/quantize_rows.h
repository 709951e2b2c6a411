#pragma once

#include <cstdint>

#include "simd/x86_64/simd_level.h"

// float32 rows to int8 rows with one scale, each piece quantised straight
// to where it belongs: a row of `planes` slots of `length` elements each,
// slot k of row r from src + r * srcStride + k * length to
// dst + k * planeStride + r * dstStride, the bytes of the uniform int8
// quantisation (q = clamp(floor(x * s + 0.5) + z, -128, 127), the
// product-plus-half rounded once, the zero point z only when isAsymmetric).
// Rows are read and written in order, each row's slots one after the other.
// The bytes between slots are not touched. Slots must not overlap each other
// or the source; nothing needs alignment; rows, planes or length <= 0 writes
// nothing.
//
// Layouts whose NPU rows are runs of the user tensor at a stride (image rows
// padded to the NPU row: one plane; pixels of channel blocks: a slot per
// plane) are written by one call, with no stage between quantisation and
// layout.
namespace quenlark {
namespace simd {

using QuantizeRowsToInt8Fn = void (*)(int8_t* dst, int64_t dstStride, int64_t planeStride, const float* src,
                                      int64_t srcStride, int32_t rows, int32_t planes, int32_t length,
                                      int8_t zeroPoint, bool isAsymmetric, float scale);

namespace avx512 {
void quantizeRowsToInt8(int8_t* dst, int64_t dstStride, int64_t planeStride, const float* src, int64_t srcStride,
                        int32_t rows, int32_t planes, int32_t length, int8_t zeroPoint, bool isAsymmetric,
                        float scale);
}  // namespace avx512

// The kernel of a level, or null for a level that has none: there one
// conversion into a stage and copies of its rows cost less than rows
// converted one by one.
QuantizeRowsToInt8Fn quantizeRowsToInt8At(SimdLevel level);

}  // namespace simd

// The kernel at the process's level, chosen at the first call; null where
// the level has none.
simd::QuantizeRowsToInt8Fn quantizeRowsToInt8Kernel();

}  // namespace quenlark
