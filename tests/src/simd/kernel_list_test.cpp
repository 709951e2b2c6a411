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
#include <type_traits>
#include <vector>

#include "simd/x86_64/conversion_kernels.h"
#include "simd/x86_64/floor_form.h"
#include "simd_test_support.h"

namespace kernel_list_test {
namespace {

using namespace quenlark::simd;
using quenlark::SimdLevel;
using zktest::GuardedBuffer;

constexpr float kScales[5] = {0.37f, 0.5f, 1.25f, 3.0f, 0.0625f};
constexpr int8_t kZeroPoints[5] = {-3, 0, 7, 100, -128};
constexpr int32_t kChannels = 3;

// What the source of a kernel holds.
enum class Input { Floats, Bytes, Halves };

// A kernel's source kind and output element, read off its pointer types.
template <class Fn>
struct KernelPointers;
template <class Out, class In, class... Rest>
struct KernelPointers<void (*)(Out*, const In*, Rest...)> {
  static constexpr Input kInput =
      std::is_same_v<In, float> ? Input::Floats : std::is_same_v<In, uint16_t> ? Input::Halves : Input::Bytes;
  static constexpr size_t kOutElement = sizeof(Out);
};

// Kernel k on untyped buffers, given the arguments after its two pointers.
template <class Out, class In, class... Rest>
void onBytes(void (*k)(Out*, const In*, Rest...), uint8_t* out, const uint8_t* in,
             std::type_identity_t<Rest>... rest) {
  k(reinterpret_cast<Out*>(out), reinterpret_cast<const In*>(in), rest...);
}

// BInt16 planes lie a multiple of 64 bytes apart, so that both can stream.
int64_t planeDistance(int32_t n) { return (static_cast<int64_t>(n) + 63) / 64 * 64; }

// Output bytes of n elements, per kernel signature.
template <class Fn>
size_t outBytesOf(int32_t n) {
  if constexpr (std::is_same_v<Fn, QuantizeToBInt16Fn> || std::is_same_v<Fn, QuantizeToBInt16PerChannelFn>)
    return static_cast<size_t>(planeDistance(n) + n);
  else
    return KernelPointers<Fn>::kOutElement * static_cast<size_t>(n);
}

// The call of n elements, per kernel signature.
void runListed(QuantizeToFloat16Fn k, uint8_t* out, const uint8_t* in, int32_t n) { onBytes(k, out, in, n); }
void runListed(QuantizeToInt8Fn k, uint8_t* out, const uint8_t* in, int32_t n) {
  onBytes(k, out, in, n, -3, true, 0.37f);
}
void runListed(QuantizeToInt8PerChannelFn k, uint8_t* out, const uint8_t* in, int32_t n) {
  onBytes(k, out, in, kScales, kChannels, n, kZeroPoints, true);
}
void runListed(QuantizeToBInt16Fn k, uint8_t* out, const uint8_t* in, int32_t n) {
  onBytes(k, out, in, n, planeDistance(n), 0.37f);
}
void runListed(QuantizeToBInt16PerChannelFn k, uint8_t* out, const uint8_t* in, int32_t n) {
  onBytes(k, out, in, kScales, kChannels, n, planeDistance(n));
}
void runListed(DequantizeFromFloat16Fn k, uint8_t* out, const uint8_t* in, int32_t n) { onBytes(k, out, in, n); }
void runListed(DequantizeFromInt8Fn k, uint8_t* out, const uint8_t* in, int32_t n) {
  onBytes(k, out, in, n, 7, true, 0.37f);
}
void runListed(DequantizeFromInt8PerChannelFn k, uint8_t* out, const uint8_t* in, int32_t n) {
  onBytes(k, out, in, kScales, kChannels, n, kZeroPoints, true);
}
void runListed(DequantizeFromBInt16Fn k, uint8_t* out, const uint8_t* in, int32_t n) {
  onBytes(k, out, in, n, n, 0.37f);
}
void runListed(DequantizeFromBInt16PerChannelFn k, uint8_t* out, const uint8_t* in, int32_t n) {
  onBytes(k, out, in, kScales, kChannels, n, n);
}
void runListed(ConvertUint8Int8Fn k, uint8_t* out, const uint8_t* in, int32_t n) { onBytes(k, out, in, n); }

struct ListedKernel {
  const char* name;
  Input input;
  size_t outElement;  // bytes of one output element
  size_t (*outBytes)(int32_t n);
  void (*run)(SimdLevel level, uint8_t* out, const uint8_t* in, int32_t n);
  bool quantizes;
};

#define ZK_LISTED_KERNEL(name, Fn)                                                                 \
  ListedKernel{#name, KernelPointers<Fn>::kInput, KernelPointers<Fn>::kOutElement, outBytesOf<Fn>, \
               [](SimdLevel level, uint8_t* out, const uint8_t* in, int32_t n) {                   \
                 runListed(levels::name.at(level), out, in, n);                                    \
               },                                                                                  \
               std::string_view(#name).substr(0, 8) == "quantize" && KernelPointers<Fn>::kInput == Input::Floats},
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
}  // namespace kernel_list_test
