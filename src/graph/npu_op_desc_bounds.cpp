#include "graph/npu_op_desc_bounds.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <spdlog/spdlog.h>

#include "base/int128.h"
#include "graph/request_parts.h"
#include "reposition/npu_buffer_size.h"

namespace quenlark {

namespace {

constexpr uint64_t kNoEnd = std::numeric_limits<uint64_t>::max();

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
    const auto& map = input ? s.inputAxes : s.outputAxes;
    const auto found = map.find(static_cast<uint32_t>(index));
    if (found == map.end()) continue;
    // The batched length: an input carries it within its own size; every
    // input the sequence length governs carries it, so an output's is no
    // longer than the least of theirs. Where it governs none, a Batch
    // sequence length counts the items.
    uint64_t length = 0;
    if (input) {
      if (index >= inputs.size()) continue;
      length = inputs[index].maxBatchDataSize;
    } else {
      bool governs = false;
      for (const auto& [k, axes] : s.inputAxes) {
        if (axes.empty() || k >= inputs.size()) continue;
        length = governs ? std::min<uint64_t>(length, inputs[k].maxBatchDataSize) : inputs[k].maxBatchDataSize;
        governs = true;
      }
      if (!governs) length = batchItemLimit(s);
    }
    for (const kpx::SequenceLengthAxis& axis : found->second) {
      const auto a = static_cast<size_t>(axis.axis);
      if (a <= 2) steps[a] = std::max(steps[a], countAt(length, axis));
    }
  }
  return steps;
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
  // On the card it is never moved; placed nowhere, it is moved nowhere,
  // but a request still takes it in host memory: as much as the file
  // declares, at the most.
  room = largest;
  if (ioType == kpx::IOType::InNPU || targets.empty()) return StatusCode::OK;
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
