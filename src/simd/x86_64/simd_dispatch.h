#pragma once

#include <cstdint>

#include "quenlark/status_code.h"
#include "quenlark/type.h"
#include "simd/x86_64/simd_level.h"

// The data-type stage between user tensors and NPU buffers. Each case
// picks its kernel for the process's SimdLevel at its first call and keeps
// it; a call then costs one indirect call on top of the kernel.
namespace quenlark {

// float32 user data to the NPU type: Float32 is copied (4 * count bytes),
// Float16, Int8 and BInt16 are converted with the scale record, anything
// else writes nothing. channels and chw choose the per-channel kernel for
// non-uniform scales (channel-major runs when chw and channels != count);
// planeOffset is the distance of the BInt16 low plane from the high plane.
// Model_InvalidScaleValue, with nothing written, when a per-channel record
// does not hold `channels` scales (and zero points, for asymmetric int8)
// or channels < 1; OK otherwise.
StatusCode quantizeInput(void* dst, const float* src, const Scale& scale, int32_t channels, int32_t count, bool chw,
                         DataType npuType, int64_t planeOffset);

// The reverse: NPU data of npuType to float32 user data, same rules.
StatusCode dequantizeOutput(float* dst, const void* src, const Scale& scale, int32_t channels, int32_t count,
                            bool chw, DataType npuType, int64_t planeOffset);

// uint8 user data to the NPU's int8 (u - 128).
void convertUintInput(void* dst, const void* src, int32_t count);

// NPU data back to uint8 user data: Int8 is converted, Uint8 copied, other
// types write nothing.
void convertUintOutput(void* dst, const void* src, int32_t count, DataType npuType);

}  // namespace quenlark
