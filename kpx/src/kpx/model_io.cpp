/*
 * Picks the reader or writer for a model file by its format version and runs it. Loading first
 * checks the path and the first eight bytes, then hands the path to the version's reader, which
 * goes through the file from the start. When payloads are to be extracted, a directory is made
 * ready before the reader runs, and a failed load removes the files it produced.
 */
#include <cstdio>

#include <spdlog/spdlog.h>

#include "fs_bridge.h"
#include "kpx/format.h"
#include "kpx/loader.h"
#include "kpx/model.h"
#include "version_table.h"

namespace kpx {

namespace {

// These lines go to standard error, not to the log: they are what a user
// running a tool on a bad file sees.
void tellUser(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool Model::load(const std::string& path, bool inPlace) {
  if (!fsb::exists(path)) {
    SPDLOG_ERROR("Unable to load; No such file exists:'{}'", path);
    return false;
  }
  if (fsb::isDirectory(path)) {
    SPDLOG_ERROR("Unable to load; Is a directory: '{}'", path);
    return false;
  }
  uint64_t size = 0;
  FILE* file = openRegularFile(path, size);
  if (file == nullptr) {
    SPDLOG_ERROR("Unable to load; Cannot open a file: '{}'", path);
    return false;
  }
  uint8_t head[8] = {};
  const size_t got = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  // Assembles the word from its bytes, low byte first, so the host's byte order does not matter:
  // 00 00 02 00 gives 0x20000.
  const auto word = [&head](int at) {
    return static_cast<uint32_t>(head[at]) | static_cast<uint32_t>(head[at + 1]) << 8 |
           static_cast<uint32_t>(head[at + 2]) << 16 | static_cast<uint32_t>(head[at + 3]) << 24;
  };
  if (got < sizeof head || word(0) != kMagic) {
    tellUser("Unable to load; Invalid magic value detected. The KPX file may be broken or corrupeted.\n");
    return false;
  }
  const uint32_t version = word(4);
  // Both values are markers for models in memory and have no place in a file.
  if (version == kInMemoryFormatVersion || version == kUnset) {
    tellUser("Unable to load; Invalid format version detected. The KPX file may be broken or corrupeted.\n");
    return false;
  }
  const VersionReader reader = findVersionReader(version);
  if (reader == nullptr) {
    // Only the upper half is shown, so 0x20001 is reported as KPXv2.
    tellUser("Unable to load; No matching KPX version! (detected: KPXv" + std::to_string(version >> 16) + ")\n");
    return false;
  }
  return loadWith(path, inPlace, reader);
}

bool Model::loadWith(const std::string& path, bool inPlace, VersionReader reader) {
  bool createdDirectory = false;
  if (!inPlace && directory_.empty()) {
    directory_ = fsb::createExtractionDirectory();
    if (directory_.empty()) {
      // Extracting without a directory of our own would scatter payload
      // files over the working directory.
      SPDLOG_ERROR("Unable to load; Cannot create a directory for the payloads of '{}'", path);
      return false;
    }
    createdDirectory = true;
    // Set before the reader runs, so the destructor removes the directory even if the reader
    // throws.
    removeDirectory_ = true;
  }
  extractedFiles_.clear();
  const bool loaded = reader(path, *this, inPlace);
  if (!loaded) {
    // Removes just the files of this load, because a reused directory may hold payloads of an
    // earlier one.
    for (const std::string& file : extractedFiles_) fsb::removeFile(file);
    if (createdDirectory) {
      fsb::removeAll(directory_);
      // An empty path lets the next load create a new directory and turns releaseDirectory() into
      // a no-op.
      directory_.clear();
    }
  }
  extractedFiles_.clear();
  return loaded;
}

// The argument picks the writer, not the version stored in the model, so a model can be saved in
// another version than it was loaded from.
bool Model::save(const std::string& path, uint32_t formatVersion) const {
  const VersionWriter writer = findVersionWriter(formatVersion);
  if (writer == nullptr) {
    tellUser("Unable to save; no matching KPX version!\n");
    return false;
  }
  return writer(path, *this, formatVersion);
}

}  // namespace kpx
