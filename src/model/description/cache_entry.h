#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kpx/records.h"
#include "quenlark/type.h"

namespace quenlark {

// One KV cache of a model, as its bundle's description designates it.
struct CacheEntry {
  CacheType cache_type = CacheType::Error;
  std::string name;
  std::string layer_hash;  // layerHashOf(name)
  int64_t size = 0;        // bytes of the cache of one batch
  int64_t num_batches = 0;
  // Per batch (cache id) the placements of its cache.
  std::vector<kpx::CacheBatch> batches;
};

// Appends one entry per cache designation, in order.
void appendCacheEntries(const std::vector<kpx::CacheDesignation>& designations, std::vector<CacheEntry>& entries);

// What a user learns of each cache, in the order of the entries.
std::vector<CacheInfo> cacheInfosOf(const std::vector<CacheEntry>& entries);

}  // namespace quenlark
