#pragma once

#include <cmath>
#include <cstdint>

// The per-element formulas every level shares. The vector loops reach the
// same bytes by other instruction sequences; these are what the
// element-by-element remainders run, so where a block ends cannot show.
namespace quenlark::simd {

// Quantisation grid value: floor(x * s + 0.5) with one rounding of the
// product-plus-half, so halves round up (2.5 -> 3, -2.5 -> -2). Bounded to
// the int16 range; a NaN takes the lower bound, as in the vector loops,
// so it quantises to the same value wherever it sits.
inline int32_t gridValue(float x, float scale) {
  const float r = std::floor(std::fma(x, scale, 0.5f));
  if (!(r >= -32768.0f)) return -32768;
  if (r > 32767.0f) return 32767;
  return static_cast<int32_t>(r);
}

inline int8_t quantizeInt8Element(float x, float scale, int32_t zeroPoint) {
  int32_t q = gridValue(x, scale) + zeroPoint;
  if (q < -128) q = -128;
  if (q > 127) q = 127;
  return static_cast<int8_t>(q);
}

// The largest value two signed byte planes can carry is 127 * 256 + 127.
inline constexpr int32_t kBInt16Max = 32639;

inline void quantizeBInt16Element(float x, float scale, int8_t* high, int8_t* low) {
  int32_t v = gridValue(x, scale);
  if (v > kBInt16Max) v = kBInt16Max;
  const int32_t h = (v + 128) >> 8;
  *high = static_cast<int8_t>(h);
  *low = static_cast<int8_t>(v - 256 * h);
}

inline float dequantizeInt8Element(int8_t x, float scale, int32_t zeroPoint) {
  return static_cast<float>(static_cast<int32_t>(x) - zeroPoint) * scale;
}

// 256 * h + l wrapped to 16 bits, so every int16 has exactly one byte pair.
inline int16_t bint16Value(int8_t high, int8_t low) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint16_t>(high) << 8) + static_cast<uint16_t>(low));
}

inline float dequantizeBInt16Element(int8_t high, int8_t low, float scale) {
  return static_cast<float>(bint16Value(high, low)) * scale;
}

}  // namespace quenlark::simd
