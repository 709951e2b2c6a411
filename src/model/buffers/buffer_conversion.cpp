// User data converted into the model's NPU-layout input buffers, and its
// NPU-layout output buffers converted back, without running anything: the
// user's side of inference on raw buffers.

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include <spdlog/spdlog.h>

#include "graph/buffer_allocation.h"
#include "graph/tensor_utils.h"
#include "model/buffers/raw_buffers.h"
#include "model/model_impl.h"
#include "reposition/reposition.h"

namespace quenlark {

namespace {

using Seqlens = std::vector<std::vector<int32_t>>;

// Where each entry's repositioning starts: the triple of the entry's
// seqlens (1, 1, 1 without any) and the user elements of one batch item.
struct EntryGeometry {
  std::vector<int32_t> triple{1, 1, 1};
  uint64_t itemElements = 0;
};

// The geometry of entry `index` of `count` for its descriptor. A seqlens
// list of another length than the entries: Model_ShapeMismatched with the
// message of the direction; an entry that is not a triple:
// Model_ShapeMismatched.
Result<EntryGeometry> geometryOf(const BufferDescriptor& desc, const Seqlens& seqlens, size_t index, size_t count,
                                 const char* kind) {
  EntryGeometry geometry;
  if (!seqlens.empty()) {
    if (seqlens.size() != count) {
      SPDLOG_ERROR("Size of {}s and seqlens is mismatched ({}s.size(): {}, seqlens.size(): {}", kind, kind, count,
                   seqlens.size());
      return StatusCode::Model_ShapeMismatched;
    }
    if (seqlens[index].size() != 3) return StatusCode::Model_ShapeMismatched;
    geometry.triple = seqlens[index];
  }
  uint64_t elements = 1;
  const int64_t factors[] = {desc.info.original_height, desc.info.original_width, desc.info.original_channel,
                             geometry.triple[0],        geometry.triple[1],       geometry.triple[2]};
  for (const int64_t factor : factors) {
    if (factor <= 0 || __builtin_mul_overflow(elements, static_cast<uint64_t>(factor), &elements)) {
      SPDLOG_ERROR("{} {} has no user size for seqlens ({}, {}, {}).", kind, index, geometry.triple[0],
                   geometry.triple[1], geometry.triple[2]);
      return StatusCode::Model_ShapeMismatched;
    }
  }
  geometry.itemElements = elements;
  return geometry;
}

// Where batch item `item` of the user's data starts, in elements; none
// when it lies beyond what a pointer can reach.
bool itemOffset(const EntryGeometry& geometry, size_t item, uint64_t& offset) {
  return !__builtin_mul_overflow(geometry.itemElements, static_cast<uint64_t>(item), &offset) &&
         offset <= UINT64_MAX / 4;
}

// The caller's NPU buffer of entry `index`, batch item `item`, checked
// against the bytes its descriptor needs for the seqlens and against the
// launch's pool (rawbuffers::checkBuffer).
StatusCode checkNpuBuffer(const BufferDescriptor& desc, const Buffer& buffer, const EntryGeometry& geometry,
                          const MemoryPool& pool, bool input, size_t index, size_t item) {
  const Result<uint64_t> bytes = requestBufferBytes(desc, 0, {geometry.triple});
  if (!bytes) return bytes.status();
  return rawbuffers::checkBuffer(buffer, *bytes, pool, input, index, item);
}

template <typename T>
StatusCode repositionInputsOf(const ModelDescription& description, const IndexTables& tables, const MemoryPool& pool,
                              int32_t variant, const std::vector<T*>& inputs,
                              std::vector<std::vector<Buffer>>& inputBufss, const Seqlens& seqlens) {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, uint8_t>);
  if (inputs.size() != inputBufss.size()) {
    SPDLOG_ERROR("Size of inputs and input_bufss is mismatched (inputs.size(): {}, input_bufss.size(): {}",
                 inputs.size(), inputBufss.size());
    return StatusCode::Model_ShapeMismatched;
  }
  const Result<const ModelDesc*> modelDesc = rawbuffers::variantOf(description, variant);
  if (!modelDesc) return modelDesc.status();
  const NPUOpDesc& desc = rawbuffers::firstNpuOp(tables, **modelDesc);
  const kpx::Bundle& bundle = desc.getBundle();
  constexpr kpx::DataType userType = std::is_same_v<T, float> ? kpx::DataType::Float32 : kpx::DataType::Uint8;
  const std::vector<kpx::DataType>& accepted = bundle.getInputs().front().userDataTypes;
  if (std::find(accepted.begin(), accepted.end(), userType) == accepted.end()) return StatusCode::Model_DtypeMismatched;
  if (inputs.empty()) return StatusCode::OK;
  if (inputs.size() != desc.inputs.size()) {
    SPDLOG_ERROR("{} inputs handed over; the model has {}.", inputs.size(), desc.inputs.size());
    return StatusCode::Model_ShapeMismatched;
  }

  for (size_t l = 0; l < inputs.size(); ++l) {
    const Result<EntryGeometry> geometry = geometryOf(desc.inputs[l], seqlens, l, inputs.size(), "input");
    if (!geometry) return geometry.status();
    // Its data stays on the card: the user has nothing to put there.
    if (bundle.getInputs()[l].ioType == kpx::IOType::InNPU) continue;
    if (const StatusCode layout = checkUserLayout(desc.inputs[l]); layout != StatusCode::OK) return layout;
    const std::vector<Buffer>& buffers = inputBufss[l];
    if (!buffers.empty() && inputs[l] == nullptr) {
      SPDLOG_ERROR("Input {} has no data.", l);
      return StatusCode::Model_ShapeMismatched;
    }
    for (size_t b = 0; b < buffers.size(); ++b) {
      StatusCode status = checkNpuBuffer(desc.inputs[l], buffers[b], *geometry, pool, true, l, b);
      if (status != StatusCode::OK) return status;
      uint64_t offset = 0;
      if (!itemOffset(*geometry, b, offset)) {
        SPDLOG_ERROR("Batch item {} of input {} lies beyond the memory a pointer reaches.", b, l);
        return StatusCode::Model_ShapeMismatched;
      }
      const T* source = inputs[l] + offset;
      if constexpr (std::is_same_v<T, float>)
        status = repositionFloatInput(buffers[b].data, source, desc.inputs[l], MemoryFormat::HWC, geometry->triple);
      else
        status = repositionUintInput(buffers[b].data, source, desc.inputs[l], MemoryFormat::HWC, geometry->triple);
      if (status != StatusCode::OK) return status;
    }
  }
  return StatusCode::OK;
}

// Converts every output's buffers into the user's memory that
// destination(i, elements) gives for output i (elements: what its batch
// items need), checked before anything is written to it.
template <typename Destination>
StatusCode repositionOutputsOf(const MemoryPool& pool, const NPUOpDesc& desc,
                               const std::vector<std::vector<Buffer>>& outputBufss, const Seqlens& seqlens,
                               Destination destination) {
  const kpx::Bundle& bundle = desc.getBundle();
  if (outputBufss.size() > desc.outputs.size()) {
    SPDLOG_ERROR("{} output buffer lists handed over; the model has {} outputs.", outputBufss.size(),
                 desc.outputs.size());
    return StatusCode::Model_ShapeMismatched;
  }
  for (size_t i = 0; i < outputBufss.size(); ++i) {
    const Result<EntryGeometry> geometry = geometryOf(desc.outputs[i], seqlens, i, outputBufss.size(), "output");
    if (!geometry) return geometry.status();
    const std::vector<Buffer>& buffers = outputBufss[i];
    uint64_t elements = 0;
    if (!itemOffset(*geometry, buffers.size(), elements)) {
      SPDLOG_ERROR("The {} batch items of output {} lie beyond the memory a pointer reaches.", buffers.size(), i);
      return StatusCode::Model_ShapeMismatched;
    }
    // Its data stays on the card: nothing came back to convert. Any other
    // output's layout must take user data before its memory is sized, to a
    // user shape a buffer that takes none may declare of any size.
    const bool onCard = bundle.getOutputs()[i].ioType == kpx::IOType::InNPU;
    if (!onCard) {
      if (const StatusCode layout = checkUserLayout(desc.outputs[i]); layout != StatusCode::OK) return layout;
    }
    float* const user = destination(i, elements);
    if (onCard) continue;
    if (!buffers.empty() && user == nullptr) {
      SPDLOG_ERROR("Output {} has no memory to convert into.", i);
      return StatusCode::Model_ShapeMismatched;
    }
    for (size_t b = 0; b < buffers.size(); ++b) {
      StatusCode status = checkNpuBuffer(desc.outputs[i], buffers[b], *geometry, pool, false, i, b);
      if (status != StatusCode::OK) return status;
      uint64_t offset = 0;
      static_cast<void>(itemOffset(*geometry, b, offset));  // below the whole, checked above
      status = repositionFloatOutput(user + offset, buffers[b].data, desc.outputs[i], MemoryFormat::HWC,
                                     geometry->triple);
      if (status != StatusCode::OK) return status;
    }
  }
  return StatusCode::OK;
}

}  // namespace

// A conversion holds the use lock shared, as every request does, from its
// first check to its last write: no dispose (its own, or its accelerator's
// end) frees the buffers meanwhile, and each buffer must be one the launch's
// pool holds, which a model not launched has none of. So the launch, which
// builds every bundle's index tables before it lets a request in, has built
// those a conversion reads. Whatever a conversion throws becomes a status
// (RequestScope).

template <typename T>
StatusCode ModelImpl::repositionInputsFrom(int32_t variant, const std::vector<T*>& inputs,
                                           std::vector<std::vector<Buffer>>& inputBufss, const Seqlens& seqlens) {
  RequestScope scope(placement_, rawbuffers::kBufferUse);
  return scope.run(placement_, [&]() ZK_REQUIRES_SHARED(placement_.useMutex()) {
    return repositionInputsOf(description_, indexTables_, placement_.getMemoryPool(), variant, inputs, inputBufss,
                              seqlens);
  });
}

StatusCode ModelImpl::repositionInputs(int32_t variant, const std::vector<float*>& inputs,
                                       std::vector<std::vector<Buffer>>& inputBufss, const Seqlens& seqlens) {
  return repositionInputsFrom(variant, inputs, inputBufss, seqlens);
}

StatusCode ModelImpl::repositionInputs(int32_t variant, const std::vector<uint8_t*>& inputs,
                                       std::vector<std::vector<Buffer>>& inputBufss, const Seqlens& seqlens) {
  return repositionInputsFrom(variant, inputs, inputBufss, seqlens);
}

StatusCode ModelImpl::repositionOutputs(int32_t variant, const std::vector<std::vector<Buffer>>& outputBufss,
                                        std::vector<float*>& outputs, const Seqlens& seqlens) {
  RequestScope scope(placement_, rawbuffers::kBufferUse);
  return scope.run(placement_, [&]() ZK_REQUIRES_SHARED(placement_.useMutex()) {
    if (outputs.size() != outputBufss.size()) {
      SPDLOG_ERROR("Size of outputs and output_bufss is mismatched (outputs.size(): {}, output_bufss.size(): {}",
                   outputs.size(), outputBufss.size());
      return StatusCode::Model_ShapeMismatched;
    }
    const Result<const ModelDesc*> modelDesc = rawbuffers::variantOf(description_, variant);
    if (!modelDesc) return modelDesc.status();
    if (outputs.empty()) return StatusCode::OK;
    // The caller vouches for the room behind each pointer.
    return repositionOutputsOf(placement_.getMemoryPool(), rawbuffers::lastNpuOp(indexTables_, **modelDesc),
                               outputBufss, seqlens, [&](size_t i, uint64_t /*elements*/) { return outputs[i]; });
  });
}

StatusCode ModelImpl::repositionOutputs(int32_t variant, const std::vector<std::vector<Buffer>>& outputBufss,
                                        std::vector<std::vector<float>>& outputs, const Seqlens& seqlens) {
  RequestScope scope(placement_, rawbuffers::kBufferUse);
  return scope.run(placement_, [&]() ZK_REQUIRES_SHARED(placement_.useMutex()) {
    const Result<const ModelDesc*> modelDesc = rawbuffers::variantOf(description_, variant);
    if (!modelDesc) return modelDesc.status();
    outputs.resize((*modelDesc)->getOutputShapes().size());
    if (outputs.size() != outputBufss.size()) {
      SPDLOG_ERROR("Size of outputs and output_bufss is mismatched (outputs.size(): {}, output_bufss.size(): {}",
                   outputs.size(), outputBufss.size());
      return StatusCode::Model_ShapeMismatched;
    }
    if (outputs.empty()) return StatusCode::OK;
    // Each vector holds exactly what its batch items need; one whose data
    // stays on the card gets nothing back, so zeros, not what it held.
    const NPUOpDesc& last = rawbuffers::lastNpuOp(indexTables_, **modelDesc);
    return repositionOutputsOf(placement_.getMemoryPool(), last, outputBufss, seqlens,
                               [&](size_t i, uint64_t elements) {
                                 if (outputStaysOnCard(last, i)) outputs[i].assign(static_cast<size_t>(elements), 0.0f);
                                 else outputs[i].resize(static_cast<size_t>(elements));
                                 return outputs[i].data();
                               });
  });
}

}  // namespace quenlark
