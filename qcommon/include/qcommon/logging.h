#pragma once

#include <cstdint>
#include <string>

namespace qcommon {

// A logger level, numbered as the logging library numbers its levels (its
// trace, 0, is not offered). The runtime's exported level maps onto this one,
// so that this library needs nothing of the runtime above it.
enum class LogLevel : uint8_t {
  Debug = 1,
  Info = 2,
  Warn = 3,
  Err = 4,
  Fatal = 5,
  Off = 6,
};

// Sets every logger's level and the level later loggers are created with.
void setLogLevel(LogLevel level);
// The default logger's current level.
LogLevel getLogLevel();
// Gives every logger, and every later one, this pattern in local time.
void setLogPattern(const std::string& pattern);

}  // namespace qcommon
