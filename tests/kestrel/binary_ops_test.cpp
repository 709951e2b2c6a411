// Element-wise binary operations: dtype promotion, broadcasting, number
// operands, the per-operation kernels (including their deliberate oddities),
// the refusals and operator+=.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "kestrel/free_functions.h"
#include "kestrel/indexing.h"
#include "kestrel_test_util.h"

namespace {

using namespace kt;

// A one-element tensor of dtype t holding 1 (stored through the dtype).
Tensor oneOf(ScalarType t) {
  Tensor x({1}, t);
  // The fill value is a double whatever t is, so one helper serves every dtype, bool included.
  x.fill_(1.0);
  return x;
}

// The rows and columns of the expected table below follow this order, so a change here must be
// made there too.
const ScalarType kAllTypes[] = {kU8, kI8, kI16, kI32, kI64, kF32, kF64, kBool};

TEST(PromotionTest, EveryPairFollowsTheRuleAndAdditionUsesIt) {
  // Expected winner of (row, column), in kAllTypes order.
  const ScalarType expected[8][8] = {
      /* kU8  */ {kU8, kI8, kI16, kI32, kI64, kF32, kF64, kU8},
      /* kI8  */ {kI8, kI8, kI16, kI32, kI64, kF32, kF64, kI8},
      /* kI16 */ {kI16, kI16, kI16, kI32, kI64, kF32, kF64, kI16},
      /* kI32 */ {kI32, kI32, kI32, kI32, kI64, kF32, kF64, kI32},
      /* kI64 */ {kI64, kI64, kI64, kI64, kI64, kF32, kF64, kI64},
      /* kF32 */ {kF32, kF32, kF32, kF32, kF32, kF32, kF64, kF32},
      /* kF64 */ {kF64, kF64, kF64, kF64, kF64, kF64, kF64, kF64},
      /* kBool*/ {kU8, kI8, kI16, kI32, kI64, kF32, kF64, kBool},
  };
  // Both orders of every pair are run, so the symmetry of the rule is tested as well. A float wins
  // over any integer whatever the width, as kI64 with kF32 gives kF32; kU8 yields to kI8, and
  // kBool yields to everything else.
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      SCOPED_TRACE(std::string(scalarTypeName(kAllTypes[r])) + " with " + scalarTypeName(kAllTypes[c]));
      EXPECT_EQ(promoteTypes(kAllTypes[r], kAllTypes[c]), expected[r][c]);
      const Tensor sum = oneOf(kAllTypes[r]) + oneOf(kAllTypes[c]);
      ASSERT_TRUE(sum.defined());
      EXPECT_EQ(sum.dtype(), expected[r][c]);
      // 1 + 1 in every type but bool, where it is a logical or.
      EXPECT_EQ(asDoubles(sum), std::vector<double>{expected[r][c] == kBool ? 1.0 : 2.0});
    }
    // An undefined type on either side makes the result undefined. The refusals further down
    // depend on this: an undefined operand is reported as such even when the other one is valid.
    EXPECT_EQ(promoteTypes(kAllTypes[r], kUndefined), kUndefined);
    EXPECT_EQ(promoteTypes(kUndefined, kAllTypes[r]), kUndefined);
  }
}

TEST(PromotionTest, ResultTypesOfTheEntryPoints) {
  struct Row {
    const char* name;
    // The operation is stored as a function and not as a finished tensor, so that it runs inside
    // the loop, after the trace and the log capture are in place.
    std::function<Tensor()> op;
    ScalarType result;
    std::vector<double> values;
  };
  // Operands are converted to the result type before the arithmetic. In the first row 200 becomes
  // -56 as int8, and -56 + 1 is -55. An int scalar does not widen an integer tensor: 100 + 200 in
  // int8 is 100 - 56 = 44, and 200 * 2 in uint8 is 400 - 256 = 144. Division, remainder and fmod
  // turn integers into float32, while pow by an int gives int64.
  const Row rows[] = {
      {"u8 200 + i8 1 converts 200 to int8 first", [] { return u8({1}, {200}) + i8({1}, {1}); }, kI8, {-55}},
      {"i32 / i32 is float32", [] { return i32({1}, {7}) / i32({1}, {2}); }, kF32, {3.5}},
      {"f64 / double stays float64", [] { return f64({1}, {1}) / 4.0; }, kF64, {0.25}},
      {"bool / bool is float32", [] { return b8({1}, {1}) / b8({1}, {1}); }, kF32, {1}},
      {"i8 100 + int 200: the int is cut to int8", [] { return i8({1}, {100}) + 200; }, kI8, {44}},
      {"i32 + 2.5 is float32", [] { return i32({1}, {1}) + 2.5; }, kF32, {3.5}},
      {"f64 + 0.1 keeps the double", [] { return f64({1}, {0}) + 0.1; }, kF64, {0.1}},
      {"f32 + 0.1 rounds it to single", [] { return f32({1}, {0}) + 0.1; }, kF32, {static_cast<double>(0.1f)}},
      {"i32 - int", [] { return i32({2}, {5, -5}) - 7; }, kI32, {-2, -12}},
      {"u8 * int wraps", [] { return u8({1}, {200}) * 2; }, kU8, {144}},
      {"i32 * 0.5 is float32", [] { return i32({1}, {3}) * 0.5; }, kF32, {1.5}},
      {"remainder of i32 tensors is float32", [] { return remainder(i32({1}, {-3}), i32({1}, {2})); }, kF32, {1}},
      {"fmod of i64 by int is float32", [] { return fmod(i64({1}, {7}), 4); }, kF32, {3}},
      {"fmod of f64 by int stays float64", [] { return fmod(f64({1}, {7.5}), 2); }, kF64, {1.5}},
      {"pow of i8 by int is int64", [] { return pow(i8({1}, {2}), 3); }, kI64, {8}},
      {"pow of i32 by double is float32", [] { return pow(i32({1}, {4}), 0.5); }, kF32, {2}},
      {"pow of bool base by int is int64", [] { return pow(b8({1}, {1}), 5); }, kI64, {1}},
      {"clamp_min of i32 by double is float32", [] { return clamp_min(i32({1}, {1}), 2.0); }, kF32, {2}},
      {"comparison of f64 with int is bool", [] { return f64({2}, {1, 3}) > 2; }, kBool, {0, 1}},
      {"i32 & bool is int32", [] { return i32({2}, {3, 3}) & b8({2}, {1, 0}); }, kI32, {1, 0}},
      {"bool & bool is a logical and", [] { return b8({3}, {1, 1, 0}) & b8({3}, {1, 0, 0}); }, kBool, {1, 0, 0}},
      {"int compared with a bool tensor becomes 1", [] { return b8({2}, {1, 0}) == 2; }, kBool, {1, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zktest::LogCapture log;
    const Tensor out = r.op();
    ASSERT_TRUE(out.defined());
    EXPECT_EQ(out.dtype(), r.result);
    EXPECT_EQ(asDoubles(out), r.values);
    // A valid operation must also be silent: a right result with an error in the log still fails.
    EXPECT_TRUE(errors(log).empty());
  }
}

TEST(PromotionTest, FloatComparisonWithADoubleUsesTheSinglePrecisionValue) {
  // 0.1f is above 0.1, so a float32 holding 0.1f equals the rounded scalar.
  const Tensor x = f32({1}, {0.1f});
  // The scalar is rounded to the tensor's float32 before the comparison, so both sides are 0.1f.
  EXPECT_EQ(values<uint8_t>(x == 0.1), std::vector<uint8_t>{1});
  // Widening to float64 keeps the value of 0.1f, and now the scalar stays a double, so the two
  // differ.
  EXPECT_EQ(values<uint8_t>(x.to(kF64) == 0.1), std::vector<uint8_t>{0});
  // pow of a float64 base by a double: the exponent goes through float32.
  const Tensor p = pow(f64({1}, {10.0}), 0.1);
  EXPECT_EQ(p.dtype(), kF64);
  EXPECT_EQ(values<double>(p)[0], std::pow(10.0, static_cast<double>(0.1f)));
  // Proves that the two exponents give different results at all; otherwise the check above could
  // not tell which one was used.
  EXPECT_NE(values<double>(p)[0], std::pow(10.0, 0.1));
}

TEST(BroadcastTest, ShapesFollowTheRule) {
  struct Row {
    std::vector<int64_t> a, b;
    bool ok;
    std::vector<int64_t> result;
  };
  // Shapes are aligned at their last dimension. [2, 3] with [2] fails because 3 meets 2, although
  // the first sizes agree. Only a size of 1 is stretched, also down to 0: [0] with [1] gives [0],
  // but [0] with [2] is refused.
  const Row rows[] = {
      {{2, 3}, {3}, true, {2, 3}},        {{2, 1}, {1, 3}, true, {2, 3}},    {{4}, {}, true, {4}},
      {{}, {4}, true, {4}},               {{0}, {1}, true, {0}},             {{1}, {0}, true, {0}},
      {{3, 1, 2}, {4, 1}, true, {3, 4, 2}}, {{}, {}, true, {}},              {{2, 3}, {2}, false, {}},
      {{0}, {2}, false, {}},              {{2, 0}, {2, 3}, false, {}},       {{1, 1}, {1}, true, {1, 1}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(shapeToString(r.a) + " with " + shapeToString(r.b));
    // The products start at 1, so the empty shape of a 0-dim tensor gets one element, and a size
    // of 0 gives an empty data vector.
    int64_t na = 1, nb = 1;
    for (int64_t s : r.a) na *= s;
    for (int64_t s : r.b) nb *= s;
    const Tensor a = f32(r.a, std::vector<float>(na, 1.0f));
    const Tensor b = f32(r.b, std::vector<float>(nb, 2.0f));
    zktest::LogCapture log;
    const Tensor out = a + b;
    EXPECT_EQ(out.defined(), r.ok);
    if (r.ok) {
      EXPECT_EQ(vec(out.sizes()), r.result);
      EXPECT_TRUE(out.is_contiguous());
      // The operands are constant, 1 and 2, so every element must be 3 wherever it was read from.
      // This test is about shapes; the next but one checks which elements meet. An empty result
      // passes through the loop without a round.
      for (float v : values<float>(out)) EXPECT_EQ(v, 3.0f);
      EXPECT_TRUE(errors(log).empty());
    } else {
      // A refusal writes exactly one record. The assertion also guards the access to records()[0]
      // below.
      ASSERT_EQ(log.records().size(), 1u);
      EXPECT_EQ(log.records()[0].message, "Cannot broadcast");
      EXPECT_EQ(log.records()[0].function, "binaryOp");
    }
  }
}

TEST(BroadcastTest, BroadcastShapesGivesRatiosForTwoAndThreeShapes) {
  // The same vectors are passed to every call, so each call has to replace what the last one left:
  // shape goes from three entries to two between the first two calls.
  std::vector<int64_t> shape, ra, rb, rc;
  ASSERT_TRUE(broadcastShapes({2, 1, 4}, {1, 3, 1}, shape, ra, rb));
  EXPECT_EQ(shape, (std::vector<int64_t>{2, 3, 4}));
  // A ratio is the result size divided by the operand's size, per dimension. Here {2, 3, 4} over
  // {2, 1, 4} gives {1, 3, 1}: the operand is repeated three times along the middle dimension.
  EXPECT_EQ(ra, (std::vector<int64_t>{1, 3, 1}));
  EXPECT_EQ(rb, (std::vector<int64_t>{2, 1, 4}));
  ASSERT_TRUE(broadcastShapes({1, 1}, {1, 5}, {4, 1}, shape, ra, rb, rc));
  EXPECT_EQ(shape, (std::vector<int64_t>{4, 5}));
  EXPECT_EQ(ra, (std::vector<int64_t>{4, 5}));
  EXPECT_EQ(rb, (std::vector<int64_t>{4, 1}));
  EXPECT_EQ(rc, (std::vector<int64_t>{1, 5}));
  // The third shape is all ones and fits anything, so the refusal comes from 2 against 3 in the
  // first dimension of the other two.
  EXPECT_FALSE(broadcastShapes({2, 3}, {3, 3}, {1, 1}, shape, ra, rb, rc));
  EXPECT_FALSE(broadcastShapes({0}, {1, 0}, shape, ra, rb));  // ranks must agree
  // 0 with 1 gives 0 and a ratio of 0 for the size-1 operand.
  ASSERT_TRUE(broadcastShapes({0, 2}, {1, 2}, shape, ra, rb));
  EXPECT_EQ(shape, (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(rb, (std::vector<int64_t>{0, 1}));
}

TEST(BroadcastTest, ValuesFollowTheOperandsThroughTheirStrides) {
  const Tensor col = f32({2, 1}, {10, 20});
  const Tensor row = f32({1, 3}, {1, 2, 3});
  EXPECT_EQ(values<float>(col + row), (std::vector<float>{11, 12, 13, 21, 22, 23}));
  // Subtraction shows that broadcasting keeps the operands in order: the first element is 1 - 10 =
  // -9, not 9.
  EXPECT_EQ(values<float>(row - col), (std::vector<float>{-9, -8, -7, -19, -18, -17}));
  // A transposed view and a stride-0 view as operands.
  const Tensor base = f32({2, 3}, {1, 2, 3, 4, 5, 6});
  const Tensor t = base.transpose(0, 1);  // [[1, 4], [2, 5], [3, 6]]
  // After expand each row repeats one stored element, [100, 100] and so on. A kernel that walked
  // the storage in sequence instead of using strides would read past the three elements.
  const Tensor e = f32({3, 1}, {100, 200, 300}).expand({3, 2});
  EXPECT_EQ(values<float>(t + e), (std::vector<float>{101, 104, 202, 205, 303, 306}));
  EXPECT_EQ(values<float>(e * t), (std::vector<float>{100, 400, 400, 1000, 900, 1800}));
  // A reversed copy against the original.
  const Tensor flipped = base.reshape({6}).flip({0});
  EXPECT_EQ(values<float>(flipped - base.reshape({6})), (std::vector<float>{5, 3, 1, -1, -3, -5}));
  // A one-element operand of higher rank: the result takes the rank.
  const Tensor one = f32({1, 1}, {5});
  // A one-element tensor is not treated like a number here: its rank counts, so [3] with [1, 1]
  // gives [1, 3]. The second sum checks the other order.
  const Tensor sum = f32({3}, {1, 2, 3}) + one;
  EXPECT_EQ(vec(sum.sizes()), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(values<float>(sum), (std::vector<float>{6, 7, 8}));
  const Tensor sum2 = one + f32({3}, {1, 2, 3});
  EXPECT_EQ(vec(sum2.sizes()), (std::vector<int64_t>{1, 3}));
  // 0-dim operands give a 0-dim result.
  const Tensor s = f32({}, {2}) * f32({}, {4});
  EXPECT_EQ(s.dim(), 0);
  EXPECT_EQ(values<float>(s), std::vector<float>{8});
}

TEST(KernelTest, ArithmeticWrapsInTheElementType) {
  struct Row {
    const char* name;
    std::function<Tensor()> op;
    std::vector<double> values;
  };
  const int32_t i32max = std::numeric_limits<int32_t>::max();
  const int64_t i64max = std::numeric_limits<int64_t>::max();
  // Integer results are taken modulo the width of the type. 300 * 300 = 90000 in int16 is 90000 -
  // 65536 = 24464, and -128 - 1 in int8 is -129 + 256 = 127. The int64 case ends at -2^63, a power
  // of two that a double holds exactly. Float division by zero gives infinity and is not refused.
  const Row rows[] = {
      {"i32 max + 1", [=] { return i32({1}, {i32max}) + 1; }, {static_cast<double>(std::numeric_limits<int32_t>::min())}},
      {"i64 max + 1", [=] { return i64({1}, {i64max}) + i64({1}, {1}); }, {-9223372036854775808.0}},
      {"i8 -128 - 1", [] { return i8({1}, {-128}) - 1; }, {127}},
      {"u8 0 - 1", [] { return u8({1}, {0}) - u8({1}, {1}); }, {255}},
      {"i16 300 * 300", [] { return makeTensor<int16_t>({1}, kI16, std::vector<int>{300}) * 300; }, {24464}},
      {"i32 65536 * 65536", [] { return i32({1}, {65536}) * i32({1}, {65536}); }, {0}},
      {"f32 1 / 0", [] { return f32({1}, {1}) / 0.0; }, {std::numeric_limits<double>::infinity()}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(asDoubles(r.op()), r.values);
  }
}

TEST(KernelTest, ComparisonsAndNaN) {
  // The four pairs are NaN with NaN, 1 with 1, 2 with NaN and NaN with 3. Only the second is
  // ordered, so it alone can satisfy <=, >= or ==, while != is true for the three that contain a
  // NaN.
  const Tensor a = f32({4}, {kNaN, 1, 2, kNaN});
  const Tensor b = f32({4}, {kNaN, 1, kNaN, 3});
  struct Row {
    const char* name;
    Tensor out;
    std::vector<uint8_t> expected;
  };
  // The tensors are computed while this table is built, so the loop below only inspects results.
  // 200 and -56 are the same byte, 0xC8, and compare differently with 100 depending on the sign of
  // the type.
  const Row rows[] = {
      {"<", a < b, {0, 0, 0, 0}},   {"<=", a <= b, {0, 1, 0, 0}}, {">", a > b, {0, 0, 0, 0}},
      {">=", a >= b, {0, 1, 0, 0}}, {"==", a == b, {0, 1, 0, 0}}, {"!=", a != b, {1, 0, 1, 1}},
      // kU8 compares unsigned, kI8 signed: the same bytes order differently.
      {"u8 200 > 100", u8({1}, {200}) > u8({1}, {100}), {1}},
      {"i8 -56 > 100", i8({1}, {-56}) > i8({1}, {100}), {0}},
      {"bool != is xor", b8({4}, {0, 0, 1, 1}) != b8({4}, {0, 1, 0, 1}), {0, 1, 1, 0}},
      {"bool < bool", b8({2}, {0, 1}) < b8({2}, {1, 1}), {1, 0}},
      {"isnan", a.isnan(), {1, 0, 0, 1}},
      {"isnan of integers", i32({2}, {0, 1}).isnan(), {0, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(r.out.defined());
    EXPECT_EQ(r.out.dtype(), kBool);
    EXPECT_EQ(values<uint8_t>(r.out), r.expected);
  }
}

TEST(KernelTest, MaximumClampsRemaindersAndPowers) {
  struct Row {
    const char* name;
    std::function<Tensor()> op;
    std::vector<double> values;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // maximum is not symmetric for NaN: a NaN in the first operand stays, one in the second loses to
  // the number. fmod takes the sign of the dividend, remainder that of the divisor, so -3 and 2
  // give -1 and 1. Integer pow uses the size of a negative exponent: 2 by -3 gives 8. 3 to the 5th
  // is 243, which fits uint8 but becomes 243 - 256 = -13 in int8.
  const Row rows[] = {
      {"maximum keeps a NaN in a", [] { return maximum(f32({2}, {kNaN, 1}), f32({2}, {1, kNaN})); }, {nan, 1}},
      {"maximum of u8 is unsigned", [] { return maximum(u8({2}, {200, 3}), u8({2}, {100, 4})); }, {200, 4}},
      {"maximum of i8 is signed", [] { return maximum(i8({2}, {-56, 3}), i8({2}, {100, 4})); }, {100, 4}},
      {"maximum of bools", [] { return maximum(b8({3}, {0, 1, 0}), b8({3}, {0, 0, 1})); }, {0, 1, 1}},
      {"clamp_min by 0", [] { return clamp_min(f32({2}, {-1, 2}), 0.0); }, {0, 2}},
      {"clamp_max by 0", [] { return clamp_max(f32({2}, {-1, 2}), 0.0); }, {-1, 0}},
      {"clamp_min by a tensor", [] { return clamp_min(i32({3}, {-1, 5, 3}), i32({3}, {0, 6, 3})); }, {0, 6, 3}},
      {"fmod(-3, 2)", [] { return fmod(f32({1}, {-3}), 2.0); }, {-1}},
      {"fmod(3, -2)", [] { return fmod(f32({1}, {3}), f32({1}, {-2})); }, {1}},
      {"remainder(-3, 2)", [] { return remainder(f32({1}, {-3}), 2); }, {1}},
      {"remainder(3, -2)", [] { return remainder(f64({1}, {3}), -2.0); }, {-1}},
      {"remainder(4, 2)", [] { return remainder(f32({1}, {4}), 2.0); }, {0}},
      {"pow i8 2 by -2 is the square", [] { return pow(i8({1}, {2}), -2); }, {4}},
      {"pow i32 2 by -3 is the cube", [] { return pow(i32({1}, {2}), i32({1}, {-3})); }, {8}},
      {"pow 0 by 0", [] { return pow(i32({1}, {0}), i32({1}, {0})); }, {1}},
      {"pow u8 3 by 5 wraps", [] { return pow(u8({1}, {3}), u8({1}, {5})); }, {243}},
      {"pow i8 3 by 5 wraps", [] { return pow(i8({1}, {3}), i8({1}, {5})); }, {-13}},
      {"pow f32", [] { return pow(f32({2}, {2, 9}), f32({2}, {10, 0.5})); }, {1024, 3}},
      {"pow bool base by bool-free exponent", [] { return pow(b8({2}, {1, 0}), i32({2}, {3, 3})); }, {1, 0}},
      {"bitwise and", [] { return i32({2}, {12, -1}) & i32({2}, {10, 7}); }, {8, 7}},
      {"bool + bool is or", [] { return b8({4}, {0, 0, 1, 1}) + b8({4}, {0, 1, 0, 1}); }, {0, 1, 1, 1}},
      {"bool * bool is and", [] { return b8({4}, {0, 0, 1, 1}) * b8({4}, {0, 1, 0, 1}); }, {0, 0, 0, 1}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::vector<double> got = asDoubles(r.op());
    ASSERT_EQ(got.size(), r.values.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // NaN is not equal to itself, so an expected NaN has to be tested with isnan; EXPECT_EQ
      // would fail even on the right result.
      if (std::isnan(r.values[i])) {
        EXPECT_TRUE(std::isnan(got[i])) << i;
      } else {
        EXPECT_EQ(got[i], r.values[i]) << i;
      }
    }
  }
}

TEST(KernelTest, LogicalOperationsTreatNaNAsTrue) {
  // As truth values a is 0, 1, 1, 0 and b is 0, 0, 1, 1, which covers all four combinations. The
  // operands also differ in dtype; the result is bool regardless.
  const Tensor a = f32({4}, {0, kNaN, 2, 0});
  const Tensor b = i32({4}, {0, 0, 3, 5});
  EXPECT_EQ(values<uint8_t>(logical_and(a, b)), (std::vector<uint8_t>{0, 0, 1, 0}));
  EXPECT_EQ(values<uint8_t>(logical_or(a, b)), (std::vector<uint8_t>{0, 1, 1, 1}));
  EXPECT_EQ(values<uint8_t>(logical_xor(a, b)), (std::vector<uint8_t>{0, 1, 0, 1}));
  EXPECT_EQ(logical_xor(a, b).dtype(), kBool);
  EXPECT_EQ(values<uint8_t>(logical_xor(b8({2}, {1, 1}), b8({2}, {0, 1}))), (std::vector<uint8_t>{1, 0}));
}

TEST(RefusalTest, NotImplementedMessagesNameTheTableAndTheDtype) {
  struct Row {
    const char* name;
    std::function<Tensor()> op;
    // The message names the operation by its table entry, which is not always the operator
    // written: & appears as "bitwise_and", and isnan as "!=".
    std::string message;
    const char* function;
  };
  // For the second row a shape check made first would log "Cannot broadcast" instead. With a bool
  // exponent, pow reports bool although float32 with bool promotes to float32, so the exponent's
  // own dtype is judged; that record comes from "pow", while an undefined base is reported by
  // "binaryOp".
  const Row rows[] = {
      {"bool - bool", [] { return b8({1}, {1}) - b8({1}, {1}); },
       "Operator \"-\" is not implemented for the dtype \"bool\".", "binaryOp"},
      // The dtype is checked before the shapes.
      {"bool [2] - bool [3]", [] { return b8({2}, {1, 1}) - b8({3}, {1, 1, 1}); },
       "Operator \"-\" is not implemented for the dtype \"bool\".", "binaryOp"},
      {"f32 & f32", [] { return f32({1}, {1}) & f32({1}, {1}); },
       "Operator \"bitwise_and\" is not implemented for the dtype \"float32\".", "binaryOp"},
      {"clamp_min of bools", [] { return clamp_min(b8({1}, {1}), b8({1}, {0})); },
       "Operator \"clamp_min\" is not implemented for the dtype \"bool\".", "binaryOp"},
      {"pow with a bool exponent", [] { return pow(f32({1}, {2}), b8({1}, {1})); },
       "Operator \"pow\" is not implemented for the dtype \"bool\".", "pow"},
      {"undefined + tensor", [] { return Tensor() + f32({1}, {1}); },
       "Operator \"+\" is not implemented for the dtype \"undefined\".", "binaryOp"},
      {"tensor * undefined", [] { return f32({1}, {1}) * Tensor(); },
       "Operator \"*\" is not implemented for the dtype \"undefined\".", "binaryOp"},
      {"undefined + int", [] { return Tensor() + 1; },
       "Operator \"+\" is not implemented for the dtype \"undefined\".", "binaryOp"},
      {"undefined / double", [] { return Tensor() / 2.0; },
       "Operator \"/\" is not implemented for the dtype \"undefined\".", "binaryOp"},
      {"fmod of undefined by int", [] { return fmod(Tensor(), 2); },
       "Operator \"fmod\" is not implemented for the dtype \"undefined\".", "binaryOp"},
      {"undefined == double", [] { return Tensor() == 2.0; },
       "Operator \"==\" is not implemented for the dtype \"undefined\".", "binaryOp"},
      {"isnan of undefined", [] { return Tensor().isnan(); },
       "Operator \"!=\" is not implemented for the dtype \"undefined\".", "binaryOp"},
      {"pow of undefined by int", [] { return pow(Tensor(), 2); },
       "Operator \"pow\" is not implemented for the dtype \"undefined\".", "binaryOp"},
      {"undefined & undefined", [] { return Tensor() & Tensor(); },
       "Operator \"bitwise_and\" is not implemented for the dtype \"undefined\".", "binaryOp"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new capture per row keeps the count below to the records of this one operation.
    zktest::LogCapture log;
    const Tensor out = r.op();
    EXPECT_FALSE(out.defined());
    const auto records = log.records();
    // One refusal gives one record, so an inner step and its caller must not both report it.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::err);
    EXPECT_EQ(records[0].message, r.message);
    EXPECT_EQ(records[0].function, r.function);
  }
}

TEST(RefusalTest, OperandsAreNeverWritten) {
  // The dtypes differ on purpose: b has to be converted to int32 for the sum, and that conversion
  // must not touch b itself.
  const Tensor a = i32({3}, {1, 2, 3});
  const Tensor b = i8({3}, {4, 5, 6});
  const Tensor sum = a + b;
  EXPECT_EQ(values<int32_t>(sum), (std::vector<int32_t>{5, 7, 9}));
  EXPECT_EQ(values<int32_t>(a), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(values<int8_t>(b), (std::vector<int8_t>{4, 5, 6}));
  // a already has the result's dtype, which makes it the operand whose storage could be reused;
  // the sum must still have storage of its own.
  EXPECT_FALSE(sharesStorage(sum, a));
}

TEST(PlusAssignTest, AddsInPlaceThroughTheViewsStrides) {
  Tensor base = f32({2, 3}, {1, 2, 3, 4, 5, 6});
  Tensor t = base.transpose(0, 1);  // [3, 2] view
  // t reads as [[1, 4], [2, 5], [3, 6]], so 20 is added to 4 and 30 to 2. Seen through base, the
  // second element becomes 2 + 30 = 32 and the fourth 4 + 20 = 24. Adding in storage order would
  // give 22 and 44 there.
  t += f32({3, 2}, {10, 20, 30, 40, 50, 60});
  EXPECT_EQ(values<float>(base), (std::vector<float>{11, 32, 53, 24, 45, 66}));
  // Adding a tensor to itself doubles it.
  Tensor s = i64({2}, {3, -4});
  // Source and target are the same storage, so an element must be read before its sum is written
  // and must not be visited twice.
  s += s;
  EXPECT_EQ(values<int64_t>(s), (std::vector<int64_t>{6, -8}));
  // 0-dim and stride-0 operands.
  Tensor z = f32({}, {1.5f});
  z += f32({}, {2});
  EXPECT_EQ(values<float>(z), std::vector<float>{3.5f});
  Tensor w = i32({2, 2}, {1, 2, 3, 4});
  // The right side is already expanded to [2, 2], so the shapes agree. Both of its rows read the
  // same two stored elements: 3 + 10 = 13 and 4 + 20 = 24 in the second row.
  w += i32({1, 2}, {10, 20}).expand({2, 2});
  EXPECT_EQ(values<int32_t>(w), (std::vector<int32_t>{11, 22, 13, 24}));
}

TEST(PlusAssignTest, RefusesOtherShapesAndOtherDtypes) {
  struct Row {
    const char* name;
    Tensor other;
    std::string message;
  };
  // In-place addition does not broadcast: [2, 1] into [2, 2] is refused, although a + b accepts
  // these shapes. The numbers in the message are ranks and not sizes, which is why that row reads
  // "2 vs. 2". An undefined operand is reported with rank 1.
  const Row rows[] = {
      {"[4] into [2, 2]", f32({4}, {1, 1, 1, 1}), "Shape mismatch, 2 vs. 1"},
      {"[2, 1] into [2, 2]", f32({2, 1}, {1, 1}), "Shape mismatch, 2 vs. 2"},
      // A float64 read as float32 would run past its elements.
      {"float64 into float32", f64({2, 2}, {1, 1, 1, 1}),
       "operator+=: Not implemented for the dtypes \"float32\" and \"float64\"."},
      {"undefined", Tensor(), "Shape mismatch, 2 vs. 1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Tensor t = f32({2, 2}, {1, 2, 3, 4});
    zktest::LogCapture log;
    // Even a refused addition returns the left operand itself, so chained expressions keep working
    // on the same tensor, and its values stay as they were.
    Tensor& ret = (t += r.other);
    EXPECT_EQ(&ret, &t);
    EXPECT_EQ(values<float>(t), (std::vector<float>{1, 2, 3, 4}));
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].message, r.message);
    EXPECT_EQ(log.records()[0].function, "operator+=");
  }
  // Two bool tensors have no "+" problem; two undefined ones have no kernel.
  Tensor u;
  zktest::LogCapture log;
  // Two undefined tensors agree in shape and dtype, so they pass both checks tested above and are
  // stopped only at the lookup of the "+" kernel.
  u += Tensor();
  EXPECT_TRUE(log.contains(spdlog::level::err, "Operator \"+\" is not implemented for the dtype \"undefined\"."));
}

TEST(BinaryOpTest, LargeShapesAreRefusedBeforeAllocating) {
  // Broadcasting two views whose product of sizes is past any memory.
  const Tensor a = f32({1}, {1}).expand({1}).reshape({1, 1}).expand({1 << 30, 1});
  const Tensor b = f32({1}, {1}).reshape({1, 1}).expand({1, 1 << 30});
  zktest::LogCapture log;
  const Tensor out = a + b;
  // The operation has to end like the other refusals, with an undefined tensor and a logged error,
  // and not with an exception that leaves the test.
  EXPECT_FALSE(out.defined());
  EXPECT_FALSE(errors(log).empty());
}

}  // namespace
