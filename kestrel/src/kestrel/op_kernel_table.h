#pragma once

// Per-operation kernel tables: one kernel per element type, indexed by the
// ScalarType value. The element-wise, reduction and scan engines pick one
// entry per call and run it once per inner run of elements (evenly spaced,
// `step` bytes apart), so that a contiguous run is a plain loop the
// compiler vectorises, rather than an indirect call per element.

#include <cstdint>

#include "kestrel/tensor.h"

namespace quenlark::kestrel {

// (result run, run of a, run of b, elements, the three steps): element i
// of the result from element i of a and of b.
using BinaryKernel = void (*)(char* out, const char* a, const char* b, int64_t count, const int64_t* steps);
// (accumulators, their step, first input column, step between columns,
// step along a column, columns, column length): accumulator i folds the
// elements of column i into itself in increasing position.
using ReduceKernel = void (*)(char* acc, int64_t accStep, const char* x, int64_t columnStep, int64_t step,
                              int64_t count, int64_t depth);
// (index slot, best value, index of the first element, run, step, elements):
// an element that strictly beats the best value replaces it, and its index
// (the first element's plus its position) goes to the index slot.
using ArgKernel = void (*)(int64_t* index, void* best, int64_t first, const char* x, int64_t step, int64_t count);
// (output run, its step, input run, its step, elements): out[k] =
// out[k - 1] + in[k] from k = 1 on; out[0] is the caller's.
using ScanKernel = void (*)(char* out, int64_t outStep, const char* x, int64_t step, int64_t count);

template <typename Kernel>
struct OpKernelTable {
  const char* name;
  // kU8 to kBool; null where the operation has no kernel for the type.
  Kernel kernels[kNumScalarTypes];
  // An eight-wide float32 kernel exists as well.
  bool vectorized;

  // The kernel for t, or null (also for kUndefined and values past it).
  Kernel lookup(ScalarType t) const {
    return isValidScalarType(t) ? kernels[static_cast<uint8_t>(t)] : nullptr;
  }
};

using BinaryKernelTable = OpKernelTable<BinaryKernel>;
using ReduceKernelTable = OpKernelTable<ReduceKernel>;
using ArgKernelTable = OpKernelTable<ArgKernel>;
using ScanKernelTable = OpKernelTable<ScanKernel>;

// The dispatcher of every element-wise binary operation: promotes the
// dtypes of a, b and the request, converts both operands, broadcasts them,
// and calls the table's kernel once per inner run of the result. With boolResult the
// result is kBool instead of the promoted dtype. Logs under "binaryOp" and
// returns the undefined tensor when the table has no kernel for the
// promoted dtype or the shapes do not broadcast.
Tensor binaryOp(const Tensor& a, const BinaryKernelTable& table, Tensor b, const TensorOptions& requested,
                bool boolResult);

// The binary tables other operations of the library reuse.
namespace binary_tables {
extern const BinaryKernelTable kAdd;
extern const BinaryKernelTable kSub;
extern const BinaryKernelTable kMul;
extern const BinaryKernelTable kDiv;
extern const BinaryKernelTable kLt;
extern const BinaryKernelTable kLe;
extern const BinaryKernelTable kGt;
extern const BinaryKernelTable kGe;
extern const BinaryKernelTable kEq;
extern const BinaryKernelTable kNe;
extern const BinaryKernelTable kFmod;
extern const BinaryKernelTable kRemainder;
extern const BinaryKernelTable kPow;
extern const BinaryKernelTable kMaximum;
extern const BinaryKernelTable kLogicalAnd;
extern const BinaryKernelTable kLogicalOr;
extern const BinaryKernelTable kLogicalXor;
extern const BinaryKernelTable kClampMin;
extern const BinaryKernelTable kClampMax;
extern const BinaryKernelTable kBitwiseAnd;
}  // namespace binary_tables

}  // namespace quenlark::kestrel
