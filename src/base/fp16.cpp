#include "base/fp16.h"

#include <bit>

namespace quenlark {
namespace {

uint16_t floatToHalf(float value) {
  const uint32_t f = std::bit_cast<uint32_t>(value);
  const uint32_t sign = (f >> 16) & 0x8000u;
  const uint32_t exp = f & 0x7f800000u;
  const uint32_t mant = f & 0x007fffffu;

  if (exp >= 0x47800000u) {  // at least 65536, infinities and NaNs
    if (exp == 0x7f800000u && mant != 0) {
      // Keep the ten highest payload bits; the quiet bit makes sure a
      // payload held only in the dropped bits still leaves a NaN.
      return static_cast<uint16_t>(sign | 0x7e00u | (mant >> 13));
    }
    return static_cast<uint16_t>(sign | 0x7c00u);
  }
  if (exp > 0x38000000u) {  // a normal half, or a carry into infinity
    // 0x1000 is half a unit of the last kept place: add it to round to
    // nearest, except for a tie whose kept last bit is already even.
    const uint32_t m = (f & 0x3fffu) == 0x1000u ? mant : mant + 0x1000u;
    // A mantissa carry moves into the exponent by the plain addition, and
    // from the largest exponent it lands exactly on 0x7c00.
    return static_cast<uint16_t>(sign + ((exp - 0x38000000u) >> 13) + (m >> 13));
  }
  if (exp >= 0x33000000u) {  // a half subnormal, or the smallest normal
    const uint32_t shift = 113u - (exp >> 23);  // 1 to 11
    uint32_t s = (mant | 0x00800000u) >> shift;
    // A tie needs the bits shifted out to be zero too; the low 11 bits of f
    // cover them (the rest of those bits are still in s and already tested).
    const bool even_tie = (s & 0x3fffu) == 0x1000u && (f & 0x7ffu) == 0;
    if (!even_tie) s += 0x1000u;
    return static_cast<uint16_t>(sign + (s >> 13));
  }
  return static_cast<uint16_t>(sign);  // rounds to a zero of the same sign
}

float halfToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exp = h & 0x7c00u;
  const uint32_t mant = h & 0x03ffu;
  uint32_t f;
  if (exp == 0x7c00u) {
    f = sign | 0x7f800000u | (mant << 13);
    // F16C quiets a signalling NaN; so must we, or the vector kernels and
    // their scalar remainder would disagree on the same word.
    if (mant != 0) f |= 0x00400000u;
  } else if (exp != 0) {
    f = sign | ((static_cast<uint32_t>(h & 0x7fffu) + 0x1c000u) << 13);
  } else if (mant == 0) {
    f = sign;
  } else {
    uint32_t m = mant << 1;
    uint32_t e = 0;
    while ((m & 0x400u) == 0) {
      m <<= 1;
      ++e;
    }
    f = sign + ((112u - e) << 23) + ((m & 0x3ffu) << 13);
  }
  return std::bit_cast<float>(f);
}

}  // namespace

void convertFloat32ToFloat16(uint16_t* dst, const float* src, int count) {
  for (int i = 0; i < count; ++i) dst[i] = floatToHalf(src[i]);
}

void convertFloat16ToFloat32(float* dst, const uint16_t* src, int count) {
  for (int i = 0; i < count; ++i) dst[i] = halfToFloat(src[i]);
}

}  // namespace quenlark
