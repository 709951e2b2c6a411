// Picking elements by index tensors and bool masks. Index values and masks
// often come from a model or from input data, so every position is checked
// against the shape before anything is read or written through it.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <spdlog/spdlog.h>

#include "element_convert.h"
#include "kestrel/element_copy.h"
#include "kestrel/free_functions.h"
#include "kestrel/strided_loop.h"
#include "kestrel/tensor.h"

namespace quenlark::kestrel {

namespace {

// One index element as a position: unsigned types zero-extended, signed
// ones sign-extended, floats truncated toward zero (out of range and NaN
// give the most negative value, which no range check lets through).
int64_t readPosition(const char* p, ScalarType t) {
  switch (t) {
    case kU8:
    case kBool: return *reinterpret_cast<const uint8_t*>(p);
    case kI8: return *reinterpret_cast<const int8_t*>(p);
    case kI16: {
      int16_t v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    case kI32: {
      int32_t v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    case kI64: {
      int64_t v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    case kF32: {
      float v;
      std::memcpy(&v, p, sizeof v);
      return detail::truncToI64(v);
    }
    case kF64: {
      double v;
      std::memcpy(&v, p, sizeof v);
      return detail::truncToI64(v);
    }
    default: return 0;
  }
}

// Whether the element at p differs from zero: any non-zero byte pattern for
// the integer types and kBool, inequality with 0.0 for floats (NaN is
// non-zero, -0.0 is zero).
bool isNonZero(const char* p, ScalarType t) {
  switch (t) {
    case kF32: {
      float v;
      std::memcpy(&v, p, sizeof v);
      return v != 0.0f;
    }
    case kF64: {
      double v;
      std::memcpy(&v, p, sizeof v);
      return v != 0.0;
    }
    default: {
      const int size = itemSizeOf(t);
      for (int i = 0; i < size; ++i) {
        if (p[i] != 0) return true;
      }
      return false;
    }
  }
}

// Calls fn(ptrs) once per element of shape in index order; strides[k] are
// operand k's byte strides (0 on broadcast dimensions).
template <size_t N, typename F>
void forEachElement(IntArrayView shape, const std::array<IntArrayView, N>& strides, std::array<char*, N> ptrs,
                    F&& fn) {
  forEachRun<N>(shape, strides, ptrs,
                [&fn](const std::array<char*, N>& p, const std::array<int64_t, N>& s, int64_t count) {
                  std::array<char*, N> q = p;
                  for (int64_t i = 0; i < count; ++i) {
                    fn(q);
                    for (size_t k = 0; k < N; ++k) q[k] += s[k];
                  }
                });
}

// The shape and strides of t with leading size-1 dimensions up to rank r;
// the added dimensions are never stepped, so their stride is 0.
void padLeading(const Tensor& t, size_t r, std::vector<int64_t>& shape, std::vector<int64_t>& strides) {
  shape = t.sizes().vec();
  strides = t.strides().vec();
  shape.insert(shape.begin(), r - shape.size(), 1);
  strides.insert(strides.begin(), r - strides.size(), 0);
}

// The mask of masked_fill_ and masked_scatter_, right-aligned under this
// tensor: its strides over this tensor's shape, 0 where it is broadcast.
// False when the mask does not stretch one-sidedly onto the shape.
bool maskStridesOver(const std::vector<int64_t>& shape, const Tensor& mask, std::vector<int64_t>& strides) {
  std::vector<int64_t> mshape;
  padLeading(mask, shape.size(), mshape, strides);
  std::vector<int64_t> ratios;
  if (!broadcastRatiosTo(shape.data(), static_cast<int>(shape.size()), mshape.data(),
                         static_cast<int>(mshape.size()), ratios)) {
    return false;
  }
  for (size_t i = 0; i < ratios.size(); ++i) {
    if (ratios[i] != 1) strides[i] = 0;
  }
  return true;
}

// A 0-dim tensor walked as one element: shape [1] with one stride.
void walkShape(const Tensor& t, std::vector<int64_t>& shape, std::vector<int64_t>& strides) {
  shape = t.sizes().vec();
  strides = t.strides().vec();
  if (shape.empty()) {
    shape = {1};
    strides = {t.itemsize()};
  }
}

// Positions [from, from + length) along the selected dimension, moved to
// [to, to + length) of the result.
struct SlabRun {
  int64_t from, length, to;
};

// The runs of one selection, as many as there are positions at most, left
// uninitialised until appended: filling the list costs about what moving
// the selected rows does.
struct SlabRuns {
  explicit SlabRuns(size_t capacity) : runs(new SlabRun[capacity]) {}
  const SlabRun* begin() const { return runs.get(); }
  const SlabRun* end() const { return runs.get() + count; }
  size_t size() const { return count; }

  std::unique_ptr<SlabRun[]> runs;
  size_t count = 0;
};

// Up to 16 bytes by two overlapping fixed-size moves: most runs across an
// inner dimension are one element.
inline __attribute__((always_inline)) void copySmall(char* dst, const char* src, size_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else {
    std::memcpy(dst, src, n);
  }
}

// Every outer position's selected elements of type E, read through the
// runs' positions listed once. Out of line: inlined into index_select, its
// loop lost a register to the caller and read its source back from the
// stack for every element.
template <typename E>
__attribute__((noinline)) void gatherElements(const char* src, char* dst, int64_t outer, int64_t srcBlock,
                                              int64_t selected, const SlabRuns& runs) {
  std::vector<int64_t> positions;
  positions.reserve(static_cast<size_t>(selected));
  for (const SlabRun& run : runs)
    for (int64_t k = 0; k < run.length; ++k) positions.push_back(run.from + k);
  const int64_t* at = positions.data();
  for (int64_t o = 0; o < outer; ++o) {
    const E* from = reinterpret_cast<const E*>(src + o * srcBlock);
    E* to = reinterpret_cast<E*>(dst) + o * selected;
    for (int64_t j = 0; j < selected; ++j) to[j] = from[at[j]];
  }
}

// The runs of a contiguous source of `shape` into the contiguous result:
// each slab is, for every position of the dimensions before d, one block
// of run length x the inner elements, so the whole selection is one pass
// over the outer positions, each moving its runs' blocks in order.
void copyRunsContiguous(const char* src, char* dst, const std::vector<int64_t>& shape, int64_t d, int itemsize,
                        const SlabRuns& runs, int64_t selected) {
  int64_t outer = 1, inner = itemsize;
  for (int64_t k = 0; k < d; ++k) outer *= shape[static_cast<size_t>(k)];
  for (size_t k = static_cast<size_t>(d) + 1; k < shape.size(); ++k) inner *= shape[k];
  const int64_t srcBlock = shape[static_cast<size_t>(d)] * inner, dstBlock = selected * inner;
  // Runs of single elements of the innermost dimension: one typed move per
  // element, as a gather by position.
  if (inner == itemsize && static_cast<int64_t>(runs.size()) * 2 > selected) {
    switch (inner) {
      case 1: return gatherElements<uint8_t>(src, dst, outer, srcBlock, selected, runs);
      case 2: return gatherElements<uint16_t>(src, dst, outer, srcBlock, selected, runs);
      case 4: return gatherElements<uint32_t>(src, dst, outer, srcBlock, selected, runs);
      case 8: return gatherElements<uint64_t>(src, dst, outer, srcBlock, selected, runs);
      default: break;
    }
  }
  for (int64_t o = 0; o < outer; ++o) {
    const char* from = src + o * srcBlock;
    char* to = dst + o * dstBlock;
    for (const SlabRun& run : runs)
      copySmall(to + run.to * inner, from + run.from * inner, static_cast<size_t>(run.length * inner));
  }
}

}  // namespace

Tensor Tensor::index_select(int64_t dim, const Tensor& index) const {
  if (!defined() || !index.defined()) {
    SPDLOG_ERROR("index_select: The tensor or the index is undefined.");
    return Tensor();
  }
  const int64_t n = this->dim();
  if (dim < -n || dim >= n) {
    SPDLOG_ERROR("index_select: dim ({}) is out of range (ndim: {})", dim, n);
    return Tensor();
  }
  const int64_t d = dim < 0 ? dim + n : dim;
  if (index.dim() != 1) {
    SPDLOG_ERROR("Index is in unexpected form, ndim is {}.", index.dim());
    // Read in index order, an index such as [k, 1] still names k positions;
    // any other shape would name more positions than the result has room
    // for.
    if (index.dim() == 0 || index.numel() != index.sizes()[0]) return Tensor();
  }
  const int64_t size = shape_[static_cast<size_t>(d)];
  std::vector<int64_t> ishape;
  std::vector<int64_t> istrides;
  walkShape(index, ishape, istrides);
  bool inRange = true;
  int64_t bad = 0;
  const ScalarType itype = index.dtype();
  // Ascending consecutive positions form one run, moved as one slab; the
  // runs are formed as the index is read.
  SlabRuns runs(static_cast<size_t>(index.numel()));
  SlabRun* const first = runs.runs.get();
  SlabRun* next = first;  // one past the last run
  int64_t selected = 0;
  // Inline in the array loop below: a call per position costs as much as
  // the position's copy.
  auto take = [&](int64_t read) __attribute__((always_inline)) {
    int64_t v = read;
    if (v < 0 && v >= -size) v += size;
    if (v < 0 || v >= size) {
      if (inRange) bad = read;
      inRange = false;
    }
    if (next != first && next[-1].from + next[-1].length == v) ++next[-1].length;
    else *next++ = {v, 1, selected};
    ++selected;
  };
  if (itype == kI64 && index.is_contiguous()) {
    // The usual index: read as the array it is.
    const int64_t* values = index.data_ptr<const int64_t>();
    const int64_t count = index.numel();
    for (int64_t i = 0; i < count; ++i) take(values[i]);
  } else {
    forEachElement<1>(ishape, {IntArrayView(istrides)}, {index.data_ptr<char>()},
                      [&](const std::array<char*, 1>& p) { take(readPosition(p[0], itype)); });
  }
  runs.count = static_cast<size_t>(next - first);
  if (!inRange) {
    SPDLOG_ERROR("index_select: index {} is out of range for dimension {} of size {}.", bad, d, size);
    return Tensor();
  }
  std::vector<int64_t> outShape = shape_;
  outShape[static_cast<size_t>(d)] = selected;
  Tensor out(outShape, options_);
  if (!out.defined() || out.numel() == 0) return out;
  if (is_contiguous()) {
    copyRunsContiguous(data_ptr<const char>(), out.data_ptr<char>(), shape_, d, itemsize(), runs, selected);
    return out;
  }
  // A strided source: one copy_ of each run's slab.
  const int64_t stride = strides_[static_cast<size_t>(d)];
  const int64_t outStride = out.strides_[static_cast<size_t>(d)];
  for (const SlabRun& run : runs) {
    std::vector<int64_t> slab = shape_;
    slab[static_cast<size_t>(d)] = run.length;
    Tensor dst = out.withLayout(slab, out.strides_, out.offset_ + run.to * outStride);
    dst.copy_(withLayout(slab, strides_, offset_ + run.from * stride));
  }
  return out;
}

Tensor Tensor::gather(int64_t dim, const Tensor& index) const {
  if (!defined()) {
    SPDLOG_ERROR("gather: The tensor is undefined.");
    return Tensor();
  }
  if (index.dtype() != kI64) {
    SPDLOG_ERROR("gather: `index` tensor must have dtype kI64, but got {}.", scalarTypeName(index.dtype()));
    return Tensor();
  }
  const int64_t n = this->dim();
  if (index.dim() != n) {
    SPDLOG_ERROR(
        "this tensor (shape: {}, ndim: {}) and index tensor (shape: {}, ndim: {}) must have the same number of "
        "dimensions.",
        shapeToString(shape_), n, shapeToString(index.sizes()), index.dim());
    return Tensor();
  }
  // A 0-dim tensor is one line of one element along its only position.
  std::vector<int64_t> shape;
  std::vector<int64_t> strides;
  walkShape(*this, shape, strides);
  std::vector<int64_t> ishape;
  std::vector<int64_t> istrides;
  walkShape(index, ishape, istrides);
  const int64_t r = static_cast<int64_t>(shape.size());
  if (dim < -r || dim >= r) {
    SPDLOG_ERROR("gather: dim ({}) is out of range (ndim: {})", dim, n);
    return Tensor();
  }
  const int64_t d = dim < 0 ? dim + r : dim;
  for (int64_t k = 0; k < r; ++k) {
    if (k != d && ishape[k] > shape[k]) {
      SPDLOG_ERROR("gather: index tensor (shape: {}) is larger than this tensor (shape: {}) in dimension {}.",
                   shapeToString(index.sizes()), shapeToString(shape_), k);
      return Tensor();
    }
  }
  Tensor out(index.sizes(), options_);
  if (!out.defined() || out.numel() == 0) return out;
  std::vector<int64_t> oshape;
  std::vector<int64_t> ostrides;
  walkShape(out, oshape, ostrides);
  // The source walks with the index in every dimension but dim; there the
  // index value picks the element.
  std::vector<int64_t> sstrides = strides;
  const int64_t lineStride = sstrides[static_cast<size_t>(d)];
  const int64_t size = shape[static_cast<size_t>(d)];
  sstrides[static_cast<size_t>(d)] = 0;
  const ElementCopyFn copy = kElementCopyTable[static_cast<uint8_t>(dtype())];
  bool inRange = true;
  int64_t bad = 0;
  forEachElement<3>(ishape, {IntArrayView(istrides), IntArrayView(ostrides), IntArrayView(sstrides)},
                    {index.data_ptr<char>(), out.data_ptr<char>(), data_ptr<char>()},
                    [&](const std::array<char*, 3>& p) {
                      if (!inRange) return;
                      int64_t v;
                      std::memcpy(&v, p[0], sizeof v);
                      const int64_t given = v;
                      if (v < 0 && v >= -size) v += size;
                      if (v < 0 || v >= size) {
                        inRange = false;
                        bad = given;
                        return;
                      }
                      copy(p[1], p[2] + v * lineStride);
                    });
  if (!inRange) {
    SPDLOG_ERROR("gather: index {} is out of range for dimension {} of size {}.", bad, d, size);
    return Tensor();
  }
  return out;
}

Tensor Tensor::nonzero() const {
  if (!defined()) {
    SPDLOG_ERROR("nonzero: The tensor is undefined.");
    return Tensor();
  }
  const int64_t n = dim();
  const ScalarType t = dtype();
  std::vector<int64_t> shape;
  std::vector<int64_t> strides;
  walkShape(*this, shape, strides);
  int64_t count = 0;
  forEachElement<1>(shape, {IntArrayView(strides)}, {data_ptr<char>()}, [&](const std::array<char*, 1>& p) {
    if (isNonZero(p[0], t)) ++count;
  });
  Tensor out({count, n}, TensorOptions(kI64));
  if (!out.defined() || count == 0 || n == 0) return out;
  // The multi-index is needed for every element, so this walk keeps its
  // own odometer instead of runs.
  auto* row = out.data_ptr<int64_t>();
  std::vector<int64_t> idx(static_cast<size_t>(n), 0);
  const char* base = data_ptr<char>();
  const char* p = base;
  const int64_t total = numel();
  for (int64_t e = 0; e < total; ++e) {
    if (isNonZero(p, t)) {
      std::copy(idx.begin(), idx.end(), row);
      row += n;
    }
    for (int64_t k = n - 1; k >= 0; --k) {
      if (++idx[static_cast<size_t>(k)] < shape_[static_cast<size_t>(k)]) {
        p += strides_[static_cast<size_t>(k)];
        break;
      }
      p -= strides_[static_cast<size_t>(k)] * (shape_[static_cast<size_t>(k)] - 1);
      idx[static_cast<size_t>(k)] = 0;
    }
  }
  return out;
}

Tensor Tensor::masked_select(const Tensor& mask) const {
  if (!defined()) {
    SPDLOG_ERROR("masked_select: The tensor is undefined.");
    return Tensor();
  }
  if (mask.dtype() != kBool) {
    SPDLOG_ERROR("masked_select: expected `mask` tensor of type bool, but received {}.", scalarTypeName(mask.dtype()));
    return *this;
  }
  const size_t r = std::max(shape_.size(), static_cast<size_t>(mask.dim()));
  std::vector<int64_t> tshape;
  std::vector<int64_t> tstrides;
  std::vector<int64_t> mshape;
  std::vector<int64_t> mstrides;
  padLeading(*this, r, tshape, tstrides);
  padLeading(mask, r, mshape, mstrides);
  // Both sides may stretch a size of 1.
  std::vector<int64_t> shape(r);
  for (size_t i = 0; i < r; ++i) {
    if (tshape[i] == mshape[i] || mshape[i] == 1) {
      shape[i] = tshape[i];
    } else if (tshape[i] == 1) {
      shape[i] = mshape[i];
    } else {
      SPDLOG_ERROR(
          "masked_select: shape mismatch — this tensor (shape: {}) and mask tensor (shape: {}) are not broadcastable.",
          shapeToString(shape_), shapeToString(mask.sizes()));
      return Tensor();
    }
    if (tshape[i] != shape[i]) tstrides[i] = 0;
    if (mshape[i] != shape[i]) mstrides[i] = 0;
  }
  int64_t total = 0;
  if (!checkedNumel(shape, &total)) {
    SPDLOG_ERROR("masked_select: The broadcast shape {} is too large.", shapeToString(shape));
    return Tensor();
  }
  if (r == 0) {
    shape = {1};
    tstrides = {itemsize_};
    mstrides = {1};
  }
  int64_t count = 0;
  forEachElement<1>(shape, {IntArrayView(mstrides)}, {mask.data_ptr<char>()}, [&](const std::array<char*, 1>& p) {
    if (*p[0] != 0) ++count;
  });
  Tensor out({count}, options_);
  if (!out.defined() || count == 0) return out;
  const ElementCopyFn copy = kElementCopyTable[static_cast<uint8_t>(dtype())];
  char* dst = out.data_ptr<char>();
  const int itemsize = itemsize_;
  forEachElement<2>(shape, {IntArrayView(tstrides), IntArrayView(mstrides)}, {data_ptr<char>(), mask.data_ptr<char>()},
                    [&](const std::array<char*, 2>& p) {
                      if (*p[1] == 0) return;
                      copy(dst, p[0]);
                      dst += itemsize;
                    });
  return out;
}

Tensor& Tensor::masked_fill_(const Tensor& mask, double value) {
  if (!defined()) {
    SPDLOG_ERROR("masked_fill_: The tensor is undefined.");
    return *this;
  }
  if (mask.dtype() != kBool) {
    SPDLOG_ERROR("masked_fill_: expected `mask` tensor of type bool, but received {}.", scalarTypeName(mask.dtype()));
    return *this;
  }
  const int64_t n = dim();
  if (mask.dim() > n) {
    SPDLOG_ERROR(
        "masked_fill_: The number of dimensions of mask tensor ({}) must be less than or equal to that of this tensor "
        "({}).",
        mask.dim(), n);
    return *this;
  }
  std::vector<int64_t> mstrides;
  if (!maskStridesOver(shape_, mask, mstrides)) {
    SPDLOG_ERROR("masked_fill_: shape mismatch — mask tensor (shape: {}) cannot be broadcast to this tensor (shape: {}).",
                 shapeToString(mask.sizes()), shapeToString(shape_));
    return *this;
  }
  const Tensor v = scalarTensor(value, options_);
  if (!v.defined()) return *this;
  std::vector<int64_t> shape;
  std::vector<int64_t> strides;
  walkShape(*this, shape, strides);
  if (mstrides.empty()) mstrides = {1};
  const ElementCopyFn copy = kElementCopyTable[static_cast<uint8_t>(dtype())];
  const char* src = v.data_ptr<char>();
  forEachElement<2>(shape, {IntArrayView(strides), IntArrayView(mstrides)}, {data_ptr<char>(), mask.data_ptr<char>()},
                    [&](const std::array<char*, 2>& p) {
                      if (*p[1] != 0) copy(p[0], src);
                    });
  return *this;
}

Tensor& Tensor::masked_scatter_(const Tensor& mask, const Tensor& source) {
  if (!defined()) {
    SPDLOG_ERROR("masked_scatter_: The tensor is undefined.");
    return *this;
  }
  if (mask.dtype() != kBool) {
    SPDLOG_ERROR("masked_scatter_: expected `mask` tensor of type bool, but received {}.",
                 scalarTypeName(mask.dtype()));
    return *this;
  }
  if (source.dtype() != dtype()) {
    SPDLOG_ERROR(
        "masked_scatter_: Not implemented yet for the case where this tensor and rhs tensor have different type.");
    return *this;
  }
  const int64_t n = dim();
  if (mask.dim() > n) {
    SPDLOG_ERROR(
        "masked_scatter_: The number of dimensions of mask tensor ({}) must be less than or equal to that of this "
        "tensor ({}).",
        mask.dim(), n);
    return *this;
  }
  std::vector<int64_t> mstrides;
  if (!maskStridesOver(shape_, mask, mstrides)) {
    SPDLOG_ERROR(
        "masked_scatter_: shape mismatch — mask tensor (shape: {}) cannot be broadcast to this tensor (shape: {}).",
        shapeToString(mask.sizes()), shapeToString(shape_));
    return *this;
  }
  std::vector<int64_t> shape;
  std::vector<int64_t> strides;
  walkShape(*this, shape, strides);
  if (mstrides.empty()) mstrides = {1};
  int64_t count = 0;
  forEachElement<1>(shape, {IntArrayView(mstrides)}, {mask.data_ptr<char>()}, [&](const std::array<char*, 1>& p) {
    if (*p[0] != 0) ++count;
  });
  // Reading one source element per true position would otherwise run past
  // the source.
  if (source.numel() < count) {
    SPDLOG_ERROR("masked_scatter_: The source holds {} elements but the mask selects {}.", source.numel(), count);
    return *this;
  }
  if (count == 0) return *this;
  const ElementCopyFn copy = kElementCopyTable[static_cast<uint8_t>(dtype())];
  IterImpl<char> src(source);
  forEachElement<2>(shape, {IntArrayView(strides), IntArrayView(mstrides)}, {data_ptr<char>(), mask.data_ptr<char>()},
                    [&](const std::array<char*, 2>& p) {
                      if (*p[1] == 0) return;
                      copy(p[0], src.cur);
                      src.advance();
                    });
  return *this;
}

}  // namespace quenlark::kestrel
