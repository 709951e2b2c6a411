#pragma once

#include <cstdint>

#include "simd/x86_64/simd_level.h"

// Planar (CHW: one plane of height * width elements per channel) <->
// packed (HWC: the channels of a pixel side by side), for elements of 1, 2
// and 4 bytes copied bit for bit. Source and destination must not overlap
// and need no alignment. A channel count of 0, or an empty plane, writes
// nothing. The caller keeps height, width and channels >= 0 and
// height * width within int32.
namespace quenlark {

void interleaveChannels8(void* dst, const void* src, int32_t height, int32_t width, int32_t channels);
void interleaveChannels16(void* dst, const void* src, int32_t height, int32_t width, int32_t channels);
void interleaveChannels32(void* dst, const void* src, int32_t height, int32_t width, int32_t channels);
void deinterleaveChannels8(void* dst, const void* src, int32_t height, int32_t width, int32_t channels);
void deinterleaveChannels16(void* dst, const void* src, int32_t height, int32_t width, int32_t channels);
void deinterleaveChannels32(void* dst, const void* src, int32_t height, int32_t width, int32_t channels);

namespace simd {

// The same conversions at a given level (W = element bytes) rather than
// the process's: every level gives the same bytes.
template <int W>
void interleaveChannelsAt(SimdLevel level, void* dst, const void* src, int32_t height, int32_t width,
                          int32_t channels);
template <int W>
void deinterleaveChannelsAt(SimdLevel level, void* dst, const void* src, int32_t height, int32_t width,
                            int32_t channels);

}  // namespace simd
}  // namespace quenlark
