#include "graph/npu_op_desc.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/int128.h"
#include "device/device_capabilities.h"
#include "graph/activation_layout.h"
#include "graph/bundle_extents.h"
#include "graph/detail/sequence_length_check.h"
#include "graph/npu_op_desc_bounds.h"
#include "device/acc_impl.h"
#include "device/platform_cores.h"
#include "hwdep/hw_dep.h"
#include "reposition/npu_buffer_size.h"
#include "reposition/reposition_index.h"

namespace quenlark {

namespace {

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

CoreId toCoreId(const kpx::CoreConfig& core) { return {static_cast<Cluster>(core.cluster), static_cast<Core>(core.core)}; }

// The platform's description of the core, or null when it has none.
const Platform::CoreInfo* findCoreInfo(const Platform& platform, uint32_t cluster, uint32_t core) {
  return ::quenlark::findCoreInfo(platform, static_cast<Platform::Cluster>(cluster), static_cast<Platform::Core>(core));
}

// The stored PE size, or the hardware's when the model leaves it open.
int64_t peSize(uint32_t stored, uint64_t hardware) {
  return stored >= 2 ? stored : static_cast<int64_t>(std::min<uint64_t>(hardware, uint64_t{1} << 32));
}

// What differs between describing an input and an output.
struct Direction {
  bool input;
  const char* name;  // for messages: "Inputs" or "Outputs"
};

// One step of the buffer as the card lays it out (padded channels, rows of
// a fixed length), as far as it is known before the whole descriptor is.
BufferDescriptor oneStep(const BufferInfo& info, int32_t sizePE, int32_t rowLength, kpx::DataType type) {
  BufferDescriptor probe;
  probe.info = info;
  probe.sizePE = sizePE;
  probe.maxBatchDataSize = rowLength;
  probe.npuDataType = type;
  return probe;
}

// The byte count of one step of the NPU buffer, as the card holds it; as
// good as unbounded when that cannot be counted.
Int128 npuStepBytes(const BufferInfo& info, int32_t sizePE, int32_t rowLength, kpx::DataType type) {
  uint64_t bytes = 0;
  if (!npuBufferBytes(oneStep(info, sizePE, rowLength, type), 1, 1, 1, bytes))
    return std::numeric_limits<int64_t>::max();
  return bytes;
}

// Everything sized from a buffer's shape (the index tables at creation, host
// and device buffers later) is sized only once the shape means a buffer that
// could exist: no larger than device memory can grant one piece, and never
// described by more user elements than one step of it holds, so that its
// index tables stay in proportion to what the launch claims for it. Its
// room on the card (boundBufferRoom: its relocation block, or the model's
// sections where its addresses are fixed) is checked once the whole
// descriptor is known; how far its shape pads the user's elements is the
// compiler's choice.
// The elements one step of the NPU buffer holds as the card lays it out,
// at least its shape's; as good as unbounded when that cannot be counted.
// A step is the measure because a request of n steps moves n user steps
// into at most n times one step's elements, so a user step larger than this
// fits no request, and a recurrent buffer's claim is that one step.
Int128 oneStepNpuElements(const BufferInfo& info, int32_t sizePE, int32_t rowLength, Int128 npuBlock) {
  int64_t elements = 0;
  if (!npuElementCount(oneStep(info, sizePE, rowLength, kpx::DataType::Int8), 1, 1, 1, elements))
    return std::numeric_limits<int64_t>::max();
  return std::max(npuBlock, static_cast<Int128>(elements));
}

template <typename IO>
StatusCode checkBufferBounds(const IO& io, size_t index, const Direction& dir, const BufferInfo& info,
                             int32_t sizePE, int32_t rowLength, Int128 userBlock, Int128 npuBlock) {
  const Int128 bytes = npuStepBytes(info, sizePE, rowLength, io.npuDataType);
  if (bytes > static_cast<Int128>(AcceleratorImpl::kLargestModelMemoryPiece)) {
    const std::string rows = rowLength != 0 ? fmt::format(" in rows of {}", rowLength) : std::string();
    SPDLOG_ERROR("{}[{}] shape ({}, {}, {}){} needs {} bytes of device memory, more than a buffer can have ({}).",
                 dir.name, index, info.height, info.width, info.channel, rows, static_cast<uint64_t>(bytes),
                 AcceleratorImpl::kLargestModelMemoryPiece);
    return StatusCode::Model_BrokenKPX;
  }
  if (io.repositionType == kpx::RepositionType::Default &&
      userBlock > oneStepNpuElements(info, sizePE, rowLength, npuBlock)) {
    SPDLOG_ERROR("{}[{}] original shape ({}, {}, {}) holds more elements than its shape ({}, {}, {}).", dir.name,
                 index, info.original_height, info.original_width, info.original_channel, info.height, info.width,
                 info.channel);
    return StatusCode::Model_BrokenKPX;
  }
  return StatusCode::OK;
}

// The descriptor of one input or output; kpx::Input and kpx::Output share
// every field read here.
template <typename IO>
StatusCode describeBuffer(const IO& io, size_t index, const Direction& dir, const kpx::Bundle& bundle, int32_t sizePE,
                          bool batchSeqLen, BufferDescriptor& desc) {
  const auto& seqLens = bundle.getSequenceLengths();
  uint32_t maxSizes[3] = {};
  uint32_t maxCache = 0;
  for (size_t axis = 0; axis < 3; ++axis) {
    const int32_t g = io.seqLenIndex[axis];
    StatusCode status = StatusCode::OK;
    const uint64_t size = getMaxSequenceSize(dir.input, static_cast<int32_t>(index), static_cast<int32_t>(axis),
                                             seqLens, g, status);
    if (status != StatusCode::OK) return StatusCode::Model_BrokenKPX;
    const uint64_t max = size * io.originalShape[axis];
    if (max > static_cast<uint64_t>(kInt32Max)) {
      SPDLOG_ERROR("{}[{}] grows to {} along axis {}, beyond 32 bits.", dir.name, index, max, axis);
      return StatusCode::Model_BrokenKPX;
    }
    maxSizes[axis] = static_cast<uint32_t>(max);
    if (dir.input && g >= 0 && static_cast<size_t>(g) < seqLens.size())
      maxCache = std::max(maxCache, seqLens[static_cast<size_t>(g)].maxCache);
  }

  BufferInfo& info = desc.info;
  info.original_height = io.originalShape[0];
  info.original_width = io.originalShape[1];
  info.original_channel = io.originalShape[2];
  info.reshaped_height = io.reshapedShape[0];
  info.reshaped_width = io.reshapedShape[1];
  info.reshaped_channel = io.reshapedShape[2];
  info.height = io.shape[0];
  info.width = io.shape[1];
  info.channel = io.shape[2];
  info.max_height = maxSizes[0];
  info.max_width = maxSizes[1];
  info.max_channel = maxSizes[2];
  info.max_cache_size = maxCache;

  // Repositioning counts the elements of one step in 32 bits.
  const Int128 userBlock = static_cast<Int128>(info.original_height) * info.original_width * info.original_channel;
  const Int128 npuBlock = static_cast<Int128>(info.height) * info.width * info.channel;
  if (userBlock > kInt32Max || npuBlock > kInt32Max) {
    SPDLOG_ERROR("{}[{}] holds more than {} elements per step.", dir.name, index, kInt32Max);
    return StatusCode::Model_BrokenKPX;
  }
  if (!batchSeqLen && io.maxBatchDataSize > static_cast<uint32_t>(kInt32Max)) {
    SPDLOG_ERROR("{}[{}] has a max batch data size of {}, beyond 32 bits.", dir.name, index, io.maxBatchDataSize);
    return StatusCode::Model_BrokenKPX;
  }
  const int32_t rowLength = batchSeqLen ? 0 : static_cast<int32_t>(io.maxBatchDataSize);
  const StatusCode bounded = checkBufferBounds(io, index, dir, info, sizePE, rowLength, userBlock, npuBlock);
  if (bounded != StatusCode::OK) return bounded;

  StatusCode status = StatusCode::OK;
  desc.scale = NPUOpDesc::readScale(io.scales, io.channelWiseScale, dir.input, io.zeroPoints, io.asymmetric, status);
  if (status != StatusCode::OK) return status;
  // Conversions look a channel's scale up by its index.
  if (!desc.scale.is_uniform && desc.scale.scale_list.size() < info.original_channel) {
    SPDLOG_ERROR("{}[{}] has {} channel-wise scales for {} channels.", dir.name, index, desc.scale.scale_list.size(),
                 info.original_channel);
    return StatusCode::Model_InvalidScaleValue;
  }

  RunIndex runs;
  if (io.repositionType == kpx::RepositionType::Default) {
    // The tables themselves wait for buildIndexTables; what could keep them
    // from being built is refused now.
    const std::string why = checkIndexGeometry(info, sizePE, dir.input);
    if (!why.empty()) {
      SPDLOG_ERROR("{}[{}] cannot be repositioned: {}.", dir.name, index, why);
      return StatusCode::Model_BrokenKPX;
    }
    // Every conversion copies the tables' runs into blocks of the shape's
    // elements, but for a table that is one run from the first position,
    // which may also go straight into the buffer. Other positions past the
    // block convert no request; data already in the NPU's layout still
    // serves, so the file loads, without tables that nothing could use.
    const Int128 reach = reachedNpuElements(info, sizePE, dir.input);
    desc.refusesUserData = reach > npuBlock && !isOneRun(info, sizePE, dir.input);
    if (desc.refusesUserData) {
      SPDLOG_WARN(
          "{}[{}] places original shape ({}, {}, {}) as far as NPU element {}, past the {} elements of its shape ({}, "
          "{}, {}): only data in the NPU's layout can be given to it.",
          dir.name, index, info.original_height, info.original_width, info.original_channel,
          static_cast<int64_t>(reach), static_cast<int64_t>(npuBlock), info.height, info.width, info.channel);
    }
  } else {
    if (!io.references.empty()) {
      runs.runSrcStarts = io.references.front().src;
      runs.runLengths = io.references.front().num;
      runs.runDstStarts = io.references.front().dst;
    }
    // The sequential layout never reads the runs.
    if (io.repositionType != kpx::RepositionType::RuntimeSequential) {
      const auto user = static_cast<int64_t>(userBlock), npu = static_cast<int64_t>(npuBlock);
      const std::string why = checkRunIndex(runs, dir.input ? user : npu, dir.input ? npu : user);
      if (!why.empty()) {
        SPDLOG_ERROR("{}[{}] has unusable reposition runs: {}.", dir.name, index, why);
        return StatusCode::Model_BrokenKPX;
      }
      // Runs that leave user elements out (no runs at all for the types
      // whose files carry none) convert no request, as a Default layout past
      // its block; NPUReposition takes the user's order and needs none.
      const int64_t placed = placedUserElements(runs, dir.input);
      desc.refusesUserData = io.repositionType != kpx::RepositionType::NPUReposition && placed < user;
      if (desc.refusesUserData) {
        SPDLOG_WARN(
            "{}[{}] of reposition type {} places {} of the {} elements of original shape ({}, {}, {}) through its "
            "runs: only data in the NPU's layout can be given to it.",
            dir.name, index, static_cast<int>(io.repositionType), placed, user, info.original_height,
            info.original_width, info.original_channel);
      }
    }
  }
  desc.runSrcStarts = std::move(runs.runSrcStarts);
  desc.runLengths = std::move(runs.runLengths);
  desc.runDstStarts = std::move(runs.runDstStarts);

  desc.repositionType = io.repositionType;
  desc.npuDataType = io.npuDataType;
  desc.sizePE = sizePE;
  desc.maxBatchDataSize = rowLength;
  return StatusCode::OK;
}

// The descriptors, rooms and data-type sets of every input (or every
// output), in order.
template <typename IO>
StatusCode describeList(const std::vector<IO>& list, const Direction& dir, const kpx::Bundle& bundle,
                        const BundleExtents& extents, int32_t sizePE, bool batchSeqLen,
                        std::vector<BufferDescriptor>& descs, std::vector<std::set<kpx::DataType>>& dataTypes,
                        std::vector<uint64_t>& rooms) {
  for (size_t i = 0; i < list.size(); ++i) {
    BufferDescriptor desc;
    StatusCode status = describeBuffer(list[i], i, dir, bundle, sizePE, batchSeqLen, desc);
    if (status != StatusCode::OK) return status;
    const std::array<int64_t, 3> steps = largestRequestSteps(bundle, dir.input, i, desc.info);
    uint64_t room = 0;
    status =
        boundBufferRoom(desc, list[i].ioType, list[i].targets, bundle, extents, dir.input, steps, dir.name, i, room);
    if (status != StatusCode::OK) return status;
    rooms.push_back(room);
    descs.push_back(std::move(desc));
    dataTypes.push_back(NPUOpDesc::makeDataTypeSet(list[i].userDataTypes, list[i].npuDataType));
  }
  return StatusCode::OK;
}

}  // namespace

NPUOpDesc::NPUOpDesc(const kpx::Bundle& bundle, const Platform& platform, StatusCode& status) : bundle_(&bundle) {
  status = describeCores(platform);
  if (status != StatusCode::OK) return;
  if (!detail::checkSequenceLengthValid(bundle)) {
    status = StatusCode::Model_BrokenKPX;
    return;
  }
  bool batchSeqLen = false;
  for (const kpx::RmemId& id : bundle.getRmemIds()) batchSeqLen = batchSeqLen || id.type == kpx::RmemType::BatchSeqLen;

  if (bundle.getCores().empty()) {
    SPDLOG_ERROR("The bundle names no core to run on.");
    status = StatusCode::Model_BrokenKPX;
    return;
  }
  const kpx::CoreConfig& first = bundle.getCores().front();
  const int64_t sizePEInput = peSize(first.sizePeInput, platform.getSizePEInput());
  const int64_t sizePEOutput = peSize(first.sizePeOutput, platform.getSizePEOutput());
  if (sizePEInput < 1 || sizePEInput > kInt32Max || sizePEOutput < 1 || sizePEOutput > kInt32Max) {
    SPDLOG_ERROR("PE sizes {} and {} are out of range.", sizePEInput, sizePEOutput);
    status = StatusCode::Model_BrokenKPX;
    return;
  }
  // Sorted once for the lookups of every target of every input and output.
  const BundleExtents extents(bundle);
  status = describeList(bundle.getInputs(), {true, "Inputs"}, bundle, extents, static_cast<int32_t>(sizePEInput),
                        batchSeqLen, inputs, inputDataTypes, inputRooms);
  if (status != StatusCode::OK) return;
  status = describeList(bundle.getOutputs(), {false, "Outputs"}, bundle, extents, static_cast<int32_t>(sizePEOutput),
                        batchSeqLen, outputs, outputDataTypes, outputRooms);
  if (status != StatusCode::OK) return;
  status = describeRmemWords(platform);
  if (status != StatusCode::OK) return;
  status = updateCacheDesignations(bundle);
}

void NPUOpDesc::buildIndexTables() {
  for (BufferDescriptor& desc : inputs)
    if (desc.repositionType == kpx::RepositionType::Default) quenlark::buildIndexTables(desc, true);
  for (BufferDescriptor& desc : outputs)
    if (desc.repositionType == kpx::RepositionType::Default) quenlark::buildIndexTables(desc, false);
}

StatusCode NPUOpDesc::describeCores(const Platform& platform) {
  for (const kpx::CoreConfig& core : bundle_->getCores()) {
    const Platform::CoreInfo* info = findCoreInfo(platform, core.cluster, core.core);
    if (info == nullptr) {
      SPDLOG_ERROR("The hardware {} has no core 0x{:x}.", platform.getHardwareName(), core.cluster | core.core);
      return StatusCode::Model_BrokenKPX;
    }
    coreRegisters.emplace(toCoreId(core),
                          CoreRegisters{info->getAddress(Platform::MemorySection::STATUS_REGISTER),
                                        info->getAddress(Platform::MemorySection::CONTROL_REGISTER),
                                        info->getAddress(Platform::MemorySection::DDR)});
  }
  return StatusCode::OK;
}

StatusCode NPUOpDesc::describeRmemWords(const Platform& platform) {
  for (const kpx::CoreConfig& core : bundle_->getCores()) coreRmemWords[toCoreId(core)].clear();
  if (!platform.hasRmem()) return StatusCode::OK;
  const std::vector<OnChipRegion> regions = onChipRegions(platform);
  for (auto& [id, words] : coreRmemWords) {
    // Every core was found in the hardware description above.
    const Platform::CoreInfo& info =
        *findCoreInfo(platform, static_cast<uint32_t>(id.cluster), static_cast<uint32_t>(id.core));
    const uint64_t base = info.getAddress(Platform::MemorySection::RMEM);
    for (const kpx::RmemId& rmem : bundle_->getRmemIds())
      words.push_back({rmem.type, rmem.id, base + 4 * static_cast<uint64_t>(rmem.id)});
    // Models of the fixed-address layout get the DRAM base offset written
    // even when they name no RMEM word.
    if (words.empty() && hardwareCapabilities(platform.getHardwareName()).implicitDramBaseOffset &&
        bundle_->getRelocationInfo().empty())
      words.push_back({kpx::RmemType::DramBaseOffset, 0, base});
    // Every request writes these words: one past the core's RMEM would land
    // in another memory of the card, another core's or another model's.
    const uint64_t rmemWords = rmemWordsOf(regions, info);
    for (const RmemWord& word : words) {
      if (word.index >= rmemWords) {
        SPDLOG_ERROR("RMEM word {} lies past the RMEM of core 0x{:x}, which holds {} words.", word.index,
                     packedCoreId(id), rmemWords);
        return StatusCode::Model_BrokenKPX;
      }
    }
  }
  return StatusCode::OK;
}

StatusCode NPUOpDesc::setBundle(const kpx::Bundle& bundle) {
  bundle_ = &bundle;
  return updateCacheDesignations(bundle);
}

Scale NPUOpDesc::readScale(const std::vector<float>& scales, bool channelWise, bool invert,
                           const std::vector<int8_t>& zeroPoints, bool asymmetric, StatusCode& status) {
  if (!channelWise && scales.size() > 1) {
    SPDLOG_ERROR("Input Property implies uniform scale, but the real data has more than one element.");
    status = StatusCode::Model_InvalidScaleValue;
    return {};
  }
  if (!channelWise && scales.empty()) {
    SPDLOG_ERROR("Input Property implies uniform scale, but the real data has no element.");
    status = StatusCode::Model_InvalidScaleValue;
    return {};
  }
  Scale scale;
  scale.scale_list.reserve(scales.size());
  for (size_t i = 0; i < scales.size(); ++i) {
    const float s = scales[i];
    // A zero input scale would turn into an infinite factor.
    if (!std::isfinite(s) || (invert && s == 0.0f)) {
      SPDLOG_ERROR("Scale value {} at index {} cannot be used.", s, i);
      status = StatusCode::Model_InvalidScaleValue;
      return {};
    }
    scale.scale_list.push_back(invert ? 1.0f / s : s);
  }
  if (asymmetric && !zeroPoints.empty()) {
    scale.is_asymmetric = true;
    if (channelWise && zeroPoints.size() != scales.size()) {
      SPDLOG_ERROR("Asymmetric channel-wise zero_points size ({}) does not match scales size ({}).",
                   zeroPoints.size(), scales.size());
      status = StatusCode::Model_InvalidScaleValue;
      return {};
    }
    scale.zero_points = zeroPoints;
  }
  if (channelWise) {
    scale.is_uniform = false;
    scale.scale = 0.0f;
    scale.zero_point = 0;
  } else {
    scale.is_uniform = true;
    scale.scale = scale.scale_list.front();
    scale.scale_list.clear();
    scale.zero_point = scale.is_asymmetric ? scale.zero_points.front() : int8_t{0};
    scale.zero_points.clear();
  }
  status = StatusCode::OK;
  return scale;
}

std::set<kpx::DataType> NPUOpDesc::makeDataTypeSet(const std::vector<kpx::DataType>& values, kpx::DataType extra) {
  std::set<kpx::DataType> set(values.begin(), values.end());
  set.insert(extra);
  return set;
}

}  // namespace quenlark
