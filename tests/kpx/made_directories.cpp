// The kpx test programs link with -Wl,--wrap=mkdir: every directory the
// libraries make goes through here and is remembered, so a test can tell its
// own extraction directories from those of other processes sharing /tmp.

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "temp_dir.h"

namespace {

std::mutex& madeMutex() {
  static std::mutex mutex;
  return mutex;
}

std::set<std::string>& made() {
  static std::set<std::string> paths;
  return paths;
}

}  // namespace

extern "C" int __real_mkdir(const char* path, mode_t mode);

extern "C" int __wrap_mkdir(const char* path, mode_t mode) {
  const int result = __real_mkdir(path, mode);
  if (result == 0) {
    const std::lock_guard<std::mutex> lock(madeMutex());
    made().insert(path);
  }
  return result;
}

namespace kpxtest {

std::set<std::string> madeDirectories() {
  const std::lock_guard<std::mutex> lock(madeMutex());
  // Forget what is gone: sweeps make and remove thousands of directories.
  for (auto it = made().begin(); it != made().end();) {
    std::error_code ignored;
    it = std::filesystem::exists(*it, ignored) ? std::next(it) : made().erase(it);
  }
  return made();
}

}  // namespace kpxtest
