#pragma once

#include <cstddef>
#include <cstdint>

namespace quenlark::simd {

// Streaming (non-temporal) stores write around the caches. That keeps a
// large NPU buffer or float output, which nobody reads back soon, from
// evicting everything else; but a small output that would have stayed
// cached is then written to memory at memory speed. Below this size the
// kernels store normally.
inline constexpr size_t kStreamingMinBytes = size_t{1} << 20;

// Whether a range writing `bytes` at dst (and, for two planes, at
// dst + planeOffset) should stream: large enough, and every plane start
// aligned to the vector width.
inline bool useStreamingStores(const void* dst, size_t bytes, size_t alignment, int64_t planeOffset = 0) {
  const auto start = reinterpret_cast<uintptr_t>(dst);
  return bytes >= kStreamingMinBytes && start % alignment == 0 &&
         (start + static_cast<uintptr_t>(planeOffset)) % alignment == 0;
}

}  // namespace quenlark::simd
