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

namespace sse2 {
void quantizeInterleave3ToInt8(int8_t* dst, const float* src, int64_t planeStride, int32_t pixels, int8_t zeroPoint,
                               bool isAsymmetric, float scale);
}  // namespace sse2
namespace avx2 {
void quantizeInterleave3ToInt8(int8_t* dst, const float* src, int64_t planeStride, int32_t pixels, int8_t zeroPoint,
                               bool isAsymmetric, float scale);
}  // namespace avx2
namespace avx512 {
// Needs AVX-512 VBMI (byte permutes across the register).
void quantizeInterleave3ToInt8(int8_t* dst, const float* src, int64_t planeStride, int32_t pixels, int8_t zeroPoint,
                               bool isAsymmetric, float scale);
}  // namespace avx512

// The kernel of a level on this processor: the Avx512 level takes the
// 256-bit kernel where the processor has no byte permutes.
QuantizeInterleave3ToInt8Fn quantizeInterleave3ToInt8At(SimdLevel level);

}  // namespace simd

// At the process's level, chosen at the first call.
void quantizeInterleave3ToInt8(int8_t* dst, const float* src, int64_t planeStride, int32_t pixels, int8_t zeroPoint,
                               bool isAsymmetric, float scale);

}  // namespace quenlark
