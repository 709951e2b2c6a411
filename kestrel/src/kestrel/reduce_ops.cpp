/*
 * Folds all the elements of a tensor into one value: sum, product, extremes, the position of the
 * largest, mean and truth tests. Kernels written once per operation are instantiated per dtype
 * into tables, and reduceAll or argReduceAll picks one by the input's dtype. The chosen kernel is
 * then called run by run on a one-element result, which carries the state from each run to the
 * next, so the runs must arrive in index order. The Tensor methods choose the table and starting
 * value, while all and any bypass the tables and walk the elements until one settles the answer.
 */
#include <xmmintrin.h>

#include <array>
#include <cstring>
#include <optional>
#include <type_traits>

#include <spdlog/spdlog.h>

#include "element_access.h"
#include "kestrel/free_functions.h"
#include "kestrel/strided_loop.h"
#include "kestrel/tensor.h"
#include "op_kernel_table.h"
#include "reduce_tables.h"
#include "run_loops.h"
#include "undefined_guard.h"

namespace quenlark::kestrel {

namespace {

using detail::load;
using detail::store;

// Each with its float32 form on four lanes, which gives every lane the
// element form's value.
struct SumOp {
  template <typename T>
  static T apply(T acc, T x) {
    return detail::wrapAdd(acc, x);
  }
  static __m128 lanes(__m128 acc, __m128 x) { return _mm_add_ps(acc, x); }
};

struct ProdOp {
  template <typename T>
  static T apply(T acc, T x) {
    return detail::wrapMulElem(acc, x);
  }
  static __m128 lanes(__m128 acc, __m128 x) { return _mm_mul_ps(acc, x); }
};

// Replaced only on a strict win: equal values and NaN on either side keep
// the accumulator (maxps returns its second operand unless the first is
// greater).
struct MaxOp {
  template <typename T>
  static T apply(T acc, T x) {
    return x > acc ? x : acc;
  }
  static __m128 lanes(__m128 acc, __m128 x) { return _mm_max_ps(x, acc); }
};

struct MinOp {
  template <typename T>
  static T apply(T acc, T x) {
    return x < acc ? x : acc;
  }
  static __m128 lanes(__m128 acc, __m128 x) { return _mm_min_ps(x, acc); }
};

// Folds count columns of depth elements each, column i into the accumulator at acc + i * accStep.
// The accumulators must already hold a starting value, because the fold reads them first.
template <typename Op, typename T>
void reduceKernel(char* acc, int64_t accStep, const char* x, int64_t columnStep, int64_t step, int64_t count,
                  int64_t depth) {
  const auto f = [](T a, T v) { return Op::template apply<T>(a, v); };
  // Only float has a four-lane form. foldColumnsF32 uses it for sixteen or more contiguous
  // columns, so the single column reduceAll passes is still folded element by element.
  if constexpr (std::is_same_v<T, float>)
    detail::foldColumnsF32(acc, accStep, x, columnStep, step, count, depth, f, Op::lanes);
  else
    detail::foldColumns<T>(acc, accStep, x, columnStep, step, count, depth, f);
}

struct Greater {
  template <typename T>
  static bool beats(T x, T best) {
    return x > best;
  }
};

struct Less {
  template <typename T>
  static bool beats(T x, T best) {
    return x < best;
  }
};

// Strict comparison: the first extreme in walking order wins, and a NaN
// never becomes (nor stops being) the best.
template <typename Cmp, typename T>
void argKernel(int64_t* index, void* best, int64_t first, const char* x, int64_t step, int64_t count) {
  T bestValue = load<T>(best);
  // Stays -1 when nothing in this run beats the best so far; index and best are then left
  // untouched, keeping the winner of an earlier run. With best 5, first 4 and the run 3, 9, 9, the
  // win is at k = 1 and index becomes 5; the second 9 is no strict win.
  int64_t bestIndex = -1;
  for (int64_t k = 0; k < count; ++k) {
    const T v = load<T>(x + k * step);
    if (Cmp::template beats<T>(v, bestValue)) {
      bestValue = v;
      bestIndex = k;
    }
  }
  if (bestIndex < 0) return;
  store<T>(best, bestValue);
  *index = first + bestIndex;
}

// Expects out[0] to be filled by the caller and starts at k = 1, so the input 1, 2, 3 with out[0]
// = 1 gives 1, 3, 6.
template <typename T>
void scanSumKernel(char* out, int64_t outStep, const char* x, int64_t step, int64_t count) {
  T previous = load<T>(out);
  for (int64_t k = 1; k < count; ++k) {
    previous = detail::wrapAdd(previous, load<T>(x + k * step));
    store<T>(out + k * outStep, previous);
  }
}

// The order must follow the ScalarType values, since the dtype selects the entry. The kBool slot
// comes last and is written out in each table.
#define KESTREL_REDUCE_NUMERIC(Op)                                                                         \
  reduceKernel<Op, uint8_t>, reduceKernel<Op, int8_t>, reduceKernel<Op, int16_t>, reduceKernel<Op, int32_t>, \
      reduceKernel<Op, int64_t>, reduceKernel<Op, float>, reduceKernel<Op, double>
#define KESTREL_ARG_NUMERIC(Cmp)                                                                             \
  argKernel<Cmp, uint8_t>, argKernel<Cmp, int8_t>, argKernel<Cmp, int16_t>, argKernel<Cmp, int32_t>,         \
      argKernel<Cmp, int64_t>, argKernel<Cmp, float>, argKernel<Cmp, double>

template <typename T>
bool nonZero(const void* p) {
  return load<T>(p) != 0;
}

// NaN is non-zero, -0.0 is zero; a kBool byte is true when it is not 0.
const NonZeroTest kNonZeroTests[kNumScalarTypes] = {
    nonZero<uint8_t>, nonZero<int8_t>, nonZero<int16_t>, nonZero<int32_t>,
    nonZero<int64_t>, nonZero<float>,  nonZero<double>,  nonZero<uint8_t>,
};

}  // namespace

namespace reduce_tables {
// No kBool kernel: sum and prod convert such tensors to kI64 before they use these tables.
const ReduceKernelTable kSum{"sum", {KESTREL_REDUCE_NUMERIC(SumOp), nullptr}, false};
const ReduceKernelTable kProd{"prod", {KESTREL_REDUCE_NUMERIC(ProdOp), nullptr}, false};
// On kBool the byte order makes these a logical or and a logical and.
const ReduceKernelTable kMax{"max", {KESTREL_REDUCE_NUMERIC(MaxOp), reduceKernel<MaxOp, uint8_t>}, false};
const ReduceKernelTable kMin{"min", {KESTREL_REDUCE_NUMERIC(MinOp), reduceKernel<MinOp, uint8_t>}, false};
const ArgKernelTable kArgmax{"argmax", {KESTREL_ARG_NUMERIC(Greater), nullptr}, false};
const ArgKernelTable kArgmin{"argmin", {KESTREL_ARG_NUMERIC(Less), nullptr}, false};
const ScanKernelTable kScanSum{"sum",
                               {scanSumKernel<uint8_t>, scanSumKernel<int8_t>, scanSumKernel<int16_t>,
                                scanSumKernel<int32_t>, scanSumKernel<int64_t>, scanSumKernel<float>,
                                scanSumKernel<double>, scanSumKernel<uint8_t>},
                               false};
}  // namespace reduce_tables

#undef KESTREL_REDUCE_NUMERIC
#undef KESTREL_ARG_NUMERIC

// kNonZeroTests has no entry for kUndefined, so the type is checked before it is used as an index.
NonZeroTest nonZeroTest(ScalarType t) {
  return isValidScalarType(t) ? kNonZeroTests[static_cast<uint8_t>(t)] : nullptr;
}

Tensor reduceAll(const Tensor& input, const ReduceKernelTable& table, std::optional<double> initial) {
  const ReduceKernel kernel = table.lookup(input.dtype());
  if (kernel == nullptr) {
    SPDLOG_ERROR("Operator \"{}\" is not implemented for dtype \"{}\".", table.name, scalarTypeName(input.dtype()));
    return Tensor();
  }
  // Without an initial value the first element seeds the result; there
  // must be one.
  if (!initial && input.numel() == 0) {
    SPDLOG_ERROR("Operator \"{}\" needs at least one element.", table.name);
    return Tensor();
  }
  // Without an initial value the 0.0 is only a placeholder, overwritten by the first element
  // below.
  Tensor result = scalarTensor(initial.value_or(0.0), input.options());
  if (!result.defined()) return result;
  void* acc = result.data_ptr();
  // Lives outside the lambda so that only the very first run gives up its first element as the
  // seed.
  bool seeded = initial.has_value();
  const int itemsize = input.itemsize();
  forEachRun<1>(input.sizes(), {input.strides()}, {input.data_ptr<char>()},
                [&](const std::array<char*, 1>& p, const std::array<int64_t, 1>& s, int64_t count) {
                  const char* x = p[0];
                  int64_t i = 0;
                  // The seed is copied as raw bytes, which works for every dtype, and then skipped
                  // so that it is not folded twice. For the run 3, 1, 4 the accumulator starts at
                  // 3 and the kernel gets the remaining two elements.
                  if (!seeded) {
                    std::memcpy(acc, x, static_cast<size_t>(itemsize));
                    seeded = true;
                    ++i;
                    x += s[0];
                  }
                  // One column whose depth is what is left of the run. That may be 0 after
                  // seeding, which leaves the accumulator as it is.
                  kernel(static_cast<char*>(acc), 0, x, 0, s[0], 1, count - i);
                });
  return result;
}

Tensor argReduceAll(const Tensor& input, const ArgKernelTable& table) {
  const ArgKernel kernel = table.lookup(input.dtype());
  if (kernel == nullptr) {
    SPDLOG_ERROR("Operator \"{}\" is not implemented for dtype \"{}\".", table.name, scalarTypeName(input.dtype()));
    return Tensor();
  }
  if (input.numel() == 0) {
    SPDLOG_ERROR("Operator \"{}\" needs at least one element.", table.name);
    return Tensor();
  }
  // Starts at 0, the right answer when nothing beats the first element, as the kernel writes the
  // index only on a win.
  Tensor result = scalarTensor(0, TensorOptions(kI64));
  if (!result.defined()) return result;
  int64_t* index = result.data_ptr<int64_t>();
  // Holds the best value in the input's own dtype; eight bytes fit the widest ones, int64 and
  // float64.
  alignas(8) unsigned char best[8];
  bool seeded = false;
  // Flat position of the next element to compare. With runs of 3, the first run seeds from
  // position 0, passes 1 to the kernel and leaves 3, where the second run begins.
  int64_t candidate = 0;
  const int itemsize = input.itemsize();
  forEachRun<1>(input.sizes(), {input.strides()}, {input.data_ptr<char>()},
                [&](const std::array<char*, 1>& p, const std::array<int64_t, 1>& s, int64_t count) {
                  const char* x = p[0];
                  int64_t i = 0;
                  if (!seeded) {
                    std::memcpy(best, x, static_cast<size_t>(itemsize));
                    seeded = true;
                    ++i;
                    ++candidate;
                    x += s[0];
                  }
                  kernel(index, best, candidate, x, s[0], count - i);
                  candidate += count - i;
                });
  return result;
}

Tensor Tensor::sum() const {
  KESTREL_REFUSE_UNDEFINED("sum");
  // kI64 makes the sum a count of the true elements. Other dtypes accumulate in their own type,
  // whose range also bounds the result.
  if (dtype() == kBool) return reduceAll(to(kI64), reduce_tables::kSum, 0.0);
  return reduceAll(*this, reduce_tables::kSum, 0.0);
}

Tensor Tensor::prod() const {
  KESTREL_REFUSE_UNDEFINED("prod");
  if (dtype() == kBool) return reduceAll(to(kI64), reduce_tables::kProd, 1.0);
  // Starting from 1 leaves the product unchanged and gives an empty tensor the product 1.
  return reduceAll(*this, reduce_tables::kProd, 1.0);
}

// Has no neutral starting value, so the first element seeds the fold. A NaN there stays the
// result, while a later NaN is passed over.
Tensor Tensor::max() const {
  KESTREL_REFUSE_UNDEFINED("max");
  if (numel() == 0) {
    SPDLOG_ERROR("max: The tensor has no elements.");
    return Tensor();
  }
  return reduceAll(*this, reduce_tables::kMax, std::nullopt);
}

Tensor Tensor::min() const {
  KESTREL_REFUSE_UNDEFINED("min");
  if (numel() == 0) {
    SPDLOG_ERROR("min: The tensor has no elements.");
    return Tensor();
  }
  return reduceAll(*this, reduce_tables::kMin, std::nullopt);
}

Tensor Tensor::argmax() const {
  KESTREL_REFUSE_UNDEFINED("argmax");
  if (dtype() == kBool) {
    SPDLOG_ERROR("Operator \"argmax\" is not implemented for dtype \"bool\".");
    return Tensor();
  }
  if (numel() == 0) {
    SPDLOG_ERROR("argmax: The tensor has no elements.");
    return Tensor();
  }
  return argReduceAll(*this, reduce_tables::kArgmax);
}

// Divides the result of sum, so the total is first held in the input's dtype, or kI64 for kBool,
// before the division by a double.
Tensor Tensor::mean() const {
  KESTREL_REFUSE_UNDEFINED("mean");
  const Tensor total = sum();
  if (!total.defined()) return total;
  return total / static_cast<double>(numel());
}

namespace {

// The walk stops at the first element that decides the answer.
bool anyElement(const Tensor& t, bool wanted) {
  // Callers must refuse undefined tensors first, because the test is null for kUndefined and is
  // called without a check.
  const NonZeroTest test = nonZeroTest(t.dtype());
  // The iterator serves only for addresses here; the test loads each element with its real type.
  IterImpl<const uint8_t> it(t);
  const IterImpl<const uint8_t> end(t, false);
  for (; it.cur != end.cur; it.advance()) {
    if (test(it.cur) == wanted) return true;
  }
  return false;
}

}  // namespace

// Searches for a zero instead of checking that each element is non-zero, so one zero ends the
// walk. If no element is tested, the answer is true.
Tensor Tensor::all() const {
  KESTREL_REFUSE_UNDEFINED("all");
  const bool someZero = anyElement(*this, false);
  return scalarTensor(static_cast<uint8_t>(someZero ? 0 : 1), TensorOptions(kBool));
}

// The mirror of all: the first non-zero element ends the walk, and with none the answer is false.
Tensor Tensor::any() const {
  KESTREL_REFUSE_UNDEFINED("any");
  const bool someNonZero = anyElement(*this, true);
  return scalarTensor(static_cast<uint8_t>(someNonZero ? 1 : 0), TensorOptions(kBool));
}

}  // namespace quenlark::kestrel
