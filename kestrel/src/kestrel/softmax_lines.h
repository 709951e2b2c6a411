#pragma once

// The loops of softmax over contiguous float tensors.

#include <cstdint>

namespace quenlark::kestrel::detail {

// out = softmax of x along the middle dimension of [pre, s, post], each
// line in the order and precision of the tensor operations the function
// stands for: m = the line's maximum, e = exp(x - m), each e over the sum
// of its line's e taken in increasing position from 0. x and out are
// contiguous and do not overlap.
void softmaxLines(const float* x, float* out, int64_t pre, int64_t s, int64_t post);
void softmaxLines(const double* x, double* out, int64_t pre, int64_t s, int64_t post);

}  // namespace quenlark::kestrel::detail
