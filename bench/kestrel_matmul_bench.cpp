// Matrix product speed in GFLOP/s (the "GFLOP" rate counter; 2 * M * K * N
// operations per product): the library's matmul beside a naive triple loop
// that sums every output element in the same left-to-right order.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "kestrel/tensor.h"

namespace {

using namespace quenlark::kestrel;

Tensor filledF32(int64_t rows, int64_t cols, float scale) {
  Tensor t({rows, cols}, kF32);
  float* p = t.data_ptr<float>();
  for (int64_t i = 0; i < rows * cols; ++i) p[i] = static_cast<float>(i % 97) * scale - 1.0f;
  return t;
}

// Square matrices of side n.
void squareSizes(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(256)->Arg(512); }

void setFlops(benchmark::State& state, int64_t n) {
  state.counters["GFLOP"] = benchmark::Counter(static_cast<double>(2 * n * n * n) * 1e-9 *
                                                     static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

void BM_Matmul(benchmark::State& state) {
  const int64_t n = state.range(0);
  const Tensor a = filledF32(n, n, 0.01f);
  const Tensor b = filledF32(n, n, 0.02f);
  for (auto _ : state) {
    Tensor c = a.matmul(b);
    benchmark::DoNotOptimize(c.data_ptr<float>());
  }
  setFlops(state, n);
}
BENCHMARK(BM_Matmul)->Apply(squareSizes);

// out[i][j] = ((a[i][0] * b[0][j]) + a[i][1] * b[1][j]) + ..., one output
// element at a time.
void BM_MatmulNaive(benchmark::State& state) {
  const int64_t n = state.range(0);
  const Tensor a = filledF32(n, n, 0.01f);
  const Tensor b = filledF32(n, n, 0.02f);
  const float* x = a.data_ptr<float>();
  const float* y = b.data_ptr<float>();
  for (auto _ : state) {
    std::vector<float> c(static_cast<size_t>(n * n));
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < n; ++j) {
        float acc = x[i * n] * y[j];
        for (int64_t k = 1; k < n; ++k) {
          const float p = x[i * n + k] * y[k * n + j];
          acc = p + acc;
        }
        c[i * n + j] = acc;
      }
    }
    benchmark::DoNotOptimize(c.data());
  }
  setFlops(state, n);
}
BENCHMARK(BM_MatmulNaive)->Apply(squareSizes);

}  // namespace
