#pragma once

#include <cstdint>

#include "quenlark/export.h"

namespace quenlark {

// The numbers are the logging library's own level numbers, so a LogLevel is
// handed over without translation.
enum class LogLevel : uint8_t {
  Debug = 1,
  Info = 2,
  Warn = 3,
  Err = 4,
  Fatal = 5,
  Off = 6,
};

// Changes the level of every logger at run time, from any thread.
ZK_API void setLogLevel(LogLevel level);

}  // namespace quenlark
