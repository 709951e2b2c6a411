/*
 * Forwards path and file operations to the common file-system helpers, with plain strings at the
 * interface, and adds a ranged read that opens, checks and closes the file itself.
 */
#include "fs_bridge.h"

#include <cstdio>

#include "kpx/loader.h"
#include "qcommon/filesystem.h"
#include "qcommon/fs_utils.h"

namespace kpx::fsb {

namespace fs = quenlark::filesystem;

bool exists(const std::string& path) { return fs::exists(path); }

bool isDirectory(const std::string& path) { return fs::is_directory(path); }

std::string absolute(const std::string& path) { return fs::absolute(path).string(); }

std::string join(const std::string& left, const std::string& right) { return (fs::path(left) / right).string(); }

void removeAll(const std::string& path) { fs::remove_all(path); }

void removeFile(const std::string& path) { fs::remove(path); }

std::string createExtractionDirectory() { return qcommon::createTempDirectory("kpx_", 8); }

bool readWholeFile(const std::string& path, std::vector<uint8_t>& bytes) { return qcommon::readBinaryFile(path, bytes); }

bool readFileRange(const std::string& path, uint64_t offset, uint64_t size, std::vector<uint8_t>& bytes) {
  uint64_t fileSize = 0;
  FILE* file = openRegularFile(path, fileSize);
  if (file == nullptr) return false;
  // Compares size with the bytes left after offset, since offset + size could wrap. In a 100-byte
  // file, offset 90 with size 20 fails because only 10 remain.
  bool ok = offset <= fileSize && size <= fileSize - offset;
  ok = ok && ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
  if (ok) {
    bytes.resize(static_cast<size_t>(size));
    ok = size == 0 || std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
  }
  std::fclose(file);
  // Drops a partly filled buffer; when the open fails, bytes is left untouched.
  if (!ok) bytes.clear();
  return ok;
}

}  // namespace kpx::fsb
