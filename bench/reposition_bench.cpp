// Full repositioning of typical buffers against what it cannot go below,
// measured part by part in one run: the data-type stage alone (the SIMD
// kernel over the user tensor) and a memcpy of the NPU buffer's bytes alone,
// whose times bench/reposition_table.py sums; the two in one loop are
// measured too, but each then finds the caches full of the other's data. The
// buffers:
// - a 224 x 224 x 3 float32 image into an int8 small-channel buffer whose
//   rows are padded to 240 pixels (runs of one row, gaps zeroed), HWC and
//   CHW;
// - a 56 x 56 x 64 float32 feature map into int8 channel blocks of 32 (two
//   planes, runs of 32 elements), both directions;
// - a sequential 1 x 4096 x 80 float32 input into int8 slots of 64 channels
//   (two channel blocks, the second one padded with zeros), both directions.
// Each full conversion reports `scratch_allocs`, the scratch buffers the pool
// had to allocate after a first, warming call: it must be 0.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "reposition/npu_buffer_size.h"
#include "reposition/reposition.h"
#include "reposition/reposition_index.h"
#include "simd/x86_64/simd_dispatch.h"

namespace {

using namespace quenlark;

struct Case {
  const char* name;
  BufferInfo info;
  int32_t block;
  kpx::RepositionType type;
  MemoryFormat format;
  bool input;
};

BufferInfo shapes(uint32_t oh, uint32_t ow, uint32_t oc, uint32_t rw, uint32_t w, uint32_t c) {
  BufferInfo info;
  info.original_height = info.reshaped_height = info.height = oh;
  info.original_width = ow;
  info.original_channel = info.reshaped_channel = oc;
  info.reshaped_width = rw;
  info.width = w;
  info.channel = c;
  return info;
}

const Case kCases[] = {
    {"SmallChannel224x224x3_HWC_In", shapes(224, 224, 3, 240, 240, 3), 64, kpx::RepositionType::Default,
     MemoryFormat::HWC, true},
    {"SmallChannel224x224x3_CHW_In", shapes(224, 224, 3, 240, 240, 3), 64, kpx::RepositionType::Default,
     MemoryFormat::CHW, true},
    {"ChannelBlocked56x56x64_HWC_In", shapes(56, 56, 64, 56, 56, 64), 32, kpx::RepositionType::Default,
     MemoryFormat::HWC, true},
    {"ChannelBlocked56x56x64_HWC_Out", shapes(56, 56, 64, 56, 56, 64), 32, kpx::RepositionType::Default,
     MemoryFormat::HWC, false},
    {"Sequential1x4096x80_HWC_In", shapes(1, 4096, 80, 4096, 4096, 128), 64, kpx::RepositionType::RuntimeSequential,
     MemoryFormat::HWC, true},
    {"Sequential1x4096x80_HWC_Out", shapes(1, 4096, 80, 4096, 4096, 128), 64,
     kpx::RepositionType::RuntimeSequential, MemoryFormat::HWC, false},
};

// One case's descriptor, tensors and buffers.
struct Setup {
  BufferDescriptor desc;
  int64_t total = 0, npuCount = 0;
  std::vector<float> user;
  std::vector<int8_t> npu, staged;

  explicit Setup(const Case& c) {
    desc.info = c.info;
    desc.scale.is_uniform = true;
    desc.scale.scale = c.input ? 40.0f : 0.025f;
    desc.repositionType = c.type;
    desc.npuDataType = kpx::DataType::Int8;
    desc.sizePE = c.block;
    if (c.type == kpx::RepositionType::Default) {
      const RunIndex runs = buildRunLengthIndex(calcHWC(c.info, c.block, MemoryFormat::HWC, c.input), c.input);
      desc.runSrcStarts = runs.runSrcStarts;
      desc.runLengths = runs.runLengths;
      desc.runDstStarts = runs.runDstStarts;
      desc.runGroup = findRunGroup(desc.runSrcStarts, desc.runLengths, desc.runDstStarts, c.input);
    }
    total = int64_t{c.info.original_height} * c.info.original_width * c.info.original_channel;
    npuElementCount(desc, 1, 1, 1, npuCount);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(-3.0f, 3.0f);
    user.resize(size_t(total));
    for (float& x : user) x = value(rng);
    npu.resize(size_t(npuCount));
    for (int8_t& b : npu) b = static_cast<int8_t>(rng());
    staged.resize(size_t(std::max(total, npuCount)));
  }
};

void report(benchmark::State& state, const Setup& s) {
  // What the conversion reads and writes: the float tensor and the NPU bytes.
  state.SetBytesProcessed(state.iterations() * (s.total * 4 + s.npuCount));
}

void BM_Full(benchmark::State& state, const Case& c) {
  Setup s(c);
  auto convert = [&] {
    return c.input ? repositionFloatInput(s.npu.data(), s.user.data(), s.desc, c.format, kUnitSeqlens)
                   : repositionFloatOutput(s.user.data(), s.npu.data(), s.desc, c.format, kUnitSeqlens);
  };
  if (convert() != StatusCode::OK) {
    state.SkipWithError("conversion refused");
    return;
  }
  const size_t warm = getReposScratchPool().bufferCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(convert());
    benchmark::ClobberMemory();
  }
  state.counters["scratch_allocs"] = static_cast<double>(getReposScratchPool().bufferCount() - warm);
  report(state, s);
}

// The data-type stage alone, over the whole tensor, between the user's
// tensor and the staging buffer.
StatusCode dataTypeStage(Setup& s, const Case& c) {
  const auto total = static_cast<int32_t>(s.total);
  const auto channels = static_cast<int32_t>(c.info.original_channel);
  const bool chw = c.format == MemoryFormat::CHW;
  if (c.input)
    return quantizeInput(s.staged.data(), s.user.data(), s.desc.scale, channels, total, chw, DataType::Int8, total);
  return dequantizeOutput(s.user.data(), s.staged.data(), s.desc.scale, channels, total, chw, DataType::Int8, total);
}

// The data-type stage and a memcpy of the NPU bytes, in the order the
// direction needs them.
void BM_QuantizePlusMemcpy(benchmark::State& state, const Case& c) {
  Setup s(c);
  for (auto _ : state) {
    if (!c.input) std::memcpy(s.staged.data(), s.npu.data(), size_t(s.npuCount));
    if (dataTypeStage(s, c) != StatusCode::OK) return state.SkipWithError("data-type stage failed");
    if (c.input) std::memcpy(s.npu.data(), s.staged.data(), size_t(s.npuCount));
    benchmark::ClobberMemory();
  }
  report(state, s);
}

void BM_QuantizeOnly(benchmark::State& state, const Case& c) {
  Setup s(c);
  for (auto _ : state) {
    if (dataTypeStage(s, c) != StatusCode::OK) return state.SkipWithError("data-type stage failed");
    benchmark::ClobberMemory();
  }
  report(state, s);
}

// The layout stage alone: int8 user data, which needs no data-type stage.
void BM_LayoutOnly(benchmark::State& state, const Case& c) {
  Setup s(c);
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.input ? repositionInt8Input(s.npu.data(), s.staged.data(), s.desc, c.format, kUnitSeqlens)
                                     : repositionInt8Output(s.staged.data(), s.npu.data(), s.desc, c.format, kUnitSeqlens));
    benchmark::ClobberMemory();
  }
  report(state, s);
}

void BM_Memcpy(benchmark::State& state, const Case& c) {
  Setup s(c);
  for (auto _ : state) {
    std::memcpy(s.staged.data(), s.npu.data(), size_t(s.npuCount));
    benchmark::ClobberMemory();
  }
  report(state, s);
}

int registerAll() {
  for (const Case& c : kCases) {
    const std::string name = c.name;
    benchmark::RegisterBenchmark(("BM_Full/" + name).c_str(), BM_Full, c)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("BM_QuantizePlusMemcpy/" + name).c_str(), BM_QuantizePlusMemcpy, c)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("BM_QuantizeOnly/" + name).c_str(), BM_QuantizeOnly, c)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("BM_LayoutOnly/" + name).c_str(), BM_LayoutOnly, c)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("BM_Memcpy/" + name).c_str(), BM_Memcpy, c)->Unit(benchmark::kMicrosecond);
  }
  return 0;
}

const int kRegistered = registerAll();

}  // namespace
