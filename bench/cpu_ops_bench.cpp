// Speed of host layers through OpDesc::runCPU: softmax, layer
// normalisation, top-k and resizing on shapes typical of the models that
// leave them to the host, each beside a plain loop computing the same
// result on the same data (the baseline).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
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

// The values depend on shape and seed alone, so a layer's benchmark and its plain loop, built with
// the same pair, work on the same data. Keep the two seeds equal when changing either one.
Tensor randomTensor(const std::vector<int64_t>& shape, unsigned seed) {
  Tensor t(shape, kestrel::kF32);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
  float* p = t.data_ptr<float>();
  for (int64_t i = 0; i < t.numel(); ++i) p[i] = dist(gen);
  return t;
}

// Merges the caller's attributes into a minimal one-input, one-output descriptor and builds the
// host layer from it. A refusal is only logged here; the op is returned in either case.
OpDesc layer(json attributes) {
  json descriptor = {{"layerName", "bench"}, {"inputList", {"x"}},   {"outputList", {"bench"}},
                     {"isUnsupported", true}, {"srcShape", {1}},      {"removeActList", json::array()}};
  // update() overwrites keys that are already there, so a caller's srcShape replaces the
  // placeholder {1}. The resize benchmarks rely on this to give their output size.
  descriptor.update(attributes);
  StatusCode sc = StatusCode::OK;
  OpDesc op(descriptor, 0, sc);
  if (sc != StatusCode::OK) spdlog::error("bench layer refused");
  return op;
}

// Times runCPU together with the making and releasing of the tensor it returns. Inputs are built
// by the caller before the loop and must hold at least one tensor, since the item count is taken
// from the first.
void runLayer(benchmark::State& state, const OpDesc& op, const std::vector<Tensor>& inputs) {
  StatusCode sc = StatusCode::OK;
  for (auto _ : state) {
    Tensor out = op.runCPU(inputs, sc);
    benchmark::DoNotOptimize(out.data_ptr());
  }
  // Checked once after the loop, so the test adds nothing to the timed part; a failed status turns
  // the row into an error rather than a figure.
  if (sc != StatusCode::OK) state.SkipWithError("the layer failed");
  state.SetItemsProcessed(state.iterations() * inputs[0].numel());
}

// The baseline: body writes its result into result on every iteration;
// items are the input elements it reads.
template <typename Body>
void runLoop(benchmark::State& state, int64_t items, std::vector<float>& result, Body body) {
  for (auto _ : state) {
    body();
    // Exposing the buffer's address and then clobbering memory makes the compiler assume the
    // results are read, so it can't drop the body's stores.
    benchmark::DoNotOptimize(result.data());
    benchmark::ClobberMemory();
  }
  // Counted in input elements, as runLayer does, so the items per second of a layer and its loop
  // compare directly.
  state.SetItemsProcessed(state.iterations() * items);
}

// --- Softmax over the last dimension: [rows, cols] ----------------------
// A classifier's 1000 scores, attention rows of 128 and of 1024.
void softmaxShapes(benchmark::internal::Benchmark* b) { b->Args({1, 1000})->Args({1536, 128})->Args({64, 1024}); }

void BM_Softmax_Layer(benchmark::State& state) {
  const Tensor x = randomTensor({state.range(0), state.range(1)}, 1);
  runLayer(state, layer({{"layerType", "Softmax"}, {"axis", -1}}), {x});
}
BENCHMARK(BM_Softmax_Layer)->Apply(softmaxShapes);

void BM_Softmax_NaiveLoop(benchmark::State& state) {
  const int64_t rows = state.range(0);
  const int64_t cols = state.range(1);
  const Tensor x = randomTensor({rows, cols}, 1);
  std::vector<float> y(static_cast<size_t>(rows * cols));
  runLoop(state, rows * cols, y, [&] {
    const float* in = x.data_ptr<float>();
    for (int64_t r = 0; r < rows; ++r) {
      const float* row = in + r * cols;
      float* out = y.data() + r * cols;
      // Subtracting the row's maximum makes the largest exponent exp(0) = 1, so nothing overflows
      // and the sum is at least about 1. For the row {1, 3}, the terms are 0.135 and 1, the sum
      // 1.135 and the results 0.119 and 0.881.
      const float top = *std::max_element(row, row + cols);
      float sum = 0;
      // Stores each unscaled term while adding it up; the division needs a second pass because the
      // sum is known only at the end of the row.
      for (int64_t c = 0; c < cols; ++c) sum += out[c] = std::exp(row[c] - top);
      for (int64_t c = 0; c < cols; ++c) out[c] /= sum;
    }
  });
}
BENCHMARK(BM_Softmax_NaiveLoop)->Apply(softmaxShapes);

// --- Layer normalisation over the last dimension, with weight and bias ----
// A transformer's tokens: 128 of 768 features, 1024 of 256.
void layerNormShapes(benchmark::internal::Benchmark* b) { b->Args({128, 768})->Args({1024, 256}); }

void BM_LayerNorm_Layer(benchmark::State& state) {
  const int64_t rows = state.range(0);
  const int64_t cols = state.range(1);
  // One weight and one bias per feature. 1.5 and -0.5 are exact in both double and float, so the
  // plain loop's float copies hold the same numbers.
  const std::vector<double> weight(static_cast<size_t>(cols), 1.5);
  const std::vector<double> bias(static_cast<size_t>(cols), -0.5);
  const OpDesc op = layer({{"layerType", "LayerNormalization"},
                           {"normalized_shape", {cols}},
                           {"epsilon", 1e-5},
                           {"scale", weight},
                           {"scale_shape", {cols}},
                           {"bias", bias},
                           {"bias_shape", {cols}}});
  runLayer(state, op, {randomTensor({1, rows, cols}, 2)});
}
BENCHMARK(BM_LayerNorm_Layer)->Apply(layerNormShapes);

void BM_LayerNorm_NaiveLoop(benchmark::State& state) {
  const int64_t rows = state.range(0);
  const int64_t cols = state.range(1);
  const Tensor x = randomTensor({1, rows, cols}, 2);
  const std::vector<float> weight(static_cast<size_t>(cols), 1.5f);
  const std::vector<float> bias(static_cast<size_t>(cols), -0.5f);
  std::vector<float> y(static_cast<size_t>(rows * cols));
  runLoop(state, rows * cols, y, [&] {
    const float* in = x.data_ptr<float>();
    for (int64_t r = 0; r < rows; ++r) {
      const float* row = in + r * cols;
      float* out = y.data() + r * cols;
      float sum = 0;
      for (int64_t c = 0; c < cols; ++c) sum += row[c];
      const float mean = sum / static_cast<float>(cols);
      float sq = 0;
      for (int64_t c = 0; c < cols; ++c) sq += (row[c] - mean) * (row[c] - mean);
      // The variance divides by cols, not cols - 1, and epsilon sits inside the root, so a
      // constant row stays finite and comes out as the bias. For the row {1, 3}, the mean is 2,
      // the variance 1 and inv about 1, giving about -2 and 1.
      const float inv = 1.0f / std::sqrt(sq / static_cast<float>(cols) + 1e-5f);
      for (int64_t c = 0; c < cols; ++c) out[c] = (row[c] - mean) * inv * weight[c] + bias[c];
    }
  });
}
BENCHMARK(BM_LayerNorm_NaiveLoop)->Apply(layerNormShapes);

// --- Top-k values along the last dimension, sorted: [rows, cols], k ------
// Top-5 of 1000 classes, top-50 of a 32000-token vocabulary, 8 rows of 4096.
void topkShapes(benchmark::internal::Benchmark* b) {
  // The third argument is k, which must not exceed cols: the plain loop's partial_sort takes begin
  // + k as a position within the row's indices.
  b->Args({1, 1000, 5})->Args({1, 32000, 50})->Args({8, 4096, 16});
}

void BM_TopK_Layer(benchmark::State& state) {
  const Tensor x = randomTensor({state.range(0), state.range(1)}, 3);
  // k travels as a one-element list of double under "constant", not as an attribute of its own.
  const OpDesc op = layer({{"layerType", "TopKValues"},
                           {"axis", -1},
                           {"largest", true},
                           {"sorted", true},
                           {"constant", {static_cast<double>(state.range(2))}}});
  runLayer(state, op, {x});
}
BENCHMARK(BM_TopK_Layer)->Apply(topkShapes);

void BM_TopK_NaiveLoop(benchmark::State& state) {
  const int64_t rows = state.range(0);
  const int64_t cols = state.range(1);
  const int64_t k = state.range(2);
  const Tensor x = randomTensor({rows, cols}, 3);
  std::vector<int64_t> order(static_cast<size_t>(cols));
  std::vector<float> y(static_cast<size_t>(rows * k));
  runLoop(state, rows * cols, y, [&] {
    const float* in = x.data_ptr<float>();
    for (int64_t r = 0; r < rows; ++r) {
      const float* row = in + r * cols;
      // Refilled for every row, so each sort starts from the same arrangement instead of the one
      // the previous row left behind.
      std::iota(order.begin(), order.end(), 0);
      // Sorts indices and leaves the input untouched; only the first k places end up ordered,
      // largest value first. For the row {0.5, 2, -1} with k = 2, order begins {1, 0} and y
      // receives {2, 0.5}.
      std::partial_sort(order.begin(), order.begin() + k, order.end(),
                        [row](int64_t a, int64_t b) { return row[a] > row[b]; });
      for (int64_t j = 0; j < k; ++j) y[static_cast<size_t>(r * k + j)] = row[order[static_cast<size_t>(j)]];
    }
  });
}
BENCHMARK(BM_TopK_NaiveLoop)->Apply(topkShapes);

// --- Resize to twice the height and width ---------------------------------
// Nearest on a detector's [1, 64, 80, 80] feature map (channels first);
// bilinear on a [1, 32, 32, 3] image (channels last, resized through a
// permutation).
float halfPixel(int64_t i, float scale) { return (static_cast<float>(i) + 0.5f) * scale - 0.5f; }

// Limits an index to 0..n - 1, which needs n of at least 1: with n = 32, -1 becomes 0 and 32
// becomes 31.
int64_t clampIndex(int64_t i, int64_t n) { return std::min(std::max<int64_t>(i, 0), n - 1); }

void BM_ResizeNearestNCHW_Layer(benchmark::State& state) {
  // srcShape carries the doubled output size here, while the tensor passed in is 80 x 80.
  OpDesc op = layer({{"layerType", "Resize"}, {"resize_mode", "nearest"}, {"srcShape", {1, 64, 160, 160}}});
  runLayer(state, op, {randomTensor({1, 64, 80, 80}, 4)});
}
BENCHMARK(BM_ResizeNearestNCHW_Layer);

void BM_ResizeNearestNCHW_NaiveLoop(benchmark::State& state) {
  const int64_t planes = 64;
  const int64_t in = 80;
  const int64_t out = 160;
  const Tensor x = randomTensor({1, planes, in, in}, 4);
  std::vector<float> y(static_cast<size_t>(planes * out * out));
  const float scale = static_cast<float>(in) / static_cast<float>(out);
  runLoop(state, x.numel(), y, [&] {
    const float* src = x.data_ptr<float>();
    float* dst = y.data();
    // dst only ever moves forward, so the loops must nest in the output's memory order: plane,
    // row, column.
    for (int64_t p = 0; p < planes; ++p) {
      for (int64_t i = 0; i < out; ++i) {
        // The cast truncates toward zero. At scale 0.5, rows 0, 1 and 2 map to -0.25, 0.25 and
        // 0.75 and all read source row 0; row 3 maps to 1.25 and reads row 1; row 159 maps to
        // 79.25 and reads row 79.
        const int64_t si = clampIndex(static_cast<int64_t>(halfPixel(i, scale)), in);
        for (int64_t j = 0; j < out; ++j) {
          const int64_t sj = clampIndex(static_cast<int64_t>(halfPixel(j, scale)), in);
          *dst++ = src[(p * in + si) * in + sj];
        }
      }
    }
  });
}
BENCHMARK(BM_ResizeNearestNCHW_NaiveLoop);

void BM_ResizeBilinearNHWC_Layer(benchmark::State& state) {
  OpDesc op = layer({{"layerType", "Resize"}, {"resize_mode", "linear"}, {"srcShape", {1, 64, 64, 3}}});
  runLayer(state, op, {randomTensor({1, 32, 32, 3}, 5)});
}
BENCHMARK(BM_ResizeBilinearNHWC_Layer);

void BM_ResizeBilinearNHWC_NaiveLoop(benchmark::State& state) {
  const int64_t in = 32;
  const int64_t out = 64;
  const int64_t ch = 3;
  const Tensor x = randomTensor({1, in, in, ch}, 5);
  std::vector<float> y(static_cast<size_t>(out * out * ch));
  const float scale = static_cast<float>(in) / static_cast<float>(out);
  runLoop(state, x.numel(), y, [&] {
    const float* src = x.data_ptr<float>();
    float* dst = y.data();
    for (int64_t i = 0; i < out; ++i) {
      const float si = halfPixel(i, scale);
      const int64_t i0 = clampIndex(static_cast<int64_t>(std::floor(si)), in);
      // The neighbour is clamped as well: output row 63 maps to 31.25, so i0 and i1 are both 31,
      // the read stays inside the image and the weight has no effect. Inside the image, row 3 maps
      // to 1.25 and blends rows 1 and 2 with weight 0.25.
      const int64_t i1 = clampIndex(i0 + 1, in);
      const float ai = si - static_cast<float>(i0);
      for (int64_t j = 0; j < out; ++j) {
        const float sj = halfPixel(j, scale);
        const int64_t j0 = clampIndex(static_cast<int64_t>(std::floor(sj)), in);
        const int64_t j1 = clampIndex(j0 + 1, in);
        const float aj = sj - static_cast<float>(j0);
        for (int64_t c = 0; c < ch; ++c) {
          // Channels are interleaved, so the pixel index is multiplied by ch before the channel is
          // added: row 1, column 2, channel 1 is element (32 + 2) * 3 + 1 = 103.
          const auto at = [&](int64_t r, int64_t q) { return src[(r * in + q) * ch + c]; };
          // Blends along the width on both source rows first, then between the two results along
          // the height. With values 10 and 20 and aj = 0.25, top is 12.5.
          const float top = (at(i0, j1) - at(i0, j0)) * aj + at(i0, j0);
          const float bottom = (at(i1, j1) - at(i1, j0)) * aj + at(i1, j0);
          *dst++ = (bottom - top) * ai + top;
        }
      }
    }
  });
}
BENCHMARK(BM_ResizeBilinearNHWC_NaiveLoop);

}  // namespace
