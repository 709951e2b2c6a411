// The cost of marking an activity with the event tracer. Scopes sit on the
// inference hot paths, so the figure that matters most is the one with
// tracing off, beside an empty loop: on one thread, and on as many threads
// as the machine runs at once, where a shared lock would show.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>

#include "qcommon/tracer.h"

namespace {

// One thread, and every hardware thread (at least two).
void oneAndAllThreads(benchmark::internal::Benchmark* b) {
  b->Threads(1)->Threads(static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
}

void BM_EmptyLoop(benchmark::State& state) {
  for (auto _ : state) benchmark::ClobberMemory();
}
BENCHMARK(BM_EmptyLoop)->Apply(oneAndAllThreads);

void BM_ScopeTracingOff(benchmark::State& state) {
  for (auto _ : state) {
    qcommon::TSEventScope scope(&qcommon::globalEventTracer, "", "copy to npu");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ScopeTracingOff)->Apply(oneAndAllThreads);

void BM_AddEventTracingOff(benchmark::State& state) {
  static qcommon::TSEventTracer tracer;
  for (auto _ : state) benchmark::DoNotOptimize(tracer.addEvent("", "infer", 'B'));
}
BENCHMARK(BM_AddEventTracingOff)->Apply(oneAndAllThreads);

// For comparison: recording into memory, with the flush thread writing to
// /dev/null whenever a buffer fills.
void BM_AddEventTracingOn(benchmark::State& state) {
  static qcommon::TSEventTracer tracer;
  if (state.thread_index() == 0) tracer.start("/dev/null");
  for (auto _ : state) benchmark::DoNotOptimize(tracer.addEvent("", "infer", 'B'));
  if (state.thread_index() == 0) tracer.stop();
}
BENCHMARK(BM_AddEventTracingOn)->Apply(oneAndAllThreads);

}  // namespace
