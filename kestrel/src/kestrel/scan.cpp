/*
 * Computes running sums along one dimension into a new tensor. cumsum settles the dtype, the
 * trivial shapes and the dimension, then scanDim visits the start of each column and lets the
 * kernel fill in the rest of it.
 */
#include <array>
#include <cstring>
#include <vector>

#include <spdlog/spdlog.h>

#include "kestrel/strided_loop.h"
#include "kestrel/tensor.h"
#include "reduce_dims.h"
#include "reduce_tables.h"
#include "undefined_guard.h"

namespace quenlark::kestrel {

namespace {

// Inclusive scan along d: out[0] = in[0], out[k] = kernel(out[k - 1], in[k]),
// column by column, into a new contiguous tensor.
Tensor scanDim(const Tensor& in, const ScanKernelTable& table, int64_t d) {
  const ScanKernel kernel = table.lookup(in.dtype());
  if (kernel == nullptr) {
    SPDLOG_ERROR("Operator \"{}\" is not implemented for dtype \"{}\".", table.name, scalarTypeName(in.dtype()));
    return Tensor();
  }
  Tensor out(in.sizes(), in.options());
  // Must come before the walk: shape {3, 0} with d = 1 is kept as {3, 1}, which would visit three
  // columns that have no first element to copy.
  if (!out.defined() || out.numel() == 0) return out;
  const int64_t D = in.sizes()[static_cast<int32_t>(d)];
  const int64_t inStep = in.strides()[static_cast<int32_t>(d)];
  const int64_t outStep = out.strides()[static_cast<int32_t>(d)];
  const size_t itemsize = static_cast<size_t>(in.itemsize());
  // With size 1 at d, each visited position starts one column: {2, 3, 4} with d = 1 gives {2, 1,
  // 4}, eight columns of three.
  const std::vector<int64_t> columns = keptShape(in, d);
  forEachRun<2>(columns, {out.strides(), in.strides()}, {out.data_ptr<char>(), in.data_ptr<char>()},
                [&](const std::array<char*, 2>& p, const std::array<int64_t, 2>& s, int64_t count) {
                  for (int64_t i = 0; i < count; ++i) {
                    char* o = p[0] + i * s[0];
                    const char* x = p[1] + i * s[1];
                    // The kernel reads out[0] as its running value and never writes it.
                    std::memcpy(o, x, itemsize);
                    kernel(o, outStep, x, inStep, D);
                  }
                });
  return out;
}

}  // namespace

Tensor Tensor::cumsum(int64_t dim) const {
  KESTREL_REFUSE_UNDEFINED("cumsum");
  const Tensor in = dtype() == kBool ? to(kI64) : *this;
  if (!in.defined()) return in;
  // Returns before dim is checked, so these inputs accept any dim.
  if (in.dim() == 0 || in.numel() == 1) return in.clone();
  int64_t d = 0;
  if (!normaliseDim(in, dim, &d)) {
    SPDLOG_ERROR("cumsum: dim ({}) is out of range (ndim: {})", dim, in.dim());
    return Tensor();
  }
  return scanDim(in, reduce_tables::kScanSum, d);
}

}  // namespace quenlark::kestrel
