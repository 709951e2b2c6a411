#pragma once

// The reader of the executor's interface description. It is our own rather
// than a JSON library because its grammar (numbers taken the way strtod takes
// them, raw bytes kept as they are in strings, no \u escapes) and its failure
// texts are what the executor's documents are held to.

#include <map>
#include <string>
#include <vector>

namespace quenlark::gc_scenario {

// One value read from the text. Every member exists for every type; only the
// ones of its type are filled, the others stay false, 0 or empty, which is
// what lets the document's readers skip type tests.
struct AbiJsonValue {
  enum class Type { Null, Boolean, Number, String, Array, Object };

  Type type = Type::Null;
  bool boolean = false;
  double number = 0.0;
  std::string text;                             // escapes resolved
  std::vector<AbiJsonValue> items;              // document order
  std::map<std::string, AbiJsonValue> members;  // byte-wise key order; a repeated key keeps the last value
};

// The read position in a byte string with a length (NUL is an ordinary byte).
struct JsonCursor {
  const char* pos = nullptr;
  const char* end = nullptr;
  // Arrays and objects open around the read position.
  unsigned depth = 0;
};

// The reader recurses once per array or object; the documents it is meant for
// nest five deep, and a crafted one must not exhaust the stack.
inline constexpr unsigned kMaxJsonDepth = 64;

// Steps over spaces, tabs, line feeds and carriage returns, nothing else.
void skipJsonWhitespace(JsonCursor& cursor);

// Reads one value at the cursor (whitespace before it skipped) and leaves the
// cursor behind it. Throws std::runtime_error through failJsonParse.
AbiJsonValue parseJsonValue(JsonCursor& cursor);

// Reads the string whose opening quote is the next byte after whitespace and
// returns its bytes, escapes resolved.
std::string parseJsonString(JsonCursor& cursor);

// Throws std::runtime_error "ABI JSON parse failed: " + reason.
[[noreturn]] void failJsonParse(const std::string& reason);

}  // namespace quenlark::gc_scenario
