/*
 * Runs the gather and scatter layers on the host over small literal tensors and compares shapes,
 * values and logged errors with results worked by hand. A case builds a descriptor with hostOp,
 * sets the attributes the layer reads and hands it with its inputs to run, which also checks the
 * status. Tensors from iota hold their own row-major positions, so an expected value tells which
 * element was picked. Where a message matters, the log capture is opened before the run it
 * watches. The last test calls the index helpers directly, without a layer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cpu_ops_fixture.h"
#include "graph/index_helpers.h"
#include "log_capture.h"

namespace {

using namespace cpuops_test;
using spdlog::level::err;

// srcShape is the recorded result shape, not that of the data: the gathered tensor is fitted to
// its rank, so it has to suit the index and the axis.
OpDesc gatherOp(int32_t axis, const std::vector<int64_t>& srcShape) {
  OpDesc op = hostOp("Gather", srcShape);
  op.axis = axis;
  return op;
}

TEST(CpuGather, SelectsWrappedIndicesAndFitsTheRecordedRank) {
  const Tensor data = iota({5, 3});
  const Tensor idx = i64({-1, 0}, {1, 2});
  // Index -1 wraps to row 4 of five, which holds 12, 13, 14. The two rows form [2, 3], and a
  // leading 1 brings that to the recorded rank 3.
  Tensor out = run(gatherOp(0, {1, 2, 3}), {data, idx});
  EXPECT_EQ(shapeOf(out), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(values(out), (std::vector<double>{12, 13, 14, 0, 1, 2}));
  // The index input keeps its negative position.
  EXPECT_EQ(values(idx), (std::vector<double>{-1, 0}));

  zktest::LogCapture logs;
  // The gathered [2, 3] cannot become [2, 3, 4] by inserting a dimension of size 1, so the fit
  // fails.
  out = run(gatherOp(0, {2, 3, 4}), {data, idx}, StatusCode::Model_PredictError);
  EXPECT_TRUE(logs.contains(err, "Unsupported Gather, Cannot find unsqueeze axis"));
}

TEST(CpuGather, OneIndexDropsTheGatheredDimension) {
  // A single index squeezes to no dimension at all; the layer's output rank
  // then removes the gathered axis.
  const Tensor out = run(gatherOp(1, {5}), {iota({5, 3}), i64({2}, {1, 1})});
  EXPECT_EQ(shapeOf(out), (std::vector<int64_t>{5}));
  // Row r holds 3r to 3r + 2, so column 2 is 3r + 2.
  EXPECT_EQ(values(out), (std::vector<double>{2, 5, 8, 11, 14}));
}

TEST(CpuGather, TakesAConstantIndexAndANegativeAxis) {
  OpDesc op = gatherOp(-1, {5, 2});
  // The constant holds float32 indices, so they are converted before use. On the last axis, of
  // size 3, -1 means column 2.
  op.constant = f32({-1, 1});
  const Tensor out = run(op, {iota({5, 3})});
  EXPECT_EQ(shapeOf(out), (std::vector<int64_t>{5, 2}));
  EXPECT_EQ(values(out)[0], 2);
  EXPECT_EQ(values(out)[1], 1);
  // The constant belongs to the descriptor, so wrapping it in place would change what later runs
  // see.
  EXPECT_EQ(values(op.constant), (std::vector<double>{-1, 1}));
}

TEST(CpuGather, IndicesOutsideTheDimensionAreRefused) {
  // A dimension of 5 takes indices from -5 to 4; these are the nearest values outside on both
  // sides.
  for (int64_t bad : {5, -6}) {
    zktest::LogCapture logs;
    run(gatherOp(0, {1, 3}), {iota({5, 3}), i64({bad})}, StatusCode::Model_PredictError);
    EXPECT_TRUE(logs.contains(err, "An index of layer L of type Gather is out of range of its dimension."));
  }
  // The index is valid here, but data of rank 2 has no axis 2.
  run(gatherOp(2, {1, 3}), {iota({5, 3}), i64({0})}, StatusCode::Model_PredictError);
}

TEST(CpuGatherConstant, ShapesTheResultLikeTheIndex) {
  OpDesc op = hostOp("GatherConstant", {4, 2, 2});
  op.axis = 1;
  op.constant = f32({0, 5, -1, 2}, {2, 2});
  // The index's [2, 2] takes the place of axis 1, turning [4, 6] into [4, 2, 2]. Row 0 holds 0 to
  // 5, so its indices 0, 5, -1, 2 give 0, 5, 5, 2.
  const Tensor out = run(op, {iota({4, 6})});
  EXPECT_EQ(shapeOf(out), (std::vector<int64_t>{4, 2, 2}));
  const std::vector<double> got = values(out);
  EXPECT_EQ(std::vector<double>(got.begin(), got.begin() + 4), (std::vector<double>{0, 5, 5, 2}));
  EXPECT_EQ(values(op.constant), (std::vector<double>{0, 5, -1, 2}));

  // With the constant first, the input holds the indices.
  op.is_const_first = true;
  op.axis = 0;
  op.constant = iota({3, 2});
  // Swapping the roles changes the result: two indices over rows of two elements give [2, 2].
  // Index -3 is row 0 of three.
  op.srcShape = {2, 2};
  const Tensor swapped = run(op, {i64({2, -3})});
  EXPECT_EQ(values(swapped), (std::vector<double>{4, 5, 0, 1}));

  run(op, {i64({3})}, StatusCode::Model_PredictError);
}

TEST(CpuGatherElements, PicksAlongTheAxisAndChecksEveryIndex) {
  OpDesc op = hostOp("GatherElements");
  op.axis = 1;
  // Element [i][j] is data[i][index[i][j]]: row 0 (0, 1, 2) gives 2, 0 and row 1 (3, 4, 5) gives
  // 4, 4. The index may be narrower than the data.
  const Tensor out = run(op, {iota({2, 3}), i64({2, 0, 1, 1}, {2, 2})});
  EXPECT_EQ(values(out), (std::vector<double>{2, 0, 4, 4}));

  // Negative indices are not counted from the end.
  for (int64_t bad : {3, -1}) {
    zktest::LogCapture logs;
    run(op, {iota({2, 3}), i64({0, bad}, {1, 2})}, StatusCode::Model_PredictError);
    // The valid 0 beside the bad index does not save the layer, and the refusal is logged once.
    EXPECT_EQ(logs.count(err), 1u);
  }
}

// One GatherND call with its result. The last dimension of indices holds coordinate tuples; the
// first batchDims dimensions are paired between data and indices instead of being indexed.
struct GatherNDCase {
  std::vector<int64_t> dataShape;
  Tensor indices;
  int32_t batchDims;
  std::vector<int64_t> shape;
  std::vector<double> expected;
};

TEST(CpuGatherND, GathersSlicesByIndexTuples) {
  // With batchDims 1, the indices 2 and 0 pick element 2 of row 0 and element 0 of row 1, giving 2
  // and 3. In the [2, 2, 2] case, tuple (1, 0) reads data[0][1][0] = 2 and (0, 1) reads
  // data[1][0][1] = 5. A tuple shorter than the remaining rank yields a whole slice.
  const std::vector<GatherNDCase> cases = {
      {{2, 3}, i64({1, 2}, {1, 2}), 0, {1}, {5}},
      {{2, 3}, i64({-2, 0}, {1, 2}), 0, {1}, {0}},
      {{2, 3}, f32({1.7f, -0.5f}, {1, 2}), 0, {1}, {3}},  // truncated toward zero
      {{2, 3}, i64({1, 0}, {2, 1}), 0, {2, 3}, {3, 4, 5, 0, 1, 2}},
      {{2, 3}, i64({2, 0}, {2, 1}), 1, {2}, {2, 3}},
      {{2, 2, 2}, i64({1, 0, 0, 1}, {2, 1, 2}), 1, {2, 1}, {2, 5}},
      {{2, 3}, i64({}, {0, 2}), 0, {0}, {}},  // no tuple at all
  };
  for (const GatherNDCase& c : cases) {
    OpDesc op = hostOp("GatherND");
    op.batch_dims = c.batchDims;
    const Tensor out = run(op, {iota(c.dataShape), c.indices});
    EXPECT_EQ(out.dtype(), kestrel::kF32);
    EXPECT_EQ(shapeOf(out), c.shape);
    EXPECT_EQ(values(out), c.expected);
  }
}

TEST(CpuGatherND, RefusesRanksShapesAndIndicesThatDoNotFit) {
  struct Case {
    std::vector<int64_t> dataShape;
    Tensor indices;
    int32_t batchDims;
    std::string message;
  };
  // A batch dimension uses up one rank of both tensors: data [2, 3] then has one dimension left to
  // index, too few for tuples of two, and indices of rank 1 have no tuple dimension left. Three
  // columns take -3 to 2, so -4 is outside, and NaN has no integer value.
  const std::vector<Case> cases = {
      {{2, 3}, i64({1, 2}, {1, 2}), 1,
       "indices.size(-1) > dataRank - batchDims, indices.size(-1): 2, dataRank: 2, batchDims: 1. LayerName: L, "
       "LayerType: Unsupported GatherND"},
      {{2, 3}, i64({1}, {1}), 1,
       "Invalid dataRank: 2, indicesRank: 1, batchDims: 1. LayerName: L, LayerType: Unsupported GatherND"},
      {{2, 3}, i64({0}, {1}), -1,
       "Invalid dataRank: 2, indicesRank: 1, batchDims: -1. LayerName: L, LayerType: Unsupported GatherND"},
      {{2, 3}, i64({0, 1, 2}, {3, 1}), 1,
       "data.size(0) != indices.size(0), data.size(0): 2, indices.size(0): 3. LayerName: L, LayerType: Unsupported "
       "GatherND"},
      {{2, 3}, i64({2, 0}, {1, 2}), 0,
       "The value of indices is out of bounds of data. LayerName: L, LayerType: Unsupported GatherND"},
      {{2, 3}, i64({0, -4}, {1, 2}), 0,
       "The value of indices is out of bounds of data. LayerName: L, LayerType: Unsupported GatherND"},
      {{2, 3}, f32({0, NAN}, {1, 2}), 0,
       "The value of indices is out of bounds of data. LayerName: L, LayerType: Unsupported GatherND"},
  };
  for (const Case& c : cases) {
    OpDesc op = hostOp("GatherND");
    op.batch_dims = c.batchDims;
    zktest::LogCapture logs;
    EXPECT_FALSE(run(op, {iota(c.dataShape), c.indices}, StatusCode::Model_PredictError).defined());
    EXPECT_TRUE(logs.contains(err, c.message)) << fmt::format("{}", fmt::join(logs.messages(err), "\n"));
  }
}

TEST(CpuScatterND, WritesEachUpdateIntoACopy) {
  const Tensor data = f32({0, 0, 0, 0});
  OpDesc op = hostOp("ScatterND");
  // The updates come before the indices in the input list.
  Tensor out = run(op, {data, f32({9, 8}), i64({1, 3}, {2, 1})});
  EXPECT_EQ(values(out), (std::vector<double>{0, 9, 0, 8}));
  EXPECT_EQ(values(data), (std::vector<double>{0, 0, 0, 0}));

  // The later write of one element wins; a negative coordinate counts from
  // the end; "none" is the plain replacement.
  op.reduction = "none";
  out = run(op, {iota({2, 2}), f32({7, 6, 5}), i64({0, 1, -1, -1, 0, 1}, {3, 2})});
  // 7 goes to [0][1], 6 to [1][1] through (-1, -1), and then 5 replaces the 7.
  EXPECT_EQ(values(out), (std::vector<double>{0, 5, 2, 6}));

  // A coordinate tuple shorter than the rank fills a whole slice.
  out = run(op, {iota({2, 2}), f32({9}), i64({1}, {1, 1})});
  EXPECT_EQ(values(out), (std::vector<double>{0, 1, 9, 9}));
}

TEST(CpuScatterND, RefusesUpdatesAndIndicesThatDoNotFit) {
  OpDesc op = hostOp("ScatterND");
  {
    zktest::LogCapture logs;
    // Each tuple names a single element, but its update row holds two values.
    run(op, {f32({0, 0, 0, 0}), f32({1, 2, 3, 4}, {2, 2}), i64({1, 3}, {2, 1})}, StatusCode::Model_PredictError);
    EXPECT_TRUE(logs.contains(err, "The length of tensors should be one"));
  }
  for (int64_t bad : {4, -5}) {
    zktest::LogCapture logs;
    run(op, {f32({0, 0, 0, 0}), f32({1}), i64({bad}, {1, 1})}, StatusCode::Model_PredictError);
    EXPECT_EQ(logs.count(err), 1u);
  }
  run(op, {f32({0, 0}), f32({1}), i64({0, 0}, {1, 2})}, StatusCode::Model_PredictError);  // too many coordinates
  run(op, {f32({0, 0}), f32({1}), i64({0}, {})}, StatusCode::Model_PredictError);         // no tuple dimension

  // Combining writes are not supported: they would silently replace.
  op.reduction = "add";
  zktest::LogCapture logs;
  run(op, {f32({0, 0}), f32({1}), i64({0}, {1, 1})}, StatusCode::Model_PredictError);
  EXPECT_TRUE(logs.contains(err, "ScatterND reduction \"add\" is not supported. LayerName: L, LayerType: ScatterND"));
}

TEST(CpuScatterND, AnEmptyGridWritesNothing) {
  // Zero tuples are a valid request, and the data comes back with its values unchanged.
  const Tensor out = run(hostOp("ScatterND"), {f32({1, 2}), f32({}, {0}), i64({}, {0, 1})});
  EXPECT_EQ(values(out), (std::vector<double>{1, 2}));
}

TEST(IndexHelpers, WrapConvertAndRead) {
  const Tensor idx = i64({-1, 2, -3});
  EXPECT_EQ(values(quenlark::wrapNegativeIndices(idx, 5)), (std::vector<double>{4, 2, 2}));
  EXPECT_EQ(values(idx), (std::vector<double>{-1, 2, -3}));
  // Narrow integers widen first, so the size does not wrap in them.
  EXPECT_EQ(values(quenlark::wrapNegativeIndices(tensorOf<int8_t>({-1}, {1}, kestrel::kI8), 300)),
            (std::vector<double>{299}));

  // A float32 row of two becomes two separate int64 indices, one per coordinate.
  const std::vector<kestrel::TensorIndex> list = quenlark::toTensorIndices(f32({1, 2}, {1, 2}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].tensor.dtype(), kestrel::kI64);
  EXPECT_EQ(list[1].tensor.item<int64_t>(), 2);
  // A tensor without dimensions still counts as one index.
  EXPECT_EQ(quenlark::toTensorIndices(i64({3}, {})).size(), 1u);

  // The transposed view shares memory ordered 0, 1, 2, 3, so the reader has to follow the view's
  // order and not the raw buffer.
  EXPECT_EQ(quenlark::tensorToDoubleVector(iota({2, 2}).transpose(0, 1)), (std::vector<double>{0, 2, 1, 3}));
}

}  // namespace
