#pragma once

// Texts the model core derives from model records.

#include <string>
#include <vector>

#include "kpx/records.h"

namespace quenlark {

// The key of a KV cache: the 64-bit FNV-1a hash of the name's bytes as 16
// lower-case hexadecimal digits.
std::string layerHashOf(const std::string& name);

// The "Supported Core Modes and Cores" table of the designations, as the
// model summary shows it.
std::string toString(const std::vector<kpx::CoreConfig>& cores);

}  // namespace quenlark
