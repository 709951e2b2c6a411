#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kpx {

class StructuredMeta;

// One metadata entry. The payload is found through payloadPath (and offset
// when in place) unless it is held in memory in payload.
struct Metadatum {
  uint32_t size = 0;
  std::string payloadPath;
  uint8_t kind = 255;
  bool preprocessing = false;
  bool postprocessing = false;
  bool hardware = false;
  bool llm = false;
  bool memory = false;
  bool dummyFill = false;
  bool inPlace = false;
  uint64_t offset = 0;
  std::vector<uint8_t> payload;

  Metadatum() = default;
  // An entry holding a typed record, marked by the record's type.
  explicit Metadatum(const StructuredMeta& meta);
};

// The global-core executor payloads of a model.
struct GcExecutor {
  std::vector<uint8_t> executor;
  std::string executorPath;
  uint32_t executorSize = 0;
  std::vector<uint8_t> abi;
  std::string abiPath;
  uint32_t abiSize = 0;
  bool is_present = false;
  bool inPlace = false;
  uint64_t executorOffset = 0;
  uint64_t abiOffset = 0;

  bool operator==(const GcExecutor&) const = default;
};

}  // namespace kpx
