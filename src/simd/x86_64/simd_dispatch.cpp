/*
 * Routes each conversion between user data and NPU buffers to the kernel of the process's SIMD
 * level. quantizeInput and dequantizeOutput both run convertDataType, which switches on the NPU
 * type and takes its pointer types and kernel tables from the Quantizing or Dequantizing struct
 * given as template argument. Per-channel scale lists are checked for length before a kernel sees
 * them, so a refused record leaves the destination untouched. The uint8 conversions need no scale
 * and go to their kernel or a plain copy directly.
 */
#include "simd/x86_64/simd_dispatch.h"

#include <cstring>

#include <spdlog/spdlog.h>

#include "simd/x86_64/conversion_kernels.h"

namespace quenlark {

namespace {

using namespace simd;

// The kernel tables are those the kernel list makes (conversion_kernels.h).
template <class Fn>
Fn choose(const LevelKernels<Fn>& kernels) {
  // At most one of the two tests holds, because isAvx2() is false at the Avx512 level; reaching
  // the last line means Sse2.
  if (isAvx512()) return kernels.avx512;
  if (isAvx2()) return kernels.avx2;
  return kernels.sse2;
}

// Each case keeps its own choice, made at its first call.
#define ZK_KEPT_KERNEL(table)                   \
  ([]() {                                       \
    static const auto kernel = choose(table);   \
    return kernel;                              \
  }())

// The per-channel kernels read `channels` entries of the lists; a record
// that holds fewer would have them read past its end.
bool perChannelScaleUsable(const Scale& scale, int32_t channels, bool needsZeroPoints) {
  // Longer lists pass; shorter ones fail, so 3 channels with 1 scale are refused. The test for
  // channels >= 1 is needed because a list of any length, even an empty one, would satisfy 0
  // channels.
  if (channels >= 1 && scale.scale_list.size() >= static_cast<size_t>(channels) &&
      (!needsZeroPoints || scale.zero_points.size() >= static_cast<size_t>(channels)))
    return true;
  SPDLOG_ERROR("Per-channel scale with {} scales and {} zero points cannot serve {} channels",
               scale.scale_list.size(), scale.zero_points.size(), channels);
  return false;
}

// With channels == count each channel has a single element, so planar and interleaved order are
// the same and the HWC kernel serves both. For chw and 3 channels, a count of 12 is channel-major,
// a count of 3 is not.
bool channelMajor(bool chw, int32_t channels, int32_t count) { return chw && channels != count; }

// The kernels of one direction of the data-type stage, with the pointer
// types they take: Dst and Src those of the int8 and BInt16 kernels,
// HalfDst and HalfSrc those of the float16 one.
struct Quantizing {
  using Dst = int8_t*;
  using Src = const float*;
  using HalfDst = uint16_t*;
  using HalfSrc = const float*;
  // Static members, because the lambda in ZK_KEPT_KERNEL captures nothing and could not use a
  // table held in an ordinary local variable.
  static constexpr const auto& kFloat16 = levels::quantizeToFloat16;
  static constexpr const auto& kInt8 = levels::quantizeToInt8;
  static constexpr const auto& kInt8CHW = levels::quantizeToInt8PerChannelCHW;
  static constexpr const auto& kInt8HWC = levels::quantizeToInt8PerChannelHWC;
  static constexpr const auto& kBInt16 = levels::quantizeToBInt16;
  static constexpr const auto& kBInt16CHW = levels::quantizeToBInt16PerChannelCHW;
  static constexpr const auto& kBInt16HWC = levels::quantizeToBInt16PerChannelHWC;
};

// Must offer the same member names as Quantizing, since convertDataType looks them up through its
// template parameter.
struct Dequantizing {
  using Dst = float*;
  using Src = const int8_t*;
  using HalfDst = float*;
  using HalfSrc = const uint16_t*;
  static constexpr const auto& kFloat16 = levels::dequantizeFromFloat16;
  static constexpr const auto& kInt8 = levels::dequantizeFromInt8;
  static constexpr const auto& kInt8CHW = levels::dequantizeFromInt8PerChannelCHW;
  static constexpr const auto& kInt8HWC = levels::dequantizeFromInt8PerChannelHWC;
  static constexpr const auto& kBInt16 = levels::dequantizeFromBInt16;
  static constexpr const auto& kBInt16CHW = levels::dequantizeFromBInt16PerChannelCHW;
  static constexpr const auto& kBInt16HWC = levels::dequantizeFromBInt16PerChannelHWC;
};

// Both directions take the same cases; every case of every direction keeps
// its own kernel choice (the statics are per instantiation).
template <class Direction>
StatusCode convertDataType(void* dst, const void* src, const Scale& scale, int32_t channels, int32_t count, bool chw,
                           DataType npuType, int64_t planeOffset) {
  // Comes before any look at the scale, so an empty conversion succeeds even with an unusable
  // record. It also keeps a negative count from turning into a huge size_t in the copy below.
  if (count <= 0) return StatusCode::OK;
  const auto to = static_cast<typename Direction::Dst>(dst);
  const auto from = static_cast<typename Direction::Src>(src);
  switch (npuType) {
    case DataType::Float32:
      // Both sides hold floats in either direction, so the scale is ignored: a count of 10 copies
      // 40 bytes.
      std::memcpy(dst, src, static_cast<size_t>(count) * sizeof(float));
      return StatusCode::OK;
    case DataType::Float16:
      // The float16 kernels get only the count, so no scale record can make this case fail.
      ZK_KEPT_KERNEL(Direction::kFloat16)(static_cast<typename Direction::HalfDst>(dst),
                                          static_cast<typename Direction::HalfSrc>(src), count);
      return StatusCode::OK;
    case DataType::Int8:
      // A uniform record uses its single scale and zero point; its lists, channels and chw play no
      // part and are not checked.
      if (scale.is_uniform) {
        ZK_KEPT_KERNEL(Direction::kInt8)(to, from, count, scale.zero_point, scale.is_asymmetric, scale.scale);
        return StatusCode::OK;
      }
      // Zero points are demanded only of an asymmetric record; a symmetric one passes with scales
      // alone.
      if (!perChannelScaleUsable(scale, channels, scale.is_asymmetric)) return StatusCode::Model_InvalidScaleValue;
      // The macro expands to a call expression, which lets it stand as an unbraced branch. Each
      // use is a lambda of its own and so has its own static kernel.
      if (channelMajor(chw, channels, count))
        ZK_KEPT_KERNEL(Direction::kInt8CHW)(to, from, scale.scale_list.data(), channels, count,
                                            scale.zero_points.data(), scale.is_asymmetric);
      else
        ZK_KEPT_KERNEL(Direction::kInt8HWC)(to, from, scale.scale_list.data(), channels, count,
                                            scale.zero_points.data(), scale.is_asymmetric);
      return StatusCode::OK;
    case DataType::BInt16:
      if (scale.is_uniform) {
        ZK_KEPT_KERNEL(Direction::kBInt16)(to, from, count, planeOffset, scale.scale);
        return StatusCode::OK;
      }
      // The BInt16 kernels take no zero points, so their number does not matter here, even for a
      // record marked asymmetric.
      if (!perChannelScaleUsable(scale, channels, false)) return StatusCode::Model_InvalidScaleValue;
      if (channelMajor(chw, channels, count))
        ZK_KEPT_KERNEL(Direction::kBInt16CHW)(to, from, scale.scale_list.data(), channels, count, planeOffset);
      else
        ZK_KEPT_KERNEL(Direction::kBInt16HWC)(to, from, scale.scale_list.data(), channels, count, planeOffset);
      return StatusCode::OK;
    default:
      // Uint8 and unknown types have no kernel; the caller refuses them.
      return StatusCode::OK;
  }
}

}  // namespace

// The element type behind dst follows from npuType: float for Float32, uint16_t for Float16,
// int8_t for Int8 and BInt16. Only BInt16 uses planeOffset.
StatusCode quantizeInput(void* dst, const float* src, const Scale& scale, int32_t channels, int32_t count, bool chw,
                         DataType npuType, int64_t planeOffset) {
  return convertDataType<Quantizing>(dst, src, scale, channels, count, chw, npuType, planeOffset);
}

// A refused scale leaves dst as it was, so the status must be checked before dst is read.
StatusCode dequantizeOutput(float* dst, const void* src, const Scale& scale, int32_t channels, int32_t count,
                            bool chw, DataType npuType, int64_t planeOffset) {
  return convertDataType<Dequantizing>(dst, src, scale, channels, count, chw, npuType, planeOffset);
}

// Shares its kernel table with convertUintOutput, because taking 128 from a byte modulo 256 undoes
// itself: 200 becomes 72, and 72 becomes -56, which is the byte 200 again.
void convertUintInput(void* dst, const void* src, int32_t count) {
  ZK_KEPT_KERNEL(levels::convertUint8Int8)(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), count);
}

void convertUintOutput(void* dst, const void* src, int32_t count, DataType npuType) {
  // Without this a negative count would reach memcpy as an enormous size.
  if (count <= 0) return;
  if (npuType == DataType::Int8)
    ZK_KEPT_KERNEL(levels::convertUint8Int8)(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), count);
  else if (npuType == DataType::Uint8)
    std::memcpy(dst, src, static_cast<size_t>(count));
}

}  // namespace quenlark
