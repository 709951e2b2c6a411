// Host operators that rearrange or reshape a tensor's elements: reshaping,
// the axis operations, slicing, and the shape-valued operators.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "graph/detail/cpu_ops.h"
#include "graph/op_desc.h"
#include "kestrel/free_functions.h"

namespace quenlark {

using kestrel::Tensor;

namespace {

// The values of an index-like tensor as a list of int64.
std::vector<int64_t> int64Values(const Tensor& t) {
  // The conversion makes the typed pointer below valid, and contiguous lays the elements out in
  // order, since they are read as one run of memory.
  const Tensor values = t.to(kestrel::kI64).contiguous();
  // A failed conversion and a tensor without storage both give an empty list, so callers cannot
  // tell them apart from an empty shape.
  if (!values.defined() || values.data_ptr() == nullptr) return {};
  const int64_t* p = values.data_ptr<int64_t>();
  // Copied, because the pointer belongs to the local tensor.
  return std::vector<int64_t>(p, p + values.numel());
}

}  // namespace

StatusCode OpDesc::predictReshape(const std::vector<Tensor>& inputs, Tensor& output) const {
  if (!cpu_ops::hasInputs(*this, inputs, 1)) return StatusCode::Model_PredictError;
  const Tensor& x = inputs[0];
  // Works on a copy, so the descriptor keeps its zeros and a later input with other sizes is
  // resolved afresh.
  std::vector<int64_t> shape = newShape;
  // Without allowzero, a 0 takes the input's size at the same position: {0, 12} for an input of
  // [2, 3, 4] becomes {2, 12}. With it, a 0 is passed to reshape as a real size.
  if (!allowzero) {
    for (size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] != 0) continue;
      if (static_cast<int64_t>(i) < x.dim()) {
        shape[i] = x.size(static_cast<int64_t>(i));
      } else {
        SPDLOG_ERROR(
            "AllowZero attribute is set to false for layer {} of type {}, but shape cannot be inferred from "
            "input_shape.",
            layerName, layerType);
      }
    }
  }
  output = x.reshape(shape);
  return StatusCode::OK;
}

// Applies three optional steps in a fixed order: squeeze, unsqueeze, permute. Each step's axes
// count in the tensor the previous step left, so the order cannot be changed without changing the
// result.
StatusCode OpDesc::predictBridge(const std::vector<Tensor>& inputs, Tensor& output) const {
  if (!cpu_ops::hasInputs(*this, inputs, 1)) return StatusCode::Model_PredictError;
  Tensor r = inputs[0];
  for (int32_t a : axes) r = r.squeeze(a);
  // Each inserted dimension shifts those behind it: axes {0, 2} take [3, 4] to [1, 3, 4] and then
  // to [1, 3, 1, 4].
  for (int32_t a : unsqueeze_axes) r = r.unsqueeze(a);
  if (!perm.empty()) {
    // The rank meant here is the one after squeezing and unsqueezing, not the input's.
    if (static_cast<int64_t>(perm.size()) != r.dim()) {
      SPDLOG_ERROR("BridgeLayer {} has invalid permute axes.", layerName);
      return StatusCode::Model_PredictError;
    }
    // A permutation that moves nothing is skipped, which saves the permute and the contiguous
    // call.
    bool identity = true;
    for (size_t i = 0; i < perm.size(); ++i) identity = identity && perm[i] == static_cast<int64_t>(i);
    if (!identity) r = r.permute(permView()).contiguous();
  }
  output = r;
  return StatusCode::OK;
}

namespace cpu_ops {

// The second operand holds the target shape as values and may be a constant of the layer.
Output expand(const OpDesc& op, const Inputs& inputs) {
  const auto operands = operands2(op, inputs);
  if (!operands) return operands.status();
  const auto& [a, s] = *operands;
  return a.expand(int64Values(s));
}

Output transpose(const OpDesc& op, const Inputs& inputs) {
  const Tensor permuted = inputs[0].permute(op.permView());
  return permuted.defined() ? permuted.contiguous() : permuted;
}

// A layer has one output, so it stands for one piece of the split, picked by split_index. With
// sizes {2, 3, 4} and index 1, it returns the piece of length 3.
Output split(const OpDesc& op, const Inputs& inputs) {
  // The sign is tested first, because the cast would turn a negative index into a huge unsigned
  // one.
  if (op.split_index < 0 || static_cast<size_t>(op.split_index) >= op.split.size()) {
    ZK_CPU_OP_ERROR("runCPU", "Split index {} is outside the {} pieces. LayerName: {}, LayerType: {}",
                    op.split_index, op.split.size(), op.layerName, op.layerType);
    return kRefused;
  }
  const kestrel::IntArrayView sizes = op.splitView();
  const std::vector<Tensor> pieces = kestrel::split(inputs[0], sizes.data(), sizes.size(), op.axis);
  // The library refused the sizes when it gave no pieces; it has said why.
  if (static_cast<size_t>(op.split_index) >= pieces.size()) return Tensor();
  return pieces[static_cast<size_t>(op.split_index)];
}

Output tile(const OpDesc& op, const Inputs& inputs) { return inputs[0].repeat(op.repeatsView()); }

Output unsqueeze(const OpDesc& op, const Inputs& inputs) {
  Tensor r = inputs[0];
  for (int32_t a : op.axes) r = r.unsqueeze(a);
  return r;
}

Output squeeze(const OpDesc& op, const Inputs& inputs) {
  Tensor r = inputs[0];
  // Every axis counts in the tensor already squeezed: axes {2, 0} take [1, 3, 1, 5] to [1, 3, 5]
  // and then to [3, 5].
  for (int32_t a : op.axes) r = r.squeeze(a);
  return r;
}

Output flip(const OpDesc& op, const Inputs& inputs) {
  const std::vector<int64_t> dims(op.axes.begin(), op.axes.end());
  return inputs[0].flip(dims);
}

Output reverse(const OpDesc& op, const Inputs& inputs) { return inputs[0].flip(op.reverse_axes); }

Output flatten(const OpDesc& op, const Inputs& inputs) {
  const Tensor& x = inputs[0];
  const int64_t rank = x.dim();
  // Counted from the end like every other axis; the split point may also
  // be the rank itself (everything in the first dimension).
  const int64_t axis = op.axis < 0 ? op.axis + rank : op.axis;
  // Unlike resolveAxis, this accepts an axis equal to the rank.
  if (axis < 0 || axis > rank) {
    ZK_CPU_OP_ERROR("runCPU", "Axis {} is out of range for a tensor of rank {}. LayerName: {}, LayerType: {}",
                    op.axis, rank, op.layerName, op.layerType);
    return kRefused;
  }
  // Both products start at 1, so a side without dimensions gets size 1. For [2, 3, 4], axis 1
  // gives {2, 12}, axis -1 gives {6, 4}, axis 0 gives {1, 24} and axis 3 gives {24, 1}.
  int64_t outer = 1;
  int64_t inner = 1;
  for (int64_t k = 0; k < rank; ++k) (k < axis ? outer : inner) *= x.size(k);
  return x.reshape({outer, inner});
}

Output headerView(const OpDesc& op, const Inputs& inputs) {
  if (op.srcShape.size() < 4) {
    ZK_CPU_OP_ERROR("runCPU", "HeaderView needs four entries of srcShape, but it has {}. LayerName: {}, LayerType: {}",
                    op.srcShape.size(), op.layerName, op.layerType);
    return kRefused;
  }
  int64_t s[4];
  for (size_t i = 0; i < 4; ++i) s[i] = static_cast<int32_t>(op.srcShape[i]);
  // The elements are read with the two middle sizes exchanged, and the permute then restores the
  // order of srcShape. For {1, 8, 10, 64} the reshape gives [1, 10, 8, 64] and the result is [1,
  // 8, 10, 64]; a direct reshape would have the same shape but other element positions.
  const Tensor viewed = inputs[0].reshape({s[0], s[2], s[1], s[3]});
  return viewed.defined() ? viewed.permute({0, 2, 1, 3}) : viewed;
}

// Slices one axis at a time by listing the positions to keep and selecting them, which lets
// negative steps share the path of positive ones. Each pass works on the result of the one before.
Output slice(const OpDesc& op, const Inputs& inputs) {
  const size_t n = op.axes.size();
  // The number of axes decides how many entries are used; surplus ones are ignored. Steps may be
  // missing altogether, which means 1 for every axis.
  if (op.starts.size() < n || op.ends.size() < n || (!op.steps.empty() && op.steps.size() < n)) {
    ZK_CPU_OP_ERROR("runCPU",
                    "Slice needs starts, ends and steps for each of its {} axes, but has {}, {} and {}. LayerName: "
                    "{}, LayerType: {}",
                    n, op.starts.size(), op.ends.size(), op.steps.size(), op.layerName, op.layerType);
    return kRefused;
  }
  Tensor r = inputs[0];
  for (size_t k = 0; k < n; ++k) {
    const Result<int64_t> resolved = resolveAxis(op, op.axes[k], r.dim());
    if (!resolved) return resolved.status();
    const int64_t a = *resolved;
    const int64_t step = op.steps.empty() ? 1 : op.steps[k];
    if (step == 0) {
      ZK_CPU_OP_ERROR("runCPU", "Slice step must not be 0. LayerName: {}, LayerType: {}", op.layerName,
                      op.layerType);
      return kRefused;
    }
    const int64_t d = static_cast<int32_t>(r.size(a));
    int64_t start = op.starts[k];
    int64_t end = op.ends[k];
    // A negative start counts from the end: on a length of 5, start -3 becomes 2, and with end -1,
    // which becomes 4, and step 1 the positions are 2 and 3.
    if (start < 0) start += d;
    if (step > 0) {
      // Positions start at 0 at the earliest and stop at the end.
      start = std::clamp<int64_t>(start, 0, d);
      end = (end < -d || end > d) ? d : (end < 0 ? end + d : end);
    } else if (d > 0) {
      // Backwards from the last position at most, down to before the first.
      start = std::clamp<int64_t>(start, 0, d - 1);
      end = end < 0 ? end + d : end;
      // An end of -1 after the shift means just before position 0, the only way to include the
      // first element. On a length of 5, start 4, end -6 and step -1 give end -1 and so positions
      // 4 down to 0, while a given end of -1 becomes 4 and stops at once.
      end = std::clamp<int64_t>(end, -1, d - 1);
    } else {
      // An empty axis needs its own case, as clamping to [0, d - 1] would have its upper bound
      // below its lower one.
      start = end = 0;  // nothing to walk back over
    }
    const Tensor positions =
        kestrel::arange(static_cast<int>(start), static_cast<int>(end), static_cast<int>(step));
    r = r.index_select(a, positions);
  }
  return r;
}

Output nonZero(const OpDesc&, const Inputs& inputs) {
  const Tensor coordinates = inputs[0].to(kestrel::kF32).nonzero();
  // Exchanges the two dimensions of the library's coordinate list, so a list of [3, 2] is returned
  // as [2, 3].
  return coordinates.defined() ? coordinates.transpose(0, 1) : coordinates;
}

Output shape(const OpDesc& op, const Inputs& inputs) {
  const Tensor& x = inputs[0];
  const int64_t rank = x.dim();
  // Dimensions outside the tensor are never read: the range is cut to
  // [-rank, rank).
  const int64_t first = std::max<int64_t>(op.start, -rank);
  // For [2, 3, 4], start 1 and end 9 are cut to 1 and 3, which gives the sizes 3 and 4. When first
  // is not below last, the list stays empty.
  const int64_t last = std::min<int64_t>(op.end, rank);
  std::vector<int64_t> sizes;
  for (int64_t k = first; k < last; ++k) sizes.push_back(x.size(k));
  return Tensor(sizes);
}

// The input's values are the shape of the result, and its own shape plays no part beyond their
// number.
Output constantOfShape(const OpDesc& op, const Inputs& inputs) {
  return kestrel::full(int64Values(inputs[0]), op.value);
}

}  // namespace cpu_ops
}  // namespace quenlark
