#pragma once

#include <cstdint>

namespace quenlark::detail {

// a x b in out, false when the product leaves int64_t (out is then
// meaningless).
inline bool mulChecked(int64_t a, int64_t b, int64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

}  // namespace quenlark::detail
