/*
 * Turns a list of index entries into either a view of a tensor or a copy of chosen elements, and
 * writes through the same choices. A list that doesn't start with a bool tensor goes through one
 * walk that only adjusts shape, strides and byte offset, so reading gives a view and writing
 * copies into that view. A bool tensor in front selects scattered elements instead: they are
 * counted first to size the target, then visited in index order to copy out or in. Picking or
 * cutting a single dimension builds such a list and takes the view path. A refused read is logged
 * and gives an undefined tensor; a refused write is logged and leaves the target as it was.
 */
#include "kestrel/indexing.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <spdlog/spdlog.h>

#include "kestrel/free_functions.h"
#include "kestrel/strided_loop.h"
#include "undefined_guard.h"
#include "wrap_math.h"

namespace quenlark::kestrel {

// The check only logs: the entry is still built with its tensor, and indexShapeAndStrides refuses
// it later. An int64 tensor of shape [3] is logged here, while one of shape [1] or of rank 0
// passes.
TensorIndex::TensorIndex(const kestrel::Tensor& t) : tensor(t), type(TensorIndexType::Tensor) {
  if (t.dim() >= 1 && t.numel() != 1 && t.dtype() != kBool) {
    SPDLOG_ERROR("Slicing with a tensor, which has other than 1 element, is only supported for bool tensor.");
  }
}

// Reduces an entry to one position. A slice gives only its start, so indexShapeAndStrides handles
// slices itself and calls this for Integer and Tensor entries. The result may be negative; the
// caller counts it from the end and checks the range.
int64_t TensorIndex::asSlice() const {
  switch (type) {
    case TensorIndexType::Integer:
      return integer;
    case TensorIndexType::Slice:
      return slice.start;
    case TensorIndexType::Tensor:
      if (tensor.dtype() == kBool) {
        SPDLOG_ERROR(
            "TensorIndex::asSlice() must not be called when TensorIndexType == Tensor and the tensor is of type "
            "bool; this type does not represent a valid slice.");
        return 0;
      }
      // kI64 and kF32 (truncated); item logs every other dtype and gives 0.
      return tensor.item<int64_t>();
    case TensorIndexType::None:
    case TensorIndexType::Ellipsis:
      return 0;  // they stand for no position
  }
  SPDLOG_ERROR("Internal error: unreachable code path reached in TensorIndex::asSlice(). This should never happen.");
  return 0;
}

namespace {

// Guards against an enum holding a value outside its enumerators. Such an entry would not be
// counted as taking a dimension, yet the walk would move past one for it and could run beyond the
// rank.
bool isKnownType(TensorIndexType type) {
  const auto raw = static_cast<int32_t>(type);
  return raw >= 0 && raw <= 4;
}

// Integer, Slice and Tensor entries each take one dimension of the tensor.
bool consumesDimension(TensorIndexType type) {
  return type == TensorIndexType::Integer || type == TensorIndexType::Slice || type == TensorIndexType::Tensor;
}

// The first entry alone decides the path. A longer list that starts with a mask still counts as a
// mask list, so that index and index_put_ can refuse it with their own message.
bool isMaskList(const TensorIndex* indices, int32_t count) {
  return count > 0 && indices != nullptr && indices[0].type == TensorIndexType::Tensor &&
         indices[0].tensor.dtype() == kBool;
}

// A slice bound after counting from the end, cut to [0, size].
int64_t clampBound(int64_t v, int64_t size) {
  // With size 5, -2 becomes 3, -9 becomes -4 and is cut to 0, and 8 is cut to 5.
  if (v < 0) v += size;  // v >= INT64_MIN and size >= 0: no overflow
  return std::clamp<int64_t>(v, 0, size);
}

}  // namespace

Tensor indexShapeAndStrides(const Tensor& t, const TensorIndex* indices, int32_t count) {
  if (!t.defined()) {
    SPDLOG_ERROR("indexShapeAndStrides: The tensor is undefined.");
    return Tensor();
  }
  if (count < 0 || (count > 0 && indices == nullptr)) {
    SPDLOG_ERROR("indexShapeAndStrides: Invalid number of indices ({}).", count);
    return Tensor();
  }
  const int64_t n = t.dim();
  // consumersAfter[i]: the entries after i that take a dimension.
  std::vector<int64_t> consumersAfter(static_cast<size_t>(count) + 1, 0);
  // Runs backwards so each count builds on the one after it; the extra last slot stays 0. For
  // {Integer, Ellipsis, Slice} the counts are 2, 1, 1, 0.
  for (int32_t i = count - 1; i >= 0; --i) {
    if (!isKnownType(indices[i].type)) {
      (void)indices[i].asSlice();  // logs the unreachable path
      return Tensor();
    }
    consumersAfter[i] = consumersAfter[i + 1] + (consumesDimension(indices[i].type) ? 1 : 0);
  }
  if (consumersAfter[0] > n) {
    SPDLOG_ERROR("indexShapeAndStrides: {} indices for a tensor of {} dimensions.", consumersAfter[0], n);
    return Tensor();
  }

  // One walk over the list and over the tensor's dimensions (d): kept
  // dimensions go to the result in order; None entries record the result
  // position where a size 1 goes once the list is done.
  std::vector<int64_t> shape;
  std::vector<int64_t> strides;
  std::vector<size_t> nonePositions;
  int64_t offset = t.offset();
  int64_t leadingDims = 0;  // the largest rank among Tensor entries
  int64_t d = 0;
  // Does nothing once d has reached end, so a second Ellipsis in the list keeps no further
  // dimensions.
  auto keepUpTo = [&](int64_t end) {
    for (; d < end; ++d) {
      shape.push_back(t.sizes()[static_cast<int32_t>(d)]);
      strides.push_back(t.strides()[static_cast<int32_t>(d)]);
    }
  };
  for (int32_t i = 0; i < count; ++i) {
    const TensorIndex& entry = indices[i];
    switch (entry.type) {
      case TensorIndexType::None:
        // Positions count kept dimensions only, not other None entries, so neighbouring None
        // entries record the same position.
        nonePositions.push_back(shape.size());
        continue;
      case TensorIndexType::Ellipsis:
        // Leaves just enough dimensions for the later entries. With rank 4 and {Integer, Ellipsis,
        // Slice}, dimensions 1 and 2 are kept here and the slice lands on dimension 3.
        keepUpTo(n - consumersAfter[i + 1]);
        continue;
      default:
        break;
    }
    // Only entries that take a dimension get here. d is below n because the consumers were checked
    // against the rank and an Ellipsis stops short of those still to come.
    const int64_t size = t.sizes()[static_cast<int32_t>(d)];
    const int64_t stride = t.strides()[static_cast<int32_t>(d)];
    if (entry.type == TensorIndexType::Slice) {
      const int64_t start = clampBound(entry.slice.start, size);
      const int64_t stop =
          entry.slice.stop == std::numeric_limits<int64_t>::max() ? size : clampBound(entry.slice.stop, size);
      offset += detail::wrapMul(start, stride);
      // Crossed bounds give an empty dimension, not an error: start 3 and stop 1 give size 0. A
      // start equal to the size also gives 0, so the offset past the last element is never read.
      shape.push_back(std::max<int64_t>(stop - start, 0));
      strides.push_back(stride);
      ++d;
      continue;
    }
    if (entry.type == TensorIndexType::Tensor) {
      const Tensor& it = entry.tensor;
      if (it.dtype() != kBool && (!it.defined() || it.numel() != 1)) {
        SPDLOG_ERROR("indexShapeAndStrides: A tensor index must hold one element, but it holds {}.",
                     it.defined() ? it.numel() : 0);
        return Tensor();
      }
      leadingDims = std::max(leadingDims, it.dim());
    }
    const int64_t given = entry.asSlice();
    // With size 5, -1 becomes 4, while -6 becomes -1 and is refused. Unlike slice bounds, a single
    // position is not clamped.
    const int64_t p = given < 0 ? given + size : given;
    if (p < 0 || p >= size) {
      SPDLOG_ERROR("indexShapeAndStrides: Index {} is out of range for dimension {} of size {}.", given, d, size);
      return Tensor();
    }
    offset += detail::wrapMul(p, stride);
    ++d;  // the dimension is removed
  }
  keepUpTo(n);

  if (!nonePositions.empty()) {
    const std::vector<int64_t> oldShape = shape;
    const std::vector<int64_t> oldStrides = strides;
    // Inserting from the back keeps the earlier recorded positions valid. For kept shape [3, 4]
    // and positions 0 and 2, the shape becomes [3, 4, 1] and then [1, 3, 4, 1].
    for (auto it = nonePositions.rbegin(); it != nonePositions.rend(); ++it) {
      shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(*it), 1);
    }
    int64_t oldCount = 1;
    for (int64_t s : oldShape) oldCount *= s;
    // With a single element every dimension has size 1, so no stride is ever stepped and any value
    // serves.
    if (oldShape.empty() || oldCount == 1) {
      strides.assign(shape.size(), t.itemsize());
    } else {
      std::vector<int64_t> viewed = viewStrides(shape, oldShape, oldStrides);
      if (!viewed.empty()) {
        strides = std::move(viewed);
      } else {
        // Only a tensor without elements has no view strides; no element is
        // ever addressed, so the new dimensions take any stride.
        for (auto it = nonePositions.rbegin(); it != nonePositions.rend(); ++it) {
          strides.insert(strides.begin() + static_cast<std::ptrdiff_t>(*it), t.itemsize());
        }
      }
    }
  }
  // An index tensor with dimensions of its own leaves them in front as size 1. Indexing a [3, 4]
  // tensor with a one-element tensor of shape [1] gives [1, 4], not [4]. This comes after the None
  // entries are placed, since their positions don't count these dimensions.
  if (leadingDims > 0) {
    int64_t elements = 1;
    for (int64_t s : shape) elements *= s;
    shape.insert(shape.begin(), static_cast<size_t>(leadingDims), 1);
    strides.insert(strides.begin(), static_cast<size_t>(leadingDims), elements);
  }
  return t.withLayout(std::move(shape), std::move(strides), offset);
}

namespace {

// The mask's strides over this tensor's shape: its own, then 0 for every
// trailing dimension, so each true element covers a whole trailing block.
std::vector<int64_t> maskStridesOver(const Tensor& mask, int64_t n) {
  // A [2, 3] mask with strides {3, 1} over a [2, 3, 4] tensor gets {3, 1, 0}, so each mask byte is
  // read for 4 elements. The mask's rank must not exceed n, or resize would drop strides; callers
  // check this first.
  std::vector<int64_t> strides = mask.strides().vec();
  strides.resize(static_cast<size_t>(n), 0);
  return strides;
}

// Counts the true bytes itself rather than summing the mask, so the result
// is sized by exactly the positions the walk will copy.
int64_t countTrue(const Tensor& mask) {
  int64_t total = 0;
  forEachRun<1>(mask.sizes(), {mask.strides()}, {mask.data_ptr<char>()},
                [&](const std::array<char*, 1>& p, const std::array<int64_t, 1>& s, int64_t count) {
                  const char* m = p[0];
                  // Must use the same test as forEachSelected: a nonzero byte counts once whatever
                  // its value, which summing would not ensure.
                  for (int64_t i = 0; i < count; ++i, m += s[0]) total += *m != 0 ? 1 : 0;
                });
  return total;
}

// [true count, sizes of this tensor after the mask's dimensions].
std::vector<int64_t> selectedShape(const Tensor& t, const Tensor& mask) {
  // The braces make a list of one element; parentheses would make that many zeros. A [2, 3, 4]
  // tensor under a [2, 3] mask with 5 true positions gives [5, 4].
  std::vector<int64_t> shape{countTrue(mask)};
  for (int64_t k = mask.dim(); k < t.dim(); ++k) shape.push_back(t.sizes()[static_cast<int32_t>(k)]);
  return shape;
}

// The first dimension where the mask's size differs from t's, or -1.
int64_t maskMismatch(const Tensor& t, const Tensor& mask) {
  // Reads t's sizes up to the mask's rank, so callers must first refuse a mask of higher rank than
  // t.
  for (int64_t k = 0; k < mask.dim(); ++k) {
    if (mask.sizes()[static_cast<int32_t>(k)] != t.sizes()[static_cast<int32_t>(k)]) return k;
  }
  return -1;
}

// Calls fn(element of t) for every element under a true mask position, in
// index order.
template <typename F>
void forEachSelected(const Tensor& t, const Tensor& mask, F&& fn) {
  // Tensor and mask are walked in step, each with its own strides, so neither needs to be
  // contiguous. fn runs once per element, not once per trailing block.
  const std::vector<int64_t> maskStrides = maskStridesOver(mask, t.dim());
  forEachRun<2>(t.sizes(), {t.strides(), IntArrayView(maskStrides)}, {t.data_ptr<char>(), mask.data_ptr<char>()},
                [&](const std::array<char*, 2>& p, const std::array<int64_t, 2>& s, int64_t count) {
                  char* x = p[0];
                  const char* m = p[1];
                  for (int64_t i = 0; i < count; ++i, x += s[0], m += s[1]) {
                    if (*m != 0) fn(x);
                  }
                });
}

}  // namespace

Tensor Tensor::index(const TensorIndex* indices, int32_t count) const {
  KESTREL_REFUSE_UNDEFINED("index");
  if (!isMaskList(indices, count)) return indexShapeAndStrides(*this, indices, count);
  if (count != 1) {
    SPDLOG_ERROR("index: Expected exactly one index when indexing with a bool tensor, but got {}.", count);
    return Tensor();
  }
  const Tensor& mask = indices[0].tensor;
  const int64_t n = dim();
  if (mask.dim() > n) {
    SPDLOG_ERROR(
        "index: When indexing with a bool tensor, the number of its dimensions ({}) must not exceed that of this "
        "tensor ({}).",
        mask.dim(), n);
    return Tensor();
  }
  const int64_t bad = maskMismatch(*this, mask);
  if (bad >= 0) {
    SPDLOG_ERROR("index: bool tensor shape {} does not match this tensor shape {} at dimension {}.",
                 shapeToString(mask.sizes()), shapeToString(sizes()), bad);
    return Tensor();
  }
  // Taking this tensor's options keeps the dtype, which lets the elements be copied as raw bytes.
  Tensor out(selectedShape(*this, mask), options_);
  if (!out.defined()) return out;
  char* dst = out.data_ptr<char>();
  const char* const end = dst + out.numel() * itemsize_;
  const size_t itemsize = itemsize_;
  forEachSelected(*this, mask, [&](const char* x) {
    if (dst == end) return;  // the count above bounds the walk; never write past it
    std::memcpy(dst, x, itemsize);
    dst += itemsize;
  });
  return out;
}

// An empty list is valid: it has no mask, and the walk then keeps every dimension, giving a view
// of the whole tensor.
Tensor Tensor::index(std::initializer_list<TensorIndex> indices) const {
  return index(indices.begin(), static_cast<int32_t>(indices.size()));
}

Tensor& Tensor::index_put_(const TensorIndex* indices, int32_t count, const Tensor& rhs) {
  if (!defined()) {
    SPDLOG_ERROR("index_put_: The tensor is undefined.");
    return *this;
  }
  if (!isMaskList(indices, count)) {
    // The target is a view on this tensor's elements, so copying into it changes this tensor. If
    // the indices were refused, it is undefined and nothing is written.
    Tensor target = index(indices, count);
    if (target.defined()) target.copy_(rhs);
    return *this;
  }
  if (count != 1) {
    SPDLOG_ERROR("index_put_: Expected exactly one index when indexing with a bool tensor, but got {}.", count);
    return *this;
  }
  // The mask path copies raw bytes of this tensor's item size, so both element types must be the
  // same.
  if (rhs.dtype() != dtype()) {
    SPDLOG_ERROR(
        "index_put_: Not implemented yet for the case where this tensor and rhs tensor have different type.");
    return *this;
  }
  const Tensor& mask = indices[0].tensor;
  const int64_t n = dim();
  if (mask.dim() > n) {
    SPDLOG_ERROR(
        "index_put_: When indexing with a bool tensor, the number of its dimensions ({}) must not exceed that of "
        "this tensor ({}).",
        mask.dim(), n);
    return *this;
  }
  const int64_t bad = maskMismatch(*this, mask);
  if (bad >= 0) {
    SPDLOG_ERROR("index_put_: bool tensor shape {} does not match this tensor shape {} at dimension {}.",
                 shapeToString(mask.sizes()), shapeToString(sizes()), bad);
    return *this;
  }
  const std::vector<int64_t> target = selectedShape(*this, mask);
  // rhs with leading size-1 dimensions up to the target's rank (never
  // stepped, so any stride serves), then stretched over it.
  std::vector<int64_t> rhsShape = rhs.sizes().vec();
  std::vector<int64_t> rhsStrides = rhs.strides().vec();
  std::vector<int64_t> ratios;
  const bool fits = rhsShape.size() <= target.size();
  if (fits) {
    // The strides must be extended before the shape: both lines take the number of missing
    // dimensions from rhsShape's size, which the next line changes.
    rhsStrides.insert(rhsStrides.begin(), target.size() - rhsShape.size(), 0);
    rhsShape.insert(rhsShape.begin(), target.size() - rhsShape.size(), 1);
  }
  if (!fits || !broadcastRatiosTo(target.data(), static_cast<int>(target.size()), rhsShape.data(),
                                  static_cast<int>(rhsShape.size()), ratios)) {
    SPDLOG_ERROR("index_put_: rhs tensor (shape: {}) is not broadcastable to the target shape [{}].",
                 shapeToString(rhs.sizes()), shapeToString(target));
    return *this;
  }
  for (size_t k = 0; k < ratios.size(); ++k) {
    // A stretched dimension gets stride 0, so the same element is read again at each step. For
    // target [5, 4] and an rhs of shape [4], seen as [1, 4], the one row is read five times.
    if (ratios[k] != 1) rhsStrides[k] = 0;
  }
  // rhs seen over the whole target: one element per written position.
  const Tensor source = rhs.as_strided(target, rhsStrides);
  if (!source.defined()) return *this;
  IterImpl<const uint8_t> next(source);
  const size_t itemsize = itemsize_;
  // The walk and the iterator both go in index order, so the k-th selected element receives the
  // k-th element of the source.
  forEachSelected(*this, mask, [&](char* x) {
    if (next.cur == nullptr) return;  // the target holds exactly one element per write
    std::memcpy(x, next.cur, itemsize);
    next.advance();
  });
  return *this;
}

Tensor& Tensor::index_put_(std::initializer_list<TensorIndex> indices, const Tensor& rhs) {
  return index_put_(indices.begin(), static_cast<int32_t>(indices.size()), rhs);
}

Tensor& Tensor::index_put_(const TensorIndex* indices, int32_t count, double value) {
  // The one-element tensor is broadcast over all the positions being written.
  return index_put_(indices, count, scalarTensor(value, TensorOptions(kF32)));
}

Tensor& Tensor::index_put_(std::initializer_list<TensorIndex> indices, double value) {
  return index_put_(indices.begin(), static_cast<int32_t>(indices.size()), value);
}

Tensor Tensor::select(int64_t d, int64_t i) const {
  KESTREL_REFUSE_UNDEFINED("select");
  const int64_t n = dim();
  if (d < -n || d >= n) {
    SPDLOG_ERROR("select: dim ({}) is out of range (ndim: {})", d, n);
    return Tensor();
  }
  // One entry per dimension makes list position and dimension agree, so only entry d needs
  // setting; for rank 3, d = -1 sets entry 2. The range of i is checked in the walk, which also
  // removes the dimension. A tensor of rank 0 has no valid d and was refused above.
  std::vector<TensorIndex> list(static_cast<size_t>(n));
  list[static_cast<size_t>(d < 0 ? d + n : d)] = TensorIndex(i);
  return index(list.data(), static_cast<int32_t>(n));
}

Tensor Tensor::slice(int64_t d, std::optional<int64_t> start, std::optional<int64_t> end) const {
  KESTREL_REFUSE_UNDEFINED("slice");
  const int64_t n = dim();
  if (d < -n || d >= n) {
    SPDLOG_ERROR("slice: dim ({}) is out of range (ndim: {})", d, n);
    return Tensor();
  }
  std::vector<TensorIndex> list(static_cast<size_t>(n));
  // A missing end becomes the largest int64, which the walk reads as the dimension's size. Bounds
  // outside the range are cut, not refused: for size 10, start -3 without an end keeps positions 7
  // to 9. The dimension stays, even at size 0 or 1.
  list[static_cast<size_t>(d < 0 ? d + n : d)] =
      TensorIndex(Slice{start.value_or(0), end.value_or(std::numeric_limits<int64_t>::max())});
  return index(list.data(), static_cast<int32_t>(n));
}

}  // namespace quenlark::kestrel
