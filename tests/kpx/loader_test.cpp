/*
 * Exercises the Loader and the functions on top of it that read markers, headers, checksums and
 * section payloads. Byte streams are assembled with Bytes, written to a temporary file and read
 * back through a Loader, whose offset and lasting failure flag are the state the readers share.
 * After a failed read, later reads return zero or empty values without logging again. Many tests
 * put a known word behind a record to prove that exactly the record's bytes were consumed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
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

class KpxLoader : public ::testing::Test {
 protected:
  // The bytes as a file of their own, and a loader on it.
  std::unique_ptr<Loader> open(const std::vector<uint8_t>& bytes, const std::string& name = "data.kpx") {
    kpxtest::writeFile(dir.file(name), bytes);
    return std::make_unique<Loader>(dir.file(name));
  }
  kpxtest::TempDir dir;
};

// The marker counts in either byte order. unpackCluster keeps the upper sixteen bits in place and
// does not shift them down, so 0x00010003 gives cluster 0x10000 and core 3. Tags are four ASCII
// characters read as a little-endian word: 0x59444240 is the bytes 40 42 44 59, or "@BDY".
TEST_F(KpxLoader, MarkersAndPackedCoreIds) {
  EXPECT_TRUE(isBoundary(0x12345678));
  EXPECT_TRUE(isBoundary(0x78563412));
  EXPECT_FALSE(isBoundary(0x12345679));
  EXPECT_FALSE(isBoundary(0));
  EXPECT_EQ(unpackCluster(0x00010003), 0x10000u);
  EXPECT_EQ(unpackCore(0x00010003), 3u);
  EXPECT_EQ(unpackCluster(0x7fffffff), 0x7fff0000u);
  EXPECT_EQ(unpackCore(0x7fffffff), 0xffffu);
  EXPECT_EQ(kTagBody, 0x59444240u);
  EXPECT_EQ(kTagRelocation, 0x434c5240u);
  EXPECT_EQ(kTagModelMetadata, 0x414d4d40u);
  EXPECT_TRUE(isVersion2(0x20002));
  EXPECT_FALSE(isVersion2(0x20003));
  EXPECT_TRUE(isVersion3(0x30000));
}

TEST_F(KpxLoader, BoundaryMarkersOfBothByteOrdersCloseARecord) {
  auto loader = open(Bytes().boundary().word(0x12345678).word(0x12345679).data());
  zktest::LogCapture log;
  EXPECT_TRUE(readBoundary(*loader, "KPX Bundle"));
  EXPECT_TRUE(readBoundary(*loader, "KPX Bundle"));
  EXPECT_FALSE(readBoundary(*loader, "Section Binary"));
  // Past the end the read yields 0, which is no marker, so this one call logs both the read
  // failure and the boundary message.
  EXPECT_FALSE(readBoundary(*loader, "Section Binary"));  // past the end
  EXPECT_EQ(log.messages(err), (std::vector<std::string>{"Boundary has been compromised (Section Binary).",
                                                         "Failed to read kpx, 0 != 1",
                                                         "Boundary has been compromised (Section Binary)."}));
}

TEST_F(KpxLoader, PrimitiveReadsAreLittleEndianAndAShortReadIsFinal) {
  Bytes bytes;
  bytes.word(0x11223344).u64(0x0102030405060708ULL).i32(-2).f32(1.5f).byte(9).byte(9);
  auto loader = open(bytes.data());
  ASSERT_TRUE(loader->isOpen());
  EXPECT_EQ(loader->getSize(), 22u);
  EXPECT_EQ(loader->read<uint32_t>(), 0x11223344u);
  EXPECT_EQ(loader->read<uint64_t>(), 0x0102030405060708ULL);
  EXPECT_EQ(loader->read<int32_t>(), -2);
  EXPECT_EQ(loader->read<float>(), 1.5f);
  EXPECT_EQ(loader->getOffset(), 20u);
  EXPECT_FALSE(loader->failed());

  zktest::LogCapture log;
  EXPECT_EQ(loader->read<uint32_t>(), 0u);  // two bytes left
  EXPECT_TRUE(loader->failed());
  // The offset moves on by the full four bytes, past the file's 22, so after a failure it no
  // longer marks a position inside the file.
  EXPECT_EQ(loader->getOffset(), 24u);
  EXPECT_EQ(loader->read<uint32_t>(), 0u);
  EXPECT_EQ(loader->readString(), "");
  EXPECT_EQ(log.messages(err), std::vector<std::string>{"Failed to read kpx, 0 != 1"})
      << "later reads after a failure must not flood the log";
}

TEST_F(KpxLoader, AFileThatCannotBeOpenedIsReportedAtInfoLevel) {
  zktest::LogCapture log;
  Loader missing(dir.file("missing.kpx"));
  EXPECT_FALSE(missing.isOpen());
  Loader directory(dir.path());
  EXPECT_FALSE(directory.isOpen());
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain blocking open
  // would hang the test here.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  Loader pipe(dir.file("fifo"));  // must not wait for a writer
  EXPECT_FALSE(pipe.isOpen());
  EXPECT_EQ(log.messages(spdlog::level::info), std::vector<std::string>(3, "open failed"));
  EXPECT_FALSE(getChecksumVerified(missing, HeaderForm::V2ToV5));
}

TEST_F(KpxLoader, PeekReadsWithoutConsumingAndCountsWhatItGot) {
  auto loader = open(Bytes().word(0x04030201).word(0x08070605).data());
  ASSERT_EQ(loader->read<uint32_t>(), 0x04030201u);
  uint8_t buffer[8] = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee};
  // Past the end: only what the file holds, the rest of the buffer untouched.
  EXPECT_EQ(loader->peek(buffer, 8), 4u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 8), (std::vector<uint8_t>{5, 6, 7, 8, 0xee, 0xee, 0xee, 0xee}));
  EXPECT_EQ(loader->getOffset(), 4u);
  EXPECT_FALSE(loader->failed());
  // Nothing was consumed: the next read sees the same bytes.
  EXPECT_EQ(loader->read<uint32_t>(), 0x08070605u);
  EXPECT_EQ(loader->peek(buffer, 4), 0u);
  loader->fail();
  ASSERT_TRUE(loader->seek(0) == false);
  EXPECT_EQ(loader->peek(buffer, 4), 0u) << "a failed load reads nothing more";
}

TEST_F(KpxLoader, StringsKeepEmbeddedZerosAndLengthsAreBounded) {
  Bytes bytes;
  // A string is a length word followed by its bytes: the empty one takes 4, the next 4 + 3, which
  // puts the offset at 11. The explicit length 3 keeps the inner zero.
  bytes.str("").str(std::string("a\0b", 3)).word(0xffffffff).byte('x');
  auto loader = open(bytes.data());
  EXPECT_EQ(loader->readString(), "");
  EXPECT_EQ(loader->getOffset(), 4u);
  EXPECT_EQ(loader->readString(), std::string("a\0b", 3));
  EXPECT_EQ(loader->getOffset(), 11u);
  zktest::LogCapture log;
  // A length of 4 GiB in a file with one byte left is refused before any
  // allocation.
  EXPECT_EQ(loader->readString(), "");
  EXPECT_TRUE(loader->failed());
  EXPECT_EQ(log.count(err), 1u);
}

TEST_F(KpxLoader, ScaleListsConsumeByTheChannelRule) {
  struct Case {
    bool channelWise;
    uint32_t channels;
    size_t floats;
  };
  // Channel-wise records hold one float per channel, counted in originalShape[2]; others hold a
  // single float whatever the count, even for 1000 channels. A channel count of 0 means no floats
  // in either case.
  const Case cases[] = {{true, 3, 3}, {false, 3, 1}, {false, 1000, 1}, {true, 0, 0}, {false, 0, 0}, {true, 1, 1}};
  for (const Case& c : cases) {
    Bytes bytes;
    for (size_t i = 0; i < c.floats; ++i) bytes.f32(0.5f * static_cast<float>(i + 1));
    // The word after the floats is consumed but not compared, as this arbitrary value passes.
    // Three channels therefore take 4 * 3 + 4 = 16 bytes.
    bytes.word(0xabcdef01).word(0x55);  // sub-checksum, then the next field
    auto loader = open(bytes.data());
    Output output;
    output.channelWiseScale = c.channelWise;
    output.originalShape[2] = c.channels;
    loader->readScales(output);
    EXPECT_FALSE(loader->failed());
    EXPECT_EQ(output.scales.size(), c.floats) << c.channelWise << "/" << c.channels;
    EXPECT_EQ(loader->getOffset(), 4 * c.floats + 4);
    if (c.floats > 0) {
      EXPECT_EQ(output.scales.back(), 0.5f * static_cast<float>(c.floats));
    }
    EXPECT_EQ(loader->read<uint32_t>(), 0x55u);
  }
  // Four billion channels in a 12-byte file: refused, nothing allocated.
  auto loader = open(Bytes().f32(1).f32(2).word(0).data());
  Input input;
  input.channelWiseScale = true;
  // The claimed floats would need almost 16 GiB. The count has to be held against the remaining
  // bytes before the vector grows, which the capacity of 0 below confirms.
  input.originalShape[2] = 0xffffffff;
  zktest::LogCapture log;
  loader->readScales(input);
  EXPECT_TRUE(loader->failed());
  EXPECT_TRUE(input.scales.empty());
  EXPECT_EQ(input.scales.capacity(), 0u);
}

TEST_F(KpxLoader, RepositionReferencesAreReadOnlyForTheEfficientTypes) {
  Bytes bytes;
  // The stream starts with the number of references. Each one holds its count k, then k src, k num
  // and k dst values as three whole arrays, one further word and a marker, so k = 2 takes 4 + 24 +
  // 4 + 4 = 36 bytes and k = 0 takes 12.
  bytes.word(2);                                                    // r
  bytes.word(2).i32(1).i32(-2).i32(3).i32(4).i32(5).i32(6).word(0).boundary();  // k = 2
  bytes.word(0).word(0).boundary();                                // k = 0
  bytes.word(0x55);
  for (auto type : {RepositionType::Efficient, RepositionType::EfficientInterleave,
                    RepositionType::EfficientRuntimeInterleave}) {
    auto loader = open(bytes.data());
    Input input;
    input.repositionType = type;
    loader->readRepositionReferences(input);
    ASSERT_FALSE(loader->failed());
    ASSERT_EQ(input.references.size(), 2u);
    EXPECT_EQ(input.references[0].src, (std::vector<int32_t>{1, -2}));
    EXPECT_EQ(input.references[0].num, (std::vector<int32_t>{3, 4}));
    EXPECT_EQ(input.references[0].dst, (std::vector<int32_t>{5, 6}));
    EXPECT_TRUE(input.references[1].src.empty());
    EXPECT_EQ(loader->read<uint32_t>(), 0x55u);
  }
  // One reference with k = 0 takes 16 bytes in all.
  {
    auto loader = open(Bytes().word(1).word(0).word(0).boundary().word(0x55).data());
    Output output;
    output.repositionType = RepositionType::Efficient;
    loader->readRepositionReferences(output);
    EXPECT_EQ(loader->getOffset(), 16u);
    EXPECT_EQ(output.references.size(), 1u);
  }
  // For these types the stream carries no reference block at all, so even the count must stay
  // unread; consuming it would misplace everything after it.
  for (auto type : {RepositionType::Default, RepositionType::RuntimeSequential, RepositionType::NPUReposition,
                    RepositionType::Error}) {
    auto loader = open(bytes.data());
    Output output;
    output.repositionType = type;
    loader->readRepositionReferences(output);
    EXPECT_EQ(loader->getOffset(), 0u);
    EXPECT_TRUE(output.references.empty());
  }
}

TEST_F(KpxLoader, HugeReferenceCountsAreRefusedBeforeAllocating) {
  // In the second file k * 12 is 0x300000000, whose low 32 bits are zero, so a size computed in 32
  // bits would wrap to 0 and pass the length check.
  const std::vector<std::vector<uint8_t>> files = {
      Bytes().word(0xffffffff).word(0).word(0).boundary().data(),      // r far beyond the file
      Bytes().word(1).word(0x40000000).word(0).word(0).boundary().data(),  // k * 12 beyond the file
      Bytes().word(1).word(1).i32(1).i32(1).i32(1).word(0).data(),     // marker missing
  };
  for (const auto& file : files) {
    auto loader = open(file);
    Input input;
    input.repositionType = RepositionType::Efficient;
    zktest::LogCapture log;
    loader->readRepositionReferences(input);
    EXPECT_TRUE(loader->failed());
    EXPECT_TRUE(input.references.empty());
  }
}

TEST_F(KpxLoader, TypeWordsDecodeEveryField) {
  // 0x2025 splits into bit 0 (channel-wise, 1), bits 1 to 4 (reposition type, 2), bits 5 to 12 (IO
  // type, 1) and bit 13 (asymmetric, 1). In the second word the low 15 bits are a set of user data
  // types, 0xb giving types 0, 1 and 3, and the bits from 15 up hold the NPU type, 0x10000 >> 15 =
  // 2.
  auto loader = open(Bytes().word(0x2025).word(0x0001000b).word(0x1fe0).word(0x7fff | (4u << 15)).data());
  Input input;
  loader->readTypeWords(input);
  EXPECT_TRUE(input.channelWiseScale);
  EXPECT_EQ(input.repositionType, RepositionType::EfficientInterleave);
  EXPECT_EQ(input.ioType, IOType::Cell);
  EXPECT_TRUE(input.asymmetric);
  EXPECT_EQ(input.userDataTypes, (std::vector<DataType>{DataType::Float32, DataType::Float16, DataType::Uint8}));
  EXPECT_EQ(input.npuDataType, DataType::Int8);

  Output output;
  loader->readTypeWords(output);
  EXPECT_FALSE(output.channelWiseScale);
  EXPECT_EQ(output.repositionType, RepositionType::Default);
  EXPECT_EQ(output.ioType, IOType::Error);  // the byte 0xff is -1
  EXPECT_FALSE(output.asymmetric);
  EXPECT_EQ(output.userDataTypes.size(), 15u);
  EXPECT_EQ(output.userDataTypes.back(), static_cast<DataType>(14));
  EXPECT_EQ(output.npuDataType, DataType::BInt16);
  EXPECT_EQ(loader->getOffset(), 16u);
}

TEST_F(KpxLoader, ChecksumOfAHeaderOnlyFile) {
  Bytes header;
  header.headerShort(0x20000, 1, 0);
  // The stored sum 0x0124 is put in by hand, low byte first, so the expected value does not depend
  // on sealChecksum.
  header.data()[16] = 0x24, header.data()[17] = 0x01;
  auto loader = open(header.data());
  zktest::LogCapture log;
  EXPECT_TRUE(getChecksumVerified(*loader, HeaderForm::V2ToV5));
  EXPECT_EQ(loader->getOffset(), 0u);
  EXPECT_EQ(loader->read<uint32_t>(), kMagic) << "the loader must be back at the start";
  EXPECT_EQ(log.count(err), 0u);
}

TEST_F(KpxLoader, ChecksumCatchesEveryChangedByte) {
  for (HeaderForm form : {HeaderForm::V2ToV5, HeaderForm::V6ToV7}) {
    Bytes file;
    if (form == HeaderForm::V2ToV5) file.headerShort(0x30000, 4, 0x80500);
    else file.headerLong(0x70001, 4, 0x80500, 9);
    file.tag("@MMA").word(0).boundary().str("payload").word(0xffffffff);
    const size_t slot = checksumOffset(form);
    file.sealChecksum(slot);
    {
      auto loader = open(file.data());
      ASSERT_TRUE(getChecksumVerified(*loader, form));
    }
    // The loop covers the magic and the checksum slot as well. A file with a changed magic passes
    // again once resealed, so this function judges just the sum, not the header's values.
    for (size_t at = 0; at < file.size(); ++at) {
      std::vector<uint8_t> bad = file.data();
      bad[at] ^= 0x01;
      zktest::LogCapture log;
      auto loader = open(bad);
      EXPECT_FALSE(getChecksumVerified(*loader, form)) << "byte " << at;
      EXPECT_EQ(log.messages(err), std::vector<std::string>{"Validation Failed, Total Checksum Error!"});
      // Sealing the changed file again makes it pass (unless the change was
      // in the slot itself, which sealing overwrites).
      kpxtest::Bytes resealed;
      resealed.raw(bad).sealChecksum(slot);
      auto again = open(resealed.data());
      EXPECT_TRUE(getChecksumVerified(*again, form)) << "byte " << at;
    }
  }
}

TEST_F(KpxLoader, ChecksumAcrossTheChunkBoundary) {
  // When the file is summed in 2 MiB pieces, these sizes leave no tail, a tail of one byte, and a
  // tail of three bytes after two full pieces.
  for (size_t size : {size_t{0x200000}, size_t{0x200001}, size_t{0x400003}}) {
    Bytes file;
    file.headerShort(0x30000, 1, 0x80500);
    for (size_t i = file.size(); i < size; ++i) file.byte(static_cast<uint8_t>(i * 7 + 3));
    file.sealChecksum(16);
    auto loader = open(file.data());
    EXPECT_TRUE(getChecksumVerified(*loader, HeaderForm::V2ToV5)) << size;
    // The last byte must count.
    file.data().back() ^= 0x80;
    auto changed = open(file.data());
    zktest::LogCapture log;
    EXPECT_FALSE(getChecksumVerified(*changed, HeaderForm::V2ToV5)) << size;
  }
}

TEST_F(KpxLoader, ChecksumReadFailureIsNeverSuccess) {
  // A stored checksum of 0 and a file that shrinks after the loader measured
  // it: the sum cannot be taken, and that must not pass as a zero sum.
  Bytes file;
  file.headerShort(0x30000, 0, 0).zeros(64);
  for (int i = 0; i < 4; ++i) file.data()[i] = 0;  // no bytes to sum in the kept part
  auto loader = open(file.data());
  // The loader was opened on 84 bytes, 20 of header and 64 zeros. The cut must come after open;
  // otherwise the loader would measure 20 bytes and no read would fall short.
  ASSERT_EQ(::truncate(dir.file("data.kpx").c_str(), 20), 0);
  zktest::LogCapture log;
  EXPECT_FALSE(getChecksumVerified(*loader, HeaderForm::V2ToV5));
  EXPECT_TRUE(log.contains(err, "Failed to read kpx for checksum"));

  // Files too short for their header form.
  for (size_t length : {0, 3, 19}) {
    auto shortFile = open(std::vector<uint8_t>(length, 0));
    zktest::LogCapture shortLog;
    EXPECT_FALSE(getChecksumVerified(*shortFile, HeaderForm::V2ToV5)) << length;
  }
  auto v6 = open(std::vector<uint8_t>(23, 0));
  EXPECT_FALSE(getChecksumVerified(*v6, HeaderForm::V6ToV7));
}

// The caller supplies the version test and the header form. The short form ends at offset 20, the
// long one at 24 after one more word, which getHeaderWord returns.
TEST_F(KpxLoader, HeaderReadsBothFormsAndTestsTheVersion) {
  {
    auto loader = open(Bytes().headerShort(0x20001, 3, 0x80401).word(0x55).data());
    Model model;
    EXPECT_TRUE(loadKPXHeader(model, *loader, isVersion2, HeaderForm::V2ToV5));
    EXPECT_EQ(loader->getOffset(), 20u);
    EXPECT_EQ(model.getFormatVersion(), 0x20001u);
    EXPECT_EQ(model.getTargetHardware(), HardwareVersion::TarsaRB);
    EXPECT_EQ(model.getCompilerVersion(), 0x80401u);
    EXPECT_EQ(loader->read<uint32_t>(), 0x55u);
  }
  {
    auto loader = open(Bytes().headerLong(0x70001, 5, 0x80500, 0xabcd).data());
    Model model;
    EXPECT_TRUE(loadKPXHeader(model, *loader, [](uint32_t v) { return v == 0x70001; }, HeaderForm::V6ToV7));
    EXPECT_EQ(loader->getOffset(), 24u);
    EXPECT_EQ(model.getHeaderWord(), 0xabcdu);
    EXPECT_EQ(model.getTargetHardware(), HardwareVersion::BellmirRC);
  }
  {
    auto loader = open(Bytes().headerShort(0x30000, 3, 0x80401).data());
    Model model;
    zktest::LogCapture log;
    EXPECT_FALSE(loadKPXHeader(model, *loader, isVersion2, HeaderForm::V2ToV5));
    EXPECT_EQ(log.messages(err), std::vector<std::string>{"Unexpected format version, 196608"});
    // The version is tested before it is stored, so after a refusal the model still holds kUnset.
    // The message gives 0x30000 in decimal, 196608.
    EXPECT_EQ(model.getFormatVersion(), kUnset);
  }
}

TEST_F(KpxLoader, InPlacePayloadsAreReferencedByAbsolutePathAndOffset) {
  Bytes file;
  file.zeros(10).raw({1, 2, 3, 4, 5}).word(0x55);
  auto loader = open(file.data());
  // The payload is taken from wherever the loader stands, so offset 10 is what gets recorded, and
  // reading then resumes at 15.
  ASSERT_TRUE(loader->skip(10));
  Model model;
  std::vector<uint8_t> buffer(0x200000);
  SectionBinary section;
  section.inPlace = true;
  section.payloadSize = 5;
  ASSERT_TRUE(readSectionBinaryPayload(section, *loader, 0, 0, dir.file("data.kpx"), model, buffer));
  EXPECT_EQ(section.payloadPath, dir.file("data.kpx"));
  EXPECT_EQ(section.payloadOffset, 10u);
  EXPECT_EQ(loader->read<uint32_t>(), 0x55u);

  // A size of 0 consumes nothing; a relative model path is made absolute.
  SectionBinary empty;
  empty.inPlace = true;
  // The test never creates rel/data.kpx, yet the call succeeds: the path is just joined to the
  // working directory and recorded, and no file behind it is needed.
  ASSERT_TRUE(readSectionBinaryPayload(empty, *loader, 0, 1, "rel/data.kpx", model, buffer));
  EXPECT_EQ(empty.payloadPath, std::filesystem::current_path().string() + "/rel/data.kpx");
  EXPECT_EQ(empty.payloadOffset, 19u);
  EXPECT_EQ(loader->getOffset(), 19u);

  // A section without payload takes nothing and records nothing.
  SectionBinary none;
  // noPayload wins over the size: 1000 bytes would run far past the end of this 19-byte file, and
  // still the call succeeds.
  none.noPayload = true;
  none.payloadSize = 1000;
  ASSERT_TRUE(readSectionBinaryPayload(none, *loader, 0, 2, dir.file("data.kpx"), model, buffer));
  EXPECT_TRUE(none.payloadPath.empty());
  EXPECT_EQ(loader->getOffset(), 19u);
}

TEST_F(KpxLoader, ExtractedPayloadsGetTheirBundleAndIndexNames) {
  kpxtest::TempDir out;
  Bytes file;
  std::vector<uint8_t> payload(0x200000 + 5);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13);
  file.raw(payload).word(0x55);
  auto loader = open(file.data());
  Model model(out.path());
  std::vector<uint8_t> buffer(0x200000);

  SectionBinary empty;
  // An empty section that is extracted still gets its own file, so its payloadPath names something
  // that exists.
  ASSERT_TRUE(readSectionBinaryPayload(empty, *loader, 0, 0, dir.file("data.kpx"), model, buffer));
  EXPECT_EQ(empty.payloadPath, out.file("bundle0_binary0.bin"));
  EXPECT_TRUE(kpxtest::readFile(empty.payloadPath).empty());
  EXPECT_TRUE(std::filesystem::exists(empty.payloadPath));

  SectionBinary big;  // larger than the scratch buffer
  big.payloadSize = payload.size();
  // The 2 and 15 are the bundle and section indices and end up in the file name. The extracted
  // file holds nothing but the payload, hence offset 0.
  ASSERT_TRUE(readSectionBinaryPayload(big, *loader, 2, 15, dir.file("data.kpx"), model, buffer));
  EXPECT_EQ(big.payloadPath, out.file("bundle2_binary15.bin"));
  EXPECT_EQ(big.payloadOffset, 0u);
  EXPECT_EQ(kpxtest::readFile(big.payloadPath), payload);
  EXPECT_EQ(loader->read<uint32_t>(), 0x55u);
}

TEST_F(KpxLoader, PayloadExtentsBeyondTheFileFailInBothModes) {
  kpxtest::TempDir out;
  for (bool inPlace : {true, false}) {
    // 9 is one byte more than the file holds; the second size is the largest 64-bit value, which
    // would turn into -1 and slip through a signed comparison.
    for (uint64_t size : {uint64_t{9}, uint64_t{0xffffffffffffffffULL}}) {
      auto loader = open(Bytes().raw({1, 2, 3, 4, 5, 6, 7, 8}).data());
      Model model(out.path());
      std::vector<uint8_t> buffer(16);
      SectionBinary section;
      section.inPlace = inPlace;
      section.payloadSize = size;
      zktest::LogCapture log;
      EXPECT_FALSE(readSectionBinaryPayload(section, *loader, 0, 0, dir.file("data.kpx"), model, buffer));
      EXPECT_EQ(log.count(err), 1u);
    }
  }
  // The extent is checked before the output file is created, so a refused section leaves nothing
  // behind.
  EXPECT_TRUE(kpxtest::listDir(out.path()).empty());
}

TEST_F(KpxLoader, ExtractionWithoutADirectoryOrIntoAMissingOneFails) {
  auto loader = open(Bytes().raw({1, 2, 3}).data());
  std::vector<uint8_t> buffer(16);
  {
    Model model;  // no extraction directory
    SectionBinary section;
    section.payloadSize = 3;
    // Without a directory, a bare file name would resolve against the working directory, so its
    // listing is compared before and after the call.
    const auto before = kpxtest::listDir(".");
    zktest::LogCapture log;
    EXPECT_FALSE(readSectionBinaryPayload(section, *loader, 0, 0, dir.file("data.kpx"), model, buffer));
    EXPECT_EQ(kpxtest::listDir("."), before) << "nothing may land in the working directory";
    EXPECT_EQ(log.count(err), 1u);
  }
  {
    Model model(dir.file("missing"));
    SectionBinary section;
    section.payloadSize = 3;
    zktest::LogCapture log;
    EXPECT_FALSE(readSectionBinaryPayload(section, *loader, 1, 2, dir.file("data.kpx"), model, buffer));
    EXPECT_EQ(log.messages(err),
              std::vector<std::string>{"Could not find " + dir.file("missing") + "/bundle1_binary2.bin, Abort."});
  }
}

// Every proper prefix of a record stream stops the readers cleanly.
TEST_F(KpxLoader, TruncatedRecordStreamsFailWithoutCrashing) {
  // 0x2025 selects channel-wise scales and an efficient reposition type, so the optional parts are
  // read too: 14 bytes of name, 8 of type words, 16 of scales, 40 of references and a last word,
  // 82 in all.
  Bytes stream;
  stream.str("input-name").word(0x2025).word(0x0001000b);
  stream.f32(1).f32(2).f32(3).word(0);
  stream.word(1).word(2).i32(1).i32(2).i32(3).i32(4).i32(5).i32(6).word(0).boundary();
  stream.word(0x1234);
  const auto readAll = [](Loader& loader) {
    Input input;
    input.name = loader.readString();
    loader.readTypeWords(input);
    // The stream carries no shape, so the channel count is set here, before readScales uses it to
    // count the floats.
    input.originalShape[2] = 3;
    loader.readScales(input);
    loader.readRepositionReferences(input);
    return loader.read<uint32_t>();
  };
  {
    auto loader = open(stream.data());
    EXPECT_EQ(readAll(*loader), 0x1234u);
    EXPECT_FALSE(loader->failed());
  }
  for (size_t length = 0; length < stream.size(); ++length) {
    auto loader = open({stream.data().begin(), stream.data().begin() + static_cast<long>(length)});
    zktest::LogCapture log;
    readAll(*loader);
    EXPECT_TRUE(loader->failed()) << "prefix " << length;
    // At most one message per prefix: once a read has failed, the later steps may not add
    // complaints of their own.
    EXPECT_LE(log.count(err), 1u) << "prefix " << length;
  }
}

}  // namespace
