/*
 * Runs the saver against real files and compares what lands on disk with byte images assembled
 * separately. A save writes the header, marks and reserves a checksum slot, writes the records,
 * fills the slot and then commits; the target path changes only at the commit. Two sums run along
 * the way, a total and a sub-checksum for payloads. The failure tests check that an error at any
 * tested stage makes the save fail, and that regular files keep their old content.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "kpx/loader.h"
#include "kpx/model.h"
#include "kpx/saver.h"
#include "kpx_bytes.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

using namespace kpx;
using kpxtest::Bytes;
using spdlog::level::err;

// Fills in enough for a header to be accepted, where a default Model is refused as incomplete. The
// header word reaches the file only in the longer V6ToV7 form.
Model savableModel(uint32_t format = 0x30000) {
  Model model;
  model.setHeader(format, 0x80500, HardwareVersion::TarsaRB);
  model.setHeaderWord(0x0a0b0c0d);
  model.getBundles().emplace_back();
  return model;
}

TEST(KpxSaver, ByteSum) {
  const uint8_t bytes[] = {0xff, 0xff, 0x01};
  // 255 + 255 + 1 = 511, or 0x1ff, so the sum is wider than a byte.
  EXPECT_EQ(byteSum(bytes, 3), 0x1ffu);
  EXPECT_EQ(byteSum(bytes, 0), 0u);
  // Enough bytes of 0xff for the sum to pass 2^32 and wrap.
  const std::vector<uint8_t> many(0x1020000, 0xff);
  EXPECT_EQ(byteSum(many.data(), many.size()), static_cast<uint32_t>(0xffULL * 0x1020000ULL));
  // Guards the test data itself: the full sum is 4311613440, which wraps to 16646144. With a
  // shorter buffer the check above would pass without any overflow.
  EXPECT_LT(byteSum(many.data(), many.size()), 0xffULL * 0x1020000ULL);
}

TEST(KpxSaver, SumsCountEveryByteOnceAndTheFileMatchesTheLayout) {
  kpxtest::TempDir dir;
  const std::string path = dir.file("out.kpx");
  const std::vector<uint8_t> payload = {9, 8, 7, 250};
  {
    Saver saver(path);
    ASSERT_TRUE(saver.isOpen());
    EXPECT_TRUE(saveKPXHeader(savableModel(), saver, 0x30000, HeaderForm::V2ToV5));
    // The slot has to be marked just before its placeholder word is written, since writeChecksum
    // later fills that position. The placeholder is zero, so it adds nothing to the total.
    saver.markChecksumSlot();
    saver.writeWord(0);
    EXPECT_TRUE(saver.write(nullptr, 0));
    const uint32_t before = saver.getTotal();
    saver.beginSubChecksum();
    saver.endSubChecksum();
    EXPECT_EQ(saver.getTotal(), before) << "an empty payload adds nothing";
    saver.writeString("ab");
    saver.beginSubChecksum();
    saver.write(payload.data(), payload.size());
    // The 2 is the length stored ahead of the text, so the string adds 2 + 97 + 98 = 197.
    EXPECT_EQ(saver.getTotal(), before + 2 + 'a' + 'b') << "sub-checksummed bytes are not yet in the total";
    // Closing the section returns 274 and lets the payload count towards the total, once. The
    // sub-checksum word written next is ordinary data: 274 is 0x112, so its own bytes add 0x12 +
    // 0x01 = 19.
    const uint32_t sub = saver.endSubChecksum();
    EXPECT_EQ(sub, 9u + 8 + 7 + 250);
    saver.writeWord(sub);
    saver.writeU64(0x0102030405060708ULL);
    saver.writeI32(-1);
    saver.writeFloat(1.0f);
    saver.writeByte(0x5a);
    EXPECT_TRUE(saver.writeChecksum());
    EXPECT_TRUE(saver.commit());
  }
  Bytes expected;
  expected.headerShort(0x30000, 3, 0x80500).str("ab").raw(payload).word(9 + 8 + 7 + 250);
  // The short header is 16 bytes long, so the checksum sits at offset 16; the long header has one
  // more word, which moves it to 20.
  expected.u64(0x0102030405060708ULL).i32(-1).f32(1.0f).byte(0x5a).sealChecksum(16);
  EXPECT_EQ(kpxtest::readFile(path), expected.data());
  Loader loader(path);
  EXPECT_TRUE(getChecksumVerified(loader, HeaderForm::V2ToV5));
}

TEST(KpxSaver, LongHeaderCarriesTheHeaderWord) {
  kpxtest::TempDir dir;
  const std::string path = dir.file("out.kpx");
  // writeModelFile handles the header, checksum and commit itself, and the callback supplies only
  // the records. Its result decides whether the save goes on.
  ASSERT_TRUE(writeModelFile(path, savableModel(0x70001), 0x70001, HeaderForm::V6ToV7,
                             [](Saver& saver) { return saver.writeWord(kTagBody) && saver.writeWord(0); }));
  Bytes expected;
  expected.headerLong(0x70001, 3, 0x80500, 0x0a0b0c0d).tag("@BDY").word(0).sealChecksum(20);
  EXPECT_EQ(kpxtest::readFile(path), expected.data());
  Loader loader(path);
  ASSERT_TRUE(getChecksumVerified(loader, HeaderForm::V6ToV7));
  Model back;
  ASSERT_TRUE(loadKPXHeader(back, loader, [](uint32_t v) { return v == 0x70001; }, HeaderForm::V6ToV7));
  EXPECT_EQ(back.getHeaderWord(), 0x0a0b0c0du);
  EXPECT_EQ(back.getTargetHardware(), HardwareVersion::TarsaRB);
}

TEST(KpxSaver, AFailedSaveLeavesTheExistingFileAsItWas) {
  kpxtest::TempDir dir;
  const std::string path = dir.file("model.kpx");
  const std::vector<uint8_t> original = {1, 2, 3, 4, 5};
  struct Case {
    const char* what;
    Model model;
    bool recordsSucceed;
  };
  // The first case fails although its callback would succeed. The second fails after a word has
  // already been written, so there are partial bytes to discard.
  Case cases[] = {
      {"incomplete model", Model(), true},
      {"records refused", savableModel(), false},
  };
  for (Case& c : cases) {
    kpxtest::writeFile(path, original);
    zktest::LogCapture log;
    EXPECT_FALSE(writeModelFile(path, c.model, 0x30000, HeaderForm::V2ToV5,
                                [&c](Saver& saver) { return saver.writeWord(1) && c.recordsSucceed; }))
        << c.what;
    EXPECT_EQ(kpxtest::readFile(path), original) << c.what;
    // Comparing the whole directory listing also catches a stray temporary file, which reading the
    // model back would miss.
    EXPECT_EQ(kpxtest::listDir(dir.path()), std::set<std::string>{"model.kpx"}) << c.what << ": no leftovers";
  }
  // An incomplete model creates nothing where there was nothing.
  zktest::LogCapture log;
  EXPECT_FALSE(writeModelFile(dir.file("new.kpx"), Model(), 0x30000, HeaderForm::V2ToV5,
                              [](Saver&) { return true; }));
  EXPECT_FALSE(std::filesystem::exists(dir.file("new.kpx")));
  // A saver dropped before commit takes its bytes with it.
  { Saver saver(path); saver.writeWord(7); }
  EXPECT_EQ(kpxtest::readFile(path), original);
}

TEST(KpxSaver, ASuccessfulSaveReplacesTheFileAndFollowsLinks) {
  kpxtest::TempDir dir;
  const std::string path = dir.file("model.kpx");
  kpxtest::writeFile(path, std::vector<uint8_t>(100, 7));
  std::filesystem::permissions(path, std::filesystem::perms(0640));
  // Saving through the link must update the file it points to. Renaming a new file over the link's
  // own path would turn the link into a regular file and leave the target stale.
  std::filesystem::create_symlink(path, dir.file("link.kpx"));
  ASSERT_TRUE(writeModelFile(dir.file("link.kpx"), savableModel(), 0x30000, HeaderForm::V2ToV5,
                             [](Saver&) { return true; }));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.kpx")));
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0640));
  // 16 header bytes plus the 4-byte checksum, as the callback writes nothing. The old file had 100
  // bytes, so this also shows that no old tail remains.
  EXPECT_EQ(kpxtest::readFile(path).size(), 20u);
  EXPECT_EQ(kpxtest::listDir(dir.path()), (std::set<std::string>{"link.kpx", "model.kpx"}));
}

TEST(KpxSaver, ALostWriteIsAFailure) {
  zktest::LogCapture log;
  {
    // On Linux this device opens normally but fails every write with a no-space error, so the
    // failure comes after a successful open.
    Saver saver("/dev/full");
    ASSERT_TRUE(saver.isOpen());
    saver.writeWord(1);  // buffered: the loss only shows when flushed
    EXPECT_FALSE(saver.commit());
  }
  EXPECT_TRUE(log.contains(err, "Failed to write, path(/dev/full)"));
  EXPECT_FALSE(writeModelFile("/dev/full", savableModel(), 0x30000, HeaderForm::V2ToV5,
                              [](Saver& saver) { return saver.writeString(std::string(100000, 'x')); }));
  // A failed write is latched and leaves the sums alone.
  Saver saver("/dev/full");
  // One mebibyte is too much to wait in the buffer, so write itself reports the error here, unlike
  // the single word above that fails only at commit.
  const std::string big(1 << 20, 'x');
  EXPECT_FALSE(saver.write(big.data(), big.size()));
  EXPECT_EQ(saver.getTotal(), 0u);
  EXPECT_TRUE(saver.failed());
  EXPECT_FALSE(saver.commit());
}

TEST(KpxSaver, APathThatCannotBeCreatedFailsTheSave) {
  kpxtest::TempDir dir;
  zktest::LogCapture log;
  EXPECT_FALSE(writeModelFile(dir.file("no/such/dir.kpx"), savableModel(), 0x30000, HeaderForm::V2ToV5,
                              [](Saver&) { return true; }));
  // Missing parent directories are not created, and the failed open is logged once, without
  // further errors from later steps.
  EXPECT_EQ(log.count(err), 1u);
}

TEST(KpxSaver, PayloadFilesAreCopiedByReferenceAndShortOnesRefused) {
  kpxtest::TempDir dir;
  kpxtest::writeFile(dir.file("model.kpx"), {0, 0, 10, 11, 12, 0});
  kpxtest::writeFile(dir.file("payload.bin"), {1, 2, 3});
  struct Case {
    std::string path;
    bool inPlace;
    uint64_t offset, size;
    std::vector<uint8_t> expected;  // empty with ok false: refused
    bool ok;
  };
  // The offset applies only when inPlace is true, so 99 is harmless for the 3-byte payload file.
  // In the 6-byte model file, offset 4 with size 3 would end at 7 and is refused. With ~0ULL and
  // size 2 the end wraps round to 1, so a plain check of offset plus size against the file length
  // would wrongly accept it.
  const Case cases[] = {
      {dir.file("model.kpx"), true, 2, 3, {10, 11, 12}, true},
      {dir.file("payload.bin"), false, 99, 0, {1, 2, 3}, true},  // size 0: the whole file
      {dir.file("payload.bin"), false, 0, 2, {1, 2}, true},
      {dir.file("model.kpx"), true, 4, 3, {}, false},
      {dir.file("model.kpx"), true, ~0ULL, 2, {}, false},
      {dir.file("payload.bin"), false, 0, 4, {}, false},
      {dir.file("missing.bin"), false, 0, 0, {}, false},
  };
  for (const Case& c : cases) {
    const std::string out = dir.file("out.bin");
    zktest::LogCapture log;
    Saver saver(out);
    saver.beginSubChecksum();
    EXPECT_EQ(saver.writePayloadFile(c.path, c.inPlace, c.offset, c.size), c.ok) << c.path << " " << c.offset;
    const uint32_t sub = saver.endSubChecksum();
    // A refused payload also spoils the commit, so a caller that ignores the first result still
    // cannot publish a short file.
    EXPECT_EQ(saver.commit(), c.ok);
    if (c.ok) {
      EXPECT_EQ(kpxtest::readFile(out), c.expected);
      EXPECT_EQ(sub, Bytes::sumOf(c.expected));
    } else {
      EXPECT_EQ(log.count(err), 2u) << "the read failure, then the refused commit";
    }
    // Clears the output so the next case starts fresh. After a refused case there is nothing to
    // delete, and remove then just returns false.
    std::filesystem::remove(out);
  }
}

TEST(KpxSaver, UnknownVersionsAreRefusedOnStandardError) {
  kpxtest::TempDir dir;
  for (uint32_t version : {0x20003u, 0x80000u, 0x70002u}) {
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(savableModel().save(dir.file("m.kpx"), version));
    // This message goes straight to standard error, so a stderr capture is used in place of the
    // log capture. Fetching the text ends the capture, which is why each version starts its own.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unable to save; no matching KPX version!\n");
  }
  // A refused version must leave no file behind, not even an empty one.
  EXPECT_TRUE(kpxtest::listDir(dir.path()).empty());
}

}  // namespace
