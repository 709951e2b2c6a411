// Picking elements by index tensors and masks: index_select, gather,
// nonzero, masked_select, masked_fill_ and masked_scatter_, with every
// refusal, and indices out of range never used.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "kestrel_test_util.h"

namespace {

using namespace kt;
using spdlog::level::err;

// The tensor the examples use: [[0, 1, 2], [3, 4, 5]] as kI64.
Tensor x23() { return i64({2, 3}, {0, 1, 2, 3, 4, 5}); }


// Besides values and shape, the rows cover the dtypes an index may have. Positions are first
// converted to integers, then negative ones get the size of the dim added once.
TEST(IndexSelectTest, SelectsSlabsInIndexOrder) {
  const Tensor x = x23();
  struct Row {
    const char* name;
    int64_t dim;
    Tensor index;
    std::vector<int64_t> shape;
    std::vector<int64_t> values;
  };
  // Some rows worked out: 1.9 and -0.5 truncate toward zero to 1 and 0, and -1.2 becomes -1, the
  // last column. The bool index {1, 0} names positions 1 and 0 and does not act as a mask. In the
  // strided row the step of 16 bytes is two int64 elements, so the index reads 2 and 0 and skips
  // the 9s, which would be out of range.
  const Row rows[] = {
      {"two runs", 1, i64({3}, {2, 0, 1}), {2, 3}, {2, 0, 1, 5, 3, 4}},
      {"negative position", 1, i64({2}, {-1, 0}), {2, 2}, {2, 0, 5, 3}},
      {"repeated rows", 0, i32({3}, {1, 1, 0}), {3, 3}, {3, 4, 5, 3, 4, 5, 0, 1, 2}},
      {"negative dim", -2, i64({1}, {1}), {1, 3}, {3, 4, 5}},
      {"uint8 index", 1, makeTensor<uint8_t>({2}, kU8, std::vector<int>{2, 2}), {2, 2}, {2, 2, 5, 5}},
      {"float index truncates", 1, f32({2}, {1.9f, -0.5f}), {2, 2}, {1, 0, 4, 3}},
      {"double index", 1, makeTensor<double>({1}, kF64, std::vector<double>{-1.2}), {2, 1}, {2, 5}},
      {"bool index", 1, b8({2}, {1, 0}), {2, 2}, {1, 0, 4, 3}},
      {"int8 index", 1, makeTensor<int8_t>({1}, kI8, std::vector<int>{-3}), {2, 1}, {0, 3}},
      {"int16 index", 1, makeTensor<int16_t>({1}, kI16, std::vector<int>{2}), {2, 1}, {2, 5}},
      {"empty index", 1, i64({0}, {}), {2, 0}, {}},
      {"strided index", 1, i64({4}, {2, 9, 0, 9}).as_strided({2}, {16}), {2, 2}, {2, 0, 5, 3}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zktest::LogCapture log;
    const Tensor out = x.index_select(r.dim, r.index);
    ASSERT_TRUE(out.defined());
    EXPECT_EQ(vec(out.sizes()), r.shape);
    EXPECT_EQ(values<int64_t>(out), r.values);
    // The selection is a copy, so writing to it later cannot change the source.
    EXPECT_FALSE(sharesStorage(out, x));
    EXPECT_EQ(log.count(err), 0u);
  }
  // A strided source (the transposed view) is read through its strides.
  const Tensor t = x.transpose(0, 1);  // [[0, 3], [1, 4], [2, 5]]
  // Rows 2 and 0 of the view are {2, 5} and {0, 3}; reading the base memory in order would give
  // other numbers.
  EXPECT_EQ(values<int64_t>(t.index_select(0, i64({2}, {2, 0}))), (std::vector<int64_t>{2, 5, 0, 3}));
  EXPECT_EQ(values<int64_t>(t.index_select(1, i64({3}, {1, 0, 1}))),
            (std::vector<int64_t>{3, 0, 3, 4, 1, 4, 5, 2, 5}));
}

// Contiguous sources go in one pass over the outer positions: every
// dimension of a [3, 5, 7] tensor, runs of one to several positions,
// repeats and descents, elements of 1, 2, 4 and 8 bytes (runs of 1 to 56
// bytes), beside the selection worked out position by position.
TEST(IndexSelectTest, ContiguousRunsMatchSelectionByPosition) {
  const std::vector<int64_t> shape{3, 5, 7};
  std::vector<double> source(3 * 5 * 7);
  // There are 105 elements, so the values are 0 to 104: all distinct, which exposes a wrong source
  // position, and small enough to be exact in the four dtypes used here.
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<double>(i % 120);
  // Consecutive positions such as 4, 5, 6 form runs that could be copied at once; the repeated 0,
  // the step down to 3 and the negative -1 break them up.
  const std::vector<int64_t> picks{1, 2, 0, 0, 4, 5, 6, 3, -1, 2, 3, 4};
  for (ScalarType type : {kU8, kI16, kF32, kF64}) {
    const Tensor x = makeTensor<double>(shape, kF64, source).to(type);
    for (int64_t d = 0; d < 3; ++d) {
      SCOPED_TRACE(::testing::Message() << scalarTypeName(type) << ", dim " << d);
      const int64_t size = shape[size_t(d)];
      std::vector<int64_t> index;
      // One list serves the three dims by dropping what does not fit. For size 3 it leaves 1, 2,
      // 0, 0, -1, 2; for size 7 all twelve picks stay.
      for (int64_t p : picks)
        if (p < size && p >= -size) index.push_back(p);
      const Tensor out = x.index_select(d, i64({int64_t(index.size())}, index));
      ASSERT_TRUE(out.defined());
      std::vector<int64_t> outShape = shape;
      // Only the selected dim changes its size, to the number of positions kept.
      outShape[size_t(d)] = int64_t(index.size());
      ASSERT_EQ(vec(out.sizes()), outShape);
      std::vector<double> want;
      for (int64_t i = 0; i < outShape[0]; ++i)
        for (int64_t j = 0; j < outShape[1]; ++j)
          for (int64_t k = 0; k < outShape[2]; ++k) {
            // Starts as the output coordinate; replacing its entry at d by the selected position
            // turns it into the source coordinate. For d = 1 and a pick of -1 at i = k = 0, it
            // becomes {0, 4, 0}, which is source element (0 * 5 + 4) * 7 + 0 = 28.
            int64_t at[3] = {i, j, k};
            const int64_t p = index[size_t(at[d])];
            at[d] = p < 0 ? p + size : p;
            want.push_back(source[size_t((at[0] * 5 + at[1]) * 7 + at[2])]);
          }
      // The loops above run in row-major order over the output, so want lines up with the
      // flattened result, and the comparison can be exact.
      EXPECT_EQ(asDoubles(out), want);
    }
  }
}

TEST(IndexSelectTest, IndexOfAnotherRank) {
  const Tensor x = x23();
  {
    // [k, 1] still names k positions: logged, then selected.
    zktest::LogCapture log;
    const Tensor out = x.index_select(1, i64({2, 1}, {2, 0}));
    // An error in the log does not imply a refusal here: the message is written and the result is
    // still defined, so callers cannot use the log alone to tell the two apart.
    EXPECT_EQ(errors(log), std::vector<std::string>{"Index is in unexpected form, ndim is 2."});
    EXPECT_EQ(values<int64_t>(out), (std::vector<int64_t>{2, 0, 5, 3}));
  }
  for (const Tensor& index : {i64({2, 2}, {0, 1, 1, 0}), i64({}, {1})}) {
    // Any other shape names more positions than the result would hold.
    zktest::LogCapture log;
    EXPECT_FALSE(x.index_select(1, index).defined());
    // The message reports the index's actual rank, 2 for the first index and 0 for the second.
    EXPECT_EQ(errors(log),
              std::vector<std::string>{"Index is in unexpected form, ndim is " + std::to_string(index.dim()) + "."});
  }
}

// A single bad position refuses the whole call; the result is undefined and not partly filled.
TEST(IndexSelectTest, PositionsOutOfRangeAreRefused) {
  const Tensor x = x23();
  struct Row {
    const char* name;
    int64_t dim;
    Tensor index;
    const char* message;
  };
  // Wrapping adds the size once: -4 + 3 = -1 is still negative, so it is refused, and the message
  // shows the position as given, not as wrapped. In the first row the valid 0 before the 3 does
  // not save the call. For NaN the expected message names the lowest int64 as the converted
  // position.
  const Row rows[] = {
      {"past the end", 1, i64({2}, {0, 3}), "index_select: index 3 is out of range for dimension 1 of size 3."},
      {"wrapped once only", 1, i64({1}, {-4}), "index_select: index -4 is out of range for dimension 1 of size 3."},
      {"huge", 0, i64({1}, {std::numeric_limits<int64_t>::max()}),
       "index_select: index 9223372036854775807 is out of range for dimension 0 of size 2."},
      {"NaN", 0, f32({1}, {std::nanf("")}),
       "index_select: index -9223372036854775808 is out of range for dimension 0 of size 2."},
      {"dim", 2, i64({1}, {0}), "index_select: dim (2) is out of range (ndim: 2)"},
      {"undefined index", 0, Tensor(), "index_select: The tensor or the index is undefined."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zktest::LogCapture log;
    EXPECT_FALSE(x.index_select(r.dim, r.index).defined());
    // Comparing the whole list also checks that nothing else was logged as an error.
    EXPECT_EQ(errors(log), std::vector<std::string>{r.message});
  }
}

// The output takes the index's shape. Along dim 1 an output element is input[i][index[i][j]],
// along dim 0 it is input[index[i][j]][j].
TEST(GatherTest, PicksOneElementPerIndexPosition) {
  const Tensor a = i64({2, 2}, {1, 2, 3, 4});
  const Tensor b = i64({3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  struct Row {
    const char* name;
    Tensor input;
    int64_t dim;
    Tensor index;
    std::vector<int64_t> shape;
    std::vector<int64_t> values;
  };
  // In the dim 0 row, output [0][0] is a[1][0] = 3 and output [0][1] is a[0][1] = 2. An index may
  // be smaller than the input in other dims: {2, 1} in a single row picks b[2][0] = 7 and b[1][1]
  // = 5. Along the gathered dim it may also be longer, as in the [1, 4] row, since positions can
  // repeat.
  const Row rows[] = {
      {"along dim 1", a, 1, i64({2, 2}, {0, 0, 1, 0}), {2, 2}, {1, 1, 4, 3}},
      {"along dim 0", a, 0, i64({2, 2}, {1, 0, 0, 1}), {2, 2}, {3, 2, 1, 4}},
      {"negative dim", a, -1, i64({2, 1}, {1, 0}), {2, 1}, {2, 3}},
      {"negative position wraps", a, 1, i64({2, 2}, {-1, -2, 0, -1}), {2, 2}, {2, 1, 3, 4}},
      {"smaller index", b, 0, i64({1, 2}, {2, 1}), {1, 2}, {7, 5}},
      {"longer along dim", a, 1, i64({1, 4}, {1, 1, 0, 1}), {1, 4}, {2, 2, 1, 2}},
      {"strided input", b.transpose(0, 1), 1, i64({3, 1}, {2, 0, 1}), {3, 1}, {7, 2, 6}},
      {"empty index", a, 1, i64({2, 0}, {}), {2, 0}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zktest::LogCapture log;
    const Tensor out = r.input.gather(r.dim, r.index);
    ASSERT_TRUE(out.defined());
    EXPECT_EQ(vec(out.sizes()), r.shape);
    EXPECT_EQ(values<int64_t>(out), r.values);
    EXPECT_EQ(log.count(err), 0u);
  }
  // Other dtypes move their elements unchanged.
  const Tensor f = f32({3}, {0.5f, -1.5f, 2.25f});
  EXPECT_EQ(values<float>(f.gather(0, i64({2}, {2, 0}))), (std::vector<float>{2.25f, 0.5f}));
  const Tensor s = f32({}, {7.0f});
  // A tensor without dims still accepts dim 0 and position 0, and the result keeps rank 0.
  const Tensor g = s.gather(0, i64({}, {0}));
  EXPECT_EQ(g.dim(), 0);
  EXPECT_EQ(values<float>(g), std::vector<float>{7.0f});
}

TEST(GatherTest, RefusalsAndPositionsOutOfRange) {
  const Tensor a = i64({2, 2}, {1, 2, 3, 4});
  struct Row {
    const char* name;
    int64_t dim;
    Tensor index;
    const char* message;
  };
  // The rules are stricter than for index_select: only a kI64 index is taken, and its rank must
  // equal the tensor's. The [3, 1] index is refused although its positions are valid, because its
  // third row has no counterpart in a tensor of 2 rows; only the gathered dim may be longer.
  const Row rows[] = {
      {"dtype", 1, i32({2, 2}, {0, 0, 0, 0}), "gather: `index` tensor must have dtype kI64, but got int32."},
      {"rank", 1, i64({2}, {0, 0}),
       "this tensor (shape: [2, 2], ndim: 2) and index tensor (shape: [2], ndim: 1) must have the same number of "
       "dimensions."},
      {"past the end", 1, i64({2, 2}, {0, 1, 2, 0}), "gather: index 2 is out of range for dimension 1 of size 2."},
      {"too negative", 0, i64({1, 1}, {-3}), "gather: index -3 is out of range for dimension 0 of size 2."},
      {"larger in another dim", 1, i64({3, 1}, {0, 0, 0}),
       "gather: index tensor (shape: [3, 1]) is larger than this tensor (shape: [2, 2]) in dimension 0."},
      {"dim", 2, i64({1, 1}, {0}), "gather: dim (2) is out of range (ndim: 2)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zktest::LogCapture log;
    EXPECT_FALSE(a.gather(r.dim, r.index).defined());
    EXPECT_EQ(errors(log), std::vector<std::string>{r.message});
  }
}

// The result has one row per non-zero element and one column per input dim, so its shape is
// [count, ndim].
TEST(NonzeroTest, CoordinatesInIndexOrder) {
  const float nan = std::nanf("");
  struct Row {
    const char* name;
    Tensor input;
    std::vector<int64_t> shape;
    std::vector<int64_t> values;
  };
  // In the 3-D row the values 5, -1 and 2 sit at [0, 0, 1], [1, 0, 0] and [1, 0, 2]. The int16
  // value 256 has a zero low byte and 1e-300 would become 0 in float32, so both need a test of the
  // element in its full type. A 0-dim tensor has no coordinates to list: non-zero gives [1, 0],
  // zero gives [0, 0], and only the shape tells them apart.
  const Row rows[] = {
      {"NaN counts, -0.0 does not", f32({2, 2}, {0, 1, nan, -0.0f}), {2, 2}, {0, 1, 1, 0}},
      {"3-D int32", i32({2, 1, 3}, {0, 5, 0, -1, 0, 2}), {3, 3}, {0, 0, 1, 1, 0, 0, 1, 0, 2}},
      {"bool byte 2", b8({3}, {0, 2, 1}), {2, 1}, {1, 2}},
      {"float64", makeTensor<double>({2}, kF64, std::vector<double>{-0.0, 1e-300}), {1, 1}, {1}},
      {"int16", makeTensor<int16_t>({2}, kI16, std::vector<int>{256, 0}), {1, 1}, {0}},
      {"strided", i32({2, 2}, {0, 1, 2, 0}).transpose(0, 1), {2, 2}, {0, 1, 1, 0}},
      {"0-dim non-zero", f32({}, {3}), {1, 0}, {}},
      {"0-dim zero", f32({}, {0}), {0, 0}, {}},
      {"no elements", Tensor({2, 0}, kI64), {0, 2}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Tensor out = r.input.nonzero();
    ASSERT_TRUE(out.defined());
    // Coordinates are int64 whatever the input's dtype.
    EXPECT_EQ(out.dtype(), kI64);
    EXPECT_EQ(vec(out.sizes()), r.shape);
    EXPECT_EQ(values<int64_t>(out), r.values);
  }
}

// Tensor and mask are both broadcast to a common shape, and the selected elements come out in
// row-major order of that shape.
TEST(MaskedSelectTest, BroadcastsBothWays) {
  const Tensor x = x23();
  struct Row {
    const char* name;
    Tensor input;
    Tensor mask;
    std::vector<int64_t> values;
  };
  // The [2, 1] input {7, 8} stretches to rows of three, and columns 0 and 2 give 7, 7, 8, 8. With
  // the [2, 1, 2] mask the input {7, 8} is repeated for both outer positions, and {1, 0, 1, 1}
  // keeps 7, 7, 8. The transposed mask reads [[1, 0, 1], [0, 1, 0]], which selects 0, 2 and 4.
  const Row rows[] = {
      {"row mask over both rows", x, b8({3}, {1, 0, 1}), {0, 2, 3, 5}},
      {"full mask", x, b8({2, 3}, {0, 1, 0, 0, 0, 1}), {1, 5}},
      {"column mask", x, b8({2, 1}, {0, 1}), {3, 4, 5}},
      {"input stretched", i64({2, 1}, {7, 8}), b8({1, 3}, {1, 0, 1}), {7, 7, 8, 8}},
      {"mask of higher rank", i64({2}, {7, 8}), b8({2, 1, 2}, {1, 0, 1, 1}), {7, 7, 8}},
      {"0-dim mask", x, b8({}, {1}), {0, 1, 2, 3, 4, 5}},
      {"strided mask", x, b8({3, 2}, {1, 0, 0, 1, 1, 0}).transpose(0, 1), {0, 2, 4}},
      {"nothing selected", x, b8({3}, {0, 0, 0}), {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zktest::LogCapture log;
    const Tensor out = r.input.masked_select(r.mask);
    ASSERT_TRUE(out.defined());
    // The result is one-dimensional for any input rank, also when nothing is selected.
    EXPECT_EQ(out.dim(), 1);
    EXPECT_EQ(values<int64_t>(out), r.values);
    EXPECT_EQ(log.count(err), 0u);
  }
}

TEST(MaskedSelectTest, Refusals) {
  const Tensor x = x23();
  {
    // A mask of another dtype gives the tensor itself back.
    zktest::LogCapture log;
    const Tensor out = x.masked_select(i32({3}, {1, 0, 1}));
    // A defined result is therefore no proof that a selection took place: after this refusal the
    // caller holds a handle on x's own memory, and writing through it changes x.
    EXPECT_TRUE(sharesStorage(out, x));
    EXPECT_EQ(vec(out.sizes()), (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(errors(log),
              std::vector<std::string>{"masked_select: expected `mask` tensor of type bool, but received int32."});
  }
  zktest::LogCapture log;
  // Shapes align from the right, so the mask's 2 meets the tensor's 3; neither is 1, and no common
  // shape exists. Here the result is undefined, unlike in the dtype case above.
  EXPECT_FALSE(x.masked_select(b8({2}, {1, 0})).defined());
  EXPECT_EQ(errors(log), std::vector<std::string>{"masked_select: shape mismatch — this tensor (shape: [2, 3]) and "
                                                  "mask tensor (shape: [2]) are not broadcastable."});
}

TEST(MaskedFillTest, WritesInPlaceWhereTheMaskHolds) {
  struct Row {
    const char* name;
    Tensor input;
    Tensor mask;
    double value;
    std::vector<int32_t> values;
  };
  // The fill value is a double converted to the tensor's dtype, so 2.7 is stored as 2. The [3]
  // mask aligns with the last dim and marks column 1 of both rows; the [2, 1] mask marks all of
  // row 0.
  const Row rows[] = {
      {"value converted", i32({2, 3}, {0, 1, 2, 3, 4, 5}), b8({2, 3}, {1, 0, 0, 0, 0, 1}), 2.7,
       {2, 1, 2, 3, 4, 2}},
      {"row mask right-aligned", i32({2, 3}, {0, 1, 2, 3, 4, 5}), b8({3}, {0, 1, 0}), -1, {0, -1, 2, 3, -1, 5}},
      {"column mask", i32({2, 3}, {0, 1, 2, 3, 4, 5}), b8({2, 1}, {1, 0}), 9, {9, 9, 9, 3, 4, 5}},
      {"0-dim mask", i32({2}, {1, 2}), b8({}, {1}), 0, {0, 0}},
      {"0-dim tensor", i32({}, {4}), b8({}, {1}), 6, {6}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zktest::LogCapture log;
    // The rows are const, so the write goes through a second handle. It shares the storage of
    // r.input, which is why the check below can look at r.input.
    Tensor t = r.input;
    Tensor& back = t.masked_fill_(r.mask, r.value);
    // The returned reference is the object itself and not a copy, so calls can be chained.
    EXPECT_EQ(&back, &t);
    EXPECT_EQ(values<int32_t>(r.input), r.values);  // shared storage sees the writes
    EXPECT_EQ(log.count(err), 0u);
  }
  // Through a transposed view into its base.
  Tensor base = f32({2, 2}, {1, 2, 3, 4});
  Tensor tr = base.transpose(0, 1);
  // The view reads [[1, 3], [2, 4]]; the mask marks its [0][1], the 3, which is element [1][0] of
  // the base.
  tr.masked_fill_(b8({2, 2}, {0, 1, 0, 0}), 0.5);
  EXPECT_EQ(values<float>(base), (std::vector<float>{1, 2, 0.5f, 4}));
}

// Every refusal of the two in-place writers leaves the tensor unchanged.
TEST(MaskedWriteTest, RefusalsLeaveTheTensorUnchanged) {
  const std::vector<int64_t> original{0, 1, 2, 3, 4, 5};
  // One tensor is shared by all the rows below, so a refusal that wrote something is caught in its
  // own row, before the next call.
  Tensor x = x23();
  const Tensor src = i64({3}, {10, 20, 30});
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* message;
    const char* function;
  };
  // The row with two faults fixes the order of the checks: a float32 source and a mask of rank 3
  // together report the dtype. In the too short row the mask {1, 1, 0} covers both rows and
  // selects 4 positions for 3 source elements. The count has to be checked before the first write,
  // or three elements would already have changed.
  const Row rows[] = {
      {"fill: mask dtype", [&] { x.masked_fill_(i64({3}, {1, 1, 1}), 1); },
       "masked_fill_: expected `mask` tensor of type bool, but received int64.", "masked_fill_"},
      {"fill: mask rank", [&] { x.masked_fill_(b8({1, 2, 3}, {1, 1, 1, 1, 1, 1}), 1); },
       "masked_fill_: The number of dimensions of mask tensor (3) must be less than or equal to that of this tensor "
       "(2).",
       "masked_fill_"},
      {"fill: broadcast", [&] { x.masked_fill_(b8({3, 1}, {1, 1, 1}), 1); },
       "masked_fill_: shape mismatch — mask tensor (shape: [3, 1]) cannot be broadcast to this tensor (shape: [2, "
       "3]).",
       "masked_fill_"},
      {"scatter: mask dtype", [&] { x.masked_scatter_(f32({3}, {1, 1, 1}), src); },
       "masked_scatter_: expected `mask` tensor of type bool, but received float32.", "masked_scatter_"},
      {"scatter: source dtype before rank", [&] { x.masked_scatter_(b8({1, 1, 1}, {1}), f32({3}, {1, 2, 3})); },
       "masked_scatter_: Not implemented yet for the case where this tensor and rhs tensor have different type.",
       "masked_scatter_"},
      {"scatter: mask rank", [&] { x.masked_scatter_(b8({1, 1, 1}, {1}), src); },
       "masked_scatter_: The number of dimensions of mask tensor (3) must be less than or equal to that of this "
       "tensor (2).",
       "masked_scatter_"},
      {"scatter: broadcast", [&] { x.masked_scatter_(b8({2}, {1, 1}), src); },
       "masked_scatter_: shape mismatch — mask tensor (shape: [2]) cannot be broadcast to this tensor (shape: [2, "
       "3]).",
       "masked_scatter_"},
      {"scatter: source too short", [&] { x.masked_scatter_(b8({3}, {1, 1, 0}), src); },
       "masked_scatter_: The source holds 3 elements but the mask selects 4.", "masked_scatter_"},
      {"select: undefined", [&] { (void)Tensor().masked_select(b8({1}, {1})); },
       "masked_select: The tensor is undefined.", "masked_select"},
      {"nonzero: undefined", [&] { (void)Tensor().nonzero(); }, "nonzero: The tensor is undefined.", "nonzero"},
      {"gather: undefined", [&] { (void)Tensor().gather(0, i64({1}, {0})); }, "gather: The tensor is undefined.",
       "gather"},
      {"index_select: rank", [&] { (void)x.index_select(0, i64({}, {0})); },
       "Index is in unexpected form, ndim is 0.", "index_select"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The capture has to exist before the call on the next line, or the refusal's record would be
    // missed.
    zktest::LogCapture log;
    r.call();
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, err);
    EXPECT_EQ(records[0].message, r.message);
    EXPECT_EQ(records[0].function, r.function);
    // Checked after each call, including those that do not write to x.
    EXPECT_EQ(values<int64_t>(x), original);
  }
}

// The source's shape does not matter, only its elements in logical row-major order: the first
// selected position takes the first element, the second the next, and surplus elements are left
// over.
TEST(MaskedScatterTest, SourceReadInItsOwnOrder) {
  struct Row {
    const char* name;
    Tensor mask;
    Tensor source;
    std::vector<int64_t> values;
  };
  // In the first row the mask selects two positions, which receive 10 and 20, and 30 stays unused.
  // The transposed source reads [[10, 30, 50], [20, 40, 60]], so the second row of x becomes 10,
  // 30, 50 and not 10, 20, 30 as in memory. An empty source is accepted when the mask selects
  // nothing.
  const Row rows[] = {
      {"two positions", b8({2, 3}, {0, 1, 0, 0, 0, 1}), i64({3}, {10, 20, 30}), {0, 10, 2, 3, 4, 20}},
      {"row mask", b8({3}, {1, 0, 1}), i64({2, 2}, {10, 20, 30, 40}), {10, 1, 20, 30, 4, 40}},
      {"strided source", b8({2, 1}, {0, 1}), i64({3, 2}, {10, 20, 30, 40, 50, 60}).transpose(0, 1),
       {0, 1, 2, 10, 30, 50}},
      {"nothing selected, empty source", b8({3}, {0, 0, 0}), i64({0}, {}), {0, 1, 2, 3, 4, 5}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zktest::LogCapture log;
    // Each row needs a fresh tensor because the call writes in place; a shared one would carry
    // over the values of the row before.
    Tensor x = x23();
    Tensor& back = x.masked_scatter_(r.mask, r.source);
    EXPECT_EQ(&back, &x);
    EXPECT_EQ(values<int64_t>(x), r.values);
    EXPECT_EQ(log.count(err), 0u);
  }
}

}  // namespace
