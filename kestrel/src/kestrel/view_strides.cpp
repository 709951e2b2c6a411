#include <cstdint>
#include <vector>

#include "kestrel/tensor.h"
#include "wrap_math.h"

namespace quenlark::kestrel {

std::vector<int64_t> viewStrides(IntArrayView target, IntArrayView shape, IntArrayView strides) {
  const int32_t m = target.size();
  const int32_t k = shape.size();
  std::vector<int64_t> result(m, 0);
  int32_t j = 0;
  int32_t runStart = 0;
  for (int32_t i = 0; i < k; ++i) {
    // A run ends after dimension i unless dimension i steps over exactly
    // the whole of dimension i+1.
    const bool runEnds = i == k - 1 || strides[i] != detail::wrapMul(strides[i + 1], shape[i + 1]);
    if (!runEnds) continue;
    int64_t e = 1;
    for (int32_t d = runStart; d <= i; ++d) e *= shape[d];
    const int64_t innerStride = strides[i];
    runStart = i + 1;
    if (e == 0) return {};
    if (j == m || (target[j] != 1 && e == 1)) continue;
    const int32_t first = j;
    int64_t product = 1;
    do {
      if (__builtin_mul_overflow(product, target[j], &product)) return {};
      ++j;
    } while (j < m && (target[j] == 1 || product < e));
    if (product != e) return {};
    // Innermost taken dimension first; each outer one spans the one inside.
    int64_t s = innerStride;
    for (int32_t d = j - 1; d >= first; --d) {
      result[d] = s;
      s = detail::wrapMul(s, target[d]);
    }
  }
  // Target dimensions left over can only be size-1 ones when the counts
  // agree; anything else is no view.
  for (; j < m; ++j) {
    if (target[j] != 1) return {};
    result[j] = 0;
  }
  return result;
}

}  // namespace quenlark::kestrel
