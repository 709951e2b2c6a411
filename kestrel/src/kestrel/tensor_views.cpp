/*
 * Builds tensors of another shape over existing elements by working out sizes and byte strides and
 * handing them to withLayout. Reshape and view share resolveTarget and viewStrides; where no
 * strides fit, reshape clones while view refuses. Squeeze, unsqueeze and flatten compute a target
 * shape and leave the rest to reshape, while expand, transpose, permute and as_strided set the
 * strides themselves. Bad arguments are logged and give an undefined tensor, except that squeeze
 * and unsqueeze return the tensor unchanged for a dim out of range.
 */
#include <algorithm>
#include <vector>

#include <spdlog/spdlog.h>

#include "kestrel/tensor.h"
#include "undefined_guard.h"
#include "wrap_math.h"

namespace quenlark::kestrel {

namespace {

enum class TargetCheck { kOk, kCountMismatch, kNegativeSize };

struct ResolvedTarget {
  std::vector<int64_t> shape;
  int64_t product = 1;  // of the target after the -1 was resolved
  TargetCheck check = TargetCheck::kOk;
};

// Resolves the -1 and runs the count test of reshape and view. A negative
// size that survives (a second -1, a -1 beside a 0, any other negative
// value) is refused: no tensor with a negative size may come out.
ResolvedTarget resolveTarget(IntArrayView target, int64_t count) {
  ResolvedTarget r;
  r.shape = target.vec();
  fillMinusOneDim(r.shape, count);
  // The flag stays set once a product wraps, since later factors could bring the wrapped value
  // back to count: sizes 2^40, 2^40 and 0 end at product 0, yet count as a mismatch.
  bool overflow = false;
  for (int64_t s : r.shape) {
    if (__builtin_mul_overflow(r.product, s, &r.product)) overflow = true;
  }
  // The count is tested first, so the sign test only sees products that match: -2 by -3 gives 6,
  // passes for six elements, and is then refused as negative.
  if (overflow || r.product != count) {
    r.check = TargetCheck::kCountMismatch;
  } else if (std::any_of(r.shape.begin(), r.shape.end(), [](int64_t s) { return s < 0; })) {
    r.check = TargetCheck::kNegativeSize;
  }
  return r;
}

// Strides of a target holding `count` elements, when count is 0 or 1.
std::vector<int64_t> stridesWithoutLayout(const std::vector<int64_t>& target, int64_t count, int itemsize) {
  std::vector<int64_t> strides(target.size(), itemsize);
  if (count == 0) {
    // Plain products: every stride outside a dimension of size 0 is 0.
    for (int64_t k = static_cast<int64_t>(target.size()) - 2; k >= 0; --k) {
      // With 4-byte items, target [2, 0, 3] gets 4, then 4 * 3 = 12, then 12 * 0 = 0, so [0, 12,
      // 4]. The product may wrap, because a leading 0 lets huge later sizes through the count
      // test.
      strides[k] = detail::wrapMul(strides[k + 1], target[k + 1]);
    }
  }
  return strides;
}

}  // namespace

Tensor Tensor::reshape(IntArrayView shape) const {
  KESTREL_REFUSE_UNDEFINED("reshape");
  const int64_t count = numel();
  ResolvedTarget target = resolveTarget(shape, count);
  if (target.check == TargetCheck::kCountMismatch) {
    SPDLOG_ERROR("reshape: The number of elements in the target shape is not the same as in the original shape");
    return Tensor();
  }
  if (target.check == TargetCheck::kNegativeSize) {
    SPDLOG_ERROR("reshape: The target shape {} holds a negative size.", shapeToString(target.shape));
    return Tensor();
  }
  // These counts must not reach viewStrides: it returns an empty list for zero elements, and for a
  // 0-dim target its valid result is empty too, which would read as no fit.
  if (count <= 1) {
    std::vector<int64_t> strides = stridesWithoutLayout(target.shape, count, itemsize_);
    return withLayout(std::move(target.shape), std::move(strides), offset_);
  }
  // Shape [3, 2] with strides [4, 12] cannot become [6]: the first run ends after 3 elements,
  // since 4 is not 12 * 2, and 6 overshoots it, so the list comes back empty.
  std::vector<int64_t> strides = viewStrides(target.shape, shape_, strides_);
  if (strides.empty()) {
    // No view fits: a contiguous copy always does.
    Tensor copy = clone();
    if (!copy.defined()) return copy;
    // The shape is not moved because contiguousStrides reads it within the same call, where the
    // order of arguments is unspecified. The offset is 0 because the layout now refers to the
    // copy.
    return copy.withLayout(target.shape, contiguousStrides(target.shape, itemsize_), 0);
  }
  return withLayout(std::move(target.shape), std::move(strides), offset_);
}

Tensor Tensor::view(IntArrayView shape) const {
  KESTREL_REFUSE_UNDEFINED("view");
  const int64_t count = numel();
  ResolvedTarget target = resolveTarget(shape, count);
  if (target.check == TargetCheck::kCountMismatch) {
    SPDLOG_ERROR(
        "view: The number of elements in the target shape is not the same as in the original shape. n: {}, "
        "target_n:{}",
        count, target.product);
    return Tensor();
  }
  if (target.check == TargetCheck::kNegativeSize) {
    SPDLOG_ERROR("view: The target shape {} holds a negative size.", shapeToString(target.shape));
    return Tensor();
  }
  if (count <= 1) {
    std::vector<int64_t> strides = stridesWithoutLayout(target.shape, count, itemsize_);
    return withLayout(std::move(target.shape), std::move(strides), offset_);
  }
  std::vector<int64_t> strides = viewStrides(target.shape, shape_, strides_);
  if (strides.empty()) {
    SPDLOG_ERROR(
        "view: Passed shape is not compatible with this tensor's size and stride. Use `reshape` instead.");
    return Tensor();
  }
  return withLayout(std::move(target.shape), std::move(strides), offset_);
}

Tensor Tensor::squeeze() const {
  KESTREL_REFUSE_UNDEFINED("squeeze");
  std::vector<int64_t> target;
  for (int64_t s : shape_) {
    if (s != 1) target.push_back(s);
  }
  if (target.size() == shape_.size()) return *this;
  return reshape(target);
}

Tensor Tensor::squeeze(int64_t d) const {
  KESTREL_REFUSE_UNDEFINED("squeeze");
  const int64_t n = dim();
  // A 0-dim tensor fails this for every d, since the range -n to n - 1 is then empty.
  if (d < -n || d > n - 1) {
    SPDLOG_ERROR("Dim ({}) is out of range", d);
    return *this;
  }
  const int64_t k = d < 0 ? d + n : d;
  if (shape_[k] != 1) return *this;
  std::vector<int64_t> target = shape_;
  target.erase(target.begin() + k);
  return reshape(target);
}

Tensor Tensor::unsqueeze(int64_t d) const {
  KESTREL_REFUSE_UNDEFINED("unsqueeze");
  const int64_t n = dim();
  // There is one more place to insert than there are dimensions: with n = 3, d runs from -4 (the
  // front) to 3 (behind the last), and -1 also means the end, as -1 + 3 + 1 = 3.
  if (d < -n - 1 || d > n) {
    SPDLOG_ERROR("Dim ({}) is out of range", d);
    return *this;
  }
  const int64_t k = d < 0 ? d + n + 1 : d;
  std::vector<int64_t> target = shape_;
  target.insert(target.begin() + k, 1);
  return reshape(target);
}

Tensor Tensor::flatten(int64_t start_dim, int64_t end_dim) const {
  KESTREL_REFUSE_UNDEFINED("flatten");
  const int64_t n = dim();
  const bool startOk = start_dim >= -n && start_dim <= n - 1;
  const bool endOk = end_dim >= -n && end_dim <= n - 1;
  if (!startOk) SPDLOG_WARN("Start dim ({}) is out of range (ndim: {})", start_dim, n);
  if (!endOk) SPDLOG_WARN("End dim ({}) is out of range (ndim: {})", end_dim, n);
  // A 0-dim tensor has no valid dim at all; it flattens to [1]. Elsewhere a
  // dim out of range would reach outside the shape, so it is refused.
  if ((!startOk || !endOk) && n > 0) return Tensor();
  const int64_t start = start_dim < 0 ? start_dim + n : start_dim;
  const int64_t end = end_dim < 0 ? end_dim + n : end_dim;
  if (start == end) return *this;
  std::vector<int64_t> target;
  // The clamps here and below keep a 0-dim tensor's unchecked start and end from indexing shape_.
  // In the usual case [2, 3, 4, 5] from 1 to 2 gives 2, then 3 * 4 = 12, then 5.
  for (int64_t k = 0; k < std::min(start, n); ++k) target.push_back(shape_[k]);
  int64_t merged = 1;
  for (int64_t k = std::max<int64_t>(start, 0); k <= end && k < n; ++k) merged *= shape_[k];
  target.push_back(merged);
  for (int64_t k = std::max<int64_t>(end + 1, 0); k < n; ++k) target.push_back(shape_[k]);
  return reshape(target);
}

Tensor Tensor::expand(IntArrayView sizes) const {
  KESTREL_REFUSE_UNDEFINED("expand");
  const int64_t n = dim();
  if (sizes.size() != n) {
    SPDLOG_ERROR("expand: sizes don't match with shape.");
    return Tensor();
  }
  std::vector<int64_t> shape = shape_;
  std::vector<int64_t> strides = strides_;
  for (int32_t i = 0; i < sizes.size(); ++i) {
    const int64_t s = sizes[i];
    if (s == -1 || s == shape_[i]) continue;
    if (shape_[i] != 1) {
      SPDLOG_ERROR("expand: Can't expand on non-1 dimension ({}th)", i);
      return Tensor();
    }
    if (s < 0) {
      SPDLOG_ERROR("expand: Invalid size ({}) at dimension {}", s, i);
      return Tensor();
    }
    shape[i] = s;
    // With stride 0 every index along the dimension lands on the same element: shape [3, 1] with
    // strides [4, 4] expanded to [3, 5] has strides [4, 0].
    strides[i] = 0;
  }
  // Repeating needs no memory, so a tiny tensor could ask for 2^40 by 2^40 elements; the count has
  // to fit before the view is made.
  int64_t count = 0;
  if (!checkedNumel(shape, &count)) {
    SPDLOG_ERROR("expand: The element count of {} is too large.", shapeToString(shape));
    return Tensor();
  }
  return withLayout(std::move(shape), std::move(strides), offset_);
}

Tensor Tensor::transpose(int64_t dim0, int64_t dim1) const {
  KESTREL_REFUSE_UNDEFINED("transpose");
  const int64_t n = dim();
  if (dim0 < -n || dim0 > n - 1) {
    SPDLOG_ERROR("transpose: dim0 ({}) is out of range (ndim: {})", dim0, n);
    return Tensor();
  }
  if (dim1 < -n || dim1 > n - 1) {
    SPDLOG_ERROR("transpose: dim1 ({}) is out of range (ndim: {})", dim1, n);
    return Tensor();
  }
  const int64_t a = dim0 < 0 ? dim0 + n : dim0;
  const int64_t b = dim1 < 0 ? dim1 + n : dim1;
  std::vector<int64_t> shape = shape_;
  std::vector<int64_t> strides = strides_;
  // Sizes and strides move as pairs, so no element does: [2, 3] with strides [12, 4] becomes [3,
  // 2] with [4, 12].
  std::swap(shape[a], shape[b]);
  std::swap(strides[a], strides[b]);
  return withLayout(std::move(shape), std::move(strides), offset_);
}

Tensor Tensor::permute(IntArrayView dims) const {
  KESTREL_REFUSE_UNDEFINED("permute");
  const int64_t n = dim();
  if (dims.size() != n) {
    SPDLOG_ERROR("Ndim mismatch, {} vs. {}", dims.size(), n);
    return Tensor();
  }
  std::vector<int64_t> shape(n);
  std::vector<int64_t> strides(n);
  std::vector<bool> seen(n, false);
  for (int64_t i = 0; i < n; ++i) {
    int64_t d = dims[static_cast<int32_t>(i)];
    // The range test must come first, as it guards the index into seen. Because n distinct dims
    // within range form a full permutation, no further check is needed; -1 and n - 1 count as the
    // same dim.
    if (d < -n || d > n - 1 || seen[d < 0 ? d + n : d]) {
      SPDLOG_ERROR("permute: dims {} is not a permutation of {} dimensions", shapeToString(dims), n);
      return Tensor();
    }
    d = d < 0 ? d + n : d;
    seen[d] = true;
    shape[i] = shape_[d];
    strides[i] = strides_[d];
  }
  return withLayout(std::move(shape), std::move(strides), offset_);
}

Tensor Tensor::as_strided(IntArrayView sizes, IntArrayView strides) const {
  KESTREL_REFUSE_UNDEFINED("as_strided");
  // Stride values are the caller's to answer for; a size list the strides
  // do not match, or a negative size, would break every walk over the view.
  int64_t count = 0;
  if (sizes.size() != strides.size() || !checkedNumel(sizes, &count)) {
    SPDLOG_ERROR("as_strided: sizes {} do not fit strides {}", shapeToString(sizes), shapeToString(strides));
    return Tensor();
  }
  // The strides are bytes counted from this tensor's own offset_, not from the start of the
  // storage.
  return withLayout(sizes.vec(), strides.vec(), offset_);
}

}  // namespace quenlark::kestrel
