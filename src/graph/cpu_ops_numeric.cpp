// Host operators that compute new values: reductions, resizing, the
// normalisations, average pooling, top-k selection and the integer range.

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "graph/detail/cpu_ops.h"
#include "graph/op_desc.h"
#include "kestrel/free_functions.h"
#include "kestrel/functional.h"

namespace quenlark {

using kestrel::Tensor;

namespace {

// The data format the layer names first; empty when it names none.
std::string firstFormat(const OpDesc& op) { return op.dataformats.empty() ? std::string() : op.dataformats[0]; }

// Tensors that are already float32 pass through as they are; every other type is converted,
// float64 included, so a mean of doubles is computed in single precision.
Tensor asFloat32(const Tensor& t) { return t.dtype() == kestrel::kF32 ? t : t.to(kestrel::kF32); }

}  // namespace

// Settles the kind of reduction from layerType first, so an unknown type is refused before any
// tensor work. The rest applies that one kind either axis by axis or to the whole tensor.
StatusCode OpDesc::predictReduce(const std::vector<Tensor>& inputs, Tensor& output) const {
  if (!cpu_ops::hasInputs(*this, inputs, 1)) return StatusCode::Model_PredictError;
  enum class Kind { kMin, kMax, kProd, kMean, kSum };
  Kind kind = Kind::kSum;
  if (layerType == "ReduceMin") {
    kind = Kind::kMin;
  } else if (layerType == "ReduceMax") {
    kind = Kind::kMax;
  } else if (layerType == "ReduceProd") {
    kind = Kind::kProd;
  } else if (layerType == "ReduceMean") {
    kind = Kind::kMean;
  } else if (layerType != "ReduceSum") {
    SPDLOG_ERROR("Layer {} of type {} is not a reduction.", layerName, layerType);
    return StatusCode::Model_PredictError;
  }
  const Tensor& x = inputs[0];
  // This is also the final result when axes is empty and noop_with_empty_axes is set: neither
  // branch below runs, and the input goes out unchanged.
  Tensor r = x;
  if (!axes.empty()) {
    // One axis after the other: without keepdims, each later axis counts
    // in the tensor the earlier ones have already reduced.
    for (int32_t a : axes) {
      switch (kind) {
        case Kind::kMin:
          // The per-axis min and max return a tuple; only its first member is carried on to the
          // next axis.
          r = std::get<0>(r.min(a, keepdims));
          break;
        case Kind::kMax:
          r = std::get<0>(r.max(a, keepdims));
          break;
        case Kind::kProd:
          r = r.prod(a, keepdims);
          break;
        case Kind::kMean:
          // Averaging axis by axis equals one mean over all listed axes, up to rounding, because
          // every slice along an axis has the same length. The conversion comes before the mean so
          // that integer inputs are not averaged as integers.
          r = asFloat32(r).mean(a, keepdims);
          break;
        case Kind::kSum:
          r = r.sum(a, keepdims);
          break;
      }
    }
  } else if (!noop_with_empty_axes) {
    switch (kind) {
      case Kind::kMin:
        r = x.min();
        break;
      case Kind::kMax:
        r = x.max();
        break;
      case Kind::kProd:
        r = x.prod();
        break;
      case Kind::kMean:
        r = asFloat32(x).mean();
        break;
      case Kind::kSum:
        r = x.sum();
        break;
    }
  }
  output = r;
  return StatusCode::OK;
}

// Resizes to srcShape, which here holds the target shape. The dimensions that change are permuted
// to the end, interpolated there as a pair and permuted back, so the layout of the input does not
// matter.
StatusCode OpDesc::predictResize(const std::vector<Tensor>& inputs, Tensor& output) const {
  if (!cpu_ops::hasInputs(*this, inputs, 1)) return StatusCode::Model_PredictError;
  const Tensor& x = inputs[0];
  const int64_t rank = x.dim();
  // The ranks must agree before the loop below indexes srcShape with the input's dimensions.
  if (rank != static_cast<int64_t>(srcShape.size())) {
    SPDLOG_ERROR("Input nDim ({}) and Target nDim ({}) are different. LayerName: {}, LayerType: Unsupported {}", rank,
                 srcShape.size(), layerName, layerType);
    return StatusCode::Model_PredictError;
  }
  std::vector<int64_t> order;
  std::vector<int64_t> resized;
  // Dimensions that keep their size go to order and the others to resized, each in ascending
  // position.
  for (int64_t i = 0; i < rank; ++i) (x.size(i) == srcShape[static_cast<size_t>(i)] ? order : resized).push_back(i);
  // The resizing reaches the last two dimensions of the order only: any
  // other shape would come out silently not resized.
  if (rank != 4 || resized.size() > 2 || (x.dtype() != kestrel::kF32 && x.dtype() != kestrel::kF64)) {
    SPDLOG_ERROR(
        "Resize needs a floating-point input of rank 4 with at most two resized dimensions; input {} of {}, target "
        "{}. LayerName: {}, LayerType: Unsupported {}",
        kestrel::shapeToString(x.sizes()), kestrel::scalarTypeName(x.dtype()), kestrel::shapeToString(srcShape),
        layerName, layerType);
    return StatusCode::Model_PredictError;
  }
  // Must come before the options are filled in: the mode is chosen there with a single test for
  // nearest, so any other string would be taken as bilinear.
  if (resize_mode != "nearest" && resize_mode != "linear") {
    SPDLOG_ERROR("Unsupported Resize Mode: {}", resize_mode);
    return StatusCode::Model_PredictError;
  }
  // For an input of [1, 8, 8, 3] and a target of [1, 16, 16, 3], order is {0, 3} and resized is
  // {1, 2}, which join to {0, 3, 1, 2}. The input is then permuted to [1, 3, 8, 8], and inverse
  // becomes {0, 2, 3, 1}.
  order.insert(order.end(), resized.begin(), resized.end());
  std::vector<int64_t> inverse(order.size());
  for (size_t i = 0; i < order.size(); ++i) inverse[static_cast<size_t>(order[i])] = static_cast<int64_t>(i);

  kestrel::InterpolateOptions options;
  // The rank check above guarantees four entries in order. If fewer than two dimensions change, an
  // unchanged one takes a slot here and is given its own size again.
  options.size = {srcShape[static_cast<size_t>(order[2])], srcShape[static_cast<size_t>(order[3])]};
  options.mode = resize_mode == "nearest" ? kestrel::enumtype::kNearest : kestrel::enumtype::kBilinear;
  const Tensor y = kestrel::interpolate(x.permute(order), options);
  output = y.defined() ? y.permute(inverse) : y;
  return StatusCode::OK;
}

namespace cpu_ops {

// Scale and bias come from the descriptor, not from the inputs. Only inputs[0] is read and its
// presence is not checked here, so the caller must pass at least one tensor.
Output groupNorm(const OpDesc& op, const Inputs& inputs) {
  kestrel::GroupNormOptions options;
  options.num_groups = op.num_group;
  options.eps = op.epsilon;
  options.weight = op.scale;
  options.bias = op.bias;
  return kestrel::group_norm(inputs[0], options);
}

Output instanceNorm(const OpDesc& op, const Inputs& inputs) {
  kestrel::InstanceNormOptions options;
  options.eps = op.epsilon;
  options.weight = op.scale;
  options.bias = op.bias;
  const std::string format = firstFormat(op);
  if (format == "NCHW") return kestrel::instance_norm(inputs[0], options);
  if (format == "NHWC") {
    // The channels move to dimension 1 for the call and back afterwards: [2, 8, 6, 3] is
    // normalised as [2, 3, 8, 6] and returned as [2, 8, 6, 3]. An undefined result is handed on
    // without the second permute.
    const Tensor y = kestrel::instance_norm(inputs[0].permute({0, 3, 1, 2}), options);
    return y.defined() ? y.permute({0, 2, 3, 1}) : y;
  }
  ZK_CPU_OP_ERROR("runCPU", "Not implemented instancenorm inference");
  return kRefused;
}

Output layerNorm(const OpDesc& op, const Inputs& inputs) {
  kestrel::LayerNormOptions options;
  options.normalized_shape = op.normalized_shape;
  options.eps = op.epsilon;
  options.weight = op.scale;
  options.bias = op.bias;
  return kestrel::layer_norm(inputs[0], options);
}

// Pads first and pools second, both in NCHW, with an NHWC input permuted on the way in and back on
// the way out. A wrong pad setting and a wrong pool type are both logged before the layer is
// refused.
Output pooling(const OpDesc& op, const Inputs& inputs) {
  const std::string format = firstFormat(op);
  const bool nhwc = format == "NHWC";
  if (!nhwc && format != "NCHW") {
    // Nothing would be computed, and an undefined result would pass on.
    ZK_CPU_OP_ERROR("runCPU", "Invalid DataFormat: \"{}\". LayerName: {}, LayerType: {}", format, op.layerName,
                    op.layerType);
    return kRefused;
  }
  Tensor padded;
  // Only averaging that counts the padding is supported. A layer without is_include_pad is refused
  // even when all four of its pads are 0.
  const bool padAccepted = op.is_include_pad && op.pad_mode == "constant";
  if (padAccepted) {
    kestrel::ConstantPad2d pad;
    // The width pads come before the height pads, and they apply to the last two dimensions, which
    // is why NHWC input is permuted before padding.
    pad.padding = {op.pad_west, op.pad_east, op.pad_north, op.pad_south};
    // The zeros become ordinary elements of the padded tensor and so count in the divisor: a 2 by
    // 2 window holding one 8 and three padded zeros averages to 2.
    pad.value = 0.0;
    padded = pad.forward(nhwc ? inputs[0].permute({0, 3, 1, 2}) : inputs[0]);
  } else {
    // Refused below, once the pool type is reported too.
    ZK_CPU_OP_ERROR("runCPU", "Invalid PadMode.");
  }
  if (op.pool_mode != "avgpool") {
    ZK_CPU_OP_ERROR("runCPU", "Invalid PoolType. ");
    return kRefused;
  }
  if (!padAccepted) return kRefused;
  // No padding is set on the pool itself, since padded already contains the border.
  kestrel::AvgPool2dOptions options;
  options.kernel_size = {op.kernel_height, op.kernel_width};
  options.stride = {op.stride_height, op.stride_width};
  const Tensor pooled = kestrel::avg_pool2d(padded, options);
  return nhwc && pooled.defined() ? pooled.permute({0, 2, 3, 1}) : pooled;
}

// Takes the data and k as two operands, either of which may be a constant of the layer, and
// returns one of the two tensors that topk produces.
Output topK(const OpDesc& op, const Inputs& inputs) {
  const auto operands = operands2(op, inputs);
  if (!operands) return operands.status();
  const auto& [t, kt] = *operands;
  // The resolved axis serves to read the length of the dimension below; topk itself is given the
  // axis as the layer states it.
  const Result<int64_t> resolved = resolveAxis(op, op.axis, t.dim());
  if (!resolved) return resolved.status();
  const int64_t d = *resolved;
  // Checked before item, which reads a single value.
  if (kt.numel() != 1) {
    ZK_CPU_OP_ERROR("runCPU", "TopK needs one value of k, but it has {}. LayerName: {}, LayerType: {}", kt.numel(),
                    op.layerName, op.layerType);
    return kRefused;
  }
  // These three types are read directly; a k of any other type is converted to int64 first.
  const bool readable = kt.dtype() == kestrel::kI64 || kt.dtype() == kestrel::kF32 || kt.dtype() == kestrel::kBool;
  int k = (readable ? kt : kt.to(kestrel::kI64)).item<int>();
  if (k < 0) {
    ZK_CPU_OP_ERROR("runCPU", "TopK k ({}) must not be negative. LayerName: {}, LayerType: {}", k, op.layerName,
                    op.layerType);
    return kRefused;
  }
  const auto n = static_cast<int32_t>(t.size(d));
  // Asking for more elements than the axis has returns them all: k = 10 on an axis of 4 becomes 4.
  if (n <= k) k = n;
  auto [values, indices] = t.topk(k, op.axis, op.largest, op.sorted);
  return op.layerType == "TopKIndices" ? indices : values;
}

// The operands are start, limit and step in that order, each reduced to an int before the range is
// made. Operands of 1.7, 6.2 and 2.9 become 1, 6 and 2, which gives 1, 3, 5.
Output range(const OpDesc& op, const Inputs& inputs) {
  const auto operands = operands3(op, inputs);
  if (!operands) return operands.status();
  const std::array<Tensor, 3>& o = *operands;
  int bounds[3] = {0, 0, 0};
  for (size_t i = 0; i < 3; ++i) {
    // NAN stands in for an operand without exactly one element. It fails the comparison below just
    // as a real NaN does, so one check refuses both, along with infinities.
    const float v = o[i].numel() == 1 ? o[i].to(kestrel::kF32).item<float>() : NAN;
    // Truncated toward zero; only values that fit survive the conversion.
    if (!(std::fabs(v) < 2147483648.0f)) {
      ZK_CPU_OP_ERROR("runCPU", "Range operand {} must be one finite 32-bit value. LayerName: {}, LayerType: {}", i,
                      op.layerName, op.layerType);
      return kRefused;
    }
    bounds[i] = static_cast<int>(v);
  }
  // Tested after truncation, so a step such as 0.5 is refused here as well as a plain 0.
  if (bounds[2] == 0) {
    ZK_CPU_OP_ERROR("runCPU", "Range step truncates to 0. LayerName: {}, LayerType: {}", op.layerName, op.layerType);
    return kRefused;
  }
  return kestrel::arange(bounds[0], bounds[1], bounds[2]);
}

}  // namespace cpu_ops
}  // namespace quenlark
