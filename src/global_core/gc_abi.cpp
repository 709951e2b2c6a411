/*
 * Turns the JSON text into a GcAbi: parseAbi has the text read into a tree of AbiJsonValue, then
 * copies each section out of it by key. Required keys go through requireKey, which throws, and
 * optional ones through findKey, whose null leaves the GcAbi default in place. The order of the
 * reads decides which message a document with several faults produces.
 */
#include "global_core/gc_abi.h"

#include <stdexcept>

namespace quenlark::gc_scenario {
namespace {

// Every stored number goes through here: a member of another type reads as
// 0, and a fraction is cut toward zero.
uint32_t toU32(const AbiJsonValue& value) {
  const double n = value.number;
  // The test comes before the cast because converting a double outside the range is undefined;
  // written as a negation it also refuses NaN. A value of -0.5 is refused rather than cut to 0.
  if (!(n >= 0.0 && n <= 4294967295.0)) throw std::runtime_error("ABI JSON: number is out of uint32 range");
  return static_cast<uint32_t>(n);
}

const AbiJsonValue* findKey(const AbiJsonValue& value, const std::string& key) {
  const auto found = value.members.find(key);
  return found == value.members.end() ? nullptr : &found->second;
}

AbiField readField(const AbiJsonValue& item) {
  AbiField field;
  field.name = requireKey(item, "name").text;
  field.bit = toU32(requireKey(item, "bit"));
  field.width = toU32(requireKey(item, "width"));
  // has_value keeps a fixed 0 apart from no value at all, which makes packOpFields ask the op for
  // a parameter.
  if (const AbiJsonValue* value = findKey(item, "value")) {
    field.has_value = true;
    field.value = toU32(*value);
  }
  return field;
}

void readOps(const AbiJsonValue& root, GcAbi& abi) {
  for (const AbiJsonValue& item : requireKey(root, "ops").items) {
    OpLayout layout;
    layout.words = toU32(requireKey(item, "words"));
    for (const AbiJsonValue& field : requireKey(item, "fields").items) layout.fields.push_back(readField(field));
    // A repeated op name replaces the earlier layout whole; the two field lists are not merged.
    abi.ops.insert_or_assign(requireKey(item, "name").text, std::move(layout));
  }
}

void readStartInfo(const AbiJsonValue& root, GcAbi& abi) {
  const AbiJsonValue* startInfo = findKey(root, "lc_start_info");
  if (startInfo == nullptr) return;
  abi.lc_start_info_words = toU32(requireKey(*startInfo, "words"));
  // Zero words is how the rest of the builder recognises an interface without this block, so a
  // section that is present may not say it.
  if (abi.lc_start_info_words == 0) throw std::runtime_error("ABI JSON: lc_start_info.words cannot be 0");
  for (const auto& [name, value] : requireKey(*startInfo, "offsets").members) {
    const uint32_t offset = toU32(value);
    if (offset >= abi.lc_start_info_words) {
      throw std::runtime_error("ABI JSON: lc_start_info offset '" + name + "' is outside the block (>= words)");
    }
    abi.lc_start_info_offsets[name] = offset;
  }
}

}  // namespace

const AbiJsonValue& requireKey(const AbiJsonValue& value, const std::string& key) {
  const AbiJsonValue* member = findKey(value, key);
  if (member == nullptr) throw std::runtime_error("ABI JSON: missing key '" + key + "'");
  return *member;
}

GcAbi parseAbi(std::string_view text) {
  JsonCursor cursor{text.data(), text.data() + text.size()};
  const AbiJsonValue root = parseJsonValue(cursor);
  skipJsonWhitespace(cursor);
  if (cursor.pos != cursor.end) failJsonParse("trailing garbage");

  GcAbi abi;
  // A version given as a number is accepted but leaves an empty string, as only strings fill text.
  abi.abi_version = requireKey(root, "abi_version").text;
  readOps(root, abi);
  const AbiJsonValue& rmem = requireKey(root, "rmem");
  abi.scenario_chunk = toU32(requireKey(rmem, "scenario_chunk"));
  if (const AbiJsonValue* totalWords = findKey(rmem, "total_words")) abi.total_words = toU32(*totalWords);
  readStartInfo(root, abi);
  abi.addr_shift = toU32(requireKey(requireKey(root, "draminfo"), "addr_shift"));
  if (abi.addr_shift < 1 || abi.addr_shift > 31)
    throw std::runtime_error("ABI JSON: draminfo.addr_shift must be 1..31");
  // Checked last, after the sections that follow it in the document.
  if (abi.scenario_chunk == 0) throw std::runtime_error("ABI JSON: rmem.scenario_chunk cannot be 0");
  return abi;
}

}  // namespace quenlark::gc_scenario
