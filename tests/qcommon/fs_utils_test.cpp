/*
 * Tests helpers that read, write and measure whole files, make random names and claim temp
 * directories, using real files and devices. The file helpers and the temp directory helper report
 * failure through their result (false, -1 or an empty path) and an error log, so failure tests
 * keep a log capture alive around the call and compare the message as well. Most files live in a
 * scratch directory that cleans up after itself. The temp directory tests work directly under /tmp
 * and remove what they create.
 */
#include "qcommon/fs_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "scratch_dir.h"
#include "sanitizer_build.h"

namespace {

using spdlog::level::err;

// The 62 characters allowed in a random name. The expressions below spell the same set as
// [0-9A-Za-z], so a change here must be made there too.
const std::string kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Byte i is (i * 7 + 3) mod 256: 3, 10, 17 and so on. As 7 is odd, 256 bytes in a row take every
// value once, including zero (index 219) and 255 (index 36), so stopping at a zero or mishandling
// the sign bit would show in the larger files.
std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

// The system text is the one for a missing path, so this fits only cases where the file or its
// parent directory does not exist.
std::string openFailure(const std::string& path) {
  return "Failed to open file \"" + path + "\": No such file or directory";
}

TEST(FsUtilsTest, BinaryFilesRoundTripAtEverySize) {
  zktest::ScratchDir dir;
  zktest::LogCapture logs;
  // At size 0 the vector's data pointer may be null, and the write must still succeed and leave an
  // empty file.
  for (const size_t size : {size_t{0}, size_t{1}, size_t{10}, size_t{4096}, size_t{70001}}) {
    SCOPED_TRACE(size);
    const std::string path = dir / ("f" + std::to_string(size));
    const std::vector<uint8_t> bytes = pattern(size);
    ASSERT_TRUE(qcommon::writeBinaryFile(path, bytes.data(), bytes.size()));
    EXPECT_EQ(std::filesystem::file_size(path), size);
    EXPECT_EQ(qcommon::getFileSize(path), static_cast<long>(size));

    std::vector<uint8_t> read(100, 0xee);  // longer than some files, shorter than others
    ASSERT_TRUE(qcommon::readBinaryFile(path, read));
    // The destination takes exactly the file's size: its 100 filler bytes shrink to 0 for the
    // empty file and grow to 70001 for the largest.
    EXPECT_EQ(read, bytes);
    std::vector<int8_t> signed_read;
    ASSERT_TRUE(qcommon::readBinaryFile(path, signed_read));
    EXPECT_EQ(signed_read.size(), size);
    // The cast back matters: byte 255 is read as int8_t -1, which would compare unequal to 255
    // after promotion to int.
    EXPECT_TRUE(std::equal(signed_read.begin(), signed_read.end(), bytes.begin(),
                           [](int8_t a, uint8_t b) { return static_cast<uint8_t>(a) == b; }));
  }
  EXPECT_TRUE(logs.records().empty());
}

TEST(FsUtilsTest, WriteTruncatesAnExistingFile) {
  zktest::ScratchDir dir;
  // Long enough that leftovers would show: without truncation 997 'x' characters would follow
  // "abc".
  const std::string path = dir.makeFile("f", std::string(1000, 'x'));
  ASSERT_TRUE(qcommon::writeBinaryFile(path, "abc", 3));
  EXPECT_EQ(zktest::slurp(path), "abc");
  // Shorter than the content before it, so a missing truncation here would leave "hic".
  ASSERT_TRUE(qcommon::writeTextFile(path, "hi"));
  EXPECT_EQ(zktest::slurp(path), "hi");
}

TEST(FsUtilsTest, TextFilesRoundTripUpToTheTerminatingZero) {
  zktest::ScratchDir dir;
  const std::string path = dir / "t.txt";
  ASSERT_TRUE(qcommon::writeTextFile(path, "line one\nline two\n"));
  std::string text = "previous content that is longer than the file";
  ASSERT_TRUE(qcommon::readTextFile(path, text));
  // std::string equality includes the length, so a terminating zero kept inside the string, or a
  // tail of the longer old content, would fail here.
  EXPECT_EQ(text, "line one\nline two\n");

  ASSERT_TRUE(qcommon::writeTextFile(path, ""));
  ASSERT_TRUE(qcommon::readTextFile(path, text));
  EXPECT_EQ(text, "");
}

TEST(FsUtilsTest, OpenFailuresAreLoggedWithTheSystemText) {
  zktest::ScratchDir dir;
  const std::string missing = dir / "missing";
  const std::string in_missing_dir = dir / "no_dir/file";
  std::vector<uint8_t> bytes(5, 1);
  std::string text = "kept";

  const struct {
    const char* name;
    std::string path;
    // One signature lets a single loop drive five different functions, and each lambda ignores
    // what it does not need. The result means success, which is why the size case turns its -1
    // into false.
    bool (*call)(const std::string&, std::vector<uint8_t>&, std::string&);
  } cases[] = {
      {"readBinaryFile", missing, [](const std::string& p, std::vector<uint8_t>& b, std::string&) {
         return qcommon::readBinaryFile(p, b);
       }},
      {"readTextFile", missing,
       [](const std::string& p, std::vector<uint8_t>&, std::string& t) { return qcommon::readTextFile(p, t); }},
      {"getFileSize", missing,
       [](const std::string& p, std::vector<uint8_t>&, std::string&) { return qcommon::getFileSize(p) != -1; }},
      {"writeBinaryFile", in_missing_dir, [](const std::string& p, std::vector<uint8_t>& b, std::string&) {
         return qcommon::writeBinaryFile(p, b.data(), b.size());
       }},
      {"writeTextFile", in_missing_dir,
       [](const std::string& p, std::vector<uint8_t>&, std::string&) { return qcommon::writeTextFile(p, "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps earlier messages out of the counts below.
    zktest::LogCapture logs;
    EXPECT_FALSE(c.call(c.path, bytes, text));
    EXPECT_EQ(logs.messages(err), std::vector<std::string>{openFailure(c.path)});
    // Together with the line above, this requires one error and nothing else at another level.
    EXPECT_EQ(logs.records().size(), 1u);
  }
  // A failed open leaves the destination alone.
  EXPECT_EQ(bytes, std::vector<uint8_t>(5, 1));
  EXPECT_EQ(text, "kept");
  EXPECT_FALSE(std::filesystem::exists(in_missing_dir));
}

// stdio keeps small writes in its buffer, so a full disk only shows when the
// file is closed; that must still count as a failed write.
TEST(FsUtilsTest, WriteToAFullDeviceFails) {
  // The Linux device /dev/full refuses writes with "No space left on device", which gives a full
  // disk without filling one.
  ASSERT_TRUE(std::filesystem::exists("/dev/full"));
  const std::string close_failure = "Failed to close file \"/dev/full\": No space left on device";
  // Ten bytes fit in the stdio buffer and fail only at close. 1 << 20 is 1048576 bytes, the total
  // expected in the short-write message below.
  const std::vector<uint8_t> small = pattern(10), large = pattern(1 << 20);
  {
    zktest::LogCapture logs;
    EXPECT_FALSE(qcommon::writeBinaryFile("/dev/full", small.data(), small.size()));
    EXPECT_EQ(logs.messages(err), std::vector<std::string>{close_failure});
  }
  {
    zktest::LogCapture logs;
    EXPECT_FALSE(qcommon::writeTextFile("/dev/full", "0123456789"));
    EXPECT_EQ(logs.messages(err), std::vector<std::string>{close_failure});
  }
  {
    // A large write comes up short inside fwrite already.
    zktest::LogCapture logs;
    EXPECT_FALSE(qcommon::writeBinaryFile("/dev/full", large.data(), large.size()));
    const auto messages = logs.messages(err);
    ASSERT_FALSE(messages.empty());
    // How many bytes fwrite reports depends on the C library, so any number is accepted. Only the
    // first message is checked, which leaves room for another when the file is closed.
    EXPECT_TRUE(std::regex_match(messages[0], std::regex("Failed to write binary fully, [0-9]+ != 1048576")))
        << messages[0];
  }
}

// Seeking to the end of a directory gives no size (ext4 reports a huge
// one): such paths are refused before anything is allocated.
TEST(FsUtilsTest, DirectoriesAreNotReadAsFiles) {
  zktest::ScratchDir dir;
  const std::string expected = "Failed to find the size of file \"" + dir.path() + "\": not a regular file";
  std::vector<uint8_t> bytes(3, 9);
  std::string text;
  zktest::LogCapture logs;
  EXPECT_FALSE(qcommon::readBinaryFile(dir.path(), bytes));
  EXPECT_FALSE(qcommon::readTextFile(dir.path(), text));
  EXPECT_EQ(qcommon::getFileSize(dir.path()), -1);
  // One identical message for each of the three calls above. The stream overload is called after
  // this comparison, so its logging is not pinned down.
  EXPECT_EQ(logs.messages(err), std::vector<std::string>(3, expected));
  EXPECT_EQ(bytes, std::vector<uint8_t>(3, 9));

  // On Linux a directory can be opened for reading, so a successful fopen does not prove that the
  // stream has a usable size.
  FILE* stream = std::fopen(dir.path().c_str(), "r");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(qcommon::getFileSize(stream), -1);
  std::fclose(stream);
}

// A file larger than memory fails cleanly instead of throwing out of a
// function that reports through its result. The sanitizers end the process
// on a failed allocation, and with the kernel overcommitting without limit
// the buffer would really be filled, so only a plain build under the
// default overcommit policy runs it.
TEST(FsUtilsTest, FileLargerThanMemoryFailsWithoutThrowing) {
#if defined(ZKTEST_SANITIZED)
  GTEST_SKIP() << "allocation failures end sanitized processes";
#endif
  // The kernel ends the value with a newline, so the comparison includes it.
  if (zktest::slurp("/proc/sys/vm/overcommit_memory") == "1\n") GTEST_SKIP() << "unlimited overcommit";
  zktest::ScratchDir dir;
  const std::string path = dir / "sparse";
  // The shift is done in off_t because 1 << 42 would overflow an int. The value is 4398046511104,
  // which also appears in the expected message.
  constexpr off_t kSize = off_t{1} << 42;  // 4 TiB, sparse
  {
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // Extending by truncation writes no data, so the file takes almost no disk space. The result
    // is kept so that the file is closed before a possible skip.
    const int rc = ::ftruncate(fileno(file), kSize);
    std::fclose(file);
    if (rc != 0) GTEST_SKIP() << "no sparse file of that size here";
  }
  EXPECT_EQ(qcommon::getFileSize(path), static_cast<long>(kSize));
  zktest::LogCapture logs;
  std::vector<uint8_t> bytes;
  std::string text;
  EXPECT_FALSE(qcommon::readBinaryFile(path, bytes));
  EXPECT_FALSE(qcommon::readTextFile(path, text));
  const std::string expected = "Failed to allocate " + std::to_string(kSize) + " bytes for file \"" + path + "\"";
  // One message from each reader, which shows that both the vector and the string version catch
  // the failed allocation.
  EXPECT_EQ(logs.messages(err), std::vector<std::string>(2, expected));
}

TEST(FsUtilsTest, StreamSizeLeavesTheStreamRewound) {
  zktest::ScratchDir dir;
  const std::string path = dir.makeFile("f", std::string(1234, 'a'));
  FILE* stream = std::fopen(path.c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  // Starts in the middle, so a function that left the position alone would be caught.
  ASSERT_EQ(std::fseek(stream, 500, SEEK_SET), 0);
  EXPECT_EQ(qcommon::getFileSize(stream), 1234);
  // The stream ends at the start, not back at 500. A caller that needs its old position must save
  // it first.
  EXPECT_EQ(std::ftell(stream), 0);
  std::fclose(stream);
}

TEST(FsUtilsTest, RandomNamesUseTheAlphabetAndDiffer) {
  for (const size_t length : {size_t{0}, size_t{1}, size_t{8}, size_t{200}}) {
    const std::string name = qcommon::makeRandomName(length);
    EXPECT_EQ(name.size(), length);
    // For length 0 the search finds nothing and also gives npos, so the empty name passes.
    EXPECT_EQ(name.find_first_not_of(kAlphabet), std::string::npos) << name;
  }
  // A fresh seed per call: 32 characters repeat only by a broken seed.
  EXPECT_NE(qcommon::makeRandomName(32), qcommon::makeRandomName(32));
  // Every character can come up.
  std::set<char> seen;
  // 50 names of 200 make 10000 characters, about 161 for each of the 62, so the chance of one
  // never appearing is negligible.
  for (int i = 0; i < 50; ++i)
    for (char c : qcommon::makeRandomName(200)) seen.insert(c);
  EXPECT_EQ(seen.size(), kAlphabet.size());
}

TEST(FsUtilsTest, TempDirectoryIsCreatedUnderTmp) {
  zktest::LogCapture logs;
  const std::string path = qcommon::createTempDirectory("kpx_", 8);
  // An ASSERT, so that a path of any other shape ends the test before the removal at the end can
  // touch it.
  ASSERT_TRUE(std::regex_match(path, std::regex("/tmp/kpx_[0-9A-Za-z]{8}"))) << path;
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The mode is 0775 less the process mask, so 0755 under a mask of 022.
  EXPECT_EQ(st.st_mode & 0777, 0775 & ~mask);
  EXPECT_EQ(::access(path.c_str(), W_OK), 0);
  EXPECT_TRUE(logs.records().empty());
  std::filesystem::remove(path);
}

// The name is claimed by creating it, so threads racing for the same few
// names never share one.
TEST(FsUtilsTest, ConcurrentTempDirectoriesAreDistinct) {
  // The process id keeps two runs of this test at the same time from using up each other's names
  // in /tmp.
  const std::string prefix = "zk_race_" + std::to_string(::getpid()) + "_";
  // 8 * 5 = 40 directories leave 22 names free, so collisions are very likely and a call must try
  // again when its name is taken.
  constexpr int kThreads = 8, kEach = 5;  // 40 of the 62 one-character names
  std::mutex mutex;
  std::vector<std::string> paths;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        const std::string path = qcommon::createTempDirectory(prefix, 1);
        // Taken only after the directory exists, so the creations really race and just the vector
        // is serialised.
        std::lock_guard<std::mutex> lock(mutex);
        paths.push_back(path);
      }
    });
  }
  // All threads must finish before `paths` is read below without the lock.
  for (auto& t : threads) t.join();
  std::set<std::string> unique(paths.begin(), paths.end());
  // A name given to two threads would collapse in the set and make it smaller than the vector.
  EXPECT_EQ(unique.size(), paths.size());
  // An empty path means that a call gave up, which must not happen while names are still free.
  EXPECT_EQ(unique.count(""), 0u);
  for (const auto& p : unique) {
    EXPECT_TRUE(std::filesystem::is_directory(p)) << p;
    std::filesystem::remove(p);
  }
}

TEST(FsUtilsTest, TempDirectoryFailuresGiveAnEmptyPath) {
  const std::string pid = std::to_string(::getpid());
  {
    // Every candidate is taken: a random part of length 0 leaves one name.
    const std::string taken = "/tmp/zk_taken_" + pid;
    // create_directory returns false if the directory was already there, so this also ensures that
    // the test owns what it later removes.
    ASSERT_TRUE(std::filesystem::create_directory(taken));
    zktest::LogCapture logs;
    // With no random part every attempt asks for the same taken name. Running out of attempts
    // gives a general message without a path, unlike the failure below.
    EXPECT_EQ(qcommon::createTempDirectory("zk_taken_" + pid, 0), "");
    EXPECT_EQ(logs.messages(err), std::vector<std::string>{"Failed to create a temp directory."});
    std::filesystem::remove(taken);
  }
  {
    // Creation fails for another reason: the parent is missing. One
    // attempt is enough to know, and no directory is claimed to exist.
    zktest::LogCapture logs;
    // The slash in the prefix places the candidate inside a directory that does not exist.
    EXPECT_EQ(qcommon::createTempDirectory("zk_missing_" + pid + "/x", 4), "");
    const auto messages = logs.messages(err);
    // A single message shows that this error is not retried and is not followed by the general
    // one.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(std::regex_match(messages[0], std::regex("Failed to create a temp directory \"/tmp/zk_missing_" + pid +
                                                         "/x[0-9A-Za-z]{4}\": No such file or directory")))
        << messages[0];
  }
}

}  // namespace
