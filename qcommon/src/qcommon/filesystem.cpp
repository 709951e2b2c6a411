/*
 * Implements path handling and file operations directly on POSIX calls, reporting failure through
 * return values such as false, 0, -1 or an empty path. Joining and splitting paths work on the
 * text alone, while queries and changes hand that text to the system. Directory iteration keeps
 * its open stream in a State shared by copies of an iterator, and construction already reads the
 * first entry.
 */
#include "qcommon/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace quenlark::filesystem {
namespace {

constexpr mode_t kDirectoryMode = 0775;

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Removes `name` inside the directory `parent` (a descriptor, or AT_FDCWD).
// Everything goes through descriptors without following links, so a link
// met anywhere, or a directory swapped for a link while we work, can only
// ever be unlinked itself: nothing outside the tree is reached.
std::uintmax_t removeAt(int parent, const char* name) {
  struct stat st;
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return ::unlinkat(parent, name, 0) == 0 ? 1 : 0;
  // Sockets, pipes and devices are left in place, which also keeps the directories above them.
  if (!S_ISDIR(st.st_mode)) return 0;

  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* dir = ::fdopendir(fd);
  // fdopendir takes over the descriptor only when it succeeds, so on failure it must be closed
  // here; after success closedir releases it.
  if (dir == nullptr) {
    ::close(fd);
    return 0;
  }
  std::uintmax_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Without this test the recursion would enter the directory itself again or climb to its
    // parent.
    if (!isDotOrDotDot(entry->d_name)) count += removeAt(::dirfd(dir), entry->d_name);
  }
  ::closedir(dir);
  // Works only on an emptied directory, so one entry that stays keeps this directory too, yet the
  // removed ones still count. A directory holding two files gives 3.
  if (::unlinkat(parent, name, AT_REMOVEDIR) == 0) ++count;
  return count;
}

// Follows links, unlike removeAt: a link to a directory passes as a directory.
bool statIs(const path& p, mode_t type) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

}  // namespace

path operator/(const path& left, const path& right) {
  std::string text = left.text_;
  // "a" and "b" give "a/b", "/tmp/" and "b" give "/tmp/b", and an empty left side adds no slash.
  if (!text.empty() && text.back() != '/') text += '/';
  text += right.text_;
  return path(std::move(text));
}

path path::parent_path() const {
  const size_t slash = text_.rfind('/');
  if (slash == std::string::npos) return path();
  // Keeps the root: "/a" gives "/", where the general cut below would give an empty path.
  if (slash == 0) return path("/");
  return path(text_.substr(0, slash));
}

path path::filename() const {
  const size_t slash = text_.rfind('/');
  if (slash == std::string::npos) return *this;
  return path(text_.substr(slash + 1));
}

bool exists(const path& p) { return ::access(p.c_str(), F_OK) == 0; }

bool is_directory(const path& p) { return statIs(p, S_IFDIR); }

bool is_regular_file(const path& p) { return statIs(p, S_IFREG); }

path current_path() {
  char buffer[1024];
  if (::getcwd(buffer, sizeof(buffer)) == nullptr) return path();
  return path(buffer);
}

path absolute(const path& p) {
  if (p.is_absolute()) return p;
  return current_path() / p;
}

path temp_directory_path() { return path("/tmp"); }

bool remove(const path& p) { return std::remove(p.c_str()) == 0; }

std::uintmax_t remove_all(const path& p) { return removeAt(AT_FDCWD, p.c_str()); }

int rename(const path& from, const path& to) { return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : -1; }

bool create_directory(const path& p) { return ::mkdir(p.c_str(), kDirectoryMode) == 0; }

bool create_directories(const path& p) {
  // False also means the path was already there. With only "a" present, "a/b/c" recurses to create
  // "a/b" first, then itself.
  if (exists(p)) return false;
  const path parent = p.parent_path();
  if (!parent.empty() && !exists(parent) && !create_directories(parent)) return false;
  return create_directory(p);
}

// Directory iteration.

struct directory_iterator::State {
  path directory;
  directory_entry current;
  DIR* stream = nullptr;

  ~State() {
    if (stream != nullptr) ::closedir(stream);
  }
  bool atEnd() const { return stream == nullptr; }
  // False once the stream is exhausted (and then closed).
  bool advance() {
    if (stream == nullptr) return false;
    while (const dirent* entry = ::readdir(stream)) {
      if (isDotOrDotDot(entry->d_name)) continue;
      current = directory_entry(directory / path(entry->d_name));
      return true;
    }
    ::closedir(stream);
    // Null marks the end and keeps the destructor from closing the stream twice.
    stream = nullptr;
    return false;
  }
};

directory_iterator::directory_iterator(const path& directory) {
  DIR* stream = ::opendir(directory.c_str());
  // state_ stays null, which comparison treats as the end, so a loop over an unopenable directory
  // runs zero times.
  if (stream == nullptr) return;
  auto state = std::make_shared<State>();
  state->directory = directory;
  state->stream = stream;
  state->advance();
  state_ = std::move(state);
}

const directory_entry& directory_iterator::operator*() const { return state_->current; }

// Copies share the state, so when one of them runs out, all of them are at
// the end.
directory_iterator& directory_iterator::operator++() {
  if (state_) state_->advance();
  return *this;
}

bool operator==(const directory_iterator& a, const directory_iterator& b) {
  const bool a_end = !a.state_ || a.state_->atEnd();
  const bool b_end = !b.state_ || b.state_->atEnd();
  // Two finished iterators are equal whatever directories they walked.
  if (a_end || b_end) return a_end && b_end;
  return a.state_->current.path() == b.state_->current.path();
}

}  // namespace quenlark::filesystem
