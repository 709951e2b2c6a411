#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "simd/x86_64/simd_level.h"

namespace zktest {

// The levels this processor can run, the 128-bit one always.
inline std::vector<quenlark::SimdLevel> runnableLevels() {
  const auto features = quenlark::detectCpuFeatures();
  std::vector<quenlark::SimdLevel> levels;
  if (!features.avx2) return levels;  // the library needs AVX2 at every level
  levels.push_back(quenlark::SimdLevel::Sse2);
  levels.push_back(quenlark::SimdLevel::Avx2);
  if (features.avx512) levels.push_back(quenlark::SimdLevel::Avx512);
  return levels;
}

inline constexpr uint8_t kMarker = 0xA5;

// An int8 from the quantisation formula: floor(x * scale + 0.5) plus the
// zero point, saturated, NaN giving -128.
inline int8_t refInt8(float x, float scale, int zeroPoint) {
  const float y = std::fma(x, scale, 0.5f);
  if (std::isnan(y)) return -128;
  const double q = std::floor(static_cast<double>(y)) + zeroPoint;
  return static_cast<int8_t>(q < -128 ? -128 : q > 127 ? 127 : q);
}

// One scale and zero point for a whole tensor.
struct UniformScale {
  float scale;
  int8_t zeroPoint;
  bool asymmetric;
};

inline constexpr UniformScale kUniformScales[] = {
    {1.0f, 0, false}, {0.37f, -3, true}, {4.0f, 100, true}, {1.0f, -128, true}, {0.01f, 5, false}};

// memcpy that accepts the null pointers of empty vectors.
inline void copyBytes(void* dst, const void* src, size_t n) {
  if (n > 0) std::memcpy(dst, src, n);
}


// A byte buffer whose usable part starts `offset` bytes past a 64-byte
// boundary and is surrounded by marker-filled guard zones, so that a
// kernel writing one byte too many or too few shows in a comparison of
// the whole allocation.
class GuardedBuffer {
 public:
  static constexpr size_t kGuard = 128;

  GuardedBuffer(size_t size, size_t offset) : size_(size), offset_(offset) {
    const size_t total = kGuard + offset + size + kGuard;
    raw_ = static_cast<uint8_t*>(std::aligned_alloc(64, (total + 63) / 64 * 64));
    std::memset(raw_, kMarker, total);
    total_ = total;
  }
  ~GuardedBuffer() { std::free(raw_); }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  uint8_t* data() { return raw_ + kGuard + offset_; }
  template <class T>
  T* as() {
    return reinterpret_cast<T*>(data());
  }
  size_t size() const { return size_; }
  // The whole allocation, guards included.
  std::vector<uint8_t> all() const { return std::vector<uint8_t>(raw_, raw_ + total_); }
  // What all() must equal when exactly `written` (size() bytes) went into
  // the usable part.
  std::vector<uint8_t> expectedAll(const std::vector<uint8_t>& written) const {
    std::vector<uint8_t> bytes(total_, kMarker);
    copyBytes(bytes.data() + kGuard + offset_, written.data(), written.size());
    return bytes;
  }

 private:
  uint8_t* raw_ = nullptr;
  size_t total_ = 0;
  size_t size_;
  size_t offset_;
};

// Index of the first differing byte, or -1.
inline long firstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return 0;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return static_cast<long>(i);
  return -1;
}

// The trace of one kernel case.
inline std::string describe(quenlark::SimdLevel level, int32_t count, size_t dstOffset) {
  return std::string("level ") + quenlark::toString(level) + ", count " + std::to_string(count) + ", dst offset " +
         std::to_string(dstOffset);
}

// Counts at, below, above and in multiples of the vector widths 8, 16, 32
// and 64, and a few without any relation to them.
inline const std::vector<int32_t>& kernelCounts() {
  static const std::vector<int32_t> counts = {0,  1,  7,  8,   9,   15,  16,  17,  31,  32,  33,
                                              63, 64, 65, 127, 128, 129, 192, 200, 257, 1000, 4099};
  return counts;
}

// Byte offsets from a 64-byte boundary for destinations and sources of
// `elementSize`-byte elements: aligned (streaming stores) and not.
inline std::vector<size_t> kernelOffsets(size_t elementSize) {
  if (elementSize == 1) return {0, 1, 32, 61};
  return {0, elementSize, 32 + elementSize};
}

// Random scales and zero points of `channels` channels.
struct PerChannelSetup {
  std::vector<float> scales;
  std::vector<int8_t> zeroPoints;
};

inline PerChannelSetup perChannel(int32_t channels, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> scale(0.05f, 3.0f);
  PerChannelSetup s;
  for (int32_t c = 0; c < channels; ++c) {
    s.scales.push_back(scale(rng));
    s.zeroPoints.push_back(static_cast<int8_t>(rng()));
  }
  return s;
}

// 2 to 48: the counts whose scales repeat within three or four vectors
// (kept in registers) at one width or both; 64 and 128: within eight
// vectors at 256 and at 512 bits (also kept in registers); 17, 300 and 64
// at 128 bits: the window of scales read beside the data.
inline constexpr int32_t kChannelCounts[] = {1, 2, 3, 4, 6, 8, 12, 16, 17, 24, 48, 64, 128, 300};

// The round-to-nearest-even binary16 encoding of f, from its value.
inline uint16_t referenceHalf(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  if (std::isnan(f)) return sign | 0x7E00;
  const double a = std::fabs(static_cast<double>(f));
  if (a >= 65520.0) return sign | 0x7C00;  // rounds above 65504
  if (a < std::ldexp(1.0, -14)) {
    // Subnormal: units of 2^-24; 1024 units is the smallest normal.
    return sign | static_cast<uint16_t>(std::nearbyint(a * std::ldexp(1.0, 24)));
  }
  int e = 0;
  std::frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
  int exponent = e - 1;
  double mantissa = std::nearbyint(a * std::ldexp(1.0, 10 - exponent));  // in [1024, 2048]
  if (mantissa == 2048.0) {
    mantissa = 1024.0;
    ++exponent;
  }
  return sign | static_cast<uint16_t>(((exponent + 15) << 10) | (static_cast<int>(mantissa) - 1024));
}

inline bool isHalfNaN(uint16_t h) { return (h & 0x7C00) == 0x7C00 && (h & 0x03FF) != 0; }

// The exact value of a binary16 word.
inline float referenceFromHalf(uint16_t h) {
  const int exponent = (h >> 10) & 0x1F;
  const int mantissa = h & 0x3FF;
  const float sign = (h & 0x8000) ? -1.0f : 1.0f;
  if (exponent == 0) return sign * static_cast<float>(std::ldexp(mantissa, -24));
  if (exponent == 31) return mantissa ? std::nanf("") : sign * INFINITY;
  return sign * static_cast<float>(std::ldexp(1024 + mantissa, exponent - 25));
}

// Floats for quantisation: a spread around the representable range of
// `limit` grid steps at `scale`, exact halves (ties), and the special
// values at scattered positions.
inline std::vector<float> quantizationInputs(size_t count, float scale, float limit, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> spread(-1.3f * limit / scale, 1.3f * limit / scale);
  std::uniform_int_distribution<int> grid(static_cast<int>(-1.1f * limit), static_cast<int>(1.1f * limit));
  const float specials[] = {NAN, INFINITY, -INFINITY, 0.0f, -0.0f, 0.49999997f, -0.5f, 1e30f, -1e30f};
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) {
    const unsigned pick = rng() % 10;
    if (pick == 0) values[i] = specials[rng() % std::size(specials)];
    else if (pick <= 3) values[i] = (static_cast<float>(grid(rng)) + 0.5f) / scale;
    else values[i] = spread(rng);
  }
  return values;
}

inline std::vector<int8_t> randomBytes(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int8_t> bytes(count);
  for (auto& b : bytes) b = static_cast<int8_t>(rng());
  return bytes;
}

}  // namespace zktest
