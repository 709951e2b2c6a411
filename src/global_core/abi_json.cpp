/*
 * A recursive-descent JSON reader in which every function moves one shared cursor forward.
 * parseJsonValue picks a reader by the first character, and objects and arrays call it again for
 * their contents, with the depth kept in the cursor. Errors are thrown as exceptions, so no
 * partial value is returned and the cursor stays where reading stopped. One call reads one value;
 * what follows it is left to the caller.
 */
#include "global_core/abi_json.h"

#include <locale.h>
#include <stdlib.h>

#include <stdexcept>
#include <string_view>

namespace quenlark::gc_scenario {
namespace {

bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isNumberByte(char c) { return (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E'; }

// strtod of the token in the C locale: a program that switched LC_NUMERIC
// to a decimal comma must not read "1.5" as 1. glibc hands out its static C
// locale object here, so this allocates nothing.
double convertNumber(std::string_view token) {
  // Made once, on the first number, and kept for the life of the process.
  static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (cLocale == static_cast<locale_t>(nullptr)) throw std::runtime_error("ABI JSON: no C locale for numbers");
  // The token is a view into the input with no terminator of its own, which strtod_l needs.
  const std::string text(token);
  return ::strtod_l(text.c_str(), nullptr, cLocale);
}

void expectLiteral(JsonCursor& cursor, std::string_view literal) {
  for (char expected : literal) {
    if (cursor.pos == cursor.end || *cursor.pos != expected) failJsonParse("literal mismatch");
    ++cursor.pos;
  }
}

// Containers count towards the depth limit while they are being read.
class Nesting {
 public:
  explicit Nesting(JsonCursor& cursor) : cursor_(cursor) {
    // Tested before the count goes up: when this throws, the destructor does not run, so the depth
    // stays balanced.
    if (cursor_.depth >= kMaxJsonDepth) failJsonParse("nesting too deep");
    ++cursor_.depth;
  }
  // Runs on a throw from deeper down as well, so the count is right on every way out.
  ~Nesting() { --cursor_.depth; }
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;

 private:
  JsonCursor& cursor_;
};

// After a member or an item: true at the closing bracket, false at a comma.
bool closesAfterElement(JsonCursor& cursor, char close) {
  skipJsonWhitespace(cursor);
  // The end of the input reads as a zero byte, which is neither the bracket nor a comma, and so
  // fails below.
  const char next = cursor.pos == cursor.end ? '\0' : *cursor.pos++;
  if (next == close) return true;
  if (next != ',') failJsonParse(std::string("expected ',' or '") + close + "'");
  return false;
}

void readObject(JsonCursor& cursor, AbiJsonValue& value) {
  const Nesting nesting(cursor);
  value.type = AbiJsonValue::Type::Object;
  // Steps over the brace that parseJsonValue looked at but did not consume.
  ++cursor.pos;
  skipJsonWhitespace(cursor);
  if (cursor.pos == cursor.end) failJsonParse("expected object key");
  // An empty object ends only here. After a comma the loop insists on a key, so {"a":1,} is
  // refused.
  if (*cursor.pos == '}') {
    ++cursor.pos;
    return;
  }
  for (;;) {
    skipJsonWhitespace(cursor);
    if (cursor.pos == cursor.end || *cursor.pos != '"') failJsonParse("expected object key");
    std::string key = parseJsonString(cursor);
    skipJsonWhitespace(cursor);
    if (cursor.pos == cursor.end || *cursor.pos != ':') failJsonParse("expected ':'");
    ++cursor.pos;
    // A repeated key keeps its last value: {"a":1,"a":2} leaves 2.
    value.members.insert_or_assign(std::move(key), parseJsonValue(cursor));
    if (closesAfterElement(cursor, '}')) return;
  }
}

void readArray(JsonCursor& cursor, AbiJsonValue& value) {
  const Nesting nesting(cursor);
  value.type = AbiJsonValue::Type::Array;
  ++cursor.pos;
  skipJsonWhitespace(cursor);
  // Input that ends here goes on into the loop, where parseJsonValue reports the missing value. It
  // also refuses [1,], since a bracket starts no value.
  if (cursor.pos != cursor.end && *cursor.pos == ']') {
    ++cursor.pos;
    return;
  }
  for (;;) {
    value.items.push_back(parseJsonValue(cursor));
    if (closesAfterElement(cursor, ']')) return;
  }
}

void readNumber(JsonCursor& cursor, AbiJsonValue& value) {
  const char* start = cursor.pos;
  // Reading without an end test relies on parseJsonValue having checked that a character is there.
  if (*cursor.pos == '+' || *cursor.pos == '-') ++cursor.pos;
  while (cursor.pos != cursor.end && isNumberByte(*cursor.pos)) ++cursor.pos;
  // Nothing was consumed, so the character starts no value at all; an x ends up here.
  if (cursor.pos == start) failJsonParse("expected value");
  value.type = AbiJsonValue::Type::Number;
  value.number = convertNumber(std::string_view(start, static_cast<size_t>(cursor.pos - start)));
}

}  // namespace

void skipJsonWhitespace(JsonCursor& cursor) {
  while (cursor.pos != cursor.end && isWhitespace(*cursor.pos)) ++cursor.pos;
}

// Never returns, and callers count on that: many read *cursor.pos right after a check that ends
// here.
void failJsonParse(const std::string& reason) { throw std::runtime_error("ABI JSON parse failed: " + reason); }

std::string parseJsonString(JsonCursor& cursor) {
  skipJsonWhitespace(cursor);
  // Callers look at the quote first; anything else here is a caller's slip,
  // read as a value that is missing.
  if (cursor.pos == cursor.end || *cursor.pos != '"') failJsonParse("expected value");
  ++cursor.pos;
  std::string text;
  for (;;) {
    if (cursor.pos == cursor.end) failJsonParse("unterminated string");
    const char c = *cursor.pos++;
    if (c == '"') return text;
    if (c != '\\') {
      // Bytes are copied as they are, so UTF-8 text passes through unchanged.
      text.push_back(c);
      continue;
    }
    if (cursor.pos == cursor.end) failJsonParse("invalid escape");
    switch (*cursor.pos++) {
      case '"': text.push_back('"'); break;
      case '/': text.push_back('/'); break;
      case '\\': text.push_back('\\'); break;
      case 'b': text.push_back('\b'); break;
      case 'f': text.push_back('\f'); break;
      case 'n': text.push_back('\n'); break;
      case 'r': text.push_back('\r'); break;
      case 't': text.push_back('\t'); break;
      default: failJsonParse("unsupported escape");
    }
  }
}

AbiJsonValue parseJsonValue(JsonCursor& cursor) {
  skipJsonWhitespace(cursor);
  if (cursor.pos == cursor.end) failJsonParse("expected value");
  AbiJsonValue value;
  switch (*cursor.pos) {
    case '{': readObject(cursor, value); break;
    case '[': readArray(cursor, value); break;
    case '"':
      value.type = AbiJsonValue::Type::String;
      value.text = parseJsonString(cursor);
      break;
    case 't':
      // Whatever follows the literal is the caller's to judge.
      expectLiteral(cursor, "true");
      value.type = AbiJsonValue::Type::Boolean;
      value.boolean = true;
      break;
    case 'f':
      expectLiteral(cursor, "false");
      value.type = AbiJsonValue::Type::Boolean;
      break;
    // Null leaves the value just as it was constructed.
    case 'n': expectLiteral(cursor, "null"); break;
    // Anything not recognised above is tried as a number, which is where unknown characters are
    // refused.
    default: readNumber(cursor, value); break;
  }
  return value;
}

}  // namespace quenlark::gc_scenario
