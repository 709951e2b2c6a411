#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace zktest {

// A fresh directory under /tmp for one test, removed (without following
// links) when the test ends. Made with the standard library, so the helpers
// under test do not set up their own fixture.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = "/tmp/zk_qcommon_test_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes `content` to `name` inside the directory and returns its path.
  std::string makeFile(const std::string& name, const std::string& content = "") const {
    const std::string p = *this / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

// Read whole by the stream library rather than a character at a time in
// the test's own unoptimised code: the tracer's files run to megabytes.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream whole;
  whole << in.rdbuf();
  return std::move(whole).str();
}

}  // namespace zktest
