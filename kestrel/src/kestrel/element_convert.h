#pragma once

// Conversion of one element between dtypes, shared by `to`, assignValue and
// item so a scalar and a converted tensor always agree. Everything here is
// defined behaviour in C++: no float-to-integer cast ever sees a value out
// of the integer's range.

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "kestrel/scalar_type.h"

namespace quenlark::kestrel::detail {

// The C++ type elements of each dtype are stored as. kBool is read as its
// byte: a bool object holding 2 would be undefined behaviour.
template <ScalarType S>
struct StorageOf;
template <> struct StorageOf<kU8> { using type = uint8_t; };
template <> struct StorageOf<kI8> { using type = int8_t; };
template <> struct StorageOf<kI16> { using type = int16_t; };
template <> struct StorageOf<kI32> { using type = int32_t; };
template <> struct StorageOf<kI64> { using type = int64_t; };
template <> struct StorageOf<kF32> { using type = float; };
template <> struct StorageOf<kF64> { using type = double; };
template <> struct StorageOf<kBool> { using type = uint8_t; };
template <ScalarType S>
using Storage = typename StorageOf<S>::type;

// Truncation toward zero into int32_t; out of range, infinities and NaN give
// the most negative value (only the sign bit set). Written as selects, not
// branches, so conversion loops vectorise; the cast itself only ever sees
// in-range values.
inline int32_t truncToI32(float v) {
  // -2^31 is a float and the next float below it is far below; 2^31 is the
  // first value above the range.
  const bool in = v >= -2147483648.0f && v < 2147483648.0f;
  const int32_t r = static_cast<int32_t>(in ? v : 0.0f);
  return in ? r : std::numeric_limits<int32_t>::min();
}

inline int32_t truncToI32(double v) {
  const bool in = v > -2147483649.0 && v < 2147483648.0;
  const int32_t r = static_cast<int32_t>(in ? v : 0.0);
  return in ? r : std::numeric_limits<int32_t>::min();
}

// The same into int64_t. -2^63 is representable in both types; 2^63 is the
// first value above the range.
inline int64_t truncToI64(float v) {
  const bool in = v >= -9223372036854775808.0f && v < 9223372036854775808.0f;
  const int64_t r = static_cast<int64_t>(in ? v : 0.0f);
  return in ? r : std::numeric_limits<int64_t>::min();
}

inline int64_t truncToI64(double v) {
  const bool in = v >= -9223372036854775808.0 && v < 9223372036854775808.0;
  const int64_t r = static_cast<int64_t>(in ? v : 0.0);
  return in ? r : std::numeric_limits<int64_t>::min();
}

// Nearest float, ties to even; magnitudes that round past the largest float
// become infinity of their sign, NaN stays NaN.
inline float roundToF32(double v) {
  constexpr double kFloatMax = std::numeric_limits<float>::max();
  // The midpoint between the largest float and 2^128: from here on the
  // rounded value no longer fits.
  constexpr double kOverflowAt = 0x1.ffffffp127;
  const double mag = std::fabs(v);
  if (mag > kFloatMax) {
    if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
    if (mag >= kOverflowAt) return v > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    return v > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
  }
  return static_cast<float>(v);
}

template <ScalarType S>
constexpr bool kIsFloat = S == kF32 || S == kF64;

// Converts one element of dtype S to dtype D by the element conversion table.
template <ScalarType S, ScalarType D>
inline Storage<D> convertElement(Storage<S> v) {
  using Out = Storage<D>;
  if constexpr (S == D) {
    return v;
  } else if constexpr (D == kBool) {
    return static_cast<Out>(v != 0 ? 1 : 0);
  } else if constexpr (S == kBool) {
    return static_cast<Out>(v);  // the byte, zero-extended
  } else if constexpr (kIsFloat<S> && kIsFloat<D>) {
    if constexpr (D == kF32) {
      return roundToF32(v);
    } else {
      return static_cast<double>(v);
    }
  } else if constexpr (kIsFloat<S>) {
    if constexpr (D == kI64) {
      return truncToI64(v);
    } else {
      // Low bits of the 32-bit truncation (modular since C++20).
      return static_cast<Out>(truncToI32(v));
    }
  } else {
    // Integer to integer keeps the low bits or extends; integer to float
    // rounds to nearest.
    return static_cast<Out>(v);
  }
}

}  // namespace quenlark::kestrel::detail
