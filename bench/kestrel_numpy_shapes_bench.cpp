// The tensor library on the shapes that kestrel_numpy_shapes.py times with
// numpy, one thread each: broadcast addition, sums over one axis, softmax,
// index selection along either axis and matrix products. The names match,
// so the two outputs can be set side by side.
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

// index_select of as many random positions as the axis has (the script
// draws them the same way: uniform, repeats allowed), so most runs are one
// position long.
Tensor randomPositions(int64_t size) {
  Tensor t({size}, kI64);
  std::mt19937 rng(11);
  std::uniform_int_distribution<int64_t> position(0, size - 1);
  int64_t* p = t.data_ptr<int64_t>();
  for (int64_t i = 0; i < size; ++i) p[i] = position(rng);
  return t;
}

void indexSelect0(benchmark::State& state) {
  const Tensor index = randomPositions(state.range(0));
  timeOn(state, [&](const Tensor& a) { return a.index_select(0, index); });
}
BENCHMARK(indexSelect0)->Apply(shapes);

void indexSelect1(benchmark::State& state) {
  const Tensor index = randomPositions(state.range(1));
  timeOn(state, [&](const Tensor& a) { return a.index_select(1, index); });
}
BENCHMARK(indexSelect1)->Apply(shapes);

// [M, K] by [K, N]; items are multiply-adds.
void matmul(benchmark::State& state) {
  const Tensor a = randomF32({state.range(0), state.range(1)});
  const Tensor b = randomF32({state.range(1), state.range(2)});
  for (auto _ : state) {
    Tensor out = a.matmul(b);
    benchmark::DoNotOptimize(out.data_ptr());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1) * state.range(2));
}
BENCHMARK(matmul)
    ->Args({256, 256, 256})
    ->Args({1000, 1000, 1000})
    ->Args({4096, 64, 64})
    ->Args({64, 4096, 64})
    ->Args({1, 1000, 1000});

}  // namespace
