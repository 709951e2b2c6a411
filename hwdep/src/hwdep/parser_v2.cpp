/*
 * Reads format 2 blobs, a plain sequence without section tags, where a value is known only by its
 * place. populate moves one cursor through the overview, record block, address tables, single
 * words, switches and properties up to an end marker. The record block comes early in the blob but
 * is set aside and parsed last, when the tables are in the platform and the marker has been
 * confirmed. Changing the order or size of a read shifts everything after it.
 */
#include "hwdep/parser_v2.h"

#include <spdlog/spdlog.h>

#include <array>
#include <vector>

#include "hwdep/blob_cursor.h"
#include "hwdep/hw_dep.h"
#include "hwdep/overview_block.h"
#include "hwdep/record_block.h"

namespace quenlark::hwdep {

using constant::platform::IndirectAddressType;
using constant::platform::MemorySection;

namespace {

constexpr uint32_t kEndMarker = 0x12345678;
constexpr size_t kVersionWordSize = 4;

// The sections of each indirect-address table, in blob order.
constexpr std::array<MemorySection, 21> kTableSections = {MemorySection::BUFFER,
                                                          MemorySection::BUFFERSE0,
                                                          MemorySection::BUFFERSE1,
                                                          MemorySection::BUFFERSE2,
                                                          MemorySection::BUFFERJOKER,
                                                          MemorySection::ALMEM,
                                                          MemorySection::DAMEM,
                                                          MemorySection::CAMEM,
                                                          MemorySection::AAMEM,
                                                          MemorySection::SMEM,
                                                          MemorySection::WMEM,
                                                          MemorySection::DDR,
                                                          MemorySection::IMEM,
                                                          MemorySection::DLMEM,
                                                          MemorySection::CLMEM,
                                                          MemorySection::SRAMWMEM,
                                                          MemorySection::SRAMACT,
                                                          MemorySection::SRAMWEIGHT,
                                                          MemorySection::STATUS_REGISTER,
                                                          MemorySection::CONTROL_REGISTER,
                                                          MemorySection::GLOBALIMEM};

// The sections whose addresses every core gets, in the order they are set.
constexpr std::array<MemorySection, 21> kCoreSections = {MemorySection::STATUS_REGISTER,
                                                         MemorySection::CONTROL_REGISTER,
                                                         MemorySection::IMEM,
                                                         MemorySection::CLMEM,
                                                         MemorySection::DLMEM,
                                                         MemorySection::DDR,
                                                         MemorySection::BUFFER,
                                                         MemorySection::BUFFERSE0,
                                                         MemorySection::BUFFERSE1,
                                                         MemorySection::BUFFERSE2,
                                                         MemorySection::BUFFERJOKER,
                                                         MemorySection::WMEM,
                                                         MemorySection::ALMEM,
                                                         MemorySection::DAMEM,
                                                         MemorySection::CAMEM,
                                                         MemorySection::AAMEM,
                                                         MemorySection::SMEM,
                                                         MemorySection::SRAMWMEM,
                                                         MemorySection::SRAMACT,
                                                         MemorySection::SRAMWEIGHT,
                                                         MemorySection::GLOBALIMEM};

// The blob's thirteen switches go to indexes 1 to 13; switch 0 is not set by this format.
constexpr size_t kFirstSwitch = 1;
constexpr size_t kSwitchCount = 13;

// Where the 42 property words go, in blob order.
constexpr std::array<size_t, 42> kPropertyOrder = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                                   14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 45,
                                                   46, 47, 48, 49, 50, 51, 55, 56, 57, 58, 59, 52, 53, 54};

// Returns false so that a failed read can log and leave in one statement.
bool truncated() {
  SPDLOG_ERROR("Hardware description ends before its end marker");
  return false;
}

}  // namespace

// Passes on kCoreSections, which holds the same 21 sections as kTableSections in another order. A
// section added to one list needs an entry in the other if its core address is to have a table
// value behind it.
bool ParserV2::parseSds(Platform& platform, const uint8_t* block, size_t length) {
  return parseRecordBlock(platform, block, length, kCoreSections);
}

bool ParserV2::populate(Platform& platform, const uint8_t* blob, uint32_t blobSize) {
  if (blob == nullptr) return false;
  BlobCursor at(blob, blob + blobSize);
  if (!at.skip(kVersionWordSize)) return truncated();
  // The limit 3 lets the word at +14 be 1 to 3, stored as 0 to 2. readOverview logs its own
  // failure, so nothing is logged here.
  if (!readOverview(platform, at, 3, "overview")) return false;

  int32_t length = 0;
  if (!at.readI32(length)) return truncated();
  // This must be checked before the casts to size_t below, where -1 would turn into a huge length.
  if (length < 0) {
    SPDLOG_ERROR("Hardware description has a negative record block length ({})", length);
    return false;
  }
  // Checked before the copy, so a length beyond the blob neither reads past its end nor allocates
  // for it. A length of 0 passes and gives an empty block.
  if (static_cast<size_t>(length) > at.remaining()) return truncated();
  // The block is read only after the end marker was found.
  const std::vector<uint8_t> recordBlock(at.position(), at.position() + length);
  // Cannot run past the end, as the length was just compared with what remains.
  at.skip(static_cast<size_t>(length));

  // Three tables of 21 eight-byte values, 504 bytes in all, table by table. The order of the types
  // here is the order in the blob.
  for (auto type : {IndirectAddressType::Base, IndirectAddressType::CoreStep, IndirectAddressType::ClusterStep}) {
    for (MemorySection section : kTableSections) {
      uint64_t value = 0;
      if (!at.readU64(value)) return truncated();
      // The cast keeps the bits, so a step stored as all ones becomes -1.
      platform.setIndirectAddress(type, section, static_cast<int64_t>(value));
    }
  }
  for (size_t i = 0; i < Platform::kSystemWordCount; ++i) {
    uint64_t word = 0;
    if (!at.readU64(word)) return truncated();
    platform.setSystemWord(i, word);
  }
  for (size_t i = 0; i < Platform::kLegacyAddressCount; ++i) {
    uint64_t address = 0;
    if (!at.readU64(address)) return truncated();
    platform.setLegacyAddress(i, address);
  }
  int32_t global0 = 0, global1 = 0;
  uint32_t legacy0 = 0;
  uint8_t legacy1 = 0;
  // These four take 4 + 4 + 4 + 1 = 13 bytes. The last is a single byte, so legacy word 1 is 0 to
  // 255 here.
  if (!at.readI32(global0) || !at.readI32(global1) || !at.readU32(legacy0) || !at.readU8(legacy1)) return truncated();
  platform.setGlobalWord(0, global0);
  platform.setGlobalWord(1, global1);
  platform.setLegacyWord(0, legacy0);
  platform.setLegacyWord(1, legacy1);
  for (size_t i = 0; i < kSwitchCount; ++i) {
    bool value = false;
    if (!at.readBool(value)) return truncated();
    platform.setSwitch(kFirstSwitch + i, value);
  }
  // The place in the list is the place in the blob and the number is the target: the 28th word
  // goes to property 45 and the last three go to 52 to 54. Properties 27 to 44 are not set by this
  // format.
  for (size_t index : kPropertyOrder) {
    uint64_t word = 0;
    if (!at.readU64(word)) return truncated();
    platform.setPropertyValue(index, word);
  }

  uint32_t marker = 0;
  if (!at.readU32(marker)) return truncated();
  // A wrong marker means the reads did not line up with the blob. The parse fails without a log
  // line of its own, and the record block stays unread.
  if (marker != kEndMarker) return false;
  // Whatever follows the marker in the blob is not looked at.
  return parseSds(platform, recordBlock.data(), recordBlock.size());
}

}  // namespace quenlark::hwdep
