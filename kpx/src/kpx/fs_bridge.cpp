#include "fs_bridge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>

namespace kpx::fsb {

// Interim forms until the common file utilities are available.

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string join(const std::string& left, const std::string& right) {
  std::string joined = left;
  if (!joined.empty() && joined.back() != '/') joined += '/';
  return joined + right;
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char buffer[1024];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return join("", path);
  return join(buffer, path);
}

void removeAll(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

std::string createExtractionDirectory() {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::random_device device;
  std::mt19937 engine(device());
  std::uniform_int_distribution<int> pick(0, 61);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "/tmp/kpx_";
    for (int i = 0; i < 8; ++i) name += kAlphabet[pick(engine)];
    if (::mkdir(name.c_str(), 0775) == 0) return name;
    if (errno != EEXIST) return "";
  }
  return "";
}

bool readWholeFile(const std::string& path, std::vector<uint8_t>& bytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return readFileRange(path, 0, static_cast<uint64_t>(st.st_size), bytes);
}

bool readFileRange(const std::string& path, uint64_t offset, uint64_t size, std::vector<uint8_t>& bytes) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  struct stat st {};
  bool ok = ::fstat(::fileno(file), &st) == 0 && S_ISREG(st.st_mode);
  const uint64_t fileSize = ok ? static_cast<uint64_t>(st.st_size) : 0;
  ok = ok && offset <= fileSize && size <= fileSize - offset;
  ok = ok && ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
  if (ok) {
    bytes.resize(static_cast<size_t>(size));
    ok = size == 0 || std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
  }
  std::fclose(file);
  if (!ok) bytes.clear();
  return ok;
}

}  // namespace kpx::fsb
