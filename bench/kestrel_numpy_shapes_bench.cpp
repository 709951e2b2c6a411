// The tensor library on the shapes that kestrel_numpy_shapes.py times with
// numpy, one thread each: broadcast addition, sums over one axis, softmax.
// The names match, so the two outputs can be set side by side.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "kestrel/free_functions.h"
#include "kestrel/functional.h"
#include "kestrel/tensor.h"

namespace {

using namespace quenlark::kestrel;

Tensor randomF32(std::vector<int64_t> shape) {
  Tensor t(shape, kF32);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-4.0f, 4.0f);
  float* p = t.data_ptr<float>();
  for (int64_t i = 0; i < t.numel(); ++i) p[i] = value(rng);
  return t;
}

// Rows and columns of the matrices; the same as the script's.
void shapes(benchmark::internal::Benchmark* b) { b->Args({1000, 1000})->Args({64, 4096})->Args({4096, 64}); }

void setElements(benchmark::State& state) { state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1)); }

void addRow(benchmark::State& state) {
  const Tensor a = randomF32({state.range(0), state.range(1)});
  const Tensor b = randomF32({state.range(1)});
  for (auto _ : state) {
    Tensor c = a + b;
    benchmark::DoNotOptimize(c.data_ptr());
  }
  setElements(state);
}
BENCHMARK(addRow)->Apply(shapes);

void addColumn(benchmark::State& state) {
  const Tensor a = randomF32({state.range(0), state.range(1)});
  const Tensor b = randomF32({state.range(0), 1});
  for (auto _ : state) {
    Tensor c = a + b;
    benchmark::DoNotOptimize(c.data_ptr());
  }
  setElements(state);
}
BENCHMARK(addColumn)->Apply(shapes);

void sumAxis0(benchmark::State& state) {
  const Tensor a = randomF32({state.range(0), state.range(1)});
  for (auto _ : state) {
    Tensor s = a.sum(0, false);
    benchmark::DoNotOptimize(s.data_ptr());
  }
  setElements(state);
}
BENCHMARK(sumAxis0)->Apply(shapes);

void sumAxis1(benchmark::State& state) {
  const Tensor a = randomF32({state.range(0), state.range(1)});
  for (auto _ : state) {
    Tensor s = a.sum(1, false);
    benchmark::DoNotOptimize(s.data_ptr());
  }
  setElements(state);
}
BENCHMARK(sumAxis1)->Apply(shapes);

void softmaxAxis0(benchmark::State& state) {
  const Tensor a = randomF32({state.range(0), state.range(1)});
  for (auto _ : state) {
    Tensor s = softmax(a, 0);
    benchmark::DoNotOptimize(s.data_ptr());
  }
  setElements(state);
}
BENCHMARK(softmaxAxis0)->Apply(shapes);

void softmaxAxis1(benchmark::State& state) {
  const Tensor a = randomF32({state.range(0), state.range(1)});
  for (auto _ : state) {
    Tensor s = softmax(a, 1);
    benchmark::DoNotOptimize(s.data_ptr());
  }
  setElements(state);
}
BENCHMARK(softmaxAxis1)->Apply(shapes);

}  // namespace
