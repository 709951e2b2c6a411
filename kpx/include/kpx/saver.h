#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "kpx/format.h"

namespace kpx {

class Model;

// The checksumming writer of one model file.
//
// The bytes go to a new file beside the destination, which replaces the
// destination only in commit(), after every byte reached the disk; a saver
// dropped without a successful commit removes its file, so a failed save
// leaves an existing model file as it was. A destination that exists and is
// not a regular file (a device, a pipe) is written directly.
//
// The first failed write latches: commit() then fails.
class Saver {
 public:
  explicit Saver(const std::string& path);
  ~Saver();
  Saver(const Saver&) = delete;
  Saver& operator=(const Saver&) = delete;

  bool isOpen() const { return file_ != nullptr; }
  bool failed() const { return failed_; }
  const std::string& getPath() const { return path_; }
  uint32_t getTotal() const { return total_; }

  // Writes length bytes and adds each to the running sub-checksum when one
  // is open, else to the total.
  bool write(const void* bytes, size_t length);
  bool writeWord(uint32_t word);
  bool writeU64(uint64_t value);
  bool writeI32(int32_t value);
  bool writeFloat(float value);
  bool writeByte(uint8_t value);
  // A length word and the bytes.
  bool writeString(const std::string& text);
  // Copies a payload kept in a file: size bytes at offset when inPlace, else
  // from the start of the file (a size of 0 then meaning the whole file).
  // Fails, writing nothing more, when the file holds fewer bytes.
  bool writePayloadFile(const std::string& payloadPath, bool inPlace, uint64_t offset, uint64_t size);

  void markChecksumSlot();
  // Puts the total into the checksum slot, outside the sums.
  bool writeChecksum();
  void beginSubChecksum();
  uint32_t endSubChecksum();

  // Flushes, closes and moves the file into place; false when any byte was
  // lost on the way.
  bool commit();

 private:
  void discard();

  std::string path_;
  std::string tempPath_;  // empty when writing the destination directly
  FILE* file_ = nullptr;
  uint64_t checksumSlot_ = 0;
  uint32_t total_ = 0;
  uint32_t subSum_ = 0;
  bool subSumActive_ = false;
  bool failed_ = false;
};

// The unsigned byte sum, modulo 2^32.
uint32_t byteSum(const void* bytes, size_t length);

// The header words before the checksum slot: magic, formatVersion, target
// hardware, compiler version, and in the long form the header word.
bool saveKPXHeader(const Model& model, Saver& saver, uint32_t formatVersion, HeaderForm form);

// The frame every version writer runs: tests the model before anything is
// created, writes the header, a checksum placeholder, the records (through
// writeRecords) and the checksum, then commits. On any failure the
// destination is left as it was.
bool writeModelFile(const std::string& path, const Model& model, uint32_t formatVersion, HeaderForm form,
                    const std::function<bool(Saver&)>& writeRecords);

}  // namespace kpx
