#pragma once

#include <cctype>
#include <exception>
#include <new>
#include <string_view>

#include <spdlog/spdlog.h>

#include "quenlark/status_code.h"

namespace quenlark {

// The model core's one handler: no exception leaves a call of the model
// core. What the standard library throws on the way (an allocation, mostly)
// becomes a status, logged as "Out of memory during <what>." (BadAlloc) or
// "<What> failed: <reason>" (InternalError); anything else thrown, which
// carries no reason, as "<What> failed: an exception of unknown type."
// (InternalError). Called from a handler; allocates nothing itself, so it
// answers also when memory has run out.
inline StatusCode statusOfCurrentException(std::string_view what) {
  // "<What>": the first letter in upper case, then the rest as it is.
  const char first = what.empty() ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(what.front())));
  const std::string_view rest = what.empty() ? what : what.substr(1);
  try {
    throw;
  } catch (const std::bad_alloc&) {
    SPDLOG_ERROR("Out of memory during {}.", what);
    return StatusCode::BadAlloc;
  } catch (const std::exception& e) {
    SPDLOG_ERROR("{}{} failed: {}", first, rest, e.what());
    return StatusCode::InternalError;
  } catch (...) {
    SPDLOG_ERROR("{}{} failed: an exception of unknown type.", first, rest);
    return StatusCode::InternalError;
  }
}

}  // namespace quenlark
