// The host layer of the demonstration's second model, a softmax over the
// channels of an HWC image ([1, H, W, C], axis 3), through OpDesc::runCPU
// on the demonstration's own shape and on larger images, beside a plain
// loop computing the same result on the same data in the same run.
// bench/demo_host_ops.py runs the same cases with numpy, for the table of
// bench/README.md.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "graph/op_desc.h"
#include "kestrel/tensor.h"

namespace {

using nlohmann::json;
using quenlark::OpDesc;
using quenlark::StatusCode;
using quenlark::kestrel::Tensor;
namespace kestrel = quenlark::kestrel;

// The demonstration's image (2 x 4 x 64), a small feature map and a large one.
void imageShapes(benchmark::internal::Benchmark* b) { b->Args({2, 4, 64})->Args({32, 32, 64})->Args({112, 112, 32}); }

Tensor randomImage(const benchmark::State& state) {
  Tensor t({1, state.range(0), state.range(1), state.range(2)}, kestrel::kF32);
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
  float* p = t.data_ptr<float>();
  for (int64_t i = 0; i < t.numel(); ++i) p[i] = dist(gen);
  return t;
}

void BM_SoftmaxChannels_Layer(benchmark::State& state) {
  const json descriptor = {{"layerName", "probabilities"}, {"layerType", "Softmax"}, {"inputList", {"scores"}},
                           {"outputList", {"probabilities"}}, {"isUnsupported", true},
                           {"srcShape", {1, state.range(0), state.range(1), state.range(2)}},
                           {"axis", 3}, {"removeActList", json::array()}};
  StatusCode sc = StatusCode::OK;
  const OpDesc op(descriptor, 0, sc);
  const std::vector<Tensor> inputs{randomImage(state)};
  for (auto _ : state) {
    Tensor out = op.runCPU(inputs, sc);
    benchmark::DoNotOptimize(out.data_ptr());
  }
  if (sc != StatusCode::OK) state.SkipWithError("the layer failed");
  state.SetItemsProcessed(state.iterations() * inputs[0].numel());
}
BENCHMARK(BM_SoftmaxChannels_Layer)->Apply(imageShapes);

// The same softmax as a loop over the pixels, into a buffer made once.
void BM_SoftmaxChannels_NaiveLoop(benchmark::State& state) {
  const Tensor x = randomImage(state);
  const int64_t channels = state.range(2);
  const int64_t pixels = x.numel() / channels;
  std::vector<float> y(static_cast<size_t>(x.numel()));
  for (auto _ : state) {
    const float* in = x.data_ptr<float>();
    for (int64_t p = 0; p < pixels; ++p) {
      const float* row = in + p * channels;
      float* out = y.data() + p * channels;
      const float top = *std::max_element(row, row + channels);
      float sum = 0;
      for (int64_t c = 0; c < channels; ++c) sum += out[c] = std::exp(row[c] - top);
      for (int64_t c = 0; c < channels; ++c) out[c] /= sum;
    }
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * x.numel());
}
BENCHMARK(BM_SoftmaxChannels_NaiveLoop)->Apply(imageShapes);

}  // namespace
