/*
 * Checks the inverse rational-quadratic spline operator against an independent computation in
 * double precision. A layer holds inputs, parameters and attributes; it builds the operator and
 * its tensors from them, and also computes the expected value of an element from the same arrays,
 * so both sides see identical data. Seeded random layers drive the numeric comparison, and the
 * remaining tests cover parameter scaling, the minimum-bin warning, refused inputs and the bin
 * search on its own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "cpu_ops_fixture.h"
#include "graph/rq_spline.h"
#include "log_capture.h"

namespace {

using namespace cpuops_test;
using spdlog::level::err;
using spdlog::level::warn;

// Floor for each bin's share of the interval and for the interior derivatives. K bins reserve K *
// 1e-3 of the whole, so at most 1000 fit.
constexpr double kMin = 1e-3;

// Bin edges on [-b, b] from unnormalised sizes, in double.
std::vector<double> referenceEdges(const std::vector<double>& u, double b) {
  const size_t k = u.size();
  // Subtracting the largest size before exponentiating keeps exp at or below 1, so large sizes
  // cannot overflow; the ratio to the total is unchanged.
  const double top = *std::max_element(u.begin(), u.end());
  double total = 0;
  for (double v : u) total += std::exp(v - top);
  std::vector<double> edges(k + 1, -b);
  double cumulative = 0;
  for (size_t i = 0; i < k; ++i) {
    // Softmax share on top of the floor; the shares sum to 1. For two equal sizes and b = 1, each
    // share is 0.001 + 0.998 * 0.5 = 0.5, which puts the middle edge at 0.
    cumulative += kMin + (1 - kMin * static_cast<double>(k)) * std::exp(u[i] - top) / total;
    edges[i + 1] = -b + 2 * b * cumulative;
  }
  // The accumulated sum may miss 1 by rounding, so the last edge is pinned to b exactly.
  edges[k] = b;
  return edges;
}

// The inverse rational-quadratic spline of one value, in double: uw and uh
// already divided by sqrt(filter_channels), ud the K - 1 interior
// derivatives. The boundary derivatives are exactly 1.
double referenceInverse(double y, const std::vector<double>& uw, const std::vector<double>& uh,
                        const std::vector<double>& ud, double b) {
  if (y < -b || y > b) return y;
  const size_t k = uw.size();
  const std::vector<double> xs = referenceEdges(uw, b);
  const std::vector<double> ys = referenceEdges(uh, b);
  // End slopes of 1 match the identity used outside the bounds, so the curve joins the tails
  // smoothly.
  std::vector<double> d(k + 1, 1.0);
  for (size_t i = 1; i < k; ++i) d[i] = kMin + std::log1p(std::exp(ud[i - 1]));
  // The search stops at the last bin, so y == b resolves to bin K - 1 and never reads past the
  // edges.
  size_t bin = 0;
  while (bin + 1 < k && ys[bin + 1] <= y) ++bin;
  const double w = xs[bin + 1] - xs[bin];
  const double h = ys[bin + 1] - ys[bin];
  const double s = h / w;
  const double t = y - ys[bin];
  const double m = d[bin] + d[bin + 1] - 2 * s;
  const double a = t * m + h * (s - d[bin]);
  const double bb = h * d[bin] - t * m;
  const double c = -s * t;
  // Solves a*r^2 + bb*r + c = 0 for the position r within the bin. This form does not divide by a,
  // which is 0 on a straight bin: with s and both slopes 1, bb = h and c = -t, giving r = t / h.
  const double root = 2 * c / (-bb - std::sqrt(bb * bb - 4 * a * c));
  return root * w + xs[bin];
}

// The vectors must match the sizes beside them, because expected() indexes them unchecked.
struct SplineLayer {
  int64_t n, t, ch, k;
  float bound;
  int32_t filterChannels;
  std::vector<float> x;       // [N, 1, T, Ch]
  std::vector<float> params;  // [N, 1, T, Ch * (3K - 1)]

  OpDesc op() const {
    OpDesc o = hostOp("MeloTTSPiecewiseRationalQuadraticTransform");
    o.num_bins = static_cast<int32_t>(k);
    o.filter_channels = filterChannels;
    o.tail_bound = bound;
    return o;
  }
  std::vector<Tensor> inputs() const { return {f32(x, {n, 1, t, ch}), f32(params, {n, 1, t, ch * (3 * k - 1)})}; }

  // The reference result of element (i, j, c).
  double expected(int64_t i, int64_t j, int64_t c) const {
    const int64_t p = 3 * k - 1;
    // One row per element: K widths, K heights, then K - 1 interior derivatives. Only the first
    // two groups are divided by sqrt(filter_channels).
    const float* row = &params[static_cast<size_t>(((i * t + j) * ch + c) * p)];
    const double s = std::sqrt(static_cast<double>(filterChannels));
    std::vector<double> uw(static_cast<size_t>(k));
    std::vector<double> uh(static_cast<size_t>(k));
    std::vector<double> ud(static_cast<size_t>(k - 1));
    for (int64_t q = 0; q < k; ++q) {
      uw[static_cast<size_t>(q)] = row[q] / s;
      uh[static_cast<size_t>(q)] = row[k + q] / s;
    }
    for (int64_t q = 0; q + 1 < k; ++q) ud[static_cast<size_t>(q)] = row[2 * k + q];
    return referenceInverse(x[static_cast<size_t>((i * t + j) * ch + c)], uw, uh, ud, bound);
  }
};

SplineLayer randomLayer(int64_t n, int64_t t, int64_t ch, int64_t k, float bound, int32_t filterChannels,
                        unsigned seed) {
  SplineLayer layer{n, t, ch, k, bound, filterChannels, {}, {}};
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> inside(-bound, bound);
  std::uniform_real_distribution<float> param(-3.0f, 3.0f);
  // On and beyond both bounds, the centre, and values spread inside.
  const std::vector<float> special = {-2 * bound, -bound, bound, 2 * bound, 0.0f, std::nextafter(bound, 0.0f),
                                      -bound * 1.0001f};
  // The special values fill the first elements in order, so a layer with fewer than seven elements
  // gets only the leading ones.
  for (int64_t e = 0; e < n * t * ch; ++e) {
    layer.x.push_back(static_cast<size_t>(e) < special.size() ? special[static_cast<size_t>(e)] : inside(gen));
  }
  for (int64_t e = 0; e < n * t * ch * (3 * k - 1); ++e) layer.params.push_back(param(gen));
  return layer;
}

// The stated tolerance: float32 arithmetic keeps the inverse within 2e-6 of
// the tail bound of the float64 reference.
void expectMatchesReference(const SplineLayer& layer) {
  // Starting from an error code means OK can only come from the call itself.
  StatusCode sc = StatusCode::InternalError;
  const Tensor out = layer.op().runCPU(layer.inputs(), sc);
  ASSERT_EQ(sc, StatusCode::OK);
  ASSERT_EQ(shapeOf(out), (std::vector<int64_t>{layer.n, 1, layer.t, layer.ch}));
  const std::vector<double> got = values(out);
  double worst = 0;
  for (int64_t i = 0; i < layer.n; ++i) {
    for (int64_t j = 0; j < layer.t; ++j) {
      for (int64_t c = 0; c < layer.ch; ++c) {
        const size_t e = static_cast<size_t>((i * layer.t + j) * layer.ch + c);
        const double want = layer.expected(i, j, c);
        const float in = layer.x[e];
        if (in < -layer.bound || in > layer.bound) {
          EXPECT_EQ(got[e], in) << "tails pass unchanged";
        } else {
          EXPECT_GE(got[e], -layer.bound);
          EXPECT_LE(got[e], layer.bound);
        }
        // std::max would drop a NaN here, but the checks above fail on one.
        worst = std::max(worst, std::fabs(got[e] - want));
      }
    }
  }
  // The limit scales with the bound: 1e-5 for a bound of 5, 1.28e-4 for 64.
  EXPECT_LE(worst, 2e-6 * layer.bound);
}

TEST(RqSpline, MatchesTheFloat64Reference) {
  expectMatchesReference(randomLayer(2, 5, 3, 4, 5.0f, 1, 1));
  expectMatchesReference(randomLayer(1, 16, 2, 10, 5.0f, 192, 2));
  expectMatchesReference(randomLayer(3, 7, 1, 1, 2.0f, 4, 3));  // one bin
  // Bounds above 32: the search tolerance is lost to rounding there, and a
  // value on the last edge still finds the last bin.
  expectMatchesReference(randomLayer(1, 9, 2, 6, 64.0f, 1, 4));
}

TEST(RqSpline, UniformBinsMapTheBoundsOntoThemselves) {
  SplineLayer layer = randomLayer(1, 1, 5, 8, 3.0f, 1, 5);
  layer.x = {-3.0f, -1.0f, 0.0f, 1.5f, 3.0f};
  // Equal sizes give eight bins 0.75 wide on both axes, so edges map to themselves. Interior
  // slopes are 0.001 + ln 2, about 0.694, so values between edges, such as -1, still move.
  std::fill(layer.params.begin(), layer.params.end(), 0.0f);
  StatusCode sc = StatusCode::InternalError;
  const std::vector<double> got = values(layer.op().runCPU(layer.inputs(), sc));
  EXPECT_EQ(sc, StatusCode::OK);
  EXPECT_NEAR(got.front(), -3.0, 1e-6);
  EXPECT_NEAR(got.back(), 3.0, 1e-6);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  for (int64_t c = 0; c < 5; ++c) EXPECT_NEAR(got[static_cast<size_t>(c)], layer.expected(0, 0, c), 1e-5);
}

TEST(RqSpline, FilterChannelsDivideWidthsAndHeights) {
  SplineLayer quartered = randomLayer(1, 3, 2, 4, 4.0f, 4, 6);
  SplineLayer halved = quartered;
  halved.filterChannels = 1;
  const int64_t p = 3 * quartered.k - 1;
  for (size_t e = 0; e < halved.params.size(); ++e) {
    // sqrt(4) is 2, so halving the width and height columns (0 to 7 of 11) offsets the change to
    // one filter channel. Derivative columns stay as they are. Halving loses no bits here, which
    // permits the exact comparison.
    if (static_cast<int64_t>(e) % p < 2 * quartered.k) halved.params[e] /= 2.0f;
  }
  StatusCode sc = StatusCode::InternalError;
  EXPECT_EQ(values(quartered.op().runCPU(quartered.inputs(), sc)), values(halved.op().runCPU(halved.inputs(), sc)));
}

TEST(RqSpline, WarnsWhenTheMinimumBinsDoNotFit) {
  // 1000 bins use up the interval exactly and must stay silent; 1001 need 1.001 of it and must
  // warn, yet the call still succeeds.
  for (int64_t k : {1000, 1001}) {
    SplineLayer layer = randomLayer(1, 1, 1, k, 1.0f, 1, 7);
    layer.x = {0.25f};
    zktest::LogCapture logs;
    StatusCode sc = StatusCode::InternalError;
    const Tensor out = layer.op().runCPU(layer.inputs(), sc);
    EXPECT_EQ(sc, StatusCode::OK);
    EXPECT_TRUE(out.defined());
    EXPECT_EQ(logs.contains(warn, "Minimal bin size too large for the number of bins"), k == 1001) << k;
  }
}

TEST(RqSpline, RefusesInputsAndAttributesThatDoNotFit) {
  const SplineLayer layer = randomLayer(1, 2, 2, 3, 1.0f, 1, 8);
  // Each refusal must log exactly one error, counted by a fresh capture.
  const auto refuses = [](const OpDesc& op, const std::vector<Tensor>& inputs) {
    zktest::LogCapture logs;
    Tensor out;
    EXPECT_EQ(quenlark::runSplineTransform(op, inputs, out), StatusCode::Model_PredictError);
    EXPECT_EQ(logs.count(err), 1u);
  };
  const std::vector<Tensor> in = layer.inputs();
  refuses(layer.op(), {in[0]});
  // Same 32 values, but five dimensions instead of four.
  refuses(layer.op(), {in[0], f32(layer.params, {1, 1, 2, 2, 8})});
  // The last dimension is 15 where two channels of 3 * 3 - 1 parameters need 16.
  refuses(layer.op(), {in[0], f32(std::vector<float>(layer.params.begin(), layer.params.end() - 2), {1, 1, 2, 15})});
  refuses(layer.op(), {f32(layer.x, {1, 2, 2, 1}), in[1]});
  // The descriptor is rebuilt before each change so that only one attribute is wrong at a time.
  OpDesc op = layer.op();
  op.num_bins = 0;
  refuses(op, in);
  op = layer.op();
  op.filter_channels = 0;
  refuses(op, in);
  op = layer.op();
  op.tail_bound = 0.0f;
  refuses(op, in);
}

TEST(RqSpline, SearchBinsCountsEdgesAndStaysInsideTheBins) {
  const Tensor edges = f32({-1, 0, 0.5f, 1, -1, 0, 0.5f, 1, -1, 0, 0.5f, 1, -1, 0, 0.5f, 1}, {4, 4});
  const Tensor bins = quenlark::searchBins(edges, f32({-1, 0.25f, 0.5f, 1}), 1e-6f);
  EXPECT_EQ(bins.dtype(), kestrel::kI64);
  // The bin is the number of edges at or below the value, minus one: 0.25 has two, giving 1.
  // Unless the last edge is raised, 1 would count four and give 3, past the last bin, 2.
  EXPECT_EQ(values(bins), (std::vector<double>{0, 1, 2, 2}));
  EXPECT_EQ(values(edges)[3], 1);  // the raised edge is the search's own copy

  // On the last edge of a wide spline the raise rounds away.
  const Tensor wide = f32({-64, 0, 64}, {1, 3});
  // Floats near 64 are about 7.6e-6 apart, so adding 1e-6 changes nothing, and the answer must
  // still be the last bin, 1.
  EXPECT_EQ(values(quenlark::searchBins(wide, f32({64}), 1e-6f)), (std::vector<double>{1}));
}

}  // namespace
