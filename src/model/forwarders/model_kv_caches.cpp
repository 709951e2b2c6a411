// The exported model's KV-cache methods: each hands its call to the model's
// KV caches, which check and log everything and let no exception out.
#include <cstdint>
#include <string>
#include <vector>

#include "model/forwarders/forwarding.h"
#include "model/kv_caches/kv_caches.h"
#include "model/model_impl.h"
#include "quenlark/model.h"

namespace quenlark {

using Bytes = std::vector<int8_t>;

// The first argument's type picks the target: a list of byte vectors is filled in memory, a string
// is taken as a directory. On an empty handle the buffers keep their old content.
StatusCode Model::dumpCacheMemory(std::vector<Bytes>& buffers, int32_t cache_id) {
  if (impl_ == nullptr) return forwarding::emptyHandle();
  return impl_->kvCaches().dumpCacheMemory(buffers, cache_id);
}

// Means cache 0 and leaves the test for an empty handle to the overload it calls.
std::vector<Bytes> Model::dumpCacheMemory(StatusCode& sc) { return dumpCacheMemory(0, sc); }

// An empty list can mean a failed call, so sc is what tells the caller whether the dump took
// place.
std::vector<Bytes> Model::dumpCacheMemory(int32_t cache_id, StatusCode& sc) {
  if (impl_ == nullptr) {
    sc = forwarding::emptyHandle();
    return {};
  }
  return impl_->kvCaches().dumpCacheMemory(cache_id, sc);
}

StatusCode Model::dumpCacheMemory(const std::string& dir, int32_t cache_id) {
  if (impl_ == nullptr) return forwarding::emptyHandle();
  return impl_->kvCaches().dumpCacheMemory(dir, cache_id);
}

StatusCode Model::loadCacheMemory(const std::string& dir, int32_t cache_id) {
  if (impl_ == nullptr) return forwarding::emptyHandle();
  return impl_->kvCaches().loadCacheMemory(dir, cache_id);
}

StatusCode Model::loadCacheMemory(const std::vector<Bytes>& buffers, int32_t cache_id) {
  if (impl_ == nullptr) return forwarding::emptyHandle();
  return impl_->kvCaches().loadCacheMemory(buffers, cache_id);
}

StatusCode Model::dumpCacheMemoryByName(Bytes& buffer, const std::string& name, int32_t cache_id) {
  if (impl_ == nullptr) return forwarding::emptyHandle();
  return impl_->kvCaches().dumpCacheMemoryByName(buffer, name, cache_id);
}

// Here sc stands before cache_id, while dumpCacheMemory has it last. On an empty handle sc gets
// the error and the byte vector is empty.
Bytes Model::dumpCacheMemoryByName(const std::string& name, StatusCode& sc, int32_t cache_id) {
  if (impl_ == nullptr) {
    sc = forwarding::emptyHandle();
    return {};
  }
  return impl_->kvCaches().dumpCacheMemoryByName(name, sc, cache_id);
}

StatusCode Model::dumpCacheMemoryByLayerHash(Bytes& buffer, const std::string& layer_hash, int32_t cache_id) {
  if (impl_ == nullptr) return forwarding::emptyHandle();
  return impl_->kvCaches().dumpCacheMemoryByLayerHash(buffer, layer_hash, cache_id);
}

Bytes Model::dumpCacheMemoryByLayerHash(const std::string& layer_hash, StatusCode& sc, int32_t cache_id) {
  if (impl_ == nullptr) {
    sc = forwarding::emptyHandle();
    return {};
  }
  return impl_->kvCaches().dumpCacheMemoryByLayerHash(layer_hash, sc, cache_id);
}

StatusCode Model::loadCacheMemoryByName(const Bytes& buffer, const std::string& name, int32_t cache_id) {
  if (impl_ == nullptr) return forwarding::emptyHandle();
  return impl_->kvCaches().loadCacheMemoryByName(buffer, name, cache_id);
}

// The parameter types are the same as in loadCacheMemoryByName, so only the method name says
// whether the string is a name or a layer hash. Passing one for the other compiles.
StatusCode Model::loadCacheMemoryByLayerHash(const Bytes& buffer, const std::string& layer_hash, int32_t cache_id) {
  if (impl_ == nullptr) return forwarding::emptyHandle();
  return impl_->kvCaches().loadCacheMemoryByLayerHash(buffer, layer_hash, cache_id);
}

StatusCode Model::resetFixedTailCacheMemory(int32_t cache_id) {
  if (impl_ == nullptr) return forwarding::emptyHandle();
  return impl_->kvCaches().resetFixedTailCacheMemory(cache_id);
}

int32_t Model::filterCacheTail(int32_t cache_size, int32_t tail_size, const std::vector<bool>& mask,
                               StatusCode& sc) {
  if (impl_ == nullptr) {
    sc = forwarding::emptyHandle();
    // Hands the size back unchanged, so a caller that stores the result as its new cache size
    // keeps the old one: a cache_size of 100 and a tail_size of 20 give 100. Only sc shows that
    // nothing was filtered.
    return cache_size;
  }
  return impl_->kvCaches().filterCacheTail(cache_size, tail_size, mask, sc);
}

// The cache size is the third number here but the first in filterCacheTail. All of them are
// int32_t, so a mix-up compiles. With an empty handle, moveCacheTail(4, 16, 100, sc) returns 100.
int32_t Model::moveCacheTail(int32_t num_head, int32_t num_tail, int32_t cache_size, StatusCode& sc) {
  if (impl_ == nullptr) {
    sc = forwarding::emptyHandle();
    return cache_size;
  }
  return impl_->kvCaches().moveCacheTail(num_head, num_tail, cache_size, sc);
}

}  // namespace quenlark
