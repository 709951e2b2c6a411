/*
 * Computes means and variances from sums, dividing by element counts held as doubles. The var
 * overloads take the first half of var_mean, which sums squared deviations from the mean. An
 * undefined intermediate result ends the computation and is handed back as undefined tensors.
 */
#include <tuple>

#include <spdlog/spdlog.h>

#include "kestrel/free_functions.h"
#include "kestrel/tensor.h"
#include "reduce_dims.h"
#include "undefined_guard.h"

namespace quenlark::kestrel {

namespace {

// The size at dim as a double; a 0-dim tensor counts as one element.
double sizeAt(const Tensor& t, int64_t dim) {
  int64_t d = 0;
  // A dim that normaliseDim rejects also gives 1; callers sum over the same dim first and return
  // early if that fails.
  if (t.dim() == 0 || !normaliseDim(t, dim, &d)) return 1.0;
  return static_cast<double>(t.sizes()[static_cast<int32_t>(d)]);
}

}  // namespace

Tensor Tensor::mean(int64_t dim, bool keepdim) const {
  KESTREL_REFUSE_UNDEFINED("mean");
  const Tensor total = sum(dim, keepdim);
  if (!total.defined()) return total;
  return total / sizeAt(*this, dim);
}

Tensor Tensor::mean(IntArrayView dims, bool keepdim) const {
  KESTREL_REFUSE_UNDEFINED("mean");
  const Tensor total = sum(dims, keepdim);
  if (!total.defined()) return total;
  double count = 1.0;
  // Shape [2, 3, 4] reduced over dims {0, 2} divides by 2 * 4 = 8.
  for (int64_t dim : dims) count *= sizeAt(*this, dim);
  return total / count;
}

Tensor Tensor::var() const { return std::get<0>(var_mean()); }

Tensor Tensor::var(int64_t dim, bool unbiased, bool keepdim) const {
  return std::get<0>(var_mean(dim, unbiased, keepdim));
}

std::tuple<Tensor, Tensor> Tensor::var_mean() const {
  if (!defined()) {
    SPDLOG_ERROR("var_mean: The tensor is undefined.");
    return {};
  }
  const Tensor m = mean();
  if (!m.defined()) return {};
  const Tensor deviations = square(*this - m);
  if (!deviations.defined()) return {};
  // Always divided by N - 1: one element gives 0 / 0.
  return {deviations.sum() / (static_cast<double>(numel()) - 1.0), m};
}

std::tuple<Tensor, Tensor> Tensor::var_mean(int64_t dim, bool unbiased, bool keepdim) const {
  if (!defined()) {
    SPDLOG_ERROR("var_mean: The tensor is undefined.");
    return {};
  }
  const Tensor total = sum(dim, true);
  if (!total.defined()) return {};
  const double size = sizeAt(*this, dim);
  // The mean keeps the reduced dim so it broadcasts along it.
  const Tensor m = total / size;
  const Tensor deviations = square(*this - m);
  if (!deviations.defined()) return {};
  // For 1, 2, 3, 4 the squared deviations from 2.5 add up to 5: unbiased gives 5 / 3, otherwise 5
  // / 4.
  const Tensor v = deviations.sum(dim, keepdim) / (unbiased ? size - 1.0 : size);
  if (keepdim || this->dim() == 0) return {v, m};
  int64_t d = 0;
  // The result can be ignored because sum has already accepted this dim. m still has the reduced
  // dimension at size 1, so squeezing d gives it the same shape as v.
  normaliseDim(*this, dim, &d);
  return {v, m.squeeze(d)};
}

}  // namespace quenlark::kestrel
