#pragma once

// A byte-level writer of model-file bytes, written from the layout tables
// alone and sharing no code with the library, so that the library's reader
// and writer are checked against something other than each other.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace kpxtest {

class Bytes {
 public:
  Bytes& word(uint32_t w) {
    for (int i = 0; i < 4; ++i) data_.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return *this;
  }
  Bytes& i32(int32_t v) { return word(static_cast<uint32_t>(v)); }
  Bytes& u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) data_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& f32(float f) {
    uint32_t w;
    std::memcpy(&w, &f, 4);
    return word(w);
  }
  Bytes& byte(uint8_t b) {
    data_.push_back(b);
    return *this;
  }
  // Four ASCII characters, stored as they read.
  Bytes& tag(const char* text) {
    for (int i = 0; i < 4; ++i) data_.push_back(static_cast<uint8_t>(text[i]));
    return *this;
  }
  Bytes& str(const std::string& s) {
    word(static_cast<uint32_t>(s.size()));
    data_.insert(data_.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& raw(const std::vector<uint8_t>& bytes) {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Bytes& zeros(size_t n) {
    data_.insert(data_.end(), n, 0);
    return *this;
  }
  // The marker of version 3 and later files: bytes 12 34 56 78.
  Bytes& boundary() { return byte(0x12).byte(0x34).byte(0x56).byte(0x78); }
  // A marker remembered under a name, for tests that break it.
  Bytes& boundary(const std::string& name) { return mark(name).boundary(); }
  Bytes& tag(const char* text, const std::string& name) { return mark(name).tag(text); }

  // A placement of version 3 and later files: 24 bytes.
  Bytes& target(uint32_t packedId, uint32_t coreFlags, uint32_t extra, uint64_t address, uint32_t reserved = 0) {
    return word(packedId).word(coreFlags).word(extra).word(reserved).u64(address);
  }

  // Remembers the current offset under a name.
  Bytes& mark(const std::string& name) {
    marks_[name] = data_.size();
    return *this;
  }
  size_t at(const std::string& name) const { return marks_.at(name); }
  const std::map<std::string, size_t>& marks() const { return marks_; }
  // The byte sum from offset to the end, for sub-checksums.
  uint32_t sumFrom(size_t offset) const {
    uint32_t sum = 0;
    for (size_t i = offset; i < data_.size(); ++i) sum += data_[i];
    return sum;
  }
  // Appends the sum of what was written since offset.
  Bytes& sumSince(size_t offset) { return word(sumFrom(offset)); }
  // Overwrites the word at offset.
  Bytes& setWord(size_t offset, uint32_t w) {
    for (int i = 0; i < 4; ++i) data_[offset + i] = static_cast<uint8_t>(w >> (8 * i));
    return *this;
  }

  // Header of versions 2 to 5 with a zero checksum slot at 16.
  Bytes& headerShort(uint32_t version, uint32_t hardware, uint32_t compiler) {
    return tag(".KPX").word(version).word(hardware).word(compiler).word(0);
  }
  // Header of versions 6 and 7: header word at 16, checksum slot at 20.
  Bytes& headerLong(uint32_t version, uint32_t hardware, uint32_t compiler, uint32_t headerWord) {
    return tag(".KPX").word(version).word(hardware).word(compiler).word(headerWord).word(0);
  }

  // Writes the byte sum of everything but the 4 slot bytes into the slot.
  Bytes& sealChecksum(size_t slot) {
    for (int i = 0; i < 4; ++i) data_[slot + i] = 0;
    uint32_t sum = 0;
    for (uint8_t b : data_) sum += b;
    for (int i = 0; i < 4; ++i) data_[slot + i] = static_cast<uint8_t>(sum >> (8 * i));
    return *this;
  }

  static uint32_t sumOf(const std::vector<uint8_t>& bytes) {
    uint32_t sum = 0;
    for (uint8_t b : bytes) sum += b;
    return sum;
  }

  std::vector<uint8_t>& data() { return data_; }
  const std::vector<uint8_t>& data() const { return data_; }
  size_t size() const { return data_.size(); }

 private:
  std::vector<uint8_t> data_;
  std::map<std::string, size_t> marks_;
};

inline void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace kpxtest
