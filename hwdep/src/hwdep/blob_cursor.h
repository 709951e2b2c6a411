#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quenlark::hwdep {

// Reads little-endian fields from one blob and never past its end: a read
// that does not fit leaves the cursor where it was and reports false.
class BlobCursor {
 public:
  BlobCursor(const uint8_t* position, const uint8_t* end) : pos_(position), end_(end) {}

  const uint8_t* position() const { return pos_; }
  size_t remaining() const { return static_cast<size_t>(end_ - pos_); }

  bool skip(size_t count) {
    if (count > remaining()) return false;
    pos_ += count;
    return true;
  }
  bool readU8(uint8_t& value) {
    if (remaining() < 1) return false;
    value = *pos_++;
    return true;
  }
  bool readBool(bool& value) {
    uint8_t byte = 0;
    if (!readU8(byte)) return false;
    value = byte != 0;
    return true;
  }
  bool readU32(uint32_t& value) { return readLittleEndian(value); }
  bool readI32(int32_t& value) {
    uint32_t raw = 0;
    if (!readLittleEndian(raw)) return false;
    value = static_cast<int32_t>(raw);
    return true;
  }
  bool readU64(uint64_t& value) { return readLittleEndian(value); }
  // A text is its byte count, then that many bytes without terminator.
  bool readText(std::string& value) {
    const uint8_t* start = pos_;
    uint32_t length = 0;
    if (!readU32(length) || length > remaining()) {
      pos_ = start;
      return false;
    }
    value.assign(reinterpret_cast<const char*>(pos_), length);
    pos_ += length;
    return true;
  }

 private:
  template <typename T>
  bool readLittleEndian(T& value) {
    if (remaining() < sizeof(T)) return false;
    T result = 0;
    for (size_t i = 0; i < sizeof(T); ++i) result |= static_cast<T>(pos_[i]) << (8 * i);
    pos_ += sizeof(T);
    value = result;
    return true;
  }

  const uint8_t* pos_;
  const uint8_t* end_;
};

// The little-endian 32-bit word at the start of data; data must hold 4 bytes.
inline uint32_t loadU32(const uint8_t* data) {
  return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 | static_cast<uint32_t>(data[2]) << 16 |
         static_cast<uint32_t>(data[3]) << 24;
}

}  // namespace quenlark::hwdep
