#pragma once

// The model metadata document: read from its place in the model file and
// decoded, or made up for a model file that carries none.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "quenlark/status_code.h"
#include "quenlark/type.h"

namespace quenlark::metadata {

// Reads the size bytes at offset of the file at path and decodes them as
// exactly one MessagePack value. Model_FailedToOpenModelDescFile when the
// file cannot be opened; Model_BrokenKPX for an empty range, a range outside
// the file, a short read or bytes that are not one MessagePack value. Every
// failure is logged.
Result<nlohmann::json> readDocument(const std::string& path, uint64_t offset, uint64_t size);

// Decodes exactly one MessagePack value; false, with the reason, for
// anything else, a value nested too deeply to decode safely included.
bool decodeMessagePack(const std::vector<uint8_t>& bytes, nlohmann::json& document, std::string& reason);

// The description of a model that is one NPU operation: one layer "model"
// of type "DeepLearning" whose tensors are the operation's inputs
// (input_0, ...) and outputs (output_0, ...), each of shape [1, h, w, c],
// a dimension written negated when it may vary.
nlohmann::json makeDefaultDocument(const std::vector<BufferInfo>& inputs, const std::vector<BufferInfo>& outputs);

}  // namespace quenlark::metadata
