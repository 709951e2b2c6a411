#pragma once

// Per-operation kernel tables: one tiny kernel per element type, indexed by
// the ScalarType value. The element-wise, reduction and scan engines pick
// one entry per call and run it once per element.

#include <cstdint>

#include "kestrel/tensor.h"

namespace quenlark::kestrel {

// (result element, element of a, element of b).
using BinaryKernel = void (*)(void* out, const void* a, const void* b);
// (accumulator element, input element): updates the accumulator in place.
using ReduceKernel = void (*)(void* acc, const void* x);
// (index slot, best value, candidate index, input element): replaces the
// best value and the index when x strictly beats it.
using ArgKernel = void (*)(int64_t* index, void* best, int64_t candidate, const void* x);
// (output element, previous output element, input element).
using ScanKernel = void (*)(void* out, const void* prev, const void* x);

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
// and calls the table's kernel once per result element. With boolResult the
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
