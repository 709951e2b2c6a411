#pragma once

#include <cstddef>
#include <cstdint>

namespace quenlark::simd {

// Streaming (non-temporal) stores write around the caches. That keeps a
// large NPU buffer or float output, which nobody reads back soon, from
// evicting everything else, and spares reading every output line before
// it is written; but a small output that would have stayed cached is then
// written to memory at memory speed. Below this size the kernels store
// normally.
inline constexpr size_t kStreamingMinBytes = size_t{1} << 20;

// Where the vector blocks of a range go: elements before `begin` and from
// `end` on are written one by one, the blocks in between with streaming
// stores when `stream`.
struct BlockSpan {
  int64_t begin;
  int64_t end;
  bool stream;
};

// The blocks of `step` elements for elements [begin, end), whose element
// `begin` is written at `first` (elementBytes per element, in each of
// `planes` planes, the second planeOffset bytes after the first). A large
// output streams: its blocks start at the first element whose address is
// aligned, the few before it (the head) and after the last block (the
// tail) going element by element. Both planes must come aligned at once,
// and an address that no element step can align stores normally.
inline BlockSpan blockSpan(const void* first, int64_t begin, int64_t end, int64_t step, size_t elementBytes,
                           size_t alignment, int planes = 1, int64_t planeOffset = 0) {
  const int64_t n = end - begin;
  const auto address = reinterpret_cast<uintptr_t>(first);
  const bool large = static_cast<size_t>(n) * elementBytes * static_cast<size_t>(planes) >= kStreamingMinBytes;
  const bool alignable = address % elementBytes == 0 &&
                         (planes == 1 || static_cast<uint64_t>(planeOffset) % alignment == 0);
  if (n > 0 && large && alignable) {
    const auto head = static_cast<int64_t>((alignment - address % alignment) % alignment / elementBytes);
    const int64_t blocks = (n - head) - (n - head) % step;
    return {begin + head, begin + head + blocks, true};
  }
  const int64_t blocks = n > 0 ? n - n % step : 0;
  return {begin, begin + blocks, false};
}

}  // namespace quenlark::simd
