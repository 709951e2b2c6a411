/*
 * Checks the code that edits compiled programs, treated as arrays of 64-bit instruction words. One
 * group patches new addresses into words named by index sets; the other inserts pairs of a value
 * word and an RMEM write before the closing instruction, and later replaces the values in such
 * pairs. Programs are built from words, edited as bytes and read back as words for comparison.
 * Refused input must leave the program or the output buffer as it was, so the failing cases
 * compare contents as well as result codes.
 */
#include <gtest/gtest.h>

#include <optional>

#include "device/hardware_index.h"
#include "log_capture.h"
#include "relocation/initstart_rmem.h"
#include "relocation/instruction_patch.h"
#include "relocation/npu_instruction.h"

namespace {

using namespace quenlark;
using Words = std::vector<uint64_t>;
using Indices = std::set<uint32_t>;

// The opcode fills the top six bits, 58 to 63, so shifting by 58 leaves the rest of the word for
// operands.
constexpr uint64_t kMarker = uint64_t{27} << 58;
// The shift binds tighter than the or, so 0x1234 lands in the operand bits. A closing instruction
// must be recognised by its opcode alone and copied with these bits intact.
constexpr uint64_t kClose = uint64_t{26} << 58 | 0x1234;
constexpr uint64_t kOther = uint64_t{3} << 58 | 0x55;

// Goes through the same word writer as the code under test, so the cases need not spell out the
// byte order.
std::vector<uint8_t> bytesOf(const Words& words) {
  std::vector<uint8_t> bytes(words.size() * 8);
  for (size_t i = 0; i < words.size(); ++i) writeInstructionWord(bytes.data(), i, words[i]);
  return bytes;
}

// The division drops a trailing partial word, so a ragged buffer has to be checked by its bytes.
Words wordsOf(const std::vector<uint8_t>& bytes) {
  Words words(bytes.size() / 8);
  for (size_t i = 0; i < words.size(); ++i) words[i] = readInstructionWord(bytes.data(), i);
  return words;
}

// The names the round trip runs over. The name tarsa-ra is absent because insert and update refuse
// it as unknown.
const std::vector<std::string> kHardware = {"bellmir-ra", "tarsa-rb", "bellmir-rb", "bellmir-rc", "tarsa-rc"};

TEST(PatchInstructionAddresses, EachIndexSetTakesItsPartOfTheAddress) {
  // The low 32 bits are 5 and the bits above them are 1, so each expected word shows which part of
  // the address was written.
  constexpr uint64_t kAddress = (uint64_t{1} << 32) + 5;
  constexpr uint64_t kFill = 0xa1b2c3d4e5f60718;
  struct Case {
    const char* name;
    RelocEntry entry;
    Words expected;
  };
  // The four sets are, in order, low word, byte 1, byte 0 and high word. Both word sets overwrite
  // the lower 32 bits of the instruction; the byte sets put the address bits from 32 up into one
  // byte, so 0x0718 becomes 0x0118 for byte 1 and 0x0701 for byte 0. The high word is applied
  // after the low one, which is why 1 and not 5 remains when both name word 0.
  const Case cases[] = {
      {"low word", {Indices{0, 2}, {}, {}, {}}, {0xa1b2c3d400000005, kFill, 0xa1b2c3d400000005}},
      {"high word", {{}, {}, {}, Indices{1}}, {kFill, 0xa1b2c3d400000001, kFill}},
      {"byte 1", {{}, Indices{1}, {}, {}}, {kFill, 0xa1b2c3d4e5f60118, kFill}},
      {"byte 0", {{}, {}, Indices{2}, {}}, {kFill, kFill, 0xa1b2c3d4e5f60701}},
      // The word count (3) and beyond name no word; 20 bytes hold 2 whole ones.
      {"past the end", {Indices{3, 7}, {}, Indices{1, 3}, {}}, {kFill, 0xa1b2c3d4e5f60701, kFill}},
      {"low then high word on one word", {Indices{0}, {}, {}, Indices{0}}, {0xa1b2c3d400000001, kFill, kFill}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> program = bytesOf({kFill, kFill, kFill});
    ASSERT_TRUE(patchInstructionAddresses({{0x1000, c.entry}}, program, {{0x1000, kAddress}}));
    EXPECT_EQ(wordsOf(program), c.expected);
  }
  std::vector<uint8_t> ragged = bytesOf({kFill, kFill, kFill});
  ragged.resize(20);
  ASSERT_TRUE(patchInstructionAddresses({{0x1000, {Indices{0, 2}, {}, {}, {}}}}, ragged, {{0x1000, kAddress}}));
  EXPECT_EQ(readInstructionWord(ragged.data(), 0), 0xa1b2c3d400000005u);
  // This is the lowest byte of kFill; a write to index 2 would have left 0x05 here.
  EXPECT_EQ(ragged[16], 0x18);  // the partial word stays
}

TEST(PatchInstructionAddresses, OnlyMappedAddressesThatFitAreWritten) {
  const std::map<uint64_t, RelocEntry> entries = {{0x1000, {Indices{0}, {}, {}, {}}},
                                                  {0x2000, {Indices{1}, {}, {}, {}}}};
  const std::vector<uint8_t> original = bytesOf({0, 0});
  std::vector<uint8_t> program = original;
  // Entry 0x1000 has no new address, so word 0 stays; 0x3000 has no entry and is ignored. The 0xff
  // above the low 32 bits appears nowhere, because no set asks for it.
  ASSERT_TRUE(patchInstructionAddresses(entries, program, {{0x2000, 0xff12345678}, {0x3000, 1}}));
  EXPECT_EQ(wordsOf(program), (Words{0, 0x12345678}));

  // Bits 40 and up have no place in the words: the program is refused whole
  // rather than pointed at a cut-down address.
  program = original;
  zktest::LogCapture log;
  // The entry for 0x1000 fits and comes first in the map, yet word 0 must stay 0: the addresses
  // have to be checked before the first write.
  EXPECT_FALSE(patchInstructionAddresses(entries, program, {{0x1000, 0x20}, {0x2000, kInstructionAddressLimit}}));
  EXPECT_EQ(program, original);
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{
                "Address 0x10000000000 (for 0x2000) does not fit the 40 bits of an instruction word."});
  // The limit is exclusive, so the largest 40-bit address is accepted.
  EXPECT_TRUE(patchInstructionAddresses(entries, program, {{0x2000, kInstructionAddressLimit - 1}}));
}

TEST(InsertInitstartRmem, TheWritesGoBeforeTheClosingInstruction) {
  const std::vector<uint8_t> program = bytesOf({kMarker, kOther, kClose, 0, kFillerWord, 0});
  std::vector<uint8_t> out;
  // The pairs come out in ascending address order, 3 before 7, whatever order the list has. The
  // zero and filler words after the closing instruction are dropped.
  ASSERT_EQ(insertInitstartRmem(program, {{7, 0xdeadbeef}, {3, 9}}, "tarsa-rb", out), kInitStartOk);
  EXPECT_EQ(wordsOf(out), (Words{kMarker, kOther, 0x2000000600000009, 0x7480018000000003, 0x20000006deadbeef,
                                 0x7480018000000007, kClose}));
  // Hardware names match regardless of case. Here the address is shifted left by 38, so 0x3ffff
  // sets bits 38 to 55 of the write word, while tarsa-rb holds it in the low bits.
  ASSERT_EQ(insertInitstartRmem(program, {{0x3ffff, 1}}, "BELLMIR-RA", out), kInitStartOk);
  EXPECT_EQ(wordsOf(out), (Words{kMarker, kOther, 0x2000000600000001, 0x75ffffc600000000, kClose}));
  ASSERT_EQ(insertInitstartRmem(program, {}, "bellmir-rc", out), kInitStartOk);
  EXPECT_EQ(wordsOf(out), (Words{kMarker, kOther, kClose}));
  // The smallest program: marker, anything, closing instruction.
  ASSERT_EQ(insertInitstartRmem(bytesOf({kMarker, 0, kClose}), {}, "tarsa-rc", out), kInitStartOk);
  EXPECT_EQ(wordsOf(out), (Words{kMarker, 0, kClose}));
}

// What insert and update refuse, with out and the program left alone.
TEST(InitstartRmem, MalformedProgramsAndUnknownHardwareAreRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> program;
    std::string hw;
    int result;
  };
  std::vector<uint8_t> ragged = bytesOf({kMarker, kOther, kClose, 0});
  // 25 bytes are three valid words and one byte more, so the size is the only thing wrong with
  // this program.
  ragged.resize(25);
  const Case cases[] = {
      {"ragged", ragged, "tarsa-rb", kInitStartBadSize},
      {"two words", bytesOf({kMarker, kClose}), "tarsa-rb", kInitStartMalformed},
      {"no marker", bytesOf({kOther, kOther, kClose}), "tarsa-rb", kInitStartMalformed},
      {"not closed", bytesOf({kMarker, kClose, kOther}), "tarsa-rb", kInitStartMalformed},
      {"closed only by filler", bytesOf({kMarker, 0, kFillerWord}), "tarsa-rb", kInitStartMalformed},
      {"tarsa-ra", bytesOf({kMarker, kOther, kClose}), "tarsa-ra", kInitStartUnknownHw},
      {"unknown", bytesOf({kMarker, kOther, kClose}), "bellmir-rb-usb", kInitStartUnknownHw},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out = {1, 2, 3};
    EXPECT_EQ(insertInitstartRmem(c.program, {{1, 1}}, c.hw, out), c.result);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
    // The update writes in place, so each case works on a copy that can be compared with the
    // source.
    std::vector<uint8_t> program = c.program;
    EXPECT_EQ(updateInitstartRmem(program.data(), program.size(), {{1, 1}}, c.hw), c.result);
    EXPECT_EQ(program, c.program);
  }
  EXPECT_EQ(updateInitstartRmem(nullptr, 24, {}, "tarsa-rb"), kInitStartNoProgram);
}

// On bellmir-ra the RMEM address field is bits 38 to 55: a wider address
// would spill into bit 56 and the opcode and make another instruction.
TEST(InsertInitstartRmem, BellmirRaRefusesRmemAddressesBeyond18Bits) {
  const std::vector<uint8_t> program = bytesOf({kMarker, kOther, kClose});
  std::vector<uint8_t> out = {1};
  // Address 5 alone would be accepted; one address that is too wide refuses the whole call.
  EXPECT_EQ(insertInitstartRmem(program, {{5, 1}, {kBellmirRaRmemAddressLimit, 1}}, "bellmir-ra", out),
            kInitStartAddressTooWide);
  EXPECT_EQ(out, std::vector<uint8_t>{1});
  ASSERT_EQ(insertInitstartRmem(program, {{kBellmirRaRmemAddressLimit, 1}}, "bellmir-rb", out), kInitStartOk);
  EXPECT_EQ(wordsOf(out)[3], 0x7480018000040000u);
}

TEST(UpdateInitstartRmem, ValueWordsOfTheWrittenAddressesChange) {
  // A pair at words 10 and 11: value 5 with field 3, RMEM index 7.
  Words words = {kMarker};
  while (words.size() < 10) words.push_back(kOther);
  words.push_back(0x2000000300000005);
  words.push_back(0x7480018000000007);
  words.push_back(0x20000006000000aa);  // a second write to index 7 ...
  words.push_back(0x7480018000000007);
  words.push_back(0x2000000600000011);  // ... and one to index 8
  words.push_back(0x7480018000000008);
  words.push_back(kClose);
  words.push_back(kFillerWord);
  std::vector<uint8_t> program = bytesOf(words);
  // No write in the program carries address 100; such a value is skipped without an error.
  ASSERT_EQ(updateInitstartRmem(program.data(), program.size(), {{7, 9}, {100, 1}}, "tarsa-rb"), kInitStartOk);
  Words expected = words;
  expected[12] = 0x2000000600000009;  // only the later write to 7 changes
  EXPECT_EQ(wordsOf(program), expected);

  // The value word keeps its 6-bit field and loses bits 38 to 57.
  words[10] = 0x20ffffff00000005;
  // Starts again from the words, because the update above has already changed word 12.
  program = bytesOf(words);
  ASSERT_EQ(updateInitstartRmem(program.data(), program.size(), {{7, 1}, {8, 2}}, "tarsa-rb"), kInitStartOk);
  EXPECT_EQ(wordsOf(program)[10], 0x20ffffff00000005u);
  EXPECT_EQ(wordsOf(program)[12], 0x2000000600000001u);
  EXPECT_EQ(wordsOf(program)[14], 0x2000000600000002u);
}

TEST(UpdateInitstartRmem, AnRmemWriteWithoutItsValueWordIsRefusedBeforeAnythingChanges) {
  // The first program opens with a write, so no word before it could hold the value. In the
  // second, the pair for address 1 is complete, but the write to 2 follows an ordinary
  // instruction. That the first pair keeps its value shows the whole program is checked before any
  // change, even for addresses without a new value.
  for (const Words& words : {Words{0x7480018000000001, kMarker, kClose},
                             Words{kMarker, 0x2000000600000001, 0x7480018000000001, kOther, 0x7480018000000002,
                                   kClose}}) {
    std::vector<uint8_t> program = bytesOf(words);
    EXPECT_EQ(updateInitstartRmem(program.data(), program.size(), {{1, 5}}, "tarsa-rb"), kInitStartUnpairedWrite);
    EXPECT_EQ(wordsOf(program), words);
  }
}

// Every hardware reads back the RMEM addresses its own writes carry: values
// inserted for some addresses are found and replaced by an update.
TEST(InitstartRmem, InsertThenUpdateRoundTripsForEveryHardware) {
  const std::vector<uint8_t> program = bytesOf({kMarker, kOther, kOther, kClose, 0});
  // 0x3ffff is the largest address that fits the 18-bit field of bellmir-ra, so one list serves
  // every name.
  const RmemValues inserted = {{0, 1}, {7, 2}, {0x1234, 3}, {0x3ffff, 4}};
  const RmemValues updated = {{0, 10}, {7, 20}, {0x1234, 30}, {0x3ffff, 40}};
  for (const std::string& hw : kHardware) {
    SCOPED_TRACE(hw);
    std::vector<uint8_t> out;
    ASSERT_EQ(insertInitstartRmem(program, inserted, hw, out), kInitStartOk);
    ASSERT_EQ(updateInitstartRmem(out.data(), out.size(), updated, hw), kInitStartOk);
    const Words words = wordsOf(out);
    ASSERT_EQ(words.size(), 3 + 2 * inserted.size() + 1);
    const int index = hwNameToIndex(hw);
    // Three words precede the closing instruction, so the first pair starts at word 3. Walking the
    // values by ascending address matches the order of insertion.
    size_t k = 3;
    for (const auto& [address, value] : updated) {
      EXPECT_EQ(words[k], makeValueWord(value));
      EXPECT_EQ(rmemWriteAddress(index, words[k + 1]), address);
      EXPECT_EQ(opcodeOf(words[k + 1]), kOpcodeRmemWrite);
      k += 2;
    }
  }
}

}  // namespace
