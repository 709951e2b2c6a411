#pragma once

#include <cstdint>
#include <span>

namespace quenlark::hwdep {

// Looks, from `from` on and within `remaining` bytes, for the first position
// holding identifier number kind of the list or any identifier after it;
// returns the position just after the identifier, or null when there is
// none (logged). Accepting a later identifier lets a reader step over
// sections it does not read.
const uint8_t* seekSection(std::span<const char* const> identifiers, uint32_t kind, const uint8_t* from,
                           uint32_t remaining);

}  // namespace quenlark::hwdep
