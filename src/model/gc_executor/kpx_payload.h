#pragma once

// A byte range of a model file read into memory the caller owns: how the
// global-core executor loads its payloads at launch.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quenlark/status_code.h"

namespace quenlark {

// Reads length bytes of the file at path, from offset (from where the file
// starts when none), into destination. Model_BrokenKPX, logged with what
// names the payload, when the file cannot be opened or holds fewer bytes
// there.
StatusCode readKPXPayload(const std::string& path, std::optional<uint64_t> offset, uint64_t length,
                          uint8_t* destination, std::string_view what);

}  // namespace quenlark
