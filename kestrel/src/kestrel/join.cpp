/*
 * Joins, stacks, splits and pads tensors by describing regions with slices. Joining and padding
 * allocate the full result and copy each input into an indexed region of it; stacking adds a
 * dimension to its inputs and hands them to the join; splitting only indexes its input. Arguments
 * are checked first, and a refusal is logged and answered with an undefined tensor or an empty
 * vector.
 */
#include <vector>

#include <spdlog/spdlog.h>

#include "kestrel/free_functions.h"
#include "kestrel/indexing.h"
#include "kestrel/tensor.h"

namespace quenlark::kestrel {

Tensor cat(const Tensor* tensors, int count, int64_t dim) {
  if (count < 1 || tensors == nullptr) {
    SPDLOG_ERROR("cat: Expected at least one tensor, but got {}.", count);
    return Tensor();
  }
  const Tensor& first = tensors[0];
  if (!first.defined()) {
    SPDLOG_ERROR("cat: The tensor at position 0 is undefined.");
    return Tensor();
  }
  const int64_t r = first.dim();
  // With r = 0 no dim passes, so tensors without dimensions are refused.
  if (dim < -r || dim >= r) {
    SPDLOG_ERROR("cat: dim ({}) is out of range (ndim: {})", dim, r);
    return Tensor();
  }
  const int64_t d = dim < 0 ? dim + r : dim;
  // Every input is checked before anything is allocated: a slot that copy_
  // refused would be left holding uninitialised memory.
  std::vector<int64_t> shape = first.sizes().vec();
  // Starts at 0 because the loop adds the size of each input along d, the first one's included.
  shape[d] = 0;
  for (int i = 0; i < count; ++i) {
    const Tensor& t = tensors[i];
    if (t.dtype() != first.dtype()) {
      SPDLOG_ERROR("cat: The tensor at position {} has dtype \"{}\", but the first has \"{}\".", i,
                   scalarTypeName(t.dtype()), scalarTypeName(first.dtype()));
      return Tensor();
    }
    bool fits = t.dim() == r;
    for (int64_t k = 0; fits && k < r; ++k) {
      const int64_t s = t.sizes()[static_cast<int32_t>(k)];
      // Outside d a size of 1 is let through and left to copy_ to spread over its slot. The first
      // tensor sets the target, so a 3 against a first size of 1 is refused.
      fits = k == d || s == 1 || s == first.sizes()[static_cast<int32_t>(k)];
    }
    if (!fits) {
      SPDLOG_ERROR("cat: The tensor at position {} of shape {} does not fit shape {} along dim {}.", i,
                   shapeToString(t.sizes()), shapeToString(first.sizes()), d);
      return Tensor();
    }
    if (__builtin_add_overflow(shape[d], t.sizes()[static_cast<int32_t>(d)], &shape[d])) {
      SPDLOG_ERROR("cat: The joined size along dim {} is too large.", d);
      return Tensor();
    }
  }
  Tensor out(shape, first.options());
  if (!out.defined()) return out;
  std::vector<TensorIndex> list(static_cast<size_t>(r));
  int64_t offset = 0;
  for (int i = 0; i < count; ++i) {
    const int64_t size = tensors[i].sizes()[static_cast<int32_t>(d)];
    // Only entry d changes between rounds: sizes 2 and 3 along d fill [0, 2) and then [2, 5).
    list[d] = TensorIndex(Slice{offset, offset + size});
    out.index(list.data(), static_cast<int32_t>(r)).copy_(tensors[i]);
    offset += size;
  }
  return out;
}

// Gives each tensor a new dimension at dim and lets cat join along it, which leaves the dtype
// check to cat. Shapes must be equal here, without cat's allowance for size 1.
Tensor stack(const Tensor* tensors, int count, int64_t dim) {
  if (count < 1 || tensors == nullptr) {
    SPDLOG_ERROR("stack: Expected at least one tensor, but got {}.", count);
    return Tensor();
  }
  const int64_t r = tensors[0].dim();
  // The result has r + 1 dims, so for r = 2 dim may run from -3 to 2. cat sees the raised tensors
  // and counts a negative dim from r + 1 as well.
  if (!tensors[0].defined() || dim < -r - 1 || dim > r) {
    SPDLOG_ERROR("stack: dim ({}) is out of range (ndim: {})", dim, r);
    return Tensor();
  }
  std::vector<Tensor> raised;
  raised.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (tensors[i].dim() != r || tensors[i].sizes() != tensors[0].sizes()) {
      SPDLOG_ERROR("stack: The tensor at position {} of shape {} differs from the first, of shape {}.", i,
                   shapeToString(tensors[i].sizes()), shapeToString(tensors[0].sizes()));
      return Tensor();
    }
    raised.push_back(tensors[i].unsqueeze(dim));
  }
  return cat(raised.data(), count, dim);
}

std::vector<Tensor> split(const Tensor& input, const int64_t* sizes, int count, int64_t dim) {
  if (!input.defined()) {
    SPDLOG_ERROR("split: The tensor is undefined.");
    return {};
  }
  const int64_t n = input.dim();
  if (dim < -n || dim >= n) {
    SPDLOG_ERROR("Dim ({}) is out of range. Ndim is {}.", dim, n);
    return {};
  }
  if (count < 0 || (count > 0 && sizes == nullptr)) {
    SPDLOG_ERROR("split: Invalid number of sizes ({}).", count);
    return {};
  }
  const int64_t d = dim < 0 ? dim + n : dim;
  int64_t total = 0;
  for (int i = 0; i < count; ++i) {
    // With no negative size and no overflow in total, the offsets computed below cannot overflow
    // either.
    if (sizes[i] < 0 || __builtin_add_overflow(total, sizes[i], &total)) {
      SPDLOG_ERROR("split: Invalid split size ({}).", sizes[i]);
      return {};
    }
  }
  const int64_t size = input.sizes()[static_cast<int32_t>(d)];
  // Only too large a sum is refused: for size 10, {3, 4} is logged and still gives [0, 3) and [3,
  // 7), while {6, 6} gives no pieces.
  if (total != size) {
    SPDLOG_ERROR("Sum of split_size ({}) does not equal to tensor's size ({}).", total, size);
    // Pieces past the end would be views outside the input.
    if (total > size) return {};
  }
  std::vector<Tensor> pieces;
  pieces.reserve(static_cast<size_t>(count));
  std::vector<TensorIndex> list(static_cast<size_t>(n));
  int64_t offset = 0;
  for (int i = 0; i < count; ++i) {
    list[d] = TensorIndex(Slice{offset, offset + sizes[i]});
    pieces.push_back(input.index(list.data(), static_cast<int32_t>(n)));
    offset += sizes[i];
  }
  return pieces;
}

// Fills the enlarged tensor with value, then copies input over the interior. The fill has to come
// first, or it would wipe out the copy.
Tensor constant_pad_nd(const Tensor& input, IntArrayView pad, double value) {
  if (!input.defined()) {
    SPDLOG_ERROR("constant_pad_nd: The tensor is undefined.");
    return Tensor();
  }
  const int64_t n = input.dim();
  const int64_t pairs = pad.size() / 2;  // an odd last amount is ignored
  if (pairs > n) {
    SPDLOG_ERROR("constant_pad_nd: {} pairs of pad amounts for a tensor of {} dims.", pairs, n);
    return Tensor();
  }
  std::vector<int64_t> shape = input.sizes().vec();
  for (int64_t k = 0; k < pairs; ++k) {
    const int64_t before = pad[static_cast<int32_t>(2 * k)];
    const int64_t after = pad[static_cast<int32_t>(2 * k + 1)];
    // Pairs count from the last dimension: pad {1, 2, 3, 4} on shape [5, 6] turns 6 into 9 and 5
    // into 12. The reference lets both additions land in shape.
    int64_t& s = shape[static_cast<size_t>(n - 1 - k)];
    if (before < 0 || after < 0 || __builtin_add_overflow(s, before, &s) || __builtin_add_overflow(s, after, &s)) {
      SPDLOG_ERROR("constant_pad_nd: Invalid pad amounts {} for shape {}.", shapeToString(pad),
                   shapeToString(input.sizes()));
      return Tensor();
    }
  }
  Tensor out(shape, input.options());
  if (!out.defined()) return out;
  out.fill_(value);
  std::vector<TensorIndex> list;
  // The ellipsis stands for the leading dimensions that have no pair; when every dimension has
  // one, the slices suffice.
  if (pairs < n) list.emplace_back(indexing::Ellipsis);
  for (int64_t dimension = n - pairs; dimension < n; ++dimension) {
    // Slices are listed from the first dimension to the last, the reverse of the pairs. In the
    // example above they are [3, 8) and [1, 7), which is the input's own 5 by 6.
    const int64_t k = n - 1 - dimension;
    const int64_t before = pad[static_cast<int32_t>(2 * k)];
    const int64_t after = pad[static_cast<int32_t>(2 * k + 1)];
    list.emplace_back(Slice{before, shape[static_cast<size_t>(dimension)] - after});
  }
  out.index(list.data(), static_cast<int32_t>(list.size())).copy_(input);
  return out;
}

}  // namespace quenlark::kestrel
