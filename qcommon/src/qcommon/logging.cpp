/*
 * Forwards level and pattern settings to spdlog's global registry, converting between LogLevel and
 * spdlog's own level type by number.
 */
#include "qcommon/logging.h"

#include <spdlog/spdlog.h>

namespace qcommon {

// Stops the build if the two numberings ever differ; the casts below would otherwise silently
// select another level.
static_assert(static_cast<int>(LogLevel::Debug) == spdlog::level::debug &&
                  static_cast<int>(LogLevel::Info) == spdlog::level::info &&
                  static_cast<int>(LogLevel::Warn) == spdlog::level::warn &&
                  static_cast<int>(LogLevel::Err) == spdlog::level::err &&
                  static_cast<int>(LogLevel::Fatal) == spdlog::level::critical &&
                  static_cast<int>(LogLevel::Off) == spdlog::level::off,
              "a LogLevel is the logging library's level number");

// LogLevel's numbers are spdlog's, so these are plain casts.
void setLogLevel(LogLevel level) {
  spdlog::set_level(static_cast<spdlog::level::level_enum>(level));
}

LogLevel getLogLevel() {
  // A default logger set to trace directly through spdlog yields 0, which matches no LogLevel
  // enumerator.
  return static_cast<LogLevel>(spdlog::default_logger_raw()->level());
}

void setLogPattern(const std::string& pattern) {
  spdlog::set_pattern(pattern, spdlog::pattern_time_type::local);
}

}  // namespace qcommon
