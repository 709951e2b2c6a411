#pragma once

#include <cstdint>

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

// The same conversion at the three levels, in the order of SimdLevel.
template <class Fn>
struct LevelKernels {
  Fn sse2;
  Fn avx2;
  Fn avx512;
};

#define ZK_DECLARE_CONVERSION_KERNELS                                                                          \
  void quantizeToFloat16(uint16_t* dst, const float* src, int32_t count);                                     \
  void quantizeToInt8(int8_t* dst, const float* src, int32_t count, int8_t zeroPoint, bool isAsymmetric,       \
                      float scale);                                                                            \
  void quantizeToInt8PerChannelCHW(int8_t* dst, const float* src, const float* scaleList, int32_t channels,    \
                                   int32_t count, const int8_t* zeroPoints, bool isAsymmetric);                \
  void quantizeToInt8PerChannelHWC(int8_t* dst, const float* src, const float* scaleList, int32_t channels,    \
                                   int32_t count, const int8_t* zeroPoints, bool isAsymmetric);                \
  void quantizeToBInt16(int8_t* dst, const float* src, int32_t count, int64_t planeOffset, float scale);       \
  void quantizeToBInt16PerChannelCHW(int8_t* dst, const float* src, const float* scaleList, int32_t channels,  \
                                     int32_t count, int64_t planeOffset);                                      \
  void quantizeToBInt16PerChannelHWC(int8_t* dst, const float* src, const float* scaleList, int32_t channels,  \
                                     int32_t count, int64_t planeOffset);                                      \
  void dequantizeFromFloat16(float* dst, const uint16_t* src, int32_t count);                                 \
  void dequantizeFromInt8(float* dst, const int8_t* src, int32_t count, int8_t zeroPoint, bool isAsymmetric,   \
                          float scale);                                                                        \
  void dequantizeFromInt8PerChannelCHW(float* dst, const int8_t* src, const float* scaleList, int32_t channels, \
                                       int32_t count, const int8_t* zeroPoints, bool isAsymmetric);            \
  void dequantizeFromInt8PerChannelHWC(float* dst, const int8_t* src, const float* scaleList, int32_t channels, \
                                       int32_t count, const int8_t* zeroPoints, bool isAsymmetric);            \
  void dequantizeFromBInt16(float* dst, const int8_t* src, int32_t count, int64_t planeOffset, float scale);   \
  void dequantizeFromBInt16PerChannelCHW(float* dst, const int8_t* src, const float* scaleList,                \
                                         int32_t channels, int32_t count, int64_t planeOffset);                \
  void dequantizeFromBInt16PerChannelHWC(float* dst, const int8_t* src, const float* scaleList,                \
                                         int32_t channels, int32_t count, int64_t planeOffset);                \
  void convertUint8Int8(uint8_t* dst, const uint8_t* src, int32_t count);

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
ZK_DECLARE_CONVERSION_KERNELS
}  // namespace sse2
namespace avx2 {
ZK_DECLARE_CONVERSION_KERNELS
ZK_DECLARE_RANGE_KERNELS
}  // namespace avx2
namespace avx512 {
ZK_DECLARE_CONVERSION_KERNELS
ZK_DECLARE_RANGE_KERNELS
}  // namespace avx512

#undef ZK_DECLARE_RANGE_KERNELS

#undef ZK_DECLARE_CONVERSION_KERNELS

}  // namespace quenlark::simd
