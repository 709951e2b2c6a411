#pragma once

// The loops inside the run kernels: one element function applied along a
// run, in a plain form the compiler vectorises when every operand is
// contiguous (or one of them repeats a single element), and in a strided
// form otherwise. Elements go through memcpy (element_access.h), which the
// vectoriser turns into unaligned vector loads and stores. Outputs may
// alias inputs (in-place addition), which the compiler checks for before
// it takes its vector loop.

#include <xmmintrin.h>

#include <cstdint>
#include <type_traits>

#include "element_access.h"

namespace quenlark::kestrel::detail {

// out[i] = f(a[i], b[i]) for i in [0, count), steps in bytes.
template <typename R, typename T, typename F>
inline void binaryLoop(char* out, const char* a, const char* b, int64_t count, const int64_t* steps, F f) {
  constexpr int64_t kR = sizeof(R), kT = sizeof(T);
  if (steps[0] == kR && steps[1] == kT && steps[2] == kT) {
    for (int64_t i = 0; i < count; ++i) store<R>(out + i * kR, f(load<T>(a + i * kT), load<T>(b + i * kT)));
  } else if (steps[0] == kR && steps[1] == kT && steps[2] == 0) {
    const T y = load<T>(b);
    for (int64_t i = 0; i < count; ++i) store<R>(out + i * kR, f(load<T>(a + i * kT), y));
  } else if (steps[0] == kR && steps[1] == 0 && steps[2] == kT) {
    const T x = load<T>(a);
    for (int64_t i = 0; i < count; ++i) store<R>(out + i * kR, f(x, load<T>(b + i * kT)));
  } else {
    for (int64_t i = 0; i < count; ++i, out += steps[0], a += steps[1], b += steps[2])
      store<R>(out, f(load<T>(a), load<T>(b)));
  }
}

// out[i] = f(x[i]).
template <typename R, typename T, typename F>
inline void unaryLoop(char* out, const char* x, int64_t count, const int64_t* steps, F f) {
  constexpr int64_t kR = sizeof(R), kT = sizeof(T);
  if (steps[0] == kR && steps[1] == kT) {
    for (int64_t i = 0; i < count; ++i) store<R>(out + i * kR, f(load<T>(x + i * kT)));
  } else {
    for (int64_t i = 0; i < count; ++i, out += steps[0], x += steps[1]) store<R>(out, f(load<T>(x)));
  }
}

// Accumulator i (accStep apart) folds column i (columnStep apart, elements
// step apart along it, depth of them) in increasing position: every
// accumulator sees its elements in the same order whatever the loop order,
// so the three forms below give the same values.
template <typename T, typename F>
inline void foldColumns(char* acc, int64_t accStep, const char* x, int64_t columnStep, int64_t step, int64_t count,
                        int64_t depth, F f) {
  constexpr int64_t kT = sizeof(T);
  if (count > 1 && accStep == kT && columnStep == kT) {
    // Neighbouring columns side by side: one row at a time across a band
    // of accumulators that stays in the first-level cache.
    constexpr int64_t kBand = 2048 / kT;
    for (int64_t i0 = 0; i0 < count; i0 += kBand) {
      const int64_t n = count - i0 < kBand ? count - i0 : kBand;
      char* a = acc + i0 * kT;
      // Four rows per pass over the band, folded in their order.
      int64_t k = 0;
      for (; k + 4 <= depth; k += 4) {
        const char* r0 = x + i0 * kT + k * step;
        const char* r1 = r0 + step;
        const char* r2 = r1 + step;
        const char* r3 = r2 + step;
        for (int64_t i = 0; i < n; ++i)
          store<T>(a + i * kT, f(f(f(f(load<T>(a + i * kT), load<T>(r0 + i * kT)), load<T>(r1 + i * kT)),
                                   load<T>(r2 + i * kT)),
                                 load<T>(r3 + i * kT)));
      }
      for (; k < depth; ++k) {
        const char* row = x + i0 * kT + k * step;
        for (int64_t i = 0; i < n; ++i) store<T>(a + i * kT, f(load<T>(a + i * kT), load<T>(row + i * kT)));
      }
    }
    return;
  }
  int64_t i = 0;
  if (step == kT) {
    // Contiguous columns: eight folded at once, each its own chain, so that
    // no element waits for the one before it in another column.
    constexpr int kWays = 8;
    for (; i + kWays <= count; i += kWays) {
      T sums[kWays];
      for (int j = 0; j < kWays; ++j) sums[j] = load<T>(acc + (i + j) * accStep);
      const char* column = x + i * columnStep;
      for (int64_t k = 0; k < depth; ++k)
        for (int j = 0; j < kWays; ++j) sums[j] = f(sums[j], load<T>(column + j * columnStep + k * kT));
      for (int j = 0; j < kWays; ++j) store<T>(acc + (i + j) * accStep, sums[j]);
    }
  }
  for (; i < count; ++i) {
    T sum = load<T>(acc + i * accStep);
    const char* column = x + i * columnStep;
    for (int64_t k = 0; k < depth; ++k) sum = f(sum, load<T>(column + k * step));
    store<T>(acc + i * accStep, sum);
  }
}

// foldColumns for float, with vf the same fold on four lanes at once:
// contiguous columns go sixteen at a time, four positions of four columns
// transposed in registers so that each register holds one position of four
// columns and folds into their accumulators in order.
template <typename F, typename VF>
inline void foldColumnsF32(char* acc, int64_t accStep, const char* x, int64_t columnStep, int64_t step, int64_t count,
                           int64_t depth, F f, VF vf) {
  constexpr int64_t kT = sizeof(float);
  if (step != kT || count < 16 || (accStep == kT && columnStep == kT))
    return foldColumns<float>(acc, accStep, x, columnStep, step, count, depth, f);
  int64_t i = 0;
  for (; i + 16 <= count; i += 16) {
    __m128 sums[4];
    for (int g = 0; g < 4; ++g) {
      const char* a = acc + (i + 4 * g) * accStep;
      sums[g] = _mm_setr_ps(load<float>(a), load<float>(a + accStep), load<float>(a + 2 * accStep),
                            load<float>(a + 3 * accStep));
    }
    const char* column = x + i * columnStep;
    int64_t k = 0;
    // A whole cache line of every column per step: columns a multiple of
    // 4 KiB apart share their first-level cache set, and a line left half
    // read would be gone before the next step.
    for (; k + 16 <= depth; k += 16)
      for (int g = 0; g < 4; ++g)
        for (int q = 0; q < 4; ++q) {
          const char* c = column + 4 * g * columnStep + (k + 4 * q) * kT;
          __m128 r0 = _mm_loadu_ps(reinterpret_cast<const float*>(c));
          __m128 r1 = _mm_loadu_ps(reinterpret_cast<const float*>(c + columnStep));
          __m128 r2 = _mm_loadu_ps(reinterpret_cast<const float*>(c + 2 * columnStep));
          __m128 r3 = _mm_loadu_ps(reinterpret_cast<const float*>(c + 3 * columnStep));
          _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
          sums[g] = vf(vf(vf(vf(sums[g], r0), r1), r2), r3);
        }
    for (; k < depth; ++k)
      for (int g = 0; g < 4; ++g) {
        const char* c = column + 4 * g * columnStep + k * kT;
        sums[g] = vf(sums[g], _mm_setr_ps(load<float>(c), load<float>(c + columnStep), load<float>(c + 2 * columnStep),
                                          load<float>(c + 3 * columnStep)));
      }
    for (int g = 0; g < 4; ++g) {
      alignas(16) float lanes[4];
      _mm_store_ps(lanes, sums[g]);
      for (int j = 0; j < 4; ++j) store<float>(acc + (i + 4 * g + j) * accStep, lanes[j]);
    }
  }
  if (i < count) foldColumns<float>(acc + i * accStep, accStep, x + i * columnStep, columnStep, step, count - i, depth, f);
}

}  // namespace quenlark::kestrel::detail
