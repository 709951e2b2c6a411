#pragma once

#include <cctype>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "quenlark/status_code.h"

namespace quenlark {

// No exception leaves a call of the model core: what the standard library
// throws on the way (an allocation, mostly) becomes a status, logged as
// "Out of memory during <what>." or "<What> failed: <reason>". Called from
// a handler.
inline StatusCode statusOfCurrentException(std::string_view what) {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    SPDLOG_ERROR("Out of memory during {}.", what);
    return StatusCode::BadAlloc;
  } catch (const std::exception& e) {
    std::string title(what);
    if (!title.empty()) title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
    SPDLOG_ERROR("{} failed: {}", title, e.what());
    return StatusCode::InternalError;
  }
}

}  // namespace quenlark
