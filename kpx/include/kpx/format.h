#pragma once

#include <cstdint>

// Byte-level constants of the model file shared by every format version.
namespace kpx {

// ".KPX" read as a little-endian word.
inline constexpr uint32_t kMagic = 0x58504b2e;

// A tag is four ASCII characters compared as one little-endian word.
constexpr uint32_t makeTag(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}
inline constexpr uint32_t kTagBody = makeTag("@BDY");
inline constexpr uint32_t kTagCores = makeTag("@CRE");
inline constexpr uint32_t kTagInputs = makeTag("@IPT");
inline constexpr uint32_t kTagOutputs = makeTag("@OPT");
inline constexpr uint32_t kTagBinaries = makeTag("@BIN");
inline constexpr uint32_t kTagBodyMetadata = makeTag("@MTA");
inline constexpr uint32_t kTagModelMetadata = makeTag("@MMA");
inline constexpr uint32_t kTagSequenceLengths = makeTag("@SQL");
inline constexpr uint32_t kTagRmemIds = makeTag("@RMI");
inline constexpr uint32_t kTagCacheDesignations = makeTag("@CAD");
inline constexpr uint32_t kTagGcExecutor = makeTag("@GCX");
inline constexpr uint32_t kTagRelocation = makeTag("@RLC");

// The marker that closes a record: version 3 and later files carry the
// bytes 12 34 56 78, version-2 files the word 0x12345678.
inline constexpr uint32_t kBoundary = 0x78563412;
inline constexpr uint32_t kBoundaryV2 = 0x12345678;

// Format version words.
inline constexpr uint32_t kVersion2_0 = 0x20000;
inline constexpr uint32_t kVersion2_1 = 0x20001;
inline constexpr uint32_t kVersion2_2 = 0x20002;
inline constexpr uint32_t kVersion3 = 0x30000;
inline constexpr uint32_t kVersion4 = 0x40000;
inline constexpr uint32_t kVersion5 = 0x50000;
inline constexpr uint32_t kVersion6 = 0x60000;
inline constexpr uint32_t kVersion7_0 = 0x70000;
inline constexpr uint32_t kVersion7_1 = 0x70001;

// The two header layouts: 20 bytes with the checksum at 16 (versions 2 to
// 5), 24 bytes with a header word at 16 and the checksum at 20 (6 and 7).
enum class HeaderForm { V2ToV5, V6ToV7 };

constexpr uint64_t checksumOffset(HeaderForm form) { return form == HeaderForm::V2ToV5 ? 16 : 20; }
constexpr uint64_t headerSize(HeaderForm form) { return checksumOffset(form) + 4; }

// Scratch buffer length for checksumming and payload copies.
inline constexpr size_t kChunkSize = 0x200000;

constexpr bool isBoundary(uint32_t word) { return word == kBoundary || word == kBoundaryV2; }
constexpr uint32_t unpackCluster(uint32_t packed) { return packed & 0x7fff0000; }
constexpr uint32_t unpackCore(uint32_t packed) { return packed & 0xffff; }

constexpr bool isVersion2(uint32_t version) { return version >= kVersion2_0 && version <= kVersion2_2; }
constexpr bool isVersion3(uint32_t version) { return version == kVersion3; }

}  // namespace kpx
