/*
 * Checks how two fixed-size records, MetaLLM (12 bytes) and MetaMemory (32 bytes), are stored,
 * parsed and found again through a bundle or model. The first tests pin the bytes and the refusal
 * of short input. The later ones set flagged Metadatum entries whose payload is a file of its own,
 * an extent inside a larger file, or bytes in memory, and read them back through getMetaLLM() and
 * getMetaMemory(). A payload that cannot be read must yield a default record plus error lines, not
 * an exception.
 */
#include <gtest/gtest.h>

#include "kpx/model.h"
#include "kpx/structured_meta.h"
#include "kpx_bytes.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

using namespace kpx;
using spdlog::level::err;
using RawBytes = std::vector<uint8_t>;

TEST(KpxStructuredMeta, DefaultStoredForms) {
  EXPECT_EQ(MetaLLM().serialize(), (RawBytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}));
  // Low byte first, ff ff ff 7f is 0x7fffffff. With value0 all ones, value1 and value2 zero and
  // the flag word 2, that makes 4 + 8 + 16 + 4 = 32 bytes.
  RawBytes memory = {0xff, 0xff, 0xff, 0x7f};
  memory.insert(memory.end(), 8, 0xff);
  memory.insert(memory.end(), 16, 0x00);
  memory.insert(memory.end(), {0x02, 0x00, 0x00, 0x00});
  EXPECT_EQ(MetaMemory().serialize(), memory);
}

TEST(KpxStructuredMeta, MemoryFieldsLandAtTheirStoredOffsets) {
  MetaMemory meta;
  // The four bytes differ, so stored[0] being 0x01 proves the low byte comes first. The repeated
  // digits below tell the three values apart if their offsets were swapped.
  meta.setWord0(0x04030201);
  meta.setValue0(0x1111111111111111ULL);
  meta.setValue1(0x2222222222222222ULL);
  meta.setValue2(0x3333333333333333ULL);
  meta.setFlag0(true);
  meta.setFlag1(false);
  const RawBytes stored = meta.serialize();
  ASSERT_EQ(stored.size(), 32u);
  EXPECT_EQ(stored[0], 0x01);
  EXPECT_EQ(stored[4], 0x11);
  EXPECT_EQ(stored[12], 0x22);
  EXPECT_EQ(stored[20], 0x33);
  // flag0 is bit 0. flag1 is bit 1, which a default record has set, so the 1 here also shows that
  // setFlag1(false) clears it.
  EXPECT_EQ((RawBytes{stored.begin() + 28, stored.end()}), (RawBytes{1, 0, 0, 0}));

  MetaMemory back;
  ASSERT_TRUE(back.deserialize(stored));
  EXPECT_EQ(back.serialize(), stored);
  EXPECT_EQ(back.getValue1(), 0x2222222222222222ULL);

  // Flag bits above bit 1 are ignored.
  RawBytes high = stored;
  // 0xfc has bits 0 and 1 clear and the rest set. flag0 was true in `back` until now, so a false
  // result shows it was read anew.
  high[28] = 0xfc, high[29] = high[30] = high[31] = 0xff;
  ASSERT_TRUE(back.deserialize(high));
  EXPECT_FALSE(back.getFlag0());
  EXPECT_FALSE(back.getFlag1());
}

TEST(KpxStructuredMeta, ShortStoredFormsAreRefusedAndLeaveTheFields) {
  MetaLLM llm;
  llm.setWord0(5);
  zktest::LogCapture log;
  // One byte short of 12. Had the zeros been copied before the length check, word0 would no longer
  // be 5.
  EXPECT_FALSE(llm.deserialize(RawBytes(11, 0)));
  EXPECT_EQ(llm.getWord0(), 5u);
  MetaMemory memory;
  EXPECT_FALSE(memory.deserialize(RawBytes(31, 0)));
  EXPECT_EQ(memory.getWord0(), 0x7fffffffu);
  EXPECT_EQ(log.count(err), 2u);
  // value0 starts out as all ones, so reading 0 proves that this call did store the bytes.
  EXPECT_TRUE(memory.deserialize(RawBytes(40, 0)));  // longer forms read their first 32 bytes
  EXPECT_EQ(memory.getValue0(), 0u);
}

TEST(KpxStructuredMeta, MetadatumFromARecordIsMarkedByItsType) {
  const Metadatum memory{MetaMemory()};
  EXPECT_TRUE(memory.memory);
  EXPECT_FALSE(memory.llm);
  EXPECT_EQ(memory.payload.size(), 32u);
  // The payload's length is not mirrored in `size`, which stays 0 for an entry held in memory.
  EXPECT_EQ(memory.size, 0u);
  EXPECT_EQ(memory.kind, 255);
  EXPECT_TRUE(memory.payloadPath.empty());
  const Metadatum llm{MetaLLM()};
  EXPECT_TRUE(llm.llm);
  EXPECT_FALSE(llm.memory);
  EXPECT_EQ(llm.payload.size(), 12u);
}

TEST(KpxStructuredMeta, AccessorsTakeTheFirstFlaggedEntryWhereverItsPayloadIs) {
  kpxtest::TempDir dir;
  MetaLLM first, second;
  first.setWord1(11);
  second.setWord1(22);
  kpxtest::writeFile(dir.file("first.bin"), first.serialize());
  kpxtest::writeFile(dir.file("second.bin"), second.serialize());

  // `plain` comes first but has no flag, and it points at the 22 record. Ignoring the flag or
  // taking the last flagged entry would both give 22; 11 comes from the first flagged one.
  Metadatum plain, one, two;
  one.llm = two.llm = true;
  plain.payloadPath = dir.file("second.bin");
  one.payloadPath = dir.file("first.bin");
  two.payloadPath = dir.file("second.bin");
  Bundle bundle;
  bundle.setMetadata({plain, one, two});
  EXPECT_EQ(bundle.getMetaLLM().getWord1(), 11u);

  // In place: the entry's bytes inside a larger file, not the whole file.
  kpxtest::Bytes file;
  // Two filler words put the record at offset 8, and one more follows it. Reading from the start
  // of the file would return filler instead of 22.
  file.word(0xdeadbeef).word(0xdeadbeef).raw(second.serialize()).word(0xdeadbeef);
  kpxtest::writeFile(dir.file("model.kpx"), file.data());
  Metadatum inPlace;
  inPlace.llm = true;
  inPlace.inPlace = true;
  inPlace.payloadPath = dir.file("model.kpx");
  inPlace.offset = 8;
  inPlace.size = 12;
  Model model;
  model.setMetadata({inPlace});
  EXPECT_EQ(model.getMetaLLM().getWord1(), 22u);

  // Held in memory (an entry built from a record).
  MetaMemory memory;
  memory.setValue2(42);
  model.setMetadata({Metadatum{memory}});
  EXPECT_EQ(model.getMetaMemory().getValue2(), 42u);
}

TEST(KpxStructuredMeta, UnreadablePayloadsGiveDefaultsAfterOneErrorLine) {
  kpxtest::TempDir dir;
  kpxtest::writeFile(dir.file("short.bin"), {1, 2, 3});
  // Sixteen zero bytes: a record wrongly read from here would hold zeros, which differ from the
  // defaults the test expects.
  kpxtest::writeFile(dir.file("model.kpx"), RawBytes(16, 0));
  struct Case {
    const char* what;
    std::string path;
    bool inPlace;
    uint64_t offset, size;
    std::vector<std::string> messages;
  };
  const std::string missing = dir.file("missing.bin");
  // The extent 8 + 12 = 20 passes the end of the 16-byte file. The offset 2^64 - 5 plus 12 wraps
  // round to 7, which would look like a valid end if the sum were not guarded. The last extent
  // fits the file but holds 4 bytes where a record needs 12.
  const Case cases[] = {
      {"missing", missing, false, 0, 0,
       {"Failed to open file \"" + missing + "\": No such file or directory", "Payload does not exist : " + missing}},
      {"short file", dir.file("short.bin"), false, 0, 0, {"Payload is too short : 3 bytes, 12 needed"}},
      {"extent past the end", dir.file("model.kpx"), true, 8, 12, {"Payload does not exist : " + dir.file("model.kpx")}},
      {"offset overflow", dir.file("model.kpx"), true, ~0ULL - 4, 12,
       {"Payload does not exist : " + dir.file("model.kpx")}},
      {"short in place", dir.file("model.kpx"), true, 0, 4, {"Payload is too short : 4 bytes, 12 needed"}},
  };
  for (const Case& c : cases) {
    Metadatum entry;
    entry.llm = true;
    entry.payloadPath = c.path;
    entry.inPlace = c.inPlace;
    entry.offset = c.offset;
    // The cast loses nothing here, as the sizes in the table are at most 12.
    entry.size = static_cast<uint32_t>(c.size);
    Bundle bundle;
    bundle.setMetadata({entry});
    // A fresh capture per case, started after the setup, so the messages compared below come from
    // this one accessor call.
    zktest::LogCapture log;
    const MetaLLM meta = bundle.getMetaLLM();
    EXPECT_EQ(meta.serialize(), MetaLLM().serialize()) << c.what;
    EXPECT_EQ(log.messages(err), c.messages) << c.what;
  }
  // Without a flagged entry nothing is read at all.
  Metadatum unflagged;
  // Opening this path would log an error, so a count of zero shows that the entry was passed over
  // without touching its file.
  unflagged.payloadPath = dir.file("missing.bin");
  Bundle bundle;
  bundle.setMetadata({unflagged});
  zktest::LogCapture log;
  EXPECT_EQ(bundle.getMetaMemory().serialize(), MetaMemory().serialize());
  EXPECT_EQ(log.count(err), 0u);
}

}  // namespace
