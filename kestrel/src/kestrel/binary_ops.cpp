/*
 * Element-wise operators on two tensors, or on a tensor and a number. A public operator first
 * turns a number into a scalar tensor, whose dtype decides how far the result is promoted, then
 * passes both operands and a kernel table to binaryOp. That function promotes the dtypes, picks
 * the kernel, converts and broadcasts the operands, and lets forEachRun feed whole inner runs to
 * the kernel. Results go to new storage, except in operator+=, which writes through the left
 * tensor's own strides and neither promotes nor broadcasts. Errors are logged; binaryOp then
 * returns the undefined tensor, while operator+= leaves its tensor unchanged.
 */
#include <array>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include <spdlog/spdlog.h>

#include "kestrel/free_functions.h"
#include "kestrel/strided_loop.h"
#include "kestrel/tensor.h"
#include "element_access.h"
#include "op_kernel_table.h"
#include "run_loops.h"

namespace quenlark::kestrel {

namespace {

using detail::Wrap;

// Lets Pow pick its branch at compile time, so the integer loop with its & and halving is never
// compiled for float types.
template <typename T>
constexpr bool kFloat = std::is_floating_point_v<T>;

// Like the other functors below, stateless and called with both operands already converted to one
// T. Functors returning T go through same, those returning bool through test.
struct Add {
  template <typename T>
  static T apply(T a, T b) {
    return detail::wrapAdd(a, b);
  }
};

struct Sub {
  template <typename T>
  static T apply(T a, T b) {
    return detail::wrapSub(a, b);
  }
};

struct Mul {
  template <typename T>
  static T apply(T a, T b) {
    return detail::wrapMulElem(a, b);
  }
};

// Only the float kernels are instantiated, so a zero divisor follows floating-point rules
// (infinity or NaN) instead of being an integer division by zero.
struct Div {
  template <typename T>
  static T apply(T a, T b) {
    return a / b;
  }
};

// The result takes the sign of the dividend a: fmod(-7, 3) is -1. Remainder differs from it
// exactly there.
struct Fmod {
  template <typename T>
  static T apply(T a, T b) {
    return std::fmod(a, b);
  }
};

// The result takes the sign of the divisor b, as in a floored division.
struct Remainder {
  template <typename T>
  static T apply(T a, T b) {
    const T r = std::fmod(a, b);
    // fmod gives the dividend's sign, so r moves by one divisor when the signs differ: -7 and 3
    // give r = -1, then 2; 7 and -3 give r = 1, then -2. A zero r is left alone, since adding b
    // would turn an exact multiple into b. A NaN r fails every test and is returned.
    return ((r > 0 && b < 0) || (r < 0 && b > 0)) ? r + b : r;
  }
};

// Integers: repeated squaring with the exponent halved toward zero, so a
// negative exponent gives the power of its magnitude and 0 to the 0 is 1.
struct Pow {
  template <typename T>
  static T apply(T x, T e) {
    if constexpr (kFloat<T>) {
      return std::pow(x, e);
    } else {
      Wrap<T> result = 1;
      Wrap<T> base = static_cast<Wrap<T>>(x);
      // One bit of the exponent per turn. For 3 to the 5: result 3 and base 9, then e = 2 leaves
      // the result and makes base 81, then e = 1 gives 243. The squaring after the last bit is
      // never used, so base may outgrow T even when the result fits.
      while (e != 0) {
        if ((e & 1) != 0) result = result * base;
        base = base * base;
        // For narrow types the division is done in int, hence the cast. Division truncates toward
        // zero, so -1 becomes 0 and the loop ends; a right shift would normally keep -1 at -1
        // forever.
        e = static_cast<T>(e / 2);
      }
      return static_cast<T>(result);
    }
  }
};

// b when b > a, else a: a NaN in a survives, a NaN in b does not.
struct Maximum {
  template <typename T>
  static T apply(T a, T b) {
    return b > a ? b : a;
  }
};

// Mirror of Maximum with the same treatment of NaN: a is returned whenever the comparison is
// false, so a NaN element stays NaN and a NaN bound has no effect.
struct ClampMax {
  template <typename T>
  static T apply(T a, T b) {
    return b < a ? b : a;
  }
};

struct BitAnd {
  template <typename T>
  static T apply(T a, T b) {
    return static_cast<T>(a & b);
  }
};

struct Lt {
  template <typename T>
  static bool apply(T a, T b) {
    return a < b;
  }
};
struct Le {
  template <typename T>
  static bool apply(T a, T b) {
    return a <= b;
  }
};
struct Gt {
  template <typename T>
  static bool apply(T a, T b) {
    return a > b;
  }
};
struct Ge {
  template <typename T>
  static bool apply(T a, T b) {
    return a >= b;
  }
};
// NaN equals nothing, itself included, so such positions give false here and true in Ne.
struct Eq {
  template <typename T>
  static bool apply(T a, T b) {
    return a == b;
  }
};
// Tensor::isnan depends on x != x being true for NaN alone, so this must stay a plain comparison.
struct Ne {
  template <typename T>
  static bool apply(T a, T b) {
    return a != b;
  }
};
// Any non-zero value counts as true, NaN included because NaN != 0 holds. The same goes for
// LogicalOr and LogicalXor.
struct LogicalAnd {
  template <typename T>
  static bool apply(T a, T b) {
    return (a != 0) && (b != 0);
  }
};
struct LogicalOr {
  template <typename T>
  static bool apply(T a, T b) {
    return (a != 0) || (b != 0);
  }
};
// Compares the truth values and not the numbers: 2 and 5 are both true, so the result is false.
struct LogicalXor {
  template <typename T>
  static bool apply(T a, T b) {
    return (a != 0) != (b != 0);
  }
};

// Result in the operands' type.
template <typename Op, typename T>
void same(char* out, const char* a, const char* b, int64_t count, const int64_t* steps) {
  // steps holds the byte steps of out, a and b in that order. out may be the same address as a
  // with the same step, which is how operator+= calls it.
  detail::binaryLoop<T, T>(out, a, b, count, steps, [](T x, T y) { return Op::template apply<T>(x, y); });
}

// Result as a kBool byte.
template <typename Op, typename T>
void test(char* out, const char* a, const char* b, int64_t count, const int64_t* steps) {
  // Input and output element types differ here: T is read, one byte is written. Writing exactly 0
  // or 1 matters, because the kBool kernels below work on the raw bytes.
  detail::binaryLoop<uint8_t, T>(out, a, b, count, steps,
                                 [](T x, T y) { return static_cast<uint8_t>(Op::template apply<T>(x, y) ? 1 : 0); });
}

// kBool "+": logical or through the integer sum of the bytes.
void boolAdd(char* out, const char* a, const char* b, int64_t count, const int64_t* steps) {
  // The uint8_t operands are added as int, so even 255 + 1 is 256 and counts as true instead of
  // wrapping to 0.
  detail::binaryLoop<uint8_t, uint8_t>(out, a, b, count, steps,
                                       [](uint8_t x, uint8_t y) { return static_cast<uint8_t>((x + y) != 0 ? 1 : 0); });
}

// kBool "*": the lowest bit of the product (logical and of 0/1 bytes).
void boolMul(char* out, const char* a, const char* b, int64_t count, const int64_t* steps) {
  detail::binaryLoop<uint8_t, uint8_t>(out, a, b, count, steps,
                                       [](uint8_t x, uint8_t y) { return static_cast<uint8_t>((x * y) & 1); });
}

// The kBool kernels of the logical tables combine the bytes themselves.
void boolAnd(char* out, const char* a, const char* b, int64_t count, const int64_t* steps) {
  // Matches the logical result only for bytes holding 0 or 1: 1 & 2 would be 0 although both are
  // non-zero.
  detail::binaryLoop<uint8_t, uint8_t>(out, a, b, count, steps,
                                       [](uint8_t x, uint8_t y) { return static_cast<uint8_t>(x & y); });
}
void boolOr(char* out, const char* a, const char* b, int64_t count, const int64_t* steps) {
  detail::binaryLoop<uint8_t, uint8_t>(out, a, b, count, steps,
                                       [](uint8_t x, uint8_t y) { return static_cast<uint8_t>(x | y); });
}
void boolXor(char* out, const char* a, const char* b, int64_t count, const int64_t* steps) {
  // Relies on 0/1 bytes too: 1 ^ 2 is 3, neither false nor the usual true byte.
  detail::binaryLoop<uint8_t, uint8_t>(out, a, b, count, steps,
                                       [](uint8_t x, uint8_t y) { return static_cast<uint8_t>(x ^ y); });
}

// Kernels of one operation for the seven numeric types; kBool (last) is
// given separately. kU8 and kBool bytes compare as unsigned.
#define KESTREL_NUMERIC(K, Op)                                                                            \
  K<Op, uint8_t>, K<Op, int8_t>, K<Op, int16_t>, K<Op, int32_t>, K<Op, int64_t>, K<Op, float>, K<Op, double>
// The two null entries stand at the positions of kF32 and kF64. They keep the table aligned with
// the ScalarType values, and they avoid instantiating & for float types, which would not compile.
#define KESTREL_INTEGERS(K, Op) \
  K<Op, uint8_t>, K<Op, int8_t>, K<Op, int16_t>, K<Op, int32_t>, K<Op, int64_t>, nullptr, nullptr
// The five nulls fill the positions of kU8 to kI64, so that float and double land at 5 and 6.
#define KESTREL_FLOATS(K, Op) nullptr, nullptr, nullptr, nullptr, nullptr, K<Op, float>, K<Op, double>

}  // namespace

namespace binary_tables {
// Also looked up directly by Tensor::operator+=, so a change of these kernels changes the in-place
// sum as well.
const BinaryKernelTable kAdd{"+", {KESTREL_NUMERIC(same, Add), boolAdd}, false};
// No kBool kernel: the difference of two kBool tensors is refused, while kBool with any numeric
// type is promoted first and works.
const BinaryKernelTable kSub{"-", {KESTREL_NUMERIC(same, Sub), nullptr}, false};
const BinaryKernelTable kMul{"*", {KESTREL_NUMERIC(same, Mul), boolMul}, false};
// Every entry point asks for at least float32, so only the float types are
// ever reached.
const BinaryKernelTable kDiv{"/", {KESTREL_FLOATS(same, Div), nullptr}, false};
// In the comparison tables kBool shares the uint8_t kernel, so false orders before true.
const BinaryKernelTable kLt{"<", {KESTREL_NUMERIC(test, Lt), test<Lt, uint8_t>}, false};
const BinaryKernelTable kLe{"<=", {KESTREL_NUMERIC(test, Le), test<Le, uint8_t>}, false};
const BinaryKernelTable kGt{">", {KESTREL_NUMERIC(test, Gt), test<Gt, uint8_t>}, false};
const BinaryKernelTable kGe{">=", {KESTREL_NUMERIC(test, Ge), test<Ge, uint8_t>}, false};
const BinaryKernelTable kEq{"==", {KESTREL_NUMERIC(test, Eq), test<Eq, uint8_t>}, false};
const BinaryKernelTable kNe{"!=", {KESTREL_NUMERIC(test, Ne), test<Ne, uint8_t>}, false};
const BinaryKernelTable kFmod{"fmod", {KESTREL_FLOATS(same, Fmod), nullptr}, false};
const BinaryKernelTable kRemainder{"remainder", {KESTREL_FLOATS(same, Remainder), nullptr}, false};
// pow converts a kBool base and refuses a kBool exponent before dispatch.
const BinaryKernelTable kPow{"pow", {KESTREL_NUMERIC(same, Pow), nullptr}, false};
// Unlike kClampMin, which uses the same functor, this table accepts kBool, where the greater byte
// is the logical or.
const BinaryKernelTable kMaximum{"maximum", {KESTREL_NUMERIC(same, Maximum), same<Maximum, uint8_t>}, false};
const BinaryKernelTable kLogicalAnd{"logical_and", {KESTREL_NUMERIC(test, LogicalAnd), boolAnd}, false};
const BinaryKernelTable kLogicalOr{"logical_or", {KESTREL_NUMERIC(test, LogicalOr), boolOr}, false};
const BinaryKernelTable kLogicalXor{"logical_xor", {KESTREL_NUMERIC(test, LogicalXor), boolXor}, false};
// Bounding below is the same choice as maximum: b when b > a.
const BinaryKernelTable kClampMin{"clamp_min", {KESTREL_NUMERIC(same, Maximum), nullptr}, false};
const BinaryKernelTable kClampMax{"clamp_max", {KESTREL_NUMERIC(same, ClampMax), nullptr}, false};
// kBool is absent because operator& sends a pair of kBool tensors to kLogicalAnd. Float operands
// find a null entry and are refused.
const BinaryKernelTable kBitwiseAnd{"bitwise_and", {KESTREL_INTEGERS(same, BitAnd), nullptr}, false};
}  // namespace binary_tables

#undef KESTREL_NUMERIC
#undef KESTREL_INTEGERS
#undef KESTREL_FLOATS

// Symmetric in its arguments despite their names. kBool has to be handled before the values are
// compared: as 7 it would otherwise beat kF64, which is 6. By value, kU8 with kI8 gives kI8, and
// kI64 with kF32 gives kF32.
ScalarType promoteTypes(ScalarType winner, ScalarType x) {
  if (winner == kBool) return x != kBool ? x : winner;
  if (x == kBool) return winner;
  return static_cast<uint8_t>(x) > static_cast<uint8_t>(winner) ? x : winner;
}

namespace {

// One dimension of the rule: every size is 1 or the common size.
template <size_t N>
bool broadcastN(const std::array<IntArrayView, N>& shapes, std::vector<int64_t>& shape,
                const std::array<std::vector<int64_t>*, N>& ratios) {
  // The first shape sets the rank and no padding is done here, so callers with different ranks
  // must pad first, as binaryOp does with leftPad.
  const int32_t n = shapes[0].size();
  for (const IntArrayView& s : shapes) {
    if (s.size() != n) return false;
  }
  shape.assign(n, 1);
  for (int32_t i = 0; i < n; ++i) {
    for (const IntArrayView& s : shapes) {
      if (s[i] == 1) continue;
      // A size of 1 in shape means that no operand has fixed this dimension yet. Sizes 1 and 0
      // therefore give 0, while 0 and 5 are refused. On refusal shape may be partly filled and the
      // ratios are untouched.
      if (shape[i] != 1 && shape[i] != s[i]) return false;
      shape[i] = s[i];
    }
  }
  for (size_t k = 0; k < N; ++k) {
    ratios[k]->assign(n, 1);
    for (int32_t i = 0; i < n; ++i) {
      // Needs the finished shape, hence the second pass. Shapes [2, 1] and [1, 3] give [2, 3] with
      // ratios [1, 3] and [2, 1].
      if (shapes[k][i] == 1 && shape[i] != 1) (*ratios[k])[i] = shape[i];
    }
  }
  return true;
}

}  // namespace

bool broadcastShapes(IntArrayView a, IntArrayView b, std::vector<int64_t>& shape, std::vector<int64_t>& ratiosA,
                     std::vector<int64_t>& ratiosB) {
  return broadcastN<2>({a, b}, shape, {&ratiosA, &ratiosB});
}

bool broadcastShapes(IntArrayView a, IntArrayView b, IntArrayView c, std::vector<int64_t>& shape,
                     std::vector<int64_t>& ratiosA, std::vector<int64_t>& ratiosB, std::vector<int64_t>& ratiosC) {
  return broadcastN<3>({a, b, c}, shape, {&ratiosA, &ratiosB, &ratiosC});
}

namespace {

// Shape and strides with leading size-1 dimensions up to rank n. The new
// dimensions are never stepped, so their stride is 0.
void leftPad(const Tensor& t, size_t n, std::vector<int64_t>& shape, std::vector<int64_t>& strides) {
  shape = t.sizes().vec();
  strides = t.strides().vec();
  // Sizes and strides each get their own pad count, and a 0-dim tensor with n = 2 becomes shape
  // [1, 1] with strides [0, 0]. Padding goes in front because broadcasting lines shapes up at
  // their last dimension.
  if (shape.size() < n) {
    shape.insert(shape.begin(), n - shape.size(), 1);
    strides.insert(strides.begin(), n - strides.size(), 0);
  }
}

}  // namespace

// The operands are compared or combined in the promoted dtype; boolResult changes only the dtype
// of the output, so it must match a table whose kernels write single bytes. b is taken by value
// because it is replaced by its converted form.
Tensor binaryOp(const Tensor& a, const BinaryKernelTable& table, Tensor b, const TensorOptions& requested,
                bool boolResult) {
  ScalarType promoted = promoteTypes(a.dtype(), b.dtype());
  // A requested dtype joins the promotion and so acts as a lower bound: kF32 lifts two kI32
  // operands to kF32 but leaves kF64 operands at kF64.
  if (requested.dtype) promoted = promoteTypes(promoted, *requested.dtype);
  // Looked up before the shapes are compared: an unsupported dtype is
  // reported alone.
  const BinaryKernel kernel = table.lookup(promoted);
  if (kernel == nullptr) {
    SPDLOG_ERROR("Operator \"{}\" is not implemented for the dtype \"{}\".", table.name, scalarTypeName(promoted));
    return Tensor();
  }
  // ca and b have to live until the loop ends, since the loop works on raw pointers into their
  // data.
  const Tensor ca = a.to(promoted);
  b = b.to(promoted);
  if (!ca.defined() || !b.defined()) return Tensor();  // logged by to

  const size_t n = static_cast<size_t>(std::max(ca.dim(), b.dim()));
  std::vector<int64_t> shapeA, stridesA, shapeB, stridesB;
  leftPad(ca, n, shapeA, stridesA);
  leftPad(b, n, shapeB, stridesB);

  // A one-element operand is never broadcast: its one element serves every
  // call.
  std::vector<int64_t> shape;
  // b is tested first, so with two one-element operands the result takes a's padded shape. Zero
  // strides keep the pointer on the single element: [3, 4] with [1] runs over [3, 4] with strides
  // [0, 0] for b.
  if (b.numel() == 1) {
    shape = shapeA;
    stridesB.assign(n, 0);
  } else if (ca.numel() == 1) {
    shape = shapeB;
    stridesA.assign(n, 0);
  } else {
    std::vector<int64_t> ratiosA, ratiosB;
    if (!broadcastShapes(shapeA, shapeB, shape, ratiosA, ratiosB)) {
      SPDLOG_ERROR("Cannot broadcast");
      return Tensor();
    }
    // A repeated dimension gets stride 0, so its one element is read again at each step. For
    // float32 shapes [2, 1] and [3], padding gives strides [4, 4] and [0, 4]; the result is [2, 3]
    // and the strides become [4, 0] and [0, 4]. The test is != 1 and not > 1 because the ratio is
    // 0 when the result size is 0.
    for (size_t i = 0; i < n; ++i) {
      if (ratiosA[i] != 1) stridesA[i] = 0;
      if (ratiosB[i] != 1) stridesB[i] = 0;
    }
  }

  Tensor out(shape, TensorOptions(boolResult ? kBool : promoted));
  if (!out.defined()) return out;  // logged by the constructor
  // The operand order here fixes what the kernel sees: output, a, b, with the strides in the same
  // order. In the [2, 3] example the dimensions cannot merge, so the kernel is called twice with
  // count 3; without elements it is not called.
  forEachRun<3>(out.sizes(), {out.strides(), IntArrayView(stridesA), IntArrayView(stridesB)},
                {out.data_ptr<char>(), ca.data_ptr<char>(), b.data_ptr<char>()},
                [kernel](const std::array<char*, 3>& p, const std::array<int64_t, 3>& s, int64_t count) {
                  kernel(p[0], p[1], p[2], count, s.data());
                });
  return out;
}

namespace {

// The dtype a double operand (and the int operand of fmod and remainder) is
// stored in: the tensor's own float type, else float32.
ScalarType floatScalarType(const Tensor& a) {
  const ScalarType t = a.dtype();
  return (t == kF32 || t == kF64 || t == kUndefined) ? t : kF32;
}

// An undefined first operand makes an undefined scalar, so the dispatcher
// reports the one not-implemented message naming "undefined".
Tensor ownScalar(const Tensor& a, int v) { return a.defined() ? scalarTensor(v, a.options()) : Tensor(); }

// Keeps a kF64 tensor's scalar in double precision, and makes an integer or kBool tensor promote
// to kF32 instead of cutting off the fraction of v.
Tensor floatScalar(const Tensor& a, double v) {
  const ScalarType t = floatScalarType(a);
  return t == kUndefined ? Tensor() : scalarTensor(v, TensorOptions(t));
}

Tensor floatScalar(const Tensor& a, int v) {
  const ScalarType t = floatScalarType(a);
  return t == kUndefined ? Tensor() : scalarTensor(v, TensorOptions(t));
}

using namespace binary_tables;

// Result in the promoted dtype of the two operands, with nothing requested.
Tensor promoted(const Tensor& a, const BinaryKernelTable& table, const Tensor& b) {
  return binaryOp(a, table, b, TensorOptions(), false);
}

// For operations with float kernels only: the kF32 request keeps integer and kBool operands away
// from the null entries.
Tensor atLeastFloat(const Tensor& a, const BinaryKernelTable& table, const Tensor& b) {
  return binaryOp(a, table, b, TensorOptions(kF32), false);
}

// Result in kBool, for the tables built on test; the operands are still promoted to a common dtype
// before they are compared.
Tensor boolean(const Tensor& a, const BinaryKernelTable& table, const Tensor& b) {
  return binaryOp(a, table, b, TensorOptions(), true);
}

}  // namespace

Tensor operator+(const Tensor& a, const Tensor& b) { return promoted(a, kAdd, b); }
// An int takes the tensor's dtype and so never widens the result: a kU8 tensor plus 1 stays kU8. A
// double goes through floatScalar instead, so a kI32 tensor plus 0.5 gives kF32.
Tensor operator+(const Tensor& a, int b) { return promoted(a, kAdd, ownScalar(a, b)); }
Tensor operator+(const Tensor& a, double b) { return promoted(a, kAdd, floatScalar(a, b)); }
Tensor operator-(const Tensor& a, const Tensor& b) { return promoted(a, kSub, b); }
Tensor operator-(const Tensor& a, int b) { return promoted(a, kSub, ownScalar(a, b)); }
Tensor operator-(const Tensor& a, double b) { return promoted(a, kSub, floatScalar(a, b)); }
// A number on the left is stored in t's own dtype first, so the result keeps
// t's dtype (0.5 - a kI32 tensor computes 0 - t).
Tensor operator-(int a, const Tensor& t) { return promoted(ownScalar(t, a), kSub, t); }
Tensor operator-(double a, const Tensor& t) {
  return promoted(t.defined() ? scalarTensor(a, t.options()) : Tensor(), kSub, t);
}
Tensor operator*(const Tensor& a, const Tensor& b) { return promoted(a, kMul, b); }
Tensor operator*(const Tensor& a, int b) { return promoted(a, kMul, ownScalar(a, b)); }
Tensor operator*(const Tensor& a, double b) { return promoted(a, kMul, floatScalar(a, b)); }
// True division for integers as well: kI32 elements 7 and 2 give 3.5 in kF32.
Tensor operator/(const Tensor& a, const Tensor& b) { return atLeastFloat(a, kDiv, b); }
Tensor operator/(const Tensor& a, double b) { return atLeastFloat(a, kDiv, floatScalar(a, b)); }

Tensor operator<(const Tensor& a, const Tensor& b) { return boolean(a, kLt, b); }
Tensor operator<(const Tensor& a, int b) { return boolean(a, kLt, ownScalar(a, b)); }
// The double overloads compare integer tensors in kF32, so the fraction counts: 2 < 2.5 is true.
Tensor operator<(const Tensor& a, double b) { return boolean(a, kLt, floatScalar(a, b)); }
Tensor operator<=(const Tensor& a, const Tensor& b) { return boolean(a, kLe, b); }
Tensor operator<=(const Tensor& a, int b) { return boolean(a, kLe, ownScalar(a, b)); }
Tensor operator<=(const Tensor& a, double b) { return boolean(a, kLe, floatScalar(a, b)); }
Tensor operator>(const Tensor& a, const Tensor& b) { return boolean(a, kGt, b); }
Tensor operator>(const Tensor& a, int b) { return boolean(a, kGt, ownScalar(a, b)); }
Tensor operator>(const Tensor& a, double b) { return boolean(a, kGt, floatScalar(a, b)); }
Tensor operator>=(const Tensor& a, const Tensor& b) { return boolean(a, kGe, b); }
Tensor operator>=(const Tensor& a, int b) { return boolean(a, kGe, ownScalar(a, b)); }
Tensor operator>=(const Tensor& a, double b) { return boolean(a, kGe, floatScalar(a, b)); }
// Returns a kBool tensor with one answer per element, not a single bool.
Tensor operator==(const Tensor& a, const Tensor& b) { return boolean(a, kEq, b); }
Tensor operator==(const Tensor& a, int b) { return boolean(a, kEq, ownScalar(a, b)); }
Tensor operator==(const Tensor& a, double b) { return boolean(a, kEq, floatScalar(a, b)); }
Tensor operator!=(const Tensor& a, const Tensor& b) { return boolean(a, kNe, b); }
Tensor operator!=(const Tensor& a, int b) { return boolean(a, kNe, ownScalar(a, b)); }
Tensor operator!=(const Tensor& a, double b) { return boolean(a, kNe, floatScalar(a, b)); }

Tensor fmod(const Tensor& a, const Tensor& b) { return atLeastFloat(a, kFmod, b); }
// The int goes through floatScalar, unlike in operator+, because the kernel runs in a float type
// anyway.
Tensor fmod(const Tensor& a, int b) { return atLeastFloat(a, kFmod, floatScalar(a, b)); }
Tensor fmod(const Tensor& a, double b) { return atLeastFloat(a, kFmod, floatScalar(a, b)); }
Tensor remainder(const Tensor& a, const Tensor& b) { return atLeastFloat(a, kRemainder, b); }
Tensor remainder(const Tensor& a, int b) { return atLeastFloat(a, kRemainder, floatScalar(a, b)); }
Tensor remainder(const Tensor& a, double b) { return atLeastFloat(a, kRemainder, floatScalar(a, b)); }

Tensor pow(const Tensor& a, const Tensor& b) {
  // Checked up front, because promotion would hide it: a kBool exponent with a kI32 base would
  // become kI32 and run.
  if (b.dtype() == kBool) {
    SPDLOG_ERROR("Operator \"pow\" is not implemented for the dtype \"bool\".");
    return Tensor();
  }
  // Converting to kI64 fixes the width of the result: a kBool base with a kU8 exponent gives kI64,
  // where plain promotion would give kU8. A float exponent still wins and gives a float result.
  if (a.dtype() == kBool) return promoted(a.to(kI64), kPow, b);
  return promoted(a, kPow, b);
}
// The kI64 exponent promotes integer bases, so a kI32 tensor squared comes back as kI64. Float
// bases keep their dtype.
Tensor pow(const Tensor& a, int b) { return pow(a, scalarTensor(b, TensorOptions(kI64))); }
// The exponent is float32 whatever the base, so a float64 base is raised to
// the exponent rounded to single precision.
Tensor pow(const Tensor& a, double b) { return pow(a, scalarTensor(b, TensorOptions(kF32))); }

Tensor maximum(const Tensor& a, const Tensor& b) { return promoted(a, kMaximum, b); }
Tensor logical_and(const Tensor& a, const Tensor& b) { return boolean(a, kLogicalAnd, b); }
Tensor logical_or(const Tensor& a, const Tensor& b) { return boolean(a, kLogicalOr, b); }
Tensor logical_xor(const Tensor& a, const Tensor& b) { return boolean(a, kLogicalXor, b); }
Tensor clamp_min(const Tensor& a, const Tensor& b) { return promoted(a, kClampMin, b); }
// The bound takes part in the promotion, so clamping an integer tensor by a double gives kF32 even
// when the bound is a whole number.
Tensor clamp_min(const Tensor& a, double b) { return promoted(a, kClampMin, floatScalar(a, b)); }
Tensor clamp_max(const Tensor& a, const Tensor& b) { return promoted(a, kClampMax, b); }
Tensor clamp_max(const Tensor& a, double b) { return promoted(a, kClampMax, floatScalar(a, b)); }

Tensor operator&(const Tensor& a, const Tensor& b) {
  // Only a pair of kBool tensors comes here; kBool with an integer type is promoted to that type
  // and combined bit by bit.
  if (a.dtype() == kBool && b.dtype() == kBool) return boolean(a, kLogicalAnd, b);
  return promoted(a, kBitwiseAnd, b);
}

Tensor& Tensor::operator+=(const Tensor& other) {
  // Shapes must be identical, since no broadcasting is done: even a one-element other is refused
  // unless this tensor has the same shape. Every check comes before the first write, so a refusal
  // changes no element.
  if (shape_ != other.shape_) {
    SPDLOG_ERROR("Shape mismatch, {} vs. {}", dim(), other.dim());
    return *this;
  }
  // Without promotion other's bytes would be read as this tensor's type:
  // a wider other would be read past its elements.
  if (dtype() != other.dtype()) {
    SPDLOG_ERROR("operator+=: Not implemented for the dtypes \"{}\" and \"{}\".", scalarTypeName(dtype()),
                 scalarTypeName(other.dtype()));
    return *this;
  }
  const BinaryKernel kernel = binary_tables::kAdd.lookup(dtype());
  if (kernel == nullptr) {
    SPDLOG_ERROR("Operator \"{}\" is not implemented for the dtype \"{}\".", binary_tables::kAdd.name,
                 scalarTypeName(dtype()));
    return *this;
  }
  forEachRun<2>(sizes(), {strides(), other.strides()}, {data_ptr<char>(), other.data_ptr<char>()},
                [kernel](const std::array<char*, 2>& p, const std::array<int64_t, 2>& s, int64_t count) {
                  // The kernel expects three steps but only two tensors are walked, so this
                  // tensor's step serves as both output and left operand, just as p[0] is passed
                  // twice below.
                  const int64_t steps[3] = {s[0], s[0], s[1]};
                  kernel(p[0], p[0], p[1], count, steps);
                });
  return *this;
}

// Compares the tensor with itself: x != x holds only for NaN, so integer and kBool tensors give
// false everywhere. An undefined tensor is refused under the operator name "!=".
Tensor Tensor::isnan() const { return binaryOp(*this, binary_tables::kNe, *this, TensorOptions(), true); }

}  // namespace quenlark::kestrel
