#include "reposition/detail/data_type_stage.h"

#include "reposition/npu_buffer_size.h"
#include "simd/x86_64/simd_dispatch.h"

namespace quenlark::detail {

namespace {

// Bytes one element takes in the (high) plane of the NPU type.
int64_t planeElementBytes(kpx::DataType type) {
  return type == kpx::DataType::BInt16 ? 1 : npuElementBytes(type);
}

// Runs convert(npuSide, userSide, channels, count, chw) over the tensor so
// that every element meets the scale of its channel modulo the model's
// channel count. Packed data with repeated channels needs nothing more than
// that count (element i belongs to channel i mod Cr, and Cr is a multiple of
// it); planar data is cut into runs of original_channel planes, each with
// the scale list from its start.
template <typename NpuPtr, typename UserPtr, typename Convert>
StatusCode byModelChannels(NpuPtr npu, UserPtr user, const BufferDescriptor& desc, const ReposGeometry& g,
                           Convert convert) {
  const auto total = static_cast<int32_t>(g.total);
  if (desc.scale.is_uniform || g.sc == 1) return convert(npu, user, static_cast<int32_t>(g.cr), total, g.chw);
  const int64_t modelChannels = desc.info.original_channel;
  if (!g.interleave) return convert(npu, user, static_cast<int32_t>(modelChannels), total, false);
  const int64_t run = modelChannels * g.hr * g.wr;
  const int64_t stride = run * planeElementBytes(desc.npuDataType);
  for (int64_t j = 0; j < g.sc; ++j) {
    const StatusCode status =
        convert(npu + j * stride, user + j * run, static_cast<int32_t>(modelChannels), static_cast<int32_t>(run), true);
    if (status != StatusCode::OK) return status;
  }
  return StatusCode::OK;
}

}  // namespace

StatusCode quantizeStage(void* dst, const float* src, const BufferDescriptor& desc, const ReposGeometry& g,
                         int64_t planeOffset) {
  const auto type = static_cast<DataType>(desc.npuDataType);
  return byModelChannels(static_cast<uint8_t*>(dst), src, desc, g,
                         [&](uint8_t* npu, const float* user, int32_t channels, int32_t count, bool chw) {
                           return quantizeInput(npu, user, desc.scale, channels, count, chw, type, planeOffset);
                         });
}

StatusCode dequantizeStage(float* dst, const void* src, const BufferDescriptor& desc, const ReposGeometry& g,
                           int64_t planeOffset) {
  const auto type = static_cast<DataType>(desc.npuDataType);
  return byModelChannels(static_cast<const uint8_t*>(src), dst, desc, g,
                         [&](const uint8_t* npu, float* user, int32_t channels, int32_t count, bool chw) {
                           return dequantizeOutput(user, npu, desc.scale, channels, count, chw, type, planeOffset);
                         });
}

}  // namespace quenlark::detail
