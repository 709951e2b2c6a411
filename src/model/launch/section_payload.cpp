#include "model/launch/section_payload.h"

#include <algorithm>

#include "qcommon/fs_utils.h"

namespace quenlark {

SectionPayload::~SectionPayload() { close(); }

bool SectionPayload::open(const kpx::SectionBinary& section) {
  close();
  path_ = section.payloadPath;
  size_ = section.payloadSize;
  if (section.noPayload) return false;
  uint64_t fileSize = 0;
  file_ = qcommon::openRegularFile(path_, fileSize);
  if (file_ == nullptr) return false;
  const uint64_t start = section.inPlace ? section.payloadOffset : 0;
  // A file shorter than the offset holds nothing of the payload; reads then
  // come up short, as they would at its end.
  left_ = start <= fileSize ? fileSize - start : 0;
  if (left_ != 0 && ::fseeko(file_, static_cast<off_t>(start), SEEK_SET) != 0) left_ = 0;
  return true;
}

uint64_t SectionPayload::read(uint8_t* dst, uint64_t count) {
  if (file_ == nullptr) return 0;
  const uint64_t wanted = std::min(count, left_);
  const uint64_t got = wanted == 0 ? 0 : std::fread(dst, 1, wanted, file_);
  left_ -= got;
  return got;
}

uint64_t SectionPayload::readAll(std::vector<uint8_t>& bytes) {
  // The size comes from the model file: no more than the file holds is
  // allocated, and a payload the file cannot hold comes up short.
  bytes.assign(std::min(size_, left_), 0);
  return read(bytes.data(), bytes.size());
}

void SectionPayload::close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  left_ = 0;
}

}  // namespace quenlark
