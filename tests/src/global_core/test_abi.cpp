/*
 * Builds a synthetic interface description as a JSON tree and serialises it for the scenario
 * builder's reader to parse. Single bit fields are wrapped into ops, the ops are gathered into one
 * document beside the memory and start-info settings, and the text form is dumped from that same
 * tree. Nothing is cached, so a test may alter its copy freely.
 */
#include "test_abi.h"

namespace gc_test {

using nlohmann::json;

json field(const std::string& name, uint32_t bit, uint32_t width, int64_t value) {
  json f = {{"name", name}, {"bit", bit}, {"width", width}};
  // Zero is a real fixed value and is written; only a negative one marks a parameter.
  if (value >= 0) f["value"] = value;
  return f;
}

json opWithCode(const std::string& name, uint32_t code, uint32_t words, std::vector<json> parameterFields) {
  json fields = json::array({field("opcode", 24, 8, kOpcodeBase + code)});
  for (json& f : parameterFields) fields.push_back(std::move(f));
  return {{"name", name}, {"words", words}, {"fields", std::move(fields)}};
}

json fullAbiDocument() {
  json ops = json::array();
  ops.push_back(opWithCode("SET_IMEM_DMA_SIZE", 0, 1, {field("size", 0, 17)}));
  ops.push_back(opWithCode("SET_BATCH_COUNT", 1, 1, {field("count", 0, 24)}));
  ops.push_back(opWithCode("RUN_LOCAL", 2, 2, {field("start_info_idx", 0, 24), field("dram_offset", 32, 32)}));
  ops.push_back(opWithCode("RUN_LOCAL_ON_CORE", 3, 2, {field("core", 0, 4), field("dram_offset", 32, 32)}));
  ops.push_back(opWithCode("WAIT_LOCAL", 4, 1, {}));
  ops.push_back(opWithCode("SYNC_CLUSTER", 5, 1, {}));
  ops.push_back(opWithCode("RUN_GLOBAL", 6, 2, {field("dram_offset", 32, 32)}));
  ops.push_back(opWithCode("RUN_CLUSTER", 7, 2, {field("dram_offset", 32, 32)}));
  ops.push_back(opWithCode("NOP", 8, 1, {}));
  ops.push_back(opWithCode("HALT", 9, 1, {}));
  // Bit positions run on across 32-bit words: src at 32 fills word 1, dst word 2 and size word 3,
  // ending at bit 128.
  ops.push_back(opWithCode("COPY_DATA", 10, 4, {field("src", 32, 32), field("dst", 64, 32), field("size", 96, 32)}));
  // An op the builder never emits is stored all the same.
  ops.push_back(opWithCode("DEBUG_MARK", 200, 3, {field("tag", 40, 16)}));
  return {
      {"abi_version", "gcx-test-1"},
      {"ops", std::move(ops)},
      {"rmem", {{"scenario_chunk", 16}, {"total_words", 4096}, {"scenario_dram_info", 12}, {"mode", "bank"}}},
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

// nlohmann::json sorts object keys, so sections appear alphabetically, while the ops array keeps
// its order.
std::string fullAbiText() { return fullAbiDocument().dump(); }

}  // namespace gc_test
