#pragma once

#include <cstdint>

namespace quenlark::kestrel::detail {

// Two's-complement product without undefined behaviour. Used where strides
// may come from as_strided unchecked: a wrapped value then simply fails the
// comparison it feeds.
inline int64_t wrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

}  // namespace quenlark::kestrel::detail
