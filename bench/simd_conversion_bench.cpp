// Throughput of every data-repositioning conversion at each SIMD level,
// beside a plain scalar loop and a memcpy moving the same number of bytes,
// for a cache-resident tensor (224 x 224 x 3) and a memory-bound one
// (64 MiB of float32).
//
// Bytes per second count what a conversion reads plus what it writes; the
// memcpy baseline copies half that total, so it too moves the same bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "simd/x86_64/channel_interleave.h"
#include "simd/x86_64/conversion_kernels.h"
#include "simd/x86_64/element_math.h"
#include "simd/x86_64/simd_level.h"

namespace {

using namespace quenlark;
using namespace quenlark::simd;

struct Free {
  void operator()(void* p) const { std::free(p); }
};
using Bytes = std::unique_ptr<uint8_t[], Free>;

Bytes allocate(size_t bytes) {
  auto* p = static_cast<uint8_t*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
  std::memset(p, 0, bytes);  // touch every page before timing
  return Bytes(p);
}

constexpr int32_t kChannels = 3;

struct Size {
  const char* name;
  int32_t count;  // elements
};
const Size kSizes[] = {{"224x224x3", 224 * 224 * 3}, {"64MiB", 64 * 1024 * 1024 / 4}};

// Buffers shared by every benchmark of one size: float32 and 32-bit
// words on the user side, NPU bytes (two planes for BInt16) on the other.
struct Buffers {
  explicit Buffers(int32_t count)
      : floats(allocate(size_t(count) * 4)), words(allocate(size_t(count) * 4)), bytes(allocate(size_t(count) * 2)),
        scratch(allocate(size_t(count) * 4)) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> value(-300.0f, 300.0f);
    auto* f = reinterpret_cast<float*>(floats.get());
    for (int32_t i = 0; i < count; ++i) f[i] = value(rng);
    for (int32_t i = 0; i < 2 * count; ++i) bytes[i] = static_cast<uint8_t>(rng());
    auto* h = reinterpret_cast<uint16_t*>(words.get());
    for (int32_t i = 0; i < count; ++i) h[i] = static_cast<uint16_t>(rng() & 0x7BFF);
  }
  Bytes floats, words, bytes, scratch;
};

Buffers& buffersFor(int32_t count) {
  static std::unique_ptr<Buffers> cache[2];
  auto& slot = cache[count == kSizes[0].count ? 0 : 1];
  if (!slot) slot = std::make_unique<Buffers>(count);
  return *slot;
}

const float kScales[kChannels] = {0.37f, 0.5f, 1.25f};
const int8_t kZeroPoints[kChannels] = {-3, 0, 7};

// One conversion: how many bytes it moves per element, and a body per
// level (nullptr where a level has no form of its own).
struct Conversion {
  const char* name;
  double bytesPerElement;
  std::function<void(Buffers&, int32_t)> scalar;
  std::function<void(Buffers&, int32_t)> levels[3];
};

float* F(Buffers& b) { return reinterpret_cast<float*>(b.floats.get()); }
float* Out(Buffers& b) { return reinterpret_cast<float*>(b.scratch.get()); }
int8_t* I8(Buffers& b) { return reinterpret_cast<int8_t*>(b.bytes.get()); }
uint16_t* H(Buffers& b) { return reinterpret_cast<uint16_t*>(b.words.get()); }

template <class Kernels>
std::function<void(Buffers&, int32_t)> quantizeInt8(Kernels k) {
  return [k](Buffers& b, int32_t n) { k(I8(b), F(b), n, -3, true, 0.37f); };
}

std::vector<Conversion> conversions() {
  std::vector<Conversion> list;
  list.push_back({"quantizeToInt8", 5,
                  [](Buffers& b, int32_t n) {
                    for (int32_t i = 0; i < n; ++i) I8(b)[i] = quantizeInt8Element(F(b)[i], 0.37f, -3);
                  },
                  {quantizeInt8(sse2::quantizeToInt8), quantizeInt8(avx2::quantizeToInt8),
                   quantizeInt8(avx512::quantizeToInt8)}});
  auto int8HWC = [](QuantizeToInt8PerChannelFn k) {
    return [k](Buffers& b, int32_t n) { k(I8(b), F(b), kScales, kChannels, n, kZeroPoints, true); };
  };
  list.push_back({"quantizeToInt8PerChannelHWC", 5,
                  [](Buffers& b, int32_t n) {
                    for (int32_t i = 0; i < n; ++i)
                      I8(b)[i] = quantizeInt8Element(F(b)[i], kScales[i % kChannels], kZeroPoints[i % kChannels]);
                  },
                  {int8HWC(sse2::quantizeToInt8PerChannelHWC), int8HWC(avx2::quantizeToInt8PerChannelHWC),
                   int8HWC(avx512::quantizeToInt8PerChannelHWC)}});
  list.push_back({"quantizeToInt8PerChannelCHW", 5,
                  [](Buffers& b, int32_t n) {
                    const int32_t run = n / kChannels;
                    for (int32_t i = 0; i < run * kChannels; ++i)
                      I8(b)[i] = quantizeInt8Element(F(b)[i], kScales[i / run], kZeroPoints[i / run]);
                  },
                  {int8HWC(sse2::quantizeToInt8PerChannelCHW), int8HWC(avx2::quantizeToInt8PerChannelCHW),
                   int8HWC(avx512::quantizeToInt8PerChannelCHW)}});
  auto bint16 = [](QuantizeToBInt16Fn k) { return [k](Buffers& b, int32_t n) { k(I8(b), F(b), n, n, 0.37f); }; };
  list.push_back({"quantizeToBInt16", 6,
                  [](Buffers& b, int32_t n) {
                    for (int32_t i = 0; i < n; ++i) quantizeBInt16Element(F(b)[i], 0.37f, I8(b) + i, I8(b) + n + i);
                  },
                  {bint16(sse2::quantizeToBInt16), bint16(avx2::quantizeToBInt16), bint16(avx512::quantizeToBInt16)}});
  auto bint16HWC = [](QuantizeToBInt16PerChannelFn k) {
    return [k](Buffers& b, int32_t n) { k(I8(b), F(b), kScales, kChannels, n, n); };
  };
  list.push_back({"quantizeToBInt16PerChannelHWC", 6,
                  [](Buffers& b, int32_t n) {
                    for (int32_t i = 0; i < n; ++i)
                      quantizeBInt16Element(F(b)[i], kScales[i % kChannels], I8(b) + i, I8(b) + n + i);
                  },
                  {bint16HWC(sse2::quantizeToBInt16PerChannelHWC), bint16HWC(avx2::quantizeToBInt16PerChannelHWC),
                   bint16HWC(avx512::quantizeToBInt16PerChannelHWC)}});
  auto toHalf = [](QuantizeToFloat16Fn k) { return [k](Buffers& b, int32_t n) { k(H(b), F(b), n); }; };
  list.push_back({"quantizeToFloat16", 6,
                  [](Buffers& b, int32_t n) { sse2::quantizeToFloat16(H(b), F(b), n); },
                  {nullptr, toHalf(avx2::quantizeToFloat16), toHalf(avx512::quantizeToFloat16)}});

  auto deInt8 = [](DequantizeFromInt8Fn k) { return [k](Buffers& b, int32_t n) { k(Out(b), I8(b), n, -3, true, 0.37f); }; };
  list.push_back({"dequantizeFromInt8", 5,
                  [](Buffers& b, int32_t n) {
                    for (int32_t i = 0; i < n; ++i) Out(b)[i] = dequantizeInt8Element(I8(b)[i], 0.37f, -3);
                  },
                  {deInt8(sse2::dequantizeFromInt8), deInt8(avx2::dequantizeFromInt8),
                   deInt8(avx512::dequantizeFromInt8)}});
  auto deInt8HWC = [](DequantizeFromInt8PerChannelFn k) {
    return [k](Buffers& b, int32_t n) { k(Out(b), I8(b), kScales, kChannels, n, kZeroPoints, true); };
  };
  list.push_back({"dequantizeFromInt8PerChannelHWC", 5,
                  [](Buffers& b, int32_t n) {
                    for (int32_t i = 0; i < n; ++i)
                      Out(b)[i] = dequantizeInt8Element(I8(b)[i], kScales[i % kChannels], kZeroPoints[i % kChannels]);
                  },
                  {deInt8HWC(sse2::dequantizeFromInt8PerChannelHWC), deInt8HWC(avx2::dequantizeFromInt8PerChannelHWC),
                   deInt8HWC(avx512::dequantizeFromInt8PerChannelHWC)}});
  auto deBInt16 = [](DequantizeFromBInt16Fn k) { return [k](Buffers& b, int32_t n) { k(Out(b), I8(b), n, n, 0.37f); }; };
  list.push_back({"dequantizeFromBInt16", 6,
                  [](Buffers& b, int32_t n) {
                    for (int32_t i = 0; i < n; ++i) Out(b)[i] = dequantizeBInt16Element(I8(b)[i], I8(b)[n + i], 0.37f);
                  },
                  {deBInt16(sse2::dequantizeFromBInt16), deBInt16(avx2::dequantizeFromBInt16),
                   deBInt16(avx512::dequantizeFromBInt16)}});
  auto fromHalf = [](DequantizeFromFloat16Fn k) { return [k](Buffers& b, int32_t n) { k(Out(b), H(b), n); }; };
  list.push_back({"dequantizeFromFloat16", 6,
                  [](Buffers& b, int32_t n) { sse2::dequantizeFromFloat16(Out(b), H(b), n); },
                  {nullptr, fromHalf(avx2::dequantizeFromFloat16), fromHalf(avx512::dequantizeFromFloat16)}});
  auto flip = [](ConvertUint8Int8Fn k) {
    return [k](Buffers& b, int32_t n) { k(b.scratch.get(), b.bytes.get(), n); };
  };
  list.push_back({"convertUint8Int8", 2,
                  [](Buffers& b, int32_t n) {
                    for (int32_t i = 0; i < n; ++i) b.scratch[i] = static_cast<uint8_t>(b.bytes[i] ^ 0x80u);
                  },
                  {flip(sse2::convertUint8Int8), flip(avx2::convertUint8Int8), flip(avx512::convertUint8Int8)}});

  // Channel conversions of int8 planes with three channels (RGB), the
  // input path of most models.
  auto interleave8 = [](SimdLevel level) {
    return [level](Buffers& b, int32_t n) { interleaveChannelsAt<1>(level, b.scratch.get(), b.bytes.get(), 1, n / 3, 3); };
  };
  auto deinterleave8 = [](SimdLevel level) {
    return [level](Buffers& b, int32_t n) { deinterleaveChannelsAt<1>(level, b.scratch.get(), b.bytes.get(), 1, n / 3, 3); };
  };
  list.push_back({"interleaveChannels8/c3", 2,
                  [](Buffers& b, int32_t n) {
                    const int32_t pixels = n / 3;
                    for (int32_t i = 0; i < pixels; ++i)
                      for (int32_t k = 0; k < 3; ++k) b.scratch[i * 3 + k] = b.bytes[k * pixels + i];
                  },
                  {interleave8(SimdLevel::Sse2), interleave8(SimdLevel::Avx2), interleave8(SimdLevel::Avx512)}});
  list.push_back({"deinterleaveChannels8/c3", 2,
                  [](Buffers& b, int32_t n) {
                    const int32_t pixels = n / 3;
                    for (int32_t i = 0; i < pixels; ++i)
                      for (int32_t k = 0; k < 3; ++k) b.scratch[k * pixels + i] = b.bytes[i * 3 + k];
                  },
                  {deinterleave8(SimdLevel::Sse2), deinterleave8(SimdLevel::Avx2), deinterleave8(SimdLevel::Avx512)}});

  // Channel conversions of float32 planes: 3 channels take the straight
  // loop, 17 the transpose kernels.
  for (int32_t channels : {3, 17}) {
    auto interleave = [channels](SimdLevel level) {
      return [level, channels](Buffers& b, int32_t n) {
        interleaveChannelsAt<4>(level, Out(b), F(b), 1, n / channels, channels);
      };
    };
    auto deinterleave = [channels](SimdLevel level) {
      return [level, channels](Buffers& b, int32_t n) {
        deinterleaveChannelsAt<4>(level, Out(b), F(b), 1, n / channels, channels);
      };
    };
    auto naive = [channels](bool toPacked) {
      return [channels, toPacked](Buffers& b, int32_t n) {
        const int32_t pixels = n / channels;
        for (int32_t i = 0; i < pixels; ++i)
          for (int32_t k = 0; k < channels; ++k) {
            if (toPacked) Out(b)[i * channels + k] = F(b)[k * pixels + i];
            else Out(b)[k * pixels + i] = F(b)[i * channels + k];
          }
      };
    };
    static std::string names[2][2];
    const int slot = channels == 3 ? 0 : 1;
    names[slot][0] = "interleaveChannels32/c" + std::to_string(channels);
    names[slot][1] = "deinterleaveChannels32/c" + std::to_string(channels);
    list.push_back({names[slot][0].c_str(), 8, naive(true),
                    {interleave(SimdLevel::Sse2), interleave(SimdLevel::Avx2), interleave(SimdLevel::Avx512)}});
    list.push_back({names[slot][1].c_str(), 8, naive(false),
                    {deinterleave(SimdLevel::Sse2), deinterleave(SimdLevel::Avx2), deinterleave(SimdLevel::Avx512)}});
  }
  return list;
}

void run(benchmark::State& state, const std::function<void(Buffers&, int32_t)>& body, int32_t count,
         double bytesPerElement) {
  Buffers& buffers = buffersFor(count);
  for (auto _ : state) {
    body(buffers, count);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytesPerElement * count));
}

void registerAll() {
  const CpuFeatures features = detectCpuFeatures();
  if (!features.avx2) return;  // the kernels need AVX2 at every level
  static const std::vector<Conversion> list = conversions();
  const char* levelNames[3] = {"sse2", "avx2", "avx512"};
  for (const Size& size : kSizes) {
    for (const Conversion& c : list) {
      const std::string base = std::string(c.name) + "/" + size.name + "/";
      // memcpy of half the conversion's traffic moves as many bytes.
      const size_t copyBytes = static_cast<size_t>(c.bytesPerElement * size.count / 2);
      benchmark::RegisterBenchmark((base + "memcpy").c_str(), [copyBytes, size, c](benchmark::State& state) {
        Buffers& b = buffersFor(size.count);
        for (auto _ : state) {
          std::memcpy(b.scratch.get(), b.floats.get(), copyBytes);
          benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytesPerElement * size.count));
      });
      benchmark::RegisterBenchmark((base + "scalar").c_str(), [size, c](benchmark::State& state) {
        run(state, c.scalar, size.count, c.bytesPerElement);
      });
      for (int level = 0; level < 3; ++level) {
        if (!c.levels[level] || (level == 2 && !features.avx512)) continue;
        benchmark::RegisterBenchmark((base + levelNames[level]).c_str(), [size, c, level](benchmark::State& state) {
          run(state, c.levels[level], size.count, c.bytesPerElement);
        });
      }
    }
  }
}

const bool kRegistered = (registerAll(), true);

}  // namespace
