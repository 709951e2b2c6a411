/*
 * Fills a Platform from a sectioned blob in one forward pass: overview, clusters and cores, global
 * words, switches, module flags, property words and closing words. populateSectioned looks for
 * each section onward from the one before, so they must come in identifier order. Only the length
 * of ".SYS" depends on counts in the blob, so systemSectionLength measures it before parseSys
 * reads it. The layout holds the sizes in which the two formats differ, and fixed tables map a
 * word's position to its place in the Platform.
 */
#include "hwdep/sectioned_v45.h"

#include <spdlog/spdlog.h>

#include <array>

#include "hwdep/blob_cursor.h"
#include "hwdep/hw_dep.h"
#include "hwdep/overview_block.h"
#include "hwdep/section_search.h"

namespace quenlark::hwdep {

using constant::platform::Cluster;
using constant::platform::Core;
using constant::platform::MemorySection;
using constant::platform::ModuleType;

// The record size must stay 4 + 8 x addressCount (4 + 11 x 8 = 92, 4 + 14 x 8 = 116):
// systemSectionLength measures with the size, while parseSys reads by the count. The address,
// switch and volume counts must not exceed the 14, 15 and 10 entries of the tables below.
const SectionedLayout kLayoutV4{92, 11, 2, 11, 8};
const SectionedLayout kLayoutV5{116, 14, 4, 15, 10};

namespace {

// Kept apart from the other blob versions' tables, which share these
// names when the files are compiled together.
namespace v45_blob {

// The index is the section's kind. seekSection accepts any identifier from the wanted kind on, so
// the list has to keep the order of the sections in the blob.
constexpr std::array<const char*, 9> kIdentifiers = {".OVL", ".SYS", ".CFG", ".GBL", ".SWC",
                                                     ".SMD", ".GNL", ".VOL", ".CSW"};
// Index 2, ".CFG", has no enumerator because its content is not read.
enum Kind : uint32_t { kOVL = 0, kSYS = 1, kGBL = 3, kSWC = 4, kSMD = 5, kGNL = 6, kVOL = 7, kCSW = 8 };

// The addresses of a core record, in record order.
constexpr std::array<MemorySection, 14> kRecordSections = {MemorySection::BUFFER,
                                                           MemorySection::WMEM,
                                                           MemorySection::SRAM,
                                                           MemorySection::DDR,
                                                           MemorySection::IMEM,
                                                           MemorySection::DLMEM,
                                                           MemorySection::CLMEM,
                                                           MemorySection::RMEM,
                                                           MemorySection::STATUS_REGISTER,
                                                           MemorySection::CONTROL_REGISTER,
                                                           MemorySection::GLOBALIMEM,
                                                           MemorySection::GLOBALRMEM,
                                                           MemorySection::L3SRAM,
                                                           MemorySection::LMEM};

// Switch number for each ".SWC" byte: byte 0 sets switch 3, byte 3 sets switch 15. Version 4 uses
// the first 11 entries, up to switch 21; version 5 uses all 15.
constexpr std::array<size_t, 15> kSwitchIndex = {3, 5, 2, 15, 4, 17, 16, 18, 19, 20, 21, 22, 23, 24, 25};

// Property number for each ".GNL" word. The numbers do not simply follow the position: word 0 goes
// to property 27, word 8 to 33 and word 9 to 8.
constexpr std::array<size_t, 40> kGeneralToProperty = {27, 1,  2,  3,  4,  5,  6,  7,  33, 8,  9,  10, 11, 12,
                                                       13, 14, 15, 34, 35, 18, 19, 20, 21, 22, 23, 24, 36, 37,
                                                       38, 39, 40, 41, 42, 43, 26, 28, 44, 29, 30, 31};

// Version 4 stops after the first eight entries; version 5 also fills properties 62 and 63.
constexpr std::array<size_t, 10> kVolumeToProperty = {46, 47, 48, 49, 50, 51, 61, 60, 62, 63};

constexpr size_t kModuleCount = 9;
// A type word, then one byte per flag.
constexpr size_t kModuleRecordSize = 4 + Platform::kModuleFlagCount;
constexpr size_t kGeneralWordCount = 40;
constexpr size_t kClosingWordCount = 2;

bool truncated(const char* section) {
  SPDLOG_ERROR("Hardware description ends inside section {}", section);
  return false;
}

// Kind 0 numbered core (counted per cluster from 1), 1 multi-core group,
// 2 global core; any other kind has no core value of its own.
Core coreOfKind(int32_t kind, uint32_t& numbered) {
  switch (kind) {
    case 0:
      // Only kind 0 advances the counter, so kinds 0, 0, 2 give the core values 1 and 2 and then
      // GlobalCore.
      return static_cast<Core>(++numbered);
    case 1:
      return Core::MultiCore;
    case 2:
      return Core::GlobalCore;
    default:
      // Two such records in one cluster share this key, and the later one replaces the earlier in
      // setCoreInfo.
      return Core::Error;
  }
}

// The exact length of the ".SYS" content, or 0 when its counts are negative
// or describe more than the rest of the blob holds.
size_t systemSectionLength(const uint8_t* content, const uint8_t* end, const SectionedLayout& layout) {
  BlobCursor at(content, end);
  int32_t clusterCount = 0;
  if (!at.readI32(clusterCount)) {
    truncated(".SYS");
    return 0;
  }
  // Has to come before the cast below, which would turn -1 into a huge count and report it as a
  // truncation.
  if (clusterCount < 0) {
    SPDLOG_ERROR("Hardware description has a negative cluster count ({})", clusterCount);
    return 0;
  }
  if (static_cast<size_t>(clusterCount) > at.remaining() / 4) {
    truncated(".SYS");
    return 0;
  }
  uint64_t records = 0;
  for (int32_t i = 0; i < clusterCount; ++i) {
    int32_t coreCount = 0;
    at.readI32(coreCount);  // fits: checked above
    if (coreCount < 0) {
      SPDLOG_ERROR("Hardware description has a negative core count ({}) in cluster {}", coreCount, i);
      return 0;
    }
    records += static_cast<uint64_t>(coreCount);
    // Checking the running total at every step keeps it small enough that the multiplication after
    // the loop cannot overflow.
    if (records > at.remaining() / layout.coreRecordSize) {
      truncated(".SYS");
      return 0;
    }
  }
  const uint64_t rest = records * layout.coreRecordSize + kClosingWordCount * 8;
  if (rest > at.remaining()) {
    truncated(".SYS");
    return 0;
  }
  // Two clusters of five cores in version 4 give 4 + 2 x 4 + 10 x 92 + 16 = 948 bytes. Even a blob
  // without clusters gives 20, so 0 can only mean failure.
  return static_cast<size_t>(at.position() - content) + static_cast<size_t>(rest);
}

}  // namespace v45_blob

}  // namespace

const uint8_t* goOffsetV45(uint32_t kind, const uint8_t* from, uint32_t remaining) {
  return seekSection(v45_blob::kIdentifiers, kind, from, remaining);
}

bool parseSys(Platform& platform, const uint8_t* content, size_t length, const SectionedLayout& layout) {
  BlobCursor at(content, content + length);
  int32_t clusterCount = 0;
  if (!at.readI32(clusterCount) || clusterCount < 0 || static_cast<size_t>(clusterCount) > at.remaining() / 4)
    return false;
  std::vector<int32_t> coreCounts(static_cast<size_t>(clusterCount));
  for (auto& count : coreCounts) at.readI32(count);

  auto& clusters = platform.getClusterInfoMap();
  for (size_t i = 0; i < coreCounts.size(); ++i) {
    // Unsigned arithmetic: a blob with 65536 or more clusters wraps the value
    // instead of overflowing.
    const auto cluster = static_cast<Cluster>(static_cast<uint32_t>(0x10000u * (i + 1)));
    // The first cluster gets 0x10000, the second 0x20000. A cluster already stored under that
    // value is replaced together with its cores. The reference is to the entry in the map, so the
    // records made below name that entry as their owner and not the temporary.
    auto& stored = clusters.insert_or_assign(cluster, Platform::ClusterInfo(cluster)).first->second;
    uint32_t numbered = 0;
    for (int32_t r = 0; r < coreCounts[i]; ++r) {
      int32_t kind = 0;
      if (!at.readI32(kind)) return false;
      Platform::CoreInfo info(&stored, v45_blob::coreOfKind(kind, numbered));
      for (size_t s = 0; s < layout.addressCount; ++s) {
        uint64_t address = 0;
        if (!at.readU64(address)) return false;
        // Version 4 records end after GLOBALIMEM, so GLOBALRMEM, L3SRAM and LMEM stay unset and
        // getAddress answers 0 for them.
        info.setAddress(v45_blob::kRecordSections[s], address);
      }
      stored.setCoreInfo(info.getCore(), info);
    }
  }
  for (size_t w = 0; w < v45_blob::kClosingWordCount; ++w) {
    uint64_t word = 0;
    if (!at.readU64(word)) return false;
    platform.setSystemWord(w, word);
  }
  return true;
}

bool populateSectioned(Platform& platform, const uint8_t* blob, uint32_t blobSize, const SectionedLayout& layout) {
  if (blob == nullptr) return false;
  const uint8_t* const end = blob + blobSize;
  // Every search runs to the end of the blob from where it starts.
  auto seek = [end](uint32_t kind, const uint8_t* from) {
    // The distance fits 32 bits because blobSize does. A section found at the very end leaves 0
    // bytes, which seekSection refuses.
    return goOffsetV45(kind, from, static_cast<uint32_t>(end - from));
  };

  const uint8_t* ovl = seek(v45_blob::kOVL, blob);
  if (ovl == nullptr) return false;
  BlobCursor overview(ovl, end);
  if (!readOverview(platform, overview, 4, ".OVL")) return false;
  // The overview block is searched too: ".SYS" is looked for from its start.
  const uint8_t* block = overview.position() - kOverviewBlockSize;

  const uint8_t* sys = seek(v45_blob::kSYS, block);
  if (sys == nullptr) return false;
  const size_t sysLength = v45_blob::systemSectionLength(sys, end, layout);
  if (sysLength == 0) return false;
  // A false result does not stop the reading: the later sections are still stored, and the result
  // is returned at the end.
  const bool sysRead = parseSys(platform, sys, sysLength, layout);

  // Starts at the ".SYS" content and passes over ".CFG", which comes before ".GBL" in the
  // identifier list and so is not accepted.
  const uint8_t* gbl = seek(v45_blob::kGBL, sys);
  if (gbl == nullptr) return false;
  BlobCursor globals(gbl, end);
  for (size_t i = 0; i < layout.globalWordCount; ++i) {
    int32_t word = 0;
    if (!globals.readI32(word)) return v45_blob::truncated(".GBL");
    platform.setGlobalWord(i, word);
  }

  const uint8_t* swc = seek(v45_blob::kSWC, gbl);
  if (swc == nullptr) return false;
  BlobCursor switches(swc, end);
  for (size_t i = 0; i < layout.switchByteCount; ++i) {
    bool value = false;
    if (!switches.readBool(value)) return v45_blob::truncated(".SWC");
    platform.setSwitch(v45_blob::kSwitchIndex[i], value);
  }

  const uint8_t* smd = seek(v45_blob::kSMD, swc);
  if (smd == nullptr) return false;
  BlobCursor modules(smd, end);
  // Covers all nine records at once, which is why the reads in the loop go unchecked.
  if (modules.remaining() < v45_blob::kModuleCount * v45_blob::kModuleRecordSize) return v45_blob::truncated(".SMD");
  for (uint32_t j = 0; j < v45_blob::kModuleCount; ++j) {
    int32_t type = 0;
    modules.readI32(type);
    // A mismatch is only logged. The record is still stored under its position j, not under the
    // type it carries.
    if (type != static_cast<int32_t>(j)) SPDLOG_ERROR("Module description does not match with the spec!");
    Platform::Module module(static_cast<ModuleType>(j));
    for (size_t f = 0; f < Platform::kModuleFlagCount; ++f) {
      bool flag = false;
      modules.readBool(flag);
      module.setFlag(f, flag);
    }
    platform.getModuleMap().emplace(static_cast<ModuleType>(j), module);
  }

  // Starts after the module records, unlike the other searches, which start at the beginning of
  // the preceding content.
  const uint8_t* gnl = seek(v45_blob::kGNL, modules.position());
  if (gnl == nullptr) return false;
  BlobCursor general(gnl, end);
  for (size_t i = 0; i < v45_blob::kGeneralWordCount; ++i) {
    uint64_t word = 0;
    if (!general.readU64(word)) return v45_blob::truncated(".GNL");
    platform.setPropertyValue(v45_blob::kGeneralToProperty[i], word);
  }

  const uint8_t* vol = seek(v45_blob::kVOL, gnl);
  if (vol == nullptr) return false;
  BlobCursor volume(vol, end);
  for (size_t i = 0; i < layout.volumeWordCount; ++i) {
    uint64_t word = 0;
    if (!volume.readU64(word)) return v45_blob::truncated(".VOL");
    platform.setPropertyValue(v45_blob::kVolumeToProperty[i], word);
  }

  const uint8_t* csw = seek(v45_blob::kCSW, vol);
  if (csw == nullptr) return false;
  BlobCursor closing(csw, end);
  for (size_t i = 0; i < Platform::kCswWordCount; ++i) {
    int32_t word = 0;
    if (!closing.readI32(word)) return v45_blob::truncated(".CSW");
    platform.setCswWord(i, word);
  }
  return sysRead;
}

}  // namespace quenlark::hwdep
