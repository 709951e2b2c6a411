/*
 * Checks the host layers that reshape, reorder, cut or build tensors. A test makes a descriptor
 * with hostOp, sets the attributes the layer type reads, and passes it to run with its inputs,
 * then compares shape and values. The inputs mostly come from iota, which counts up from 0, so an
 * output value tells which input position it was taken from. Where it matters whether a layer
 * copies, the data pointers of input and output are compared. Refusals are tested by handing run
 * the status to expect, often with a log capture that must hold exactly one error.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "cpu_ops_fixture.h"
#include "log_capture.h"

namespace {

using namespace cpuops_test;
using spdlog::level::err;

TEST(CpuReshape, ZerosCopyTheInputUnlessAllowzeroIsSet) {
  OpDesc op = hostOp("Reshape");
  // The 0 takes 2 from the input's first dimension, and the -1 takes what is left: 24 / 2 = 12.
  op.newShape = {0, -1};
  EXPECT_EQ(shapeOf(run(op, {iota({2, 3, 4})})), (std::vector<int64_t>{2, 12}));

  op.allowzero = true;
  // With allowzero the 0 is a real size. The input [0, 3] has no elements either, so the shape
  // fits; copying would have put the input's 3 there.
  op.newShape = {3, 0};
  EXPECT_EQ(shapeOf(run(op, {f32({}, {0, 3})})), (std::vector<int64_t>{3, 0}));

  // A second input is ignored, and a fitting reshape is a view.
  op.allowzero = false;
  op.newShape = {4, 6};
  const Tensor x = iota({2, 3, 4});
  const Tensor out = run(op, {x, f32({1})});
  EXPECT_EQ(shapeOf(out), (std::vector<int64_t>{4, 6}));
  EXPECT_EQ(out.data_ptr(), x.data_ptr());
}

TEST(CpuReshape, AZeroBeyondTheInputRankIsLoggedOnly) {
  OpDesc op = hostOp("Reshape");
  // The 0 at position 1 copies the 3, but position 2 has no input dimension to copy from, which is
  // what the error reports.
  op.newShape = {6, 0, 0};
  zktest::LogCapture logs;
  const Tensor out = run(op, {iota({2, 3})});
  EXPECT_TRUE(logs.contains(err,
                            "AllowZero attribute is set to false for layer L of type Reshape, but shape cannot be "
                            "inferred from input_shape."));
  EXPECT_FALSE(out.defined());  // [6, 3, 0] does not hold six elements
}

TEST(CpuExpand, BroadcastsToTheShapeFromAnInputOrTheConstant) {
  const Tensor x = f32({1, 2, 3}, {3, 1});
  // The target shape is the content of the second input, not that input's own shape: its two
  // elements 3 and 2 ask for [3, 2].
  Tensor out = run(hostOp("Expand"), {x, i64({3, 2})});
  EXPECT_EQ(shapeOf(out), (std::vector<int64_t>{3, 2}));
  EXPECT_EQ(values(out), (std::vector<double>{1, 1, 2, 2, 3, 3}));
  EXPECT_EQ(out.data_ptr(), x.data_ptr());  // a view

  OpDesc op = hostOp("Expand");
  // Without a second input the constant supplies the shape, and here it holds floats, so the sizes
  // must be converted from the element type.
  op.constant = f32({3, 4});
  out = run(op, {x});
  EXPECT_EQ(shapeOf(out), (std::vector<int64_t>{3, 4}));
}

TEST(CpuTranspose, PermutesIntoNewContiguousStorage) {
  OpDesc op = hostOp("Transpose");
  op.perm = {1, 0};
  const Tensor out = run(op, {iota({2, 3})});
  EXPECT_EQ(shapeOf(out), (std::vector<int64_t>{3, 2}));
  // Swapping the axes by strides alone would leave a [3, 2] tensor that is not contiguous, so this
  // holds only if the elements were moved.
  EXPECT_TRUE(out.is_contiguous());
  EXPECT_EQ(values(out), (std::vector<double>{0, 3, 1, 4, 2, 5}));
}

TEST(CpuSplit, ReturnsThePieceAtSplitIndex) {
  OpDesc op = hostOp("Split");
  op.split = {1, 2};
  // Axis -2 of a rank 2 input is axis 0. The sizes {1, 2} cut its rows into row 0 and rows 1 to 2,
  // and index 1 picks the second piece, values 2 to 5.
  op.axis = -2;
  op.split_index = 1;
  const Tensor out = run(op, {iota({3, 2})});
  EXPECT_EQ(shapeOf(out), (std::vector<int64_t>{2, 2}));
  EXPECT_EQ(values(out), (std::vector<double>{2, 3, 4, 5}));

  // Two pieces allow the indices 0 and 1. Index 2 is one too far, and -1 is refused, not counted
  // from the end as the axis is.
  for (int32_t index : {2, -1}) {
    op.split_index = index;
    zktest::LogCapture logs;
    EXPECT_FALSE(run(op, {iota({3, 2})}, StatusCode::Model_PredictError).defined());
    EXPECT_EQ(logs.count(err), 1u);
  }
}

TEST(CpuAxisOperators, TileSqueezeUnsqueezeFlipReverse) {
  OpDesc tile = hostOp("Tile");
  tile.repeats = {2, 1};
  Tensor out = run(tile, {iota({1, 2})});
  EXPECT_EQ(shapeOf(out), (std::vector<int64_t>{2, 2}));
  EXPECT_EQ(values(out), (std::vector<double>{0, 1, 0, 1}));

  // Each axis applies to the result of the previous one.
  OpDesc unsqueeze = hostOp("Unsqueeze");
  // Axis 0 gives [1, 2, 3], and -1 then means the end of that new rank, giving [1, 2, 3, 1].
  unsqueeze.axes = {0, -1};
  EXPECT_EQ(shapeOf(run(unsqueeze, {iota({2, 3})})), (std::vector<int64_t>{1, 2, 3, 1}));

  OpDesc squeeze = hostOp("Squeeze");
  // Removing axis 0 leaves [2, 1], so -1 now names the trailing 1 and [2] remains.
  squeeze.axes = {0, -1};
  EXPECT_EQ(shapeOf(run(squeeze, {iota({1, 2, 1})})), (std::vector<int64_t>{2}));

  OpDesc flip = hostOp("Flip");
  flip.axes = {-1};
  EXPECT_EQ(values(run(flip, {iota({2, 2})})), (std::vector<double>{1, 0, 3, 2}));

  OpDesc reverse = hostOp("Reverse");
  reverse.reverse_axes = {0};
  EXPECT_EQ(values(run(reverse, {iota({2, 2})})), (std::vector<double>{2, 3, 0, 1}));
}

// The result is always rank 2: the product of the sizes before the axis, then the product of the
// rest. For axis 2 of [2, 3, 4, 5] that is 2 * 3 = 6 and 4 * 5 = 20. An empty product is 1, which
// is why axis 0 and an axis equal to the rank are both valid.
TEST(CpuFlatten, SplitsTheShapeAtAxis) {
  struct Case {
    int32_t axis;
    std::vector<int64_t> in;
    std::vector<int64_t> out;
  };
  const std::vector<Case> cases = {
      {0, {2, 3}, {1, 6}},
      {2, {2, 3, 4, 5}, {6, 20}},
      {1, {2, 3, 4, 5}, {2, 60}},
      {4, {2, 3, 4, 5}, {120, 1}},
      // Negative axes count from the end of the input's rank.
      {-1, {2, 3, 4, 5}, {24, 5}},
      {-2, {2, 3, 4, 5}, {6, 20}},
      {-4, {2, 3, 4, 5}, {1, 120}},
      {1, {0, 3}, {0, 3}},
  };
  for (const Case& c : cases) {
    OpDesc op = hostOp("Flatten");
    op.axis = c.axis;
    EXPECT_EQ(shapeOf(run(op, {iota(c.in)})), c.out) << c.axis;
  }
  // For rank 4 the valid axes run from -4 to 4, so these are the first values outside on either
  // side.
  for (int32_t axis : {5, -5}) {
    OpDesc op = hostOp("Flatten");
    op.axis = axis;
    run(op, {iota({2, 3, 4, 5})}, StatusCode::Model_PredictError);
  }
}

TEST(CpuHeaderView, ViewsTheInputAsTheRecordedShape) {
  OpDesc op = hostOp("HeaderView", {1, 2, 3, 4});
  const Tensor x = iota({1, 3, 2, 4});
  const Tensor out = run(op, {x});
  EXPECT_EQ(shapeOf(out), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(out.data_ptr(), x.data_ptr());
  // out[0, i, j, k] = x[0, j, i, k]: out[0, 1, 0, 0] is x[0, 0, 1, 0].
  EXPECT_EQ(values(out)[12], 4);

  zktest::LogCapture logs;
  // The recorded shape has three dimensions against the four of x.
  run(hostOp("HeaderView", {1, 2, 3}), {x}, StatusCode::Model_PredictError);
  EXPECT_EQ(logs.count(err), 1u);
}

TEST(CpuSlice, BoundsAreCountedFromTheEndAndCut) {
  struct Case {
    std::vector<int32_t> axes;
    std::vector<int32_t> starts;
    std::vector<int32_t> ends;
    std::vector<int32_t> steps;
    std::vector<double> expected;
  };
  // The input has d = 10 elements, each equal to its position, and empty steps mean step 1. In the
  // first case -3 becomes 7 and INT_MAX is cut to 10, leaving 7, 8, 9. Backwards, start 20 is cut
  // to 9, and step -2 visits 9 and 7 before passing the end 6. An end far below -d means d going
  // forwards but "through position 0" going backwards.
  const std::vector<Case> cases = {
      {{0}, {-3}, {INT_MAX}, {}, {7, 8, 9}},
      {{0}, {7}, {-20}, {}, {7, 8, 9}},  // an end below -d becomes d
      {{0}, {2}, {-5}, {}, {2, 3, 4}},
      {{0}, {1}, {8}, {3}, {1, 4, 7}},
      {{-1}, {-25}, {2}, {}, {0, 1}},  // a start below -d begins at 0
      {{0}, {12}, {20}, {}, {}},       // a start past the end selects nothing
      {{0}, {5}, {2}, {}, {}},
      // Backwards: from the last position at most, down to the first.
      {{0}, {-1}, {INT_MIN}, {-1}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {{0}, {20}, {6}, {-2}, {9, 7}},
      {{0}, {3}, {-20}, {-1}, {3, 2, 1, 0}},
  };
  for (const Case& c : cases) {
    OpDesc op = hostOp("Slice");
    op.axes = c.axes;
    op.starts = c.starts;
    op.ends = c.ends;
    op.steps = c.steps;
    const Tensor out = run(op, {iota({10})});
    EXPECT_EQ(values(out), c.expected) << c.starts[0] << " " << c.ends[0];
  }
}

TEST(CpuSlice, SlicesEachAxisOfTheCurrentResult) {
  OpDesc op = hostOp("Slice");
  // Axis 1 is cut first, to columns 1 and 2, and then axis 0 to row 1. That row holds 4 to 7, so 5
  // and 6 remain.
  op.axes = {1, 0};
  op.starts = {1, 1};
  op.ends = {3, 2};
  const Tensor out = run(op, {iota({3, 4})});
  EXPECT_EQ(shapeOf(out), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(values(out), (std::vector<double>{5, 6}));

  // An empty dimension stays empty either way.
  op.axes = {0};
  op.starts = {0};
  op.ends = {5};
  op.steps = {-1};
  EXPECT_EQ(shapeOf(run(op, {f32({}, {0, 2})})), (std::vector<int64_t>{0, 2}));
}

TEST(CpuSlice, AttributesThatDoNotFitAreRefused) {
  // Every call captures its own log, so the count of one error belongs to that call alone. The
  // input is 4 by 4, so axes from -2 to 1 exist.
  const auto refuses = [](std::vector<int32_t> axes, std::vector<int32_t> starts, std::vector<int32_t> ends,
                          std::vector<int32_t> steps) {
    OpDesc op = hostOp("Slice");
    op.axes = std::move(axes);
    op.starts = std::move(starts);
    op.ends = std::move(ends);
    op.steps = std::move(steps);
    zktest::LogCapture logs;
    EXPECT_FALSE(run(op, {iota({4, 4})}, StatusCode::Model_PredictError).defined());
    EXPECT_EQ(logs.count(err), 1u);
  };
  refuses({0}, {0}, {2}, {0});          // step 0
  refuses({0, 1}, {0}, {2, 2}, {});     // a start missing
  refuses({0, 1}, {0, 0}, {2, 2}, {1}); // a step missing
  refuses({2}, {0}, {1}, {});           // no such axis
  refuses({-3}, {0}, {1}, {});
}

TEST(CpuNonZero, GivesCoordinatesOnePerColumn) {
  // The nonzero elements lie at (0, 0), (1, 0) and (1, 1). The first output row lists their row
  // indices 0, 1, 1 and the second their columns 0, 0, 1.
  const Tensor out = run(hostOp("NonZero"), {f32({1, 0, 0, 2, 3, 0}, {2, 3})});
  EXPECT_EQ(out.dtype(), kestrel::kI64);
  EXPECT_EQ(shapeOf(out), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(values(out), (std::vector<double>{0, 1, 1, 0, 0, 1}));

  // With nothing found the first size is still the input's rank, here 1, and only the count is 0.
  EXPECT_EQ(shapeOf(run(hostOp("NonZero"), {f32({0, 0})})), (std::vector<int64_t>{1, 0}));
}

TEST(CpuShape, ListsTheSizesFromStartBeforeEnd) {
  struct Case {
    int32_t start;
    int32_t end;
    std::vector<double> expected;
  };
  // The expected lists fit a walk from start up to, but not including, end, where a negative
  // position names a dimension from the back. Start -2 with end 0 visits -2 and -1, giving 4 and
  // 5. Start 1 with end -1 visits nothing, and of -100 to -4 only -4 exists, giving 2.
  const std::vector<Case> cases = {
      {1, 3, {3, 4}},
      {1, -1, {}},  // end is not counted from the end
      {0, 4, {2, 3, 4, 5}},
      {-2, 0, {4, 5}},
      // Dimensions outside the tensor are never read.
      {2, 100, {4, 5}},
      {-100, -3, {2}},
      {7, 9, {}},
  };
  for (const Case& c : cases) {
    OpDesc op = hostOp("Shape");
    op.start = c.start;
    op.end = c.end;
    const Tensor out = run(op, {iota({2, 3, 4, 5})});
    EXPECT_EQ(out.dtype(), kestrel::kI64);
    EXPECT_EQ(values(out), c.expected) << c.start << " " << c.end;
  }
}

TEST(CpuConstantOfShape, FillsTheGivenShape) {
  OpDesc op = hostOp("ConstantOfShape");
  op.value = 2.5f;
  Tensor out = run(op, {i64({2, 3})});
  EXPECT_EQ(out.dtype(), kestrel::kF32);
  EXPECT_EQ(shapeOf(out), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(values(out), std::vector<double>(6, 2.5));

  out = run(op, {f32({2, 0})});  // any element type, an empty dimension
  EXPECT_EQ(shapeOf(out), (std::vector<int64_t>{2, 0}));
  out = run(op, {i64({}, {0})});  // no dimensions: one element
  EXPECT_EQ(shapeOf(out), (std::vector<int64_t>{}));
  EXPECT_EQ(values(out), (std::vector<double>{2.5}));
}

TEST(CpuBridge, SqueezesUnsqueezesAndPermutes) {
  OpDesc op = hostOp("Bridge");
  // The steps run in this order: squeezing axis 0 of [1, 2, 3, 4] gives [2, 3, 4], unsqueezing at
  // 3 gives [2, 3, 4, 1], and the permutation gives [2, 4, 3, 1].
  op.axes = {0};
  op.unsqueeze_axes = {3};
  op.perm = {0, 2, 1, 3};
  const Tensor out = run(op, {iota({1, 2, 3, 4})});
  EXPECT_EQ(shapeOf(out), (std::vector<int64_t>{2, 4, 3, 1}));
  EXPECT_TRUE(out.is_contiguous());
  // Output position [0, 0, 1, 0] comes from [0, 1, 0, 0] before the permutation, which is element
  // 4 of the input.
  EXPECT_EQ(values(out)[1], 4);

  // The identity permutation leaves the result as it is.
  op.axes = {};
  op.unsqueeze_axes = {};
  op.perm = {0, 1, 2, 3};
  const Tensor x = iota({1, 2, 3, 4});
  EXPECT_EQ(run(op, {x}).data_ptr(), x.data_ptr());

  // Three axes cannot permute a tensor of four dimensions.
  op.perm = {0, 2, 1};
  zktest::LogCapture logs;
  run(op, {x}, StatusCode::Model_PredictError);
  EXPECT_TRUE(logs.contains(err, "BridgeLayer L has invalid permute axes."));
}

TEST(CpuStatusMembers, RefuseAnEmptyInputList) {
  // The members are called directly here, and one descriptor serves all four: each must report the
  // empty list through its status.
  const OpDesc op = hostOp("ReduceSum");
  Tensor out;
  EXPECT_EQ(op.predictReshape({}, out), StatusCode::Model_PredictError);
  EXPECT_EQ(op.predictBridge({}, out), StatusCode::Model_PredictError);
  EXPECT_EQ(op.predictReduce({}, out), StatusCode::Model_PredictError);
  EXPECT_EQ(op.predictResize({}, out), StatusCode::Model_PredictError);
}

}  // namespace
