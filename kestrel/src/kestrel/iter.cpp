/*
 * Reads sizes and strides to tell how far a tensor's memory can be walked in one go. It measures
 * the unbroken run of inner dimensions, works out how often each source dimension repeats under
 * broadcasting, and finds the order in which a permuted tensor is dense. Such ratios can be handed
 * to the run measurement, which stops at a dimension that repeats.
 */
#include <algorithm>
#include <tuple>

#include "kestrel/tensor.h"

namespace quenlark::kestrel {

ChunkInfo innerContiguousChunk(const Tensor& t, bool useLastStride, const std::vector<int64_t>* ratios) {
  // The undefined tensor has a dimension but no stride to read: an empty
  // run, with a non-zero step so callers may divide by it.
  if (!t.defined()) return ChunkInfo{1, 0, 0};
  const int64_t n = t.dim();
  int64_t elemStep = t.itemsize();
  // A zero last stride keeps the item size, so the first comparison fails and the run is one
  // element.
  if (useLastStride && n > 0 && t.strides()[n - 1] != 0) elemStep = t.strides()[n - 1];
  const bool useRatios = ratios != nullptr && static_cast<int64_t>(ratios->size()) == n;
  int64_t expected = elemStep;
  for (int64_t i = n - 1; i >= 0; --i) {
    if (t.strides()[i] != expected || (useRatios && (*ratios)[i] != 1)) {
      // Float32 sizes [2, 3, 4] with strides [100, 16, 4] stop at i = 0 and give {4, 1, 48}:
      // dimensions 1 and 2 form a run of 48 bytes.
      return ChunkInfo{elemStep, static_cast<int32_t>(i + 1), expected};
    }
    // Wrapping product: strides from as_strided are arbitrary.
    expected = static_cast<int64_t>(static_cast<uint64_t>(expected) * static_cast<uint64_t>(t.sizes()[i]));
  }
  return ChunkInfo{elemStep, 0, expected};
}

bool broadcastRatiosTo(const int64_t* target, int targetCount, const int64_t* source, int sourceCount,
                       std::vector<int64_t>& ratios) {
  if (sourceCount > targetCount) return false;
  // Sizes align from the right: source [3, 1] against target [2, 3, 4] gives ratios [1, 4].
  ratios.assign(sourceCount, 1);
  for (int i = 1; i <= sourceCount; ++i) {
    const int64_t t = target[targetCount - i];
    const int64_t s = source[sourceCount - i];
    if (s == t) continue;
    if (s != 1) return false;
    ratios[sourceCount - i] = t;
  }
  return true;
}

std::pair<std::vector<int64_t>, std::vector<int64_t>> denseDimOrder(const Tensor& t) {
  std::pair<std::vector<int64_t>, std::vector<int64_t>> none;
  const int64_t n = t.dim();
  if (t.is_contiguous()) return none;
  // (size, stride, dimension), by stride ascending, then size descending.
  std::vector<std::tuple<int64_t, int64_t, int64_t>> records;
  for (int64_t k = 0; k < n; ++k) records.emplace_back(t.sizes()[k], t.strides()[k], k);
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
    return std::get<0>(a) > std::get<0>(b);
  });
  std::vector<int64_t> order;
  int64_t expected = t.itemsize();
  for (const auto& [size, stride, k] : records) {
    if (stride != expected) return none;
    order.push_back(k);
    expected = static_cast<int64_t>(static_cast<uint64_t>(expected) * static_cast<uint64_t>(size));
  }
  // Outermost first: float32 sizes [2, 3, 4] with strides [4, 32, 8] sort as 0, 2, 1, so order is
  // [1, 2, 0] and inverse [2, 0, 1].
  std::reverse(order.begin(), order.end());
  std::vector<int64_t> inverse(order.size());
  for (size_t j = 0; j < order.size(); ++j) inverse[order[j]] = static_cast<int64_t>(j);
  return {order, inverse};
}

}  // namespace quenlark::kestrel
