// The executor interface description: what the reader and the document
// check accept, and the exact texts and types of what they refuse.

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "global_core/gc_abi.h"
#include "global_core/link_error.h"
#include "scoped_env.h"
#include "subprocess.h"
#include "test_abi.h"

namespace {

using nlohmann::json;
namespace gcs = quenlark::gc_scenario;

// The text of the std::runtime_error that parsing throws; a LinkError or any
// other type fails the test.
std::string parseFailure(const std::string& text) {
  try {
    gcs::parseAbi(text);
  } catch (const gcs::LinkError& e) {
    // Caught ahead of the std::runtime_error handler, so that a LinkError is reported under its
    // own name whatever it derives from.
    ADD_FAILURE() << "LinkError: " << e.what();
    return "";
  } catch (const std::runtime_error& e) {
    // The reference keeps the thrown object's real type, so typeid also exposes a class derived
    // from std::runtime_error, which the handler alone would let through.
    EXPECT_TRUE(typeid(e) == typeid(std::runtime_error)) << typeid(e).name();
    return e.what();
  }
  // Reached only when the text was accepted. The empty string returned next differs from each
  // message in the tables, so the caller's comparison fails as well and names the case.
  ADD_FAILURE() << "parsed: " << text;
  return "";
}

// One refused text; what labels the failure, and message is compared whole, not searched for.
struct RejectCase {
  std::string what;
  std::string text;
  std::string message;
};

// Syntax faults carry this prefix, while faults in a well-formed document start with "ABI JSON: "
// alone.
std::string reader(const std::string& reason) { return "ABI JSON parse failed: " + reason; }

// The same junk gives different messages by place: "truex" alone is trailing garbage, but inside
// an array the reader wants a comma or bracket after true. That "truex" is not reported as a
// missing key shows that the end of the text is checked before the document's content. The NUL
// case shows that the text's length, not a terminator, marks its end.
TEST(ParseAbi, ReaderFailures) {
  const std::string valid = gc_test::fullAbiText();
  const std::vector<RejectCase> cases = {
      {"empty", "", reader("expected value")},
      {"whitespace only", " \t\r\n ", reader("expected value")},
      {"byte after the document", valid + "x", reader("trailing garbage")},
      {"NUL after the document", valid + std::string(1, '\0'), reader("trailing garbage")},
      {"second document", valid + valid, reader("trailing garbage")},
      {"junk after true", "truex", reader("trailing garbage")},
      {"unopened brace", "}", reader("expected value")},
      {"open brace at the end", "{", reader("expected object key")},
      {"open brace, spaces", "{  ", reader("expected object key")},
      {"key not a string", "{1:2}", reader("expected object key")},
      {"comma before brace", R"({"a":1,})", reader("expected object key")},
      {"comma first", "{,}", reader("expected object key")},
      {"key at the end", R"({"a")", reader("expected ':'")},
      {"key without colon", R"({"a" 1})", reader("expected ':'")},
      {"member value missing", R"({"a":})", reader("expected value")},
      {"object cut after value", R"({"a":1)", reader("expected ',' or '}'")},
      {"object member junk", R"({"a":1 x})", reader("expected ',' or '}'")},
      {"object closed by bracket", R"({"a":1])", reader("expected ',' or '}'")},
      {"open bracket at the end", "[", reader("expected value")},
      {"array cut after item", "[1", reader("expected ',' or ']'")},
      {"array items without comma", "[1 2]", reader("expected ',' or ']'")},
      {"junk after true in array", "[truex]", reader("expected ',' or ']'")},
      {"comma before bracket", "[1,]", reader("expected value")},
      {"short true", "tru", reader("literal mismatch")},
      {"short false", "fals", reader("literal mismatch")},
      {"wrong null", "nul1", reader("literal mismatch")},
      {"upper-case letter", "trUe", reader("literal mismatch")},
      {"string without end", R"("abc)", reader("unterminated string")},
      {"key without end", R"({"abc)", reader("unterminated string")},
      {"backslash at the end", "\"a\\", reader("invalid escape")},
      {"unicode escape", R"({"abi_version":"\u0041"})", reader("unsupported escape")},
      {"unknown escape", R"(["\x"])", reader("unsupported escape")},
      {"nesting past the limit", std::string(65, '[') + std::string(65, ']'), reader("nesting too deep")},
  };
  for (const RejectCase& c : cases) EXPECT_EQ(parseFailure(c.text), c.message) << c.what;
}

// The document with one change made to it by edit.
std::string edited(const std::function<void(json&)>& edit) {
  // Each call starts from the full document, so edits do not add up between cases. dump() writes
  // object keys in sorted order and each key once, so texts that need repeated keys are written by
  // hand in other tests.
  json document = gc_test::fullAbiDocument();
  edit(document);
  return document.dump();
}

// These texts all pass the reader, even "-", which it takes for a number, and are refused for what
// they hold. Cases with two faults pin the order of the checks, since only the first fault found
// is reported.
TEST(ParseAbi, DocumentFailures) {
  // Shared by all numeric members: a negative value, a fraction below zero such as -0.5, infinity,
  // and 2^32 or more are refused with the same text, which does not name the member.
  const std::string range = "ABI JSON: number is out of uint32 range";
  // The message holds the bare key without its path, so a missing "words" reads the same for an op
  // and for lc_start_info.
  auto missing = [](const std::string& key) { return "ABI JSON: missing key '" + key + "'"; };
  auto outside = [](const std::string& name) {
    return "ABI JSON: lc_start_info offset '" + name + "' is outside the block (>= words)";
  };
  // Both ends are tested from outside here with 0 and 32; LenientReadings accepts 1 and 31.
  const std::string shift = "ABI JSON: draminfo.addr_shift must be 1..31";
  const std::vector<RejectCase> cases = {
      {"root is an array", "[]", missing("abi_version")},
      {"root is a number", "-", missing("abi_version")},
      {"no abi_version", edited([](json& d) { d.erase("abi_version"); }), missing("abi_version")},
      {"no ops", edited([](json& d) { d.erase("ops"); }), missing("ops")},
      {"op without words", edited([](json& d) { d["ops"][3].erase("words"); }), missing("words")},
      {"op without fields", edited([](json& d) { d["ops"][0].erase("fields"); }), missing("fields")},
      {"op without name", edited([](json& d) { d["ops"][5].erase("name"); }), missing("name")},
      {"op not an object", edited([](json& d) { d["ops"][1] = 7; }), missing("words")},
      {"field without name", edited([](json& d) { d["ops"][0]["fields"][1].erase("name"); }), missing("name")},
      {"field without bit", edited([](json& d) { d["ops"][0]["fields"][1].erase("bit"); }), missing("bit")},
      {"field without width", edited([](json& d) { d["ops"][0]["fields"][1].erase("width"); }), missing("width")},
      // Fields are read before the op's name: the field's fault is reported.
      {"field and op both faulty", edited([](json& d) {
         d["ops"][0].erase("name");
         d["ops"][0]["fields"][0].erase("width");
       }),
       missing("width")},
      {"no rmem", edited([](json& d) { d.erase("rmem"); }), missing("rmem")},
      {"rmem not an object", edited([](json& d) { d["rmem"] = 16; }), missing("scenario_chunk")},
      {"no scenario_chunk", edited([](json& d) { d["rmem"].erase("scenario_chunk"); }), missing("scenario_chunk")},
      {"start info without words", edited([](json& d) { d["lc_start_info"].erase("words"); }), missing("words")},
      {"start info without offsets", edited([](json& d) { d["lc_start_info"].erase("offsets"); }), missing("offsets")},
      {"no draminfo", edited([](json& d) { d.erase("draminfo"); }), missing("draminfo")},
      {"no addr_shift", edited([](json& d) { d["draminfo"].erase("addr_shift"); }), missing("addr_shift")},
      {"negative words", edited([](json& d) { d["ops"][0]["words"] = -1; }), range},
      {"words of 2^32", edited([](json& d) { d["ops"][0]["words"] = 4294967296.0; }), range},
      {"infinite bit", R"({"abi_version":"v","ops":[{"words":1,"fields":[{"name":"a","bit":1e400,"width":1}]}]})",
       range},
      {"negative fraction", edited([](json& d) { d["ops"][0]["fields"][0]["bit"] = -0.5; }), range},
      {"value out of range", edited([](json& d) { d["ops"][0]["fields"][0]["value"] = 5e9; }), range},
      {"total_words out of range", edited([](json& d) { d["rmem"]["total_words"] = -3; }), range},
      {"start info words 0", edited([](json& d) { d["lc_start_info"]["words"] = 0; }),
       "ABI JSON: lc_start_info.words cannot be 0"},
      {"offset at the block's end", edited([](json& d) {
         // With 5 words the valid offsets are 0 to 4. The other entries of the full document use 0
         // to 3, so only the moved one, at 5, lies outside.
         d["lc_start_info"]["words"] = 5;
         d["lc_start_info"]["offsets"]["core3_imem_addr"] = 5;
       }),
       outside("core3_imem_addr")},
      // Key order, not document order, decides which bad entry is named.
      {"two offsets outside", edited([](json& d) {
         // The block has 8 words, so 9 and 8 both lie outside; "core2_imem_addr" sorts before
         // "imem_dma_size" and is the one named.
         d["lc_start_info"]["offsets"]["imem_dma_size"] = 9;
         d["lc_start_info"]["offsets"]["core2_imem_addr"] = 8;
       }),
       outside("core2_imem_addr")},
      {"addr_shift 0", edited([](json& d) { d["draminfo"]["addr_shift"] = 0; }), shift},
      {"addr_shift 32", edited([](json& d) { d["draminfo"]["addr_shift"] = 32; }), shift},
      {"scenario_chunk 0", edited([](json& d) { d["rmem"]["scenario_chunk"] = 0; }),
       "ABI JSON: rmem.scenario_chunk cannot be 0"},
      {"chunk 0 and a bad shift", edited([](json& d) {
         // The shift is reported although the chunk is wrong too, so the chunk's zero check comes
         // after the draminfo one. NumbersTakeTheLongestDecimalPrefix relies on that order.
         d["rmem"]["scenario_chunk"] = 0;
         d["draminfo"]["addr_shift"] = 40;
       }),
       shift},
  };
  for (const RejectCase& c : cases) EXPECT_EQ(parseFailure(c.text), c.message) << c.what;
}

// The expected values mirror the document built by gc_test, so a change there has to be repeated
// here.
TEST(ParseAbi, ReadsEverySection) {
  const gcs::GcAbi abi = gcs::parseAbi(gc_test::fullAbiText());
  EXPECT_EQ(abi.abi_version, "gcx-test-1");
  ASSERT_EQ(abi.ops.size(), 12u);
  const gcs::OpLayout& copy = abi.ops.at("COPY_DATA");
  EXPECT_EQ(copy.words, 4u);
  ASSERT_EQ(copy.fields.size(), 4u);
  EXPECT_EQ(copy.fields[0].name, "opcode");
  EXPECT_EQ(copy.fields[0].bit, 24u);
  EXPECT_EQ(copy.fields[0].width, 8u);
  // has_value tells a field with a fixed value from one without; the latter, like "size" below,
  // keeps value 0.
  EXPECT_TRUE(copy.fields[0].has_value);
  EXPECT_EQ(copy.fields[0].value, gc_test::kOpcodeBase + 10);
  EXPECT_EQ(copy.fields[3].name, "size");
  // Bits are counted across the whole op rather than within one word: 96 plus a width of 32 ends
  // at 128, the end of the fourth 32-bit word.
  EXPECT_EQ(copy.fields[3].bit, 96u);
  EXPECT_EQ(copy.fields[3].width, 32u);
  EXPECT_FALSE(copy.fields[3].has_value);
  EXPECT_EQ(copy.fields[3].value, 0u);
  EXPECT_EQ(abi.ops.at("DEBUG_MARK").words, 3u);
  EXPECT_EQ(abi.scenario_chunk, 16u);
  EXPECT_EQ(abi.total_words, 4096u);
  EXPECT_EQ(abi.addr_shift, 4u);
  EXPECT_EQ(abi.lc_start_info_words, 8u);
  // The maps are compared whole, so an extra entry fails the test just as a missing or changed one
  // does.
  const std::map<std::string, uint32_t> offsets = {{"core0_imem_addr", 1},
                                                   {"core1_imem_addr", 2},
                                                   {"core2_imem_addr", 3},
                                                   {"core3_imem_addr", 4},
                                                   {"imem_dma_size", 0}};
  EXPECT_EQ(abi.lc_start_info_offsets, offsets);
}

TEST(ParseAbi, LenientReadings) {
  // Types are not tested, fractions are cut, optional sections may be absent.
  gcs::GcAbi abi = gcs::parseAbi(edited([](json& d) {
    // The key is present, so nothing is missing, but a number has no text and the version reads as
    // empty.
    d["abi_version"] = 12;
    // 2.7 words become 2, and the chunk of 3.9 below becomes 3: fractions are cut, not rounded.
    d["ops"] = json::array({{{"name", "NOP"}, {"words", 2.7}, {"fields", json::array()}}});
    d["rmem"].erase("total_words");
    d["rmem"]["scenario_chunk"] = 3.9;
    // Leaving the section out is allowed and gives 0 words and no offsets, whereas a section that
    // is present with 0 words is refused in DocumentFailures.
    d.erase("lc_start_info");
    d["draminfo"]["addr_shift"] = 31;
  }));
  EXPECT_EQ(abi.abi_version, "");
  EXPECT_EQ(abi.ops.at("NOP").words, 2u);
  EXPECT_EQ(abi.scenario_chunk, 3u);
  EXPECT_EQ(abi.total_words, 0u);
  EXPECT_EQ(abi.lc_start_info_words, 0u);
  EXPECT_TRUE(abi.lc_start_info_offsets.empty());
  EXPECT_EQ(abi.addr_shift, 31u);

  abi = gcs::parseAbi(edited([](json& d) {
    d["ops"] = 5;
    // An empty offsets object is accepted; only its absence is an error.
    d["lc_start_info"]["offsets"] = json::object();
    d["draminfo"]["addr_shift"] = 1;
    // Keys the parser does not know are ignored, whatever they hold.
    d["extra"] = {{"anything", json::array({nullptr, true, false})}};
  }));
  EXPECT_TRUE(abi.ops.empty());
  EXPECT_EQ(abi.lc_start_info_words, 8u);
  EXPECT_TRUE(abi.lc_start_info_offsets.empty());
  EXPECT_EQ(abi.addr_shift, 1u);

  // A member of the wrong type where an object or array is expected reads
  // as an empty one.
  abi = gcs::parseAbi(edited([](json& d) { d["ops"][0]["fields"] = "none"; }));
  EXPECT_TRUE(abi.ops.at("SET_IMEM_DMA_SIZE").fields.empty());
}

// The reader stores an op of any size, none and the largest included: it
// cannot know which ops a scenario will use, and the encoder refuses only
// those that one does use.
TEST(ParseAbi, OpsOfAnySizeAreStored) {
  const gcs::GcAbi abi = gcs::parseAbi(edited([](json& d) {
    // The ops are found by name, so the test does not depend on their position in the array.
    for (json& op : d["ops"]) {
      if (op["name"] == "HALT") op["words"] = 0;
      if (op["name"] == "WAIT_LOCAL") op["words"] = 257;
      if (op["name"] == "NOP") op["words"] = 4294967295u;
      if (op["name"] == "DEBUG_MARK") op["words"] = 1000.5;
    }
  }));
  EXPECT_EQ(abi.ops.at("HALT").words, 0u);
  EXPECT_EQ(abi.ops.at("WAIT_LOCAL").words, 257u);
  // The largest uint32 is stored as it is; one more, 2^32, is refused as out of range in
  // DocumentFailures.
  EXPECT_EQ(abi.ops.at("NOP").words, 4294967295u);
  EXPECT_EQ(abi.ops.at("DEBUG_MARK").words, 1000u);
  // The fields stay as written, also where they lie past the op's words.
  EXPECT_EQ(abi.ops.at("HALT").fields.size(), gcs::parseAbi(gc_test::fullAbiText()).ops.at("HALT").fields.size());
  // No op was dropped because of its size.
  EXPECT_EQ(abi.ops.size(), 12u);
}

TEST(ParseAbi, FieldValuesAndRepeats) {
  // Hand-written: repeated keys and op names are not something a JSON
  // library writes.
  const std::string text = R"({"abi_version":"v\tx","rmem":{"scenario_chunk":8},"draminfo":{"addr_shift":2},
    "ops":[{"name":"NOP","words":1,"fields":[{"name":"a","bit":1,"width":2}]},
           {"name":"NOP","words":3,"fields":[{"name":"b","bit":4,"bit":40,"width":8,"value":0},
                                            {"name":"c","bit":0,"width":1}]}]})";
  // The later entry wins at both levels. The second NOP replaces the first whole, giving 3 words
  // and the fields b and c without a, and within b the second "bit" turns 4 into 40.
  const gcs::GcAbi abi = gcs::parseAbi(text);
  EXPECT_EQ(abi.abi_version, "v\tx");
  const gcs::OpLayout& nop = abi.ops.at("NOP");
  EXPECT_EQ(nop.words, 3u);
  ASSERT_EQ(nop.fields.size(), 2u);
  EXPECT_EQ(nop.fields[0].bit, 40u);
  // An explicit value of 0 still counts as a value; c, which has none, differs only in has_value.
  EXPECT_TRUE(nop.fields[0].has_value);
  EXPECT_EQ(nop.fields[0].value, 0u);
  EXPECT_FALSE(nop.fields[1].has_value);
}

// The reader takes in the whole run of number characters but converts only the longest valid
// prefix. "1-2" gives 1, and the "-2" is swallowed too: left over, it would stand where a comma or
// brace is expected and fail the parse.
TEST(ParseAbi, NumbersTakeTheLongestDecimalPrefix) {
  struct Case {
    std::string token;
    uint32_t chunk;
  };
  const std::vector<Case> cases = {
      {"1-2", 1},     {"1.5.3", 1},  {"+3", 3}, {"1e1", 10}, {"2E+1", 20}, {"1e", 1},
      {"7e+", 7},     {"0.99", 0},   {"-0", 0}, {".5e1", 5}, {"0009", 9},  {"4294967295", 4294967295u},
      {"-1e-400", 0}, {"1e-400", 0},
  };
  for (const Case& c : cases) {
    // Chunk 0 is refused only after every other section, which these pass.
    const std::string text =
        R"({"abi_version":"v","ops":[],"rmem":{"scenario_chunk":)" + c.token + R"(},"draminfo":{"addr_shift":4}})";
    // A chunk read as 0 cannot be seen in a result, so the refusal itself is the proof. "0.99" is
    // cut to 0, and "-1e-400" underflows to zero instead of being refused as negative.
    if (c.chunk == 0) {
      EXPECT_EQ(parseFailure(text), "ABI JSON: rmem.scenario_chunk cannot be 0") << c.token;
    } else {
      EXPECT_EQ(gcs::parseAbi(text).scenario_chunk, c.chunk) << c.token;
    }
  }
}

// A program that reads numbers with a decimal comma (LC_NUMERIC of a German
// locale, say) must still read the executor's documents the same way.
TEST(ParseAbi, NumbersDoNotFollowTheProgramsLocale) {
  // The process id keeps test programs running at the same time out of each other's directory.
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("gc_abi_locale_" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  // Compiles a German locale into the directory, so the test does not need one installed. If this
  // fails, setlocale may find none and the test is skipped with the tool's error output.
  const zktest::ProcessResult made =
      zktest::runProcess({"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", (directory / "de_DE.UTF-8").string()});
  // glibc looks for locales in LOCPATH, so it has to be set before setlocale is called.
  const zktest::ScopedEnv path("LOCPATH", directory.string());
  const bool switched = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  double seen = 0;
  gcs::GcAbi abi;
  if (switched) {
    // A control reading: with a decimal comma strtod stops at the point and gives 1.0. Any other
    // result means the locale never changed and the check on the chunk would prove nothing.
    seen = std::strtod("1.5", nullptr);
    // 1.5e1 is 15 when the point is understood; a reading that followed the locale would stop at
    // 1.
    abi = gcs::parseAbi(R"({"abi_version":"v","ops":[],"rmem":{"scenario_chunk":1.5e1},"draminfo":{"addr_shift":4}})");
    // The locale belongs to the whole process, so it is put back before the skip and the
    // assertions below, which can leave the test early.
    std::setlocale(LC_NUMERIC, "C");
  }
  std::error_code ignored;
  // The error code overload keeps a failed clean-up from throwing, and the removal comes before
  // the skip so that no directory is left on that path.
  std::filesystem::remove_all(directory, ignored);
  if (!switched) GTEST_SKIP() << "no German locale to switch to: " << made.err;
  ASSERT_EQ(seen, 1.0) << "the locale switch did not take";
  EXPECT_EQ(abi.scenario_chunk, 15u);
}

TEST(JsonReader, ValuesAndCursor) {
  // The second "a" is assembled with an explicit length because its NUL would otherwise end the
  // literal; with the "z" its text is 5 bytes long.
  const std::string text = std::string(R"( {"b":[1, -2.5e1, true, false, null], "a":"x\"\/\\\b\f\n\r\ty", "a":"z)") +
                           std::string("\0\x80\xff\t", 4) + R"(", "c":{}, "d":[]} rest)";
  gcs::JsonCursor cursor{text.data(), text.data() + text.size()};
  const gcs::AbiJsonValue value = gcs::parseJsonValue(cursor);
  // Leading space is skipped, but the cursor stops right behind the closing brace. What follows is
  // left to the caller, which is how parseAbi can report trailing garbage.
  EXPECT_EQ(std::string(cursor.pos, cursor.end), " rest");
  // Depth goes back down as each container closes, so a finished value leaves the count where it
  // started.
  EXPECT_EQ(cursor.depth, 0u);
  ASSERT_EQ(value.type, gcs::AbiJsonValue::Type::Object);
  std::vector<std::string> keys;
  for (const auto& [key, member] : value.members) keys.push_back(key);
  // Members come out in key order, not text order: "b" was written first, and the repeated "a"
  // appears once.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "d"}));
  // The second "a" replaced the first; raw bytes stay as they are.
  EXPECT_EQ(value.members.at("a").text, std::string("z\0\x80\xff\t", 5));
  const gcs::AbiJsonValue& items = value.members.at("b");
  ASSERT_EQ(items.type, gcs::AbiJsonValue::Type::Array);
  ASSERT_EQ(items.items.size(), 5u);
  EXPECT_EQ(items.items[0].number, 1.0);
  EXPECT_EQ(items.items[1].number, -25.0);
  EXPECT_EQ(items.items[2].type, gcs::AbiJsonValue::Type::Boolean);
  EXPECT_TRUE(items.items[2].boolean);
  EXPECT_EQ(items.items[3].type, gcs::AbiJsonValue::Type::Boolean);
  EXPECT_FALSE(items.items[3].boolean);
  EXPECT_EQ(items.items[4].type, gcs::AbiJsonValue::Type::Null);
  // Only the members of a value's own type are filled.
  EXPECT_TRUE(items.text.empty());
  // An array leaves text, members and number at their defaults, so type has to be looked at before
  // any of them is read.
  EXPECT_TRUE(items.members.empty());
  EXPECT_EQ(items.number, 0.0);
  EXPECT_EQ(value.members.at("c").type, gcs::AbiJsonValue::Type::Object);
  EXPECT_EQ(value.members.at("d").type, gcs::AbiJsonValue::Type::Array);

  const std::string escapes = R"("x\"\/\\\b\f\n\r\ty")";
  gcs::JsonCursor stringCursor{escapes.data(), escapes.data() + escapes.size()};
  // The cursor starts on the opening quote and ends past the closing one; neither is part of the
  // result, and the escaped slash becomes a plain one.
  EXPECT_EQ(gcs::parseJsonString(stringCursor), "x\"/\\\b\f\n\r\ty");
  EXPECT_EQ(stringCursor.pos, stringCursor.end);
}

// A run of number characters with no valid number in it, such as "-", "e" or "+-1", is used up and
// reads as 0. "0x10" stops at the x, which is not a number character. Overflow gives infinity here
// without an error; the document check is what refuses it, as the "infinite bit" case shows.
TEST(JsonReader, OddNumbersAndLiterals) {
  struct Case {
    std::string text;
    double number;
    std::string left;
  };
  const std::vector<Case> cases = {
      {"-", 0.0, ""},       {"e", 0.0, ""},     {"+-1", 0.0, ""}, {"1e400", HUGE_VAL, ""}, {"-1e400", -HUGE_VAL, ""},
      {"0x10", 0.0, "x10"}, {"12,", 12.0, ","}, {"3]", 3.0, "]"},
  };
  for (const Case& c : cases) {
    gcs::JsonCursor cursor{c.text.data(), c.text.data() + c.text.size()};
    const gcs::AbiJsonValue value = gcs::parseJsonValue(cursor);
    EXPECT_EQ(value.type, gcs::AbiJsonValue::Type::Number) << c.text;
    EXPECT_EQ(value.number, c.number) << c.text;
    EXPECT_EQ(std::string(cursor.pos, cursor.end), c.left) << c.text;
  }
  const std::string literal = "truex";
  gcs::JsonCursor cursor{literal.data(), literal.data() + literal.size()};
  // A literal ends after its last letter with no look at what follows, so the "x" remains for the
  // caller to judge.
  EXPECT_TRUE(gcs::parseJsonValue(cursor).boolean);
  EXPECT_EQ(std::string(cursor.pos, cursor.end), "x");
}

TEST(JsonReader, NestingUpToTheLimit) {
  // Exactly the limit is accepted, and closing all the brackets must bring the depth back to 0.
  const std::string deepest = std::string(gcs::kMaxJsonDepth, '[') + std::string(gcs::kMaxJsonDepth, ']');
  gcs::JsonCursor cursor{deepest.data(), deepest.data() + deepest.size()};
  const gcs::AbiJsonValue value = gcs::parseJsonValue(cursor);
  EXPECT_EQ(cursor.pos, cursor.end);
  EXPECT_EQ(cursor.depth, 0u);
  EXPECT_EQ(value.items.size(), 1u);
  // Objects count as well, and a failure deep inside leaves nothing behind.
  std::string objects;
  // The loop runs to the limit inclusive, so it opens one object too many. The text also ends
  // without a value or closing braces, but the depth is refused first, at the last opening brace.
  for (unsigned i = 0; i <= gcs::kMaxJsonDepth; ++i) objects += R"({"k":)";
  EXPECT_EQ(parseFailure(objects), reader("nesting too deep"));
}

}  // namespace
