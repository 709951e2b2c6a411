// Reading .npy files: valid files of several shapes load; every malformed or
// unsupported file ends the process with status 2 without reading past what
// the file holds. Each read runs in a child process, since failure exits.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kestrel/free_functions.h"
#include "kestrel_test_util.h"
#include "subprocess.h"

namespace {

using namespace kt;

// Runs in the child: loads the file named by the environment and prints
// its shape and elements.
TEST(NpyChildTest, Load) {
  // The parent tests set this variable when they start the binary again. In an ordinary run it is
  // unset and the test skips itself.
  const char* path = std::getenv("KESTREL_NPY_PATH");
  if (path == nullptr) GTEST_SKIP() << "runs in a child process";
  const Tensor t = loadNpy(path);
  ASSERT_TRUE(t.defined());
  std::ostringstream out;
  out << "LOADED " << scalarTypeName(t.dtype()) << " " << shapeToString(t.sizes()) << " :";
  // Each element is preceded by a blank, so a tensor without elements prints a line that ends
  // right after the colon, as the rows for size 0 expect.
  for (float v : values<float>(t)) out << " " << v;
  std::printf("%s\n", out.str().c_str());
}

// The path of the running test binary, which loadPath starts again as the child. readlink does not
// end its result with a null, so one byte of the buffer is kept back for it.
std::string selfPath() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return {};
  self[n] = '\0';
  return self;
}

// The line the child printed, or empty.
std::string loadedLine(const std::string& out) {
  // The child's output also holds the lines of the test framework, so the marker is searched for
  // and the text is cut at the next newline. If there is no newline, substr stops at the end of
  // the output.
  const size_t at = out.find("LOADED ");
  if (at == std::string::npos) return {};
  return out.substr(at, out.find('\n', at) - at);
}

// The header length as two bytes, low byte first: 255 becomes ff 00 and 118 becomes 76 00. Values
// above 65535 do not fit.
std::string little16(size_t v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }

// Copies the floats in the byte order of the host, which matches '<f4' on a little-endian machine.
std::string floats(const std::vector<float>& v) {
  std::string bytes(v.size() * 4, '\0');
  std::memcpy(bytes.data(), v.data(), bytes.size());
  return bytes;
}

// A version 1.0 file as the writer makes it: the header padded with blanks
// and ended by a newline so the data start at a multiple of 64.
std::string npyFile(const std::string& dict, const std::string& data) {
  // The 10 in the loop below counts the bytes before the header: 6 of magic, 2 of version and 2 of
  // length. The 1 is the newline added after the loop, which the stored length includes.
  std::string header = dict;
  while ((10 + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  // The explicit count of 8 keeps the zero byte of the version. Without it the string would end
  // after \x01 and the length field would move one byte forward.
  return std::string("\x93NUMPY\x01\x00", 8) + little16(header.size()) + header + data;
}

// The arguments are pasted in as they are, so descr must bring its own quotes, and a row can pass
// a shape that is not a valid tuple.
std::string dictFor(const std::string& shape, const std::string& descr = "'<f4'",
                    const std::string& order = "False") {
  return "{'descr': " + descr + ", 'fortran_order': " + order + ", 'shape': " + shape + ", }";
}

// Gives each test its own directory and runs every load in a child process. rmdir removes only an
// empty directory, so whatever a test creates there must be listed in files_ or removed by the
// test itself.
class NpyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/kestrel_npy_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const std::string& f : files_) std::remove(f.c_str());
    ::rmdir(dir_.c_str());
  }

  // The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
  // before the child opens it. Using a name again truncates the old file; the path is then listed
  // twice, and the second removal in TearDown fails without effect.
  zktest::ProcessResult load(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    files_.push_back(path);
    std::ofstream(path, std::ios::binary) << bytes;
    return loadPath(path);
  }

  // Starts this binary with only the child test selected and passes the path through the
  // environment. It creates nothing, so it also serves for missing files, pipes and devices.
  zktest::ProcessResult loadPath(const std::string& path) {
    return zktest::runProcess({selfPath(), "--gtest_filter=NpyChildTest.Load"}, {{"KESTREL_NPY_PATH", path}});
  }

  std::string dir_;
  std::vector<std::string> files_;
};

// A load passes when the child exits with 0 and prints exactly the expected type, shape and
// elements.
TEST_F(NpyTest, ValidFilesLoad) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string line;
  };
  const Row rows[] = {
      {"one dim", npyFile(dictFor("(5,)"), floats({1, 2, 3, 4, 5})), "LOADED float32 [5] : 1 2 3 4 5"},
      {"two dims", npyFile(dictFor("(2, 3)"), floats({1, 2, 3, 4, 5, 6.5f})),
       "LOADED float32 [2, 3] : 1 2 3 4 5 6.5"},
      {"three dims", npyFile(dictFor("(2, 1, 2)"), floats({-1, 0, 1, 2})), "LOADED float32 [2, 1, 2] : -1 0 1 2"},
      {"0-dim", npyFile(dictFor("()"), floats({7})), "LOADED float32 [] : 7"},
      {"no elements", npyFile(dictFor("(0,)"), ""), "LOADED float32 [0] :"},
      {"no elements among others", npyFile(dictFor("(3, 0)"), ""), "LOADED float32 [3, 0] :"},
      {"bytes after the data are left", npyFile(dictFor("(1,)"), floats({2, 9})), "LOADED float32 [1] : 2"},
      {"keys in another order",
       npyFile("{'shape': (2,), 'fortran_order': False, 'descr': '<f4'}", floats({3, 4})),
       "LOADED float32 [2] : 3 4"},
      {"a header of 255 bytes", [] {
         // 254 characters and the newline make 255, the longest header accepted. The data then
         // start at byte 265, which is not a multiple of 64, so the row also shows that the loader
         // does not depend on the padding.
         std::string dict = dictFor("(1,)");
         dict += std::string(254 - dict.size(), ' ');
         return std::string("\x93NUMPY\x01\x00", 8) + little16(255) + dict + "\n" + floats({8});
       }(), "LOADED float32 [1] : 8"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto result = load("valid.npy", r.bytes);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(loadedLine(result.out), r.line) << result.out;
  }
}

// Each bad file must end the child with status 2, print no loaded line and log the reason of its
// row, so that a file refused for the wrong cause does not pass.
TEST_F(NpyTest, MalformedFilesEndTheProcessWithStatusTwo) {
  const std::string good = npyFile(dictFor("(2, 3)"), floats({1, 2, 3, 4, 5, 6}));
  struct Row {
    const char* name;
    std::string bytes;
    std::string reason;  // part of the logged message
  };
  // The size rows reach different limits. 4611686018427387904 is 2^62: times 4 elements the count
  // is 2^64, and alone the count fits but its 4-byte floats need 2^64 bytes. 1000000000000 floats
  // need 4 * 10^12 bytes, which fits in 64 bits, so that row must fail on the 8 bytes the file
  // really holds.
  const Row rows[] = {
      {"empty file", "", "too short"},
      {"wrong magic", "\x93NUMPZ" + good.substr(6), "not a .npy file"},
      {"float64 elements", npyFile(dictFor("(2,)", "'<f8'"), floats({1, 2, 3, 4})), "float32"},
      {"big-endian float32", npyFile(dictFor("(2,)", "'>f4'"), floats({1, 2})), "float32"},
      {"int32 elements", npyFile(dictFor("(2,)", "'<i4'"), floats({1, 2})), "float32"},
      {"no element type", npyFile("{'fortran_order': False, 'shape': (2,), }", floats({1, 2})), "float32"},
      {"Fortran order", npyFile(dictFor("(2, 3)", "'<f4'", "True"), floats({1, 2, 3, 4, 5, 6})), "row-major"},
      {"header longer than 255 bytes", [] {
         // The 300 blanks alone pass the limit of 255, while the length still fits the two bytes
         // of the field.
         std::string dict = dictFor("(1,)") + std::string(300, ' ') + "\n";
         return std::string("\x93NUMPY\x01\x00", 8) + little16(dict.size()) + dict + floats({1});
       }(), "longer than 255"},
      {"version 2 with a 4-byte length", [] {
         // Version 2 stores the length in 4 bytes, so the prefix is 12 bytes long and not 10. The
         // two zero bytes after little16 are the upper half of that length.
         std::string dict = dictFor("(1,)");
         while ((12 + dict.size() + 1) % 64 != 0) dict += ' ';
         dict += '\n';
         return std::string("\x93NUMPY\x02\x00", 8) + little16(dict.size()) + std::string(2, '\0') + dict +
                floats({1});
       }(), ""},
      {"header cut short", good.substr(0, 40), "header is cut short"},
      {"data cut short", good.substr(0, good.size() - 1), "data are cut short"},
      {"no data at all", npyFile(dictFor("(4,)"), ""), "data are cut short"},
      {"no shape", npyFile("{'descr': '<f4', 'fortran_order': False, }", floats({1})), "no valid shape"},
      {"negative size", npyFile(dictFor("(-5,)"), floats({1, 2, 3, 4, 5})), "no valid shape"},
      {"size that is not a number", npyFile(dictFor("(2x,)"), floats({1, 2})), "no valid shape"},
      {"size past 64 bits", npyFile(dictFor("(99999999999999999999,)"), floats({1})), "no valid shape"},
      {"count past 64 bits", npyFile(dictFor("(4611686018427387904, 4)"), floats({1})), "too large"},
      {"huge count the file cannot hold", npyFile(dictFor("(1000000000000,)"), floats({1, 2})),
       "data are cut short"},
      {"bytes past 64 bits", npyFile(dictFor("(4611686018427387904,)"), floats({1})), "too large"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto result = load("bad.npy", r.bytes);
    EXPECT_EQ(result.exit_code, 2) << result.out << result.err;
    EXPECT_EQ(loadedLine(result.out), "");
    // The logger may write to either stream.
    const std::string printed = result.out + result.err;
    EXPECT_NE(printed.find("loadNpy: Cannot read"), std::string::npos) << printed;
    EXPECT_NE(printed.find(r.reason), std::string::npos) << printed;
  }
  // Goes through loadPath because load would create the file.
  const auto missing = loadPath(dir_ + "/missing.npy");
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE((missing.out + missing.err).find("cannot be opened"), std::string::npos) << missing.err;
}

// Only regular files are read: a pipe nobody writes to would block the
// open for ever, a directory has no bytes to give.
TEST_F(NpyTest, AnythingButARegularFileIsNotOpened) {
  const std::string fifo = dir_ + "/pipe.npy";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  files_.push_back(fifo);
  const std::string directory = dir_ + "/folder.npy";
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  // /dev/zero can be opened and never ends, so its refusal has to come from the kind of file and
  // not from a failed open or a short read.
  for (const std::string& path : {fifo, directory, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    const auto result = loadPath(path);
    EXPECT_EQ(result.exit_code, 2) << result.out << result.err;
    EXPECT_NE((result.out + result.err).find("cannot be opened"), std::string::npos) << result.out << result.err;
  }
  ::rmdir(directory.c_str());
}

// Wherever the file is cut, the child must exit with 2; a crash or a partly filled tensor would
// give another status.
TEST_F(NpyTest, EveryTruncationOfAValidFileFails) {
  const std::string good = npyFile(dictFor("(3,)"), floats({1, 2, 3}));
  ASSERT_EQ(good.size(), 140u);  // 10 bytes of prefix, 118 of header, 12 of data
  // Cuts inside the magic, the length, the header and the data.
  for (size_t n : {0, 6, 9, 20, 100, 127, 128, 134, 139}) {
    // With 127 bytes only the newline of the header is missing, with 128 the header is whole and
    // there are no data, and with 139 the last float lacks one byte.
    SCOPED_TRACE(n);
    const auto result = load("cut.npy", good.substr(0, n));
    EXPECT_EQ(result.exit_code, 2) << result.out << result.err;
  }
}

}  // namespace
