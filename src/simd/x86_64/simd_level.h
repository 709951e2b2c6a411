#pragma once

#include <cstdint>

namespace quenlark {

// Vector width of the conversion kernels. Every level runs on processors
// with AVX2 and FMA; Sse2 selects the 128-bit kernels.
enum class SimdLevel : uint8_t {
  Sse2 = 0,
  Avx2 = 1,
  Avx512 = 2,
};

const char* toString(SimdLevel level);

// What the processor (and the operating system, which must save the wider
// registers) offers.
struct CpuFeatures {
  bool avx2 = false;
  bool avx512 = false;      // F, VL, BW and DQ together
  bool avx512Vbmi = false;  // and byte permutes across the register (VBMI)
};

CpuFeatures detectCpuFeatures();

// The level for a value of ZKRUNTIME_SIMD_LEVEL (nullptr when unset) on a
// processor with `features`. Asking for a level the processor cannot run
// logs an error and aborts the process.
SimdLevel resolveSimdLevel(const char* requested, CpuFeatures features);

// The process-wide level: resolved from the processor and
// ZKRUNTIME_SIMD_LEVEL at the first call, fixed afterwards.
SimdLevel resolve();
bool isAvx512();
// True only at the Avx2 level itself (false at Avx512).
bool isAvx2();
// Whether the processor has AVX-512 VBMI, which some kernels of the Avx512
// level use when it runs (detected once).
bool hasAvx512Vbmi();
// Makes hasAvx512Vbmi() answer false from now on, so that the tests of a
// processor with VBMI also run the Avx512 loops made for processors
// without it. Kernels chosen once (dispatch tables) keep their choice.
void avoidAvx512Vbmi();

}  // namespace quenlark
