// Throughput of the 256- and 512-bit instructions the conversion loops are
// made of, alone and in pairs, to see which of them compete for the same
// execution units; and the vector work of whole loop blocks (the `body`
// rows at the end; those of the 17-channel transposes also with the
// block's loads and stores on buffers in the first-level cache, the
// `...Memory` rows). Each iteration issues 16 independent instructions (no
// result feeds another), so the rate is bound by issue, not by latency.
// items_per_second counts instructions (blocks in the body rows).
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
// (The first seven of each eight stand alone where a block has 15.)
#define ZK_SEVEN_Z(op)                                                                                   \
  op " %%zmm0, %%zmm8\n\t" op " %%zmm1, %%zmm9\n\t" op " %%zmm0, %%zmm10\n\t" op " %%zmm1, %%zmm11\n\t" \
  op " %%zmm0, %%zmm12\n\t" op " %%zmm1, %%zmm13\n\t" op " %%zmm0, %%zmm14\n\t"
#define ZK_EIGHT_Z(op) ZK_SEVEN_Z(op) op " %%zmm1, %%zmm15\n\t"
#define ZK_SEVEN_Z_K(op)                                                                                 \
  op " %%zmm0, %%zmm8%{%%k1%}\n\t" op " %%zmm1, %%zmm9%{%%k1%}\n\t" op " %%zmm0, %%zmm10%{%%k1%}\n\t"      \
  op " %%zmm1, %%zmm11%{%%k1%}\n\t" op " %%zmm0, %%zmm12%{%%k1%}\n\t" op " %%zmm1, %%zmm13%{%%k1%}\n\t"    \
  op " %%zmm0, %%zmm14%{%%k1%}\n\t"
#define ZK_EIGHT_Z_K(op) ZK_SEVEN_Z_K(op) op " %%zmm1, %%zmm15%{%%k1%}\n\t"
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
// A body may name %0, the 17 planes of the first-level image of
// simd_conversion_bench (128 pixels: 512 bytes apart), and %1, 16 packed
// pixels of 17 channels: the buffers of the rows that add a block's loads
// and stores, in the first-level cache. Each starts a page: the 256-bit
// interleave's block of eight packed pixels, when it straddled two pages,
// ran at 85 GB/s instead of 138 (a store split across pages costs some 5
// ns), a cost the kernel pays about once per 4 KiB of output.
// setup runs once before timing.
alignas(4096) float bodyPlanes[17 * 128];
alignas(4096) float bodyPixels[16 * 17];

#define ZK_BODY_SET(name, setup, body, bytes, isa, needs)                                                     \
  __attribute__((target(isa))) void name(benchmark::State& state) {                                          \
    if (!(needs)) return state.SkipWithError("needs the instructions of the body");                          \
    asm volatile("vpxor %%xmm0, %%xmm0, %%xmm0\n\tvpxor %%xmm1, %%xmm1, %%xmm1" ::: "xmm0", "xmm1");           \
    setup;                                                                                                    \
    for (auto _ : state)                                                                                      \
      asm volatile(body ::"r"(bodyPlanes), "r"(bodyPixels)                                                    \
                   : "eax", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "memory");  \
    state.SetItemsProcessed(state.iterations());                                                              \
    state.SetBytesProcessed(state.iterations() * (bytes));                                                    \
  }                                                                                                           \
  BENCHMARK(name);
#define ZK_BODY(name, body, bytes, isa, needs) ZK_BODY_SET(name, , body, bytes, isa, needs)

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

// ---- the 17-channel float32 transposes ---------------------------------------

// Eight pixels of 17 channels at 256 bits (interleavePixels,
// deinterleavePixels8), 1088 bytes read and written. Either way the
// compiled block has 16 16-byte loads, 16 lane inserts from memory
// (vinsertf128, a load and a lane move), 32 in-lane shuffles (4 x 4
// transposes within the lanes: 16 unpacks, 16 vshufps), 16 256-bit stores
// and the 17th channel as 8 scalar loads and 8 scalar stores: per pixel 4
// loads, 2 inserts, 4 shuffles, 2 stores and a scalar move. Besides, the
// compiler reloads plane offsets it has no registers for: 13 scalar loads
// per block interleaving, 7 deinterleaving (not in the bodies).
#define ZK_Y_TRANSPOSE_LANES                                                      \
  "vunpcklps %%ymm1, %%ymm0, %%ymm12\n\tvunpckhps %%ymm1, %%ymm0, %%ymm13\n\t" \
  "vunpcklps %%ymm0, %%ymm1, %%ymm14\n\tvunpckhps %%ymm0, %%ymm1, %%ymm15\n\t" \
  ZK_FOUR_HI("vshufps $0x44, %%ymm1, %%ymm0, %%ymm")
#define ZK_Y_INSERTS ZK_FOUR_LO("vinsertf128 $1, %%xmm1, %%ymm0, %%ymm")

// The work in registers: the shuffles, and the inserts from a register.
ZK_BODY(bodyTranspose17Avx2,
        ZK_Y_INSERTS ZK_Y_TRANSPOSE_LANES ZK_Y_INSERTS ZK_Y_TRANSPOSE_LANES ZK_Y_INSERTS ZK_Y_TRANSPOSE_LANES
        ZK_Y_INSERTS ZK_Y_TRANSPOSE_LANES,
        1088, "avx2,fma", detectCpuFeatures().avx2)

// Plane k at pixel j, and channel k of packed pixel j, in the buffers.
#define ZK_PLANE(k, j) "(" #k ")*512+(" #j ")*4(%0)"
#define ZK_PIXEL(j, k) "(" #j ")*68+(" #k ")*4(%1)"
// Register r from two 16-byte pieces, as loadLanes builds it.
#define ZK_Y_LANES(r, lo, hi) "vmovups " lo ", %%xmm" #r "\n\tvinsertf128 $1, " hi ", %%ymm" #r ", %%ymm" #r "\n\t"
#define ZK_Y_STORE(at) "vmovups %%ymm0, " at "\n\t"
#define ZK_MOVE(from, to) "movl " from ", %%eax\n\tmovl %%eax, " to "\n\t"
#define ZK_0_TO_7(f) f(0) f(1) f(2) f(3) f(4) f(5) f(6) f(7)

// Interleaving: planes k0 + i and k0 + 4 + i from pixel j0, transposed into
// channels k0 on of pixels j0 to j0 + 3 (the shuffles as above, reading
// registers 0 and 1).
#define ZK_Y_INTERLEAVE_QUARTER(k0, j0)                                                                        \
  ZK_Y_LANES(8, ZK_PLANE(k0, j0), ZK_PLANE(k0 + 4, j0)) ZK_Y_LANES(9, ZK_PLANE(k0 + 1, j0), ZK_PLANE(k0 + 5, j0)) \
  ZK_Y_LANES(10, ZK_PLANE(k0 + 2, j0), ZK_PLANE(k0 + 6, j0))                                                     \
  ZK_Y_LANES(11, ZK_PLANE(k0 + 3, j0), ZK_PLANE(k0 + 7, j0)) ZK_Y_TRANSPOSE_LANES                               \
  ZK_Y_STORE(ZK_PIXEL(j0, k0)) ZK_Y_STORE(ZK_PIXEL(j0 + 1, k0)) ZK_Y_STORE(ZK_PIXEL(j0 + 2, k0))                \
  ZK_Y_STORE(ZK_PIXEL(j0 + 3, k0))
#define ZK_Y_LAST_TO_PIXEL(j) ZK_MOVE(ZK_PLANE(16, j), ZK_PIXEL(j, 16))
ZK_BODY(bodyInterleave17Avx2Memory,
        ZK_Y_INTERLEAVE_QUARTER(0, 0) ZK_Y_INTERLEAVE_QUARTER(0, 4) ZK_Y_INTERLEAVE_QUARTER(8, 0)
        ZK_Y_INTERLEAVE_QUARTER(8, 4) ZK_0_TO_7(ZK_Y_LAST_TO_PIXEL),
        1088, "avx2,fma", detectCpuFeatures().avx2)

// Deinterleaving: channels k0 to k0 + 3 of pixels j and j + 4, transposed
// into planes k0 to k0 + 3.
#define ZK_Y_DEINTERLEAVE_QUARTER(k0)                                                                      \
  ZK_Y_LANES(8, ZK_PIXEL(0, k0), ZK_PIXEL(4, k0)) ZK_Y_LANES(9, ZK_PIXEL(1, k0), ZK_PIXEL(5, k0))             \
  ZK_Y_LANES(10, ZK_PIXEL(2, k0), ZK_PIXEL(6, k0)) ZK_Y_LANES(11, ZK_PIXEL(3, k0), ZK_PIXEL(7, k0))           \
  ZK_Y_TRANSPOSE_LANES ZK_Y_STORE(ZK_PLANE(k0, 0)) ZK_Y_STORE(ZK_PLANE(k0 + 1, 0)) ZK_Y_STORE(ZK_PLANE(k0 + 2, 0)) \
  ZK_Y_STORE(ZK_PLANE(k0 + 3, 0))
#define ZK_Y_LAST_TO_PLANE(j) ZK_MOVE(ZK_PIXEL(j, 16), ZK_PLANE(16, j))
ZK_BODY(bodyDeinterleave17Avx2Memory,
        ZK_Y_DEINTERLEAVE_QUARTER(0) ZK_Y_DEINTERLEAVE_QUARTER(4) ZK_Y_DEINTERLEAVE_QUARTER(8)
        ZK_Y_DEINTERLEAVE_QUARTER(12) ZK_0_TO_7(ZK_Y_LAST_TO_PLANE),
        1088, "avx2,fma", detectCpuFeatures().avx2)

// Sixteen pixels at 512 bits, 2176 bytes. Both ways the 16 x 16 transpose
// (transpose16x16): 32 in-lane shuffles (16 unpacks, 16 vshufps) and 32
// lane shuffles (vshuff32x4), on two of the four vector units.
// Interleaving (interleave16Pixels17) adds 15 two-register permutes
// (vpermt2ps) and an alignment (valignd), lane-crossing both, and 16
// merges under a mask (the 17th channel): 48 lane-crossing and 48 in-lane
// instructions, 17 loads (the compiler folds some into the unpacks and
// loads 11 planes twice: 28 load operations), 17 aligned stores, and 10
// mask moves from a general register (16 masks, 7 mask registers). Per
// pixel 3 lane-crossing, 3 in-lane, 1 load and 1 store.
// Deinterleaving (deinterleave16Pixels17) adds 15 alignments and a tree of
// 15 merges: 47 lane-crossing, 47 in-lane, 17 loads and 17 stores (plus a
// spilled register's store and load, and 7 reloaded plane offsets).
#define ZK_Z_SHUFFLE ZK_EIGHT_Z("vshufps $0x44, %%zmm1,")
#define ZK_Z_TRANSPOSE16 ZK_Z_UNPACK ZK_Z_UNPACK ZK_Z_SHUFFLE ZK_Z_SHUFFLE ZK_Z_LANES ZK_Z_LANES ZK_Z_LANES ZK_Z_LANES
// The two-register permute reads its target (the first table), as the
// merges do: each chain is one instruction a block long.
#define ZK_Z_INTERLEAVE_JOINS ZK_EIGHT_Z("vpermt2ps %%zmm1,") ZK_SEVEN_Z("vpermt2ps %%zmm1,") \
  "valignd $1, %%zmm1, %%zmm0, %%zmm15\n\t"
#define ZK_Z_MERGES ZK_EIGHT_Z_K("vmovaps") ZK_SEVEN_Z_K("vmovaps")
#define ZK_Z_ALIGNS ZK_EIGHT_Z("valignd $1, %%zmm1,") ZK_SEVEN_Z("valignd $1, %%zmm1,")
#define ZK_SET_K1 asm volatile("movl $0x5555, %%eax\n\tkmovw %%eax, %%k1" ::: "eax", "k1")
#define ZK_AVX512 "avx512f,avx512bw,avx512dq,avx512vl"

#define ZK_Z_LAST_MERGE "vmovaps %%zmm0, %%zmm8%{%%k1%}\n\t"

ZK_BODY_SET(bodyInterleave17Avx512, ZK_SET_K1, ZK_Z_TRANSPOSE16 ZK_Z_INTERLEAVE_JOINS ZK_Z_MERGES ZK_Z_LAST_MERGE,
            2176, ZK_AVX512, detectCpuFeatures().avx512)
ZK_BODY_SET(bodyDeinterleave17Avx512, ZK_SET_K1, ZK_Z_ALIGNS ZK_Z_TRANSPOSE16 ZK_Z_MERGES,
            2176, ZK_AVX512, detectCpuFeatures().avx512)

// With the 17 loads and 17 stores, each a whole vector.
#define ZK_Z_LOAD(at) "vmovups " at ", %%zmm8\n\t"
#define ZK_Z_PLANE_LOAD(k) ZK_Z_LOAD(ZK_PLANE(k, 0))
#define ZK_Z_PIXELS_LOAD(v) ZK_Z_LOAD("(" #v ")*64(%1)")
#define ZK_Z_PIXELS_STORE(v) "vmovaps %%zmm0, (" #v ")*64(%1)\n\t"
#define ZK_Z_PLANE_STORE(k) "vmovups %%zmm0, " ZK_PLANE(k, 0) "\n\t"
#define ZK_8_TO_16(f) f(8) f(9) f(10) f(11) f(12) f(13) f(14) f(15) f(16)
ZK_BODY_SET(bodyInterleave17Avx512Memory, ZK_SET_K1,
            ZK_0_TO_7(ZK_Z_PLANE_LOAD) ZK_8_TO_16(ZK_Z_PLANE_LOAD) ZK_Z_TRANSPOSE16 ZK_Z_INTERLEAVE_JOINS ZK_Z_MERGES
            ZK_Z_LAST_MERGE ZK_0_TO_7(ZK_Z_PIXELS_STORE) ZK_8_TO_16(ZK_Z_PIXELS_STORE),
            2176, ZK_AVX512, detectCpuFeatures().avx512)
ZK_BODY_SET(bodyDeinterleave17Avx512Memory, ZK_SET_K1,
            ZK_0_TO_7(ZK_Z_PIXELS_LOAD) ZK_8_TO_16(ZK_Z_PIXELS_LOAD) ZK_Z_ALIGNS ZK_Z_TRANSPOSE16 ZK_Z_MERGES
            ZK_0_TO_7(ZK_Z_PLANE_STORE) ZK_8_TO_16(ZK_Z_PLANE_STORE),
            2176, ZK_AVX512, detectCpuFeatures().avx512)

}  // namespace
