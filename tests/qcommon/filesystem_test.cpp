/*
 * Exercises a small path and directory library on real files, with std::filesystem as the
 * independent reference. Path tests compare text alone. The fixture tests build files, links and
 * trees in a scratch directory with the standard library, call the function under test, and then
 * check both its return value and what is left on disk. Failures are expected as return values:
 * false, 0, -1, an empty path or an end iterator. Tests that change the working directory or the
 * environment put it back before they end, since both belong to the whole process.
 */
#include "qcommon/filesystem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "log_capture.h"
#include "scratch_dir.h"

namespace fs = quenlark::filesystem;
namespace stdfs = std::filesystem;

namespace {

// Joining works on text alone: a separator goes in unless the left side is empty or already ends
// in one. An absolute right side does not replace the left, unlike std::filesystem, so "a" and
// "/b" give "a//b". An empty right side still gets the separator, so "a" becomes "a/".
TEST(PathTest, JoinAppendsOneSeparatorOnlyWhenNeeded) {
  const struct {
    const char* left;
    const char* right;
    const char* joined;
  } cases[] = {
      {"a", "b", "a/b"},   {"a/", "b", "a/b"},     {"", "b", "b"},     {"a", "/b", "a//b"}, {"/", "b", "/b"},
      {"a", "", "a/"},     {"", "", ""},           {"a//", "b", "a//b"}, {"/x/y", "z/w", "/x/y/z/w"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((fs::path(c.left) / fs::path(c.right)).string(), c.joined) << c.left << " / " << c.right;
  }
  // Made implicitly from a std::string and given back unchanged.
  const std::string text = "dir";
  const fs::path p = text;
  EXPECT_EQ(static_cast<std::string>(p / std::string("f")), "dir/f");
  EXPECT_EQ(p, fs::path("dir"));
  // Equality compares the text, so a trailing slash makes two paths for the same directory
  // unequal.
  EXPECT_FALSE(p == fs::path("dir/"));
}

// The split is at the last slash: "a/b/" has parent "a/b" and an empty filename. The root is its
// own parent, while a bare name such as "a" has an empty one, so code that climbs by parent has
// two different places to stop.
TEST(PathTest, ParentFilenameAndKind) {
  const struct {
    const char* text;
    const char* parent;
    const char* filename;
    bool absolute;
  } cases[] = {
      {"/a", "/", "a", true},       {"a", "", "a", false},       {"a/b/c", "a/b", "c", false},
      {"a/b", "a", "b", false},     {"a/b/", "a/b", "", false},  {"/", "/", "", true},
      {"", "", "", false},          {"/x/y.bin", "/x", "y.bin", true}, {"./f", ".", "f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const fs::path p(c.text);
    EXPECT_EQ(p.parent_path().string(), c.parent);
    EXPECT_EQ(p.filename().string(), c.filename);
    EXPECT_EQ(p.is_absolute(), c.absolute);
    EXPECT_EQ(p.is_relative(), !c.absolute);
  }
}

class FilesystemTest : public ::testing::Test {
 protected:
  zktest::ScratchDir dir;
  // Nothing here may log, whatever it answers.
  zktest::LogCapture logs;
  // Runs before the members are destroyed, so the capture still holds its records. It also runs
  // after a failed ASSERT in the test body.
  void TearDown() override { EXPECT_TRUE(logs.records().empty()); }
};

TEST_F(FilesystemTest, ExistenceAndKindFollowLinks) {
  dir.makeFile("file", "x");
  stdfs::create_directory(dir / "sub");
  stdfs::create_symlink(dir / "sub", dir / "link_to_dir");
  stdfs::create_symlink(dir / "file", dir / "link_to_file");
  // The link itself is created although its target is missing. The queries follow it and find
  // nothing, so all three answer false in the table below.
  stdfs::create_symlink(dir / "nowhere", dir / "dangling");
  const struct {
    const char* name;
    bool exists, directory, regular;
  } cases[] = {
      {"file", true, false, true},          {"sub", true, true, false},
      {"link_to_dir", true, true, false},   {"link_to_file", true, false, true},
      {"dangling", false, false, false},    {"missing", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / c.name;
    EXPECT_EQ(fs::exists(p), c.exists);
    EXPECT_EQ(fs::is_directory(p), c.directory);
    EXPECT_EQ(fs::is_regular_file(p), c.regular);
  }
  EXPECT_TRUE(fs::is_directory("/dev"));
  // A character device exists but is not a regular file, so "not a directory" must not be taken to
  // mean "regular".
  EXPECT_FALSE(fs::is_regular_file("/dev/null"));
}

TEST_F(FilesystemTest, CurrentAbsoluteAndTemp) {
  const std::string cwd = stdfs::current_path().string();
  EXPECT_EQ(fs::current_path().string(), cwd);
  EXPECT_EQ(fs::absolute("/x").string(), "/x");
  EXPECT_EQ(fs::absolute("x").string(), cwd + "/x");
  // Matches the join rule for an empty right side: the separator is added and nothing follows it.
  EXPECT_EQ(fs::absolute("").string(), cwd + "/");
  // The path is only prefixed, not normalised, so ".." stays in the text.
  EXPECT_EQ(fs::absolute("a/../b").string(), cwd + "/a/../b");

  const char* saved = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved_value = saved ? saved : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  // The answer stays "/tmp" even while TMPDIR names another existing directory.
  EXPECT_EQ(fs::temp_directory_path().string(), "/tmp");
  if (saved) ::setenv("TMPDIR", saved_value.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

// A working directory longer than the 1024-byte buffer has no current path.
TEST_F(FilesystemTest, CurrentPathOfADeepDirectoryIsEmpty) {
  const std::string saved = stdfs::current_path().string();
  std::string deep = dir.path();
  // Each level adds 101 characters and is made singly, because create_directory makes only the
  // last component. From the 27-character scratch path, eleven levels give 1138, past the
  // 1024-byte buffer but still short enough for chdir.
  while (deep.size() < 1100) {
    deep += "/" + std::string(100, 'd');
    stdfs::create_directory(deep);
  }
  ASSERT_EQ(::chdir(deep.c_str()), 0);
  // Both results are stored and the old directory restored before anything is compared, so a
  // mismatch cannot leave later tests running in a directory that is about to be removed.
  const fs::path current = fs::current_path();
  const fs::path absolute = fs::absolute("x");
  ASSERT_EQ(::chdir(saved.c_str()), 0);
  EXPECT_EQ(current.string(), "");
  // With an empty current path the result is still relative, so callers cannot assume that it
  // starts with "/".
  EXPECT_EQ(absolute.string(), "x");
}

TEST_F(FilesystemTest, CreateDirectory) {
  const fs::path p = dir / "new";
  EXPECT_TRUE(fs::create_directory(p));
  EXPECT_TRUE(stdfs::is_directory(p.string()));
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the expected mode is 0775 & ~022 = 0755.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0775 & ~mask);
  EXPECT_FALSE(fs::create_directory(p));                 // exists
  EXPECT_FALSE(fs::create_directory(dir / "no/such"));  // parent missing
  EXPECT_FALSE(stdfs::exists(dir / "no"));
}

TEST_F(FilesystemTest, CreateDirectoriesMakesTheMissingParents) {
  stdfs::create_directory(dir / "a");
  EXPECT_TRUE(fs::create_directories(dir / "a/b/c"));
  EXPECT_TRUE(stdfs::is_directory(dir / "a/b"));
  EXPECT_TRUE(stdfs::is_directory(dir / "a/b/c"));
  // False also means that there was nothing to create, so it does not by itself signal an error.
  EXPECT_FALSE(fs::create_directories(dir / "a/b/c"));

  EXPECT_TRUE(fs::create_directories(dir / "x/y/z/w"));
  EXPECT_TRUE(stdfs::is_directory(dir / "x/y/z/w"));
  // A file in the way stops the chain.
  dir.makeFile("f");
  EXPECT_FALSE(fs::create_directories(dir / "f/g/h"));

  // A relative path whose first level has no parent text.
  const std::string saved = stdfs::current_path().string();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // Climbing from "r1/r2" gives "r1" and then an empty parent, which must not stop "r1" from being
  // made.
  const bool created = fs::create_directories("r1/r2");
  ASSERT_EQ(::chdir(saved.c_str()), 0);
  EXPECT_TRUE(created);
  EXPECT_TRUE(stdfs::is_directory(dir / "r1/r2"));
}

TEST_F(FilesystemTest, RemoveAndRename) {
  const fs::path file = dir.makeFile("f", "1");
  stdfs::create_directory(dir / "empty");
  stdfs::create_directory(dir / "full");
  dir.makeFile("full/x");

  EXPECT_TRUE(fs::remove(file));
  EXPECT_FALSE(fs::remove(file));
  EXPECT_TRUE(fs::remove(dir / "empty"));
  // Only empty directories go; one with contents is refused and its file survives.
  EXPECT_FALSE(fs::remove(dir / "full"));
  EXPECT_TRUE(stdfs::exists(dir / "full/x"));

  const fs::path from = dir.makeFile("from", "data");
  // The result follows the C convention, 0 for success and -1 for failure, the reverse of the bool
  // functions around it when used as a condition.
  EXPECT_EQ(fs::rename(from, dir / "to"), 0);
  EXPECT_EQ(zktest::slurp(dir / "to"), "data");
  EXPECT_EQ(fs::rename(from, dir / "again"), -1);
}

TEST_F(FilesystemTest, RemoveAllCountsWhatItRemoves) {
  EXPECT_EQ(fs::remove_all(dir / "missing"), 0u);
  EXPECT_EQ(fs::remove_all(""), 0u);

  const fs::path file = dir.makeFile("single");
  EXPECT_EQ(fs::remove_all(file), 1u);
  EXPECT_FALSE(stdfs::exists(file.string()));

  stdfs::create_directory(dir / "two");
  dir.makeFile("two/a", "1");
  dir.makeFile("two/b", "2");
  // The root counts too: two files and the directory itself make 3.
  EXPECT_EQ(fs::remove_all(dir / "two"), 3u);
  EXPECT_FALSE(stdfs::exists(dir / "two"));

  stdfs::create_directories(dir / "tree/d1/d2/d3");
  dir.makeFile("tree/f");
  dir.makeFile("tree/d1/f");
  dir.makeFile("tree/d1/d2/d3/f");
  // Four directories (tree, d1, d2, d3) and three files make 7.
  EXPECT_EQ(fs::remove_all(dir / "tree"), 7u);
  EXPECT_FALSE(stdfs::exists(dir / "tree"));
}

// A link inside the tree goes; what it points to stays, however it points.
TEST_F(FilesystemTest, RemoveAllNeverCrossesALink) {
  stdfs::create_directory(dir / "outside");
  dir.makeFile("outside/keep", "precious");
  const std::string outside_file = dir.makeFile("outside_file", "also precious");

  stdfs::create_directories(dir / "tree/sub");
  dir.makeFile("tree/sub/own");
  stdfs::create_directory_symlink(dir / "outside", dir / "tree/link_dir");
  // A relative target is resolved from the directory holding the link, so from tree/sub this
  // reaches the same "outside" as the absolute link.
  stdfs::create_directory_symlink("../../outside", dir / "tree/sub/relative_link_dir");
  stdfs::create_symlink(outside_file, dir / "tree/link_file");
  stdfs::create_symlink(dir / "nowhere", dir / "tree/dangling");

  // tree, sub, own and the four links.
  EXPECT_EQ(fs::remove_all(dir / "tree"), 7u);
  // symlink_status looks at the entry itself. A plain exists would follow a leftover dangling link
  // and wrongly report it gone.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "tree")));
  EXPECT_EQ(zktest::slurp(dir / "outside/keep"), "precious");
  EXPECT_EQ(zktest::slurp(outside_file), "also precious");

  // A link given as the root is removed itself, not its target's contents.
  stdfs::create_directory_symlink(dir / "outside", dir / "root_link");
  EXPECT_EQ(fs::remove_all(dir / "root_link"), 1u);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "root_link")));
  EXPECT_EQ(zktest::slurp(dir / "outside/keep"), "precious");
}

// Entries that are neither files, links nor directories are left alone, and
// so is the directory that holds them.
TEST_F(FilesystemTest, RemoveAllLeavesSpecialFiles) {
  stdfs::create_directory(dir / "d");
  dir.makeFile("d/f");
  ASSERT_EQ(::mkfifo((dir / "d/fifo").c_str(), 0600), 0);
  // Only "f" counts. The directory still holds the fifo, so it stays and is not counted either.
  EXPECT_EQ(fs::remove_all(dir / "d"), 1u);
  EXPECT_TRUE(stdfs::exists(dir / "d/fifo"));
  EXPECT_FALSE(stdfs::exists(dir / "d/f"));
}

TEST_F(FilesystemTest, DirectoryIteration) {
  // An empty directory, a missing one and a plain file all give the end iterator, so a range-for
  // over them simply runs zero times. The first case also shows that "." and ".." are not
  // reported.
  EXPECT_TRUE(fs::directory_iterator(dir.path()) == fs::directory_iterator());
  EXPECT_TRUE(fs::directory_iterator(dir / "missing") == fs::directory_iterator());
  const fs::path file = dir.makeFile("plain");
  EXPECT_TRUE(fs::directory_iterator(file) == fs::directory_iterator());

  stdfs::create_directory(dir / "sub");
  dir.makeFile("other");
  // Directory order is unspecified, so the names are gathered in a set before they are compared.
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    names.insert(name);
    EXPECT_EQ(entry.path(), fs::path(dir.path()) / name);
    EXPECT_EQ(entry.is_directory(), name == "sub");
    EXPECT_EQ(entry.is_regular_file(), name != "sub");
  }
  EXPECT_EQ(names, (std::set<std::string>{"plain", "sub", "other"}));

  // A directory given with a trailing "/" joins without doubling it.
  fs::directory_iterator with_slash(dir.path() + "/");
  // Guards the dereference below, which needs an iterator that is not at the end.
  ASSERT_FALSE(with_slash == fs::directory_iterator());
  EXPECT_EQ(with_slash->path().parent_path().string(), dir.path());
}

TEST_F(FilesystemTest, IteratorCopiesShareOnePosition) {
  dir.makeFile("one");
  dir.makeFile("two");
  fs::directory_iterator a(dir.path());
  fs::directory_iterator b = a;
  ASSERT_TRUE(a == b);
  // Kept by value, so it can be compared after the step below has moved both iterators.
  const fs::path first = a->path();
  ++a;
  EXPECT_TRUE(a == b);
  // Only `a` was advanced, yet `b` shows the second entry. With two files, the step through `b`
  // then brings both to the end.
  EXPECT_NE(b->path(), first);
  ++b;
  EXPECT_TRUE(a == fs::directory_iterator());
  EXPECT_TRUE(b == fs::directory_iterator());
  ++a;  // advancing at the end stays at the end
  EXPECT_TRUE(a == fs::directory_iterator());
}

}  // namespace
