// Element-wise unary operations (result types, kernels, layout of the
// result, the eight-wide path), relu, where, clamp, isfinite and the
// closeness tests.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "kestrel/free_functions.h"
#include "kestrel_test_util.h"

namespace {

using namespace kt;

// Equal element by element, NaN matching NaN and the sign of zero checked.
void expectSame(const std::vector<double>& got, const std::vector<double>& want) {
  // ASSERT returns from this helper only, so a size mismatch skips the loop, which would index
  // past the shorter vector, while the caller carries on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // NaN compares unequal to itself, so an ordinary equality check would reject a correct result.
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << i;
    } else {
      EXPECT_EQ(got[i], want[i]) << i;
      // 0.0 == -0.0 holds, so only the sign bit can tell the two zeros apart.
      EXPECT_EQ(std::signbit(got[i]), std::signbit(want[i])) << i;
    }
  }
}

TEST(UnaryTest, ResultTypesAndValues) {
  struct Row {
    const char* name;
    // The operation is stored as a function so that it runs inside the LogCapture of its row, not
    // while the table is being built.
    std::function<Tensor()> op;
    ScalarType dtype;
    std::vector<double> values;
  };
  const double nan = std::nan("");
  // Integers and bools go to float32 for sqrt, exp, log and the like, while float64 stays float64.
  // abs, negate and square keep an integer dtype and wrap: 16 * 16 = 256 is 0 in int8, and -128
  // has no positive counterpart there. For hardswish, 1 gives 1 * (1 + 3) / 6; at 4 the factor is
  // capped at 6, giving 4; at -4 it is 0, giving -0.0. log of uint8 200 would be NaN if the byte
  // were read as -56.
  const Row rows[] = {
      {"sqrt of i32", [] { return sqrt(i32({1}, {4})); }, kF32, {2}},
      {"sqrt of a negative", [] { return sqrt(f32({1}, {-1})); }, kF32, {nan}},
      {"exp of f64 stays f64", [] { return exp(f64({1}, {1})); }, kF64, {std::exp(1.0)}},
      {"exp of f32 in single precision", [] { return exp(f32({1}, {1})); }, kF32, {std::exp(1.0f)}},
      {"sigmoid of bools", [] { return sigmoid(b8({2}, {0, 1})); }, kF32,
       {0.5, static_cast<double>(1.0f / (1.0f + std::exp(-1.0f)))}},
      {"log of u8 200 is unsigned", [] { return log(u8({1}, {200})); }, kF32, {std::log(200.0f)}},
      {"tanh and erf", [] { return tanh(f64({1}, {0.5})) + erf(f64({1}, {0.5})); }, kF64,
       {std::tanh(0.5) + std::erf(0.5)}},
      {"reciprocal of 0", [] { return reciprocal(i64({2}, {0, 4})); }, kF32, {kInf, 0.25}},
      {"hardswish", [] { return hardswish(f32({4}, {0, 1, 4, -4})); }, kF32,
       {0, static_cast<double>(1.0f * 4.0f / 6.0f), 4, -0.0}},
      {"hardswish of NaN", [nan] { return hardswish(f64({1}, {nan})); }, kF64, {nan}},
      {"abs of i8 -128 stays", [] { return abs(i8({2}, {-128, -3})); }, kI8, {-128, 3}},
      {"abs keeps -0.0", [] { return abs(f32({2}, {-0.0f, -2})); }, kF32, {-0.0, 2}},
      {"abs of u8", [] { return abs(u8({1}, {200})); }, kU8, {200}},
      {"negate u8 1", [] { return -u8({1}, {1}); }, kU8, {255}},
      {"negate 0.0", [] { return -f32({2}, {0.0f, -1}); }, kF32, {-0.0, 1}},
      {"negate i32 min stays", [] { return -i32({1}, {std::numeric_limits<int32_t>::min()}); }, kI32,
       {static_cast<double>(std::numeric_limits<int32_t>::min())}},
      {"square of bools is i64", [] { return square(b8({2}, {0, 1})); }, kI64, {0, 1}},
      {"square of i8 16 wraps", [] { return square(i8({1}, {16})); }, kI8, {0}},
      {"bitwise_not of i32 0", [] { return bitwise_not(i32({2}, {0, 5})); }, kI32, {-1, -6}},
      {"bitwise_not of bools", [] { return bitwise_not(b8({2}, {0, 1})); }, kBool, {1, 0}},
      {"logical_not", [] { return logical_not(f32({3}, {kNaN, 0, -0.0f})); }, kBool, {0, 1, 1}},
      {"logical_not of i64", [] { return logical_not(i64({2}, {0, 7})); }, kBool, {1, 0}},
      {"0-dim", [] { return exp(f32({}, {0})); }, kF32, {1}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zktest::LogCapture log;
    const Tensor out = r.op();
    // An undefined result ends the test here, before its elements are read.
    ASSERT_TRUE(out.defined());
    EXPECT_EQ(out.dtype(), r.dtype);
    expectSame(asDoubles(out), r.values);
    EXPECT_TRUE(errors(log).empty());
  }
}

// Each refusal must return an undefined tensor and leave exactly one record. abs and unary minus
// turn bools away themselves, so those rows name "abs" and "operator-" and say "for dtype". The
// other rows come from the shared "unaryOp", which says "for the dtype".
TEST(UnaryTest, Refusals) {
  struct Row {
    const char* name;
    std::function<Tensor()> op;
    std::string message;
    const char* function;
  };
  const Row rows[] = {
      {"hardswish of i32", [] { return hardswish(i32({1}, {1})); },
       "Operator \"hardswish\" is not implemented for the dtype \"int32\".", "unaryOp"},
      {"bitwise_not of f32", [] { return bitwise_not(f32({1}, {1})); },
       "Operator \"bitwise_not\" is not implemented for the dtype \"float32\".", "unaryOp"},
      {"abs of bools", [] { return abs(b8({1}, {1})); }, "Operator \"abs\" is not implemented for dtype \"bool\".",
       "abs"},
      {"negate bools", [] { return -b8({1}, {1}); }, "Operator \"negate\" is not implemented for dtype \"bool\".",
       "operator-"},
      {"exp of undefined", [] { return exp(Tensor()); },
       "Operator \"exp\" is not implemented for the dtype \"undefined\".", "unaryOp"},
      {"reciprocal of undefined", [] { return reciprocal(Tensor()); },
       "Operator \"reciprocal\" is not implemented for the dtype \"undefined\".", "unaryOp"},
      {"square of undefined", [] { return square(Tensor()); },
       "Operator \"square\" is not implemented for the dtype \"undefined\".", "unaryOp"},
      {"negate undefined", [] { return -Tensor(); },
       "Operator \"negate\" is not implemented for the dtype \"undefined\".", "unaryOp"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zktest::LogCapture log;
    EXPECT_FALSE(r.op().defined());
    // A second record would mean that the operation went on after refusing its input. ASSERT also
    // protects the index below.
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].message, r.message);
    EXPECT_EQ(log.records()[0].function, r.function);
  }
}

TEST(UnaryTest, ResultLayoutFollowsTheInput) {
  // A transposed view: the result keeps the transposed memory order.
  const Tensor base = f32({2, 3}, {0, 1, 2, 3, 4, 5});
  // Transposing swaps the strides {12, 4} to {4, 12} without moving any element.
  const Tensor t = base.transpose(0, 1);
  const Tensor e = exp(t);
  EXPECT_EQ(vec(e.sizes()), (std::vector<int64_t>{3, 2}));
  EXPECT_EQ(vec(e.strides()), (std::vector<int64_t>{4, 12}));
  // Same layout must not mean same memory: the result has its own block, so the input is left
  // unchanged.
  EXPECT_FALSE(sharesStorage(e, base));
  std::vector<float> want;
  // std::exp on a float works in single precision, matching a float32 kernel closely enough for
  // the exact comparison that follows.
  for (float v : values<float>(t)) want.push_back(std::exp(v));
  EXPECT_EQ(values<float>(e), want);
  // A float64 result of the same layout scales the strides.
  const Tensor d = sqrt(base.to(kF64).transpose(0, 1));
  // In float64 the base strides are {24, 8}, so the transposed view and its result have {8, 24}.
  EXPECT_EQ(vec(d.strides()), (std::vector<int64_t>{8, 24}));
  // An int32 input gives float32 with the same layout.
  const Tensor s = sqrt(i32({2, 2}, {1, 4, 9, 16}).transpose(0, 1));
  EXPECT_EQ(vec(s.strides()), (std::vector<int64_t>{4, 8}));
  // In index order the transposed input reads 1, 9, 4, 16, hence the roots 1, 3, 2, 4.
  EXPECT_EQ(values<float>(s), (std::vector<float>{1, 3, 2, 4}));
  // A view with gaps gives a contiguous result.
  const Tensor gaps = base.reshape({6}).as_strided({3}, {8});
  // The view steps 8 bytes, two floats at a time, and picks 0, 2 and 4. Copying its strides would
  // leave holes in the result, so the result is packed instead.
  const Tensor g = -gaps;
  EXPECT_TRUE(g.is_contiguous());
  EXPECT_EQ(values<float>(g), (std::vector<float>{-0.0f, -2, -4}));
  // Stride 0 (a broadcast view) is strided too.
  const Tensor b = square(i32({1, 2}, {3, 4}).expand({2, 2}));
  // The expanded rows share one stored row, yet the result holds all four elements in index order.
  EXPECT_EQ(values<int32_t>(b), (std::vector<int32_t>{9, 16, 9, 16}));
}

// The lengths are chosen around groups of eight: 16 is two full groups, while 12 leaves four over.
// Every result must equal a plain division whichever path computes it.
TEST(UnaryTest, ReciprocalEightWideAndPerElementAgree) {
  std::vector<float> v16(16), v12(12);
  for (int i = 0; i < 16; ++i) v16[i] = static_cast<float>(i) * 0.37f - 2.0f;
  // The copy is taken before the zero is written into v16, so v12[5] stays near -0.15 and only the
  // longer vector tests division by zero.
  for (int i = 0; i < 12; ++i) v12[i] = v16[i];
  v16[5] = 0.0f;
  const Tensor r16 = reciprocal(f32({16}, v16));
  const Tensor r12 = reciprocal(f32({12}, v12));
  // The comparison is exact, so an approximate reciprocal instruction would not pass; the kernel
  // has to divide.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(values<float>(r16)[i], 1.0f / v16[i]) << i;
  for (int i = 0; i < 12; ++i) EXPECT_EQ(values<float>(r12)[i], 1.0f / v12[i]) << i;
  EXPECT_EQ(values<float>(r16)[5], kInf);
  // Rows of eight inside a strided outer dimension, and integer input.
  const Tensor wide = f32({2, 16}, std::vector<float>(32, 4.0f)).as_strided({2, 8}, {64, 4});
  // Each row takes 8 of 16 floats and the next begins 64 bytes on, so a kernel may run eight wide
  // within a row but has to step by the outer stride between rows.
  EXPECT_EQ(values<float>(reciprocal(wide)), std::vector<float>(16, 0.25f));
  EXPECT_EQ(values<float>(reciprocal(i32({8}, {1, 2, 4, 8, 1, 2, 4, 8}))),
            (std::vector<float>{1, 0.5f, 0.25f, 0.125f, 1, 0.5f, 0.25f, 0.125f}));
  // Eight float64 elements would fill a group by count, but they must stay float64 and not enter a
  // float32 path.
  EXPECT_EQ(reciprocal(f64({8}, std::vector<double>(8, 2.0))).dtype(), kF64);
}

// Negative values become 0, while NaN and the sign of -0.0 pass through. A 0-dim input comes back
// with shape {1}. An undefined tensor produces two errors, the second naming "maximum", which
// shows that relu is computed through that operation.
TEST(SelectionTest, Relu) {
  const Tensor r = f32({4}, {-1, 2, -0.0f, kNaN}).relu();
  expectSame(asDoubles(r), {0, 2, -0.0, std::nan("")});
  const Tensor s = i32({}, {-3}).relu();
  EXPECT_EQ(vec(s.sizes()), std::vector<int64_t>{1});
  EXPECT_EQ(values<int32_t>(s), std::vector<int32_t>{0});
  zktest::LogCapture log;
  EXPECT_FALSE(Tensor().relu().defined());
  EXPECT_TRUE(log.contains(spdlog::level::err, "Invalid dtype"));
  EXPECT_TRUE(log.contains(spdlog::level::err, "Operator \"maximum\" is not implemented for the dtype \"undefined\"."));
}

TEST(SelectionTest, Where) {
  const Tensor cond = b8({2, 1}, {1, 0});
  // The shapes {2, 1}, {3} and {} broadcast to {2, 3}, and int32 with float32 gives float32. The
  // true row of the condition takes 1, 2, 3 from the tensor, and the false row repeats 9.5.
  const Tensor out = i32({3}, {1, 2, 3}).where(cond, f32({}, {9.5f}));
  EXPECT_EQ(out.dtype(), kF32);
  EXPECT_EQ(vec(out.sizes()), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(values<float>(out), (std::vector<float>{1, 2, 3, 9.5f, 9.5f, 9.5f}));
  const Tensor t = f32({2, 2}, {1, 2, 3, 4}).transpose(0, 1);
  // In index order the view reads 1, 3, 2, 4, and the condition keeps the diagonal, 1 and 4.
  EXPECT_EQ(values<float>(t.where(b8({2, 2}, {1, 0, 0, 1}), f32({1}, {0}))), (std::vector<float>{1, 0, 0, 4}));
  struct Row {
    const char* name;
    std::function<Tensor()> op;
    std::string message;
  };
  // Each row breaks one requirement: a bool condition, shapes that broadcast together, and a
  // defined dtype.
  const Row rows[] = {
      {"u8 cond", [] { return f32({1}, {1}).where(u8({1}, {1}), f32({1}, {0})); }, "where: `cond` is not boolean."},
      {"shapes", [] { return f32({2}, {1, 1}).where(b8({3}, {1, 1, 1}), f32({1}, {0})); },
       "where: `cond`, `this` and `other` cannot be broadcasted together."},
      {"undefined other", [] { return f32({1}, {1}).where(b8({1}, {1}), Tensor()); },
       "where: not implemented for the dtype \"undefined\"."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zktest::LogCapture log;
    EXPECT_FALSE(r.op().defined());
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].message, r.message);
    EXPECT_EQ(log.records()[0].function, "where");
  }
}

TEST(SelectionTest, Clamp) {
  struct Row {
    const char* name;
    std::function<Tensor()> op;
    ScalarType dtype;
    std::vector<double> values;
  };
  const double nan = std::nan("");
  // The lower bound is applied first and the upper bound last, so with bounds 2 and 1 the value -5
  // goes to 2 and then to 1. The result dtype comes from the tensor and its bounds together: int8
  // with int bounds gives int32, int32 with double bounds gives float32. In the broadcast row the
  // lower bounds vary by column and the upper by row: 5 rises to 6, then drops to 4.
  const Row rows[] = {
      {"i8 by int bounds is i32", [] { return i8({3}, {-5, 0, 5}).clamp(-1, 1); }, kI32, {-1, 0, 1}},
      {"lo above hi gives hi", [] { return i8({3}, {-5, 0, 5}).clamp(2, 1); }, kI32, {1, 1, 1}},
      {"u8 by int bounds", [] { return u8({2}, {200, 3}).clamp(5, 100); }, kI32, {100, 5}},
      {"f64 by double bounds stays f64", [] { return f64({2}, {-2, 0.5}).clamp(-1.0, 1.0); }, kF64, {-1, 0.5}},
      {"i32 by double bounds is f32", [] { return i32({2}, {-2, 7}).clamp(-1.5, 1.5); }, kF32, {-1.5, 1.5}},
      {"NaN stays", [] { return f32({1}, {kNaN}).clamp(0.0, 1.0); }, kF32, {nan}},
      {"NaN bound is ignored", [] { return f32({2}, {-3, 3}).clamp(f32({}, {kNaN}), f32({}, {1})); }, kF32,
       {-3, 1}},
      {"broadcast bounds", [] { return f32({2, 2}, {0, 5, 10, 15}).clamp(f32({2}, {1, 6}), f32({2, 1}, {4, 12})); },
       kF32, {1, 4, 10, 12}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Tensor out = r.op();
    ASSERT_TRUE(out.defined());
    EXPECT_EQ(out.dtype(), r.dtype);
    // expectSame is used because one row expects NaN, which a plain vector comparison would
    // reject.
    expectSame(asDoubles(out), r.values);
  }
  struct Bad {
    const char* name;
    std::function<Tensor()> op;
    std::string message;
  };
  // Unlike the table above, these rows must give an undefined tensor and a single message. The
  // whole text is compared, so rewording a message means changing it here too.
  const Bad bad[] = {
      {"bools", [] { return b8({1}, {1}).clamp(b8({1}, {0}), b8({1}, {1})); },
       "clamp: not implemented for the dtype \"bool\"."},
      {"shapes", [] { return f32({2}, {1, 1}).clamp(f32({3}, {0, 0, 0}), f32({1}, {1})); },
       "clamp: `this`, `min` and `other` cannot be broadcasted together."},
      {"undefined", [] { return Tensor().clamp(0.0, 1.0); }, "clamp: not implemented for the dtype \"undefined\"."},
  };
  for (const Bad& r : bad) {
    SCOPED_TRACE(r.name);
    zktest::LogCapture log;
    EXPECT_FALSE(r.op().defined());
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].message, r.message);
    EXPECT_EQ(log.records()[0].function, "clamp");
  }
}

TEST(SelectionTest, IsfiniteAndIsclose) {
  EXPECT_EQ(values<uint8_t>(f32({4}, {1, kInf, -kInf, kNaN}).isfinite()), (std::vector<uint8_t>{1, 0, 0, 0}));
  // 1e308 is finite in float64 but beyond the float32 range, so narrowing before the test would
  // turn the first answer into 0.
  EXPECT_EQ(values<uint8_t>(f64({2}, {1e308, -std::numeric_limits<double>::infinity()}).isfinite()),
            (std::vector<uint8_t>{1, 0}));
  const Tensor ints = i64({2, 2}, {1, 2, 3, 4}).isfinite();
  EXPECT_EQ(ints.dtype(), kBool);
  // Integers have no infinity or NaN, so the answer is 1 for each element, still in a bool tensor.
  EXPECT_EQ(values<uint8_t>(ints), std::vector<uint8_t>(4, 1));

  const double nan = std::nan("");
  const Tensor a = f64({2}, {1.0, nan});
  // The values differ by about 1e-9, well within the tolerance of roughly 1e-5 used below but not
  // within a tolerance of zero.
  const Tensor b = f64({2}, {1.0 + 1e-9, nan});
  // The last argument decides whether two NaNs count as close; here it is false, so the second
  // element gives 0.
  EXPECT_EQ(values<uint8_t>(a.isclose(b, 1e-5, 1e-8, false)), (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(values<uint8_t>(a.isclose(b, 1e-5, 1e-8, true)), (std::vector<uint8_t>{1, 1}));
  // allclose needs each element to be close, so the single NaN pair decides the outcome.
  EXPECT_FALSE(a.allclose(b, 1e-5, 1e-8, false));
  EXPECT_TRUE(a.allclose(b, 1e-5, 1e-8, true));
  // Zero tolerances: exact equality.
  EXPECT_EQ(values<uint8_t>(a.isclose(b, 0.0, 0.0, false)), (std::vector<uint8_t>{0, 0}));
  // Equal infinities have to be recognized by equality, because their difference is NaN and would
  // fail a comparison with the tolerance.
  EXPECT_EQ(values<uint8_t>(f32({2}, {1, kInf}).isclose(f32({2}, {1, kInf}), 0.0, 0.0, false)),
            (std::vector<uint8_t>{1, 1}));
  // Infinities are close only when equal.
  EXPECT_EQ(values<uint8_t>(f32({2}, {kInf, kInf}).isclose(f32({2}, {kInf, -kInf}), 1.0, 1.0, false)),
            (std::vector<uint8_t>{1, 0}));
  // Integers compare through float32; shapes broadcast.
  EXPECT_EQ(values<uint8_t>(i32({2, 2}, {100, 101, 102, 111}).isclose(i32({2}, {100, 105}), 0.0, 5.0, false)),
            (std::vector<uint8_t>{1, 1, 1, 0}));
  EXPECT_TRUE(b8({2}, {1, 0}).allclose(b8({2}, {1, 0}), 1e-5, 1e-8, false));
  {
    zktest::LogCapture log;
    // The two dtypes must match. No common type is chosen, in contrast to where, which accepts
    // int32 with float32.
    EXPECT_FALSE(f32({1}, {1}).isclose(f64({1}, {1}), 1e-5, 1e-8, false).defined());
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].message, "float32 did not match float64");
    EXPECT_EQ(log.records()[0].function, "isclose");
  }
  {
    // allclose after a refused isclose: false, without touching a result.
    zktest::LogCapture log;
    EXPECT_FALSE(f32({1}, {1}).allclose(f64({1}, {1}), 1e-5, 1e-8, false));
    EXPECT_FALSE(Tensor().allclose(Tensor(), 1e-5, 1e-8, false));
    // Each of the two refused calls logs one error, so allclose adds no message of its own.
    EXPECT_EQ(log.count(spdlog::level::err), 2u);
  }
}

}  // namespace
