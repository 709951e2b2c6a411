#include <cstring>

#include <spdlog/spdlog.h>

#include "kestrel/tensor.h"
#include "matmul_f32.h"

namespace quenlark::kestrel {

namespace {

// out[r, j] = sum over k of a[r, k] * b[k, j], taken left to right, each
// product and each sum rounded to T. The inner loop adds one left element
// times one right row into one output row; it vectorises across j without
// changing the order of operations of any output element. float32 takes
// the tiled form of matmul_f32.cpp.
template <typename T>
void matmulRows(const T* a, const T* b, T* out, int64_t rows, int64_t K, int64_t N) {
  for (int64_t r = 0; r < rows; ++r) {
    T* o = out + r * N;
    const T* ar = a + r * K;
    if (K == 0) {
      for (int64_t j = 0; j < N; ++j) o[j] = T(0);  // the empty sum
      continue;
    }
    const T first = ar[0];
    for (int64_t j = 0; j < N; ++j) o[j] = first * b[j];
    for (int64_t k = 1; k < K; ++k) {
      const T x = ar[k];
      const T* br = b + k * N;
      for (int64_t j = 0; j < N; ++j) {
        const T product = x * br[j];
        o[j] = product + o[j];
      }
    }
  }
}

}  // namespace

Tensor Tensor::matmul(Tensor other) const {
  if (!defined() || !other.defined()) {
    SPDLOG_ERROR("matmul: An operand is undefined.");
    return Tensor();
  }
  const ScalarType type = promoteTypes(dtype(), other.dtype());
  if (other.dim() != 1 && other.dim() != 2) {
    SPDLOG_ERROR("The number of rhs dimension for matmul should be 1 or 2.");
    return Tensor();
  }
  if (dim() == 0) {
    SPDLOG_ERROR("matmul: The left operand has no dimensions.");
    return Tensor();
  }
  const int64_t K = shape_.back();
  if (other.sizes()[0] != K) {
    SPDLOG_ERROR("Unmatched shape, {} vs. {}", K, other.sizes()[0]);
    return Tensor();
  }
  if (type != kF32 && type != kF64) {
    SPDLOG_ERROR("Matmul of integral types are not implemented yet.");
    return Tensor();
  }
  const Tensor a = to(type).contiguous();
  const Tensor b = other.to(type).contiguous();
  if (!a.defined() || !b.defined()) return Tensor();
  const int64_t N = other.dim() == 2 ? other.sizes()[1] : 1;
  std::vector<int64_t> shape(shape_.begin(), shape_.end() - 1);
  if (other.dim() == 2) shape.push_back(N);
  int64_t rows = 1;
  for (size_t k = 0; k + 1 < shape_.size(); ++k) rows *= shape_[k];
  Tensor out(shape, TensorOptions(type));
  if (!out.defined()) return out;
  if (type == kF32) {
    detail::matmulF32(a.data_ptr<const float>(), b.data_ptr<const float>(), out.data_ptr<float>(), rows, K, N);
  } else {
    matmulRows(a.data_ptr<const double>(), b.data_ptr<const double>(), out.data_ptr<double>(), rows, K, N);
  }
  return out;
}

}  // namespace quenlark::kestrel
