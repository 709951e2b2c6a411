#pragma once

#include <cctype>
#include <exception>
#include <new>
#include <string_view>

#include <spdlog/spdlog.h>

#include "quenlark/status_code.h"

namespace quenlark {

// The runtime's one handler: no exception leaves a call of the model core
// (its requests, creation, launch and dispose) or a stage of the
// asynchronous pipeline. What the standard library throws on the way (an
// allocation, mostly) becomes a status, logged as "Out of memory during
// <what>." (BadAlloc) or "<What> failed: <reason>" (InternalError); anything
// else thrown, which carries no reason, as "<What> failed: an exception of
// unknown type." (InternalError). A subject (a model's file, say) follows
// <what> in quotes: "<What> "<subject>" failed: <reason>". Called from a
// handler; allocates nothing itself, so it answers also when memory has run
// out.
inline StatusCode statusOfCurrentException(std::string_view what, std::string_view subject = {}) {
  // "<What>": the first letter in upper case, then the rest as it is.
  const char first = what.empty() ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(what.front())));
  const std::string_view rest = what.empty() ? what : what.substr(1);
  // ` "<subject>"`, or nothing.
  const std::string_view open = subject.empty() ? std::string_view() : std::string_view(" \"");
  const std::string_view close = subject.empty() ? std::string_view() : std::string_view("\"");
  try {
    throw;
  } catch (const std::bad_alloc&) {
    SPDLOG_ERROR("Out of memory during {}{}{}{}.", what, open, subject, close);
    return StatusCode::BadAlloc;
  } catch (const std::exception& e) {
    SPDLOG_ERROR("{}{}{}{}{} failed: {}", first, rest, open, subject, close, e.what());
    return StatusCode::InternalError;
  } catch (...) {
    SPDLOG_ERROR("{}{}{}{}{} failed: an exception of unknown type.", first, rest, open, subject, close);
    return StatusCode::InternalError;
  }
}

}  // namespace quenlark
