#include "hwdep/record_block.h"

#include <spdlog/spdlog.h>

#include <map>

#include "hwdep/blob_cursor.h"

namespace quenlark::hwdep {

using constant::platform::Cluster;
using constant::platform::Core;
using constant::platform::IndirectAddressType;
using constant::platform::MemorySection;

namespace {

// A cluster value fills the upper half of its word, so a first word above
// 0xffff opens a cluster record and anything else a core record.
constexpr uint32_t kHighestCoreValue = 0xffff;
constexpr size_t kCoreRecordSize = 8;

bool cutShort() {
  SPDLOG_ERROR("Hardware description ends inside its record block");
  return false;
}

}  // namespace

bool parseRecordBlock(Platform& platform, const uint8_t* block, size_t length,
                      std::span<const MemorySection> sections) {
  BlobCursor at(block, block + length);
  int32_t count = 0;
  if (!at.readI32(count)) return cutShort();
  if (count < 0) {
    SPDLOG_ERROR("Hardware description has a negative record count ({})", count);
    return false;
  }
  // Every record takes at least 8 bytes.
  if (static_cast<size_t>(count) > at.remaining() / kCoreRecordSize) return cutShort();

  std::map<Cluster, int32_t> clusterIndex;
  std::map<Core, int32_t> coreIndex;
  auto& clusters = platform.getClusterInfoMap();
  for (int32_t r = 0; r < count; ++r) {
    uint32_t first = 0;
    int32_t index = 0;
    if (!at.readU32(first) || !at.readI32(index)) return cutShort();
    if (first <= kHighestCoreValue) {
      coreIndex[static_cast<Core>(first)] = index;
      continue;
    }
    const auto cluster = static_cast<Cluster>(first);
    clusterIndex[cluster] = index;
    int32_t coreCount = 0;
    if (!at.readI32(coreCount)) return cutShort();
    if (coreCount < 0) {
      SPDLOG_ERROR("Hardware description has a negative core count ({}) in cluster {:#x}", coreCount, first);
      return false;
    }
    if (static_cast<size_t>(coreCount) > at.remaining() / 4) return cutShort();
    auto& stored = clusters.insert_or_assign(cluster, Platform::ClusterInfo(cluster)).first->second;
    for (int32_t c = 0; c < coreCount; ++c) {
      uint32_t core = 0;
      at.readU32(core);  // fits: checked above
      stored.setCoreInfo(static_cast<Core>(core), Platform::CoreInfo(&stored, static_cast<Core>(core)));
    }
  }

  const auto base = IndirectAddressType::Base;
  const auto coreStep = IndirectAddressType::CoreStep;
  const auto clusterStep = IndirectAddressType::ClusterStep;
  for (auto& [cluster, info] : clusters) {
    const auto ci = clusterIndex.find(cluster);
    const uint64_t clusterAt = ci == clusterIndex.end() ? 0 : static_cast<uint64_t>(static_cast<int64_t>(ci->second));
    for (Core core : info.getCores()) {
      // The multi-core group has no addresses of its own; asking for its
      // record would answer with the global core's, or, without a global
      // core, insert an ownerless record under the global core's key.
      if (core == Core::MultiCore) continue;
      const auto ki = coreIndex.find(core);
      const uint64_t coreAt = ki == coreIndex.end() ? 0 : static_cast<uint64_t>(static_cast<int64_t>(ki->second));
      auto& record = info.getOrAddCoreInfo(core);
      for (MemorySection s : sections) {
        // Unsigned arithmetic: the tables may hold any 64-bit pattern and
        // the sum wraps.
        const uint64_t address = static_cast<uint64_t>(platform.getIndirectAddress(base, s)) +
                                 clusterAt * static_cast<uint64_t>(platform.getIndirectAddress(clusterStep, s)) +
                                 coreAt * static_cast<uint64_t>(platform.getIndirectAddress(coreStep, s));
        record.setAddress(s, address);
      }
    }
  }
  return true;
}

}  // namespace quenlark::hwdep
