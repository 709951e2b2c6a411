/*
 * Describes the executor's instruction set as JSON, packs that text into an IMEM image, and reads
 * such a text back into the layouts a scenario is decoded with. The image is an 8-byte head, which
 * gives the text's length, followed by the text itself. Reading goes through one Reader that turns
 * the first problem met in a chain of checks into a message, so a malformed description ends in
 * nullopt and a reason instead of an exception.
 */
#include "emu/gc_executor_image.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "emu/isa.h"

namespace emu::gc {

namespace {

using nlohmann::json;
using quenlark::gc_scenario::AbiField;
using quenlark::gc_scenario::GcAbi;
using quenlark::gc_scenario::OpLayout;

// The opcode fills the top byte of an op's first 32-bit word, so parameters in that word must stay
// within bits 0 to 23.
constexpr uint32_t kOpcodeBit = 24;
constexpr uint32_t kOpcodeBase = 0xC0;
// A description is five levels deep (root, "ops", op, "fields", field).
constexpr int kDeepestNesting = 8;

json field(const char* name, uint32_t bit, uint32_t width) { return {{"name", name}, {"bit", bit}, {"width", width}}; }

// Puts the fixed opcode field ahead of the parameters. HALT has code 9, so its opcode is 0xC0 + 9
// = 0xC9 and its first word reads 0xC9000000.
json op(const char* name, uint32_t code, uint32_t words, std::vector<json> parameters) {
  json fields = json::array();
  fields.push_back({{"name", "opcode"}, {"bit", kOpcodeBit}, {"width", 8}, {"value", kOpcodeBase + code}});
  for (json& parameter : parameters) fields.push_back(std::move(parameter));
  return {{"name", name}, {"words", words}, {"fields", std::move(fields)}};
}

// Bit positions count from the start of the op across its 32-bit words: COPY_DATA's size at bit 96
// is the whole of its fourth word. The addr_shift of 4 makes address words count 16-byte units, so
// 0x1000 stands for address 0x10000.
json abiDocument() {
  json ops = json::array();
  ops.push_back(op("SET_IMEM_DMA_SIZE", 0, 1, {field("size", 0, 17)}));
  ops.push_back(op("SET_BATCH_COUNT", 1, 1, {field("count", 0, 24)}));
  ops.push_back(op("RUN_LOCAL", 2, 2, {field("start_info_idx", 0, 24), field("dram_offset", 32, 32)}));
  ops.push_back(op("RUN_LOCAL_ON_CORE", 3, 2, {field("core", 0, 4), field("dram_offset", 32, 32)}));
  ops.push_back(op("WAIT_LOCAL", 4, 1, {}));
  ops.push_back(op("SYNC_CLUSTER", 5, 1, {}));
  ops.push_back(op("RUN_GLOBAL", 6, 2, {field("dram_offset", 32, 32)}));
  ops.push_back(op("RUN_CLUSTER", 7, 2, {field("dram_offset", 32, 32)}));
  ops.push_back(op("NOP", 8, 1, {}));
  ops.push_back(op("HALT", 9, 1, {}));
  ops.push_back(op("COPY_DATA", 10, 4, {field("src", 32, 32), field("dst", 64, 32), field("size", 96, 32)}));
  return {
      {"abi_version", "zk-emu-gcx-1"},
      {"ops", std::move(ops)},
      {"rmem",
       {{"scenario_chunk", 16},
        {"total_words", 1u << 18},
        {"scenario_dram_info", kStartBlockIndex},
        {"imem_dram_info", kImemDramInfo},
        {"mode", kMode}}},
      {"lc_start_info",
       {{"words", 8},
        {"offsets",
         {{"imem_dma_size", 0},
          {"core0_imem_addr", 1},
          {"core1_imem_addr", 2},
          {"core2_imem_addr", 3},
          {"core3_imem_addr", 4}}}}},
      {"draminfo", {{"addr_shift", 4}}},
  };
}

// The reader: every member looked up, never thrown for.
class Reader {
 public:
  // Keeps a reference to the caller's string, which must outlive the reader.
  explicit Reader(std::string& why) : why_(why) {}

  // The result points into the document and is good only as long as that lives. An object without
  // the key and a value that is no object both give nullptr, with the reason recorded.
  const json* member(const json& object, const char* key, const std::string& where) {
    const auto it = object.is_object() ? object.find(key) : object.end();
    if (it == object.end()) return missing(where + key);
    return &*it;
  }
  bool u32(const json* value, const std::string& what, uint32_t& out) {
    // A failed lookup has already recorded its reason, so passing its nullptr straight in keeps
    // that message.
    if (value == nullptr) return false;
    // The parser marks whole numbers without a sign as unsigned, so -1 and 4.0 are refused.
    // Comparing as 64 bits before narrowing refuses 4294967296, which would otherwise become 0.
    if (!value->is_number_unsigned() || value->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
      why_ = what + " is not a 32-bit unsigned number";
      return false;
    }
    out = value->get<uint32_t>();
    return true;
  }
  bool text(const json* value, const std::string& what, std::string& out) {
    if (value == nullptr) return false;
    if (!value->is_string()) {
      why_ = what + " is not a string";
      return false;
    }
    out = value->get<std::string>();
    return true;
  }
  bool fail(const std::string& why) {
    why_ = why;
    return false;
  }

 private:
  const json* missing(const std::string& what) {
    why_ = "no " + what;
    return nullptr;
  }
  std::string& why_;
};

bool readOps(Reader& in, const json& ops, GcAbi& abi) {
  if (!ops.is_array()) return in.fail("\"ops\" is not an array");
  for (const json& entry : ops) {
    OpLayout layout;
    std::string name;
    // The name is read first because the messages that follow quote it.
    if (!in.text(in.member(entry, "name", "op member "), "an op's name", name) ||
        !in.u32(in.member(entry, "words", "op member "), name + " words", layout.words))
      return false;
    const json* fields = in.member(entry, "fields", name + " member ");
    if (fields == nullptr) return false;
    if (!fields->is_array()) return in.fail(name + " fields are not an array");
    for (const json& f : *fields) {
      AbiField parsed;
      const std::string where = name + " field member ";
      if (!in.text(in.member(f, "name", where), where + "name", parsed.name) ||
          !in.u32(in.member(f, "bit", where), where + "bit", parsed.bit) ||
          !in.u32(in.member(f, "width", where), where + "width", parsed.width))
        return false;
      // The value is optional: a field that has one, such as the opcode, is fixed, and the others
      // are parameters. The test must come first, as indexing a const object needs the key to be
      // present.
      if (f.contains("value")) {
        parsed.has_value = true;
        if (!in.u32(&f["value"], where + "value", parsed.value)) return false;
      }
      layout.fields.push_back(std::move(parsed));
    }
    // If two entries share a name, the later one replaces the earlier.
    abi.ops[name] = std::move(layout);
  }
  return true;
}

bool readStartInfo(Reader& in, const json& info, GcAbi& abi) {
  if (!in.u32(in.member(info, "words", "lc_start_info member "), "lc_start_info words", abi.lc_start_info_words))
    return false;
  if (abi.lc_start_info_words == 0) return in.fail("a start-info block of 0 words");
  const json* offsets = in.member(info, "offsets", "lc_start_info member ");
  if (offsets == nullptr) return false;
  if (!offsets->is_object()) return in.fail("lc_start_info offsets are not an object");
  for (const auto& [name, value] : offsets->items()) {
    uint32_t offset = 0;
    if (!in.u32(&value, "start-info offset " + name, offset)) return false;
    // Offsets count words from 0: in a block of 8 words, 7 is the last one accepted.
    if (offset >= abi.lc_start_info_words) return in.fail("start-info offset " + name + " lies outside the block");
    abi.lc_start_info_offsets[name] = offset;
  }
  return true;
}

}  // namespace

std::string executorAbiText() { return abiDocument().dump(); }

std::vector<uint8_t> executorAbiMessagePack() { return json::to_msgpack(abiDocument()); }

// Head plus text, rounded up to whole 8-byte words: 13 bytes of text give 8 + 16 = 24, and so do
// 16. The executor also uses this size to reload itself, so it must match what executorImage
// builds.
uint64_t executorImageSize(uint64_t abiTextBytes) { return 8 + (abiTextBytes + 7) / 8 * 8; }

std::vector<uint8_t> executorImage(const std::string& abiText) {
  std::vector<uint8_t> image(executorImageSize(abiText.size()), 0);
  const uint64_t head = isa::word(isa::kExecutor, static_cast<uint32_t>(abiText.size()));
  // The head is stored lowest byte first. The bytes after the text stay zero from the vector's
  // fill, and the length in the head keeps them out of the parsed text.
  for (size_t b = 0; b < 8; ++b) image[b] = static_cast<uint8_t>(head >> (8 * b));
  std::copy(abiText.begin(), abiText.end(), image.begin() + 8);
  return image;
}

std::optional<ExecutorInterface> readExecutorInterface(std::string_view text, std::string& why) {
  // Values nested deeper than a description goes are left out as they are
  // read, so no input builds a tree deeper than that.
  bool tooDeep = false;
  const json::parser_callback_t depthLimit = [&tooDeep](int depth, json::parse_event_t, json&) {
    if (depth <= kDeepestNesting) return true;
    tooDeep = true;
    return false;
  };
  // The last argument turns exceptions off: a syntax error yields a discarded value, which the
  // next check catches.
  const json document = json::parse(text.begin(), text.end(), depthLimit, false);
  if (document.is_discarded() || !document.is_object()) {
    why = "the interface text is not one JSON object";
    return std::nullopt;
  }
  if (tooDeep) {
    why = "the interface text is nested deeper than a description";
    return std::nullopt;
  }
  Reader in(why);
  ExecutorInterface result;
  GcAbi& abi = result.abi;
  const json* ops = in.member(document, "ops", "member ");
  const json* rmem = in.member(document, "rmem", "member ");
  const json* dram = in.member(document, "draminfo", "member ");
  // The order matters: each pointer is tested before it is dereferenced. Successful reads leave
  // the reason alone, so one recorded by a lookup above survives until its null test ends the
  // chain.
  if (!in.text(in.member(document, "abi_version", "member "), "abi_version", abi.abi_version) || ops == nullptr ||
      !readOps(in, *ops, abi) || rmem == nullptr || dram == nullptr ||
      !in.u32(in.member(*rmem, "scenario_chunk", "rmem member "), "scenario_chunk", abi.scenario_chunk) ||
      !in.u32(in.member(*rmem, "scenario_dram_info", "rmem member "), "scenario_dram_info",
              result.startBlockIndex) ||
      !in.u32(in.member(*dram, "addr_shift", "draminfo member "), "addr_shift", abi.addr_shift))
    return std::nullopt;
  // This member and the start-info block may be absent, which leaves the defaults of GcAbi; if
  // present they must be well formed.
  if (rmem->contains("total_words") && !in.u32(&(*rmem)["total_words"], "total_words", abi.total_words))
    return std::nullopt;
  if (document.contains("lc_start_info") && !readStartInfo(in, document["lc_start_info"], abi)) return std::nullopt;
  if (abi.scenario_chunk == 0) {
    why = "a chunk of 0 words";
    return std::nullopt;
  }
  // Shifts of 1 to 31 pass. The executor widens a 32-bit address word to 64 bits before shifting
  // it, so even 31 loses no bits.
  if (abi.addr_shift == 0 || abi.addr_shift > 31) {
    why = "an address shift of " + std::to_string(abi.addr_shift);
    return std::nullopt;
  }
  return result;
}

}  // namespace emu::gc
