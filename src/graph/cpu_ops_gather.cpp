// The gather family and the scatter: operators that pick or place elements
// by index tensors. Index values are checked against their dimension here,
// so a wrong index refuses the layer instead of reaching the library.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "graph/detail/cpu_ops.h"
#include "graph/index_helpers.h"
#include "graph/op_desc.h"
#include "kestrel/free_functions.h"
#include "kestrel/indexing.h"

namespace quenlark {

using kestrel::Tensor;
using kestrel::TensorIndex;

namespace {

// Shared by gather, gatherConstant and gatherElements, which each log this and then return
// kRefused.
void logOutOfRange(const OpDesc& op) {
  ZK_CPU_OP_ERROR("runCPU", "An index of layer {} of type {} is out of range of its dimension.", op.layerName,
                  op.layerType);
}

// The gathered rank brought to the layer's recorded output rank: one
// dimension too many is the gathered axis of a single index; a matrix of a
// deeper output gets its missing dimension where the output has size 1.
cpu_ops::Output adjustRank(const OpDesc& op, const Tensor& r, int64_t axis) {
  if (!r.defined()) return r;
  const auto n = static_cast<int64_t>(op.srcShape.size());
  // Data {3, 4, 5} gathered on axis 1 by a single index gives {3, 1, 5}; a recorded output of {3,
  // 5} has one dimension fewer, so axis 1 is squeezed away.
  if (r.dim() > n) return r.squeeze(axis);
  // Only a matrix with a recorded rank of 3 or more goes on to gain a dimension. Other rank
  // differences are passed through unchanged.
  if (r.dim() != 2 || n <= 2) return r;
  const auto one = std::find(op.srcShape.begin(), op.srcShape.end(), 1);
  if (one == op.srcShape.end()) {
    ZK_CPU_OP_ERROR("runCPU", "Unsupported Gather, Cannot find unsqueeze axis");
    return cpu_ops::kRefused;
  }
  // The first 1 in the recorded shape decides the place. For {1, 3, 5} it is 0 and turns {3, 5}
  // into {1, 3, 5}; for {3, 5, 1} it is 2, equal to the gathered rank, which still appends at the
  // end. A place of 3 is refused.
  const int64_t position = one - op.srcShape.begin();
  if (position > r.dim()) {
    ZK_CPU_OP_ERROR("runCPU", "Unsupported Gather, unsqueeze axis {} is beyond the gathered rank {}", position,
                    r.dim());
    return cpu_ops::kRefused;
  }
  return r.unsqueeze(position);
}

// idx[..., j] of the index tuples as doubles, per column: the smallest and
// largest value, or false when some value is not a number.
bool columnBounds(const std::vector<double>& values, int64_t m, int64_t j, double& low, double& high) {
  // The start values make an empty column pass the caller's bounds test: no tuple means no value
  // that could be out of range.
  low = INFINITY;
  high = -INFINITY;
  // The tuples lie one after another in a flat list, so a column is every m-th value. With m = 2
  // and j = 1 the loop visits 1, 3, 5 and so on.
  for (size_t i = static_cast<size_t>(j); i < values.size(); i += static_cast<size_t>(m)) {
    // Infinities are refused along with NaN, so a true result for a non-empty column means both
    // bounds are finite.
    if (!std::isfinite(values[i])) return false;
    low = std::min(low, values[i]);
    high = std::max(high, values[i]);
  }
  return true;
}

}  // namespace

StatusCode OpDesc::predictGatherND(const Tensor& data, const Tensor& indices, int32_t batchDims,
                                   Tensor& output) const {
  const int64_t r = data.dim();
  const int64_t q = indices.dim();
  const int64_t b = batchDims;
  // Keeping batchDims below both ranks leaves the indices their last dimension, which holds the
  // tuples, and leaves the data at least one dimension to index.
  if (!(r > 0 && q > 0 && b >= 0 && b < std::min(q, r))) {
    SPDLOG_ERROR("Invalid dataRank: {}, indicesRank: {}, batchDims: {}. LayerName: {}, LayerType: Unsupported {}", r,
                 q, b, layerName, layerType);
    return StatusCode::Model_PredictError;
  }
  const int64_t m = indices.size(-1);
  // A tuple may be shorter than the remaining data rank, in which case it selects a whole slice;
  // it may not be longer.
  if (!(r - b >= m)) {
    SPDLOG_ERROR(
        "indices.size(-1) > dataRank - batchDims, indices.size(-1): {}, dataRank: {}, batchDims: {}. LayerName: {}, "
        "LayerType: Unsupported {}",
        m, r, b, layerName, layerType);
    return StatusCode::Model_PredictError;
  }
  // One batch counter walks both tensors below, so their leading dimensions have to agree one by
  // one.
  for (int64_t i = 0; i < b; ++i) {
    if (data.size(i) != indices.size(i)) {
      SPDLOG_ERROR(
          "data.size({}) != indices.size({}), data.size({}): {}, indices.size({}): {}. LayerName: {}, LayerType: "
          "Unsupported {}",
          i, i, i, data.size(i), i, indices.size(i), layerName, layerType);
      return StatusCode::Model_PredictError;
    }
  }
  // Every tuple element is read below; a value outside its dimension (or
  // not a number at all) must never become a position.
  const std::vector<double> values = tensorToDoubleVector(indices);
  for (int64_t j = 0; j < m; ++j) {
    double low = 0;
    double high = 0;
    const double size = static_cast<double>(data.size(b + j));
    // The bounds are truncated because the positions are truncated when used: for size 4, 3.9
    // becomes 3 and is valid, while 4.0 is not. Negative values down to -size are accepted and
    // passed to the library as they are.
    if (!columnBounds(values, m, j, low, high) || std::trunc(high) >= size || std::trunc(low) < -size) {
      SPDLOG_ERROR("The value of indices is out of bounds of data. LayerName: {}, LayerType: Unsupported {}",
                   layerName, layerType);
      return StatusCode::Model_PredictError;
    }
  }

  // Worked shapes: data {2, 3, 4}, indices {2, 5, 1} and one batch dimension give batches 2,
  // tuples 5 and an output of {2, 5, 4}. Without batch dimensions the count stays 1.
  int64_t batches = 1;
  std::vector<int64_t> outShape;
  std::vector<int64_t> dataShape;
  for (int64_t i = 0; i < b; ++i) {
    batches *= data.size(i);
    outShape.push_back(data.size(i));
  }
  int64_t tuples = 1;
  for (int64_t i = b; i < q - 1; ++i) {
    tuples *= indices.size(i);
    outShape.push_back(indices.size(i));
  }
  for (int64_t i = b + m; i < r; ++i) outShape.push_back(data.size(i));
  // All batch dimensions are folded into one leading dimension, so a single number addresses a
  // batch however many there were. With none, the data gains a leading dimension of 1 and the loop
  // below needs no special case.
  dataShape.push_back(batches);
  for (int64_t i = b; i < r; ++i) dataShape.push_back(data.size(i));
  const Tensor batched = data.reshape(dataShape);

  std::vector<Tensor> pieces;
  pieces.reserve(static_cast<size_t>(batches * tuples));
  // Slot 0 holds the batch and the other m slots hold one tuple. The vector is reused, and every
  // slot is overwritten before each lookup.
  std::vector<TensorIndex> position(static_cast<size_t>(m) + 1);
  for (int64_t f = 0; f < batches; ++f) {
    position[0] = TensorIndex(f);
    for (int64_t t = 0; t < tuples; ++t) {
      // Offset of the tuple's first value in the flat list: with 5 tuples of 2 values per batch,
      // batch 1 and tuple 2 start at (1 * 5 + 2) * 2 = 14.
      const size_t first = static_cast<size_t>((f * tuples + t) * m);
      for (int64_t j = 0; j < m; ++j) {
        position[static_cast<size_t>(j) + 1] =
            TensorIndex(static_cast<int64_t>(std::trunc(values[first + static_cast<size_t>(j)])));
      }
      pieces.push_back(batched.index(position.data(), static_cast<int32_t>(position.size())));
    }
  }
  if (pieces.empty()) {
    // No tuple at all: an empty result of the output's shape.
    output = kestrel::zeros(outShape, data.options());
    return StatusCode::OK;
  }
  // The pieces were collected batch by batch and tuple by tuple, which is the row-major order of
  // outShape, so a reshape alone restores the batch and index dimensions.
  const Tensor stacked = kestrel::stack(pieces.data(), static_cast<int>(pieces.size()), 0);
  output = stacked.defined() ? stacked.reshape(outShape).to(data.dtype()) : stacked;
  return StatusCode::OK;
}

StatusCode OpDesc::updateScatterNDtensor(Tensor& data, const Tensor& updates, const Tensor& indices,
                                         const std::vector<int64_t>& gridShape) const {
  int64_t positions = 1;
  // A zero dimension makes the product 0 and later factors keep it there, so nothing is written.
  // An empty grid, from indices with a single dimension, leaves 1: one tuple to visit.
  for (int64_t s : gridShape) positions = s > 0 ? positions * s : 0;
  std::vector<int64_t> p(gridShape.size(), 0);
  std::vector<TensorIndex> at(gridShape.size());
  // Row-major over the grid, the last dimension fastest.
  for (int64_t visited = 0; visited < positions; ++visited) {
    for (size_t i = 0; i < p.size(); ++i) at[i] = TensorIndex(p[i]);
    const Tensor row = indices.index(at.data(), static_cast<int32_t>(at.size()));
    const std::vector<TensorIndex> coordinates = toTensorIndices(row);
    // A tuple with more coordinates than the data has dimensions is refused before data.size(k) is
    // asked for a dimension that does not exist.
    bool inside = row.defined() && static_cast<int64_t>(coordinates.size()) <= data.dim();
    for (size_t k = 0; inside && k < coordinates.size(); ++k) {
      const int64_t size = data.size(static_cast<int64_t>(k));
      const int64_t v = coordinates[k].tensor.item<int64_t>();
      inside = v >= -size && v < size;
    }
    if (!inside) {
      SPDLOG_ERROR("The index {} of layer {} of type {} is out of bounds of data of shape {}.",
                   row.defined() ? row.toString() : "undefined", layerName, layerType,
                   kestrel::shapeToString(data.sizes()));
      return StatusCode::Model_PredictError;
    }
    const Tensor update = updates.index(at.data(), static_cast<int32_t>(at.size()));
    // Each tuple writes one value, so the updates must be shaped like the grid; an update that is
    // a whole slice is refused.
    if (update.numel() != 1) {
      SPDLOG_ERROR("The length of tensors should be one");
      return StatusCode::Model_PredictError;
    }
    // Written at once, so when tuples repeat, the last one in row-major order stays. If a later
    // tuple fails, earlier writes remain in data, which is why scatterND passes a clone.
    data.index_put_(coordinates.data(), static_cast<int32_t>(coordinates.size()), update.to(data.dtype()));
    // Counts like an odometer: on a {2, 3} grid, (0, 2) overflows its last digit and becomes (1,
    // 0). The decrement sits in the condition because i is unsigned and could not go below zero to
    // end the loop.
    for (size_t i = p.size(); i-- > 0;) {
      if (++p[i] < gridShape[i]) break;
      p[i] = 0;
    }
  }
  return StatusCode::OK;
}

namespace cpu_ops {

Output gather(const OpDesc& op, const Inputs& inputs) {
  const auto operands = operands2(op, inputs);
  if (!operands) return operands.status();
  const auto& [data, idx] = *operands;
  const Result<int64_t> resolved = resolveAxis(op, op.axis, data.dim());
  if (!resolved) return resolved.status();
  const int64_t axis = *resolved;
  const int64_t size = data.size(axis);
  // Negative indices are wrapped before the range check, which can then ask for 0 to size - 1.
  // Squeezing drops the index tensor's dimensions of size 1, for example {1, 3} to {3}, and
  // adjustRank brings the result back to the recorded rank.
  Tensor positions = wrapNegativeIndices(idx, size).squeeze().to(kestrel::kI64);
  // A single index squeezes to no dimension at all; the selection takes a
  // list.
  if (positions.defined() && positions.dim() == 0) positions = positions.reshape({1});
  if (!allWithin(positions, 0, size)) {
    logOutOfRange(op);
    return kRefused;
  }
  return adjustRank(op, data.index_select(axis, positions), axis);
}

Output gatherConstant(const OpDesc& op, const Inputs& inputs) {
  // The flag only says which side the constant is on. Both sides exist by now: the table entry
  // makes runCPU check for one input and a defined constant.
  const Tensor& data = op.is_const_first ? op.constant : inputs[0];
  const Tensor& idx = op.is_const_first ? inputs[0] : op.constant;
  const Result<int64_t> resolved = resolveAxis(op, op.axis, data.dim());
  if (!resolved) return resolved.status();
  const int64_t axis = *resolved;
  const int64_t size = data.size(axis);
  const Tensor positions = wrapNegativeIndices(idx.reshape({-1}).to(kestrel::kI64), size);
  if (!allWithin(positions, 0, size)) {
    logOutOfRange(op);
    return kRefused;
  }
  const Tensor r = data.index_select(axis, positions);
  if (!r.defined()) return r;
  // Selection used a flat index list, so the index shape is put back in place of the axis: data
  // {4, 5, 6} on axis 1 with indices {2, 3} gives {4, 6, 6} and then {4, 2, 3, 6}. An index
  // without dimensions adds nothing, which removes the axis.
  std::vector<int64_t> shape;
  for (int64_t k = 0; k < axis; ++k) shape.push_back(data.size(k));
  for (int64_t s : idx.sizes()) shape.push_back(s);
  for (int64_t k = axis + 1; k < data.dim(); ++k) shape.push_back(data.size(k));
  return adjustRank(op, r.view(shape), axis);
}

Output gatherElements(const OpDesc& op, const Inputs& inputs) {
  const Tensor& x = inputs[0];
  const Tensor index = inputs[1].to(kestrel::kI64);
  const Result<int64_t> resolved = resolveAxis(op, op.axis, x.dim());
  if (!resolved) return resolved.status();
  const int64_t axis = *resolved;
  // Unlike the two gathers above, negative indices are not wrapped here, so the lower bound of 0
  // refuses them.
  if (!allWithin(index, 0, x.size(axis))) {
    logOutOfRange(op);
    return kRefused;
  }
  return x.gather(axis, index);
}

Output scatterND(const OpDesc& op, const Inputs& inputs) {
  // The slots are the data, the updates and the indices, in that order, and constants may fill
  // some of them.
  const auto operands = operands3(op, inputs);
  if (!operands) return operands.status();
  const std::array<Tensor, 3>& o = *operands;
  // Writes that should combine with the data would silently replace it.
  if (!op.reduction.empty() && op.reduction != "none") {
    ZK_CPU_OP_ERROR("runCPU", "ScatterND reduction \"{}\" is not supported. LayerName: {}, LayerType: {}",
                    op.reduction, op.layerName, op.layerType);
    return kRefused;
  }
  const Tensor& idx = o[2];
  // The grid below is the index shape without its last entry, which cannot be formed from an empty
  // shape.
  if (idx.dim() < 1) {
    ZK_CPU_OP_ERROR("runCPU", "ScatterND indices need a last dimension. LayerName: {}, LayerType: {}", op.layerName,
                    op.layerType);
    return kRefused;
  }
  // The update writes in place, so it works on a copy: the layer's input or constant stays as it
  // was, and a failed run is discarded whole.
  Tensor result = o[0].clone();
  const std::vector<int64_t> grid(idx.sizes().begin(), idx.sizes().end() - 1);
  if (const StatusCode status = op.updateScatterNDtensor(result, o[1], idx, grid); status != StatusCode::OK)
    return status;
  return result;
}

}  // namespace cpu_ops
}  // namespace quenlark
