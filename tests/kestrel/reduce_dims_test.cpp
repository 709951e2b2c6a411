// Reductions along dimensions, the (values, indices) pairs, mean and
// variance, and the cumulative sum.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "kestrel/free_functions.h"
#include "kestrel_test_util.h"

namespace {

using namespace kt;

// Checks type, shape and elements of each reduction and that a valid call logs no error. The rows
// of x are 1 2 3 and 4 5 6, so dimension 1 sums to 6 and 15, and dimension 0 to 5, 7 and 9.
TEST(ReduceDimTest, SumsAndProducts) {
  const Tensor x = i32({2, 3}, {1, 2, 3, 4, 5, 6});
  struct Row {
    const char* name;
    std::function<Tensor()> op;
    ScalarType dtype;
    std::vector<int64_t> shape;
    std::vector<double> values;
  };
  // Sums keep the element type except for bools, which are counted in int64. In u8, 200 + 100 =
  // 300 wraps to 300 - 256 = 44. Reducing no elements leaves the neutral value, 0 for a sum and 1
  // for a product. The mean of an integer tensor is float32: (5 + 6 + 7 + 9) / 4 = 6.75. The
  // vectors inside IntArrayView are temporaries that live until the end of the full expression,
  // long enough for the call.
  const Row rows[] = {
      {"sum(1)", [&] { return x.sum(1, false); }, kI32, {2}, {6, 15}},
      {"sum(0, keepdim)", [&] { return x.sum(0, true); }, kI32, {1, 3}, {5, 7, 9}},
      {"sum(-1)", [&] { return x.sum(-1, false); }, kI32, {2}, {6, 15}},
      {"prod(1)", [&] { return x.prod(1, false); }, kI32, {2}, {6, 120}},
      {"sum of a transposed view", [&] { return x.transpose(0, 1).sum(1, false); }, kI32, {3}, {5, 7, 9}},
      {"sum of bools is int64", [] { return b8({2, 2}, {1, 1, 0, 1}).sum(0, false); }, kI64, {2}, {1, 2}},
      {"sum of u8 wraps", [] { return u8({2, 1}, {200, 100}).sum(0, false); }, kU8, {1}, {44}},
      {"sum over a size-0 dim", [] { return f32({2, 0}, {}).sum(1, false); }, kF32, {2}, {0, 0}},
      {"prod over a size-0 dim", [] { return f32({2, 0}, {}).prod(1, false); }, kF32, {2}, {1, 1}},
      {"sum of [0, 3] along 1", [] { return f32({0, 3}, {}).sum(1, false); }, kF32, {0}, {}},
      {"sum of a 0-dim tensor ignores the dim", [] { return f32({}, {4}).sum(5, false); }, kF32, {}, {4}},
      {"one element, keepdim", [] { return f32({1, 1}, {3}).sum(0, true); }, kF32, {1, 1}, {3}},
      {"one element", [] { return f32({1, 1}, {3}).sum(0, false); }, kF32, {1}, {3}},
      {"dims list", [&] { return x.sum(IntArrayView(std::vector<int64_t>{0, 1}), false); }, kI32, {}, {21}},
      {"dims list, keepdim", [&] { return x.sum(IntArrayView(std::vector<int64_t>{1}), true); }, kI32, {2, 1},
       {6, 15}},
      {"mean(-1) of [2, 4]", [] { return i32({2, 4}, {1, 2, 3, 4, 5, 6, 7, 9}).mean(-1, false); }, kF32, {2},
       {2.5, 6.75}},
      {"mean over dims", [&] { return x.mean(IntArrayView(std::vector<int64_t>{0, 1}), false); }, kF32, {}, {3.5}},
      {"mean of f64 stays f64", [] { return f64({2}, {1, 2}).mean(0, true); }, kF64, {1}, {1.5}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zktest::LogCapture log;
    const Tensor out = r.op();
    ASSERT_TRUE(out.defined());
    EXPECT_EQ(out.dtype(), r.dtype);
    EXPECT_EQ(vec(out.sizes()), r.shape);
    // The comparison may be exact because all expected values, such as 2.5 and 6.75, have an exact
    // binary form.
    EXPECT_EQ(asDoubles(out), r.values);
    EXPECT_TRUE(errors(log).empty());
  }
  // An empty list shares the input's storage.
  EXPECT_TRUE(sharesStorage(x.sum(IntArrayView(), false), x));
}

// The sign of zero tells the two walks apart: +0.0 + -0.0 is +0.0, while a sum that starts from
// the first -0.0 stays negative. Plain equality would not notice, since both zeros compare equal,
// hence signbit.
TEST(ReduceDimTest, TheSeedOfEachWalkShowsInTheSignOfZero) {
  // [2, 1]: 2 elements, not fewer than 1 * 1: slice by slice from +0.0.
  const Tensor slices = f32({2, 1}, {-0.0f, -0.0f}).sum(1, false);
  for (float v : values<float>(slices)) EXPECT_FALSE(std::signbit(v));
  // [1, 2]: 2 elements, fewer than 2 * 2: column by column from the first.
  const Tensor columns = f32({1, 2}, {-0.0f, -0.0f}).sum(1, false);
  EXPECT_TRUE(std::signbit(values<float>(columns)[0]));
}

// Values and indices must have the same shape, and the indices are int64 whatever the input type.
// When elements tie, the first one wins.
TEST(ReduceDimTest, ValuesAndIndices) {
  struct Row {
    const char* name;
    std::function<std::tuple<Tensor, Tensor>()> op;
    std::vector<int64_t> shape;
    std::vector<double> values;
    std::vector<int64_t> indices;
  };
  // The walk depends on the shape as in the test above: [2, 3] has 6 elements, fewer than 3 * 3,
  // and goes by column, while [4, 2] has 8, not fewer than 2 * 2, and goes by slice. Ties check
  // both: 1 5 5 gives index 1 and 4 4 gives index 0. Comparisons with NaN are false, so 1 stays
  // the best until 2 replaces it at index 2. As a signed byte 200 would be -56 and lose to 100.
  const Row rows[] = {
      {"max(1), per column", [] { return i32({2, 3}, {1, 5, 5, 7, 7, 2}).max(1, false); }, {2}, {5, 7}, {1, 0}},
      {"max(1), per slice", [] { return i32({4, 2}, {1, 1, 2, 3, 4, 4, 0, -1}).max(1, false); }, {4},
       {1, 3, 4, 0}, {0, 1, 0, 0}},
      {"min(0), keepdim", [] { return f32({2, 2}, {3, 1, 2, 1}).min(0, true); }, {1, 2}, {2, 1}, {1, 0}},
      {"max over NaN keeps the first best", [] {
         return f32({3}, {1, std::numeric_limits<float>::quiet_NaN(), 2}).max(0, false);
       }, {}, {2}, {2}},
      {"one element, keepdim", [] { return f32({1, 1}, {5}).max(0, true); }, {1, 1}, {5}, {0}},
      {"one element", [] { return f32({1, 1}, {5}).max(0, false); }, {1}, {5}, {0}},
      {"0-dim", [] { return i64({}, {9}).min(3, false); }, {}, {9}, {0}},
      {"u8 is unsigned", [] { return u8({2}, {100, 200}).max(0, false); }, {}, {200}, {1}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The trailing underscore keeps this name from hiding the helper values<T>(), which is called
    // below.
    const auto [values_, indices] = r.op();
    ASSERT_TRUE(values_.defined());
    ASSERT_TRUE(indices.defined());
    EXPECT_EQ(indices.dtype(), kI64);
    EXPECT_EQ(vec(values_.sizes()), r.shape);
    EXPECT_EQ(vec(indices.sizes()), r.shape);
    EXPECT_EQ(asDoubles(values_), r.values);
    EXPECT_EQ(values<int64_t>(indices), r.indices);
  }
  // argmax follows the same rule for ties: 1 9 9 gives index 1 and 8 2 8 gives index 0.
  const Tensor a = f32({2, 3}, {1, 9, 9, 8, 2, 8}).argmax(1, false);
  EXPECT_EQ(values<int64_t>(a), (std::vector<int64_t>{1, 0}));
}

// A refused reduction returns an undefined tensor and does not throw. The whole message is
// compared, so rewording one in the library means changing its row here. Negative dimensions are
// reported as the caller passed them, -3 and not -1.
TEST(ReduceDimTest, Refusals) {
  struct Row {
    const char* name;
    std::function<bool()> op;  // true when the result is defined
    std::string message;
  };
  const Tensor x = f32({2, 3}, {1, 2, 3, 4, 5, 6});
  const Row rows[] = {
      {"argmax of bools", [] { return b8({2}, {0, 1}).argmax(0, false).defined(); },
       "Operator \"argmax\" is not implemented for dtype \"bool\"."},
      {"max of bools", [] { return std::get<0>(b8({2}, {0, 1}).max(0, false)).defined(); },
       "Operator \"max\" is not implemented for dtype \"bool\"."},
      {"min of bools", [] { return std::get<1>(b8({2}, {0, 1}).min(0, false)).defined(); },
       "Operator \"min\" is not implemented for dtype \"bool\"."},
      {"max over a size-0 dim", [] { return std::get<0>(f32({2, 0}, {}).max(1, false)).defined(); },
       "max: dim (1) has no elements to reduce."},
      {"sum dim out of range", [&] { return x.sum(2, false).defined(); }, "sum: dim (2) is out of range (ndim: 2)"},
      {"prod dim out of range", [&] { return x.prod(-3, false).defined(); },
       "prod: dim (-3) is out of range (ndim: 2)"},
      {"max dim out of range", [&] { return std::get<0>(x.max(2, false)).defined(); },
       "max: dim (2) is out of range (ndim: 2)"},
      {"cumsum dim out of range", [&] { return x.cumsum(2).defined(); },
       "cumsum: dim (2) is out of range (ndim: 2)"},
      {"sum of undefined", [] { return Tensor().sum(0, false).defined(); }, "sum: The tensor is undefined."},
      {"argmax of undefined", [] { return Tensor().argmax(0, false).defined(); },
       "argmax: The tensor is undefined."},
      {"cumsum of undefined", [] { return Tensor().cumsum(0).defined(); }, "cumsum: The tensor is undefined."},
      {"var_mean of undefined", [] { return std::get<0>(Tensor().var_mean()).defined(); },
       "var_mean: The tensor is undefined."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The capture must exist before the call, and a new one for each row makes the first record
    // belong to that call.
    zktest::LogCapture log;
    EXPECT_FALSE(r.op());
    ASSERT_GE(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].message, r.message);
  }
}

// Without arguments the variance divides by n - 1. For 1 2 3 4 the mean is 2.5 and the squared
// distances add up to 5, which gives 5 / 3. The expected value is divided in float and then
// widened, because 5.0 / 3.0 in double would differ from the float32 result.
TEST(StatisticsTest, Variance) {
  EXPECT_EQ(asDoubles(f32({4}, {1, 2, 3, 4}).var()), std::vector<double>{static_cast<double>(5.0f / 3.0f)});
  // With one element the divisor n - 1 is 0 and so is the sum of squares, and 0 / 0 gives NaN.
  EXPECT_TRUE(std::isnan(asDoubles(f32({1}, {3}).var())[0]));
  // Along dimension 1 the rows 1 3 and 2 6 have means 2 and 4 and squared distances of 2 and 8.
  // Dividing by 2 - 1 leaves 2 and 8.
  const auto [v, m] = f64({2, 2}, {1, 3, 2, 6}).var_mean(1, true, false);
  EXPECT_EQ(values<double>(v), (std::vector<double>{2, 8}));
  EXPECT_EQ(values<double>(m), (std::vector<double>{2, 4}));
  EXPECT_EQ(vec(m.sizes()), std::vector<int64_t>{2});
  // With the second argument false the divisor is n, so the same sums 2 and 8 are halved to 1 and
  // 4. The last argument keeps the reduced dimension with size 1.
  const Tensor biased = f64({2, 2}, {1, 3, 2, 6}).var(1, false, true);
  EXPECT_EQ(vec(biased.sizes()), (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(values<double>(biased), (std::vector<double>{1, 4}));
  // Integer input is turned into float32, as for mean; otherwise the mean of 2.5 could not be
  // held.
  const auto [v2, m2] = i32({4}, {1, 2, 3, 4}).var_mean();
  EXPECT_EQ(v2.dtype(), kF32);
  EXPECT_EQ(values<float>(m2), std::vector<float>{2.5f});
}

// The running sum keeps the shape of its input and restarts for each line along the dimension. The
// result is a new contiguous tensor, so x can be used again in the calls that follow.
TEST(ScanTest, Cumsum) {
  const Tensor x = i32({2, 3}, {1, 2, 3, 4, 5, 6});
  const Tensor c = x.cumsum(-1);
  EXPECT_EQ(values<int32_t>(c), (std::vector<int32_t>{1, 3, 6, 4, 9, 15}));
  EXPECT_TRUE(c.is_contiguous());
  EXPECT_FALSE(sharesStorage(c, x));
  // Along dimension 0 the first row is copied and the second adds to it: 1 + 4, 2 + 5, 3 + 6.
  EXPECT_EQ(values<int32_t>(x.cumsum(0)), (std::vector<int32_t>{1, 2, 3, 5, 7, 9}));
  // The transposed rows are 1 4, 2 5 and 3 6, so the scan has to follow the strides of the view
  // and not the order in memory.
  EXPECT_EQ(values<int32_t>(x.transpose(0, 1).cumsum(1)), (std::vector<int32_t>{1, 5, 2, 7, 3, 9}));
  // The type rules match those of sum: u8 wraps at 256, which makes 300 into 44, and bools below
  // are counted in int64.
  EXPECT_EQ(values<uint8_t>(u8({2}, {200, 100}).cumsum(0)), (std::vector<uint8_t>{200, 44}));
  const Tensor b = b8({3}, {1, 0, 1}).cumsum(0);
  EXPECT_EQ(b.dtype(), kI64);
  EXPECT_EQ(values<int64_t>(b), (std::vector<int64_t>{1, 1, 2}));
  EXPECT_EQ(values<float>(f32({}, {2}).cumsum(0)), std::vector<float>{2});
  // An input without elements is accepted and gives an empty result.
  EXPECT_EQ(f32({0, 2}, {}).cumsum(1).numel(), 0);
}

}  // namespace
