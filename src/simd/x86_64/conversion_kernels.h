#pragma once

#include <cstdint>
#include <type_traits>

#include "simd/x86_64/simd_level.h"

// The data-type kernels between user tensors and NPU buffers, one function
// per vector width. All levels write the same bytes for every input that is
// not a NaN; they differ in how many elements one loop iteration handles
// (16, 32 or 64 for the integer kernels, 8 or 16 for float16) and in how
// they store.
//
// Shared conventions:
// - element i of the source becomes element i of the destination;
// - a count of 0 or less writes nothing;
// - BInt16 data is an int16 value carried as two int8 planes: the high
//   plane at the pointer, the low plane planeOffset bytes later;
// - scales multiply; zero points are int8 and apply only when isAsymmetric;
// - per-channel kernels read `channels` entries of scaleList (and of
//   zeroPoints for asymmetric int8) and need channels >= 1. CHW kernels
//   treat the data as channel-major runs of count / channels elements, HWC
//   kernels as interleaved (element i belongs to channel i % channels).
namespace quenlark::simd {

// One signature per conversion, shared by its three levels.
using QuantizeToFloat16Fn = void (*)(uint16_t* dst, const float* src, int32_t count);
using QuantizeToInt8Fn = void (*)(int8_t* dst, const float* src, int32_t count, int8_t zeroPoint,
                                  bool isAsymmetric, float scale);
using QuantizeToInt8PerChannelFn = void (*)(int8_t* dst, const float* src, const float* scaleList, int32_t channels,
                                            int32_t count, const int8_t* zeroPoints, bool isAsymmetric);
using QuantizeToBInt16Fn = void (*)(int8_t* dst, const float* src, int32_t count, int64_t planeOffset, float scale);
using QuantizeToBInt16PerChannelFn = void (*)(int8_t* dst, const float* src, const float* scaleList,
                                              int32_t channels, int32_t count, int64_t planeOffset);

using DequantizeFromFloat16Fn = void (*)(float* dst, const uint16_t* src, int32_t count);
using DequantizeFromInt8Fn = void (*)(float* dst, const int8_t* src, int32_t count, int8_t zeroPoint,
                                      bool isAsymmetric, float scale);
using DequantizeFromInt8PerChannelFn = void (*)(float* dst, const int8_t* src, const float* scaleList,
                                                int32_t channels, int32_t count, const int8_t* zeroPoints,
                                                bool isAsymmetric);
using DequantizeFromBInt16Fn = void (*)(float* dst, const int8_t* src, int32_t count, int64_t planeOffset,
                                        float scale);
using DequantizeFromBInt16PerChannelFn = void (*)(float* dst, const int8_t* src, const float* scaleList,
                                                  int32_t channels, int32_t count, int64_t planeOffset);

// uint8 <-> int8 (u <-> u - 128): one kernel for both directions.
using ConvertUint8Int8Fn = void (*)(uint8_t* dst, const uint8_t* src, int32_t count);

// Every conversion kernel, once: X(name, Fn) for each. The declarations of
// the three levels below, the dispatch table, the kernel tests and the
// benchmark all expand this list, so none of them can leave a kernel out.
#define ZK_CONVERSION_KERNELS(X)                                         \
  X(quantizeToFloat16, QuantizeToFloat16Fn)                              \
  X(quantizeToInt8, QuantizeToInt8Fn)                                    \
  X(quantizeToInt8PerChannelCHW, QuantizeToInt8PerChannelFn)             \
  X(quantizeToInt8PerChannelHWC, QuantizeToInt8PerChannelFn)             \
  X(quantizeToBInt16, QuantizeToBInt16Fn)                                \
  X(quantizeToBInt16PerChannelCHW, QuantizeToBInt16PerChannelFn)         \
  X(quantizeToBInt16PerChannelHWC, QuantizeToBInt16PerChannelFn)         \
  X(dequantizeFromFloat16, DequantizeFromFloat16Fn)                      \
  X(dequantizeFromInt8, DequantizeFromInt8Fn)                            \
  X(dequantizeFromInt8PerChannelCHW, DequantizeFromInt8PerChannelFn)     \
  X(dequantizeFromInt8PerChannelHWC, DequantizeFromInt8PerChannelFn)     \
  X(dequantizeFromBInt16, DequantizeFromBInt16Fn)                        \
  X(dequantizeFromBInt16PerChannelCHW, DequantizeFromBInt16PerChannelFn) \
  X(dequantizeFromBInt16PerChannelHWC, DequantizeFromBInt16PerChannelFn) \
  X(convertUint8Int8, ConvertUint8Int8Fn)

#define ZK_DECLARE_KERNEL(name, Fn) std::remove_pointer_t<Fn> name;

// The 256- and 512-bit levels also expose the range kernels that their
// uniform and channel-major kernels run on: elements [begin, end) with one
// scale (and zero point).
#define ZK_DECLARE_RANGE_KERNELS                                                                               \
  void quantizeToBInt16Range(int8_t* dst, const float* src, int32_t begin, int32_t end, int64_t planeOffset,    \
                             float scale);                                                                     \
  void dequantizeFromInt8Range(float* dst, const int8_t* src, int32_t begin, int8_t zeroPoint, int32_t end,     \
                               float scale);                                                                   \
  void dequantizeFromBInt16Range(float* dst, const int8_t* src, int32_t begin, int32_t end, int64_t planeOffset, \
                                 float scale);

namespace sse2 {
ZK_CONVERSION_KERNELS(ZK_DECLARE_KERNEL)
}  // namespace sse2
namespace avx2 {
ZK_CONVERSION_KERNELS(ZK_DECLARE_KERNEL)
ZK_DECLARE_RANGE_KERNELS
}  // namespace avx2
namespace avx512 {
ZK_CONVERSION_KERNELS(ZK_DECLARE_KERNEL)
ZK_DECLARE_RANGE_KERNELS
}  // namespace avx512

#undef ZK_DECLARE_RANGE_KERNELS
#undef ZK_DECLARE_KERNEL

// One conversion at the three levels.
template <class Fn>
struct LevelKernels {
  Fn sse2;
  Fn avx2;
  Fn avx512;

  constexpr Fn at(SimdLevel level) const {
    switch (level) {
      case SimdLevel::Avx512: return avx512;
      case SimdLevel::Avx2: return avx2;
      default: return sse2;
    }
  }
};

// levels::quantizeToInt8 and so on: every kernel of the list at its three
// levels.
namespace levels {
#define ZK_LEVEL_KERNELS(name, Fn) inline constexpr LevelKernels<Fn> name{sse2::name, avx2::name, avx512::name};
ZK_CONVERSION_KERNELS(ZK_LEVEL_KERNELS)
#undef ZK_LEVEL_KERNELS
}  // namespace levels

}  // namespace quenlark::simd
