/*
 * Checks the scalar conversions between 32-bit floats and 16-bit halves, first against tables of
 * exact bit patterns and then against the processor's F16C instructions. The f16c helpers produce
 * the reference results, and haveF16C() has to be asked before they run, because the instructions
 * fault on a processor without them. Inputs for the bulk comparison come from
 * roundingNeighbourhoods(), a strided sweep of the 32-bit space and a seeded random set. Float
 * results are compared as bits, since NaN is unequal to itself and -0.0 equals +0.0.
 */
#include "base/fp16.h"

#include <gtest/gtest.h>
#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

using quenlark::convertFloat16ToFloat32;
using quenlark::convertFloat32ToFloat16;

namespace {

// The processor's own conversions, as the vector kernels use them.
__attribute__((target("f16c"))) void f16cToHalf(uint16_t* dst, const float* src, size_t count) {
  size_t i = 0;
  // Full groups of eight go through the 256-bit form; the loop after it converts the remaining 0
  // to 7 elements one by one, so nothing past count is read or written.
  for (; i + 8 <= count; i += 8) {
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), h);
  }
  for (; i < count; ++i)
    dst[i] = static_cast<uint16_t>(_mm_extract_epi16(_mm_cvtps_ph(_mm_set_ss(src[i]), _MM_FROUND_TO_NEAREST_INT), 0));
}

__attribute__((target("f16c"))) void f16cToFloat(float* dst, const uint16_t* src, size_t count) {
  size_t i = 0;
  for (; i + 8 <= count; i += 8)
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
  // The half is placed in the lowest lane of a zeroed register, so the other lanes convert zeros
  // and just the first result is taken.
  for (; i < count; ++i) dst[i] = _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(src[i])));
}

bool haveF16C() {
  // CPUID leaf 1 reports F16C in the third register, ECX. __get_cpuid returns 0 when the leaf is
  // not available, which counts here as no support.
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) != 0;
}

float f(uint32_t bits) { return std::bit_cast<float>(bits); }
uint32_t bits(float value) { return std::bit_cast<uint32_t>(value); }

uint16_t toHalf(float value) {
  // A filler that is not the expected result of a table row, so a conversion that wrote nothing
  // would fail.
  uint16_t h = 0xdead;
  convertFloat32ToFloat16(&h, &value, 1);
  return h;
}

uint32_t toFloatBits(uint16_t h) {
  float value = -1.0f;
  convertFloat16ToFloat32(&value, &h, 1);
  return bits(value);
}

// Compares our float-to-half conversion with F16C over a set of floats.
void expectHalfAsF16C(const std::vector<float>& floats) {
  std::vector<uint16_t> ours(floats.size()), theirs(floats.size());
  convertFloat32ToFloat16(ours.data(), floats.data(), static_cast<int>(floats.size()));
  f16cToHalf(theirs.data(), floats.data(), floats.size());
  size_t mismatches = 0;
  for (size_t i = 0; i < floats.size(); ++i) {
    // The increment sits behind the inequality, so each mismatch is counted but just the first ten
    // are printed. With millions of inputs, a systematic error would otherwise flood the output.
    if (ours[i] != theirs[i] && ++mismatches <= 10) {
      ADD_FAILURE() << std::hex << "float 0x" << bits(floats[i]) << ": ours 0x" << ours[i] << ", F16C 0x"
                    << theirs[i];
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(Fp16Test, FloatToHalfCases) {
  const struct {
    uint32_t in;
    uint16_t out;
    const char* what;
  } cases[] = {
      {0x3f800000, 0x3c00, "1.0"},
      {bits(-2.0f), 0xc000, "-2.0"},
      {bits(65504.0f), 0x7bff, "largest half"},
      {bits(65519.996f), 0x7bff, "just under the rounding point to infinity"},
      {bits(65520.0f), 0x7c00, "rounds up to infinity"},
      {bits(1e9f), 0x7c00, "far above the range"},
      {bits(65536.0f), 0x7c00, "the first exponent of the overflow branch"},
      {0x7f800000, 0x7c00, "+infinity"},
      {0xff800000, 0xfc00, "-infinity"},
      {bits(std::ldexp(1.0f, -24)), 0x0001, "smallest subnormal"},
      {bits(std::ldexp(1.0f, -25)), 0x0000, "tie between 0 and the smallest subnormal"},
      {bits(std::ldexp(1.0f, -25)) + 1, 0x0001, "just above that tie"},
      {bits(std::ldexp(3.0f, -25)), 0x0002, "tie between 1 and 2 subnormal units goes to even"},
      {bits(std::ldexp(5.0f, -25)), 0x0002, "tie between 2 and 3 subnormal units goes to even"},
      {bits(std::ldexp(1.0f, -26)), 0x0000, "below the smallest tie"},
      {bits(std::ldexp(1.0f, -14)), 0x0400, "smallest normal"},
      {bits(std::ldexp(1023.0f, -24)), 0x03ff, "largest subnormal"},
      {bits(std::ldexp(2047.0f, -25)), 0x0400, "rounds up from subnormal to normal"},
      {0x80000000, 0x8000, "-0.0"},
      {0x00000000, 0x0000, "+0.0"},
      {0x00000001, 0x0000, "float subnormal"},
      {0x80400000, 0x8000, "negative float subnormal"},
      {bits(1.0f + std::ldexp(1.0f, -11)), 0x3c00, "tie, last kept bit even"},
      {bits(1.0f + std::ldexp(3.0f, -11)), 0x3c02, "tie, last kept bit odd"},
      {bits(1.0f + std::ldexp(1.0f, -11)) + 1, 0x3c01, "just above a tie"},
      {bits(1.0f + std::ldexp(1.0f, -11)) - 1, 0x3c00, "just below a tie"},
      {0x7fc00000, 0x7e00, "quiet NaN"},
      {0xffc00000, 0xfe00, "negative quiet NaN"},
      {0x7f800001, 0x7e00, "signalling NaN with only low payload bits"},
      {0x7fa00000, 0x7f00, "signalling NaN keeps its high payload bits"},
      {0xff800001, 0xfe00, "negative signalling NaN"},
      {0x7fffffff, 0x7fff, "NaN with every payload bit"},
  };
  // Rounding is to nearest, ties to even. 65520 lies midway between 65504 (0x7bff) and 65536,
  // which a half cannot hold, so it becomes infinity. Near 1.0 halves are 2^-10 apart: 1 + 2^-11
  // is a tie between 0x3c00 and 0x3c01 and goes to the even 0x3c00, while 1 + 3 * 2^-11 lies
  // between 0x3c01 and 0x3c02 and goes up to 0x3c02.
  for (const auto& c : cases) {
    EXPECT_EQ(toHalf(f(c.in)), c.out) << c.what << std::hex << " (0x" << c.in << ")";
  }
}

TEST(Fp16Test, HalfToFloatCases) {
  const struct {
    uint16_t in;
    uint32_t out;
    const char* what;
  } cases[] = {
      {0x3c00, 0x3f800000, "1.0"},
      {0xc000, bits(-2.0f), "-2.0"},
      {0x7bff, bits(65504.0f), "largest half"},
      {0x7c00, 0x7f800000, "+infinity"},
      {0xfc00, 0xff800000, "-infinity"},
      {0x0400, bits(std::ldexp(1.0f, -14)), "smallest normal"},
      {0x03ff, bits(std::ldexp(1023.0f, -24)), "largest subnormal"},
      {0x0001, bits(std::ldexp(1.0f, -24)), "smallest subnormal"},
      {0x8001, bits(-std::ldexp(1.0f, -24)), "negative smallest subnormal"},
      {0x0200, bits(std::ldexp(1.0f, -15)), "subnormal with only its top bit"},
      {0x0000, 0x00000000, "+0.0"},
      {0x8000, 0x80000000, "-0.0"},
      {0x7e00, 0x7fc00000, "quiet NaN"},
      {0xfe00, 0xffc00000, "negative quiet NaN"},
      {0x7fff, 0x7fffe000, "NaN with every payload bit"},
  };
  // This direction is exact, because a float can hold each half value. Subnormal halves become
  // normal floats: 0x0200 is 512 units of 2^-24, which is 2^-15, so the conversion has to
  // renormalize the mantissa and cannot just shift it.
  for (const auto& c : cases) {
    EXPECT_EQ(toFloatBits(c.in), c.out) << c.what << std::hex << " (0x" << c.in << ")";
  }
}

// A signalling NaN half is quieted (the highest mantissa bit set), as F16C
// does, instead of only moving its mantissa up: the vector kernels and the
// scalar remainder must give the same word. The plain move would give the
// second column.
TEST(Fp16Test, SignallingNaNHalvesAreQuietedAsF16CDoes) {
  const struct {
    uint16_t in;
    uint32_t plain_move;
    uint32_t quieted;
  } cases[] = {
      {0x7c01, 0x7f802000, 0x7fc02000},
      {0x7d00, 0x7fa00000, 0x7fe00000},
      {0x7dff, 0x7fbfe000, 0x7fffe000},
      {0xfc01, 0xff802000, 0xffc02000},
  };
  // For 0x7c01 the mantissa 1 moves up 13 bits to 0x2000, giving 0x7f802000; setting the quiet bit
  // 0x00400000 then gives 0x7fc02000.
  for (const auto& c : cases) {
    const uint32_t ours = toFloatBits(c.in);
    EXPECT_EQ(ours, c.quieted) << std::hex << c.in;
    EXPECT_NE(ours, c.plain_move);
    EXPECT_TRUE(std::isnan(f(ours)));
    // The table is checked on any processor, and the hardware comparison is added where it can
    // run.
    if (haveF16C()) {
      float theirs;
      f16cToFloat(&theirs, &c.in, 1);
      EXPECT_EQ(ours, bits(theirs)) << std::hex << c.in;
    }
  }
}

TEST(Fp16Test, EveryHalfConvertsAsF16CDoesAndBack) {
  if (!haveF16C()) GTEST_SKIP() << "no F16C on this processor";
  std::vector<uint16_t> halves(65536);
  // The counter is wider than the halves it produces, as a 16-bit one would wrap to 0 and never
  // reach 65536.
  for (uint32_t h = 0; h < 65536; ++h) halves[h] = static_cast<uint16_t>(h);
  std::vector<float> ours(65536), theirs(65536);
  convertFloat16ToFloat32(ours.data(), halves.data(), 65536);
  f16cToFloat(theirs.data(), halves.data(), 65536);
  std::vector<uint16_t> back(65536);
  convertFloat32ToFloat16(back.data(), ours.data(), 65536);
  for (uint32_t h = 0; h < 65536; ++h) {
    ASSERT_EQ(bits(ours[h]), bits(theirs[h])) << std::hex << "half 0x" << h;
    // A NaN has all five exponent bits set and a nonzero mantissa; a zero mantissa there means
    // infinity. Or-ing in 0x200 sets the quiet bit of a half, so 0x7c01 is expected back as
    // 0x7e01.
    const bool nan = (h & 0x7c00) == 0x7c00 && (h & 0x3ff) != 0;
    // Finite halves and infinities come back unchanged; a NaN comes back
    // quieted.
    ASSERT_EQ(back[h], nan ? (h | 0x200) : h) << std::hex << "half 0x" << h;
  }
}

// Floats near every rounding decision: for each exponent, the kept bits
// with the dropped bits just below, at and just above half a unit, plus
// zero and all ones.
std::vector<float> roundingNeighbourhoods() {
  std::vector<float> out;
  for (uint32_t sign : {0u, 0x80000000u}) {
    for (uint32_t exp = 0; exp < 256; ++exp) {
      // Dropped bits of the 24-bit significand for this exponent: 13 for
      // normal halves, more where the half is subnormal.
      const int dropped = std::clamp(13 + (113 - static_cast<int>(exp)), 13, 23);
      // Exponent field 113 is 2^-14, the smallest normal half, so 13 bits are dropped, half a unit
      // is 4096 and 1024 kept patterns remain. At 112 it is 14 bits, 8192 and 512. From 103
      // downwards the count stays at 23, with a single kept pattern; at 102 the low values 0 and 1
      // then give exactly 2^-25 and the float just above that tie.
      const uint32_t half_unit = 1u << (dropped - 1);
      const uint32_t kept_count = 1u << (23 - dropped);
      for (uint32_t kept = 0; kept < kept_count; ++kept) {
        for (uint32_t low : {0u, 1u, half_unit - 1, half_unit, half_unit + 1, (half_unit << 1) - 1}) {
          const uint32_t significand = ((kept << dropped) | low) & 0x007fffffu;
          out.push_back(f(sign | (exp << 23) | significand));
        }
      }
    }
  }
  return out;
}

TEST(Fp16Test, FloatsOfEveryClassConvertAsF16CDoes) {
  if (!haveF16C()) GTEST_SKIP() << "no F16C on this processor";
  expectHalfAsF16C(roundingNeighbourhoods());

  // A sweep across the whole 32-bit space with an odd stride, so every
  // exponent and many low-bit patterns come up.
  std::vector<float> sweep;
  sweep.reserve((1ull << 32) / 257 + 1);
  // The counter is 64 bits wide so that it can pass 2^32 and end the loop. 257 divides 2^32 - 1
  // exactly, 16711935 times, so the sweep includes both 0 and 0xffffffff, and its 16711936 values
  // match the reserved size.
  for (uint64_t b = 0; b < (1ull << 32); b += 257) sweep.push_back(f(static_cast<uint32_t>(b)));
  expectHalfAsF16C(sweep);

  // The fixed seed makes a failure repeatable. Each 32-bit output is used directly as a bit
  // pattern, so NaNs, infinities and subnormals turn up too.
  std::mt19937 engine(12345);
  std::vector<float> random(1 << 20);
  for (float& v : random) v = f(engine());
  expectHalfAsF16C(random);
}

// The conversions work on bit patterns, so the rounding mode and the
// flush-to-zero settings of the processor do not change a result.
TEST(Fp16Test, ResultsIgnoreTheFloatingPointMode) {
  // The reference is the same conversion under the starting mode, not F16C, so this test also runs
  // on processors without those instructions.
  const std::vector<float> floats = roundingNeighbourhoods();
  std::vector<uint16_t> halves(65536);
  for (uint32_t h = 0; h < 65536; ++h) halves[h] = static_cast<uint16_t>(h);
  std::vector<uint16_t> ref_h(floats.size()), mode_h(floats.size());
  std::vector<float> ref_f(65536), mode_f(65536);
  convertFloat32ToFloat16(ref_h.data(), floats.data(), static_cast<int>(floats.size()));
  convertFloat16ToFloat32(ref_f.data(), halves.data(), 65536);

  // Both settings are saved before they are touched and put back right after the conversions,
  // ahead of the assertions, so that a failing check cannot leave the changed mode to later tests.
  const unsigned saved_csr = _mm_getcsr();
  const int saved_round = std::fegetround();
  std::fesetround(FE_TOWARDZERO);
  _mm_setcsr(saved_csr | 0x8040);  // flush to zero, denormals are zero
  convertFloat32ToFloat16(mode_h.data(), floats.data(), static_cast<int>(floats.size()));
  convertFloat16ToFloat32(mode_f.data(), halves.data(), 65536);
  _mm_setcsr(saved_csr);
  std::fesetround(saved_round);

  EXPECT_EQ(mode_h, ref_h);
  for (uint32_t h = 0; h < 65536; ++h) ASSERT_EQ(bits(mode_f[h]), bits(ref_f[h])) << std::hex << h;
}

TEST(Fp16Test, CountsBelowOneWriteNothingAndOrderIsKept) {
  const float src[3] = {1.0f, -2.0f, 0.5f};
  const uint16_t hsrc[3] = {0x3c00, 0xc000, 0x3800};
  // A negative count has to act like zero; treated as an unsigned size it would run far beyond the
  // arrays.
  for (const int count : {0, -1, -100}) {
    uint16_t h[3] = {0xaaaa, 0xaaaa, 0xaaaa};
    float fl[3] = {7.0f, 7.0f, 7.0f};
    convertFloat32ToFloat16(h, src, count);
    convertFloat16ToFloat32(fl, hsrc, count);
    EXPECT_EQ(h[0], 0xaaaa);
    EXPECT_EQ(fl[0], 7.0f);
  }
  uint16_t h[3] = {0xaaaa, 0xaaaa, 0xaaaa};
  // Converting two of three elements leaves the third at its filler, which shows that the write
  // stops at count.
  convertFloat32ToFloat16(h, src, 2);
  EXPECT_EQ(h[0], 0x3c00);
  EXPECT_EQ(h[1], 0xc000);
  EXPECT_EQ(h[2], 0xaaaa);
  float fl[3] = {7.0f, 7.0f, 7.0f};
  convertFloat16ToFloat32(fl, hsrc, 3);
  EXPECT_EQ(fl[0], 1.0f);
  EXPECT_EQ(fl[1], -2.0f);
  EXPECT_EQ(fl[2], 0.5f);
}

}  // namespace
