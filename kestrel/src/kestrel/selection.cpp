/*
 * Chooses or bounds tensor elements, and tests them for finiteness and closeness. where and clamp
 * share one path: promote the operands to a common dtype, raise them to one rank, broadcast by
 * zeroing strides, then walk the output and three inputs together with forEachRun. The other
 * operations are composed from tensor arithmetic and comparisons, or forward to these. Failure
 * travels as an undefined tensor, which is why intermediate results are tested with defined().
 */
#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include <spdlog/spdlog.h>

#include "element_access.h"
#include "kestrel/free_functions.h"
#include "kestrel/strided_loop.h"
#include "kestrel/tensor.h"
#include "reduce_tables.h"

namespace quenlark::kestrel {

namespace {

using detail::load;
using detail::store;

// (output, x, lo, hi): bounded below by lo, then above by hi. A NaN x stays
// NaN and a NaN bound is ignored; kU8 compares unsigned.
using ClampFunctor = void (*)(void* out, const void* x, const void* lo, const void* hi);

template <typename T>
void clampOne(void* out, const void* x, const void* lo, const void* hi) {
  const T v = load<T>(x);
  const T l = load<T>(lo);
  const T h = load<T>(hi);
  // Both comparisons are false when a side is NaN, which is what keeps a NaN x and skips a NaN
  // bound. With lo above hi the upper bound wins: x = 5, lo = 8, hi = 3 gives t = 8, then 3.
  const T t = l > v ? l : v;
  store<T>(out, h < t ? h : t);
}

// Indexed by the numeric value of ScalarType, so the entries must follow that order. The null
// entry marks a dtype that clamp refuses.
const ClampFunctor kClampFunctors[kNumScalarTypes] = {
    clampOne<uint8_t>, clampOne<int8_t>, clampOne<int16_t>, clampOne<int32_t>,
    clampOne<int64_t>, clampOne<float>,  clampOne<double>,  nullptr,
};

// Shapes and strides of several tensors brought to one rank with leading
// size-1 dimensions (never stepped, stride 0).
struct Raised {
  std::vector<int64_t> shape;
  // In bytes: the loops add them to char pointers.
  std::vector<int64_t> strides;
};

// n must be at least t's rank, or the unsigned difference wraps. Shape [3] raised to rank 3
// becomes [1, 1, 3].
Raised raise(const Tensor& t, size_t n) {
  Raised r{t.sizes().vec(), t.strides().vec()};
  // Must precede the shape insert: both counts are taken from r.shape.size(), which equals n
  // afterwards.
  r.strides.insert(r.strides.begin(), n - r.shape.size(), 0);
  r.shape.insert(r.shape.begin(), n - r.shape.size(), 1);
  return r;
}

// Broadcasts the three raised operands; their strides get 0 on every
// stretched dimension.
bool broadcastThree(std::array<Raised, 3>& ops, std::vector<int64_t>& shape) {
  std::vector<int64_t> r0, r1, r2;
  if (!broadcastShapes(ops[0].shape, ops[1].shape, ops[2].shape, shape, r0, r1, r2)) return false;
  const std::array<const std::vector<int64_t>*, 3> ratios{&r0, &r1, &r2};
  for (size_t k = 0; k < 3; ++k) {
    for (size_t i = 0; i < shape.size(); ++i) {
      // A ratio other than 1 marks a stretched dimension, where stride 0 rereads the same element.
      // An operand of shape [1, 3] broadcast to [2, 3] gets stride 0 on dimension 0.
      if ((*ratios[k])[i] != 1) ops[k].strides[i] = 0;
    }
  }
  return true;
}

size_t maxRank(const Tensor& a, const Tensor& b, const Tensor& c) {
  return static_cast<size_t>(std::max({a.dim(), b.dim(), c.dim()}));
}

}  // namespace

Tensor Tensor::relu() const {
  // A [1] zero, so a 0-dim input gives shape [1] by the rank rule.
  Tensor zero({1}, options_);
  if (zero.defined()) assignValue(zero, 0);
  return maximum(*this, zero);
}

Tensor Tensor::where(const Tensor& cond, const Tensor& other) const {
  if (cond.dtype() != kBool) {
    SPDLOG_ERROR("where: `cond` is not boolean.");
    return Tensor();
  }
  const ScalarType type = promoteTypes(dtype(), other.dtype());
  if (!isValidScalarType(type)) {
    SPDLOG_ERROR("where: not implemented for the dtype \"{}\".", scalarTypeName(type));
    return Tensor();
  }
  const Tensor a = to(type);
  const Tensor b = other.to(type);
  if (!a.defined() || !b.defined()) return Tensor();
  const size_t n = maxRank(cond, a, b);
  std::array<Raised, 3> ops{raise(cond, n), raise(a, n), raise(b, n)};
  std::vector<int64_t> shape;
  if (!broadcastThree(ops, shape)) {
    SPDLOG_ERROR("where: `cond`, `this` and `other` cannot be broadcasted together.");
    return Tensor();
  }
  Tensor out(shape, TensorOptions(type));
  if (!out.defined()) return out;
  // Choosing only moves bytes, so one memcpy of itemsize serves without a table of typed functors.
  const size_t itemsize = static_cast<size_t>(out.itemsize());
  forEachRun<4>(out.sizes(),
                {out.strides(), IntArrayView(ops[0].strides), IntArrayView(ops[1].strides),
                 IntArrayView(ops[2].strides)},
                {out.data_ptr<char>(), cond.data_ptr<char>(), a.data_ptr<char>(), b.data_ptr<char>()},
                [itemsize](const std::array<char*, 4>& p, const std::array<int64_t, 4>& s, int64_t count) {
                  for (int64_t i = 0; i < count; ++i) {
                    const char* src = p[1][i * s[1]] != 0 ? p[2] + i * s[2] : p[3] + i * s[3];
                    std::memcpy(p[0] + i * s[0], src, itemsize);
                  }
                });
  return out;
}

Tensor Tensor::clamp(const Tensor& min, const Tensor& max) const {
  const ScalarType type = promoteTypes(promoteTypes(dtype(), min.dtype()), max.dtype());
  // An undefined operand wins the promotion and has no layout to broadcast.
  const ClampFunctor functor = isValidScalarType(type) ? kClampFunctors[static_cast<uint8_t>(type)] : nullptr;
  if (!isValidScalarType(type)) {
    SPDLOG_ERROR("clamp: not implemented for the dtype \"{}\".", scalarTypeName(type));
    return Tensor();
  }
  const Tensor x = to(type);
  const Tensor lo = min.to(type);
  const Tensor hi = max.to(type);
  if (!x.defined() || !lo.defined() || !hi.defined()) return Tensor();
  const size_t n = maxRank(x, lo, hi);
  std::array<Raised, 3> ops{raise(x, n), raise(lo, n), raise(hi, n)};
  std::vector<int64_t> shape;
  if (!broadcastThree(ops, shape)) {
    SPDLOG_ERROR("clamp: `this`, `min` and `other` cannot be broadcasted together.");
    return Tensor();
  }
  // Tested only after broadcasting, so a shape mismatch is logged in preference to the missing
  // kernel.
  if (functor == nullptr) {
    SPDLOG_ERROR("clamp: not implemented for the dtype \"{}\".", scalarTypeName(type));
    return Tensor();
  }
  Tensor out(shape, TensorOptions(type));
  if (!out.defined()) return out;
  forEachRun<4>(out.sizes(),
                {out.strides(), IntArrayView(ops[0].strides), IntArrayView(ops[1].strides),
                 IntArrayView(ops[2].strides)},
                {out.data_ptr<char>(), x.data_ptr<char>(), lo.data_ptr<char>(), hi.data_ptr<char>()},
                [functor](const std::array<char*, 4>& p, const std::array<int64_t, 4>& s, int64_t count) {
                  for (int64_t i = 0; i < count; ++i) {
                    functor(p[0] + i * s[0], p[1] + i * s[1], p[2] + i * s[2], p[3] + i * s[3]);
                  }
                });
  return out;
}

// The bounds join the promotion as kI32 tensors, so the result's dtype need not be this tensor's.
Tensor Tensor::clamp(int min, int max) const {
  return clamp(scalarTensor(min, TensorOptions(kI32)), scalarTensor(max, TensorOptions(kI32)));
}

Tensor Tensor::clamp(double min, double max) const {
  return clamp(scalarTensor(min, TensorOptions(kF32)), scalarTensor(max, TensorOptions(kF32)));
}

Tensor Tensor::isfinite() const {
  const ScalarType t = dtype();
  // Integer and bool values cannot be NaN or infinite, so no element is read. An invalid dtype
  // falls through to the comparison.
  if (t != kF32 && t != kF64 && isValidScalarType(t)) return ones(sizes(), TensorOptions(kBool));
  const Tensor same = *this == *this;  // false for NaN
  if (!same.defined()) return same;    // logged: no kernel for the dtype
  const Tensor inf = scalarTensor(std::numeric_limits<double>::infinity(), TensorOptions(t == kF32 ? kF32 : kF64));
  // NaN != infinity is true, so the second factor alone would pass NaN; the product of the two
  // masks acts as a logical and.
  return same * (abs(*this) != inf);
}

Tensor Tensor::isclose(const Tensor& other, double rtol, double atol, bool equal_nan) const {
  if (dtype() != other.dtype()) {
    SPDLOG_ERROR("{} did not match {}", scalarTypeName(dtype()), scalarTypeName(other.dtype()));
    return Tensor();
  }
  Tensor eq = *this == other;
  if (!eq.defined()) return eq;
  const ScalarType t = dtype();
  // x != x holds only for NaN, so this adds the positions where both sides are NaN.
  if (equal_nan && (t == kF32 || t == kF64)) eq = logical_or(eq, logical_and(*this != *this, other != other));
  if (rtol == 0.0 && atol == 0.0) return eq;
  const Tensor a = t == kBool ? to(kF32) : *this;
  const Tensor b = (t == kF32 || t == kF64) ? other : other.to(kF32);
  // The tolerance scales with other, so the test is not symmetric. With rtol = 0.095 and atol = 0,
  // 100 against 110 allows 10.45 and is close; 110 against 100 allows 9.5 and is not.
  const Tensor tol = abs(b * rtol) + atol;
  const Tensor d = abs(a - b);
  // With b infinite and rtol positive, tol and d are both infinite for a finite a, and d <= tol
  // alone would accept it. Equal infinities give d = NaN and count as close through eq.
  const Tensor close = logical_and(d.isfinite(), d <= tol);
  return logical_or(eq, close);
}

bool Tensor::allclose(const Tensor& other, double rtol, double atol, bool equal_nan) const {
  const Tensor close = isclose(other, rtol, atol, equal_nan);
  // A refused comparison has no elements to fold: it is not close.
  if (!close.defined()) return false;
  const Tensor every = close.all();
  return every.defined() && *every.data_ptr<uint8_t>() != 0;
}

}  // namespace quenlark::kestrel
