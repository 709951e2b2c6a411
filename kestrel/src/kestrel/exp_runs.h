#pragma once

// exp of float32 runs, each value the one std::exp gives for it: the
// softmax of the library, which must give the values of its chain of
// tensor operations, spends most of its time here.

#include <cstdint>

namespace quenlark::kestrel::detail {

// out[i] = std::exp(x[i] - shift) for i in [0, count); out may be x.
void expShiftedRun(float* out, const float* x, int64_t count, float shift);
// out[i] = std::exp(x[i] - shift[i]).
void expShiftedRunEach(float* out, const float* x, const float* shift, int64_t count);

}  // namespace quenlark::kestrel::detail
