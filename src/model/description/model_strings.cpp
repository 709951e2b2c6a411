/*
 * Turns model records into text: a cache key hashed from a name, and a core table printed through
 * its stream operator.
 */
#include "model/description/model_strings.h"

#include <cstdint>
#include <sstream>

#include <fmt/format.h>

#include "summary/summary.h"

namespace quenlark {

std::string layerHashOf(const std::string& name) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : name) {
    // Without the cast, a negative char would sign-extend into the hash's upper bits.
    hash ^= static_cast<uint8_t>(c);
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", hash);
}

std::string toString(const std::vector<kpx::CoreConfig>& cores) {
  std::ostringstream text;
  text << cores;
  return text.str();
}

}  // namespace quenlark
