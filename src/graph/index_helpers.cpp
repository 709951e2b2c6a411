/*
 * Prepares index tensors for indexing: negative elements are shifted up by a size, a row is split
 * into one index per element, and values are copied out as doubles.
 */
#include "graph/index_helpers.h"

#include "kestrel/free_functions.h"

namespace quenlark {

kestrel::Tensor wrapNegativeIndices(const kestrel::Tensor& indices, int64_t size) {
  kestrel::Tensor own = indices;
  // Narrow integers would wrap when the size is added in their own type.
  if (own.dtype() != kestrel::kF32 && own.dtype() != kestrel::kF64 && own.dtype() != kestrel::kI64) {
    own = own.to(kestrel::kI64);
  }
  // The sum is formed for all elements and kept only for negative ones: with size 5, -1 becomes 4
  // while 2 stays 2.
  const kestrel::Tensor shifted = own + static_cast<int>(size);
  return shifted.where(own < 0, own);
}

std::vector<kestrel::TensorIndex> toTensorIndices(const kestrel::Tensor& row) {
  std::vector<kestrel::TensorIndex> list;
  if (row.dim() == 0) {
    list.emplace_back(row.to(kestrel::kI64));
    return list;
  }
  const kestrel::Tensor flat = row.reshape({-1}).to(kestrel::kI64);
  const int64_t n = flat.numel();
  list.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) list.emplace_back(flat.select(0, i));
  return list;
}

std::vector<double> tensorToDoubleVector(const kestrel::Tensor& tensor) {
  // The copy below walks a raw pointer, so the values must lie in memory without gaps.
  const kestrel::Tensor values = tensor.to(kestrel::kF64).contiguous();
  if (!values.defined() || values.data_ptr() == nullptr) return {};
  const double* p = values.data_ptr<double>();
  return std::vector<double>(p, p + values.numel());
}

}  // namespace quenlark
