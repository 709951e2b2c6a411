// Index lists: views that share storage, the bool-mask road that copies,
// index_put_ through both roads, select and slice, and the refusal of lists
// that would leave the tensor.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "kestrel/free_functions.h"
#include "kestrel/indexing.h"
#include "kestrel_test_util.h"

namespace {

using namespace kt;
using indexing::Ellipsis;
using indexing::None;

// As a stop this means "to the end of the dimension", since a stop past the size is cut back to
// it. The default TensorIndex holds the same value in slice.stop and integer, as checked further
// down.
constexpr int64_t kEnd = std::numeric_limits<int64_t>::max();

// x = [[0, 1, 2], [3, 4, 5]] as kI64: shape [2, 3], strides [24, 8].
class IndexTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so a test may write to x without disturbing the
  // others. Element [r][c] lies 24 * r + 8 * c bytes from the start, which is where the expected
  // offsets and strides come from.
  Tensor x = i64({2, 3}, {0, 1, 2, 3, 4, 5});
};

// Rows pair an index list with the shape and the row-major values of the view it must give. A
// size-1 dimension in the shape comes from None or from a one-element tensor that has a dimension
// of its own.
TEST_F(IndexTest, ViewsFollowTheList) {
  struct Row {
    const char* name;
    std::vector<TensorIndex> list;
    std::vector<int64_t> shape;
    std::vector<int64_t> values;
  };
  // A [1] tensor and a 0-dim tensor both name position 1 but shape the result differently: the [1]
  // tensor leaves its own dimension in front, giving [1, 3], while the 0-dim one removes the
  // dimension as a plain integer does, giving [3].
  const Tensor one = i64({1}, {1});
  const Tensor zeroDim = i64({}, {1});
  // 1.9 must become 1 and select the row {3, 4, 5}. Rounding would make it 2, which is out of
  // range for a dimension of size 2.
  const Tensor f = f32({}, {1.9f});
  // Negative positions held in a tensor count from the end just like plain integers: -1 + 2 = 1,
  // the last row.
  const Tensor negative = i64({}, {-1});
  // An Ellipsis stands for the dimensions that no other entry uses, and None uses none. In {None,
  // Ellipsis, 0}, None adds a size-1 dimension, Ellipsis covers the rows and 0 picks column 0, so
  // the shape is [1, 2] and the values are {0, 3}.
  const Row rows[] = {
      {"empty list", {}, {2, 3}, {0, 1, 2, 3, 4, 5}},
      {"integer 1", {1}, {3}, {3, 4, 5}},
      {"integer -2", {-2}, {3}, {0, 1, 2}},
      {"full slice, integer -1", {Slice{}, -1}, {2}, {2, 5}},
      {"two integers", {1, 2}, {}, {5}},
      {"slice 1 to end of columns", {Slice{}, Slice{1, kEnd}}, {2, 2}, {1, 2, 4, 5}},
      {"slice -2 to end", {Slice{}, Slice{-2, kEnd}}, {2, 2}, {1, 2, 4, 5}},
      {"slice to -1", {Slice{}, Slice{0, -1}}, {2, 2}, {0, 1, 3, 4}},
      {"slice past the end is cut", {Slice{}, Slice{1, 100}}, {2, 2}, {1, 2, 4, 5}},
      {"none", {None}, {1, 2, 3}, {0, 1, 2, 3, 4, 5}},
      {"slice, none", {Slice{}, None}, {2, 1, 3}, {0, 1, 2, 3, 4, 5}},
      {"ellipsis, none", {Ellipsis, None}, {2, 3, 1}, {0, 1, 2, 3, 4, 5}},
      {"none, ellipsis, integer 0", {None, Ellipsis, 0}, {1, 2}, {0, 3}},
      {"ellipsis, integer 1", {Ellipsis, 1}, {2}, {1, 4}},
      {"integer, ellipsis", {1, Ellipsis}, {3}, {3, 4, 5}},
      {"none twice around an integer", {None, 1, None}, {1, 1, 3}, {3, 4, 5}},
      {"1-D one-element tensor", {one}, {1, 3}, {3, 4, 5}},
      {"0-dim tensor", {zeroDim}, {3}, {3, 4, 5}},
      {"0-dim float tensor truncates", {f}, {3}, {3, 4, 5}},
      {"negative tensor position", {negative}, {3}, {3, 4, 5}},
      {"tensor at the second dimension", {Slice{}, one}, {1, 2}, {1, 4}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zktest::LogCapture log;
    // The list is only known at run time here, so the call passes a pointer and a count instead of
    // a braced list. The empty list goes through the same call with count 0 and must return the
    // whole tensor.
    const Tensor v = x.index(r.list.data(), static_cast<int32_t>(r.list.size()));
    // The checks below read sizes and data, so an undefined result ends the test here instead of
    // going on to them.
    ASSERT_TRUE(v.defined());
    EXPECT_EQ(vec(v.sizes()), r.shape);
    EXPECT_EQ(values<int64_t>(v), r.values);
    EXPECT_TRUE(sharesStorage(v, x));
    // None and tensor entries add dimensions, and each added dimension needs a stride too; a shape
    // check alone would not notice a missing one.
    EXPECT_EQ(v.strides().size(), v.sizes().size());
    EXPECT_TRUE(errors(log).empty());
  }
}

TEST_F(IndexTest, ViewLayoutAndWritesThroughTheView) {
  Tensor row = x.index({1});
  // Offsets are in bytes: row 1 starts at 1 * 24. Only the column stride of 8 remains, because the
  // integer removed the row dimension.
  EXPECT_EQ(row.offset(), 24);
  EXPECT_EQ(vec(row.strides()), std::vector<int64_t>{8});
  // This changes x itself through the shared storage. The checks after the next line look only at
  // the layout of views of x, so the new values do not affect them.
  row.fill_(9);
  EXPECT_EQ(values<int64_t>(x), (std::vector<int64_t>{0, 1, 2, 9, 9, 9}));
  // None entries: strides of the viewed shape.
  EXPECT_EQ(vec(x.index({None}).strides()), (std::vector<int64_t>{48, 24, 8}));
  // A one-element tensor entry: a leading size-1 dimension.
  const Tensor t = x.index({i64({1}, {1})});
  EXPECT_EQ(vec(t.sizes()), (std::vector<int64_t>{1, 3}));
  // An empty slice keeps nothing but stays inside the tensor.
  const Tensor empty = x.index({Slice{}, Slice{2, 1}});
  // The start 2 lies after the stop 1, and the size must come out as 0, not as 1 - 2 = -1. The row
  // dimension keeps its size of 2 even though no element is left.
  EXPECT_EQ(vec(empty.sizes()), (std::vector<int64_t>{2, 0}));
  EXPECT_EQ(empty.numel(), 0);
  // A slice start beyond the size is cut back and gives an empty dimension, whereas an integer
  // beyond the size is refused. Start 5 on 2 rows leaves [0, 3].
  const Tensor late = x.index({Slice{5, kEnd}});
  EXPECT_EQ(vec(late.sizes()), (std::vector<int64_t>{0, 3}));
  // None on a tensor without elements still has one stride per dimension.
  const Tensor none0 = i64({0, 3}, {}).index({None, Slice{}, None});
  // The list is worked off from the left: None gives 1, the slice keeps the 0, None gives another
  // 1, and the unlisted last dimension of 3 follows unchanged.
  EXPECT_EQ(vec(none0.sizes()), (std::vector<int64_t>{1, 0, 1, 3}));
  EXPECT_EQ(none0.strides().size(), 4);
  // A 0-dim tensor with None entries.
  const Tensor s = i64({}, {7}).index({None, None});
  EXPECT_EQ(vec(s.sizes()), (std::vector<int64_t>{1, 1}));
  // There is no viewed dimension to take a stride from, so both new dimensions get the item size
  // of 8 bytes.
  EXPECT_EQ(vec(s.strides()), (std::vector<int64_t>{8, 8}));
  EXPECT_EQ(values<int64_t>(s), std::vector<int64_t>{7});
}

// select removes the dimension it is given, and slice keeps it. Both take the dimension first, and
// a negative one counts from the end.
TEST_F(IndexTest, SelectAndSliceAreShorthands) {
  EXPECT_EQ(values<int64_t>(x.select(0, 1)), (std::vector<int64_t>{3, 4, 5}));
  // Dimension -1 is -1 + 2 = 1, so this takes column 0 and yields one value from each row.
  EXPECT_EQ(values<int64_t>(x.select(-1, 0)), (std::vector<int64_t>{0, 3}));
  const Tensor v = i64({2}, {7, 8}).select(0, 1);
  EXPECT_EQ(v.dim(), 0);
  EXPECT_EQ(values<int64_t>(v), std::vector<int64_t>{8});
  // With the stop left out the slice runs to the end of the dimension, here columns 1 and 2.
  EXPECT_EQ(values<int64_t>(x.slice(1, 1)), (std::vector<int64_t>{1, 2, 4, 5}));
  // A nullopt start means the beginning, so the columns are 0 and 1; the stop is exclusive.
  EXPECT_EQ(values<int64_t>(x.slice(1, std::nullopt, 2)), (std::vector<int64_t>{0, 1, 3, 4}));
  // Dimension -2 + 2 = 0 is the rows, and the range from 1 to 2 holds only row 1. The shape would
  // still be [1, 3], unlike that of select(0, 1).
  EXPECT_EQ(values<int64_t>(x.slice(-2, 1, 2)), (std::vector<int64_t>{3, 4, 5}));
  EXPECT_EQ(vec(x.slice(0).sizes()), (std::vector<int64_t>{2, 3}));
  EXPECT_TRUE(sharesStorage(x.slice(1, 1), x));
}

// A refused list returns an undefined tensor and logs exactly one message, which names the
// function that found the problem.
TEST_F(IndexTest, ListsThatLeaveTheTensorAreRefused) {
  struct Row {
    const char* name;
    // The call is stored and not made while the table is built, because its message has to arrive
    // after the log capture of its row exists.
    std::function<Tensor()> op;
    std::string message;
    const char* function;
  };
  const Tensor two = i64({2}, {0, 1});
  // Messages quote the position as the caller wrote it, so -4 is reported as -4 and not as -4 + 3
  // = -1. For select, a bad dimension is reported by select itself, but a bad position by
  // indexShapeAndStrides, which receives the finished list.
  const Row rows[] = {
      {"integer past the end", [&] { return x.index({2}); },
       "indexShapeAndStrides: Index 2 is out of range for dimension 0 of size 2.", "indexShapeAndStrides"},
      {"integer before the start", [&] { return x.index({Slice{}, -4}); },
       "indexShapeAndStrides: Index -4 is out of range for dimension 1 of size 3.", "indexShapeAndStrides"},
      {"tensor position past the end", [&] { return x.index({i64({}, {3})}); },
       "indexShapeAndStrides: Index 3 is out of range for dimension 0 of size 2.", "indexShapeAndStrides"},
      {"integer into an empty dimension", [&] { return i64({0}, {}).index({0}); },
       "indexShapeAndStrides: Index 0 is out of range for dimension 0 of size 0.", "indexShapeAndStrides"},
      {"three entries for two dimensions", [&] { return x.index({0, 0, 0}); },
       "indexShapeAndStrides: 3 indices for a tensor of 2 dimensions.", "indexShapeAndStrides"},
      {"an integer into a 0-dim tensor", [&] { return i64({}, {1}).index({0}); },
       "indexShapeAndStrides: 1 indices for a tensor of 0 dimensions.", "indexShapeAndStrides"},
      {"undefined tensor", [] { return Tensor().index({0}); }, "index: The tensor is undefined.", "index"},
      {"select dim out of range", [&] { return x.select(2, 0); }, "select: dim (2) is out of range (ndim: 2)",
       "select"},
      {"select dim below range", [&] { return x.select(-3, 0); }, "select: dim (-3) is out of range (ndim: 2)",
       "select"},
      {"select position out of range", [&] { return x.select(1, 3); },
       "indexShapeAndStrides: Index 3 is out of range for dimension 1 of size 3.", "indexShapeAndStrides"},
      {"slice dim out of range", [&] { return x.slice(5, 0, 1); }, "slice: dim (5) is out of range (ndim: 2)",
       "slice"},
      {"select of a 0-dim tensor", [] { return i64({}, {1}).select(0, 0); },
       "select: dim (0) is out of range (ndim: 0)", "select"},
      {"negative count", [&] {
         // The pointer refers to a real entry, so the count of -1 is the only thing wrong with
         // this call.
         const TensorIndex entry(0);
         return indexShapeAndStrides(x, &entry, -1);
       }, "indexShapeAndStrides: Invalid number of indices (-1).", "indexShapeAndStrides"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zktest::LogCapture log;
    EXPECT_FALSE(r.op().defined());
    const auto records = log.records();
    // A second message from a caller further up would fail here. The assertion also protects the
    // access to records[0] below.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, r.message);
    EXPECT_EQ(records[0].function, r.function);
  }
}

TEST_F(IndexTest, TensorEntriesAndTheirMessages) {
  {
    // A several-element position is logged when the entry is made and
    // refused when it is used.
    zktest::LogCapture log;
    // Making the entry does not fail in a way the caller can see from the object: it logs, but
    // still has the type Tensor. The refusal comes only when index() needs a single position from
    // it.
    const TensorIndex entry(i64({2}, {0, 1}));
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].message,
              "Slicing with a tensor, which has other than 1 element, is only supported for bool tensor.");
    EXPECT_EQ(log.records()[0].function, "TensorIndex");
    EXPECT_EQ(entry.type, TensorIndexType::Tensor);
    // Without this the message from the constructor would still be counted in the check after
    // index().
    log.clear();
    EXPECT_FALSE(x.index(&entry, 1).defined());
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].message,
              "indexShapeAndStrides: A tensor index must hold one element, but it holds 2.");
  }
  {
    // A 0-dim or one-element position and a bool mask log nothing.
    zktest::LogCapture log;
    const TensorIndex a(i64({}, {1}));
    // The mask holds four elements and still logs nothing, since the one-element rule applies to
    // non-bool tensors only.
    const TensorIndex b(b8({2, 2}, {1, 0, 0, 1}));
    EXPECT_TRUE(log.records().empty());
  }
  {
    // asSlice: an int32 position is not implemented (logged by item, 0).
    zktest::LogCapture log;
    const TensorIndex entry(i32({}, {1}));
    // The 0 is a fallback and looks the same as a real position 0; only the log record tells them
    // apart. The capture began before the entry was made, so the single record also shows that
    // making it logged nothing.
    EXPECT_EQ(entry.asSlice(), 0);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].message, "Not yet implemented.");
    EXPECT_EQ(log.records()[0].function, "item");
  }
  {
    // A bool tensor that is not the first entry takes the view road as
    // position 0 with its leading dimensions.
    zktest::LogCapture log;
    // The slice keeps both rows and the bool entry acts as position 0 on the columns, giving {0,
    // 3}. Its own shape [1] is put in front, hence [1, 2]. The view is defined although an error
    // is logged.
    const Tensor v = x.index({Slice{}, b8({1}, {1})});
    ASSERT_TRUE(v.defined());
    EXPECT_EQ(vec(v.sizes()), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(values<int64_t>(v), (std::vector<int64_t>{0, 3}));
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].message,
              "TensorIndex::asSlice() must not be called when TensorIndexType == Tensor and the tensor is of type "
              "bool; this type does not represent a valid slice.");
    EXPECT_EQ(log.records()[0].function, "asSlice");
  }
  {
    // An entry of an unknown kind.
    zktest::LogCapture log;
    TensorIndex entry(0);
    // The cast makes a kind that no constructor sets, to reach the fallback branch. The error
    // count below covers both calls: asSlice() returns 0 and index() returns an undefined tensor.
    entry.type = static_cast<TensorIndexType>(9);
    EXPECT_EQ(entry.asSlice(), 0);
    EXPECT_FALSE(x.index(&entry, 1).defined());
    EXPECT_EQ(log.count(spdlog::level::err), 2u);
    EXPECT_TRUE(log.contains(spdlog::level::err,
                             "Internal error: unreachable code path reached in TensorIndex::asSlice(). This should "
                             "never happen."));
  }
  // The default entry is a full slice; the others keep their defaults.
  const TensorIndex d;
  EXPECT_EQ(d.type, TensorIndexType::Slice);
  EXPECT_EQ(d.slice.start, 0);
  EXPECT_EQ(d.slice.stop, kEnd);
  EXPECT_EQ(d.integer, kEnd);
  EXPECT_FALSE(d.tensor.defined());
  const TensorIndex i(-3);
  EXPECT_EQ(i.type, TensorIndexType::Integer);
  // asSlice() hands back the integer as it was given; turning -3 into a position needs the
  // dimension size, which the entry does not know. For a slice it returns the start, so Slice{2,
  // 5} gives 2.
  EXPECT_EQ(i.asSlice(), -3);
  EXPECT_EQ(TensorIndex(Slice{2, 5}).asSlice(), 2);
  EXPECT_EQ(TensorIndex(None).type, TensorIndexType::None);
  EXPECT_EQ(TensorIndex(Ellipsis).type, TensorIndexType::Ellipsis);
}

// The result has one leading dimension, the number of true mask elements, followed by the
// dimensions the mask does not cover. On [2, 3], a [2] mask with one true gives [1, 3], a [2, 3]
// mask with three gives [3], and a true 0-dim mask gives [1, 2, 3].
TEST_F(IndexTest, MaskSelectionCopies) {
  struct Row {
    const char* name;
    Tensor mask;
    std::vector<int64_t> shape;
    std::vector<int64_t> values;
  };
  const Row rows[] = {
      {"row mask", b8({2}, {1, 0}), {1, 3}, {0, 1, 2}},
      {"both rows", b8({2}, {1, 1}), {2, 3}, {0, 1, 2, 3, 4, 5}},
      {"no row", b8({2}, {0, 0}), {0, 3}, {}},
      {"element mask", b8({2, 3}, {1, 0, 1, 0, 1, 0}), {3}, {0, 2, 4}},
      {"0-dim true", b8({}, {1}), {1, 2, 3}, {0, 1, 2, 3, 4, 5}},
      {"0-dim false", b8({}, {0}), {0, 2, 3}, {}},
      {"a non-zero byte other than 1 counts once", b8({2}, {0, 2}), {1, 3}, {3, 4, 5}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zktest::LogCapture log;
    const Tensor out = x.index({r.mask});
    ASSERT_TRUE(out.defined());
    EXPECT_EQ(out.dtype(), kI64);
    EXPECT_EQ(vec(out.sizes()), r.shape);
    EXPECT_EQ(values<int64_t>(out), r.values);
    // This is the difference from the view road: writing to the result must not reach x, even when
    // the mask selects everything.
    EXPECT_FALSE(sharesStorage(out, x));
    EXPECT_TRUE(errors(log).empty());
  }
  // Through a transposed view: the mask follows the view's index order.
  const Tensor t = x.transpose(0, 1);  // [[0, 3], [1, 4], [2, 5]]
  // The mask rows are [0, 1], [1, 0] and [0, 1], so they pick 3 from the first row of t, 1 from
  // the second and 5 from the third.
  EXPECT_EQ(values<int64_t>(t.index({b8({3, 2}, {0, 1, 1, 0, 0, 1})})), (std::vector<int64_t>{3, 1, 5}));
  // A mask seen through a view.
  const Tensor maskT = b8({2, 3}, {1, 0, 0, 1, 1, 0}).transpose(0, 1);  // [[1, 1], [0, 1], [0, 0]]
  // The mask must be read by index, not in the order of its bytes in memory. Read in memory order,
  // 1, 0, 0, 1, 1, 0 would pick 0, 4 and 2 instead of 0, 3 and 4.
  EXPECT_EQ(values<int64_t>(t.index({maskT})), (std::vector<int64_t>{0, 3, 4}));
}

TEST_F(IndexTest, MaskRefusals) {
  struct Row {
    const char* name;
    std::vector<TensorIndex> list;
    std::string message;
  };
  // A bool tensor as the first entry leads to the mask road, where index itself does the checking.
  // A mask may have fewer dimensions than the tensor, but those it has must match from the left:
  // [2, 2] agrees with [2, 3] at dimension 0 and fails at dimension 1.
  const Row rows[] = {
      {"a second entry", {b8({2}, {1, 0}), 0},
       "index: Expected exactly one index when indexing with a bool tensor, but got 2."},
      {"mask of higher rank", {b8({2, 3, 1}, {1, 1, 1, 1, 1, 1})},
       "index: When indexing with a bool tensor, the number of its dimensions (3) must not exceed that of this "
       "tensor (2)."},
      {"mask of other sizes", {b8({2, 2}, {1, 1, 1, 1})},
       "index: bool tensor shape [2, 2] does not match this tensor shape [2, 3] at dimension 1."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zktest::LogCapture log;
    EXPECT_FALSE(x.index(r.list.data(), static_cast<int32_t>(r.list.size())).defined());
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].message, r.message);
    EXPECT_EQ(log.records()[0].function, "index");
  }
}

TEST_F(IndexTest, IndexPutThroughTheMask) {
  struct Row {
    const char* name;
    Tensor mask;
    Tensor rhs;
    std::vector<int64_t> after;
  };
  // The rhs is broadcast to the shape the selection would have. With both rows selected that is
  // [2, 3], so a [2, 1] rhs of {6, 7} fills row 0 with 6 and row 1 with 7. With nothing selected
  // the target is [0, 3], and the call succeeds without writing.
  const Row rows[] = {
      {"two elements", b8({2, 3}, {1, 0, 1, 0, 0, 0}), i64({2}, {7, 8}), {7, 1, 8, 3, 4, 5}},
      {"a row from a [3] rhs", b8({2}, {0, 1}), i64({3}, {7, 8, 9}), {0, 1, 2, 7, 8, 9}},
      {"rows from a 0-dim rhs", b8({2}, {1, 1}), i64({}, {-1}), {-1, -1, -1, -1, -1, -1}},
      {"rows from a [2, 1] rhs", b8({2}, {1, 1}), i64({2, 1}, {6, 7}), {6, 6, 6, 7, 7, 7}},
      {"nothing selected", b8({2}, {0, 0}), i64({1}, {9}), {0, 1, 2, 3, 4, 5}},
      {"0-dim mask", b8({}, {1}), i64({3}, {1, 1, 1}), {1, 1, 1, 1, 1, 1}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Made anew for each row because index_put_ writes in place.
    Tensor t = i64({2, 3}, {0, 1, 2, 3, 4, 5});
    zktest::LogCapture log;
    Tensor& ret = t.index_put_({r.mask}, r.rhs);
    // The call returns the tensor it was called on, not a copy, so calls can be chained.
    EXPECT_EQ(&ret, &t);
    EXPECT_EQ(values<int64_t>(t), r.after);
    EXPECT_TRUE(errors(log).empty());
  }
  // Through a view, the writes reach the base.
  Tensor base = i64({2, 3}, {0, 1, 2, 3, 4, 5});
  Tensor col = base.transpose(0, 1);
  // Row 1 of the transposed view is column 1 of the base, so elements 1 and 4 of the base become
  // 9.
  col.index_put_({b8({3}, {0, 1, 0})}, i64({1}, {9}));
  EXPECT_EQ(values<int64_t>(base), (std::vector<int64_t>{0, 9, 2, 3, 9, 5}));
  // The double form holds the value as float32.
  Tensor f = f32({3}, {1, 2, 3});
  // 0.5 is exact in float32, so the comparison below can ask for equal values.
  f.index_put_({b8({3}, {1, 0, 1})}, 0.5);
  EXPECT_EQ(values<float>(f), (std::vector<float>{0.5f, 2, 0.5f}));
}

TEST_F(IndexTest, IndexPutThroughTheView) {
  Tensor t = i64({2, 3}, {0, 1, 2, 3, 4, 5});
  t.index_put_({1}, i64({3}, {7, 8, 9}));
  EXPECT_EQ(values<int64_t>(t), (std::vector<int64_t>{0, 1, 2, 7, 8, 9}));
  // The 0-dim rhs spreads over columns 1 and 2 of both rows. Column 0 lies outside the view and
  // keeps its 0 and 7.
  t.index_put_({Slice{}, Slice{1, kEnd}}, i64({}, {0}));
  EXPECT_EQ(values<int64_t>(t), (std::vector<int64_t>{0, 0, 0, 7, 0, 0}));
  Tensor f = f32({2, 2}, {1, 2, 3, 4});
  f.index_put_({Ellipsis, 0}, 5.0);
  EXPECT_EQ(values<float>(f), (std::vector<float>{5, 2, 5, 4}));
  // copy_'s own refusals on the view road; nothing is written.
  struct Row {
    const char* name;
    // The tensor is passed by reference so that a row can also replace it, as the undefined case
    // does.
    std::function<void(Tensor&)> op;
    std::string message;
    const char* function;
  };
  // The double form makes a float32 value, so writing 1.0 into int64 is refused as a type mismatch
  // and not converted. A bad position is reported by indexShapeAndStrides, before any copying.
  const Row rows[] = {
      {"other dtype", [](Tensor& u) { u.index_put_({0}, f32({3}, {1, 1, 1})); },
       "copy_: Not implemented yet for the case where this tensor and src tensor have different type.", "copy_"},
      {"double into int64", [](Tensor& u) { u.index_put_({0}, 1.0); },
       "copy_: Not implemented yet for the case where this tensor and src tensor have different type.", "copy_"},
      {"rhs that does not broadcast", [](Tensor& u) { u.index_put_({0}, i64({2}, {1, 1})); },
       "copy_: src tensor must be broadcastable to this tensor but it is not.", "copy_"},
      {"position out of range", [](Tensor& u) { u.index_put_({5}, i64({}, {1})); },
       "indexShapeAndStrides: Index 5 is out of range for dimension 0 of size 2.", "indexShapeAndStrides"},
      {"undefined tensor", [](Tensor& u) {
         u = Tensor();
         u.index_put_({0}, i64({}, {1}));
       }, "index_put_: The tensor is undefined.", "index_put_"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Tensor u = i64({2, 3}, {0, 1, 2, 3, 4, 5});
    // In the undefined case u no longer refers to the data after the call, so the check for
    // unchanged values reads through keep.
    const Tensor keep = u;
    zktest::LogCapture log;
    r.op(u);
    EXPECT_EQ(values<int64_t>(keep), (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].message, r.message);
    EXPECT_EQ(log.records()[0].function, r.function);
  }
}

// The checks must all come before the first write: a refusal halfway through would leave some
// selected elements changed.
TEST_F(IndexTest, IndexPutMaskRefusalsLeaveTheTensorUnchanged) {
  struct Row {
    const char* name;
    std::vector<TensorIndex> list;
    Tensor rhs;
    std::string message;
  };
  // An undefined rhs gets the message about differing types. Broadcasting never drops rhs
  // dimensions, even those of size 1: a [1, 1, 3] rhs is refused for the target [1, 3].
  const Row rows[] = {
      {"a second entry", {b8({2}, {1, 0}), 0}, i64({1}, {1}),
       "index_put_: Expected exactly one index when indexing with a bool tensor, but got 2."},
      {"other dtype", {b8({2}, {1, 0})}, f32({1}, {1}),
       "index_put_: Not implemented yet for the case where this tensor and rhs tensor have different type."},
      {"undefined rhs", {b8({2}, {1, 0})}, Tensor(),
       "index_put_: Not implemented yet for the case where this tensor and rhs tensor have different type."},
      {"mask of higher rank", {b8({2, 3, 1}, {1, 1, 1, 1, 1, 1})}, i64({1}, {1}),
       "index_put_: When indexing with a bool tensor, the number of its dimensions (3) must not exceed that of "
       "this tensor (2)."},
      {"mask of other sizes", {b8({3}, {1, 1, 1})}, i64({1}, {1}),
       "index_put_: bool tensor shape [3] does not match this tensor shape [2, 3] at dimension 0."},
      {"rhs of three for two", {b8({2, 3}, {1, 0, 1, 0, 0, 0})}, i64({3}, {1, 2, 3}),
       "index_put_: rhs tensor (shape: [3]) is not broadcastable to the target shape [[2]]."},
      {"rhs of higher rank", {b8({2}, {1, 0})}, i64({1, 1, 3}, {1, 2, 3}),
       "index_put_: rhs tensor (shape: [1, 1, 3]) is not broadcastable to the target shape [[1, 3]]."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Tensor t = i64({2, 3}, {0, 1, 2, 3, 4, 5});
    zktest::LogCapture log;
    t.index_put_(r.list.data(), static_cast<int32_t>(r.list.size()), r.rhs);
    EXPECT_EQ(values<int64_t>(t), (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].message, r.message);
    // On the mask road every one of these refusals comes from index_put_ itself, while on the view
    // road copy_ or indexShapeAndStrides reports them.
    EXPECT_EQ(log.records()[0].function, "index_put_");
  }
}

}  // namespace
