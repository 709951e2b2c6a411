// What the model tells its users about quantisation, read from the
// descriptions made at creation.
#include <cstddef>
#include <vector>

#include "model/description/model_description.h"

namespace quenlark {

namespace {

std::vector<Scale> scalesOf(const std::vector<BufferDescriptor>& descriptors) {
  std::vector<Scale> scales;
  scales.reserve(descriptors.size());
  for (const BufferDescriptor& descriptor : descriptors) scales.push_back(descriptor.scale);
  return scales;
}

}  // namespace

// Creation made sure that every variant has an NPU layer and that each
// layer names one of the model's bundles.
std::vector<Scale> ModelDescription::getInputScale(size_t variant) const {
  const OpDesc& first = modelDescs_[variant].getFirstSupportedOpDesc();
  return scalesOf(npuOpDescs_[static_cast<size_t>(first.bundleIndex)].inputs);
}

std::vector<Scale> ModelDescription::getOutputScale(size_t variant) const {
  const OpDesc& last = modelDescs_[variant].getLastSupportedOpDesc();
  return scalesOf(npuOpDescs_[static_cast<size_t>(last.bundleIndex)].outputs);
}

}  // namespace quenlark
