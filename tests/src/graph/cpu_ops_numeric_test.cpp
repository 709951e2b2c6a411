/*
 * Runs the reduction, resize, normalization, pooling, top-k and range layers on the host and
 * checks values, shapes, element types and refusals. Small builders fill the attributes of a
 * hostOp descriptor, tests adjust single fields, and run executes the layer and checks its status.
 * Expected numbers are worked by hand for small inputs, except that resize is compared with
 * kestrel's interpolate and normalization with a plain loop in double. Several tests reuse one
 * descriptor, so a field set earlier still holds in later runs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cpu_ops_fixture.h"
#include "kestrel/functional.h"
#include "log_capture.h"

namespace {

using namespace cpuops_test;
using spdlog::level::err;

// noop decides what an empty axes list means: true hands the input back, false reduces over all
// elements.
OpDesc reduceOp(const std::string& type, std::vector<int32_t> axes, bool keepdims, bool noop = false) {
  OpDesc op = hostOp(type);
  op.axes = std::move(axes);
  op.keepdims = keepdims;
  op.noop_with_empty_axes = noop;
  return op;
}

TEST(CpuReduce, AxesApplyOneAfterTheOther) {
  // [2, 3, 4] summed over 0 gives [3, 4]; then over 1 of that gives [3].
  Tensor out = run(reduceOp("ReduceSum", {0, 1}, false), {iota({2, 3, 4})});
  // After the first sum, row r of [3, 4] adds up to 60 + 32r. Were both axes those of the input,
  // the result would have four elements instead of three.
  EXPECT_EQ(shapeOf(out), (std::vector<int64_t>{3}));
  EXPECT_EQ(values(out), (std::vector<double>{60, 92, 124}));

  out = run(reduceOp("ReduceSum", {0, 1}, true), {iota({2, 3, 4})});
  // Kept dimensions do not shift the numbering, so axis 1 is still the input's own, and the four
  // sums are 60 + 6c for column c.
  EXPECT_EQ(shapeOf(out), (std::vector<int64_t>{1, 1, 4}));
  EXPECT_EQ(values(out), (std::vector<double>{60, 66, 72, 78}));

  struct Case {
    std::string type;
    std::vector<int32_t> axes;
    std::vector<double> expected;
  };
  // Negative axes count from the end. In {1, 0} the higher axis goes first, so axis 0 is still in
  // place for the second step; {0, 1} would leave a rank of 1, which has no axis 1.
  const std::vector<Case> cases = {
      {"ReduceMin", {-1}, {0, 3}},
      {"ReduceMax", {1}, {2, 5}},
      {"ReduceProd", {0}, {0, 4, 10}},
      {"ReduceMean", {1}, {1, 4}},
      {"ReduceSum", {1, 0}, {15}},
  };
  for (const Case& c : cases) {
    out = run(reduceOp(c.type, c.axes, false), {iota({2, 3})});
    EXPECT_EQ(values(out), c.expected) << c.type;
  }
}

TEST(CpuReduce, EmptyAxesReduceEverythingOrNothing) {
  const Tensor x = iota({2, 3});
  Tensor out = run(reduceOp("ReduceMax", {}, true, true), {x});
  // Equal data pointers show that the input itself comes back, without a copy.
  EXPECT_EQ(out.data_ptr(), x.data_ptr());

  // Over all elements, keepdims not applied.
  const std::vector<std::pair<std::string, double>> cases = {
      {"ReduceMin", 0}, {"ReduceMax", 5}, {"ReduceProd", 0}, {"ReduceMean", 2.5}, {"ReduceSum", 15}};
  for (const auto& [type, expected] : cases) {
    out = run(reduceOp(type, {}, true), {x});
    EXPECT_EQ(shapeOf(out), (std::vector<int64_t>{})) << type;
    EXPECT_EQ(values(out), (std::vector<double>{expected})) << type;
  }
}

TEST(CpuReduce, MeanOfIntegersIsFloat32) {
  // The columns (1, 4) and (2, 4) have the means 2.5 and 3; an int64 result would lose the half.
  Tensor out = run(reduceOp("ReduceMean", {0}, false), {i64({1, 2, 4, 4}, {2, 2})});
  EXPECT_EQ(out.dtype(), kestrel::kF32);
  EXPECT_EQ(values(out), (std::vector<double>{2.5, 3}));
  out = run(reduceOp("ReduceMean", {}, false), {i64({1, 2})});
  EXPECT_EQ(out.dtype(), kestrel::kF32);
  EXPECT_EQ(values(out), (std::vector<double>{1.5}));
  // Sums stay in the element type.
  EXPECT_EQ(run(reduceOp("ReduceSum", {0}, false), {i64({1, 2})}).dtype(), kestrel::kI64);
}

// The target is stored as the recorded shape, and the layer finds the dimensions to resize by
// comparing it with the input's.
OpDesc resizeOp(const std::vector<int64_t>& target, const std::string& mode) {
  OpDesc op = hostOp("Resize", target);
  op.resize_mode = mode;
  return op;
}

TEST(CpuResize, ResizesTheTwoDimensionsThatDiffer) {
  const Tensor x = iota({1, 3, 8, 8});
  for (const char* mode : {"nearest", "linear"}) {
    SCOPED_TRACE(mode);
    const Tensor out = run(resizeOp({1, 3, 16, 16}, mode), {x});
    EXPECT_EQ(shapeOf(out), (std::vector<int64_t>{1, 3, 16, 16}));
    kestrel::InterpolateOptions options;
    options.size = {16, 16};
    // The layer's "linear" corresponds to bilinear here, because two dimensions are resized
    // together.
    options.mode = std::string(mode) == "nearest" ? kestrel::enumtype::kNearest : kestrel::enumtype::kBilinear;
    EXPECT_EQ(values(out), values(kestrel::interpolate(x, options)));
  }

  // Channels last: the kept dimensions go first, the resized ones last.
  const Tensor nhwc = iota({1, 4, 4, 3});
  // Sizes 4 and 4 become 8 and 6 while the 3 at the end stays, so the layer has to move dimensions
  // before it can interpolate.
  const Tensor out = run(resizeOp({1, 8, 6, 3}, "linear"), {nhwc});
  EXPECT_EQ(shapeOf(out), (std::vector<int64_t>{1, 8, 6, 3}));
  kestrel::InterpolateOptions options;
  options.size = {8, 6};
  options.mode = kestrel::enumtype::kBilinear;
  // The order {0, 3, 1, 2} puts the channels ahead of the resized pair, and {0, 2, 3, 1} undoes
  // it.
  EXPECT_EQ(values(out), values(kestrel::interpolate(nhwc.permute({0, 3, 1, 2}), options).permute({0, 2, 3, 1})));

  // One resized dimension among kept ones.
  EXPECT_EQ(shapeOf(run(resizeOp({1, 3, 8, 4}, "nearest"), {x})), (std::vector<int64_t>{1, 3, 8, 4}));
  // The dimension that differs may also be the second one, here growing from 3 to 6.
  EXPECT_EQ(shapeOf(run(resizeOp({1, 6, 8, 8}, "nearest"), {x})), (std::vector<int64_t>{1, 6, 8, 8}));
}

TEST(CpuResize, RefusesShapesItCannotResize) {
  {
    zktest::LogCapture logs;
    run(resizeOp({1, 3, 16}, "nearest"), {iota({1, 3, 8, 8})}, StatusCode::Model_PredictError);
    EXPECT_TRUE(logs.contains(err, "Input nDim (4) and Target nDim (3) are different. LayerName: L, LayerType: "
                                   "Unsupported Resize"));
  }
  // Three resized dimensions, a rank other than 4, an integer input, an
  // unknown mode: none would come out as the target shape.
  run(resizeOp({2, 3, 16, 16}, "nearest"), {iota({1, 3, 8, 8})}, StatusCode::Model_PredictError);
  run(resizeOp({3, 16, 16}, "nearest"), {iota({3, 8, 8})}, StatusCode::Model_PredictError);
  run(resizeOp({1, 1, 4, 4}, "nearest"), {i64({1, 2, 3, 4}, {1, 1, 2, 2})}, StatusCode::Model_PredictError);
  run(resizeOp({1, 1, 4, 4}, "cubic"), {iota({1, 1, 2, 2})}, StatusCode::Model_PredictError);
}

// Scale and bias differ per channel, 1 + 0.5c and -0.25c, so a weight applied to the wrong channel
// shows in the values. epsilon has to stay equal to the 1e-5 written into normalisedRows.
OpDesc normOp(const std::string& type, int64_t channels) {
  OpDesc op = hostOp(type);
  op.epsilon = 1e-5;
  std::vector<float> w(static_cast<size_t>(channels));
  std::vector<float> b(static_cast<size_t>(channels));
  for (int64_t c = 0; c < channels; ++c) {
    w[static_cast<size_t>(c)] = 1.0f + 0.5f * static_cast<float>(c);
    b[static_cast<size_t>(c)] = -0.25f * static_cast<float>(c);
  }
  op.scale = f32(w);
  op.bias = f32(b);
  return op;
}

// (x - mean) / sqrt(var + eps) * w + b over rows of m elements, in double.
std::vector<double> normalisedRows(const std::vector<double>& x, size_t m, const std::vector<double>& w,
                                   const std::vector<double>& b, size_t wEvery) {
  std::vector<double> y(x.size());
  // A row is m consecutive elements, so the values normalised together must be adjacent in
  // row-major order, and x.size() must be a multiple of m.
  for (size_t r = 0; r < x.size() / m; ++r) {
    double mean = 0;
    for (size_t k = 0; k < m; ++k) mean += x[r * m + k];
    mean /= static_cast<double>(m);
    double var = 0;
    for (size_t k = 0; k < m; ++k) var += (x[r * m + k] - mean) * (x[r * m + k] - mean);
    // The variance divides by m, not by m - 1.
    var /= static_cast<double>(m);
    for (size_t k = 0; k < m; ++k) {
      // wEvery consecutive elements share a weight, and the weights start over after the last.
      // With wEvery 3 and four weights, element 14 gives 14 / 3 = 4, then 4 % 4 = 0: the first
      // channel of the second sample.
      const size_t c = ((r * m + k) / wEvery) % w.size();
      y[r * m + k] = (x[r * m + k] - mean) / std::sqrt(var + 1e-5) * w[c] + b[c];
    }
  }
  return y;
}

TEST(CpuNormalization, InstanceGroupAndLayerNormalise) {
  const Tensor x = iota({2, 4, 3});  // [N, Ch, spatial]
  const std::vector<double> xv = values(x);
  const std::vector<double> w = {1, 1.5, 2, 2.5};
  const std::vector<double> b = {0, -0.25, -0.5, -0.75};

  OpDesc instance = normOp("InstanceNormalization", 4);
  // One row is the three spatial values of one channel in one sample.
  expectNear(run(instance, {x}), normalisedRows(xv, 3, w, b, 3), 1e-5);

  OpDesc group = normOp("GroupNormalization", 4);
  // Two groups of two channels make rows of 2 x 3 = 6 elements, while scale and bias still change
  // with each channel, after 3 elements.
  group.num_group = 2;
  expectNear(run(group, {x}), normalisedRows(xv, 6, w, b, 3), 1e-5);

  OpDesc layer = normOp("LayerNormalization", 3);
  // Here the weights belong to positions in the last dimension, not to channels, so wEvery is 1.
  layer.normalized_shape = {3};
  expectNear(run(layer, {x}), normalisedRows(xv, 3, {1, 1.5, 2}, {0, -0.25, -0.5}, 1), 1e-5);
}

TEST(CpuNormalization, InstanceNormTakesChannelsLast) {
  const Tensor nchw = iota({1, 2, 3, 3});
  OpDesc op = normOp("InstanceNormalization", 2);
  // The reference uses the initial dataformats and channels-first data, so it has to run before
  // the field is changed.
  const Tensor expected = run(op, {nchw});
  op.dataformats = {"NHWC"};
  // permute gives only a view; contiguous lays the values out channels last in memory.
  const Tensor out = run(op, {nchw.permute({0, 2, 3, 1}).contiguous()});
  EXPECT_EQ(shapeOf(out), (std::vector<int64_t>{1, 3, 3, 2}));
  EXPECT_EQ(values(out), values(expected.permute({0, 2, 3, 1})));

  // An empty format list is refused just like a name the layer does not handle.
  for (const std::vector<std::string>& formats : {std::vector<std::string>{"NCW"}, std::vector<std::string>{}}) {
    op.dataformats = formats;
    zktest::LogCapture logs;
    run(op, {nchw}, StatusCode::Model_PredictError);
    EXPECT_TRUE(logs.contains(err, "Not implemented instancenorm inference"));
  }
}

// Average pooling with square windows, equal padding on the four sides and padded zeros counted in
// the mean. The tests start from this accepted setup and change single fields.
OpDesc poolOp(int32_t kernel, int32_t stride, int32_t pad) {
  OpDesc op = hostOp("Pooling");
  op.pad_mode = "constant";
  op.pool_mode = "avgpool";
  op.is_include_pad = true;
  op.kernel_height = op.kernel_width = kernel;
  op.stride_height = op.stride_width = stride;
  op.pad_west = op.pad_east = op.pad_north = op.pad_south = pad;
  return op;
}

TEST(CpuPooling, AveragesWindowsWithPaddedZeros) {
  Tensor out = run(poolOp(2, 2, 0), {iota({1, 1, 4, 4})});
  EXPECT_EQ(shapeOf(out), (std::vector<int64_t>{1, 1, 2, 2}));
  // The first window holds 0, 1, 4, 5, with mean 2.5.
  EXPECT_EQ(values(out), (std::vector<double>{2.5, 4.5, 10.5, 12.5}));

  // Every window counts kernel_height x kernel_width values, zeros included.
  out = run(poolOp(2, 2, 1), {f32({4, 4, 4, 4}, {1, 1, 2, 2})});
  EXPECT_EQ(values(out), (std::vector<double>{1, 1, 1, 1}));

  OpDesc op = poolOp(2, 1, 0);
  // Padding on the east side alone makes the width 3, so stride 1 gives two windows. Channel 0
  // holds 0, 2, 4, 6: the first window averages 3, the second (2 + 6 + 0 + 0) / 4 = 2. Channel 1
  // gives 4 and 2.5, and the output interleaves the channels again.
  op.pad_east = 1;
  op.dataformats = {"NHWC"};
  out = run(op, {iota({1, 2, 2, 2})});  // two channels
  EXPECT_EQ(shapeOf(out), (std::vector<int64_t>{1, 1, 2, 2}));
  EXPECT_EQ(values(out), (std::vector<double>{3, 4, 2, 2.5}));
}

TEST(CpuPooling, RefusesModesAndFormatsItDoesNotHave) {
  OpDesc op = poolOp(2, 2, 0);
  op.is_include_pad = false;
  {
    zktest::LogCapture logs;
    run(op, {iota({1, 1, 4, 4})}, StatusCode::Model_PredictError);
    EXPECT_EQ(logs.messages(err), (std::vector<std::string>{"Invalid PadMode."}));
  }
  // is_include_pad is still false, so both settings are now wrong. Both messages are expected,
  // which means the first failed check does not end the checking.
  op.pool_mode = "maxpool";
  {
    zktest::LogCapture logs;
    run(op, {iota({1, 1, 4, 4})}, StatusCode::Model_PredictError);
    EXPECT_EQ(logs.messages(err), (std::vector<std::string>{"Invalid PadMode.", "Invalid PoolType. "}));
  }
  for (const std::vector<std::string>& formats : {std::vector<std::string>{"NCW"}, std::vector<std::string>{}}) {
    OpDesc formatOp = poolOp(2, 2, 0);
    formatOp.dataformats = formats;
    zktest::LogCapture logs;
    EXPECT_FALSE(run(formatOp, {iota({1, 1, 4, 4})}, StatusCode::Model_PredictError).defined());
    EXPECT_EQ(logs.count(err), 1u);
  }
}

// sorted is set so that the order of the selected elements is fixed and can be compared directly.
OpDesc topkOp(const std::string& type, int32_t axis, bool largest) {
  OpDesc op = hostOp(type);
  op.axis = axis;
  op.largest = largest;
  op.sorted = true;
  return op;
}

TEST(CpuTopK, SelectsAlongTheAxis) {
  const Tensor t = f32({3, 1, 4, 1.5f, 9, 2, 6, 5}, {2, 4});
  Tensor out = run(topkOp("TopKValues", -1, true), {t, i64({2})});
  // The rows are (3, 1, 4, 1.5) and (9, 2, 6, 5), and k = 2 comes from the second input.
  EXPECT_EQ(values(out), (std::vector<double>{4, 3, 9, 6}));
  // k may also be a float32 tensor. The smallest element of both rows sits at position 1.
  out = run(topkOp("TopKIndices", 1, false), {t, f32({1})});
  EXPECT_EQ(out.dtype(), kestrel::kI64);
  EXPECT_EQ(values(out), (std::vector<double>{1, 1}));

  // k from the constant, cut to the dimension's size.
  OpDesc op = topkOp("TopKValues", 0, true);
  // k = 10 is larger than the five elements, so the whole dimension comes back, sorted.
  op.constant = f32({10});
  out = run(op, {f32({5, 1, 4, 2, 3})});
  EXPECT_EQ(values(out), (std::vector<double>{5, 4, 3, 2, 1}));
}

TEST(CpuTopK, RefusesAnAxisOrKThatDoesNotFit) {
  // These three cases are an axis past the rank, a negative k and a k tensor with two values.
  run(topkOp("TopKValues", 2, true), {f32({1, 2}, {1, 2}), i64({1})}, StatusCode::Model_PredictError);
  run(topkOp("TopKValues", 0, true), {f32({1, 2}), i64({-1})}, StatusCode::Model_PredictError);
  run(topkOp("TopKValues", 0, true), {f32({1, 2}), i64({1, 1})}, StatusCode::Model_PredictError);
  // An int32 k is read like any other.
  EXPECT_EQ(values(run(topkOp("TopKValues", 0, true), {f32({1, 2}), tensorOf<int32_t>({1}, {1}, kestrel::kI32)})),
            (std::vector<double>{2}));
}

TEST(CpuRange, TruncatesItsOperandsToIntegers) {
  // The operands are start, limit and step, and the limit itself is left out.
  Tensor out = run(hostOp("Range"), {f32({0}), f32({10}), f32({3})});
  EXPECT_EQ(out.dtype(), kestrel::kI64);
  EXPECT_EQ(values(out), (std::vector<double>{0, 3, 6, 9}));
  // 0.5, 4.9 and 1.9 become 0, 4 and 1 before counting. Unrounded operands would give 0.5, 2.4 and
  // 4.3.
  out = run(hostOp("Range"), {f32({0.5f}), f32({4.9f}), f32({1.9f})});
  EXPECT_EQ(values(out), (std::vector<double>{0, 1, 2, 3}));
  out = run(hostOp("Range"), {i64({5}), i64({0}), i64({-2})});
  EXPECT_EQ(values(out), (std::vector<double>{5, 3, 1}));

  // Constants fill the positions their flags name.
  OpDesc op = hostOp("Range");
  // constant becomes the start and constant2 the step, which leaves the one input, 6, as the
  // limit.
  op.constant = f32({1});
  op.constant2 = f32({2});
  op.is_const_first = true;
  op.is_const_third = true;
  EXPECT_EQ(values(run(op, {f32({6})})), (std::vector<double>{1, 3, 5}));
}

TEST(CpuRange, RefusesAStepOfZeroAndOperandsThatAreNotOneNumber) {
  {
    zktest::LogCapture logs;
    // The step is checked after truncation: 0.5 is not zero, but its integer part is, and such a
    // step would not reach the limit.
    run(hostOp("Range"), {f32({0}), f32({10}), f32({0.5f})}, StatusCode::Model_PredictError);
    EXPECT_TRUE(logs.contains(err, "Range step truncates to 0. LayerName: L, LayerType: Range"));
  }
  run(hostOp("Range"), {f32({0, 1}), f32({10}), f32({1})}, StatusCode::Model_PredictError);
  // NaN has no integer value to truncate to.
  run(hostOp("Range"), {f32({0}), f32({NAN}), f32({1})}, StatusCode::Model_PredictError);
  // 3e9 is above the int32 maximum of 2147483647 and is refused although the result type is int64.
  run(hostOp("Range"), {f32({0}), f32({3e9f}), f32({1})}, StatusCode::Model_PredictError);
}

}  // namespace
