#pragma once

// Strided walk over a tensor's elements in index order (last dimension
// fastest). Included by tensor.h; include that instead.

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "kestrel/tensor.h"

namespace quenlark::kestrel {

// The innermost run of evenly spaced elements: dimensions outerDims to the
// last, elemStep bytes apart, chunkBytes from the run's first element to the
// position after its last. 64-bit, so runs are not limited to 2^31 bytes.
struct ChunkInfo {
  int64_t elemStep;
  int32_t outerDims;
  int64_t chunkBytes;
};

// With useLastStride the last stride (when not 0) is the element step, so a
// strided or reversed last dimension still forms a run; without it the run
// is the truly contiguous suffix. A broadcast dimension (ratio not 1) ends
// the run. ratios, when given, has one entry per dimension.
ChunkInfo innerContiguousChunk(const Tensor& t, bool useLastStride, const std::vector<int64_t>* ratios = nullptr);

// One-sided broadcast of source onto target: one ratio per source dimension
// (1, or the target size where the source size is 1). False when the source
// has more dimensions or a pair of sizes does not fit.
bool broadcastRatiosTo(const int64_t* target, int targetCount, const int64_t* source, int sourceCount,
                       std::vector<int64_t>& ratios);

// For a tensor whose elements fill one gap-free block in some order of its
// dimensions: that order from the largest stride to the smallest, and its
// inverse. Both empty when the tensor is contiguous or is no such block.
std::pair<std::vector<int64_t>, std::vector<int64_t>> denseDimOrder(const Tensor& t);

// Walks one tensor element by element: one addition and one comparison per
// element inside a run, a carry over the outer dimensions at its end. Every
// iterator over the same logical shape stays in step with the others, which
// is how operations walk operands and result together. The tensor must
// outlive the walk. Iterators compare by cur alone; cur is null at the end.
template <typename T>
class IterImpl {
 public:
  std::vector<int64_t> sizes;
  std::vector<int64_t> strides;
  std::vector<int64_t> index;
  int64_t step = 0;
  T* cur = nullptr;
  T* chunkEnd = nullptr;
  int64_t chunkBytes = 0;
  int32_t outerDims = 0;

  // begin=false makes the end iterator. ratios stretch size-1 dimensions
  // (stride 0); multiplier m makes each advance cover m elements of the run,
  // for callers whose runs hold a multiple of m elements.
  explicit IterImpl(const Tensor& t, bool begin = true, const std::vector<int64_t>* ratios = nullptr,
                    int multiplier = 1)
      : sizes(t.sizes().vec()), strides(t.strides().vec()), index(t.sizes().size(), 0) {
    const int64_t n = t.dim();
    if (n > 0 && t.numel() == 0) {
      // Begin and end are then equal: the walk makes no step.
      cur = t.data_ptr<T>();
      return;
    }
    const bool useRatios = ratios != nullptr && !ratios->empty();
    if (useRatios) {
      if (static_cast<int64_t>(ratios->size()) != n) {
        SPDLOG_ERROR("The ratio list has {} entries for {} dimensions.", ratios->size(), n);
        return;  // cur null: nothing to walk
      }
      // A product of 0 means a stretch to size 0; tested entry by entry so
      // large ratios cannot overflow.
      bool stretchesToNothing = false;
      for (int64_t r : *ratios) stretchesToNothing = stretchesToNothing || r == 0;
      if (stretchesToNothing) {
        cur = t.data_ptr<T>();
        return;
      }
    }
    int64_t elemStep = 0;
    if (n == 0) {
      sizes = {1};
      strides = {t.itemsize()};
      index = {0};
      elemStep = chunkBytes = t.itemsize();
      outerDims = 0;
    } else {
      const ChunkInfo info = innerContiguousChunk(t, true, useRatios ? ratios : nullptr);
      elemStep = info.elemStep;
      outerDims = info.outerDims;
      chunkBytes = info.chunkBytes;
    }
    step = elemStep * multiplier;
    if (useRatios) {
      for (int64_t i = 0; i < n; ++i) {
        const int64_t r = (*ratios)[i];
        if (r == 1) continue;
        if (sizes[i] == 1) {
          sizes[i] = r;
          strides[i] = 0;
        } else {
          SPDLOG_ERROR("Both ratio ({}) and shape({}) are not 1.", r, sizes[i]);
        }
      }
    }
    if (begin) {
      cur = t.data_ptr<T>();
      chunkEnd = byteAdd(cur, chunkBytes);
    } else {
      cur = nullptr;
      index[0] = sizes[0];
    }
    if (outerDims == static_cast<int32_t>(n) && n > 0) {
      // A one-element run: the carry of the last outer dimension then
      // undoes exactly the one step taken inside it.
      sizes.push_back(1);
      strides.push_back(step);
    }
  }

  void advance() {
    cur = byteAdd(cur, step);
    if (cur == chunkEnd) nextChunk();
  }
  IterImpl& operator++() {
    advance();
    return *this;
  }
  T& operator*() const { return *cur; }
  bool operator==(const IterImpl& other) const { return cur == other.cur; }

  // The carry over the outer dimensions at the end of a run.
  void nextChunk() {
    for (int32_t i = outerDims - 1; i >= 0; --i) {
      ++index[i];
      cur = byteAdd(cur, strides[i] - strides[i + 1] * sizes[i + 1]);
      if (index[i] < sizes[i]) {
        chunkEnd = byteAdd(cur, chunkBytes);
        return;
      }
      index[i] = 0;
    }
    cur = nullptr;
  }

 private:
  static T* byteAdd(T* p, int64_t bytes) {
    using Byte = std::conditional_t<std::is_const_v<T>, const char, char>;
    return reinterpret_cast<T*>(reinterpret_cast<Byte*>(p) + bytes);
  }
};

}  // namespace quenlark::kestrel
