// Every kernel of the kernel list at every level this processor runs (and
// the 256-bit quantisation loops in both floor forms) writes the bytes the
// 128-bit level writes, at sizes that take the element path only, the
// vector loops, and the streaming loops with their element-by-element head
// and tail, at aligned and unaligned addresses. The formula tests of each
// kernel pin the 128-bit level itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "simd/x86_64/conversion_kernels.h"
#include "simd/x86_64/floor_form.h"
#include "simd_test_support.h"

namespace {

using namespace quenlark::simd;
using quenlark::SimdLevel;
using zktest::GuardedBuffer;

constexpr float kScales[5] = {0.37f, 0.5f, 1.25f, 3.0f, 0.0625f};
constexpr int8_t kZeroPoints[5] = {-3, 0, 7, 100, -128};
constexpr int32_t kChannels = 3;

// What the source of a kernel holds.
enum class Input { Floats, Bytes, Halves };

// Output bytes of n elements, and the call, per kernel signature. BInt16
// planes lie a multiple of 64 bytes apart, so that both can stream.
template <class Fn>
struct Call;

int64_t planeDistance(int32_t n) { return (static_cast<int64_t>(n) + 63) / 64 * 64; }

template <>
struct Call<QuantizeToFloat16Fn> {
  static constexpr Input kInput = Input::Floats;
  static constexpr size_t kOutElement = 2;
  static size_t outBytes(int32_t n) { return 2 * static_cast<size_t>(n); }
  static void run(QuantizeToFloat16Fn k, uint8_t* out, const uint8_t* in, int32_t n) {
    k(reinterpret_cast<uint16_t*>(out), reinterpret_cast<const float*>(in), n);
  }
};
template <>
struct Call<QuantizeToInt8Fn> {
  static constexpr Input kInput = Input::Floats;
  static constexpr size_t kOutElement = 1;
  static size_t outBytes(int32_t n) { return static_cast<size_t>(n); }
  static void run(QuantizeToInt8Fn k, uint8_t* out, const uint8_t* in, int32_t n) {
    k(reinterpret_cast<int8_t*>(out), reinterpret_cast<const float*>(in), n, -3, true, 0.37f);
  }
};
template <>
struct Call<QuantizeToInt8PerChannelFn> {
  static constexpr Input kInput = Input::Floats;
  static constexpr size_t kOutElement = 1;
  static size_t outBytes(int32_t n) { return static_cast<size_t>(n); }
  static void run(QuantizeToInt8PerChannelFn k, uint8_t* out, const uint8_t* in, int32_t n) {
    k(reinterpret_cast<int8_t*>(out), reinterpret_cast<const float*>(in), kScales, kChannels, n, kZeroPoints, true);
  }
};
template <>
struct Call<QuantizeToBInt16Fn> {
  static constexpr Input kInput = Input::Floats;
  static constexpr size_t kOutElement = 1;
  static size_t outBytes(int32_t n) { return static_cast<size_t>(planeDistance(n) + n); }
  static void run(QuantizeToBInt16Fn k, uint8_t* out, const uint8_t* in, int32_t n) {
    k(reinterpret_cast<int8_t*>(out), reinterpret_cast<const float*>(in), n, planeDistance(n), 0.37f);
  }
};
template <>
struct Call<QuantizeToBInt16PerChannelFn> {
  static constexpr Input kInput = Input::Floats;
  static constexpr size_t kOutElement = 1;
  static size_t outBytes(int32_t n) { return static_cast<size_t>(planeDistance(n) + n); }
  static void run(QuantizeToBInt16PerChannelFn k, uint8_t* out, const uint8_t* in, int32_t n) {
    k(reinterpret_cast<int8_t*>(out), reinterpret_cast<const float*>(in), kScales, kChannels, n, planeDistance(n));
  }
};
template <>
struct Call<DequantizeFromFloat16Fn> {
  static constexpr Input kInput = Input::Halves;
  static constexpr size_t kOutElement = 4;
  static size_t outBytes(int32_t n) { return 4 * static_cast<size_t>(n); }
  static void run(DequantizeFromFloat16Fn k, uint8_t* out, const uint8_t* in, int32_t n) {
    k(reinterpret_cast<float*>(out), reinterpret_cast<const uint16_t*>(in), n);
  }
};
template <>
struct Call<DequantizeFromInt8Fn> {
  static constexpr Input kInput = Input::Bytes;
  static constexpr size_t kOutElement = 4;
  static size_t outBytes(int32_t n) { return 4 * static_cast<size_t>(n); }
  static void run(DequantizeFromInt8Fn k, uint8_t* out, const uint8_t* in, int32_t n) {
    k(reinterpret_cast<float*>(out), reinterpret_cast<const int8_t*>(in), n, 7, true, 0.37f);
  }
};
template <>
struct Call<DequantizeFromInt8PerChannelFn> {
  static constexpr Input kInput = Input::Bytes;
  static constexpr size_t kOutElement = 4;
  static size_t outBytes(int32_t n) { return 4 * static_cast<size_t>(n); }
  static void run(DequantizeFromInt8PerChannelFn k, uint8_t* out, const uint8_t* in, int32_t n) {
    k(reinterpret_cast<float*>(out), reinterpret_cast<const int8_t*>(in), kScales, kChannels, n, kZeroPoints, true);
  }
};
template <>
struct Call<DequantizeFromBInt16Fn> {
  static constexpr Input kInput = Input::Bytes;
  static constexpr size_t kOutElement = 4;
  static size_t outBytes(int32_t n) { return 4 * static_cast<size_t>(n); }
  static void run(DequantizeFromBInt16Fn k, uint8_t* out, const uint8_t* in, int32_t n) {
    k(reinterpret_cast<float*>(out), reinterpret_cast<const int8_t*>(in), n, n, 0.37f);
  }
};
template <>
struct Call<DequantizeFromBInt16PerChannelFn> {
  static constexpr Input kInput = Input::Bytes;
  static constexpr size_t kOutElement = 4;
  static size_t outBytes(int32_t n) { return 4 * static_cast<size_t>(n); }
  static void run(DequantizeFromBInt16PerChannelFn k, uint8_t* out, const uint8_t* in, int32_t n) {
    k(reinterpret_cast<float*>(out), reinterpret_cast<const int8_t*>(in), kScales, kChannels, n, n);
  }
};
template <>
struct Call<ConvertUint8Int8Fn> {
  static constexpr Input kInput = Input::Bytes;
  static constexpr size_t kOutElement = 1;
  static size_t outBytes(int32_t n) { return static_cast<size_t>(n); }
  static void run(ConvertUint8Int8Fn k, uint8_t* out, const uint8_t* in, int32_t n) { k(out, in, n); }
};

struct ListedKernel {
  const char* name;
  Input input;
  size_t outElement;  // bytes of one output element
  size_t (*outBytes)(int32_t n);
  void (*run)(SimdLevel level, uint8_t* out, const uint8_t* in, int32_t n);
  bool quantizes;
};

#define ZK_LISTED_KERNEL(name, Fn)                                                                   \
  ListedKernel{#name, Call<Fn>::kInput, Call<Fn>::kOutElement, Call<Fn>::outBytes,                                          \
               [](SimdLevel level, uint8_t* out, const uint8_t* in, int32_t n) {                     \
                 Call<Fn>::run(levels::name.at(level), out, in, n);                                 \
               },                                                                                    \
               std::string_view(#name).substr(0, 8) == "quantize" && Call<Fn>::kInput == Input::Floats},
const ListedKernel kListed[] = {ZK_CONVERSION_KERNELS(ZK_LISTED_KERNEL)};
#undef ZK_LISTED_KERNEL

// Sources for n elements (two planes' worth of bytes for BInt16): floats
// without NaN (whose value the levels may choose apart for float16),
// random bytes, or finite halves.
std::vector<uint8_t> source(Input input, int32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> bytes(4 * static_cast<size_t>(n) + 64);
  if (input == Input::Floats) {
    auto values = zktest::quantizationInputs(n, 0.37f, 32768, seed);
    for (float& v : values)
      if (v != v) v = 1.5f;
    zktest::copyBytes(bytes.data(), values.data(), values.size() * 4);
  } else if (input == Input::Halves) {
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      const uint16_t h = static_cast<uint16_t>(rng() & 0xFBFF);  // exponent never all ones
      std::memcpy(&bytes[i], &h, 2);
    }
  } else {
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  }
  return bytes;
}

TEST(KernelListTest, EveryListedKernelWritesTheBytesOfTheNarrowestLevelAtEveryLevel) {
  const auto levels = zktest::runnableLevels();
  if (levels.empty()) GTEST_SKIP() << "the kernels need AVX2";
  // Past a mebibyte of output the wide levels stream, peeling a head up
  // to the first aligned element when the address allows one.
  for (const ListedKernel& kernel : kListed) {
    // Aligned, one element past it (a head up to the next aligned one),
    // and further in; always whole elements, as typed pointers are.
    const size_t e = kernel.outElement, offsets[] = {0, e, 9 * e};
    const auto streaming = static_cast<int32_t>((size_t{1} << 20) * 1024 / kernel.outBytes(1024)) + 77;
    for (int32_t n : {0, 1, 31, 64, 100, 1000, 4099, streaming}) {
      const auto in = source(kernel.input, n, static_cast<uint32_t>(n) + 5);
      const size_t bytes = kernel.outBytes(n);
      // Bytes a kernel does not write (between BInt16 planes) keep the fill.
      std::vector<uint8_t> reference(bytes, 0x5A);
      kernel.run(SimdLevel::Sse2, reference.data(), in.data(), n);
      for (size_t offset : offsets)
        for (SimdLevel level : levels)
          for (FloorForm form : {FloorForm::Round, FloorForm::ModeSwitch}) {
            if (form == FloorForm::ModeSwitch && !(kernel.quantizes && level == SimdLevel::Avx2)) continue;
            SCOPED_TRACE(std::string(kernel.name) + " at " + quenlark::toString(level) + ", count " +
                         std::to_string(n) + ", offset " + std::to_string(offset) +
                         (form == FloorForm::ModeSwitch ? ", mode switch" : ""));
            const ScopedFloorForm scoped(form);
            GuardedBuffer out(bytes, offset);
            if (bytes > 0) std::memset(out.data(), 0x5A, bytes);
            kernel.run(level, out.data(), in.data(), n);
            const auto expected = out.expectedAll(reference), got = out.all();
            if (got != expected) FAIL() << "first difference at " << zktest::firstDifference(got, expected);
          }
    }
  }
}

}  // namespace
