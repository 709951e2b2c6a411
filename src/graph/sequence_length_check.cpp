/*
 * Checks that a bundle's sequence lengths agree with its inputs, outputs and RMEM ids. The
 * bundle's check first collects, for inputs and outputs apart, the sequence length indices each
 * buffer names for its axes. It then takes the sequence lengths in order and compares their axes
 * with those tables, their RMEM indices with the id list, and the numbers of their input axes with
 * what a division can bear. The first failure is logged and ends the check with false.
 */
#include <cmath>
#include <set>

#include <spdlog/spdlog.h>

#include "graph/detail/sequence_length_check.h"

namespace quenlark::detail {

namespace {

// Rows follow the order of the list, so a buffer's index is also its row. A template because
// inputs and outputs are of different types.
template <typename IO>
SeqLenIndexTable indexTable(const std::vector<IO>& list) {
  SeqLenIndexTable table;
  for (const IO& io : list) table.push_back(io.seqLenIndex);
  return table;
}

// Relies on the order in which RmemType is declared: whatever stands between these two values
// counts as a cache type.
bool isCacheRmem(kpx::RmemType type) {
  return type >= kpx::RmemType::CacheSize && type <= kpx::RmemType::CacheWindowSize;
}

// The RMEM id indices a sequence length names must exist; seqLenKind says
// which type they must have.
bool checkRmemIndices(int32_t i, const std::vector<uint32_t>& indices, const std::vector<kpx::RmemId>& ids,
                      bool seqLenKind) {
  for (uint32_t r : indices) {
    // Must come before the type tests, which index ids with r.
    if (r >= ids.size()) {
      SPDLOG_ERROR("SequenceLength[{}] RmemId index {} out of range [0, {}).", i, static_cast<int32_t>(r), ids.size());
      return false;
    }
    if (seqLenKind && ids[r].type != kpx::RmemType::SequenceLength) {
      SPDLOG_ERROR("Invalid RmemType - {} th RmemId should be SequenceLength.", r);
      return false;
    }
    if (!seqLenKind && !isCacheRmem(ids[r].type)) {
      SPDLOG_ERROR("Invalid RmemType - {} th RmemId should be related to Cache.", r);
      return false;
    }
  }
  return true;
}

}  // namespace

bool checkSequenceLengthAxes(int32_t i, const kpx::SequenceLength& seqLen,
                             const std::map<uint32_t, std::vector<kpx::SequenceLengthAxis>>& axes,
                             const SeqLenIndexTable& table) {
  for (const auto& [key, list] : axes) {
    // The key is a buffer's index and selects the table row read further down.
    if (key >= table.size()) {
      SPDLOG_ERROR("Index {} out of range [0, {}).", static_cast<int32_t>(key), table.size());
      return false;
    }
    // Made anew for each buffer: the same axis may appear for two buffers, but not twice for one.
    std::set<kpx::Axis> seen;
    for (const kpx::SequenceLengthAxis& entry : list) {
      // Axis numbers above 2 are turned away here, before the axis is used as an index into the
      // row.
      if (entry.type == kpx::SequenceLengthAxisType::Error || static_cast<uint8_t>(entry.axis) > 2) {
        SPDLOG_ERROR("SequenceLength has an invalid axis.");
        return false;
      }
      if (seqLen.type == kpx::SequenceLengthType::Batch && entry.type != kpx::SequenceLengthAxisType::Batch) {
        SPDLOG_ERROR("Batch SequenceLength should have only Batch axis.");
        return false;
      }
      // A patch size skips the owner and duplicate tests below; its entries have only passed the
      // type and axis tests above.
      if (seqLen.type == kpx::SequenceLengthType::PatchSize) continue;
      // The link has to hold from both sides. If sequence length 1 lists axis 0 of buffer 2, then
      // row 2 must name 1 at position 0.
      const int32_t expected = table[key][static_cast<size_t>(entry.axis)];
      if (expected != i) {
        SPDLOG_ERROR("SequenceLengthAxis is mismatched (expected: {}, actual: {}).", expected, i);
        return false;
      }
      if (!seen.insert(entry.axis).second) {
        SPDLOG_ERROR("Duplicated axes are detected.");
        return false;
      }
    }
  }
  return true;
}

bool checkSequenceLengthValid(const kpx::Bundle& bundle) {
  const SeqLenIndexTable inputTable = indexTable(bundle.getInputs());
  const SeqLenIndexTable outputTable = indexTable(bundle.getOutputs());
  const auto& seqLens = bundle.getSequenceLengths();
  for (size_t n = 0; n < seqLens.size(); ++n) {
    const auto i = static_cast<int32_t>(n);
    const kpx::SequenceLength& seqLen = seqLens[n];
    // A Batch length may go without input axes; the other types may not.
    if (seqLen.type != kpx::SequenceLengthType::Batch) {
      if (seqLen.type == kpx::SequenceLengthType::Error) {
        SPDLOG_ERROR("SequenceLengths[{}] has Invalid SequenceLengthType.", i);
        return false;
      }
      if (seqLen.inputAxes.empty()) {
        SPDLOG_ERROR("SequenceLength[{}] has no input axes.", i);
        return false;
      }
    }
    if (!checkSequenceLengthAxes(i, seqLen, seqLen.inputAxes, inputTable)) {
      SPDLOG_ERROR("SequenceLengths[{}] has invalid input axes.", i);
      return false;
    }
    if (!checkSequenceLengthAxes(i, seqLen, seqLen.outputAxes, outputTable)) {
      SPDLOG_ERROR("SequenceLengths[{}] has invalid output axes.", i);
      return false;
    }
    if (!checkRmemIndices(i, seqLen.rmemsSeqLen, bundle.getRmemIds(), true)) return false;
    // Only a cached length needs cache ids. Ids listed by one that is not cached are still checked
    // below.
    if (seqLen.cache && seqLen.rmemsCache.empty()) {
      SPDLOG_ERROR("SequenceLength[{}] is cached but has no cache Rmem ID.", i);
      return false;
    }
    if (!checkRmemIndices(i, seqLen.rmemsCache, bundle.getRmemIds(), false)) return false;
    // Request sizing divides an input's length by these multipliers.
    if (seqLen.type == kpx::SequenceLengthType::Default) {
      for (const auto& [key, list] : seqLen.inputAxes) {
        for (const kpx::SequenceLengthAxis& entry : list) {
          // The comparison with zero is exact, and the finite tests turn away NaN and infinity.
          // Negative multipliers pass.
          if (entry.multiplier == 0.0f || !std::isfinite(entry.multiplier) || !std::isfinite(entry.bias)) {
            SPDLOG_ERROR("SequenceLength[{}] has an input axis with multiplier {} and bias {}.", i, entry.multiplier,
                         entry.bias);
            return false;
          }
        }
      }
    }
  }
  return true;
}

}  // namespace quenlark::detail
