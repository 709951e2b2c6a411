#pragma once

// The kernel tables and engines of the reductions, shared by the
// whole-tensor reductions, the reductions along dimensions and the scan.

#include <optional>

#include "kestrel/tensor.h"
#include "op_kernel_table.h"

namespace quenlark::kestrel {

namespace reduce_tables {
extern const ReduceKernelTable kSum;
extern const ReduceKernelTable kProd;
extern const ReduceKernelTable kMax;
extern const ReduceKernelTable kMin;
extern const ArgKernelTable kArgmax;
extern const ArgKernelTable kArgmin;
// The cumulative sum; a distinct record from kSum.
extern const ScanKernelTable kScanSum;
}  // namespace reduce_tables

// Whether one element is non-zero; null for kUndefined.
using NonZeroTest = bool (*)(const void* element);
NonZeroTest nonZeroTest(ScalarType t);

// All elements into a 0-dim tensor of the input's dtype, in index order,
// starting from initial (converted to the dtype) or, without one, from the
// first element. Logs and gives the undefined tensor when the table has no
// kernel for the dtype or, without an initial value, there is no element.
Tensor reduceAll(const Tensor& input, const ReduceKernelTable& table, std::optional<double> initial);
// The kI64 flat position of the first element that no later one strictly
// beats. Same refusals as reduceAll.
Tensor argReduceAll(const Tensor& input, const ArgKernelTable& table);

}  // namespace quenlark::kestrel
