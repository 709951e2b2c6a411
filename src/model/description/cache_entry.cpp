/*
 * Converts the cache designations read from a model into the entries kept for it, and those
 * entries into the records shown to users.
 */
#include "model/description/cache_entry.h"

#include <utility>

#include "model/description/model_strings.h"

namespace quenlark {

// Entries already in the vector stay, so one vector can collect the caches of several bundles.
void appendCacheEntries(const std::vector<kpx::CacheDesignation>& designations, std::vector<CacheEntry>& entries) {
  for (const kpx::CacheDesignation& designation : designations) {
    // The batch count is taken from the same list that is copied beside it, so the two agree.
    entries.push_back({static_cast<CacheType>(designation.type), designation.name, layerHashOf(designation.name),
                       static_cast<int64_t>(designation.size), static_cast<int64_t>(designation.batches.size()),
                       designation.batches});
  }
}

std::vector<CacheInfo> cacheInfosOf(const std::vector<CacheEntry>& entries) {
  std::vector<CacheInfo> infos;
  infos.reserve(entries.size());
  // The per-batch placements are not passed on.
  for (const CacheEntry& entry : entries) {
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
