#pragma once

// Helpers shared by the reductions along a dimension and the scan.

#include <optional>
#include <vector>

#include "kestrel/tensor.h"
#include "op_kernel_table.h"

namespace quenlark::kestrel {

// dim counted from the end when negative; false when outside [-n, n).
bool normaliseDim(const Tensor& t, int64_t dim, int64_t* d);
// t's shape with size 1 at d.
std::vector<int64_t> keptShape(const Tensor& t, int64_t d);
// t's shape with d set to 1 (keepdim) or removed.
std::vector<int64_t> reducedShape(const Tensor& t, int64_t d, bool keepdim);
// The result for a one-element input: a copy, without its last size unless
// keepdim.
Tensor oneElementResult(const Tensor& t, bool keepdim);
// Whether the columns along a dim of size D are walked one by one.
bool perColumn(const Tensor& t, int64_t D);
// The one-dimension reduction, with the trivial shapes; *outOfRange is set
// (and the undefined tensor given) for a dim outside the tensor, for the
// caller to report under its own name.
Tensor reduceAlong(const Tensor& in, const ReduceKernelTable& table, int64_t dim, bool keepdim,
                   std::optional<double> initial, bool* outOfRange);

}  // namespace quenlark::kestrel
