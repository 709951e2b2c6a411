#pragma once

// A byte-level writer of model-file bytes, written from the layout tables
// alone and sharing no code with the library, so that the library's reader
// and writer are checked against something other than each other.

#include <cstdint>
#include <cstring>
#include <fstream>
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
