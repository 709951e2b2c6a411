#include "graph/npu_op_desc_bounds.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <spdlog/spdlog.h>

#include "base/int128.h"
#include "graph/request_parts.h"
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

// round(fma(length; multiplier; bias)) as the sequence sizes count it; 0
// when that is no positive count.
int64_t countAt(uint64_t length, const kpx::SequenceLengthAxis& axis) {
  const float count = std::round(std::fmaf(static_cast<float>(length), axis.multiplier, axis.bias));
  if (!std::isfinite(count) || count < 1.0f) return 0;
  return count >= 0x1p31f ? std::numeric_limits<int32_t>::max() : static_cast<int64_t>(count);
}

// The bytes of the buffer at the counts; false when they cannot be counted.
bool bytesAt(const BufferDescriptor& desc, const std::array<int64_t, 3>& counts, uint64_t& bytes) {
  return npuBufferBytes(desc, counts[0], counts[1], counts[2], bytes);
}

// Of the requests up to the largest (steps), the largest whose buffer takes
// no more than `room` bytes: every growing axis as far as `reach` steps, the
// largest such reach. The smallest request must fit.
std::array<int64_t, 3> largestFitting(const BufferDescriptor& desc, const std::array<int64_t, 3>& steps,
                                      uint64_t room) {
  const auto at = [&steps](int64_t reach) {
    return std::array<int64_t, 3>{std::min(reach, steps[0]), std::min(reach, steps[1]), std::min(reach, steps[2])};
  };
  int64_t fits = 1, beyond = std::max({steps[0], steps[1], steps[2]});
  // A buffer grows with every step along each axis, so the reaches that fit
  // come before those that do not.
  while (beyond - fits > 1) {
    const int64_t middle = fits + (beyond - fits) / 2;
    uint64_t bytes = 0;
    (bytesAt(desc, at(middle), bytes) && bytes <= room ? fits : beyond) = middle;
  }
  return at(fits);
}

}  // namespace

uint64_t batchItemLimit(const kpx::SequenceLength& s) {
  uint64_t items = 0;
  if (s.type == kpx::SequenceLengthType::Batch) items = s.maxSeqLen;
  if (s.cache) items = std::max<uint64_t>(items, s.maxCacheBatchSize);
  return items;
}

std::array<int64_t, 3> largestRequestSteps(const kpx::Bundle& bundle, bool input, size_t index,
                                           const BufferInfo& info) {
  std::array<int64_t, 3> steps{largestSteps(info.max_height, info.original_height),
                               largestSteps(info.max_width, info.original_width),
                               largestSteps(info.max_channel, info.original_channel)};
  const std::vector<kpx::Input>& inputs = bundle.getInputs();
  for (const kpx::SequenceLength& s : bundle.getSequenceLengths()) {
    if (s.type != kpx::SequenceLengthType::Default && s.type != kpx::SequenceLengthType::Batch) continue;
    // A batched request's length must fit every input the sequence length
    // governs: the least of their max batch data sizes. Where it governs
    // none, a Batch sequence length counts the items.
    uint64_t positions = 0;
    bool governs = false;
    for (const auto& [k, axes] : s.inputAxes) {
      if (axes.empty() || k >= inputs.size()) continue;
      positions = governs ? std::min<uint64_t>(positions, inputs[k].maxBatchDataSize) : inputs[k].maxBatchDataSize;
      governs = true;
    }
    if (!governs) positions = batchItemLimit(s);
    if (positions == 0) continue;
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

StatusCode checkBufferCeiling(const BufferDescriptor& desc, kpx::IOType ioType, bool input,
                              const std::array<int64_t, 3>& steps, const char* name, size_t index) {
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
  // the request's width: no longer than the longest row a request brings,
  // a batched one's positions counted.
  const Int128 longestRow = largest * steps[1];
  const Int128 rows = static_cast<Int128>(info.height) * desc.maxBatchDataSize * info.channel;
  if (desc.maxBatchDataSize != 0 && rows > longestRow) {
    SPDLOG_ERROR(
        "{}[{}] max batch data size {} makes a step of {} x {} x {} elements, more than its layout needs for original "
        "shape ({}, {}, {}): {}.",
        name, index, desc.maxBatchDataSize, info.height, desc.maxBatchDataSize, info.channel, info.original_height,
        info.original_width, info.original_channel, static_cast<int64_t>(std::min(longestRow, kInt64Max)));
    return StatusCode::Model_BrokenKPX;
  }
  // What the largest request moves, the fixed row length and the channels a
  // sequence length pads to whole blocks included. A smaller request moves
  // no more: it has fewer steps and rows as long, so this bounds every
  // request the buffer serves, and what the launch claims for it.
  uint64_t moved = 0;
  if (!bytesAt(desc, steps, moved)) {
    SPDLOG_ERROR("{}[{}] grows past what can be counted at its largest request of ({}, {}, {}) steps.", name,
                 index, steps[0], steps[1], steps[2]);
    return StatusCode::Model_BrokenKPX;
  }
  // Held at 64 bits at each factor: more user elements than that allow any
  // count of bytes.
  Int128 user = userElements(info);
  for (const int64_t count : steps) user = std::min(user * count, kInt64Max);
  if (moved > user * kNpuBytesPerUserElement + kNpuBytesBesides) {
    SPDLOG_ERROR(
        "{}[{}] moves {} bytes at its largest request of ({}, {}, {}) steps, for {} user elements: more than {} "
        "bytes each and {} besides.",
        name, index, moved, steps[0], steps[1], steps[2], static_cast<int64_t>(std::min(user, kInt64Max)),
        kNpuBytesPerUserElement, kNpuBytesBesides);
    return StatusCode::Model_BrokenKPX;
  }
  return StatusCode::OK;
}

StatusCode boundBufferRoom(const BufferDescriptor& desc, kpx::IOType ioType, const std::vector<kpx::Target>& targets,
                           const kpx::Bundle& bundle, const BundleExtents& extents, bool input,
                           const std::array<int64_t, 3>& steps, const char* name, size_t index, uint64_t& room) {
  constexpr std::array<int64_t, 3> kOneStep{1, 1, 1};
  uint64_t largest = 0, smallest = 0;
  if (!bytesAt(desc, steps, largest) || !bytesAt(desc, kOneStep, smallest)) {
    SPDLOG_ERROR("{}[{}] grows past what can be counted at its largest request of ({}, {}, {}) steps.", name,
                 index, steps[0], steps[1], steps[2]);
    return StatusCode::Model_BrokenKPX;
  }
  room = largest;
  if (ioType == kpx::IOType::InNPU) return StatusCode::OK;
  // Placed nowhere, it is moved nowhere.
  if (targets.empty()) {
    room = kNoEnd;
    return StatusCode::OK;
  }
  // A recurrent request moves such a buffer one step's slice at a time.
  const bool bySlice = isRecurrent(bundle.getInferenceScenario()) && movesBySlice(ioType, input);
  const uint64_t transfer = bySlice ? smallest : largest;
  const std::array<int64_t, 3>& used = bySlice ? kOneStep : steps;
  room = transfer;

  if (extents.relocatable()) {
    // Relocation moves each block on its own: a request may use its block,
    // and nothing behind it.
    uint64_t least = kNoEnd;
    for (size_t t = 0; t < targets.size(); ++t) {
      const uint64_t address = targets[t].address;
      // An address in no block is refused where the model is relocated.
      const std::optional<BundleExtents::Block> block = extents.blockHolding(address);
      if (!block) continue;
      const uint64_t rest = static_cast<uint64_t>(std::min<UInt128>(block->end - address, kNoEnd));
      if (smallest > rest) {
        SPDLOG_ERROR(
            "{}[{}] target {} at 0x{:x} takes {} bytes at its smallest request, past the end of its relocation "
            "block at 0x{:x}.",
            name, index, t, address, smallest, static_cast<uint64_t>(std::min<UInt128>(block->end, kNoEnd)));
        return StatusCode::Model_BrokenKPX;
      }
      least = std::min(least, rest);
    }
    if (transfer > least) {
      // The file declares more than its blocks hold: the requests that fit
      // are served, the rest refused one by one.
      const std::array<int64_t, 3> fits = largestFitting(desc, used, least);
      SPDLOG_WARN(
          "{}[{}] takes {} bytes at its largest request of ({}, {}, {}) steps, more than the {} bytes left of its "
          "relocation block: requests up to ({}, {}, {}) steps are served, larger ones refused.",
          name, index, transfer, used[0], used[1], used[2], least, fits[0], fits[1], fits[2]);
      room = least;
    }
    return StatusCode::OK;
  }

  // Fixed addresses: the buffer is what the file places there at its largest
  // request, and must leave the model's own code and data alone.
  for (size_t t = 0; t < targets.size(); ++t) {
    const uint64_t address = targets[t].address;
    const std::optional<BundleExtents::Extent> section =
        extents.sectionReached(address, static_cast<UInt128>(address) + transfer);
    if (!section) continue;
    SPDLOG_ERROR(
        "{}[{}] target {} at 0x{:x} takes {} bytes at its largest request of ({}, {}, {}) steps, into the section "
        "at 0x{:x} of {} bytes.",
        name, index, t, address, transfer, used[0], used[1], used[2], section->start,
        static_cast<uint64_t>(section->end - section->start));
    return StatusCode::Model_BrokenKPX;
  }
  return StatusCode::OK;
}

StatusCode checkRequestBytes(const BufferDescriptor& desc, const std::vector<int32_t>& counts, int32_t parts,
                             uint64_t room, const char* name, size_t index) {
  uint64_t bytes = 0;
  if (counts.size() != 3 || parts < 1 || !npuBufferBytes(desc, counts[0], counts[1], counts[2], bytes)) {
    SPDLOG_ERROR("{}[{}] of the request cannot be counted.", name, index);
    return StatusCode::Model_ShapeMismatched;
  }
  // The Parts cut a buffer that moves by slice into parts of equal length.
  const uint64_t transfer = bytes / static_cast<uint64_t>(parts);
  if (transfer > room) {
    if (parts > 1) {
      SPDLOG_ERROR(
          "{}[{}] of the request takes {} bytes a part at counts ({}, {}, {}) in {} parts, more than the {} the card "
          "holds for it.",
          name, index, transfer, counts[0], counts[1], counts[2], parts, room);
    } else {
      SPDLOG_ERROR(
          "{}[{}] of the request takes {} bytes at counts ({}, {}, {}), more than the {} the card holds for it.",
          name, index, bytes, counts[0], counts[1], counts[2], room);
    }
    return StatusCode::Model_ShapeMismatched;
  }
  return StatusCode::OK;
}

}  // namespace quenlark
