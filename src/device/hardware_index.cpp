/*
 * Maps hardware names to indices through a single table, in the non-throwing form; the throwing
 * form asks it first and only chooses a message when nothing was found.
 */
#include "device/hardware_index.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace quenlark {

namespace {

std::string lowerCased(const std::string& name) {
  std::string lower = name;
  // Taking unsigned char matters: tolower is undefined for negative values other than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

}  // namespace

int hwNameToIndex(const std::string& name) {
  // Tests for presence, not value, because 0 is a valid index.
  if (const std::optional<int> index = hwNameToIndex(name, std::nothrow)) return *index;
  if (lowerCased(name) == "tarsa-ra") throw std::runtime_error("tarsa-ra is not supported");
  throw std::runtime_error("Unknown HW: " + name);
}

std::optional<int> hwNameToIndex(const std::string& name, std::nothrow_t) {
  const std::string lower = lowerCased(name);
  if (lower == "bellmir-ra") return kBellmirRaIndex;
  if (lower == "tarsa-rb") return 1;
  if (lower == "bellmir-rb") return 2;
  if (lower == "bellmir-rc") return 3;
  if (lower == "tarsa-rc") return 4;
  return std::nullopt;
}

}  // namespace quenlark
