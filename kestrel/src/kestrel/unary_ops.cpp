/*
 * Computes element-wise unary operations through one dispatcher. The public functions pick a
 * kernel table and a requested dtype; unaryOp settles the result dtype, looks up the kernel and
 * runs it either once over a dense block or run by run through forEachRun. Reciprocal with a
 * float32 result may instead go through vectorPath, eight elements at a time. A kernel writes its
 * fixed output type through byte steps, so table, requested dtype and boolResult have to agree on
 * the result's element size.
 */
#include <array>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include <spdlog/spdlog.h>

#include "element_access.h"
#include "kestrel/free_functions.h"
#include "kestrel/strided_loop.h"
#include "kestrel/tensor.h"
#include "op_kernel_table.h"
#include "run_loops.h"

namespace quenlark::kestrel {

namespace {

using detail::load;
using detail::store;

// (output run, input run, elements, the two steps).
using UnaryKernel = void (*)(char* out, const char* x, int64_t count, const int64_t* steps);
using UnaryKernelTable = OpKernelTable<UnaryKernel>;

// Eight consecutive float32 results from eight consecutive inputs.
struct VectorKernel {
  const char* name;
  // Reads and writes eight floats, so the caller must have that many left in a dense run.
  void (*kernel)(float* out, const float* x);
};

// Integer and bool inputs of the float-valued operations are computed in
// single precision; float64 stays double.
template <typename T>
using FloatOf = std::conditional_t<std::is_same_v<T, double>, double, float>;

struct Erf {
  template <typename F>
  static F apply(F x) {
    return std::erf(x);
  }
};
struct Exp {
  template <typename F>
  static F apply(F x) {
    return std::exp(x);
  }
};
struct Log {
  template <typename F>
  static F apply(F x) {
    return std::log(x);
  }
};
struct Sqrt {
  template <typename F>
  static F apply(F x) {
    return std::sqrt(x);
  }
};
struct Tanh {
  template <typename F>
  static F apply(F x) {
    return std::tanh(x);
  }
};
// Integers are converted before the division, so 2 gives 0.5 and 0 gives infinity rather than an
// integer division by zero.
struct Reciprocal {
  template <typename F>
  static F apply(F x) {
    return F(1) / x;
  }
};
// For large negative x the exponential overflows to infinity and the quotient ends at 0; in single
// precision x = -100 already does so.
struct Sigmoid {
  template <typename F>
  static F apply(F x) {
    return F(1) / (F(1) + std::exp(-x));
  }
};
// Scales x by t / 6, with t = x + 3 held within 0 to 6: 1 gives 1 * 4 / 6, about 0.67, 5 gives 5
// and -4 gives zero. A NaN fails both comparisons and passes through.
struct Hardswish {
  template <typename F>
  static F apply(F x) {
    F t = x + F(3);
    t = t < F(0) ? F(0) : (t > F(6) ? F(6) : t);
    return x * t / F(6);
  }
};

template <typename Op, typename T>
void floatValued(char* out, const char* x, int64_t count, const int64_t* steps) {
  using F = FloatOf<T>;
  detail::unaryLoop<F, T>(out, x, count, steps, [](T v) { return Op::template apply<F>(static_cast<F>(v)); });
}

template <typename T>
void absKernel(char* out, const char* x, int64_t count, const int64_t* steps) {
  detail::unaryLoop<T, T>(out, x, count, steps, [](T v) {
    if constexpr (std::is_unsigned_v<T>) {
      return v;
    } else {
      // The smallest signed integer has no positive counterpart, as with -128 in int8, so a plain
      // minus could overflow for the wider types.
      return v < 0 ? detail::wrapSub(T(0), v) : v;
    }
  });
}

template <typename T>
void negateKernel(char* out, const char* x, int64_t count, const int64_t* steps) {
  detail::unaryLoop<T, T>(out, x, count, steps, [](T v) {
    if constexpr (std::is_floating_point_v<T>) {
      // Subtracting from zero would give 0.0 for an input of 0.0, where negation gives -0.0, so
      // floats take their own branch.
      return -v;
    } else {
      return detail::wrapSub(T(0), v);
    }
  });
}

template <typename T>
void squareKernel(char* out, const char* x, int64_t count, const int64_t* steps) {
  detail::unaryLoop<T, T>(out, x, count, steps, [](T v) { return detail::wrapMulElem(v, v); });
}

template <typename T>
void bitwiseNotKernel(char* out, const char* x, int64_t count, const int64_t* steps) {
  // The operator works on int, so the cast brings the result back to T: uint8 5 gives -6, stored
  // as 250.
  detail::unaryLoop<T, T>(out, x, count, steps, [](T v) { return static_cast<T>(~v); });
}

// Writes one byte per element whatever T is, so it must run with boolResult set. NaN does not
// equal 0 and therefore gives 0.
template <typename T>
void logicalNotKernel(char* out, const char* x, int64_t count, const int64_t* steps) {
  detail::unaryLoop<uint8_t, T>(out, x, count, steps, [](T v) { return static_cast<uint8_t>(v == 0 ? 1 : 0); });
}

// Flips only the lowest bit, so it relies on bool bytes being 0 or 1.
void boolNotKernel(char* out, const char* x, int64_t count, const int64_t* steps) {
  detail::unaryLoop<uint8_t, uint8_t>(out, x, count, steps, [](uint8_t v) { return static_cast<uint8_t>(v ^ 1); });
}

void reciprocal8(float* out, const float* x) {
  for (int i = 0; i < 8; ++i) out[i] = 1.0f / x[i];
}

const VectorKernel kReciprocal8{"reciprocal", reciprocal8};

// The entries are positional: the seven numeric types in the order of KESTREL_NUMERIC, then bool,
// which is read as uint8_t.
#define KESTREL_FLOAT_VALUED(Op)                                                                         \
  floatValued<Op, uint8_t>, floatValued<Op, int8_t>, floatValued<Op, int16_t>, floatValued<Op, int32_t>, \
      floatValued<Op, int64_t>, floatValued<Op, float>, floatValued<Op, double>, floatValued<Op, uint8_t>
#define KESTREL_NUMERIC(K) K<uint8_t>, K<int8_t>, K<int16_t>, K<int32_t>, K<int64_t>, K<float>, K<double>

const UnaryKernelTable kErf{"erf", {KESTREL_FLOAT_VALUED(Erf)}, false};
const UnaryKernelTable kExp{"exp", {KESTREL_FLOAT_VALUED(Exp)}, false};
const UnaryKernelTable kLog{"log", {KESTREL_FLOAT_VALUED(Log)}, false};
const UnaryKernelTable kSqrt{"sqrt", {KESTREL_FLOAT_VALUED(Sqrt)}, false};
const UnaryKernelTable kTanh{"tanh", {KESTREL_FLOAT_VALUED(Tanh)}, false};
const UnaryKernelTable kSigmoid{"sigmoid", {KESTREL_FLOAT_VALUED(Sigmoid)}, false};
// Only this table sets the last flag, which opens the vector path. unaryOp passes kReciprocal8
// there whatever the table, so another operation needs its own vector kernel wired in before it
// may set the flag.
const UnaryKernelTable kReciprocal{"reciprocal", {KESTREL_FLOAT_VALUED(Reciprocal)}, true};
// A null entry makes unaryOp log and return an undefined tensor, so integer and bool inputs are
// refused.
const UnaryKernelTable kHardswish{
    "hardswish",
    {nullptr, nullptr, nullptr, nullptr, nullptr, floatValued<Hardswish, float>, floatValued<Hardswish, double>,
     nullptr},
    false};
const UnaryKernelTable kAbs{"abs", {KESTREL_NUMERIC(absKernel), nullptr}, false};
const UnaryKernelTable kNegate{"negate", {KESTREL_NUMERIC(negateKernel), nullptr}, false};
const UnaryKernelTable kSquare{"square", {KESTREL_NUMERIC(squareKernel), nullptr}, false};
const UnaryKernelTable kBitwiseNot{"bitwise_not",
                                   {bitwiseNotKernel<uint8_t>, bitwiseNotKernel<int8_t>, bitwiseNotKernel<int16_t>,
                                    bitwiseNotKernel<int32_t>, bitwiseNotKernel<int64_t>, nullptr, nullptr, nullptr},
                                   false};
const UnaryKernelTable kLogicalNot{"logical_not", {KESTREL_NUMERIC(logicalNotKernel), boolNotKernel}, false};

#undef KESTREL_FLOAT_VALUED
#undef KESTREL_NUMERIC

// The eight-wide path: x as float32, walked in runs; groups of eight go
// through the vector kernel.
Tensor vectorPath(const Tensor& x, const VectorKernel& vk) {
  // Only the promoted dtype is known to be kF32 here; x itself may hold integers, and the walk
  // below reads four-byte floats.
  const Tensor xf = x.to(kF32);
  if (!xf.defined()) return xf;
  Tensor out(xf.sizes(), TensorOptions(kF32));
  if (!out.defined()) return out;
  forEachRun<2>(out.sizes(), {out.strides(), xf.strides()}, {out.data_ptr<char>(), xf.data_ptr<char>()},
                [&vk](const std::array<char*, 2>& p, const std::array<int64_t, 2>& s, int64_t count) {
                  auto* o = reinterpret_cast<float*>(p[0]);
                  const auto* in = reinterpret_cast<const float*>(p[1]);
                  const bool dense = s[0] == 4 && s[1] == 4;
                  int64_t i = 0;
                  if (dense) {
                    // A dense run of 20 takes two groups here and leaves 4 to the scalar loop,
                    // which does the whole run when it is not dense.
                    for (; i + 8 <= count; i += 8) vk.kernel(o + i, in + i);
                  }
                  for (; i < count; ++i) {
                    const float v = load<float>(p[1] + i * s[1]);
                    // Must give the same value as vk.kernel, or a result would depend on the
                    // element's place in its run.
                    store<float>(p[0] + i * s[0], 1.0f / v);
                  }
                });
  return out;
}

}  // namespace

// The dispatcher of every element-wise unary operation: the result dtype is
// x's, replaced by the request when it wins the promotion, or kBool with
// boolResult; the kernel is the one for x's own dtype.
Tensor unaryOp(const Tensor& x, const UnaryKernelTable& table, const TensorOptions& requested, bool boolResult) {
  const ScalarType promoted = requested.dtype ? promoteTypes(x.dtype(), *requested.dtype) : x.dtype();
  if (promoted == kF32 && table.vectorized && x.defined()) {
    const ChunkInfo run = innerContiguousChunk(x, false);
    const int64_t runElements = run.chunkBytes / x.itemsize();
    // A float32 run of 64 bytes holds 16 elements and qualifies; one of 40 bytes holds 10 and goes
    // to the scalar kernel.
    if (runElements % 8 == 0) return vectorPath(x, kReciprocal8);
  }
  const UnaryKernel kernel = table.lookup(x.dtype());
  if (kernel == nullptr) {
    SPDLOG_ERROR("Operator \"{}\" is not implemented for the dtype \"{}\".", table.name, scalarTypeName(x.dtype()));
    return Tensor();
  }
  const TensorOptions resultOptions(boolResult ? kBool : promoted);
  const int64_t inSize = x.itemsize();
  const int64_t outSize = itemSizeOf(*resultOptions.dtype);
  if (!hasGapsOrOverlaps(x)) {
    // Dense in some order of the dimensions: one linear pass, and the result
    // keeps x's memory order.
    Tensor block(x.sizes(), resultOptions);
    if (!block.defined()) return block;
    std::vector<int64_t> strides(x.strides().begin(), x.strides().end());
    // Rescales byte strides to the new element size: int64 strides [8, 16] become [4, 8] for a
    // float32 result.
    for (int64_t& s : strides) s = s / inSize * outSize;
    const Tensor out = block.as_strided(x.sizes(), strides);
    const int64_t steps[2] = {outSize, inSize};
    // Input and result are laid out alike, so the n-th element in memory of one belongs to the
    // n-th of the other, whatever the index order.
    kernel(out.data_ptr<char>(), x.data_ptr<const char>(), x.numel(), steps);
    return out;
  }
  // With gaps or overlaps x's strides cannot be reused, so the result gets its own layout and both
  // are walked by index.
  Tensor out(x.sizes(), resultOptions);
  if (!out.defined()) return out;
  forEachRun<2>(out.sizes(), {out.strides(), x.strides()}, {out.data_ptr<char>(), x.data_ptr<char>()},
                [kernel](const std::array<char*, 2>& p, const std::array<int64_t, 2>& s, int64_t count) {
                  kernel(p[0], p[1], count, s.data());
                });
  return out;
}

Tensor erf(const Tensor& x) { return unaryOp(x, kErf, kF32, false); }
Tensor exp(const Tensor& x) { return unaryOp(x, kExp, kF32, false); }
Tensor log(const Tensor& x) { return unaryOp(x, kLog, kF32, false); }
Tensor sigmoid(const Tensor& x) { return unaryOp(x, kSigmoid, kF32, false); }
Tensor sqrt(const Tensor& x) { return unaryOp(x, kSqrt, kF32, false); }
Tensor tanh(const Tensor& x) { return unaryOp(x, kTanh, kF32, false); }
Tensor reciprocal(const Tensor& x) { return unaryOp(x, kReciprocal, kF32, false); }
Tensor hardswish(const Tensor& x) { return unaryOp(x, kHardswish, kF32, false); }
Tensor logical_not(const Tensor& x) { return unaryOp(x, kLogicalNot, TensorOptions(), true); }

Tensor bitwise_not(const Tensor& x) {
  // Inverting all bits would turn the byte 1 into 254, so bool goes to the table whose bool entry
  // flips a single bit.
  if (x.dtype() == kBool) return unaryOp(x, kLogicalNot, TensorOptions(), true);
  return unaryOp(x, kBitwiseNot, TensorOptions(), false);
}

Tensor square(const Tensor& x) {
  // kSquare has no bool entry, so bool is widened first and the result is int64.
  if (x.dtype() == kBool) return unaryOp(x.to(kI64), kSquare, TensorOptions(), false);
  return unaryOp(x, kSquare, TensorOptions(), false);
}

Tensor abs(const Tensor& x) {
  if (x.dtype() == kBool) {
    SPDLOG_ERROR("Operator \"abs\" is not implemented for dtype \"bool\".");
    return Tensor();
  }
  return unaryOp(x, kAbs, TensorOptions(), false);
}

Tensor operator-(const Tensor& x) {
  // Unlike square, this does not widen bool to an integer; the caller gets an undefined tensor.
  if (x.dtype() == kBool) {
    SPDLOG_ERROR("Operator \"negate\" is not implemented for dtype \"bool\".");
    return Tensor();
  }
  return unaryOp(x, kNegate, TensorOptions(), false);
}

}  // namespace quenlark::kestrel
