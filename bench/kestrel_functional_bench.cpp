// Speed of the layer functions the model's CPU operators lean on: group
// normalisation on its float32 path and on the general path, bilinear
// resizing, and top-k with and without ordering.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "kestrel/functional.h"
#include "kestrel/tensor.h"

namespace {

using namespace quenlark::kestrel;

template <typename T>
Tensor filled(IntArrayView shape, ScalarType type, unsigned seed) {
  Tensor t(shape, type);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-50.0, 50.0);
  T* p = t.data_ptr<T>();
  for (int64_t i = 0; i < t.numel(); ++i) p[i] = static_cast<T>(dist(gen));
  return t;
}

// [1, channels, side, side] with 32 groups, as in the decoders that use it.
void groupNormShapes(benchmark::internal::Benchmark* b) {
  b->Args({64, 32})->Args({256, 32})->Args({512, 64});
}

void runGroupNorm(benchmark::State& state, ScalarType type) {
  const int64_t ch = state.range(0);
  const int64_t side = state.range(1);
  const Tensor x = type == kF32 ? filled<float>({1, ch, side, side}, kF32, 1) : filled<double>({1, ch, side, side}, kF64, 1);
  const Tensor w = type == kF32 ? filled<float>({ch}, kF32, 2) : filled<double>({ch}, kF64, 2);
  const Tensor b = type == kF32 ? filled<float>({ch}, kF32, 3) : filled<double>({ch}, kF64, 3);
  const GroupNormOptions options{32, 1e-5, w, b};
  for (auto _ : state) {
    Tensor y = group_norm(x, options);
    benchmark::DoNotOptimize(y.data_ptr<void>());
  }
  state.SetItemsProcessed(state.iterations() * x.numel());
}

// All float32: the one-pass path.
void BM_GroupNormFloat32Path(benchmark::State& state) { runGroupNorm(state, kF32); }
BENCHMARK(BM_GroupNormFloat32Path)->Apply(groupNormShapes);

// Float64 takes the general path (normalise, then scale and shift).
void BM_GroupNormGeneralPath(benchmark::State& state) { runGroupNorm(state, kF64); }
BENCHMARK(BM_GroupNormGeneralPath)->Apply(groupNormShapes);

// [1, channels, side, side] float32 doubled in each spatial dim.
void BM_InterpolateBilinear(benchmark::State& state) {
  const int64_t ch = state.range(0);
  const int64_t side = state.range(1);
  const Tensor x = filled<float>({1, ch, side, side}, kF32, 4);
  const InterpolateOptions options{{2 * side, 2 * side}, enumtype::kBilinear};
  for (auto _ : state) {
    Tensor y = interpolate(x, options);
    benchmark::DoNotOptimize(y.data_ptr<void>());
  }
  state.SetItemsProcessed(state.iterations() * ch * 4 * side * side);
}
BENCHMARK(BM_InterpolateBilinear)->Args({3, 256})->Args({64, 64})->Args({256, 32});

// Rows of candidate scores, k kept from each row.
void runTopk(benchmark::State& state, bool sorted) {
  const int64_t rows = state.range(0);
  const int64_t length = state.range(1);
  const int64_t k = state.range(2);
  const Tensor x = filled<float>({rows, length}, kF32, 5);
  for (auto _ : state) {
    auto [values, indices] = x.topk(k, -1, true, sorted);
    benchmark::DoNotOptimize(values.data_ptr<void>());
    benchmark::DoNotOptimize(indices.data_ptr<void>());
  }
  state.SetItemsProcessed(state.iterations() * rows * length);
}

void topkShapes(benchmark::internal::Benchmark* b) {
  b->Args({1, 100000, 100})->Args({1000, 1000, 10})->Args({64, 4096, 1024});
}

void BM_TopkSorted(benchmark::State& state) { runTopk(state, true); }
BENCHMARK(BM_TopkSorted)->Apply(topkShapes);

void BM_TopkUnsorted(benchmark::State& state) { runTopk(state, false); }
BENCHMARK(BM_TopkUnsorted)->Apply(topkShapes);

}  // namespace
