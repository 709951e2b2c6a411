#include "exp_runs.h"

#include <immintrin.h>

#include <cmath>
#include <cstdint>

// GCC 12's AVX-512 headers fill don't-care operands from deliberately
// uninitialised variables (its bug 105593) and warn about them at every
// inlined use; nothing here reads anything uninitialised.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace quenlark::kestrel::detail {

namespace {

#define KESTREL_AVX2_FMA __attribute__((target("avx2,fma")))
#define KESTREL_INLINE_AVX2_FMA inline __attribute__((always_inline, target("avx2,fma")))

// exp in double precision for x from -104 to 89 (the floats whose exp is
// a normal float): x = (4 q + j) ln2 / 4 + r with |r| <= ln2 / 8, so that
// exp(x) = 2^q 2^(j/4) exp(r); exp(r) by a polynomial of degree 5 (its
// Chebyshev interpolant, relative error below 2^-35), 2^(j/4) from a table
// of four, 2^q put straight into the exponent. Accurate to about 2^-35,
// some 2^11 times finer than one unit in the last place of a float.
KESTREL_INLINE_AVX2_FMA __m256d exp4(__m256d x) {
  const __m256d k = _mm256_round_pd(_mm256_mul_pd(x, _mm256_set1_pd(5.770780163555854)),
                                    _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256d r = _mm256_fnmadd_pd(k, _mm256_set1_pd(0.17328679513998632), x);
  __m256d p = _mm256_set1_pd(0x1.1123d0e53a0c3p-7);
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(0x1.55762323cfbe5p-5));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(0x1.5555547d0ba51p-3));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(0x1.fffffd0b7359dp-2));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(0x1.0000000002e3dp+0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(0x1.000000001431cp+0));
  // k + 1.5 * 2^52 holds k in the low bits of its mantissa: j = k & 3
  // picks the table entry (as the two 32-bit halves 2 j and 2 j + 1), and
  // k & ~3 shifted up by 50 adds q = k >> 2 to the exponent (a negative k
  // wraps, as it should).
  const __m256i bits = _mm256_castpd_si256(_mm256_add_pd(k, _mm256_set1_pd(6755399441055744.0)));
  const __m256i twice = _mm256_slli_epi64(_mm256_and_si256(bits, _mm256_set1_epi64x(3)), 1);
  const __m256i index = _mm256_or_si256(_mm256_or_si256(twice, _mm256_slli_epi64(twice, 32)),
                                        _mm256_set1_epi64x(int64_t{1} << 32));
  const __m256d table = _mm256_setr_pd(1.0, 1.189207115002721, 1.4142135623730951, 1.681792830507429);
  const __m256d scale = _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(table), index));
  const __m256i q = _mm256_slli_epi64(_mm256_andnot_si256(_mm256_set1_epi64x(3), bits), 50);
  return _mm256_castsi256_pd(_mm256_add_epi64(_mm256_castpd_si256(_mm256_mul_pd(p, scale)), q));
}

// Lanes of a double whose rounding to float is a close call: the 29
// mantissa bits a float drops lie within 2^21 of half their range, i.e.
// within 2^-32 to 2^-31 (relative) of a midpoint between two floats. The
// double here is within 2^-35 of the true value, and the C library's own
// value before its rounding, within 2^-33 (its single-precision exp is
// accurate to 0.502 units in the last place); outside the close calls
// both therefore round to the same float.
KESTREL_INLINE_AVX2_FMA __m256i closeCalls(__m256d y) {
  const __m256i dropped = _mm256_and_si256(_mm256_castpd_si256(y), _mm256_set1_epi64x((int64_t{1} << 29) - 1));
  const __m256i offset = _mm256_sub_epi64(dropped, _mm256_set1_epi64x(int64_t{1} << 28));
  const __m256i limit = _mm256_set1_epi64x(int64_t{1} << 21);
  // |offset| < limit
  return _mm256_and_si256(_mm256_cmpgt_epi64(limit, offset), _mm256_cmpgt_epi64(offset, _mm256_sub_epi64(_mm256_setzero_si256(), limit)));
}

// exp of eight floats. The double result rounds to the float std::exp
// gives unless that rounding is a close call (above): the library's own
// result lies closer than that to the true value. Lanes with a close call,
// and lanes whose result is subnormal, infinite or NaN, are marked in
// *unsure for std::exp itself; inputs at or below -104 give +0, as std::exp
// does.
KESTREL_INLINE_AVX2_FMA __m256 exp8(__m256 v, int* unsure) {
  const __m256d low = exp4(_mm256_cvtps_pd(_mm256_castps256_ps128(v)));
  const __m256d high = exp4(_mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
  const __m256 result = _mm256_set_m128(_mm256_cvtpd_ps(high), _mm256_cvtpd_ps(low));
  // One bit per double lane, low half first.
  const int close = _mm256_movemask_pd(_mm256_castsi256_pd(closeCalls(low))) |
                    (_mm256_movemask_pd(_mm256_castsi256_pd(closeCalls(high))) << 4);
  const __m256 zero = _mm256_cmp_ps(v, _mm256_set1_ps(-104.0f), _CMP_LE_OQ);
  // Normal results need v in [-87, 88.5]; the comparisons are false for NaN.
  const __m256 normal = _mm256_and_ps(_mm256_cmp_ps(v, _mm256_set1_ps(-87.0f), _CMP_GE_OQ),
                                      _mm256_cmp_ps(v, _mm256_set1_ps(88.5f), _CMP_LE_OQ));
  *unsure = (close | ~_mm256_movemask_ps(_mm256_or_ps(zero, normal))) & ~_mm256_movemask_ps(zero) & 0xFF;
  return _mm256_andnot_ps(zero, result);
}

// The unsure lanes are redone after each stretch of vectors, so that the
// vector loop itself makes no calls.
template <bool kEach>
KESTREL_AVX2_FMA void expRunAvx2(float* out, const float* x, const float* shift, float one, int64_t count) {
  constexpr int64_t kStretch = 1024;
  int64_t i = 0;
  while (i + 8 <= count) {
    const int64_t end = i + kStretch < count ? i + kStretch : count;
    int64_t unsureAt[kStretch / 8];
    int unsureLanes[kStretch / 8];
    int unsureCount = 0;
    for (; i + 8 <= end; i += 8) {
      const __m256 s = kEach ? _mm256_loadu_ps(shift + i) : _mm256_set1_ps(one);
      int unsure = 0;
      _mm256_storeu_ps(out + i, exp8(_mm256_sub_ps(_mm256_loadu_ps(x + i), s), &unsure));
      unsureAt[unsureCount] = i;
      unsureLanes[unsureCount] = unsure;
      unsureCount += unsure != 0;
    }
    for (int u = 0; u < unsureCount; ++u)
      for (int lanes = unsureLanes[u]; lanes != 0; lanes &= lanes - 1) {
        const int64_t at = unsureAt[u] + __builtin_ctz(static_cast<unsigned>(lanes));
        out[at] = std::exp(x[at] - (kEach ? shift[at] : one));
      }
  }
  for (; i < count; ++i) out[i] = std::exp(x[i] - (kEach ? shift[i] : one));
}

// The same at 512 bits, sixteen floats a step: every double is computed by
// the same operations as in exp4, so every float is the same.
#define KESTREL_AVX512 __attribute__((target("avx2,fma,avx512f")))
#define KESTREL_INLINE_AVX512 inline __attribute__((always_inline, target("avx2,fma,avx512f")))

KESTREL_INLINE_AVX512 __m512d exp8(__m512d x) {
  const __m512d k = _mm512_roundscale_pd(_mm512_mul_pd(x, _mm512_set1_pd(5.770780163555854)),
                                         _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m512d r = _mm512_fnmadd_pd(k, _mm512_set1_pd(0.17328679513998632), x);
  __m512d p = _mm512_set1_pd(0x1.1123d0e53a0c3p-7);
  p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(0x1.55762323cfbe5p-5));
  p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(0x1.5555547d0ba51p-3));
  p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(0x1.fffffd0b7359dp-2));
  p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(0x1.0000000002e3dp+0));
  p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(0x1.000000001431cp+0));
  const __m512i bits = _mm512_castpd_si512(_mm512_add_pd(k, _mm512_set1_pd(6755399441055744.0)));
  const __m512i twice = _mm512_slli_epi64(_mm512_and_si512(bits, _mm512_set1_epi64(3)), 1);
  const __m512i index = _mm512_or_si512(_mm512_or_si512(twice, _mm512_slli_epi64(twice, 32)),
                                        _mm512_set1_epi64(int64_t{1} << 32));
  const __m512d table = _mm512_setr_pd(1.0, 1.189207115002721, 1.4142135623730951, 1.681792830507429, 1.0,
                                       1.189207115002721, 1.4142135623730951, 1.681792830507429);
  const __m512d scale = _mm512_castsi512_pd(_mm512_permutexvar_epi32(index, _mm512_castpd_si512(table)));
  const __m512i q = _mm512_slli_epi64(_mm512_andnot_si512(_mm512_set1_epi64(3), bits), 50);
  return _mm512_castsi512_pd(_mm512_add_epi64(_mm512_castpd_si512(_mm512_mul_pd(p, scale)), q));
}

KESTREL_INLINE_AVX512 __mmask8 closeCalls(__m512d y) {
  const __m512i dropped = _mm512_and_si512(_mm512_castpd_si512(y), _mm512_set1_epi64((int64_t{1} << 29) - 1));
  const __m512i offset = _mm512_sub_epi64(dropped, _mm512_set1_epi64(int64_t{1} << 28));
  const __m512i limit = _mm512_set1_epi64(int64_t{1} << 21);
  return _mm512_cmpgt_epi64_mask(limit, offset) &
         _mm512_cmpgt_epi64_mask(offset, _mm512_sub_epi64(_mm512_setzero_si512(), limit));
}

KESTREL_INLINE_AVX512 __m512 exp16(__m512 v, int* unsure) {
  const __m512d low = exp8(_mm512_cvtps_pd(_mm512_castps512_ps256(v)));
  const __m512d high =
      exp8(_mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1))));
  const __m512 result = _mm512_castpd_ps(_mm512_insertf64x4(
      _mm512_castps_pd(_mm512_castps256_ps512(_mm512_cvtpd_ps(low))), _mm256_castps_pd(_mm512_cvtpd_ps(high)), 1));
  const int close = static_cast<int>(closeCalls(low)) | (static_cast<int>(closeCalls(high)) << 8);
  const __mmask16 zero = _mm512_cmp_ps_mask(v, _mm512_set1_ps(-104.0f), _CMP_LE_OQ);
  const __mmask16 normal = _mm512_cmp_ps_mask(v, _mm512_set1_ps(-87.0f), _CMP_GE_OQ) &
                           _mm512_cmp_ps_mask(v, _mm512_set1_ps(88.5f), _CMP_LE_OQ);
  *unsure = (close | ~static_cast<int>(zero | normal)) & ~static_cast<int>(zero) & 0xFFFF;
  return _mm512_maskz_mov_ps(static_cast<__mmask16>(~zero), result);
}

template <bool kEach>
KESTREL_AVX512 void expRunAvx512(float* out, const float* x, const float* shift, float one, int64_t count) {
  constexpr int64_t kStretch = 1024;
  int64_t i = 0;
  while (i + 16 <= count) {
    const int64_t end = i + kStretch < count ? i + kStretch : count;
    int64_t unsureAt[kStretch / 16];
    int unsureLanes[kStretch / 16];
    int unsureCount = 0;
    for (; i + 16 <= end; i += 16) {
      const __m512 s = kEach ? _mm512_loadu_ps(shift + i) : _mm512_set1_ps(one);
      int unsure = 0;
      _mm512_storeu_ps(out + i, exp16(_mm512_sub_ps(_mm512_loadu_ps(x + i), s), &unsure));
      unsureAt[unsureCount] = i;
      unsureLanes[unsureCount] = unsure;
      unsureCount += unsure != 0;
    }
    for (int u = 0; u < unsureCount; ++u)
      for (int lanes = unsureLanes[u]; lanes != 0; lanes &= lanes - 1) {
        const int64_t at = unsureAt[u] + __builtin_ctz(static_cast<unsigned>(lanes));
        out[at] = std::exp(x[at] - (kEach ? shift[at] : one));
      }
  }
  // The last fewer than sixteen through the 256-bit loop and its own tail.
  expRunAvx2<kEach>(out + i, x + i, kEach ? shift + i : nullptr, one, count - i);
}

bool hasAvx512() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
  return has;
}

bool hasAvx2Fma() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}

}  // namespace

void expShiftedRun(float* out, const float* x, int64_t count, float shift) {
  if (hasAvx512()) return expRunAvx512<false>(out, x, nullptr, shift, count);
  if (hasAvx2Fma()) return expRunAvx2<false>(out, x, nullptr, shift, count);
  for (int64_t i = 0; i < count; ++i) out[i] = std::exp(x[i] - shift);
}

void expShiftedRunEach(float* out, const float* x, const float* shift, int64_t count) {
  if (hasAvx512()) return expRunAvx512<true>(out, x, shift, 0.0f, count);
  if (hasAvx2Fma()) return expRunAvx2<true>(out, x, shift, 0.0f, count);
  for (int64_t i = 0; i < count; ++i) out[i] = std::exp(x[i] - shift[i]);
}

}  // namespace quenlark::kestrel::detail
