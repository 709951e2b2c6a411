// Bit fields shared by the readers of version 3 and later, and the sequence
// lengths that files without a sequence-length record imply.

#include "kpx/record_io.h"

namespace kpx {

void coreBitsToCores(uint32_t bits, std::vector<uint32_t>& cores) {
  constexpr uint32_t kCores[] = {kCore0, kCore1, kCore2, kCore3};
  for (uint32_t k = 0; k < 4; ++k) {
    if ((bits >> k) & 1u) cores.push_back(kCores[k]);
  }
}

void clusterBitsToClusters(uint32_t bits, std::vector<uint32_t>& clusters) {
  if (bits & 1u) clusters.push_back(kCluster0);
  if (bits & 2u) clusters.push_back(kCluster1);
}

void dataTypesFromBits(uint32_t bits, std::vector<DataType>& types) {
  for (uint32_t k = 0; k < 15; ++k) {
    if ((bits >> k) & 1u) types.push_back(static_cast<DataType>(k));
  }
}

namespace {

// Kept apart from the other format versions' helpers, which share these
// names when the files are compiled together.
namespace v3_fields {

// The first axis (height, width, channel) with a sequence length; 3 when none.
uint32_t firstSequenceAxis(const Shape3& axisSeqLens) {
  uint32_t k = 0;
  while (k < 3 && axisSeqLens[k] == 0) ++k;
  return k;
}

std::vector<SequenceLengthAxis> oneAxis(uint32_t k) {
  SequenceLengthAxis axis;
  axis.type = SequenceLengthAxisType::SequenceLength;
  axis.axis = static_cast<Axis>(k);
  axis.multiplier = 1.0f;
  axis.bias = 0.0f;
  return {axis};
}

}  // namespace v3_fields

}  // namespace

void ImpliedSequenceLengths::addInput(uint32_t index, Input& input) {
  const uint32_t k = v3_fields::firstSequenceAxis(input.axisSeqLens);
  if (k == 3) return;
  SequenceLength entry;
  entry.type = SequenceLengthType::Default;
  entry.cache = input.maxCache != 0;
  entry.maxSeqLen = input.axisSeqLens[k];
  entry.maxCache = input.maxCache;
  entry.inputAxes[index] = v3_fields::oneAxis(k);
  input.seqLenIndex[k] = static_cast<int32_t>(entries_.size());
  entries_.push_back(std::move(entry));
}

void ImpliedSequenceLengths::addOutput(uint32_t index, Output& output, const std::vector<Input>& inputs) {
  const uint32_t k = v3_fields::firstSequenceAxis(output.axisSeqLens);
  if (k == 3) return;
  for (SequenceLength& entry : entries_) {
    if (entry.inputAxes.empty()) continue;
    const uint32_t first = entry.inputAxes.begin()->first;
    if (first >= inputs.size() || inputs[first].axisSeqLens[k] == 0) continue;
    entry.outputAxes[index] = v3_fields::oneAxis(k);
    // Index 0 whichever entry matched, not the entry's position: the
    // established reading of these files, which their users expect.
    output.seqLenIndex[k] = 0;
    return;
  }
}

}  // namespace kpx
