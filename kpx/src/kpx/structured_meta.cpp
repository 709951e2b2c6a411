/*
 * Turns two small records into fixed little-endian byte forms and back. The load() overloads fetch
 * the bytes, from an entry's memory, a whole file or a range of one, and hand them to the record
 * type's deserialize(), which checks the length before reading. The find functions use the first
 * entry flagged for their type, and the Metadatum constructor sets that flag when it serializes a
 * record.
 */
#include "kpx/structured_meta.h"

#include <spdlog/spdlog.h>

#include "fs_bridge.h"
#include "kpx/metadatum.h"

namespace kpx {

namespace {

void putWord(std::vector<uint8_t>& out, uint32_t word) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(word >> (8 * i)));
}

void putU64(std::vector<uint8_t>& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Does no bounds check: the caller must know that four bytes exist from at on, as deserialize()
// does through longEnough(). Bytes 04 03 02 01 read as 0x01020304.
uint32_t getWord(const std::vector<uint8_t>& in, size_t at) {
  uint32_t word = 0;
  for (int i = 0; i < 4; ++i) word |= static_cast<uint32_t>(in[at + i]) << (8 * i);
  return word;
}

uint64_t getU64(const std::vector<uint8_t>& in, size_t at) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(in[at + i]) << (8 * i);
  return value;
}

// A payload shorter than the stored form would be read past its end.
bool longEnough(const std::vector<uint8_t>& bytes, size_t needed) {
  if (bytes.size() >= needed) return true;
  SPDLOG_ERROR("Payload is too short : {} bytes, {} needed", bytes.size(), needed);
  return false;
}

// The first flagged entry decides, even when reading it fails; later ones are not tried. With none
// flagged, the result is a default-constructed record.
template <typename T>
T findFlagged(const std::vector<Metadatum>& metadata, bool Metadatum::*flag) {
  T record;
  for (const Metadatum& entry : metadata) {
    if (entry.*flag) {
      // A failed read has been logged and leaves the defaults.
      record.load(entry);
      break;
    }
  }
  return record;
}

}  // namespace

bool StructuredMeta::load(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (!fsb::readWholeFile(path, bytes)) {
    SPDLOG_ERROR("Payload does not exist : {}", path);
    return false;
  }
  return deserialize(bytes);
}

bool StructuredMeta::load(const std::string& path, uint64_t offset, uint64_t size) {
  std::vector<uint8_t> bytes;
  if (!fsb::readFileRange(path, offset, size, bytes)) {
    SPDLOG_ERROR("Payload does not exist : {}", path);
    return false;
  }
  return deserialize(bytes);
}

bool StructuredMeta::load(const Metadatum& entry) {
  if (!entry.payload.empty()) return deserialize(entry.payload);
  // In place, the path names the whole model file; the payload is only the
  // entry's own bytes inside it.
  if (entry.inPlace) return load(entry.payloadPath, entry.offset, entry.size);
  return load(entry.payloadPath);
}

std::vector<uint8_t> MetaLLM::serialize() const {
  std::vector<uint8_t> out;
  out.reserve(kStoredSize);
  putWord(out, word0);
  putWord(out, word1);
  putWord(out, word2);
  return out;
}

bool MetaLLM::deserialize(const std::vector<uint8_t>& bytes) {
  if (!longEnough(bytes, kStoredSize)) return false;
  word0 = getWord(bytes, 0);
  word1 = getWord(bytes, 4);
  word2 = getWord(bytes, 8);
  return true;
}

std::vector<uint8_t> MetaMemory::serialize() const {
  std::vector<uint8_t> out;
  out.reserve(kStoredSize);
  // Fields are packed without padding: word0 at 0, the 64-bit values at 4, 12 and 20, the flags at
  // 28. deserialize() reads the same offsets, so both must change together.
  putWord(out, word0);
  putU64(out, value0);
  putU64(out, value1);
  putU64(out, value2);
  putWord(out, (flag0 ? 1u : 0u) | (flag1 ? 2u : 0u));
  return out;
}

bool MetaMemory::deserialize(const std::vector<uint8_t>& bytes) {
  if (!longEnough(bytes, kStoredSize)) return false;
  word0 = getWord(bytes, 0);
  value0 = getU64(bytes, 4);
  value1 = getU64(bytes, 12);
  value2 = getU64(bytes, 20);
  // Bits above the lowest two are ignored; a word of 3 sets both flags.
  const uint32_t flags = getWord(bytes, 28);
  flag0 = (flags & 1u) != 0;
  flag1 = (flags & 2u) != 0;
  return true;
}

MetaLLM findMetaLLM(const std::vector<Metadatum>& metadata) {
  return findFlagged<MetaLLM>(metadata, &Metadatum::llm);
}

MetaMemory findMetaMemory(const std::vector<Metadatum>& metadata) {
  return findFlagged<MetaMemory>(metadata, &Metadatum::memory);
}

Metadatum::Metadatum(const StructuredMeta& meta)
    : payload(meta.serialize()) {
  // findFlagged() goes by these flags alone, so a record of another type is stored but found by
  // neither find function.
  llm = dynamic_cast<const MetaLLM*>(&meta) != nullptr;
  memory = dynamic_cast<const MetaMemory*>(&meta) != nullptr;
}

}  // namespace kpx
