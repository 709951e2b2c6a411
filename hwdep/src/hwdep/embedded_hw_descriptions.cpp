/*
 * Finds build-time hardware blobs by exact, case-sensitive name and lists the known names. The
 * scan stops at the first table entry that matches.
 */
#include "hwdep/embedded_hw_descriptions.h"

#include <cstring>

namespace quenlark::hwdep {
namespace {

struct EmbeddedEntry {
  const char* name;
  const uint8_t* blob;
  uint32_t size;
};

// The blobs and the table, encoded at build time.
#include "hwdep/embedded_blobs.inc"

}  // namespace

EmbeddedHardwareDescription findEmbeddedHardwareDescription(const std::string& hwName) {
  for (const auto& entry : kEmbeddedTable) {
    if (hwName == entry.name) return {entry.blob, entry.size};
  }
  // An unknown name gives an empty result, which the Platform constructor detects by its null
  // blob.
  return {};
}

std::vector<std::string> getEmbeddedHardwareNames() {
  std::vector<std::string> names;
  for (const auto& entry : kEmbeddedTable) names.emplace_back(entry.name);
  return names;
}

}  // namespace quenlark::hwdep
