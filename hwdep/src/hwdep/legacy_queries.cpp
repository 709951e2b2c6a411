// The queries in the terms of the oldest blob format that log nothing.

#include "hwdep/blob_cursor.h"
#include "hwdep/hw_dep.h"

namespace quenlark {

using constant::platform::Cluster;
using constant::platform::MemorySection;

namespace {

constexpr uint32_t kRecordCountAt = 212;

}  // namespace

Platform::MemorySection Platform::toMemorySection(uint32_t slot) {
  switch (slot) {
    case 8:
      return MemorySection::BUFFER;
    case 16:
      return MemorySection::BUFFERSE0;
    case 24:
      return MemorySection::BUFFERSE1;
    case 32:
      return MemorySection::BUFFERSE2;
    case 40:
      return MemorySection::WMEM;
    case 48:
      return MemorySection::DDR;
    case 56:
      return MemorySection::IMEM;
    case 64:
      return MemorySection::DLMEM;
    case 72:
      return MemorySection::CLMEM;
    case 80:
      return MemorySection::ALMEM;
    case 88:
      return MemorySection::DAMEM;
    case 96:
      return MemorySection::CAMEM;
    case 104:
      return MemorySection::AAMEM;
    case 112:
      return MemorySection::SMEM;
    case 120:
      return MemorySection::BRAM;
    case 128:
      return MemorySection::STATUS_REGISTER;
    case 136:
      return MemorySection::CONTROL_REGISTER;
    default:
      return MemorySection::Error;
  }
}

uint64_t Platform::getSlotAddress(uint32_t coreName, uint32_t slot, uint64_t base) {
  // Asking adds an empty cluster 0 to a description without one; the core's
  // record is looked up on a copy, so an absent core adds nothing.
  ClusterInfo cluster = getOrAddClusterInfo(Cluster::Cluster0);
  // The description-wide values that every record of the oldest blobs
  // repeats; they ignore base.
  switch (slot) {
    case 144:
      return legacyAddresses_[0];
    case 152:
      return legacyAddresses_[1];
    case 160:
      return legacyWord0_;
    case 168:
      return static_cast<uint64_t>(static_cast<int64_t>(globalWords_[0]));
    case 176:
      return static_cast<uint64_t>(static_cast<int64_t>(globalWords_[1]));
    default:
      break;
  }
  const CoreInfo& record = cluster.getOrAddCoreInfo(toCore(static_cast<CoreName>(coreName)));
  const auto& addresses = record.getAddresses();
  const auto it = addresses.find(toMemorySection(slot));
  return it == addresses.end() ? base : base + it->second;
}

uint32_t Platform::getCoreRecordCount() const {
  if (blob_ == nullptr || blobSize_ < kRecordCountAt + 4) return 0;
  return hwdep::loadU32(blob_ + kRecordCountAt);
}

}  // namespace quenlark
