#include "base/env_var.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <spdlog/spdlog.h>

namespace quenlark {

bool getEnvBool(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

bool getEnvUInt64(const char* name, uint64_t& value) {
  const char* text = std::getenv(name);
  if (text == nullptr || text[0] == '\0') return false;
  const std::string_view view(text);
  // from_chars alone would accept a partial parse; require every character
  // to be a digit so "5ms", "+5" and " 5" are refused.
  const bool all_digits = std::all_of(view.begin(), view.end(), [](char c) { return c >= '0' && c <= '9'; });
  uint64_t parsed = 0;
  const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), parsed);
  if (!all_digits || ec != std::errc() || end != view.data() + view.size()) {
    SPDLOG_ERROR("Failed to parse {}='{}' as an unsigned integer", name, text);
    return false;
  }
  value = parsed;
  return true;
}

std::vector<int> getVisibleDevicesFromEnv(StatusCode& sc) {
  const char* text = std::getenv("ZKRUNTIME_VISIBLE_DEVICES");
  if (text == nullptr) {
    sc = StatusCode::InternalError;
    return {};
  }
  std::vector<int> ids;
  const char* pos = text;
  const char* const end = text + std::strlen(text);
  while (pos != end) {
    // from_chars reads "-" and digits only (no "+", no blanks), like the
    // standard integer conversion the list format is defined by.
    int id = 0;
    const auto [next, ec] = std::from_chars(pos, end, id);
    if (ec != std::errc()) break;
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
      SPDLOG_ERROR("Duplicate device IDs found in ZKRUNTIME_VISIBLE_DEVICES='{}'", text);
      sc = StatusCode::InternalError;
      return {};
    }
    ids.push_back(id);
    pos = next;
    if (pos != end && *pos == ',') ++pos;
  }
  sc = StatusCode::OK;
  return ids;
}

}  // namespace quenlark
