// The cost of marking an activity with the event tracer. Scopes sit on the
// inference hot paths, so the figure that matters most is the one with
// tracing off.
#include <benchmark/benchmark.h>

#include <string>

#include "qcommon/tracer.h"

namespace {

void BM_AddEventTracingOff(benchmark::State& state) {
  qcommon::TSEventTracer tracer;
  for (auto _ : state) benchmark::DoNotOptimize(tracer.addEvent("", "infer", 'B'));
}
BENCHMARK(BM_AddEventTracingOff)->ThreadRange(1, 8);

void BM_ScopeTracingOff(benchmark::State& state) {
  for (auto _ : state) {
    qcommon::TSEventScope scope(&qcommon::globalEventTracer, "", "copy to npu");
  }
}
BENCHMARK(BM_ScopeTracingOff)->ThreadRange(1, 8);

// For comparison: recording into memory, with the flush thread writing to
// /dev/null whenever a buffer fills.
void BM_AddEventTracingOn(benchmark::State& state) {
  static qcommon::TSEventTracer tracer;
  if (state.thread_index() == 0) tracer.start("/dev/null");
  for (auto _ : state) benchmark::DoNotOptimize(tracer.addEvent("", "infer", 'B'));
  if (state.thread_index() == 0) tracer.stop();
}
BENCHMARK(BM_AddEventTracingOn)->ThreadRange(1, 8);

}  // namespace
