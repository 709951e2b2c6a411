// Speed of a + b through the element-wise dispatcher (one kernel call per
// inner run) beside a plain loop over the same elements, for contiguous,
// transposed and broadcast operands.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "kestrel/free_functions.h"
#include "kestrel/tensor.h"

namespace {

using namespace quenlark::kestrel;

// Times float32 addition of two n by n operands through the tensor operator and through
// hand-written loops, so the two can be compared. The operands are built before the timed loop by
// this fill helper; each iteration then creates a fresh result, hands its data pointer to
// DoNotOptimize and drops it, so creating the result is part of the measured time. After the loop,
// the rates are set from the iteration count. Sides 64, 512 and 2048 come from one shared list,
// which keeps the pairs comparable.
Tensor filledF32(int64_t rows, int64_t cols) {
  Tensor t({rows, cols}, kF32);
  float* p = t.data_ptr<float>();
  // Values repeat every 1000 elements and run from -100 to 149.75 in steps of 0.25, which float
  // holds exactly; element 1401 gets 401 * 0.25 - 100 = 0.25.
  for (int64_t i = 0; i < rows * cols; ++i) p[i] = static_cast<float>(i % 1000) * 0.25f - 100.0f;
  return t;
}

// Square matrices of side n.
void squareSizes(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(512)->Arg(2048); }

// Counts by the result's shape, so a broadcast row or a number operand is still charged n * n
// reads: at n = 64 that is 4096 items and 49152 bytes per iteration. Call it after the timed loop,
// when the iteration count is final.
void setElements(benchmark::State& state, int64_t n) {
  state.SetItemsProcessed(state.iterations() * n * n);
  // Two operands read and one result written.
  state.SetBytesProcessed(state.iterations() * n * n * 3 * static_cast<int64_t>(sizeof(float)));
}

void BM_AddContiguous(benchmark::State& state) {
  const int64_t n = state.range(0);
  const Tensor a = filledF32(n, n);
  const Tensor b = filledF32(n, n);
  for (auto _ : state) {
    Tensor c = a + b;
    benchmark::DoNotOptimize(c.data_ptr<float>());
  }
  setElements(state, n);
}
BENCHMARK(BM_AddContiguous)->Apply(squareSizes);

void BM_AddContiguousPlainLoop(benchmark::State& state) {
  const int64_t n = state.range(0);
  const Tensor a = filledF32(n, n);
  const Tensor b = filledF32(n, n);
  for (auto _ : state) {
    // The vector is zero-filled before the loop overwrites it, and that pass is timed too.
    std::vector<float> c(static_cast<size_t>(n * n));
    const float* x = a.data_ptr<float>();
    const float* y = b.data_ptr<float>();
    for (int64_t i = 0; i < n * n; ++i) c[i] = x[i] + y[i];
    benchmark::DoNotOptimize(c.data());
  }
  setElements(state, n);
}
BENCHMARK(BM_AddContiguousPlainLoop)->Apply(squareSizes);

// The second operand is a transposed view: it is read column by column.
void BM_AddTransposed(benchmark::State& state) {
  const int64_t n = state.range(0);
  const Tensor a = filledF32(n, n);
  const Tensor b = filledF32(n, n).transpose(0, 1);
  for (auto _ : state) {
    Tensor c = a + b;
    benchmark::DoNotOptimize(c.data_ptr<float>());
  }
  setElements(state, n);
}
BENCHMARK(BM_AddTransposed)->Apply(squareSizes);

void BM_AddTransposedPlainLoop(benchmark::State& state) {
  const int64_t n = state.range(0);
  const Tensor a = filledF32(n, n);
  const Tensor b = filledF32(n, n);
  for (auto _ : state) {
    std::vector<float> c(static_cast<size_t>(n * n));
    const float* x = a.data_ptr<float>();
    const float* y = b.data_ptr<float>();
    for (int64_t i = 0; i < n; ++i) {
      // Swapping the indices on y gives the transposed read without a view: with n = 64, i = 1 and
      // j = 2, x is read at 66 and y at 129.
      for (int64_t j = 0; j < n; ++j) c[i * n + j] = x[i * n + j] + y[j * n + i];
    }
    benchmark::DoNotOptimize(c.data());
  }
  setElements(state, n);
}
BENCHMARK(BM_AddTransposedPlainLoop)->Apply(squareSizes);

// The second operand is one row, broadcast over every row.
void BM_AddBroadcastRow(benchmark::State& state) {
  const int64_t n = state.range(0);
  const Tensor a = filledF32(n, n);
  const Tensor b = filledF32(1, n);
  for (auto _ : state) {
    Tensor c = a + b;
    benchmark::DoNotOptimize(c.data_ptr<float>());
  }
  setElements(state, n);
}
BENCHMARK(BM_AddBroadcastRow)->Apply(squareSizes);

void BM_AddBroadcastRowPlainLoop(benchmark::State& state) {
  const int64_t n = state.range(0);
  const Tensor a = filledF32(n, n);
  const Tensor b = filledF32(1, n);
  for (auto _ : state) {
    std::vector<float> c(static_cast<size_t>(n * n));
    const float* x = a.data_ptr<float>();
    const float* y = b.data_ptr<float>();
    for (int64_t i = 0; i < n; ++i) {
      // y has only n elements, so it is indexed by j alone and starts again for each row.
      for (int64_t j = 0; j < n; ++j) c[i * n + j] = x[i * n + j] + y[j];
    }
    benchmark::DoNotOptimize(c.data());
  }
  setElements(state, n);
}
BENCHMARK(BM_AddBroadcastRowPlainLoop)->Apply(squareSizes);

// A number operand: one element reused for every call.
void BM_AddScalar(benchmark::State& state) {
  const int64_t n = state.range(0);
  const Tensor a = filledF32(n, n);
  for (auto _ : state) {
    Tensor c = a + 1.5;
    benchmark::DoNotOptimize(c.data_ptr<float>());
  }
  setElements(state, n);
}
BENCHMARK(BM_AddScalar)->Apply(squareSizes);

}  // namespace
