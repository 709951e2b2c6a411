/*
 * Builds a hardware description from a binary blob and answers queries about it. Both constructors
 * record the blob, preset the indirect addresses and then call parse, which picks a reader by the
 * blob's first word. That reader fills the object through the setters below, so the presets must
 * come first or they would overwrite what was read. A failed parse becomes an exception, so no
 * half-filled object reaches a caller. The getters afterwards work on the stored fields, and print
 * walks clusters and cores to log them.
 */
#include "hwdep/hw_dep.h"

#include <spdlog/spdlog.h>

#include <algorithm>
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
// The first record starts right after the four-byte count. With 184 bytes each, record 1 starts at
// byte 216 + 184 = 400.
constexpr uint32_t kV1FirstRecordAt = 216;
constexpr uint32_t kV1RecordSize = 184;

// At least ten lower-case hexadecimal digits after "0x".
std::string hexText(uint64_t address) { return fmt::format("0x{:010x}", address); }

// The separator goes in only once some text is there, so {"a", "b"} gives "a, b" and an empty list
// gives an empty string.
std::string joinNames(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return joined;
}

}  // namespace

// The four numbered cores are converted by value, which relies on both enums giving Core0 to Core3
// the same numbers. The global core is mapped by name. Other values, including ones read from a
// blob that match no enumerator, become Core::Error.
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

// Throws std::invalid_argument for a name that is not in the table, with the available names in
// the message, and std::runtime_error when the blob is found but cannot be read.
Platform::Platform(const std::string& hwName) {
  const auto carried = hwdep::findEmbeddedHardwareDescription(hwName);
  if (carried.blob == nullptr) {
    // U+2014 (em dash) in UTF-8.
    throw std::invalid_argument("hwdep: unknown hw name '" + hwName + "' \xE2\x80\x94 available: [" +
                                joinNames(getAvailableHardwareNames()) + "]");
  }
  // Only the pointer is kept, not a copy of the bytes. getCoreRecordCount reads through it again
  // later.
  blob_ = carried.blob;
  blobSize_ = carried.size;
  presetIndirectAddresses();
  if (!parse()) throw std::runtime_error("hwdep: failed to parse blob for hw '" + hwName + "'");
}

// Takes the caller's bytes instead of a table lookup. They are not copied, so they must outlive
// this object. The name serves only the error text and is not compared with the one in the blob.
Platform::Platform(FromBlob, const std::string& hwName, const uint8_t* blob, uint32_t blobSize)
    : blob_(blob), blobSize_(blobSize) {
  presetIndirectAddresses();
  if (!parse()) throw std::runtime_error("hwdep: failed to parse blob for hw '" + hwName + "'");
}

Platform::~Platform() = default;

std::vector<std::string> Platform::getAvailableHardwareNames() { return hwdep::getEmbeddedHardwareNames(); }

// Enters kDead64 for each preset section in all three tables, so that looking one up before or
// without a reader's value gives this marker instead of throwing. The format 1 reader sets no
// indirect addresses, the tables of format 2 cover all of these but SRAM, and format 3 covers ten.
void Platform::presetIndirectAddresses() {
  for (auto type : {IndirectAddressType::Base, IndirectAddressType::CoreStep, IndirectAddressType::ClusterStep}) {
    auto& table = indirectAddresses_[type];
    for (auto section : kPresetIndirectSections) table[section] = static_cast<int64_t>(kDead64);
  }
}

// Returns false when there is no blob, when it is too short for the four-byte version word, when
// the version has no reader, or when the reader refuses the content.
bool Platform::parse() {
  if (blob_ == nullptr || blobSize_ < 4) return false;
  version_ = hwdep::loadU32(blob_);
  auto parser = hwdep::makeParser(version_);
  if (!parser) return false;
  if (version_ == 1) {
    // Where each core's record lies, counted from byte 4; a repeated name
    // keeps its last record. Records that do not lie inside the blob are
    // left to the reader, which refuses them.
    const uint32_t count = getCoreRecordCount();
    // The size test comes first because the unsigned subtraction would wrap on a shorter blob.
    // Dividing the room, instead of multiplying the count, keeps a huge count from overflowing. A
    // blob of 600 bytes has room for (600 - 216) / 184 = 2 records.
    if (blobSize_ >= kV1FirstRecordAt && count <= (blobSize_ - kV1FirstRecordAt) / kV1RecordSize) {
      for (uint32_t i = 0; i < count; ++i) {
        const auto name = static_cast<CoreName>(hwdep::loadU32(blob_ + kV1FirstRecordAt + kV1RecordSize * i));
        // Starting from 212 rather than 216 takes off the four bytes of the version word, so
        // record 1 is stored as 396 and lies at blob byte 400.
        coreRecordOffsets_[name] = kV1RecordCountAt + kV1RecordSize * i;
      }
    }
  }
  // The reader may have set some fields before it fails. Both constructors throw on false, which
  // discards them.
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
// The indexed setters that use at() throw std::out_of_range on a bad index. Their bool result is
// true whenever they return, so it does not report such an error.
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

// Throws for an index other than 0 or 1, like the setter below.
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

// Word 0 is narrowed as unsigned and word 1 as signed: 0xffffffff becomes 4294967295 in the first
// but -1 in the second.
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
// Writes the same entry as setSwitch(kHasRmemSwitch, value), so whichever of the two runs last
// decides.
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

// Throws for an absent cluster and adds nothing, unlike getOrAddClusterInfo. Code that only
// queries should come here.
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

// Throws when the type or the section has no entry. A preset section that no reader filled does
// have one and returns kDead64, so callers have to tell that marker from a real address.
int64_t Platform::getIndirectAddress(IndirectAddressType type, MemorySection section) const {
  const auto table = indirectAddresses_.find(type);
  if (table == indirectAddresses_.end()) throw std::out_of_range("map::at");
  const auto it = table->second.find(section);
  if (it == table->second.end()) throw std::out_of_range("map::at");
  return it->second;
}

// Replaces the preset or an earlier value, and creates the table or the entry if it is absent.
bool Platform::setIndirectAddress(IndirectAddressType type, MemorySection section, int64_t value) {
  indirectAddresses_[type][section] = value;
  return true;
}

// The diagnostics below log from this file under their own function names.

void Platform::print() const {
  SPDLOG_INFO("Platform Info");
  for (const auto& [key, cluster] : clusters_) {
    SPDLOG_INFO("* Cluster : {}", constant::platform::toString(cluster.getCluster()));
    const auto cores = cluster.getCores();
    for (size_t i = 0; i < cores.size(); ++i) {
      const bool last = i + 1 == cores.size();
      // The multi-core group is shown through its global core; without one
      // it is shown as a group without addresses.
      const bool groupAlone =
          cores[i] == Core::MultiCore && std::find(cores.begin(), cores.end(), Core::GlobalCore) == cores.end();
      const CoreInfo record = groupAlone ? CoreInfo(&cluster, Core::MultiCore) : cluster.getCoreInfo(cores[i]);
      // Draws the tree's vertical line while more cores follow. Under the last core it is a blank,
      // because its branch is already closed.
      const char* prefix = last ? " " : "\u2502";
      SPDLOG_INFO("{}* Core : {}", last ? "\u2514" : "\u251c", constant::platform::toString(record.getCore()));
      SPDLOG_INFO("{}\u251c* Target ID       : {}", prefix, record.getTargetId());
      auto at = [&record](MemorySection section) { return record.getAddress(section); };
      // RMEM is looked up only when the hardware has it; otherwise the line below shows address 0.
      const uint64_t rmem = hasRmem() ? at(MemorySection::RMEM) : 0;
      const uint64_t status = at(MemorySection::STATUS_REGISTER), control = at(MemorySection::CONTROL_REGISTER);
      const uint64_t imem = at(MemorySection::IMEM), clmem = at(MemorySection::CLMEM);
      const uint64_t dlmem = at(MemorySection::DLMEM), ddr = at(MemorySection::DDR);
      const uint64_t buffer = at(MemorySection::BUFFER), wmem = at(MemorySection::WMEM);
      const uint64_t sram = at(MemorySection::SRAM), l3sram = at(MemorySection::L3SRAM);
      const uint64_t lmem = at(MemorySection::LMEM), globalImem = at(MemorySection::GLOBALIMEM);
      const uint64_t globalRmem = at(MemorySection::GLOBALRMEM);
      SPDLOG_INFO("{}\u251c* Status Address  : {} ({})", prefix, hexText(status), status);
      SPDLOG_INFO("{}\u251c* Control Address : {} ({})", prefix, hexText(control), control);
      SPDLOG_INFO("{}\u251c* IMEM Address    : {} ({})", prefix, hexText(imem), imem);
      SPDLOG_INFO("{}\u251c* CLMEM Address   : {} ({})", prefix, hexText(clmem), clmem);
      SPDLOG_INFO("{}\u251c* DLMEM Address   : {} ({})", prefix, hexText(dlmem), dlmem);
      SPDLOG_INFO("{}\u251c* RMEM Address    : {} ({})", prefix, hexText(rmem), rmem);
      SPDLOG_INFO("{}\u251c* DDR Address     : {} ({})", prefix, hexText(ddr), ddr);
      SPDLOG_INFO("{}\u251c* BUFFER Address  : {} ({})", prefix, hexText(buffer), buffer);
      SPDLOG_INFO("{}\u251c* WMEM Address    : {} ({})", prefix, hexText(wmem), wmem);
      SPDLOG_INFO("{}\u251c* SRAM Address    : {} ({})", prefix, hexText(sram), sram);
      SPDLOG_INFO("{}\u251c* L3SRAM Address  : {} ({})", prefix, hexText(l3sram), l3sram);
      SPDLOG_INFO("{}\u251c* LMEM Address    : {} ({})", prefix, hexText(lmem), lmem);
      SPDLOG_INFO("{}\u251c* GLOBALIMEM Address : {} ({})", prefix, hexText(globalImem), globalImem);
      SPDLOG_INFO("{}\u2514* GLOBALRMEM Address : {} ({})", prefix, hexText(globalRmem), globalRmem);
    }
  }
}

// Ids are byte positions in a format 1 blob, counted from the end of its version word, so id 20 is
// the word at byte 24. Multiples of four from 20 to 204 are answered; the rest log an error and
// give 0xffffffff. A stored value can have the same 32 bits, so that result alone does not prove
// an error.
uint32_t Platform::getProperty(uint32_t id) const {
  if (id % 4 == 0) {
    // Id 28 gives index (28 - 20) / 4 = 2. Properties are stored in 64 bits and only the low 32
    // are returned.
    if (id >= 20 && id <= 124) return static_cast<uint32_t>(properties_[(id - 20) / 4]);
    if (id >= 128 && id <= 156) return switches_[(id - 128) / 4] ? 1 : 0;
    // These words continue at index 45, not 27: id 164 gives 45 + 1 = 46. The next range jumps
    // again, to 55, so the ids are contiguous but the indexes are not.
    if (id >= 160 && id <= 184) return static_cast<uint32_t>(properties_[45 + (id - 160) / 4]);
    if (id >= 188 && id <= 204) return static_cast<uint32_t>(properties_[55 + (id - 188) / 4]);
    // Fields of the oldest blobs that are not properties.
    if ((id >= 4 && id <= 16) || id == 208) {
      SPDLOG_ERROR("Unexpected property, {}", id);
      return 0xffffffff;
    }
  }
  // Reached by ids that are not multiples of four, by 0 and by those above 208.
  SPDLOG_ERROR("Unexpected Property, {}", id);
  return 0xffffffff;
}

// Lists the cores of cluster 0 by their older names, one result per core and in the same order.
// Throws std::out_of_range when there is no cluster 0.
std::vector<Platform::CoreName> Platform::getCoreCapability() const {
  SPDLOG_INFO("getCoreCapability is deprecated");
  std::vector<CoreName> names;
  for (Core core : getClusterInfo(Cluster::Cluster0).getCores()) {
    switch (core) {
      case Core::Core0:
      case Core::Core1:
      case Core::Core2:
      case Core::Core3:
        names.push_back(static_cast<CoreName>(static_cast<uint32_t>(core)));
        break;
      case Core::GlobalCore:
        names.push_back(CoreName::GlobalCore);
        break;
      default:
        // A core with no older name, such as MultiCore, is logged and entered as Core0, which
        // keeps the result as long as the core list.
        SPDLOG_ERROR("Invalid core");
        names.push_back(CoreName::Core0);
        break;
    }
  }
  return names;
}

namespace hwdep {

// The returned description points into the given blob, so the caller must keep those bytes alive
// as long as it is used.
Platform parsePlatformBlob(const std::string& hwName, const uint8_t* blob, uint32_t blobSize) {
  return Platform(Platform::FromBlob{}, hwName, blob, blobSize);
}

}  // namespace hwdep
}  // namespace quenlark
