#pragma once

#include <cstdint>
#include <memory>

#include "hwdep/parser.h"

namespace quenlark::hwdep {

// The reader of a blob format version, or null for a version without one.
std::unique_ptr<Parser> makeParser(uint32_t version);

}  // namespace quenlark::hwdep
