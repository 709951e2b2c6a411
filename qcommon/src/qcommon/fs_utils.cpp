#include "qcommon/fs_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <random>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "qcommon/filesystem.h"

namespace qcommon {
namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int kTempDirectoryTries = 100;

FILE* openFile(const std::string& path, const char* mode) {
  FILE* file = std::fopen(path.c_str(), mode);
  if (file == nullptr) SPDLOG_ERROR("Failed to open file \"{}\": {}", path, std::strerror(errno));
  return file;
}

// Seeking to the end of a directory or a pipe gives no usable size (a
// directory may report a huge one), so only regular files are measured.
long regularFileSize(FILE* file) {
  struct stat st;
  if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  if (std::fseek(file, 0, SEEK_END) != 0) return -1;
  const long size = std::ftell(file);
  std::rewind(file);
  return size;
}

// fwrite's count only says the bytes reached the stream's buffer; a full
// disk or an I/O error shows when the buffer is written out at close.
bool closeWritten(FILE* file, const std::string& path) {
  if (std::fclose(file) != 0) {
    SPDLOG_ERROR("Failed to close file \"{}\": {}", path, std::strerror(errno));
    return false;
  }
  return true;
}

bool writeFile(const std::string& path, const char* mode, const void* data, size_t size, const char* what) {
  FILE* file = openFile(path, mode);
  if (file == nullptr) return false;
  const size_t written = size == 0 ? 0 : std::fwrite(data, 1, size, file);
  bool ok = written == size;
  if (!ok) SPDLOG_ERROR("Failed to write {} fully, {} != {}", what, written, size);
  ok = closeWritten(file, path) && ok;
  return ok;
}

// Reads a whole regular file into a container of bytes (string or vector).
template <typename Container>
bool readFile(const std::string& path, const char* mode, Container& out, const char* what) {
  FILE* file = openFile(path, mode);
  if (file == nullptr) return false;
  const long size = regularFileSize(file);
  if (size < 0) {
    SPDLOG_ERROR("Failed to find the size of file \"{}\": not a regular file", path);
    std::fclose(file);
    return false;
  }
  try {
    out.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    SPDLOG_ERROR("Failed to allocate {} bytes for file \"{}\"", size, path);
    std::fclose(file);
    return false;
  } catch (const std::length_error&) {
    SPDLOG_ERROR("Failed to allocate {} bytes for file \"{}\"", size, path);
    std::fclose(file);
    return false;
  }
  const size_t expected = static_cast<size_t>(size);
  const size_t read = expected == 0 ? 0 : std::fread(out.data(), 1, expected, file);
  std::fclose(file);
  if (read != expected) {
    SPDLOG_ERROR("Failed to read {} fully, {} != {}", what, read, expected);
    return false;
  }
  return true;
}

}  // namespace

FILE* openRegularFile(const std::string& path, uint64_t& size) {
  // Without O_NONBLOCK a pipe would hold the open until someone writes to
  // it. Only a regular file has a size worth trusting.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  FILE* file = nullptr;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    ::close(fd);
    return nullptr;
  }
  size = static_cast<uint64_t>(st.st_size);
  return file;
}

long getFileSize(const std::string& path) {
  FILE* file = openFile(path, "rb");
  if (file == nullptr) return -1;
  const long size = regularFileSize(file);
  std::fclose(file);
  if (size < 0) SPDLOG_ERROR("Failed to find the size of file \"{}\": not a regular file", path);
  return size;
}

long getFileSize(FILE* file) { return regularFileSize(file); }

std::string makeRandomName(size_t length) {
  std::random_device device("default");
  std::mt19937 engine(device());
  std::uniform_int_distribution<int> pick(0, 61);
  std::string name(length, '\0');
  for (char& c : name) c = kAlphabet[pick(engine)];
  return name;
}

std::string createTempDirectory(const std::string& prefix, size_t length) {
  // Testing for a free name and then creating it would let another process
  // take the name in between; creating the directory is the test.
  for (int attempt = 0; attempt < kTempDirectoryTries; ++attempt) {
    const std::string candidate = quenlark::filesystem::temp_directory_path() / (prefix + makeRandomName(length));
    if (::mkdir(candidate.c_str(), 0775) == 0) return candidate;
    if (errno != EEXIST) {
      SPDLOG_ERROR("Failed to create a temp directory \"{}\": {}", candidate, std::strerror(errno));
      return {};
    }
  }
  SPDLOG_ERROR("Failed to create a temp directory.");
  return {};
}

bool writeTextFile(const std::string& path, const char* text) {
  return writeFile(path, "w", text, std::strlen(text), "text");
}

bool writeBinaryFile(const std::string& path, const void* data, size_t size) {
  return writeFile(path, "wb", data, size, "binary");
}

bool readTextFile(const std::string& path, std::string& text) { return readFile(path, "r", text, "text"); }

bool readBinaryFile(const std::string& path, std::vector<uint8_t>& data) {
  return readFile(path, "rb", data, "binary");
}

bool readBinaryFile(const std::string& path, std::vector<int8_t>& data) {
  return readFile(path, "rb", data, "binary");
}

bool readBinaryFile(const std::string& path, std::vector<char>& data) { return readFile(path, "rb", data, "binary"); }

}  // namespace qcommon
