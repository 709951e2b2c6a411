// Speed of the tensor library's element loops beside the plain baselines
// they should approach: memcpy and hand-written loops over the same bytes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kestrel/tensor.h"

namespace {

using namespace quenlark::kestrel;

// Times copies, transposed copies, type conversions and a sum on n by n data, pairing the
// library's tensor calls with memcpy or plain loops. Inputs are prepared before the timed loop and
// the byte rate is set after it. The copy and conversion baselines write into one buffer reused by
// every iteration, while clone and to return a new tensor each time, so the library figures
// include creating the result. Both sides of a pair report the same byte count, so their rates
// compare directly.
Tensor filledF32(int64_t rows, int64_t cols) {
  Tensor t({rows, cols}, kF32);
  float* p = t.data_ptr<float>();
  for (int64_t i = 0; i < rows * cols; ++i) p[i] = static_cast<float>(i % 1000) * 0.25f - 100.0f;
  return t;
}

// Callers pass the size of the source data only, not reads plus writes, so these rates are not on
// the same scale as ones that count both.
void setBytes(benchmark::State& state, int64_t bytesPerIteration) {
  state.SetBytesProcessed(state.iterations() * bytesPerIteration);
}

// Square matrices of side n: n * n floats.
void squareSizes(benchmark::internal::Benchmark* b) { b->Arg(256)->Arg(1024)->Arg(2048); }

void BM_Memcpy(benchmark::State& state) {
  const int64_t n = state.range(0);
  std::vector<float> src(n * n, 1.0f);
  std::vector<float> dst(n * n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size() * sizeof(float));
    benchmark::DoNotOptimize(dst.data());
    // The same buffer is overwritten on every iteration; this barrier makes the compiler treat the
    // stores as observed, so it can't drop them as dead.
    benchmark::ClobberMemory();
  }
  setBytes(state, n * n * 4);
}
BENCHMARK(BM_Memcpy)->Apply(squareSizes);

void BM_PlainLoopCopy(benchmark::State& state) {
  const int64_t n = state.range(0);
  std::vector<float> src(n * n, 1.0f);
  std::vector<float> dst(n * n);
  for (auto _ : state) {
    const float* s = src.data();
    float* d = dst.data();
    for (int64_t i = 0; i < n * n; ++i) d[i] = s[i];
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  setBytes(state, n * n * 4);
}
BENCHMARK(BM_PlainLoopCopy)->Apply(squareSizes);

void BM_CloneContiguous(benchmark::State& state) {
  const int64_t n = state.range(0);
  const Tensor t = filledF32(n, n);
  for (auto _ : state) {
    Tensor c = t.clone();
    benchmark::DoNotOptimize(c.data_ptr());
  }
  setBytes(state, n * n * 4);
}
BENCHMARK(BM_CloneContiguous)->Apply(squareSizes);

void BM_PlainLoopTranspose(benchmark::State& state) {
  const int64_t n = state.range(0);
  std::vector<float> src(n * n, 1.0f);
  std::vector<float> dst(n * n);
  for (auto _ : state) {
    for (int64_t r = 0; r < n; ++r) {
      // Writes dst in order while reading src with a stride of n floats: at n = 256, r = 1 and c =
      // 2, element 258 comes from element 513.
      for (int64_t c = 0; c < n; ++c) dst[r * n + c] = src[c * n + r];
    }
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  setBytes(state, n * n * 4);
}
BENCHMARK(BM_PlainLoopTranspose)->Apply(squareSizes);

void BM_CloneTransposed(benchmark::State& state) {
  const int64_t n = state.range(0);
  // Transposing happens once, outside the timed loop, so only the clone of the transposed tensor
  // is measured.
  const Tensor t = filledF32(n, n).transpose(0, 1);
  for (auto _ : state) {
    Tensor c = t.clone();
    benchmark::DoNotOptimize(c.data_ptr());
  }
  setBytes(state, n * n * 4);
}
BENCHMARK(BM_CloneTransposed)->Apply(squareSizes);

void BM_PlainLoopF32ToI32(benchmark::State& state) {
  const int64_t n = state.range(0);
  const Tensor t = filledF32(n, n);
  std::vector<int32_t> dst(n * n);
  for (auto _ : state) {
    const float* s = t.data_ptr<float>();
    // The cast truncates toward zero, so -99.75 becomes -99. The fill stays between -100 and
    // 149.75; a float outside the int32 range would make this cast undefined.
    for (int64_t i = 0; i < n * n; ++i) dst[i] = static_cast<int32_t>(s[i]);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  setBytes(state, n * n * 4);
}
BENCHMARK(BM_PlainLoopF32ToI32)->Apply(squareSizes);

void BM_ToF32ToI32(benchmark::State& state) {
  const int64_t n = state.range(0);
  const Tensor t = filledF32(n, n);
  for (auto _ : state) {
    Tensor c = t.to(kI32);
    benchmark::DoNotOptimize(c.data_ptr());
  }
  setBytes(state, n * n * 4);
}
BENCHMARK(BM_ToF32ToI32)->Apply(squareSizes);

void BM_PlainLoopU8ToF32(benchmark::State& state) {
  const int64_t n = state.range(0);
  std::vector<uint8_t> src(n * n, 7);
  std::vector<float> dst(n * n);
  for (auto _ : state) {
    for (int64_t i = 0; i < n * n; ++i) dst[i] = static_cast<float>(src[i]);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  // One byte per source element; the floats written take four times as much and are not counted.
  setBytes(state, n * n);
}
BENCHMARK(BM_PlainLoopU8ToF32)->Apply(squareSizes);

void BM_ToU8ToF32(benchmark::State& state) {
  const int64_t n = state.range(0);
  Tensor t({n, n}, kU8);
  // A byte fill sets whole elements only because kU8 elements are one byte wide; it gives the same
  // value 7 as the plain loop's source.
  std::memset(t.data_ptr(), 7, n * n);
  for (auto _ : state) {
    Tensor c = t.to(kF32);
    benchmark::DoNotOptimize(c.data_ptr());
  }
  setBytes(state, n * n);
}
BENCHMARK(BM_ToU8ToF32)->Apply(squareSizes);

void BM_ToF32ToF64Transposed(benchmark::State& state) {
  const int64_t n = state.range(0);
  const Tensor t = filledF32(n, n).transpose(0, 1);
  for (auto _ : state) {
    Tensor c = t.to(kF64);
    benchmark::DoNotOptimize(c.data_ptr());
  }
  // Counts the 4-byte source floats, not the 8-byte doubles produced.
  setBytes(state, n * n * 4);
}
BENCHMARK(BM_ToF32ToF64Transposed)->Apply(squareSizes);

// The element walker that operations drive per element: a sum over a
// contiguous tensor beside the plain loop.
void BM_PlainLoopSum(benchmark::State& state) {
  const int64_t n = state.range(0);
  const Tensor t = filledF32(n, n);
  for (auto _ : state) {
    const float* p = t.data_ptr<float>();
    float sum = 0;
    // Float addition is not associative, so under strict floating-point rules the compiler must
    // keep this order and can't split the sum into vector lanes.
    for (int64_t i = 0; i < n * n; ++i) sum += p[i];
    benchmark::DoNotOptimize(sum);
  }
  setBytes(state, n * n * 4);
}
BENCHMARK(BM_PlainLoopSum)->Apply(squareSizes);

void BM_IterWalkSum(benchmark::State& state) {
  const int64_t n = state.range(0);
  const Tensor t = filledF32(n, n);
  for (auto _ : state) {
    float sum = 0;
    const IterImpl<const float> end(t, false);
    // The walk ends when the iterator's pointer equals that of the end iterator, so both must be
    // built from the same tensor. The end iterator is made once per pass, ahead of the loop, and
    // its construction is timed as well.
    for (IterImpl<const float> it(t); it.cur != end.cur; it.advance()) sum += *it.cur;
    benchmark::DoNotOptimize(sum);
  }
  setBytes(state, n * n * 4);
}
BENCHMARK(BM_IterWalkSum)->Apply(squareSizes);

}  // namespace
