#pragma once

#include <string>

#include "quenlark/log_level.h"

namespace qcommon {

// Sets every logger's level and the level later loggers are created with.
void setLogLevel(quenlark::LogLevel level);
// The default logger's current level.
quenlark::LogLevel getLogLevel();
// Gives every logger, and every later one, this pattern in local time.
void setLogPattern(const std::string& pattern);

}  // namespace qcommon
