// One inference of a model of two NPU layers on the card's global-core
// executor, beside the same inference scheduled from the host (each layer a
// request of its own through the task queue, the scheduler's threads and a
// watchdog), on one emulated tarsa card whose cores run their programs with
// the card's interpreter. Both roads move the same bytes and run the same
// programs on the same card; what differs is the host's work around them:
// per-request scenario build, upload and one start against two rounds of
// Tasks, RMEM writes and starts. Wall time and the process's CPU time per
// inference are reported for both.
#include <benchmark/benchmark.h>

#include <time.h>

#include <memory>

#include "gc_fixture.h"

namespace {

int64_t processCpuNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

gctest::LaunchedGcModel& launched() {
  static gctest::LaunchedGcModel model;
  return model;
}

void reportCpu(benchmark::State& state, int64_t cpu) {
  state.counters["process_cpu_us"] =
      benchmark::Counter(static_cast<double>(cpu) / 1e3, benchmark::Counter::kAvgIterations);
}

void BM_InferenceOnExecutor(benchmark::State& state) {
  gctest::LaunchedGcModel& model = launched();
  const std::vector<quenlark::NDArray<float>> inputs = gctest::LaunchedGcModel::request();
  std::vector<quenlark::NDArray<float>> outputs;
  const int64_t cpu = processCpuNanoseconds();
  for (auto _ : state) {
    if (model.infer(inputs, outputs) != quenlark::StatusCode::OK) state.SkipWithError("inference failed");
    benchmark::DoNotOptimize(outputs.data());
  }
  reportCpu(state, processCpuNanoseconds() - cpu);
}

void BM_InferenceHostScheduled(benchmark::State& state) {
  gctest::LaunchedGcModel& model = launched();
  const std::vector<quenlark::NDArray<float>> inputs = gctest::LaunchedGcModel::request();
  const int64_t cpu = processCpuNanoseconds();
  for (auto _ : state) {
    std::vector<float> values = gctest::hostScheduled(model.model(), inputs[0], 2);
    benchmark::DoNotOptimize(values.data());
  }
  reportCpu(state, processCpuNanoseconds() - cpu);
}

BENCHMARK(BM_InferenceOnExecutor)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InferenceHostScheduled)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
