/*
 * Reads a model file front to back through a cursor that checks each extent against the file size,
 * and builds the checksum test, header parsing and payload extraction on top of it. The member
 * offset_ mirrors the position of the stdio stream, so code that moves one must bring the other
 * back in line. A failure sets failed_, which stays set and makes later reads fail, so callers can
 * run several reads and test once. Counts and lengths taken from the file pass through require
 * before memory is sized by them. The checksum test needs a loader still at offset 0 and returns
 * it there, ready for the header.
 */
#include "kpx/loader.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <spdlog/spdlog.h>

#include "fs_bridge.h"
#include "kpx/model.h"

namespace kpx {

// Items are read straight into host integers and floats.
static_assert(std::endian::native == std::endian::little, "the model file is little-endian");

// A failed open doesn't throw; file_ stays null and the first read then fails.
Loader::Loader(const std::string& path) : path_(path) {
  file_ = openRegularFile(path, size_);
  if (file_ == nullptr) SPDLOG_INFO("open failed");
}

Loader::~Loader() {
  if (file_ != nullptr) std::fclose(file_);
}

// Reads one item whole or not at all. The failing call zeroes the output, so a caller that tests
// for failure later works with 0 and not stray bytes; later calls leave the output untouched.
void Loader::readItem(void* out, size_t length) {
  if (failed_) return;
  if (file_ == nullptr || remaining() < length || std::fread(out, length, 1, file_) != 1) {
    SPDLOG_ERROR("Failed to read kpx, {} != {}", 0, 1);
    std::memset(out, 0, length);
    failed_ = true;
  }
  offset_ += length;
}

bool Loader::require(uint64_t count, uint64_t elementSize, uint64_t extra) {
  if (failed_) return false;
  const uint64_t left = remaining();
  // count * elementSize + extra <= left, without overflow.
  bool fits = extra <= left;
  // Dividing avoids a product that could wrap. With 104 bytes left, 12-byte elements and 4 extra,
  // (104 - 4) / 12 allows 8 elements and refuses a ninth. The subtraction can't wrap because extra
  // <= left was tested first.
  if (fits && elementSize != 0) fits = count <= (left - extra) / elementSize;
  if (!fits) {
    SPDLOG_ERROR("Failed to read kpx, {} items of {} bytes and {} more exceed the {} bytes left at offset {}", count,
                 elementSize, extra, left, offset_);
    failed_ = true;
  }
  return fits;
}

// A length of 0 succeeds without touching the output. After a short read the output may be partly
// filled and offset_ has not moved.
bool Loader::readBytes(void* out, uint64_t length) {
  if (!require(length, 1)) return false;
  if (length != 0 && std::fread(out, 1, length, file_) != length) {
    SPDLOG_ERROR("Failed to read kpx, {} bytes at offset {}", length, offset_);
    failed_ = true;
    return false;
  }
  offset_ += length;
  return true;
}

uint64_t Loader::peek(void* buffer, uint64_t length) {
  if (failed_ || file_ == nullptr) return 0;
  const uint64_t want = std::min(length, remaining());
  const uint64_t got = want == 0 ? 0 : std::fread(buffer, 1, want, file_);
  // The read moved the stream but not offset_, so the stream is put back for the next read.
  // Getting fewer bytes than asked for is not a failure here.
  if (::fseeko(file_, static_cast<off_t>(offset_), SEEK_SET) != 0) failed_ = true;
  return got;
}

// The extent is checked first because seeking past the end of a file succeeds by itself and would
// hide a truncated file.
bool Loader::skip(uint64_t length) {
  if (!require(length, 1)) return false;
  if (length != 0 && ::fseeko(file_, static_cast<off_t>(offset_ + length), SEEK_SET) != 0) {
    failed_ = true;
    return false;
  }
  offset_ += length;
  return true;
}

// A position equal to the file size is accepted. Seeking can't revive a failed loader.
bool Loader::seek(uint64_t position) {
  if (failed_ || file_ == nullptr) return false;
  if (position > size_ || ::fseeko(file_, static_cast<off_t>(position), SEEK_SET) != 0) {
    SPDLOG_ERROR("Failed to read kpx, position {} is outside the file of {} bytes", position, size_);
    failed_ = true;
    return false;
  }
  offset_ = position;
  return true;
}

std::string Loader::readString() {
  const uint32_t length = read<uint32_t>();
  std::string text;
  // Checked before the resize, so a corrupt length can't request up to 4 GiB. A failure and a
  // stored empty string both return empty text; only the failed state tells them apart.
  if (failed_ || !require(length, 1)) return text;
  text.resize(length);
  readBytes(text.data(), length);
  if (failed_) text.clear();
  return text;
}

template <typename R>
void Loader::readScalesOf(R& record) {
  const uint32_t channels = record.originalShape[2];
  // Needs originalShape and the type words to be set already. With 64 channels there are 64 scales
  // if they are channel-wise, otherwise 1; with no channels there are none.
  const uint64_t count = record.channelWiseScale ? channels : (channels > 0 ? 1 : 0);
  // The extra 4 bytes are the word skipped after the scales, so 64 scales need 260 bytes.
  if (!require(count, sizeof(float), 4)) return;
  record.scales.reserve(record.scales.size() + count);
  for (uint64_t i = 0; i < count && !failed_; ++i) record.scales.push_back(read<float>());
  skip(4);
}

template <typename R>
void Loader::readReferencesOf(R& record) {
  const auto type = record.repositionType;
  // Other reposition types have no reference list in the file, not even a count, so nothing may be
  // consumed for them.
  if (type != RepositionType::Efficient && type != RepositionType::EfficientInterleave &&
      type != RepositionType::EfficientRuntimeInterleave) {
    return;
  }
  const uint32_t references = read<uint32_t>();
  // Each reference holds at least its count, sub-checksum and marker.
  if (!require(references, 12)) return;
  for (uint32_t r = 0; r < references && !failed_; ++r) {
    const uint32_t k = read<uint32_t>();
    // Each of the three lists holds k entries, and 8 bytes of sub-checksum and marker follow: k =
    // 5 needs 5 * 12 + 8 = 68 bytes.
    if (!require(k, 3 * sizeof(int32_t), 8)) return;
    RepositionReference reference;
    // The lists are stored one after another, all of src, then num, then dst, not as interleaved
    // triples.
    for (auto* list : {&reference.src, &reference.num, &reference.dst}) {
      list->resize(k);
      for (uint32_t i = 0; i < k; ++i) (*list)[i] = read<int32_t>();
    }
    if (!skip(8)) return;
    record.references.push_back(std::move(reference));
  }
}

// Unpacks two words of bit fields. A first word of 0x2007 means channel-wise scales, reposition
// type 3, I/O type 0 and asymmetric.
template <typename R>
void Loader::readTypeWordsOf(R& record) {
  const uint32_t first = read<uint32_t>();
  const uint32_t second = read<uint32_t>();
  if (failed_) return;
  record.channelWiseScale = (first & 1u) != 0;
  record.repositionType = static_cast<RepositionType>((first >> 1) & 0xfu);
  // The eight bits hold a signed value, so 0xff must become -1 and not 255.
  record.ioType = static_cast<IOType>(static_cast<int8_t>(static_cast<uint8_t>((first >> 5) & 0xffu)));
  record.asymmetric = ((first >> 13) & 1u) != 0;
  // Bits 0 to 14 form a set, one bit per data type, while bits 15 to 18 hold a single type number.
  // A second word of 0x18005 gives user types 0 and 2 and NPU type 3.
  for (uint32_t k = 0; k < 15; ++k) {
    if ((second >> k) & 1u) record.userDataTypes.push_back(static_cast<DataType>(k));
  }
  record.npuDataType = static_cast<DataType>((second >> 15) & 0xfu);
}

void Loader::readScales(Input& record) { readScalesOf(record); }
void Loader::readScales(Output& record) { readScalesOf(record); }
void Loader::readRepositionReferences(Input& record) { readReferencesOf(record); }
void Loader::readRepositionReferences(Output& record) { readReferencesOf(record); }
void Loader::readTypeWords(Input& record) { readTypeWordsOf(record); }
void Loader::readTypeWords(Output& record) { readTypeWordsOf(record); }

// A wrong marker returns false but doesn't put the loader in its failed state, so callers must
// test this result.
bool readBoundary(Loader& loader, const std::string& recordName) {
  const uint32_t word = loader.read<uint32_t>();
  if (isBoundary(word)) return true;
  SPDLOG_ERROR("Boundary has been compromised ({}).", recordName);
  return false;
}

bool getChecksumVerified(Loader& loader, HeaderForm form) {
  if (!loader.isOpen() || loader.getOffset() != 0) return false;
  loader.skip(checksumOffset(form));
  const uint32_t stored = loader.read<uint32_t>();
  if (loader.failed()) return false;

  // Every byte of the file counts, so the sum runs to the size measured when
  // the loader was made; a read that comes up short is a failure, never a
  // sum of 0 that might match a stored 0.
  std::vector<uint8_t> chunk(std::min<uint64_t>(kChunkSize, loader.getSize()));
  uint32_t sum = 0;
  // Reads through the raw handle from here on, which leaves offset_ behind until the final seek to
  // 0 realigns both.
  std::rewind(loader.handle());
  for (uint64_t done = 0; done < loader.getSize();) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), loader.getSize() - done));
    if (std::fread(chunk.data(), 1, want, loader.handle()) != want) {
      SPDLOG_ERROR("Failed to read kpx for checksum");
      loader.fail();
      return false;
    }
    for (size_t i = 0; i < want; ++i) sum += chunk[i];
    done += want;
  }
  // The loop also added the four bytes of the stored checksum, which are not part of the sum. A
  // stored value of 0x00000102 takes 2 + 1 off again.
  for (int shift = 0; shift < 32; shift += 8) sum -= (stored >> shift) & 0xffu;
  if (sum != stored) {
    SPDLOG_ERROR("Validation Failed, Total Checksum Error!");
    return false;
  }
  return loader.seek(0);
}

// The header takes 24 bytes in the V6ToV7 form and 20 otherwise, as only that form has the
// additional word. The model is changed only once the version is accepted.
bool loadKPXHeader(Model& model, Loader& loader, VersionTest isExpectedVersion, HeaderForm form) {
  loader.skip(4);
  const uint32_t version = loader.read<uint32_t>();
  const uint32_t hardware = loader.read<uint32_t>();
  const uint32_t compiler = loader.read<uint32_t>();
  const uint32_t word = form == HeaderForm::V6ToV7 ? loader.read<uint32_t>() : 0;
  if (loader.failed()) return false;
  if (!isExpectedVersion(version)) {
    SPDLOG_ERROR("Unexpected format version, {}", version);
    return false;
  }
  model.setHeader(version, compiler, static_cast<HardwareVersion>(hardware));
  if (form == HeaderForm::V6ToV7) model.setHeaderWord(word);
  return loader.skip(4);
}

// Copies the payload in chunks and reports the kind of error without logging it, so each caller
// can word its own message. The buffer belongs to the caller and is reused between payloads. A
// file left incomplete by an error is removed.
ExtractResult extractPayload(Loader& loader, uint64_t length, const std::string& path, Model& model,
                             std::vector<uint8_t>& buffer) {
  ExtractResult result;
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) {
    result.error = ExtractError::Create;
    return result;
  }
  model.noteExtractedFile(path);
  // Grown to the largest payload met so far, up to one chunk: small models
  // should not pay for zeroing a whole chunk per load.
  const size_t needed = static_cast<size_t>(std::min<uint64_t>(kChunkSize, length));
  if (buffer.size() < needed) buffer.resize(needed);
  for (uint64_t done = 0; done < length && result.error == ExtractError::None;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
    const uint64_t before = loader.getOffset();
    if (!loader.readBytes(buffer.data(), want)) {
      result = {ExtractError::Read, 0, want};
      break;
    }
    if (std::fwrite(buffer.data(), 1, want, out) != want) result.error = ExtractError::Write;
    done += loader.getOffset() - before;
  }
  // Buffered bytes may still be lost on the way to the disk.
  if (std::fclose(out) != 0 && result.error == ExtractError::None) result.error = ExtractError::Write;
  if (result.error != ExtractError::None) fsb::removeFile(path);
  return result;
}

bool readSectionBinaryPayload(SectionBinary& section, Loader& loader, uint32_t bundleIndex, uint32_t binaryIndex,
                              const std::string& modelPath, Model& model, std::vector<uint8_t>& buffer) {
  if (section.noPayload) return true;
  // The extent must lie inside the file whether it is copied now or read
  // from the model file later.
  if (!loader.require(section.payloadSize, 1)) return false;
  if (section.inPlace) {
    // Stored as an absolute path so that a later change of working directory doesn't break the
    // reference.
    section.payloadPath = fsb::absolute(modelPath);
    section.payloadOffset = loader.getOffset();
    return loader.skip(section.payloadSize);
  }
  // Both indexes go into the name, as in bundle0_binary2.bin, so binaries of different bundles
  // don't overwrite each other.
  const std::string name =
      "bundle" + std::to_string(bundleIndex) + "_binary" + std::to_string(binaryIndex) + ".bin";
  if (model.getDirectory().empty()) {
    // A bare name would land in the working directory and never be removed.
    SPDLOG_ERROR("Could not find {}, Abort.", name);
    return false;
  }
  section.payloadPath = fsb::join(model.getDirectory(), name);
  const ExtractResult result = extractPayload(loader, section.payloadSize, section.payloadPath, model, buffer);
  switch (result.error) {
    case ExtractError::None:
      return true;
    case ExtractError::Create:
      SPDLOG_ERROR("Could not find {}, Abort.", section.payloadPath);
      return false;
    case ExtractError::Read:
      SPDLOG_ERROR("Failed to read section binary ({} vs {})", result.bytesRead, result.bytesWanted);
      return false;
    case ExtractError::Write:
      SPDLOG_ERROR("Failed to write a section binary file, {}", section.payloadPath);
      return false;
  }
  return false;
}

}  // namespace kpx
