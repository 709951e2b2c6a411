#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "kpx/format.h"
#include "kpx/records.h"
#include "qcommon/fs_utils.h"

namespace kpx {

class Model;

// The checked reader of one model file.
//
// Every size, count and offset taken from the file is measured against what
// remains of the file before anything is allocated or read. The first read
// that cannot be satisfied latches the loader into a failed state: later
// reads give 0 (or empty) without touching the file, and readers test
// failed() to stop. A checksum that matches does not vouch for the length of
// anything, since a byte sum is easily made to match.
class Loader {
 public:
  explicit Loader(const std::string& path);
  ~Loader();
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  bool isOpen() const { return file_ != nullptr; }
  bool failed() const { return failed_; }
  const std::string& getPath() const { return path_; }
  uint64_t getSize() const { return size_; }
  uint64_t getOffset() const { return offset_; }
  uint64_t remaining() const { return offset_ < size_ ? size_ - offset_ : 0; }

  // One little-endian item; 0 after a short read.
  template <typename T>
  T read() {
    static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t> || std::is_same_v<T, int32_t> ||
                  std::is_same_v<T, float>);
    T value{};
    readItem(&value, sizeof(T));
    return value;
  }
  // A length word and that many bytes, embedded zeros kept.
  std::string readString();
  // Reads exactly length bytes into out; false (latched) when the file has
  // fewer.
  bool readBytes(void* out, uint64_t length);
  // Reads up to length bytes at the current position without consuming
  // them: the position is the same afterwards. Returns how many were read;
  // the rest of buffer is left as it was.
  uint64_t peek(void* buffer, uint64_t length);
  // Moves forward by length bytes, which must lie inside the file.
  bool skip(uint64_t length);
  // Moves to an absolute position inside the file.
  bool seek(uint64_t position);
  // Whether count items of elementSize bytes (plus extra bytes) remain; logs
  // and latches the failure when not.
  bool require(uint64_t count, uint64_t elementSize, uint64_t extra = 0);

  void readScales(Input& record);
  void readScales(Output& record);
  void readRepositionReferences(Input& record);
  void readRepositionReferences(Output& record);
  void readTypeWords(Input& record);
  void readTypeWords(Output& record);

  // Marks the load as failed from outside (a record reader found garbage).
  void fail() { failed_ = true; }
  FILE* handle() { return file_; }

 private:
  void readItem(void* out, size_t length);
  template <typename R>
  void readScalesOf(R& record);
  template <typename R>
  void readReferencesOf(R& record);
  template <typename R>
  void readTypeWordsOf(R& record);

  FILE* file_ = nullptr;
  std::string path_;
  uint64_t size_ = 0;
  uint64_t offset_ = 0;
  bool failed_ = false;
};

// Reads the marker that closes a record; logs "Boundary has been
// compromised (<recordName>)." and gives false when another word stands
// there.
bool readBoundary(Loader& loader, const std::string& recordName);

// Model files and payloads are opened only when they are regular files.
using qcommon::openRegularFile;

// The whole-file checksum test. Must start at offset 0 and leaves the loader
// there on success. Any read failure fails the test.
bool getChecksumVerified(Loader& loader, HeaderForm form);

// Reads the header into the model and leaves the loader just past the
// checksum word.
using VersionTest = bool (*)(uint32_t version);
bool loadKPXHeader(Model& model, Loader& loader, VersionTest isExpectedVersion, HeaderForm form);

// Takes the payload of a section whose payloadSize, noPayload and inPlace
// are set, with the loader at its first byte: records where it is in the
// model file, or copies it into "bundle<b>_binary<i>.bin" in the model's
// extraction directory. buffer is the caller's scratch space.
bool readSectionBinaryPayload(SectionBinary& section, Loader& loader, uint32_t bundleIndex, uint32_t binaryIndex,
                              const std::string& modelPath, Model& model, std::vector<uint8_t>& buffer);

// Copies length bytes at the loader's position into a new file at path,
// through buffer; notes the file in the model and removes it again when the
// copy fails. Used for every payload a load extracts; the caller reports
// the failure in its own words.
enum class ExtractError { None, Create, Read, Write };
struct ExtractResult {
  ExtractError error = ExtractError::None;
  uint64_t bytesRead = 0;    // of the chunk that failed, when reading failed
  uint64_t bytesWanted = 0;  // size of that chunk
};
ExtractResult extractPayload(Loader& loader, uint64_t length, const std::string& path, Model& model,
                             std::vector<uint8_t>& buffer);

}  // namespace kpx
