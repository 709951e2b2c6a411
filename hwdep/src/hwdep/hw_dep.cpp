#include "hwdep/hw_dep.h"

#include <stdexcept>

#include "hwdep/blob_cursor.h"
#include "hwdep/embedded_hw_descriptions.h"
#include "hwdep/parser_factory.h"

namespace quenlark {

using constant::platform::Core;
using constant::platform::IndirectAddressType;
using constant::platform::MemorySection;

namespace {

// Sections whose indirect addresses every description starts with, in the
// order they are entered.
constexpr MemorySection kPresetIndirectSections[] = {MemorySection::BUFFER,
                                                     MemorySection::BUFFERSE0,
                                                     MemorySection::BUFFERSE1,
                                                     MemorySection::BUFFERSE2,
                                                     MemorySection::BUFFERJOKER,
                                                     MemorySection::WMEM,
                                                     MemorySection::DDR,
                                                     MemorySection::IMEM,
                                                     MemorySection::DLMEM,
                                                     MemorySection::CLMEM,
                                                     MemorySection::ALMEM,
                                                     MemorySection::DAMEM,
                                                     MemorySection::CAMEM,
                                                     MemorySection::AAMEM,
                                                     MemorySection::SMEM,
                                                     MemorySection::SRAMWMEM,
                                                     MemorySection::SRAMACT,
                                                     MemorySection::SRAMWEIGHT,
                                                     MemorySection::STATUS_REGISTER,
                                                     MemorySection::CONTROL_REGISTER,
                                                     MemorySection::GLOBALIMEM,
                                                     MemorySection::SRAM};

// The oldest blobs list their core records at fixed positions: a count at
// byte 212, then records of 184 bytes from byte 216.
constexpr uint32_t kV1RecordCountAt = 212;
constexpr uint32_t kV1FirstRecordAt = 216;
constexpr uint32_t kV1RecordSize = 184;

std::string joinNames(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return joined;
}

}  // namespace

Platform::Core Platform::toCore(CoreName name) {
  switch (name) {
    case CoreName::GlobalCore:
      return Core::GlobalCore;
    case CoreName::Core0:
    case CoreName::Core1:
    case CoreName::Core2:
    case CoreName::Core3:
      return static_cast<Core>(static_cast<uint32_t>(name));
    default:
      return Core::Error;
  }
}

Platform::Platform(const std::string& hwName) {
  const auto carried = hwdep::findEmbeddedHardwareDescription(hwName);
  if (carried.blob == nullptr) {
    // U+2014 (em dash) in UTF-8.
    throw std::invalid_argument("hwdep: unknown hw name '" + hwName + "' \xE2\x80\x94 available: [" +
                                joinNames(getAvailableHardwareNames()) + "]");
  }
  blob_ = carried.blob;
  blobSize_ = carried.size;
  presetIndirectAddresses();
  if (!parse()) throw std::runtime_error("hwdep: failed to parse blob for hw '" + hwName + "'");
}

Platform::Platform(FromBlob, const std::string& hwName, const uint8_t* blob, uint32_t blobSize)
    : blob_(blob), blobSize_(blobSize) {
  presetIndirectAddresses();
  if (!parse()) throw std::runtime_error("hwdep: failed to parse blob for hw '" + hwName + "'");
}

Platform::~Platform() = default;

std::vector<std::string> Platform::getAvailableHardwareNames() { return hwdep::getEmbeddedHardwareNames(); }

void Platform::presetIndirectAddresses() {
  for (auto type : {IndirectAddressType::Base, IndirectAddressType::CoreStep, IndirectAddressType::ClusterStep}) {
    auto& table = indirectAddresses_[type];
    for (auto section : kPresetIndirectSections) table[section] = static_cast<int64_t>(kDead64);
  }
}

bool Platform::parse() {
  if (blob_ == nullptr || blobSize_ < 4) return false;
  version_ = hwdep::loadU32(blob_);
  auto parser = hwdep::makeParser(version_);
  if (!parser) return false;
  if (version_ == 1) {
    // Where each core's record lies, counted from byte 4; a repeated name
    // keeps its last record. The records must lie inside the blob.
    if (blobSize_ < kV1FirstRecordAt) return false;
    const uint32_t count = hwdep::loadU32(blob_ + kV1RecordCountAt);
    if (count > (blobSize_ - kV1FirstRecordAt) / kV1RecordSize) return false;
    for (uint32_t i = 0; i < count; ++i) {
      const auto name = static_cast<CoreName>(hwdep::loadU32(blob_ + kV1FirstRecordAt + kV1RecordSize * i));
      coreRecordOffsets_[name] = kV1RecordCountAt + kV1RecordSize * i;
    }
  }
  return parser->populate(*this, blob_, blobSize_);
}

bool Platform::setVendor(const std::string& value) {
  vendor_ = value;
  return true;
}
bool Platform::setDescription(const std::string& value) {
  description_ = value;
  return true;
}
bool Platform::setHardwareName(const std::string& value) {
  hardwareName_ = value;
  return true;
}
bool Platform::setHardwareVersion(int32_t value) {
  hardwareVersion_ = value;
  return true;
}
bool Platform::setOverviewWord0(int32_t value) {
  overviewWord0_ = value;
  return true;
}
bool Platform::setOverviewFlag9(bool value) {
  overviewFlag9_ = value;
  return true;
}
bool Platform::setOverviewFlag18(bool value) {
  overviewFlag18_ = value;
  return true;
}
bool Platform::setOverviewFlag19(bool value) {
  overviewFlag19_ = value;
  return true;
}
bool Platform::setOverviewWord10(int32_t value) {
  overviewWord10_ = value;
  return true;
}
bool Platform::setOverviewByte8(int32_t value) {
  overviewByte8_ = value;
  return true;
}
bool Platform::setOverviewWord14(int32_t value) {
  overviewWord14_ = value;
  return true;
}
bool Platform::setSystemWord(size_t index, uint64_t value) {
  systemWords_.at(index) = value;
  return true;
}
bool Platform::setLegacyAddress(size_t index, uint64_t value) {
  legacyAddresses_.at(index) = value;
  return true;
}
bool Platform::setGlobalWord(size_t index, int32_t value) {
  globalWords_.at(index) = value;
  return true;
}

int64_t Platform::getLegacyWord(size_t index) const {
  switch (index) {
    case 0:
      return legacyWord0_;
    case 1:
      return legacyWord1_;
    default:
      throw std::out_of_range("legacy word index");
  }
}

bool Platform::setLegacyWord(size_t index, int64_t value) {
  switch (index) {
    case 0:
      legacyWord0_ = static_cast<uint32_t>(value);
      return true;
    case 1:
      legacyWord1_ = static_cast<int32_t>(value);
      return true;
    default:
      throw std::out_of_range("legacy word index");
  }
}

bool Platform::setSwitch(size_t index, bool value) {
  switches_.at(index) = value;
  return true;
}
bool Platform::setHasRmem(bool value) {
  switches_[kHasRmemSwitch] = value;
  return true;
}
bool Platform::setPropertyValue(size_t index, uint64_t value) {
  properties_.at(index) = value;
  return true;
}
bool Platform::setCswWord(size_t index, int32_t value) {
  cswWords_.at(index) = value;
  return true;
}

const Platform::ClusterInfo& Platform::getClusterInfo(Cluster cluster) const {
  const auto it = clusters_.find(cluster);
  if (it == clusters_.end()) throw std::out_of_range("map::at");
  return it->second;
}

Platform::ClusterInfo& Platform::getOrAddClusterInfo(Cluster cluster) {
  // A record added here keeps the unset cluster value; the caller fills it.
  return clusters_[cluster];
}

std::vector<Platform::Cluster> Platform::getClusters() const {
  std::vector<Cluster> clusters;
  clusters.reserve(clusters_.size());
  for (const auto& [key, info] : clusters_) clusters.push_back(key);
  return clusters;
}

int64_t Platform::getIndirectAddress(IndirectAddressType type, MemorySection section) const {
  const auto table = indirectAddresses_.find(type);
  if (table == indirectAddresses_.end()) throw std::out_of_range("map::at");
  const auto it = table->second.find(section);
  if (it == table->second.end()) throw std::out_of_range("map::at");
  return it->second;
}

bool Platform::setIndirectAddress(IndirectAddressType type, MemorySection section, int64_t value) {
  indirectAddresses_[type][section] = value;
  return true;
}

namespace hwdep {

Platform parsePlatformBlob(const std::string& hwName, const uint8_t* blob, uint32_t blobSize) {
  return Platform(Platform::FromBlob{}, hwName, blob, blobSize);
}

}  // namespace hwdep
}  // namespace quenlark
