#pragma once

// Instruction sets of the kernel levels. The library is built for a plain
// x86-64 baseline; each kernel names the instructions it may use here, so no
// file needs special compile flags and nothing outside the kernels can pick
// up AVX-512 by accident.
//
// Every level, the 128-bit one included, is code for processors with AVX2,
// FMA and F16C: the 128-bit level narrows the vectors, not the processor.
#define ZK_TARGET_AVX2 __attribute__((target("avx2,fma,f16c")))
#define ZK_TARGET_AVX512 __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512dq,avx512vl")))
// The 512-bit level with byte permutes across the whole register, for the
// kernels that take them where the processor has them (hasAvx512Vbmi).
#define ZK_TARGET_AVX512_VBMI \
  __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi")))

// For the small helpers inside a kernel: they must share the kernel's target
// to be inlined into it.
#define ZK_INLINE_AVX2 inline __attribute__((always_inline, target("avx2,fma,f16c")))
#define ZK_INLINE_AVX512 \
  inline __attribute__((always_inline, target("avx2,fma,f16c,avx512f,avx512bw,avx512dq,avx512vl")))
#define ZK_INLINE_AVX512_VBMI \
  inline __attribute__((always_inline, target("avx2,fma,f16c,avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi")))

// GCC 12's AVX-512 headers fill don't-care operands from deliberately
// uninitialised variables (its bug 105593) and then warn about them at
// every inlined use; the kernels themselves read nothing uninitialised.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
