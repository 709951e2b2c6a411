/*
 * Reads format 1 blobs, in which the fixed fields and core records have set positions and the
 * hardware name fills the last bytes. populate first checks the size, record count and name
 * length, and the unchecked reads after that depend on these checks. It then maps core names to
 * record positions, fills cluster 0 core by core and copies properties and switches.
 */
#include "hwdep/parser_v1.h"

#include <spdlog/spdlog.h>

#include <array>

#include "hwdep/blob_cursor.h"

namespace quenlark::hwdep {

using constant::platform::Cluster;
using constant::platform::MemorySection;

namespace {

constexpr uint32_t kNameLengthAt = 4;
constexpr uint32_t kPropertiesAt = 24;     // properties 0 to 26
constexpr uint32_t kSwitchesAt = 132;      // switches 0 to 7
constexpr uint32_t kMoreProperties = 164;  // properties 45 to 51
constexpr uint32_t kLastProperties = 192;  // properties 55 to 59
constexpr uint32_t kRecordCountAt = 212;
constexpr uint32_t kFirstRecordAt = 216;
constexpr uint32_t kRecordSize = 184;
// Record positions count from the end of the version word.
constexpr uint32_t kPositionBase = 4;

// The record's slots in the order they are read; AAMEM comes last.
constexpr std::array<uint32_t, 22> kSlotOrder = {8,  16,  24,  32,  40,  48,  56,  64,  72,  80,  88,
                                                 96, 112, 120, 128, 136, 144, 152, 160, 168, 176, 104};

// Does no bounds check; the caller must have made sure that four bytes lie at the position.
uint32_t wordAt(const uint8_t* blob, uint32_t position) { return loadU32(blob + position); }

}  // namespace

// Does no sorting of its own: the order is the one in which coreNameOffsets is iterated.
std::vector<Platform::CoreName> ParserV1::getSortedCoreNames() const {
  std::vector<Platform::CoreName> names;
  names.reserve(coreNameOffsets.size());
  for (const auto& [name, offset] : coreNameOffsets) names.push_back(name);
  return names;
}

bool ParserV1::populate(Platform& platform, const uint8_t* blob, uint32_t blobSize) {
  // The format places everything at fixed positions; a blob that cannot
  // hold them, its records or its name is refused before anything is read.
  if (blob == nullptr || blobSize < kFirstRecordAt) {
    SPDLOG_ERROR("Hardware description of {} bytes is too short for its fixed fields", blobSize);
    return false;
  }
  const uint32_t count = wordAt(blob, kRecordCountAt);
  // Dividing avoids the overflow that count * kRecordSize could have: 768 bytes hold (768 - 216) /
  // 184 = 3 records.
  if (count > (blobSize - kFirstRecordAt) / kRecordSize) {
    SPDLOG_ERROR("Hardware description lists {} core records, more than its {} bytes hold", count, blobSize);
    return false;
  }
  const uint32_t nameLength = wordAt(blob, kNameLengthAt);
  if (nameLength > blobSize) {
    SPDLOG_ERROR("Hardware description names a hardware of {} bytes, more than its {} bytes hold", nameLength,
                 blobSize);
    return false;
  }

  for (uint32_t i = 0; i < count; ++i) {
    const auto name = static_cast<Platform::CoreName>(wordAt(blob, kFirstRecordAt + kRecordSize * i));
    // A repeated core name overwrites its earlier position, so its last record counts.
    coreNameOffsets[name] = kRecordCountAt + kRecordSize * i;
  }

  // The name is found from the end: with 1000 bytes and a length of 12 it starts at byte 988. It
  // needs no terminator, as the length is passed on.
  const uint8_t* name = blob + (blobSize - nameLength);
  platform.setHardwareName(std::string(reinterpret_cast<const char*>(name), nameLength));

  // Replaces any cluster 0 already there. The reference is to the entry inside the map, so the
  // pointer given to each CoreInfo below refers to the stored cluster and not to a temporary.
  auto& cluster = platform.getClusterInfoMap()
                      .insert_or_assign(Cluster::Cluster0, Platform::ClusterInfo(Cluster::Cluster0))
                      .first->second;
  for (Platform::CoreName coreName : getSortedCoreNames()) {
    const Platform::Core core = Platform::toCore(coreName);
    cluster.setCoreInfo(core, Platform::CoreInfo(&cluster, core));
    // Adding the base undoes the shift in the stored position: record 1 is at 4 + 396 = 400, and
    // its slot 8 at 408. The highest slot, 176, ends at 180, inside the 184 bytes.
    const uint32_t record = kPositionBase + coreNameOffsets.at(coreName);
    for (uint32_t slot : kSlotOrder) {
      const uint32_t value = wordAt(blob, record + slot);
      switch (slot) {
        case 144:
          // Slots 144 to 176 hold values for the whole description. Each core writes them again,
          // so those of the last core visited remain.
          platform.setLegacyAddress(0, value);
          break;
        case 152:
          platform.setLegacyAddress(1, value);
          break;
        case 160:
          platform.setLegacyWord(0, value);
          break;
        case 168:
          platform.setGlobalWord(0, static_cast<int32_t>(value));
          break;
        case 176:
          platform.setGlobalWord(1, static_cast<int32_t>(value));
          break;
        default:
          cluster.getOrAddCoreInfo(core).setAddress(Platform::toMemorySection(slot), value);
          break;
      }
    }
  }

  // The 27 words end at byte 131, just before the switches.
  for (uint32_t i = 0; i < 27; ++i) platform.setPropertyValue(i, wordAt(blob, kPropertiesAt + 4 * i));
  for (uint32_t i = 0; i < 8; ++i) platform.setSwitch(i, wordAt(blob, kSwitchesAt + 4 * i) != 0);
  // Properties 27 to 44 and 52 to 54 have no word in this format and are left as they were.
  for (uint32_t i = 0; i < 7; ++i) platform.setPropertyValue(45 + i, wordAt(blob, kMoreProperties + 4 * i));
  for (uint32_t i = 0; i < 5; ++i) platform.setPropertyValue(55 + i, wordAt(blob, kLastProperties + 4 * i));
  return true;
}

}  // namespace quenlark::hwdep
