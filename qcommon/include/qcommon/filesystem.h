#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Path helpers on plain byte strings: no normalisation, no "~" or variable
// expansion, "/" as the only separator. They never log; failure shows only
// in their results.
namespace quenlark::filesystem {

class path {
 public:
  path() = default;
  path(std::string text) : text_(std::move(text)) {}
  path(const char* text) : text_(text) {}

  const std::string& string() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  operator std::string() const { return text_; }
  bool empty() const { return text_.empty(); }

  // "a" / "b" and "a/" / "b" are "a/b"; "" / "b" is "b". The right side is
  // appended as it is, so "a" / "/b" is "a//b".
  friend path operator/(const path& left, const path& right);
  friend bool operator==(const path& a, const path& b) { return a.text_ == b.text_; }

  // The text before the last "/" ("/" when that is the first character);
  // empty without a "/".
  path parent_path() const;
  // The text after the last "/"; the whole text without a "/".
  path filename() const;
  bool is_absolute() const { return !text_.empty() && text_[0] == '/'; }
  bool is_relative() const { return !is_absolute(); }

 private:
  std::string text_;
};

bool exists(const path& p);
// Both follow symbolic links.
bool is_directory(const path& p);
bool is_regular_file(const path& p);

// The working directory; empty when it does not fit 1024 bytes or cannot be
// found.
path current_path();
// `p` when it starts with "/", else current_path() / p.
path absolute(const path& p);
// Always "/tmp".
path temp_directory_path();

// A file or an empty directory.
bool remove(const path& p);
// Removes `p` and, for a directory, everything under it; returns how many
// entries went. Symbolic links are removed themselves and never followed, so
// nothing outside the tree is touched. Entries other than files, links and
// directories are left alone (so their directory stays too).
std::uintmax_t remove_all(const path& p);
// The system's rename: 0 on success, -1 on failure.
int rename(const path& from, const path& to);
// One level, mode 0775 (less the umask). False when it exists already or
// the parent is missing.
bool create_directory(const path& p);
// Creates the missing parents too. False when `p` exists already.
bool create_directories(const path& p);

class directory_entry {
 public:
  directory_entry() = default;
  explicit directory_entry(filesystem::path p) : path_(std::move(p)) {}
  const filesystem::path& path() const { return path_; }
  bool is_directory() const { return filesystem::is_directory(path_); }
  bool is_regular_file() const { return filesystem::is_regular_file(path_); }

 private:
  filesystem::path path_;
};

// Walks one directory's entries, skipping "." and "..", in the order the
// system returns them. A directory that cannot be opened is empty. Copies
// share one position.
class directory_iterator {
 public:
  directory_iterator() = default;  // the end
  explicit directory_iterator(const path& directory);

  const directory_entry& operator*() const;
  const directory_entry* operator->() const { return &**this; }
  directory_iterator& operator++();
  friend bool operator==(const directory_iterator& a, const directory_iterator& b);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

inline directory_iterator begin(directory_iterator it) { return it; }
inline directory_iterator end(const directory_iterator&) { return {}; }

}  // namespace quenlark::filesystem
