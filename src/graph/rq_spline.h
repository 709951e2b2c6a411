#pragma once

// The inverse of a monotonic piecewise rational-quadratic spline with linear
// tails: the host operator of a text-to-speech model's flow layer. Values in
// [-B, B] go through the inverse spline, values outside pass unchanged.

#include <vector>

#include "graph/op_desc.h"
#include "kestrel/tensor.h"
#include "quenlark/status_code.h"

namespace quenlark {

// The layer's entry. inputs[0] holds the values [N, 1, T, Ch], inputs[1]
// the spline parameters [N, 1, T, Ch * (3K - 1)]: per channel K widths, K
// heights and K - 1 interior derivatives, all unnormalised. output becomes
// [N, 1, T, Ch]. Model_PredictError (logged) for inputs or attributes that
// do not fit each other: fewer than two inputs, other shapes, K < 1 or
// filter_channels < 1.
StatusCode runSplineTransform(const OpDesc& opDesc, const std::vector<kestrel::Tensor>& inputs,
                              kestrel::Tensor& output);

// x [N, Ch, T]; uw, uh [N, Ch, T, K]; ud [N, Ch, T, K - 1]. The inverse
// spline on [-tailBound, tailBound], identity outside.
kestrel::Tensor applySplineTails(const kestrel::Tensor& x, const kestrel::Tensor& uw, const kestrel::Tensor& uh,
                                 const kestrel::Tensor& ud, float tailBound, float minBinWidth, float minBinHeight,
                                 float minDerivative);

// The inverse spline of n values v with their parameter rows uw, uh [n, K]
// and ud [n, K + 1] (boundary derivatives included); [left, right] maps to
// [bottom, top]. Gives the n results.
kestrel::Tensor rationalQuadraticSpline(const kestrel::Tensor& v, const kestrel::Tensor& uw,
                                        const kestrel::Tensor& uh, const kestrel::Tensor& ud, float left,
                                        float right, float bottom, float top, float minBinWidth, float minBinHeight,
                                        float minDerivative);

// Per value, the int64 index of the bin of edges [n, K + 1] that holds it:
// the number of edges not above the value, minus one, with the last edge
// raised by tolerance and the result kept in [0, K - 1]. edges is not
// changed.
kestrel::Tensor searchBins(const kestrel::Tensor& edges, const kestrel::Tensor& values, float tolerance);

}  // namespace quenlark
