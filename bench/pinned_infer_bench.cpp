// One request on pinned memory beside infer of the same model on the same
// emulated bellmir-ra card, whose core runs the program with the card's
// interpreter: the program adds one to every byte of a float item and
// writes it out, the same work on both roads. infer converts the caller's
// array into the card's mapped memory and back (the direct road of PCIe
// bellmir cards) on the scheduler's worker; the pinned request converts
// nothing and only synchronises the mapped ranges. What the saved copies
// are worth shows in the difference, per item size. Wall time and the
// process's CPU time per request are reported for both. A second model
// names RMEM words (its activation offsets and the item's length) that its
// start-up program writes itself, as a compiler may make it: its pinned
// requests put their values into the program copy's own writes too.
#include <benchmark/benchmark.h>

#include <time.h>

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "pinned_fixture.h"

namespace {

using namespace pinnedtest;

int64_t processCpuNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// One launched model per item height and kind, kept for the whole run.
LaunchedPinned& launched(int64_t height, bool startWrites = false) {
  static std::map<std::pair<int64_t, bool>, std::unique_ptr<LaunchedPinned>> models;
  std::unique_ptr<LaunchedPinned>& model = models[{height, startWrites}];
  if (!model) {
    PinnedModelSpec spec{kpx::DataType::Float32, kpx::RepositionType::NPUReposition,
                         {static_cast<uint32_t>(height), 64, 32}};
    if (startWrites) {
      spec.activationOffsets = true;
      spec.lengthSteps = 1;
      spec.startWrites = {{zktest::kAddOneInputOffsetWord, 0},
                          {zktest::kAddOneOutputOffsetWord, 0},
                          {zktest::kInPlaceLengthWord, static_cast<uint32_t>(bytesOf(spec, spec.inputType))}};
    }
    model = std::make_unique<LaunchedPinned>(kBellmirRA, spec);
  }
  return *model;
}

std::vector<int64_t> itemShape(int64_t height) { return {height, 64, 32}; }

void report(benchmark::State& state, int64_t cpu, uint64_t bytes) {
  state.counters["process_cpu_us"] =
      benchmark::Counter(static_cast<double>(cpu) / 1e3, benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void inferPinnedMemory(benchmark::State& state, bool startWrites) {
  LaunchedPinned& model = launched(state.range(0), startWrites);
  if (!model.ready()) return state.SkipWithError("launch failed");
  const std::vector<PinnedMemory<float>> inputs{model.allocate<float>(itemShape(state.range(0)))};
  fill(inputs[0], inputBytes(inputs[0].size(), 1));
  std::vector<PinnedMemory<float>> outputs{model.allocate<float>(itemShape(state.range(0)))};
  const int64_t cpu = processCpuNanoseconds();
  for (auto _ : state) {
    if (model.pinned().inferPinnedMemory(inputs, outputs, 0) != StatusCode::OK)
      return state.SkipWithError("inference failed");
    benchmark::DoNotOptimize(outputs[0].data());
  }
  report(state, processCpuNanoseconds() - cpu, inputs[0].size());
}

void BM_InferPinnedMemory(benchmark::State& state) { inferPinnedMemory(state, false); }
void BM_InferPinnedMemoryStartWrites(benchmark::State& state) { inferPinnedMemory(state, true); }

void BM_Infer(benchmark::State& state) {
  LaunchedPinned& model = launched(state.range(0));
  if (!model.ready()) return state.SkipWithError("launch failed");
  std::vector<int64_t> shape = itemShape(state.range(0));
  std::vector<float> values(static_cast<size_t>(shape[0] * shape[1] * shape[2]));
  const std::vector<uint8_t> bytes = inputBytes(values.size() * sizeof(float), 1);
  std::memcpy(values.data(), bytes.data(), bytes.size());
  shape.insert(shape.begin(), 1);
  const std::vector<NDArray<float>> inputs{NDArray<float>(values.data(), shape)};
  std::vector<NDArray<float>> outputs;
  const int64_t cpu = processCpuNanoseconds();
  for (auto _ : state) {
    if (model.model().infer(inputs, outputs, MemoryFormat::HWC, 0, {}) != StatusCode::OK)
      return state.SkipWithError("inference failed");
    benchmark::DoNotOptimize(outputs.data());
  }
  report(state, processCpuNanoseconds() - cpu, bytes.size());
}

// Items of 8, 64 and 256 KiB.
BENCHMARK(BM_InferPinnedMemory)->Arg(1)->Arg(8)->Arg(32)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InferPinnedMemoryStartWrites)->Arg(1)->Arg(8)->Arg(32)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Infer)->Arg(1)->Arg(8)->Arg(32)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
