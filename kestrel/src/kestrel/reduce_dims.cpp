/*
 * Reduces a tensor along one dimension, or several in turn, to sums, products, or extremes with
 * their positions. The public methods refuse bad arguments and name the operation in the log,
 * while the helpers settle one-element and dimensionless inputs without a kernel. Otherwise the
 * output is allocated with the reduced dimension kept at size 1, so that it can be walked in step
 * with the input. Each output element is seeded first and then folded by a kernel chosen by dtype.
 * The kept dimension is dropped by a reshape at the very end.
 */
#include <array>
#include <cstring>
#include <optional>
#include <tuple>
#include <vector>

#include <spdlog/spdlog.h>

#include "kestrel/free_functions.h"
#include "kestrel/strided_loop.h"
#include "kestrel/tensor.h"
#include "reduce_dims.h"
#include "reduce_tables.h"
#include "undefined_guard.h"

namespace quenlark::kestrel {

// Maps dim from [-n, n) to [0, n): for n = 3, -1 becomes 2. On failure *d is left as it was. With
// n = 0 every dim fails, so callers that accept dimensionless tensors must handle them first.
bool normaliseDim(const Tensor& t, int64_t dim, int64_t* d) {
  const int64_t n = t.dim();
  if (dim < -n || dim >= n) return false;
  *d = dim < 0 ? dim + n : dim;
  return true;
}

// Keeping d as size 1 leaves the output with the input's rank, so their strides pair up dimension
// by dimension during the walk.
std::vector<int64_t> keptShape(const Tensor& t, int64_t d) {
  std::vector<int64_t> shape = t.sizes().vec();
  shape[static_cast<size_t>(d)] = 1;
  return shape;
}

std::vector<int64_t> reducedShape(const Tensor& t, int64_t d, bool keepdim) {
  std::vector<int64_t> shape = t.sizes().vec();
  if (keepdim) {
    shape[static_cast<size_t>(d)] = 1;
  } else {
    // d is an offset from begin() here, so it must already be normalised; a negative one would
    // point before the vector.
    shape.erase(shape.begin() + d);
  }
  return shape;
}

// A one-element input keeps its shape with keepdim, else loses its last
// entry (every entry is 1).
Tensor oneElementResult(const Tensor& t, bool keepdim) {
  if (keepdim) return t.clone();
  std::vector<int64_t> shape = t.sizes().vec();
  // Needs at least one entry; reduceAlong and argFront both deal with dim() == 0 before they come
  // here.
  shape.pop_back();
  return t.reshape(shape).clone();
}

// The per-column test: columns are walked one by one when the tensor holds
// fewer than D * D elements, otherwise slice by slice. Only the seed of the
// sums tells the two walks apart.
bool perColumn(const Tensor& t, int64_t D) {
  int64_t square = 0;
  // A square that overflows is larger than any element count. For D = 3, shape [2, 3] gives 6 < 9
  // and the column walk, while [4, 3] gives 12 and the slice walk. D = 0 gives 0 < 0, which is
  // false.
  if (__builtin_mul_overflow(D, D, &square)) return true;
  return t.numel() < square;
}

namespace {

Tensor reduceDim(const Tensor& in, const ReduceKernelTable& table, int64_t d, bool keepdim,
                 std::optional<double> initial) {
  const ReduceKernel kernel = table.lookup(in.dtype());
  if (kernel == nullptr) {
    SPDLOG_ERROR("Operator \"{}\" is not implemented for dtype \"{}\".", table.name, scalarTypeName(in.dtype()));
    return Tensor();
  }
  const int64_t D = in.sizes()[static_cast<int32_t>(d)];
  // The seed can show in the result: a float column holding only -0.0 sums to 0.0 when started
  // from 0.0, but stays -0.0 when started from its own first element. An empty dim is never per
  // column, so with an initial value its outputs are that value.
  const bool seedWithInitial = initial.has_value() && !perColumn(in, D);
  if (!seedWithInitial && D == 0 && in.numel() > 0) {
    SPDLOG_ERROR("Operator \"{}\" needs at least one element along dim {}.", table.name, d);
    return Tensor();
  }
  Tensor out(keptShape(in, d), in.options());
  if (!out.defined()) return out;
  // Made with the input's options so that its bytes have the element type that the memcpy below
  // copies.
  const Tensor seed = seedWithInitial ? scalarTensor(*initial, in.options()) : Tensor();
  if (seedWithInitial && !seed.defined()) return seed;
  const size_t itemsize = static_cast<size_t>(in.itemsize());
  const int64_t step = in.strides()[static_cast<int32_t>(d)];
  std::vector<int64_t> walkStrides = in.strides().vec();
  // The walk visits the first element of each column and does not move along d; the kernel does
  // that itself, using step.
  walkStrides[static_cast<size_t>(d)] = 0;
  // Per run of outputs: every accumulator seeded, then all of them folded
  // by one kernel call, each over its column in increasing position.
  forEachRun<2>(out.sizes(), {out.strides(), IntArrayView(walkStrides)}, {out.data_ptr<char>(), in.data_ptr<char>()},
                [&](const std::array<char*, 2>& p, const std::array<int64_t, 2>& s, int64_t count) {
                  // All seeds of the run must be in place before the kernel call, which reads the
                  // accumulators as well as writing them.
                  for (int64_t i = 0; i < count; ++i)
                    std::memcpy(p[0] + i * s[0], seedWithInitial ? static_cast<const char*>(seed.data_ptr()) : p[1] + i * s[1],
                                itemsize);
                  // A column seeded from its own first element must not fold it again: 5, 7, 9
                  // starts at 5 and folds two elements from position 1, while an initial value
                  // folds all three. With D = 1 and no initial value the seed is already the
                  // result.
                  const int64_t first = seedWithInitial ? 0 : 1;
                  if (D > first) kernel(p[0], s[0], p[1] + first * step, s[1], step, count, D - first);
                });
  if (keepdim) return out;
  return out.reshape(reducedShape(in, d, false));
}

}  // namespace

// Reports a bad dim through outOfRange, which must not be null, and leaves the message to the
// caller, who knows the operation's name. An undefined result with the flag still false means the
// reduction failed for another reason.
Tensor reduceAlong(const Tensor& in, const ReduceKernelTable& table, int64_t dim, bool keepdim,
                   std::optional<double> initial, bool* outOfRange) {
  *outOfRange = false;
  // This comes before normaliseDim, which would refuse every dim of such a tensor; here any dim is
  // accepted.
  if (in.dim() == 0) return in.clone();
  int64_t d = 0;
  if (!normaliseDim(in, dim, &d)) {
    *outOfRange = true;
    return Tensor();
  }
  // The initial value is not folded in here, so it has to be neutral for the operation, as 0 is
  // for a sum and 1 for a product.
  if (in.numel() == 1) return oneElementResult(in, keepdim);
  return reduceDim(in, table, d, keepdim, initial);
}

namespace {

// (values, indices) of the first extreme of every column along d.
std::tuple<Tensor, Tensor> reduceDimWithIndices(const Tensor& in, const ArgKernelTable& table, int64_t d,
                                                bool keepdim) {
  // Callers run argFront first, which ensures that a column has a position 0 whenever there are
  // output elements to fill.
  const ArgKernel kernel = table.lookup(in.dtype());
  const int64_t D = in.sizes()[static_cast<int32_t>(d)];
  Tensor values(keptShape(in, d), in.options());
  Tensor indices(keptShape(in, d), TensorOptions(kI64));
  if (kernel == nullptr || !values.defined() || !indices.defined()) return {Tensor(), Tensor()};
  const size_t itemsize = static_cast<size_t>(in.itemsize());
  const int64_t step = in.strides()[static_cast<int32_t>(d)];
  std::vector<int64_t> walkStrides = in.strides().vec();
  walkStrides[static_cast<size_t>(d)] = 0;
  forEachRun<3>(values.sizes(), {values.strides(), indices.strides(), IntArrayView(walkStrides)},
                {values.data_ptr<char>(), indices.data_ptr<char>(), in.data_ptr<char>()},
                [&](const std::array<char*, 3>& p, const std::array<int64_t, 3>& s, int64_t count) {
                  for (int64_t i = 0; i < count; ++i) {
                    char* value = p[0] + i * s[0];
                    auto* index = reinterpret_cast<int64_t*>(p[1] + i * s[1]);
                    const char* column = p[2] + i * s[2];
                    // Position 0 is the first best value, copied as raw bytes so that the code
                    // serves every dtype.
                    std::memcpy(value, column, itemsize);
                    *index = 0;
                    // The scan starts at position 1, hence the index 1. Only a strictly better
                    // element replaces the best, so ties keep the earliest position: for a maximum
                    // over 3, 7, 7 the index becomes 1 and stays there.
                    kernel(index, value, 1, column + step, step, D - 1);
                  }
                });
  if (keepdim) return {values, indices};
  const std::vector<int64_t> shape = reducedShape(in, d, false);
  return {values.reshape(shape), indices.reshape(shape)};
}

// What argFront found. It logs nothing itself; KESTREL_ARG_FRONT turns each refusal into a message
// with the operation's name. kOk covers both a finished trivial result and a reduction still to be
// run, which callers tell apart by whether the values in trivial are defined.
enum class ArgCheck { kOk, kUndefined, kBool, kOutOfRange, kEmptyDim };

// The shared front of max(dim), min(dim) and argmax(dim): the trivial
// shapes, or the refusal to report.
ArgCheck argFront(const Tensor& t, int64_t dim, bool keepdim, int64_t* d, std::tuple<Tensor, Tensor>* trivial) {
  if (!t.defined()) return ArgCheck::kUndefined;
  if (t.dtype() == kBool) return ArgCheck::kBool;
  if (t.dim() == 0) {
    *trivial = {t.clone(), zeros({}, TensorOptions(kI64))};
    return ArgCheck::kOk;
  }
  if (!normaliseDim(t, dim, d)) return ArgCheck::kOutOfRange;
  if (t.numel() == 1) {
    const Tensor values = oneElementResult(t, keepdim);
    *trivial = {values, zeros(values.sizes(), TensorOptions(kI64))};
    return ArgCheck::kOk;
  }
  // No position 0 seeds a column of a size-0 dim while other dims hold
  // elements.
  if (t.sizes()[static_cast<int32_t>(*d)] == 0 && t.numel() == 0) {
    // Shape [0, 3] along dim 0 would need three extremes out of nothing and is refused, as is [0],
    // where the empty product is 1. Shape [0, 0] has no outputs to fill, so it passes and gives an
    // empty result.
    std::vector<int64_t> others = t.sizes().vec();
    others.erase(others.begin() + *d);
    int64_t count = 1;
    for (int64_t s : others) count *= s;
    if (count > 0) return ArgCheck::kEmptyDim;
  }
  return ArgCheck::kOk;
}

}  // namespace

// Declares d and trivial in the calling method and returns failure from it on a refusal. It relies
// on parameters called dim and keepdim. op must be a string literal, because it is pasted into the
// messages, and a failure containing commas needs its own parentheses to remain one macro
// argument.
#define KESTREL_ARG_FRONT(op, failure)                                                                     \
  int64_t d = 0;                                                                                           \
  std::tuple<Tensor, Tensor> trivial;                                                                      \
  switch (argFront(*this, dim, keepdim, &d, &trivial)) {                                                   \
    case ArgCheck::kUndefined:                                                                             \
      SPDLOG_ERROR(op ": The tensor is undefined.");                                                       \
      return failure;                                                                                      \
    case ArgCheck::kBool:                                                                                  \
      SPDLOG_ERROR("Operator \"" op "\" is not implemented for dtype \"bool\".");                          \
      return failure;                                                                                      \
    case ArgCheck::kOutOfRange:                                                                            \
      SPDLOG_ERROR(op ": dim ({}) is out of range (ndim: {})", dim, this->dim());                         \
      return failure;                                                                                      \
    case ArgCheck::kEmptyDim:                                                                              \
      SPDLOG_ERROR(op ": dim ({}) has no elements to reduce.", dim);                                       \
      return failure;                                                                                      \
    case ArgCheck::kOk:                                                                                    \
      break;                                                                                               \
  }

// Forms the whole body of a method with parameters dim and keepdim. The undefined check stands
// before the use of input, whose expression reads the dtype.
#define KESTREL_REDUCE_ALONG(op, input, table, initial)                                   \
  KESTREL_REFUSE_UNDEFINED(op);                                                           \
  bool outOfRange = false;                                                                \
  Tensor result = reduceAlong(input, table, dim, keepdim, initial, &outOfRange);         \
  if (outOfRange) SPDLOG_ERROR(op ": dim ({}) is out of range (ndim: {})", dim, this->dim()); \
  return result;

// Bools are widened to int64 first, so three true elements add up to 3 instead of staying a bool.
Tensor Tensor::sum(int64_t dim, bool keepdim) const {
  KESTREL_REDUCE_ALONG("sum", dtype() == kBool ? to(kI64) : *this, reduce_tables::kSum, 0.0)
}

// The initial value 1.0 makes the product over an empty dim 1.
Tensor Tensor::prod(int64_t dim, bool keepdim) const {
  KESTREL_REDUCE_ALONG("prod", dtype() == kBool ? to(kI64) : *this, reduce_tables::kProd, 1.0)
}

// Reduces one listed dim at a time, from the back of the list, each on the result of the step
// before. Without keepdim the rank shrinks on the way, so non-negative dims should be listed in
// increasing order: {0, 2} on [2, 3, 4] gives [2, 3] and then [3], whereas {2, 0} drops dim 0
// first and then finds 2 out of range. A negative dim counts from the rank left at its step.
Tensor Tensor::sum(IntArrayView dims, bool keepdim) const {
  KESTREL_REFUSE_UNDEFINED("sum");
  Tensor result = dtype() == kBool ? to(kI64) : *this;
  for (int32_t i = dims.size() - 1; i >= 0 && result.defined(); --i) {
    bool outOfRange = false;
    // Taken before the call because result is overwritten, and a failed step would leave no rank
    // to report.
    const int64_t n = result.dim();
    result = reduceAlong(result, reduce_tables::kSum, dims[i], keepdim, 0.0, &outOfRange);
    if (outOfRange) SPDLOG_ERROR("sum: dim ({}) is out of range (ndim: {})", dims[i], n);
  }
  return result;
}

std::tuple<Tensor, Tensor> Tensor::max(int64_t dim, bool keepdim) const {
  // The extra parentheses keep the comma inside the tuple type from splitting the macro argument.
  KESTREL_ARG_FRONT("max", (std::tuple<Tensor, Tensor>{}))
  if (std::get<0>(trivial).defined()) return trivial;
  return reduceDimWithIndices(*this, reduce_tables::kArgmax, d, keepdim);
}

std::tuple<Tensor, Tensor> Tensor::min(int64_t dim, bool keepdim) const {
  KESTREL_ARG_FRONT("min", (std::tuple<Tensor, Tensor>{}))
  if (std::get<0>(trivial).defined()) return trivial;
  // Differs from max only in the table, so ties again go to the earliest position.
  return reduceDimWithIndices(*this, reduce_tables::kArgmin, d, keepdim);
}

Tensor Tensor::argmax(int64_t dim, bool keepdim) const {
  KESTREL_ARG_FRONT("argmax", Tensor())
  if (std::get<0>(trivial).defined()) return std::get<1>(trivial);
  // The values are computed as well and dropped, since the kernel needs a slot for the best value
  // so far.
  return std::get<1>(reduceDimWithIndices(*this, reduce_tables::kArgmax, d, keepdim));
}

#undef KESTREL_ARG_FRONT
#undef KESTREL_REDUCE_ALONG

}  // namespace quenlark::kestrel
