// What the model tells its users about quantisation and KV caches, read
// from the descriptions made at creation.
#include <cstddef>
#include <utility>
#include <vector>

#include "model/model_description.h"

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
  const OpDesc& first = modelDescs[variant].getFirstSupportedOpDesc();
  return scalesOf(npuOpDescs[static_cast<size_t>(first.bundleIndex)].inputs);
}

std::vector<Scale> ModelDescription::getOutputScale(size_t variant) const {
  const OpDesc& last = modelDescs[variant].getLastSupportedOpDesc();
  return scalesOf(npuOpDescs[static_cast<size_t>(last.bundleIndex)].outputs);
}

std::vector<CacheInfo> ModelDescription::getCacheInfos() const {
  std::vector<CacheInfo> infos;
  infos.reserve(cacheEntries.size());
  for (const CacheEntry& entry : cacheEntries) {
    CacheInfo info;
    info.cache_type = entry.cache_type;
    info.name = entry.name;
    info.layer_hash = entry.layer_hash;
    info.size = static_cast<uint64_t>(entry.size);
    info.num_batches = static_cast<uint64_t>(entry.num_batches);
    infos.push_back(std::move(info));
  }
  return infos;
}

}  // namespace quenlark
