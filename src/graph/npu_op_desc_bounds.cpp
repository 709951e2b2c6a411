#include "graph/npu_op_desc_bounds.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <spdlog/spdlog.h>

#include "base/int128.h"
#include "reposition/npu_buffer_size.h"
#include "reposition/reposition_index.h"

namespace quenlark {

namespace {

constexpr Int128 kInt64Max = std::numeric_limits<int64_t>::max();
constexpr uint64_t kNoEnd = std::numeric_limits<uint64_t>::max();
// Sequential-normal areas pad their channels to a multiple of 64, whatever
// the channel block.
constexpr Int128 kSequentialChannelBlock = 64;

Int128 roundUp(Int128 value, Int128 block) { return block <= 0 ? value : (value + block - 1) / block * block; }

// The end of [start, start + size), held at the end of the address space: a
// size from a model file may reach past it.
uint64_t endOf(uint64_t start, uint64_t size) { return size > kNoEnd - start ? kNoEnd : start + size; }

// The elements one step of a layout reaches for the original shape, where
// the layout alone places every element: the Default layout's tables and
// the sequential planes. -1 for the layouts whose NPU side the model
// compiler arranges (the runs of the file, or the NPU's own repositioning):
// their buffers may hold what that arrangement needs beyond the user's
// elements, which the file alone says.
Int128 layoutReach(const BufferDescriptor& desc, bool input) {
  const BufferInfo& info = desc.info;
  switch (desc.repositionType) {
    case kpx::RepositionType::Default:
      return reachedNpuElements(info, desc.sizePE, input);
    case kpx::RepositionType::RuntimeSequential:
      // Planes of sizePE channels, rows of the user's pixels (a longer row
      // length is bounded on its own).
      return roundUp(info.original_channel, desc.sizePE) * info.original_height * info.original_width;
    default:
      return -1;
  }
}

Int128 userElements(const BufferInfo& info) {
  return static_cast<Int128>(info.original_height) * info.original_width * info.original_channel;
}

// The block of the bundle's relocation records that holds address: of the
// blocks that do, the one with the highest start, as relocation moves an
// address with. False when none does.
bool findBlock(const kpx::Bundle& bundle, uint64_t address, uint64_t& start, uint64_t& end) {
  bool found = false;
  for (const kpx::RelocationInfo& relocation : bundle.getRelocationInfo()) {
    for (const auto& [key, block] : relocation.blocks) {
      if (address < key || address - key >= block.size) continue;
      if (found && key <= start) continue;
      found = true;
      start = key;
      end = endOf(key, block.size);
    }
  }
  return found;
}

// The sections of device memory the model holds, written by its launch or
// only reserved for its programs.
bool inDeviceMemory(const kpx::SectionBinary& section) {
  return kpx::isDeviceMemorySection(section.sectionIdentifier) && section.payloadSize != 0;
}

// round(fma(length; multiplier; bias)) as the sequence sizes count it; 0
// when that is no positive count.
int64_t countAt(uint64_t length, const kpx::SequenceLengthAxis& axis) {
  const float count = std::round(std::fmaf(static_cast<float>(length), axis.multiplier, axis.bias));
  if (!std::isfinite(count) || count < 1.0f) return 0;
  return count >= 0x1p31f ? std::numeric_limits<int32_t>::max() : static_cast<int64_t>(count);
}

}  // namespace

std::array<int64_t, 3> largestRequestSteps(const kpx::Bundle& bundle, bool input, size_t index,
                                           const BufferInfo& info) {
  std::array<int64_t, 3> steps{largestSteps(info.max_height, info.original_height),
                               largestSteps(info.max_width, info.original_width),
                               largestSteps(info.max_channel, info.original_channel)};
  const std::vector<kpx::Input>& inputs = bundle.getInputs();
  for (const kpx::SequenceLength& s : bundle.getSequenceLengths()) {
    if (s.type != kpx::SequenceLengthType::Default && s.type != kpx::SequenceLengthType::Batch) continue;
    // A batched request's length must fit every input the sequence length
    // governs: the least of their max batch data sizes.
    uint64_t positions = 0;
    bool governs = false;
    for (const auto& [k, axes] : s.inputAxes) {
      if (axes.empty() || k >= inputs.size()) continue;
      positions = governs ? std::min<uint64_t>(positions, inputs[k].maxBatchDataSize) : inputs[k].maxBatchDataSize;
      governs = true;
    }
    if (!governs || positions == 0) continue;
    const auto& map = input ? s.inputAxes : s.outputAxes;
    const auto found = map.find(static_cast<uint32_t>(index));
    if (found == map.end()) continue;
    for (const kpx::SequenceLengthAxis& axis : found->second) {
      const auto a = static_cast<size_t>(axis.axis);
      if (a > 2) continue;
      // An input's own length is bounded by its own size.
      const uint64_t length = input ? inputs[index].maxBatchDataSize : positions;
      steps[a] = std::max(steps[a], countAt(length, axis));
    }
  }
  return steps;
}

int64_t largestNpuStepElements(const BufferDescriptor& desc, kpx::IOType ioType, bool input) {
  const BufferInfo& info = desc.info;
  const Int128 row = static_cast<Int128>(info.width) * info.channel;
  // However a layout pads pixels, rows and planes, it gives a user element
  // no more than one whole channel block; where the layout places every
  // element, the buffer ends with the row that holds the last one it
  // reaches.
  Int128 step = userElements(info) * desc.sizePE;
  const Int128 reach = layoutReach(desc, input);
  if (reach >= 0) step = std::min(step, roundUp(reach, row));
  if (ioType == kpx::IOType::SequentialNormal) {
    const Int128 area = static_cast<Int128>(info.original_height) * info.original_width *
                        roundUp(info.original_channel, kSequentialChannelBlock);
    step = std::max(step, area);
  }
  return static_cast<int64_t>(std::min(step, kInt64Max));
}

StatusCode checkBufferCeiling(const BufferDescriptor& desc, kpx::IOType ioType, bool input, const char* name,
                              size_t index) {
  if (ioType == kpx::IOType::InNPU) return StatusCode::OK;
  const BufferInfo& info = desc.info;
  const Int128 largest = largestNpuStepElements(desc, ioType, input);
  const Int128 step = static_cast<Int128>(info.height) * info.width * info.channel;
  if (step > largest) {
    SPDLOG_ERROR(
        "{}[{}] shape ({}, {}, {}) holds {} elements a step, more than its layout needs for original shape ({}, {}, "
        "{}): {}.",
        name, index, info.height, info.width, info.channel, static_cast<int64_t>(step), info.original_height,
        info.original_width, info.original_channel, static_cast<int64_t>(largest));
    return StatusCode::Model_BrokenKPX;
  }
  // Rows of maxBatchDataSize pixels stand in for the shape's width, whatever
  // the request's width: no longer than the longest row a request brings.
  const Int128 longestRow = largest * largestSteps(info.max_width, info.original_width);
  const Int128 rows = static_cast<Int128>(info.height) * desc.maxBatchDataSize * info.channel;
  if (desc.maxBatchDataSize != 0 && rows > longestRow) {
    SPDLOG_ERROR(
        "{}[{}] max batch data size {} makes a step of {} x {} x {} elements, more than its layout needs for original "
        "shape ({}, {}, {}): {}.",
        name, index, desc.maxBatchDataSize, info.height, desc.maxBatchDataSize, info.channel, info.original_height,
        info.original_width, info.original_channel, static_cast<int64_t>(std::min(longestRow, kInt64Max)));
    return StatusCode::Model_BrokenKPX;
  }
  // What a request of one step moves, the fixed row length and the channels
  // a sequence length pads to whole blocks included. A request of more
  // steps moves each step's share no larger (the fixed rows do not grow
  // with the width, the padding is once per row), and brings each step's
  // user elements, so this bounds every request the buffer serves.
  int64_t elements = 0;
  const Int128 allowed = userElements(info) * kNpuBytesPerUserElement;
  const Int128 moved = npuElementCount(desc, 1, 1, 1, elements)
                           ? static_cast<Int128>(elements) * npuElementBytes(desc.npuDataType)
                           : kInt64Max + 1;
  if (moved > allowed) {
    const Int128 user = userElements(info);
    if (desc.maxBatchDataSize != 0) {
      SPDLOG_ERROR(
          "{}[{}] max batch data size {} makes a request of one step move {} bytes for {} user elements of original "
          "shape ({}, {}, {}), more than {} bytes each.",
          name, index, desc.maxBatchDataSize, static_cast<int64_t>(std::min(moved, kInt64Max)),
          static_cast<int64_t>(user), info.original_height, info.original_width, info.original_channel,
          kNpuBytesPerUserElement);
    } else {
      SPDLOG_ERROR(
          "{}[{}] shape ({}, {}, {}) makes a request of one step move {} bytes for {} user elements of original "
          "shape ({}, {}, {}), more than {} bytes each.",
          name, index, info.height, info.width, info.channel, static_cast<int64_t>(std::min(moved, kInt64Max)),
          static_cast<int64_t>(user), info.original_height, info.original_width, info.original_channel,
          kNpuBytesPerUserElement);
    }
    return StatusCode::Model_BrokenKPX;
  }
  return StatusCode::OK;
}

StatusCode boundBufferRoom(const BufferDescriptor& desc, kpx::IOType ioType, const std::vector<kpx::Target>& targets,
                           const kpx::Bundle& bundle, bool input, const char* name, size_t index, uint64_t& room) {
  const std::array<int64_t, 3> steps = largestRequestSteps(bundle, input, index, desc.info);
  int64_t elements = 0, bytes = 0;
  if (!npuElementCount(desc, steps[0], steps[1], steps[2], elements) ||
      __builtin_mul_overflow(elements, int64_t{npuElementBytes(desc.npuDataType)}, &bytes)) {
    SPDLOG_ERROR("{}[{}] grows past what can be counted at its largest request of ({}, {}, {}) steps.", name,
                 index, steps[0], steps[1], steps[2]);
    return StatusCode::Model_BrokenKPX;
  }
  const auto largest = static_cast<uint64_t>(bytes);
  room = largest;
  if (ioType == kpx::IOType::InNPU) return StatusCode::OK;
  // Placed nowhere, it is moved nowhere.
  if (targets.empty()) {
    room = kNoEnd;
    return StatusCode::OK;
  }

  if (!bundle.getRelocationInfo().empty()) {
    // Relocation moves each block on its own: a request may use its block,
    // and nothing behind it.
    uint64_t least = kNoEnd;
    for (size_t t = 0; t < targets.size(); ++t) {
      const uint64_t address = targets[t].address;
      uint64_t start = 0, end = 0;
      // An address in no block is refused where the model is relocated.
      if (!findBlock(bundle, address, start, end)) continue;
      if (largest > end - address) {
        SPDLOG_ERROR(
            "{}[{}] target {} at 0x{:x} takes {} bytes at its largest request of ({}, {}, {}) steps, past the end of "
            "its relocation block at 0x{:x}.",
            name, index, t, address, largest, steps[0], steps[1], steps[2], end);
        return StatusCode::Model_BrokenKPX;
      }
      least = std::min(least, end - address);
    }
    if (least != kNoEnd) room = least;
    return StatusCode::OK;
  }

  // Fixed addresses: the buffer is what the file places there at its largest
  // request, and must leave the model's own code and data alone.
  for (size_t t = 0; t < targets.size(); ++t) {
    const uint64_t address = targets[t].address;
    const uint64_t end = endOf(address, largest);
    for (const kpx::SectionBinary& section : bundle.getSectionBinaries()) {
      if (!inDeviceMemory(section)) continue;
      for (const kpx::Target& placed : section.targets) {
        if (placed.address >= end || address >= endOf(placed.address, section.payloadSize)) continue;
        SPDLOG_ERROR(
            "{}[{}] target {} at 0x{:x} takes {} bytes at its largest request of ({}, {}, {}) steps, into the section "
            "at 0x{:x} of {} bytes.",
            name, index, t, address, largest, steps[0], steps[1], steps[2], placed.address, section.payloadSize);
        return StatusCode::Model_BrokenKPX;
      }
    }
  }
  return StatusCode::OK;
}

StatusCode checkRequestBytes(const BufferDescriptor& desc, const std::vector<int32_t>& counts, uint64_t room,
                             const char* name, size_t index) {
  int64_t elements = 0, bytes = 0;
  const bool counted = counts.size() == 3 && npuElementCount(desc, counts[0], counts[1], counts[2], elements) &&
                       !__builtin_mul_overflow(elements, int64_t{npuElementBytes(desc.npuDataType)}, &bytes);
  if (!counted) {
    SPDLOG_ERROR("{}[{}] of the request cannot be counted.", name, index);
    return StatusCode::Model_ShapeMismatched;
  }
  if (static_cast<uint64_t>(bytes) > room) {
    SPDLOG_ERROR("{}[{}] of the request takes {} bytes at counts ({}, {}, {}), more than the {} the card holds for it.",
                 name, index, bytes, counts[0], counts[1], counts[2], room);
    return StatusCode::Model_ShapeMismatched;
  }
  return StatusCode::OK;
}

}  // namespace quenlark
