// Throughput of every data-repositioning conversion at each SIMD level the
// processor runs, beside these baselines in the same binary:
//   same-traffic-256, same-traffic-512
//                 a plain vector loop of 256 or 512 bits that reads the
//                 conversion's input bytes and writes its output bytes
//                 (planes included), with the store policy the kernel has
//                 at that size: the vector bound a level's kernel is
//                 measured against, each level against the loop of its own
//                 width;
//   memcpy, rep-movsb
//                 the C library's copy, and the string instruction's, of
//                 as many bytes (half the traffic), each with the store
//                 policy of its own: the fastest the machine moves those
//                 bytes, the physical bound;
//   plane-streams-256, plane-streams-512
//                 channel conversions only: the C plane streams and the
//                 packed stream the conversion touches, moved register by
//                 register with no transposing, the same traffic: where it
//                 falls short of the same-traffic loop, the number of
//                 streams bounds the kernel, not its work;
//   scalar        the natural element loop of the formula (nested loops,
//                 the hardware's multiply-add and half conversions).
// Three sizes: a tensor that stays in the caches (224 x 224 x 3 elements),
// one whose traffic is at least four times the last-level cache as the
// processor reports it at run time ("memory"), and one whose traffic fits
// the first-level data cache ("l1": a kernel that runs no faster there than
// in "cache" is bound by its own instructions, not by memory). Per-channel
// conversions run with 3 channels and with 64 ("/c64"). The 17-channel
// conversions also run on a 64 x 64 image ("aliased"): planes 16 KiB apart,
// whose stores fall into the same sets of the first-level cache; and on a
// 256 x 256 one ("aliased-large", planes 256 KiB apart, large enough to
// stream its output), whose every plane's line of a group falls into one
// set of the first- and the second-level cache.
//
// Bytes per second count what a conversion reads plus what it writes
// (quantising float32 to int8: 5 bytes per element).
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "simd/x86_64/channel_interleave.h"
#include "simd/x86_64/conversion_kernels.h"
#include "simd/x86_64/element_math.h"
#include "simd/x86_64/floor_form.h"
#include "simd/x86_64/simd_level.h"
#include "simd/x86_64/simd_target.h"
#include "simd/x86_64/streaming_stores.h"

namespace {

using namespace quenlark;
using namespace quenlark::simd;

// ---- sizes -------------------------------------------------------------------

// The largest last-level cache the processor admits to: the C library's
// figure and the kernel's (they differ on some virtual machines).
size_t lastLevelCacheBytes() {
  size_t bytes = 0;
  const long reported = sysconf(_SC_LEVEL3_CACHE_SIZE);
  if (reported > 0) bytes = static_cast<size_t>(reported);
  for (int index = 0; index < 8; ++index) {
    std::ifstream file("/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/size");
    std::string text;
    if (!(file >> text) || text.empty()) continue;
    size_t value = std::stoull(text);
    if (text.back() == 'K') value <<= 10;
    if (text.back() == 'M') value <<= 20;
    bytes = std::max(bytes, value);
  }
  return bytes > 0 ? bytes : size_t{32} << 20;
}

// Element counts are multiples of this: whole 64-byte blocks per channel
// run of three, and whole pixels of 3 and 17 channels.
constexpr int64_t kCountGrain = 3 * 17 * 64;

constexpr int32_t kCacheCount = 224 * 224 * 3;
// Traffic of at most 24 KB, in any first-level data cache of 32 KB or more
// (64 channels still get 64 pixels).
constexpr double kFirstLevelBytes = 24 * 1024;

enum class Size { FirstLevel, Cache, Memory, Aliased, AliasedLarge };
const char* sizeName(Size size) {
  switch (size) {
    case Size::FirstLevel: return "l1";
    case Size::Cache: return "cache";
    case Size::Memory: return "memory";
    case Size::Aliased: return "aliased";
    case Size::AliasedLarge: return "aliased-large";
  }
  return "?";
}
bool aliased(Size size) { return size == Size::Aliased || size == Size::AliasedLarge; }
constexpr int32_t kAliasedPixels = 64 * 64;
constexpr int32_t kAliasedLargePixels = 256 * 256;

// Elements whose traffic is at least four times the last-level cache.
int32_t memoryCount(double bytesPerElement) {
  static const size_t llc = lastLevelCacheBytes();
  const auto wanted = static_cast<int64_t>(std::ceil(4.0 * static_cast<double>(llc) / bytesPerElement));
  const int64_t rounded = (wanted + kCountGrain - 1) / kCountGrain * kCountGrain;
  return static_cast<int32_t>(std::min<int64_t>(rounded, INT32_MAX / kCountGrain * kCountGrain));
}

// ---- buffers -----------------------------------------------------------------

struct Free {
  void operator()(void* p) const { std::free(p); }
};
using AlignedBytes = std::unique_ptr<uint8_t[], Free>;

// What a source holds: quantisation inputs, random bytes, finite halves.
enum class Input { Floats, Bytes, Halves };

// One input and one output buffer per size, grown as needed and filled
// for the kind of source the next conversion reads; every page is touched
// before timing.
class Workspace {
 public:
  void prepare(Input kind, size_t inBytes, size_t outBytes) {
    if (inBytes > inSize_) {
      in_ = allocate(inBytes);
      inSize_ = inBytes;
      filled_ = false;
    }
    if (outBytes > outSize_) {
      out_ = allocate(outBytes);
      outSize_ = outBytes;
    }
    if (!filled_ || kind != kind_) fill(kind);
  }
  uint8_t* in() { return in_.get(); }
  uint8_t* out() { return out_.get(); }

 private:
  static AlignedBytes allocate(size_t bytes) {
    const size_t rounded = (bytes + 63) / 64 * 64;
    auto* p = static_cast<uint8_t*>(std::aligned_alloc(64, rounded));
    std::memset(p, 0, rounded);
    return AlignedBytes(p);
  }
  void fill(Input kind) {
    std::mt19937 rng(1);
    if (kind == Input::Floats) {
      std::uniform_real_distribution<float> value(-300.0f, 300.0f);
      auto* f = reinterpret_cast<float*>(in_.get());
      for (size_t i = 0; i < inSize_ / 4; ++i) f[i] = value(rng);
    } else if (kind == Input::Halves) {
      auto* h = reinterpret_cast<uint16_t*>(in_.get());
      for (size_t i = 0; i < inSize_ / 2; ++i) h[i] = static_cast<uint16_t>(rng() & 0x7BFF);
    } else {
      for (size_t i = 0; i < inSize_; i += 4) {
        const uint32_t r = rng();
        std::memcpy(in_.get() + i, &r, std::min<size_t>(4, inSize_ - i));
      }
    }
    kind_ = kind;
    filled_ = true;
  }

  AlignedBytes in_, out_;
  size_t inSize_ = 0, outSize_ = 0;
  Input kind_ = Input::Floats;
  bool filled_ = false;
};

Workspace& workspace(Size size) {
  static Workspace spaces[5];
  return spaces[static_cast<int>(size)];
}

// ---- the same-traffic loop ---------------------------------------------------

// Bytes per element of each plane, and the planes, on either side.
struct Traffic {
  int inBytes, inPlanes, outBytes, outPlanes;
  double perElement() const { return inBytes * inPlanes + outBytes * outPlanes; }
};

// The kernels stream a large output (streaming_stores.h); the loop below
// does so exactly when they do.
bool streamsAt(const Traffic& t, int64_t n) {
  return static_cast<size_t>(n) * t.outBytes * t.outPlanes >= kStreamingMinBytes;
}

struct Ymm {
  using T = __m256i;
  static constexpr int kBytes = 32;
  ZK_INLINE_AVX2 static T zero() { return _mm256_setzero_si256(); }
  ZK_INLINE_AVX2 static T load(const uint8_t* p) { return _mm256_load_si256(reinterpret_cast<const T*>(p)); }
  ZK_INLINE_AVX2 static T fold(T a, T b) { return _mm256_xor_si256(a, b); }
  template <bool kStream>
  ZK_INLINE_AVX2 static void store(uint8_t* p, T v) {
    if constexpr (kStream) _mm256_stream_si256(reinterpret_cast<T*>(p), v);
    else _mm256_store_si256(reinterpret_cast<T*>(p), v);
  }
};

struct Zmm {
  using T = __m512i;
  static constexpr int kBytes = 64;
  ZK_INLINE_AVX512 static T zero() { return _mm512_setzero_si512(); }
  ZK_INLINE_AVX512 static T load(const uint8_t* p) { return _mm512_load_si512(p); }
  ZK_INLINE_AVX512 static T fold(T a, T b) { return _mm512_xor_si512(a, b); }
  template <bool kStream>
  ZK_INLINE_AVX512 static void store(uint8_t* p, T v) {
    if constexpr (kStream) _mm512_stream_si512(reinterpret_cast<T*>(p), v);
    else _mm512_store_si512(p, v);
  }
};

// Per group of V elements (V the register width in bytes): every input
// register of the group is loaded and folded into one by XOR, which is
// stored to every output register of the group. Planes lie one plane's
// bytes apart. One instance per traffic shape and register width, so that
// the compiler unrolls the fixed counts.
#define ZK_SAME_TRAFFIC_LOOP(Vec)                                                                         \
  constexpr int V = Vec::kBytes;                                                                          \
  const int64_t inPlane = n * In, outPlane = n * Out;                                                     \
  for (int64_t g = 0; g + V <= n; g += V) {                                                               \
    Vec::T acc = Vec::zero();                                                                             \
    for (int p = 0; p < InPlanes; ++p)                                                                    \
      for (int k = 0; k < In; ++k) acc = Vec::fold(acc, Vec::load(in + p * inPlane + g * In + k * V));   \
    for (int p = 0; p < OutPlanes; ++p)                                                                   \
      for (int k = 0; k < Out; ++k) Vec::template store<kStream>(out + p * outPlane + g * Out + k * V, acc); \
  }                                                                                                       \
  if (kStream) _mm_sfence();

// Each starts a line of code of its own: placed wherever the rest of the
// binary left them, the 17-channel loops in the first-level cache moved by
// a third between two builds that differed only in the kernels' code.
template <int In, int InPlanes, int Out, int OutPlanes, bool kStream>
__attribute__((aligned(64))) ZK_TARGET_AVX2 void sameTraffic256(uint8_t* out, const uint8_t* in, int64_t n) {
  ZK_SAME_TRAFFIC_LOOP(Ymm)
}
template <int In, int InPlanes, int Out, int OutPlanes, bool kStream>
__attribute__((aligned(64))) ZK_TARGET_AVX512 void sameTraffic512(uint8_t* out, const uint8_t* in, int64_t n) {
  ZK_SAME_TRAFFIC_LOOP(Zmm)
}
#undef ZK_SAME_TRAFFIC_LOOP

// The channel conversions' own streams without their work: per line of
// every plane, the C planes' lines and C lines of the packed image in a
// row (or the reverse), moved register by register as they are, each line
// written whole. A channel conversion touches these C + 1 streams whatever
// its kernel does, so where this loop itself falls short of the
// same-traffic loop (two streams), the streams bound the kernel, not its
// transposes.
#define ZK_PLANE_STREAMS_LOOP(Vec)                                                                          \
  constexpr int V = Vec::kBytes;                                                                           \
  for (int64_t g = 0; g + 64 <= planeBytes; g += 64) {                                                     \
    _Pragma("GCC unroll 17") for (int k = 0; k < C; ++k) {                                                 \
      const uint8_t* from = kToPacked ? in + k * planeBytes + g : in + g * C + k * 64;                     \
      uint8_t* to = kToPacked ? out + g * C + k * 64 : out + k * planeBytes + g;                           \
      _Pragma("GCC unroll 2") for (int v = 0; v < 64; v += V) Vec::template store<kStream>(to + v, Vec::load(from + v)); \
    }                                                                                                      \
  }                                                                                                        \
  if (kStream) _mm_sfence();

template <int C, bool kToPacked, bool kStream>
__attribute__((aligned(64))) ZK_TARGET_AVX2 void planeStreams256(uint8_t* out, const uint8_t* in, int64_t planeBytes) {
  ZK_PLANE_STREAMS_LOOP(Ymm)
}
template <int C, bool kToPacked, bool kStream>
__attribute__((aligned(64))) ZK_TARGET_AVX512 void planeStreams512(uint8_t* out, const uint8_t* in, int64_t planeBytes) {
  ZK_PLANE_STREAMS_LOOP(Zmm)
}
#undef ZK_PLANE_STREAMS_LOOP

using Body = std::function<void(uint8_t* out, const uint8_t* in, int32_t n)>;

// The loop at 512 bits (wide) or 256.
template <int In, int InPlanes, int Out, int OutPlanes>
Body sameTrafficLoop(bool wide) {
  const Traffic t{In, InPlanes, Out, OutPlanes};
  return [t, wide](uint8_t* out, const uint8_t* in, int32_t n) {
    const bool stream = streamsAt(t, n);
    if (wide) {
      if (stream) sameTraffic512<In, InPlanes, Out, OutPlanes, true>(out, in, n);
      else sameTraffic512<In, InPlanes, Out, OutPlanes, false>(out, in, n);
    } else {
      if (stream) sameTraffic256<In, InPlanes, Out, OutPlanes, true>(out, in, n);
      else sameTraffic256<In, InPlanes, Out, OutPlanes, false>(out, in, n);
    }
  };
}

// The stream loop of a channel conversion of C planes of W-byte elements at
// 512 bits (wide) or 256; n counts elements, as for the kernels.
template <int C, int W, bool kToPacked>
Body planeStreamsLoop(bool wide) {
  return [wide](uint8_t* out, const uint8_t* in, int32_t n) {
    const int64_t planeBytes = int64_t{n} / C * W;
    const bool stream = streamsAt(Traffic{W, 1, W, 1}, n);
    if (wide) {
      if (stream) planeStreams512<C, kToPacked, true>(out, in, planeBytes);
      else planeStreams512<C, kToPacked, false>(out, in, planeBytes);
    } else {
      if (stream) planeStreams256<C, kToPacked, true>(out, in, planeBytes);
      else planeStreams256<C, kToPacked, false>(out, in, planeBytes);
    }
  };
}

// ---- natural element loops ---------------------------------------------------

// Each with the signature of the kernel it stands beside, compiled for the
// instructions the compiler would use on such a processor.
// The per-channel cases: 3 channels, and 64 (their scales and zero points
// repeat the first three's pattern with small changes).
constexpr int32_t kManyChannels = 64;
struct ChannelScales {
  float scales[kManyChannels];
  int8_t zeroPoints[kManyChannels];
  constexpr ChannelScales() : scales(), zeroPoints() {
    const float base[3] = {0.37f, 0.5f, 1.25f};
    const int8_t zero[3] = {-3, 0, 7};
    for (int c = 0; c < kManyChannels; ++c) {
      scales[c] = base[c % 3] * (1.0f + 0.125f * static_cast<float>(c / 3 % 4));
      zeroPoints[c] = static_cast<int8_t>(zero[c % 3] + c / 3 % 5);
    }
  }
};
constexpr ChannelScales kChannelScales{};
const float* const kScales = kChannelScales.scales;
const int8_t* const kZeroPoints = kChannelScales.zeroPoints;

namespace natural {

ZK_TARGET_AVX2 void quantizeToFloat16(uint16_t* dst, const float* src, int32_t count) {
  // _cvtss_sh is a macro over a C compound literal, which clang warns of in C++.
  for (int32_t i = 0; i < count; ++i)
    dst[i] = static_cast<uint16_t>(_mm_extract_epi16(_mm_cvtps_ph(_mm_set_ss(src[i]), _MM_FROUND_TO_NEAREST_INT), 0));
}
ZK_TARGET_AVX2 void quantizeToInt8(int8_t* dst, const float* src, int32_t count, int8_t zeroPoint, bool isAsymmetric,
                                   float scale) {
  const int32_t z = isAsymmetric ? zeroPoint : 0;
  for (int32_t i = 0; i < count; ++i) dst[i] = quantizeInt8Element(src[i], scale, z);
}
ZK_TARGET_AVX2 void quantizeToInt8PerChannelCHW(int8_t* dst, const float* src, const float* scaleList,
                                                int32_t channels, int32_t count, const int8_t* zeroPoints,
                                                bool isAsymmetric) {
  const int32_t run = count / channels;
  for (int32_t c = 0; c < channels; ++c)
    for (int32_t i = c * run; i < (c + 1) * run; ++i)
      dst[i] = quantizeInt8Element(src[i], scaleList[c], isAsymmetric ? zeroPoints[c] : 0);
}
ZK_TARGET_AVX2 void quantizeToInt8PerChannelHWC(int8_t* dst, const float* src, const float* scaleList,
                                                int32_t channels, int32_t count, const int8_t* zeroPoints,
                                                bool isAsymmetric) {
  for (int32_t p = 0; p < count / channels; ++p)
    for (int32_t c = 0; c < channels; ++c) {
      const int32_t i = p * channels + c;
      dst[i] = quantizeInt8Element(src[i], scaleList[c], isAsymmetric ? zeroPoints[c] : 0);
    }
}
ZK_TARGET_AVX2 void quantizeToBInt16(int8_t* dst, const float* src, int32_t count, int64_t planeOffset, float scale) {
  for (int32_t i = 0; i < count; ++i) quantizeBInt16Element(src[i], scale, dst + i, dst + planeOffset + i);
}
ZK_TARGET_AVX2 void quantizeToBInt16PerChannelCHW(int8_t* dst, const float* src, const float* scaleList,
                                                  int32_t channels, int32_t count, int64_t planeOffset) {
  const int32_t run = count / channels;
  for (int32_t c = 0; c < channels; ++c)
    for (int32_t i = c * run; i < (c + 1) * run; ++i)
      quantizeBInt16Element(src[i], scaleList[c], dst + i, dst + planeOffset + i);
}
ZK_TARGET_AVX2 void quantizeToBInt16PerChannelHWC(int8_t* dst, const float* src, const float* scaleList,
                                                  int32_t channels, int32_t count, int64_t planeOffset) {
  for (int32_t p = 0; p < count / channels; ++p)
    for (int32_t c = 0; c < channels; ++c) {
      const int32_t i = p * channels + c;
      quantizeBInt16Element(src[i], scaleList[c], dst + i, dst + planeOffset + i);
    }
}
ZK_TARGET_AVX2 void dequantizeFromFloat16(float* dst, const uint16_t* src, int32_t count) {
  for (int32_t i = 0; i < count; ++i) dst[i] = _cvtsh_ss(src[i]);
}
ZK_TARGET_AVX2 void dequantizeFromInt8(float* dst, const int8_t* src, int32_t count, int8_t zeroPoint,
                                       bool isAsymmetric, float scale) {
  const int32_t z = isAsymmetric ? zeroPoint : 0;
  for (int32_t i = 0; i < count; ++i) dst[i] = dequantizeInt8Element(src[i], scale, z);
}
ZK_TARGET_AVX2 void dequantizeFromInt8PerChannelCHW(float* dst, const int8_t* src, const float* scaleList,
                                                    int32_t channels, int32_t count, const int8_t* zeroPoints,
                                                    bool isAsymmetric) {
  const int32_t run = count / channels;
  for (int32_t c = 0; c < channels; ++c)
    for (int32_t i = c * run; i < (c + 1) * run; ++i)
      dst[i] = dequantizeInt8Element(src[i], scaleList[c], isAsymmetric ? zeroPoints[c] : 0);
}
ZK_TARGET_AVX2 void dequantizeFromInt8PerChannelHWC(float* dst, const int8_t* src, const float* scaleList,
                                                    int32_t channels, int32_t count, const int8_t* zeroPoints,
                                                    bool isAsymmetric) {
  for (int32_t p = 0; p < count / channels; ++p)
    for (int32_t c = 0; c < channels; ++c) {
      const int32_t i = p * channels + c;
      dst[i] = dequantizeInt8Element(src[i], scaleList[c], isAsymmetric ? zeroPoints[c] : 0);
    }
}
ZK_TARGET_AVX2 void dequantizeFromBInt16(float* dst, const int8_t* src, int32_t count, int64_t planeOffset,
                                         float scale) {
  for (int32_t i = 0; i < count; ++i) dst[i] = dequantizeBInt16Element(src[i], src[planeOffset + i], scale);
}
ZK_TARGET_AVX2 void dequantizeFromBInt16PerChannelCHW(float* dst, const int8_t* src, const float* scaleList,
                                                      int32_t channels, int32_t count, int64_t planeOffset) {
  const int32_t run = count / channels;
  for (int32_t c = 0; c < channels; ++c)
    for (int32_t i = c * run; i < (c + 1) * run; ++i)
      dst[i] = dequantizeBInt16Element(src[i], src[planeOffset + i], scaleList[c]);
}
ZK_TARGET_AVX2 void dequantizeFromBInt16PerChannelHWC(float* dst, const int8_t* src, const float* scaleList,
                                                      int32_t channels, int32_t count, int64_t planeOffset) {
  for (int32_t p = 0; p < count / channels; ++p)
    for (int32_t c = 0; c < channels; ++c) {
      const int32_t i = p * channels + c;
      dst[i] = dequantizeBInt16Element(src[i], src[planeOffset + i], scaleList[c]);
    }
}
ZK_TARGET_AVX2 void convertUint8Int8(uint8_t* dst, const uint8_t* src, int32_t count) {
  for (int32_t i = 0; i < count; ++i) dst[i] = static_cast<uint8_t>(src[i] ^ 0x80u);
}

// planar (channels planes of n) <-> packed, element of E bytes.
template <class E>
ZK_TARGET_AVX2 void interleave(E* packed, const E* planar, int32_t n, int32_t channels) {
  for (int32_t i = 0; i < n; ++i)
    for (int32_t k = 0; k < channels; ++k) packed[i * channels + k] = planar[k * n + i];
}
template <class E>
ZK_TARGET_AVX2 void deinterleave(E* planar, const E* packed, int32_t n, int32_t channels) {
  for (int32_t i = 0; i < n; ++i)
    for (int32_t k = 0; k < channels; ++k) planar[k * n + i] = packed[i * channels + k];
}

}  // namespace natural

// ---- the conversions ---------------------------------------------------------

// How a kernel is called on the workspace, by its arguments after the two
// pointers (a quantiser takes those of its dequantiser). BInt16 planes lie
// n bytes apart.
template <class Out, class In>
void callKernel(void (*k)(Out*, const In*, int32_t), uint8_t* o, const uint8_t* i, int32_t n, int32_t) {
  k(reinterpret_cast<Out*>(o), reinterpret_cast<const In*>(i), n);
}
template <class Out, class In>
void callKernel(void (*k)(Out*, const In*, int32_t, int8_t, bool, float), uint8_t* o, const uint8_t* i, int32_t n,
                int32_t) {
  k(reinterpret_cast<Out*>(o), reinterpret_cast<const In*>(i), n, -3, true, 0.37f);
}
template <class Out, class In>
void callKernel(void (*k)(Out*, const In*, const float*, int32_t, int32_t, const int8_t*, bool), uint8_t* o,
                const uint8_t* i, int32_t n, int32_t channels) {
  k(reinterpret_cast<Out*>(o), reinterpret_cast<const In*>(i), kScales, channels, n, kZeroPoints, true);
}
template <class Out, class In>
void callKernel(void (*k)(Out*, const In*, int32_t, int64_t, float), uint8_t* o, const uint8_t* i, int32_t n,
                int32_t) {
  k(reinterpret_cast<Out*>(o), reinterpret_cast<const In*>(i), n, n, 0.37f);
}
template <class Out, class In>
void callKernel(void (*k)(Out*, const In*, const float*, int32_t, int32_t, int64_t), uint8_t* o, const uint8_t* i,
                int32_t n, int32_t channels) {
  k(reinterpret_cast<Out*>(o), reinterpret_cast<const In*>(i), kScales, channels, n, n);
}

// The source kind and the traffic, read off the kernel's pointer types:
// a BInt16 value is two int8 planes.
template <class Fn>
struct Call;
template <class Out, class In, class... Rest>
struct Call<void (*)(Out*, const In*, Rest...)> {
  using Fn = void (*)(Out*, const In*, Rest...);
  static constexpr Input kInput =
      std::is_same_v<In, float> ? Input::Floats : std::is_same_v<In, uint16_t> ? Input::Halves : Input::Bytes;
  static constexpr bool kQuantizesToBInt16 =
      std::is_same_v<Fn, QuantizeToBInt16Fn> || std::is_same_v<Fn, QuantizeToBInt16PerChannelFn>;
  static constexpr bool kDequantizesBInt16 =
      std::is_same_v<Fn, DequantizeFromBInt16Fn> || std::is_same_v<Fn, DequantizeFromBInt16PerChannelFn>;
  static constexpr Traffic kTraffic{sizeof(In), kDequantizesBInt16 ? 2 : 1, sizeof(Out), kQuantizesToBInt16 ? 2 : 1};
  static constexpr bool kPerChannel = std::is_same_v<Fn, QuantizeToInt8PerChannelFn> ||
                                      std::is_same_v<Fn, QuantizeToBInt16PerChannelFn> ||
                                      std::is_same_v<Fn, DequantizeFromInt8PerChannelFn> ||
                                      std::is_same_v<Fn, DequantizeFromBInt16PerChannelFn>;
  static Body bind(Fn k, int32_t channels) {
    return [k, channels](uint8_t* o, const uint8_t* i, int32_t n) { callKernel(k, o, i, n, channels); };
  }
};

// The same-traffic loops of a traffic shape at 256 and 512 bits.
struct SameTraffic {
  Body at256, at512;
};
template <const Traffic& T>
SameTraffic sameTrafficFor() {
  return {sameTrafficLoop<T.inBytes, T.inPlanes, T.outBytes, T.outPlanes>(false),
          sameTrafficLoop<T.inBytes, T.inPlanes, T.outBytes, T.outPlanes>(true)};
}

// The stream loops of a channel conversion at 256 and 512 bits.
template <int C, int W>
SameTraffic planeStreamsFor(bool toPacked) {
  if (toPacked) return {planeStreamsLoop<C, W, true>(false), planeStreamsLoop<C, W, true>(true)};
  return {planeStreamsLoop<C, W, false>(false), planeStreamsLoop<C, W, false>(true)};
}

// One row of the tables: the kernel at each level (null where the level
// has none), its natural loop, its same-traffic loops and, for a channel
// conversion, its stream loops.
struct Conversion {
  std::string name;
  Input input;
  Traffic traffic;
  Body scalar;
  SameTraffic sameTraffic;
  SameTraffic planeStreams;  // channel conversions only
  Body levels[3];
  bool floors = false;  // the 256-bit level has two floor forms
  int32_t channels = 3;
};

std::vector<Conversion> conversions() {
  std::vector<Conversion> list;
  // Each kernel with 3 channels; a per-channel one also with 64.
#define ZK_BENCH_KERNEL_WITH(name, Fn, c, suffix)                                                             \
  list.push_back({std::string(#name) + suffix, Call<Fn>::kInput, Call<Fn>::kTraffic,                          \
                  Call<Fn>::bind(natural::name, c), sameTrafficFor<Call<Fn>::kTraffic>(), {},                   \
                  {Call<Fn>::bind(levels::name.sse2, c), Call<Fn>::bind(levels::name.avx2, c),                  \
                   Call<Fn>::bind(levels::name.avx512, c)},                                                     \
                  Call<Fn>::kTraffic.inBytes == 4 && Call<Fn>::kTraffic.outBytes == 1 && c == 3,                \
                  c});
#define ZK_BENCH_KERNEL(name, Fn)                                                 \
  ZK_BENCH_KERNEL_WITH(name, Fn, 3, "")                                           \
  if constexpr (Call<Fn>::kPerChannel) ZK_BENCH_KERNEL_WITH(name, Fn, kManyChannels, "/c64")
  ZK_CONVERSION_KERNELS(ZK_BENCH_KERNEL)
#undef ZK_BENCH_KERNEL
#undef ZK_BENCH_KERNEL_WITH

  // Channel conversions: three channels take the straight loops, 17 the
  // transpose kernels. The planar image is one contiguous block, as is the
  // packed one.
  auto channelRows = [&](auto element, auto channelCount) {
    using E = decltype(element);
    constexpr int W = sizeof(E);
    constexpr int32_t channels = decltype(channelCount)::value;
    const std::string suffix = std::to_string(8 * W) + "/c" + std::to_string(channels);
    const Traffic traffic{W, 1, W, 1};
    auto level = [](bool toPacked, SimdLevel l) -> Body {
      return [toPacked, l](uint8_t* o, const uint8_t* i, int32_t n) {
        if (toPacked) interleaveChannelsAt<W>(l, o, i, 1, n / channels, channels);
        else deinterleaveChannelsAt<W>(l, o, i, 1, n / channels, channels);
      };
    };
    for (bool toPacked : {true, false}) {
      Body scalar = [toPacked](uint8_t* o, const uint8_t* i, int32_t n) {
        if (toPacked) natural::interleave(reinterpret_cast<E*>(o), reinterpret_cast<const E*>(i), n / channels, channels);
        else natural::deinterleave(reinterpret_cast<E*>(o), reinterpret_cast<const E*>(i), n / channels, channels);
      };
      list.push_back({(toPacked ? "interleaveChannels" : "deinterleaveChannels") + suffix, Input::Bytes, traffic, scalar,
                      {sameTrafficLoop<W, 1, W, 1>(false), sameTrafficLoop<W, 1, W, 1>(true)},
                      planeStreamsFor<decltype(channelCount)::value, W>(toPacked),
                      {level(toPacked, SimdLevel::Sse2), level(toPacked, SimdLevel::Avx2),
                       level(toPacked, SimdLevel::Avx512)},
                      false,
                      channels});
    }
  };
  channelRows(uint8_t{}, std::integral_constant<int32_t, 3>{});
  channelRows(float{}, std::integral_constant<int32_t, 3>{});
  channelRows(float{}, std::integral_constant<int32_t, 17>{});
  return list;
}

// Elements of a conversion at one size: whole pixels of its channels.
int32_t elementsAt(const Conversion& c, Size size) {
  if (size == Size::Aliased) return kAliasedPixels * c.channels;
  if (size == Size::AliasedLarge) return kAliasedLargePixels * c.channels;
  const int32_t n = size == Size::Memory  ? memoryCount(c.traffic.perElement())
                    : size == Size::Cache ? kCacheCount
                                          : static_cast<int32_t>(kFirstLevelBytes / c.traffic.perElement());
  return n / c.channels / 64 * 64 * c.channels;
}

void run(benchmark::State& state, const Conversion& c, const Body& body, Size size) {
  const int32_t n = elementsAt(c, size);
  Workspace& space = workspace(size);
  space.prepare(c.input, static_cast<size_t>(n) * c.traffic.inBytes * c.traffic.inPlanes,
                static_cast<size_t>(n) * c.traffic.outBytes * c.traffic.outPlanes);
  for (auto _ : state) {
    body(space.out(), space.in(), n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(state.iterations()) * c.traffic.perElement() * n));
  state.counters["elements"] = n;
}

// The string instruction's copy; on processors with fast short strings
// (ERMS, FSRM) it picks its own store policy, as memcpy does.
void repMovsb(void* dst, const void* src, size_t bytes) {
  asm volatile("rep movsb" : "+D"(dst), "+S"(src), "+c"(bytes) : : "memory");
}

void runCopy(benchmark::State& state, const Conversion& c, Size size, bool string) {
  const int32_t n = elementsAt(c, size);
  Workspace& space = workspace(size);
  const auto half = static_cast<size_t>(c.traffic.perElement() * n / 2);
  space.prepare(c.input, half, half);
  for (auto _ : state) {
    if (string) repMovsb(space.out(), space.in(), half);
    else std::memcpy(space.out(), space.in(), half);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(state.iterations()) * c.traffic.perElement() * n));
  state.counters["elements"] = n;
}

void registerAll() {
  const CpuFeatures features = detectCpuFeatures();
  if (!features.avx2) return;  // the kernels need AVX2 at every level
  benchmark::AddCustomContext("last_level_cache_bytes", std::to_string(lastLevelCacheBytes()));
  for (auto [loop, name] : {std::pair{FloorLoop::Int8, "int8"}, std::pair{FloorLoop::Int8Channels, "int8_channels"},
                            std::pair{FloorLoop::BInt16, "bint16"}, std::pair{FloorLoop::BInt16Channels, "bint16_channels"}})
    benchmark::AddCustomContext(std::string("avx2_floor_form_") + name,
                                floorForm(loop) == FloorForm::ModeSwitch ? "mode-switch" : "round");
  static const std::vector<Conversion> list = conversions();
  const char* levelNames[3] = {"sse2", "avx2", "avx512"};
  // The first-level and in-cache rows first, then the large ones, each
  // grouped by the kind of source so that the workspace is refilled seldom.
  for (Size size : {Size::FirstLevel, Size::Cache, Size::Aliased, Size::AliasedLarge, Size::Memory})
    for (Input kind : {Input::Floats, Input::Bytes, Input::Halves})
      for (const Conversion& c : list) {
        if (c.input != kind || (aliased(size) && c.channels != 17)) continue;
        const std::string base = c.name + "/" + sizeName(size) + "/";
        const Conversion* conversion = &c;
        for (bool string : {false, true})
          benchmark::RegisterBenchmark((base + (string ? "rep-movsb" : "memcpy")).c_str(),
                                       [conversion, size, string](benchmark::State& state) {
                                         runCopy(state, *conversion, size, string);
                                       });
        benchmark::RegisterBenchmark((base + "same-traffic-256").c_str(), [conversion, size](benchmark::State& state) {
          run(state, *conversion, conversion->sameTraffic.at256, size);
        });
        if (features.avx512)
          benchmark::RegisterBenchmark((base + "same-traffic-512").c_str(),
                                       [conversion, size](benchmark::State& state) {
                                         run(state, *conversion, conversion->sameTraffic.at512, size);
                                       });
        if (c.planeStreams.at256) {
          benchmark::RegisterBenchmark((base + "plane-streams-256").c_str(),
                                       [conversion, size](benchmark::State& state) {
                                         run(state, *conversion, conversion->planeStreams.at256, size);
                                       });
          if (features.avx512)
            benchmark::RegisterBenchmark((base + "plane-streams-512").c_str(),
                                         [conversion, size](benchmark::State& state) {
                                           run(state, *conversion, conversion->planeStreams.at512, size);
                                         });
        }
        benchmark::RegisterBenchmark((base + "scalar").c_str(), [conversion, size](benchmark::State& state) {
          run(state, *conversion, conversion->scalar, size);
        });
        // The 256-bit quantisation loops in each floor form, beside the
        // one the process chose.
        if (c.floors)
          for (FloorForm form : {FloorForm::Round, FloorForm::ModeSwitch})
            benchmark::RegisterBenchmark((base + (form == FloorForm::Round ? "avx2-round" : "avx2-mode-switch")).c_str(),
                                         [conversion, size, form](benchmark::State& state) {
                                           const ScopedFloorForm scoped(form);
                                           run(state, *conversion, conversion->levels[1], size);
                                         });
        for (int level = 0; level < 3; ++level) {
          if (level == 2 && !features.avx512) continue;
          benchmark::RegisterBenchmark((base + levelNames[level]).c_str(),
                                       [conversion, size, level](benchmark::State& state) {
                                         run(state, *conversion, conversion->levels[level], size);
                                       });
        }
      }
}

const bool kRegistered = (registerAll(), true);

}  // namespace
