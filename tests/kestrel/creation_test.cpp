// Creation, joining and cutting, padding, the scalar-left subtraction and
// the matrix product.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "kestrel/free_functions.h"
#include "kestrel_test_util.h"

namespace {

using namespace kt;

// Calls the functions that create, join, split, pad, subtract and multiply tensors, and compares
// shapes, values and logged messages with expected ones. Many tests walk a table of rows, opening
// a LogCapture inside the loop so that the messages of one row are counted apart from those of the
// next. A refused call is expected to return an undefined tensor, or an empty list for split, and
// to log a message. The matrix products are checked against naiveProduct, a plain loop that fixes
// the order of the sums, and must match it exactly.
TEST(CreationTest, ZerosOnesAndFull) {
  for (ScalarType t : {kU8, kI8, kI16, kI32, kI64, kF32, kF64, kBool}) {
    SCOPED_TRACE(scalarTypeName(t));
    const Tensor z = zeros({2, 3}, t);
    ASSERT_TRUE(z.defined());
    EXPECT_EQ(z.dtype(), t);
    EXPECT_EQ(vec(z.sizes()), (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(asDoubles(z), std::vector<double>(6, 0.0));
    const Tensor o = ones({3}, t);
    EXPECT_EQ(asDoubles(o), std::vector<double>(3, 1.0));
  }
  // Exact bytes: +0.0 and 1.0f.
  EXPECT_FALSE(std::signbit(values<float>(zeros({1}, kF32))[0]));
  // Compares the bit pattern of 1.0f, which is stricter than comparing values.
  EXPECT_EQ(values<uint32_t>(ones({1}, kF32)), std::vector<uint32_t>{0x3f800000u});
  EXPECT_EQ(values<uint8_t>(ones({2}, kBool)), (std::vector<uint8_t>{1, 1}));
  // An empty shape means no dimensions and one element, unlike the shape below, where a size of 0
  // leaves no elements.
  const Tensor scalar = ones({}, kI32);
  EXPECT_EQ(scalar.dim(), 0);
  EXPECT_EQ(values<int32_t>(scalar), std::vector<int32_t>{1});
  const Tensor empty = zeros({2, 0, 3}, kF32);
  EXPECT_TRUE(empty.defined());
  EXPECT_EQ(empty.numel(), 0);
  // No dtype is passed, and float32 is expected.
  const Tensor f = full({2, 2}, 1.5f);
  EXPECT_EQ(f.dtype(), kF32);
  EXPECT_EQ(values<float>(f), std::vector<float>(4, 1.5f));
  zktest::LogCapture log;
  EXPECT_FALSE(zeros({2}, kUndefined).defined());
  EXPECT_FALSE(ones({2}, TensorOptions()).defined());
  EXPECT_FALSE(zeros({-1}, kF32).defined());
  // One error for each of the three calls: the undefined dtype, the options without a dtype and
  // the negative size.
  EXPECT_EQ(errors(log).size(), 3u);
}

TEST(CreationTest, ArangeCountsTheRangeInEitherDirection) {
  struct Row {
    int start, end, step;
    std::vector<int64_t> values;
  };
  // The end is excluded: 0 to 5 by 2 gives three values, and so does 5 to 0 by -2. A step that
  // leads away from the end gives an empty tensor. In the last row the distance, 2^32 - 1, does
  // not fit an int, so the count must be worked out in a wider type; the values are min, min + max
  // = -1 and max - 1.
  const Row rows[] = {
      {0, 5, 2, {0, 2, 4}},       {0, 6, 2, {0, 2, 4}},    {3, 3, 1, {}},           {0, 1, 1, {0}},
      {5, 0, -1, {5, 4, 3, 2, 1}}, {5, 0, -2, {5, 3, 1}},  {0, 5, -1, {}},          {5, 0, 1, {}},
      {-3, 3, 3, {-3, 0}},         {2, -7, -3, {2, -1, -4}},
      {std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), std::numeric_limits<int>::max(),
       {std::numeric_limits<int>::min(), -1, std::numeric_limits<int>::max() - 1}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.start) + ", " + std::to_string(r.end) + ", " + std::to_string(r.step));
    zktest::LogCapture log;
    const Tensor t = arange(r.start, r.end, r.step);
    ASSERT_TRUE(t.defined());
    EXPECT_EQ(t.dtype(), kI64);
    EXPECT_EQ(vec(t.sizes()), std::vector<int64_t>{static_cast<int64_t>(r.values.size())});
    EXPECT_EQ(values<int64_t>(t), r.values);
    // An empty range is a valid result and logs no error; only a step of 0 is refused, below.
    EXPECT_TRUE(errors(log).empty());
  }
  zktest::LogCapture log;
  EXPECT_FALSE(arange(0, 5, 0).defined());
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].message, "arange: The step must not be 0.");
}

TEST(CreationTest, RandIsUniformInTheUnitIntervalAndDiffersBetweenCalls) {
  const Tensor a = rand({1000});
  const Tensor b = rand({1000});
  ASSERT_TRUE(a.defined());
  EXPECT_EQ(a.dtype(), kF32);
  double sum = 0;
  for (float v : values<float>(a)) {
    EXPECT_GE(v, 0.0f);
    // The upper bound itself is accepted.
    EXPECT_LE(v, 1.0f);
    sum += v;
  }
  // The mean of 1000 uniform values has a standard deviation of about 0.009, so 0.06 is more than
  // six of them and a chance failure is very unlikely.
  EXPECT_NEAR(sum / 1000.0, 0.5, 0.06);
  EXPECT_NE(values<float>(a), values<float>(b));
  EXPECT_EQ(rand({}).dim(), 0);
  EXPECT_EQ(rand({3, 0}).numel(), 0);
}

TEST(JoinTest, CatAndStack) {
  const Tensor a = i32({2, 3}, {1, 2, 3, 4, 5, 6});
  const Tensor b = i32({2, 1}, {7, 8});
  // Both name the last of two dimensions, so the results must be the same.
  for (int64_t dim : {1, -1}) {
    const std::vector<Tensor> in{a, b};
    // cat takes a pointer and a count, so the vector has to stay alive during the call.
    const Tensor c = cat(in.data(), 2, dim);
    EXPECT_EQ(vec(c.sizes()), (std::vector<int64_t>{2, 4}));
    // Joining along the columns interleaves the inputs row by row: 1, 2, 3 from a, then 7 from b,
    // then the next row.
    EXPECT_EQ(values<int32_t>(c), (std::vector<int32_t>{1, 2, 3, 7, 4, 5, 6, 8}));
  }
  // Along dim 0, and a [1, 3] input repeated into a slot of two rows is not
  // possible: the slot has its own size. A [1, 1] input is repeated across
  // the columns.
  const std::vector<Tensor> rows{a, i32({1, 3}, {9, 9, 9}), i32({1, 1}, {0})};
  EXPECT_EQ(values<int32_t>(cat(rows.data(), 3, 0)), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 9, 9, 9, 0, 0, 0}));
  // One tensor: a contiguous copy.
  const Tensor t = a.transpose(0, 1);
  const Tensor one = cat(&t, 1, 0);
  EXPECT_TRUE(one.is_contiguous());
  // Even a single input is copied, so writing to the result can't change a.
  EXPECT_FALSE(sharesStorage(one, a));
  EXPECT_EQ(values<int32_t>(one), (std::vector<int32_t>{1, 4, 2, 5, 3, 6}));
  // stack
  const std::vector<Tensor> pair{i32({3}, {1, 2, 3}), i32({3}, {4, 5, 6})};
  const Tensor s0 = stack(pair.data(), 2, 0);
  EXPECT_EQ(vec(s0.sizes()), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(values<int32_t>(s0), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
  // A negative dim counts over the result, which has one dimension more than the inputs. Here -1
  // means dim 1, and each output row pairs one element of either input.
  const Tensor s1 = stack(pair.data(), 2, -1);
  EXPECT_EQ(vec(s1.sizes()), (std::vector<int64_t>{3, 2}));
  EXPECT_EQ(values<int32_t>(s1), (std::vector<int32_t>{1, 4, 2, 5, 3, 6}));
  // Tensors without dimensions can be stacked, as stack adds the dimension, while cat refuses them
  // in the next test.
  const std::vector<Tensor> scalars{f32({}, {1}), f32({}, {2})};
  EXPECT_EQ(values<float>(stack(scalars.data(), 2, 0)), (std::vector<float>{1, 2}));
}

TEST(JoinTest, CatAndStackRefuseBeforeWriting) {
  const Tensor a = i32({2, 3}, {1, 2, 3, 4, 5, 6});
  struct Row {
    const char* name;
    // Holds the call instead of its result, so that it runs inside the LogCapture of its own row
    // and not while the table is built.
    std::function<Tensor()> op;
    std::string message;
  };
  // The dim limits differ: for a 2-dim input cat refuses 2, while stack has one more place to
  // insert at and is tried with 3. Its message still gives the ndim of the input.
  const Row rows[] = {
      {"no tensors", [] { return cat(nullptr, 0, 0); }, "cat: Expected at least one tensor, but got 0."},
      {"dim out of range", [&] { return cat(&a, 1, 2); }, "cat: dim (2) is out of range (ndim: 2)"},
      {"0-dim input", [] {
         const Tensor s = f32({}, {1});
         return cat(&s, 1, 0);
       }, "cat: dim (0) is out of range (ndim: 0)"},
      {"other dtype", [&] {
         const std::vector<Tensor> in{a, f32({2, 1}, {1, 1})};
         return cat(in.data(), 2, 1);
       }, "cat: The tensor at position 1 has dtype \"float32\", but the first has \"int32\"."},
      {"other size", [&] {
         const std::vector<Tensor> in{a, i32({3, 1}, {1, 1, 1})};
         return cat(in.data(), 2, 1);
       }, "cat: The tensor at position 1 of shape [3, 1] does not fit shape [2, 3] along dim 1."},
      {"other rank", [&] {
         const std::vector<Tensor> in{a, i32({3}, {1, 1, 1})};
         return cat(in.data(), 2, 0);
       }, "cat: The tensor at position 1 of shape [3] does not fit shape [2, 3] along dim 0."},
      {"undefined first", [] {
         const Tensor u;
         return cat(&u, 1, 0);
       }, "cat: The tensor at position 0 is undefined."},
      {"stack dim out of range", [&] { return stack(&a, 1, 3); }, "stack: dim (3) is out of range (ndim: 2)"},
      {"stack of other shapes", [&] {
         const std::vector<Tensor> in{a, i32({3, 2}, {1, 1, 1, 1, 1, 1})};
         return stack(in.data(), 2, 0);
       }, "stack: The tensor at position 1 of shape [3, 2] differs from the first, of shape [2, 3]."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zktest::LogCapture log;
    EXPECT_FALSE(r.op().defined());
    // Exactly one message is required, and the check is fatal because the next line indexes the
    // records.
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].message, r.message);
  }
}

TEST(JoinTest, SplitCutsViews) {
  Tensor x = f32({6, 4}, std::vector<float>(24, 0.0f));
  const int64_t sizes[] = {2, 4};
  {
    // The braces end this capture before the next one starts, so that each counts only its own
    // call.
    zktest::LogCapture log;
    std::vector<Tensor> parts = split(x, sizes, 2, 0);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(vec(parts[0].sizes()), (std::vector<int64_t>{2, 4}));
    EXPECT_EQ(vec(parts[1].sizes()), (std::vector<int64_t>{4, 4}));
    EXPECT_TRUE(sharesStorage(parts[1], x));
    parts[1].fill_(1.0);
    EXPECT_EQ(values<float>(x)[7], 0.0f);
    // The second part starts at row 2, which is element 2 * 4 = 8 of x. Element 7 staying 0 and
    // element 8 turning 1 show that the view begins at the right place and writes through to x.
    EXPECT_EQ(values<float>(x)[8], 1.0f);
    EXPECT_TRUE(log.records().empty());
  }
  // Fewer than the dim: the end is left out, after a message.
  const int64_t shortSizes[] = {1, 2};
  {
    zktest::LogCapture log;
    std::vector<Tensor> parts = split(x, shortSizes, 2, -1);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(vec(parts[1].sizes()), (std::vector<int64_t>{6, 2}));
    // The offset is in bytes: the part starts one float32 column into x.
    EXPECT_EQ(parts[1].offset(), 4);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].message, "Sum of split_size (3) does not equal to tensor's size (4).");
  }
  struct Row {
    const char* name;
    std::vector<int64_t> sizes;
    int64_t dim;
    std::string message;
  };
  // A sum past the end is refused, unlike a sum that falls short, which only draws a message. In
  // the last row 8 - 2 = 6 matches the dim, so a check of the sum alone would let the negative
  // size through.
  const Row rows[] = {
      {"past the end", {4, 4}, 0, "Sum of split_size (8) does not equal to tensor's size (6)."},
      {"dim out of range", {6}, 2, "Dim (2) is out of range. Ndim is 2."},
      {"dim below range", {6}, -3, "Dim (-3) is out of range. Ndim is 2."},
      {"negative size", {8, -2}, 0, "split: Invalid split size (-2)."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zktest::LogCapture log;
    EXPECT_TRUE(split(x, r.sizes.data(), static_cast<int>(r.sizes.size()), r.dim).empty());
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].message, r.message);
    EXPECT_EQ(log.records()[0].function, "split");
  }
}

TEST(PadTest, ConstantPadFillsWithTheValue) {
  const Tensor x = f32({1, 2, 2}, {1, 2, 3, 4});
  struct Row {
    const char* name;
    std::vector<int64_t> pad;
    double value;
    std::vector<int64_t> shape;
    std::vector<float> values;
  };
  // The amounts come in pairs, before and after, starting from the last dimension. With {1, 1, 2,
  // 0} the columns grow from 2 to 4 and two rows go on top, giving {1, 4, 4}. In {1, 0, 7} the 7
  // has no partner and changes nothing.
  const Row rows[] = {
      {"last dim", {1, 1}, 0.0, {1, 2, 4}, {0, 1, 2, 0, 0, 3, 4, 0}},
      {"two dims", {1, 1, 2, 0}, 0.0, {1, 4, 4}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 3, 4, 0}},
      {"with 5", {0, 1}, 5.0, {1, 2, 3}, {1, 2, 5, 3, 4, 5}},
      {"odd last amount ignored", {1, 0, 7}, -1.0, {1, 2, 3}, {-1, 1, 2, -1, 3, 4}},
      {"nothing", {}, 3.0, {1, 2, 2}, {1, 2, 3, 4}},
      {"all three dims", {0, 0, 0, 0, 1, 0}, 9.0, {2, 2, 2}, {9, 9, 9, 9, 1, 2, 3, 4}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zktest::LogCapture log;
    const Tensor out = constant_pad_nd(x, r.pad, r.value);
    ASSERT_TRUE(out.defined());
    EXPECT_EQ(vec(out.sizes()), r.shape);
    EXPECT_EQ(values<float>(out), r.values);
    // Ignoring the odd amount is silent too.
    EXPECT_TRUE(log.records().empty());
  }
  // The value goes through the dtype: 2.7 pads an int32 tensor with 2.
  EXPECT_EQ(values<int32_t>(constant_pad_nd(i32({1}, {7}), {1, 0}, 2.7)), (std::vector<int32_t>{2, 7}));
  zktest::LogCapture log;
  EXPECT_FALSE(constant_pad_nd(x, {-1, 0}, 0.0).defined());
  // Four pairs for a tensor of three dimensions.
  EXPECT_FALSE(constant_pad_nd(x, {0, 0, 0, 0, 0, 0, 1, 1}, 0.0).defined());
  EXPECT_FALSE(constant_pad_nd(Tensor(), {1, 1}, 0.0).defined());
  EXPECT_EQ(errors(log).size(), 3u);
}

TEST(ScalarLeftTest, SubtractsInTheTensorsDtype) {
  const Tensor a = i64({2}, {1, 2});
  const Tensor r1 = 1 - a;
  EXPECT_EQ(r1.dtype(), kI64);
  EXPECT_EQ(values<int64_t>(r1), (std::vector<int64_t>{0, -1}));
  const Tensor r2 = 0.5 - i32({2}, {3, -4});
  EXPECT_EQ(r2.dtype(), kI32);
  // The scalar is converted to int32 first: 0.5 becomes 0, and 0 - 3 = -3. Subtracting in floating
  // point and truncating afterwards would give -2.5 and then -2.
  EXPECT_EQ(values<int32_t>(r2), (std::vector<int32_t>{-3, 4}));
  EXPECT_EQ(values<float>(0.5 - f32({1}, {2})), std::vector<float>{-1.5f});
  zktest::LogCapture log;
  EXPECT_FALSE((1 - makeTensor<uint8_t>({1}, kBool, std::vector<int>{1})).defined());
  EXPECT_FALSE((1.0 - Tensor()).defined());
  // Both refusals are logged once, in the order of the calls.
  ASSERT_EQ(log.records().size(), 2u);
  EXPECT_EQ(log.records()[0].message, "Operator \"-\" is not implemented for the dtype \"bool\".");
  EXPECT_EQ(log.records()[1].message, "Operator \"-\" is not implemented for the dtype \"undefined\".");
}

// The product as the library defines it: left-to-right sums in T.
template <typename T>
std::vector<T> naiveProduct(const std::vector<T>& a, const std::vector<T>& b, int64_t rows, int64_t K, int64_t N) {
  std::vector<T> out(rows * N, T(0));
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t j = 0; j < N; ++j) {
      // The chain starts from the first product and not from zero, because +0 + -0 is +0 and would
      // lose the sign of an all-negative-zero sum. With K = 0 there is no product to read and the
      // result is 0.
      T acc = K > 0 ? a[r * K] * b[j] : T(0);
      for (int64_t k = 1; k < K; ++k) {
        const T p = a[r * K + k] * b[k * N + j];
        // Adds one product at a time in the order of k. Any regrouping could round differently and
        // break the exact comparisons below.
        acc = p + acc;
      }
      out[r * N + j] = acc;
    }
  }
  return out;
}

TEST(MatmulTest, ShapesAndValues) {
  struct Row {
    const char* name;
    std::vector<int64_t> left, right, result;
  };
  // Two vectors give a result without dimensions. An inner size of 0 still gives a full [2, 3]
  // result, filled with zeros, whereas zero rows give an empty one.
  const Row rows[] = {
      {"[2, 3] by [3]", {2, 3}, {3}, {2}},
      {"[4, 2, 3] by [3, 5]", {4, 2, 3}, {3, 5}, {4, 2, 5}},
      {"[3] by [3]", {3}, {3}, {}},
      {"[3] by [3, 2]", {3}, {3, 2}, {2}},
      {"[2, 0] by [0, 3]", {2, 0}, {0, 3}, {2, 3}},
      {"[0, 3] by [3, 2]", {0, 3}, {3, 2}, {0, 2}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    int64_t nl = 1, nr = 1;
    for (int64_t s : r.left) nl *= s;
    for (int64_t s : r.right) nr *= s;
    std::vector<float> a(nl), b(nr);
    // Tenths are not exact in float32, so the sums depend on rounding.
    for (int64_t i = 0; i < nl; ++i) a[i] = 0.1f * static_cast<float>(i % 7) - 0.3f;
    for (int64_t i = 0; i < nr; ++i) b[i] = 0.7f - 0.2f * static_cast<float>(i % 5);
    zktest::LogCapture log;
    const Tensor out = f32(r.left, a).matmul(f32(r.right, b));
    ASSERT_TRUE(out.defined());
    EXPECT_EQ(out.dtype(), kF32);
    EXPECT_EQ(vec(out.sizes()), r.result);
    const int64_t K = r.right[0];
    const int64_t N = r.right.size() == 2 ? r.right[1] : 1;
    // All dimensions of the left operand but the last count as rows: {4, 2, 3} gives 4 * 2 = 8,
    // and a vector gives 1.
    int64_t leftRows = 1;
    for (size_t i = 0; i + 1 < r.left.size(); ++i) leftRows *= r.left[i];
    // Exact equality, without a tolerance.
    EXPECT_EQ(values<float>(out), naiveProduct(a, b, leftRows, K, N));
    EXPECT_TRUE(log.records().empty());
  }
  // Mixed dtypes compute in float64; a transposed operand is read in its
  // logical order.
  const Tensor m = f32({2, 2}, {1, 2, 3, 4}).matmul(f64({2}, {1, 0.5}));
  EXPECT_EQ(m.dtype(), kF64);
  // 1 * 1 + 2 * 0.5 = 2 and 3 * 1 + 4 * 0.5 = 5.
  EXPECT_EQ(values<double>(m), (std::vector<double>{2, 5}));
  const Tensor t = f32({2, 2}, {1, 2, 3, 4}).transpose(0, 1).matmul(f32({2}, {1, 1}));
  // The transposed rows are {1, 3} and {2, 4}. Reading the storage without regard to strides would
  // give 3 and 7.
  EXPECT_EQ(values<float>(t), (std::vector<float>{4, 6}));
  // The order of the sum is fixed: (1e8 + 1) - 1e8 in float32 is 0.
  const Tensor order = f32({1, 3}, {1e8f, 1, -1e8f}).matmul(f32({3}, {1, 1, 1}));
  // Near 1e8 neighbouring float32 values are 8 apart, so adding 1 changes nothing. Cancelling the
  // large terms first would give 1.
  EXPECT_EQ(values<float>(order), std::vector<float>{0.0f});
}

// Products tiled in registers and in packed panels: row counts below, at
// and above the tile and the few-rows form, columns around the tile width
// of either vector level and the panel width, depths around the panels;
// single rows (which stream b four positions at a time) with depths around
// that group and columns around a vector.
// Every element must keep its own chain, bit for bit, negative zeros
// included (a chain started from +0 would lose them).
TEST(MatmulTest, TiledProductsKeepEveryChain) {
  struct Dims {
    int64_t rows, K, N;
  };
  const Dims dims[] = {{1, 1, 1},     {5, 3, 17},     {6, 128, 64},   {7, 129, 65},    {23, 2, 63},
                       {24, 127, 16}, {25, 257, 130}, {30, 300, 1030}, {61, 256, 33}, {13, 1, 1025},
                       {48, 384, 8},  {2, 700, 100}, {1, 2, 15},     {1, 4, 16},     {1, 5, 17},
                       {1, 130, 1030}, {1, 7, 3}};
  // The fixed seed repeats the same operands in each run, so that a failing element can be found
  // again.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
  // The wide exponents keep each product within about 2^-40 to 2^42, far from overflow and from
  // subnormals in float32.
  std::uniform_int_distribution<int> wide(-20, 20), narrow(-2, 2), pick(0, 31);
  auto value = [&](std::uniform_int_distribution<int>& exponent) {
    // Of 32 equally likely draws one gives -0 and one gives +0; the others take their sign from
    // the parity of p.
    const int p = pick(rng);
    if (p == 0) return -0.0f;
    if (p == 1) return 0.0f;
    const float v = std::ldexp(mantissa(rng), exponent(rng));
    return p % 2 ? -v : v;
  };
  // Row 0 is a row of negative zeros; a single row is also tried with
  // values, whose chains that row would hide. Their exponents lie close
  // together, so that adding two products in the other order changes most
  // sums (among wide exponents the largest product swallows the others).
  for (const Dims& d : dims)
    for (const bool zeroRow : {true, false}) {
      // With more than one row, the rows below row 0 already carry ordinary values, so a second
      // pass is not needed.
      if (!zeroRow && d.rows > 1) continue;
      SCOPED_TRACE(::testing::Message() << d.rows << " x " << d.K << " by " << d.K << " x " << d.N
                                        << (zeroRow ? ", row 0 of negative zeros" : ""));
      auto& exponent = zeroRow ? wide : narrow;
      std::vector<float> a(size_t(d.rows * d.K)), b(size_t(d.K * d.N));
      for (float& x : a) x = value(exponent);
      for (float& x : b) x = value(exponent);
      if (zeroRow) {
        // Negative zeros times positive values: every sum is -0.
        for (int64_t k = 0; k < d.K; ++k) a[size_t(k)] = -0.0f;
        // A negative b would turn its product with -0 into +0, and a single +0 makes the whole sum
        // +0.
        for (float& x : b) x = std::fabs(x);
      }
      const Tensor out = f32({d.rows, d.K}, a).matmul(f32({d.K, d.N}, b));
      ASSERT_TRUE(out.defined());
      const std::vector<float> got = values<float>(out), want = naiveProduct(a, b, d.rows, d.K, d.N);
      // Fatal, because the loop below indexes both vectors by the size of the first.
      ASSERT_EQ(got.size(), want.size());
      size_t differing = 0, first = 0;
      // Compares bits, so that a lost negative zero counts. The count is raised only for a
      // differing element, and the index is kept only while the count was still 0, which leaves
      // the first mismatch in it.
      for (size_t i = 0; i < got.size(); ++i)
        if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0 && differing++ == 0) first = i;
      // One summary replaces a failure for each element, of which the larger products have tens of
      // thousands. The flat index is turned back into a row and a column by the row length N.
      EXPECT_EQ(differing, 0u) << "first at row " << first / size_t(d.N) << ", column " << first % size_t(d.N);
    }
}

TEST(MatmulTest, Refusals) {
  struct Row {
    const char* name;
    Tensor left, right;
    std::string message;
  };
  // The operands are built here, outside the capture in the loop, so only what matmul logs is
  // counted. In "3 vs. 2" the numbers are the last size of the left operand and the first size of
  // the right one.
  const Row rows[] = {
      {"rhs of 3 dims", f32({2, 2}, {1, 1, 1, 1}), f32({2, 1, 1}, {1, 1}),
       "The number of rhs dimension for matmul should be 1 or 2."},
      {"rhs of 0 dims", f32({2}, {1, 1}), f32({}, {1}), "The number of rhs dimension for matmul should be 1 or 2."},
      {"unmatched", f32({2, 3}, std::vector<float>(6, 1)), f32({2}, {1, 1}), "Unmatched shape, 3 vs. 2"},
      {"integers", i64({2}, {1, 1}), i64({2}, {1, 1}), "Matmul of integral types are not implemented yet."},
      {"bools", makeTensor<uint8_t>({1}, kBool, std::vector<int>{1}), makeTensor<uint8_t>({1}, kBool, std::vector<int>{1}),
       "Matmul of integral types are not implemented yet."},
      {"0-dim left", f32({}, {1}), f32({1}, {1}), "matmul: The left operand has no dimensions."},
      {"undefined", Tensor(), f32({1}, {1}), "matmul: An operand is undefined."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zktest::LogCapture log;
    EXPECT_FALSE(r.left.matmul(r.right).defined());
    // One refusal must log one message and no follow-up errors.
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].message, r.message);
  }
}

}  // namespace
