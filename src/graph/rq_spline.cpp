/*
 * Runs the inverse spline layer on the host. The entry checks the attributes and shapes, moves
 * channels ahead of time steps and cuts the parameter tensor into widths, heights and derivatives.
 * The tails step then picks out the values inside the bound, has them inverted as a flat list with
 * one parameter row each, and scatters the results back over the identity. The inversion builds
 * the bin edges on both axes, finds each value's bin by its height and solves that bin's
 * quadratic.
 */
#include "graph/rq_spline.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include <spdlog/spdlog.h>

#include "kestrel/free_functions.h"
#include "kestrel/functional.h"
#include "kestrel/indexing.h"

namespace quenlark {
namespace {

using kestrel::Tensor;
using kestrel::TensorIndex;
namespace indexing = kestrel::indexing;

constexpr float kMinBinWidth = 1e-3f;
constexpr float kMinBinHeight = 1e-3f;
constexpr float kMinDerivative = 1e-3f;
constexpr float kSearchTolerance = 1e-6f;

// Bin edges from unnormalised sizes u [n, K]: each bin at least minSize of
// the unit interval, the rest shared by softmax, scaled onto [low, high]
// with both ends exact. Gives (edges [n, K + 1], sizes [n, K]).
std::pair<Tensor, Tensor> binEdges(const Tensor& u, float low, float high, float minSize) {
  const int64_t k = u.size(-1);
  // What is left of the unit interval once every bin has its minimum. With 10 bins and a minimum
  // of 0.001 the share is 0.99, so a bin's size lies between 0.001 and 0.991.
  const float share = 1.0f - minSize * static_cast<float>(k);
  const Tensor sizes = kestrel::softmax(u, -1) * static_cast<double>(share) + static_cast<double>(minSize);
  // The leading zero turns K running sums into K + 1 edges.
  const Tensor cumulative = kestrel::constant_pad_nd(sizes.cumsum(-1), {1, 0}, 0.0);
  Tensor edges = cumulative * static_cast<double>(high - low) + static_cast<double>(low);
  // The scaled sums can miss the ends by rounding, so both are overwritten.
  edges.index_put_({indexing::Ellipsis, 0}, static_cast<double>(low));
  edges.index_put_({indexing::Ellipsis, k}, static_cast<double>(high));
  // Sizes are taken again from the finished edges, so that they agree with the scaling and the
  // overwritten ends.
  Tensor widths = edges.slice(-1, 1, k + 1) - edges.slice(-1, 0, k);
  return {std::move(edges), std::move(widths)};
}

// The row entry at each value's bin, as one value per row.
Tensor atBin(const Tensor& rows, const Tensor& bins) { return rows.gather(-1, bins).reshape({-1}); }

}  // namespace

Tensor searchBins(const Tensor& edges, const Tensor& values, float tolerance) {
  // The raise below writes in place, and the caller still reads the original edges afterwards.
  Tensor raised = edges.clone();
  const int64_t last = raised.size(-1) - 1;
  // Puts a value equal to the last edge into the last bin. For edges {-1, 0, 1} and value 1, all
  // three edges would count and give index 2, though only bins 0 and 1 exist; with the raise two
  // edges count and the index is 1.
  raised.index_put_({indexing::Ellipsis, last}, raised.select(-1, last) + static_cast<double>(tolerance));
  const Tensor counts = (raised <= values.unsqueeze(-1)).sum(-1, false);
  // A raise lost to rounding (|edge| of 32 and more in float32) would let a
  // value on the last edge count every edge and name a bin past the end.
  return (counts - 1).clamp(0, static_cast<int>(last - 1));
}

Tensor rationalQuadraticSpline(const Tensor& v, const Tensor& uw, const Tensor& uh, const Tensor& ud, float left,
                               float right, float bottom, float top, float minBinWidth, float minBinHeight,
                               float minDerivative) {
  const int64_t k = uw.size(-1);
  if (minBinWidth * static_cast<float>(k) > 1.0f || minBinHeight * static_cast<float>(k) > 1.0f) {
    SPDLOG_WARN("Minimal bin size too large for the number of bins");
  }
  const auto [xEdges, widths] = binEdges(uw, left, right, minBinWidth);
  const Tensor derivatives = kestrel::softplus(ud) + static_cast<double>(minDerivative);
  const auto [yEdges, heights] = binEdges(uh, bottom, top, minBinHeight);

  // The search runs over the y edges because v lies on the spline's output axis. The added
  // dimension gives gather one index per row.
  const Tensor bins = searchBins(yEdges, v, kSearchTolerance).unsqueeze(-1);
  const Tensor xk = atBin(xEdges, bins);
  const Tensor wk = atBin(widths, bins);
  const Tensor yk = atBin(yEdges, bins);
  const Tensor hk = atBin(heights, bins);
  // The mean slope of the bin.
  const Tensor delta = hk / wk;
  const Tensor dk = atBin(derivatives, bins);
  // Stays in range because the derivatives have K + 1 columns, one per edge, while a bin index is
  // at most K - 1.
  const Tensor dk1 = atBin(derivatives, bins + 1);

  // The root of the bin's quadratic that lies in it, in the form that does
  // not cancel.
  const Tensor t = v - yk;
  const Tensor m = dk + dk1 - delta * 2.0;
  // With x = xk + root * wk, the spline equation becomes a * root^2 + b * root + c = 0, where t is
  // the value's height above the bin's lower edge.
  const Tensor a = t * m + hk * (delta - dk);
  const Tensor b = hk * dk - t * m;
  const Tensor c = -delta * t;
  const Tensor discriminant = b * b - a * c * 4.0;
  // Also holds for a straight bin, where a is 0 and the usual division by 2a would fail. With all
  // slopes 1, hk = 2 and t = 0.5: b = 2, c = -0.5, the discriminant is 4 and the root is -1 / -4 =
  // 0.25, which is t / hk.
  const Tensor root = c * 2.0 / (-b - kestrel::sqrt(discriminant));
  return root * wk + xk;
}

Tensor applySplineTails(const Tensor& x, const Tensor& uw, const Tensor& uh, const Tensor& ud, float tailBound,
                        float minBinWidth, float minBinHeight, float minDerivative) {
  const double bound = tailBound;
  // A NaN fails both comparisons, so it counts as outside and passes through unchanged.
  const Tensor inside = kestrel::logical_and(x >= -bound, x <= bound);
  // Keeps the outside values; the zeros only hold the places that the scatter below fills.
  Tensor y = x.where(kestrel::logical_not(inside), kestrel::zeros(x.sizes(), x.options()));
  if (!y.defined() || inside.sum().item<int64_t>() == 0) return y;

  // Boundary derivatives of exactly 1 once softplus and the minimum are
  // added: the spline joins the identity tails smoothly.
  const float boundary = std::log(std::exp(1.0f - minDerivative) - 1.0f);
  // Brings the K - 1 interior derivatives to K + 1, one per edge. For a minimum of 0.001 the
  // padding is ln(e^0.999 - 1), about 0.540, whose softplus is 0.999.
  const Tensor udPadded = kestrel::constant_pad_nd(ud, {1, 1}, static_cast<double>(boundary));
  const TensorIndex mask(inside);
  // The same mask selects the values, their parameter rows and later the places written back,
  // which keeps the n results lined up with their elements.
  const Tensor values =
      rationalQuadraticSpline(x.masked_select(inside), uw.index({mask}), uh.index({mask}), udPadded.index({mask}),
                              -tailBound, tailBound, -tailBound, tailBound, minBinWidth, minBinHeight, minDerivative);
  y.masked_scatter_(inside, values);
  return y;
}

StatusCode runSplineTransform(const OpDesc& opDesc, const std::vector<Tensor>& inputs, Tensor& output) {
  const auto refuse = [&](const char* why) {
    SPDLOG_ERROR("Layer {} of type {}: {}", opDesc.layerName, opDesc.layerType, why);
    return StatusCode::Model_PredictError;
  };
  if (inputs.size() < 2) return refuse("the spline needs the values and the parameters as two inputs.");
  const int64_t bins = opDesc.num_bins;
  // The negated comparison also refuses a NaN tail_bound, which a plain "<= 0" test would let
  // through.
  if (bins < 1 || opDesc.filter_channels < 1 || !(opDesc.tail_bound > 0.0f) || !std::isfinite(opDesc.tail_bound)) {
    return refuse("num_bins and filter_channels must be at least 1 and tail_bound positive and finite.");
  }
  const Tensor x0 = inputs[0].to(kestrel::kF32);
  const Tensor p0 = inputs[1].to(kestrel::kF32);
  // K widths, K heights and K - 1 derivatives: 29 for 10 bins.
  const int64_t perChannel = 3 * bins - 1;
  int64_t parameters = 0;
  // The dimension counts are tested first, so that no size is asked of an axis that is not there.
  // The overflow check keeps a wrapped product from matching the last axis by chance.
  const bool fits = x0.dim() == 4 && p0.dim() == 4 && x0.size(1) == 1 && p0.size(1) == 1 &&
                    p0.size(0) == x0.size(0) && p0.size(2) == x0.size(2) &&
                    !__builtin_mul_overflow(x0.size(3), perChannel, &parameters) && p0.size(3) == parameters;
  if (!fits) return refuse("the inputs must be [N, 1, T, Ch] and [N, 1, T, Ch * (3 * num_bins - 1)].");

  const int64_t n = x0.size(0);
  const int64_t t = x0.size(2);
  const int64_t ch = x0.size(3);
  const Tensor x = x0.squeeze(1).permute({0, 2, 1});
  // The last axis holds one channel's parameters after another, so it is split into [Ch, 3K - 1]
  // while it stands ahead of T; the final permute puts the parameters last, where the slices below
  // cut them.
  const Tensor p = p0.squeeze(1).permute({0, 2, 1}).reshape({n, ch, perChannel, t}).permute({0, 1, 3, 2});
  // Only widths and heights are divided by this root, the derivatives are not: with
  // filter_channels of 4 they are halved.
  const double scale = std::sqrt(static_cast<float>(opDesc.filter_channels));
  const Tensor uw = p.slice(3, 0, bins) / scale;
  const Tensor uh = p.slice(3, bins, 2 * bins) / scale;
  const Tensor ud = p.slice(3, 2 * bins, perChannel);
  const Tensor y = applySplineTails(x, uw, uh, ud, opDesc.tail_bound, kMinBinWidth, kMinBinHeight, kMinDerivative);
  // Undoes the reordering of x: [N, Ch, T] becomes [N, 1, Ch, T], then [N, 1, T, Ch].
  output = y.unsqueeze(1).permute({0, 1, 3, 2});
  return StatusCode::OK;
}

}  // namespace quenlark
