#pragma once

// Sums of addresses and sizes read from model files, which may run past the
// address space: nothing then, never a wrapped value.

#include <cstdint>
#include <optional>

namespace quenlark {

inline std::optional<uint64_t> checkedAdd(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

}  // namespace quenlark
