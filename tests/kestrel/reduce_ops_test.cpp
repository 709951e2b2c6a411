// Reductions over all elements: result types, accumulation in the element
// type, NaN and signed-zero rules, walking order, and the refusals of
// undefined and empty inputs.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "kestrel/free_functions.h"
#include "kestrel_test_util.h"

namespace {

using namespace kt;

// Reads a 0-dim result of whatever dtype through float64, so one comparison serves every row. The
// checks are EXPECT, not ASSERT, because ASSERT can only return from a void function; at(0) then
// throws rather than reading past the end if there is no element.
double only(const Tensor& t) {
  EXPECT_TRUE(t.defined());
  EXPECT_EQ(t.dim(), 0);
  return values<double>(t.to(kF64)).at(0);
}

TEST(ReduceAllTest, ResultTypesAndValues) {
  struct Row {
    const char* name;
    // Deferred in a lambda, so the reduction runs inside the loop, under its row's trace and log
    // capture, and not while the table is built.
    std::function<Tensor()> op;
    ScalarType dtype;
    double value;  // NaN: expect NaN
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Wrapping rows show that the accumulator has the element type: 100 + 100 = 200 is -56 in int8
  // (200 - 256), 200 + 100 = 300 is 44 in uint8, and 300 * 300 = 90000 is 24464 in int16 (90000 -
  // 65536). The NaN rows follow from a plain comparison: nothing compares greater or less than
  // NaN, so a leading NaN is never replaced and a later one never wins.
  const Row rows[] = {
      {"sum of i8 wraps in int8", [] { return i8({2}, {100, 100}).sum(); }, kI8, -56},
      {"sum of bools is int64", [] { return b8({3}, {1, 1, 1}).sum(); }, kI64, 3},
      {"sum of u8 wraps", [] { return u8({2}, {200, 100}).sum(); }, kU8, 44},
      {"sum of f32", [] { return f32({2, 2}, {1, 2, 3, 4.5f}).sum(); }, kF32, 10.5},
      {"sum of empty i32", [] { return i32({0, 3}, {}).sum(); }, kI32, 0},
      {"prod of empty f64", [] { return f64({0}, {}).prod(); }, kF64, 1},
      {"prod of bools is int64", [] { return b8({2}, {1, 0}).prod(); }, kI64, 0},
      {"prod of i32", [] { return i32({3}, {-2, 3, 4}).prod(); }, kI32, -24},
      {"prod of i16 wraps", [] { return makeTensor<int16_t>({2}, kI16, std::vector<int>{300, 300}).prod(); }, kI16,
       24464},
      {"max with a leading NaN is NaN", [] { return f32({3}, {kNaN, 1, 2}).max(); }, kF32, nan},
      {"max ignores a later NaN", [] { return f32({3}, {1, kNaN, 2}).max(); }, kF32, 2},
      {"min ignores a later NaN", [] { return f32({3}, {3, kNaN, 2}).min(); }, kF32, 2},
      {"max of u8 is unsigned", [] { return u8({2}, {100, 200}).max(); }, kU8, 200},
      {"max of i8 is signed", [] { return i8({2}, {100, -56}).max(); }, kI8, 100},
      {"min of i8 is signed", [] { return i8({2}, {100, -56}).min(); }, kI8, -56},
      {"max of bools is an or", [] { return b8({3}, {0, 1, 0}).max(); }, kBool, 1},
      {"min of bools is an and", [] { return b8({3}, {1, 1, 0}).min(); }, kBool, 0},
      {"max of a 0-dim tensor", [] { return i64({}, {-7}).max(); }, kI64, -7},
      {"argmax: the first greatest", [] { return f32({3}, {1, 3, 3}).argmax(); }, kI64, 1},
      {"argmax never picks a later NaN", [] { return f32({3}, {1, kNaN, 0}).argmax(); }, kI64, 0},
      {"argmax keeps a leading NaN", [] { return f32({2}, {kNaN, 5}).argmax(); }, kI64, 0},
      {"argmax of u8 is unsigned", [] { return u8({2}, {100, 200}).argmax(); }, kI64, 1},
      {"argmax of i8 is signed", [] { return i8({2}, {100, -56}).argmax(); }, kI64, 0},
      {"mean of i32 is float32", [] { return i32({4}, {1, 2, 3, 5}).mean(); }, kF32, 2.75},
      {"mean of f64 is float64", [] { return f64({2}, {1, 2}).mean(); }, kF64, 1.5},
      {"mean of bools", [] { return b8({4}, {1, 0, 0, 0}).mean(); }, kF32, 0.25},
      {"mean of an empty tensor is NaN", [] { return f32({0}, {}).mean(); }, kF32, nan},
      {"mean of a 0-dim tensor", [] { return f64({}, {3}).mean(); }, kF64, 3},
      {"all of nothing is true", [] { return f32({0}, {}).all(); }, kBool, 1},
      {"any of nothing is false", [] { return f32({2, 0}, {}).any(); }, kBool, 0},
      {"all of NaN is true", [] { return f32({1}, {kNaN}).all(); }, kBool, 1},
      {"any of -0.0 is false", [] { return f32({1}, {-0.0f}).any(); }, kBool, 0},
      {"all with one zero", [] { return i32({3}, {1, 0, 2}).all(); }, kBool, 0},
      {"any with one non-zero", [] { return i64({3}, {0, 0, -1}).any(); }, kBool, 1},
      {"all of bools", [] { return b8({2}, {1, 1}).all(); }, kBool, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh capture for each row keeps an error logged by one row from failing the next.
    zktest::LogCapture log;
    const Tensor out = r.op();
    ASSERT_TRUE(out.defined());
    EXPECT_EQ(out.dtype(), r.dtype);
    EXPECT_EQ(out.dim(), 0);
    // NaN is unequal to itself, so EXPECT_EQ could not match it.
    if (std::isnan(r.value)) {
      EXPECT_TRUE(std::isnan(only(out)));
    } else {
      EXPECT_EQ(only(out), r.value);
    }
    EXPECT_TRUE(errors(log).empty());
  }
}

// -0.0 and 0.0 compare equal, so neither replaces the other and the first one met is kept.
// EXPECT_EQ could not tell them apart; only the sign bit can.
TEST(ReduceAllTest, SignedZeroMetFirstStays) {
  const Tensor a = f32({2}, {-0.0f, 0.0f}).max();
  EXPECT_TRUE(std::signbit(values<float>(a)[0]));
  const Tensor b = f32({2}, {0.0f, -0.0f}).min();
  EXPECT_FALSE(std::signbit(values<float>(b)[0]));
}

TEST(ReduceAllTest, WalksInLogicalOrderWhateverTheStrides) {
  // [[0, 1, 2], [3, 4, 5]] transposed: logical order 0, 3, 1, 4, 2, 5.
  const Tensor base = f32({2, 3}, {0, 1, 2, 3, 4, 5});
  const Tensor t = base.transpose(0, 1);
  EXPECT_EQ(only(t.argmax()), 5);  // 5 is the last element in either order
  const Tensor u = f32({2, 3}, {9, 1, 2, 3, 9, 5}).transpose(0, 1);
  // Logical order 9, 3, 1, 9, 2, 5: the first 9 wins.
  EXPECT_EQ(only(u.argmax()), 0);
  // This input separates the two orders: storage order meets its first 9 at element 2, which is
  // logical position 4 in the transposed view, while the logical walk meets a 9 at position 1.
  const Tensor w = f32({2, 3}, {1, 1, 9, 9, 1, 1}).transpose(0, 1);
  // Logical order 1, 9, 1, 1, 9, 1: position 1 (the storage's element 3).
  EXPECT_EQ(only(w.argmax()), 1);
  // A stride-0 view counts every repeat.
  const Tensor e = i32({3, 1}, {1, 2, 3}).expand({3, 4});
  // Each of 1, 2 and 3 is stored once but seen four times: (1 + 2 + 3) * 4 = 24, and the product
  // is 1^4 * 2^4 * 3^4 = 1296.
  EXPECT_EQ(only(e.sum()), 24);
  EXPECT_EQ(only(e.prod()), 1 * 16 * 81);
  // Sums run left to right in float32: 1e8 absorbs the small values.
  const Tensor f = f32({3}, {1e8f, 1, 1});
  // Neighbouring float32 values near 1e8 are 8 apart, so 1e8 + 1 rounds back to 1e8 at each step.
  EXPECT_EQ(values<float>(f.sum())[0], 1e8f);
  const Tensor g = f32({3}, {1, 1, 1e8f});
  EXPECT_EQ(values<float>(g.sum())[0], 1e8f + 2.0f);
  // A sliced view starts at its own offset.
  const Tensor slice = base.reshape({6}).as_strided({2}, {8});
  // The stride of 8 is in bytes, two float32 elements, so the view holds elements 0 and 2 of the
  // base.
  EXPECT_EQ(only(slice.sum()), 0 + 2);
}

TEST(ReduceAllTest, ResultsOwnNewStorage) {
  Tensor t = i32({1}, {4});
  Tensor s = t.sum();
  EXPECT_FALSE(sharesStorage(s, t));
  // Overwriting the input after the reduction shows that the sum was already computed and stored
  // apart: it stays 4, not 7.
  t.fill_(7);
  EXPECT_EQ(only(s), 4);
}

TEST(ReduceAllTest, RefusesUndefinedAndEmptyInputs) {
  struct Row {
    const char* name;
    std::function<Tensor()> op;
    std::string message;
    const char* function;
  };
  const Tensor undefined;
  // Only max, min and argmax refuse this tensor, since they have no value to return without an
  // element. The other reductions have one for empty input, as the first table shows: sum 0, prod
  // 1, all true, any false and mean NaN.
  const Tensor empty = f32({0, 2}, {});
  const Row rows[] = {
      {"sum of undefined", [&] { return undefined.sum(); }, "sum: The tensor is undefined.", "sum"},
      {"prod of undefined", [&] { return undefined.prod(); }, "prod: The tensor is undefined.", "prod"},
      {"max of undefined", [&] { return undefined.max(); }, "max: The tensor is undefined.", "max"},
      {"min of undefined", [&] { return undefined.min(); }, "min: The tensor is undefined.", "min"},
      {"argmax of undefined", [&] { return undefined.argmax(); }, "argmax: The tensor is undefined.", "argmax"},
      {"mean of undefined", [&] { return undefined.mean(); }, "mean: The tensor is undefined.", "mean"},
      {"all of undefined", [&] { return undefined.all(); }, "all: The tensor is undefined.", "all"},
      {"any of undefined", [&] { return undefined.any(); }, "any: The tensor is undefined.", "any"},
      {"max of empty", [&] { return empty.max(); }, "max: The tensor has no elements.", "max"},
      {"min of empty", [&] { return empty.min(); }, "min: The tensor has no elements.", "min"},
      {"argmax of empty", [&] { return empty.argmax(); }, "argmax: The tensor has no elements.", "argmax"},
      {"argmax of bools", [] { return b8({2}, {0, 1}).argmax(); },
       "Operator \"argmax\" is not implemented for dtype \"bool\".", "argmax"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zktest::LogCapture log;
    // A refusal is reported through the log and an undefined tensor, not an exception, so callers
    // must test defined().
    EXPECT_FALSE(r.op().defined());
    const auto records = log.records();
    // ASSERT, because the lines below index records[0]. Exactly one record also means that a
    // refusal is not logged again by an inner operation under another name.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::err);
    EXPECT_EQ(records[0].message, r.message);
    EXPECT_EQ(records[0].function, r.function);
  }
}

}  // namespace
