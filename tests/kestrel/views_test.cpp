// Views and shape operations: which results share storage, their layouts,
// copies with broadcasting, and every refusal.

#include <gtest/gtest.h>

#include <numeric>
#include <optional>

#include "kestrel/element_copy.h"
#include "kestrel/free_functions.h"
#include "kestrel_test_util.h"

namespace {

using namespace kt;
using spdlog::level::err;

// Element k holds k + 1, so a list of values read from a view shows which stored element each
// position came from. For n = 0 the vector is empty.
std::vector<float> iota(int n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 1.0f);
  return v;
}

// A contiguous [2, 3] float tensor holding 1 to 6.
Tensor base23() { return f32({2, 3}, iota(6)); }

// Each row is built while the table is initialised and then checked for shape, strides, values and
// sharing. The writes through views come after the loop, because they change the storage that most
// rows still read.
TEST(ReshapeTest, ViewsWhenStridesAllowElseCopies) {
  Tensor b = base23();
  // Shape [3, 2] with strides {4, 12}, read as 1, 4, 2, 5, 3, 6. The steps between neighbours
  // alternate between +12 and -8 bytes, so no single stride can describe it as [6].
  const Tensor tr = b.transpose(0, 1);
  struct Row {
    const char* name;
    Tensor result;
    std::vector<int64_t> shape;
    // In bytes, not elements: a contiguous float dimension has stride 4.
    std::vector<int64_t> strides;
    bool shares;
    std::vector<float> values;
  };
  // Strides {4, 0}: four reads of one element, then a step to the next. Splitting the 4 into 2 x 2
  // keeps stride 0 for both parts and stays a view, while merging to [12] would need two different
  // steps and so copies.
  const Tensor expanded = f32({3, 1}, {1, 2, 3}).expand({-1, 4});
  // A contiguous stride is the next size times the next stride. For [1, 2, 1, 3] that gives 4,
  // then 3 * 4 = 12, then 1 * 12 = 12, then 2 * 12 = 24.
  const Row rows[] = {
      {"[3, 2]", b.reshape({3, 2}), {3, 2}, {8, 4}, true, iota(6)},
      {"[6]", b.reshape({6}), {6}, {4}, true, iota(6)},
      {"[-1]", b.reshape({-1}), {6}, {4}, true, iota(6)},
      {"[1, 2, 1, 3]", b.reshape({1, 2, 1, 3}), {1, 2, 1, 3}, {24, 12, 12, 4}, true, iota(6)},
      {"transposed to [6]", tr.reshape({6}), {6}, {4}, false, {1, 4, 2, 5, 3, 6}},
      {"transposed to [3, 2]", tr.view({3, 2}), {3, 2}, {4, 12}, true, {1, 4, 2, 5, 3, 6}},
      {"expanded to [3, 2, 2]", expanded.reshape({3, 2, 2}), {3, 2, 2}, {4, 0, 0}, true,
       {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}},
      {"expanded to [12]", expanded.reshape({12}), {12}, {4}, false, {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}},
      {"odd size-1 stride", b.as_strided({3, 1}, {4, 100}).view({3}), {3}, {4}, true, {1, 2, 3}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // ASSERT leaves the test at the first undefined result, so the checks below never ask such a
    // tensor for sizes or values.
    ASSERT_TRUE(r.result.defined());
    EXPECT_EQ(vec(r.result.sizes()), r.shape);
    EXPECT_EQ(vec(r.result.strides()), r.strides);
    EXPECT_EQ(values<float>(r.result), r.values);
    // The rows come from two bases. A row marked as a copy must share with neither, and a row
    // marked as a view needs to share with one of them.
    EXPECT_EQ(sharesStorage(r.result, b) || sharesStorage(r.result, expanded), r.shares);
  }
  // Views write through to the base; copies do not.
  Tensor v = b.reshape({3, 2});
  // All six elements are covered by the [3, 2] view, so the base must read 7 throughout.
  v.fill_(7);
  EXPECT_EQ(values<float>(b), std::vector<float>(6, 7));
  Tensor copy = b.transpose(0, 1).reshape({6});
  EXPECT_FALSE(sharesStorage(copy, b));
  // A copy that still shared storage would turn the sevens of the base into ones.
  copy.fill_(1);
  EXPECT_EQ(values<float>(b), std::vector<float>(6, 7));
  EXPECT_TRUE(sharesStorage(b.reshape({6}), b));
  EXPECT_TRUE(sharesStorage(b.transpose(0, 1).view({3, 2}), b));
}

TEST(ReshapeTest, ElementCountsOfZeroAndOneTakeSimpleStrides) {
  Tensor one = f32({1}, {5});
  struct Row {
    const char* name;
    Tensor result;
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;
  };
  // With a size of 0 the same rule runs from the last dimension outwards: [2, 0, 3] gives 4, then
  // 3 * 4 = 12, then 0 * 12 = 0. For [0, 5] of 8-byte elements it gives 8, then 5 * 8 = 40.
  const Row rows[] = {
      {"one element to [1, 1, 1]", one.reshape({1, 1, 1}), {1, 1, 1}, {4, 4, 4}},
      {"one element to []", one.reshape({}), {}, {}},
      {"0-dim to [1]", one.reshape({}).view({1}), {1}, {4}},
      {"[0, 4] to [4, 0]", Tensor({0, 4}, kF32).reshape({4, 0}), {4, 0}, {0, 4}},
      {"[0, 4] to [2, 0, 3]", Tensor({0, 4}, kF32).reshape({2, 0, 3}), {2, 0, 3}, {0, 12, 4}},
      {"[0] to [0, 5]", Tensor({0}, kI64).view({0, 5}), {0, 5}, {40, 8}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(r.result.defined());
    EXPECT_EQ(vec(r.result.sizes()), r.shape);
    EXPECT_EQ(vec(r.result.strides()), r.strides);
  }
  // The offset is kept.
  Tensor v = i64({4}, {1, 2, 3, 4}).as_strided({1}, {8});
  EXPECT_EQ(v.reshape({1, 1}).data_ptr(), v.data_ptr());
}

TEST(ReshapeTest, RefusalsLogAndGiveTheUndefinedTensor) {
  Tensor ten({10}, kF32);
  Tensor six({6}, kF32);
  Tensor four({4}, kF32);
  Tensor empty({0}, kF32);
  Tensor tr = base23().transpose(0, 1);
  // Used by several rows. The message from view has the same wording but adds both element counts,
  // so those rows spell it out.
  const std::string kReshapeCount =
      "reshape: The number of elements in the target shape is not the same as in the original shape";
  struct Row {
    const char* name;
    // The call is stored, not its result, so that it runs inside the loop while that row's log
    // capture is alive.
    std::function<Tensor()> call;
    // A list, because one call can log more than once: two -1 entries give their own message
    // followed by the count mismatch.
    std::vector<std::string> messages;
  };
  // Sizes -2 and -3 multiply to 6, the real element count, so comparing counts alone would accept
  // them. The overflowing target has 2^80 * 6 elements, more than 64 bits can hold, and must be
  // refused as a mismatch and not matched through a wrapped product.
  const Row rows[] = {
      {"-1 resolved, count wrong", [&] { return ten.reshape({-1, 3}); }, {kReshapeCount}},
      {"count wrong", [&] { return six.reshape({4}); }, {kReshapeCount}},
      {"view count wrong", [&] { return six.view({2, 2}); },
       {"view: The number of elements in the target shape is not the same as in the original shape. n: 6, "
        "target_n:4"}},
      {"view to [] of many", [&] { return six.view({}); },
       {"view: The number of elements in the target shape is not the same as in the original shape. n: 6, "
        "target_n:1"}},
      {"two -1", [&] { return four.reshape({-1, -1}); }, {"There are 2 or more '-1's in shape.", kReshapeCount}},
      {"-1 beside 0", [&] { return empty.reshape({-1, 0}); }, {"reshape: The target shape [-1, 0] holds a negative size."}},
      {"view -1 beside 0", [&] { return empty.view({0, -1}); }, {"view: The target shape [0, -1] holds a negative size."}},
      {"negative sizes", [&] { return six.reshape({-2, -3}); }, {"reshape: The target shape [-2, -3] holds a negative size."}},
      {"overflowing target", [&] { return six.reshape({1LL << 40, 1LL << 40, 6}); }, {kReshapeCount}},
      {"view not viewable", [&] { return tr.view({6}); },
       {"view: Passed shape is not compatible with this tensor's size and stride. Use `reshape` instead."}},
      {"undefined input", [] { return Tensor().reshape({0}); }, {"reshape: The tensor is undefined."}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zktest::LogCapture log;
    EXPECT_FALSE(r.call().defined());
    // The whole list is compared, so an additional error or a different order fails the row too.
    EXPECT_EQ(errors(log), r.messages);
  }
}

// Calls the stride search directly, with no tensor or storage involved. Note the argument order:
// the target comes first, then the present shape and strides.
TEST(ViewStridesTest, FindsStridesOrNone) {
  struct Row {
    std::vector<int64_t> target;
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;
    // An empty list means that no view exists and the caller has to copy or refuse.
    std::vector<int64_t> expected;
  };
  // Splitting a dimension works from its own stride: 6 with stride 16 becomes 2 x 3 with 3 * 16 =
  // 48 and 16. Merging needs the outer stride to equal inner size times inner stride: 3 * 4 = 12
  // allows [2, 3] to become [6], but 2 * 12 = 24 against 4 does not. The stride of a size-1
  // dimension plays no part, so 100 is ignored.
  const Row rows[] = {
      {{6}, {2, 3}, {12, 4}, {4}},
      {{3, 2}, {2, 3}, {12, 4}, {8, 4}},
      {{6}, {3, 2}, {4, 12}, {}},
      {{3, 2}, {3, 2}, {4, 12}, {4, 12}},
      {{3, 2, 2}, {3, 4}, {4, 0}, {4, 0, 0}},
      {{12}, {3, 4}, {4, 0}, {}},
      {{3}, {3, 1}, {4, 100}, {4}},
      {{1, 6}, {6}, {4}, {24, 4}},
      {{6, 1}, {6}, {4}, {4, 4}},
      {{2, 3, 4}, {6, 4}, {16, 4}, {48, 16, 4}},
      {{4, 6}, {2, 3, 4}, {48, 16, 4}, {24, 4}},
      {{4, 3}, {2, 6}, {48, 4}, {}},       // rows 48 apart: no 4 x 3 view
      {{2, 2, 3}, {2, 6}, {48, 4}, {48, 12, 4}},
      {{0, 3}, {0, 3}, {12, 4}, {}},       // no elements: never viewable
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(shapeToString(r.shape) + shapeToString(r.strides) + " as " + shapeToString(r.target));
    EXPECT_EQ(viewStrides(r.target, r.shape, r.strides), r.expected);
  }
}

TEST(SqueezeTest, SqueezeUnsqueezeAndFlatten) {
  Tensor t131({1, 3, 1}, kF32);
  Tensor t11({1, 1}, kF32);
  Tensor t23({2, 3}, kF32);
  Tensor t234({2, 3, 4}, kF32);
  Tensor scalar({}, kF32);
  // Must be created before the table, since the operations run while the rows are initialised.
  zktest::LogCapture log;  // none of these logs, squeeze(0) of [2, 3] included
  struct Row {
    const char* name;
    Tensor result;
    std::vector<int64_t> shape;
    // Points at the tensor the row was made from, so that sharing is checked against the right one
    // of the four sources and the 0-dim tensor.
    const Tensor* source;
  };
  // For a tensor of 2 dimensions unsqueeze accepts -3 to 2, one position more than there are
  // dimensions: -1 appends at the end and -3 inserts at the front. A squeeze of a dimension whose
  // size is not 1 leaves the shape as it is.
  const Row rows[] = {
      {"squeeze [1, 3, 1]", t131.squeeze(), {3}, &t131},
      {"squeeze [1, 1]", t11.squeeze(), {}, &t11},
      {"squeeze [2, 3]", t23.squeeze(), {2, 3}, &t23},
      {"squeeze(0) of [2, 3]", t23.squeeze(0), {2, 3}, &t23},
      {"squeeze(-1) of [1, 3, 1]", t131.squeeze(-1), {1, 3}, &t131},
      {"unsqueeze(-1) of [2, 3]", t23.unsqueeze(-1), {2, 3, 1}, &t23},
      {"unsqueeze(0) of [2, 3]", t23.unsqueeze(0), {1, 2, 3}, &t23},
      {"unsqueeze(2) of [2, 3]", t23.unsqueeze(2), {2, 3, 1}, &t23},
      {"unsqueeze(-3) of [2, 3]", t23.unsqueeze(-3), {1, 2, 3}, &t23},
      {"unsqueeze(0) of 0-dim", scalar.unsqueeze(0), {1}, &scalar},
      {"flatten()", t234.flatten(), {24}, &t234},
      {"flatten(1)", t234.flatten(1), {2, 12}, &t234},
      {"flatten(0, 1)", t234.flatten(0, 1), {6, 4}, &t234},
      {"flatten(-2, -1)", t234.flatten(-2, -1), {2, 12}, &t234},
      {"flatten(1, 1)", t234.flatten(1, 1), {2, 3, 4}, &t234},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(r.result.defined());
    EXPECT_EQ(vec(r.result.sizes()), r.shape);
    EXPECT_TRUE(sharesStorage(r.result, *r.source));
    EXPECT_TRUE(r.result.is_contiguous());
  }
  EXPECT_TRUE(log.records().empty());
  // flatten of a transposed view copies.
  const Tensor tr = t234.transpose(0, 2);
  // The transposed view is [4, 3, 2] with strides {4, 16, 48}. Merging would need 2 * 48 = 96
  // where the middle stride is 16, so the elements have to be copied into order.
  const Tensor flat = tr.flatten();
  EXPECT_EQ(vec(flat.sizes()), std::vector<int64_t>{24});
  EXPECT_FALSE(sharesStorage(flat, t234));
}

TEST(SqueezeTest, DimsOutOfRange) {
  Tensor t23({2, 3}, kF32);
  Tensor scalar({}, kF32);
  {
    zktest::LogCapture log;
    // Position 3 is one past the last place a new dimension can go in a 2-dim tensor. The call
    // logs an error but still gives back a defined tensor with the old shape and the same storage;
    // squeeze behaves alike below.
    const Tensor s = t23.unsqueeze(3);
    EXPECT_TRUE(sharesStorage(s, t23));
    EXPECT_EQ(vec(s.sizes()), (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(t23.unsqueeze(-4).dim(), 2);
    EXPECT_EQ(vec(t23.squeeze(2).sizes()), (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(vec(t23.squeeze(-3).sizes()), (std::vector<int64_t>{2, 3}));
    // One message for each of the four calls, in call order.
    EXPECT_EQ(errors(log), (std::vector<std::string>{"Dim (3) is out of range", "Dim (-4) is out of range",
                                                      "Dim (2) is out of range",
                                                      "Dim (-3) is out of range"}));
  }
  {
    // A 0-dim tensor has no valid dim: both warnings, then [1].
    zktest::LogCapture log;
    const Tensor f = scalar.flatten();
    ASSERT_TRUE(f.defined());
    EXPECT_EQ(vec(f.sizes()), std::vector<int64_t>{1});
    EXPECT_EQ(log.messages(spdlog::level::warn),
              (std::vector<std::string>{"Start dim (0) is out of range (ndim: 0)", "End dim (-1) is out of range (ndim: 0)"}));
  }
  {
    // Elsewhere a dim out of range would reach outside the shape.
    zktest::LogCapture log;
    // Unlike squeeze and unsqueeze, flatten gives the undefined tensor here, and it reports at
    // warn level and not as an error. Only the 0-dim case above still gets a result.
    EXPECT_FALSE(t23.flatten(5).defined());
    EXPECT_FALSE(t23.flatten(0, -7).defined());
    EXPECT_EQ(log.messages(spdlog::level::warn),
              (std::vector<std::string>{"Start dim (5) is out of range (ndim: 2)", "End dim (-7) is out of range (ndim: 2)"}));
  }
}

TEST(ExpandTest, StretchesSizeOneDimensionsWithStrideZero) {
  Tensor t31 = f32({3, 1}, {1, 2, 3});
  // -1 keeps the present size, here 3. The stretched dimension gets stride 0, so its four
  // positions read one stored element and nothing is copied.
  const Tensor e = t31.expand({-1, 4});
  ASSERT_TRUE(e.defined());
  EXPECT_EQ(vec(e.sizes()), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(vec(e.strides()), (std::vector<int64_t>{4, 0}));
  EXPECT_TRUE(sharesStorage(e, t31));
  EXPECT_EQ(values<float>(e), (std::vector<float>{1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}));
  // A size-1 dimension may also be expanded to 0, which leaves no elements.
  EXPECT_EQ(vec(t31.expand({3, 0}).sizes()), (std::vector<int64_t>{3, 0}));
  // Expanding 1 to 1 stretches nothing, so the stride stays 4 and does not become 0.
  EXPECT_EQ(vec(t31.expand({3, 1}).strides()), (std::vector<int64_t>{4, 4}));

  Tensor t32({3, 2}, kF32);
  Tensor scalar({}, kF32);
  Tensor t11({1, 1}, kU8);
  struct Row {
    const char* name;
    std::function<Tensor()> call;
    std::string message;
  };
  // The number of sizes must equal the number of dimensions, even for a 0-dim tensor. Stride 0
  // needs no new storage, so a huge shape is not stopped by an allocation; the element count 2^40
  // * 2^40 itself has to be refused.
  const Row rows[] = {
      {"non-1 dim", [&] { return t32.expand({3, 4}); }, "expand: Can't expand on non-1 dimension (1th)"},
      {"leading dims are never added", [&] { return scalar.expand({3}); }, "expand: sizes don't match with shape."},
      {"too few sizes", [&] { return t32.expand({3}); }, "expand: sizes don't match with shape."},
      {"negative size", [&] { return t31.expand({3, -2}); }, "expand: Invalid size (-2) at dimension 1"},
      {"count overflow", [&] { return t11.expand({1LL << 40, 1LL << 40}); },
       "expand: The element count of [1099511627776, 1099511627776] is too large."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zktest::LogCapture log;
    EXPECT_FALSE(r.call().defined());
    EXPECT_EQ(errors(log), std::vector<std::string>{r.message});
  }
}

TEST(TransposeTest, TransposeAndPermute) {
  Tensor t234({2, 3, 4}, kF32);
  // An optional so that the capture can be ended before the refusals below, each of which opens
  // its own.
  std::optional<zktest::LogCapture> quiet(std::in_place);
  struct Row {
    const char* name;
    Tensor result;
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;
  };
  // The contiguous strides of [2, 3, 4] floats are {48, 16, 4}. permute lists which old dimension
  // goes to each place: {2, 0, 1} picks sizes 4, 2, 3 and strides 4, 48, 16. Negative entries
  // count from the end.
  const Row rows[] = {
      {"transpose(1, 1)", t234.transpose(1, 1), {2, 3, 4}, {48, 16, 4}},
      {"transpose(-1, 0)", t234.transpose(-1, 0), {4, 3, 2}, {4, 16, 48}},
      {"permute(2, 0, 1)", t234.permute({2, 0, 1}), {4, 2, 3}, {4, 48, 16}},
      {"permute(-1, -3, -2)", t234.permute({-1, -3, -2}), {4, 2, 3}, {4, 48, 16}},
      {"permute(0, 1, 2)", t234.permute({0, 1, 2}), {2, 3, 4}, {48, 16, 4}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(r.result.defined());
    EXPECT_EQ(vec(r.result.sizes()), r.shape);
    EXPECT_EQ(vec(r.result.strides()), r.strides);
    EXPECT_TRUE(sharesStorage(r.result, t234));
  }
  EXPECT_TRUE(quiet->records().empty());
  quiet.reset();
  Tensor scalar({}, kF32);
  struct Bad {
    const char* name;
    std::function<Tensor()> call;
    std::string message;
  };
  // dim0 is checked before dim1, and a failure there ends the call: transpose(9, 9) logs one
  // message. In {2, -1, 0} the -1 also names dimension 2, so repeats have to be looked for after
  // negative entries are resolved.
  const Bad bad[] = {
      {"dim0", [&] { return t234.transpose(3, 0); }, "transpose: dim0 (3) is out of range (ndim: 3)"},
      {"dim1", [&] { return t234.transpose(0, -4); }, "transpose: dim1 (-4) is out of range (ndim: 3)"},
      {"dim0 first", [&] { return t234.transpose(9, 9); }, "transpose: dim0 (9) is out of range (ndim: 3)"},
      {"0-dim", [&] { return scalar.transpose(0, 0); }, "transpose: dim0 (0) is out of range (ndim: 0)"},
      {"count", [&] { return t234.permute({1, 0}); }, "Ndim mismatch, 2 vs. 3"},
      {"repeated entry", [&] { return t234.permute({0, 0, 1}); },
       "permute: dims [0, 0, 1] is not a permutation of 3 dimensions"},
      {"entry out of range", [&] { return t234.permute({0, 1, 3}); },
       "permute: dims [0, 1, 3] is not a permutation of 3 dimensions"},
      {"negative twin", [&] { return t234.permute({2, -1, 0}); },
       "permute: dims [2, -1, 0] is not a permutation of 3 dimensions"},
      {"undefined", [] { return Tensor().transpose(0, 0); }, "transpose: The tensor is undefined."},
      {"undefined permute", [] { return Tensor().permute({0}); }, "permute: The tensor is undefined."},
  };
  for (const Bad& r : bad) {
    SCOPED_TRACE(r.name);
    zktest::LogCapture log;
    EXPECT_FALSE(r.call().defined());
    EXPECT_EQ(errors(log), std::vector<std::string>{r.message});
  }
}

TEST(AsStridedTest, TakesSizesAndStridesAsGiven) {
  Tensor t = f32({6}, iota(6));
  // Byte offsets 0 and 4 for the first row, 8 and 12 for the second, which read elements 1 to 4
  // and leave the last two out.
  const Tensor w = t.as_strided({2, 2}, {8, 4});
  EXPECT_TRUE(sharesStorage(w, t));
  EXPECT_EQ(values<float>(w), (std::vector<float>{1, 2, 3, 4}));
  // Rows may overlap: each starts 4 bytes after the one before, so elements 2 and 3 appear twice.
  EXPECT_EQ(values<float>(t.as_strided({3, 2}, {4, 4})), (std::vector<float>{1, 2, 2, 3, 3, 4}));
  zktest::LogCapture log;
  EXPECT_FALSE(t.as_strided({2, 2}, {4}).defined());
  // A size of -1 is not inferred here as it is in reshape; it is refused.
  EXPECT_FALSE(t.as_strided({-1}, {4}).defined());
  EXPECT_EQ(errors(log), (std::vector<std::string>{"as_strided: sizes [2, 2] do not fit strides [4]",
                                                    "as_strided: sizes [-1] do not fit strides [4]"}));
}

TEST(CloneTest, CloneAndContiguous) {
  Tensor b = base23();
  const Tensor c = b.clone();
  EXPECT_FALSE(sharesStorage(c, b));
  EXPECT_EQ(values<float>(c), iota(6));
  // A tensor that is already contiguous is handed back on its own storage, whereas clone copies it
  // regardless.
  EXPECT_TRUE(sharesStorage(b.contiguous(), b));
  const Tensor tr = b.transpose(0, 1);
  const Tensor tc = tr.contiguous();
  EXPECT_FALSE(sharesStorage(tc, b));
  EXPECT_TRUE(tc.is_contiguous());
  EXPECT_EQ(values<float>(tc), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  // Only three floats are stored, but the clone must hold all six elements, with the repeats
  // written out.
  const Tensor e = f32({3, 1}, {1, 2, 3}).expand({3, 2});
  EXPECT_EQ(values<float>(e.clone()), (std::vector<float>{1, 1, 2, 2, 3, 3}));
  // An empty tensor whose inner dims are contiguous counts as contiguous.
  Tensor empty({0, 3}, kF32);
  EXPECT_TRUE(sharesStorage(empty.contiguous(), empty));
  const Tensor s = scalarTensor(2.5, kF64).clone();
  EXPECT_EQ(s.dim(), 0);
  EXPECT_EQ(values<double>(s), std::vector<double>{2.5});
  zktest::LogCapture log;
  EXPECT_FALSE(Tensor().clone().defined());
  EXPECT_FALSE(Tensor().contiguous().defined());
  // Two calls but one message: clone reports the undefined tensor, while contiguous returns an
  // undefined one silently.
  EXPECT_EQ(errors(log), std::vector<std::string>{"clone: The tensor is undefined."});
}

TEST(FlipTest, ReversesListedDimensionsIntoACopy) {
  Tensor b = base23();
  // Opened before the table because the flips run while it is initialised, and closed before the
  // refusal at the end is captured separately.
  std::optional<zktest::LogCapture> quiet(std::in_place);  // out-of-range dims of one element: no message
  struct Row {
    const char* name;
    Tensor result;
    std::vector<float> values;
  };
  Tensor scalar = scalarTensor(3.0, kF32);
  // Naming dimension 0 twice cancels out and gives the original order. With a single element there
  // is nothing to reverse, so dims 7 and 3 are accepted although they do not exist.
  const Row rows[] = {
      {"dims [1]", b.flip({1}), {3, 2, 1, 6, 5, 4}},
      {"dims [0]", b.flip({0}), {4, 5, 6, 1, 2, 3}},
      {"dims [0, 1]", b.flip({0, -1}), {6, 5, 4, 3, 2, 1}},
      {"dims [0, 0]", b.flip({0, 0}), iota(6)},
      {"no dims", b.flip({}), iota(6)},
      {"transposed, dims [1]", b.transpose(0, 1).flip({1}), {4, 1, 5, 2, 6, 3}},
      {"one element ignores dims", f32({1, 1}, {9}).flip({7}), {9}},
      {"0-dim", scalar.flip({3}), {3}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(r.result.defined());
    EXPECT_FALSE(sharesStorage(r.result, b));
    EXPECT_TRUE(r.result.is_contiguous());
    EXPECT_EQ(values<float>(r.result), r.values);
  }
  // A view that already runs backwards (its first element stored last)
  // flips back into the stored order.
  Tensor five = f32({5}, {1, 2, 3, 4, 5});
  // The pointer is to the fifth float, and stride -4 walks back to the first. The tensor works
  // directly in the memory of five, which therefore has to outlive it.
  const Tensor back = Tensor(five.data_ptr<float>() + 4, {1}, kF32).as_strided({5}, {-4});
  EXPECT_EQ(values<float>(back), (std::vector<float>{5, 4, 3, 2, 1}));
  EXPECT_EQ(values<float>(back.flip({0})), (std::vector<float>{1, 2, 3, 4, 5}));
  EXPECT_EQ(values<float>(Tensor({2, 0}, kF32).flip({0})), std::vector<float>{});
  EXPECT_TRUE(quiet->records().empty());
  quiet.reset();
  zktest::LogCapture log;
  // Dimension 0 is valid, but one bad entry refuses the whole call and no partly flipped result is
  // returned.
  EXPECT_FALSE(b.flip({0, 2}).defined());
  EXPECT_EQ(errors(log), std::vector<std::string>{"flip: dim (2) in dims is out of range (ndim: 2)"});
}

TEST(RepeatTest, TilesByTheCounts) {
  Tensor v = f32({3}, {1, 2, 3});
  Tensor m = base23();
  struct Row {
    const char* name;
    Tensor result;
    std::vector<int64_t> shape;
    std::vector<float> values;
  };
  // Counts line up with the last dimensions. With fewer counts than dimensions the leading ones
  // stay as they are: [2] turns [2, 3] into [2, 6]. With more, the shape gains leading ones: [0,
  // 2, 1] gives 0 * 1, 2 * 2 and 1 * 3. A count of 0 gives a defined but empty tensor.
  const Row rows[] = {
      {"[2] of [3]", v.repeat({2}), {6}, {1, 2, 3, 1, 2, 3}},
      {"[2, 1] of [3]", v.repeat({2, 1}), {2, 3}, {1, 2, 3, 1, 2, 3}},
      {"[2] of [2, 3]", m.repeat({2}), {2, 6}, {1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6}},
      {"[2, 2] of [2, 3]", m.repeat({2, 2}), {4, 6},
       {1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6, 1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6}},
      {"[1, 2] of transposed", m.transpose(0, 1).repeat({1, 2}), {3, 4}, {1, 4, 1, 4, 2, 5, 2, 5, 3, 6, 3, 6}},
      {"[0] of [3]", v.repeat({0}), {0}, {}},
      {"[2, 0] of [2, 3]", m.repeat({2, 0}), {4, 0}, {}},
      {"[0, 2, 1] of [2, 3]", m.repeat({0, 2, 1}), {0, 4, 3}, {}},
      {"[2, 1, 1] of [3]", v.repeat({2, 1, 1}), {2, 1, 3}, {1, 2, 3, 1, 2, 3}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(r.result.defined());
    EXPECT_EQ(vec(r.result.sizes()), r.shape);
    EXPECT_EQ(values<float>(r.result), r.values);
    EXPECT_FALSE(sharesStorage(r.result, v) || sharesStorage(r.result, m));
  }
  // Every count 1, whatever their number: a shallow copy.
  EXPECT_TRUE(sharesStorage(m.repeat({1, 1}), m));
  // The shape stays [3] and does not become [1, 1, 3], although {2, 1, 1} above does add
  // dimensions.
  const Tensor same = v.repeat({1, 1, 1});
  EXPECT_TRUE(sharesStorage(same, v));
  EXPECT_EQ(vec(same.sizes()), std::vector<int64_t>{3});
  EXPECT_TRUE(sharesStorage(v.repeat({}), v));
  zktest::LogCapture log;
  EXPECT_FALSE(v.repeat({-1}).defined());
  // 3 * 2^62 is more than a signed 64-bit size can hold, so the product must be caught before
  // anything is allocated.
  EXPECT_FALSE(v.repeat({1LL << 62}).defined());
  EXPECT_EQ(errors(log), (std::vector<std::string>{"repeat: Invalid repeat count (-1) in [-1]",
                                                    "repeat: The repeated shape of [3] by [4611686018427387904] is too large."}));
}

TEST(CopyTest, CopiesWithOneSidedBroadcast) {
  struct Row {
    const char* name;
    // Only the shape is kept; the loop makes a new destination for each row, so no values carry
    // over from an earlier copy.
    std::vector<int64_t> dstShape;
    Tensor src;
    std::vector<float> expected;
  };
  Tensor b = base23();
  // Only the source is stretched, never the destination. A [1] source fits a 0-dim destination
  // despite its additional dimension. The reversed row starts at the third float and steps back 4
  // bytes at a time, giving 3, 2, 1.
  const Row rows[] = {
      {"[3] into [2, 3]", {2, 3}, f32({3}, {7, 8, 9}), {7, 8, 9, 7, 8, 9}},
      {"[2, 1] into [2, 3]", {2, 3}, f32({2, 1}, {1, 2}), {1, 1, 1, 2, 2, 2}},
      {"0-dim into [2, 2]", {2, 2}, scalarTensor(4.0, kF32), {4, 4, 4, 4}},
      {"[1] into 0-dim", {}, f32({1}, {6}), {6}},
      {"0-dim into 0-dim", {}, scalarTensor(5.0, kF32), {5}},
      {"transposed into [3, 2]", {3, 2}, b.transpose(0, 1), {1, 4, 2, 5, 3, 6}},
      {"reversed", {3}, Tensor(b.data_ptr<float>() + 2, {1}, kF32).as_strided({3}, {-4}), {3, 2, 1}},
      {"nothing into [0, 3]", {0, 3}, f32({3}, {1, 2, 3}), {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zktest::LogCapture log;
    Tensor dst(r.dstShape, kF32);
    Tensor& ret = dst.copy_(r.src);
    // copy_ returns the destination object itself, not another handle to it, so calls can be
    // chained.
    EXPECT_EQ(&ret, &dst);
    EXPECT_EQ(values<float>(dst), r.expected);
    EXPECT_TRUE(log.records().empty());
  }
  // Writes go through the destination's strides into its storage.
  Tensor target({2, 3}, kF32);
  target.fill_(0);
  // Rows of the source land in columns of target: 1 and 2 go to stored positions 0 and 3, then 3
  // and 4 to positions 1 and 4.
  target.transpose(0, 1).copy_(f32({3, 2}, {1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(values<float>(target), (std::vector<float>{1, 3, 5, 2, 4, 6}));
  // Three elements 4 bytes apart are just the first row, so the single 9 spreads over it and the
  // second row keeps 2, 4, 6.
  Tensor rowView = target.as_strided({3}, {4});
  rowView.copy_(f32({1}, {9}));
  EXPECT_EQ(values<float>(target), (std::vector<float>{9, 9, 9, 2, 4, 6}));
}

TEST(CopyTest, EveryDtypeMovesWholeElements) {
  const ScalarType types[] = {kU8, kI8, kI16, kI32, kI64, kF32, kF64, kBool};
  for (ScalarType t : types) {
    SCOPED_TRACE(scalarTypeName(t));
    // Fill a block with a byte pattern and copy a transposed view of it.
    Tensor src({2, 3}, t);
    const int64_t bytes = 6 * src.itemsize();
    // The step of 7 gives up to 48 distinct byte values even after wrapping at 256, so a misplaced
    // byte cannot match by chance.
    for (int64_t i = 0; i < bytes; ++i) src.data_ptr<uint8_t>()[i] = static_cast<uint8_t>(i * 7 + 1);
    Tensor dst({3, 2}, t);
    dst.copy_(src.transpose(0, 1));
    for (int64_t r = 0; r < 3; ++r) {
      for (int64_t c = 0; c < 2; ++c) {
        // Element (r, c) of dst is compared with (c, r) of src: for r = 1, c = 0 that is stored
        // element 2 against element 1. Comparing bytes and not numbers also works where the
        // pattern happens to form a NaN.
        EXPECT_EQ(std::memcmp(dst.data_ptr<char>() + (r * 2 + c) * dst.itemsize(),
                              src.data_ptr<char>() + (c * 3 + r) * src.itemsize(), src.itemsize()),
                  0);
      }
    }
    // The element copy table moves exactly one element.
    uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // One byte longer than the widest element, so that a write past 8 bytes would show up as well.
    uint8_t z[9] = {};
    kElementCopyTable[static_cast<int>(t)](z, a);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(z[i], i < itemSizeOf(t) ? a[i] : 0);
  }
}

TEST(CopyTest, OverlappingSourceIsReadAfterEarlierWrites) {
  float buffer[5] = {1, 2, 3, 4, 5};
  Tensor dst(buffer + 1, {4}, kF32);
  const Tensor src(buffer, {4}, kF32);
  // The destination lies one element after the source. The first write puts 1 into buffer[1],
  // which the next step reads, and so on to the end; a copy that read everything first would leave
  // 1, 1, 2, 3, 4.
  dst.copy_(src);
  // Element by element in index order: each write feeds the next read.
  EXPECT_EQ(std::vector<float>(buffer, buffer + 5), (std::vector<float>{1, 1, 1, 1, 1}));
  float back[5] = {1, 2, 3, 4, 5};
  // Here the destination lies before the source, so each element is read before it is overwritten
  // and the values simply shift down. back[4] is never written and keeps 5.
  Tensor(back, {4}, kF32).copy_(Tensor(back + 1, {4}, kF32));
  EXPECT_EQ(std::vector<float>(back, back + 5), (std::vector<float>{2, 3, 4, 5, 5}));
}

TEST(CopyTest, RefusalsWriteNothing) {
  // Shared by all rows and never refilled, so a refusal that wrote something would fail its own
  // row.
  Tensor dst = f32({3}, {1, 2, 3});
  struct Row {
    const char* name;
    Tensor src;
    std::string message;
  };
  // A size of 0 is neither 3 nor 1 and so does not broadcast. An undefined source is reported as a
  // dtype difference, with no message of its own.
  const Row rows[] = {
      {"other dtype", scalarTensor(1.0, kF64),
       "copy_: Not implemented yet for the case where this tensor and src tensor have different type."},
      {"more dims", f32({1, 3}, {7, 8, 9}), "copy_: src tensor must be broadcastable to this tensor but it is not."},
      {"other size", f32({2}, {7, 8}), "copy_: src tensor must be broadcastable to this tensor but it is not."},
      {"empty source", Tensor({0}, kF32), "copy_: src tensor must be broadcastable to this tensor but it is not."},
      {"undefined source", Tensor(),
       "copy_: Not implemented yet for the case where this tensor and src tensor have different type."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zktest::LogCapture log;
    dst.copy_(r.src);
    EXPECT_EQ(values<float>(dst), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(errors(log), std::vector<std::string>{r.message});
  }
  zktest::LogCapture log;
  dst.copy_(dst);  // the very same object: nothing happens
  Tensor undefined;
  // Two separate undefined tensors: this too passes without a message, unlike an undefined source
  // for a defined destination.
  undefined.copy_(Tensor());
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(values<float>(dst), (std::vector<float>{1, 2, 3}));
}

TEST(FillTest, FillsEveryElementConverted) {
  Tensor i = i32({2, 2}, {0, 0, 0, 0});
  // The value is converted to the element type first, dropping the fraction: 2.7 is stored as 2.
  i.fill_(2.7);
  EXPECT_EQ(values<int32_t>(i), std::vector<int32_t>(4, 2));
  Tensor b = base23();
  // as_strided replaces the transposed layout with two elements 12 bytes apart from the same
  // start: stored positions 0 and 3, the first column of the base.
  b.transpose(0, 1).as_strided({2}, {12}).fill_(-1);
  EXPECT_EQ(values<float>(b), (std::vector<float>{-1, 2, 3, -1, 5, 6}));
  Tensor u({3}, kU8);
  // 300.7 loses its fraction and then wraps to the low byte: 300 - 256 = 44. It is not clamped to
  // 255.
  u.fill_(300.7);
  EXPECT_EQ(values<uint8_t>(u), std::vector<uint8_t>(3, 44));
  Tensor flags({2}, kBool);
  // For bool, a nonzero value becomes 1; 0.5 is not truncated to 0 first.
  flags.fill_(0.5);
  EXPECT_EQ(values<uint8_t>(flags), std::vector<uint8_t>(2, 1));
  Tensor empty({0}, kF32);
  zktest::LogCapture log;
  empty.fill_(1);
  EXPECT_TRUE(log.records().empty());
  Tensor undefined;
  // An empty tensor is filled silently, but an undefined one has no element type to convert to and
  // logs an error.
  undefined.fill_(1);
  EXPECT_EQ(errors(log), std::vector<std::string>{"Invalid dtype"});
}

TEST(UndefinedInputTest, EveryShapeOperationRefusesIt) {
  const Tensor u;
  struct Row {
    const char* name;
    std::function<Tensor()> call;
    std::string message;
  };
  // The arguments are mostly ones a defined tensor could accept, and the expected text names the
  // operation called, so a refusal passed on from another operation under its name would fail.
  const Row rows[] = {
      {"view", [&] { return u.view({0}); }, "view: The tensor is undefined."},
      {"squeeze", [&] { return u.squeeze(); }, "squeeze: The tensor is undefined."},
      {"squeeze(0)", [&] { return u.squeeze(0); }, "squeeze: The tensor is undefined."},
      {"unsqueeze", [&] { return u.unsqueeze(0); }, "unsqueeze: The tensor is undefined."},
      {"flatten", [&] { return u.flatten(); }, "flatten: The tensor is undefined."},
      {"expand", [&] { return u.expand({0}); }, "expand: The tensor is undefined."},
      {"as_strided", [&] { return u.as_strided({1}, {4}); }, "as_strided: The tensor is undefined."},
      {"flip", [&] { return u.flip({0}); }, "flip: The tensor is undefined."},
      {"repeat", [&] { return u.repeat({2}); }, "repeat: The tensor is undefined."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zktest::LogCapture log;
    EXPECT_FALSE(r.call().defined());
    EXPECT_EQ(errors(log), std::vector<std::string>{r.message});
    // Counts records of all levels, so a warning logged beside the expected error also fails the
    // row.
    ASSERT_EQ(log.records().size(), 1u);
  }
}

}  // namespace
