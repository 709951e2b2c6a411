#pragma once

// A scratch directory of one test, removed with everything in it afterwards.

#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>

namespace kpxtest {

class TempDir {
 public:
  // Under $TMPDIR when it is set, as mktemp(1) does: the build points the
  // sweeps, which write and remove thousands of files, at a memory file
  // system (MEMORY_SCRATCH in tests/CMakeLists.txt).
  TempDir() {
    const char* root = std::getenv("TMPDIR");
    std::string pattern = std::string(root != nullptr && *root != '\0' ? root : "/tmp") + "/kpx_test_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + pattern);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The names in a directory, for checking what a load left behind.
inline std::set<std::string> listDir(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) names.insert(entry.path().filename());
  return names;
}

// Every directory the library code of this test program has made and that
// still exists (its mkdir is wrapped at link time, see made_directories.cpp),
// so that checks for leftovers see this process's directories only, whatever
// else runs beside it.
std::set<std::string> madeDirectories();

// The extraction directories ("/tmp/kpx_" and 8 characters) this program
// made that exist now.
inline std::set<std::string> extractionDirs() {
  std::set<std::string> dirs;
  for (const std::string& path : madeDirectories()) {
    const std::string name = std::filesystem::path(path).filename();
    if (path.rfind("/tmp/kpx_", 0) == 0 && name.size() == 12) dirs.insert(path);
  }
  return dirs;
}

}  // namespace kpxtest
