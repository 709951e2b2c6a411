#pragma once

// The bytes of a section binary, read from where the model file keeps
// them: the model file itself at the payload's offset when the payload
// stayed in place, else the file it was extracted to.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kpx/records.h"

namespace quenlark {

class SectionPayload {
 public:
  SectionPayload() = default;
  ~SectionPayload();
  SectionPayload(const SectionPayload&) = delete;
  SectionPayload& operator=(const SectionPayload&) = delete;

  // Opens the section's file at the payload's start; false (nothing logged)
  // when it cannot be opened or is no regular file. A section without
  // payload has nothing to open.
  bool open(const kpx::SectionBinary& section);
  // Reads the next count bytes (at most what the file still holds past the
  // position) into dst and returns how many it read.
  uint64_t read(uint8_t* dst, uint64_t count);
  // The whole payload and the bytes read, short when the file holds less
  // than the section's size (bytes is then not the payload). Nothing is
  // allocated beyond what the file holds.
  uint64_t readAll(std::vector<uint8_t>& bytes);
  void close();

  // The section's size in bytes.
  uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
  uint64_t size_ = 0;
  // Bytes the file holds from the position on.
  uint64_t left_ = 0;
};

}  // namespace quenlark
