#pragma once

// Reading and writing single elements inside kernels, and the wrapping
// arithmetic of integer elements.

#include <cstring>
#include <type_traits>

namespace quenlark::kestrel::detail {

// Elements are moved with memcpy: views made by as_strided need not be
// aligned for their type.
template <typename T>
inline T load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
inline void store(void* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Integer arithmetic wraps in the element type: it is done in an unsigned
// type at least as wide as int (no signed overflow, no promotion to a
// signed int) and cut back, which keeps exactly the low bits.
template <typename T>
using Wrap = std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, std::make_unsigned_t<T>>;

template <typename T>
inline T wrapAdd(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    return a + b;
  } else {
    return static_cast<T>(static_cast<Wrap<T>>(a) + static_cast<Wrap<T>>(b));
  }
}

template <typename T>
inline T wrapSub(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    return a - b;
  } else {
    return static_cast<T>(static_cast<Wrap<T>>(a) - static_cast<Wrap<T>>(b));
  }
}

template <typename T>
inline T wrapMulElem(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    return a * b;
  } else {
    return static_cast<T>(static_cast<Wrap<T>>(a) * static_cast<Wrap<T>>(b));
  }
}

}  // namespace quenlark::kestrel::detail
