/*
 * Finds section identifiers in a blob by comparing four bytes at every position, aligned or not.
 */
#include "hwdep/section_search.h"

#include <spdlog/spdlog.h>

#include <cstring>

namespace quenlark::hwdep {

const uint8_t* seekSection(std::span<const char* const> identifiers, uint32_t kind, const uint8_t* from,
                           uint32_t remaining) {
  if (from != nullptr && remaining >= 4 && kind < identifiers.size()) {
    // Last position with four bytes left. The check for at least 4 keeps the subtraction from
    // wrapping.
    const uint8_t* last = from + (remaining - 4);
    for (const uint8_t* at = from; at <= last; ++at) {
      for (size_t k = kind; k < identifiers.size(); ++k) {
        if (std::memcmp(at, identifiers[k], 4) == 0) return at + 4;
      }
    }
  }
  SPDLOG_ERROR("Failed to seek section identifier");
  return nullptr;
}

}  // namespace quenlark::hwdep
