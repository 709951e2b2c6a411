/*
 * Reads format 3 blobs, whose sections are found by searching for their identifiers. populate
 * looks for them in one fixed order, each search starting no earlier than the data of the section
 * before, so a blob with its sections in another order fails. A BlobCursor per section then reads
 * the values and checks them against the end of the blob. The record block is copied when found
 * but parsed last, after the address tables are stored and the end marker was seen.
 */
#include "hwdep/parser_v3.h"

#include <spdlog/spdlog.h>

#include <array>
#include <vector>

#include "hwdep/blob_cursor.h"
#include "hwdep/hw_dep.h"
#include "hwdep/overview_block.h"
#include "hwdep/record_block.h"
#include "hwdep/section_search.h"

namespace quenlark::hwdep {

using constant::platform::IndirectAddressType;
using constant::platform::MemorySection;

namespace {

// Kept apart from the other blob versions' tables, which share these
// names when the files are compiled together.
namespace v3_blob {

// Kind values index this list, so the two must keep the same order and length.
constexpr std::array<const char*, 11> kIdentifiers = {".OVL", ".SDS", ".ABS", ".AGO", ".AGL", ".MSC",
                                                      ".GBL", ".SWC", ".GNL", ".VOL", ".CSW"};
enum Kind : uint32_t {
  kOVL = 0,
  kSDS = 1,
  kABS = 2,
  kAGO = 3,
  kAGL = 4,
  kMSC = 5,
  kGBL = 6,
  kSWC = 7,
  kGNL = 8,
  kVOL = 9,
  kCSW = 10
};

constexpr uint32_t kEndMarker = 0x12345678;

// The sections of the three indirect-address tables, in table order; the
// cores' addresses are computed for the same ten.
constexpr std::array<MemorySection, 10> kTableSections = {MemorySection::BUFFER,
                                                          MemorySection::WMEM,
                                                          MemorySection::SRAM,
                                                          MemorySection::DDR,
                                                          MemorySection::IMEM,
                                                          MemorySection::DLMEM,
                                                          MemorySection::CLMEM,
                                                          MemorySection::STATUS_REGISTER,
                                                          MemorySection::CONTROL_REGISTER,
                                                          MemorySection::GLOBALIMEM};

// The blob's nine switches in order, with their targets: the fourth goes to switch 14 and the
// ninth to 15. Switches 0, 1 and 9 to 13 are left unset by this section.
constexpr std::array<size_t, 9> kSwitchIndex = {2, 3, 4, 14, 5, 6, 7, 8, 15};

// The first word goes to property 27, not 0, and the 17th to 18. Properties 0, 16, 17 and 25 get
// no value from this section.
constexpr std::array<size_t, 27> kGeneralToProperty = {27, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                                       14, 15, 18, 19, 20, 21, 22, 23, 24, 26, 28, 29, 30};

constexpr std::array<size_t, 7> kVolumeToProperty = {46, 47, 48, 49, 50, 51, 60};

// Names the section in the log and returns false, so callers can return its result directly.
bool truncated(const char* section) {
  SPDLOG_ERROR("Hardware description ends inside section {}", section);
  return false;
}

}  // namespace v3_blob

}  // namespace

const uint8_t* ParserV3::goOffset(uint32_t kind, const uint8_t* from, uint32_t remaining) {
  return seekSection(v3_blob::kIdentifiers, kind, from, remaining);
}

bool ParserV3::parseSds(Platform& platform, const uint8_t* block, size_t length) {
  return parseRecordBlock(platform, block, length, v3_blob::kTableSections);
}

bool ParserV3::populate(Platform& platform, const uint8_t* blob, uint32_t blobSize) {
  if (blob == nullptr) return false;
  const uint8_t* const end = blob + blobSize;
  // Every search runs to the end of the blob from where it starts.
  auto seek = [end](uint32_t kind, const uint8_t* from) {
    return goOffset(kind, from, static_cast<uint32_t>(end - from));
  };

  const uint8_t* ovl = seek(v3_blob::kOVL, blob);
  if (ovl == nullptr) return false;
  BlobCursor overview(ovl, end);
  if (!readOverview(platform, overview, 3, ".OVL")) return false;
  // Steps back to the start of the twenty-byte block. Searching from there rather than from the
  // start of the blob keeps a ".SDS" inside one of the three texts from being taken for the
  // section.
  const uint8_t* block = overview.position() - kOverviewBlockSize;

  const uint8_t* sds = seek(v3_blob::kSDS, block);
  if (sds == nullptr) return false;
  BlobCursor records(sds, end);
  int32_t length = 0;
  if (!records.readI32(length)) return v3_blob::truncated(".SDS");
  // Has to come before the casts to size_t, which would turn a negative length into a huge one.
  if (length < 0) {
    SPDLOG_ERROR("Hardware description has a negative record block length ({})", length);
    return false;
  }
  if (static_cast<size_t>(length) > records.remaining()) return v3_blob::truncated(".SDS");
  // The block is read only after the end marker was found.
  const std::vector<uint8_t> recordBlock(records.position(), records.position() + length);

  const uint8_t* from = records.position();
  const IndirectAddressType tableTypes[] = {IndirectAddressType::Base, IndirectAddressType::CoreStep,
                                            IndirectAddressType::ClusterStep};
  const v3_blob::Kind tableKinds[] = {v3_blob::kABS, v3_blob::kAGO, v3_blob::kAGL};
  const char* tableNames[] = {".ABS", ".AGO", ".AGL"};
  // The three arrays above run in parallel: entry t gives the table's type, its identifier and the
  // name used in the log.
  for (size_t t = 0; t < 3; ++t) {
    const uint8_t* table = seek(tableKinds[t], from);
    if (table == nullptr) return false;
    BlobCursor values(table, end);
    for (MemorySection section : v3_blob::kTableSections) {
      uint64_t value = 0;
      if (!values.readU64(value)) return v3_blob::truncated(tableNames[t]);
      platform.setIndirectAddress(tableTypes[t], section, static_cast<int64_t>(value));
    }
    // The next search starts at this table's data, so the tables must follow one another as .ABS,
    // .AGO, .AGL.
    from = table;
  }

  const uint8_t* msc = seek(v3_blob::kMSC, from);
  if (msc == nullptr) return false;
  BlobCursor system(msc, end);
  // Two system words are read whatever kSystemWordCount is, unlike in format 2, which reads that
  // many.
  for (size_t i = 0; i < 2; ++i) {
    uint64_t word = 0;
    if (!system.readU64(word)) return v3_blob::truncated(".MSC");
    platform.setSystemWord(i, word);
  }

  const uint8_t* gbl = seek(v3_blob::kGBL, msc);
  if (gbl == nullptr) return false;
  BlobCursor globals(gbl, end);
  for (size_t i = 0; i < 2; ++i) {
    int32_t word = 0;
    if (!globals.readI32(word)) return v3_blob::truncated(".GBL");
    platform.setGlobalWord(i, word);
  }

  const uint8_t* swc = seek(v3_blob::kSWC, gbl);
  if (swc == nullptr) return false;
  BlobCursor switches(swc, end);
  for (size_t index : v3_blob::kSwitchIndex) {
    bool value = false;
    if (!switches.readBool(value)) return v3_blob::truncated(".SWC");
    platform.setSwitch(index, value);
  }

  // Starts behind the switches just read, while the neighbouring searches start at the first data
  // byte of the previous section.
  const uint8_t* gnl = seek(v3_blob::kGNL, switches.position());
  if (gnl == nullptr) return false;
  BlobCursor general(gnl, end);
  for (size_t index : v3_blob::kGeneralToProperty) {
    uint64_t word = 0;
    if (!general.readU64(word)) return v3_blob::truncated(".GNL");
    platform.setPropertyValue(index, word);
  }

  const uint8_t* vol = seek(v3_blob::kVOL, gnl);
  if (vol == nullptr) return false;
  BlobCursor volume(vol, end);
  // The seven words go to properties 46 to 51 and then 60, with no word for 45.
  for (size_t index : v3_blob::kVolumeToProperty) {
    uint64_t word = 0;
    if (!volume.readU64(word)) return v3_blob::truncated(".VOL");
    platform.setPropertyValue(index, word);
  }

  const uint8_t* csw = seek(v3_blob::kCSW, vol);
  if (csw == nullptr) return false;
  BlobCursor closing(csw, end);
  for (size_t i = 0; i < Platform::kCswWordCount; ++i) {
    int32_t word = 0;
    if (!closing.readI32(word)) return v3_blob::truncated(".CSW");
    platform.setCswWord(i, word);
  }

  uint32_t marker = 0;
  // The marker has to follow the last .CSW word directly, as the same cursor reads it. A missing
  // marker and a wrong one both fail without a log line.
  if (!closing.readU32(marker) || marker != v3_blob::kEndMarker) return false;
  // The tables are complete by now, and an error in the records still fails the whole parse.
  return parseSds(platform, recordBlock.data(), recordBlock.size());
}

}  // namespace quenlark::hwdep
