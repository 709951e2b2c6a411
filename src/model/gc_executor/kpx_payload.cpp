#include "model/gc_executor/kpx_payload.h"

#include <cstdio>
#include <sys/types.h>

#include <spdlog/spdlog.h>

#include "qcommon/fs_utils.h"

namespace quenlark {

StatusCode readKPXPayload(const std::string& path, std::optional<uint64_t> offset, uint64_t length,
                          uint8_t* destination, std::string_view what) {
  uint64_t fileSize = 0;
  std::FILE* file = qcommon::openRegularFile(path, fileSize);
  if (file == nullptr) {
    SPDLOG_ERROR("Failed to open the {} file ({}).", what, path);
    return StatusCode::Model_BrokenKPX;
  }
  // A seek that does not land would read the bytes of another place as the
  // payload: it is a short read like any other.
  const uint64_t start = offset.value_or(0);
  bool read = start <= fileSize && length <= fileSize - start;
  if (read && offset && ::fseeko(file, static_cast<off_t>(start), SEEK_SET) != 0) read = false;
  if (read && length != 0) read = std::fread(destination, 1, length, file) == length;
  std::fclose(file);
  if (!read) {
    SPDLOG_ERROR("Failed to read the {} payload from the file ({}).", what, path);
    return StatusCode::Model_BrokenKPX;
  }
  return StatusCode::OK;
}

}  // namespace quenlark
