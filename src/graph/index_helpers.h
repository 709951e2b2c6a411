#pragma once

// Index tensors as the gather and scatter operators use them.

#include <cstdint>
#include <vector>

#include "kestrel/indexing.h"
#include "kestrel/tensor.h"

namespace quenlark {

// A new index tensor in which every negative element has size added; the
// given tensor (an input or a constant shared between runs) is never
// changed.
kestrel::Tensor wrapNegativeIndices(const kestrel::Tensor& indices, int64_t size);

// One index per element of the row (viewed as one dimension), each a
// one-element int64 position, in order; a zero-dimensional row gives one.
std::vector<kestrel::TensorIndex> toTensorIndices(const kestrel::Tensor& row);

// The tensor's values as doubles in row-major order.
std::vector<double> tensorToDoubleVector(const kestrel::Tensor& tensor);

}  // namespace quenlark
