#pragma once

#include <cstdint>

namespace quenlark::kestrel::detail {

// out[r, j] = a[r, 0] * b[0, j], then + a[r, k] * b[k, j] for k = 1 .. K-1
// in increasing order, every product and every sum rounded to float on its
// own; out = 0 when K = 0. a is [rows, K], b [K, N], out [rows, N], all
// contiguous. Outputs are computed in register tiles of several rows and
// columns, each element keeping its own chain of additions.
void matmulF32(const float* a, const float* b, float* out, int64_t rows, int64_t K, int64_t N);

}  // namespace quenlark::kestrel::detail
