/*
 * Checks what versions 7.0 and 7.1 add around the version 6 body: repository hashes, the executor
 * section of 7.1 and relocation records. Files are built byte by byte and loaded either in place,
 * where the model only notes path, offset and size of a payload, or extracting, where payloads
 * become files of their own. Many tests run both ways, because a failed extracting load must also
 * remove what it has already written. Damaged files are sealed again after the change, so that
 * they fail for the intended reason and not for their checksum.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "kpx/model.h"
#include "kpx/record_io.h"
#include "kpx_v7_files.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

using namespace kpx;
using kpxtest::Bytes;
using spdlog::level::err;

class KpxV7 : public ::testing::Test {
 protected:
  std::string write(const Bytes& bytes, const std::string& name = "m.kpx") {
    kpxtest::writeFile(dir.file(name), bytes.data());
    return dir.file(name);
  }
  // Sources go to dir and extracted payloads to out. Keeping them apart lets a test demand that
  // out is empty while the source file still exists.
  kpxtest::TempDir dir;
  kpxtest::TempDir out;
};

TEST_F(KpxV7, ReadsHashesExecutorAndRelocationAroundTheVersion6Body) {
  const Bytes file = kpxtest::v7File();
  Model model;
  zktest::LogCapture log;
  ASSERT_TRUE(model.load(write(file), true));
  EXPECT_EQ(log.count(err), 0u);
  EXPECT_EQ(model.getFormatVersion(), 0x70001u);
  EXPECT_EQ(model.getHeaderWord(), 0xabcd1234u);

  // The first entry of a key wins; zero bytes stay in the value.
  const std::map<std::string, std::string> hashes = {{"compiler", "1a2b3c4d"},
                                                     {"runtime", std::string("r\0t\0\0\0\0\x09", 8)}};
  // The expected value is built with an explicit length of 8, since a plain literal would end at
  // its first zero byte.
  EXPECT_EQ(model.getRepoCommitHashes(), hashes);
  ASSERT_EQ(model.getMetadata().size(), 2u);

  const GcExecutor& gcx = model.getGcExecutor();
  EXPECT_TRUE(gcx.is_present);
  EXPECT_TRUE(gcx.inPlace);
  EXPECT_TRUE(gcx.executor.empty());
  EXPECT_TRUE(gcx.abi.empty());
  // The path is made absolute, so the reference still holds after a change of the working
  // directory.
  EXPECT_EQ(gcx.executorPath, std::filesystem::absolute(dir.file("m.kpx")).string());
  EXPECT_EQ(gcx.abiPath, gcx.executorPath);
  EXPECT_EQ(gcx.executorSize, 16u);
  EXPECT_EQ(gcx.abiSize, 5u);
  // The builder marks the position just before it appends the payload, so offsets are compared
  // with the real layout instead of fixed numbers.
  EXPECT_EQ(gcx.executorOffset, file.at("executor bytes"));
  EXPECT_EQ(gcx.abiOffset, file.at("abi bytes"));

  // The version 6 body is read as version 6 reads it.
  const Bundle& bundle = model.getBundles().at(0);
  EXPECT_EQ(bundle.getInputs().at(0).maxBatchDataSize, 4096u);
  EXPECT_EQ(bundle.getInputs()[0].seqLenIndex, (std::array<int32_t, 3>{-1, 0, -1}));
  EXPECT_EQ(bundle.getInputs()[0].zeroPoints, (std::vector<int8_t>{1, -1, 3}));
  EXPECT_EQ(bundle.getOutputs().at(0).seqLenIndex, (std::array<int32_t, 3>{0, -1, -1}));
  ASSERT_EQ(bundle.getSequenceLengths().size(), 2u);
  EXPECT_EQ(bundle.getSequenceLengths()[0].maxCacheBatchSize, 8u);
  EXPECT_EQ(bundle.getSequenceLengths()[0].rmemsSeqLen, (std::vector<uint32_t>{3, 4}));
  ASSERT_EQ(bundle.getRmemIds().size(), 2u);
  EXPECT_EQ(bundle.getRmemIds()[1].bias, -3.0f);
  ASSERT_EQ(bundle.getCacheDesignations().size(), 2u);
  EXPECT_EQ(bundle.getCacheDesignations()[0].type, CacheType::FixedTailCache);
  EXPECT_EQ(bundle.getCacheDesignations()[0].batches.at(1).index, 7u);

  ASSERT_EQ(bundle.getRelocationInfo().size(), 2u);
  const RelocationInfo& info = bundle.getRelocationInfo()[0];
  // Type 0x3f keeps five bits; the repeated start 0x1000 is dropped.
  const std::map<uint64_t, RelocationBlock> blocks = {{0x1000, {0x1000, 0x100, 31}}, {0x2000, {0x2000, 0x20, 2}}};
  // 0x3f & 0x1f is 31. The dropped repeat carried the size 0x999, so the size 0x100 shows that the
  // first block was kept.
  EXPECT_EQ(info.blocks, blocks);
  const std::map<uint64_t, RelocAddrSets> addresses = {{0x10, {{1, 2}, {}, {7}}}, {0x20, {{}, {3}, {}}}};
  // The file lists 7 twice in the third set of address 0x10, and it is read as one entry.
  EXPECT_EQ(info.relocAddrs, addresses);
  // Values stay in file order, with the larger one first, and are not sorted.
  EXPECT_EQ(info.values, (std::vector<uint64_t>{0xdeadbeefcafebabe, 1}));
  // The word is 0xf5a: the lowest four bits give 10, the next four give 5 and the rest is dropped.
  EXPECT_EQ(info.lowNibble, 10u);
  EXPECT_EQ(info.highNibble, 5u);
  EXPECT_EQ(bundle.getRelocationInfo()[1], (RelocationInfo{{}, {}, {}, 15, 15}));
}

TEST_F(KpxV7, Version70HasNoExecutorSection) {
  Model model;
  zktest::LogCapture log;
  ASSERT_TRUE(model.load(write(kpxtest::v7File(0x70000)), false));
  EXPECT_EQ(log.count(err), 0u);
  EXPECT_EQ(model.getFormatVersion(), 0x70000u);
  EXPECT_EQ(model.getGcExecutor(), GcExecutor{});
  EXPECT_EQ(model.getRepoCommitHashes().size(), 2u);
  EXPECT_EQ(model.getBundles().at(0).getRelocationInfo().size(), 2u);

  // The "@BDY" tag follows the model metadata directly.
  const Bytes file = kpxtest::v7File(0x70000);
  EXPECT_EQ(file.marks().count("@GCX"), 0u);
  // The mark stands at the start of the one-word metadata boundary, so the next tag begins 4 bytes
  // later.
  EXPECT_EQ(file.at("@BDY"), file.at("Metadata") + 4);
}

TEST_F(KpxV7, AnExtractingLoadWritesEachExecutorPayloadToItsOwnFile) {
  Model model(out.path());
  ASSERT_TRUE(model.load(write(kpxtest::v7File()), false));
  const GcExecutor& gcx = model.getGcExecutor();
  EXPECT_FALSE(gcx.inPlace);
  EXPECT_EQ(gcx.executorPath, out.file("gc_executor.bin"));
  EXPECT_EQ(gcx.abiPath, out.file("abi.bin"));
  // Each payload has a file to itself, so both offsets are zero instead of positions in the model
  // file.
  EXPECT_EQ(gcx.executorOffset, 0u);
  EXPECT_EQ(gcx.abiOffset, 0u);
  EXPECT_EQ(kpxtest::readFile(gcx.executorPath), kpxtest::kExecutor);
  EXPECT_EQ(kpxtest::readFile(gcx.abiPath), kpxtest::kAbi);
}

TEST_F(KpxV7, WithoutAnExtractionDirectoryNothingIsWrittenBesideTheCaller) {
  // Called directly, an extracting read has no directory of its own; the
  // payload must not land in the working directory under its bare name.
  Bytes file;
  // No hashes, no metadata and no bundles: the executor section holds the only payloads, so
  // nothing else could cause a failed write.
  file.headerLong(0x70001, 2, 0, 0).word(0).tag("@MMA").word(0).boundary();
  kpxtest::gcxSection(file, {});
  file.tag("@BDY").word(0).sealChecksum(20);
  const std::string path = write(file);
  const auto cwd = std::filesystem::current_path();
  // Makes the empty out directory the working directory, so that a payload written under its bare
  // name would be found by the listing below.
  std::filesystem::current_path(out.path());
  Model model;
  zktest::LogCapture log;
  const bool loaded = loadV7(path, model, false);
  // The working directory belongs to the whole process. It is restored before the first check, so
  // that a failing assertion cannot leave it changed for other tests.
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(loaded);
  EXPECT_EQ(log.messages(err), std::vector<std::string>{"Failed to write GC Executor file (gc_executor.bin)"});
  EXPECT_TRUE(kpxtest::listDir(out.path()).empty());

  // In place the same file loads, with no bundles.
  Model inPlace;
  ASSERT_TRUE(loadV7(path, inPlace, true));
  EXPECT_TRUE(inPlace.getBundles().empty());
  EXPECT_EQ(inPlace.getGcExecutor().executorSize, 16u);
}

TEST_F(KpxV7, ThePresenceFlagMustAgreeWithThePayloadSizes) {
  const std::vector<uint8_t> none;
  // An empty message means that the load must succeed. Bit 0 of the flags has to be set exactly
  // when at least one of the two payloads has bytes, so 0xff with only an ABI passes and 0 with
  // only an ABI fails.
  struct Case {
    uint32_t flags;
    std::vector<uint8_t> executor;
    std::vector<uint8_t> abi;
    bool present;  // as read, when the load succeeds
    std::string message;
  };
  const Case cases[] = {
      {0, none, none, false, ""},
      {2, none, none, false, ""},  // only bit 0 counts
      {1, kpxtest::kExecutor, none, true, ""},
      {0xff, none, kpxtest::kAbi, true, ""},
      {1, none, none, false,
       "GC Executor Property (is_present=true) does not match its payload (executor 0 bytes, ABI 0 bytes)."},
      {0, kpxtest::kExecutor, none, false,
       "GC Executor Property (is_present=false) does not match its payload (executor 16 bytes, ABI 0 bytes)."},
      {0, none, kpxtest::kAbi, false,
       "GC Executor Property (is_present=false) does not match its payload (executor 0 bytes, ABI 5 bytes)."},
  };
  for (const Case& c : cases) {
    const Bytes file = kpxtest::v7File(0x70001, false, {c.flags, c.executor, c.abi});
    // An empty section is seven words.
    if (c.executor.empty() && c.abi.empty()) {
      // Tag, flags, two sizes, two sums and the boundary make 7 words of 4 bytes, or 28.
      EXPECT_EQ(file.at("@BDY") - file.at("@GCX"), 28u);
    }
    for (bool inPlace : {true, false}) {
      Model model(out.path());
      zktest::LogCapture log;
      const bool loaded = model.load(write(file), inPlace);
      EXPECT_EQ(loaded, c.message.empty()) << c.flags << " " << c.message;
      if (loaded) {
        EXPECT_EQ(log.count(err), 0u);
        EXPECT_EQ(model.getGcExecutor().is_present, c.present);
        EXPECT_EQ(model.getGcExecutor().executorSize, c.executor.size());
        EXPECT_EQ(model.getGcExecutor().abiSize, c.abi.size());
        // An absent payload leaves its reference empty.
        if (c.executor.empty()) {
          EXPECT_EQ(model.getGcExecutor().executorPath, "");
        }
      } else {
        EXPECT_EQ(log.messages(err), std::vector<std::string>{c.message});
        // Payloads written before the test are taken away with the failure.
        EXPECT_TRUE(kpxtest::listDir(out.path()).empty());
      }
      std::error_code ignored;
      // Clears what a successful extraction left, so that the next round's check for an empty
      // directory sees only its own files. The overload with an error code does not throw.
      for (const std::string& name : kpxtest::listDir(out.path())) std::filesystem::remove(out.file(name), ignored);
    }
  }
}

TEST_F(KpxV7, CountsTheFileCannotHoldFailWithoutAllocating) {
  // Each count is set to the largest word; the rest of the file cannot hold
  // that many entries, so the load must stop before reading them.
  const Bytes base = kpxtest::v7File();
  // Offsets are counted back from marks. Before the "Reloc Addrs" mark stand 7, 7 and their count
  // 2, so 16 bytes back is the count of the empty middle set. Before "RelocationInfo" stand four
  // words, the nibble word and two 8-byte values, 36 bytes in all, so the value count begins at
  // 40.
  const std::pair<std::string, size_t> cases[] = {
      {"repository hashes", 24},
      {"executor size", base.at("executor bytes") - 4},
      {"interface size", base.at("abi bytes") - 4},
      {"relocation records", base.at("@RLC") + 4},
      {"blocks", base.at("@RLC") + 8},
      {"address set", base.at("Reloc Addrs") - 16},
      {"values", base.at("RelocationInfo") - 40},
  };
  for (const auto& [what, at] : cases) {
    Bytes file = base;
    // The checksum must be sealed again after the change; otherwise the load could stop there and
    // never reach the count.
    file.setWord(at, 0xffffffff).sealChecksum(20);
    for (bool inPlace : {true, false}) {
      Model model(out.path());
      zktest::LogCapture log;
      EXPECT_FALSE(model.load(write(file), inPlace)) << what;
      ASSERT_FALSE(log.messages(err).empty()) << what;
      // Only the word common to these messages is looked for, since the full text differs with the
      // record.
      EXPECT_NE(log.messages(err)[0].find("exceed"), std::string::npos) << what << ": " << log.messages(err)[0];
      // The executor section comes before the bundles, so in the relocation cases an extracting
      // load has payloads to take back when it fails.
      EXPECT_TRUE(kpxtest::listDir(out.path()).empty()) << what;
    }
  }
}

TEST_F(KpxV7, TheHeaderMustNameVersion7) {
  // A version 6 reader does not take a 7.1 file, nor the other way round.
  Model model;
  zktest::LogCapture log;
  // The readers are called directly, each with the other's file, and must judge by the version in
  // the header: 0x60000 is 393216 and 0x70001 is 458753.
  EXPECT_FALSE(loadV7(write(kpxtest::v6File()), model, true));
  EXPECT_EQ(log.messages(err), std::vector<std::string>{"Unexpected format version, 393216"});
  log.clear();
  EXPECT_FALSE(loadV6(write(kpxtest::v7File()), model, true));
  EXPECT_EQ(log.messages(err), std::vector<std::string>{"Unexpected format version, 458753"});
}

}  // namespace
