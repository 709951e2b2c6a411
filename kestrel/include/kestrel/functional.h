#pragma once

// Neural-network layer functions: activations, padding, normalisations,
// average pooling and resizing, with the option records that configure
// them. None keeps state; a rejected input logs one error under the
// function's name and gives the undefined tensor.

#include <array>
#include <cstddef>  // size_t for int_array_view.h
#include <cstdint>
#include <vector>

#include "kestrel/int_array_view.h"
#include "kestrel/tensor.h"

namespace quenlark::kestrel {

// Padding and resizing modes.
enum class enumtype : uint8_t {
  kConstant = 16,
  kNearest = 20,
  kBilinear = 21,
};

struct LayerNormOptions {
  std::vector<int64_t> normalized_shape;
  double eps = 1e-5;
  Tensor weight;  // undefined: not applied
  Tensor bias;
};

struct InstanceNormOptions {
  double eps = 1e-5;
  Tensor weight;  // each applied when defined
  Tensor bias;
};

struct GroupNormOptions {
  int64_t num_groups = 1;
  double eps = 1e-5;
  Tensor weight;  // Ch elements, required
  Tensor bias;    // Ch elements, required
};

struct AvgPool2dOptions {
  std::array<int64_t, 2> kernel_size{1, 1};  // height, width
  std::array<int64_t, 2> stride{1, 1};       // height, width
};

struct InterpolateOptions {
  std::vector<int64_t> size;  // output height, width
  enumtype mode = enumtype::kNearest;
};

// Softmax along dim; the largest element of each slice is subtracted first,
// so the exponentials never overflow. Integer input computes in float32.
Tensor softmax(const Tensor& input, int64_t dim);

// log(exp(x) + 1), without a threshold: float32 inputs above about 88.72
// give +inf.
Tensor softplus(const Tensor& input);

// Constant padding: pad holds (before, after) pairs from the last dimension
// inwards, amounts >= 0. Other modes are refused.
Tensor pad(const Tensor& input, IntArrayView pad, enumtype mode, double value);

// Pads the last two dimensions: padding = (last before, last after,
// second-last before, second-last after).
struct ConstantPad2d {
  std::array<int64_t, 4> padding{0, 0, 0, 0};
  double value = 0.0;

  Tensor forward(const Tensor& input) const;
};

// Normalises over the trailing dims named by normalized_shape (biased
// variance); weight and bias, when the weight has elements, have that shape.
Tensor layer_norm(const Tensor& input, const LayerNormOptions& options);

// Per sample and channel of [N, Ch, ...]; weight and bias hold Ch elements.
Tensor instance_norm(const Tensor& input, const InstanceNormOptions& options);

// Per sample and group of channels of [N, Ch, ...]; num_groups divides Ch.
Tensor group_norm(const Tensor& input, const GroupNormOptions& options);

// Means of the full kernel windows over the last two dims; no padding.
Tensor avg_pool2d(const Tensor& input, const AvgPool2dOptions& options);

// Resizes [N, Ch, H, W] (float32 or float64) to options.size with
// half-pixel centres, nearest or bilinear.
Tensor interpolate(const Tensor& input, const InterpolateOptions& options);

}  // namespace quenlark::kestrel
