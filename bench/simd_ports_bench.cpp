// Throughput of the 256-bit instructions the quantisation loops are made
// of, alone and in pairs, to see which of them compete for the same
// execution units. Each iteration issues 16 independent instructions (no
// result feeds another), so the rate is bound by issue, not by latency.
// items_per_second counts instructions.
//
// Reading the output: when a pair runs at the rate of either instruction
// alone, the two share their units; when it runs at the sum of the two
// rates, they use different ones. The quantisation loops need a rounding
// (vroundps), a bound (vminps) and a conversion (vcvtps2dq) per eight
// elements beside the multiply-add, so the rate the three share bounds
// them; see README.md.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "simd/x86_64/simd_level.h"

namespace {

using quenlark::detectCpuFeatures;

// Eight copies of one instruction writing ymm8..ymm15 from ymm0..ymm1
// (neither is ever written, so no instruction waits for another).
#define ZK_EIGHT(op)                                                                                   \
  op " %%ymm0, %%ymm8\n\t" op " %%ymm1, %%ymm9\n\t" op " %%ymm0, %%ymm10\n\t" op " %%ymm1, %%ymm11\n\t" \
  op " %%ymm0, %%ymm12\n\t" op " %%ymm1, %%ymm13\n\t" op " %%ymm0, %%ymm14\n\t" op " %%ymm1, %%ymm15\n\t"

#define ZK_ROUND ZK_EIGHT("vroundps $9,")
#define ZK_CONVERT ZK_EIGHT("vcvtps2dq")
#define ZK_MIN ZK_EIGHT("vminps %%ymm1,")
#define ZK_ADD ZK_EIGHT("vaddps %%ymm1,")
#define ZK_MUL ZK_EIGHT("vmulps %%ymm1,")
#define ZK_PACK ZK_EIGHT("vpackssdw %%ymm1,")
#define ZK_INT_ADD ZK_EIGHT("vpaddd %%ymm1,")

// Runs `body` (16 instructions) once per iteration of the timed loop.
#define ZK_MIX(name, body)                                                                                    \
  void name(benchmark::State& state) {                                                                        \
    if (!detectCpuFeatures().avx2) return state.SkipWithError("needs AVX2");                                  \
    asm volatile("vxorps %%ymm0, %%ymm0, %%ymm0\n\tvxorps %%ymm1, %%ymm1, %%ymm1" ::: "xmm0", "xmm1");        \
    for (auto _ : state)                                                                                      \
      asm volatile(body ::: "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");            \
    state.SetItemsProcessed(state.iterations() * 16);                                                         \
  }                                                                                                           \
  BENCHMARK(name);

ZK_MIX(addOnly, ZK_ADD ZK_ADD)
ZK_MIX(roundOnly, ZK_ROUND ZK_ROUND)
ZK_MIX(convertOnly, ZK_CONVERT ZK_CONVERT)
ZK_MIX(minOnly, ZK_MIN ZK_MIN)
ZK_MIX(mulOnly, ZK_MUL ZK_MUL)
ZK_MIX(packOnly, ZK_PACK ZK_PACK)
ZK_MIX(intAddOnly, ZK_INT_ADD ZK_INT_ADD)
ZK_MIX(roundWithConvert, ZK_ROUND ZK_CONVERT)
ZK_MIX(roundWithMin, ZK_ROUND ZK_MIN)
ZK_MIX(convertWithMin, ZK_CONVERT ZK_MIN)
ZK_MIX(roundWithAdd, ZK_ROUND ZK_ADD)
ZK_MIX(roundWithMul, ZK_ROUND ZK_MUL)
ZK_MIX(roundWithPack, ZK_ROUND ZK_PACK)
ZK_MIX(mulWithPack, ZK_MUL ZK_PACK)
ZK_MIX(roundWithIntAdd, ZK_ROUND ZK_INT_ADD)

}  // namespace
