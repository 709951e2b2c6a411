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

// Times op(a) on a random [rows, cols] matrix a; other operands are made
// by op's caller from the same shape.
template <class Op>
void timeOn(benchmark::State& state, Op op) {
  const Tensor a = randomF32({state.range(0), state.range(1)});
  for (auto _ : state) {
    Tensor out = op(a);
    benchmark::DoNotOptimize(out.data_ptr());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
}

void addRow(benchmark::State& state) {
  const Tensor row = randomF32({state.range(1)});
  timeOn(state, [&](const Tensor& a) { return a + row; });
}
BENCHMARK(addRow)->Apply(shapes);

void addColumn(benchmark::State& state) {
  const Tensor column = randomF32({state.range(0), 1});
  timeOn(state, [&](const Tensor& a) { return a + column; });
}
BENCHMARK(addColumn)->Apply(shapes);

void sumAxis0(benchmark::State& state) {
  timeOn(state, [](const Tensor& a) { return a.sum(0, false); });
}
BENCHMARK(sumAxis0)->Apply(shapes);

void sumAxis1(benchmark::State& state) {
  timeOn(state, [](const Tensor& a) { return a.sum(1, false); });
}
BENCHMARK(sumAxis1)->Apply(shapes);

void softmaxAxis0(benchmark::State& state) {
  timeOn(state, [](const Tensor& a) { return softmax(a, 0); });
}
BENCHMARK(softmaxAxis0)->Apply(shapes);

void softmaxAxis1(benchmark::State& state) {
  timeOn(state, [](const Tensor& a) { return softmax(a, 1); });
}
BENCHMARK(softmaxAxis1)->Apply(shapes);

}  // namespace
