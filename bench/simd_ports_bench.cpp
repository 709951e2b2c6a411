// Throughput of the 256- and 512-bit instructions the conversion loops are
// made of, alone and in pairs, to see which of them compete for the same
// execution units; and the vector work of whole loop blocks (the `body`
// rows at the end). Each iteration issues 16 independent instructions (no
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

// ---- 512 bits: the steps of the wide transposes and of BInt16 ---------------

// Eight copies writing zmm8..zmm15 from zmm0 and zmm1; "_K" forms select
// under k1 (every second lane), "_LOAD" forms merge a line of memory into
// their register under k1 (the merge reads the register, so each of the
// eight waits for its own previous one: eight chains).
#define ZK_EIGHT_Z(op)                                                                                   \
  op " %%zmm0, %%zmm8\n\t" op " %%zmm1, %%zmm9\n\t" op " %%zmm0, %%zmm10\n\t" op " %%zmm1, %%zmm11\n\t" \
  op " %%zmm0, %%zmm12\n\t" op " %%zmm1, %%zmm13\n\t" op " %%zmm0, %%zmm14\n\t" op " %%zmm1, %%zmm15\n\t"
#define ZK_EIGHT_Z_K(op)                                                                                 \
  op " %%zmm0, %%zmm8%{%%k1%}\n\t" op " %%zmm1, %%zmm9%{%%k1%}\n\t" op " %%zmm0, %%zmm10%{%%k1%}\n\t"      \
  op " %%zmm1, %%zmm11%{%%k1%}\n\t" op " %%zmm0, %%zmm12%{%%k1%}\n\t" op " %%zmm1, %%zmm13%{%%k1%}\n\t"    \
  op " %%zmm0, %%zmm14%{%%k1%}\n\t" op " %%zmm1, %%zmm15%{%%k1%}\n\t"
#define ZK_EIGHT_Z_LOAD(op)                                                                             \
  op " (%0), %%zmm8%{%%k1%}\n\t" op " 16(%0), %%zmm9%{%%k1%}\n\t" op " 32(%0), %%zmm10%{%%k1%}\n\t"        \
  op " 48(%0), %%zmm11%{%%k1%}\n\t" op " (%0), %%zmm12%{%%k1%}\n\t" op " 16(%0), %%zmm13%{%%k1%}\n\t"      \
  op " 32(%0), %%zmm14%{%%k1%}\n\t" op " 48(%0), %%zmm15%{%%k1%}\n\t"

#define ZK_Z_UNPACK ZK_EIGHT_Z("vunpcklps %%zmm1,")
#define ZK_Z_LANES ZK_EIGHT_Z("vshuff32x4 $0x44, %%zmm1,")
#define ZK_Z_PERMUTE ZK_EIGHT_Z("vpermps %%zmm1,")
#define ZK_Z_PERMUTE_BYTES ZK_EIGHT_Z("vpermb %%zmm1,")
#define ZK_Z_BLEND ZK_EIGHT_Z_K("vblendmps %%zmm1,")
#define ZK_Z_BROADCAST_MERGE ZK_EIGHT_Z_LOAD("vbroadcastf32x4")
#define ZK_Z_CONVERT ZK_EIGHT_Z("vcvtdq2ps")
#define ZK_Z_MUL ZK_EIGHT_Z("vmulps %%zmm1,")
#define ZK_Z_SHIFT ZK_EIGHT_Z("vpsrad $16,")

alignas(64) const float kLine[16] = {};

// Built for AVX-512 so that the mask register may be named.
#define ZK_MIX512(name, body)                                                                                 \
  __attribute__((target("avx512f,avx512bw,avx512vbmi"))) void name(benchmark::State& state) {                                                                        \
    if (!detectCpuFeatures().avx512Vbmi) return state.SkipWithError("needs AVX-512 VBMI");                    \
    asm volatile("vpxord %%zmm0, %%zmm0, %%zmm0\n\tvpxord %%zmm1, %%zmm1, %%zmm1\n\t"                          \
                 "movl $0x5555, %%eax\n\tkmovw %%eax, %%k1" ::: "eax", "xmm0", "xmm1", "k1");                  \
    for (auto _ : state)                                                                                      \
      asm volatile(body ::"r"(kLine) : "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", \
                   "memory");                                                                                 \
    state.SetItemsProcessed(state.iterations() * 16);                                                         \
  }                                                                                                           \
  BENCHMARK(name);

ZK_MIX512(zmmUnpackOnly, ZK_Z_UNPACK ZK_Z_UNPACK)
ZK_MIX512(zmmLanesOnly, ZK_Z_LANES ZK_Z_LANES)
ZK_MIX512(zmmPermuteOnly, ZK_Z_PERMUTE ZK_Z_PERMUTE)
ZK_MIX512(zmmPermuteBytesOnly, ZK_Z_PERMUTE_BYTES ZK_Z_PERMUTE_BYTES)
ZK_MIX512(zmmBlendOnly, ZK_Z_BLEND ZK_Z_BLEND)
ZK_MIX512(zmmBroadcastMergeOnly, ZK_Z_BROADCAST_MERGE ZK_Z_BROADCAST_MERGE)
ZK_MIX512(zmmConvertOnly, ZK_Z_CONVERT ZK_Z_CONVERT)
ZK_MIX512(zmmMulOnly, ZK_Z_MUL ZK_Z_MUL)
ZK_MIX512(zmmShiftOnly, ZK_Z_SHIFT ZK_Z_SHIFT)
ZK_MIX512(zmmUnpackWithLanes, ZK_Z_UNPACK ZK_Z_LANES)
ZK_MIX512(zmmUnpackWithBlend, ZK_Z_UNPACK ZK_Z_BLEND)
ZK_MIX512(zmmUnpackWithBroadcastMerge, ZK_Z_UNPACK ZK_Z_BROADCAST_MERGE)
ZK_MIX512(zmmPermuteWithBlend, ZK_Z_PERMUTE ZK_Z_BLEND)
ZK_MIX512(zmmPermuteBytesWithConvert, ZK_Z_PERMUTE_BYTES ZK_Z_CONVERT)
ZK_MIX512(zmmPermuteBytesWithShift, ZK_Z_PERMUTE_BYTES ZK_Z_SHIFT)
ZK_MIX512(zmmConvertWithMul, ZK_Z_CONVERT ZK_Z_MUL)
ZK_MIX512(zmmConvertWithShift, ZK_Z_CONVERT ZK_Z_SHIFT)

// ---- loop bodies: the vector work of one block of a conversion -----------

// The instructions of one block of a conversion loop, without its loads and
// stores, each reading only registers 0 and 1 so that blocks overlap as far
// as the units let them: the block rate is the most the loop can reach on
// this core however well memory keeps up. bytes_per_second is the traffic
// the block stands for (bytes read plus written), to set beside the
// same-traffic loop of simd_conversion_bench. Multiplies stand for the
// multiply-adds (the same units; a multiply-add would read its target).
#define ZK_BODY(name, body, bytes, isa, needs)                                                                \
  __attribute__((target(isa))) void name(benchmark::State& state) {                                          \
    if (!(needs)) return state.SkipWithError("needs the instructions of the body");                          \
    asm volatile("vpxor %%xmm0, %%xmm0, %%xmm0\n\tvpxor %%xmm1, %%xmm1, %%xmm1" ::: "xmm0", "xmm1");           \
    for (auto _ : state)                                                                                      \
      asm volatile(body ::: "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");            \
    state.SetItemsProcessed(state.iterations());                                                              \
    state.SetBytesProcessed(state.iterations() * (bytes));                                                    \
  }                                                                                                           \
  BENCHMARK(name);

// Four copies of op (three operands in AT&T order up to the target) into
// registers 8 to 11, or 12 to 15.
#define ZK_FOUR_LO(op) op "8\n\t" op "9\n\t" op "10\n\t" op "11\n\t"
#define ZK_FOUR_HI(op) op "12\n\t" op "13\n\t" op "14\n\t" op "15\n\t"

// float32 -> int8, 32 elements (160 bytes), rounding by the mode switch:
// 4 multiply-adds, 4 bounds, 4 conversions, 3 packs and a permute.
ZK_BODY(bodyQuantizeInt8Avx2,
        ZK_FOUR_LO("vmulps %%ymm1, %%ymm0, %%ymm") ZK_FOUR_HI("vminps %%ymm1, %%ymm0, %%ymm")
        ZK_FOUR_LO("vcvtps2dq %%ymm0, %%ymm")
        "vpackssdw %%ymm1, %%ymm0, %%ymm12\n\tvpackssdw %%ymm1, %%ymm0, %%ymm13\n\t"
        "vpacksswb %%ymm1, %%ymm0, %%ymm14\n\tvpermd %%ymm0, %%ymm1, %%ymm15\n\t",
        160, "avx2,fma", detectCpuFeatures().avx2)
// The same with the rounding instruction in place of the mode switch.
ZK_BODY(bodyQuantizeInt8Avx2Round,
        ZK_FOUR_LO("vmulps %%ymm1, %%ymm0, %%ymm") ZK_FOUR_HI("vroundps $9, %%ymm0, %%ymm")
        ZK_FOUR_LO("vminps %%ymm1, %%ymm0, %%ymm") ZK_FOUR_HI("vcvtps2dq %%ymm0, %%ymm")
        "vpackssdw %%ymm1, %%ymm0, %%ymm12\n\tvpackssdw %%ymm1, %%ymm0, %%ymm13\n\t"
        "vpacksswb %%ymm1, %%ymm0, %%ymm14\n\tvpermd %%ymm0, %%ymm1, %%ymm15\n\t",
        160, "avx2,fma", detectCpuFeatures().avx2)
// int8 -> float32, 32 elements (160 bytes): 4 widenings, 4 zero-point
// subtractions, 4 conversions, 4 multiplies.
ZK_BODY(bodyDequantizeInt8Avx2,
        ZK_FOUR_LO("vpmovsxbd %%xmm0, %%ymm") ZK_FOUR_HI("vpsubd %%ymm1, %%ymm0, %%ymm")
        ZK_FOUR_LO("vcvtdq2ps %%ymm0, %%ymm") ZK_FOUR_HI("vmulps %%ymm1, %%ymm0, %%ymm"),
        160, "avx2,fma", detectCpuFeatures().avx2)
// BInt16 -> float32 at 256 bits, 32 elements (192 bytes), by its groups of
// instructions: 2 dword permutes, a compare and an add (the correction), 2
// byte unpacks, 2 sign compares, 4 word unpacks, 4 conversions and 4
// multiplies.
#define ZK_BINT16_PERMUTES "vpermd %%ymm0, %%ymm1, %%ymm8\n\tvpermd %%ymm1, %%ymm0, %%ymm9\n\t"
#define ZK_BINT16_CORRECTION "vpcmpgtb %%ymm1, %%ymm0, %%ymm10\n\tvpaddb %%ymm1, %%ymm0, %%ymm11\n\t"
#define ZK_BINT16_BYTE_UNPACKS "vpunpcklbw %%ymm1, %%ymm0, %%ymm12\n\tvpunpckhbw %%ymm1, %%ymm0, %%ymm13\n\t"
#define ZK_BINT16_SIGNS "vpcmpgtw %%ymm1, %%ymm0, %%ymm14\n\tvpcmpgtw %%ymm0, %%ymm1, %%ymm15\n\t"
#define ZK_BINT16_WORD_UNPACKS                                                    \
  "vpunpcklwd %%ymm1, %%ymm0, %%ymm8\n\tvpunpckhwd %%ymm1, %%ymm0, %%ymm9\n\t" \
  "vpunpcklwd %%ymm0, %%ymm1, %%ymm10\n\tvpunpckhwd %%ymm0, %%ymm1, %%ymm11\n\t"
#define ZK_BINT16_FLOATS ZK_FOUR_HI("vcvtdq2ps %%ymm0, %%ymm") ZK_FOUR_LO("vmulps %%ymm1, %%ymm0, %%ymm")

ZK_BODY(bodyDequantizeBInt16Avx2,
        ZK_BINT16_PERMUTES ZK_BINT16_CORRECTION ZK_BINT16_BYTE_UNPACKS ZK_BINT16_SIGNS ZK_BINT16_WORD_UNPACKS
        ZK_BINT16_FLOATS,
        192, "avx2,fma", detectCpuFeatures().avx2)
// The same with the value put into the high half of each 32-bit group
// (v 2^16) and the scale divided by 2^16 beforehand: no sign compares.
ZK_BODY(bodyDequantizeBInt16Avx2Scaled,
        ZK_BINT16_PERMUTES ZK_BINT16_CORRECTION ZK_BINT16_BYTE_UNPACKS ZK_BINT16_WORD_UNPACKS ZK_BINT16_FLOATS,
        192, "avx2,fma", detectCpuFeatures().avx2)
// The scaled block split in two: its eight shuffles alone (the permutes
// and unpacks), and the other ten alone. When the two halves' times add up
// to the whole block's, they compete for the same units.
ZK_BODY(bodyBInt16Avx2ShufflesOnly, ZK_BINT16_PERMUTES ZK_BINT16_BYTE_UNPACKS ZK_BINT16_WORD_UNPACKS,
        192, "avx2,fma", detectCpuFeatures().avx2)
ZK_BODY(bodyBInt16Avx2WithoutShuffles, ZK_BINT16_CORRECTION ZK_BINT16_FLOATS,
        192, "avx2,fma", detectCpuFeatures().avx2)
// BInt16 -> float32 at 512 bits with VBMI, 64 elements (384 bytes): the
// correction (a byte subtraction; its mask costs one more), 4 byte
// permutes, 4 arithmetic shifts, 4 conversions, 4 multiplies.
ZK_BODY(bodyDequantizeBInt16Avx512Shift,
        "vpsubb %%zmm1, %%zmm0, %%zmm15\n\t"
        ZK_FOUR_LO("vpermb %%zmm1, %%zmm0, %%zmm") ZK_FOUR_HI("vpsrad $16, %%zmm0, %%zmm")
        ZK_FOUR_LO("vcvtdq2ps %%zmm0, %%zmm") ZK_FOUR_HI("vmulps %%zmm1, %%zmm0, %%zmm"),
        384, "avx512f,avx512bw,avx512vbmi", detectCpuFeatures().avx512Vbmi)
// The same with the scale divided by 2^16 beforehand: the permute zeroes
// the low half of each group under a mask (written here without it), and
// no shift follows.
ZK_BODY(bodyDequantizeBInt16Avx512Scaled,
        "vpsubb %%zmm1, %%zmm0, %%zmm15\n\t"
        ZK_FOUR_LO("vpermb %%zmm1, %%zmm0, %%zmm") ZK_FOUR_HI("vcvtdq2ps %%zmm0, %%zmm")
        ZK_FOUR_LO("vmulps %%zmm1, %%zmm0, %%zmm"),
        384, "avx512f,avx512bw,avx512vbmi", detectCpuFeatures().avx512Vbmi)

}  // namespace
