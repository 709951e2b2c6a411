#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Copies and clears of a few dozen bytes, the size of most runs and pixel
// slots, forced inline: a call per run would cost more than the run itself.
// Sizes up to 64 bytes are moved with two to four overlapping loads and
// stores of fixed width; source and destination must not overlap.
#define ZK_SMALL_COPY inline __attribute__((always_inline))

namespace quenlark::detail {

struct Bytes16 {
  uint64_t lo, hi;
};

template <size_t N>
ZK_SMALL_COPY void moveFixed(uint8_t* dst, const uint8_t* src) {
  if constexpr (N % 16 == 0) {
    // In 16-byte registers: a byte array of the whole size would be kept
    // on the stack too, a second store for every one.
    Bytes16 v[N / 16];
    for (size_t i = 0; i < N / 16; ++i) std::memcpy(&v[i], src + 16 * i, 16);
    for (size_t i = 0; i < N / 16; ++i) std::memcpy(dst + 16 * i, &v[i], 16);
  } else {
    uint8_t v[N];
    std::memcpy(v, src, N);
    std::memcpy(dst, v, N);
  }
}

ZK_SMALL_COPY void copyBytes(uint8_t* dst, const uint8_t* src, size_t n) {
  if (n <= 16) {
    if (n >= 8) {
      moveFixed<8>(dst + n - 8, src + n - 8);
      moveFixed<8>(dst, src);
    } else if (n >= 4) {
      moveFixed<4>(dst + n - 4, src + n - 4);
      moveFixed<4>(dst, src);
    } else if (n > 0) {
      dst[0] = src[0];
      dst[n - 1] = src[n - 1];
      dst[n / 2] = src[n / 2];
    }
  } else if (n <= 32) {
    Bytes16 a, b;
    std::memcpy(&a, src, 16);
    std::memcpy(&b, src + n - 16, 16);
    std::memcpy(dst, &a, 16);
    std::memcpy(dst + n - 16, &b, 16);
  } else if (n <= 64) {
    Bytes16 a, b, c, d;
    std::memcpy(&a, src, 16);
    std::memcpy(&b, src + 16, 16);
    std::memcpy(&c, src + n - 32, 16);
    std::memcpy(&d, src + n - 16, 16);
    std::memcpy(dst, &a, 16);
    std::memcpy(dst + 16, &b, 16);
    std::memcpy(dst + n - 32, &c, 16);
    std::memcpy(dst + n - 16, &d, 16);
  } else {
    std::memcpy(dst, src, n);
  }
}

ZK_SMALL_COPY void clearBytes(uint8_t* dst, size_t n) {
  if (n <= 16) {
    if (n >= 8) {
      std::memset(dst, 0, 8);
      std::memset(dst + n - 8, 0, 8);
    } else {
      for (size_t i = 0; i < n; ++i) dst[i] = 0;
    }
  } else if (n <= 64) {
    const Bytes16 zero{0, 0};
    std::memcpy(dst, &zero, 16);
    std::memcpy(dst + n - 16, &zero, 16);
    if (n > 32) {
      std::memcpy(dst + 16, &zero, 16);
      std::memcpy(dst + n - 32, &zero, 16);
    }
  } else {
    std::memset(dst, 0, n);
  }
}

}  // namespace quenlark::detail

#undef ZK_SMALL_COPY
