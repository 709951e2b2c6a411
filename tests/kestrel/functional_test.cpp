// Layer functions against small reference computations written here from
// their formulas: softmax, softplus, padding, the three normalisations,
// average pooling and resizing, with every refusal.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <random>

#include "kestrel/functional.h"
#include "kestrel_test_util.h"

namespace {

using namespace kt;
using spdlog::level::err;

// The size check comes first because ASSERT_EQ leaves this helper on a mismatch, so the loop
// cannot index past the shorter vector. It leaves only the helper: the calling test goes on. The
// tolerance is absolute, so callers choose it for the magnitude and dtype of their data.
void expectNear(const std::vector<double>& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "element " << i;
}

// A fixed seed makes the engine's sequence repeatable, but the standard leaves the distribution's
// algorithm to the library, so the numbers may differ between standard libraries. Tests therefore
// derive their expectations from the returned vector and do not hard-code results.
std::vector<double> randomValues(size_t n, double lo, double hi, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(lo, hi);
  std::vector<double> v(n);
  for (double& x : v) x = dist(gen);
  return v;
}

// Reference: mean and biased variance of each run of m values, then
// (x - mean) / sqrt(var + eps), all in double.
std::vector<double> normaliseRef(const std::vector<double>& x, size_t m, double eps) {
  // The length of x must be a multiple of m, and m must be positive, since the inner loops read m
  // values from the start of each run. For x = {1, 2, 4} and m = 3 the mean is 7/3 and the
  // variance 14/9, which gives about {-1.069, -0.267, 1.336} for a small eps.
  std::vector<double> y(x.size());
  for (size_t r = 0; r * m < x.size(); ++r) {
    double mean = 0;
    for (size_t k = 0; k < m; ++k) mean += x[r * m + k];
    mean /= static_cast<double>(m);
    double var = 0;
    for (size_t k = 0; k < m; ++k) var += (x[r * m + k] - mean) * (x[r * m + k] - mean);
    var /= static_cast<double>(m);
    // With eps inside the root, a run of equal values gives 0 / sqrt(eps) = 0 instead of 0 / 0.
    for (size_t k = 0; k < m; ++k) y[r * m + k] = (x[r * m + k] - mean) / std::sqrt(var + eps);
  }
  return y;
}

// Every refusal of this file: one error, under the function's own name,
// and the undefined tensor.
TEST(FunctionalTest, RefusalsLogOnceUnderTheFunctionsName) {
  // One sample with one channel of 2 x 2. Because there is a single channel, the two-element w2 is
  // a wrong weight size for the instance_norm row.
  const Tensor x4 = f32({1, 1, 2, 2}, {1, 2, 3, 4});
  const Tensor w2 = f32({2}, {1, 1});
  struct Row {
    const char* name;
    // The call is stored, not its result, so that it runs inside the loop while a LogCapture
    // exists. Calling it while the table is built would log before the capture starts.
    std::function<Tensor()> call;
    std::string message;
    const char* function;
  };
  // Each row breaks one rule and expects the full message text. Examples of the arithmetic behind
  // them: four pad amounts make 2 pairs, too many for a tensor of 1 dim; 4 channels do not divide
  // into 3 groups; a kernel of height 3 does not fit an input of height 2. In the layer_norm rows
  // the normalized shape has to equal the trailing dims, so {2} fails against [2, 3], and {1, 3}
  // fails against [3] because it has more dims than the input.
  const Row rows[] = {
      {"softmax of bool", [] { return softmax(makeTensor<uint8_t>({2}, kBool, std::vector<int>{1, 0}), 0); },
       "softmax is not implemented for dtype \"bool\".", "softmax"},
      {"softmax dim", [&] { return softmax(x4, 4); }, "softmax: dim (4) is out of range (ndim: 4)", "softmax"},
      {"softplus undefined", [] { return softplus(Tensor()); }, "softplus: The tensor is undefined.", "softplus"},
      {"pad mode", [&] { return pad(x4, {1, 1}, enumtype::kNearest, 0.0); },
       "Currently, pad supports enumtype::kConstant only.", "pad"},
      // Constant padding itself refuses under its own name.
      {"pad negative", [&] { return pad(x4, {1, -1}, enumtype::kConstant, 0.0); },
       "constant_pad_nd: Invalid pad amounts [1, -1] for shape [1, 1, 2, 2].", "constant_pad_nd"},
      {"pad pairs", [&] { return pad(f32({2}, {1, 2}), {1, 1, 1, 1}, enumtype::kConstant, 0.0); },
       "constant_pad_nd: 2 pairs of pad amounts for a tensor of 1 dims.", "constant_pad_nd"},
      {"layer_norm shape", [] { return layer_norm(f32({2, 3}, {1, 2, 3, 4, 5, 6}), {{2}, 1e-5, {}, {}}); },
       "Input tensor shape doesn't match normalized shape option.", "layer_norm"},
      {"layer_norm longer shape", [] { return layer_norm(f32({3}, {1, 2, 3}), {{1, 3}, 1e-5, {}, {}}); },
       "Input tensor shape doesn't match normalized shape option.", "layer_norm"},
      {"layer_norm weight without bias",
       [] { return layer_norm(f32({2, 3}, {1, 2, 3, 4, 5, 6}), {{3}, 1e-5, f32({3}, {1, 1, 1}), {}}); },
       "layer_norm: A weight needs a bias.", "layer_norm"},
      {"instance_norm rank", [] { return instance_norm(f32({3}, {1, 2, 3}), {}); },
       "instance_norm: The input must have at least 2 dimensions [N, Ch, ...], got [3].", "instance_norm"},
      {"instance_norm weight", [&] { return instance_norm(x4, {1e-5, w2, {}}); },
       "instance_norm: weight and bias must hold 1 elements, one per channel, got 2.", "instance_norm"},
      {"group_norm 0 groups", [&] { return group_norm(x4, {0, 1e-5, f32({1}, {1}), f32({1}, {0})}); },
       "group_norm: The number of groups (0) must be positive and divide the number of channels (1).", "group_norm"},
      {"group_norm groups not dividing",
       [] { return group_norm(Tensor({1, 4, 1, 1}, kF32), {3, 1e-5, Tensor({4}, kF32), Tensor({4}, kF32)}); },
       "group_norm: The number of groups (3) must be positive and divide the number of channels (4).", "group_norm"},
      {"group_norm no bias", [&] { return group_norm(x4, {1, 1e-5, f32({1}, {1}), {}}); },
       "group_norm: weight and bias must both hold 1 elements, one per channel.", "group_norm"},
      {"group_norm rank", [] { return group_norm(f32({2}, {1, 2}), {1, 1e-5, f32({1}, {1}), f32({1}, {0})}); },
       "group_norm: The input must have at least 2 dimensions [N, Ch, ...], got [2].", "group_norm"},
      {"avg_pool2d stride 0", [&] { return avg_pool2d(x4, {{1, 1}, {0, 1}}); },
       "avg_pool2d: kernel (1, 1) and stride (0, 1) do not fit an input of 2 x 2.", "avg_pool2d"},
      {"avg_pool2d kernel too large", [&] { return avg_pool2d(x4, {{3, 1}, {1, 1}}); },
       "avg_pool2d: kernel (3, 1) and stride (1, 1) do not fit an input of 2 x 2.", "avg_pool2d"},
      {"avg_pool2d rank", [] { return avg_pool2d(f32({2}, {1, 2}), {{1, 1}, {1, 1}}); },
       "avg_pool2d: The input must have at least 2 dimensions, got [2].", "avg_pool2d"},
      {"interpolate dtype", [] { return interpolate(i32({1, 1, 1, 2}, {1, 2}), {{1, 4}, enumtype::kNearest}); },
       "`interpolate` is implemented for floating type only.", "interpolate"},
      {"interpolate size length", [&] { return interpolate(x4, {{4}, enumtype::kNearest}); },
       "Input and output must have the same number of spatial dimensions: option size: 1, tensor shape size: 4",
       "interpolate"},
      {"interpolate 3-D", [] { return interpolate(f32({1, 1, 2}, {1, 2}), {{4}, enumtype::kNearest}); },
       "`interpolate` expects 4D input only.", "interpolate"},
      {"interpolate mode", [&] { return interpolate(x4, {{4, 4}, enumtype::kConstant}); },
       "Interpolation mode, 16, is not implemented yet.", "interpolate"},
      {"interpolate negative size", [&] { return interpolate(x4, {{-1, 4}, enumtype::kBilinear}); },
       "interpolate: Cannot resize 2 x 2 to -1 x 4.", "interpolate"},
      {"interpolate from nothing", [] { return interpolate(Tensor({1, 1, 0, 2}, kF32), {{2, 2}, enumtype::kNearest}); },
       "interpolate: Cannot resize 0 x 2 to 2 x 2.", "interpolate"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new capture for each row keeps the record count below from including errors of earlier
    // rows.
    zktest::LogCapture log;
    EXPECT_FALSE(r.call().defined());
    const auto records = log.records();
    // This must be an ASSERT because the lines below read records[0]. A failure ends the test here
    // and the remaining rows do not run.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, err);
    EXPECT_EQ(records[0].message, r.message);
    EXPECT_EQ(records[0].function, r.function);
  }
}

TEST(SoftmaxTest, MatchesTheFormulaAlongEachDim) {
  {
    const Tensor s = softmax(f32({3}, {1, 2, 3}), 0);
    ASSERT_EQ(s.dtype(), kF32);
    const std::vector<float> v = values<float>(s);
    // In float32 step by step: exp(x - max), then each over the sum.
    const float e0 = std::exp(1.0f - 3.0f), e1 = std::exp(2.0f - 3.0f), e2 = std::exp(0.0f);
    // Float addition is not associative, so the order (e0 + e1) + e2 is part of the expectation:
    // the next check compares exactly, and another order could differ in the last bit.
    const float sum = (e0 + e1) + e2;
    EXPECT_EQ(v, (std::vector<float>{e0 / sum, e1 / sum, e2 / sum}));
    EXPECT_NEAR(v[0] + v[1] + v[2], 1.0f, 1e-6f);
    // A larger input must get a larger share, which would catch a reversed sign in the exponent.
    EXPECT_GT(v[2], v[1]);
  }
  // No overflow: the largest element is subtracted first.
  EXPECT_EQ(values<float>(softmax(f32({2}, {1000, 1000}), 0)), (std::vector<float>{0.5f, 0.5f}));
  // [2, 3, 2] along every dim, float64, against a reference.
  const std::vector<double> data = randomValues(12, -4, 4, 5);
  // Three dims of which the middle one has a different size, so a mix-up of dim and stride shows
  // up in the values.
  const Tensor x = f64({2, 3, 2}, data);
  const int64_t sizes[3] = {2, 3, 2};
  for (int64_t dim = 0; dim < 3; ++dim) {
    SCOPED_TRACE(dim);
    // dim - 3 passes -3, -2 and -1, so the loop also covers the wrapping of negative dims while
    // the reference below uses the non-negative dim.
    const Tensor s = softmax(x, dim - 3);
    ASSERT_EQ(s.dtype(), kF64);
    EXPECT_EQ(vec(s.sizes()), (std::vector<int64_t>{2, 3, 2}));
    std::vector<double> want(12);
    // Row-major strides of [2, 3, 2] counted in elements: 3 * 2 = 6, then 2, then 1.
    const int64_t strides[3] = {6, 2, 1};
    for (int64_t e = 0; e < 12; ++e) {
      // Position of element e along dim, from which the start of its line follows. For e = 9 and
      // dim = 1: (9 / 2) % 3 = 1 and start = 9 - 1 * 2 = 7, so the line holds elements 7, 9 and
      // 11.
      const int64_t pos = (e / strides[dim]) % sizes[dim];
      const int64_t start = e - pos * strides[dim];
      double sum = 0;
      // The reference does not subtract the maximum. It can do without because the data lie
      // between -4 and 4, where exp stays small, but its rounding then differs from the tested
      // function, hence a tolerance of 1e-12 and no exact comparison.
      for (int64_t k = 0; k < sizes[dim]; ++k) sum += std::exp(data[start + k * strides[dim]]);
      want[e] = std::exp(data[e]) / sum;
    }
    expectNear(values<double>(s), want, 1e-12);
  }
  // Integers compute in float32; a strided input is read through its strides.
  expectNear(asDoubles(softmax(i32({2, 2}, {0, 0, 1, 1}).transpose(0, 1), 1)),
             {1 / (1 + std::exp(1.0)), 1 / (1 + std::exp(-1.0)), 1 / (1 + std::exp(1.0)), 1 / (1 + std::exp(-1.0))},
             1e-6);
  // Even where the values would allow an integer result type, the output is a floating one.
  EXPECT_EQ(softmax(i32({2}, {1, 2}), 0).dtype(), kF32);
  // The input is left alone.
  const Tensor in = f32({2}, {1, 2});
  (void)softmax(in, 0);
  EXPECT_EQ(values<float>(in), (std::vector<float>{1, 2}));
}

// The expected values are formed with the same steps, exp, plus 1, log, in the element's own type,
// which is what allows exact comparison here.
TEST(SoftplusTest, LogOfExpPlusOne) {
  const std::vector<float> v = values<float>(softplus(f32({3}, {0, 100, -3})));
  EXPECT_EQ(v[0], std::log(2.0f));
  // exp(100) is about 2.7e43, above the float32 maximum of about 3.4e38, so the intermediate
  // overflows and the logarithm of infinity stays infinite. An implementation that switched to
  // returning x for large inputs would give 100 and fail here.
  EXPECT_EQ(v[1], std::numeric_limits<float>::infinity());  // no threshold
  EXPECT_EQ(v[2], std::log(std::exp(-3.0f) + 1.0f));
  const std::vector<double> d{-2.5, 0.25, 30};
  std::vector<double> want;
  // With 30 as the largest input, exp stays far inside the float64 range, so these three results
  // are finite.
  for (double x : d) want.push_back(std::log(std::exp(x) + 1));
  EXPECT_EQ(values<double>(softplus(f64({3}, d))), want);
  const Tensor fromInt = softplus(i32({1}, {0}));
  EXPECT_EQ(fromInt.dtype(), kF32);
  EXPECT_EQ(values<float>(fromInt), std::vector<float>{std::log(2.0f)});
}

TEST(PadTest, ConstantPaddingOfTheTrailingDims) {
  // One plane [[1, 2], [3, 4]]; its leading dim of size 1 lets a row below pad the outermost dim
  // too.
  const Tensor x = f32({1, 2, 2}, {1, 2, 3, 4});
  struct Row {
    const char* name;
    // The tensor is computed while the table is built, so the loop only inspects results and a
    // crash in pad would happen before any row's trace is set.
    Tensor result;
    std::vector<int64_t> shape;
    std::vector<float> values;
  };
  // Amounts come in pairs (before, after), starting from the last dim. {1, 1, 2, 0} therefore adds
  // a column on both sides and two rows on top, turning [1, 2, 2] into [1, 4, 4]. In {1, 0, 7} the
  // 7 has no partner and has no effect. The transposed input reads [[1, 3], [2, 4]], so a zero in
  // front of each row gives {0, 1, 3, 0, 2, 4}.
  const Row rows[] = {
      {"last dim", pad(x, {1, 1}, enumtype::kConstant, 0.0), {1, 2, 4}, {0, 1, 2, 0, 0, 3, 4, 0}},
      {"two rows on top", pad(x, {1, 1, 2, 0}, enumtype::kConstant, 0.0), {1, 4, 4},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 3, 4, 0}},
      {"fill value", pad(x, {0, 1}, enumtype::kConstant, 5.0), {1, 2, 3}, {1, 2, 5, 3, 4, 5}},
      {"odd amount ignored", pad(x, {1, 0, 7}, enumtype::kConstant, 0.0), {1, 2, 3}, {0, 1, 2, 0, 3, 4}},
      {"leading dim", pad(x, {0, 0, 0, 0, 1, 0}, enumtype::kConstant, -1.0), {2, 2, 2}, {-1, -1, -1, -1, 1, 2, 3, 4}},
      {"nothing", pad(x, {}, enumtype::kConstant, 0.0), {1, 2, 2}, {1, 2, 3, 4}},
      {"strided input", pad(x.transpose(1, 2), {1, 0}, enumtype::kConstant, 0.0), {1, 2, 3}, {0, 1, 3, 0, 2, 4}},
      {"ConstantPad2d widens the last dim", ConstantPad2d{{1, 1, 0, 0}, 0.0}.forward(x), {1, 2, 4},
       {0, 1, 2, 0, 0, 3, 4, 0}},
      {"ConstantPad2d both dims", ConstantPad2d{{0, 1, 1, 0}, 9.0}.forward(x), {1, 3, 3}, {9, 9, 9, 1, 2, 9, 3, 4, 9}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(r.result.defined());
    EXPECT_EQ(vec(r.result.sizes()), r.shape);
    EXPECT_EQ(values<float>(r.result), r.values);
    // The result must own its memory even for the empty pad list, where returning the input itself
    // would give the same values but let later in-place writes reach x.
    EXPECT_FALSE(sharesStorage(r.result, x));
  }
  // The fill value takes the dtype's conversion.
  EXPECT_EQ(values<int32_t>(pad(i32({1}, {7}), {1, 0}, enumtype::kConstant, 2.7)), (std::vector<int32_t>{2, 7}));
}

TEST(LayerNormTest, RowsNormaliseToMeanZeroAndUnitVariance) {
  const std::vector<double> data{1, 2, 4, -3, 0, 9};
  {
    // The iterator pair converts the doubles to float32; the small integers in data survive this
    // exactly, so the double reference describes the same input.
    const Tensor y = layer_norm(f32({2, 3}, std::vector<float>(data.begin(), data.end())), {{3}, 1e-5, {}, {}});
    ASSERT_EQ(y.dtype(), kF32);
    EXPECT_EQ(vec(y.sizes()), (std::vector<int64_t>{2, 3}));
    // The runs of 3 are the rows {1, 2, 4} and {-3, 0, 9}, normalised independently of each other.
    expectNear(asDoubles(y), normaliseRef(data, 3, 1e-5), 1e-5);
  }
  // Over the last two dims, float64, with weight and bias of the normalized
  // shape broadcast over the leading dim.
  const std::vector<double> big = randomValues(12, -10, 10, 9);
  const std::vector<double> w = {0.5, -1, 2, 1.5, 0.25, 3};
  const std::vector<double> b = {1, 2, 3, -1, -2, -3};
  // The normalized shape {2, 3} covers 6 elements, so the 12 values form two groups, one for each
  // index of the leading dim. The larger eps of 1e-3 makes a hard-coded eps visible.
  const Tensor y = layer_norm(f64({2, 2, 3}, big), {{2, 3}, 1e-3, f64({2, 3}, w), f64({2, 3}, b)});
  std::vector<double> want = normaliseRef(big, 6, 1e-3);
  // i % 6 restarts weight and bias for the second group: element 8 uses w[2] = 2 and b[2] = 3.
  // Scaling follows normalisation; applied before it, the weight would change the mean and
  // variance.
  for (size_t i = 0; i < want.size(); ++i) want[i] = want[i] * w[i % 6] + b[i % 6];
  expectNear(values<double>(y), want, 1e-12);
  // An empty normalized shape: every element normalises by itself to 0.
  EXPECT_EQ(values<float>(layer_norm(f32({2, 2}, {1, -5, 3, 8}), {{}, 1e-5, {}, {}})), std::vector<float>(4, 0.0f));
  // A float32 input with float64 weight and bias promotes to float64.
  const Tensor mixed = layer_norm(f32({1, 2}, {1, 3}), {{2}, 0.0, f64({2}, {2, 2}), f64({2}, {0, 1})});
  EXPECT_EQ(mixed.dtype(), kF64);
  // With eps 0 the numbers are exact: {1, 3} has mean 2 and variance 1 and normalises to {-1, 1};
  // times 2 plus {0, 1} gives {-2, 3}.
  EXPECT_EQ(values<double>(mixed), (std::vector<double>{-2, 3}));
}

TEST(InstanceNormTest, PerSampleAndChannel) {
  // 2 samples, 3 channels and 4 spatial values, 24 in all.
  const std::vector<double> data = randomValues(2 * 3 * 4, -5, 5, 13);
  const Tensor x = f64({2, 3, 2, 2}, data);
  // Runs of 4 are the 2 x 2 planes, so each pair of sample and channel gets its own mean and
  // variance. The result is computed once and shared by the rows, which differ only in what is
  // applied afterwards.
  const std::vector<double> norm = normaliseRef(data, 4, 1e-5);
  const std::vector<double> w{2, -1, 0.5};
  const std::vector<double> b{0.25, 1, -3};
  struct Row {
    const char* name;
    Tensor weight;
    Tensor bias;
  };
  // Empty braces make an undefined tensor, which stands for an absent weight or bias. Unlike
  // layer_norm, which refuses a weight without a bias, instance_norm takes either one alone.
  const Row rows[] = {
      {"neither", {}, {}},
      {"weight only", f64({3}, w), {}},
      {"bias only", {}, f64({3}, b)},
      {"both", f64({3}, w), f64({3}, b)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Tensor y = instance_norm(x, {1e-5, r.weight, r.bias});
    ASSERT_TRUE(y.defined());
    EXPECT_EQ(vec(y.sizes()), (std::vector<int64_t>{2, 3, 2, 2}));
    std::vector<double> want = norm;
    for (size_t i = 0; i < want.size(); ++i) {
      // Four values per plane and three channels per sample: element 17 lies in plane 17 / 4 = 4,
      // and 4 % 3 = 1 makes that channel 1 of the second sample.
      const size_t c = (i / 4) % 3;
      if (r.weight.defined()) want[i] *= w[c];
      if (r.bias.defined()) want[i] += b[c];
    }
    expectNear(values<double>(y), want, 1e-12);
  }
  // Per-channel means of a float32 [1, 2, 2, 2] input are 0.
  const std::vector<float> y = values<float>(instance_norm(f32({1, 2, 2, 2}, {1, 2, 3, 4, 10, 20, 30, 40}), {}));
  // The mean is subtracted, so a plane sums to 0 up to float32 rounding. The second plane is ten
  // times the first, which shows that the channels do not share their statistics.
  EXPECT_NEAR(y[0] + y[1] + y[2] + y[3], 0.0f, 1e-5f);
  EXPECT_NEAR(y[4] + y[5] + y[6] + y[7], 0.0f, 1e-5f);
  // A 2-D input: every element is its own instance, so only the bias stays.
  EXPECT_EQ(values<float>(instance_norm(f32({1, 2}, {3, 4}), {1e-5, {}, f32({2}, {7, 8})})),
            (std::vector<float>{7, 8}));
}

// Reference group normalisation in double: groups of Ch / G channels.
std::vector<double> groupNormRef(const std::vector<double>& x, int64_t n, int64_t ch, int64_t spatial, int64_t g,
                                 const std::vector<double>& w, const std::vector<double>& b, double eps) {
  // A group is ch / g neighbouring channels with all their spatial values, and these lie side by
  // side in row-major order, so normaliseRef can treat them as one run. With ch = 4, g = 2 and
  // spatial = 6 a run has 12 values. g must divide ch, otherwise the runs would not line up with
  // the channels.
  std::vector<double> y = normaliseRef(x, static_cast<size_t>(ch / g * spatial), eps);
  for (int64_t i = 0; i < n * ch * spatial; ++i) {
    // Statistics belong to a group, but weight and bias to a channel. With 6 spatial values and 4
    // channels, element 31 is in plane 5, which is channel 5 % 4 = 1.
    const int64_t c = (i / spatial) % ch;
    y[i] = y[i] * w[c] + b[c];
  }
  return y;
}

TEST(GroupNormTest, BothPathsMatchTheReference) {
  const std::vector<double> data = randomValues(2 * 4 * 3 * 2, -3, 3, 21);
  const std::vector<double> w{1, 0.5, -2, 3};
  const std::vector<double> b{0, 1, -1, 0.5};
  // One double reference serves all rows of the table, since they hold the same logical values and
  // differ only in dtype, rank or strides.
  const std::vector<double> want = groupNormRef(data, 2, 4, 6, 2, w, b, 1e-5);
  const std::vector<float> dataF(data.begin(), data.end());
  const std::vector<float> wF(w.begin(), w.end());
  const std::vector<float> bF(b.begin(), b.end());
  struct Row {
    const char* name;
    Tensor input;
    Tensor weight;
    Tensor bias;
    // Rows with float32 input need 1e-5 even when weight and bias are float64, because the input
    // was already rounded when dataF was made.
    double tol;
  };
  // The strided row transposes, copies and transposes back: the shape and the logical values
  // return to the original, but the memory order does not. Code that walked the memory straight
  // through would pair values with the wrong positions. The 3-D row folds 3 x 2 into 6 spatial
  // values, which leaves the groups unchanged.
  const Row rows[] = {
      {"float32 path", f32({2, 4, 3, 2}, dataF), f32({4}, wF), f32({4}, bF), 1e-5},
      {"general path, float64", f64({2, 4, 3, 2}, data), f64({4}, w), f64({4}, b), 1e-12},
      {"general path, float64 weight", f32({2, 4, 3, 2}, dataF), f64({4}, w), f64({4}, b), 1e-5},
      {"general path, 3-D float32", f32({2, 4, 6}, dataF), f32({4}, wF), f32({4}, bF), 1e-5},
      {"strided float32 input", f32({2, 4, 3, 2}, dataF).transpose(2, 3).contiguous().transpose(2, 3), f32({4}, wF),
       f32({4}, bF), 1e-5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Tensor y = group_norm(r.input, {2, 1e-5, r.weight, r.bias});
    ASSERT_TRUE(y.defined());
    // The output keeps the input's own shape, which for the 3-D row means [2, 4, 6].
    EXPECT_EQ(vec(y.sizes()), vec(r.input.sizes()));
    expectNear(asDoubles(y), want, r.tol);
  }
  // One group over all channels and one group per channel.
  for (int64_t g : {1, 4}) {
    // g = 1 makes runs of 24 values, a whole sample, and g = 4 runs of 6, a single channel, the
    // two ends of what 4 channels permit.
    SCOPED_TRACE(g);
    expectNear(asDoubles(group_norm(f32({2, 4, 3, 2}, dataF), {g, 1e-5, f32({4}, wF), f32({4}, bF)})),
               groupNormRef(data, 2, 4, 6, g, w, b, 1e-5), 1e-5);
  }
}

// The float32 path, step by step as its formula reads: sums of the
// deviations from the group's first element, then scale and shift.
TEST(GroupNormTest, Float32PathFollowsItsFormula) {
  // Both channels form one group of 8 values. The deviations from x[0] = 1 are {0, 1, 3, 6, 2, 2,
  // -1, -2}, so s1 = 11 and s2 = 59.
  const std::vector<float> x{1, 2, 4, 7, 3, 3, 0, -1};  // [1, 2, 2, 2], G = 1
  const float w[2] = {2, -1};
  const float b[2] = {0.5f, 1};
  const double eps = 1e-5;
  const Tensor y = group_norm(f32({1, 2, 2, 2}, x), {1, eps, f32({2}, {w[0], w[1]}), f32({2}, {b[0], b[1]})});
  float s1 = 0, s2 = 0;
  for (float v : x) {
    const float d = v - x[0];
    s1 += d;
    s2 += d * d;
  }
  const float f = 8.0f;
  // The variance does not depend on the value subtracted beforehand: (59 - 121 / 8) / 8 =
  // 5.484375. Deviations keep the squares small for a group far from 0, where raw squares would
  // lose the digits that matter.
  const float var = (s2 - s1 * s1 / f) / f;
  // The first element is added back: 1 + 11 / 8 = 2.375, the plain mean of x.
  const float mean = x[0] + s1 / f;
  // The root and the division run in double and are rounded to float32 once. Doing them in float32
  // could change the last bit and break the exact comparison below.
  const float inv = static_cast<float>(1.0 / std::sqrt(eps + static_cast<double>(var)));
  std::vector<float> want;
  for (size_t i = 0; i < x.size(); ++i) {
    const float scale = w[i / 4] * inv;
    // Normalising, scaling and shifting fold into one multiplication and one addition per element:
    // (x - mean) * inv * w + b equals x * scale + shift. The two forms round differently, so the
    // test has to use this one.
    const float shift = (-scale) * mean + b[i / 4];
    const float p = x[i] * scale;
    want.push_back(p + shift);
  }
  // Exact equality on purpose: a reordering of the float32 steps that stayed within the tolerances
  // of the tests above can still fail here.
  EXPECT_EQ(values<float>(y), want);
}

// A constant group, also far from 0: the variance is 0, the scale
// 1 / sqrt(eps), and what remains is the bias.
TEST(GroupNormTest, ConstantGroupsGiveTheBias) {
  // At 1e4 a scale of about 316 gives products near 3.2e6 and, for weight 2, near 6.3e6. Float32
  // steps there are 0.25 and 0.5, just fine enough for the biases 0.5 and -1 to survive the
  // cancellation. A variance that was not exactly 0 would show up here much more than at level 0.
  for (float level : {0.0f, 1e4f}) {
    SCOPED_TRACE(level);
    // 18 values are two channels of 9, and two groups put each channel in a group of its own.
    const Tensor x = f32({1, 2, 3, 3}, std::vector<float>(18, level));
    const std::vector<float> y = values<float>(group_norm(x, {2, 1e-5, f32({2}, {1, 2}), f32({2}, {0.5f, -1})}));
    for (size_t i = 0; i < y.size(); ++i) {
      // A missing eps would divide by 0; the resulting infinity or NaN is reported here with its
      // element number.
      ASSERT_TRUE(std::isfinite(y[i])) << i;
      EXPECT_NEAR(y[i], i < 9 ? 0.5f : -1.0f, 1e-3f) << i;
    }
  }
}

TEST(AvgPoolTest, MeansOfFullWindows) {
  std::vector<float> d16(16);
  // Counting up from 0 makes the value at row r and column c equal to 4r + c, or 5r + c for the 5
  // x 5 input, so window means are easy to check by hand.
  std::iota(d16.begin(), d16.end(), 0.0f);
  std::vector<float> d25(25);
  std::iota(d25.begin(), d25.end(), 0.0f);
  struct Row {
    const char* name;
    Tensor input;
    AvgPool2dOptions options;
    std::vector<int64_t> shape;
    std::vector<float> values;
  };
  // The output size per axis is (input - kernel) / stride + 1, rounded down. For 5 x 5 with kernel
  // 2 and stride 2 that is 2, so the last row and column fall in no window; the first mean is (0 +
  // 1 + 5 + 6) / 4 = 3. Kernel {1, 3} with stride {3, 1} visits rows 0 and 3 and takes two
  // overlapping triples in each: 1, 2, 13, 14.
  const Row rows[] = {
      {"4x4, kernel 2, stride 2", f32({1, 1, 4, 4}, d16), {{2, 2}, {2, 2}}, {1, 1, 2, 2}, {2.5f, 4.5f, 10.5f, 12.5f}},
      {"5x5 drops the last row and column", f32({1, 1, 5, 5}, d25), {{2, 2}, {2, 2}}, {1, 1, 2, 2},
       {3, 5, 13, 15}},
      {"4x4, stride 1", f32({1, 1, 4, 4}, d16), {{2, 2}, {1, 1}}, {1, 1, 3, 3},
       {2.5f, 3.5f, 4.5f, 6.5f, 7.5f, 8.5f, 10.5f, 11.5f, 12.5f}},
      {"uneven kernel and stride", f32({1, 4, 4}, d16), {{1, 3}, {3, 1}}, {1, 2, 2}, {1, 2, 13, 14}},
      {"2-D", f32({2, 2}, {1, 2, 3, 5}), {{2, 2}, {1, 1}}, {1, 1}, {2.75f}},
      {"whole input", f32({1, 1, 4, 4}, d16), {{4, 4}, {4, 4}}, {1, 1, 1, 1}, {7.5f}},
      {"integers give float32", i32({1, 2, 2}, {1, 2, 3, 5}), {{2, 2}, {1, 1}}, {1, 1, 1}, {2.75f}},
      {"strided input", f32({4, 4}, d16).transpose(0, 1), {{2, 2}, {2, 2}}, {2, 2}, {2.5f, 10.5f, 4.5f, 12.5f}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Tensor y = avg_pool2d(r.input, r.options);
    ASSERT_TRUE(y.defined());
    EXPECT_EQ(y.dtype(), kF32);
    EXPECT_EQ(vec(y.sizes()), r.shape);
    // Exact comparison works because the expected means are all exactly representable in float32.
    EXPECT_EQ(values<float>(y), r.values);
  }
  // Leading dims are kept; every plane pools on its own (float64).
  const std::vector<double> data = randomValues(2 * 3 * 4 * 5, -1, 1, 4);
  // Kernel and stride differ between the axes: (4 - 2) / 2 + 1 = 2 rows and (5 - 3) / 1 + 1 = 3
  // columns, so swapping height and width would not give this shape.
  const Tensor y = avg_pool2d(f64({2, 3, 4, 5}, data), {{2, 3}, {2, 1}});
  ASSERT_EQ(vec(y.sizes()), (std::vector<int64_t>{2, 3, 2, 3}));
  std::vector<double> want;
  // The leading dims 2 and 3 flatten into 6 planes of 4 x 5 = 20 values.
  for (int p = 0; p < 6; ++p) {
    for (int i = 0; i < 2; ++i) {
      for (int j = 0; j < 3; ++j) {
        double s = 0;
        for (int r = 0; r < 2; ++r) {
          // Plane offset, then row, then column. For p = 1, i = 1, j = 2 the window starts at 20 +
          // 2 * 5 + 2 = 32. The row moves by stride 2, the column by stride 1.
          for (int c = 0; c < 3; ++c) s += data[p * 20 + (i * 2 + r) * 5 + j + c];
        }
        want.push_back(s / 6);
      }
    }
  }
  expectNear(values<double>(y), want, 1e-12);
}

TEST(InterpolateTest, NearestAndBilinearOfARow) {
  // Two values far apart, so the blends (4 and 8) cannot be mistaken for either end.
  const float a = 2, b = 10;
  const Tensor row = f32({1, 1, 1, 2}, {a, b});
  struct Row {
    const char* name;
    Tensor input;
    InterpolateOptions options;
    std::vector<int64_t> shape;
    std::vector<float> values;
  };
  // The expectations follow from the source position (i + 0.5) * in / out - 0.5. From 2 to 4 it is
  // -0.25, 0.25, 0.75, 1.25: truncated this gives 0, 0, 0, 1, hence three times a, and blended it
  // gives a, 4, 8, b. From 4 to 2 it is 0.5 and 2.5, hence 1 and 3 for nearest, 1.5 and 3.5 for
  // bilinear. An output height of 0 is accepted, while an input of height 0 is refused.
  const Row rows[] = {
      {"nearest enlarges by truncation", row, {{1, 4}, enumtype::kNearest}, {1, 1, 1, 4}, {a, a, a, b}},
      {"bilinear enlarges", row, {{1, 4}, enumtype::kBilinear}, {1, 1, 1, 4},
       {a, 0.75f * a + 0.25f * b, 0.25f * a + 0.75f * b, b}},
      {"nearest, own size", row, {{1, 2}, enumtype::kNearest}, {1, 1, 1, 2}, {a, b}},
      {"bilinear, own size", row, {{1, 2}, enumtype::kBilinear}, {1, 1, 1, 2}, {a, b}},
      {"nearest shrinks 4 to 2", f32({1, 1, 1, 4}, {1, 2, 3, 4}), {{1, 2}, enumtype::kNearest}, {1, 1, 1, 2}, {1, 3}},
      {"bilinear shrinks 4 to 2", f32({1, 1, 1, 4}, {1, 2, 3, 4}), {{1, 2}, enumtype::kBilinear}, {1, 1, 1, 2},
       {1.5f, 3.5f}},
      {"nearest, columns", f32({1, 1, 2, 1}, {a, b}), {{4, 1}, enumtype::kNearest}, {1, 1, 4, 1}, {a, a, a, b}},
      {"to nothing", row, {{0, 3}, enumtype::kBilinear}, {1, 1, 0, 3}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Tensor y = interpolate(r.input, r.options);
    // The row with no output elements must also be a defined tensor, since an undefined one means
    // refusal.
    ASSERT_TRUE(y.defined());
    EXPECT_EQ(vec(y.sizes()), r.shape);
    EXPECT_EQ(values<float>(y), r.values);
  }
}

// Reference bilinear resize with half-pixel centres in double: clamped
// neighbours, weights from the clamped lower neighbour.
std::vector<double> bilinearRef(const std::vector<double>& x, int64_t planes, int64_t hin, int64_t win, int64_t hout,
                                int64_t wout) {
  auto axis = [](int64_t i, int64_t in, int64_t out, int64_t& lo, int64_t& hi, double& wgt) {
    // i + 0.5 is a double, so the product and the quotient are floating point and no integer
    // division takes place.
    const double src = (i + 0.5) * in / out - 0.5;
    const int64_t f = static_cast<int64_t>(std::floor(src));
    lo = std::clamp<int64_t>(f, 0, in - 1);
    hi = std::clamp<int64_t>(f + 1, 0, in - 1);
    // At the borders the weight can leave the range 0 to 1, for example src = -0.25 with lo = 0.
    // This does no harm: hi is clamped to the same index there, so the difference the weight
    // multiplies is 0.
    wgt = src - lo;
  };
  std::vector<double> out;
  for (int64_t p = 0; p < planes; ++p) {
    const double* pl = x.data() + p * hin * win;
    for (int64_t i = 0; i < hout; ++i) {
      int64_t h0, h1;
      double ah;
      axis(i, hin, hout, h0, h1, ah);
      for (int64_t j = 0; j < wout; ++j) {
        int64_t w0, w1;
        double aw;
        axis(j, win, wout, w0, w1, aw);
        // Blends along the row first, on the upper and the lower source row, and then between the
        // two rows by ah.
        const double top = pl[h0 * win + w0] + (pl[h0 * win + w1] - pl[h0 * win + w0]) * aw;
        const double bottom = pl[h1 * win + w0] + (pl[h1 * win + w1] - pl[h1 * win + w0]) * aw;
        out.push_back(top + (bottom - top) * ah);
      }
    }
  }
  return out;
}

TEST(InterpolateTest, BilinearPlanesAgainstTheReferenceInBothFloatTypes) {
  const std::vector<double> data = randomValues(2 * 3 * 3 * 5, -8, 8, 17);
  const std::vector<float> dataF(data.begin(), data.end());
  struct Size {
    int64_t h, w;
  };
  // 6 x 10 doubles both axes, 7 x 3 enlarges rows while it shrinks columns, 2 x 2 shrinks both,
  // and 1 x 9 collapses the height to a single row.
  for (Size s : {Size{6, 10}, Size{7, 3}, Size{2, 2}, Size{1, 9}}) {
    SCOPED_TRACE(testing::Message() << s.h << " x " << s.w);
    const InterpolateOptions opts{{s.h, s.w}, enumtype::kBilinear};
    const Tensor y64 = interpolate(f64({2, 3, 3, 5}, data), opts);
    const Tensor y32 = interpolate(f32({2, 3, 3, 5}, dataF), opts);
    ASSERT_EQ(y64.dtype(), kF64);
    ASSERT_EQ(y32.dtype(), kF32);
    EXPECT_EQ(vec(y64.sizes()), (std::vector<int64_t>{2, 3, s.h, s.w}));
    // The two leading dims, 2 and 3, are passed as 6 independent planes of 3 x 5.
    const std::vector<double> want = bilinearRef(data, 6, 3, 5, s.h, s.w);
    // The scale factors and weights are float32 in both types.
    expectNear(values<double>(y64), want, 1e-5);
    expectNear(asDoubles(y32), want, 1e-4);
    // Comparing the two types directly as well shows that they choose the same source elements and
    // weights.
    expectNear(asDoubles(y32), values<double>(y64), 1e-4);
  }
  // Nearest on a strided input picks the same sources as on a copy of it.
  const Tensor t = f32({1, 1, 5, 3}, std::vector<float>(dataF.begin(), dataF.begin() + 15)).transpose(2, 3);
  // The transposed view is 3 x 5, so 7 x 4 enlarges one axis and shrinks the other.
  const InterpolateOptions nearest{{7, 4}, enumtype::kNearest};
  EXPECT_EQ(values<float>(interpolate(t, nearest)), values<float>(interpolate(t.contiguous(), nearest)));
}

}  // namespace
