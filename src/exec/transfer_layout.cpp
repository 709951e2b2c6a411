#include "exec/detail/transfer_layout.h"

#include <cstring>
#include <new>
#include <optional>

#include <spdlog/spdlog.h>

#include "graph/activation_manager.h"
#include "graph/npu_op_desc.h"

namespace quenlark {

namespace {

uint64_t elementBytes(kpx::DataType type) {
  switch (type) {
    case kpx::DataType::Float32: return 4;
    case kpx::DataType::Float16:
    case kpx::DataType::BInt16: return 2;
    default: return 1;
  }
}

}  // namespace

int32_t sliceIndex(const kpx::Bundle& bundle, int32_t partCount, int32_t part) {
  const auto scenario = bundle.getInferenceScenario();
  const bool backward =
      scenario == kpx::InferenceScenario::BackwardRNN || scenario == kpx::InferenceScenario::BackwardLSTM;
  return backward ? partCount - 1 - part : part;
}

uint64_t mappedBytes(const BufferDescriptor& desc, const std::vector<int32_t>& seqlens) {
  const uint64_t mh = static_cast<uint64_t>(seqlens[0]);
  const uint64_t mw = static_cast<uint64_t>(seqlens[1]);
  const uint64_t mc = static_cast<uint64_t>(seqlens[2]);
  const uint64_t row = desc.maxBatchDataSize != 0 ? static_cast<uint64_t>(desc.maxBatchDataSize)
                                                  : uint64_t{desc.info.width} * mw;
  uint64_t channels = uint64_t{desc.info.channel} * mc;
  if (desc.info.max_channel != 0 && desc.sizePE > 0) {
    const uint64_t pe = static_cast<uint64_t>(desc.sizePE);
    channels = (channels + pe - 1) / pe * pe;
  }
  return uint64_t{desc.info.height} * mh * row * channels * elementBytes(desc.npuDataType);
}

Result<uint64_t> activationOffsetOf(const ActivationManager& activations, int32_t bundle, int32_t slot, bool input) {
  const std::optional<uint64_t> offset = activations.findActivationOffset(bundle, slot, input);
  if (!offset) {
    SPDLOG_ERROR("Bundle {} has no {} activation offset for slot {}.", bundle, input ? "input" : "output", slot);
    return StatusCode::InternalError;
  }
  return *offset;
}

Result<PartSource> partSource(Driver& driver, const void* buffer, uint64_t size, int32_t partCount, int32_t slice,
                              bool inPlace, std::unique_ptr<StagingBuffer>& staging) {
  PartSource source;
  source.length = size / static_cast<uint64_t>(partCount);
  const uint8_t* part = static_cast<const uint8_t*>(buffer) + source.length * static_cast<uint64_t>(slice);
  if (inPlace || slice == 0) {
    source.data = part;
    return source;
  }
  staging = std::make_unique<StagingBuffer>(driver);
  if (const StatusCode status = staging->allocate(source.length); status != StatusCode::OK) return status;
  std::memcpy(staging->data(), part, source.length);
  source.data = staging->data();
  return source;
}

StatusCode convertRequestData(const std::function<StatusCode()>& conversion) {
  try {
    return conversion();
  } catch (const std::bad_alloc&) {
    SPDLOG_ERROR("Out of memory while converting the request's data on the direct road.");
    return StatusCode::BadAlloc;
  }
}

}  // namespace quenlark
