#include "softmax_lines.h"

#include <xmmintrin.h>

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "exp_runs.h"
#include "run_loops.h"

namespace quenlark::kestrel::detail {

namespace {

// The helpers go inline into the two entry points, which exist for plain
// x86-64 and for AVX2 (chosen when the program loads): the compiler's
// vector loops (maximum, sums along rows, division) then take the wider
// registers where there are some. No multiply-add instructions are enabled,
// so nothing is contracted and every value stays the same.
#define KESTREL_SOFTMAX_INLINE inline __attribute__((always_inline))

// The largest element, a NaN first element kept, later NaNs passed over.
// Four lanes for float, each replaced only by a strictly greater element:
// between +0 and -0 the lanes may keep another one than a walk in order
// would, which changes no x - m.
KESTREL_SOFTMAX_INLINE float lineMax(const float* x, int64_t n) {
  __m128 m = _mm_set1_ps(x[0]);
  int64_t k = 1;
  for (; k + 4 <= n; k += 4) m = _mm_max_ps(_mm_loadu_ps(x + k), m);
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, m);
  float best = lanes[0];
  for (int j = 1; j < 4; ++j) best = lanes[j] > best ? lanes[j] : best;
  for (; k < n; ++k) best = x[k] > best ? x[k] : best;
  return best;
}

KESTREL_SOFTMAX_INLINE double lineMax(const double* x, int64_t n) {
  double best = x[0];
  for (int64_t k = 1; k < n; ++k) best = x[k] > best ? x[k] : best;
  return best;
}

KESTREL_SOFTMAX_INLINE void expRun(float* out, const float* x, int64_t n, float m) { expShiftedRun(out, x, n, m); }
KESTREL_SOFTMAX_INLINE void expRun(double* out, const double* x, int64_t n, double m) {
  for (int64_t k = 0; k < n; ++k) out[k] = std::exp(x[k] - m);
}
KESTREL_SOFTMAX_INLINE void expRunEach(float* out, const float* x, const float* m, int64_t n) { expShiftedRunEach(out, x, m, n); }
KESTREL_SOFTMAX_INLINE void expRunEach(double* out, const double* x, const double* m, int64_t n) {
  for (int64_t k = 0; k < n; ++k) out[k] = std::exp(x[k] - m[k]);
}

// Sums of `count` lines of n elements, `stride` elements apart, each in
// increasing position from 0, several lines at once.
KESTREL_SOFTMAX_INLINE void lineSums(float* sums, const float* e, int64_t count, int64_t n, int64_t stride) {
  for (int64_t i = 0; i < count; ++i) sums[i] = 0.0f;
  foldColumnsF32(reinterpret_cast<char*>(sums), sizeof(float), reinterpret_cast<const char*>(e),
                 stride * static_cast<int64_t>(sizeof(float)), sizeof(float), count, n,
                 [](float a, float v) { return a + v; }, [](__m128 a, __m128 v) { return _mm_add_ps(a, v); });
}
KESTREL_SOFTMAX_INLINE void lineSums(double* sums, const double* e, int64_t count, int64_t n, int64_t stride) {
  for (int64_t i = 0; i < count; ++i) sums[i] = 0.0;
  foldColumns<double>(reinterpret_cast<char*>(sums), sizeof(double), reinterpret_cast<const char*>(e),
                      stride * static_cast<int64_t>(sizeof(double)), sizeof(double), count, n,
                      [](double a, double v) { return a + v; });
}

// Lines along the last dimension: a group of lines at a time, so that the
// exponentials are still cached when they are summed and divided.
template <typename T>
KESTREL_SOFTMAX_INLINE void lastDimLines(const T* x, T* out, int64_t lines, int64_t s) {
  constexpr int64_t kGroup = 16;
  T sums[kGroup];
  for (int64_t g = 0; g < lines; g += kGroup) {
    const int64_t count = lines - g < kGroup ? lines - g : kGroup;
    for (int64_t i = 0; i < count; ++i) {
      const T* line = x + (g + i) * s;
      expRun(out + (g + i) * s, line, s, lineMax(line, s));
    }
    lineSums(sums, out + g * s, count, s, s);
    for (int64_t i = 0; i < count; ++i) {
      T* line = out + (g + i) * s;
      const T sum = sums[i];
      for (int64_t k = 0; k < s; ++k) line[k] = line[k] / sum;
    }
  }
}

// Lines across a block of s rows of post elements: every step along a line
// is a contiguous row, taken a band of columns at a time.
template <typename T>
KESTREL_SOFTMAX_INLINE void innerDimLines(const T* x, T* out, int64_t s, int64_t post) {
  constexpr int64_t kBand = 1024;
  std::vector<T> m(static_cast<size_t>(post < kBand ? post : kBand)), sums(m.size());
  for (int64_t j0 = 0; j0 < post; j0 += kBand) {
    const int64_t n = post - j0 < kBand ? post - j0 : kBand;
    const T* first = x + j0;
    for (int64_t j = 0; j < n; ++j) m[j] = first[j];
    for (int64_t k = 1; k < s; ++k) {
      const T* row = x + k * post + j0;
      for (int64_t j = 0; j < n; ++j) m[j] = row[j] > m[j] ? row[j] : m[j];
    }
    for (int64_t j = 0; j < n; ++j) sums[j] = 0;
    for (int64_t k = 0; k < s; ++k) {
      T* row = out + k * post + j0;
      expRunEach(row, x + k * post + j0, m.data(), n);
      for (int64_t j = 0; j < n; ++j) sums[j] = sums[j] + row[j];
    }
    for (int64_t k = 0; k < s; ++k) {
      T* row = out + k * post + j0;
      for (int64_t j = 0; j < n; ++j) row[j] = row[j] / sums[j];
    }
  }
}

template <typename T>
KESTREL_SOFTMAX_INLINE void linesOf(const T* x, T* out, int64_t pre, int64_t s, int64_t post) {
  if (post == 1) return lastDimLines(x, out, pre, s);
  for (int64_t i = 0; i < pre; ++i) innerDimLines(x + i * s * post, out + i * s * post, s, post);
}

#undef KESTREL_SOFTMAX_INLINE

// The two builds of each entry point. The choice is made once, at the first
// call, rather than by an ifunc resolver at load time: such resolvers run
// before a sanitizer's runtime is ready and crash the program there.
template <typename T>
__attribute__((target("avx2"))) void linesAvx2(const T* x, T* out, int64_t pre, int64_t s, int64_t post) {
  linesOf(x, out, pre, s, post);
}

template <typename T>
void linesPlain(const T* x, T* out, int64_t pre, int64_t s, int64_t post) {
  linesOf(x, out, pre, s, post);
}

template <typename T>
using LinesFn = void (*)(const T*, T*, int64_t, int64_t, int64_t);

template <typename T>
LinesFn<T> chooseLines() {
  static const LinesFn<T> chosen = __builtin_cpu_supports("avx2") ? &linesAvx2<T> : &linesPlain<T>;
  return chosen;
}

}  // namespace

void softmaxLines(const float* x, float* out, int64_t pre, int64_t s, int64_t post) {
  chooseLines<float>()(x, out, pre, s, post);
}

void softmaxLines(const double* x, double* out, int64_t pre, int64_t s, int64_t post) {
  chooseLines<double>()(x, out, pre, s, post);
}

}  // namespace quenlark::kestrel::detail
