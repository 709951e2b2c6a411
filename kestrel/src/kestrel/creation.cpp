/*
 * Builds new tensors and writes their starting values: a constant, an integer progression or
 * random numbers. Constant fills that accept a dtype pick a store function from a per-dtype table
 * and walk the tensor by its strides, while the builders with a fixed dtype write straight through
 * a typed pointer. Each creates its tensor first and, if that comes back undefined, returns it
 * before touching the data.
 */
#include <array>
#include <cmath>
#include <cstring>
#include <random>

#include <spdlog/spdlog.h>

#include "element_access.h"
#include "kestrel/free_functions.h"
#include "kestrel/strided_loop.h"
#include "kestrel/tensor.h"
#include "op_kernel_table.h"

namespace quenlark::kestrel {

namespace {

// Stores one element at the address given.
using FillKernel = void (*)(void* element);
using FillKernelTable = OpKernelTable<FillKernel>;

template <typename T, int V>
void fillWith(void* element) {
  detail::store<T>(element, static_cast<T>(V));
}

// The last entry serves kBool, whose elements are stored as bytes.
const FillKernelTable kZeros{"zeros",
                             {fillWith<uint8_t, 0>, fillWith<int8_t, 0>, fillWith<int16_t, 0>, fillWith<int32_t, 0>,
                              fillWith<int64_t, 0>, fillWith<float, 0>, fillWith<double, 0>, fillWith<uint8_t, 0>},
                             false};
const FillKernelTable kOnes{"ones",
                            {fillWith<uint8_t, 1>, fillWith<int8_t, 1>, fillWith<int16_t, 1>, fillWith<int32_t, 1>,
                             fillWith<int64_t, 1>, fillWith<float, 1>, fillWith<double, 1>, fillWith<uint8_t, 1>},
                            false};

Tensor filled(IntArrayView shape, const TensorOptions& options, const FillKernelTable& table) {
  Tensor out(shape, options);  // refuses a dtype without elements
  // An empty tensor leaves here, before any kernel is looked up.
  if (!out.defined() || out.numel() == 0) return out;
  const FillKernel kernel = table.lookup(out.dtype());
  forEachRun<1>(out.sizes(), {out.strides()}, {out.data_ptr<char>()},
                [kernel](const std::array<char*, 1>& p, const std::array<int64_t, 1>& s, int64_t count) {
                  char* x = p[0];
                  // The stride is added to a char pointer, so it counts bytes, not elements.
                  for (int64_t i = 0; i < count; ++i, x += s[0]) kernel(x);
                });
  return out;
}

}  // namespace

Tensor zeros(IntArrayView shape, const TensorOptions& options) { return filled(shape, options, kZeros); }

Tensor ones(IntArrayView shape, const TensorOptions& options) { return filled(shape, options, kOnes); }

Tensor full(IntArrayView shape, float value) {
  Tensor out(shape, TensorOptions(kF32));
  if (!out.defined()) return out;
  float* p = out.data_ptr<float>();
  for (int64_t i = 0, n = out.numel(); i < n; ++i) p[i] = value;
  return out;
}

Tensor arange(int start, int end, int step) {
  if (step == 0) {
    SPDLOG_ERROR("arange: The step must not be 0.");
    return Tensor();
  }
  // The number of values start + i * step strictly before end, in 64 bits:
  // ceil((end - start) / step) for either sign of step, never below 0.
  const int64_t span = static_cast<int64_t>(end) - start;
  int64_t count = 0;
  // When step points away from end, count stays 0 and the result is an empty tensor, not an error.
  if ((span > 0 && step > 0) || (span < 0 && step < 0)) {
    const int64_t magnitude = span < 0 ? -span : span;
    // Widened before negation, because negating the smallest int would overflow.
    const int64_t stride = step < 0 ? -static_cast<int64_t>(step) : step;
    // Rounds up: arange(0, 10, 3) gives (10 + 2) / 3 = 4 values, 0 3 6 9; arange(5, 0, -2) gives
    // (5 + 1) / 2 = 3 values, 5 3 1.
    count = (magnitude + stride - 1) / stride;
  }
  Tensor out({count}, TensorOptions(kI64));
  if (!out.defined()) return out;
  int64_t* p = out.data_ptr<int64_t>();
  // Kept in 64 bits since the last increment steps past the final value and may leave the range of
  // int.
  int64_t v = start;
  for (int64_t i = 0; i < count; ++i, v += step) p[i] = v;
  return out;
}

Tensor rand(IntArrayView shape) {
  Tensor out(shape, TensorOptions(kF32));
  if (!out.defined()) return out;
  std::random_device source;
  // Seeded anew on each call, so calls share no generator state and a sequence cannot be replayed.
  std::mt19937 gen(source());
  float* p = out.data_ptr<float>();
  const double largestBelowOne = std::nextafter(1.0, 0.0);
  for (int64_t i = 0, n = out.numel(); i < n; ++i) {
    const double x1 = static_cast<double>(gen());
    const double x2 = static_cast<double>(gen());
    // x1 fills the low 32 bits and x2 the high 32 of a 64-bit number, scaled by 2^64: x1 = 0 with
    // x2 = 2^31 gives 0.5.
    double u = (x1 + x2 * 4294967296.0) / 18446744073709551616.0;
    if (u >= 1.0) u = largestBelowOne;
    p[i] = static_cast<float>(u);
  }
  return out;
}

}  // namespace quenlark::kestrel
