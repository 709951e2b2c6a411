// Building the reposition index tables of one buffer when a model is loaded:
// the HWC and CHW tables and the run index, for 1e6 and 1.6e7 user elements
// (H = W = 250 or 1000, 16 channels in blocks of 64). Beside them, memcpy of
// the bytes one table holds: the least that writing a table can cost. The
// complexity fit over both sizes shows whether the cost stays linear.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "reposition/reposition_index.h"

namespace {

using namespace quenlark;

constexpr int32_t kChannels = 16;
constexpr int32_t kBlock = 64;

BufferInfo squareOf(int64_t side) {
  BufferInfo info;
  info.original_height = info.reshaped_height = info.height = static_cast<uint32_t>(side);
  info.original_width = info.reshaped_width = info.width = static_cast<uint32_t>(side);
  info.original_channel = info.reshaped_channel = info.channel = kChannels;
  return info;
}

void finish(benchmark::State& state, int64_t elements) {
  state.SetComplexityN(elements);
  state.SetItemsProcessed(state.iterations() * elements);
  state.SetBytesProcessed(state.iterations() * elements * static_cast<int64_t>(sizeof(int32_t)));
}

void BM_CalcHWC_HWC(benchmark::State& state) {
  const BufferInfo info = squareOf(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(calcHWC(info, kBlock, MemoryFormat::HWC, true));
  finish(state, state.range(0) * state.range(0) * kChannels);
}

void BM_CalcHWC_CHW(benchmark::State& state) {
  const BufferInfo info = squareOf(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(calcHWC(info, kBlock, MemoryFormat::CHW, true));
  finish(state, state.range(0) * state.range(0) * kChannels);
}

// The CHW table of a reshape that moves channels goes through the HWC table.
void BM_CalcHWC_CHWReshaped(benchmark::State& state) {
  BufferInfo info = squareOf(state.range(0));
  info.reshaped_width = info.original_width / 2;
  info.reshaped_channel = 2 * kChannels;
  for (auto _ : state) benchmark::DoNotOptimize(calcHWC(info, kBlock, MemoryFormat::CHW, false));
  finish(state, state.range(0) * state.range(0) * kChannels);
}

void BM_BuildRunLengthIndex(benchmark::State& state) {
  const std::vector<int32_t> table = calcHWC(squareOf(state.range(0)), kBlock, MemoryFormat::HWC, true);
  for (auto _ : state) benchmark::DoNotOptimize(buildRunLengthIndex(table, true));
  finish(state, static_cast<int64_t>(table.size()));
}

// A fresh table's worth of bytes copied into a fresh vector.
void BM_MemcpyBaseline(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0) * state.range(0) * kChannels);
  const std::vector<int32_t> source(n, 1);
  for (auto _ : state) {
    std::vector<int32_t> copy(n);
    std::memcpy(copy.data(), source.data(), n * sizeof(int32_t));
    benchmark::DoNotOptimize(copy.data());
  }
  finish(state, static_cast<int64_t>(n));
}

#define ZK_INDEX_BENCH(fn) BENCHMARK(fn)->Arg(250)->Arg(1000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond)
ZK_INDEX_BENCH(BM_MemcpyBaseline);
ZK_INDEX_BENCH(BM_CalcHWC_HWC);
ZK_INDEX_BENCH(BM_CalcHWC_CHW);
ZK_INDEX_BENCH(BM_CalcHWC_CHWReshaped);
ZK_INDEX_BENCH(BM_BuildRunLengthIndex);

}  // namespace
