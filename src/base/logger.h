#pragma once

#include <string>

#include "quenlark/log_level.h"

namespace quenlark {

// The pattern every log line of the runtime follows.
inline constexpr const char* kLogPattern = "%L%m%d %T.%e %t %s:%#] %v";

// Maps a ZKRUNTIME_LOG_LEVEL text to a level; anything unknown is Info.
LogLevel parseLogLevel(const std::string& text);

// The level the loggers run at now (setLogLevel, exported, sets it).
LogLevel getLogLevel();

// Applies the pattern and ZKRUNTIME_LOG_LEVEL. Runs once while the library
// is loaded.
void initializeLogger();

}  // namespace quenlark
