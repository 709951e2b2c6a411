#include "matmul_f32.h"

#include <immintrin.h>

#include <cstring>
#include <utility>
#include <vector>

// Built with -ffp-contract=off (CMakeLists.txt): a multiply followed by an
// add must stay two roundings. The 256-bit level's target has no
// multiply-add; the 512-bit one's has, and its product is kept where the
// compiler cannot fuse it (V512::mul).

namespace quenlark::kestrel::detail {

namespace {

#define KESTREL_INLINE_AVX512 inline __attribute__((always_inline, target("avx512f")))
#define KESTREL_INLINE_AVX2 inline __attribute__((always_inline, target("avx2")))

struct V512 {
  using T = __m512;
  static constexpr int kLanes = 16;
  KESTREL_INLINE_AVX512 static T load(const float* p) { return _mm512_loadu_ps(p); }
  KESTREL_INLINE_AVX512 static void store(float* p, T v) { _mm512_storeu_ps(p, v); }
  KESTREL_INLINE_AVX512 static T set1(float x) { return _mm512_set1_ps(x); }
  // GCC 12 contracts a multiply and an add into a multiply-add in functions
  // whose target has one, whatever -ffp-contract says; the empty asm makes
  // the product a value it cannot see through, at no cost.
  KESTREL_INLINE_AVX512 static T mul(T x, T y) {
    T product = _mm512_mul_ps(x, y);
    asm("" : "+v"(product));
    return product;
  }
  KESTREL_INLINE_AVX512 static T add(T x, T y) { return _mm512_add_ps(x, y); }
};

struct V256 {
  using T = __m256;
  static constexpr int kLanes = 8;
  KESTREL_INLINE_AVX2 static T load(const float* p) { return _mm256_loadu_ps(p); }
  KESTREL_INLINE_AVX2 static void store(float* p, T v) { _mm256_storeu_ps(p, v); }
  KESTREL_INLINE_AVX2 static T set1(float x) { return _mm256_set1_ps(x); }
  KESTREL_INLINE_AVX2 static T mul(T x, T y) { return _mm256_mul_ps(x, y); }
  KESTREL_INLINE_AVX2 static T add(T x, T y) { return _mm256_add_ps(x, y); }
};

// 32 registers: 24 chains, 4 vectors of b, the broadcast and a product.
namespace avx512 {
#define KESTREL_LEVEL __attribute__((target("avx512f")))
#define KESTREL_LEVEL_INLINE KESTREL_INLINE_AVX512
using V = V512;
constexpr int kRows = 6, kVectors = 4;
constexpr int64_t kDepth = 128;
#include "matmul_f32_level.inc"
#undef KESTREL_LEVEL_INLINE
#undef KESTREL_LEVEL
}  // namespace avx512

// 16 registers: 12 chains, 2 vectors of b, the broadcast and a product.
namespace avx2 {
#define KESTREL_LEVEL __attribute__((target("avx2")))
#define KESTREL_LEVEL_INLINE KESTREL_INLINE_AVX2
using V = V256;
constexpr int kRows = 6, kVectors = 2;
constexpr int64_t kDepth = 256;
#include "matmul_f32_level.inc"
#undef KESTREL_LEVEL_INLINE
#undef KESTREL_LEVEL
}  // namespace avx2

#undef KESTREL_INLINE_AVX2
#undef KESTREL_INLINE_AVX512

// The loop the vector levels tile: one left element times one right row
// added into one output row.
void plainProduct(const float* a, const float* b, float* out, int64_t rows, int64_t K, int64_t N) {
  for (int64_t r = 0; r < rows; ++r) {
    float* o = out + r * N;
    const float* ar = a + r * K;
    const float first = ar[0];
    for (int64_t j = 0; j < N; ++j) o[j] = first * b[j];
    for (int64_t k = 1; k < K; ++k) {
      const float x = ar[k];
      const float* br = b + k * N;
      for (int64_t j = 0; j < N; ++j) {
        const float product = x * br[j];
        o[j] = product + o[j];
      }
    }
  }
}

using ProductFn = void (*)(const float*, const float*, float*, int64_t, int64_t, int64_t);

// Chosen at the first call, not by an ifunc resolver (those run before a
// sanitizer's runtime is ready).
ProductFn chooseProduct() {
  if (__builtin_cpu_supports("avx512f")) return &avx512::product;
  if (__builtin_cpu_supports("avx2")) return &avx2::product;
  return &plainProduct;
}

}  // namespace

void matmulF32(const float* a, const float* b, float* out, int64_t rows, int64_t K, int64_t N) {
  if (rows == 0 || N == 0) return;
  if (K == 0) {
    std::memset(out, 0, size_t(rows * N) * sizeof(float));  // the empty sum
    return;
  }
  static const ProductFn product = chooseProduct();
  product(a, b, out, rows, K, N);
}

}  // namespace quenlark::kestrel::detail
