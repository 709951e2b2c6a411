/*
 * Saves models in formats 7.0 and 7.1 and judges the result either byte by byte against files from
 * the v7 byte builder or by loading it back. Tests start from a built file that is written to the
 * fixture's temporary directory and loaded in place, so payload references in the model point into
 * that file while save runs. The refusal tests alter one record or the version and expect exact
 * error messages and no output file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "kpx/model.h"
#include "kpx/record_io.h"
#include "kpx_v7_files.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

using namespace kpx;
using kpxtest::Bytes;
using spdlog::level::err;

class KpxV7Writer : public ::testing::Test {
 protected:
  std::string write(const Bytes& bytes, const std::string& name = "source.kpx") {
    kpxtest::writeFile(dir.file(name), bytes.data());
    return dir.file(name);
  }
  // Loads in place, so source.kpx has to stay on disk until the model is saved. EXPECT is used
  // because ASSERT needs a void function; after a failed load the caller still gets the model and
  // runs on.
  Model loadedPristine(uint32_t version = 0x70001) {
    Model model;
    EXPECT_TRUE(model.load(write(kpxtest::v7File(version, true)), true));
    return model;
  }
  // A range that ends past the file yields an empty vector, which then fails the caller's
  // comparison.
  std::vector<uint8_t> bytesAt(const std::string& path, uint64_t offset, uint64_t size) {
    const std::vector<uint8_t> all = kpxtest::readFile(path);
    if (offset + size > all.size()) return {};
    return {all.begin() + static_cast<long>(offset), all.begin() + static_cast<long>(offset + size)};
  }
  kpxtest::TempDir dir;
};

// What the reader drops (a repeated hash key, block start or set value,
// bits beyond a field) is not written back: the file comes out clean.
TEST_F(KpxV7Writer, AnUncleanFileIsWrittenBackClean) {
  for (uint32_t version : {0x70000u, 0x70001u}) {
    Model model;
    ASSERT_TRUE(model.load(write(kpxtest::v7File(version, false)), true));
    ASSERT_TRUE(model.save(dir.file("clean.kpx"), version));
    // A result of -1 means no difference; 20 is where the checksum sits behind the long header.
    EXPECT_EQ(kpxtest::firstDifference(kpxtest::readFile(dir.file("clean.kpx")),
                                       kpxtest::v7File(version, true).data(), 20),
              -1)
        << std::hex << version;
  }
}

TEST_F(KpxV7Writer, Version70CarriesNoExecutorWhateverTheModelHolds) {
  Model model = loadedPristine(0x70001);
  // Without an executor in the source model, its absence from the 7.0 file would prove nothing.
  ASSERT_TRUE(model.getGcExecutor().is_present);
  ASSERT_TRUE(model.save(dir.file("m.kpx"), 0x70000));
  // Apart from the version word, the 7.1 file without its "@GCX" section.
  EXPECT_EQ(kpxtest::firstDifference(kpxtest::readFile(dir.file("m.kpx")), kpxtest::v7File(0x70000, true).data(), 20),
            -1);
  Model back;
  ASSERT_TRUE(back.load(dir.file("m.kpx"), true));
  EXPECT_EQ(back.getGcExecutor(), GcExecutor{});
}

// Exceptions to an equal model after a round trip: hash values come back
// exactly eight bytes long (zero-padded or cut), and payload bytes held in
// memory come back as references into the file.
TEST_F(KpxV7Writer, AModelBuiltInMemoryReadsBack) {
  Model model = loadedPristine();
  model.setRepoCommitHashes({{"exact", "12345678"}, {"short", "ab"}, {"long", "0123456789"}, {"", ""}});
  GcExecutor gcx;
  gcx.is_present = true;
  gcx.executor = {1, 2, 3};
  gcx.abi = {4, 5, 6, 7};
  model.setGcExecutor(gcx);
  RelocationInfo info;
  // The block's start equals its key 7, as the writer refuses a block filed under another address.
  // The values after it sit at the edges: the largest 64-bit key and value, an empty address list,
  // and nibbles 0 and 15, the ends of the four-bit range.
  info.blocks[7] = {7, 8, 0};
  info.relocAddrs[0xffffffffffffffff] = {{0, 0xffffffff}, {5}, {}};
  info.values = {0, 0xffffffffffffffff};
  info.lowNibble = 0;
  info.highNibble = 15;
  // The empty record between two equal ones shows that a record without content keeps its place
  // and does not shift the next.
  model.getBundles()[0].setRelocationInfo({info, RelocationInfo{}, info});

  ASSERT_TRUE(model.save(dir.file("m.kpx"), 0x70001));
  Model back;
  ASSERT_TRUE(back.load(dir.file("m.kpx"), true));
  // The length is given explicitly because a string built from a bare literal would end at the
  // first zero: "ab" comes back as two letters and six zeros.
  const std::map<std::string, std::string> hashes = {{"exact", "12345678"},
                                                     {"short", std::string("ab\0\0\0\0\0\0", 8)},
                                                     {"long", "01234567"},
                                                     {"", std::string(8, '\0')}};
  EXPECT_EQ(back.getRepoCommitHashes(), hashes);
  EXPECT_EQ(back.getBundles()[0].getRelocationInfo(), model.getBundles()[0].getRelocationInfo());
  EXPECT_EQ(back.getBundles()[0].getInputs(), model.getBundles()[0].getInputs());
  EXPECT_EQ(back.getBundles()[0].getCacheDesignations(), model.getBundles()[0].getCacheDesignations());
  const GcExecutor& read = back.getGcExecutor();
  EXPECT_TRUE(read.is_present);
  ASSERT_EQ(read.executorSize, 3u);
  ASSERT_EQ(read.abiSize, 4u);
  EXPECT_EQ(bytesAt(read.executorPath, read.executorOffset, 3), gcx.executor);
  EXPECT_EQ(bytesAt(read.abiPath, read.abiOffset, 4), gcx.abi);

  // An executor that is not present is written as an empty section, seven
  // words long, whatever bytes the record holds.
  gcx.is_present = false;
  model.setGcExecutor(gcx);
  ASSERT_TRUE(model.save(dir.file("absent.kpx"), 0x70001));
  Model absent;
  ASSERT_TRUE(absent.load(dir.file("absent.kpx"), true));
  EXPECT_FALSE(absent.getGcExecutor().is_present);
  EXPECT_EQ(absent.getGcExecutor().executorSize, 0u);
  // The two files differ in length just by the payload, 3 executor bytes plus 4 ABI bytes, so no
  // padding is added around it.
  EXPECT_EQ(kpxtest::readFile(dir.file("m.kpx")).size() - kpxtest::readFile(dir.file("absent.kpx")).size(), 7u);
}

TEST_F(KpxV7Writer, RecordsTheReaderCouldNotTakeBackAreRefused) {
  const std::string missing = dir.file("missing.bin");
  const std::string abort = "Abort, RelocationInfo caused an error while saving.";
  const std::string abortGcx = "Abort, GC Executor caused an error while saving.";
  struct Case {
    std::string what;
    std::function<void(Model&)> change;
    std::vector<std::string> messages;
  };
  // The return type is spelled out because a deduced one would drop the reference, and the changes
  // would land in a copy.
  const auto firstInfo = [](Model& m) -> RelocationInfo& { return m.getBundles()[0].getRelocationInfo()[0]; };
  const Case cases[] = {
      {"block under another key", [&](Model& m) { firstInfo(m).blocks.at(0x1000).start = 0x1001; },
       {"Relocation block filed under 0x1000 starts at 0x1001", abort}},
      {"block type beyond five bits", [&](Model& m) { firstInfo(m).blocks.at(0x2000).type = 32; },
       {"Relocation block type 32 does not fit its five bits", abort}},
      {"low nibble beyond four bits", [&](Model& m) { firstInfo(m).lowNibble = 16; },
       {"Relocation nibbles 16 and 5 do not fit their four bits", abort}},
      {"high nibble beyond four bits", [&](Model& m) { firstInfo(m).highNibble = 0x10; },
       {"Relocation nibbles 10 and 16 do not fit their four bits", abort}},
      {"present without payload",
       [](Model& m) {
         // The sizes are zero while is_present is true, a contradiction the writer refuses; the
         // reverse, bytes without is_present, is accepted and written as an empty section.
         GcExecutor gcx;
         gcx.is_present = true;
         m.setGcExecutor(gcx);
       },
       {"GC Executor Property (is_present=true) does not match its payload (executor 0 bytes, ABI 0 bytes).",
        abortGcx}},
      {"executor file missing",
       [&](Model& m) {
         m.getGcExecutor().executorPath = missing;
         m.getGcExecutor().inPlace = false;
       },
       {"GC EXECUTOR payload does not exist : " + missing, abortGcx}},
      {"interface file missing", [&](Model& m) { m.getGcExecutor().abiPath = missing; },
       {"ABI payload does not exist : " + missing, abortGcx}},
      {"executor beyond the end of its file", [&](Model& m) { m.getGcExecutor().executorOffset = 1u << 20; },
       {"GC EXECUTOR payload does not exist : " + dir.file("source.kpx"), abortGcx}},
  };
  for (const Case& c : cases) {
    Model model = loadedPristine();
    c.change(model);
    // Capturing starts after the load, so the list holds just what save logs.
    zktest::LogCapture log;
    EXPECT_FALSE(model.save(dir.file("out.kpx"), 0x70001)) << c.what;
    EXPECT_EQ(log.messages(err), c.messages) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.kpx"))) << c.what;
  }

  // saveV7 tests the version itself, and its message prints the number in decimal: 0x60000 appears
  // as 393216 and 0x70002 as 458754.
  const Model model = loadedPristine();
  for (uint32_t version : {0x60000u, 0x70002u}) {
    zktest::LogCapture log;
    EXPECT_FALSE(saveV7(dir.file("out.kpx"), model, version));
    EXPECT_EQ(log.messages(err), std::vector<std::string>{"Unexpected format version, " + std::to_string(version)});
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.kpx")));
  }
}

}  // namespace
