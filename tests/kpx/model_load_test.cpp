/*
 * Checks how loading a KPX file fails and what a load leaves on disk. The first tests pass paths
 * and hand-built bytes to Model::load through loadFile, which gathers the result, the stderr text
 * and the logged errors, because some refusals are printed and others are logged. The later tests
 * give Model::loadWith a reader of their own that extracts payloads and then fails or succeeds.
 * Those readers record the model's directory in the global seenDirectory, which the tests read
 * after the load returns.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "kpx/loader.h"
#include "kpx/model.h"
#include "kpx_bytes.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

using namespace kpx;
using kpxtest::Bytes;
using spdlog::level::err;

// Both message channels are kept side by side, so a test can require a message in one and silence
// in the other.
struct Outcome {
  bool loaded;
  std::string stderrText;
  std::vector<std::string> errors;
};

// The model is local, so it is destroyed before the caller looks at the result or at the
// directories left on disk.
Outcome loadFile(const std::string& path, bool inPlace = true) {
  Model model;
  zktest::LogCapture log;
  ::testing::internal::CaptureStderr();
  const bool loaded = model.load(path, inPlace);
  // The braces are evaluated from left to right, and GetCapturedStderr also ends the capture, so
  // it must run exactly once for each CaptureStderr.
  return {loaded, ::testing::internal::GetCapturedStderr(), log.messages(err)};
}

TEST(KpxModelLoad, PathsThatAreNoModelFileAreLoggedNotPrinted) {
  kpxtest::TempDir dir;
  // A socket exists and is no directory, yet cannot be opened as a file.
  const std::string socketPath = dir.file("sock");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a short fixed array. snprintf cuts a longer path and still terminates it, but the
  // socket would then be bound under another name and its case would meet a missing file.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  // Binding creates the socket's entry in the file system; no listener is needed for the path to
  // exist.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  // A pipe must be refused at once, not waited on.
  const std::string fifoPath = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifoPath.c_str(), 0600), 0);

  const std::pair<std::string, std::string> cases[] = {
      {fifoPath, "Unable to load; Cannot open a file: '" + fifoPath + "'"},
      {"/dev/null", "Unable to load; Cannot open a file: '/dev/null'"},
      {dir.file("missing.kpx"), "Unable to load; No such file exists:'" + dir.file("missing.kpx") + "'"},
      {dir.path(), "Unable to load; Is a directory: '" + dir.path() + "'"},
      {socketPath, "Unable to load; Cannot open a file: '" + socketPath + "'"},
  };
  for (const auto& [path, message] : cases) {
    const Outcome outcome = loadFile(path);
    EXPECT_FALSE(outcome.loaded) << path;
    // The whole list is compared, so a second error for the same path would fail too.
    EXPECT_EQ(outcome.errors, std::vector<std::string>{message});
    EXPECT_EQ(outcome.stderrText, "") << path;
  }
  ::close(fd);
}

TEST(KpxModelLoad, BadMagicAndVersionWordsArePrintedNotLogged) {
  const std::string badMagic =
      "Unable to load; Invalid magic value detected. The KPX file may be broken or corrupeted.\n";
  const std::string badVersion =
      "Unable to load; Invalid format version detected. The KPX file may be broken or corrupeted.\n";
  const auto noMatch = [](int major) {
    return "Unable to load; No matching KPX version! (detected: KPXv" + std::to_string(major) + ")\n";
  };
  struct Case {
    std::vector<uint8_t> bytes;
    std::string expected;
  };
  // Three kinds of refusal, checked in this order: too few bytes or a wrong magic, version words
  // that count as invalid, and well-formed versions without a match. The last kind reports the
  // upper 16 bits, so 0x20003 gives 2 and 0xffff0000 gives 65535, not a negative number.
  const Case cases[] = {
      {{}, badMagic},
      {Bytes().tag(".KPX").raw({0, 0, 3}).data(), badMagic},  // 7 bytes, even with the magic
      {Bytes().tag("KPX.").word(0x30000).zeros(12).data(), badMagic},
      {Bytes().headerShort(0x7fffffff, 1, 0).data(), badVersion},
      {Bytes().headerShort(0x6fff0000, 1, 0).data(), badVersion},
      {Bytes().headerShort(0x20003, 1, 0).data(), noMatch(2)},
      {Bytes().headerShort(0x30001, 1, 0).data(), noMatch(3)},
      {Bytes().headerShort(0x80000, 1, 0).data(), noMatch(8)},
      {Bytes().headerShort(0xffff0000, 1, 0).data(), noMatch(65535)},
  };
  kpxtest::TempDir dir;
  for (const Case& c : cases) {
    kpxtest::writeFile(dir.file("m.kpx"), c.bytes);
    const Outcome outcome = loadFile(dir.file("m.kpx"));
    EXPECT_FALSE(outcome.loaded);
    EXPECT_EQ(outcome.stderrText, c.expected);
    EXPECT_TRUE(outcome.errors.empty());
  }
}

TEST(KpxModelLoad, FormatsWithoutAReaderInThisBuildAreRefusedAsUnmatched) {
  kpxtest::TempDir dir;
  for (uint32_t version : {0x70002u, 0x90000u}) {
    Bytes file;
    file.headerShort(version, 1, 0x80500).sealChecksum(16);
    kpxtest::writeFile(dir.file("m.kpx"), file.data());
    // Directories that exist already are noted first, so the loop below objects just to those that
    // this load added.
    const auto before = kpxtest::extractionDirs();
    const Outcome outcome = loadFile(dir.file("m.kpx"), false);
    EXPECT_FALSE(outcome.loaded);
    EXPECT_EQ(outcome.stderrText,
              "Unable to load; No matching KPX version! (detected: KPXv" + std::to_string(version >> 16) + ")\n");
    for (const std::string& made : kpxtest::extractionDirs()) {
      EXPECT_TRUE(before.count(made)) << "a refused file must not leave " << made << " behind";
    }
  }
}

// Readers standing in for a version reader: extract a payload, then fail.
std::string seenDirectory;
// Writes one payload and then fails on the next. With the 8-byte file of the test, the first read
// takes bytes 0 to 3 and the second asks for 1000 bytes with 4 left, so the failure comes when a
// file is already extracted.
bool extractThenFail(const std::string& path, Model& model, bool inPlace) {
  seenDirectory = model.getDirectory();
  Loader loader(path);
  SectionBinary first, second;
  first.payloadSize = second.payloadSize = 4;
  first.inPlace = second.inPlace = inPlace;
  std::vector<uint8_t> buffer(0x200000);
  if (!readSectionBinaryPayload(first, loader, 0, 0, path, model, buffer)) return false;
  // The second payload runs past the end of the file.
  second.payloadSize = 1000;
  return readSectionBinaryPayload(second, loader, 0, 1, path, model, buffer);
}

bool extractAndSucceed(const std::string& path, Model& model, bool inPlace) {
  seenDirectory = model.getDirectory();
  Loader loader(path);
  SectionBinary section;
  section.payloadSize = 4;
  section.inPlace = inPlace;
  std::vector<uint8_t> buffer(0x200000);
  if (!readSectionBinaryPayload(section, loader, 0, 0, path, model, buffer)) return false;
  // Handing the section to the model lets the test read back the payload path that was filled in
  // during extraction.
  model.setSectionBinaries({section});
  return true;
}

TEST(KpxModelLoad, AFailedExtractingLoadLeavesNoFileBehind) {
  kpxtest::TempDir dir;
  kpxtest::writeFile(dir.file("m.kpx"), Bytes().word(1).word(2).data());
  {
    // A directory the model made for itself goes at once.
    Model model;
    zktest::LogCapture log;
    EXPECT_FALSE(model.loadWith(dir.file("m.kpx"), false, extractThenFail));
    // rfind with position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(seenDirectory.rfind("/tmp/kpx_", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(seenDirectory));
    EXPECT_TRUE(model.getDirectory().empty());
  }
  {
    // In a directory given by the caller, only what the load wrote goes.
    kpxtest::TempDir out;
    kpxtest::writeFile(out.file("mine.txt"), {1});
    Model model(out.path());
    zktest::LogCapture log;
    EXPECT_FALSE(model.loadWith(dir.file("m.kpx"), false, extractThenFail));
    EXPECT_EQ(kpxtest::listDir(out.path()), std::set<std::string>{"mine.txt"});
  }
  {
    // In place nothing is written anywhere and no directory is made.
    Model model;
    zktest::LogCapture log;
    EXPECT_FALSE(model.loadWith(dir.file("m.kpx"), true, extractThenFail));
    // The earlier blocks left a directory name here, so an empty string shows that this reader ran
    // and found none set.
    EXPECT_TRUE(seenDirectory.empty());
  }
  EXPECT_EQ(kpxtest::listDir(dir.path()), std::set<std::string>{"m.kpx"});
}

TEST(KpxModelLoad, ASuccessfulExtractingLoadKeepsItsFilesUntilTheModelGoes) {
  kpxtest::TempDir dir;
  // The word is stored with its low byte first, so the file holds the bytes 1, 2, 3, 4.
  kpxtest::writeFile(dir.file("m.kpx"), Bytes().word(0x04030201).data());
  std::string payloadPath;
  {
    Model model;
    ASSERT_TRUE(model.loadWith(dir.file("m.kpx"), false, extractAndSucceed));
    payloadPath = model.getSectionBinaries()[0].payloadPath;
    EXPECT_EQ(payloadPath, model.getDirectory() + "/bundle0_binary0.bin");
    EXPECT_EQ(kpxtest::readFile(payloadPath), (std::vector<uint8_t>{1, 2, 3, 4}));
    // The leftover checks of the other tests see the directories this way.
    EXPECT_EQ(kpxtest::extractionDirs().count(model.getDirectory()), 1u) << model.getDirectory();
  }
  EXPECT_FALSE(std::filesystem::exists(payloadPath));
  EXPECT_TRUE(kpxtest::extractionDirs().empty());
}

}  // namespace
